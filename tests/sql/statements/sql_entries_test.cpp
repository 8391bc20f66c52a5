// sql_entries_test.cpp: SQL statements through the public API: prepare
// with its text and dialect rules, execute with and without an output
// message, fetch to the end and past it, cursor names, free, statement
// handles after a detach, and transactions a statement ends or starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/sql/generate/generate_fixture.h"
#include "tests/sql/statements/api_fixture.h"
#include "tests/support/child_process.h"

namespace Kolvane::test {
namespace {

class SqlEntriesTest : public SqlApiTest {
protected:
    SqlEntriesTest() {
        run("INSERT INTO T (A, B) VALUES (1, 'one')");
        run("INSERT INTO T (A, B) VALUES (2, 'two')");
    }
};

TEST_F(SqlEntriesTest, TrailingSemicolonIsCut) {
    struct Case {
        const char* text;
        QEL_LONG code;
    };
    const Case cases[] = {
        {"SELECT A FROM T;", 0}, {"SELECT A FROM T ;  \n\t", 0}, {"SELECT A FROM T WHERE B = 'x;'", 0},
        {"; ", qel_dsql_error},  // nothing is left to prepare
        {"  ;", qel_dsql_error},
    };
    for (const Case& one : cases) {
        qel_stmt_handle& statement = allocated();
        EXPECT_EQ(prepare(statement, one.text), one.code) << one.text << ": " << text();
    }
    EXPECT_EQ(rows("SELECT A FROM T ORDER BY A;", {{blr_long}}), "1;2");
}

// A failed prepare or execute immediate throws its statement away: the
// texts its vector points at stay readable after the call.
TEST_F(SqlEntriesTest, TheTextsOfAFailureOutliveTheStatementItWasPostedOn) {
    qel_stmt_handle& statement = allocated();
    EXPECT_NE(prepare(statement, "SELECT A FROM T WHERE A = 1 SELEKT SELEKT"), 0);
    EXPECT_NE(text().find("SELEKT"), std::string::npos) << text();
    EXPECT_NE(try_run("UPDATE T SET A = 1 WHERE GARBLE GARBLE"), 0);
    EXPECT_NE(text().find("GARBLE"), std::string::npos) << text();
    // The statement whose prepare failed keeps working.
    EXPECT_EQ(prepare(statement, "SELECT A FROM T"), 0) << text();
}

// A program may end with statements prepared and its database attached:
// the layer's exit cleanup then still finds its records (the child's
// sanitised exit fails on a read of freed memory).
TEST_F(SqlEntriesTest, AProgramEndsWithTheLayerStillStarted) {
    test::ChildProcess child("SqlEntriesTest.DISABLED_ChildExitsWithStatementsPrepared", {});
    EXPECT_TRUE(child.exited_cleanly(60000));
}

TEST_F(SqlEntriesTest, DISABLED_ChildExitsWithStatementsPrepared) {
    qel_stmt_handle& statement = prepared("SELECT A FROM T");
    EXPECT_EQ(execute(statement), 0) << text();
    std::fflush(nullptr);
    std::exit(0);
}

TEST_F(SqlEntriesTest, DialectArgumentCarriesTheParserVersion) {
    // 31 is client dialect 3 with parser version 1: CASE is a name there
    // but a keyword of version 2, and 1/2 is exact integer division.
    struct Case {
        uint16_t dialect;
        const char* text;
        QEL_LONG code;
        int16_t type;  // the select item's SQL type, when prepared
    };
    const Case cases[] = {
        {31, "SELECT A AS CASE FROM T", 0, qel_sql_integer + 1},
        {3, "SELECT A AS CASE FROM T", qel_dsql_error, 0},
        {31, "SELECT 1/2 FROM T", 0, qel_sql_bigint + 1},
        {3, "SELECT 1/2 FROM T", 0, qel_sql_bigint + 1},
        {1, "SELECT 1/2 FROM T", 0, qel_sql_double + 1},
        {4, "SELECT A FROM T", qel_dsql_error, 0},  // no client dialect above 3
    };
    for (const Case& one : cases) {
        qel_stmt_handle& statement = allocated();
        XSQLDA area{};
        area.version = QEL_SQLDA_VERSION1;
        area.sqln = 1;
        const std::string sql = one.text;
        const QEL_LONG code = qel_dsql_prepare(status_, transaction_, &statement, static_cast<uint16_t>(sql.size()),
                                               sql.data(), one.dialect, &area);
        EXPECT_EQ(code, one.code) << one.dialect << " " << one.text << ": " << text();
        if (!code) {
            EXPECT_EQ(area.sqld, 1);
            EXPECT_EQ(area.sqlvar[0].sqltype | 1, one.type) << one.dialect << " " << one.text;
        }
    }
}

TEST_F(SqlEntriesTest, OutputMessageMakesASingletonSelect) {
    struct Case {
        const char* where;
        QEL_LONG code;
        const char* row;
    };
    const Case cases[] = {
        {"A = 1", 0, "1"},
        {"A > 0", qel_sing_select_err, nullptr},
        {"A > 5", qel_stream_eof, nullptr},
    };
    for (const Case& one : cases) {
        qel_stmt_handle& statement = prepared(std::string("SELECT A FROM T WHERE ") + one.where);
        ClientMessage row{{blr_long}};
        const QEL_LONG code = qel_dsql_execute2_msg(status_, transaction_, &statement, 0, nullptr, 0, 0, nullptr,
                                                    row.blr_length(), row.blr(), 0, row.length(), row.data());
        EXPECT_EQ(code, one.code) << one.where << ": " << text();
        if (one.row) {
            EXPECT_EQ(row.row(), one.row);
        }
        // A singleton opens no cursor.
        EXPECT_EQ(qel_dsql_free_statement(status_, &statement, QEL_DSQL_CLOSE), qel_dsql_error);
        EXPECT_EQ(sqlcode(), -501);
    }
}

TEST_F(SqlEntriesTest, FetchPastTheEndKeepsAnsweringNoMoreRows) {
    qel_stmt_handle& statement = prepared("SELECT A, B FROM T ORDER BY A");
    ASSERT_EQ(execute(statement), 0) << text();
    ClientMessage row{{blr_long}, {blr_varying, 10}};
    ASSERT_EQ(fetch(statement, row), 0) << text();
    EXPECT_EQ(row.row(), "1,one");
    ASSERT_EQ(fetch(statement, row), 0) << text();
    EXPECT_EQ(row.row(), "2,two");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(fetch(statement, row), 100) << round << ": " << text();
        EXPECT_EQ(row.row(), "2,two") << "the message is left as it was";
    }
    // The cursor is still open: closing it works once.
    EXPECT_EQ(qel_dsql_free_statement(status_, &statement, QEL_DSQL_CLOSE), 0) << text();
    EXPECT_EQ(qel_dsql_free_statement(status_, &statement, QEL_DSQL_CLOSE), qel_dsql_error);
    EXPECT_EQ(sqlcode(), -501);
    EXPECT_TRUE(holds(qel_dsql_cursor_close_err)) << text();
    // Reopened, it starts again from the first row.
    ASSERT_EQ(execute(statement), 0) << text();
    ASSERT_EQ(fetch(statement, row), 0) << text();
    EXPECT_EQ(row.row(), "1,one");
    // Executing an open cursor again is refused before anything runs.
    EXPECT_EQ(execute(statement), qel_dsql_error);
    EXPECT_TRUE(holds(qel_dsql_cursor_open_err)) << text();
}

TEST_F(SqlEntriesTest, FetchWithoutAnOpenCursorIsRefused) {
    qel_stmt_handle& statement = prepared("SELECT A FROM T");
    ClientMessage row{{blr_long}};
    EXPECT_EQ(fetch(statement, row), qel_dsql_error);
    EXPECT_EQ(sqlcode(), -504);
    // A message shorter than its BLR says is refused before a value moves.
    ASSERT_EQ(execute(statement), 0) << text();
    EXPECT_EQ(qel_dsql_fetch_msg(status_, &statement, row.blr_length(), row.blr(), 0, 3, row.data()), qel_dsql_error);
    EXPECT_EQ(sqlcode(), -804);
}

TEST_F(SqlEntriesTest, CursorNamesAreOnePerStatementAndDatabase) {
    qel_stmt_handle& first = prepared("SELECT A FROM T");
    qel_stmt_handle& second = prepared("SELECT A FROM T");
    qel_stmt_handle& third = prepared("SELECT A FROM T");
    struct Case {
        qel_stmt_handle* statement;
        const char* name;
        QEL_LONG sqlcode;
    };
    const Case cases[] = {
        {&first, "c1", 0},          {&second, "c1", -502},  // the name is taken
        {&first, "C1", 0},                                  // the same name again on its owner
        {&first, "C1 trailing", 0},                         // the name ends at its first blank
        {&first, "c2", -502},                               // a statement has one name
        {&second, "\"c1\"", 0},                             // quoted: as written, so not C1
        {&third, "\"c\"\"1\"", 0},                          // a doubled quote stands for one
        {&third, "", -502},
    };
    for (const Case& one : cases) {
        const QEL_LONG code = qel_dsql_set_cursor_name(status_, one.statement, one.name, 0);
        EXPECT_EQ(code ? sqlcode() : 0, one.sqlcode) << one.name << ": " << text();
    }
    // A prepare makes a new statement: the name does not carry over and is
    // free again.
    EXPECT_EQ(prepare(first, "SELECT B FROM T"), 0) << text();
    EXPECT_EQ(qel_dsql_set_cursor_name(status_, &third, "c1", 0), qel_dsql_error);
    qel_stmt_handle& fourth = prepared("SELECT A FROM T");
    EXPECT_EQ(qel_dsql_set_cursor_name(status_, &fourth, "C1", 0), 0) << text();
}

TEST_F(SqlEntriesTest, PositionedUpdateThroughANamedCursor) {
    qel_stmt_handle& cursor = prepared("SELECT A FROM T WHERE A = 2 FOR UPDATE");
    ASSERT_EQ(qel_dsql_set_cursor_name(status_, &cursor, "C", 0), 0) << text();
    ASSERT_EQ(execute(cursor), 0) << text();
    ClientMessage row{{blr_long}};
    ASSERT_EQ(fetch(cursor, row), 0) << text();
    qel_stmt_handle& update = prepared("UPDATE T SET B = 'changed' WHERE CURRENT OF C");
    EXPECT_EQ(execute(update), 0) << text();
    EXPECT_EQ(qel_dsql_free_statement(status_, &cursor, QEL_DSQL_CLOSE), 0) << text();
    EXPECT_EQ(rows("SELECT A, B FROM T ORDER BY A", {{blr_long}, {blr_varying, 10}}), "1,one;2,changed");
}

TEST_F(SqlEntriesTest, FreeDropsTheHandle) {
    qel_stmt_handle& statement = prepared("SELECT A FROM T");
    const qel_stmt_handle kept = statement;
    ASSERT_EQ(qel_dsql_free_statement(status_, &statement, QEL_DSQL_DROP), 0) << text();
    EXPECT_EQ(statement, 0u);
    qel_stmt_handle stale = kept;
    EXPECT_EQ(qel_dsql_free_statement(status_, &stale, QEL_DSQL_DROP), qel_bad_stmt_handle);
    EXPECT_EQ(qel_dsql_execute_m(status_, transaction_, &stale, 0, nullptr, 0, 0, nullptr), qel_bad_stmt_handle);
    // A variable in use is refused at allocate.
    qel_stmt_handle in_use = kept;
    EXPECT_EQ(qel_dsql_allocate_statement(status_, &db_, &in_use), qel_bad_stmt_handle);
}

TEST_F(SqlEntriesTest, ExecuteNeedsAPreparedStatementAndATransaction) {
    qel_stmt_handle& bare = allocated();
    EXPECT_EQ(execute(bare), qel_dsql_error);
    EXPECT_TRUE(holds(qel_unprepared_stmt)) << text();
    qel_stmt_handle& statement = prepared("SELECT A FROM T");
    qel_tr_handle none = 0;
    EXPECT_EQ(qel_dsql_execute_m(status_, &none, &statement, 0, nullptr, 0, 0, nullptr), qel_dsql_error);
    EXPECT_TRUE(holds(qel_bad_trans_handle)) << text();
    // A failed prepare leaves the statement as it was.
    EXPECT_EQ(prepare(statement, "SELECT NOSUCH FROM T"), qel_dsql_error);
    EXPECT_EQ(execute(statement), 0) << text();
    ClientMessage row{{blr_long}};
    EXPECT_EQ(fetch(statement, row), 0) << text();
    // No prepare over an open cursor.
    EXPECT_EQ(prepare(statement, "SELECT B FROM T"), qel_dsql_error);
    EXPECT_TRUE(holds(qel_dsql_open_cursor_request)) << text();
}

TEST_F(SqlEntriesTest, DetachEndsTheStatementHandles) {
    qel_stmt_handle statement = 0;
    ASSERT_EQ(qel_dsql_alloc_statement2(status_, &db_, &statement), 0) << text();
    qel_stmt_handle copy = statement;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_rollback_transaction(local, transaction_), 0);
    ASSERT_EQ(qel_detach_database(local, &db_), 0) << status_vector_text(local);
    EXPECT_EQ(statement, 0u) << "the recorded variable is cleared";
    EXPECT_EQ(qel_dsql_free_statement(status_, &copy, QEL_DSQL_DROP), qel_bad_stmt_handle);
}

