// security_link_test.cpp: the password store over the engine's own attach
// of the security database.
#include "engine/entry/attach/security_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/errors/exceptions.h"
#include "common/threads/thread_support.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

class SecurityLink : public test::AttachTest {};

TEST_F(SecurityLink, AttachesInternallyAndFailsCleanlyWithoutAUsersTable) {
    EngineHandle db = 0;
    ASSERT_EQ(create("security.kvb", Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);

    // The link's attach needs no login: the mark makes it internal.
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    void* handle = ENG_security_link().attach(nullptr, status);
    ASSERT_NE(handle, nullptr) << status[1];
    EXPECT_FALSE(ENG_internal_mark_set());
    ASSERT_NE(ENG_first_database(), nullptr);
    EXPECT_TRUE(ENG_first_database()->flags & DBB_security_database);
    SecurityUserRow row;
    EXPECT_EQ(ENG_security_link().lookup(nullptr, handle, "SYSDBA", &row, status), UserLookup::failed)
        << "this database has no USERS relation";
    EXPECT_NE(status[1], 0);
    ENG_security_link().detach(nullptr, handle);
    EXPECT_EQ(ENG_first_database(), nullptr);

    // Through the store: the login cannot be checked, and nothing stays open.
    ENG_install_security_link();
    SECDB_retain();
    char name[kUserNameBytes] = {};
    int32_t uid = 0, gid = 0, node = 0;
    QEL_STATUS code = 0;
    try {
        SECDB_verify_user("SYSDBA", "masterkey", nullptr, name, &uid, &gid, &node);
    } catch (const status_exception&) {
        code = ERRS_status_vector()[1];
    }
    EXPECT_EQ(code, qel_psw_attach);
    EXPECT_FALSE(SECDB_attached()) << "a failed lookup detaches";
    SECDB_release();
    install_test_users();
    EXPECT_EQ(ENG_first_database(), nullptr);
}

// Logins hold the store's mutex while their attach of the security
// database waits for the databases lock; attaches and detaches of other
// databases tell the store of them.  Both at once, for a bounded number of
// rounds, must end.
TEST_F(SecurityLink, LoginsBesideAttachesAndDetachesEnd) {
    EngineHandle db = 0;
    ASSERT_EQ(create("security.kvb", Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    ENG_install_security_link();

    struct Logins {
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        static int run(void* argument) {
            auto* self = static_cast<Logins*>(argument);
            for (int round = 0; round < 30; ++round) {
                char name[kUserNameBytes] = {};
                int32_t uid = 0, gid = 0, node = 0;
                try {
                    SECDB_verify_user("SYSDBA", "masterkey", nullptr, name, &uid, &gid, &node);
                } catch (const status_exception&) {
                    ++self->refused;
                }
            }
            self->done = true;
            return 0;
        }
    } logins;
    ASSERT_EQ(THR_spawn(&Logins::run, &logins, 2, 0, nullptr), 0);
    for (int round = 0; round < 30; ++round) {
        EngineHandle other = 0;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        InternalAttachMark mark;
        const std::string name = path("a.kdb");
        ASSERT_EQ(ENG_attach_database(local, 0, name.c_str(), &other, 0, nullptr, nullptr), 0) << local[1];
        ASSERT_EQ(ENG_detach_database(local, &other), 0) << local[1];
    }
    while (!logins.done)
        THR_sleep_ms(1);
    EXPECT_EQ(logins.refused, 30) << "this security database has no USERS relation";
    install_test_users();
}

}  // namespace
}  // namespace Kolvane
