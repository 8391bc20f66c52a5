// catalogue_procedures_test.cpp: stored procedures loaded from the rows of
// RDB$PROCEDURES and RDB$PROCEDURE_PARAMETERS: executable and selectable
// procedures called from requests, a procedure changed by another
// attachment or purged and loaded again, and a body whose BLR is broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

constexpr uint16_t kItems = 140;

// Helpers for calling stored procedures from compiled requests. Requests from compile() stay
// listed in requests_, so a helper that frees one itself must take it off that list first. The
// tests change catalogue rows and the cached ProcedureBlock separately: writing a row here does
// not by itself mark a block obsolete.
class CatalogueProceduresTest : public CatalogueTest {
protected:
    // A request that calls the procedure with {X} and sends back {Y}.
    int32_t call(std::string_view procedure, int32_t x) {
        KEX_REQ* request = compile(execute_procedure_request(procedure));
        TransactionRecord* transaction = begin();
        run_with(request, transaction, {x});
        // Message 1 carries the single output, so result[0] is Y.
        const std::vector<int32_t> result = receive(request, 1);
        commit(transaction);
        // The caller goes, with its use of the procedure.
        requests_.pop_back();
        // The pop above drops the last entry, which must still be this request, so nothing else
        // may be compiled in between. Freeing it also matters to the purge tests, where a leftover
        // caller would count as a use from outside the cache.
        CMP_free_request(context(), request);
        // An empty message becomes -1, a value none of the tests expects as a real result.
        return result.empty() ? -1 : result[0];
    }
    // The rows a selectable procedure gives for {N}.
    std::vector<int32_t> select(std::string_view procedure, int32_t n) {
        KEX_REQ* request = compile(select_procedure_request(procedure, "ITEM_ID"));
        TransactionRecord* transaction = begin();
        run_with(request, transaction, {n});
        std::vector<int32_t> ids;
        // Item 0 of each message tells whether a row follows and item 1 is ITEM_ID. The loop ends
        // on a zero item 0 or on an empty message.
        for (std::vector<int32_t> m = receive(request, 1); !m.empty() && m[0]; m = receive(request, 1))
            ids.push_back(m[1]);
        commit(transaction);
        return ids;
    }
    // Replaces the RDB$PROCEDURES row of an id, as another attachment's
    // ALTER would.
    void replace_procedure_row(uint16_t id, std::string_view name, const Bytes& blr) {
        // The request takes the id as its only input, loops over the RDB$PROCEDURES rows with that
        // RDB$PROCEDURE_ID and erases them. The parameter rows are left alone.
        KEX_REQ* request = compile(
            Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_receive, 0, blr_for, blr_rse, 1,
                  blr_relation} +
            name_of("RDB$PROCEDURES") + Bytes{0, blr_boolean, blr_eql} + field_of(0, "RDB$PROCEDURE_ID") +
            parameter_of(0, 0) + Bytes{blr_end, blr_erase, 0, blr_end, blr_eoc});
        TransactionRecord* writer = begin();
        run_with(request, writer, {id});
        commit(writer);
        // Stored only after the erase is committed. Both counts are fixed at 1, so a replacement
        // body must keep one input and one output to match the parameter rows already there.
        store_row("RDB$PROCEDURES", {{"RDB$PROCEDURE_NAME", std::string(name)},
                                     {"RDB$PROCEDURE_ID", id},
                                     {"RDB$PROCEDURE_INPUTS", 1},
                                     {"RDB$PROCEDURE_OUTPUTS", 1},
                                     {"RDB$PROCEDURE_BLR", Segments{blr}},
                                     {"RDB$SYSTEM_FLAG", 0}});
    }
};

TEST_F(CatalogueProceduresTest, AnExecutableProcedureIsLoadedWithItsParametersAndCalled) {
    define_procedure("DOUBLE_IT", 3, {"X"}, {"Y"}, times_body(2));
    EXPECT_EQ(call("DOUBLE_IT", 21), 42);
    EXPECT_EQ(call("DOUBLE_IT", -4), -8);

    ProcedureBlock* procedure = META_find_procedure(context(), "DOUBLE_IT", false);
    ASSERT_NE(procedure, nullptr);
    EXPECT_EQ(procedure->id, 3);
    EXPECT_TRUE(procedure->flags & PRC_scanned);
    // Lookup by id must give the very block that lookup by name gave, not a second copy.
    EXPECT_EQ(META_find_procedure_by_id(context(), 3, false, 0, false), procedure);
    ASSERT_EQ(procedure->input_count, 1);
    ASSERT_EQ(procedure->output_count, 1);
    EXPECT_EQ(procedure->inputs[0]->name->view(), "X");
    EXPECT_EQ(procedure->outputs[0]->name->view(), "Y");
    EXPECT_EQ(procedure->inputs[0]->descriptor.dtype, DT_INTEGER);
    EXPECT_EQ(procedure->output_record->length, 8) << "4 bytes of null flags, then Y";
    EXPECT_EQ(procedure->request->owner_procedure, procedure);
    // An unknown name or id gives a null pointer, not an error.
    EXPECT_EQ(META_find_procedure(context(), "NO_SUCH", false), nullptr);
    EXPECT_EQ(META_find_procedure_by_id(context(), 9, false, 0, false), nullptr);
}

