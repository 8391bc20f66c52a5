// delete_verbs_test.cpp: the delete verbs: what a drop erases and in which
// order, the refusals that keep dependent objects, who may drop what, the
// catalogue's own objects kept, and cut strings failing cleanly.
#include "engine/entry/ddl/delete_verbs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/entry/security/security_classes.h"
#include "tests/engine/entry/ddl/keys_fixture.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane::test {
namespace {

// Builds DDL byte strings, runs them through ddl and checks what the delete verbs left in the
// catalogue. Objects come from define verbs or, where a test needs an exact row, from put_row;
// select and count then show which rows are gone. A failure is judged by the status of the last
// ddl call, so its check comes right after that call. The current user set by as_user carries over
// from step to step, and tests about privileges switch back to SYSDBA before they prepare
// anything.
class DeleteVerbsTest : public KeysTest {
protected:
    // A drop verb with a name operand and its end byte.
    static Dyn drop(uint8_t verb, std::string_view name) { return Dyn().verb(verb, name).end(); }
    // The relation is a clause inside the column's verb. The plain drop helper leaves it out,
    // which ColumnsInKeysAndNamedIndices uses to provoke error 51.
    static Dyn drop_column(std::string_view column, std::string_view relation) {
        return Dyn().verb(vtd__dyn_delete_local_fld, column).verb(vtd__dyn_rel_name, relation).end();
    }
    // A one-column index under a name the caller picks. That name matters: a column drop is
    // refused for such an index, while the engine-named index of a one-column key goes with the
    // column.
    static Dyn index(std::string_view name, std::string_view relation, std::string_view column) {
        return Dyn()
            .verb(vtd__dyn_def_idx, name)
            .verb(vtd__dyn_rel_name, relation)
            .verb(vtd__dyn_fld_name, column)
            .end();
    }

    // One value per row whose key_field equals key, so comparing with an empty Rows proves that no
    // such row is left.
    Rows names(std::string_view relation, std::string_view field, std::string_view key_field, std::string_view key) {
        return select(relation, {std::string(field)}, key_field, key);
    }

    // The vector is the DDL error number with the refusal code as cause.
    void expect_refused(uint16_t number, QEL_STATUS cause, const std::string& what) {
        // Both checks read the status of the last ddl call, so nothing else may be run between
        // that call and this helper.
        EXPECT_TRUE(ddl_failed_with(number)) << what << ": " << status_text();
        // The whole vector is compared, not just its start: an extra code behind the cause fails
        // the check as well.
        EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, cause}))
            << what << ": " << status_text();
    }

    // A trigger row of relation and one message of it, stored as SYSDBA.
    void trigger(std::string_view name, std::string_view relation) {
        // A failed ASSERT returns from this helper only. The calling test runs on without the
        // message row, so the first failure printed is the one to look at.
        ASSERT_EQ(put_row("RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", std::string(name)},
                                           {"RDB$RELATION_NAME", std::string(relation)},
                                           {"RDB$TRIGGER_TYPE", 1}}),
                  0)
            << status_text();
        // The message number is fixed at 1, and tests that delete a single message name it by that
        // number.
        ASSERT_EQ(put_row("RDB$TRIGGER_MESSAGES", {{"RDB$TRIGGER_NAME", std::string(name)},
                                                   {"RDB$MESSAGE_NUMBER", 1},
                                                   {"RDB$MESSAGE", std::string("no")}}),
                  0)
            << status_text();
    }
};

// Gives T one of each kind of dependent object, drops it with a single verb and then looks in each
// catalogue relation for leftovers.
TEST_F(DeleteVerbsTest, ATableGoesWithItsKeysForeignKeysFirst) {
    // T's foreign key refers to T's own primary key: the key is erased only
    // once nothing refers to it, so the foreign key must go first.
    table("T", {integer("A", true), integer("B")});
    ASSERT_EQ(ddl(key("PK_T", vtd__dyn_def_primary_key, "T", {"A"})), 0) << status_text();
    ASSERT_EQ(ddl(key("FK_T", vtd__dyn_def_foreign_key, "T", {"B"}, references("T", {"A"}))), 0) << status_text();
    ASSERT_EQ(ddl(index("IX_B", "T", "B")), 0) << status_text();
    trigger("TR_T", "T");

    // A verb nested in the drop runs after the table's rows are gone: B's
    // domain has no user left then.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_delete_rel, "T").verb(vtd__dyn_delete_global_fld, "D_T_B").end().end()), 0)
        << status_text();
    // The table helper names the domain of column B of T D_T_B. Had the nested verb run while B's
    // row still existed, it would have been refused with 43, as in ADomainInUseNamesItsColumn.
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "D_T_B"), Rows{});
    EXPECT_EQ(names("RDB$RELATIONS", "RDB$RELATION_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    EXPECT_EQ(names("RDB$RELATION_FIELDS", "RDB$FIELD_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    EXPECT_EQ(names("RDB$RELATION_CONSTRAINTS", "RDB$CONSTRAINT_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    EXPECT_EQ(names("RDB$INDICES", "RDB$INDEX_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    // Segment rows are looked up by index name, so this would find a segment left behind even
    // though its index row is already gone.
    EXPECT_EQ(names("RDB$INDEX_SEGMENTS", "RDB$FIELD_NAME", "RDB$INDEX_NAME", "IX_B"), Rows{});
    // FK_T is the only foreign key the test defines, so a count over the whole relation is enough.
    EXPECT_EQ(count("RDB$REF_CONSTRAINTS"), 0);
    EXPECT_EQ(names("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    // The trigger's own row is gone by now; its message is looked up by trigger name to show that
    // it did not stay behind as an orphan.
    EXPECT_EQ(names("RDB$TRIGGER_MESSAGES", "RDB$MESSAGE", "RDB$TRIGGER_NAME", "TR_T"), Rows{});
    // Domains not generated for the table stay.
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "D_T_A"), (Rows{{"D_T_A"}}));
    // A second drop finds no relation row and reports 61.
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_rel, "T")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(61)) << status_text();
    // A name of 32 bytes is refused for its length with 159, not with the 61 of a table that was
    // not found.
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_rel, std::string(32, 'T'))), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(159)) << status_text();
}

