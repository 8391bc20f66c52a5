// record_changes_test.cpp: stores, modifies and erases through requests on
// relation T: triggers around them in order with OLD and NEW, a failing
// trigger or validation undoing the statement, the texts of those errors,
// counting, the clean-up of stored records, and a record changed by a
// trigger meanwhile fetched again before it is written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/requests/executor/executor.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/versions/version_data.h"
#include "tests/engine/requests/executor/record_changes_fixture.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::Blr;
using t::LogRow;
using t::TRow;
using t::operator+;

// Used by the second half of the last test, where the isolation decides the outcome. The other
// transactions here start with the defaults of world.start(). With no wait, a conflict is reported
// at once instead of blocking the test.
const std::vector<uint8_t> kReadCommitted{qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version,
                                          qel_tpb_nowait};

class RecordChanges : public t::RecordChangesTest {};

// Every argument is taken to be a pair of words, so index 0 is at words 2 and 3 and index 2 at
// words 6 and 7. The end of the vector is not looked for, so the caller must know that the
// argument exists. The text is copied, and the result outlives the next statement's status.
std::string text_argument(const QEL_STATUS* vector, int index) {
    // {1, code, kind, value, kind, value ...}: the index-th argument.
    const QEL_STATUS* argument = vector + 2 + 2 * index;
    // The value word is a pointer for strings alone. For another kind the marker makes the
    // comparison fail readably, where a cast would follow a number as an address.
    if (argument[0] != STATUS_ARG_STRING)
        return "(not a string)";
    return reinterpret_cast<const char*>(argument[1]);
}

TEST_F(RecordChanges, TriggersFireInOrderAroundEachChangeWithTheOldAndTheNewRecord) {
    auto lists = world.trigger_lists();
    // Kinds count from 1 and the lists from 0. Going by the expected rows, 1 and 2 surround a
    // store, 3 and 4 a modify, 5 and 6 an erase, the odd one running first.
    for (int kind = 1; kind <= 6; ++kind)
        world.bind_trigger(lists[static_cast<size_t>(kind - 1)], t::ChangesWorld::logging_trigger(kind),
                           ("LOG_" + std::to_string(kind)).c_str());
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .amount = 10}});
    world.modify_below(writer, 2, 5);
    world.erase_from(writer, 1);
    // The columns are kind, old ID, new ID, old AMOUNT and new AMOUNT. A store has no old record
    // and an erase no new one, so those columns are null. The modify adds 5 to the 10 stored,
    // which gives 15, and the erase then sees 15 as its old amount.
    const std::vector<LogRow> expected = {
        {1, std::nullopt, 1, std::nullopt, 10}, {2, std::nullopt, 1, std::nullopt, 10},
        {3, 1, 1, 10, 15},                      {4, 1, 1, 10, 15},
        {5, 1, std::nullopt, 15, std::nullopt}, {6, 1, std::nullopt, 15, std::nullopt},
    };
    EXPECT_EQ(world.log_rows(writer), expected);
    EXPECT_TRUE(world.rows(writer).empty());
    world.commit(writer);
}

TEST_F(RecordChanges, APreStoreTriggerChangesTheNewRecordBeforeItIsValidatedAndStored) {
    // Context 1 is the new record, so the assignment goes into the record about to be stored.
    world.bind_trigger(&world.t()->pre_store,
                       Blr{blr_version5, blr_begin} + t::blr_assign(t::blr_int(7), t::blr_fld(1, "CHECKED")) +
                           Blr{blr_end, blr_eoc},
                       "SET_CHECKED");
    TransactionRecord* writer = world.start();
    // A null CHECKED fails validation, as a later test shows. The store can succeed only if the
    // trigger has put 7 there before the check runs.
    world.store_rows(writer, {{.id = 1, .checked = std::nullopt}});
    EXPECT_EQ(world.rows(writer), (std::vector<TRow>{{.id = 1, .checked = 7}}));
    world.commit(writer);
}

