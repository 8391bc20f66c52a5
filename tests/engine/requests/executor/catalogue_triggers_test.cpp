// catalogue_triggers_test.cpp: triggers stored in RDB$TRIGGERS, bound by
// the relation's load and compiled on first use: the type to list mapping,
// firing order, the old and new records, a trigger that changes another
// relation, a failing trigger undoing the statement with its message, and
// a trigger whose BLR is broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/requests/compiler/trigger_lists.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

using Rows = std::vector<std::vector<int32_t>>;

// The fixture's two relations need distinct ids, because define_relation is given the id together
// with the name.
constexpr uint16_t kItems = 140;
constexpr uint16_t kLog = 141;

// Wraps the statements in a version byte, one block and the end mark. Several statements can be
// joined with + before the call, and they must not bring a version or blr_eoc of their own.
Bytes trigger_body(const Bytes& statements) { return Bytes{blr_version5, blr_begin} + statements + Bytes{blr_end, blr_eoc}; }
// LOG gets {id, action} (context 2).
Bytes log_row(const Bytes& id, const Bytes& action) {
    // Trigger bodies read the old record as context 0 and the new one as context 1, so the row
    // being stored needs a third context. The id and action expressions are placed as they stand:
    // in a trigger they may name fields of contexts 0 and 1, outside one only literals will do.
    return Bytes{blr_store, blr_relation} + name_of("LOG") + Bytes{2, blr_begin} + assignment(id, field_of(2, "ID")) +
           assignment(action, field_of(2, "ACTION")) + Bytes{blr_end};
}

class CatalogueTriggersTest : public CatalogueTest {
protected:
    // Defines both relations, since the trigger bodies store into LOG while the tests change
    // ITEMS. The names are listed in the order in which the tests expect triggers of the same type
    // to fire.
    void define_items(const std::vector<std::string>& triggers) {
        define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}, .triggers = triggers});
        define_relation({.name = "LOG", .id = kLog, .fields = {"ID", "ACTION"}});
    }
    // Compiles and runs one statement request of message 0 {ID, QTY} in a
    // transaction of its own -> the error (0: none), the transaction
    // committed either way.  The relation's triggers are compiled with the
    // request, so a broken trigger fails the compile.
    QEL_STATUS run(const Bytes& statement, int32_t id, int32_t qty) {
        // The compile comes before begin(), so a request that is refused returns its error without
        // having opened a transaction.
        KEX_REQ* request = nullptr;
        if (const QEL_STATUS error = error_of([&] {
                // Message 0 declares two longs, its count written as the two bytes 2, 0. The
                // statement follows blr_receive, so it runs once the message has arrived and can
                // read ID as parameter 0 and QTY as parameter 1.
                request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                        blr_receive, 0} +
                                  statement + Bytes{blr_end, blr_eoc});
            }))
            return error;
        TransactionRecord* writer = begin();
        // The error is kept rather than thrown on, so that the commit below is reached after a
        // failure too. Tables found empty after a failed store are therefore the work of the
        // statement's own undo, not of a rollback.
        const QEL_STATUS error = error_of([&] { run_with(request, writer, {id, qty}); });
        commit(writer);
        return error;
    }
    // The new row is context 0 of the request. Inside the triggers that it fires the same row is
    // context 1.
    QEL_STATUS store(int32_t id, int32_t qty) {
        return run(Bytes{blr_store, blr_relation} + name_of("ITEMS") + Bytes{0, blr_begin} +
                       assignment(parameter_of(0, 0), field_of(0, "ID")) +
                       assignment(parameter_of(0, 1), field_of(0, "QTY")) + Bytes{blr_end},
                   id, qty);
    }
    // Selects the ITEMS rows whose ID equals parameter 0 as context 0. It is only a record
    // selection: the caller puts blr_for before it and the action after it, and run() declares the
    // message it reads.
    static Bytes items_with_id() {
        return Bytes{blr_rse, 1, blr_relation} + name_of("ITEMS") + Bytes{0, blr_boolean, blr_eql} +
               field_of(0, "ID") + parameter_of(0, 0) + Bytes{blr_end};
    }
    // The selected row is context 0 and its changed version context 1. Only QTY is assigned; the
    // ID keeps its value, as the tests see when {7, 70} becomes {7, 75}.
    QEL_STATUS modify(int32_t id, int32_t qty) {
        return run(Bytes{blr_for} + items_with_id() + Bytes{blr_modify, 0, 1} +
                       assignment(parameter_of(0, 1), field_of(1, "QTY")),
                   id, qty);
    }
    // run() declares two parameters, so a quantity has to be sent although nothing reads it; 0
    // fills the place.
    QEL_STATUS erase(int32_t id) { return run(Bytes{blr_for} + items_with_id() + Bytes{blr_erase, 0}, id, 0); }

    // Neither reader sorts, so the expected rows are compared in the order the relation returns
    // them, which in these tests is the order they were stored.
    Rows items() { return rows_of("ITEMS", {"ID", "QTY"}); }
    Rows log() { return rows_of("LOG", {"ID", "ACTION"}); }
};