// A CHECK over two columns refuses the drop of either column alone, but
// not the drop of its table: the table's constraints go before its columns.
TEST_F(DeleteVerbsTest, ATableGoesWithACheckOverTwoColumns) {
    table("T", {integer("LO"), integer("HI")});
    // The body reads: if LO <= HI do nothing, else abort with a named code. Each field is a
    // context (1), a name length (2) and the name's letters. The last byte, 16, is the length of
    // "check_constraint", whose letters the loop below appends, so a change of that text needs a
    // change of this number too.
    Bytes body{blr_version5, blr_begin, blr_if, blr_leq, blr_field, 1, 2, 'L', 'O', blr_field, 1, 2, 'H', 'I',
               blr_begin, blr_end, blr_abort, blr_vtd_code, 16};
    for (const char c : std::string_view("check_constraint"))
        body.push_back(static_cast<uint8_t>(c));
    body.insert(body.end(), {blr_end, blr_eoc});
    // The constraint is added to the existing table: both triggers are nested in ORDERED, which is
    // nested in the modify verb.
    Dyn check = Dyn().verb(vtd__dyn_mod_rel, "T").verb(vtd__dyn_rel_constraint, "ORDERED");
    // Two triggers share one body and differ only in their type. Their names are empty, so the
    // engine generates them, and the checks below have to find them by relation.
    for (const int type : {1, 3}) {
        check.verb(vtd__dyn_def_trigger, "")
            .verb(vtd__dyn_rel_name, "T")
            .number(vtd__dyn_trg_type, type)
            .code(vtd__dyn_sql_object)
            .blob(vtd__dyn_trg_blr, body)
            .number(vtd__dyn_system_flag, 3)
            .end();
    }
    // Each trigger closed itself in the loop; these two ends close the constraint and then the
    // modify verb.
    ASSERT_EQ(ddl(check.end().end()), 0) << status_text();
    // The check also reads HI, so LO may not go alone. The refusal leaves T whole for the drop
    // that follows.
    EXPECT_NE(ddl(drop_column("LO", "T")), 0);
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "T")), 0) << status_text();
    EXPECT_EQ(names("RDB$RELATION_CONSTRAINTS", "RDB$CONSTRAINT_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    EXPECT_EQ(names("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "RDB$RELATION_NAME", "T"), Rows{});
    EXPECT_EQ(names("RDB$RELATION_FIELDS", "RDB$FIELD_NAME", "RDB$RELATION_NAME", "T"), Rows{});
}

// A foreign key in another table blocks the drop of the table it refers to, and the refused drop
// must leave no part of its work behind.
TEST_F(DeleteVerbsTest, AReferencedKeyKeepsItsTable) {
    table("P", {integer("K", true)});
    table("C", {integer("R")});
    ASSERT_EQ(ddl(key("PK_P", vtd__dyn_def_primary_key, "P", {"K"})), 0) << status_text();
    ASSERT_EQ(ddl(key("FK_C", vtd__dyn_def_foreign_key, "C", {"R"}, references("P", {"K"}))), 0) << status_text();
    // Taken before the refused drop, so the comparison does not depend on how many constraint rows
    // the definitions above produce.
    const int32_t constraints = count("RDB$RELATION_CONSTRAINTS");

    // PK_P is still referred to by FK_C. Unchanged constraints and a surviving column K show that
    // whatever the verb had erased was undone.
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_rel, "P")), qel_no_meta_update);
    EXPECT_EQ(count("RDB$RELATION_CONSTRAINTS"), constraints);
    EXPECT_EQ(names("RDB$RELATION_FIELDS", "RDB$FIELD_NAME", "RDB$RELATION_NAME", "P"), (Rows{{"K"}}));
    // The referring table goes first, then the other.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "C")), 0) << status_text();
    // FK_C went with C, so nothing refers to PK_P any more and the same verb that failed above now
    // succeeds.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "P")), 0) << status_text();
    EXPECT_EQ(count("RDB$RELATION_CONSTRAINTS"), 0);
}

