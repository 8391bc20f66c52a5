// page_cache_test.cpp: fetch, mark and release through the page cache: page
// type checks, marks of pages not fetched for change, cache sizes, growth
// and least-recently-used reuse, waits, hand-off and many threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::EngineThread;
using Kolvane::test::test_body;
using Kolvane::test::WorkerContext;

namespace {

// No buffer of the cache is latched by anyone.
void expect_no_latches(PageCacheControl* cache) {
    for (auto& buffer : cache->buffers) {
        EXPECT_EQ(buffer->use_count, 0) << "page " << buffer->page_number;
        EXPECT_EQ(buffer->exclusive_owner, nullptr);
        EXPECT_EQ(buffer->io_owner, nullptr);
    }
}

// A page read once and let go: its buffer and the page's change sequence
// as the reader saw them.
struct SeenPage {
    PageBuffer* buffer = nullptr;
    uint32_t sequence = 0;
};

void read_and_release(CacheHarness& cache, int32_t number, SeenPage* seen) {
    PageWindow window;
    window.page_number = number;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
    seen->buffer = window.buffer;
    seen->sequence = PCACHE_page_sequence(&window);
    PCACHE_release_page(cache.context(), &window);
}

// Pages from up to (not including) to read once each: their buffers stand
// before every buffer read earlier in the LRU order.
void read_pages_once(CacheHarness& cache, int32_t from, int32_t to) {
    SeenPage seen;
    for (int32_t number = from; number < to; ++number)
        ASSERT_NO_FATAL_FAILURE(read_and_release(cache, number, &seen));
}

}  // namespace

TEST(PageCacheFetch, WrongPageTypeIsCorruptionAndLeavesNoLatch) {
    CacheHarness cache;
    // Another page held at the time of the error is let go too.
    PageWindow held;
    held.page_number = 1;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &held, kPcacheLevelRead, PT_SPACE_MAP), nullptr);

    PageWindow window;
    window.page_number = 0;
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelWrite, PT_DATA); }),
              qel_db_corrupt);
    const QEL_STATUS* status = cache.harness.status();
    EXPECT_EQ(status[3], qel_page_type_err);
    EXPECT_EQ(status[5], qel_badpagtyp);
    EXPECT_EQ(status[7], 0);        // page 0
    EXPECT_EQ(status[9], PT_DATA);  // expected
    EXPECT_EQ(status[11], PT_HEADER);
    expect_no_latches(cache.cache());

    // Type 0 accepts any page; the right type is accepted.
    for (uint8_t type : {uint8_t{0}, uint8_t{PT_HEADER}}) {
        PageWindow again;
        again.page_number = 0;
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &again, kPcacheLevelRead, type), nullptr);
        EXPECT_EQ(reinterpret_cast<PageHeader*>(again.page)->page_type, PT_HEADER);
        PCACHE_release_page(cache.context(), &again);
    }
    expect_no_latches(cache.cache());
}

// A page marked a second time, already among the dirty pages, takes the
// transaction's mark as the first mark took it: the system flag for no
// transaction or when asked, the transaction's bit and the highest number
// otherwise, nothing for untracked changes; the I/O latch, the count and a
// new change sequence every time.
TEST(PageCacheMark, AMarkOfADirtyPageTakesTheTransactionsMarkAsTheFirst) {
    struct Case {
        const char* name;
        int32_t first;   // the first mark's transaction
        int32_t second;  // the second's
        bool untracked;  // the second mark's context does not track changes
        bool system;     // the second mark asks for the system flag
        bool system_flag;
        uint32_t mask;
        int32_t highest;
    };
    const Case cases[] = {
        {"no transaction twice", 0, 0, false, false, true, 0, 0},
        {"a transaction, then none", 5, 0, false, false, true, 1u << 5, 5},
        {"two transactions sharing a bit", 5, 37, false, false, false, 1u << 5, 37},
        {"a higher, then a lower transaction", 40, 9, false, false, false, (1u << 8) | (1u << 9), 40},
        {"an untracked change after a transaction", 5, 6, true, false, false, 1u << 5, 5},
        {"the system flag asked for", 5, 6, false, true, true, (1u << 5) | (1u << 6), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHarness cache(50);
        cache.write_pages(3, 10);
        EngineContext* context = cache.context();
        DatabaseRecord* database = cache.harness.database();
        for (int round = 0; round < 2; ++round) {
            const bool second = round == 1;
            context->cache_transaction_number = second ? c.second : c.first;
            context->cache_untracked_changes = second && c.untracked;
            PageWindow window;
            window.page_number = 5;
            ASSERT_NE(PCACHE_fetch_page(context, &window, kPcacheLevelWrite, PT_DATA), nullptr);
            PageBuffer* buffer = window.buffer;
            EXPECT_EQ(buffer->in_tree, second);
            const uint32_t marks = database->page_marks;
            PCACHE_mark_page(context, &window, second && c.system);
            EXPECT_EQ(database->page_marks, marks + 1);
            EXPECT_EQ(buffer->sequence, database->change_sequence);
            EXPECT_EQ(buffer->io_owner, context);
            EXPECT_TRUE(buffer->in_tree);
            EXPECT_EQ(buffer->flags & (BUF_DIRTY | BUF_MARKED | BUF_NOT_ON_DISK),
                      BUF_DIRTY | BUF_MARKED | BUF_NOT_ON_DISK);
            if (second) {
                EXPECT_EQ((buffer->flags & BUF_SYSTEM) != 0, c.system_flag);
                EXPECT_EQ(buffer->transaction_mask, c.mask);
                EXPECT_EQ(buffer->highest_transaction, c.highest);
            }
            PCACHE_release_page(context, &window);
        }
        context->cache_transaction_number = 0;
        context->cache_untracked_changes = false;
        expect_no_latches(cache.cache());
    }
}

TEST(PageCacheFetch, MarkOfPageFetchedForReadingIsBugcheck) {
    CacheHarness cache;
    cache.write_pages(3, 3);
    PageWindow window;
    window.page_number = 1;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0), nullptr);
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_mark_page(cache.context(), &window); }), qel_bug_check);
    EXPECT_TRUE(ERRS_database_bugchecked(cache.harness.database()));
    expect_no_latches(cache.cache());
    // Nothing is written after the bugcheck, not even at shutdown; a write
    // asked for is refused with the bugcheck's error.
    EXPECT_EQ(cache.harness.error_of([&] { cache.write_pages(4, 4); }), qel_bug_check);
    PageWindow change;
    change.page_number = 3;
    PCACHE_fetch_page(cache.context(), &change, kPcacheLevelWrite, 0);
    PCACHE_mark_page(cache.context(), &change);
    test_body(change.page)->counter = 77;
    PCACHE_release_page(cache.context(), &change);
    const uint32_t writes = cache.harness.database()->page_writes;
    cache.shutdown_and_reopen();
    EXPECT_EQ(cache.harness.database()->page_writes, writes);
    std::vector<uint8_t> disk = cache.harness.read_page(3);
    EXPECT_EQ(test_body(disk.data())->counter, 0u);
}