TEST_F(CatalogueProceduresTest, ASelectableProcedureGivesItsRowsToTheCaller) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}});
    // Stores one ITEMS row per run, with item 0 of message 0 going to ID and item 1 to QTY. It is
    // run three times below in one transaction.
    KEX_REQ* store = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                   blr_receive, 0, blr_store, blr_relation} +
                             name_of("ITEMS") + Bytes{0, blr_begin} + assignment(parameter_of(0, 0), field_of(0, "ID")) +
                             assignment(parameter_of(0, 1), field_of(0, "QTY")) + Bytes{blr_end, blr_end, blr_eoc});
    TransactionRecord* writer = begin();
    for (const auto& [id, qty] : std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {2, 50}, {3, 500}})
        run_with(store, writer, {id, qty});
    commit(writer);

    define_procedure("BIG_ITEMS", 4, {"N"}, {"ITEM_ID"}, big_items_body());
    // Quantities 50 and 500 are above 40 and 5 is not, which leaves ids 2 and 3.
    EXPECT_EQ(select("BIG_ITEMS", 40), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(select("BIG_ITEMS", 1000), (std::vector<int32_t>{}));
    EXPECT_EQ(select("BIG_ITEMS", 0), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(CatalogueProceduresTest, AProcedureChangedElsewhereOrPurgedIsLoadedAgain) {
    define_procedure("SCALE", 5, {"X"}, {"Y"}, times_body(2));
    EXPECT_EQ(call("SCALE", 10), 20);
    ProcedureBlock* first = META_find_procedure(context(), "SCALE", false);
    ASSERT_NE(first, nullptr);

    // Another attachment's ALTER: a new body, and the lock asked for.
    replace_procedure_row(5, "SCALE", times_body(3));
    // Calls the lock's blocking handler directly, in place of a real second attachment. The new
    // row is already committed by now, so the reload that follows finds the tripled body. The
    // handler only marks the block; the loading is left to the next lookup.
    META_procedure_existence_blocked(first);
    EXPECT_TRUE(first->flags & PRC_obsolete);
    EXPECT_EQ(call("SCALE", 10), 30) << "the new body";
    ProcedureBlock* second = META_find_procedure(context(), "SCALE", false);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->flags & PRC_obsolete);

    // Purged before DDL of this attachment: loaded again on next use.
    replace_procedure_row(5, "SCALE", times_body(4));
    // Succeeds because call() has freed its caller. The pointer in second must not be used after
    // this.
    EXPECT_TRUE(META_purge_cache(context(), second)) << "no request outside the cache uses it";
    EXPECT_EQ(call("SCALE", 10), 40);
}

TEST_F(CatalogueProceduresTest, ABodyWithBrokenBlrIsRefusedByNameAndOthersStillWork) {
    // The byte 250 sits where a statement is expected. Defining the procedure only writes rows, so
    // the error comes at the first lookup that has to load the body.
    define_procedure("BROKEN", 6, {"X"}, {"Y"}, Bytes{blr_version5, blr_begin, 250, blr_end, blr_eoc});
    define_procedure("DOUBLE_IT", 7, {"X"}, {"Y"}, times_body(2));
    EXPECT_EQ(error_of([&] { META_find_procedure(context(), "BROKEN", false); }), qel_invalid_blr);
    bool named = false;
    // Arguments are read as pairs of type and value, starting after the first pair, which holds
    // the error code. A zero type ends the list, and a value is treated as text only when its type
    // says string.
    for (int i = 2; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2)
        if (status()[i] == STATUS_ARG_STRING &&
            std::string(reinterpret_cast<const char*>(status()[i + 1])).find("BROKEN") != std::string::npos)
            named = true;
    EXPECT_TRUE(named) << "the error names the procedure";
    // Passing true returns the block without loading its body, which is why this lookup succeeds
    // where the one with false fails.
    ProcedureBlock* broken = META_find_procedure(context(), "BROKEN", true);
    ASSERT_NE(broken, nullptr) << "the block stays, not loaded";
    EXPECT_FALSE(broken->flags & PRC_scanned);
    EXPECT_EQ(error_of([&] { META_find_procedure(context(), "BROKEN", false); }), qel_invalid_blr)
        << "the next lookup tries again";
    EXPECT_EQ(call("DOUBLE_IT", 4), 8);
}

}  // namespace