TEST_F(DeleteVerbsTest, GeneratedDomainsGoWithTheirColumns) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_global_fld, "MONEY").number(vtd__dyn_fld_type, 8).end()), 0) << status_text();
    // GRID gives its type inline and gets a domain the engine generates, with one dimension row.
    // PRICE names the existing domain MONEY. The table's drop has to tell the two apart.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_def_rel, "T")
                      .verb(vtd__dyn_def_sql_fld, "GRID")
                      .number(vtd__dyn_fld_type, 8)
                      .number(vtd__dyn_fld_dimensions, 1)
                      .number(vtd__dyn_def_dimension, 0)
                      .number(vtd__dyn_dim_upper, 4)
                      .end()
                      .end()
                      .verb(vtd__dyn_def_local_fld, "PRICE")
                      .verb(vtd__dyn_fld_source, "MONEY")
                      .end()
                      .end()),
              0)
        << status_text();
    // The domain's name is chosen by the engine, so it is read from the column's row before the
    // drop removes that row.
    const Rows grid = select("RDB$RELATION_FIELDS", {"RDB$FIELD_SOURCE"}, "RDB$FIELD_NAME", "GRID");
    ASSERT_EQ(grid.size(), 1u);
    // The prefix is what sets a generated domain apart. Without it the checks below would test the
    // wrong case, so the test stops here if it is absent.
    ASSERT_EQ(grid[0][0].substr(0, 4), "RDB$");
    const int32_t dimensions = count("RDB$FIELD_DIMENSIONS");

    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "T")), 0) << status_text();
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", grid[0][0]), Rows{});
    // GRID has a single dimension, so exactly one row goes with its domain.
    EXPECT_EQ(count("RDB$FIELD_DIMENSIONS"), dimensions - 1);
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "MONEY"), (Rows{{"MONEY"}}));
}

TEST_F(DeleteVerbsTest, ColumnsInKeysAndNamedIndices) {
    // The second column, L, stays in P when K is dropped further down.
    table("P", {integer("K", true), integer("L")});
    table("U", {integer("X", true), integer("Y", true)});
    table("T", {integer("A"), integer("B"), integer("C"), integer("D"), integer("E", true)});
    ASSERT_EQ(ddl(key("PK_P", vtd__dyn_def_primary_key, "P", {"K"})), 0) << status_text();
    ASSERT_EQ(ddl(key("PK_U", vtd__dyn_def_primary_key, "U", {"X", "Y"})), 0) << status_text();
    // The key spans two columns, so its index has the segments A and B, and dropping either column
    // would cut it in half.
    ASSERT_EQ(ddl(key("FK_AB", vtd__dyn_def_foreign_key, "T", {"A", "B"}, references("U", {"X", "Y"}))), 0)
        << status_text();
    ASSERT_EQ(ddl(key("FK_C", vtd__dyn_def_foreign_key, "T", {"C"}, references("P", {"K"}))), 0) << status_text();
    ASSERT_EQ(ddl(index("IX_D", "T", "D")), 0) << status_text();
    ASSERT_EQ(ddl(key("UQ_E", vtd__dyn_def_unique, "T", {"E"})), 0) << status_text();
    // The refusal names the index and not the constraint, and the index has a name of the
    // engine's, so it has to be looked up.
    const std::string fk_ab = index_of("FK_AB");

    struct Case {
        const char* column;
        std::string index;  // of the refusal 187
    };
    // A and B fail because their index covers two columns. D fails although IX_D covers D alone,
    // because that index was named by the user and must be dropped explicitly first.
    for (const Case& c : {Case{"A", fk_ab}, Case{"B", fk_ab}, Case{"D", "IX_D"}}) {
        EXPECT_EQ(ddl(drop_column(c.column, "T")), qel_no_meta_update) << c.column;
        // The arguments are the column, its table and the index in the way, in that order.
        EXPECT_TRUE(ddl_failed_with(187, {MSG_text(c.column), MSG_text("T"), MSG_text(c.index.c_str())}))
            << status_text();
        // A, B and D exist in T only, so a lookup by column name alone gives exactly one row.
        EXPECT_EQ(names("RDB$RELATION_FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", c.column), (Rows{{c.column}}));
    }
    // A one-column foreign key goes with its column; so does a key whose
    // index is the engine's ("RDB$..."), once nothing refers to it.
    EXPECT_NE(ddl(drop_column("K", "P")), 0);
    // This has to come between the two drops of K: it takes FK_C along, the one thing that refers
    // to PK_P.
    ASSERT_EQ(ddl(drop_column("C", "T")), 0) << status_text();
    EXPECT_EQ(names("RDB$RELATION_CONSTRAINTS", "RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_NAME", "FK_C"), Rows{});
    ASSERT_EQ(ddl(drop_column("K", "P")), 0) << status_text();
    EXPECT_EQ(names("RDB$RELATION_CONSTRAINTS", "RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_NAME", "PK_P"), Rows{});
    // A unique key behaves like the primary key: nothing refers to UQ_E, so it goes with its
    // column at the first try.
    ASSERT_EQ(ddl(drop_column("E", "T")), 0) << status_text();
    EXPECT_EQ(names("RDB$RELATION_CONSTRAINTS", "RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_NAME", "UQ_E"), Rows{});

    // An unknown column of a known table is 55.
    EXPECT_EQ(ddl(drop_column("NONE", "T")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(55)) << status_text();
    // A is still a column of T, but the verb names no table, which is an error of its own, 51.
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_local_fld, "A")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(51)) << status_text();
}