TEST(PageCacheFetch, ChangedPageReachesTheFileAtShutdown) {
    CacheHarness cache;
    cache.write_pages(3, 5);
    cache.change(4, [](uint8_t* page) { test_body(page)->counter = 4242; });
    EXPECT_EQ(cache.harness.error_of([&] { cache.shutdown_and_reopen(); }), 0);
    std::vector<uint8_t> disk = cache.harness.read_page(4);
    EXPECT_EQ(test_body(disk.data())->counter, 4242u);
    EXPECT_EQ(reinterpret_cast<PageHeader*>(disk.data())->generation, 1u);
}

TEST(PageCacheCreate, BufferCountIsClamped) {
    struct Case {
        uint32_t requested;
        uint32_t header_value;
        uint32_t expected;
    };
    for (const Case& c : {Case{10, 0, 50}, Case{100000, 0, 65535}, Case{80, 0, 80}, Case{80, 120, 120}}) {
        Kolvane::test::StorageHarness harness;
        harness.database()->page_buffers = c.header_value;
        uint32_t count = c.requested;
        PCACHE_create(harness.context(), &count, false);
        EXPECT_EQ(count, c.expected);
        EXPECT_EQ(harness.database()->page_cache->buffer_count, c.expected);
        EXPECT_EQ(harness.database()->page_cache->free_minimum, c.expected < 512 ? c.expected / 4 : 128);
        PCACHE_shutdown(harness.context());
    }
}

TEST(PageCacheBuffers, GrowsWhenEveryBufferIsInUse) {
    CacheHarness cache(50);
    cache.write_pages(3, 70);
    std::vector<PageWindow> windows(68);
    for (uint32_t i = 0; i < windows.size(); ++i) {
        windows[i].page_number = static_cast<int32_t>(3 + i);
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &windows[i], kPcacheLevelRead, PT_DATA), nullptr);
        EXPECT_EQ(test_body(windows[i].page)->self, 3 + i);
    }
    EXPECT_EQ(cache.cache()->buffer_count, 125u);
    for (PageWindow& window : windows)
        PCACHE_release_page(cache.context(), &window);
    // Every page is still found by its number after the rehash.
    for (uint32_t number = 3; number <= 70; ++number)
        EXPECT_NE(PCACHE_find_buffer(cache.cache(), static_cast<int32_t>(number)), nullptr);
    expect_no_latches(cache.cache());
}

TEST(PageCacheBuffers, ReusesTheLeastRecentlyUsedBuffer) {
    CacheHarness cache(50);
    cache.write_pages(3, 60);
    auto touch = [&](int32_t number) {
        PageWindow window;
        window.page_number = number;
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
        PCACHE_release_page(cache.context(), &window);
    };
    for (int32_t number = 3; number < 53; ++number)
        touch(number);
    EXPECT_TRUE(cache.cache()->empty_queue.empty());
    touch(3);   // page 3 is now the most recent, page 4 the least
    touch(53);  // needs a buffer: page 4's
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 4), nullptr);
    EXPECT_NE(PCACHE_find_buffer(cache.cache(), 3), nullptr);
    EXPECT_NE(PCACHE_find_buffer(cache.cache(), 53), nullptr);
    touch(54);  // then page 5's
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 5), nullptr);
    EXPECT_EQ(cache.cache()->buffer_count, 50u);
    const uint32_t reads = cache.harness.database()->page_reads;
    touch(3);  // a hit reads nothing
    EXPECT_EQ(cache.harness.database()->page_reads, reads);
}

