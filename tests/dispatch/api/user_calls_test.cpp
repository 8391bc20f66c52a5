// user_calls_test.cpp: the user calls check their record before anything
// is attached, and add, change and delete the users that log in through
// the local security database.
#include "dispatch/api/user_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/entry/attach/security_link.h"
#include "engine/entry/ddl/security_setup.h"
#include "tests/dispatch/api/dispatch_fixture.h"
#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::Dpb;

// The text columns of a USERS row, as a request reads them.
constexpr const char* kTextColumns[] = {"GROUP_NAME", "FIRST_NAME", "MIDDLE_NAME", "LAST_NAME"};
struct TextColumn {
    char text[129];
    int16_t null_flag;
};
static_assert(sizeof(TextColumn) == 132);

// FOR USERS WITH USER_NAME = name: the text columns into message 1.
Bytes text_columns_blr(const std::string& name) {
    using test::operator+;
    Bytes blr = {blr_version5, blr_begin, blr_message, 1, 8, 0};
    for (size_t i = 0; i < std::size(kTextColumns); ++i)
        blr = blr + Bytes{blr_cstring2, 3, 0, 129, 0, blr_short, 0};
    blr = blr + Bytes{blr_for, blr_rse, 1, blr_relation} + test::name_bytes("USERS") +
          Bytes{0, blr_boolean, blr_eql, blr_field, 0} + test::name_bytes("USER_NAME") + test::text_literal(name) +
          Bytes{blr_end, blr_begin};
    for (size_t i = 0; i < std::size(kTextColumns); ++i)
        blr = blr + Bytes{blr_assignment, blr_field, 0} + test::name_bytes(kTextColumns[i]) +
              Bytes{blr_parameter2, 1, static_cast<uint8_t>(2 * i), 0, static_cast<uint8_t>(2 * i + 1), 0};
    return blr + Bytes{blr_end, blr_end, blr_eoc};
}

constexpr const char* kSysdbaPassword = "setup-pw";

class UserCalls : public test::DispatchTest {
protected:
    ~UserCalls() override { install_test_users(); }

    // The security database in the root, serving the logins.
    void make_security_database() {
        ASSERT_EQ(ENG_create_security_database(status(), nullptr, kSysdbaPassword), 0) << status_text();
        ENG_install_security_link();
    }

    // A record that SYSDBA runs on the local security database.
    static UserAdminRecord record(const char* name, const char* password = nullptr) {
        UserAdminRecord user = {};
        user.protocol = qel_sec_protocol_local;
        user.user_name = name;
        user.password = password;
        user.dba_user_name = "SYSDBA";
        user.dba_password = kSysdbaPassword;
        return user;
    }

    // Whether name logs in with password (to a database SYSDBA made).
    bool logs_in(const std::string& name, const std::string& password) {
        qel_db_handle db = 0;
        if (api_attach("users.kdb", &db, Dpb().user(name, password)))
            return false;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_detach_database(local, &db), 0);
        return true;
    }
    void make_user_database() {
        qel_db_handle db = 0;
        ASSERT_EQ(api_create("users.kdb", &db, Dpb().user("SYSDBA", kSysdbaPassword)), 0) << status_text();
        ASSERT_EQ(qel_detach_database(status(), &db), 0);
    }

    // GROUP_NAME, FIRST_NAME, MIDDLE_NAME and LAST_NAME of name's row
    // ("<null>" for a null one), read by SYSDBA through the API.
    std::vector<std::string> text_columns(const std::string& name) {
        qel_db_handle security = 0;
        EXPECT_EQ(api_attach("security.kvb", &security, Dpb().user("SYSDBA", kSysdbaPassword)), 0) << status_text();
        qel_tr_handle transaction = 0;
        EXPECT_EQ(qel_start_transaction(status(), &transaction, 1, &security, 0, nullptr), 0) << status_text();
        const Bytes blr = text_columns_blr(name);
        TextColumn columns[std::size(kTextColumns)] = {};
        EXPECT_EQ(qel_transact_request(status(), &security, &transaction, test::size16(blr), test::chars(blr), 0,
                                       nullptr, sizeof columns, reinterpret_cast<char*>(columns)),
                  0)
            << status_text();
        EXPECT_EQ(qel_rollback_transaction(status(), &transaction), 0) << status_text();
        EXPECT_EQ(qel_detach_database(status(), &security), 0) << status_text();
        std::vector<std::string> texts;
        for (const TextColumn& column : columns)
            texts.push_back(column.null_flag ? "<null>" : column.text);
        return texts;
    }

    // The USERS row of name as the login check reads it.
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
};