// A domain can be dropped only when no column uses it, and the refusal names the column in the
// way.
TEST_F(DeleteVerbsTest, ADomainInUseNamesItsColumn) {
    table("T", {integer("A"), integer("B")});
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_global_fld, "D_T_A")), qel_no_meta_update);
    // The arguments are the domain, then the table and the column that use it.
    EXPECT_TRUE(ddl_failed_with(43, {MSG_text("D_T_A"), MSG_text("T"), MSG_text("A")})) << status_text();
    // Dropping the column leaves D_T_A in place, since its name does not start with RDB$;
    // otherwise there would be no domain left to drop below.
    ASSERT_EQ(ddl(drop_column("A", "T")), 0) << status_text();
    // No longer used, the domain goes with its dimensions.
    ASSERT_EQ(put_row("RDB$FIELD_DIMENSIONS", {{"RDB$FIELD_NAME", std::string("D_T_A")}, {"RDB$DIMENSION", 0}}), 0);
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_global_fld, "D_T_A")), 0) << status_text();
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "D_T_A"), Rows{});
    EXPECT_EQ(names("RDB$FIELD_DIMENSIONS", "RDB$DIMENSION", "RDB$FIELD_NAME", "D_T_A"), Rows{});
    // The domain's row is gone now, so the same verb reports 46 instead of 43.
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_global_fld, "D_T_A")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(46)) << status_text();
}

TEST_F(DeleteVerbsTest, OnlyItsOwnerOrSysdbaDropsARole) {
    as_user("ANN");
    // Creating the roles as ANN makes her their owner. CLERK is later dropped by her and AUDITOR
    // by SYSDBA.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, "CLERK").end()), 0) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, "AUDITOR").end()), 0) << status_text();
    as_user("SYSDBA", USR_sysdba);
    // This row grants CLERK to JOE. It serves twice: holding a role gives no right to drop it, and
    // the owner's drop has to take the grant away too.
    ASSERT_EQ(put_row("RDB$USER_PRIVILEGES", {{"RDB$USER", std::string("JOE")},
                                              {"RDB$USER_TYPE", 8},
                                              {"RDB$RELATION_NAME", std::string("CLERK")},
                                              {"RDB$OBJECT_TYPE", 13},
                                              {"RDB$PRIVILEGE", std::string("M")},
                                              {"RDB$GRANTOR", std::string("ANN")}}),
              0)
        << status_text();

    as_user("JOE");
    // Unlike the create verb, the drop of a role has no clauses and is written without an end
    // byte.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_drop_role, "CLERK")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(191, {MSG_text("JOE"), MSG_text("CLERK")})) << status_text();
    EXPECT_EQ(names("RDB$ROLES", "RDB$ROLE_NAME", "RDB$ROLE_NAME", "CLERK"), (Rows{{"CLERK"}}));
    // The grant is checked as well as the role, since a refusal must not erase the grants before
    // it looks at the owner.
    EXPECT_EQ(names("RDB$USER_PRIVILEGES", "RDB$USER", "RDB$RELATION_NAME", "CLERK"), (Rows{{"JOE"}}));

    as_user("ANN");
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_drop_role, "CLERK")), 0) << status_text();
    EXPECT_EQ(names("RDB$ROLES", "RDB$ROLE_NAME", "RDB$ROLE_NAME", "CLERK"), Rows{});
    as_user("SYSDBA", USR_sysdba);
    // A grant that outlived its role would pass to any later role of the same name.
    EXPECT_EQ(names("RDB$USER_PRIVILEGES", "RDB$USER", "RDB$RELATION_NAME", "CLERK"), Rows{});
    // ANN owns this role, so the drop succeeds through SYSDBA's rights alone.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_drop_role, "AUDITOR")), 0) << status_text();
    EXPECT_EQ(count("RDB$ROLES"), 0);
    // A role that does not exist is no error.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_drop_role, "NOBODY")), 0) << status_text();
}

