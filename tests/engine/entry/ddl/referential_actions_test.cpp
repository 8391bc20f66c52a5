// referential_actions_test.cpp: the action trigger bodies byte for byte, for
// one and two key pairs, each event and action.

#include "engine/entry/ddl/referential_actions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string_view>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_pool.h"
#include "include/qvapi.h"
#include "tests/engine/entry/ddl/keys_fixture.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain such as Bytes{...} + field(...) + Bytes{...}
// builds up a copy and leaves named pieces like match unchanged for reuse in later expectations.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A field reference is the verb, the context number, one length byte and the name: field(2, "P")
// gives blr_field, 2, 1, 'P'. The length is cast to a single byte, so a name must stay within 255
// bytes.
Bytes field(uint8_t context, std::string_view name) {
    Bytes b{blr_field, context, static_cast<uint8_t>(name.size())};
    return b + Bytes(name.begin(), name.end());
}

// for (rse 1, relation CHILD 2, boolean ...)
Bytes selection(const Bytes& condition) {
    // The 5 is the length of CHILD, written by hand, so the two must change together. The blr_end
    // closes only the record selection; the caller has to append the statement that blr_for runs
    // for each selected row.
    return Bytes{blr_for, blr_rse, 1, blr_relation, 5, 'C', 'H', 'I', 'L', 'D', 2, blr_boolean} + condition +
           Bytes{blr_end};
}

// Order of the members: the referencing table, its foreign columns, the referenced columns paired
// with them by position, and the defaults of the foreign columns. CHILD.P therefore refers to ID,
// and in the second key A goes with X and B with Y.
const ReferentialKey kOnePair{"CHILD", {"P"}, {"ID"}, {}};
const ReferentialKey kTwoPairs{"CHILD", {"A", "B"}, {"X", "Y"}, {}};

// The trigger verbs in the later tests must carry these same numbers: a delete sent with 4 is
// refused in AnotherTableOrTypeIsRefused.
TEST(ActionTriggerBody, TypesFollowTheEvent) {
    EXPECT_EQ(DYN_action_trigger_type(ReferentialEvent::update), 4);
    EXPECT_EQ(DYN_action_trigger_type(ReferentialEvent::erase), 6);
}

TEST(ActionTriggerBody, DeleteCascadeErasesTheMatchingRows) {
    // Contexts used in all expected bodies: 0 is the old row of the referenced table, 1 its new
    // row, 2 the selected CHILD row and 3 the changed version of that row. A delete has no new
    // row, so its bodies use no context 1.
    const Bytes match = Bytes{blr_eql} + field(2, "P") + field(0, "ID");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::cascade, kOnePair),
              (Bytes{blr_version5} + selection(match) + Bytes{blr_erase, 2, blr_eoc}));

    // Two pairs: a right-nested conjunction, pair by pair in key order.
    const Bytes match2 = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                         field(0, "Y");
    // blr_and takes exactly two operands, so the conjunction needs no closing byte of its own; the
    // blr_end after it still belongs to the selection.
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::cascade, kTwoPairs),
              (Bytes{blr_version5} + selection(match2) + Bytes{blr_erase, 2, blr_eoc}));
}

TEST(ActionTriggerBody, UpdateCascadeCopiesTheNewKeyWhenItChanged) {
    // The comparisons are joined by blr_or because a change in one column is enough: if only Y
    // changes, the rows must still follow. An update that leaves both columns alone skips the
    // whole body.
    const Bytes changed = Bytes{blr_or, blr_neq} + field(0, "X") + field(1, "X") + Bytes{blr_neq} + field(0, "Y") +
                          field(1, "Y");
    // Rows are found by the old key, context 0, since the referencing rows still hold those values
    // when the trigger runs. Matching on context 1 would miss the rows that have to be changed.
    const Bytes match = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                        field(0, "Y");
    // An assignment names its source first and its target second, so new X goes into A of the
    // changed row. Both columns are assigned even when only one of them differs.
    const Bytes assignments = Bytes{blr_assignment} + field(1, "X") + field(3, "A") + Bytes{blr_assignment} +
                              field(1, "Y") + field(3, "B");
    // Four blr_end bytes close the body: the first ends the assignments, the next two end the
    // nested blr_begin pair, and the last stands in the place of an else branch for blr_if.
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::update, ReferentialAction::cascade, kTwoPairs),
              (Bytes{blr_version5, blr_if} + changed + Bytes{blr_begin, blr_begin} + selection(match) +
               Bytes{blr_modify, 2, 3, blr_begin} + assignments + Bytes{blr_end, blr_end, blr_end, blr_end, blr_eoc}));
}

