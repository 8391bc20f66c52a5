// define_constraints_test.cpp: primary, unique and foreign keys: their
// rows, generated names, the NOT NULL rule, keys with the same columns, the
// partner of a foreign key and its rules.
#include "engine/entry/ddl/define_constraints.h"

#include "engine/storage/transactions/transaction.h"
#include "tests/engine/entry/ddl/keys_fixture.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane::test {
namespace {

class DefineConstraintTest : public KeysTest {};

TEST_F(DefineConstraintTest, PrimaryKeyRowsWithGeneratedNames) {
    Column through_domain = integer("B");
    through_domain.domain_not_null = true;
    table("T", {integer("A", true), through_domain});
    ASSERT_EQ(ddl(key("", vtd__dyn_def_primary_key, "T", {"A", "B"})), 0) << status_text();

    const Rows constraints = select("RDB$RELATION_CONSTRAINTS",
                                    {"RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_TYPE", "RDB$INDEX_NAME"},
                                    "RDB$RELATION_NAME", "T");
    ASSERT_EQ(constraints.size(), 1u);
    EXPECT_EQ(constraints[0][0].rfind("INTEG_", 0), 0u) << constraints[0][0];
    EXPECT_EQ(constraints[0][1], "PRIMARY KEY");
    const std::string index = constraints[0][2];
    EXPECT_EQ(index.rfind("RDB$PRIMARY", 0), 0u) << index;
    EXPECT_EQ(
        select("RDB$INDICES", {"RDB$RELATION_NAME", "RDB$SEGMENT_COUNT", "RDB$FOREIGN_KEY"}, "RDB$INDEX_NAME", index),
        (Rows{{"T", "2", kNull}}));
    EXPECT_EQ(select("RDB$INDEX_SEGMENTS", {"RDB$FIELD_NAME", "RDB$FIELD_POSITION"}, "RDB$INDEX_NAME", index),
              (Rows{{"A", "0"}, {"B", "1"}}));
}

TEST_F(DefineConstraintTest, KeyColumnsRefusedLeaveNothing) {
    table("T", {integer("A", true), integer("N")});
    struct Case {
        Dyn dyn;
        uint16_t message;
        const char* argument;
    };
    const Case cases[] = {
        {key("K", vtd__dyn_def_primary_key, "T", {"A", "N"}), 123, "N"},  // nullable
        {key("K", vtd__dyn_def_primary_key, "T", {"A", "A"}), 124, "K"},  // twice
        {key("K", vtd__dyn_def_unique, "T", {"N", "N"}), 124, "K"},
        {Dyn().verb(vtd__dyn_rel_constraint, "K").code(vtd__dyn_def_idx).end(), 2, nullptr},  // no such kind
    };
    const int32_t before = count("RDB$RELATION_CONSTRAINTS");
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.message;
        if (c.argument)
            EXPECT_TRUE(ddl_failed_with(c.message, {MSG_text(c.argument)})) << status_text();
        else
            EXPECT_TRUE(ddl_failed_with(c.message)) << status_text();
        EXPECT_EQ(count("RDB$RELATION_CONSTRAINTS"), before);
        EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$RELATION_NAME", "T"), Rows{});
    }
}

