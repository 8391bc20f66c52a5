// security_setup_test.cpp: a security database made by the set-up routine
// serves real logins through the engine's own link.
#include "engine/entry/ddl/security_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/threads/thread_support.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/attach/security_link.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

std::atomic<int32_t> g_delay{-1};
std::atomic<int> g_waits{0};

// The failure delay as the store asks it, then waited (shortened for the
// test by the configuration).
void record_wait(int32_t milliseconds) {
    g_delay = milliseconds;
    ++g_waits;
    THR_sleep_ms(static_cast<uint32_t>(milliseconds));
}

class SecuritySetup : public test::AttachTest {
protected:
    SecuritySetup() : AttachTest("LoginFailureDelay = 5\n") {
        g_delay = -1;
        g_waits = 0;
    }
    ~SecuritySetup() override {
        // The store's own attachment of the security database goes with
        // the test's link.
        install_test_users();
    }

    // Makes the security database in the root and puts the engine's own
    // link behind the logins.
    void make(const char* password) {
        ASSERT_EQ(ENG_create_security_database(status(), nullptr, password), 0) << status_text();
        ENG_install_security_link();
        SECDB_install_failure_wait(&record_wait);
    }

    // The USERS row of name as the engine's link reads it.
    UserLookup row_of(const char* name, SecurityUserRow* row) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        void* handle = ENG_security_link().attach(nullptr, local);
        EXPECT_NE(handle, nullptr) << local[1];
        if (!handle)
            return UserLookup::failed;
        const UserLookup answer = ENG_security_link().lookup(nullptr, handle, name, row, local);
        ENG_security_link().detach(nullptr, handle);
        return answer;
    }

    // Stores a user as SYSDBA through an ordinary attach of the security
    // database -> the store's code.
    QEL_STATUS add_user(const char* name, const char* password, int32_t uid = 0) {
        EngineHandle security = 0;
        EXPECT_EQ(attach("security.kvb", Dpb().user("SYSDBA", "setup-pw"), &security), 0) << status_text();
        EngineHandle transaction = 0;
        EXPECT_EQ(ENG_start_transaction(status(), &transaction, 1, &security, 0, nullptr), 0) << status_text();
        const QEL_STATUS code = ENG_store_security_user(status(), security, transaction, name, password, uid, uid);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (code)
            EXPECT_EQ(ENG_rollback_transaction(local, &transaction), 0) << local[1];
        else
            EXPECT_EQ(ENG_commit_transaction(local, &transaction), 0) << local[1];
        EXPECT_EQ(detach(&security), 0) << status_text();
        return code;
    }

    static std::string stored(const char* password) {
        char once[kPasswordHashLength + 1];
        char twice[kPasswordHashLength + 1];
        EXPECT_TRUE(SECDB_hash_password(password, once));
        EXPECT_TRUE(SECDB_hash_password(once, twice));
        return twice;
    }
};