// Prefetches are hints: whatever page number they are given (cached or not,
// negative, beyond the direct table), they latch, count, read and reorder
// nothing.
TEST(PageCachePrefetch, HintsChangeNothingWhateverTheNumber) {
    CacheHarness cache(50);
    cache.write_pages(3, 12);
    for (int32_t number = 3; number <= 12; ++number) {
        PageWindow window;
        window.page_number = number;
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
        PCACHE_release_page(cache.context(), &window);
    }
    DatabaseRecord* db = cache.harness.database();
    PageCacheControl* control = cache.cache();
    struct Seen {
        int32_t page;
        uint16_t flags;
        uint32_t stamp;
        int16_t scan;
    };
    auto look = [&] {
        std::vector<Seen> seen;
        for (CacheQueue* link = control->lru_queue.next; link != &control->lru_queue; link = link->next) {
            const auto* buffer = static_cast<const PageBuffer*>(link->owner);
            seen.push_back({buffer->page_number, buffer->flags, buffer->fetch_stamp, buffer->scan_count});
        }
        return seen;
    };
    const std::vector<Seen> before = look();
    const uint32_t fetches = db->page_fetches;
    const uint32_t reads = db->page_reads;
    const int32_t top = static_cast<int32_t>(kPcacheDirectPages);
    for (int32_t number : {7, 3, 12, 13, 40, 0, -1, -100, top - 1, top, top + 77, INT32_MAX}) {
        SCOPED_TRACE(number);
        PCACHE_prefetch_whole_page(cache.context(), number);
        PCACHE_prefetch_page(cache.context(), number, 100);
    }
    const std::vector<Seen> after = look();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].page, before[i].page) << "LRU place " << i;
        EXPECT_EQ(after[i].flags, before[i].flags) << "page " << before[i].page;
        EXPECT_EQ(after[i].stamp, before[i].stamp) << "page " << before[i].page;
        EXPECT_EQ(after[i].scan, before[i].scan) << "page " << before[i].page;
    }
    EXPECT_EQ(db->page_fetches, fetches);
    EXPECT_EQ(db->page_reads, reads);
    EXPECT_EQ(PCACHE_find_buffer(control, 40), nullptr) << "a page not in the cache is not read in";
    expect_no_latches(control);
}

// Pages below the direct table's reach are found through the table, pages
// above it through the chains; pages that share a chain (numbers equal
// modulo the buffer count) or a table neighbourhood are told apart, and a
// buffer taken off is found no more while the others still are.
TEST(PageCacheLookup, FindsPagesThroughTheTableAndThroughTheChains) {
    CacheHarness cache(50);
    PageCacheControl* control = cache.cache();
    ASSERT_EQ(control->buffer_count, 50u);
    const int32_t top = static_cast<int32_t>(kPcacheDirectPages);
    const std::vector<int32_t> pages = {3, 53, 4097, top - 1, top, top + 50, top + 100};
    std::vector<PageBuffer*> taken;
    for (int32_t page : pages) {
        ASSERT_FALSE(control->empty_queue.empty());
        auto* buffer = static_cast<PageBuffer*>(control->empty_queue.next->owner);
        buffer->chain.unlink();
        buffer->page_number = page;
        PCACHE_hash_buffer(control, buffer, page);
        taken.push_back(buffer);
    }
    EXPECT_EQ(control->direct.size(), kPcacheDirectPages);
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(PCACHE_find_buffer(control, pages[i]), taken[i]) << pages[i];
    for (int32_t absent : {4, 103, top - 2, top + 1, top + 150, -1})
        EXPECT_EQ(PCACHE_find_buffer(control, absent), nullptr) << absent;

    // Taken off one at a time, from the middle of each chain and table part.
    for (size_t gone : {size_t{1}, size_t{5}, size_t{3}, size_t{0}, size_t{4}, size_t{6}, size_t{2}}) {
        PCACHE_unhash_buffer(control, taken[gone]);
        EXPECT_EQ(PCACHE_find_buffer(control, pages[gone]), nullptr) << pages[gone];
        taken[gone]->page_number = -1;
        control->empty_queue.insert_before(&taken[gone]->chain);
        for (size_t i = 0; i < pages.size(); ++i) {
            if (taken[i]->page_number >= 0) {
                EXPECT_EQ(PCACHE_find_buffer(control, pages[i]), taken[i]) << pages[i];
            }
        }
    }
}

TEST(PageCacheBuffers, DirtyLeastRecentBufferIsWrittenBeforeReuse) {
    CacheHarness cache(50);
    cache.write_pages(3, 120);
    for (int32_t number = 3; number <= 120; ++number)
        cache.change(number, [number](uint8_t* page) { test_body(page)->counter = static_cast<uint32_t>(number) * 3; });
    EXPECT_EQ(cache.cache()->buffer_count, 50u);
    EXPECT_GT(cache.harness.database()->page_writes, 60u);
    cache.shutdown_and_reopen();
    for (uint32_t number = 3; number <= 120; ++number) {
        std::vector<uint8_t> disk = cache.harness.read_page(number);
        EXPECT_EQ(test_body(disk.data())->counter, number * 3) << number;
    }
}

TEST(PageCacheBuffers, FullCacheThatCannotGrowWaitsBoundedThenFails) {
    CacheHarness cache(50);
    cache.write_pages(3, 60);
    cache.cache()->max_buffers = 50;
    cache.cache()->buffer_wait_seconds = 1;
    WorkerContext holder(cache.harness);
    std::vector<PageWindow> windows(50);
    for (uint32_t i = 0; i < windows.size(); ++i) {
        windows[i].page_number = static_cast<int32_t>(3 + i);
        ASSERT_NE(PCACHE_fetch_page(&holder.context, &windows[i], kPcacheLevelRead, 0), nullptr);
    }
    PageWindow window;
    window.page_number = 55;
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0); }),
              qel_cache_too_small);
    EXPECT_EQ(window.buffer, nullptr);
    // Once one is let go a fetch gets its buffer.
    PCACHE_release_page(&holder.context, &windows[0]);
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0), nullptr);
    PCACHE_release_page(cache.context(), &window);
    for (uint32_t i = 1; i < windows.size(); ++i)
        PCACHE_release_page(&holder.context, &windows[i]);
}