TEST(RecordChangeTriggers, AFailingTriggerUndoesItsStatementAndReportsWhy) {
    // A post-store trigger logs, then leaves through label 5, which it does
    // not define; or fails converting a text into LOG's integer.
    const Blr leave = t::ChangesWorld::logging_trigger(2, Blr{blr_leave, 5});
    // Stores into LOG through context 2. The text 'abc' has no integer value, so the error arises
    // inside the trigger's own store and not from a leave.
    const Blr convert = Blr{blr_version5, blr_begin, blr_store, blr_relation} + t::blr_name("LOG") +
                        Blr{2} + t::blr_assign(t::blr_text("abc"), t::blr_fld(2, "KIND")) + Blr{blr_end, blr_eoc};
    struct Case {
        const char* name;
        Blr trigger;
        const char* message;  // the trigger's message 5 (null: none)
        // The vector's first words (its codes and numbers, up to a string);
        // what follows is the end or warnings (the trigger read OLD, which a
        // store does not have).
        std::vector<QEL_STATUS> expected;
    };
    // A leave gives qel_integ_fail with the label number, here 5. A message adds a second code:
    // the status code itself if the text names one, as 'not_valid' does, or else qel_random
    // followed by the text. A conversion error comes through under its own code.
    const Case cases[] = {
        {"leave without a label", leave, nullptr, {1, qel_integ_fail, STATUS_ARG_NUMBER, 5}},
        {"leave with a message", leave, "no such thing",
         {1, qel_integ_fail, STATUS_ARG_NUMBER, 5, STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING}},
        {"leave with a status name", leave, "not_valid",
         {1, qel_integ_fail, STATUS_ARG_NUMBER, 5, STATUS_ARG_CODE, qel_not_valid}},
        {"error inside the trigger", convert, nullptr, {1, qel_convert_error}},
    };
    // Static because the lambda below captures nothing and could not use an ordinary local. The
    // loop sets it anew for every case.
    static const char* g_message = nullptr;
    const TriggerServices services{nullptr, [](EngineContext*, std::string_view, int number, std::string* text) {
                                       // False means that there is no message for this number, and
                                       // the error then ends after the label number.
                                       if (!g_message || number != 5)
                                           return false;
                                       *text = g_message;
                                       return true;
                                   }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A world per case keeps the triggers and rows of one case out of the next.
        t::ChangesWorld w;
        g_message = c.message;
        META_install_trigger_services(&services);
        // This trigger succeeds and writes its LOG row before POST fails, so the empty log checked
        // below also covers work finished before the error.
        w.bind_trigger(&w.t()->pre_store, t::ChangesWorld::logging_trigger(1), "PRE");
        w.bind_trigger(&w.t()->post_store, c.trigger, "POST");
        TransactionRecord* writer = w.start();
        EXPECT_EQ(w.error_of([&] { w.store_rows(writer, {{.id = 1}}); }), c.expected[1]);
        // Copied before the row reads below run further requests. The copy ends where the expected
        // words end, so no string address is compared.
        const std::vector<QEL_STATUS> vector(w.status(), w.status() + c.expected.size());
        EXPECT_EQ(vector, c.expected);
        // Skipped where the expected words stop at a string kind, since the next word is then the
        // text's address, and for the conversion error, of which just the code is checked.
        if (c.expected.back() != STATUS_ARG_STRING && c.expected.size() > 2) {
            const QEL_STATUS next = w.status()[c.expected.size()];
            EXPECT_TRUE(next == 0 || next == STATUS_ARG_WARNING) << next;
        }
        if (c.message && c.expected.back() == STATUS_ARG_STRING) {
            // Argument 0 is the label number, 1 is qel_random and 2 is the message text.
            EXPECT_EQ(text_argument(w.status(), 2), c.message);
        }
        // Read in the same transaction, which stays usable: the failure takes back the statement
        // and not the transaction.
        EXPECT_TRUE(w.rows(writer).empty()) << "the store is undone";
        EXPECT_TRUE(w.log_rows(writer).empty()) << "so is what its triggers did";
        w.commit(writer);
    }
    // The install call names no world, and the services object is a local of this test, so it is
    // uninstalled before the test returns.
    META_install_trigger_services(nullptr);
}