TEST_F(UserCalls, TheRecordIsCheckedBeforeAnythingIsAttached) {
    // No security database exists and the administrator's password is
    // wrong: any attach would fail with its own code.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    const std::string group129(129, 'g');
    const std::string person33(33, 'p');
    using Call = QEL_LONG (*)(QEL_STATUS*, const UserAdminRecord*);
    struct Case {
        const char* what;
        Call call;
        UserAdminRecord user;
        QEL_STATUS code;
    };
    auto with = [](UserAdminRecord user, auto change) {
        change(user);
        user.dba_password = "wrong";
        return user;
    };
    const Case cases[] = {
        {"add without a name", &qel_user_add, with(record(nullptr, "pw"), [](auto&) {}), qel_usrname_required},
        {"delete with an empty name", &qel_user_delete, with(record(""), [](auto&) {}), qel_usrname_required},
        {"a name that starts with a blank", &qel_user_modify, with(record(" CAROL"), [](auto&) {}),
         qel_usrname_required},
        {"add with 32 bytes", &qel_user_add, with(record(name32.c_str(), "pw"), [](auto&) {}), qel_usrname_too_long},
        {"delete with 32 bytes", &qel_user_delete, with(record(name32.c_str()), [](auto&) {}), qel_usrname_too_long},
        {"modify with 32 bytes", &qel_user_modify, with(record(name32.c_str()), [](auto&) {}), qel_usrname_too_long},
        {"add without a password", &qel_user_add, with(record("CAROL"), [](auto&) {}), qel_password_required},
        {"add with a blank password", &qel_user_add, with(record("CAROL", " pw"), [](auto&) {}), qel_password_required},
        {"add with 9 bytes", &qel_user_add, with(record("CAROL", "123456789"), [](auto&) {}), qel_password_too_long},
        {"modify of the password with 9 bytes", &qel_user_modify,
         with(record("CAROL", "123456789"), [](auto& u) { u.flags = qel_sec_password_spec; }), qel_password_too_long},
        {"a group name of 129 bytes", &qel_user_add,
         with(record("CAROL", "pw"),
              [&](auto& u) {
                  u.flags = qel_sec_group_name_spec;
                  u.group_name = group129.c_str();
              }),
         qel_arith_except},
        {"a last name of 33 bytes", &qel_user_modify,
         with(record("CAROL"),
              [&](auto& u) {
                  u.flags = qel_sec_last_name_spec;
                  u.last_name = person33.c_str();
              }),
         qel_arith_except},
        {"protocol 3", &qel_user_add, with(record("CAROL", "pw"), [](auto& u) { u.protocol = 3; }), qel_bad_protocol},
        {"protocol 0", &qel_user_delete, with(record("CAROL"), [](auto& u) { u.protocol = 0; }), qel_bad_protocol},
        {"TCP without a server", &qel_user_add,
         with(record("CAROL", "pw"), [](auto& u) { u.protocol = qel_sec_protocol_tcpip; }), qel_bad_protocol},
        {"named pipes with an empty server", &qel_user_delete,
         with(record("CAROL"),
              [](auto& u) {
                  u.protocol = qel_sec_protocol_named_pipes;
                  u.server = "";
              }),
         qel_bad_protocol},
    };
    for (const Case& c : cases) {
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(c.call(vector, &c.user), c.code) << c.what;
        EXPECT_EQ(vector[0], STATUS_ARG_CODE) << c.what;
        EXPECT_EQ(vector[1], c.code) << c.what;
        EXPECT_EQ(vector[2], STATUS_ARG_END) << c.what;
    }
    EXPECT_EQ(qel_user_add(nullptr, nullptr), qel_usrname_required);
    // Only past the checks is the attach tried (and refused here).
    const UserAdminRecord fits = with(record(name31.c_str(), "12345678 and more"), [](auto&) {});
    const QEL_LONG code = qel_user_add(status(), &fits);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, qel_usrname_too_long);
    EXPECT_NE(code, qel_password_too_long);
}

