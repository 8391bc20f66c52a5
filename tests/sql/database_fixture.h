// database_fixture.h: a real database for the SQL layer's tests, made
// through the public API: its catalogue filled by DYN strings run through
// qel_ddl, transactions and statements handed out, all ended at teardown.
#pragma once

// Using it:
//   class MyTest : public Kolvane::test::SqlDatabaseTest {
//   protected:
//       MyTest() { ddl(dyn_create_table("T", {{"A", blr_long}, {"B", blr_varying, 10}})); }
//   };
//   TEST_F(MyTest, SeesTheTable) {
//       SqlStatement* statement = statement_on(db_);  // its transaction sees T
//       ...
//   }
//
// The constructor makes kDatabaseFile in the scratch root and keeps its
// handle in db_.  ddl() runs one string in a transaction of its own and
// commits it, a refusal being a test failure; try_ddl() runs one in a
// transaction the test holds and answers 0 or the failure's primary code
// (its vector in ddl_status_, its text in ddl_text()).  Transactions from
// start() and statement_on() still open at teardown are rolled back, the
// databases detached and the scratch root removed, also when a test fails.
// A transaction's snapshot is taken at its start: start one after the DDL
// whose objects it must see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qvapi.h"
#include "sql/base/records.h"
#include "tests/sql/sql_fixture.h"
#include "tests/support/dyn_builder.h"

namespace Kolvane::test {

// One column of a table made for a test (blr_type a blr_ type code;
// length for text types; scale for exact numbers, negative for decimals).
struct ColumnDef {
    const char* name;
    int blr_type;
    int length = 0;
    int scale = 0;
    bool not_null = false;
};

// CREATE TABLE name (columns...) with SQL protection.
inline Dyn dyn_create_table(std::string_view name, const std::vector<ColumnDef>& columns) {
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, name).number(vtd__dyn_rel_sql_protection, 1);
    for (const ColumnDef& c : columns) {
        dyn.verb(vtd__dyn_def_sql_fld, c.name).number(vtd__dyn_fld_type, static_cast<uint32_t>(c.blr_type));
        if (c.length)
            dyn.number(vtd__dyn_fld_length, static_cast<uint32_t>(c.length));
        if (c.scale)
            dyn.number(vtd__dyn_fld_scale, static_cast<uint32_t>(c.scale));
        if (c.not_null)
            dyn.code(vtd__dyn_fld_not_null);
        dyn.end();
    }
    return dyn.end().end();
}

inline Dyn dyn_drop_table(std::string_view name) {
    Dyn dyn;
    return dyn.begin().verb(vtd__dyn_delete_rel, name).end().end();
}

// A parameter of a procedure made for a test: type 0 input, 1 output;
// number its position among those of its type.
struct ParameterDef {
    const char* name;
    int type;
    int number;
    int blr_type;
};

// A procedure without a body and with these parameters.
inline Dyn dyn_create_procedure(std::string_view name, const std::vector<ParameterDef>& parameters) {
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_procedure, name).end();
    for (const ParameterDef& p : parameters) {
        dyn.verb(vtd__dyn_def_parameter, p.name)
            .verb(vtd__dyn_prc_name, name)
            .number(vtd__dyn_prm_number, static_cast<uint32_t>(p.number))
            .number(vtd__dyn_prm_type, static_cast<uint32_t>(p.type))
            .number(vtd__dyn_fld_type, static_cast<uint32_t>(p.blr_type))
            .end();
    }
    return dyn.end();
}

// The texts of a status vector, one cluster a line.
inline std::string status_vector_text(const QEL_STATUS* vector) {
    std::string text;
    char buffer[512];
    const QEL_STATUS* cursor = vector;
    while (vtd__status_text(buffer, sizeof buffer, &cursor)) {
        if (!text.empty())
            text += '\n';
        text += buffer;
    }
    return text;
}

class SqlDatabaseTest : public SqlLayerTest {
protected:
    static constexpr const char* kDatabaseFile = "database.kdb";

    SqlDatabaseTest() { db_ = create(kDatabaseFile); }
    ~SqlDatabaseTest() override {
        for (qel_tr_handle& transaction : transactions_) {
            if (transaction) {
                QEL_STATUS local[QEL_STATUS_LENGTH] = {};
                qel_rollback_transaction(local, &transaction);
            }
        }
    }

    // A transaction on db, rolled back at teardown unless ended before
    // through the variable returned (whose address stays put).
    qel_tr_handle& start(qel_db_handle db) {
        qel_tr_handle& transaction = transactions_.emplace_back(0);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_start_transaction(local, &transaction, 1, &db, 0, nullptr), 0) << status_vector_text(local);
        return transaction;
    }

    // The layer's record of a database the fixture opened.
    SqlDatabase* sql_database(qel_db_handle db) { return find_sql_database(variable(db)); }

    // A new statement on db with a transaction of its own, started now.
    SqlStatement* statement_on(qel_db_handle db) {
        SqlStatement* statement = DSQL_new_statement(sql_database(db));
        statement->transaction = start(db);
        return statement;
    }

    // Runs dyn on db in a transaction of its own, committed; a refusal is
    // a test failure (the transaction rolled back).
    void ddl(qel_db_handle db, const Dyn& dyn) {
        qel_tr_handle transaction = 0;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        ASSERT_EQ(qel_start_transaction(local, &transaction, 1, &db, 0, nullptr), 0) << status_vector_text(local);
        if (try_ddl(db, &transaction, dyn)) {
            ADD_FAILURE() << "DDL refused: " << ddl_text();
            qel_rollback_transaction(local, &transaction);
            return;
        }
        EXPECT_EQ(qel_commit_transaction(local, &transaction), 0) << status_vector_text(local);
    }
    void ddl(const Dyn& dyn) { ddl(db_, dyn); }

    // Runs dyn on db in the caller's transaction -> 0 or the primary code
    // of the failure (its vector kept in ddl_status_).
    QEL_LONG try_ddl(qel_db_handle db, qel_tr_handle* transaction, const Dyn& dyn) {
        const std::vector<uint8_t> bytes = dyn.bytes();
        std::fill(std::begin(ddl_status_), std::end(ddl_status_), 0);
        return qel_ddl(ddl_status_, &db, transaction, static_cast<int16_t>(bytes.size()),
                       reinterpret_cast<const char*>(bytes.data()));
    }
    std::string ddl_text() const { return status_vector_text(ddl_status_); }

    qel_db_handle db_ = 0;
    QEL_STATUS ddl_status_[QEL_STATUS_LENGTH] = {};

private:
    std::deque<qel_tr_handle> transactions_;
};

}  // namespace Kolvane::test