TEST(ActionTriggerBody, SetNullAndSetDefaultAssignEachForeignColumn) {
    const Bytes match = Bytes{blr_eql} + field(2, "P") + field(0, "ID");
    // This piece closes its own blr_begin, so the delete body needs only blr_eoc after it, while
    // the update body adds three more blr_end bytes for the nested blocks and the absent else
    // branch.
    const Bytes to_null = Bytes{blr_modify, 2, 3, blr_begin, blr_assignment, blr_null} + field(3, "P") + Bytes{blr_end};
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_null, kOnePair),
              (Bytes{blr_version5} + selection(match) + to_null + Bytes{blr_eoc}));
    // The update form sets null only when the key has really changed; the delete form above has no
    // such test, because the old key disappears in any case.
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::update, ReferentialAction::set_null, kOnePair),
              (Bytes{blr_version5, blr_if, blr_neq} + field(0, "ID") + field(1, "ID") + Bytes{blr_begin, blr_begin} +
               selection(match) + to_null + Bytes{blr_end, blr_end, blr_end, blr_eoc}));

    // A default is copied as given; a column without one gets null.
    ReferentialKey key = kTwoPairs;
    // A long literal with scale 0 and the value in four bytes, lowest first: 7, 0, 0, 0 is seven.
    const Bytes seven{blr_literal, blr_long, 0, 7, 0, 0, 0};
    // Defaults go by position with the foreign columns: A gets the literal and B has an empty
    // entry, which must come out as blr_null in the expected body.
    key.defaults = {seven, {}};
    const Bytes match2 = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                         field(0, "Y");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_default, key),
              (Bytes{blr_version5} + selection(match2) + Bytes{blr_modify, 2, 3, blr_begin, blr_assignment} + seven +
               field(3, "A") + Bytes{blr_assignment, blr_null} + field(3, "B") + Bytes{blr_end, blr_eoc}));
}

// Each body parses as a trigger of the referenced table.  System
// relations stand in for the tables: RDB$RELATION_FIELDS rows refer to
// their RDB$RELATIONS row by name.
class ActionTriggerParse : public test::NewDatabaseTest {
protected:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // create is reported here but the test body still runs.
    ActionTriggerParse() { EXPECT_EQ(create(), 0); }

    // Returns the primary error code of parsing blr with relations as the bound table, or 0. The
    // binding is what gives meaning to contexts 0 and 1, which the bodies use without declaring
    // them.
    QEL_STATUS parse_on_relations(const Bytes& blr) {
        RelationBlock* relations = META_find_relation(context(), "RDB$RELATIONS");
        BlockPool* saved = context()->default_pool;
        context()->default_pool = EPOOL_create_pool(context());
        // The guard runs on every way out. It must delete the pool before putting the saved one
        // back, because context()->default_pool is the only place the temporary pool is kept.
        auto restore = make_scope_guard([&] {
            EPOOL_delete_pool(context(), context()->default_pool);
            context()->default_pool = saved;
        });
        return error_of([&] {
            ParseScratch* scratch = nullptr;
            BLRP_parse_bound(context(), relations, blr.data(), blr.size(), nullptr, &scratch, true, 0,
                             META_name_resolver());
        });
    }
};

TEST_F(ActionTriggerParse, EveryBodyParsesOnTheReferencedTable) {
    ReferentialKey key{"RDB$RELATION_FIELDS", {"RDB$RELATION_NAME"}, {"RDB$RELATION_NAME"}, {}};
    // Without this entry set_default would have nothing to copy. The default is a bare expression,
    // with no version byte in front and no blr_eoc behind, since it is placed inside an
    // assignment.
    key.defaults = {{blr_null}};
    for (const ReferentialEvent event : {ReferentialEvent::update, ReferentialEvent::erase})
        for (const ReferentialAction action :
             {ReferentialAction::cascade, ReferentialAction::set_null, ReferentialAction::set_default})
            EXPECT_EQ(parse_on_relations(DYN_action_trigger_blr(event, action, key)), 0)
                << static_cast<int>(event) << " " << static_cast<int>(action);
    // The changed row has a context of its own: the selection's context is
    // still in use inside it.
    Bytes same_context = DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_null, key);
    // The search looks at raw bytes, not at parsed verbs, so it relies on no earlier byte of this
    // body having the value of blr_modify.
    const auto modify = std::find(same_context.begin(), same_context.end(), blr_modify);
    ASSERT_NE(modify, same_context.end());
    // The verb is followed by the context read and then the context written, so modify[2] turns
    // blr_modify, 2, 3 into blr_modify, 2, 2.
    modify[2] = 2;
    EXPECT_EQ(parse_on_relations(same_context), qel_invalid_blr);
    // The status vector is laid out in pairs of tag and value, so index 5 is the value of the
    // third pair. Checking it shows that the body was refused for the reused context and not for
    // some other malformed byte.
    EXPECT_EQ(status()[5], qel_ctxinuse);
}

