// garbage_collector_test.cpp: when garbage goes (back versions, deleted
// records) and the blobs that go with it, the collector thread, and the
// sweep.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/garbage_collector.h"
#include "engine/storage/changes/sweep.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/versions/record_sweep.h"
#include "tests/engine/storage/blobs/blob_fixture.h"

using namespace Kolvane;
using Kolvane::test::blob_bytes;
using Kolvane::test::BlobHarness;

namespace {

const std::vector<uint8_t> kSnapshot{qel_tpb_version3, qel_tpb_concurrency};

// A record with one blob of its own, committed -> its number; *blob the id.
int32_t committed_record(BlobHarness& h, int32_t key, uint32_t seed, BlobId* blob, BlobId* shared = nullptr) {
    TransactionRecord* t = h.start();
    BlobId ids[2];
    const int32_t number = h.store_with_blobs(t, key, h.make_blob(t, {blob_bytes(3000, seed)}),
                                              shared ? h.make_blob(t, {blob_bytes(2500, seed + 100)}) : BlobId{}, ids);
    h.commit(t);
    *blob = ids[0];
    if (shared)
        *shared = ids[1];
    return number;
}

// Replaces the record's first blob by a new one, keeping the second.
BlobId replace_first_blob(BlobHarness& h, TransactionRecord* t, int32_t number, int32_t key, uint32_t seed) {
    const std::vector<BlobId> old = h.ids_of(t, number);
    const BlobId fresh = BLOB_store(h.context_of(t), t, h.make_blob(t, {blob_bytes(1200, seed)}), h.relation());
    h.modify(t, number, h.image(key, fresh, old[1]));
    return fresh;
}

int32_t header_oldest(BlobHarness& h) {
    PageGuard guard(h.context(), 0);
    const auto* header = reinterpret_cast<const HeaderPage*>(guard.fetch(kPcacheLevelRead, PT_HEADER));
    const int32_t oldest = header->oldest_interesting;
    guard.release();
    return oldest;
}

}  // namespace

TEST(GarbageCollection, ABackVersionStaysWhileAnOlderSnapshotRunsAndGoesAfterIt) {
    BlobHarness h;
    BlobId first, shared;
    const int32_t number = committed_record(h, 1, 1, &first, &shared);
    TransactionRecord* old_snapshot = h.start(kSnapshot, true);
    TransactionRecord* changer = h.start();
    const BlobId second = replace_first_blob(h, changer, number, 1, 2);
    h.commit(changer);

    // A reader now meets the back version, which the old snapshot still sees.
    EXPECT_TRUE(h.read_fresh(number));
    EXPECT_EQ(h.chain(number).size(), 2u);
    EXPECT_EQ(h.ids_of(old_snapshot, number)[0], first);
    EXPECT_TRUE(h.blob_exists(first));

    h.commit(old_snapshot);
    EXPECT_TRUE(h.read_fresh(number));  // purges as it reads
    EXPECT_EQ(h.chain(number).size(), 1u);
    EXPECT_FALSE(h.blob_exists(first));  // only the going version had it
    EXPECT_TRUE(h.blob_exists(second));
    EXPECT_TRUE(h.blob_exists(shared));  // the staying version has it too
    TransactionRecord* reader = h.start();
    EXPECT_EQ(h.read_blob(reader, shared), blob_bytes(2500, 101));
    EXPECT_EQ(h.read_blob(reader, second), blob_bytes(1200, 2));
    h.commit(reader);
    h.expect_pages_sound();
}

TEST(GarbageCollection, ADeletedRecordIsExpungedOnlyAfterTheLastSnapshotThatSawIt) {
    BlobHarness h;
    BlobId blob, shared;
    const int32_t number = committed_record(h, 1, 3, &blob, &shared);
    TransactionRecord* old_snapshot = h.start(kSnapshot, true);
    TransactionRecord* eraser = h.start();
    h.erase(eraser, number);
    h.commit(eraser);

    EXPECT_FALSE(h.read_fresh(number).has_value());
    EXPECT_EQ(h.chain(number).size(), 2u);  // the stub and the version the snapshot sees
    EXPECT_TRUE(h.read(old_snapshot, number));
    EXPECT_TRUE(h.blob_exists(blob));

    h.commit(old_snapshot);
    TransactionRecord* reader = h.start();
    RecordAccess scan;
    scan.relation = h.relation();
    EXPECT_FALSE(REC_next(h.context(), &scan, 0, reader, h.db()->permanent_pool, 0));
    if (scan.record)
        BlockPool::release(scan.record);
    h.commit(reader);
    EXPECT_TRUE(h.chain(number).empty());
    EXPECT_FALSE(h.blob_exists(blob));
    EXPECT_FALSE(h.blob_exists(shared));
    h.expect_pages_sound();
}