// Security classes, functions, filters and shadows: only SYSDBA and the
// database's owner drop them, and nothing is erased for anyone else.
TEST_F(DeleteVerbsTest, OwnerObjectsNeedTheOwnerOrSysdba) {
    // One kind of object with its two verbs. Both functions take the user's name and build the
    // object's name or number from it, so what JOE fails to drop does not collide with the next
    // user's object.
    struct Kind {
        const char* what;
        uint16_t message;
        const char* relation;  // where its row is
        std::function<Dyn(const std::string&)> define, drop;
    };
    // The process id keeps the shadow files of test runs going on at the same time apart.
    const std::string shadow_base = "/tmp/ko_drop_" + std::to_string(getpid()) + "_";
    const Kind kinds[] = {
        {"security class", 74, "RDB$SECURITY_CLASSES",
         [](const std::string& s) {
             return Dyn().verb(vtd__dyn_def_security_class, "SQL$" + s).blob(vtd__dyn_scl_acl, {1, 0}).end();
         },
         [](const std::string& s) { return drop(vtd__dyn_delete_security_class, "SQL$" + s); }},
        {"function", 40, "RDB$FUNCTIONS",
         [](const std::string& s) {
             // The one argument gives the function a row in RDB$FUNCTION_ARGUMENTS, which the last
             // check of the test counts.
             return Dyn()
                 .verb(vtd__dyn_def_function, "F" + s)
                 .verb(vtd__dyn_func_module_name, "lib")
                 .number(vtd__dyn_def_function_arg, 1)
                 .number(vtd__dyn_fld_type, 8)
                 .end()
                 .end();
         },
         [](const std::string& s) { return drop(vtd__dyn_delete_function, "F" + s); }},
        {"filter", 36, "RDB$FILTERS", [](const std::string& s) { return drop(vtd__dyn_def_filter, "X" + s); },
         [](const std::string& s) { return drop(vtd__dyn_delete_filter, "X" + s); }},
        {"shadow", 63, "RDB$FILES",
         [&](const std::string& s) {
             // A shadow has a number and no name, so the length of the user's name serves: JOE
             // gives 3, OWNER 5 and SYSDBA 6. A further user needs a name of another length.
             return Dyn()
                 .number(vtd__dyn_def_shadow, static_cast<uint32_t>(s.size()))
                 .verb(vtd__dyn_def_file, shadow_base + s + ".shd")
                 .end()
                 .end();
         },
         [](const std::string& s) {
             return Dyn().number(vtd__dyn_delete_shadow, static_cast<uint32_t>(s.size())).end();
         }},
    };
    struct User {
        const char* name;
        uint16_t flags;
        bool allowed;
    };
    // The right comes from the flags: OWNER passes with USR_owner and without the SYSDBA flag.
    for (const User& user : {User{"JOE", 0, false}, User{"OWNER", USR_owner, true}, User{"SYSDBA", USR_sysdba, true}}) {
        for (const Kind& kind : kinds) {
            const std::string what = std::string(kind.what) + " by " + user.name;
            // Each object is defined as SYSDBA, so that only the drop depends on the user under
            // test.
            as_user("SYSDBA", USR_sysdba);
            ASSERT_EQ(ddl(kind.define(user.name)), 0) << what << ": " << status_text();
            // Counted after the define, so an allowed drop must give one row less and a refused
            // one the same number.
            const int32_t rows = count(kind.relation);
            as_user(user.name, user.flags);
            if (user.allowed) {
                EXPECT_EQ(ddl(kind.drop(user.name)), 0) << what << ": " << status_text();
                EXPECT_EQ(count(kind.relation), rows - 1) << what;
                continue;
            }
            EXPECT_EQ(ddl(kind.drop(user.name)), qel_no_meta_update) << what;
            expect_refused(kind.message, qel_adm_task_denied, what);
            EXPECT_EQ(count(kind.relation), rows) << what;
        }
    }
    // Three functions of one argument each were defined and two were dropped together with their
    // arguments, which leaves 3 - 2 = 1.
    EXPECT_EQ(count("RDB$FUNCTION_ARGUMENTS"), 1);  // JOE's function's
}

// Generators, exceptions and dimensions need control of the database;
// constraints and trigger messages control of their table.
TEST_F(DeleteVerbsTest, ControlOfTheDatabaseOrTheTable) {
    // Everyone reads, writes and deletes; ANN also controls.
    const Acl acl = Acl{kAclVersion} + acl_entry(component(AclKind::person, "ANN"), {1, 3, 4, 5}) +
                    acl_entry({}, {3, 4, 5}) + Acl{kAclEnd};
    // Both classes have the same list, so a user controls either both the database and the table
    // or neither.
    security_class("C_DB", acl);
    security_class("C_T", acl);
    table("T", {integer("A", true), integer("B")}, false, "C_T");
    struct User {
        const char* name;
        uint16_t flags;
        bool allowed;
    };
    // ANN has no flags, so her right can come only from her entry in the list; JOE falls under the
    // entry for everyone.
    for (const User& user : {User{"JOE", 0, false}, User{"ANN", 0, true}, User{"SYSDBA", USR_sysdba, true}}) {
        // Each round starts by making all five objects anew as SYSDBA, because the round before
        // ended with them dropped.
        as_user("SYSDBA", USR_sysdba);
        ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_generator, "GEN").end()), 0) << status_text();
        ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_exception, "XCP").end()), 0) << status_text();
        ASSERT_EQ(put_row("RDB$FIELD_DIMENSIONS", {{"RDB$FIELD_NAME", std::string("D_T_B")}, {"RDB$DIMENSION", 0}}), 0);
        ASSERT_EQ(ddl(key("UQ", vtd__dyn_def_unique, "T", {"A"})), 0) << status_text();
        trigger("TR", "T");

        as_user(user.name, user.flags);
        // The database's class is set on the attachment for the drops only, after the objects have
        // been prepared.
        context()->attachment->database_class = SECCL_lookup_class(context(), "C_DB");
        struct Drop {
            Dyn dyn;
            uint16_t message;
            const char* relation;
        };
        // The first three verbs are checked against the database's class and the last two against
        // T's, each with its own error number. No entry removes something a later one needs, so
        // each can be counted on its own.
        const Drop drops[] = {
            {Dyn().verb(vtd__dyn_drop_generator, "GEN"), 213, "RDB$GENERATORS"},
            {Dyn().verb(vtd__dyn_del_exception, "XCP"), 143, "RDB$EXCEPTIONS"},
            {drop(vtd__dyn_delete_dimensions, "D_T_B"), 35, "RDB$FIELD_DIMENSIONS"},
            {Dyn().verb(vtd__dyn_delete_rel_constraint, "UQ").verb(vtd__dyn_rel_name, "T"), 129,
             "RDB$RELATION_CONSTRAINTS"},
            {Dyn().number(vtd__dyn_delete_trigger_msg, 1).verb(vtd__dyn_trg_name, "TR").end(), 71,
             "RDB$TRIGGER_MESSAGES"},
        };
        for (const Drop& d : drops) {
            const std::string what = std::string(d.relation) + " by " + user.name;
            const int32_t rows = count(d.relation);
            if (user.allowed) {
                EXPECT_EQ(ddl(d.dyn), 0) << what << ": " << status_text();
                EXPECT_EQ(count(d.relation), rows - 1) << what;
            } else {
                EXPECT_EQ(ddl(d.dyn), qel_no_meta_update) << what;
                expect_refused(d.message, qel_no_priv, what);
                EXPECT_EQ(count(d.relation), rows) << what;
            }
        }
        // Control of the database is no longer checked against C_DB from here on, neither for the
        // clean-up nor for the next round's definitions.
        context()->attachment->database_class = nullptr;
        if (!user.allowed) {
            as_user("SYSDBA", USR_sysdba);
            // JOE's round leaves everything in place, and the next round's definitions would meet
            // the same names. That the same bytes now succeed also shows that JOE was refused for
            // his rights and not for a malformed string.
            for (const Drop& d : drops)
                ASSERT_EQ(ddl(d.dyn), 0) << status_text();
        }
        as_user("SYSDBA", USR_sysdba);
        // The drops took only the trigger's message. TR itself must go too, since trigger names
        // are unique and the next round stores it again.
        ASSERT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TR")), 0) << status_text();
    }
}