TEST(PageCacheFetch, NoWaitFetchOfLatchedPageReturnsNull) {
    CacheHarness cache;
    WorkerContext other(cache.harness);
    PageWindow theirs;
    theirs.page_number = 1;
    ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelWrite, 0), nullptr);

    PageWindow window;
    window.page_number = 1;
    EXPECT_EQ(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0, kPcacheChecksumTyped, 0), nullptr);
    EXPECT_EQ(window.buffer, nullptr);

    // Hand-off to the refused page leaves the window empty and the old one released.
    PageWindow mine;
    mine.page_number = 2;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &mine, kPcacheLevelRead, 0), nullptr);
    EXPECT_EQ(PCACHE_handoff_page(cache.context(), &mine, 1, kPcacheLevelRead, 0, 0), nullptr);
    EXPECT_EQ(mine.buffer, nullptr);
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 2)->use_count, 0);

    PCACHE_release_page(&other.context, &theirs);
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0, kPcacheChecksumTyped, 0), nullptr);
    // A granted hand-off moves the window to the new page.
    ASSERT_NE(PCACHE_handoff_page(cache.context(), &window, 2, kPcacheLevelRead, 0), nullptr);
    EXPECT_EQ(window.page_number, 2);
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 1)->use_count, 0);
    PCACHE_release_page(cache.context(), &window);
    expect_no_latches(cache.cache());
}

TEST(PageCacheFetch, NewPageIsZeroedMarkedAndNotRead) {
    CacheHarness cache;
    const uint32_t reads = cache.harness.database()->page_reads;
    PageWindow window;
    window.page_number = 9;
    uint8_t* page = PCACHE_new_page(cache.context(), &window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(cache.harness.database()->page_reads, reads);
    EXPECT_TRUE(window.buffer->flags & BUF_MARKED);
    EXPECT_TRUE(window.buffer->flags & BUF_NEW);
    for (uint32_t i = 0; i < cache.harness.database()->page_size; ++i)
        ASSERT_EQ(page[i], 0);
    PCACHE_release_page(cache.context(), &window);
    EXPECT_FALSE(PCACHE_find_buffer(cache.cache(), 9)->flags & BUF_MARKED);
    EXPECT_TRUE(PCACHE_find_buffer(cache.cache(), 9)->flags & BUF_DIRTY);
}

TEST(PageCacheThreads, ManyThreadsFetchAndReleaseTheSameAndDifferentPages) {
    CacheHarness cache(50, true);
    constexpr int32_t first = 3, last = 90;
    cache.write_pages(first, last);
    constexpr int threads = 8, rounds = 300;
    std::atomic<uint32_t> changes{0};
    std::vector<std::unique_ptr<EngineThread>> workers;
    {
        for (int t = 0; t < threads; ++t) {
            workers.push_back(std::make_unique<EngineThread>(cache.harness, [&, t](EngineContext* context) {
                uint32_t seed = 12345u + static_cast<uint32_t>(t) * 7919u;
                for (int round = 0; round < rounds; ++round) {
                    seed = seed * 1103515245u + 12345u;
                    // Half the time the same hot page, else any page.
                    const int32_t number =
                        (seed >> 16) % 2 ? 3 : first + static_cast<int32_t>((seed >> 8) % (last - first + 1));
                    PageWindow window;
                    window.page_number = number;
                    const bool write = (seed >> 4) % 3 == 0;
                    uint8_t* page =
                        PCACHE_fetch_page(context, &window, write ? kPcacheLevelWrite : kPcacheLevelRead, PT_DATA);
                    EXPECT_EQ(test_body(page)->self, static_cast<uint32_t>(number));
                    if (write) {
                        PCACHE_mark_page(context, &window);
                        ++test_body(page)->counter;
                        changes.fetch_add(1);
                    }
                    PCACHE_release_page(context, &window);
                }
            }));
        }
        for (auto& worker : workers)
            worker->join();
    }
    for (auto& worker : workers)
        EXPECT_EQ(worker->error(), 0);
    // Only the cache writer may still hold an I/O latch for a write.
    for (auto& buffer : cache.cache()->buffers) {
        EXPECT_EQ(buffer->exclusive_owner, nullptr);
        for (EngineContext* owner : buffer->shared_owners)
            EXPECT_EQ(owner, nullptr);
    }
    cache.shutdown_and_reopen();
    uint32_t total = 0;
    for (int32_t number = first; number <= last; ++number)
        total += test_body(cache.harness.read_page(static_cast<uint32_t>(number)).data())->counter;
    EXPECT_EQ(total, changes.load());
}

TEST(PageCacheBuffers, LargeScanPagesGoToTheLruEndWhenDone) {
    CacheHarness cache;
    cache.write_pages(3, 9);
    auto at_lru_end = [&](int32_t number) {
        return cache.cache()->lru_queue.prior->owner == PCACHE_find_buffer(cache.cache(), number);
    };
    for (int32_t number = 3; number <= 8; ++number) {
        PageWindow window;
        window.page_number = number;
        window.flags = WIN_LARGE_SCAN;
        window.scan_number = 1;
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
        PCACHE_release_page(cache.context(), &window, true);
        EXPECT_TRUE(at_lru_end(number)) << number;
        EXPECT_EQ(PCACHE_find_buffer(cache.cache(), number)->fetch_stamp, 0u);
    }
    // An ordinary fetch keeps the page at the front.
    PageWindow window;
    window.page_number = 3;
    PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA);
    PCACHE_release_page(cache.context(), &window, true);
    EXPECT_EQ(cache.cache()->lru_queue.next->owner, PCACHE_find_buffer(cache.cache(), 3));
    // A page already in the cache before the scan stays where it is.
    PageWindow again;
    again.page_number = 3;
    again.flags = WIN_LARGE_SCAN;
    again.scan_number = 1;
    PCACHE_fetch_page(cache.context(), &again, kPcacheLevelRead, PT_DATA);
    PCACHE_release_page(cache.context(), &again, true);
    EXPECT_EQ(cache.cache()->lru_queue.next->owner, PCACHE_find_buffer(cache.cache(), 3));
    // A dirty page sent to the end asks the writer to write.
    cache.cache()->flags &= ~CACHE_WRITE_PENDING;
    PageWindow change;
    change.page_number = 9;
    change.flags = WIN_LARGE_SCAN;
    change.scan_number = 1;
    PCACHE_fetch_page(cache.context(), &change, kPcacheLevelWrite, PT_DATA);
    PCACHE_mark_page(cache.context(), &change);
    PCACHE_release_page(cache.context(), &change, true);
    EXPECT_TRUE(at_lru_end(9));
    EXPECT_TRUE(cache.cache()->flags & CACHE_WRITE_PENDING);
    // The garbage collector's helper writes it.
    EXPECT_TRUE(PCACHE_write_one_pending(cache.context()));
    EXPECT_FALSE(PCACHE_find_buffer(cache.cache(), 9)->flags & BUF_DIRTY);
}

