// security_link_test.cpp: the password store over the engine's own attach
// of the security database.
#include "engine/entry/attach/security_link.h"

#include <gtest/gtest.h>

#include "engine/entry/attach/internal_mark.h"
#include "tests/engine/entry/attach/attach_fixture.h"
#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"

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

}  // namespace
}  // namespace Kolvane