TEST_F(SecuritySetup, ItsSysdbaLogsInAndItsUsersTableServesLogins) {
    make("setup-pw");

    // SYSDBA's row holds the double hash only.
    SecurityUserRow row;
    ASSERT_EQ(row_of("SYSDBA", &row), UserLookup::found);
    EXPECT_FALSE(row.password_null);
    EXPECT_EQ(std::string(row.password), stored("setup-pw"));
    char once[kPasswordHashLength + 1];
    ASSERT_TRUE(SECDB_hash_password("setup-pw", once));
    const std::string file = test::read_file(path("security.kvb"));
    EXPECT_EQ(file.find("setup-pw"), std::string::npos) << "the clear password is on disk";
    EXPECT_EQ(file.find(once), std::string::npos) << "the client's hash is on disk";
    EXPECT_NE(file.find(stored("setup-pw")), std::string::npos);

    // The right password creates and attaches a user database; the name is
    // case-blind.
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().user("SYSDBA", "setup-pw"), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    ASSERT_EQ(attach("a.kdb", Dpb().user("sysdba", "setup-pw"), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    EXPECT_EQ(g_waits, 0);

    // A wrong password, and the old test password, are refused after the
    // configured delay.
    for (const char* wrong : {"setup-px", "masterkey"}) {
        g_waits = 0;
        EXPECT_EQ(attach("a.kdb", Dpb().user("SYSDBA", wrong), &db), qel_login) << wrong;
        EXPECT_EQ(db, 0u);
        EXPECT_EQ(g_waits, 1) << wrong;
        EXPECT_EQ(g_delay, 5) << wrong;
    }

    // A user stored by SYSDBA logs in with its password only.
    EXPECT_EQ(attach("a.kdb", Dpb().user("ALICE", "secret"), &db), qel_login) << "not stored yet";
    ASSERT_EQ(add_user("alice", "secret", 70000), 0) << status_text();
    ASSERT_EQ(row_of("ALICE", &row), UserLookup::found);
    EXPECT_EQ(row.user_id, 70000);
    EXPECT_EQ(std::string(row.password), stored("secret"));
    ASSERT_EQ(attach("a.kdb", Dpb().user("ALICE", "secret"), &db), 0) << status_text();

    // While ALICE is attached elsewhere, the security database's file by
    // its path is refused to her, not to SYSDBA.
    EngineHandle security = 0;
    EXPECT_EQ(attach("security.kvb", Dpb().user("ALICE", "secret"), &security), qel_adm_task_denied) << status_text();
    EXPECT_EQ(security, 0u);
    ASSERT_EQ(attach("security.kvb", Dpb().user("SYSDBA", "setup-pw"), &security), 0) << status_text();
    EXPECT_EQ(detach(&security), 0);
    EXPECT_EQ(detach(&db), 0);
}

// The unique flags of the indices of USERS, as SYSDBA reads RDB$INDICES.
std::vector<int16_t> users_index_flags(QEL_STATUS* status, EngineHandle security) {
    std::vector<uint8_t> blr = {blr_version5, blr_begin, blr_message,  0, 2, 0, blr_short, 0, blr_short, 0, blr_for,
                                blr_rse,      1,         blr_relation, 11};
    const std::string indices = "RDB$INDICES", relation = "RDB$RELATION_NAME", unique = "RDB$UNIQUE_FLAG";
    blr.insert(blr.end(), indices.begin(), indices.end());
    blr.insert(blr.end(), {0, blr_boolean, blr_eql, blr_field, 0, 17});
    blr.insert(blr.end(), relation.begin(), relation.end());
    blr.insert(blr.end(), {blr_literal, blr_text2,
                           3,           0,
                           5,           0,
                           'U',         'S',
                           'E',         'R',
                           'S',         blr_end,
                           blr_send,    0,
                           blr_begin,   blr_assignment,
                           blr_literal, blr_short,
                           0,           1,
                           0,           blr_parameter,
                           0,           0,
                           0,           blr_assignment,
                           blr_field,   0,
                           15});
    blr.insert(blr.end(), unique.begin(), unique.end());
    blr.insert(blr.end(), {blr_parameter, 0, 1, 0, blr_end, blr_send, 0, blr_assignment, blr_literal, blr_short, 0, 0,
                           0, blr_parameter, 0, 0, 0, blr_end, blr_eoc});
    std::vector<int16_t> flags;
    EngineHandle request = 0, transaction = 0;
    EXPECT_EQ(ENG_compile_request(status, security, &request, static_cast<uint16_t>(blr.size()), blr.data()), 0);
    EXPECT_EQ(ENG_start_transaction(status, &transaction, 1, &security, 0, nullptr), 0);
    EXPECT_EQ(ENG_start_request(status, request, transaction, 0), 0);
    for (int16_t message[2] = {1, 0}; message[0] && flags.size() < 10;) {
        if (ENG_receive(status, request, 0, sizeof message, message, 0))
            break;
        if (message[0])
            flags.push_back(message[1]);
    }
    EXPECT_EQ(ENG_release_request(status, &request), 0);
    EXPECT_EQ(ENG_commit_transaction(status, &transaction), 0);
    return flags;
}

TEST_F(SecuritySetup, UsersHasOneUniqueIndex) {
    make("setup-pw");
    EngineHandle security = 0;
    ASSERT_EQ(attach("security.kvb", Dpb().user("SYSDBA", "setup-pw"), &security), 0) << status_text();
    EXPECT_EQ(users_index_flags(status(), security), std::vector<int16_t>{1}) << status_text();
    EXPECT_EQ(detach(&security), 0);
}

TEST_F(SecuritySetup, RefusesAnExistingFileAndAnEmptyPassword) {
    // Something already at the path stays as it was.
    test::write_file(path("security.kvb"), "not a database");
    EXPECT_EQ(ENG_create_security_database(status(), nullptr, "setup-pw"), qel_io_error);
    EXPECT_EQ(test::read_file(path("security.kvb")), "not a database");

    // A security database already made is not made again over itself.
    const std::string other = path("other.kvb");
    ASSERT_EQ(ENG_create_security_database(status(), other.c_str(), "first"), 0) << status_text();
    const std::string before = test::read_file(other);
    EXPECT_EQ(ENG_create_security_database(status(), other.c_str(), "second"), qel_io_error);
    EXPECT_EQ(test::read_file(other), before);

    // No password, no file.
    const std::string third = path("third.kvb");
    for (const char* password : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(ENG_create_security_database(status(), third.c_str(), password), qel_login);
        EXPECT_FALSE(std::filesystem::exists(third));
    }
    EXPECT_EQ(ENG_first_database(), nullptr);
}

}  // namespace
}  // namespace Kolvane