namespace {

int tree_depth(const PageBuffer* node) {
    return node ? 1 + std::max(tree_depth(node->lower), tree_depth(node->higher)) : 0;
}

}  // namespace

// The dirty tree walks in page order and stays shallow whatever order pages
// are dirtied in (ascending order, the common one, must not make a list).
TEST(DirtyTree, KeepsPageOrderAndStaysShallowForAscendingAndRandomInserts) {
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "random");
        PageCacheControl cache;
        constexpr int kPages = 4096;
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<int32_t> numbers(kPages);
        for (int i = 0; i < kPages; ++i)
            numbers[i] = 3 + 2 * i;
        std::mt19937 random(17);
        if (!ascending)
            std::shuffle(numbers.begin(), numbers.end(), random);
        std::set<int32_t> expected;
        for (const int32_t number : numbers) {
            buffers.push_back(std::make_unique<PageBuffer>());
            buffers.back()->page_number = number;
            PCACHE_dirty_insert(&cache, buffers.back().get());
            expected.insert(number);
        }
        EXPECT_LT(tree_depth(cache.dirty_root), 64);
        // Remove a third, in random order, then walk.
        std::shuffle(buffers.begin(), buffers.end(), random);
        for (int i = 0; i < kPages / 3; ++i) {
            expected.erase(buffers[i]->page_number);
            PCACHE_dirty_remove(&cache, buffers[i].get());
            EXPECT_FALSE(buffers[i]->in_tree);
        }
        std::vector<int32_t> walked;
        for (PageBuffer* node = PCACHE_dirty_next(&cache, -1); node; node = PCACHE_dirty_next(&cache, node->page_number))
            walked.push_back(node->page_number);
        EXPECT_EQ(walked, std::vector<int32_t>(expected.begin(), expected.end()));
        for (auto& buffer : buffers)
            PCACHE_dirty_remove(&cache, buffer.get());
        EXPECT_EQ(cache.dirty_root, nullptr);
    }
}

// A PageGuard lets go of its page on every way out of its scope, exactly
// once: normal exit, an exception that is not an engine error (nothing
// dropped the latch before), an engine error (the raise dropped every latch
// already), a page released directly, and a page handed over.
TEST(PageGuard, ReleasesOnceWhateverWayTheScopeIsLeft) {
    CacheHarness cache;
    cache.write_pages(3, 4);
    EngineContext* context = cache.context();
    auto use_count = [&](int32_t page) { return PCACHE_find_buffer(cache.cache(), page)->use_count; };

    {
        PageGuard guard(context, 3);
        ASSERT_NE(guard.fetch(kPcacheLevelRead, PT_DATA), nullptr);
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(use_count(3), 1);
    }
    expect_no_latches(cache.cache());

    struct Outside {};
    EXPECT_THROW(
        {
            PageGuard guard(context, 3);
            guard.fetch(kPcacheLevelWrite, PT_DATA);
            PCACHE_mark_page(context, guard.window());
            throw Outside{};
        },
        Outside);
    expect_no_latches(cache.cache());

    // The raise drops both pages; the guards must not release them again.
    EXPECT_EQ(cache.harness.error_of([&] {
        PageGuard first(context, 3);
        first.fetch(kPcacheLevelRead, PT_DATA);
        PageGuard second(context, 0);
        second.fetch(kPcacheLevelWrite, PT_DATA);  // page 0 is the header: refused
    }),
              qel_db_corrupt);
    expect_no_latches(cache.cache());

    // A guard of the caller's window follows what was done to the window:
    // released directly, handed off to another page, handed over.
    PageWindow window;
    window.page_number = 3;
    {
        PageGuard guard(context, &window);
        guard.fetch(kPcacheLevelRead, PT_DATA);
        PCACHE_release_page(context, &window);
        EXPECT_FALSE(guard.held());
    }
    expect_no_latches(cache.cache());
    window = PageWindow{};
    window.page_number = 3;
    {
        PageGuard guard(context, &window);
        guard.fetch(kPcacheLevelRead, PT_DATA);
        ASSERT_NE(guard.handoff(4, kPcacheLevelRead, PT_DATA), nullptr);
        EXPECT_EQ(use_count(3), 0);
        EXPECT_EQ(use_count(4), 1);
        guard.hand_over();
    }
    EXPECT_EQ(use_count(4), 1);
    EXPECT_EQ(window.page_number, 4);
    PCACHE_release_page(context, &window);
    expect_no_latches(cache.cache());
}

// A hand-over from one guard to another moves the duty to release.
TEST(PageGuard, HandOverPassesThePageOn) {
    CacheHarness cache;
    cache.write_pages(3, 3);
    EngineContext* context = cache.context();
    PageWindow kept;
    {
        PageGuard guard(context, 3);
        guard.fetch(kPcacheLevelRead, PT_DATA);
        kept = guard.hand_over();
        EXPECT_FALSE(guard.held());
    }
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 3)->use_count, 1);
    { PageGuard owner(context, &kept); }
    expect_no_latches(cache.cache());
}

