// api_fixture.h: SQL statements through nothing but the public API: a
// scratch database (its tables made by DYN through qel_ddl), transactions,
// statements and their calls, every one ended at teardown.
#pragma once

// Using it:
//   class MyTest : public Kolvane::test::SqlApiTest {};
//   TEST_F(MyTest, Runs) {
//       run("INSERT INTO T VALUES (1, 'a')");
//       qel_stmt_handle s = prepared("SELECT A FROM T");
//       ...
//   }
// The constructor makes T (A INTEGER, B VARCHAR(10)) in a new database.
// Transactions from start() still open at teardown are rolled back and
// statements from allocated() dropped; the databases are detached and the
// scratch root removed, also when a test fails.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/statements/client_message.h"

namespace Kolvane::test {

class SqlApiTest : public ::testing::Test {
protected:
    SqlApiTest() {
        db_ = open(root_.path("api.kdb"), true);
        ddl(dyn_create_table("T", {{"A", blr_long}, {"B", blr_varying, 10}}));
        transaction_ = &start();
    }
    ~SqlApiTest() override {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        for (qel_stmt_handle& statement : statements_) {
            if (statement)
                qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
        }
        for (qel_tr_handle& transaction : transactions_) {
            if (transaction)
                qel_rollback_transaction(local, &transaction);
        }
        for (qel_db_handle& db : databases_) {
            if (db)
                qel_detach_database(local, &db);
        }
    }

    // SYSDBA's parameter block.
    static std::string login_block() {
        std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
        dpb += "SYSDBA";
        dpb += char(qel_dpb_password);
        dpb += char(9);
        dpb += "masterkey";
        return dpb;
    }

    qel_db_handle& open(const std::string& file, bool make) {
        const std::string dpb = login_block();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_db_handle& db = databases_.emplace_back(0);
        const QEL_LONG code =
            make ? qel_create_database(local, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data(), 0)
                 : qel_attach_database(local, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data());
        EXPECT_EQ(code, 0) << file << ": " << status_vector_text(local);
        return db;
    }

    // A variable the fixture ends at teardown (rolled back when open).
    qel_tr_handle& start(qel_db_handle* db = nullptr) {
        qel_tr_handle& transaction = transactions_.emplace_back(0);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_start_transaction(local, &transaction, 1, db ? db : &db_, 0, nullptr), 0)
            << status_vector_text(local);
        return transaction;
    }
    qel_tr_handle& new_variable() { return transactions_.emplace_back(0); }

    void ddl(const Dyn& dyn) {
        qel_tr_handle transaction = 0;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        ASSERT_EQ(qel_start_transaction(local, &transaction, 1, &db_, 0, nullptr), 0);
        const std::vector<uint8_t> bytes = dyn.bytes();
        ASSERT_EQ(qel_ddl(local, &db_, &transaction, static_cast<int16_t>(bytes.size()),
                          reinterpret_cast<const char*>(bytes.data())),
                  0)
            << status_vector_text(local);
        ASSERT_EQ(qel_commit_transaction(local, &transaction), 0);
    }

    qel_stmt_handle& allocated(qel_db_handle* db = nullptr) {
        qel_stmt_handle& statement = statements_.emplace_back(0);
        EXPECT_EQ(qel_dsql_allocate_statement(status_, db ? db : &db_, &statement), 0) << text();
        return statement;
    }

    // Prepares on a new statement (client dialect 3) -> 0 or the code.
    QEL_LONG prepare(qel_stmt_handle& statement, const std::string& sql, uint16_t dialect = 3) {
        return qel_dsql_prepare_msg(status_, transaction_, &statement, static_cast<uint16_t>(sql.size()), sql.data(),
                                    dialect, 0, nullptr, 0, nullptr);
    }
    qel_stmt_handle& prepared(const std::string& sql, uint16_t dialect = 3) {
        qel_stmt_handle& statement = allocated();
        EXPECT_EQ(prepare(statement, sql, dialect), 0) << sql << ": " << text();
        return statement;
    }

    // Execute immediate in the test's transaction -> 0 or the code.
    QEL_LONG try_run(const std::string& sql, uint16_t dialect = 3) {
        return qel_dsql_execute_immediate_msg(status_, &db_, transaction_, static_cast<uint16_t>(sql.size()),
                                              sql.data(), dialect, 0, nullptr, 0, 0, nullptr);
    }
    void run(const std::string& sql) { EXPECT_EQ(try_run(sql), 0) << sql << ": " << text(); }

    // Executes with an input message (or none) and no output.
    QEL_LONG execute(qel_stmt_handle& statement, ClientMessage* input = nullptr) {
        return qel_dsql_execute_m(status_, transaction_, &statement, input ? input->blr_length() : 0,
                                  input ? input->blr() : nullptr, 0, input ? input->length() : 0,
                                  input ? input->data() : nullptr);
    }
    QEL_LONG fetch(qel_stmt_handle& statement, ClientMessage& row) {
        return qel_dsql_fetch_msg(status_, &statement, row.blr_length(), row.blr(), 0, row.length(), row.data());
    }

    // The rows of a query, "v,v;v,v".
    std::string rows(const std::string& sql, std::vector<ClientVariable> columns) {
        qel_stmt_handle& statement = prepared(sql);
        EXPECT_EQ(execute(statement), 0) << text();
        ClientMessage row(std::move(columns));
        std::string out;
        QEL_LONG code = 0;
        while ((code = fetch(statement, row)) == 0)
            out += (out.empty() ? "" : ";") + row.row();
        EXPECT_EQ(code, 100) << text();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
        return out;
    }

    std::string text() const { return status_vector_text(status_); }
    // The SQL code the vector's error reads as.
    QEL_LONG sqlcode() const { return qel_sqlcode(status_); }
    // Whether the vector holds the code anywhere among its clusters.
    bool holds(QEL_STATUS code) const {
        if (status_[1] == code)
            return true;
        for (size_t i = 2; i + 1 < QEL_STATUS_LENGTH && status_[i] != STATUS_ARG_END;) {
            if (status_[i] == STATUS_ARG_CODE && status_[i + 1] == code)
                return true;
            i += status_[i] == STATUS_ARG_COUNTED ? 3 : 2;
        }
        return false;
    }

    ApiRoot root_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    qel_db_handle db_ = 0;
    qel_tr_handle* transaction_ = nullptr;

private:
    std::deque<qel_db_handle> databases_;
    std::deque<qel_tr_handle> transactions_;
    std::deque<qel_stmt_handle> statements_;
};

}  // namespace Kolvane::test
