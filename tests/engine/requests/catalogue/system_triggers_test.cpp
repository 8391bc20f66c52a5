// system_triggers_test.cpp: the system triggers compiled from the trigger
// table when a request first names their relation, and what each of them
// does to a change of the catalogue.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/compiler/system_triggers.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/metadata/system_trigger_blr.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// ---- BLR of the test requests ----

Bytes text_of(std::string_view value) {
    // The length goes out as two bytes, low byte first, with the high byte fixed at zero, so a
    // text may have at most 255 bytes. "BOB" ends in 3, 0, 'B', 'O', 'B'. An empty text still
    // yields the six header bytes, so the result is never an empty Bytes, and count relies on that
    // to tell an empty text from a null.
    Bytes b{blr_literal, blr_text2, 3, 0, static_cast<uint8_t>(value.size()), 0};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// The context byte is the number that later field_of calls use to name this relation's row, so
// both must be given the same number within a request.
Bytes relation_of(std::string_view relation, uint8_t context) {
    return Bytes{blr_relation} + name_of(relation) + Bytes{context};
}
// BLR is prefix code: the operator comes first and its two operands follow with no separator. Each
// operand must therefore be a complete expression.
Bytes eql(const Bytes& a, const Bytes& b) { return Bytes{blr_eql} + a + b; }
// A column value of a test change: a text or a number.
struct Value {
    // The name of the catalogue column, resolved against whichever context the caller passes to
    // field_of.
    std::string column;
    // A ready BLR expression, not the raw text or number. Left empty it stands for null, which
    // only count understands; store, modify and rows_where paste it into the request as it is and
    // need a real expression.
    Bytes value;
};
// An empty string here means a column holding the empty text, which is not the same as is_null:
// t("RDB$OWNER_NAME", "") matches a relation owned by the unnamed current user but not one without
// an owner.
Value t(std::string column, std::string_view value) { return {std::move(column), text_of(value)}; }
// The value becomes a long literal, used for flags, ids and types alike.
Value n(std::string column, int32_t value) { return {std::move(column), long_literal(value)}; }

// Builds the body of a store or modify: one assignment per value, in the order given, into the row
// of the given context. A store passes context 0, a modify passes 1, the context of the new row
// version.
Bytes assignments(uint8_t context, const std::vector<Value>& values) {
    // The begin and end pair makes one statement of any number of assignments, so an empty list
    // still gives a valid, empty body.
    Bytes b{blr_begin};
    for (const Value& v : values)
        b = b + assignment(v.value, field_of(context, v.column));
    return b + Bytes{blr_end};
}
// The rows of relation whose column equals the value (context 0).
Bytes rows_where(std::string_view relation, const Value& where) {
    // The 1 is the number of relations in the selection, and the closing blr_end belongs to the
    // selection, not to a statement. Context 0 is taken by the rows found here, so a statement put
    // behind this must use another context for a new row.
    return Bytes{blr_rse, 1} + relation_of(relation, 0) + Bytes{blr_boolean} +
           eql(field_of(0, where.column), where.value) + Bytes{blr_end};
}

// Runs catalogue changes as compiled requests, so that the system triggers take part, and reads
// the outcome back in later transactions. Rows a test merely needs beforehand go in through the
// inherited store_row instead, because several of them, such as a privilege on a relation that has
// no row, are ones the triggers would refuse.
class SystemTriggersTest : public CatalogueTest {
protected:
    // Gives the system relations somewhere to keep rows before the first statement. A relation
    // without a block is skipped, and one that already has pointer pages is left alone, so its
    // existing pages are not replaced.
    SystemTriggersTest() {
        // The id of each table entry is also the index of its block in the database's relation
        // vector.
        for (const SystemRelation& table : SYSMETA_relations())
            if (RelationBlock* relation = db()->relations->relations[table.id]; relation && !relation->pointer_pages)
                DPG_create_relation_pages(context(), relation);
    }

    // Runs one statement (without messages) in a transaction of its own,
    // committed either way -> the error, 0 for none.
    QEL_STATUS execute(const Bytes& statement, bool internal = false) {
        // Stays null if compiling throws; the early return below keeps it from being started in
        // that state.
        KEX_REQ* request = nullptr;
        // The triggers of a relation are loaded while a request naming it is compiled, so a
        // trigger that cannot compile is reported here. Returning at this point leaves no
        // transaction open, as none has begun yet.
        if (const QEL_STATUS error =
                error_of([&] { request = compile(Bytes{blr_version5} + statement + Bytes{blr_eoc}, internal); }))
            return error;
        // Each statement gets its own transaction, so what it changed is committed and visible to
        // the readers that numbers and count begin afterwards.
        TransactionRecord* writer = begin();
        // The error is caught rather than thrown on, so that the commit below is reached after a
        // refusal too.
        const QEL_STATUS error = error_of([&] { EXE_start(context(), request, writer); });
        // Committing after a failure is deliberate: the failed statement must already have undone
        // its own work. Rolling back here would hide a change left behind, and checks such as "the
        // change is undone" would prove nothing.
        commit(writer);
        return error;
    }
    // The new row is context 0, named once by the relation and again by the assignments.
    QEL_STATUS store(std::string_view relation, const std::vector<Value>& values) {
        return execute(Bytes{blr_store} + relation_of(relation, 0) + assignments(0, values));
    }
    // Loops over the matching rows as context 0 and writes each new version as context 1, which is
    // why the assignments use 1. Columns not listed keep their values. If no row matches, the loop
    // body never runs and the result is 0, so a 0 alone does not prove that something changed.
    QEL_STATUS modify(std::string_view relation, const Value& where, const std::vector<Value>& values) {
        return execute(Bytes{blr_for} + rows_where(relation, where) + Bytes{blr_modify, 0, 1} +
                       assignments(1, values));
    }
    // Erases each matching row, in context 0. The internal flag goes to the compiler and decides
    // whether the request runs as a client's or as the engine's own; two of the T32 cases differ
    // in their outcome by that flag alone. As with modify, matching no row gives 0.
    QEL_STATUS erase(std::string_view relation, const Value& where, bool internal = false) {
        return execute(Bytes{blr_for} + rows_where(relation, where) + Bytes{blr_erase, 0}, internal);
    }

    // The values of an integer column of the rows where another column has
    // a value.
    std::vector<int32_t> numbers(std::string_view relation, const Value& where, const std::string& column) {
        // Message 0 carries two longs: a flag that a row follows, and the column's value. The loop
        // sends {1, value} for each row, and a last send after the loop sets the flag to 0. Rows
        // with 4 and 9 thus arrive as {1, 4}, {1, 9} and then a message whose flag is 0, which
        // gives the result {4, 9}.
        KEX_REQ* request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                         blr_for} +
                                   rows_where(relation, where) + Bytes{blr_send, 0, blr_begin} +
                                   assignment(long_literal(1), parameter_of(0, 0)) +
                                   assignment(field_of(0, column), parameter_of(0, 1)) +
                                   Bytes{blr_end, blr_send, 0} + assignment(long_literal(0), parameter_of(0, 0)) +
                                   Bytes{blr_end, blr_eoc});
        // A new transaction begun after the change was committed, so it sees the committed rows.
        TransactionRecord* reader = begin();
        EXE_start(context(), request, reader);
        std::vector<int32_t> values;
        // Emptiness is tested before m[0] is read, so a request that has no more messages ends the
        // loop as cleanly as the final flag of 0 does.
        for (std::vector<int32_t> m = receive(request, 0); !m.empty() && m[0]; m = receive(request, 0))
            values.push_back(m[1]);
        // Reached only after the last message has been taken, so the request no longer needs its
        // transaction.
        commit(reader);
        return values;
    }
    // The number of rows where every column has its value (an empty value:
    // the column is null).
    size_t count(std::string_view relation, const std::vector<Value>& where) {
        // The test 1 = 1 is a true starting point to which every further test can be joined in the
        // same way. With an empty list it stands alone, and all rows of the relation are counted.
        Bytes condition = Bytes{blr_eql} + long_literal(1) + long_literal(1);
        for (const Value& v : where) {
            // A null needs its own test, since comparing a null column with any value is not true.
            // An empty Bytes selects blr_missing; text_of and long_literal values go through eql.
            const Bytes test = v.value.empty() ? Bytes{blr_missing} + field_of(0, v.column)
                                               : eql(field_of(0, v.column), v.value);
            // Each round wraps what is there so far: tests a and b end up as and(and(1 = 1, a),
            // b). Being prefix code, the operator has to be put in front, so the condition is
            // rebuilt rather than appended to.
            condition = Bytes{blr_and} + condition + test;
        }
        // The same protocol as in numbers with the value left out: a 1 for each matching row and a
        // closing 0. Three matches give 1, 1, 1, 0 and the result 3.
        KEX_REQ* request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_for, blr_rse,
                                         1} +
                                   relation_of(relation, 0) + Bytes{blr_boolean} + condition +
                                   Bytes{blr_end, blr_send, 0} + assignment(long_literal(1), parameter_of(0, 0)) +
                                   Bytes{blr_send, 0} + assignment(long_literal(0), parameter_of(0, 0)) +
                                   Bytes{blr_end, blr_eoc});
        // Like the reader in numbers, it sees what earlier statements committed, including
        // anything a refused change failed to undo.
        TransactionRecord* reader = begin();
        EXE_start(context(), request, reader);
        size_t rows = 0;
        // Counts messages on this side; the closing 0 ends the loop without being counted.
        for (std::vector<int32_t> m = receive(request, 0); !m.empty() && m[0]; m = receive(request, 0))
            ++rows;
        commit(reader);
        return rows;
    }

    // The status code behind integ_fail in the thread's vector (the
    // trigger's message), 0 when there is none.
    QEL_STATUS message_code() {
        // The vector belongs to the thread and not to one request, so this is to be called right
        // after the failed statement, before other requests can put something else there.
        const QEL_STATUS* s = status();
        // The vector is read as pairs of a kind and its value, up to a kind of zero. Testing i + 1
        // against the length keeps the value of the last pair within the vector. For the pairs
        // integ_fail, systrig_update the first is passed over and the second returned; an error
        // that does not start with integ_fail returns its own code.
        for (int i = 0; i + 1 < QEL_STATUS_LENGTH && s[i]; i += 2)
            if (s[i] == STATUS_ARG_CODE && s[i + 1] != qel_integ_fail)
                return s[i + 1];
        return 0;
    }
};