// The catalogue's own objects are refused as a missing privilege before a
// row changes, never reaching the record layer's last-ditch refusal.
TEST_F(DeleteVerbsTest, TheCataloguesOwnObjectsStay) {
    // The names of the engine's own triggers and domains are read from the catalogue; the checks
    // that they are not empty guard the [0][0] below.
    const Rows system_triggers = select("RDB$TRIGGERS", {"RDB$TRIGGER_NAME"}, "RDB$SYSTEM_FLAG", "1");
    ASSERT_FALSE(system_triggers.empty());
    const Rows system_domains = select("RDB$FIELDS", {"RDB$FIELD_NAME"}, "RDB$SYSTEM_FLAG", "1");
    ASSERT_FALSE(system_domains.empty());
    struct Case {
        const char* what;
        Dyn dyn;
        uint16_t message;
    };
    // Each verb reports its own number with the same cause. The test defines no constraint called
    // ANY: the relation it names is enough for the refusal.
    const Case cases[] = {
        {"RDB$RELATIONS", drop(vtd__dyn_delete_rel, "RDB$RELATIONS"), 60},
        {"RDB$INDEX_0", drop(vtd__dyn_delete_idx, "RDB$INDEX_0"), 47},
        {"a column of RDB$FIELDS", drop_column("RDB$FIELD_NAME", "RDB$FIELDS"), 54},
        {"a constraint of RDB$RELATIONS",
         Dyn().verb(vtd__dyn_delete_rel_constraint, "ANY").verb(vtd__dyn_rel_name, "RDB$RELATIONS"), 129},
        {"a system trigger", drop(vtd__dyn_delete_trigger, system_triggers[0][0]), 66},
        {"a system domain", drop(vtd__dyn_delete_global_fld, system_domains[0][0]), 45},
    };
    const char* relations[] = {"RDB$RELATIONS",      "RDB$RELATION_FIELDS", "RDB$INDICES",
                               "RDB$INDEX_SEGMENTS", "RDB$TRIGGERS",        "RDB$FIELDS"};
    std::vector<int32_t> before;
    for (const char* relation : relations)
        before.push_back(count(relation));
    // The strongest user and one without any flags get the same answer, so no privilege opens the
    // catalogue's own objects.
    for (const uint16_t flags : {uint16_t(USR_sysdba | USR_owner), uint16_t(0)}) {
        as_user(flags ? "SYSDBA" : "JOE", flags);
        for (const Case& c : cases) {
            EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
            expect_refused(c.message, qel_no_priv, c.what);
        }
    }
    // Six verbs under two users make twelve refusals, and the counts are compared once after all
    // of them.
    for (size_t i = 0; i < std::size(relations); ++i)
        EXPECT_EQ(count(relations[i]), before[i]) << relations[i];
    // The catalogue still serves: a table comes and goes.
    as_user("SYSDBA", USR_sysdba | USR_owner);
    table("T", {integer("A")});
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_rel, "T")), 0) << status_text();
}

TEST_F(DeleteVerbsTest, AnSqlClassStaysWhileAnotherObjectNamesIt) {
    // T and U share one class while V has one to itself, so the drops below cover a class still in
    // use, its last user and a sole user.
    security_class("SQL$SHARED", {1, 0});
    security_class("SQL$OWN", {1, 0});
    table("T", {integer("A")}, false, "SQL$SHARED");
    table("U", {integer("A")}, false, "SQL$SHARED");
    table("V", {integer("A")}, false, "SQL$OWN");
    // U still names the class, so it has to outlive T.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "T")), 0) << status_text();
    EXPECT_EQ(names("RDB$SECURITY_CLASSES", "RDB$SECURITY_CLASS", "RDB$SECURITY_CLASS", "SQL$SHARED"),
              (Rows{{"SQL$SHARED"}}));
    // U was the last table to name it, so now the class goes along.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "U")), 0) << status_text();
    EXPECT_EQ(names("RDB$SECURITY_CLASSES", "RDB$SECURITY_CLASS", "RDB$SECURITY_CLASS", "SQL$SHARED"), Rows{});
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "V")), 0) << status_text();
    EXPECT_EQ(names("RDB$SECURITY_CLASSES", "RDB$SECURITY_CLASS", "RDB$SECURITY_CLASS", "SQL$OWN"), Rows{});
}