// A transaction cleanup that counts its runs.
void count_cleanup(qel_tr_handle, void* argument) { ++*static_cast<int*>(argument); }

TEST_F(SqlEntriesTest, TransactionStatementsChangeTheCallersVariable) {
    int cleanups = 0;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_register_transaction_cleanup(local, transaction_, count_cleanup, &cleanups), 0);
    // A cursor open under the transaction ends with it.
    qel_stmt_handle& cursor = prepared("SELECT A FROM T");
    ASSERT_EQ(execute(cursor), 0) << text();
    run("INSERT INTO T (A, B) VALUES (3, 'three')");

    qel_stmt_handle& commit = prepared("COMMIT");
    ASSERT_EQ(execute(commit), 0) << text();
    EXPECT_EQ(*transaction_, 0u);
    EXPECT_EQ(cleanups, 1);
    ClientMessage row{{blr_long}};
    EXPECT_EQ(fetch(cursor, row), qel_dsql_error);
    EXPECT_EQ(sqlcode(), -504);

    // SET TRANSACTION starts one into the variable; ROLLBACK ends it.
    qel_stmt_handle& set = prepared("SET TRANSACTION READ WRITE WAIT SNAPSHOT");
    ASSERT_EQ(execute(set), 0) << text();
    ASSERT_NE(*transaction_, 0u);
    EXPECT_EQ(rows("SELECT A FROM T ORDER BY A", {{blr_long}}), "1;2;3") << "the insert was committed";
    run("DELETE FROM T");
    qel_stmt_handle& rollback = prepared("ROLLBACK");
    ASSERT_EQ(execute(rollback), 0) << text();
    EXPECT_EQ(*transaction_, 0u);
    *transaction_ = start();
    EXPECT_EQ(rows("SELECT A FROM T ORDER BY A", {{blr_long}}), "1;2;3") << "the delete was undone";
}

