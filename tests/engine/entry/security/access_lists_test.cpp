// access_lists_test.cpp: access control lists read against a user, and the
// mask of a stored security class.
#include "engine/entry/security/access_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/requests/catalogue/catalogue_population.h"
#include "engine/requests/catalogue/catalogue_stores.h"
#include "tests/engine/entry/security/acl_bytes.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"

namespace Kolvane {
namespace {

using test::Acl;
using test::acl_entry;
using test::operator+;

// Runs the matcher first over lists made in memory, then over lists stored as catalogue rows. The
// byte tests go through evaluate(), which wraps one user and optional view, trigger and procedure
// names in a subject and compares the returned mask exactly, so an extra bit fails as surely as a
// lacking one. The stored tests create a database as JOE, write rows with store_class() and read
// them back by class name. There the mask also tells whether the row exists, and a damaged list is
// marked by a bit of its own rather than by an error.
constexpr uint16_t kReadBits = kPrivRead | kPrivReferences;
// The write code grants these four bits together. kPrivDelete is not among them: it has its own
// privilege code, 3, and is distinct from kPrivEraseWrite.
constexpr uint16_t kWriteBits = kPrivWrite | kPrivInsert | kPrivEraseWrite | kPrivUpdate;

// The user id is above 65,535 on purpose, so that a comparison cut to 16 bits would show: 70000 -
// 65536 = 4464, a value the identification table tries and expects to fail.
UserIdentity joe() {
    UserIdentity user;
    std::strcpy(user.name, "JOE");
    std::strcpy(user.role, "CLERK");
    user.user_id = 70000;
    user.group_id = 20;
    user.node = 0;
    return user;
}

// Joe is a member of CLERK only.
bool clerk_member(void*, std::string_view role) { return role == "CLERK"; }

// The subject only points at the user, who must outlive the call. An empty view, trigger or
// procedure name stands for none given. Membership is answered by clerk_member in every call, so a
// role entry can match only for CLERK.
uint16_t evaluate(const Acl& acl, const UserIdentity& user, std::string_view view = {}, std::string_view trigger = {},
                  std::string_view procedure = {}) {
    AclSubject subject;
    subject.user = &user;
    subject.view_name = view;
    subject.trigger_name = trigger;
    subject.procedure_name = procedure;
    subject.role_member = &clerk_member;
    return SECCL_match_acl_bytes(acl, subject);
}

// One entry for everyone with a single code, so the mask is that code's bits and nothing else.
// Codes 4 and 5 widen to several bits: 4 gives read and references, while 10 gives references
// alone.
TEST(AccessListBytes, EachPrivilegeCodeGrantsItsBits) {
    const struct {
        uint8_t code;
        uint16_t bits;
    } cases[] = {
        {1, kPrivControl}, {2, kPrivGrant},       {3, kPrivDelete},   {4, kReadBits},
        {5, kWriteBits},   {6, kPrivProtect},     {7, kPrivInsert},   {8, kPrivEraseWrite},
        {9, kPrivUpdate},  {10, kPrivReferences}, {11, kPrivExecute},
    };
    for (const auto& c : cases) {
        const Acl acl = Acl{1} + acl_entry({}, {c.code}) + Acl{0};
        EXPECT_EQ(evaluate(acl, joe()), c.bits) << "code " << int(c.code);
    }
}

// An identification may hold several components, and all of them must match: JOE with id 70000
// passes, JOE with id 1 does not. With no component at all it matches everyone. Numeric ids are
// compared as numbers, so 070000 equals 70000, but 7e4 is not a number here. Groups match by id
// and not by name, and the project, organization and all-views kinds grant nothing even when the
// text would fit.
TEST(AccessListBytes, IdentificationsMatchTheirUser) {
    using K = AclKind;
    const struct {
        const char* what;
        Acl identification;
        std::string_view view, trigger, procedure;
        uint16_t expected;
    } cases[] = {
        {"everyone", {}, {}, {}, {}, kReadBits},
        {"person by name", test::component(K::person, "JOE"), {}, {}, {}, kReadBits},
        {"person a-z case-blind", test::component(K::person, "joe"), {}, {}, {}, kReadBits},
        {"another person", test::component(K::person, "JOEY"), {}, {}, {}, 0},
        {"user id 70000", test::component(K::user, "70000"), {}, {}, {}, kReadBits},
        {"user id with a leading zero", test::component(K::user, "070000"), {}, {}, {}, kReadBits},
        {"uid 70000 cut to 16 bits", test::component(K::user, "4464"), {}, {}, {}, 0},
        {"user id not digits", test::component(K::user, "7e4"), {}, {}, {}, 0},
        {"user id that overflows", test::component(K::user, "4294971296"), {}, {}, {}, 0},
        {"empty user id", test::component(K::user, ""), {}, {}, {}, 0},
        {"group id", test::component(K::group, "20"), {}, {}, {}, kReadBits},
        {"group by name", test::component(K::group, "staff"), {}, {}, {}, 0},
        {"node 0", test::component(K::node, "0"), {}, {}, {}, kReadBits},
        {"node a (10)", test::component(K::node, "a"), {}, {}, {}, 0},
        {"project", test::component(K::project, "JOE"), {}, {}, {}, 0},
        {"organization", test::component(K::organization, "JOE"), {}, {}, {}, 0},
        {"view without a view", test::component(K::view, "V1"), {}, {}, {}, 0},
        {"view given", test::component(K::view, "V1"), "V1", {}, {}, kReadBits},
        {"another view", test::component(K::view, "V1"), "V2", {}, {}, 0},
        {"all views", test::component(K::views, ""), "V1", {}, {}, 0},
        {"trigger given", test::component(K::trigger, "T1"), {}, "T1", {}, kReadBits},
        {"trigger absent", test::component(K::trigger, "T1"), {}, {}, {}, 0},
        {"procedure given", test::component(K::procedure, "P1"), {}, {}, "P1", kReadBits},
        {"procedure, a trigger given", test::component(K::procedure, "P1"), {}, "P1", {}, 0},
        {"active role, member", test::component(K::role, "CLERK"), {}, {}, {}, kReadBits},
        {"a role not active", test::component(K::role, "BOSS"), {}, {}, {}, 0},
        {"person and user both match",
         test::component(K::person, "JOE") + test::component(K::user, "70000"),
         {},
         {},
         {},
         kReadBits},
        {"person matches, user does not",
         test::component(K::person, "JOE") + test::component(K::user, "1"),
         {},
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        // The bytes read: version 1, clause 1 (identification), its components, 0 to end it,
        // clause 2 (privileges), code 4, 0 to end it, and a last 0 that closes the list. A match
        // therefore gives kReadBits and a miss gives 0, never the unreadable mark.
        const Acl acl = Acl{1, 1} + c.identification + Acl{0, 2, 4, 0, 0};
        EXPECT_EQ(evaluate(acl, joe(), c.view, c.trigger, c.procedure), c.expected) << c.what;
    }
}

// Naming a role as the active one is not enough. The entry and the user agree on BOSS, but the
// membership callback says no, so the entry is passed over.
TEST(AccessListBytes, ActiveRoleWithoutMembershipGrantsNothing) {
    UserIdentity user = joe();
    std::strcpy(user.role, "BOSS");
    const Acl acl = Acl{1} + acl_entry(test::component(AclKind::role, "BOSS"), {4}) + Acl{0};
    EXPECT_EQ(evaluate(acl, user), 0);
}

TEST(AccessListBytes, EntriesAddUpAndOnlyTheirOwnPrivilegesCount) {
    // ANN's write and control must not leak into the result: JOE gets insert from his own entry
    // and the read bits from the entry for everyone.
    const Acl acl = Acl{1} + acl_entry(test::component(AclKind::person, "ANN"), {5, 1}) +
                    acl_entry(test::component(AclKind::person, "JOE"), {7}) + acl_entry({}, {4}) + Acl{0};
    EXPECT_EQ(evaluate(acl, joe()), kPrivInsert | kReadBits);
    // A privilege clause with no identification before it grants nothing.
    EXPECT_EQ(evaluate(Acl{1, 2, 4, 0, 0}, joe()), 0);
}

TEST(AccessListBytes, TheRolesRelationsListGrantsTheOwnerAndEveryone) {
    const std::vector<uint8_t> list = SYSMETA_roles_access_list("JOE");
    // JOE's entry is kind 3 (person), length 3, the name, 0, then codes 6, 1, 3, 5 and 4. The pair
    // 1, 0 after it opens and ends an identification without components, which gives everyone code
    // 4.
    const Acl expected_bytes = Acl{1, 1, 3, 3, 'J', 'O', 'E', 0, 2, 6, 1, 3, 5, 4, 0, 1, 0, 2, 4, 0, 0};
    ASSERT_EQ(Acl(list.begin(), list.end()), expected_bytes);
    EXPECT_EQ(evaluate(expected_bytes, joe()), kPrivProtect | kPrivControl | kPrivDelete | kWriteBits | kReadBits);
    UserIdentity ann = joe();
    std::strcpy(ann.name, "ANN");
    EXPECT_EQ(evaluate(expected_bytes, ann), kReadBits);
    // A version byte followed at once by the closing 0 is a readable list that grants nothing,
    // unlike a list that breaks off after the version.
    EXPECT_EQ(evaluate(Acl{1, 0}, joe()), 0);
    EXPECT_EQ(evaluate(Acl{1, 1, 0, 2, 4, 0, 0}, joe()), kReadBits);
}

// A fault anywhere voids the whole list, even when an earlier part has already granted something:
// code 4 followed by code 99 yields kClassUnreadable, not the read bits. Parsing also goes on past
// a component that failed to match, so kind 12 is noticed after person X has already ruled JOE
// out.
TEST(AccessListBytes, UnreadableListsMatchNobody) {
    const struct {
        const char* what;
        Acl acl;
    } cases[] = {
        {"empty", {}},
        {"version 2", {2, 1, 0, 2, 4, 0, 0}},
        {"only the version", {1}},
        {"no closing clause", {1, 1, 0, 2, 4, 0}},
        {"privileges without their end", {1, 1, 0, 2, 4}},
        {"identification without its end", {1, 1, 3, 3, 'J', 'O', 'E'}},
        {"component length past the end", {1, 1, 3, 10, 'J', 'O', 'E'}},
        {"component kind without a length", {1, 1, 3}},
        {"unknown clause", {1, 3, 0}},
        {"unknown kind", {1, 1, 12, 1, 'X', 0, 2, 4, 0, 0}},
        {"unknown kind after a failed one", {1, 1, 3, 1, 'X', 12, 1, 'X', 0, 2, 4, 0, 0}},
        {"unknown privilege code", {1, 1, 0, 2, 12, 0, 0}},
        {"privilege code 0x100-bit", {1, 1, 0, 2, 4, 99, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate(c.acl, joe()), kClassUnreadable) << c.what;
}

// The administrator needs no entry, but the list must still parse: a list of version 2 is
// unreadable for SYSDBA too.
TEST(AccessListBytes, SysdbaHoldsEverythingOnAReadableList) {
    UserIdentity sysdba = joe();
    std::strcpy(sysdba.name, "SYSDBA");
    sysdba.flags = USR_sysdba;
    EXPECT_EQ(evaluate(Acl{1, 0}, sysdba), kPrivSysdba);
    EXPECT_EQ(evaluate(Acl{2, 0}, sysdba), kClassUnreadable);
}

TEST(AccessListBytes, ThreeThousandGranteesAreAllRead) {
    Acl acl{1};
    for (int i = 0; i < 3000; ++i)
        acl = std::move(acl) + acl_entry(test::component(AclKind::person, "USER" + std::to_string(i)), {7});
    // Each sort of entry carries a different code, so the mask shows which ones matched: 7 for the
    // numbered users, 9 for JOE, 11 for everyone. JOE and USER2999 both stand near the end, so a
    // reader that stopped early would miss them.
    acl = std::move(acl) + acl_entry(test::component(AclKind::person, "JOE"), {9}) + acl_entry({}, {11}) + Acl{0};
    ASSERT_GT(acl.size(), 30000u);
    EXPECT_EQ(evaluate(acl, joe()), kPrivUpdate | kPrivExecute);
    UserIdentity last = joe();
    std::strcpy(last.name, "USER2999");
    EXPECT_EQ(evaluate(acl, last), kPrivInsert | kPrivExecute);
}

// ---- classes stored in a new database ----

class SecurityClassTest : public test::NewDatabaseTest {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a database.
    void SetUp() override { ASSERT_EQ(create("JOE"), 0) << status_text(); }

    std::string status_text() { return std::to_string(status()[1]); }

    // Column numbers follow the order of the names given to the store: 0 is the class name, 1 the
    // list. With no segments the list column is never set, which is how a class row without a list
    // is made.
    void store_class(std::string_view name, const std::vector<std::vector<uint8_t>>& segments) {
        TransactionRecord* system = TRN_init_system_transaction(context());
        CatalogueStore classes(context(), system, "RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "RDB$ACL"});
        classes.set_text(0, name);
        if (!segments.empty())
            classes.set_blob(1, segments);
        classes.store();
    }

    // The mask starts at 0xffff, a value no test expects, so an evaluation that ends in an error
    // cannot pass for a result of 0.
    uint16_t evaluate_class(std::string_view name) {
        uint16_t mask = 0xffff;
        EXPECT_EQ(error_of([&] { mask = SECCL_evaluate_class(context(), name, nullptr, nullptr, nullptr); }), 0);
        return mask;
    }
};

TEST_F(SecurityClassTest, AClassRowAddsTheExistsBitToWhatItsListGrants) {
    store_class("C_READ", {{1, 1, 0, 2, 4, 0, 0}});
    store_class("C_NONE", {{1, 0}});
    store_class("C_EMPTY", {});
    store_class("C_BAD", {{1, 1, 0, 2, 4}});
    // A result of 0 is kept for a class with no row. A row whose list is absent or grants nothing
    // still gives kClassExists, so callers can tell the cases apart.
    EXPECT_EQ(evaluate_class("C_READ"), kClassExists | kReadBits);
    EXPECT_EQ(evaluate_class("C_NONE"), kClassExists);
    EXPECT_EQ(evaluate_class("C_EMPTY"), kClassExists);
    EXPECT_EQ(evaluate_class("C_BAD"), kClassExists | kClassUnreadable);
    EXPECT_EQ(evaluate_class("C_MISSING"), 0);
}

TEST_F(SecurityClassTest, AListOverSeveralSegmentsAndPast64KbIsReadWhole) {
    // 6,000 entries of about 20 bytes, cut into segments of 1,000 bytes; the
    // user's own entry is the last one.
    Acl acl{1};
    for (int i = 0; i < 6000; ++i)
        acl = std::move(acl) + acl_entry(test::component(AclKind::person, "SOMEONE_" + std::to_string(i)), {7});
    acl = std::move(acl) + acl_entry(test::component(AclKind::person, "JOE"), {11}) + Acl{0};
    ASSERT_GT(acl.size(), 65536u);
    std::vector<std::vector<uint8_t>> segments;
    // The cuts fall every 1,000 bytes without regard to entries, so an entry can begin in one
    // segment and end in the next. The last segment takes what remains.
    for (size_t at = 0; at < acl.size(); at += 1000)
        segments.emplace_back(acl.begin() + at, acl.begin() + std::min(acl.size(), at + 1000));
    store_class("C_BIG", segments);
    EXPECT_EQ(evaluate_class("C_BIG"), kClassExists | kPrivExecute);
}

TEST_F(SecurityClassTest, ARoleEntryNeedsAMembershipRow) {
    store_class("C_ROLE", {Acl{1} + acl_entry(test::component(AclKind::role, "CLERK"), {4}) + Acl{0}});
    UserIdentity user = joe();
    // The attachment holds a bare pointer to this local, so it must be cleared before the test
    // returns. The checks in between are EXPECTs, which carry on after a failure and still reach
    // the reset.
    context()->attachment->user_identity = &user;
    EXPECT_EQ(evaluate_class("C_ROLE"), kClassExists);
    {
        TransactionRecord* system = TRN_init_system_transaction(context());
        CatalogueStore privileges(
            context(), system, "RDB$USER_PRIVILEGES",
            {"RDB$USER", "RDB$PRIVILEGE", "RDB$RELATION_NAME", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
        // Membership is stored as a privilege row: user JOE, privilege M, with the role's name in
        // the relation name column.
        privileges.set_text(0, "JOE");
        privileges.set_text(1, "M");
        privileges.set_text(2, "CLERK");
        privileges.set_number(3, 8);
        privileges.set_number(4, 13);
        privileges.store();
    }
    // The same class is evaluated again for the same user, so the earlier refusal must not have
    // been remembered.
    EXPECT_EQ(evaluate_class("C_ROLE"), kClassExists | kReadBits);
    context()->attachment->user_identity = nullptr;
}

TEST_F(SecurityClassTest, AnSqlViewStandsForItsOwner) {
    store_class("C_ANN", {Acl{1} + acl_entry(test::component(AclKind::person, "ANN"), {4}) + Acl{0}});
    RelationBlock view;
    char name[] = "V_ANN";
    view.name = name;
    // The length of V_ANN without its terminating null; it must change together with the name.
    view.name_length = 5;
    view.owner_name = "ANN";
    uint16_t mask = 0;
    ASSERT_EQ(error_of([&] { mask = SECCL_evaluate_class(context(), "C_ANN", &view, nullptr, nullptr); }), 0);
    EXPECT_EQ(mask, kClassExists) << "a view not defined through SQL keeps its user";
    // Only this flag differs between the two evaluations. With it set, the entry for ANN matches
    // through the view's owner_name, although the database was created as JOE.
    view.flags = REL_flag_bit0;
    ASSERT_EQ(error_of([&] { mask = SECCL_evaluate_class(context(), "C_ANN", &view, nullptr, nullptr); }), 0);
    EXPECT_EQ(mask, kClassExists | kReadBits);
}

}  // namespace
}  // namespace Kolvane