TEST_F(DefineConstraintTest, SameColumnsAsAnotherKeyInEitherOrder) {
    struct Case {
        uint8_t first;
        std::vector<std::string> first_columns;
        uint8_t second;
        std::vector<std::string> second_columns;
    };
    const Case cases[] = {
        {vtd__dyn_def_unique, {"A", "B"}, vtd__dyn_def_unique, {"A", "B"}},
        {vtd__dyn_def_unique, {"A", "B"}, vtd__dyn_def_unique, {"B", "A"}},
        {vtd__dyn_def_unique, {"B", "A"}, vtd__dyn_def_unique, {"A", "B"}},
        {vtd__dyn_def_primary_key, {"A", "B"}, vtd__dyn_def_unique, {"B", "A"}},
        {vtd__dyn_def_unique, {"B", "A"}, vtd__dyn_def_primary_key, {"A", "B"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string relation = "T" + std::to_string(n++);
        table(relation, {integer("A", true), integer("B", true), integer("C", true)});
        ASSERT_EQ(ddl(key("FIRST_" + relation, c.first, relation, c.first_columns)), 0) << status_text();
        // One string or two: the second key sees the first either way.
        EXPECT_EQ(ddl(key("SECOND_" + relation, c.second, relation, c.second_columns)), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(126)) << relation << ": " << status_text();
        // Another set of columns is a key of its own.
        EXPECT_EQ(ddl(key("THIRD_" + relation, vtd__dyn_def_unique, relation, {"A", "C"})), 0) << status_text();
    }
    table("S", {integer("A", true), integer("B", true)});
    const Dyn both = Dyn()
                         .begin()
                         .code(vtd__dyn_rel_constraint)
                         .string("U1")
                         .verb(vtd__dyn_def_unique, "")
                         .verb(vtd__dyn_rel_name, "S")
                         .verb(vtd__dyn_fld_name, "A")
                         .verb(vtd__dyn_fld_name, "B")
                         .end()
                         .code(vtd__dyn_rel_constraint)
                         .string("U2")
                         .verb(vtd__dyn_def_unique, "")
                         .verb(vtd__dyn_rel_name, "S")
                         .verb(vtd__dyn_fld_name, "B")
                         .verb(vtd__dyn_fld_name, "A")
                         .end()
                         .end();
    EXPECT_EQ(ddl(both), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(126)) << status_text();
    EXPECT_EQ(select("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_NAME"}, "RDB$RELATION_NAME", "S"), Rows{});
}

TEST_F(DefineConstraintTest, ForeignKeyFindsItsPartner) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, std::vector<std::string>>> parent_keys;
        std::vector<std::string> referenced;  // empty: the primary key
        uint16_t message;                     // 0: accepted
        int partner;                          // which parent key it refers to
    };
    const Case cases[] = {
        {"reversed columns", {{vtd__dyn_def_unique, {"A", "B"}}}, {"B", "A"}, 18, 0},
        {"reversed key", {{vtd__dyn_def_unique, {"B", "A"}}}, {"B", "A"}, 0, 0},
        {"second key", {{vtd__dyn_def_primary_key, {"A"}}, {vtd__dyn_def_unique, {"B", "A"}}}, {"B", "A"}, 0, 1},
        {"primary key", {{vtd__dyn_def_unique, {"A", "C"}}, {vtd__dyn_def_primary_key, {"B", "A"}}}, {}, 0, 1},
        {"no primary key", {{vtd__dyn_def_unique, {"A", "B"}}}, {}, 20, 0},
        {"primary key too short", {{vtd__dyn_def_primary_key, {"A"}}}, {}, 133, 0},
        {"too few referenced", {{vtd__dyn_def_unique, {"A", "B"}}}, {"A"}, 133, 0},
        {"not a key", {{vtd__dyn_def_primary_key, {"A"}}}, {"B", "C"}, 18, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string parent = "P" + std::to_string(n);
        const std::string child = "C" + std::to_string(n++);
        table(parent, {integer("A", true), integer("B", true), integer("C", true)});
        table(child, {integer("X"), integer("Y")});
        std::vector<std::string> parent_keys;
        for (const auto& [kind, columns] : c.parent_keys) {
            parent_keys.push_back(parent + "_K" + std::to_string(parent_keys.size()));
            ASSERT_EQ(ddl(key(parent_keys.back(), kind, parent, columns)), 0) << c.name << ": " << status_text();
        }
        const QEL_STATUS code =
            ddl(key("FK_" + child, vtd__dyn_def_foreign_key, child, {"X", "Y"}, references(parent, c.referenced)));
        if (c.message) {
            EXPECT_EQ(code, qel_no_meta_update) << c.name;
            EXPECT_TRUE(ddl_failed_with(c.message)) << c.name << ": " << status_text();
            EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$RELATION_NAME", child), Rows{}) << c.name;
            continue;
        }
        ASSERT_EQ(code, 0) << c.name << ": " << status_text();
        const std::string index = index_of("FK_" + child);
        EXPECT_EQ(index.rfind("RDB$FOREIGN", 0), 0u) << index;
        const std::string partner = index_of(parent_keys[static_cast<size_t>(c.partner)]);
        EXPECT_EQ(select("RDB$INDICES", {"RDB$FOREIGN_KEY"}, "RDB$INDEX_NAME", index), (Rows{{partner}})) << c.name;
        EXPECT_EQ(select("RDB$REF_CONSTRAINTS", {"RDB$CONST_NAME_UQ"}, "RDB$CONSTRAINT_NAME", "FK_" + child),
                  (Rows{{parent_keys[static_cast<size_t>(c.partner)]}}))
            << c.name;
    }
}

// A foreign key whose referenced key exists is built with the database to
// itself: another attachment makes the commit fail naming the referenced
// table, the transaction stays active, and it commits once alone.
TEST_F(DefineConstraintTest, ForeignKeyIsBuiltWithTheDatabaseToItself) {
    table("P", {integer("A", true)});
    table("C", {integer("X")});
    ASSERT_EQ(ddl(key("PK_P", vtd__dyn_def_primary_key, "P", {"A"})), 0) << status_text();
    with_second_attachment();
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, key("FK_C", vtd__dyn_def_foreign_key, "C", {"X"}, references("P", {"A"}))), 0)
        << status_text();
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_obj_in_use})) << status_text();
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), "P");
    EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);

    without_second_attachment();
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_ID"}, "RDB$INDEX_NAME", index_of("FK_C")), (Rows{{"1"}}));
}

