// write_order_test.cpp: careful write order (a page reaches the disk after
// the pages it depends on), cycles and long chains of dependencies, commit
// flushes, the flush policy, and write errors in callers and the writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/threads/scheduler.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/engine/storage/pages/fault_file_io.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::test_body;

namespace {

// The page numbers written through DBIO, in order; pages in failing fail.
std::mutex recorded_mutex;
std::vector<uint32_t> recorded;
std::vector<uint32_t> failing;
int hook_calls = 0;

bool record_write(DatabaseRecord*, uint32_t page_number) {
    std::lock_guard<std::mutex> guard(recorded_mutex);
    ++hook_calls;
    if (std::find(failing.begin(), failing.end(), page_number) != failing.end())
        return false;
    recorded.push_back(page_number);
    return true;
}

class WriteOrder : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(recorded_mutex);
        recorded.clear();
        failing.clear();
        hook_calls = 0;
        PCACHE_set_write_hook(record_write);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> guard(recorded_mutex);
            failing.clear();
        }
        PCACHE_set_write_hook(nullptr);
    }
    static std::vector<uint32_t> writes() {
        std::lock_guard<std::mutex> guard(recorded_mutex);
        return recorded;
    }
    static int calls() {
        std::lock_guard<std::mutex> guard(recorded_mutex);
        return hook_calls;
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(recorded_mutex);
        recorded.clear();
    }
    static void fail(std::vector<uint32_t> pages) {
        std::lock_guard<std::mutex> guard(recorded_mutex);
        failing = std::move(pages);
    }
    // Position of the last write of page in order (-1: never written).
    static int last_write(const std::vector<uint32_t>& order, uint32_t page) {
        for (int i = static_cast<int>(order.size()) - 1; i >= 0; --i)
            if (order[static_cast<size_t>(i)] == page)
                return i;
        return -1;
    }
};

}  // namespace

TEST_F(WriteOrder, DependencyReachesTheDiskFirst) {
    CacheHarness cache;
    cache.write_pages(3, 20);
    clear();
    cache.change(10);
    cache.change(4, {}, {10});  // page 4 is written only after page 10
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    // An ascending walk alone would write 4 first.
    EXPECT_EQ(writes(), (std::vector<uint32_t>{10, 4}));
    clear();
    // Writing the dependent page alone writes what it depends on first.
    cache.change(10);
    cache.change(4, {}, {10});
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(PCACHE_write_buffer(cache.context(), PCACHE_find_buffer(cache.cache(), 4), 4, false, status, true),
              BufferWrite::done);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{10, 4}));
    // A page that is clean records nothing: it is on disk already.
    clear();
    cache.change(4, {}, {10});
    EXPECT_TRUE(PCACHE_find_buffer(cache.cache(), 4)->precedents.empty());
}

// The image of page 10 handed to the host before page 4 was ordered after
// it does not hold the change 10 gets after the order: its flush must not
// release page 4, which goes to disk only after the newer image of 10.
TEST_F(WriteOrder, ImageHandedOverBeforeTheOrderDoesNotSatisfyIt) {
    CacheHarness cache;
    cache.write_pages(3, 20);
    clear();
    cache.change(10);
    PageBuffer* before = PCACHE_find_buffer(cache.cache(), 10);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    UnsyncedWrite early;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), before, 10, status, &early));
    ASSERT_EQ(early.buffer, before);
    cache.change(4, {}, {10});  // 10 before 4, then 10 changes again
    cache.change(10);
    PageBuffer* after = PCACHE_find_buffer(cache.cache(), 4);
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(PCACHE_sync_writes(cache.context(), early.ticket, status));
    PCACHE_unsynced_done(cache.context(), early);
    EXPECT_FALSE(after->precedents.empty());
    UnsyncedWrite dependent;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), after, 4, status, &dependent));
    EXPECT_EQ(dependent.buffer, nullptr);  // 10 is still to be written
    // The newer image, once on disk, releases page 4.
    UnsyncedWrite late;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), before, 10, status, &late));
    ASSERT_EQ(late.buffer, before);
    ASSERT_TRUE(PCACHE_sync_writes(cache.context(), late.ticket, status));
    PCACHE_unsynced_done(cache.context(), late);
    EXPECT_TRUE(after->precedents.empty());
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{10, 10, 4}));
}