// ---- the trigger verb after an action ----

class ActionTriggerTest : public test::KeysTest {
protected:
    // P needs its primary key before any test adds a foreign key, because foreign_key names only
    // the table P and no columns. OTHER exists only to be a wrong target.
    ActionTriggerTest() {
        table("P", {integer("A", true), integer("B", true)});
        table("C", {integer("X"), integer("Y")});
        table("OTHER", {integer("A")});
        EXPECT_EQ(ddl(key("PK", vtd__dyn_def_primary_key, "P", {"A", "B"})), 0) << status_text();
    }

    // The trigger verb as the SQL layer writes it, with body as its BLR.
    static test::Dyn trigger(uint8_t event, uint8_t action, std::string_view relation, uint32_t type, const Bytes& body,
                             bool end = true) {
        test::Dyn dyn;
        dyn.code(event).code(action).verb(vtd__dyn_def_trigger, "").number(vtd__dyn_trg_type, type);
        dyn.code(vtd__dyn_sql_object).number(vtd__dyn_trg_sequence, 1).number(vtd__dyn_trg_inactive, 0);
        // An empty relation leaves the verb out altogether, which is how the refusal test gets a
        // trigger that falls on the referencing table.
        if (!relation.empty())
            dyn.verb(vtd__dyn_rel_name, relation);
        dyn.blob(vtd__dyn_trg_blr, body).number(vtd__dyn_system_flag, 4);
        // With end false the trigger verb stays open, so that a caller can put another verb inside
        // it and must then close both.
        return end ? dyn.end() : dyn;
    }
    static test::Dyn foreign_key(const test::Dyn& actions) {
        // The actions come before the verb that names the referenced table. They are copied first,
        // so the caller's string can be used again.
        test::Dyn tail = actions;
        tail.verb(vtd__dyn_idx_foreign_key, "P");
        return key("FK", vtd__dyn_def_foreign_key, "C", {"X", "Y"}, tail);
    }

    struct StoredTrigger {
        std::string relation;
        int32_t type = -1, system_flag = -1, flags = -1;
        Bytes blr;
    };
    // The action triggers the constraint's check rows name.
    std::vector<StoredTrigger> triggers_of(std::string_view constraint) {
        // Follows the catalogue from constraint to trigger name, from name to the table that
        // carries the trigger, and from both to the stored trigger. A constraint without check
        // rows gives an empty list, so callers assert the size before they index it.
        std::vector<StoredTrigger> found;
        for (const auto& row :
             select("RDB$CHECK_CONSTRAINTS", {"RDB$TRIGGER_NAME"}, "RDB$CONSTRAINT_NAME", constraint)) {
            InternalQuery query(context(), InternalRequest::trigger_by_name);
            query.set_text(0, row[0]);
            while (query.next()) {
                const std::string relation = query.text(0);
                InternalQuery bound(context(), InternalRequest::bind_trigger);
                bound.set_text(0, relation);
                bound.set_text(1, row[0]);
                while (bound.next())
                    found.push_back({relation, bound.number(4), bound.number(2), bound.number(3),
                                     META_read_blob(context(), bound.blob(1))});
            }
        }
        return found;
    }
};

// Foreign BLR in the trigger verb: not what gets stored.
const Bytes kClientBody{blr_version5, blr_begin, blr_end, blr_eoc};