TEST_F(SqlEntriesTest, InputParametersAndUpdatesRequeried) {
    qel_stmt_handle& insert = prepared("INSERT INTO T (A, B) VALUES (?, ?)");
    ClientMessage values{{blr_long}, {blr_varying, 10}};
    values.set(0, 7).set(1, std::string("seven"));
    ASSERT_EQ(execute(insert, &values), 0) << text();
    values.set(0, 8).set_null(1);
    ASSERT_EQ(execute(insert, &values), 0) << text();
    qel_stmt_handle& update = prepared("UPDATE T SET B = ? WHERE A = ?");
    ClientMessage change{{blr_varying, 10}, {blr_long}};
    change.set(0, std::string("eight")).set(1, 8);
    ASSERT_EQ(execute(update, &change), 0) << text();
    run("DELETE FROM T WHERE A < 3");
    EXPECT_EQ(rows("SELECT A, B FROM T ORDER BY A", {{blr_long}, {blr_varying, 10}}), "7,seven;8,eight");
}

}  // namespace
}  // namespace Kolvane::test

namespace Kolvane::test {
namespace {

TEST_F(SqlEntriesTest, ImmediateAndProcedureStatementsReturnOneRow) {
    const std::string sql = "SELECT B FROM T WHERE A = 2";
    ClientMessage row{{blr_varying, 10}};
    ASSERT_EQ(qel_dsql_execute_immediate2_msg(status_, &db_, transaction_, static_cast<uint16_t>(sql.size()),
                                              sql.data(), 3, 0, nullptr, 0, 0, nullptr, row.blr_length(), row.blr(), 0,
                                              row.length(), row.data()),
              0)
        << text();
    EXPECT_EQ(row.row(), "two");

    ddl(selectable_procedure());
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_commit_transaction(local, transaction_), 0);
    *transaction_ = start();
    qel_stmt_handle& procedure = prepared("EXECUTE PROCEDURE P ?");
    ClientMessage input{{blr_long}};
    input.set(0, 2);
    ClientMessage output{{blr_long}};
    ASSERT_EQ(
        qel_dsql_execute2_msg(status_, transaction_, &procedure, input.blr_length(), input.blr(), 0, input.length(),
                              input.data(), output.blr_length(), output.blr(), 0, output.length(), output.data()),
        0)
        << text();
    EXPECT_EQ(output.row(), "2");
}

// A definition is prepared into DYN and run by the engine at execute: the
// second run of the same CREATE finds the table its first run stored.
TEST_F(SqlEntriesTest, DataDefinitionRunsThroughTheEngine) {
    qel_stmt_handle& statement = allocated();
    ASSERT_EQ(prepare(statement, "CREATE TABLE X (A INTEGER)"), 0) << text();
    EXPECT_EQ(execute(statement), 0) << text();
    EXPECT_EQ(execute(statement), qel_no_meta_update) << text();
}

TEST_F(SqlEntriesTest, StatementsOfSeveralThreadsRunAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    QEL_STATUS committed[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_commit_transaction(committed, transaction_), 0);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            qel_tr_handle transaction = 0;
            qel_stmt_handle statement = 0;
            std::string& out = results[static_cast<size_t>(t)];
            if (qel_start_transaction(local, &transaction, 1, &db_, 0, nullptr) ||
                qel_dsql_allocate_statement(local, &db_, &statement)) {
                out = "setup failed";
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string sql = "SELECT A FROM T WHERE A >= " + std::to_string(round % 2 + 1) + " ORDER BY A";
                ClientMessage row{{blr_long}};
                std::string seen;
                if (qel_dsql_prepare_msg(local, &transaction, &statement, static_cast<uint16_t>(sql.size()), sql.data(),
                                         3, 0, nullptr, 0, nullptr) ||
                    qel_dsql_execute_m(local, &transaction, &statement, 0, nullptr, 0, 0, nullptr)) {
                    out += "failed;";
                    continue;
                }
                while (qel_dsql_fetch_msg(local, &statement, row.blr_length(), row.blr(), 0, row.length(),
                                          row.data()) == 0)
                    seen += row.row();
                qel_dsql_free_statement(local, &statement, QEL_DSQL_CLOSE);
                out += seen + ";";
            }
            qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
            qel_commit_transaction(local, &transaction);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::string expected;
    for (int round = 0; round < kRounds; ++round)
        expected += round % 2 ? "2;" : "12;";
    for (const std::string& result : results)
        EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace Kolvane::test