// Page 4 is ordered after page 10 twice, 10 changing in between: the image
// of 10 that satisfied the first order lacks the change the second one is
// for, so its flush must not release page 4.
TEST_F(WriteOrder, RepeatedOrderWaitsForTheNewerImage) {
    CacheHarness cache;
    cache.write_pages(3, 20);
    clear();
    cache.change(10);
    cache.change(4, {}, {10});
    cache.change(10);
    PageBuffer* before = PCACHE_find_buffer(cache.cache(), 10);
    PageBuffer* after = PCACHE_find_buffer(cache.cache(), 4);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    UnsyncedWrite first;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), before, 10, status, &first));
    ASSERT_EQ(first.buffer, before);
    cache.change(10);
    cache.change(4, {}, {10});
    ASSERT_TRUE(PCACHE_sync_writes(cache.context(), first.ticket, status));
    PCACHE_unsynced_done(cache.context(), first);
    EXPECT_FALSE(after->precedents.empty());
    UnsyncedWrite dependent;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), after, 4, status, &dependent));
    EXPECT_EQ(dependent.buffer, nullptr);  // the newer 10 is still to be written
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{10, 10, 4}));
}

// The same with the pair's relation far down long lists: page 4 ordered
// after many other pages too, page 10 preceding many other pages, or both.
// Only the relation between 10 and 4 is renewed by the second order, so the
// first image of 10 releases the others but not page 4.
TEST_F(WriteOrder, RepeatedOrderAmongManyOthersWaitsForTheNewerImage) {
    struct Shape {
        const char* name;
        bool many_precedents;  // 4 follows pages 11..18 too
        bool many_followers;   // pages 19..26 follow 10 too
    };
    for (const Shape& shape : {Shape{"4 follows many pages", true, false}, Shape{"10 precedes many pages", false, true},
                               Shape{"both", true, true}}) {
        SCOPED_TRACE(shape.name);
        CacheHarness cache;
        cache.write_pages(3, 30);
        clear();
        cache.change(10);
        cache.change(4, {}, {10});
        for (int32_t other = 11; other <= 18; ++other) {
            if (shape.many_precedents) {
                cache.change(other);
                cache.change(4, {}, {other});
            }
            if (shape.many_followers)
                cache.change(other + 8, {}, {10});
        }
        cache.change(10);
        PageBuffer* before = PCACHE_find_buffer(cache.cache(), 10);
        PageBuffer* after = PCACHE_find_buffer(cache.cache(), 4);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        UnsyncedWrite first;
        ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), before, 10, status, &first));
        ASSERT_EQ(first.buffer, before);
        cache.change(10);
        cache.change(4, {}, {10});
        ASSERT_TRUE(PCACHE_sync_writes(cache.context(), first.ticket, status));
        PCACHE_unsynced_done(cache.context(), first);
        for (int32_t other = 11; other <= 18 && shape.many_precedents; ++other)
            ASSERT_EQ(PCACHE_write_buffer(cache.context(), PCACHE_find_buffer(cache.cache(), other), other, false,
                                          status, true),
                      BufferWrite::done);
        UnsyncedWrite dependent;
        ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), after, 4, status, &dependent));
        EXPECT_EQ(dependent.buffer, nullptr);  // the newer 10 is still to be written
        PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
        const std::vector<uint32_t> order = writes();
        EXPECT_LT(last_write(order, 10), last_write(order, 4));
    }
}

TEST_F(WriteOrder, OrderAfterTheMarkIsBugcheck) {
    CacheHarness cache;
    cache.write_pages(3, 5);
    cache.change(3);
    PageWindow window;
    window.page_number = 4;
    PCACHE_fetch_page(cache.context(), &window, kPcacheLevelWrite, 0);
    PCACHE_mark_page(cache.context(), &window);
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_write_after(cache.context(), &window, 3); }), qel_bug_check);
}

TEST_F(WriteOrder, CycleIsBrokenByAnImmediateWrite) {
    CacheHarness cache;
    cache.write_pages(3, 20);
    clear();
    cache.change(10);
    cache.change(4, {}, {10});  // 10 before 4
    EXPECT_TRUE(writes().empty());
    cache.change(10, {}, {4});  // 4 before 10 would close a cycle: 10 is written now
    EXPECT_EQ(writes(), (std::vector<uint32_t>{10}));
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    const std::vector<uint32_t> order = writes();
    // Afterwards 10 (changed again) follows 4.
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 4, 10}));
}