TEST_F(DeleteVerbsTest, AViewColumnKeepsItsBaseColumn) {
    table("T", {integer("A"), integer("B"), integer("C")});
    table("V", {}, true);
    // VA stands over a column A but names no table. Only its view context, 1, leads on to one,
    // through the row stored next.
    ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", std::string("VA")},
                                              {"RDB$RELATION_NAME", std::string("V")},
                                              {"RDB$FIELD_SOURCE", std::string("D_T_A")},
                                              {"RDB$BASE_FIELD", std::string("A")},
                                              {"RDB$VIEW_CONTEXT", 1}}),
              0)
        << status_text();
    // Context 1 of V is T. Both rows together make VA depend on column A of T; either one alone
    // would not say so.
    ASSERT_EQ(put_row("RDB$VIEW_RELATIONS", {{"RDB$VIEW_NAME", std::string("V")},
                                             {"RDB$RELATION_NAME", std::string("T")},
                                             {"RDB$VIEW_CONTEXT", 1}}),
              0);
    EXPECT_EQ(ddl(drop_column("A", "T")), qel_no_meta_update);
    // The arguments are the column, its table and the view that reads it.
    EXPECT_TRUE(ddl_failed_with(52, {MSG_text("A"), MSG_text("T"), MSG_text("V")})) << status_text();
    // B has no view column over it.
    ASSERT_EQ(ddl(drop_column("B", "T")), 0) << status_text();
    // Dropping the view takes its view relation rows; then A may go.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "V")), 0) << status_text();
    EXPECT_EQ(count("RDB$VIEW_RELATIONS"), 0);
    ASSERT_EQ(ddl(drop_column("A", "T")), 0) << status_text();
}

TEST_F(DeleteVerbsTest, ShadowZeroLeavesTheDatabasesOwnFiles) {
    // Number 0 stands for the database's own files and not for a shadow. The row is stored
    // directly, so no such file has to exist.
    ASSERT_EQ(put_row("RDB$FILES", {{"RDB$FILE_NAME", std::string("/nonexistent/ko_drop.k2")},
                                    {"RDB$FILE_START", 1000},
                                    {"RDB$SHADOW_NUMBER", 0}}),
              0)
        << status_text();
    ASSERT_EQ(ddl(Dyn().number(vtd__dyn_delete_shadow, 0).end()), 0) << status_text();
    // The verb reports success all the same, so only the count shows that the row was kept.
    EXPECT_EQ(count("RDB$FILES"), 1);
    // A shadow without files is no error either.
    EXPECT_EQ(ddl(Dyn().number(vtd__dyn_delete_shadow, 7).end()), 0) << status_text();
}

TEST_F(DeleteVerbsTest, TheLastTriggerOfAViewClearsItsUpdateFlags) {
    table("T", {integer("A")});
    table("V", {}, true);
    // T's column has the same name as the view's, so one query returns both rows and shows at once
    // whether the table's flag was touched.
    ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", std::string("F")},
                                              {"RDB$RELATION_NAME", std::string("T")},
                                              {"RDB$FIELD_SOURCE", std::string("D_T_A")},
                                              {"RDB$UPDATE_FLAG", 1}}),
              0)
        << status_text();
    // The view's column reads a column of its context 1.
    ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", std::string("F")},
                                              {"RDB$RELATION_NAME", std::string("V")},
                                              {"RDB$FIELD_SOURCE", std::string("D_T_A")},
                                              {"RDB$UPDATE_FLAG", 1},
                                              {"RDB$VIEW_CONTEXT", 1},
                                              {"RDB$BASE_FIELD", std::string("RDB$RELATION_ID")}}),
              0)
        << status_text();
    ASSERT_EQ(put_row("RDB$VIEW_RELATIONS", {{"RDB$VIEW_NAME", std::string("V")},
                                             {"RDB$RELATION_NAME", std::string("T")},
                                             {"RDB$VIEW_CONTEXT", 1}}),
              0);
    trigger("TV1", "V");
    trigger("TV2", "V");
    trigger("TT", "T");
    // Sorted by relation name, so T's row comes before V's whatever order the rows are read in.
    const auto flags = [&] {
        Rows rows = select("RDB$RELATION_FIELDS", {"RDB$RELATION_NAME", "RDB$UPDATE_FLAG"}, "RDB$FIELD_NAME", "F");
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    ASSERT_EQ(flags(), (Rows{{"T", "1"}, {"V", "1"}}));

    // TV2 still belongs to V, so the flag stays 1, while the message of TV1 goes at once.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TV1")), 0) << status_text();
    EXPECT_EQ(flags(), (Rows{{"T", "1"}, {"V", "1"}}));
    EXPECT_EQ(names("RDB$TRIGGER_MESSAGES", "RDB$MESSAGE", "RDB$TRIGGER_NAME", "TV1"), Rows{});
    // With no trigger left on V its column falls to 0. The column F of T keeps its 1.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TV2")), 0) << status_text();
    EXPECT_EQ(flags(), (Rows{{"T", "1"}, {"V", "0"}}));
    // A table's columns keep theirs.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TT")), 0) << status_text();
    // TT was the only trigger of T, so clearing the flags depends on the relation being a view and
    // not just on its last trigger going.
    EXPECT_EQ(flags(), (Rows{{"T", "1"}, {"V", "0"}}));
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TT")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(67)) << status_text();
}