TEST(GarbageCollection, BlobsOfBackedOutAndUndoneVersionsGoAndSharedOnesStay) {
    BlobHarness h;
    BlobId first, shared;
    const int32_t number = committed_record(h, 1, 5, &first, &shared);

    // A rolled-back change: its new blob goes, the shared and the old stay.
    TransactionRecord* t = h.start();
    const BlobId rolled = replace_first_blob(h, t, number, 1, 6);
    h.rollback(t);
    EXPECT_FALSE(h.blob_exists(rolled));
    EXPECT_TRUE(h.blob_exists(first));
    EXPECT_TRUE(h.blob_exists(shared));

    // A change made twice in one transaction: the middle version's blob
    // goes at once, the last one stays after the commit.
    TransactionRecord* u = h.start();
    const BlobId middle = replace_first_blob(h, u, number, 1, 7);
    const BlobId last = replace_first_blob(h, u, number, 1, 8);
    EXPECT_FALSE(h.blob_exists(middle));
    h.commit(u);
    EXPECT_TRUE(h.read_fresh(number));
    EXPECT_TRUE(h.blob_exists(last));
    EXPECT_FALSE(h.blob_exists(first));
    EXPECT_TRUE(h.blob_exists(shared));

    // A statement that fails undoes its change and the blob it stored.
    TransactionRecord* v = h.start();
    BlobId undone;
    {
        Kolvane::test::Statement statement(h.context(), v);
        undone = BLOB_store(h.context(), v, h.make_blob(v, {blob_bytes(900, 9)}), h.relation());
        h.raw_modify(v, number, h.image(1, undone, shared));
        statement.fail();
    }
    EXPECT_FALSE(h.blob_exists(undone));
    EXPECT_TRUE(h.blob_exists(last));
    h.commit(v);
    h.expect_pages_sound();
}

TEST(GarbageCollector, TheThreadCollectsNotedPagesAndStopsWithTheDatabase) {
    BlobHarness h;
    std::vector<int32_t> numbers;
    std::vector<BlobId> olds;
    for (int32_t key = 0; key < 6; ++key) {
        BlobId blob;
        numbers.push_back(committed_record(h, key, 20 + static_cast<uint32_t>(key), &blob));
        olds.push_back(blob);
    }
    REC_start_garbage_collector(h.context());
    ASSERT_TRUE(h.db()->flags & DBB_gc_running);
    EXPECT_TRUE(h.context()->attachment->flags & ATT_notify_gc);

    TransactionRecord* changer = h.start();
    for (size_t i = 0; i < numbers.size(); ++i)
        replace_first_blob(h, changer, numbers[i], static_cast<int32_t>(i), 40 + static_cast<uint32_t>(i));
    h.commit(changer);
    // Readers of this attachment note the garbage for the collector.
    for (int32_t number : numbers)
        EXPECT_TRUE(h.read_fresh(number));
    EXPECT_FALSE(h.context()->attachment->flags & ATT_gc_self);

    // The collector gets the engine while this thread waits outside it.
    bool collected = false;
    for (int round = 0; round < 2000 && !collected; ++round) {
        {
            EngineLeaveGuard leave;
            THR_sleep_ms(5);
        }
        collected = !h.relation()->garbage;
        for (int32_t number : numbers)
            collected = collected && h.chain(number).size() == 1;
    }
    EXPECT_TRUE(collected);
    for (const BlobId& old : olds)
        EXPECT_FALSE(h.blob_exists(old));

    REC_stop_garbage_collector(h.context());
    EXPECT_FALSE(h.db()->flags & (DBB_gc_running | DBB_gc_active | DBB_gc_pending));
    EXPECT_FALSE(h.context()->attachment->flags & ATT_notify_gc);
    h.expect_pages_sound();
}

// A record whose newest version a transaction that died left behind (its
// state dead, found so at the next first attachment), with a blob of its
// own -> that blob; *dead the dead transaction's number.
BlobId leave_dead_version(BlobHarness& h, int32_t number, int32_t* dead) {
    TransactionRecord* d = h.start();
    *dead = d->number;
    const BlobId blob = replace_first_blob(h, d, number, 1, 77);
    h.h.vanish(d);
    TRN_cleanup_dead(h.context());
    return blob;
}

TEST(Sweep, RaisesTheOldestTransactionUpToTheFirstLimboTransactionAtMost) {
    BlobHarness h;
    BlobId blob;
    const int32_t number = committed_record(h, 1, 1, &blob);
    int32_t dead = 0;
    const BlobId dead_blob = leave_dead_version(h, number, &dead);
    // A transaction prepared by a process that went: in limbo.
    TransactionRecord* limbo = h.start();
    TRN_prepare(h.context(), limbo, 0, nullptr);
    const int32_t limbo_number = limbo->number;
    h.h.vanish(limbo);
    for (int i = 0; i < 3; ++i)
        h.commit(h.start());
    ASSERT_LT(header_oldest(h), dead);

    EXPECT_TRUE(TRN_sweep(h.context(), nullptr));
    EXPECT_EQ(header_oldest(h), limbo_number);
    EXPECT_EQ(h.chain(number).size(), 1u);  // the dead version backed out
    EXPECT_FALSE(h.blob_exists(dead_blob));
    EXPECT_TRUE(h.blob_exists(blob));
    EXPECT_FALSE(h.db()->flags & DBB_sweep_running);
    h.expect_pages_sound();
}

