// ddl_grants_test.cpp: GRANT and REVOKE through DYN strings: the privilege
// rows they leave, the grantor, the authority checks and the roles.
#include "engine/entry/ddl/ddl_grants.h"

#include <algorithm>

#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

// Runs GRANT and REVOKE strings as different users and checks what they leave in
// RDB$USER_PRIVILEGES, or which DDL message refuses them. The constructor, running as SYSDBA,
// stores objects that ALICE owns. A test then names the acting user with as_user(), runs a string
// that grant(), revoke() or grant_role() built, and reads the committed rows back. The user set
// last stays in force for the strings that follow, so the order of as_user() and ddl() calls
// decides the grantor of each row. The field order below is the column order of the rows
// privileges() returns, which puts the grantee in row[0].
const std::vector<std::string> kPrivilegeFields = {"RDB$USER",         "RDB$GRANTOR",    "RDB$PRIVILEGE",
                                                   "RDB$GRANT_OPTION", "RDB$FIELD_NAME", "RDB$USER_TYPE",
                                                   "RDB$OBJECT_TYPE"};

// GoogleTest constructs the fixture anew for each test, so a test may add grants, change the user
// or alter the database without disturbing another. ALICE's five rows on T are there from the
// start: a test that reads T's privileges has to allow for them.
class DdlGrantsTest : public DdlTest {
protected:
    // Runs after the DdlTest constructor, which has created the database and made SYSDBA the user.
    // The checks are EXPECT because ASSERT cannot be used in a constructor; a failed step is
    // reported, but the test body still runs.
    DdlGrantsTest() {
        // T: a table ALICE made through SQL, with columns A and B; P: a
        // procedure of ALICE's; R: a role of ALICE's.
        EXPECT_EQ(put_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", "T"}, {"RDB$OWNER_NAME", "ALICE"}, {"RDB$FLAGS", 1}}),
                  0)
            << status_text();
        // The column rows get no RDB$SECURITY_CLASS here; the column grant test relies on a grant
        // being what fills it in.
        for (const char* column : {"A", "B"})
            EXPECT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$RELATION_NAME", "T"}, {"RDB$FIELD_NAME", column}}), 0)
                << status_text();
        EXPECT_EQ(put_row("RDB$PROCEDURES", {{"RDB$PROCEDURE_NAME", "P"},
                                             {"RDB$PROCEDURE_ID", 1},
                                             {"RDB$PROCEDURE_INPUTS", 0},
                                             {"RDB$PROCEDURE_OUTPUTS", 0},
                                             {"RDB$PROCEDURE_BLR", Bytes{blr_version5, blr_begin, blr_end, blr_eoc}},
                                             {"RDB$OWNER_NAME", "ALICE"}}),
                  0)
            << status_text();
        // The owner of an SQL table holds every right on it with grant
        // option, as the table's definition gives them.
        EXPECT_EQ(ddl(grant("A", "ALICE", 1)), 0) << status_text();
        // Stored as a plain catalogue row, so no membership row for R exists yet. ALICE's right to
        // grant the role rests on RDB$OWNER_NAME alone.
        EXPECT_EQ(put_row("RDB$ROLES", {{"RDB$ROLE_NAME", "R"}, {"RDB$OWNER_NAME", "ALICE"}}), 0) << status_text();
    }