TEST_F(DeleteVerbsTest, ProceduresTakeTheirParametersAndOnlyUnsharedDomains) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_global_fld, "SHARED").number(vtd__dyn_fld_type, 8).end()), 0);
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_global_fld, "OWN").number(vtd__dyn_fld_type, 8).end()), 0);
    table("T", {integer("A")});
    // This column is the other user of SHARED. OWN is used by nothing but the procedure's
    // parameter.
    ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", std::string("S")},
                                              {"RDB$RELATION_NAME", std::string("T")},
                                              {"RDB$FIELD_SOURCE", std::string("SHARED")}}),
              0);
    Dyn procedure;
    procedure.verb(vtd__dyn_def_procedure, "P")
        .number(vtd__dyn_prc_inputs, 2)
        .number(vtd__dyn_prc_outputs, 0)
        .blob(vtd__dyn_prc_blr, {blr_version5, blr_begin, blr_end, blr_eoc});
    // Parameters are numbered from 0: X gets 0 and Y gets 1, which matches the two inputs declared
    // above.
    uint32_t number = 0;
    for (const auto& [parameter, domain] : {std::pair{"X", "SHARED"}, std::pair{"Y", "OWN"}})
        procedure.verb(vtd__dyn_def_parameter, parameter)
            .number(vtd__dyn_prm_number, number++)
            .number(vtd__dyn_prm_type, 0)
            .verb(vtd__dyn_fld_source, domain)
            .end();
    ASSERT_EQ(ddl(procedure.end()), 0) << status_text();
    // The procedure exists but has no parameter Z; the error names the parameter first and then
    // the procedure.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_delete_parameter, "Z").verb(vtd__dyn_prc_name, "P").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(146, {MSG_text("Z"), MSG_text("P")})) << status_text();
    EXPECT_EQ(ddl(drop(vtd__dyn_delete_procedure, "NONE")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(140, {MSG_text("NONE")})) << status_text();

    ASSERT_EQ(ddl(drop(vtd__dyn_delete_procedure, "P")), 0) << status_text();
    EXPECT_EQ(count("RDB$PROCEDURES"), 0);
    EXPECT_EQ(count("RDB$PROCEDURE_PARAMETERS"), 0);
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "SHARED"), (Rows{{"SHARED"}}));
    // OWN goes although it was defined by name. For a procedure it counts whether anything else
    // uses the domain, whereas a dropped table leaves a domain like D_T_A behind.
    EXPECT_EQ(names("RDB$FIELDS", "RDB$FIELD_NAME", "RDB$FIELD_NAME", "OWN"), Rows{});
}

// A string cut anywhere fails, and undoes what its verb erased before the
// cut; whole, each string then succeeds.
TEST_F(DeleteVerbsTest, EveryPrefixOfADropFailsCleanly) {
    table("T", {integer("A", true), integer("B")});
    ASSERT_EQ(ddl(key("PK_T", vtd__dyn_def_primary_key, "T", {"A"})), 0) << status_text();
    ASSERT_EQ(ddl(index("IX", "T", "B")), 0) << status_text();
    trigger("TR", "T");
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, "CLERK").end()), 0) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_generator, "GEN").end()), 0) << status_text();
    // The order matters, since each string must succeed once it is whole: TR's message goes before
    // TR, the index IX before its column B, and T comes last because its drop would take most of
    // the others with it.
    const Dyn strings[] = {
        Dyn().number(vtd__dyn_delete_trigger_msg, 1).verb(vtd__dyn_trg_name, "TR").end(),
        Dyn().begin().verb(vtd__dyn_delete_idx, "IX").end().end(),
        Dyn().verb(vtd__dyn_delete_rel_constraint, "PK_T").verb(vtd__dyn_rel_name, "T"),
        drop_column("B", "T"),
        Dyn().verb(vtd__dyn_drop_role, "CLERK"),
        Dyn().verb(vtd__dyn_drop_generator, "GEN"),
        drop(vtd__dyn_delete_trigger, "TR"),
        drop(vtd__dyn_delete_rel, "T"),
    };
    for (const Dyn& dyn : strings) {
        const std::vector<uint8_t>& body = dyn.body();
        // For a body of n bytes this tries the lengths 1 to n - 1; the whole string is run after
        // the loop.
        for (size_t length = 1; length < body.size(); ++length) {
            const std::vector<uint8_t> prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
            // The first byte of a body comes before the verb, so body[1] is the verb's code, or
            // the begin code for the string that opens with one.
            EXPECT_EQ(ddl(prefix), qel_no_meta_update) << "verb " << int(body[1]) << ", " << length << " bytes";
        }
        // This also proves the undoing: had a cut string left its erasures in place, the object
        // would no longer be there for the whole string to drop.
        ASSERT_EQ(ddl(dyn), 0) << "verb " << int(body[1]) << ": " << status_text();
    }
    EXPECT_EQ(count("RDB$ROLES"), 0);
    EXPECT_EQ(names("RDB$RELATIONS", "RDB$RELATION_NAME", "RDB$RELATION_NAME", "T"), Rows{});
}

}  // namespace
}  // namespace Kolvane::test