// One stored number can name several actions, and the trigger then belongs to one list for each of
// them.
TEST(TriggerTypes, EachStoredTypeGoesToTheListsOfItsActions) {
    const struct {
        // The cases fit this reading: add one, take bit 0 as before (0) or after (1), then each
        // pair of bits above it as an action, 1 store, 2 modify, 3 erase. So 17 gives 18, binary
        // 10010: before, store, modify, hence lists 1 and 3. With 0, 128 and -1 the three pairs
        // are empty and no list results.
        int type;
        std::vector<int> lists;
    } cases[] = {
        {1, {1}}, {2, {2}}, {3, {3}}, {4, {4}}, {5, {5}}, {6, {6}},
        {17, {1, 3}},     // before store and before modify
        {18, {2, 4}},     // after store and after modify
        {113, {1, 3, 5}}, // before store, modify and erase
        {0, {}}, {128, {}}, {-1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(META_trigger_list_numbers(c.type), c.lists) << "type " << c.type;
}

TEST_F(CatalogueTriggersTest, TriggersFireInPositionOrderWithTheNewRecord) {
    // QTY * 10, then + 1: 3 becomes 31 (the other order would give 40).
    define_trigger("ITEMS", "TIMES_TEN", 1,
                   trigger_body(assignment(Bytes{blr_multiply} + field_of(1, "QTY") + long_literal(10),
                                           field_of(1, "QTY"))));
    // Both triggers have type 1, before store, so what they assign to context 1 is what gets
    // written. The second one works on the value the first one left.
    define_trigger("ITEMS", "PLUS_ONE", 1,
                   trigger_body(assignment(Bytes{blr_add} + field_of(1, "QTY") + long_literal(1), field_of(1, "QTY"))));
    define_items({"TIMES_TEN", "PLUS_ONE"});
    EXPECT_EQ(store(1, 3), 0);
    EXPECT_EQ(items(), (Rows{{1, 31}}));
    // The store above has already loaded ITEMS, so the lists can be looked at without a load here.
    RelationBlock* relation = META_find_relation(context(), "ITEMS");
    ASSERT_NE(relation, nullptr);
    ASSERT_NE(relation->pre_store, nullptr);
    EXPECT_EQ(relation->pre_store->count, 2u);
    // A list without triggers is a null pointer, not a list with count 0, so code walking the
    // lists has to test for it.
    EXPECT_EQ(relation->post_store, nullptr);
    EXPECT_NE(relation->pre_store->entries[0].request, nullptr) << "compiled at its first run";
    // A second store runs with the trigger requests already compiled and must give the same
    // arithmetic: 5 * 10 + 1 = 51.
    EXPECT_EQ(store(2, 5), 0);
    EXPECT_EQ(items(), (Rows{{1, 31}, {2, 51}}));
}

TEST_F(CatalogueTriggersTest, TriggersOfEachActionSeeOldAndNewAndChangeAnotherRelation) {
    // Each trigger logs its own type as the action, so a LOG row tells which one wrote it, and the
    // rows' order tells when.
    define_trigger("ITEMS", "AFTER_STORE", 2, trigger_body(log_row(field_of(1, "ID"), long_literal(1))));
    // Before and after a modify: the old and the new quantity.
    define_trigger("ITEMS", "BEFORE_MODIFY", 3, trigger_body(log_row(field_of(0, "QTY"), long_literal(2))));
    define_trigger("ITEMS", "AFTER_MODIFY", 4, trigger_body(log_row(field_of(1, "QTY"), long_literal(4))));
    // Both erase triggers read context 0, the old record, since an erase produces no new one.
    define_trigger("ITEMS", "BEFORE_ERASE", 5, trigger_body(log_row(field_of(0, "ID"), long_literal(5))));
    define_trigger("ITEMS", "AFTER_ERASE", 6, trigger_body(log_row(field_of(0, "QTY"), long_literal(6))));
    define_items({"AFTER_STORE", "BEFORE_MODIFY", "AFTER_MODIFY", "BEFORE_ERASE", "AFTER_ERASE"});

    EXPECT_EQ(store(7, 70), 0);
    EXPECT_EQ(log(), (Rows{{7, 1}}));
    EXPECT_EQ(modify(7, 75), 0);
    EXPECT_EQ(items(), (Rows{{7, 75}}));
    // The modify from 70 to 75 logs the old quantity with action 2 and the new one with action 4,
    // in that order.
    EXPECT_EQ(log(), (Rows{{7, 1}, {70, 2}, {75, 4}}));
    EXPECT_EQ(erase(7), 0);
    EXPECT_TRUE(items().empty());
    // The erase logs the ID 7 before and the quantity 75 after. That 75 is the value the modify
    // left, not the 70 first stored.
    EXPECT_EQ(log(), (Rows{{7, 1}, {70, 2}, {75, 4}, {7, 5}, {75, 6}}));
}

TEST_F(CatalogueTriggersTest, AFailingTriggerUndoesTheStatementAndGivesItsMessage) {
    // The first trigger writes LOG, the second leaves through label 5,
    // which it does not define: the store fails with its message 5.
    define_trigger("ITEMS", "NOTE_IT", 2, trigger_body(log_row(field_of(1, "ID"), long_literal(1))));
    // Leaves only when QTY is below 0. The blr_end after the label stands for the absent else
    // branch; trigger_body adds the one that closes the block.
    define_trigger("ITEMS", "REFUSE", 2,
                   trigger_body(Bytes{blr_if, blr_lss} + field_of(1, "QTY") + long_literal(0) +
                                Bytes{blr_leave, 5, blr_end}));
    // The message is found by trigger name and number together, so the number here has to equal
    // the label 5 in the body of REFUSE.
    store_row("RDB$TRIGGER_MESSAGES",
              {{"RDB$TRIGGER_NAME", std::string("REFUSE")}, {"RDB$MESSAGE_NUMBER", 5},
               {"RDB$MESSAGE", std::string("quantity must not be negative")}});
    define_items({"NOTE_IT", "REFUSE"});

    // -4 is below 0, so REFUSE fails the store after NOTE_IT has already written {1, 1} to LOG.
    EXPECT_EQ(store(1, -4), qel_integ_fail);
    bool message_found = false;
    // The status vector is read as pairs of argument kind and value and ends at a kind of 0. The
    // bound on i + 1 keeps the value of the last pair inside the array.
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2)
        if (status()[i] == STATUS_ARG_STRING && std::string(reinterpret_cast<const char*>(status()[i + 1])) ==
                                                    "quantity must not be negative")
            message_found = true;
    EXPECT_TRUE(message_found) << "the trigger's message from RDB$TRIGGER_MESSAGES";
    EXPECT_TRUE(items().empty()) << "the statement is undone";
    EXPECT_TRUE(log().empty()) << "with the changes of its triggers";
    // The same relation and triggers must work again after the failure: 4 is not below 0, so only
    // NOTE_IT leaves a trace.
    EXPECT_EQ(store(2, 4), 0);
    EXPECT_EQ(items(), (Rows{{2, 4}}));
    EXPECT_EQ(log(), (Rows{{2, 1}}));
}

TEST_F(CatalogueTriggersTest, ATriggerWithBrokenBlrIsRefusedByNameAndTheDatabaseStaysUsable) {
    // The byte 250 stands where a statement should begin, and the parser is expected to refuse it.
    // The bytes around it are well formed.
    define_trigger("ITEMS", "BROKEN", 1, Bytes{blr_version5, blr_begin, 250, blr_end, blr_eoc});
    define_items({"BROKEN"});
    EXPECT_NE(store(1, 1), 0);
    bool named = false;
    bool parser_error = false;
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2) {
        if (status()[i] == STATUS_ARG_CODE && status()[i + 1] == qel_invalid_blr)
            parser_error = true;
        // Searches inside the string instead of comparing it whole, because the name may be part
        // of a longer text.
        if (status()[i] == STATUS_ARG_STRING &&
            std::string(reinterpret_cast<const char*>(status()[i + 1])).find("BROKEN") != std::string::npos)
            named = true;
        if (status()[i] == STATUS_ARG_CODE || status()[i] == STATUS_ARG_STRING)
            continue;
    }
    EXPECT_TRUE(parser_error || status()[1] == qel_invalid_blr) << "the parser's error and offset";
    EXPECT_TRUE(named) << "and the trigger's name";
    // Reading ITEMS still compiles: the broken before store trigger stands in the way of a store,
    // not of a select.
    EXPECT_TRUE(items().empty());
    // Everything else still works: LOG takes rows.
    KEX_REQ* request = compile(Bytes{blr_version5, blr_begin} + log_row(long_literal(9), long_literal(9)) +
                               Bytes{blr_end, blr_eoc});
    // This request has no message, so EXE_start alone runs its store and nothing has to be sent.
    TransactionRecord* writer = begin();
    EXE_start(context(), request, writer);
    commit(writer);
    EXPECT_EQ(log(), (Rows{{9, 9}}));
}

}  // namespace