namespace {

// The flag area grows at 32 outputs, not at 33: for these cases its size is 4 * (outputs / 32 + 1)
// bytes. So 31 outputs start at offset 4 and 32 start at offset 8.
TEST_F(CatalogueProceduresTest, TheOutputRecordOpensWithOneNullFlagWordPer32Outputs) {
    const struct {
        int outputs;
        uintptr_t first_offset;
    } cases[] = {{1, 4}, {31, 4}, {32, 8}, {33, 8}};
    uint16_t id = 20;
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // Each output takes two items, a long and its null short, and one more short closes the
        // message: 33 outputs make 67 items.
        Bytes blr = Bytes{blr_version5, blr_begin, blr_message, 1} + word_of(2 * c.outputs + 1);
        for (int i = 0; i < c.outputs; ++i) {
            names.push_back("O" + std::to_string(i));
            blr = blr + Bytes{blr_long, 0, blr_short, 0};
        }
        // The send has an empty body, which is enough because these procedures are loaded but
        // never called.
        blr = blr + Bytes{blr_short, 0, blr_send, 1, blr_begin, blr_end, blr_end, blr_eoc};
        const std::string name = "OUTS_" + std::to_string(c.outputs);
        define_procedure(name, id, {}, names, blr);
        ProcedureBlock* procedure = META_find_procedure(context(), name, false);
        ASSERT_NE(procedure, nullptr) << name;
        ASSERT_EQ(procedure->output_record->count, c.outputs);
        // In a record format the address field holds an offset from the start of the record, not a
        // pointer, hence the cast to an integer.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(procedure->output_record->fields[0].address), c.first_offset) << name;
        // Every output is a 4-byte long, so 33 outputs give 8 + 4 * 33 = 140 bytes.
        EXPECT_EQ(procedure->output_record->length, c.first_offset + 4u * static_cast<unsigned>(c.outputs)) << name;
        ++id;
    }
}

}  // namespace

namespace {

// SUM_TO(N) = N + SUM_TO(N - 1), 0 for N <= 0; with `endless` it never
// stops calling itself.
Bytes sum_to_body(bool endless) {
    // The inner call leaves its sum in item 0 of message 1, and the send then adds this level's N
    // to it. For N = 2 the inner call returns 1 and 1 + 2 gives 3. Item 1 is the null flag of the
    // output.
    const Bytes recurse = Bytes{blr_begin, blr_exec_proc} + name_of("SUM_TO") + word_of(1) +
                          Bytes{blr_subtract} + parameter_of(0, 0) + long_literal(1) + word_of(1) +
                          parameter_of(1, 0) + Bytes{blr_send, 1} +
                          assignment(Bytes{blr_add} + parameter_of(1, 0) + parameter_of(0, 0), parameter2_of(1, 0, 1)) +
                          Bytes{blr_end};
    const Bytes stop = Bytes{blr_send, 1} + assignment(long_literal(0), parameter2_of(1, 0, 1));
    Bytes body = Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0,
                       blr_message, 1, 2, 0, blr_long, 0, blr_short, 0, blr_receive, 0};
    // Without the test on N the argument just keeps falling below zero. With it, blr_if takes stop
    // as its first branch and recurse as its second.
    if (endless)
        body = body + recurse;
    else
        body = body + Bytes{blr_if, blr_leq} + parameter_of(0, 0) + long_literal(0) + stop + recurse;
    return body + Bytes{blr_end, blr_eoc};
}

TEST_F(CatalogueProceduresTest, AProcedureCallsItselfAndEndlessRecursionIsAnError) {
    define_procedure("SUM_TO", 30, {"N"}, {"TOTAL"}, sum_to_body(false));
    EXPECT_EQ(call("SUM_TO", 0), 0);
    // 10 + 9 + ... + 1 = 55, with the call for 0 ending the chain.
    EXPECT_EQ(call("SUM_TO", 10), 55);
    ProcedureBlock* procedure = META_find_procedure(context(), "SUM_TO", false);
    ASSERT_NE(procedure, nullptr);
    // The body names the procedure that is being loaded, so the load meets its own block half way.
    // Afterwards it must be marked as scanned and no longer as being loaded.
    EXPECT_TRUE(procedure->flags & PRC_scanned);
    EXPECT_FALSE(procedure->flags & PRC_being_loaded);
}