    // GRANT letters ON object TO grantee (grantee clause 130 unless given).
    static Dyn grant(std::string_view letters, std::string_view grantee, uint32_t option = 0,
                     uint8_t object_clause = vtd__dyn_rel_name, std::string_view object = "T",
                     std::string_view column = {}, uint8_t grantee_clause = vtd__dyn_grant_user,
                     uint8_t verb = vtd__dyn_grant) {
        // Letters "S", grantee "BOB", option 1 and column "A" give: begin, grant "S", relation
        // "T", field "A", grantee "BOB", options 1, end, end.
        Dyn dyn;
        dyn.begin().verb(verb, letters).verb(object_clause, object);
        if (!column.empty())
            dyn.verb(vtd__dyn_fld_name, column);
        dyn.verb(grantee_clause, grantee);
        // Option 0 writes no clause at all, so a plain grant is tested as a string in which the
        // option is absent, not as one that carries a zero.
        if (option)
            dyn.number(vtd__dyn_grant_options, option);
        // The first end closes the grant verb, the second the list that begin() opened.
        return dyn.end().end();
    }
    // The same string as grant() makes, with the verb exchanged. Option 0 takes the whole
    // privilege row; option 1 takes just the grant option and keeps the row.
    static Dyn revoke(std::string_view letters, std::string_view grantee, uint32_t option = 0) {
        return grant(letters, grantee, option, vtd__dyn_rel_name, "T", {}, vtd__dyn_grant_user, vtd__dyn_revoke);
    }
    // Membership is the privilege letter "M" with the role in the object's place. The admin number
    // ends up in RDB$GRANT_OPTION: the 2 passed for DAVE is read back as "2".
    static Dyn grant_role(std::string_view role, std::string_view grantee, uint32_t admin = 0,
                          uint8_t grantee_clause = vtd__dyn_grant_user) {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_grant, "M").verb(vtd__dyn_grant_role_name, role).verb(grantee_clause, grantee);
        if (admin)
            dyn.number(vtd__dyn_grant_admin_options, admin);
        return dyn.end().end();
    }

    // RDB$RELATION_NAME also holds the names of procedures and roles, so the same field finds the
    // grants on P and R.
    Rows privileges(std::string_view object = "T") {
        return select("RDB$USER_PRIVILEGES", kPrivilegeFields, "RDB$RELATION_NAME", object);
    }
    Rows privileges_of(std::string_view user) {
        return select("RDB$USER_PRIVILEGES", {"RDB$RELATION_NAME", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$GRANTOR"},
                      "RDB$USER", user);
    }
};

TEST_F(DdlGrantsTest, AllIsFiveRowsInOrderWithTheGrantorUpperCased) {
    // USR_owner is left out here: the grant on ALICE's table succeeds with USR_sysdba alone.
    as_user("sysdba", USR_sysdba);
    ASSERT_EQ(ddl(grant("A", "bob")), 0) << status_text();
    Rows rows;
    // ALICE's five rows from the constructor are on T as well and would otherwise be in the
    // comparison.
    for (const auto& row : privileges())
        if (row[0] == "BOB")
            rows.push_back(row);
    // The grantor is the user's name upper-cased.
    EXPECT_EQ(rows, (Rows{{"BOB", "SYSDBA", "S", "0", kNull, "8", "0"},
                          {"BOB", "SYSDBA", "I", "0", kNull, "8", "0"},
                          {"BOB", "SYSDBA", "U", "0", kNull, "8", "0"},
                          {"BOB", "SYSDBA", "D", "0", kNull, "8", "0"},
                          {"BOB", "SYSDBA", "R", "0", kNull, "8", "0"}}));
}

// A grantee has one row for a privilege from the same grantor, and granting again can move its
// option from 0 to 1 but not back. Lowering it takes a revoke with option 1.
TEST_F(DdlGrantsTest, GrantOptionIsKeptOrRaisedNeverLowered) {
    // With grant option first: granting again without it stores nothing.
    ASSERT_EQ(ddl(grant("S", "BOB", 1)), 0) << status_text();
    // The repeated grant answers 0 although it changes nothing.
    ASSERT_EQ(ddl(grant("S", "BOB")), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "S", "1", "SYSDBA"}}));
    // Without first: granting with it replaces the row.
    ASSERT_EQ(ddl(grant("I", "BOB")), 0) << status_text();
    ASSERT_EQ(ddl(grant("I", "BOB", 1)), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "S", "1", "SYSDBA"}, {"T", "I", "1", "SYSDBA"}}));
}