TEST(Sweep, AnInterruptedSweepReportsTheErrorAndLeavesTheOldestTransaction) {
    BlobHarness h;
    BlobId blob;
    const int32_t number = committed_record(h, 1, 1, &blob);
    int32_t dead = 0;
    const BlobId dead_blob = leave_dead_version(h, number, &dead);
    h.commit(h.start());
    const int32_t before = header_oldest(h);
    ASSERT_LT(before, dead);

    EngineServices cancel{};
    cancel.reschedule_point = [](EngineContext*, int16_t, bool raise) -> bool {
        if (raise)
            ERRS_post_error(qel_cancelled);
        return true;
    };
    ENGSVC_install(&cancel);
    auto restore = make_scope_guard([] { ENGSVC_install(nullptr); });
    h.context()->quantum = 1;
    EXPECT_EQ(h.error_of([&] { TRN_sweep(h.context(), nullptr); }), qel_cancelled);
    ENGSVC_install(nullptr);
    EXPECT_EQ(header_oldest(h), before);
    EXPECT_FALSE(h.db()->flags & DBB_sweep_running);

    // The lock and the flag are free again: the next sweep runs to its end.
    h.context()->quantum = 100;
    EXPECT_TRUE(TRN_sweep(h.context(), nullptr));
    EXPECT_GT(header_oldest(h), dead);
    EXPECT_FALSE(h.blob_exists(dead_blob));
}

namespace {

std::atomic<int> sweep_attaches{0};
std::string swept_name;  // set by the sweep thread before it counts

void record_sweep_attach(const char* file_name) {
    swept_name = file_name;
    sweep_attaches.fetch_add(1);
}

}  // namespace

TEST(Sweep, TheSweepThreadHandsTheDatabaseToTheInstalledAttach) {
    BlobHarness h;
    TRN_install_sweep_attach(record_sweep_attach);
    auto restore = make_scope_guard([] { TRN_install_sweep_attach(nullptr); });
    h.db()->flags |= DBB_sweep_running;
    EXPECT_FALSE(TRN_start_sweep_thread(h.context(), h.db()));
    h.db()->flags &= ~DBB_sweep_running;
    ASSERT_TRUE(TRN_start_sweep_thread(h.context(), h.db()));
    for (int round = 0; round < 2000 && !sweep_attaches.load(); ++round) {
        EngineLeaveGuard leave;
        THR_sleep_ms(5);
    }
    EXPECT_EQ(sweep_attaches.load(), 1);
    EXPECT_EQ(swept_name, std::string(h.db()->file_name->text()));
}

namespace {

std::atomic<int> sweep_starts{0};
DatabaseRecord* sweep_started_for = nullptr;

bool record_sweep_start(EngineContext*, DatabaseRecord* database) {
    sweep_started_for = database;
    sweep_starts.fetch_add(1);
    return true;
}

// A dead transaction keeps the oldest interesting number down while
// committed ones raise the oldest snapshot above it by `gap`.
void leave_gap(BlobHarness& h, int gap) {
    h.h.vanish(h.start());
    TRN_cleanup_dead(h.context());
    for (int i = 0; i < gap; ++i)
        h.commit(h.start());
}

}  // namespace

TEST(Sweep, AStartThatFindsASweepDueCallsTheInstalledStarter) {
    struct Case {
        int32_t interval;
        int gap;         // commits after the transaction left behind
        bool installed;  // a starter installed
        bool starts;
    };
    for (const Case& c : {Case{4, 8, true, true}, Case{0, 8, true, false}, Case{20000, 8, true, false},
                          Case{4, 8, false, false}}) {
        SCOPED_TRACE(testing::Message() << "interval " << c.interval << " installed " << c.installed);
        BlobHarness h;
        TRN_set_sweep_starter(c.installed ? record_sweep_start : nullptr);
        auto restore = make_scope_guard([] { TRN_set_sweep_starter(nullptr); });
        h.db()->sweep_interval = c.interval;
        leave_gap(h, c.gap);
        sweep_starts = 0;
        sweep_started_for = nullptr;
        TransactionRecord* t = h.start();
        EXPECT_EQ(sweep_starts.load() > 0, c.starts);
        EXPECT_EQ(sweep_started_for, c.starts ? h.db() : nullptr);
        h.commit(t);
    }
}

TEST(Sweep, ADueSweepStartsTheSweepThreadOnceTheChangesLevelIsInstalled) {
    BlobHarness h;
    h.db()->sweep_interval = 4;
    leave_gap(h, 8);
    // Installed only now: the one start below starts the one thread.
    TRN_install_sweep_attach(record_sweep_attach);
    TRN_install_sweep_starter();
    auto restore = make_scope_guard([] {
        TRN_set_sweep_starter(nullptr);
        TRN_install_sweep_attach(nullptr);
    });
    sweep_attaches = 0;
    h.commit(h.start());
    for (int round = 0; round < 2000 && !sweep_attaches.load(); ++round) {
        EngineLeaveGuard leave;
        THR_sleep_ms(5);
    }
    EXPECT_EQ(sweep_attaches.load(), 1);
    EXPECT_EQ(swept_name, std::string(h.db()->file_name->text()));
}