// Checks the effect of the trigger first and the state of the relation block afterwards, because
// the block's trigger list is filled only once a request has named the relation.
TEST_F(SystemTriggersTest, GeneratorsAreNumberedFromOneByTheirPreStoreTrigger) {
    // No id is given here, so the 1 read back below can only come from the trigger.
    ASSERT_EQ(store("RDB$GENERATORS", {t("RDB$GENERATOR_NAME", "GEN_A"), n("RDB$SYSTEM_FLAG", 0)}), 0);
    // The 77 is there to be overwritten: the row must come out with 2, the number after GEN_A's.
    ASSERT_EQ(store("RDB$GENERATORS", {t("RDB$GENERATOR_NAME", "GEN_B"), n("RDB$GENERATOR_ID", 77)}), 0);
    EXPECT_EQ(numbers("RDB$GENERATORS", t("RDB$GENERATOR_NAME", "GEN_A"), "RDB$GENERATOR_ID"),
              std::vector<int32_t>{1});
    EXPECT_EQ(numbers("RDB$GENERATORS", t("RDB$GENERATOR_NAME", "GEN_B"), "RDB$GENERATOR_ID"),
              std::vector<int32_t>{2})
        << "the trigger gives the id whatever the store wrote";
    // The block is looked at after the stores, when loading has already happened. The flag
    // REL_system_triggers means the triggers are still to be loaded, so a clear flag shows that
    // they are in place.
    RelationBlock* generators = system("RDB$GENERATORS");
    EXPECT_FALSE(generators->flags & REL_system_triggers) << "loaded at the first request";
    ASSERT_NE(generators->pre_store, nullptr);
    // Must hold before entries[0] is read, hence an assertion that ends the test rather than an
    // expectation.
    ASSERT_EQ(generators->pre_store->count, 1u);
    const TriggerEntry& entry = generators->pre_store->entries[0];
    EXPECT_EQ(entry.name->view(), "RDB$TRIGGER_6");
    EXPECT_EQ(entry.system, 1);
    ASSERT_NE(entry.request, nullptr);
    // The flag on the compiled request marks it as a system trigger's, apart from the system mark
    // kept in the list entry itself.
    EXPECT_TRUE(entry.request->flags & kRequestSystemTrigger);
}

