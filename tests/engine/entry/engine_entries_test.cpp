// engine_entries_test.cpp: the engine's row of the entry table, and a
// database's life through that table alone: create, a BLR request that
// stores rows in a catalogue relation, commit, detach, attach and read
// back; and a child killed in the middle of that work, after which every
// commit it reported is there.
#include "engine/entry/engine_entries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "tests/engine/entry/attach/attach_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/support/child_process.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::Dpb;
using test::operator+;

TEST(EngineEntries, EverySlotHasItsNameAndOnlyTheUnservedOnesLackARoutine) {
    const std::set<uint16_t> unserved = {6, 11, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47};
    const EngineEntry* table = ENG_entry_table();
    for (uint16_t slot = 0; slot < kEngineEntrySlots; ++slot) {
        EXPECT_EQ(static_cast<uint16_t>(table[slot].slot), slot);
        EXPECT_EQ(table[slot].routine == nullptr, unserved.count(slot) == 1) << table[slot].name;
    }
    EXPECT_STREQ(table[0].name, "vtd_attach_database");
    EXPECT_STREQ(table[35].name, "qel_transact_request");
    EXPECT_STREQ(table[53].name, "vtd_cancel_operation");
    EXPECT_EQ(ENG_routine_of<EngineSlot::vtd_detach_database>(), &ENG_detach_database);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(ENG_unavailable(status), qel_unavailable);
    EXPECT_EQ(status[1], qel_unavailable);
    EXPECT_EQ(ENG_unavailable(nullptr), qel_unavailable);
}

// The calls of a client, each through the table.
class ThroughTheTable : public test::AttachTest {
protected:
    static constexpr const char* kMark = "KO_ROWS";

