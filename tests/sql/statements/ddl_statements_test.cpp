// ddl_statements_test.cpp: data definition statements through the public
// API: refused at preparation on a read-only database, and the cached
// table forgotten after an ALTER TABLE whether it ran or failed.
#include <gtest/gtest.h>

#include <string>

#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/semantic/catalog.h"
#include "tests/sql/statements/api_fixture.h"

namespace Kolvane::test {
namespace {

class DdlStatementsTest : public SqlApiTest {
protected:
    // The cached relation of the name in the layer's record of db_, or
    // null.
    SqlRelation* cached(std::string_view name) {
        SqlDatabase* database = find_sql_database(&db_);
        for (SqlRelation* relation = database ? database->relations : nullptr; relation; relation = relation->next) {
            if (relation->name && relation->name->view() == name && !(relation->flags & SQL_REL_DROPPED))
                return relation;
        }
        return nullptr;
    }
};

TEST_F(DdlStatementsTest, AReadOnlyDatabaseRefusesDefinitionsAtPrepare) {
    const std::string file = root_.path("read_only.kdb");
    {
        qel_db_handle& made = open(file, true);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        ASSERT_EQ(qel_detach_database(local, &made), 0) << status_vector_text(local);
    }
    std::string dpb = login_block();
    dpb += {char(qel_dpb_set_db_readonly), char(1), char(1)};
    qel_db_handle read_only = 0;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_attach_database(local, 0, file.c_str(), &read_only, static_cast<int16_t>(dpb.size()), dpb.data()),
              0)
        << status_vector_text(local);
    // Version 1, concurrency, read.
    const char read_only_tpb[] = {1, 2, 8};
    qel_tr_handle& transaction = new_variable();
    ASSERT_EQ(qel_start_transaction(local, &transaction, 1, &read_only, sizeof read_only_tpb, read_only_tpb), 0)
        << status_vector_text(local);
    qel_stmt_handle& statement = allocated(&read_only);
    const std::string sql = "CREATE TABLE Y (A INTEGER)";
    EXPECT_NE(qel_dsql_prepare_msg(status_, &transaction, &statement, static_cast<uint16_t>(sql.size()), sql.data(), 3,
                                   0, nullptr, 0, nullptr),
              0);
    EXPECT_TRUE(holds(qel_read_only_database)) << text();
    EXPECT_FALSE(holds(qel_sqlerr)) << text();
    // A query on the same database still prepares.
    const std::string query = "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS";
    EXPECT_EQ(qel_dsql_prepare_msg(status_, &transaction, &statement, static_cast<uint16_t>(query.size()),
                                   query.data(), 3, 0, nullptr, 0, nullptr),
              0)
        << text();
    qel_rollback_transaction(local, &transaction);
    qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
    qel_detach_database(local, &read_only);
}

TEST_F(DdlStatementsTest, AnAlterTableForgetsTheCachedTableAlsoWhenItFails) {
    prepared("SELECT A FROM T");
    ASSERT_NE(cached("T"), nullptr);

    // The engine refuses the change: the cache goes all the same.
    EXPECT_NE(try_run("ALTER TABLE T ADD C INTEGER, DROP NOT_THERE"), 0);
    EXPECT_EQ(status_[1], qel_no_meta_update) << text();
    EXPECT_EQ(cached("T"), nullptr);

    prepared("SELECT A FROM T");
    ASSERT_NE(cached("T"), nullptr);
    run("ALTER TABLE T ADD C INTEGER");
    EXPECT_EQ(cached("T"), nullptr);
}

}  // namespace
}  // namespace Kolvane::test
