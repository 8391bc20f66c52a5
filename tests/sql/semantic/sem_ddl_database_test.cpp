// sem_ddl_database_test.cpp: the entries data definition calls, over a
// real catalogue: a table made earlier in the same transaction is seen by
// the bodies and queries a definition stores and by nothing else, and an
// ALTER TABLE's added columns never reach the cached relation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/semantic/catalog.h"
#include "sql/semantic/sem_ddl.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

class SemanticDefinitionsDatabase : public SqlDatabaseTest {
protected:
    SemanticDefinitionsDatabase() { ddl(dyn_create_table("T", {{"A", blr_long}, {"B", blr_long}})); }

    // What resolve gives on a new statement in transaction, as the data
    // files print it, or the error.
    template <typename Resolve>
    std::string attempt(qel_tr_handle transaction, Resolve resolve) {
        std::memset(status_, 0, sizeof status_);
        SqlStatement* statement = DSQL_new_statement(sql_database(db_));
        statement->transaction = transaction;
        statement->client_dialect = 3;
        std::string out;
        try {
            out = resolved_text(resolve(statement));
        } catch (const status_exception&) {
            out = "ERROR[" + status_clusters(status_) + "]";
        }
        QEL_STATUS kept[QEL_STATUS_LENGTH];
        std::memcpy(kept, status_, sizeof kept);
        DSQL_drop_statement(statement->handle);
        std::memcpy(status_, kept, sizeof kept);
        return out;
    }

    static SqlNode* parsed(std::string_view text) {
        SqlLexState state;
        SQLP_init_lexer(&state, text.data(), text.size(), 0);
        SqlParseOptions options;
        options.client_dialect = 3;
        options.database_dialect = 3;
        SqlParseResult result;
        SQLP_parse(&state, options, &result);
        return result.root;
    }
};

// N is made, not committed, in the transaction: a trigger, a view and a
// CHECK defined in it read N's columns; a plain query does not see N.
TEST_F(SemanticDefinitionsDatabase, DefinitionsSeeATableMadeInTheirTransaction) {
    qel_tr_handle& transaction = start(db_);
    ASSERT_EQ(try_ddl(db_, &transaction, dyn_create_table("N", {{"K", blr_long}})), 0) << ddl_text();
    EXPECT_EQ(attempt(transaction, [](SqlStatement* s) { return resolve_into(s, "SELECT K FROM N", 3); }),
              "ERROR[sqlerr -204 dsql_relation_err N random At\\x20line\\x201,\\x20column\\x2015.]");
    EXPECT_EQ(attempt(transaction,
                      [](SqlStatement* s) {
                          return SEM_trigger_body(
                              s, parsed("CREATE TRIGGER TN FOR N BEFORE INSERT AS BEGIN NEW.K = 1; END"), nullptr);
                      }),
              "(list (assignment 1 NEW#1.K~))");
    EXPECT_EQ(attempt(transaction,
                      [](SqlStatement* s) {
                          return SEM_view_query(s, parsed("CREATE VIEW W AS SELECT K, A FROM N JOIN T ON K = A"));
                      }),
              "(rse (list (join (stream N#1) (join_inner) (stream T#2) (eql N#1.K~ T#2.A~))) - - - (list N#1.K~ "
              "T#2.A~) - - - - -)");
    EXPECT_EQ(attempt(transaction,
                      [](SqlStatement* s) {
                          SqlNode* alter = parsed("ALTER TABLE T ADD CHECK (A IN (SELECT K FROM N))");
                          return SEM_check_condition(s,
                                                     alter->children()[1].node->children()[0].node->children()[1].node,
                                                     CATALOG_relation(s, "T"));
                      }),
              "(ansi_any (rse (list (stream N#2)) (eql NEW#1.A~ N#2.K~) - - (list N#2.K~) - - - - -))");
}

// The columns an ALTER TABLE adds are resolved against a copy: the next
// statement finds the cached T with its own two columns.
TEST_F(SemanticDefinitionsDatabase, AlterTableKeepsTheCacheAsCommitted) {
    qel_tr_handle& transaction = start(db_);
    SqlRelation* cached = nullptr;
    EXPECT_EQ(attempt(transaction,
                      [&](SqlStatement* s) {
                          cached = CATALOG_relation(s, "T");
                          SqlNode* alter = parsed("ALTER TABLE T ADD F INTEGER, ADD G COMPUTED BY (F + A)");
                          const SqlNode* clauses = alter->children()[1].node;
                          SEM_define_relation(s, "T", cached);
                          SEM_define_column(s, clauses->children()[0].node->children()[0].field);
                          SEM_define_column(s, clauses->children()[1].node->children()[0].field);
                          return SEM_computed_value(s, clauses->children()[1].node);
                      }),
              "(add2 T#0.F T#0.A~)");
    std::string columns;
    EXPECT_EQ(attempt(transaction,
                      [&](SqlStatement* s) {
                          SqlRelation* again = CATALOG_relation(s, "T");
                          EXPECT_EQ(again, cached);
                          for (const SqlField* field = again->fields; field; field = field->next)
                              columns += std::string(field->name->view()) + " ";
                          return static_cast<SqlNode*>(nullptr);
                      }),
              "-");
    EXPECT_EQ(columns, "A B ");
}

}  // namespace
}  // namespace Kolvane::test