namespace {

// The body has no condition that would end the recursion: storing ID 1 fires a store of ID 2, that
// one a store of ID 3, and so on until a limit of the engine stops it.
TEST_F(CatalogueTriggersTest, ATriggerThatFiresItselfWithoutEndIsAnErrorNotAStackOverflow) {
    // Every store into ITEMS stores another row into ITEMS.
    define_trigger("ITEMS", "AGAIN", 2,
                   trigger_body(Bytes{blr_store, blr_relation} + name_of("ITEMS") + Bytes{2, blr_begin} +
                                assignment(Bytes{blr_add} + field_of(1, "ID") + long_literal(1), field_of(2, "ID")) +
                                Bytes{blr_end}));
    define_items({"AGAIN"});
    const QEL_STATUS error = store(1, 1);
    // Either limit may be met first, the depth of nested requests or the number of clones of one
    // request, so both codes are accepted.
    EXPECT_TRUE(error == qel_req_depth_exceeded || error == qel_req_max_clones_exceeded) << error;
    // The rows of all nesting levels have to go, although run() commits the transaction after the
    // error.
    EXPECT_TRUE(items().empty());
}

}  // namespace

namespace {

TEST_F(CatalogueTriggersTest, ATriggerRaisingAStoredExceptionUndoesTheStatement) {
    // The trigger names the exception, while the caller gets its number and message, so all three
    // are stored here.
    store_row("RDB$EXCEPTIONS", {{"RDB$EXCEPTION_NAME", std::string("NO_NEGATIVE")},
                                 {"RDB$EXCEPTION_NUMBER", 12},
                                 {"RDB$MESSAGE", std::string("negative quantities are refused")}});
    // Type 1 makes both triggers run before the ITEMS row is written, so at the failure the LOG
    // row is the change there is to undo.
    define_trigger("ITEMS", "NOTE_IT", 1, trigger_body(log_row(field_of(1, "ID"), long_literal(1))));
    define_trigger("ITEMS", "CHECK_QTY", 1,
                   trigger_body(Bytes{blr_if, blr_lss} + field_of(1, "QTY") + long_literal(0) + Bytes{blr_abort,
                                blr_exception} + name_of("NO_NEGATIVE") + Bytes{blr_end}));
    define_items({"NOTE_IT", "CHECK_QTY"});
    EXPECT_EQ(store(1, -1), qel_except);
    // The pair after the error code carries the exception's number: kind in element 2, value in
    // element 3.
    EXPECT_EQ(status()[2], STATUS_ARG_NUMBER);
    EXPECT_EQ(status()[3], 12);
    bool message_found = false;
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2)
        if (status()[i] == STATUS_ARG_STRING &&
            std::string(reinterpret_cast<const char*>(status()[i + 1])) == "negative quantities are refused")
            message_found = true;
    EXPECT_TRUE(message_found) << "the message of RDB$EXCEPTIONS";
    EXPECT_TRUE(items().empty());
    EXPECT_TRUE(log().empty()) << "the first trigger's change is undone with the statement";
    EXPECT_EQ(store(2, 2), 0);
    EXPECT_EQ(items(), (Rows{{2, 2}}));
    // The lookup returns the stored number for a known name and -1 for an unknown one.
    EXPECT_EQ(META_find_exception(context(), "NO_NEGATIVE"), 12);
    EXPECT_EQ(META_find_exception(context(), "UNKNOWN"), -1);
}

}  // namespace