TEST_F(RecordChanges, ATriggerWithoutACompiledRequestIsRefusedByName) {
    // Put into the list directly and not through bind_trigger, with a null in place of the
    // request. The insertion itself is accepted; the error comes when a store reaches the trigger.
    META_insert_trigger(context(), &world.t()->pre_store, world.t(), nullptr, "", "NOT_COMPILED", 0, 0);
    TransactionRecord* writer = world.start();
    EXPECT_EQ(world.error_of([&] { world.store_rows(writer, {{.id = 1}}); }), qel_wish_list);
    EXPECT_NE(text_argument(status(), 1).find("NOT_COMPILED"), std::string::npos);
    EXPECT_TRUE(world.rows(writer).empty());
    world.commit(writer);
}

TEST_F(RecordChanges, ValidationNamesTheFieldAndShowsTheValue) {
    struct Case {
        std::optional<int32_t> checked;
        const char* text;
    };
    // Zero is refused like -5, while the 3 stored first in every round passes. A null is refused
    // too and is shown as a marker text, having no value to print.
    for (const Case& c : {Case{std::nullopt, "*** null ***"}, Case{-5, "-5"}, Case{0, "0"}}) {
        SCOPED_TRACE(c.text);
        TransactionRecord* writer = world.start();
        world.store_rows(writer, {{.id = 1, .checked = 3}});
        EXPECT_EQ(world.error_of([&] { world.store_rows(writer, {{.id = 2, .checked = c.checked}}); }),
                  qel_not_valid);
        EXPECT_EQ(text_argument(status(), 0), "CHECKED");
        EXPECT_EQ(text_argument(status(), 1), c.text);
        // The row stored by the earlier statement survives. The rollback then clears it, so the
        // next case starts from an empty relation.
        EXPECT_EQ(world.rows(writer), (std::vector<TRow>{{.id = 1, .checked = 3}}));
        world.rollback(writer);
    }
}

TEST_F(RecordChanges, ChangesAreCountedPerKindAndAPostTriggerFailureTakesTheCountBack) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .amount = 1}, {.id = 2, .amount = 2}, {.id = 3, .amount = 3}});
    const AttachmentRecord* attachment = context()->attachment;
    EXPECT_EQ(REC_operation_count(attachment, kRecCountInsert, t::kChangesT), 3);

    // All three IDs are below 10, so three updates are counted and the amounts become 2, 3 and 4.
    world.modify_below(writer, 10, 1);
    EXPECT_EQ(REC_operation_count(attachment, kRecCountUpdate, t::kChangesT), 3);

    // Bound after the successful modify, so it affects just the next one. It runs once the record
    // has been changed, which means there is a change to undo and a count to take back.
    world.bind_trigger(&world.t()->post_modify, Blr{blr_version5, blr_leave, 9, blr_eoc}, "REFUSE");
    EXPECT_EQ(world.error_of([&] { world.modify_below(writer, 2, 1); }), qel_integ_fail);
    EXPECT_EQ(REC_operation_count(attachment, kRecCountUpdate, t::kChangesT), 3) << "the failed modify is taken back";
    EXPECT_EQ(world.last_request()->run_time.records_updated, 0) << "the request's counters stay as they were";
    // The first record had 1 and got 1 from the first modify. A 3 here would mean that the failed
    // modify had stayed.
    EXPECT_EQ(world.rows(writer)[0].amount, 2) << "and undone";
    world.commit(writer);
}

TEST_F(RecordChanges, RequestCountersCountEachKindSinceTheStart) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1}, {.id = 2}, {.id = 3}, {.id = 4}});
    // The loop modifies every record and then erases the one with ID 4 in the same pass. The first
    // blr_end after the erase stands for the absent else branch, and the second closes the loop's
    // block.
    KEX_REQ* request = world.compile(Blr{blr_version5, blr_begin, blr_for} + t::blr_over("T", 0) +
                                     Blr{blr_begin, blr_modify, 0, 1} +
                                     t::blr_assign(t::blr_int(5), t::blr_fld(1, "AMOUNT")) +
                                     Blr{blr_if, blr_eql} + t::blr_fld(0, "ID") + t::blr_int(4) + Blr{blr_erase, 0} +
                                     Blr{blr_end, blr_end} + Blr{blr_end, blr_eoc});
    EXE_start(context(), request, writer);
    // The record with ID 4 counts as both updated and deleted, giving 4 and 1. The four stores ran
    // in another request and leave this one's insert count at 0.
    EXPECT_EQ(request->run_time.records_updated, 4);
    EXPECT_EQ(request->run_time.records_deleted, 1);
    EXPECT_EQ(request->run_time.records_inserted, 0);
    world.commit(writer);
}