// CAROL and ALICE both give BOB the same privilege. The two rows differ in the grantor alone, and
// that is what a revoke by an ordinary user goes by.
TEST_F(DdlGrantsTest, RevokeTakesOnlyTheCurrentUsersRowsUnlessSysdba) {
    // CAROL needs the grant option, or her own grant to BOB below would be refused.
    ASSERT_EQ(ddl(grant("S", "CAROL", 1)), 0) << status_text();
    as_user("carol");
    ASSERT_EQ(ddl(grant("S", "BOB")), 0) << status_text();
    as_user("alice");
    ASSERT_EQ(ddl(grant("S", "BOB")), 0) << status_text();
    // Dave granted nothing: no row goes, and that is no error.
    as_user("dave");
    ASSERT_EQ(ddl(revoke("S", "BOB")), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "S", "0", "CAROL"}, {"T", "S", "0", "ALICE"}}));
    as_user("carol");
    ASSERT_EQ(ddl(revoke("S", "BOB")), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "S", "0", "ALICE"}}));
    // The row still left is ALICE's; SYSDBA removes it without being its grantor.
    as_user("SYSDBA", USR_sysdba);
    ASSERT_EQ(ddl(revoke("S", "BOB")), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), Rows{});
}

TEST_F(DdlGrantsTest, RevokeOfTheGrantOptionLeavesThePrivilege) {
    ASSERT_EQ(ddl(grant("U", "BOB", 1)), 0) << status_text();
    // The row goes from option 1 to option 0 with its grantor unchanged.
    ASSERT_EQ(ddl(revoke("U", "BOB", 1)), 0) << status_text();
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "U", "0", "SYSDBA"}}));
}

// A role and a user may share a name. Clause 130 finds the role R and stores user type 13; the
// plain user clause does not look for a role and stores 8. The two grants are therefore rows of
// different grantees, though RDB$USER is "R" in both.
TEST_F(DdlGrantsTest, AGranteeNamedLikeARoleIsTheRoleUnderClause130Only) {
    ASSERT_EQ(ddl(grant("S", "R")), 0) << status_text();
    ASSERT_EQ(ddl(grant("I", "R", 0, vtd__dyn_rel_name, "T", {}, vtd__dyn_grant_plain_user)), 0) << status_text();
    EXPECT_EQ(select("RDB$USER_PRIVILEGES", {"RDB$PRIVILEGE", "RDB$USER_TYPE"}, "RDB$USER", "R"),
              (Rows{{"S", "13"}, {"I", "8"}}));
}

TEST_F(DdlGrantsTest, AColumnGrantGivesTheColumnAClassOnce) {
    ASSERT_EQ(ddl(grant("U", "BOB", 0, vtd__dyn_rel_name, "T", "A")), 0) << status_text();
    const Rows first = select("RDB$RELATION_FIELDS", {"RDB$SECURITY_CLASS"}, "RDB$FIELD_NAME", "A");
    ASSERT_EQ(first.size(), 1u);
    // rfind with position 0 tries the start of the text only, so this asks whether the class name
    // begins with SQL$GRANT.
    EXPECT_EQ(first[0][0].rfind("SQL$GRANT", 0), 0u) << first[0][0];
    ASSERT_EQ(ddl(grant("U", "CAROL", 0, vtd__dyn_rel_name, "T", "A")), 0) << status_text();
    // The second grantee must not give the column a new class: the name stored by the first grant
    // has to be still there.
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$SECURITY_CLASS"}, "RDB$FIELD_NAME", "A"), first);
    EXPECT_EQ(select("RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$FIELD_NAME"}, "RDB$FIELD_NAME", "A"),
              (Rows{{"BOB", "A"}, {"CAROL", "A"}}));
}