// A LatchGuard gives its latch back on scope exit, and only once when a
// raised error dropped it already.
TEST(LatchGuard, GivesTheLatchBackOnce) {
    CacheHarness cache;
    cache.write_pages(3, 3);
    EngineContext* context = cache.context();
    PageBuffer* buffer = PCACHE_get_buffer(context, 3, LATCH_SHARED, 1);
    ASSERT_NE(buffer, nullptr);
    {
        LatchGuard latch(context, buffer);
        EXPECT_EQ(buffer->use_count, 1);
    }
    EXPECT_EQ(buffer->use_count, 0);

    EXPECT_EQ(cache.harness.error_of([&] {
        PageBuffer* held = PCACHE_get_buffer(context, 3, LATCH_EXCLUSIVE, 1);
        LatchGuard latch(context, held);
        ERRS_raise_bugcheck(147);
    }),
              qel_bug_check);
    expect_no_latches(cache.cache());
}

// A reader that let a page go comes back to it by its change sequence
// (PCACHE_fetch_unchanged) and lets it go again; what happened to the
// buffer in between decides whether it may.  Either way the reader's own
// grants are given back exactly, and another holder's grants stay.
TEST(PageCacheFetch, ComingBackToAnUnchangedPageTakesAndGivesBackOneGrant) {
    enum class Between { nothing, other_reads, other_reads_on, other_changes, marked, taken_for_other, must_read };
    struct Case {
        const char* name;
        Between between;
        bool comes_back;
    };
    const Case cases[] = {
        {"nothing happened", Between::nothing, true},
        {"another reader came and went", Between::other_reads, true},
        {"another reader still holds it", Between::other_reads_on, true},
        {"another attachment changed it", Between::other_changes, false},
        {"another attachment holds it for change", Between::marked, false},
        {"its buffer was taken for another page", Between::taken_for_other, false},
        {"it must be read again", Between::must_read, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHarness cache(50);
        cache.write_pages(3, 60);
        WorkerContext other(cache.harness);
        SeenPage seen;
        ASSERT_NO_FATAL_FAILURE(read_and_release(cache, 5, &seen));
        PageBuffer* buffer = seen.buffer;
        const uint32_t sequence = seen.sequence;
        EXPECT_EQ(buffer->use_count, 0);
        EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);

        PageWindow theirs;
        theirs.page_number = 5;
        switch (c.between) {
            case Between::nothing:
                break;
            case Between::other_reads:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelRead, PT_DATA), nullptr);
                PCACHE_release_page(&other.context, &theirs);
                break;
            case Between::other_reads_on:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelRead, PT_DATA), nullptr);
                break;
            case Between::other_changes:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelWrite, PT_DATA), nullptr);
                PCACHE_mark_page(&other.context, &theirs);
                theirs.page[100] ^= 1;
                PCACHE_release_page(&other.context, &theirs);
                break;
            case Between::marked:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelWrite, PT_DATA), nullptr);
                PCACHE_mark_page(&other.context, &theirs);
                break;
            case Between::taken_for_other:
                // Every other page read once: the least recently used buffer,
                // page 5's, goes to a page beyond them.
                ASSERT_NO_FATAL_FAILURE(read_pages_once(cache, 6, 60));
                ASSERT_EQ(PCACHE_find_buffer(cache.cache(), 5), nullptr);
                break;
            case Between::must_read:
                buffer->flags |= BUF_MUST_READ;
                break;
        }

        const int theirs_held = theirs.buffer ? PCACHE_latch_grants_of(theirs.buffer, &other.context) : 0;
        PageWindow back;
        const uint8_t* page = PCACHE_fetch_unchanged(cache.context(), &back, 5, sequence, PT_DATA, buffer);
        EXPECT_EQ(page != nullptr, c.comes_back);
        if (page) {
            EXPECT_EQ(back.buffer, buffer);
            EXPECT_EQ(back.page_number, 5);
            EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 1);
            PCACHE_release_page(cache.context(), &back);
        } else {
            EXPECT_EQ(back.buffer, nullptr);
        }
        EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);
        if (theirs.buffer) {
            // The other holder's grant is untouched by ours.
            EXPECT_EQ(PCACHE_latch_grants_of(theirs.buffer, &other.context), theirs_held);
            PCACHE_release_page(&other.context, &theirs);
        }
        buffer->flags &= static_cast<uint16_t>(~BUF_MUST_READ);
        expect_no_latches(cache.cache());
    }
}

// A page changed and let go: its buffer and the change sequence its mark
// gave it.
void change_and_release(CacheHarness& cache, int32_t number, SeenPage* seen) {
    PageWindow window;
    window.page_number = number;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelWrite, PT_DATA), nullptr);
    PCACHE_mark_page(cache.context(), &window);
    window.page[200] ^= 1;
    seen->buffer = window.buffer;
    seen->sequence = PCACHE_page_sequence(&window);
    PCACHE_release_page(cache.context(), &window);
}