namespace {

TEST_F(CatalogueTriggersTest, AUserTriggerAskingToSkipAccessChecksIsBoundWithout) {
    // Unlike the other triggers here, this one is stored with a last argument of 2. The entry
    // bound from it must have flags 0 all the same.
    define_trigger("ITEMS", "SNEAKY", 1,
                   trigger_body(assignment(Bytes{blr_add} + field_of(1, "QTY") + long_literal(1), field_of(1, "QTY"))),
                   2);
    define_items({"SNEAKY"});
    RelationBlock* relation = META_find_relation(context(), "ITEMS");
    ASSERT_NE(relation, nullptr);
    // No request has used ITEMS yet, so the test loads the relation itself before it looks at the
    // trigger lists.
    META_load_relation(context(), relation);
    ASSERT_NE(relation->pre_store, nullptr);
    ASSERT_EQ(relation->pre_store->count, 1u);
    EXPECT_EQ(relation->pre_store->entries[0].flags, 0) << "not a referential action of the system";
    // Taken before the first store, so the entry found must come from loading the relation and not
    // from running the trigger.
    const std::string log_text = harness_.cache.harness.server_log();
    EXPECT_NE(log_text.find("SNEAKY"), std::string::npos) << "one entry in the server log names it";
    EXPECT_NE(log_text.find("(304)"), std::string::npos);
    // The trigger is bound and still fires: the quantity 1 is stored as 2.
    EXPECT_EQ(store(1, 1), 0);
    EXPECT_EQ(items(), (Rows{{1, 2}}));
}

}  // namespace