// Who may grant on ALICE's SQL table: what the grantor holds decides.
TEST_F(DdlGrantsTest, TheGrantorNeedsTheRightWithGrantOption) {
    ASSERT_EQ(ddl(grant("S", "CAROL")), 0) << status_text();
    ASSERT_EQ(ddl(grant("I", "CAROL", 1)), 0) << status_text();
    struct Case {
        const char* what;
        Dyn dyn;
        QEL_STATUS code;
        uint16_t message;
        std::vector<std::string> arguments;
    };
    // The missing table and column cases use I, which CAROL may pass on, so the missing name is
    // what refuses them. A right on the whole table counts for its columns: S on column A is "held
    // without option" (169), while D is "nothing held" (171).
    const Case cases[] = {
        {"nothing held", grant("D", "BOB"), qel_no_meta_update, 174, {"D", "T"}},
        {"held without option", grant("S", "BOB"), qel_no_meta_update, 173, {"S", "T"}},
        {"held with option", grant("I", "BOB"), 0, 0, {}},
        {"no table", grant("I", "BOB", 0, vtd__dyn_rel_name, "NOPE"), qel_no_meta_update, 175, {"NOPE"}},
        {"no column", grant("I", "BOB", 0, vtd__dyn_rel_name, "T", "Z"), qel_no_meta_update, 176, {"Z", "T"}},
        {"column, table held without option",
         grant("S", "BOB", 0, vtd__dyn_rel_name, "T", "A"),
         qel_no_meta_update,
         169,
         {"S", "T", "A"}},
        {"column, nothing held",
         grant("D", "BOB", 0, vtd__dyn_rel_name, "T", "A"),
         qel_no_meta_update,
         171,
         {"D", "T", "A"}},
    };
    as_user("carol");
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), c.code) << c.what << ": " << status_text();
        if (c.message) {
            std::vector<QEL_MSG_ARG> args;
            for (const std::string& argument : c.arguments)
                args.push_back(MSG_text(argument.c_str()));
            std::string expected;
            // ddl_message() takes an initializer list, whose length is fixed when compiling, so
            // each argument count is written out. The default stands for exactly three: a new case
            // with a message must carry one to three arguments.
            switch (args.size()) {
            case 1:
                expected = ddl_message(c.message, {args[0]});
                break;
            case 2:
                expected = ddl_message(c.message, {args[0], args[1]});
                break;
            default:
                expected = ddl_message(c.message, {args[0], args[1], args[2]});
            }
            EXPECT_EQ(ddl_text(), expected) << c.what;
        }
    }
    // Of the seven strings one was accepted, and its row names CAROL as grantor.
    EXPECT_EQ(privileges_of("BOB"), (Rows{{"T", "I", "0", "CAROL"}}));
}