TEST_F(RecordChanges, StoredRecordsHaveZerosBehindShortTextsAndInNullFields) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .name = "a long name here", .amount = 12345}});
    world.modify_below(writer, 2, 0);  // NAME becomes the shorter 'changed'
    RecordAccess access;
    access.relation = world.t();
    ASSERT_TRUE(REC_next(context(), &access, 0, writer, world.db()->permanent_pool, 0));
    // NAME starts at byte 8 of the record, with a two-byte count followed by the characters.
    const uint8_t* name = access.record->data() + 8;
    uint16_t length = 0;
    std::memcpy(&length, name, 2);
    ASSERT_EQ(length, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 2), 7), "changed");
    // The field takes 22 bytes, count included. The first name had 16 characters, so without the
    // clean-up its last nine could remain behind the seven of 'changed'.
    for (int i = 2 + 7; i < 22; ++i)
        EXPECT_EQ(name[i], 0) << "byte " << i << " of NAME";
    BlockPool::release(access.record);
    world.commit(writer);
}

TEST_F(RecordChanges, AModifiedRecordOfAnOlderFormatIsRebuiltInTheCurrentOne) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .name = "old", .amount = 5}});
    // Builds the default value as a literal node by hand. The extra 4 bytes hold the integer right
    // behind the descriptor, which points at them, so the value lives as long as the node.
    TreeNode* seven = BLRP_make_node_with_room(context(), sizeof(ValueDescriptor) + 4);
    seven->kind = node_literal;
    auto* held = seven->descriptor();
    auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
    const int32_t value = 7;
    std::memcpy(bytes, &value, 4);
    *held = CONV_describe(DT_INTEGER, 4, bytes);
    // Added after the store, so the row on hand still has the old format when the modify reads it.
    world.add_extra_field(seven);
    world.modify_below(writer, 2, 1);
    RecordAccess access;
    access.relation = world.t();
    ASSERT_TRUE(REC_next(context(), &access, 0, writer, world.db()->permanent_pool, 0));
    ASSERT_EQ(access.record->format->version, 2);
    int32_t extra = 0, amount = 0;
    std::memcpy(&extra, access.record->data() + 40, 4);
    std::memcpy(&amount, access.record->data() + 32, 4);
    EXPECT_EQ(extra, 7) << "the field the old format lacked takes its default";
    EXPECT_EQ(amount, 6);
    // A set bit in the flags at the start of the record marks a null field. Bit 4 belongs to the
    // added fifth field and must be clear for its 7 to count as a value.
    EXPECT_FALSE(access.record->data()[0] & 0x10);
    BlockPool::release(access.record);
    EXPECT_EQ(world.rows(writer), (std::vector<TRow>{{.id = 1, .name = "changed", .amount = 6}}));
    world.commit(writer);
}

