// semantic_database_test.cpp: the semantic pass over a real database: the
// data files of tests/sql/data/semantic_db/*.txt parsed and resolved with
// the catalogue lookups reading a small catalogue made by DYN.
//
// The files have the format of the other semantic data files
// (semantic_cases.h) and the resolved trees print as there
// (semantic_fixture.h); the catalogue is the one of SemanticDatabase below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/data/values/data_types.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/sem_ddl.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/semantic/semantic_cases.h"
#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

// The catalogue:
//   T (A INTEGER NOT NULL, B VARCHAR(10) CHARACTER SET ASCII,
//      D NUMERIC(9,1), E DATE, F TIMESTAMP)
//   U (A INTEGER, G BIGINT, H CHAR(5) CHARACTER SET UNICODE_FSS)
//   TV view of T as TT (A, B)
//   P procedure (X INTEGER) returns (Y INTEGER)
//   a table named by 31 L's, with one column L
//   U_BD trigger before delete on U
class SemanticDatabase : public SqlDatabaseTest, public ::testing::WithParamInterface<std::string> {
protected:
    SemanticDatabase() {
        Dyn t;
        t.begin().verb(vtd__dyn_def_rel, "T").number(vtd__dyn_rel_sql_protection, 1);
        column(t, "A", blr_long, 0, 0, 0).code(vtd__dyn_fld_not_null).end();
        column(t, "B", blr_varying, 10, 0, 1).number(vtd__dyn_fld_character_set, CS_ASCII).end();
        column(t, "D", blr_long, 0, -1, 2).number(vtd__dyn_fld_sub_type, 1).number(vtd__dyn_fld_precision, 9).end();
        column(t, "E", blr_sql_date, 0, 0, 3).end();
        column(t, "F", blr_timestamp, 0, 0, 4).end();
        ddl(t.end().end());
        Dyn u;
        u.begin().verb(vtd__dyn_def_rel, "U").number(vtd__dyn_rel_sql_protection, 1);
        column(u, "A", blr_long, 0, 0, 0).end();
        column(u, "G", blr_int64, 0, 0, 1).end();
        column(u, "H", blr_text, 5, 0, 2).number(vtd__dyn_fld_character_set, CS_UNICODE_FSS).end();
        ddl(u.end().end());
        ddl(dyn_create_view("TV", "T", "TT", {"A", "B"}));
        ddl(dyn_create_procedure("P", {{"X", 0, 0, blr_long}, {"Y", 1, 0, blr_long}}));
        ddl(dyn_create_table(std::string(31, 'L'), {{"L", blr_long}}));
        ddl(Dyn()
                .begin()
                .verb(vtd__dyn_def_trigger, "U_BD")
                .verb(vtd__dyn_rel_name, "U")
                .number(vtd__dyn_trg_type, kSemTriggerBeforeDelete)
                .blob(vtd__dyn_trg_blr, {blr_version5, blr_begin, blr_end, blr_eoc})
                .end()
                .end());
        transaction_ = &start(db_);
    }

    static Dyn& column(Dyn& dyn, const char* name, int type, int length, int scale, int position) {
        dyn.verb(vtd__dyn_def_sql_fld, name)
            .number(vtd__dyn_fld_type, static_cast<uint32_t>(type))
            .number(vtd__dyn_fld_position, static_cast<uint32_t>(position));
        if (length)
            dyn.number(vtd__dyn_fld_length, static_cast<uint32_t>(length));
        if (scale)
            dyn.number(vtd__dyn_fld_scale, static_cast<uint32_t>(scale));
        return dyn;
    }

    // What DDL generation resolves of a definition; ALTER TRIGGER names no
    // table, so its relation and stored firing type come from the catalogue.
    static std::string definition(SqlStatement* statement, SqlNode* root) {
        if (root->kind != SqlNodeKind::node_alter_trigger || !root->children()[5].as_node())
            return definition_text(statement, root);
        int16_t stored_type = 0;
        const std::string name(root->children()[0].as_string()->view());
        SqlString* table = CATALOG_trigger_relation(statement, name, &stored_type);
        SqlRelation* relation = table ? CATALOG_relation(statement, table->view()) : nullptr;
        return "body " + resolved_text(SEM_trigger_body(statement, root, relation, stored_type)) + "\n";
    }

    // The statement resolved on a new statement of the database, as the
    // lines the data files hold (statement_text).
    std::string resolve(const SemanticCase& one) {
        std::memset(status_, 0, sizeof status_);
        SqlStatement* statement = DSQL_new_statement(sql_database(db_));
        statement->transaction = *transaction_;
        statement->client_dialect = static_cast<uint16_t>(one.dialect);
        statement->type = -1;
        const std::string out = statement_text(statement, status_, one.text, one.dialect, definition);
        DSQL_drop_statement(statement->handle);
        return out;
    }

    qel_tr_handle* transaction_ = nullptr;
};

TEST_P(SemanticDatabase, ResolvesAsRecorded) {
    const std::filesystem::path file = std::filesystem::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/semantic_db" /
                                       GetParam();
    std::vector<SemanticCase> cases = read_cases(file);
    ASSERT_FALSE(cases.empty()) << file;
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    for (SemanticCase& one : cases) {
        const std::string got = resolve(one);
        if (rewrite)
            one.expected = got;
        else
            EXPECT_EQ(got, one.expected) << one.text;
    }
    if (rewrite)
        write_cases(file, cases);
}

INSTANTIATE_TEST_SUITE_P(Data, SemanticDatabase, ::testing::ValuesIn(data_files("semantic_db")),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
}  // namespace Kolvane::test