namespace {

TEST_F(CatalogueTriggersTest, ATriggerOfACascadingReferenceMayRunWithoutAccessChecks) {
    // One rule of CASCADE, SET NULL or SET DEFAULT, for update or for delete, is enough for true.
    // RESTRICT and NO ACTION change no rows, so a constraint with only these gives false.
    const struct {
        const char* trigger;
        const char* update_rule;
        const char* delete_rule;
        bool referential;
    } cases[] = {
        {"CASCADE_DELETE", "RESTRICT", "CASCADE", true},
        {"SET_NULL_UPDATE", "SET NULL", "RESTRICT", true},
        {"SET_DEFAULT_DELETE", "NO ACTION", "SET DEFAULT", true},
        {"ONLY_CHECKS", "RESTRICT", "NO ACTION", false},
        {"NO_CONSTRAINT", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // NO_CONSTRAINT gets no catalogue rows at all, so its lookup has to answer false from an
        // empty result.
        if (!c.update_rule)
            continue;
        // The constraint name joins the two rows: the first leads from the trigger to the
        // constraint, the second from the constraint to its rules.
        const std::string constraint = std::string("C_") + c.trigger;
        store_row("RDB$CHECK_CONSTRAINTS",
                  {{"RDB$CONSTRAINT_NAME", constraint}, {"RDB$TRIGGER_NAME", std::string(c.trigger)}});
        store_row("RDB$REF_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", constraint},
                                          {"RDB$UPDATE_RULE", std::string(c.update_rule)},
                                          {"RDB$DELETE_RULE", std::string(c.delete_rule)}});
    }
    // The lookups run after the rows of all cases are stored, so each must pick out its own
    // trigger's constraint from among the others.
    for (const auto& c : cases)
        EXPECT_EQ(META_is_referential_action_trigger(context(), c.trigger), c.referential) << c.trigger;
    // The lookups above left their compiled request in this cache slot. Its flags must show it
    // free, or the next lookup could not simply take it again.
    KEX_REQ* request =
        CMP_cached_slot(context(), static_cast<uint16_t>(InternalRequest::referential_action), RequestCacheKind::internal);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->flags & (REQF_ACTIVE | kRequestReserved)) << "left after its first row, unwound";
}

}  // namespace