TEST_F(WriteOrder, LongChainIsWrittenAtOnceInOrder) {
    CacheHarness cache(300);
    constexpr int32_t first = 3, last = 153;  // 151 pages, each after the one before
    cache.write_pages(first, last);
    clear();
    cache.change(first);
    for (int32_t number = first + 1; number <= last; ++number)
        cache.change(number, {}, {number - 1});
    EXPECT_TRUE(writes().empty());
    // Ordering the last page after the first would need a search of 150
    // relations: the first page is written at once instead.
    cache.change(first);
    cache.change(last, {}, {first});
    EXPECT_EQ(writes(), (std::vector<uint32_t>{static_cast<uint32_t>(first)}));
    clear();
    // Writing the end of the chain writes the whole chain, each page after
    // the one it follows.
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(PCACHE_write_buffer(cache.context(), PCACHE_find_buffer(cache.cache(), last), last, false, status, true),
              BufferWrite::done);
    const std::vector<uint32_t> order = writes();
    ASSERT_EQ(order.size(), static_cast<size_t>(last - first));
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], static_cast<uint32_t>(first + 1) + i);
}

// A commit flush writes the write order level by level, each level's pages
// found by a walk of its own: page 6 after 4 after 10 is three levels and
// no page left for the page-by-page writes, also when the walks' count
// wraps past a buffer marked by a walk long ago.
TEST_F(WriteOrder, CommitFlushWritesEveryLevelOfTheOrderAsALevel) {
    struct Case {
        const char* name;
        uint32_t walks_before;   // the cache's walk count before the flush
        uint32_t stale_mark;     // page 10's mark of an earlier walk
    };
    for (const Case& c : {Case{"first walks", 0, 0}, Case{"count wraps", UINT32_MAX - 1, 1},
                          Case{"count wraps at once", UINT32_MAX, 1}}) {
        SCOPED_TRACE(c.name);
        CacheHarness cache;
        cache.write_pages(3, 20);
        clear();
        cache.change(10);
        cache.change(4, {}, {10});
        cache.change(6, {}, {4});
        cache.cache()->flush_walks = c.walks_before;
        PCACHE_find_buffer(cache.cache(), 10)->flush_walk = c.stale_mark;
        const PcacheFlushFigures before = PCACHE_flush_figures();
        PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
        const PcacheFlushFigures after = PCACHE_flush_figures();
        EXPECT_EQ(writes(), (std::vector<uint32_t>{10, 4, 6}));
        EXPECT_EQ(after.commit_levels - before.commit_levels, 3u);
        EXPECT_EQ(after.page_writes - before.page_writes, 0u);
        for (const int32_t page : {4, 6, 10})
            EXPECT_FALSE(PCACHE_find_buffer(cache.cache(), page)->flags & BUF_DIRTY) << page;
    }
}

TEST_F(WriteOrder, CommitFlushWritesOnlyItsTransactionsPages) {
    CacheHarness cache;
    cache.write_pages(3, 40);
    clear();
    EngineContext* context = cache.context();
    context->cache_transaction_number = 5;
    cache.change(20);
    cache.change(21);
    context->cache_transaction_number = 6;
    cache.change(22);
    context->cache_transaction_number = 37;  // shares bit 5 with transaction 5
    cache.change(24);
    context->cache_transaction_number = 0;  // a system change: written at every commit flush
    cache.change(23);
    PCACHE_write_dirty(context, kPcacheWriteCommit, 5);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{20, 21, 23, 24}));
    EXPECT_TRUE(PCACHE_find_buffer(cache.cache(), 22)->flags & BUF_DIRTY);
    clear();
    PCACHE_write_dirty(context, kPcacheWriteCommit, 6);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{22}));
}