    // Stores one RDB$TYPES row {RDB$FIELD_NAME kMark, RDB$TYPE message 0}.
    static Bytes store_blr() {
        return Bytes{blr_version5, blr_begin, blr_message, 0, 1,         0,
                     blr_long,     0,         blr_receive, 0, blr_store, blr_relation} +
               test::name_bytes("RDB$TYPES") + Bytes{0, blr_begin, blr_assignment} + text_literal(kMark) +
               Bytes{blr_field, 0} + test::name_bytes("RDB$FIELD_NAME") +
               Bytes{blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} + test::name_bytes("RDB$TYPE") +
               Bytes{blr_end, blr_end, blr_eoc};
    }
    // Sends the count of the marked rows as message 0.
    static Bytes count_blr() {
        return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                     blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
               test::name_bytes("RDB$TYPES") + Bytes{0, blr_boolean, blr_eql, blr_field, 0} +
               test::name_bytes("RDB$FIELD_NAME") + text_literal(kMark) +
               Bytes{blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
    }
    static Bytes text_literal(std::string_view text) {
        return Bytes{blr_literal, blr_text2, 3, 0} + test::word_bytes(static_cast<int>(text.size())) +
               Bytes(text.begin(), text.end());
    }

    QEL_STATUS create_through(const std::string& name, EngineHandle* db) {
        const std::string full = path(name);
        const Dpb dpb = Dpb().sysdba();
        return ENG_routine_of<EngineSlot::vtd_create_database>()(
            status(), 0, full.c_str(), db, static_cast<uint16_t>(dpb.bytes().size()), dpb.bytes().data(), 0, nullptr);
    }
    QEL_STATUS attach_through(const std::string& name, EngineHandle* db) {
        const std::string full = path(name);
        const Dpb dpb = Dpb().sysdba();
        return ENG_routine_of<EngineSlot::vtd_attach_database>()(
            status(), 0, full.c_str(), db, static_cast<uint16_t>(dpb.bytes().size()), dpb.bytes().data(), nullptr);
    }
    QEL_STATUS start(EngineHandle* db, EngineHandle* transaction) {
        return ENG_routine_of<EngineSlot::vtd_start_transaction>()(status(), transaction, 1, db, 0, nullptr);
    }
    QEL_STATUS compile(EngineHandle db, EngineHandle* request, const Bytes& blr) {
        return ENG_routine_of<EngineSlot::vtd_compile_request>()(status(), db, request,
                                                                 static_cast<uint16_t>(blr.size()), blr.data());
    }
    // Stores one row of value through a run of the store request.
    QEL_STATUS store(EngineHandle request, EngineHandle transaction, int32_t value) {
        return ENG_routine_of<EngineSlot::vtd_start_and_send>()(status(), request, transaction, 0, sizeof(value),
                                                                &value, 0);
    }
    QEL_STATUS commit(EngineHandle* transaction) {
        return ENG_routine_of<EngineSlot::vtd_commit_transaction>()(status(), transaction);
    }
    QEL_STATUS release(EngineHandle* request) {
        return ENG_routine_of<EngineSlot::vtd_release_request>()(status(), request);
    }
    QEL_STATUS detach_through(EngineHandle* db) {
        return ENG_routine_of<EngineSlot::vtd_detach_database>()(status(), db);
    }
    // The marked rows a new transaction sees.
    int32_t count_rows(EngineHandle db) {
        EngineHandle request = 0, transaction = 0;
        int32_t value = -1;
        EXPECT_EQ(compile(db, &request, count_blr()), 0) << status_text();
        EXPECT_EQ(start(&db, &transaction), 0) << status_text();
        EXPECT_EQ(ENG_routine_of<EngineSlot::vtd_start_request>()(status(), request, transaction, 0), 0)
            << status_text();
        EXPECT_EQ(ENG_routine_of<EngineSlot::vtd_receive>()(status(), request, 0, sizeof(value), &value, 0), 0)
            << status_text();
        EXPECT_EQ(release(&request), 0);
        EXPECT_EQ(commit(&transaction), 0);
        return value;
    }
};

TEST_F(ThroughTheTable, StoredRowsSurviveADetachAndAreReadBack) {
    EngineHandle db = 0, transaction = 0, request = 0;
    ASSERT_EQ(create_through("e2e.kdb", &db), 0) << status_text();
    ASSERT_EQ(start(&db, &transaction), 0) << status_text();
    ASSERT_EQ(compile(db, &request, store_blr()), 0) << status_text();
    for (int32_t value = 1; value <= 5; ++value)
        ASSERT_EQ(store(request, transaction, value), 0) << status_text();
    ASSERT_EQ(release(&request), 0);
    ASSERT_EQ(commit(&transaction), 0) << status_text();
    ASSERT_EQ(detach_through(&db), 0) << status_text();
    EXPECT_EQ(ENG_first_database(), nullptr);

    ASSERT_EQ(attach_through("e2e.kdb", &db), 0) << status_text();
    EXPECT_EQ(count_rows(db), 5);
    EXPECT_EQ(detach_through(&db), 0);
}

TEST_F(ThroughTheTable, AnAutocommitTransactionCommitsEachChangeAsItGoes) {
    EngineHandle db = 0, transaction = 0, request = 0;
    ASSERT_EQ(create_through("e2e.kdb", &db), 0) << status_text();
    const uint8_t tpb[] = {3, 16};  // version 3, autocommit
    ASSERT_EQ(ENG_routine_of<EngineSlot::vtd_start_transaction>()(status(), &transaction, 1, &db, sizeof tpb, tpb), 0)
        << status_text();
    ASSERT_EQ(compile(db, &request, store_blr()), 0) << status_text();
    ASSERT_EQ(store(request, transaction, 1), 0) << status_text();
    // Another transaction sees the row while the writer is still open...
    EXPECT_EQ(count_rows(db), 1);
    // ...and the writer's rollback no longer takes it away.
    ASSERT_EQ(ENG_routine_of<EngineSlot::vtd_rollback_transaction>()(status(), &transaction), 0) << status_text();
    EXPECT_EQ(count_rows(db), 1);
    ASSERT_EQ(release(&request), 0);
    ASSERT_EQ(detach_through(&db), 0) << status_text();
}

// The child: stores one row per transaction and reports each commit.
TEST_F(ThroughTheTable, DISABLED_Writer) {
    if (!test::child_open_pipes())
        GTEST_SKIP();
    EngineHandle db = 0, request = 0;
    if (attach_through("e2e.kdb", &db) || compile(db, &request, store_blr())) {
        test::child_reply("failed " + std::to_string(status()[1]));
        return;
    }
    test::child_reply("ready");
    for (int32_t value = 1;; ++value) {
        EngineHandle transaction = 0;
        if (start(&db, &transaction) || store(request, transaction, value) || commit(&transaction)) {
            test::child_reply("failed " + std::to_string(status()[1]));
            return;
        }
        test::child_reply("committed " + std::to_string(value));
    }
}

TEST_F(ThroughTheTable, AKilledWriterLeavesEveryReportedCommit) {
    EngineHandle db = 0;
    ASSERT_EQ(create_through("e2e.kdb", &db), 0) << status_text();
    ASSERT_EQ(detach_through(&db), 0) << status_text();
    int32_t before = 0;  // rows of the rounds before
    for (int round = 0; round < 3; ++round) {
        test::ChildProcess child("ThroughTheTable.DISABLED_Writer", {{"KO_ATTACH_ROOT", root()}});
        ASSERT_EQ(child.read_line(), "ready");
        long long reported = 0;
        // A few commits in, then the kill lands somewhere in the next one.
        for (int i = 0; i < 3 + round * 2; ++i) {
            const std::string line = child.read_line();
            ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
            reported = test::ChildProcess::number(line, "committed");
        }
        const int wait_status = child.kill_now();
        EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
        // The writer runs ahead of the reader: the commits it reported
        // before the kill and not yet read are still in the pipe.
        for (std::string line = child.read_line(1000); !line.empty(); line = child.read_line(1000))
            if (line.rfind("committed ", 0) == 0)
                reported = test::ChildProcess::number(line, "committed");

        ASSERT_EQ(attach_through("e2e.kdb", &db), 0) << status_text();
        const int32_t rows = count_rows(db);
        ASSERT_EQ(detach_through(&db), 0) << status_text();
        // Every reported commit is there; at most the one in flight more.
        EXPECT_GE(rows - before, reported) << "round " << round;
        EXPECT_LE(rows - before, reported + 1) << "round " << round;
        before = rows;
    }
}

}  // namespace
}  // namespace Kolvane