TEST_F(ActionTriggerTest, DeleteCascadeStoresTheEnginesBodyOnTheReferencedTable) {
    // The client sends an empty block as the body, so finding the golden bytes in the catalogue
    // shows that the engine wrote its own.
    const test::Dyn actions = trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "P", 6, kClientBody);
    ASSERT_EQ(ddl(foreign_key(actions)), 0) << status_text();

    const std::vector<StoredTrigger> stored = triggers_of("FK");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].relation, "P");
    EXPECT_EQ(stored[0].type, 6);
    EXPECT_EQ(stored[0].system_flag, 4);
    EXPECT_EQ(stored[0].flags, 0x02 | 0x01);  // a referential action, defined through SQL
    // Golden: for C rows with X = old A and Y = old B, erase.
    const Bytes golden{blr_version5,
                       blr_for,
                       blr_rse,
                       1,
                       blr_relation,
                       1,
                       'C',
                       2,
                       blr_boolean,
                       blr_and,
                       blr_eql,
                       blr_field,
                       2,
                       1,
                       'X',
                       blr_field,
                       0,
                       1,
                       'A',
                       blr_eql,
                       blr_field,
                       2,
                       1,
                       'Y',
                       blr_field,
                       0,
                       1,
                       'B',
                       blr_end,
                       blr_erase,
                       2,
                       blr_eoc};
    // The golden bytes are spelled out and not built with DYN_action_trigger_blr, so this check
    // does not depend on the generator being right.
    EXPECT_EQ(stored[0].blr, golden);
    // Only a delete action was sent; the update rule must then read RESTRICT.
    EXPECT_EQ(select("RDB$REF_CONSTRAINTS", {"RDB$UPDATE_RULE", "RDB$DELETE_RULE"}, "RDB$CONSTRAINT_NAME", "FK"),
              (test::Rows{{"RESTRICT", "CASCADE"}}));
}

TEST_F(ActionTriggerTest, BothEventsAndSetDefaultFromTheColumnsDefaults) {
    // X defaults to 7 on the column over its domain's 9; Y only on its
    // domain, to 8; Z has none and gets null.
    const auto literal = [](uint8_t value) { return Bytes{blr_literal, blr_long, 0, value, 0, 0, 0}; };
    // Column defaults are stored as complete strings with version byte and blr_eoc, while
    // ReferentialKey below expects the bare literal. The engine has to take off both ends before
    // it copies one into an assignment.
    const auto stored = [&](uint8_t value) { return Bytes{blr_version5} + literal(value) + Bytes{blr_eoc}; };
    Column x = integer("X");
    x.default_blr = stored(7);
    x.domain_default_blr = stored(9);
    Column y = integer("Y");
    y.domain_default_blr = stored(8);
    table("D", {x, y, integer("Z")});
    table("P3", {integer("A", true), integer("B", true), integer("C", true)});
    ASSERT_EQ(ddl(key("PK3", vtd__dyn_def_primary_key, "P3", {"A", "B", "C"})), 0) << status_text();
    test::Dyn actions = trigger(vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_default, "P3", 4, kClientBody);
    const test::Dyn on_delete = trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_null, "P3", 6, kClientBody);
    // Joins two actions into one string. Byte 0 opens a string as a whole and actions already has
    // one, so copying starts at 1.
    for (size_t i = 1; i < on_delete.body().size(); ++i)
        actions.code(on_delete.body()[i]);
    actions.verb(vtd__dyn_idx_foreign_key, "P3");
    ASSERT_EQ(ddl(key("FK_D", vtd__dyn_def_foreign_key, "D", {"X", "Y", "Z"}, actions)), 0) << status_text();

    const std::vector<StoredTrigger> triggers = triggers_of("FK_D");
    ASSERT_EQ(triggers.size(), 2u);
    // Expected choice of defaults: X takes the column's 7 and not the domain's 9, Y falls back to
    // the domain's 8, and Z has an empty entry.
    const ReferentialKey key{"D", {"X", "Y", "Z"}, {"A", "B", "C"}, {literal(7), literal(8), {}}};
    // The loop picks the expected body by type, so it does not depend on the order in which the
    // triggers are found.
    for (const StoredTrigger& trigger : triggers) {
        EXPECT_EQ(trigger.relation, "P3");
        EXPECT_EQ(trigger.flags & 0x02, 0x02);
        if (trigger.type == 4)
            EXPECT_EQ(trigger.blr,
                      DYN_action_trigger_blr(ReferentialEvent::update, ReferentialAction::set_default, key));
        else
            EXPECT_EQ(trigger.blr, DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_null, key));
    }
    // Without this check two triggers of the same event would pass the loop above.
    EXPECT_NE(triggers[0].type, triggers[1].type);
    EXPECT_EQ(select("RDB$REF_CONSTRAINTS", {"RDB$UPDATE_RULE", "RDB$DELETE_RULE"}, "RDB$CONSTRAINT_NAME", "FK_D"),
              (test::Rows{{"SET DEFAULT", "SET NULL"}}));
}