// A writer that changed a page last takes it again for change by the
// sequence its mark gave (PCACHE_fetch_kept_for_change) only while the
// general fetch at level 6 would grant it at once and leave buffer and
// window the same: otherwise nothing is done and nothing held.  What it
// takes it gives back marked (PCACHE_release_changed_page) with no grant
// left and the page dirty.
TEST(PageCacheFetch, ChangingAgainAPageChangedLastTakesOneExclusiveGrant) {
    enum class Between {
        nothing,
        other_reads,
        other_reads_on,
        other_changes,
        must_read,
        taken_for_other,
        behind_front,
        large_scan,
        other_type,
        shadow_refresh,
        no_buffer,
    };
    struct Case {
        const char* name;
        Between between;
        bool taken;
    };
    const Case cases[] = {
        {"nothing happened", Between::nothing, true},
        {"another reader came and went", Between::other_reads, true},
        {"another reader still holds it", Between::other_reads_on, false},
        {"another attachment changed it", Between::other_changes, false},
        {"it must be read again", Between::must_read, false},
        {"its buffer was taken for another page", Between::taken_for_other, false},
        {"the buffer fell behind the front quarter", Between::behind_front, false},
        {"a large scan's window", Between::large_scan, false},
        {"a page of another type expected", Between::other_type, false},
        {"a shadow refresh is due", Between::shadow_refresh, false},
        {"no buffer named", Between::no_buffer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHarness cache(50);
        cache.write_pages(3, 60);
        WorkerContext other(cache.harness);
        SeenPage seen;
        ASSERT_NO_FATAL_FAILURE(change_and_release(cache, 5, &seen));
        PageBuffer* buffer = seen.buffer;
        const PageBuffer* known = buffer;
        uint8_t type = PT_DATA;
        PageWindow back;
        PageWindow theirs;
        theirs.page_number = 5;
        switch (c.between) {
            case Between::nothing:
                break;
            case Between::other_reads:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelRead, PT_DATA), nullptr);
                PCACHE_release_page(&other.context, &theirs);
                break;
            case Between::other_reads_on:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelRead, PT_DATA), nullptr);
                break;
            case Between::other_changes:
                ASSERT_NE(PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelWrite, PT_DATA), nullptr);
                PCACHE_mark_page(&other.context, &theirs);
                PCACHE_release_page(&other.context, &theirs);
                break;
            case Between::must_read:
                buffer->flags |= BUF_MUST_READ;
                break;
            case Between::taken_for_other:
                // Page 5 is written out with every other page, then each
                // read once: its buffer goes to a page beyond them.
                PCACHE_write_dirty(cache.context(), kPcacheWriteCommit, 0);
                ASSERT_NO_FATAL_FAILURE(read_pages_once(cache, 6, 60));
                ASSERT_EQ(PCACHE_find_buffer(cache.cache(), 5), nullptr);
                break;
            case Between::behind_front:
                ASSERT_NO_FATAL_FAILURE(read_pages_once(cache, 6, 40));
                ASSERT_EQ(PCACHE_find_buffer(cache.cache(), 5), buffer);
                break;
            case Between::large_scan:
                back.flags = WIN_LARGE_SCAN;
                break;
            case Between::other_type:
                type = PT_INDEX_TREE;
                break;
            case Between::shadow_refresh:
                cache.harness.database()->state |= DBB_state_shadow_refresh;
                break;
            case Between::no_buffer:
                known = nullptr;
                break;
        }
        const uint32_t fetches = cache.context()->database->page_fetches;
        const uint32_t stamp = buffer->fetch_stamp;
        const uint8_t* page = PCACHE_fetch_kept_for_change(cache.context(), &back, 5, seen.sequence, type, known);
        cache.harness.database()->state &= ~DBB_state_shadow_refresh;
        EXPECT_EQ(page != nullptr, c.taken);
        if (!page) {
            EXPECT_EQ(back.buffer, nullptr);
            EXPECT_EQ(cache.context()->database->page_fetches, fetches);
            if (PCACHE_find_buffer(cache.cache(), 5) == buffer) {
                EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);
            }
        } else {
            EXPECT_EQ(back.buffer, buffer);
            EXPECT_EQ(back.page_number, 5);
            EXPECT_EQ(back.page, buffer->page);
            EXPECT_EQ(buffer->use_count, 1);
            EXPECT_EQ(buffer->exclusive_owner, cache.context());
            EXPECT_TRUE(buffer->flags & BUF_WRITE_FETCH);
            EXPECT_EQ(buffer->fetch_stamp, stamp);
            EXPECT_EQ(cache.context()->database->page_fetches, fetches + 1);
            // Another holder waits for it as for any exclusive grant.
            PageWindow refused;
            refused.page_number = 5;
            EXPECT_EQ(PCACHE_fetch_page(&other.context, &refused, kPcacheLevelRead, PT_DATA, kPcacheChecksumTyped, 0),
                      nullptr);
            PCACHE_mark_page(cache.context(), &back);
            back.page[200] ^= 1;
            PCACHE_release_changed_page(cache.context(), &back);
            EXPECT_EQ(back.buffer, nullptr);
            EXPECT_EQ(buffer->use_count, 0);
            EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);
            EXPECT_EQ(buffer->flags & (BUF_MARKED | BUF_WRITE_FETCH), 0);
            EXPECT_EQ(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK), BUF_DIRTY | BUF_NOT_ON_DISK);
            EXPECT_TRUE(buffer->in_tree);
        }
        if (theirs.buffer)
            PCACHE_release_page(&other.context, &theirs);
        buffer->flags &= static_cast<uint16_t>(~BUF_MUST_READ);
        expect_no_latches(cache.cache());
    }
}

