// sql_fixture.h: what the SQL layer's tests stand on: a scratch root with
// logins (the API tests' ApiRoot), the caller's status vector with an SQL
// context pushed on it, databases made through the public API, and the
// layer stopped again when the test ends.
#pragma once

// Using it:
//   class MyTest : public Kolvane::test::SqlLayerTest {};
//   TEST_F(MyTest, Works) {
//       qel_db_handle db = create("a.kdb");
//       SqlDatabase* record = find_sql_database(&db);
//       ...
//   }
// Databases a test leaves attached are detached by the fixture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "tests/dispatch/api/api_root.h"

namespace Kolvane::test {

class SqlLayerTest : public ::testing::Test {
protected:
    ~SqlLayerTest() override {
        for (qel_db_handle& db : attached_) {
            if (db) {
                QEL_STATUS local[QEL_STATUS_LENGTH] = {};
                qel_detach_database(local, &db);
            }
        }
        if (DSQL_layer_started())
            DSQL_shutdown();
    }

    // A new database in the root (SYSDBA's login), -> its handle (0 and a
    // test failure when it cannot be made).
    qel_db_handle create(const std::string& name) { return open(name, true); }
    qel_db_handle attach(const std::string& name) { return open(name, false); }

    QEL_LONG detach(qel_db_handle* db) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const QEL_LONG code = qel_detach_database(local, db);
        for (qel_db_handle& kept : attached_) {
            if (&kept == db || (kept && kept == *db))
                kept = 0;
        }
        return code;
    }

    // The handle variable the fixture keeps for a database it opened (the
    // layer's cleanup gets its address).
    qel_db_handle* variable(qel_db_handle db) {
        for (qel_db_handle& kept : attached_) {
            if (kept == db)
                return &kept;
        }
        return nullptr;
    }

    ApiRoot root_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    SqlCallContext call_{status_};

private:
    qel_db_handle open(const std::string& name, bool make) {
        std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
        dpb += "SYSDBA";
        dpb += char(qel_dpb_password);
        dpb += char(9);
        dpb += "masterkey";
        const std::string file = root_.path(name);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        attached_.reserve(16);  // the variables' addresses stay put
        qel_db_handle& db = attached_.emplace_back(0);
        const QEL_LONG code =
            make ? qel_create_database(local, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data(), 0)
                 : qel_attach_database(local, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data());
        EXPECT_EQ(code, 0) << "opening " << name;
        return db;
    }

    std::vector<qel_db_handle> attached_;
};

}  // namespace Kolvane::test