TEST_F(DdlGrantsTest, ProcedureGrantsNeedTheOwnerOrExecuteWithGrantOption) {
    auto grant_execute = [](std::string_view procedure, std::string_view grantee, uint32_t option = 0) {
        return grant("X", grantee, option, vtd__dyn_prc_name, procedure);
    };
    // SYSDBA runs this one: even for that user the procedure must exist.
    ASSERT_EQ(ddl(grant_execute("NOPE", "BOB")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(140, {MSG_text("NOPE")})) << status_text();
    // Neither owner nor holder.
    as_user("carol");
    ASSERT_EQ(ddl(grant_execute("P", "BOB")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(174, {MSG_text("X"), MSG_text("P")})) << status_text();
    // The owner gives Carol execute without grant option: still refused.
    as_user("alice");
    ASSERT_EQ(ddl(grant_execute("P", "CAROL")), 0) << status_text();
    as_user("carol");
    ASSERT_EQ(ddl(grant_execute("P", "BOB")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(173, {MSG_text("X"), MSG_text("P")})) << status_text();
    // With grant option she may pass it on.
    as_user("alice");
    // Replaces CAROL's earlier row, as on tables, so P ends with one row for her, with option 1.
    ASSERT_EQ(ddl(grant_execute("P", "CAROL", 1)), 0) << status_text();
    as_user("carol");
    ASSERT_EQ(ddl(grant_execute("P", "BOB")), 0) << status_text();
    Rows rows = select("RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR", "RDB$GRANT_OPTION", "RDB$OBJECT_TYPE"},
                       "RDB$RELATION_NAME", "P");
    // Sorting by grantee makes the comparison independent of the order in which the rows are read.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Rows{{"BOB", "CAROL", "0", "5"}, {"CAROL", "ALICE", "1", "5"}}));
}

// The two refusals tell the cases apart: 190 for a user with no membership in R, 189 for a member
// whose row has option 0. DAVE, whose row has option 2, may grant.
TEST_F(DdlGrantsTest, RoleMembershipIsGrantedByOwnerOrAdminOnly) {
    // Bob is neither the owner nor a member.
    as_user("bob");
    ASSERT_EQ(ddl(grant_role("R", "CAROL")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(190, {MSG_text("BOB"), MSG_text("R")})) << status_text();
    // The owner makes Bob a member without admin option: still refused.
    as_user("alice");
    ASSERT_EQ(ddl(grant_role("R", "BOB")), 0) << status_text();
    as_user("bob");
    ASSERT_EQ(ddl(grant_role("R", "CAROL")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(189, {MSG_text("BOB"), MSG_text("R")})) << status_text();
    // With admin option Bob may.
    as_user("alice");
    ASSERT_EQ(ddl(grant_role("R", "DAVE", 2)), 0) << status_text();
    as_user("dave");
    ASSERT_EQ(ddl(grant_role("R", "CAROL")), 0) << status_text();
    EXPECT_EQ(select("RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR", "RDB$GRANT_OPTION", "RDB$OBJECT_TYPE"},
                     "RDB$RELATION_NAME", "R"),
              (Rows{{"BOB", "ALICE", "0", "13"}, {"DAVE", "ALICE", "2", "13"}, {"CAROL", "DAVE", "0", "13"}}));
    // Revoke of a membership takes the granting user's row.
    Dyn revoke_role;
    // Written out by hand because grant_role() always uses the grant verb. DAVE is still the user,
    // and he granted CAROL's membership; the rows ALICE granted stay.
    revoke_role.begin()
        .verb(vtd__dyn_revoke, "M")
        .verb(vtd__dyn_grant_role_name, "R")
        .verb(vtd__dyn_grant_user, "CAROL")
        .end()
        .end();
    ASSERT_EQ(ddl(revoke_role), 0) << status_text();
    EXPECT_EQ(select("RDB$USER_PRIVILEGES", {"RDB$USER"}, "RDB$RELATION_NAME", "R"), (Rows{{"BOB"}, {"DAVE"}}));
}

TEST_F(DdlGrantsTest, RoleClausesAreCheckedBeforeAnyRow) {
    // R2 must exist, since clause 130 takes "R2" for a role only when there is a role of that
    // name.
    ASSERT_EQ(put_row("RDB$ROLES", {{"RDB$ROLE_NAME", "R2"}, {"RDB$OWNER_NAME", "ALICE"}}), 0) << status_text();
    struct Case {
        const char* what;
        Dyn dyn;
        uint16_t message;
        const char* argument;
    };
    const Case cases[] = {
        {"a role to a role", grant_role("R", "R2"), 192, "R2"},
        {"role NONE", grant_role("NONE", "BOB"), 195, "NONE"},
        {"grantee role NONE", grant_role("R", "NONE", 0, vtd__dyn_grant_role_user), 195, "NONE"},
        {"no such grantee role", grant_role("R", "NOPE", 0, vtd__dyn_grant_role_user), 188, "NOPE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
        EXPECT_TRUE(ddl_failed_with(c.message, {MSG_text(c.argument)})) << c.what << ": " << status_text();
    }
    // Below ODS 9 every role clause is refused.
    db()->ods_major = 8;
    // The same string succeeds when the owner runs it at the database's usual ODS. The checks are
    // EXPECT, so a failure still reaches the line that sets ods_major to 10.
    EXPECT_EQ(ddl(grant_role("R", "BOB")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(196)) << status_text();
    db()->ods_major = 10;
    EXPECT_EQ(select("RDB$USER_PRIVILEGES", {"RDB$USER"}, "RDB$RELATION_NAME", "R"), Rows{});
}

}  // namespace
}  // namespace Kolvane::test