TEST_F(UserCalls, AddedChangedAndDeletedUsersLogInAccordingly) {
    make_security_database();
    make_user_database();
    EXPECT_FALSE(logs_in("CAROL", "first"));

    // The name is upper-cased and both texts end at their first blank.
    UserAdminRecord add = record("carol extra", "first rest");
    add.flags = qel_sec_uid_spec | qel_sec_gid_spec | qel_sec_first_name_spec;
    add.user_id = 4242;
    add.group_id = 77;
    add.first_name = "Carol";
    add.middle_name = "not selected";
    ASSERT_EQ(qel_user_add(status(), &add), 0) << status_text();
    EXPECT_TRUE(logs_in("CAROL", "first"));
    EXPECT_FALSE(logs_in("CAROL", "first rest"));
    SecurityUserRow row;
    ASSERT_EQ(row_of("CAROL", &row), UserLookup::found);
    EXPECT_EQ(row.user_id, 4242);
    EXPECT_EQ(row.group_id, 77);
    EXPECT_EQ(text_columns("CAROL"), (std::vector<std::string>{"<null>", "Carol", "<null>", "<null>"}));
    const std::string file = test::read_file(path("security.kvb"));
    EXPECT_EQ(file.find("first"), std::string::npos) << "the clear password is on disk";

    // The same name again is refused.
    EXPECT_EQ(qel_user_add(status(), &add), qel_error_adding_sec_record);

    // A modify without the password flag keeps the password.
    UserAdminRecord ids = record("CAROL", "ignored");
    ids.flags = qel_sec_uid_spec | qel_sec_group_name_spec | qel_sec_last_name_spec;
    ids.user_id = 5151;
    ids.group_name = "staff";
    ids.last_name = "Lane";
    ASSERT_EQ(qel_user_modify(status(), &ids), 0) << status_text();
    ASSERT_EQ(row_of("CAROL", &row), UserLookup::found);
    EXPECT_EQ(row.user_id, 5151);
    EXPECT_EQ(row.group_id, 77);
    EXPECT_EQ(text_columns("CAROL"), (std::vector<std::string>{"staff", "Carol", "<null>", "Lane"}));
    EXPECT_TRUE(logs_in("CAROL", "first"));

    // With the flag the password changes.
    UserAdminRecord password = record("Carol", "second");
    password.flags = qel_sec_password_spec;
    ASSERT_EQ(qel_user_modify(status(), &password), 0) << status_text();
    EXPECT_FALSE(logs_in("CAROL", "first"));
    EXPECT_TRUE(logs_in("CAROL", "second"));

    // Delete; then the name is not found by a second delete or a modify.
    UserAdminRecord gone = record("CAROL");
    ASSERT_EQ(qel_user_delete(status(), &gone), 0) << status_text();
    EXPECT_FALSE(logs_in("CAROL", "second"));
    EXPECT_EQ(row_of("CAROL", &row), UserLookup::not_found);
    EXPECT_EQ(qel_user_delete(status(), &gone), qel_usrname_not_found);
    EXPECT_EQ(qel_user_modify(status(), &ids), qel_usrname_not_found);
}

// A row made without a user id or a group id (or both) holds nulls there:
// the login reads them as 0 and the user logs in.
TEST_F(UserCalls, UsersAddedWithoutIdsLogIn) {
    make_security_database();
    make_user_database();
    struct Case {
        const char* name;
        int16_t flags;
        int32_t user_id;
        int32_t group_id;
    };
    const Case cases[] = {
        {"NOIDS", 0, 0, 0},
        {"ONLYUID", qel_sec_uid_spec, 31, 0},
        {"ONLYGID", qel_sec_gid_spec, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserAdminRecord add = record(c.name, "pw");
        add.flags = c.flags;
        add.user_id = 31;
        add.group_id = 32;
        ASSERT_EQ(qel_user_add(status(), &add), 0) << status_text();
        EXPECT_TRUE(logs_in(c.name, "pw")) << status_text();
        EXPECT_FALSE(logs_in(c.name, "other"));
        SecurityUserRow row;
        ASSERT_EQ(row_of(c.name, &row), UserLookup::found);
        EXPECT_EQ(row.user_id, c.user_id);
        EXPECT_EQ(row.group_id, c.group_id);
    }
}

TEST_F(UserCalls, RefusedCommandsAndLoginsChangeNothing) {
    make_security_database();
    make_user_database();
    // SYSDBA is never deleted.
    UserAdminRecord sysdba = record("sysdba");
    EXPECT_EQ(qel_user_delete(status(), &sysdba), qel_error_deleting_sec_record);
    EXPECT_TRUE(logs_in("SYSDBA", kSysdbaPassword));

    // A wrong administrator's login ends the call at its attach.
    UserAdminRecord add = record("DAVE", "pw");
    add.dba_password = "wrong";
    EXPECT_EQ(qel_user_add(status(), &add), qel_login);
    add.dba_user_name = nullptr;
    add.dba_password = nullptr;
    EXPECT_EQ(qel_user_add(status(), &add), qel_login);
    EXPECT_FALSE(logs_in("DAVE", "pw"));

    // TCP to a server names another node; nothing here serves it.
    add = record("DAVE", "pw");
    add.protocol = qel_sec_protocol_tcpip;
    add.server = "elsewhere";
    EXPECT_NE(qel_user_add(status(), &add), 0);
    EXPECT_FALSE(logs_in("DAVE", "pw"));
}

TEST_F(UserCalls, ASecurityDatabaseServedElsewhereIsLeftAsItWas) {
    // A loadable image takes the attach: the command runs only on the
    // engine in this process, so the call answers unavailable and the
    // image's attachment is detached again.
    test::images().scripts[0].attach_code = 0;
    images_only();
    const UserAdminRecord add = record("DAVE", "pw");
    EXPECT_EQ(qel_user_add(status(), &add), qel_unavailable);
    EXPECT_EQ(test::images().calls, (std::vector<std::string>{"VTD_A attach", "VTD_A detach 100"}));
}

}  // namespace
}  // namespace Kolvane
