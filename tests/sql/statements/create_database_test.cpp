// create_database_test.cpp: CREATE DATABASE and CREATE SCHEMA through
// execute immediate without a database: the clauses the pre-parser reads,
// its syntax errors, a file that exists, and the new database dropped
// again when the statement or its commit fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dispatch/api/immediate_calls.h"
#include "sql/statements/create_database.h"
#include "sql/statements/sql_entries.h"
#include "tests/sql/statements/api_fixture.h"

namespace Kolvane::test {
namespace {

class CreateDatabaseTest : public SqlApiTest {
protected:
    std::string file(const std::string& name) const { return root_.path(name); }

    // Execute immediate without a database into made -> the code.
    QEL_LONG create(const std::string& sql, qel_db_handle* made) {
        qel_tr_handle none = 0;
        return qel_dsql_execute_immediate_msg(status_, made, &none, static_cast<uint16_t>(sql.size()), sql.data(), 3, 0,
                                              nullptr, 0, 0, nullptr);
    }
    std::string login() const { return " USER 'SYSDBA' PASSWORD 'masterkey'"; }

    // The page size database information reports.
    static int32_t page_size(qel_db_handle* db) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const char item = 14;
        char reply[16] = {};
        if (qel_database_info(local, db, 1, &item, sizeof(reply), reply) || reply[0] != item)
            return -1;
        return static_cast<int32_t>(
            qel_little_endian_int(reinterpret_cast<unsigned char*>(reply + 3), static_cast<int16_t>(reply[1])));
    }
    static QEL_LONG detach(qel_db_handle* db) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        return qel_detach_database(local, db);
    }
};

TEST_F(CreateDatabaseTest, MakesTheDatabaseAndItsHandle) {
    struct Case {
        const char* name;
        const char* clauses;
        int32_t page_size;
    };
    const Case cases[] = {
        {"a.kdb", " PAGE_SIZE = 8192", 8192},
        {"b.kdb", " pagesize 4096 LENGTH = 10 PAGES", 4096},
        {"c.kdb", " /* a comment */ PAGE_SIZE 16384;", 16384},
    };
    for (const Case& one : cases) {
        qel_db_handle made = 0;
        const std::string sql = std::string("create schema '") + file(one.name) + "'" + login() + one.clauses;
        ASSERT_EQ(create(sql, &made), 0) << sql << ": " << text();
        ASSERT_NE(made, 0u);
        EXPECT_EQ(page_size(&made), one.page_size) << one.clauses;
        // The new database takes statements at once.
        qel_tr_handle& transaction = start(&made);
        const std::string select = "SELECT 1 FROM RDB$DATABASE";
        EXPECT_EQ(qel_dsql_execute_immediate_msg(status_, &made, &transaction, static_cast<uint16_t>(select.size()),
                                                 select.data(), 3, 0, nullptr, 0, 0, nullptr),
                  0)
            << text();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_commit_transaction(local, &transaction);
        EXPECT_EQ(detach(&made), 0);
    }
}

TEST_F(CreateDatabaseTest, AnExistingFileIsNeverOverwritten) {
    qel_db_handle made = 0;
    const std::string sql = "CREATE DATABASE '" + file("api.kdb") + "'" + login();
    EXPECT_EQ(create(sql, &made), qel_io_error);
    EXPECT_TRUE(holds(qel_db_or_file_exists)) << text();
    EXPECT_EQ(made, 0u);
    // The fixture's database is intact.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM T", {{blr_long}}), "0");
}