TEST_F(WriteOrder, FlushPolicy) {
    // Forced writes (the harness's file is write-through) never flush.
    {
        CacheHarness cache;
        const uint64_t flushes = PCACHE_flush_count_for_tests();
        for (int i = 0; i < 3; ++i)
            PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
        EXPECT_EQ(PCACHE_flush_count_for_tests(), flushes);
    }
    struct Case {
        const char* settings;
        int calls;
        uint64_t flushes;
    };
    for (const Case& c : {Case{"MaxUnflushedWrites = 0\nMaxUnflushedWriteTime = -1\n", 3, 3},
                          Case{"MaxUnflushedWrites = -1\nMaxUnflushedWriteTime = -1\n", 3, 0},
                          Case{"MaxUnflushedWrites = 2\nMaxUnflushedWriteTime = -1\n", 6, 2}}) {
        CacheHarness cache;
        {
            std::ofstream conf(cache.harness.path("kolvane.conf"), std::ios::app);
            conf << c.settings;
        }
        CONF_reload_for_tests(cache.harness.path("kolvane.conf").c_str());
        DBIO_set_forced_writes(cache.harness.database()->file, false);
        const uint64_t flushes = PCACHE_flush_count_for_tests();
        for (int i = 0; i < c.calls; ++i)
            PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
        EXPECT_EQ(PCACHE_flush_count_for_tests() - flushes, c.flushes) << c.settings;
    }
}

// A page whose earlier image waits, unsynced, for its flush is written
// through only once that flush has answered: the image's changes (a
// commit's state on an inventory page) would otherwise reach the disk
// whatever the flush says, and one that fails must leave them off it.  Here
// the flush fails: the write fails with its error, and after a power loss
// the page on disk is still the one before both images.
TEST_F(WriteOrder, WriteThroughWaitsForTheFlushOfAnEarlierImage) {
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    CacheHarness cache;
    cache.write_pages(3, 10);
    DBIO_set_forced_writes(cache.harness.database()->file, true);  // pages 3 .. 10 on disk
    cache.change(5, [](uint8_t* page) { test_body(page)->counter = 1; });
    PageBuffer* buffer = PCACHE_find_buffer(cache.cache(), 5);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    UnsyncedWrite early;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), buffer, 5, status, &early));
    ASSERT_EQ(early.buffer, buffer);
    cache.change(5, [](uint8_t* page) { test_body(page)->counter = 2; });
    const int flushes = disk->flushes();
    disk->fail_at(Kolvane::test::FaultFileIo::Call::flush, 1, ENOSPC);
    EXPECT_EQ(PCACHE_write_buffer(cache.context(), buffer, 5, true, status, true), BufferWrite::failed);
    EXPECT_EQ(status[1], qel_io_error);
    ASSERT_EQ(status[8], STATUS_ARG_WIN32);
    EXPECT_EQ(status[9], ENOSPC) << "the flush's own error";
    EXPECT_TRUE(buffer->flags & BUF_DIRTY);
    EXPECT_EQ(disk->flushes() - flushes, 1) << "the earlier image's flush";
    cache.harness.error_of([&] { PCACHE_shutdown(cache.context()); });
    disk->power_loss();
    cache.harness.reattach();
    EXPECT_EQ(test_body(cache.harness.read_page(5).data())->counter, 0u);
}

// A thread that comes back into the engine from a flush spins for it only
// briefly: with the common bound far longer than the test, it still sleeps
// behind a thread that took the engine while the flush ran, and it keeps no
// bound of its own afterwards.
TEST_F(WriteOrder, ThreadBackFromAFlushSleepsSoonForTheEngine) {
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    CacheHarness cache;
    cache.write_pages(3, 10);
    DBIO_set_forced_writes(cache.harness.database()->file, true);
    cache.change(5, [](uint8_t* page) { test_body(page)->counter = 1; });
    PageBuffer* buffer = PCACHE_find_buffer(cache.cache(), 5);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    UnsyncedWrite write;
    ASSERT_TRUE(PCACHE_write_unsynced(cache.context(), buffer, 5, status, &write));
    ASSERT_NE(write.ticket, 0u);
    ASSERT_TRUE(SCH_thread_holds_engine());
    SCH_set_spin_for_tests(int64_t{600} * 1000 * 1000 * 1000);
    SCH_set_host_crowded_for_tests(false);
    std::atomic<bool> holding{false};
    std::atomic<bool> slept{false};
    std::optional<Kolvane::test::EngineThread> holder;
    // The flush runs outside the engine; another thread takes it meanwhile
    // and keeps it until the flushing thread, back, has gone to sleep.
    disk->before_flush([&] {
        if (holder)
            return;
        holder.emplace(cache.harness, [&](EngineContext*) {
            const uint64_t sleeps = SCH_counts().sleeps;
            holding = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (SCH_counts().sleeps == sleeps && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            slept = SCH_counts().sleeps != sleeps;
        });
        while (!holding.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    const bool synced = PCACHE_sync_writes(cache.context(), write.ticket, status);
    if (holder)
        holder->join();
    disk->before_flush(nullptr);
    SCH_set_spin_for_tests(-1);
    EXPECT_TRUE(synced);
    EXPECT_TRUE(slept) << "the thread spun on the common bound";
    EXPECT_EQ(SCH_set_thread_spin(-1), -1) << "a bound of its own was left behind";
    PCACHE_unsynced_done(cache.context(), write);
    EXPECT_FALSE(buffer->flags & BUF_DIRTY);
}

TEST_F(WriteOrder, FailedWriteIsReportedAndKeepsThePageDirty) {
    CacheHarness cache;
    cache.write_pages(3, 10);
    cache.change(5, [](uint8_t* page) { test_body(page)->counter = 5; });
    fail({5});
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0); }),
              qel_io_error);
    PageBuffer* buffer = PCACHE_find_buffer(cache.cache(), 5);
    EXPECT_TRUE(buffer->flags & BUF_DIRTY);
    EXPECT_TRUE(buffer->flags & BUF_WRITE_ERROR);
    EXPECT_TRUE(cache.harness.database()->flags & DBB_write_error);
    EXPECT_EQ(buffer->use_count, 0);
    // A later successful write clears the error.
    fail({});
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    EXPECT_FALSE(buffer->flags & (BUF_DIRTY | BUF_WRITE_ERROR));
    EXPECT_FALSE(cache.harness.database()->flags & DBB_write_error);
}