// Goes through the whole trigger table instead of naming triggers, so an entry added to the table
// is covered without a change here. A failed assertion ends the test at that trigger, and the
// trace names it.
TEST_F(SystemTriggersTest, EveryTriggerOfTheTableParsesAndCompilesIntoTheListOfItsType) {
    // The order must follow the numbering of the trigger types: type 1 is pre_store and type 6 is
    // post_erase. The list is picked with type - 1, so type 3 takes lists[2], pre_modify. The
    // entries are pointers to members, so one table serves every relation.
    TriggerList* RelationBlock::* const lists[] = {&RelationBlock::pre_store,  &RelationBlock::post_store,
                                                   &RelationBlock::pre_modify, &RelationBlock::post_modify,
                                                   &RelationBlock::pre_erase,  &RelationBlock::post_erase};
    for (const SystemTrigger& trigger : SYSMETA_triggers()) {
        SCOPED_TRACE(trigger.name);
        ASSERT_NE(trigger.blr, nullptr);
        // Together with the upper bound below, this protects the indexing of lists: a type of 0 or
        // 7 would read outside the six entries.
        ASSERT_GE(trigger.type, 1);
        ASSERT_LE(trigger.type, 6);
        RelationBlock* relation = system(trigger.relation);
        ASSERT_NE(relation, nullptr);
        // Several triggers can belong to one relation, and one load brings them all in. The flag
        // is clear after the first, so later triggers of that relation find the lists ready and do
        // not load them again.
        if (relation->flags & REL_system_triggers) {
            // Loads directly, without a request, so an error in compiling a trigger shows up as
            // its code here.
            ASSERT_EQ(error_of([&] { META_load_system_triggers(context(), relation); }), 0);
        }
        // The relation's own list for this type; it stays null if no trigger of that type was
        // loaded, which the next assertion catches.
        const TriggerList* list = relation->*lists[trigger.type - 1];
        ASSERT_NE(list, nullptr);
        const TriggerEntry* entry = nullptr;
        // A list may hold several triggers of the same type, so the entry is found by name and not
        // by position.
        for (uint32_t i = 0; i < list->count; ++i)
            if (list->entries[i].name->view() == trigger.name)
                entry = &list->entries[i];
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->request, nullptr);
        EXPECT_EQ(entry->system, 1);
        EXPECT_TRUE(entry->request->flags & kRequestSystemTrigger);
        // The two flags are different bits in different words, so each side is reduced to a bool
        // before comparing. The comparison works both ways: a request that ignores access checks
        // although its table entry does not ask for it fails as well.
        EXPECT_EQ(static_cast<bool>(entry->request->flags & kRequestIgnoreAccess),
                  static_cast<bool>(trigger.flags & kTriggerNoAccessChecks));
    }
}

// Follows one relation through a failed load and a successful one; the steps depend on
// RDB$PROCEDURES not having been named by a request before the generator is gone.
TEST_F(SystemTriggersTest, ATriggerThatCannotCompileLeavesItsRelationToTryAgain) {
    // Without the generator the procedure trigger names, its relation's
    // load fails naming the trigger, and the next request tries again.
    RelationBlock* procedures = system("RDB$PROCEDURES");
    // This request names only RDB$GENERATORS, so it does not load the triggers of RDB$PROCEDURES.
    // They must still be unloaded when the store below compiles, or the missing generator would go
    // unnoticed.
    erase("RDB$GENERATORS", t("RDB$GENERATOR_NAME", "RDB$PROCEDURES"));
    // The store itself is well formed; the invalid_blr comes from the trigger compiled along with
    // it.
    EXPECT_EQ(store("RDB$PROCEDURES", {t("RDB$PROCEDURE_NAME", "P1")}), qel_invalid_blr);
    bool named = false;
    // Walks the status vector in pairs, as message_code does, but looks for text arguments. Their
    // value is a pointer kept in an integer slot, hence the cast back to a string.
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2)
        if (status()[i] == STATUS_ARG_STRING &&
            std::string(reinterpret_cast<const char*>(status()[i + 1])).find("RDB$TRIGGER_28") != std::string::npos)
            named = true;
    EXPECT_TRUE(named);
    // The flag still being set is what makes the next request load again. With the null list below
    // it shows that nothing half loaded is left on the relation.
    EXPECT_TRUE(procedures->flags & REL_system_triggers);
    EXPECT_EQ(procedures->pre_store, nullptr);
    // Put back with store_row because the row needs the id 3: a store through a request would have
    // its id replaced by the pre-store trigger of RDB$GENERATORS.
    store_row("RDB$GENERATORS", {{"RDB$GENERATOR_NAME", std::string("RDB$PROCEDURES")}, {"RDB$GENERATOR_ID", 3}});
    // The very same store as before now passes, with no reset of the relation block in between.
    EXPECT_EQ(store("RDB$PROCEDURES", {t("RDB$PROCEDURE_NAME", "P1")}), 0);
    // The id is 1 and not 2: the first attempt failed while compiling, before the trigger could
    // run and take a number.
    EXPECT_EQ(numbers("RDB$PROCEDURES", t("RDB$PROCEDURE_NAME", "P1"), "RDB$PROCEDURE_ID"), std::vector<int32_t>{1});
}