TEST(RecordCleanup, NullFieldsAndTheTailsOfVaryingTextsAreZeroed) {
    ValueDescriptor fields[3];
    // The addresses in a format's descriptors are offsets into the record: the integer is at 4 to
    // 7, the varying text at 8 to 17 with its count, and the fixed text at 18 to 21.
    fields[0] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(4));
    fields[1] = CONV_describe_text(DT_VARCHAR, CS_ASCII, 10, reinterpret_cast<char*>(8));
    fields[2] = CONV_describe_text(DT_CHAR, CS_ASCII, 4, reinterpret_cast<char*>(18));
    RecordFormat format{22, 3, 1, fields};
    alignas(8) uint8_t storage[kRecBufferOverhead + 22];
    struct Case {
        uint8_t nulls;
        uint16_t length;  // of the varying text
        std::vector<uint8_t> expected;
    };
    // A nonzero filler makes both a missed byte and a byte zeroed by mistake visible, the gap
    // before the integer included.
    const std::vector<uint8_t> filled(22, 0xAB);
    auto image = [&](uint8_t nulls, uint16_t length) {
        std::vector<uint8_t> bytes = filled;
        bytes[0] = nulls;
        std::memcpy(&bytes[8], &length, 2);
        return bytes;
    };
    auto zero = [](std::vector<uint8_t> bytes, size_t from, size_t to) {
        std::fill(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to), 0);
        return bytes;
    };
    // With a count of 3, the kept text ends at 8 + 2 + 3 = 13, so 13 to 17 are cleared. Nulls 0x6
    // sets bits 1 and 2, the two text fields, and clears 8 to 21 with the count. A count of 200
    // would end at 210, past the field's end at 18, so there is no tail to clear.
    const Case cases[] = {
        {0x0, 3, zero(image(0x0, 3), 13, 18)},       // 2 count bytes + 3 kept
        {0x0, 8, image(0x0, 8)},                     // fills the field
        {0x0, 0, zero(image(0x0, 0), 10, 18)},       // empty
        {0x1, 3, zero(zero(image(0x1, 3), 4, 8), 13, 18)},  // null integer zeroed
        {0x6, 3, zero(image(0x6, 3), 8, 22)},        // null text fields zeroed whole
        {0x0, 200, image(0x0, 200)},                 // a count beyond the field: nothing past it touched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nulls " << int{c.nulls} << " length " << c.length);
        // Built anew in the same aligned storage for every case. It does not come from a pool, so
        // nothing is released.
        auto* record = new (storage) RecordBuffer();
        record->format = &format;
        record->capacity = 22;
        const std::vector<uint8_t> before = image(c.nulls, c.length);
        std::memcpy(record->data(), before.data(), 22);
        RecordAccess access;
        access.record = record;
        EXE_cleanup_record(nullptr, &access);
        EXPECT_EQ(std::vector<uint8_t>(record->data(), record->data() + 22), c.expected);
    }
}

TEST_F(RecordChanges, ARecordATriggerChangedMeanwhileIsFetchedAgainBeforeItIsModified) {
    // Pre-modify: unless the new NAME is 'inner', the trigger itself
    // modifies the same record (AMOUNT 777, NAME 'inner').
    const Blr inner = Blr{blr_version5, blr_begin, blr_if, blr_neq} + t::blr_fld(1, "NAME") + t::blr_text("inner") +
                      Blr{blr_for} + t::blr_over("T", 2, Blr{blr_eql} + t::blr_fld(2, "ID") + t::blr_fld(1, "ID")) +
                      Blr{blr_modify, 2, 3, blr_begin} + t::blr_assign(t::blr_int(777), t::blr_fld(3, "AMOUNT")) +
                      t::blr_assign(t::blr_text("inner"), t::blr_fld(3, "NAME")) + Blr{blr_end, blr_end} +
                      Blr{blr_end, blr_eoc};
    // The trigger's own modify fires this trigger again. NAME is 'inner' by then, the condition is
    // false, and the recursion ends after one level.
    world.bind_trigger(&world.t()->pre_modify, inner, "INNER");
    // Committed first, so both halves below start from the same stored record with AMOUNT 10.
    TransactionRecord* creator = world.start();
    world.store_rows(creator, {{.id = 1, .amount = 10}});
    world.commit(creator);

    // A snapshot transaction: the record is fetched again and the outer
    // change is written over the trigger's.
    TransactionRecord* writer = world.start();
    world.modify_below(writer, 2, 5);
    // The outer change was worked out from the record as first read: 10 + 5 = 15, and not 777 + 5
    // = 782. Its NAME likewise replaces 'inner'.
    EXPECT_EQ(world.rows(writer), (std::vector<TRow>{{.id = 1, .name = "changed", .amount = 15}}));
    world.rollback(writer);

    // Read committed: the version fetched again is not the one read, which
    // is an update conflict.
    TransactionRecord* committed_reader = world.start(kReadCommitted);
    EXPECT_EQ(world.error_of([&] { world.modify_below(committed_reader, 2, 5); }), qel_deadlock);
    // The conflict is the second code, at word 3, behind qel_deadlock at word 1 and the kind at
    // word 2.
    EXPECT_EQ(status()[3], qel_update_conflict);
    // AMOUNT is 10 and not 777: undoing the failed statement also takes back the modify its
    // trigger had made.
    EXPECT_EQ(world.rows(committed_reader), (std::vector<TRow>{{.id = 1, .amount = 10}}));
    world.rollback(committed_reader);
}

}  // namespace