TEST_F(CatalogueProceduresTest, ARecursionWithoutEndStopsAtTheInstanceLimit) {
    define_procedure("SUM_TO", 31, {"N"}, {"TOTAL"}, sum_to_body(true));
    QEL_STATUS error = 0;
    EXPECT_NE(error = error_of([&] { call("SUM_TO", 3); }), 0);
    // Either limit may be the one that stops the recursion, so both codes are accepted.
    EXPECT_TRUE(error == qel_req_max_clones_exceeded || error == qel_req_depth_exceeded) << error;
}

}  // namespace

namespace {

// QUAD(X) = DOUBLE_IT(DOUBLE_IT(X)).
Bytes quad_body() {
    // Writes the result to item 0 of message 1. The second call reads that item as its argument
    // and then overwrites it: 3 becomes 6, then 12.
    auto double_into_output = [](const Bytes& argument) {
        return Bytes{blr_exec_proc} + name_of("DOUBLE_IT") + word_of(1) + argument + word_of(1) + parameter_of(1, 0);
    };
    // The closing assignment copies the output onto itself, which leaves the value as it is but
    // also sets its null flag in item 1.
    return Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0,
                 blr_message, 1, 2, 0, blr_long, 0, blr_short, 0, blr_receive, 0, blr_begin} +
           double_into_output(parameter_of(0, 0)) + double_into_output(parameter_of(1, 0)) + Bytes{blr_send, 1} +
           assignment(parameter_of(1, 0), parameter2_of(1, 0, 1)) + Bytes{blr_end, blr_end, blr_eoc};
}

TEST_F(CatalogueProceduresTest, APurgeFreesWhatOnlyTheCacheItselfUses) {
    define_procedure("DOUBLE_IT", 40, {"X"}, {"Y"}, times_body(2));
    define_procedure("QUAD", 41, {"X"}, {"Y"}, quad_body());
    EXPECT_EQ(call("QUAD", 3), 12);
    ProcedureBlock* quad = META_find_procedure(context(), "QUAD", false);
    ProcedureBlock* twice = META_find_procedure(context(), "DOUBLE_IT", false);
    ASSERT_NE(quad, nullptr);
    ASSERT_NE(twice, nullptr);
    // The caller made by call() is already freed and the two lookups add no use of their own;
    // otherwise the count would be higher.
    EXPECT_EQ(twice->use_count, 1) << "QUAD's body holds one use of it";

    // A request outside the cache holds QUAD: DOUBLE_IT is used from
    // outside through it.
    KEX_REQ* holder = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 1,
                                    0, blr_long, 0, blr_receive, 0, blr_begin, blr_exec_proc} +
                              name_of("QUAD") + word_of(1) + parameter_of(0, 0) + word_of(1) + parameter_of(1, 0) +
                              Bytes{blr_send, 1, blr_begin, blr_end, blr_end, blr_end, blr_eoc});
    // Starts as true so that the check for false proves the purge really returned a refusal.
    bool purged = true;
    EXPECT_EQ(error_of([&] { purged = META_purge_cache(context(), twice); }), 0);
    EXPECT_FALSE(purged);
    EXPECT_FALSE(quad->flags & PRC_obsolete) << "QUAD is kept for its caller";
    // The refused purge must leave this count at zero again.
    EXPECT_EQ(quad->internal_use_count, 0);

    // Once the holder is gone, a purge of QUAD also frees DOUBLE_IT, which
    // only QUAD's body used.
    requests_.pop_back();
    CMP_free_request(context(), holder);
    // After this neither quad nor twice may be followed, since both blocks go with the purge.
    EXPECT_EQ(error_of([&] { purged = META_purge_cache(context(), quad); }), 0);
    EXPECT_TRUE(purged);
    // Found without its definition, DOUBLE_IT is a fresh block that is not
    // scanned; the next use loads it.
    ProcedureBlock* fresh = META_find_procedure_by_id(context(), 40, true, 0, false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->flags & PRC_scanned);
    int32_t result = 0;
    // 5 becomes 10, then 20. Loading QUAD again also brings in the body of DOUBLE_IT, which its
    // own body calls.
    EXPECT_EQ(error_of([&] { result = call("QUAD", 5); }), 0);
    EXPECT_EQ(result, 20) << "both load again";
}

}  // namespace