// The two rows differ in RDB$SYSTEM_FLAG, 1 against 0, and get the same change, so the different
// outcomes come from what the triggers read in the row.
TEST_F(SystemTriggersTest, ASystemTriggerRowIsNotChangedButAUserTriggerRowIs) {
    // RDB$TRIGGER_INACTIVE is left out on purpose: it starts as null, and the check after the
    // refusal looks for that null.
    store_row("RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", std::string("RDB$TRIGGER_6")},
                               {"RDB$RELATION_NAME", std::string("RDB$GENERATORS")},
                               {"RDB$SYSTEM_FLAG", 1}});
    store_row("RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", std::string("MINE")},
                               {"RDB$RELATION_NAME", std::string("ITEMS")},
                               {"RDB$SYSTEM_FLAG", 0}});
    // The refusal arrives as integ_fail, with the actual reason as a second code in the status
    // vector. That one is read next, before count runs a request of its own.
    EXPECT_EQ(modify("RDB$TRIGGERS", t("RDB$TRIGGER_NAME", "RDB$TRIGGER_6"), {n("RDB$TRIGGER_INACTIVE", 1)}),
              qel_integ_fail);
    EXPECT_EQ(message_code(), qel_systrig_update);
    EXPECT_EQ(count("RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "RDB$TRIGGER_6"), Value{"RDB$TRIGGER_INACTIVE", {}}}), 1u)
        << "the change is undone";
    // Shows that the trigger refuses by the row's flag and does not close the whole relation to
    // changes.
    EXPECT_EQ(modify("RDB$TRIGGERS", t("RDB$TRIGGER_NAME", "MINE"), {n("RDB$TRIGGER_INACTIVE", 1)}), 0);
    EXPECT_EQ(count("RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "MINE"), n("RDB$TRIGGER_INACTIVE", 1)}), 1u);
}

// ---- each trigger's behaviour: catalogue rows, one change, its outcome ----

using Columns = std::map<std::string, Column>;
// A row to be in the catalogue before the change under test. It is written with store_row, so
// columns left out of the map stay unset and no trigger fills them in.
struct Row {
    std::string relation;
    Columns columns;
};
// An expectation on the catalogue after the change: how many rows match all of the given values. A
// count of 0 shows that something went with the change, 1 that it stayed or was written.
struct Check {
    std::string relation;
    std::vector<Value> where;
    // Compared exactly, so a row written twice fails as well as a missing one.
    size_t rows;
};
// Scoped, so that its names do not clash with the fixture's methods store, modify and erase.
enum class Change { store, modify, erase };
// One line of the table below, filled in by position. The order of the members is therefore part
// of the table's format: a new member goes at the end with a default, or every case has to be
// changed.
struct Case {
    // Also becomes part of the test's name in gtest, so it must be unique within the table and
    // consist of letters, digits and underscores.
    const char* name;
    std::vector<Row> setup;
    Change change;
    std::string relation;
    Value where;                 // the rows a modify or erase changes
    std::vector<Value> values;   // what a store or modify writes
    QEL_STATUS code;             // 0: the change is made; else the code it fails with
    std::vector<Check> checks = {};
    bool internal = false;       // the change runs as an internal request
};

// Leaves the value empty, which count turns into a test for null. It is meant for the checks of a
// case, not for values to be written or for the rows to be changed.
Value is_null(std::string column) { return {std::move(column), {}}; }
// Must not be given a null pointer, which std::string cannot be built from. The row builders below
// therefore test their optional arguments before calling it.
std::string s(const char* text) { return text; }

// The owner has three meanings: a null pointer leaves the column null, so the relation has no
// owner; "" is the unnamed current user; any other name is somebody else. The T5 cases use all
// three.
Row relation_row(const char* name, const char* owner, const char* security_class = nullptr, bool view = false) {
    Columns columns{{"RDB$RELATION_NAME", s(name)}};
    if (owner)
        columns["RDB$OWNER_NAME"] = s(owner);
    if (security_class)
        columns["RDB$SECURITY_CLASS"] = s(security_class);
    // What makes the row a view's is that this column is not null; the BLR in it is only a version
    // and an end.
    if (view)
        columns["RDB$VIEW_BLR"] = Segments{Bytes{blr_version5, blr_eoc}};
    return {"RDB$RELATIONS", columns};
}
// The null flag is written even when it is 0. The NOT NULL case of T11 starts it at 1 and expects
// 0 once the constraint has gone.
Row field_row(const char* relation, const char* field, const char* security_class = nullptr, int null_flag = 0) {
    Columns columns{{"RDB$RELATION_NAME", s(relation)}, {"RDB$FIELD_NAME", s(field)}, {"RDB$NULL_FLAG", null_flag}};
    if (security_class)
        columns["RDB$SECURITY_CLASS"] = s(security_class);
    return {"RDB$RELATION_FIELDS", columns};
}
// The privilege, user type and object type are the same as in grant_on, so a privilege set up here
// can serve as the grantor's own right for a grant stored later: CAROL's row with grant option 1
// lets her grant on T9.
Row privilege_row(const char* user, const char* grantor, const char* relation, const char* field = nullptr,
                  int grant_option = 0) {
    Columns columns{{"RDB$USER", s(user)},         {"RDB$GRANTOR", s(grantor)},        {"RDB$PRIVILEGE", s("S")},
                    {"RDB$RELATION_NAME", s(relation)}, {"RDB$GRANT_OPTION", grant_option}, {"RDB$USER_TYPE", 8},
                    {"RDB$OBJECT_TYPE", 0}};
    if (field)
        columns["RDB$FIELD_NAME"] = s(field);
    return {"RDB$USER_PRIVILEGES", columns};
}
// The type is the full text the triggers compare, such as "PRIMARY KEY" or "NOT NULL". The index
// is given where a case depends on the key's index and otherwise left null.
Row constraint_row(const char* name, const char* type, const char* relation, const char* index = nullptr) {
    Columns columns{{"RDB$CONSTRAINT_NAME", s(name)}, {"RDB$CONSTRAINT_TYPE", s(type)},
                    {"RDB$RELATION_NAME", s(relation)}};
    if (index)
        columns["RDB$INDEX_NAME"] = s(index);
    return {"RDB$RELATION_CONSTRAINTS", columns};
}
// The first name is the foreign key constraint, the second the constraint it refers to. The two
// are easily swapped, and a case would then test the wrong end of the reference.
Row reference_row(const char* name, const char* unique) {
    return {"RDB$REF_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", s(name)}, {"RDB$CONST_NAME_UQ", s(unique)}}};
}
// The second column has two uses. For a CHECK or FOREIGN KEY constraint it names a trigger, for
// NOT NULL it names the column, as in check_row("NN1", "C1"). The T16 cases rest on this: a user
// trigger that happens to be called like the column must survive.
Row check_row(const char* constraint, const char* trigger) {
    return {"RDB$CHECK_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", s(constraint)}, {"RDB$TRIGGER_NAME", s(trigger)}}};
}
// An active index of one segment. The foreign key argument is the name of another index, the one
// referred to: index_row("IDX10", "T20", "IDX9") makes IDX9 the index that must stay active.
Row index_row(const char* name, const char* relation, const char* foreign_key = nullptr) {
    Columns columns{{"RDB$INDEX_NAME", s(name)}, {"RDB$RELATION_NAME", s(relation)}, {"RDB$INDEX_ID", 1},
                    {"RDB$SEGMENT_COUNT", 1}, {"RDB$INDEX_INACTIVE", 0}};
    if (foreign_key)
        columns["RDB$FOREIGN_KEY"] = s(foreign_key);
    return {"RDB$INDICES", columns};
}
// The position is 0 in each row, also where an index gets two of them; the wider key of T23 is
// recognised by having two segment rows, not by their positions.
Row segment_row(const char* index, const char* field) {
    return {"RDB$INDEX_SEGMENTS", {{"RDB$INDEX_NAME", s(index)}, {"RDB$FIELD_NAME", s(field)}, {"RDB$FIELD_POSITION", 0}}};
}
// The flag tells whose trigger it is. The cases use 0 for a user's, 1 for a system trigger, 3 for
// one of a CHECK constraint and 4 for one of a foreign key.
Row trigger_row(const char* name, const char* relation, int system_flag) {
    return {"RDB$TRIGGERS",
            {{"RDB$TRIGGER_NAME", s(name)}, {"RDB$RELATION_NAME", s(relation)}, {"RDB$SYSTEM_FLAG", system_flag}}};
}
// Leaves the grantor out, so that the trigger has to fill in the current user; the cases that need
// another grantor add the column themselves.
std::vector<Value> grant_on(const char* relation, const char* user = "BOB") {
    return {t("RDB$USER", user), t("RDB$PRIVILEGE", "S"), t("RDB$RELATION_NAME", relation), n("RDB$GRANT_OPTION", 0),
            n("RDB$USER_TYPE", 8), n("RDB$OBJECT_TYPE", 0)};
}
// Takes its lists by value and returns a longer one. It appends without looking for a column
// already there, so it is used for columns that the first list lacks, such as the grantor or the
// field name.
std::vector<Value> with(std::vector<Value> values, std::vector<Value> more) {
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

// The current user has no name yet (empty), so a relation owned by "" is
// the current user's and one owned by ALICE another's.
const Case kCases[] = {
    {"T1_PrivilegesAreNeverModified", {privilege_row("BOB", "", "T1")}, Change::modify, "RDB$USER_PRIVILEGES",
     t("RDB$USER", "BOB"), {t("RDB$PRIVILEGE", "U")}, qel_existing_priv_mod},
    {"T3_ASystemTriggerRowIsNotErased", {trigger_row("RDB$TRIGGER_6", "RDB$GENERATORS", 1)}, Change::erase,
     "RDB$TRIGGERS", t("RDB$TRIGGER_NAME", "RDB$TRIGGER_6"), {}, qel_systrig_update,
     {{"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "RDB$TRIGGER_6")}, 1}}},
    {"T4_ANewRelationIsOwnedByTheCurrentUser", {}, Change::store, "RDB$RELATIONS", {},
     {t("RDB$RELATION_NAME", "T4")}, 0, {{"RDB$RELATIONS", {t("RDB$RELATION_NAME", "T4"), t("RDB$OWNER_NAME", "")}, 1}}},
    {"T5_OnlyTheOwnerGivesARelationAway", {relation_row("T5", "ALICE")}, Change::modify, "RDB$RELATIONS",
     t("RDB$RELATION_NAME", "T5"), {t("RDB$OWNER_NAME", "BOB")}, qel_not_rel_owner},
    {"T5_TheOwnerGivesARelationAway", {relation_row("T5", "")}, Change::modify, "RDB$RELATIONS",
     t("RDB$RELATION_NAME", "T5"), {t("RDB$OWNER_NAME", "BOB")}, 0,
     {{"RDB$RELATIONS", {t("RDB$RELATION_NAME", "T5"), t("RDB$OWNER_NAME", "BOB")}, 1}}},
    {"T5_ARelationWithoutOwnerIsNobodysToGive", {relation_row("T5", nullptr)}, Change::modify, "RDB$RELATIONS",
     t("RDB$RELATION_NAME", "T5"), {t("RDB$OWNER_NAME", "")}, qel_not_rel_owner},
    {"T5_AChangeThatKeepsTheOwnerIsMade", {relation_row("T5", "ALICE")}, Change::modify, "RDB$RELATIONS",
     t("RDB$RELATION_NAME", "T5"), {t("RDB$SECURITY_CLASS", "SQL$T5")}, 0,
     {{"RDB$RELATIONS", {t("RDB$RELATION_NAME", "T5"), t("RDB$SECURITY_CLASS", "SQL$T5")}, 1}}},
    {"T6_ANewGeneratorIsNumbered", {}, Change::store, "RDB$GENERATORS", {}, {t("RDB$GENERATOR_NAME", "G6")}, 0,
     {{"RDB$GENERATORS", {t("RDB$GENERATOR_NAME", "G6"), n("RDB$GENERATOR_ID", 1)}, 1}}},
    {"T8_AFieldsGrantClassGoesWithItsPrivilege",
     {field_row("T8", "F1", "SQL$GRANT5"), {"RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", s("SQL$GRANT5")}}},
      privilege_row("BOB", "", "T8", "F1")},
     Change::erase, "RDB$USER_PRIVILEGES", t("RDB$USER", "BOB"), {}, 0,
     {{"RDB$SECURITY_CLASSES", {t("RDB$SECURITY_CLASS", "SQL$GRANT5")}, 0},
      {"RDB$RELATION_FIELDS", {t("RDB$FIELD_NAME", "F1"), is_null("RDB$SECURITY_CLASS")}, 1}}},
    {"T9_AGrantOnAMissingRelationIsRefused", {}, Change::store, "RDB$USER_PRIVILEGES", {}, grant_on("NOPE"),
     qel_grant_obj_notfound},
    {"T9_AGrantOnAMissingFieldIsRefused", {relation_row("T9", "")}, Change::store, "RDB$USER_PRIVILEGES", {},
     with(grant_on("T9"), {t("RDB$FIELD_NAME", "NOPE")}), qel_grant_fld_notfound},
    {"T9_TheOwnersGrantIsCompleted", {relation_row("T9", "")}, Change::store, "RDB$USER_PRIVILEGES", {},
     grant_on("T9", "bob"), 0,
     {{"RDB$USER_PRIVILEGES", {t("RDB$USER", "BOB"), t("RDB$GRANTOR", "")}, 1},
      {"RDB$RELATIONS", {t("RDB$RELATION_NAME", "T9"), t("RDB$SECURITY_CLASS", "SQL$T9")}, 1}}},
    {"T9_AGrantorWithoutGrantOptionIsRefused", {relation_row("T9", "ALICE")}, Change::store, "RDB$USER_PRIVILEGES",
     {}, grant_on("T9"), qel_grant_nopriv},
    {"T9_AGrantorWithGrantOptionGrants",
     {relation_row("T9", "ALICE"), relation_row("RDB$DATABASE", ""), privilege_row("CAROL", "ALICE", "T9", nullptr, 1)},
     Change::store, "RDB$USER_PRIVILEGES", {}, with(grant_on("T9"), {t("RDB$GRANTOR", "CAROL")}), 0,
     {{"RDB$USER_PRIVILEGES", {t("RDB$USER", "BOB"), t("RDB$GRANTOR", "CAROL")}, 1}}},
    {"T9_ARelationOfAnotherKindOfClassIsRefused", {relation_row("T9", "", "OTHER")}, Change::store,
     "RDB$USER_PRIVILEGES", {}, grant_on("T9"), qel_nonsql_security_rel},
    {"T9_AFieldGrantGivesTheFieldAGrantClass", {relation_row("T9", ""), field_row("T9", "F1")}, Change::store,
     "RDB$USER_PRIVILEGES", {}, with(grant_on("T9"), {t("RDB$FIELD_NAME", "F1")}), 0,
     {{"RDB$RELATION_FIELDS", {t("RDB$FIELD_NAME", "F1"), t("RDB$SECURITY_CLASS", "SQL$GRANT1")}, 1}}},
    {"T9_AFieldOfAnotherKindOfClassIsRefused", {relation_row("T9", ""), field_row("T9", "F1", "OTHER")},
     Change::store, "RDB$USER_PRIVILEGES", {}, with(grant_on("T9"), {t("RDB$FIELD_NAME", "F1")}),
     qel_nonsql_security_fld},
    {"T9_AViewGrantNeedsGrantOptionOnItsBase",
     {relation_row("V9", "", nullptr, true), relation_row("B9", "ALICE"),
      {"RDB$VIEW_RELATIONS", {{"RDB$VIEW_NAME", s("V9")}, {"RDB$RELATION_NAME", s("B9")}, {"RDB$VIEW_CONTEXT", 1}}}},
     Change::store, "RDB$USER_PRIVILEGES", {}, grant_on("V9"), qel_grant_nopriv_on_base},
    {"T9_AGrantOnAMissingProcedureIsRefused", {}, Change::store, "RDB$USER_PRIVILEGES", {},
     {t("RDB$USER", "BOB"), t("RDB$PRIVILEGE", "X"), t("RDB$RELATION_NAME", "NOPROC"), n("RDB$USER_TYPE", 8),
      n("RDB$OBJECT_TYPE", 5)},
     qel_grant_obj_notfound},
    {"T10_AReferencedPrimaryKeyStays", {constraint_row("PK1", "PRIMARY KEY", "T10"), reference_row("FK1", "PK1")},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "PK1"), {}, qel_primary_key_ref},
    {"T10_AForeignKeyTakesItsReference", {constraint_row("FK1", "FOREIGN KEY", "T10"), reference_row("FK1", "PK1")},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "FK1"), {}, 0,
     {{"RDB$REF_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "FK1")}, 0}}},
    {"T10_ANotNullOnAKeyColumnStays",
     {constraint_row("PK1", "PRIMARY KEY", "T10", "IDX1"), segment_row("IDX1", "C1"),
      constraint_row("NN1", "NOT NULL", "T10"), check_row("NN1", "C1")},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "NN1"), {}, qel_primary_key_notnull},
    {"T11_AKeyConstraintTakesItsIndex",
     {constraint_row("UQ1", "UNIQUE", "T11", "IDX3"), index_row("IDX3", "T11"), segment_row("IDX3", "C1")},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "UQ1"), {}, 0,
     {{"RDB$INDICES", {t("RDB$INDEX_NAME", "IDX3")}, 0}, {"RDB$INDEX_SEGMENTS", {t("RDB$INDEX_NAME", "IDX3")}, 0}}},
    {"T11_ANotNullConstraintFreesItsColumn",
     {constraint_row("NN2", "NOT NULL", "T11"), check_row("NN2", "C1"), field_row("T11", "C1", nullptr, 1)},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "NN2"), {}, 0,
     {{"RDB$CHECK_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "NN2")}, 0},
      {"RDB$RELATION_FIELDS", {t("RDB$FIELD_NAME", "C1"), n("RDB$NULL_FLAG", 0)}, 1}}},
    {"T11_ACheckConstraintTakesItsTriggers",
     {constraint_row("CK1", "CHECK", "T11"), check_row("CK1", "CK1_TRIG"), trigger_row("CK1_TRIG", "T11", 3)},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "CK1"), {}, 0,
     {{"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "CK1_TRIG")}, 0}, {"RDB$CHECK_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "CK1")}, 0}}},
    {"T12_AReferenceNeedsAForeignKey", {constraint_row("UQ2", "UNIQUE", "T12")}, Change::store,
     "RDB$REF_CONSTRAINTS", {}, {t("RDB$CONSTRAINT_NAME", "UQ2"), t("RDB$CONST_NAME_UQ", "UQ2")},
     qel_ref_cnstrnt_notfound},
    {"T12_AReferenceNeedsAKeyToReferTo",
     {constraint_row("FK3", "FOREIGN KEY", "T12"), constraint_row("CK3", "CHECK", "T12")}, Change::store,
     "RDB$REF_CONSTRAINTS", {}, {t("RDB$CONSTRAINT_NAME", "FK3"), t("RDB$CONST_NAME_UQ", "CK3")},
     qel_foreign_key_notfound},
    {"T12_AForeignKeyReferringToAUniqueKeyIsStored",
     {constraint_row("FK3", "FOREIGN KEY", "T12"), constraint_row("UQ3", "UNIQUE", "T12")}, Change::store,
     "RDB$REF_CONSTRAINTS", {}, {t("RDB$CONSTRAINT_NAME", "FK3"), t("RDB$CONST_NAME_UQ", "UQ3")}, 0},
    {"T13_AReferenceIsNeverModified", {reference_row("FK4", "PK4")}, Change::modify, "RDB$REF_CONSTRAINTS",
     t("RDB$CONSTRAINT_NAME", "FK4"), {t("RDB$MATCH_OPTION", "FULL")}, qel_ref_cnstrnt_update},
    {"T14_ACheckRowIsNeverModified", {check_row("CK5", "TRG5")}, Change::modify, "RDB$CHECK_CONSTRAINTS",
     t("RDB$CONSTRAINT_NAME", "CK5"), {t("RDB$TRIGGER_NAME", "TRG6")}, qel_check_cnstrnt_update},
    {"T15_ACheckRowStaysWhileItsConstraintExists", {constraint_row("CK6", "CHECK", "T15"), check_row("CK6", "TRG6")},
     Change::erase, "RDB$CHECK_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "CK6"), {}, qel_check_cnstrnt_del},
    {"T16_AnOrphanCheckRowTakesItsCheckTriggers",
     {check_row("CK7", "TRG7"), trigger_row("TRG7", "T16", 3)}, Change::erase, "RDB$CHECK_CONSTRAINTS",
     t("RDB$CONSTRAINT_NAME", "CK7"), {}, 0, {{"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "TRG7")}, 0}}},
    {"T16_AnOrphanNotNullRowLeavesAUserTriggerOfItsColumnsName",
     {check_row("NN7", "C7"), trigger_row("C7", "T16", 0)}, Change::erase, "RDB$CHECK_CONSTRAINTS",
     t("RDB$CONSTRAINT_NAME", "NN7"), {}, 0, {{"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "C7")}, 1}}},
    {"T17_AConstraintsIndexSegmentIsNotErased",
     {constraint_row("PK8", "PRIMARY KEY", "T17", "IDX8"), segment_row("IDX8", "C1")}, Change::erase,
     "RDB$INDEX_SEGMENTS", t("RDB$INDEX_NAME", "IDX8"), {}, qel_integ_index_seg_del},
    {"T18_AConstraintsIndexSegmentIsNotModified",
     {constraint_row("PK8", "PRIMARY KEY", "T18", "IDX8"), segment_row("IDX8", "C1")}, Change::modify,
     "RDB$INDEX_SEGMENTS", t("RDB$INDEX_NAME", "IDX8"), {n("RDB$FIELD_POSITION", 1)}, qel_integ_index_seg_mod},
    {"T19_AConstraintsIndexIsNotErased", {constraint_row("PK8", "PRIMARY KEY", "T19", "IDX8"), index_row("IDX8", "T19")},
     Change::erase, "RDB$INDICES", t("RDB$INDEX_NAME", "IDX8"), {}, qel_integ_index_del},
    {"T20_AConstraintsIndexKeepsItsDefinition",
     {constraint_row("PK8", "PRIMARY KEY", "T20", "IDX8"), index_row("IDX8", "T20")}, Change::modify, "RDB$INDICES",
     t("RDB$INDEX_NAME", "IDX8"), {n("RDB$SEGMENT_COUNT", 2)}, qel_integ_index_mod},
    {"T20_AnIndexAForeignKeyRefersToStaysActive", {index_row("IDX9", "T20"), index_row("IDX10", "T20", "IDX9")},
     Change::modify, "RDB$INDICES", t("RDB$INDEX_NAME", "IDX9"), {n("RDB$INDEX_INACTIVE", 1)},
     qel_integ_index_deactivate},
    {"T20_APrimaryKeysIndexStaysActive",
     {constraint_row("PK11", "PRIMARY KEY", "T20", "IDX11"), index_row("IDX11", "T20")}, Change::modify,
     "RDB$INDICES", t("RDB$INDEX_NAME", "IDX11"), {n("RDB$INDEX_INACTIVE", 1)}, qel_integ_deactivate_primary},
    {"T20_AnIndexOfNoConstraintChanges", {index_row("IDX12", "T20")}, Change::modify, "RDB$INDICES",
     t("RDB$INDEX_NAME", "IDX12"), {n("RDB$INDEX_INACTIVE", 1), n("RDB$SEGMENT_COUNT", 2)}, 0,
     {{"RDB$INDICES", {t("RDB$INDEX_NAME", "IDX12"), n("RDB$INDEX_INACTIVE", 1)}, 1}}},
    {"T21_ACheckConstraintsTriggerIsNotErased",
     {constraint_row("CK13", "CHECK", "T21"), check_row("CK13", "TRG13"), trigger_row("TRG13", "T21", 3)},
     Change::erase, "RDB$TRIGGERS", t("RDB$TRIGGER_NAME", "TRG13"), {}, qel_check_trig_del},
    {"T22_ACheckConstraintsTriggerIsNotModified",
     {constraint_row("CK13", "CHECK", "T22"), check_row("CK13", "TRG13"), trigger_row("TRG13", "T22", 3)},
     Change::modify, "RDB$TRIGGERS", t("RDB$TRIGGER_NAME", "TRG13"), {n("RDB$TRIGGER_INACTIVE", 1)},
     qel_check_trig_update},
    {"T23_AColumnTakesItsOneColumnKey",
     {field_row("T23", "C1"), constraint_row("PK14", "PRIMARY KEY", "T23", "IDX14"), index_row("IDX14", "T23"),
      segment_row("IDX14", "C1")},
     Change::erase, "RDB$RELATION_FIELDS", t("RDB$FIELD_NAME", "C1"), {}, 0,
     {{"RDB$RELATION_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "PK14")}, 0},
      {"RDB$INDICES", {t("RDB$INDEX_NAME", "IDX14")}, 0},
      {"RDB$INDEX_SEGMENTS", {t("RDB$INDEX_NAME", "IDX14")}, 0}}},
    {"T23_AColumnOfAWiderKeyStays",
     {field_row("T23", "C1"), constraint_row("PK14", "PRIMARY KEY", "T23", "IDX14"), segment_row("IDX14", "C1"),
      segment_row("IDX14", "C2")},
     Change::erase, "RDB$RELATION_FIELDS", t("RDB$FIELD_NAME", "C1"), {}, qel_cnstrnt_fld_del},
    {"T23_AColumnTakesItsCheckConstraint",
     {field_row("T23", "C1"), constraint_row("CK15", "CHECK", "T23"), check_row("CK15", "TRG15"),
      trigger_row("TRG15", "T23", 3),
      {"RDB$DEPENDENCIES", {{"RDB$DEPENDENT_NAME", s("TRG15")}, {"RDB$DEPENDED_ON_NAME", s("T23")},
                            {"RDB$FIELD_NAME", s("C1")}, {"RDB$DEPENDENT_TYPE", 2}, {"RDB$DEPENDED_ON_TYPE", 0}}}},
     Change::erase, "RDB$RELATION_FIELDS", t("RDB$FIELD_NAME", "C1"), {}, 0,
     {{"RDB$RELATION_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "CK15")}, 0},
      {"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "TRG15")}, 0}}},
    {"T24_AKeyColumnKeepsItsName",
     {field_row("T24", "C1"), constraint_row("PK16", "PRIMARY KEY", "T24", "IDX16"), segment_row("IDX16", "C1")},
     Change::modify, "RDB$RELATION_FIELDS", t("RDB$FIELD_NAME", "C1"), {t("RDB$FIELD_NAME", "C9")},
     qel_cnstrnt_fld_rename},
    {"T25_AConstraintIsNeverModified", {constraint_row("UQ17", "UNIQUE", "T25")}, Change::modify,
     "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "UQ17"), {t("RDB$DEFERRABLE", "YES")},
     qel_rel_cnstrnt_update},
    {"T26_NoConstraintOnAView", {relation_row("V26", "", nullptr, true)}, Change::store, "RDB$RELATION_CONSTRAINTS",
     {}, {t("RDB$CONSTRAINT_NAME", "UQ18"), t("RDB$CONSTRAINT_TYPE", "UNIQUE"), t("RDB$RELATION_NAME", "V26")},
     qel_constaint_on_view},
    {"T26_OnlyKnownConstraintTypes", {}, Change::store, "RDB$RELATION_CONSTRAINTS", {},
     {t("RDB$CONSTRAINT_NAME", "X18"), t("RDB$CONSTRAINT_TYPE", "SOMETHING"), t("RDB$RELATION_NAME", "T26")},
     qel_invld_cnstrnt_type},
    {"T26_OnePrimaryKeyPerRelation", {constraint_row("PK17", "PRIMARY KEY", "T26")}, Change::store,
     "RDB$RELATION_CONSTRAINTS", {},
     {t("RDB$CONSTRAINT_NAME", "PK18"), t("RDB$CONSTRAINT_TYPE", "PRIMARY KEY"), t("RDB$RELATION_NAME", "T26")},
     qel_primary_key_exists},
    {"T26_AConstraintOfAKnownTypeIsStored", {constraint_row("PK17", "PRIMARY KEY", "T26")}, Change::store,
     "RDB$RELATION_CONSTRAINTS", {},
     {t("RDB$CONSTRAINT_NAME", "UQ18"), t("RDB$CONSTRAINT_TYPE", "UNIQUE"), t("RDB$RELATION_NAME", "T26")}, 0},
    {"T27_AColumnTakesItsNotNullConstraint",
     {field_row("T27", "C1"), constraint_row("NN19", "NOT NULL", "T27"), check_row("NN19", "C1")}, Change::erase,
     "RDB$RELATION_FIELDS", t("RDB$FIELD_NAME", "C1"), {}, 0,
     {{"RDB$RELATION_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "NN19")}, 0},
      {"RDB$CHECK_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "NN19")}, 0}}},
    {"T28_ANewProcedureGetsItsIdAndOwner", {}, Change::store, "RDB$PROCEDURES", {},
     {t("RDB$PROCEDURE_NAME", "P28"), n("RDB$PROCEDURE_ID", 99)}, 0,
     {{"RDB$PROCEDURES", {t("RDB$PROCEDURE_NAME", "P28"), n("RDB$PROCEDURE_ID", 1), t("RDB$OWNER_NAME", "")}, 1}}},
    {"T29_OnlyTheOwnerGivesAProcedureAway",
     {{"RDB$PROCEDURES", {{"RDB$PROCEDURE_NAME", s("P29")}, {"RDB$OWNER_NAME", s("ALICE")}}}}, Change::modify,
     "RDB$PROCEDURES", t("RDB$PROCEDURE_NAME", "P29"), {t("RDB$OWNER_NAME", "BOB")}, qel_not_rel_owner},
    {"T30_ANewExceptionIsNumbered", {}, Change::store, "RDB$EXCEPTIONS", {}, {t("RDB$EXCEPTION_NAME", "E30")}, 0,
     {{"RDB$EXCEPTIONS", {t("RDB$EXCEPTION_NAME", "E30"), n("RDB$EXCEPTION_NUMBER", 1)}, 1}}},
    {"T32_AnotherGrantorsPrivilegeIsErasedOnlyByTheDatabaseOwner", {privilege_row("BOB", "ALICE", "T32")},
     Change::erase, "RDB$USER_PRIVILEGES", t("RDB$USER", "BOB"), {}, qel_no_write_user_priv},
    // The owner revokes through internal requests: a client request may
    // erase only its own user's grants, whatever the trigger allows.
    {"T32_TheDatabaseOwnerErasesAnotherGrantorsPrivilege",
     {privilege_row("BOB", "ALICE", "T32"), relation_row("RDB$DATABASE", "")}, Change::erase, "RDB$USER_PRIVILEGES",
     t("RDB$USER", "BOB"), {}, 0, {{"RDB$USER_PRIVILEGES", {t("RDB$USER", "BOB")}, 0}}, true},
    {"T32_AClientRequestOfTheOwnerKeepsAnotherGrantorsPrivilege",
     {privilege_row("BOB", "ALICE", "T32"), relation_row("RDB$DATABASE", "")}, Change::erase, "RDB$USER_PRIVILEGES",
     t("RDB$USER", "BOB"), {}, qel_no_priv, {{"RDB$USER_PRIVILEGES", {t("RDB$USER", "BOB")}, 1}}},
    {"T33_AGrantInAnothersNameNeedsTheDatabaseOwner", {relation_row("T33", "ALICE")}, Change::store,
     "RDB$USER_PRIVILEGES", {}, with(grant_on("T33", "ALICE"), {t("RDB$GRANTOR", "ALICE")}), qel_no_write_user_priv},
    {"T34_AForeignKeyTakesItsCheckRowsAndTriggers",
     {constraint_row("FK20", "FOREIGN KEY", "T34"), check_row("FK20", "TRG20"), trigger_row("TRG20", "T34", 4)},
     Change::erase, "RDB$RELATION_CONSTRAINTS", t("RDB$CONSTRAINT_NAME", "FK20"), {}, 0,
     {{"RDB$CHECK_CONSTRAINTS", {t("RDB$CONSTRAINT_NAME", "FK20")}, 0},
      {"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "TRG20")}, 0}}},
    {"T35_AForeignKeysOrphanCheckRowTakesItsTriggers",
     {check_row("FK21", "TRG21"), trigger_row("TRG21", "T35", 4)}, Change::erase, "RDB$CHECK_CONSTRAINTS",
     t("RDB$CONSTRAINT_NAME", "FK21"), {}, 0, {{"RDB$TRIGGERS", {t("RDB$TRIGGER_NAME", "TRG21")}, 0}}},
};

// Found by gtest through the namespace of Case, so it has to stay in the same one. Without it a
// failure would print the bytes of the struct instead of the case's name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Every case gets a fixture object of its own, so cases can reuse names such as T9 or IDX8 without
// meeting each other's rows.
class SystemTriggerCases : public SystemTriggersTest, public ::testing::WithParamInterface<Case> {};

// Setup, one change, its error and then the checks, in that order for each case of the table.
TEST_P(SystemTriggerCases, ChangeHasItsOutcome) {
    const Case& c = GetParam();
    // The rows bypass store on purpose: a case may need a state that the triggers would refuse or
    // complete, such as a grant by ALICE on a relation that is not there.
    for (const Row& row : c.setup)
        store_row(row.relation, row.columns);
    QEL_STATUS error = 0;
    // Only erase is passed the internal flag; a store or modify runs as a client request whatever
    // the case says. For a store the where value is not used.
    switch (c.change) {
    case Change::store: error = store(c.relation, c.values); break;
    case Change::modify: error = modify(c.relation, c.where, c.values); break;
    case Change::erase: error = erase(c.relation, c.where, c.internal); break;
    }
    // A case with code 0 must give no error at all; the message code is printed because integ_fail
    // alone would not say which trigger refused.
    if (c.code == 0) {
        EXPECT_EQ(error, 0) << "message code " << message_code();
    } else {
        // A refusal through the trigger's message is integ_fail naming the
        // message's code; a trigger without messages raises the code.
        EXPECT_TRUE(error == c.code || (error == qel_integ_fail && message_code() == c.code))
            << "error " << error << ", message code " << message_code();
    }
    // Done after refusals too, where they show that the row is still there, as in the T3 case.
    // They come after the error has been judged, because count runs requests of its own and
    // message_code reads the thread's status vector.
    for (const Check& check : c.checks)
        EXPECT_EQ(count(check.relation, check.where), check.rows) << check.relation;
}

// Makes one test per table entry and names it after the case, so a single trigger's cases can be
// picked out with a filter on, say, T9.
INSTANTIATE_TEST_SUITE_P(EachTrigger, SystemTriggerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