TEST_F(WriteOrder, ShutdownReportsAPageThatCannotBeWritten) {
    CacheHarness cache;
    cache.write_pages(3, 10);
    cache.change(6, [](uint8_t* page) { test_body(page)->counter = 6; });
    cache.change(7, [](uint8_t* page) { test_body(page)->counter = 7; });
    fail({6});
    EXPECT_EQ(cache.harness.error_of([&] { cache.shutdown_and_reopen(); }), qel_io_error);
    EXPECT_EQ(cache.cache(), nullptr);
    const std::string log = cache.harness.server_log();
    EXPECT_NE(log.find("page 6 could not be written to"), std::string::npos) << log;
    EXPECT_NE(log.find(cache.harness.database_path()), std::string::npos);
    // The other page was still written.
    fail({});
    cache.harness.reattach();
    EXPECT_EQ(test_body(cache.harness.read_page(7).data())->counter, 7u);
}

TEST_F(WriteOrder, WriterWritesPendingPagesAndPausesOnWriteError) {
    CacheHarness cache(50, true);
    ASSERT_TRUE(cache.cache()->flags & CACHE_WRITER_RUNNING);
    cache.write_pages(3, 10);
    cache.change(3, [](uint8_t* page) { test_body(page)->counter = 33; });
    // A dirty page at the LRU end: the writer is asked to write it.
    cache.cache()->flags |= CACHE_WRITE_PENDING;
    PCACHE_wake_writer(cache.cache());
    for (int i = 0; i < 2000 && (PCACHE_find_buffer(cache.cache(), 3)->flags & BUF_DIRTY); ++i)
        Kolvane::test::leave_engine_for(1);
    EXPECT_FALSE(PCACHE_find_buffer(cache.cache(), 3)->flags & BUF_DIRTY);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{3}));

    // Its write fails: reported in the log, the writer pauses.
    cache.change(3, [](uint8_t* page) { test_body(page)->counter = 34; });
    fail({3});
    const int before = calls();
    cache.cache()->flags |= CACHE_WRITE_PENDING;
    PCACHE_wake_writer(cache.cache());
    for (int i = 0; i < 2000 && !(cache.harness.database()->flags & DBB_write_error); ++i)
        Kolvane::test::leave_engine_for(1);
    ASSERT_TRUE(cache.harness.database()->flags & DBB_write_error);
    const int after = calls();
    EXPECT_EQ(after, before + 1);
    cache.cache()->flags |= CACHE_WRITE_PENDING;
    PCACHE_wake_writer(cache.cache());
    Kolvane::test::leave_engine_for(300);
    EXPECT_EQ(calls(), after);  // paused: no further attempt
    EXPECT_NE(cache.harness.server_log().find("Error while trying to write to file"), std::string::npos)
        << cache.harness.server_log();
    fail({});
    PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
    EXPECT_FALSE(cache.harness.database()->flags & DBB_write_error);
}