TEST_F(DefineConstraintTest, ForeignKeyRulesFromItsActions) {
    struct Case {
        std::vector<std::pair<uint8_t, uint8_t>> actions;
        const char* update_rule;
        const char* delete_rule;
    };
    const Case cases[] = {
        {{}, "RESTRICT", "RESTRICT"},
        {{{vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_none}}, "NO ACTION", "RESTRICT"},
        {{{vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_none}}, "RESTRICT", "NO ACTION"},
        {{{vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_none},
          {vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_none}},
         "NO ACTION",
         "NO ACTION"},
    };
    table("P", {integer("A", true)});
    ASSERT_EQ(ddl(key("PK", vtd__dyn_def_primary_key, "P", {"A"})), 0) << status_text();
    int n = 0;
    for (const Case& c : cases) {
        const std::string child = "C" + std::to_string(n++);
        table(child, {integer("X")});
        Dyn tail = references("P", {});
        for (const auto& [event, action] : c.actions)
            tail.code(event).code(action);
        ASSERT_EQ(ddl(key("FK_" + child, vtd__dyn_def_foreign_key, child, {"X"}, tail)), 0) << status_text();
        EXPECT_EQ(select("RDB$REF_CONSTRAINTS", {"RDB$CONST_NAME_UQ", "RDB$UPDATE_RULE", "RDB$DELETE_RULE"},
                         "RDB$CONSTRAINT_NAME", "FK_" + child),
                  (Rows{{"PK", c.update_rule, c.delete_rule}}))
            << child;
        EXPECT_EQ(select("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_TYPE"}, "RDB$CONSTRAINT_NAME", "FK_" + child),
                  (Rows{{"FOREIGN KEY"}}));
    }
}

TEST_F(DefineConstraintTest, ActionsThatChangeRowsNeedTheirTrigger) {
    table("P", {integer("A", true)});
    table("C", {integer("X")});
    ASSERT_EQ(ddl(key("PK", vtd__dyn_def_primary_key, "P", {"A"})), 0) << status_text();
    const std::pair<uint8_t, uint8_t> cases[] = {
        {vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade},
        {vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_cascade},
        {vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_null},
        {vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_default},
        {vtd__dyn_foreign_key_delete, vtd__dyn_fld_name},  // not an action
    };
    for (const auto& [event, action] : cases) {
        // The action is followed by the next clause instead of a trigger.
        const Dyn tail = Dyn().code(event).code(action).verb(vtd__dyn_idx_foreign_key, "P");
        EXPECT_EQ(ddl(key("FK", vtd__dyn_def_foreign_key, "C", {"X"}, tail)), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(2)) << status_text();
        EXPECT_EQ(select("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_NAME"}, "RDB$RELATION_NAME", "C"), Rows{});
    }
}