TEST_F(CreateDatabaseTest, SyntaxErrorsCreateNothing) {
    struct Case {
        std::string text;
        QEL_STATUS code;
        const char* token;  // the text "Token unknown" shows, or null
    };
    const std::string name = file("never.kdb");
    const Case cases[] = {
        {"CREATE DATABASE x", qel_token_err, "X"},
        {"CREATE DATABASE", qel_command_end_err, nullptr},
        {"CREATE DATABASE '" + name, qel_command_end_err, nullptr},
        {"CREATE DATABASE '" + name + "' PAGE_SIZE = many", qel_token_err, "MANY"},
        {"CREATE DATABASE '" + name + "' PAGE_SIZE 99999999999", qel_token_err, nullptr},
        {"CREATE DATABASE '" + name + "' USER '" + std::string(256, 'u') + "'", qel_token_err, nullptr},
        {"CREATE DATABASE '" + name + "' SET CHARACTER 'x'", qel_token_err, "CHARACTER"},
    };
    for (const Case& one : cases) {
        qel_db_handle made = 0;
        EXPECT_EQ(create(one.text, &made), qel_sqlerr) << one.text.substr(0, 80) << ": " << text();
        EXPECT_EQ(sqlcode(), -104) << text();
        EXPECT_TRUE(holds(one.code)) << one.text.substr(0, 80) << ": " << text();
        if (one.token) {
            EXPECT_NE(text().find(one.token), std::string::npos) << text();
        }
        EXPECT_EQ(made, 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(CreateDatabaseTest, BlockTooLargeIsRefusedNotCut) {
    // Each value fits its length byte, but together they pass the block's
    // 2073 bytes.
    std::string sql = "CREATE DATABASE '" + file("big.kdb") + "'";
    for (int i = 0; i < 9; ++i)
        sql += " PASSWORD '" + std::string(250, 'p') + "'";
    qel_db_handle made = 0;
    EXPECT_EQ(create(sql, &made), qel_sqlerr) << text();
    EXPECT_TRUE(holds(qel_token_err)) << text();
    EXPECT_FALSE(std::filesystem::exists(file("big.kdb")));
}

// A commit that fails after rolling the transaction back.
QEL_LONG failing_commit(QEL_STATUS* status, qel_tr_handle* transaction) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    qel_rollback_transaction(local, transaction);
    status[0] = 1;
    status[1] = qel_lock_conflict;
    status[2] = STATUS_ARG_END;
    return qel_lock_conflict;
}

TEST_F(CreateDatabaseTest, FailedCommitDropsTheNewDatabase) {
    const DispatchCommitCall former = DISP_install_create_database_commit(failing_commit);
    qel_db_handle made = 0;
    const std::string sql = "CREATE DATABASE '" + file("dropped.kdb") + "'" + login();
    const QEL_LONG code = create(sql, &made);
    DISP_install_create_database_commit(former);
    EXPECT_EQ(code, qel_lock_conflict) << text();
    EXPECT_EQ(made, 0u);
    EXPECT_FALSE(std::filesystem::exists(file("dropped.kdb")));
}

TEST_F(CreateDatabaseTest, StatementLeftOverRunsAndItsFailureDropsTheDatabase) {
    // DEFAULT is no clause the pre-parser knows: the whole statement runs
    // in the new database, whose engine refuses to switch a log on.
    qel_db_handle made = 0;
    const std::string sql = "CREATE DATABASE '" + file("rest.kdb") + "'" + login() + " LOGFILE '" +
                            file("rest.log") + "' DEFAULT CHARACTER SET NONE";
    EXPECT_NE(create(sql, &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_FALSE(std::filesystem::exists(file("rest.kdb")));
}

// A default character set the new database does not know is refused with
// the code a column's unknown set gets, and the database goes again.
TEST_F(CreateDatabaseTest, UnknownDefaultCharacterSetIsRefused) {
    qel_db_handle made = 0;
    const std::string sql =
        "CREATE DATABASE '" + file("charset.kdb") + "'" + login() + " DEFAULT CHARACTER SET NO_SUCH_SET";
    EXPECT_EQ(create(sql, &made), qel_dsql_error);
    EXPECT_NE(text().find("NO_SUCH_SET"), std::string::npos) << text();
    EXPECT_TRUE(std::find(status_, status_ + QEL_STATUS_LENGTH, qel_charset_not_found) != status_ + QEL_STATUS_LENGTH)
        << text();
    EXPECT_EQ(made, 0u);
    EXPECT_FALSE(std::filesystem::exists(file("charset.kdb")));
}

// The secondary files of the statement, run in the new database, follow
// the primary file's LENGTH.
TEST_F(CreateDatabaseTest, SecondaryFilesStartAfterThePrimaryLength) {
    qel_db_handle made = 0;
    const std::string sql = "CREATE DATABASE '" + file("files.kdb") + "'" + login() + " LENGTH 300 FILE '" +
                            file("files.kd2") + "' LENGTH 100 FILE '" + file("files.kd3") +
                            "' DEFAULT CHARACTER SET NONE";
    ASSERT_EQ(create(sql, &made), 0) << text();
    EXPECT_EQ(detach(&made), 0);
    // Read through the fixture's own handles, attached to the new file.
    db_ = open(file("files.kdb"), false);
    transaction_ = &start();
    EXPECT_EQ(rows("SELECT RDB$FILE_SEQUENCE, RDB$FILE_START, RDB$FILE_LENGTH FROM RDB$FILES ORDER BY 1",
                   {{blr_long}, {blr_long}, {blr_long}}),
              "1,301,100;2,401,0");
}

TEST_F(CreateDatabaseTest, IsNeverPrepared) {
    qel_stmt_handle& statement = allocated();
    EXPECT_EQ(prepare(statement, "CREATE DATABASE 'x.kdb'"), qel_dsql_error);
    EXPECT_EQ(sqlcode(), -530) << text();
    // Other texts are not the pre-parser's: without a database they fail
    // as any statement does.
    qel_db_handle none = 0;
    EXPECT_EQ(create("CREATE TABLE X (A INTEGER)", &none), qel_bad_db_handle);
}

// What EXECUTE STATEMENT runs goes through the same execute immediate with
// a mask of the statement types it allows.
TEST_F(CreateDatabaseTest, MaskedExecuteImmediateRefusesOtherTypes) {
    struct Case {
        const char* text;
        QEL_LONG code;
    };
    const Case cases[] = {
        {"INSERT INTO T (A) VALUES (1)", 0}, {"UPDATE T SET A = 2", 0},  {"DELETE FROM T WHERE A = 5", 0},
        {"SELECT A FROM T", qel_dsql_error}, {"COMMIT", qel_dsql_error}, {"SET TRANSACTION", qel_dsql_error},
    };
    for (const Case& one : cases) {
        const std::string sql = one.text;
        const QEL_LONG code = DSQL_execute_immediate_masked(
            status_, &db_, transaction_, static_cast<uint16_t>(sql.size()), sql.data(), SqlDialect{3, 2}, 0, nullptr, 0,
            nullptr, 0, nullptr, 0, nullptr, kSqlExecuteStatementTypes);
        EXPECT_EQ(code, one.code) << one.text << ": " << text();
        if (code) {
            EXPECT_EQ(sqlcode(), -901);
            EXPECT_TRUE(holds(qel_wish_list)) << text();
        }
    }
    EXPECT_EQ(rows("SELECT A FROM T", {{blr_long}}), "2");
}

}  // namespace
}  // namespace Kolvane::test

namespace Kolvane::test {
namespace {

// The parameter block the pre-parser builds, byte for byte (the root gives
// the process its configuration; nothing is created).
class CreateDatabaseBlock : public ::testing::Test {
protected:
    ApiRoot root_;
};

TEST_F(CreateDatabaseBlock, ClausesBecomeItems) {
    const std::string head = std::string{char(qel_dpb_version1), char(qel_dpb_overwrite), 1, 0,
                                         char(qel_dpb_sql_dialect), 4, 3, 0, 0, 0};
    auto text_item = [](char item, const std::string& value) {
        return std::string{item, static_cast<char>(value.size())} + value;
    };
    struct Case {
        const char* text;
        std::string items;
        bool consumed;
    };
    const Case cases[] = {
        {"create schema 'f.kdb' page_size 4096 user 'a' password 'b'",
         std::string{char(qel_dpb_page_size), 4, 0, 16, 0, 0} + text_item(qel_dpb_user_name, "a") +
             text_item(qel_dpb_password, "b"),
         true},
        {"CREATE DATABASE \"f.kdb\" USER 'o''neil'", text_item(qel_dpb_user_name, "o'neil"), true},
        {"CREATE DATABASE 'f.kdb' SET NAMES 'UTF8' DEFAULT CHARACTER SET UTF8", text_item(qel_dpb_lc_ctype, "UTF8"),
         false},
        {"CREATE DATABASE 'f.kdb' LENGTH 20 PAGES;", "", true},
    };
    for (const Case& one : cases) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        std::string file;
        std::string block;
        bool consumed = false;
        EXPECT_EQ(DSQL_create_database_block(status, 0, one.text, 3, &file, &block, &consumed),
                  SqlCreateDatabase::handled)
            << one.text;
        EXPECT_EQ(status[1], 0) << one.text;
        EXPECT_EQ(file, "f.kdb");
        EXPECT_EQ(block, head + one.items) << one.text;
        EXPECT_EQ(consumed, one.consumed) << one.text;
    }
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    std::string file;
    std::string block;
    bool consumed = false;
    EXPECT_EQ(DSQL_create_database_block(status, 0, "CREATE TABLE T (A INTEGER)", 3, &file, &block, &consumed),
              SqlCreateDatabase::not_handled);
}

}  // namespace
}  // namespace Kolvane::test