TEST_F(ActionTriggerTest, NeedsNoControlOfTheReferencedTable) {
    // JOE may reference Q's key but not control Q; a trigger JOE writes
    // himself on Q is refused, the action trigger of his key is not.
    using test::Acl;
    security_class("C_Q",
                   Acl{kAclVersion} + test::acl_entry(test::component(AclKind::person, "JOE"), {10}) + Acl{kAclEnd});
    table("Q", {integer("A", true)}, false, "C_Q");
    ASSERT_EQ(ddl(key("QK", vtd__dyn_def_primary_key, "Q", {"A"})), 0) << status_text();
    table("R", {integer("X")});
    // The tables and Q's key are made before the switch, so only the foreign key and the
    // hand-written row below are judged by JOE's rights.
    as_user("JOE");
    test::Dyn actions = trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "Q", 6, kClientBody);
    actions.verb(vtd__dyn_idx_foreign_key, "Q");
    ASSERT_EQ(ddl(key("RK", vtd__dyn_def_foreign_key, "R", {"X"}, actions)), 0) << status_text();
    ASSERT_EQ(triggers_of("RK").size(), 1u);
    EXPECT_EQ(triggers_of("RK")[0].relation, "Q");

    // The store of the action trigger lent its request no lasting trust:
    // the same user storing a trigger row on Q by hand is refused.
    TransactionRecord* transaction = harness_.start();
    const QEL_STATUS code = error_of([&] {
        CatalogueStore store(context(), transaction, "RDB$TRIGGERS",
                             {"RDB$TRIGGER_NAME", "RDB$RELATION_NAME", "RDB$TRIGGER_TYPE"});
        store.set_text(0, "BY_HAND");
        store.set_text(1, "Q");
        // Type 1 is neither of the two action types, so this row is an ordinary trigger.
        store.set_number(2, 1);
        store.store();
    });
    // The code is kept first and the transaction ended before it is checked, so the transaction
    // does not stay open whatever the store returned.
    TRN_rollback(context(), transaction, false);
    EXPECT_EQ(code, qel_no_priv);
}

TEST_F(ActionTriggerTest, EveryPrefixOfTheKeyFailsCleanly) {
    test::Dyn actions = trigger(vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_cascade, "P", 4, kClientBody);
    const test::Dyn on_delete = trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_default, "P", 6, kClientBody);
    for (size_t i = 1; i < on_delete.body().size(); ++i)
        actions.code(on_delete.body()[i]);
    const std::vector<uint8_t> whole = foreign_key(actions).body();
    // The string is read up to its given length only: every shorter one
    // ends inside a value or before an end byte.
    for (size_t length = 1; length < whole.size(); ++length) {
        const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(ddl(prefix), qel_no_meta_update) << length;
    }
    // Nothing of the failed attempts may remain, neither triggers on P nor a constraint on C. All
    // attempts use the name FK, so the complete string can succeed afterwards only if the name is
    // still free.
    EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$TRIGGER_NAME"}, "RDB$RELATION_NAME", "P"), test::Rows{});
    EXPECT_EQ(select("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_NAME"}, "RDB$RELATION_NAME", "C"), test::Rows{});
    EXPECT_EQ(ddl(whole), 0) << status_text();
    EXPECT_EQ(triggers_of("FK").size(), 2u);
}

TEST_F(ActionTriggerTest, AnotherTableOrTypeIsRefused) {
    struct Case {
        const char* name;
        test::Dyn actions;
    };
    test::Dyn nested = trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "P", 6, kClientBody, false);
    // The first end closes the message verb, the second the trigger verb left open above.
    nested.number(vtd__dyn_def_trigger_msg, 1).verb(vtd__dyn_trg_msg, "hello").end().end();
    // Each case departs from an accepted action in one point. Delete on P wants type 6, so 4 is
    // refused; update wants 4, so 3 is refused.
    const Case cases[] = {
        {"a third table", trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "OTHER", 6, kClientBody)},
        {"the referencing table",
         trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "", 6, kClientBody)},
        {"an update type for a delete",
         trigger(vtd__dyn_foreign_key_delete, vtd__dyn_foreign_key_cascade, "P", 4, kClientBody)},
        {"a before type", trigger(vtd__dyn_foreign_key_update, vtd__dyn_foreign_key_null, "P", 3, kClientBody)},
        {"a nested verb", nested},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(foreign_key(c.actions)), qel_no_meta_update) << c.name;
        EXPECT_TRUE(ddl_failed_with(2)) << c.name << ": " << status_text();
        // OTHER is looked at as well as P because the first case aims its trigger there. The
        // checks run after each case, since a leftover would also disturb the next one, which uses
        // the same constraint name.
        EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$TRIGGER_NAME"}, "RDB$RELATION_NAME", "OTHER"), test::Rows{});
        EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$TRIGGER_NAME"}, "RDB$RELATION_NAME", "P"), test::Rows{});
        EXPECT_EQ(select("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_NAME"}, "RDB$RELATION_NAME", "C"), test::Rows{});
    }
}

}  // namespace
}  // namespace Kolvane