TEST_F(DefineConstraintTest, ConstraintsInsideATableDefinition) {
    // A INTEGER NOT NULL CONSTRAINT PK PRIMARY KEY, B INTEGER, CHECK (...):
    // the column's NOT NULL names the column just defined.
    const Bytes check_body{blr_version5, blr_begin, blr_end, blr_eoc};
    const Dyn dyn = Dyn()
                        .verb(vtd__dyn_def_rel, "T")
                        .verb(vtd__dyn_def_sql_fld, "A")
                        .number(vtd__dyn_fld_type, 8)
                        .code(vtd__dyn_fld_not_null)
                        .end()
                        .verb(vtd__dyn_rel_constraint, "")
                        .code(vtd__dyn_fld_not_null)
                        .end()
                        .verb(vtd__dyn_rel_constraint, "PK")
                        .verb(vtd__dyn_def_primary_key, "PK")
                        .number(vtd__dyn_idx_unique, 1)
                        .verb(vtd__dyn_fld_name, "A")
                        .end()
                        .verb(vtd__dyn_def_sql_fld, "B")
                        .number(vtd__dyn_fld_type, 8)
                        .end()
                        .verb(vtd__dyn_rel_constraint, "CK")
                        .verb(vtd__dyn_def_trigger, "")
                        .number(vtd__dyn_trg_type, 1)
                        .code(vtd__dyn_sql_object)
                        .blob(vtd__dyn_trg_blr, check_body)
                        .number(vtd__dyn_system_flag, 3)
                        .end()
                        .verb(vtd__dyn_def_trigger, "")
                        .number(vtd__dyn_trg_type, 3)
                        .code(vtd__dyn_sql_object)
                        .blob(vtd__dyn_trg_blr, check_body)
                        .number(vtd__dyn_system_flag, 3)
                        .end()
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();

    const Rows constraints = select("RDB$RELATION_CONSTRAINTS",
                                    {"RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_TYPE", "RDB$INDEX_NAME"},
                                    "RDB$RELATION_NAME", "T");
    ASSERT_EQ(constraints.size(), 3u);
    std::string not_null;
    for (const auto& row : constraints) {
        if (row[1] == "NOT NULL") {
            not_null = row[0];
            EXPECT_EQ(row[2], kNull);
        } else if (row[1] == "PRIMARY KEY") {
            EXPECT_EQ(row, (std::vector<std::string>{"PK", "PRIMARY KEY", "PK"}));
        } else {
            EXPECT_EQ(row, (std::vector<std::string>{"CK", "CHECK", kNull}));
        }
    }
    EXPECT_EQ(not_null.rfind("INTEG_", 0), 0u) << not_null;
    EXPECT_EQ(select("RDB$CHECK_CONSTRAINTS", {"RDB$TRIGGER_NAME"}, "RDB$CONSTRAINT_NAME", not_null), (Rows{{"A"}}));
    const Rows checks = select("RDB$CHECK_CONSTRAINTS", {"RDB$TRIGGER_NAME"}, "RDB$CONSTRAINT_NAME", "CK");
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& check : checks) {
        EXPECT_EQ(check[0].rfind("CHECK_", 0), 0u) << check[0];
        // A CHECK constraint's triggers are the table's own, flagged only
        // as defined through SQL.
        EXPECT_EQ(
            select("RDB$TRIGGERS", {"RDB$RELATION_NAME", "RDB$FLAGS", "RDB$SYSTEM_FLAG"}, "RDB$TRIGGER_NAME", check[0]),
            (Rows{{"T", "1", "3"}}));
    }
}

TEST_F(DefineConstraintTest, CheckAndNotNullNeedTheirTable) {
    const int32_t before = count("RDB$RELATION_CONSTRAINTS");
    const Dyn cases[] = {
        // No enclosing table.
        Dyn().verb(vtd__dyn_rel_constraint, "NN").code(vtd__dyn_fld_not_null).end(),
        Dyn().verb(vtd__dyn_rel_constraint, "CK").verb(vtd__dyn_def_trigger, "").end().end(),
        // A table without a column before the constraint.
        Dyn().verb(vtd__dyn_def_rel, "U").verb(vtd__dyn_rel_constraint, "NN").code(vtd__dyn_fld_not_null).end().end(),
        // A CHECK constraint holds trigger verbs only.
        Dyn()
            .verb(vtd__dyn_def_rel, "U")
            .verb(vtd__dyn_def_sql_fld, "A")
            .number(vtd__dyn_fld_type, 8)
            .end()
            .verb(vtd__dyn_rel_constraint, "CK")
            .verb(vtd__dyn_def_trigger, "")
            .number(vtd__dyn_trg_type, 1)
            .end()
            .verb(vtd__dyn_fld_name, "A")
            .end()
            .end(),
    };
    for (const Dyn& dyn : cases) {
        EXPECT_EQ(ddl(dyn), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(2)) << status_text();
        EXPECT_EQ(count("RDB$RELATION_CONSTRAINTS"), before);
        EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_NAME"}, "RDB$RELATION_NAME", "U"), Rows{});
    }
}

TEST_F(DefineConstraintTest, ForeignKeyNeedsReferencesOnTheReferencedKey) {
    // ANN holds references on P and its columns, JOE nothing.
    security_class("C_P", Acl{kAclVersion} + acl_entry(component(AclKind::person, "ANN"), {10}) + Acl{kAclEnd});
    table("P", {integer("A", true)}, false, "C_P");
    ASSERT_EQ(ddl(key("PK", vtd__dyn_def_primary_key, "P", {"A"})), 0) << status_text();
    table("C", {integer("X")});
    const Dyn foreign_key = key("FK", vtd__dyn_def_foreign_key, "C", {"X"}, references("P", {}));

    as_user("JOE");
    EXPECT_EQ(ddl(foreign_key), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(121)) << status_text();
    // The refusal follows as the cause.
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_no_priv})) << status_text();
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$RELATION_NAME", "C"), Rows{});

    as_user("ANN");
    EXPECT_EQ(ddl(foreign_key), 0) << status_text();
    EXPECT_EQ(select("RDB$REF_CONSTRAINTS", {"RDB$CONST_NAME_UQ"}, "RDB$CONSTRAINT_NAME", "FK"), (Rows{{"PK"}}));
}

}  // namespace
}  // namespace Kolvane::test