// The release of a changed page does what the general release does when
// more is due than giving the grants back: a page flagged to be written at
// its release is written, a holder's second grant stays, a large scan's
// window hands on the garbage it saw.
TEST(PageCacheRelease, AChangedPageGoesBackAsTheGeneralReleaseGivesIt) {
    enum class Setup { plain, write_on_release, held_twice, garbage_seen };
    struct Case {
        const char* name;
        Setup setup;
    };
    const Case cases[] = {
        {"nothing more is due", Setup::plain},
        {"the page is to be written at its release", Setup::write_on_release},
        {"the holder has a second grant", Setup::held_twice},
        {"a large scan's window saw garbage", Setup::garbage_seen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHarness cache(50);
        cache.write_pages(3, 10);
        PageWindow window;
        window.page_number = 5;
        ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelWrite, PT_DATA), nullptr);
        PageBuffer* buffer = window.buffer;
        PageWindow second;
        second.page_number = 5;
        if (c.setup == Setup::write_on_release)
            PCACHE_mark_and_write_on_release(cache.context(), &window);
        else
            PCACHE_mark_page(cache.context(), &window);
        if (c.setup == Setup::held_twice) {
            ASSERT_NE(PCACHE_fetch_page(cache.context(), &second, kPcacheLevelRead, PT_DATA), nullptr);
        }
        if (c.setup == Setup::garbage_seen)
            window.flags = WIN_LARGE_SCAN | WIN_GARBAGE_SEEN;
        window.page[200] ^= 1;
        const uint32_t writes = cache.harness.database()->page_writes;
        PCACHE_release_changed_page(cache.context(), &window);
        EXPECT_EQ(window.buffer, nullptr);
        if (c.setup == Setup::held_twice) {
            // One grant given back; the mark is the last grant's to end.
            EXPECT_EQ(buffer->use_count, 1);
            EXPECT_TRUE(buffer->flags & BUF_MARKED);
            PCACHE_release_page(cache.context(), &second);
        }
        EXPECT_EQ(buffer->flags & (BUF_MARKED | BUF_WRITE_FETCH), 0);
        EXPECT_EQ(buffer->io_owner, nullptr);
        switch (c.setup) {
            case Setup::plain:
                EXPECT_EQ(buffer->use_count, 0);
                EXPECT_TRUE(buffer->flags & BUF_DIRTY);
                break;
            case Setup::write_on_release:
                EXPECT_EQ(buffer->use_count, 0);
                EXPECT_EQ(cache.harness.database()->page_writes, writes + 1);
                EXPECT_FALSE(buffer->flags & BUF_NOT_ON_DISK);
                break;
            case Setup::held_twice:
                EXPECT_EQ(buffer->use_count, 0);
                EXPECT_TRUE(buffer->flags & BUF_DIRTY);
                break;
            case Setup::garbage_seen:
                EXPECT_EQ(buffer->use_count, 0);
                EXPECT_TRUE(buffer->flags & BUF_GARBAGE);
                EXPECT_FALSE(window.flags & WIN_GARBAGE_SEEN);
                break;
        }
        expect_no_latches(cache.cache());
    }
}

// Coming back to an unchanged page leaves the buffer and the window as a
// fetch of it would: the scan state the window asks for, the buffer moved
// to the LRU front once it has fallen behind its front quarter, the fetch
// counted, and a page of another type reported with nothing held.
TEST(PageCacheFetch, ComingBackToAnUnchangedPageKeepsTheFetchRules) {
    enum class Setup { plain, large_scan, garbage_left, behind_front, sent_to_end, unknown_buffer, other_type };
    struct Case {
        const char* name;
        Setup setup;
    };
    const Case cases[] = {
        {"a plain window", Setup::plain},
        {"a large scan's window over a buffer with no scan count", Setup::large_scan},
        {"a plain window over a buffer a scan left garbage and a count on", Setup::garbage_left},
        {"the buffer fell behind the front quarter", Setup::behind_front},
        {"the buffer was sent to the LRU end", Setup::sent_to_end},
        {"no buffer named", Setup::unknown_buffer},
        {"a page of another type expected", Setup::other_type},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHarness cache(50);
        cache.write_pages(3, 60);
        SeenPage seen;
        ASSERT_NO_FATAL_FAILURE(read_and_release(cache, 5, &seen));
        PageBuffer* buffer = seen.buffer;
        const uint32_t sequence = seen.sequence;

        PageWindow back;
        uint8_t type = PT_DATA;
        const PageBuffer* known = buffer;
        switch (c.setup) {
            case Setup::plain:
                break;
            case Setup::large_scan:
                back.flags = WIN_LARGE_SCAN;
                back.scan_number = 7;
                buffer->scan_count = -1;
                break;
            case Setup::garbage_left:
                buffer->flags |= BUF_GARBAGE;
                buffer->scan_count = 3;
                break;
            case Setup::behind_front:
                // Every other page read once: page 5's buffer stands behind them.
                ASSERT_NO_FATAL_FAILURE(read_pages_once(cache, 6, 40));
                ASSERT_EQ(PCACHE_find_buffer(cache.cache(), 5), buffer);
                break;
            case Setup::sent_to_end:
                buffer->fetch_stamp = 0;
                break;
            case Setup::unknown_buffer:
                known = nullptr;
                break;
            case Setup::other_type:
                type = PT_INDEX_TREE;
                break;
        }
        const uint32_t fetches = cache.context()->database->page_fetches;
        if (c.setup == Setup::other_type) {
            EXPECT_EQ(cache.harness.error_of(
                          [&] { PCACHE_fetch_unchanged(cache.context(), &back, 5, sequence, type, known); }),
                      qel_db_corrupt);
            EXPECT_EQ(cache.harness.status()[3], qel_page_type_err);
            EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);
            expect_no_latches(cache.cache());
            continue;
        }
        ASSERT_EQ(PCACHE_fetch_unchanged(cache.context(), &back, 5, sequence, type, known), buffer->page);
        EXPECT_EQ(back.buffer, buffer);
        EXPECT_EQ(cache.context()->database->page_fetches, fetches + 1);
        const bool moved = c.setup == Setup::behind_front || c.setup == Setup::sent_to_end;
        if (moved) {
            EXPECT_EQ(buffer->fetch_stamp, cache.cache()->lru_moves);
            EXPECT_EQ(cache.cache()->lru_queue.next, &buffer->lru);
        }
        EXPECT_NE(buffer->fetch_stamp, 0u);
        EXPECT_EQ(buffer->scan_count, c.setup == Setup::large_scan ? 7 : 0);
        EXPECT_FALSE(buffer->flags & BUF_GARBAGE);
        PCACHE_release_page(cache.context(), &back);
        EXPECT_EQ(PCACHE_latch_grants_of(buffer, cache.context()), 0);
        expect_no_latches(cache.cache());
    }
}
