// access_list_writer_test.cpp: the bytes of written entries, the taking of
// a grantee's entries out of a list being built, and what evaluation makes
// of a written list.
#include "engine/entry/security/access_list_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/entry/security/access_lists.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane {
namespace {

using test::Acl;
using test::acl_entry;
using test::component;
using test::operator+;

TEST(AccessListWriter, EntriesCarryTheCodesInPrivilegeTableOrder) {
    AclBuffer acl;
    SECCL_start_acl(acl);
    // Every bit of a mask, whatever order it is given in, comes out in the
    // table's order: protect, control, delete, insert, update, delete
    // (write), write, read, grant, references, execute.
    SECCL_put_identity(acl, "OWNER   ", kGranteeUser, kPrivAll);
    SECCL_put_identity(acl, "V", kGranteeView, kPrivRead);
    SECCL_put_identity(acl, "TR", kGranteeTrigger, kPrivInsert | kPrivUpdate);
    SECCL_put_identity(acl, "PR", kGranteeProcedure, kPrivExecute);
    SECCL_put_identity(acl, "STAFF", kGranteeGroup, kPrivEraseWrite);
    SECCL_put_identity(acl, "CLERK", kGranteeRole, kPrivReferences);
    SECCL_finish_acl(acl, kPrivRead);
    EXPECT_EQ(acl, Acl{1} + acl_entry(component(AclKind::person, "OWNER"), {6, 1, 3, 7, 9, 8, 5, 4, 2, 10, 11}) +
                       acl_entry(component(AclKind::view, "V"), {4}) +
                       acl_entry(component(AclKind::trigger, "TR"), {7, 9}) +
                       acl_entry(component(AclKind::procedure, "PR"), {11}) +
                       acl_entry(component(AclKind::group, "STAFF"), {8}) +
                       acl_entry(component(AclKind::role, "CLERK"), {10}) + acl_entry({}, {4}) + Acl{0});
}

TEST(AccessListWriter, AnEmptyPublicMaskWritesOnlyTheEnd) {
    AclBuffer acl;
    SECCL_start_acl(acl);
    SECCL_finish_acl(acl, 0);
    EXPECT_EQ(acl, (Acl{1, 0}));
}

// A list being built: BOB as a user twice, BOB as a role, BOBBY, and an
// entry naming no one but granting everyone.
AclBuffer built_list() {
    AclBuffer acl;
    SECCL_start_acl(acl);
    SECCL_put_identity(acl, "BOB", kGranteeUser, kPrivRead);
    SECCL_put_identity(acl, "BOB", kGranteeRole, kPrivDelete);
    SECCL_put_identity(acl, "BOBBY", kGranteeUser, kPrivExecute);
    acl.push_back(kAclIdentification);
    SECCL_put_privileges(acl, kPrivGrant);
    SECCL_put_identity(acl, "bob", kGranteeUser, kPrivInsert | kPrivUpdate);
    return acl;
}

TEST(AccessListWriter, TakingPrivilegesCutsOutExactlyThatGrantee) {
    const struct {
        const char* name;
        int16_t kind;
        uint16_t taken;
        std::vector<const char*> left;  // names of the entries that stay, in order
    } cases[] = {
        // Both of BOB's user entries, the name case-blind, trailing blanks
        // ignored; the role of the same name and BOBBY stay.
        {"Bob  ", kGranteeUser, kPrivRead | kPrivInsert | kPrivUpdate, {"BOB role", "BOBBY", "everyone"}},
        {"BOB", kGranteeRole, kPrivDelete, {"BOB", "BOBBY", "everyone", "bob"}},
        {"BOBBY", kGranteeUser, kPrivExecute, {"BOB", "BOB role", "everyone", "bob"}},
        {"BO", kGranteeUser, 0, {"BOB", "BOB role", "BOBBY", "everyone", "bob"}},
        {"BOB", kGranteeProcedure, 0, {"BOB", "BOB role", "BOBBY", "everyone", "bob"}},
    };
    for (const auto& c : cases) {
        AclBuffer acl = built_list();
        EXPECT_EQ(SECCL_take_privileges(acl, c.name, c.kind), c.taken) << c.name << " " << c.kind;
        AclBuffer expected;
        SECCL_start_acl(expected);
        for (const char* left : c.left) {
            const std::string_view name(left);
            if (name == "BOB")
                SECCL_put_identity(expected, "BOB", kGranteeUser, kPrivRead);
            else if (name == "BOB role")
                SECCL_put_identity(expected, "BOB", kGranteeRole, kPrivDelete);
            else if (name == "BOBBY")
                SECCL_put_identity(expected, "BOBBY", kGranteeUser, kPrivExecute);
            else if (name == "bob")
                SECCL_put_identity(expected, "bob", kGranteeUser, kPrivInsert | kPrivUpdate);
            else {
                expected.push_back(kAclIdentification);
                SECCL_put_privileges(expected, kPrivGrant);
            }
        }
        EXPECT_EQ(acl, expected) << c.name << " " << c.kind;
    }
}

TEST(AccessListWriter, AWrittenListEvaluatesAsItsEntriesSay) {
    AclBuffer acl;
    SECCL_start_acl(acl);
    SECCL_put_identity(acl, "OWNER", kGranteeUser, kPrivRead | kPrivWrite | kPrivDelete | kPrivControl | kPrivProtect);
    SECCL_put_identity(acl, "BOB", kGranteeUser, kPrivInsert);
    SECCL_finish_acl(acl, kPrivRead);
    auto mask_for = [&](const char* name) {
        UserIdentity user;
        std::strcpy(user.name, name);
        std::strcpy(user.role, "NONE");
        AclSubject subject;
        subject.user = &user;
        return SECCL_match_acl_bytes(acl, subject);
    };
    EXPECT_EQ(mask_for("BOB"), kPrivInsert | kPrivRead | kPrivReferences);
    EXPECT_EQ(mask_for("JOE"), kPrivRead | kPrivReferences);
    EXPECT_EQ(mask_for("OWNER"), kPrivRead | kPrivReferences | kPrivWrite | kPrivInsert | kPrivUpdate |
                                     kPrivEraseWrite | kPrivDelete | kPrivControl | kPrivProtect);
}

}  // namespace
}  // namespace Kolvane
