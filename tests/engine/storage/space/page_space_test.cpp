// page_space_test.cpp: taking and freeing pages through the space maps (map
// boundaries, hints, busy buffers, zero-filled pages), the page-space
// constants, and header and log page clumps at run time.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/space/page_space.h"
#include "engine/shared/base/engine_lock.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;

namespace {

// Takes a page, writes `fill` straight after its page header and returns its number. `fill` must
// be no longer than the page less its header. No mark call is needed before the copy, because the
// take hands the page over already marked, and after the release the buffer stays dirty until a
// flush.
int32_t take(CacheHarness& cache, const std::vector<uint8_t>& fill = {}) {
    PageWindow window;
    PGSP_take_free_page(cache.context(), &window);
    EXPECT_NE(window.page, nullptr);
    if (!fill.empty())
        std::memcpy(window.page + sizeof(PageHeader), fill.data(), fill.size());
    int32_t number = window.page_number;
    PCACHE_release_page(cache.context(), &window);
    return number;
}

// A copy of a map page as the cache holds it.
std::vector<uint8_t> map_image(CacheHarness& cache, int32_t page) {
    // The image belongs to the cache buffer, so the bytes are copied out before the release. A
    // copy does not follow later changes: tests must fetch the map again after each take or
    // release.
    PageWindow window;
    window.page_number = page;
    uint8_t* image = PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_SPACE_MAP);
    std::vector<uint8_t> copy(image, image + cache.harness.database()->page_size);
    PCACHE_release_page(cache.context(), &window);
    return copy;
}

uint32_t hint_of(const std::vector<uint8_t>& map) { return reinterpret_cast<const SpaceMapPage*>(map.data())->lowest_free; }
// A set bit means free, and bits count from the lowest of each byte: bit 11 is bit 3 of byte 1.
// The number is relative to the map, so in map 1 of a 1024-byte-page database bit 0 stands for
// page 8032.
bool is_free(const std::vector<uint8_t>& map, uint32_t bit) {
    return (map[kSpaceMapBitmap + bit / 8] >> (bit % 8)) & 1;
}

// Marks every page of map 0 below `first_free` taken (the map's hint moved
// with it), as if they had been handed out.
void use_map0_below(CacheHarness& cache, uint32_t first_free) {
    // Map 0 is page 1. Bits from `first_free` up keep their state. The bitmap and the hint are set
    // in one change, because a hint left low would send the next take over the whole used range
    // first.
    cache.change(1, [&](uint8_t* page) {
        for (uint32_t bit = 0; bit < first_free; ++bit)
            page[kSpaceMapBitmap + bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
        reinterpret_cast<SpaceMapPage*>(page)->lowest_free = first_free;
    });
}

}  // namespace

// At one bit per page, 8032 pages need 1004 bytes, which leaves 20 bytes of a 1024-byte page
// outside the bitmap; 32608 pages need 4076 bytes, again 20 short of 4096. The transaction counts
// are exactly half the map counts in both rows.
TEST(PageSpaceConstants, FollowThePageSize) {
    struct Case {
        uint32_t page_size;
        int32_t per_map, transactions, generators;
        uint16_t per_pointer, slots;
    };
    for (const Case& c : {Case{1024, 8032, 4016, 124, 233, 58}, Case{4096, 32608, 16304, 508, 956, 239}}) {
        // A new harness for each row, so that no constant computed for one page size is carried
        // into the next.
        Kolvane::test::StorageHarness harness({.page_size = c.page_size});
        PGSP_compute_constants(harness.database());
        const PageSpaceControl* space = harness.database()->page_space;
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(space->pages_per_map, c.per_map);
        EXPECT_EQ(space->transactions_per_page, c.transactions);
        EXPECT_EQ(space->generators_per_page, c.generators);
        EXPECT_EQ(harness.database()->pages_per_pointer_page, c.per_pointer);
        EXPECT_EQ(harness.database()->records_per_page, c.slots);
        // Map 0 sits at page 1 and breaks the rule the others follow. Map n is page n *
        // pages_per_map - 1, the last page of the range before its own: for 1024-byte pages map 2
        // is page 16063.
        EXPECT_EQ(PGSP_map_page(space, 0), 1);
        EXPECT_EQ(PGSP_map_page(space, 2), 2 * c.per_map - 1);
    }
}

TEST(PageSpaceTake, HandsOutZeroedPagesInOrderAndRecordsThemOnDisk) {
    CacheHarness cache;
    cache.write_pages(3, 4);  // stale bytes on disk where the pages will go
    // Pages 0, 1 and 2 (header, first map, log page) are in use from the start, so the first page
    // to hand out is 3.
    EXPECT_EQ(PGSP_last_used_page(cache.context()), 2);

    PageWindow window;
    PGSP_take_free_page(cache.context(), &window);
    EXPECT_EQ(window.page_number, 3);
    // The page header is zero too, page type included, so whoever takes a page has to set its
    // type.
    for (uint32_t i = 0; i < cache.harness.database()->page_size; ++i)
        ASSERT_EQ(window.page[i], 0) << "byte " << i;
    EXPECT_TRUE(window.buffer->flags & BUF_MARKED);
    PCACHE_release_page(cache.context(), &window);
    EXPECT_EQ(take(cache), 4);
    EXPECT_EQ(PGSP_last_used_page(cache.context()), 4);

    std::vector<uint8_t> map = map_image(cache, 1);
    EXPECT_FALSE(is_free(map, 3));
    EXPECT_FALSE(is_free(map, 4));
    EXPECT_TRUE(is_free(map, 5));
    EXPECT_EQ(hint_of(map), 5u);

    // The checks above saw the map in the cache; from here it is read from the file, so they fail
    // if the map change was never written.
    cache.shutdown_and_reopen();
    std::vector<uint8_t> disk = cache.harness.read_page(1);
    EXPECT_FALSE(is_free(disk, 4));
    EXPECT_TRUE(is_free(disk, 5));
}

TEST(PageSpaceTake, PageAfterTheFirstMapsRangeBecomesTheSecondMap) {
    CacheHarness cache;
    PGSP_compute_constants(cache.harness.database());
    const int32_t per_map = cache.harness.database()->page_space->pages_per_map;  // 8032
    // Leaves bit 8031 as the one free bit of map 0, with the hint on it, so the boundary is
    // reached with a single take.
    use_map0_below(cache, static_cast<uint32_t>(per_map - 1));

    // Page 8031 is the last free one of map 0: it becomes map 1 and the
    // caller gets the first page map 1 covers.
    EXPECT_EQ(take(cache), per_map);
    // Map 0 has no free page left, so later takes start their search at map 1.
    EXPECT_EQ(cache.harness.database()->page_space->lowest_map, 1);
    std::vector<uint8_t> map1 = map_image(cache, per_map - 1);
    EXPECT_EQ(map1[0], PT_SPACE_MAP);
    // Bit 0 is page 8032, just handed out. The last bit, 8031, is page 16063, the place of map 2,
    // and it stays free until map 1 runs full in its turn.
    EXPECT_FALSE(is_free(map1, 0));
    EXPECT_TRUE(is_free(map1, 1));
    EXPECT_TRUE(is_free(map1, static_cast<uint32_t>(per_map - 1)));
    // A map page is counted as taken in the map before it, not in its own bitmap.
    EXPECT_FALSE(is_free(map_image(cache, 1), static_cast<uint32_t>(per_map - 1)));

    EXPECT_EQ(take(cache), per_map + 1);
    EXPECT_EQ(PGSP_last_used_page(cache.context()), per_map + 1);

    // Both maps reach the disk.
    cache.shutdown_and_reopen();
    std::vector<uint8_t> disk = cache.harness.read_page(static_cast<uint32_t>(per_map - 1));
    EXPECT_EQ(disk[0], PT_SPACE_MAP);
    EXPECT_FALSE(is_free(disk, 1));
    EXPECT_TRUE(is_free(disk, 2));
}

TEST(PageSpaceRelease, FreedPageIsFoundAgainAlsoBelowTheHint) {
    CacheHarness cache;
    for (int32_t expected : {3, 4, 5, 6})
        EXPECT_EQ(take(cache), expected);
    // Pages 3 to 6 are still dirty from being taken. Without this flush a freed one would be
    // passed over by the next take, and the order expected below would not hold.
    PCACHE_write_dirty(cache.context(), kPcacheWriteAllNotOnDisk, 0);

    // Freeing 4 (below the hint 7) lowers the map's hint to it.
    EXPECT_EQ(PGSP_release_page(cache.context(), 4, 0), 0);
    std::vector<uint8_t> map = map_image(cache, 1);
    EXPECT_TRUE(is_free(map, 4));
    EXPECT_EQ(hint_of(map), 4u);
    EXPECT_EQ(take(cache), 4);
    map = map_image(cache, 1);
    // The rule behind the hint: no free page may lie below it, since a take searches upwards from
    // there and would miss that page. The hint itself may lag behind the true lowest free page, so
    // only a lower bound is checked for it.
    for (uint32_t bit = 0; bit < hint_of(map); ++bit)
        EXPECT_FALSE(is_free(map, bit)) << "free page " << bit << " below the hint " << hint_of(map);
    EXPECT_GE(hint_of(map), 5u);

    // Freed with the higher number first, so the hint has to drop twice, to 5 and then to 3. Pages
    // 4 and 6 are in use, which is why the takes give 3, 5 and then 7.
    PGSP_release_page(cache.context(), 5, 0);
    PGSP_release_page(cache.context(), 3, 0);
    EXPECT_EQ(hint_of(map_image(cache, 1)), 3u);
    EXPECT_EQ(take(cache), 3);
    EXPECT_EQ(take(cache), 5);
    EXPECT_EQ(take(cache), 7);
}

TEST(PageSpaceRelease, FreeingInAnEarlierMapLowersTheLowestMap) {
    CacheHarness cache;
    PGSP_compute_constants(cache.harness.database());
    const int32_t per_map = cache.harness.database()->page_space->pages_per_map;
    // Fills map 0 but for its last page; the take then turns that page into map 1 and moves the
    // lowest map to 1.
    use_map0_below(cache, static_cast<uint32_t>(per_map - 1));
    EXPECT_EQ(take(cache), per_map);
    EXPECT_EQ(cache.harness.database()->page_space->lowest_map, 1);

    // Page 100 was only cleared in the bitmap and never handed out by a take, so no flush is
    // needed before it can be taken again.
    EXPECT_EQ(PGSP_release_page(cache.context(), 100, 0), 1);  // the earlier hint
    // Both hints must drop: the lowest map back to 0 so that map 0 is searched at all, and that
    // map's own hint to 100.
    EXPECT_EQ(cache.harness.database()->page_space->lowest_map, 0);
    EXPECT_EQ(hint_of(map_image(cache, 1)), 100u);
    EXPECT_EQ(take(cache), 100);
    // Map 0 is full again: the next page comes from map 1.
    EXPECT_EQ(take(cache), per_map + 1);
}

TEST(PageSpaceTake, PageWhoseBufferIsBusyIsSkippedButNotLost) {
    CacheHarness cache;
    // The release inside `take` does not write the page, so its buffer is still dirty when the
    // page is freed.
    EXPECT_EQ(take(cache), 3);
    // Page 3 is freed while its buffer is still dirty: it cannot be taken
    // without waiting, so page 4 is handed out, and the hint stays at 3.
    PGSP_release_page(cache.context(), 3, 0);
    EXPECT_EQ(take(cache), 4);
    // Handing out page 4 must not move the hint to 5, or page 3 would be free on the map and never
    // found.
    std::vector<uint8_t> map = map_image(cache, 1);
    EXPECT_TRUE(is_free(map, 3));
    EXPECT_EQ(hint_of(map), 3u);

    // Once written, it is the next one handed out.
    PCACHE_write_dirty(cache.context(), kPcacheWriteAllNotOnDisk, 0);
    EXPECT_EQ(take(cache), 3);
    // Page 4 is still in use from the earlier take, so 5 follows 3.
    EXPECT_EQ(take(cache), 5);
}

TEST(PageSpaceTake, ReusedPageIsZeroFilled) {
    CacheHarness cache;
    // Puts non-zero bytes on the page, so that the zeros checked at the end can only come from the
    // second take.
    const int32_t page = take(cache, std::vector<uint8_t>(64, 0xA5));
    PGSP_release_page(cache.context(), page, 0);
    // Brings the old bytes to disk and leaves the buffer clean, so the same page can be handed out
    // again.
    PCACHE_write_dirty(cache.context(), kPcacheWriteAllNotOnDisk, 0);
    PageWindow window;
    PGSP_take_free_page(cache.context(), &window);
    // With another page the zero check would prove nothing about reuse, so the test stops here.
    ASSERT_EQ(window.page_number, page);
    for (uint32_t i = 0; i < cache.harness.database()->page_size; ++i)
        ASSERT_EQ(window.page[i], 0) << "byte " << i;
    PCACHE_release_page(cache.context(), &window);
}

// ---- clumps ----

namespace {

// The page type passed to the fetch is 0, so the same helper reads the header, the log page and a
// continuation header page.
std::vector<uint8_t> header_image(CacheHarness& cache, int32_t page = 0) {
    PageWindow window;
    window.page_number = page;
    uint8_t* image = PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0);
    std::vector<uint8_t> copy(image, image + cache.harness.database()->page_size);
    PCACHE_release_page(cache.context(), &window);
    return copy;
}

// Offset of the last clump of the type on page 0, or 0.
size_t clump_offset(CacheHarness& cache, uint8_t type) {
    std::vector<uint8_t> image = header_image(cache);
    auto* header = reinterpret_cast<HeaderPage*>(image.data());
    auto* clump = PGSP_find_clump_in_image(image.data(), static_cast<uint32_t>(image.size()), kHeaderClumps,
                                           header->clump_end, type);
    // 0 can stand for "not found" because the page header is at that offset. Only the image of
    // page 0 is searched: a clump on a continuation header page also gives 0.
    return clump ? static_cast<size_t>(reinterpret_cast<const uint8_t*>(clump) - image.data()) : 0;
}

}  // namespace

TEST(HeaderClump, ReplaceKeepsPlaceForSameLengthAndMovesForAnother) {
    CacheHarness cache;
    EngineContext* context = cache.context();
    const int32_t four = 20000, other = 30000;
    EXPECT_TRUE(PGSP_store_clump(context, 0, HCLUMP_SWEEP_INTERVAL, 4, &four, kPgspClumpReplaceOrAppend, false));
    EXPECT_TRUE(PGSP_store_clump(context, 0, HCLUMP_CONTINUATION_FILE, 5, "abcde", kPgspClumpAppend, false));
    // Clumps start at offset 96, each with a type byte and a length byte before its data. The
    // interval takes 96 to 101, and the five-letter name follows at 102.
    EXPECT_EQ(clump_offset(cache, HCLUMP_SWEEP_INTERVAL), 96u);

    // Same length: in place.
    EXPECT_TRUE(PGSP_store_clump(context, 0, HCLUMP_SWEEP_INTERVAL, 4, &other, kPgspClumpReplaceOnly, false));
    EXPECT_EQ(clump_offset(cache, HCLUMP_SWEEP_INTERVAL), 96u);
    // The length is held in one byte, so 255 bytes are enough for any clump.
    uint8_t data[255];
    uint16_t length = 0;
    ASSERT_TRUE(PGSP_find_clump(context, 0, HCLUMP_SWEEP_INTERVAL, &length, data));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::memcmp(data, &other, 4), 0);

    // Another length: removed and appended after the name, which moves down.
    EXPECT_TRUE(PGSP_store_clump(context, 0, HCLUMP_SWEEP_INTERVAL, 2, "xy", kPgspClumpReplaceOrAppend, false));
    EXPECT_EQ(clump_offset(cache, HCLUMP_CONTINUATION_FILE), 96u);
    // The name takes 2 + 5 = 7 bytes from 96, so the interval now starts at 103. With two data
    // bytes it ends at 107, where `clump_end` points at the closing zero byte.
    EXPECT_EQ(clump_offset(cache, HCLUMP_SWEEP_INTERVAL), 96u + 7);
    std::vector<uint8_t> image = header_image(cache);
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(image.data())->clump_end, 96 + 7 + 4);
    EXPECT_EQ(image[96 + 7 + 4], 0);
    ASSERT_TRUE(PGSP_find_clump(context, 0, HCLUMP_CONTINUATION_FILE, &length, data));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abcde");

    // Delete.
    EXPECT_TRUE(PGSP_delete_clump(context, 0, HCLUMP_CONTINUATION_FILE));
    EXPECT_FALSE(PGSP_delete_clump(context, 0, HCLUMP_CONTINUATION_FILE));
    EXPECT_FALSE(PGSP_find_clump(context, 0, HCLUMP_CONTINUATION_FILE, &length, data));
    // Deleting the name closes the gap, and the clump behind it moves down from 103 to 96.
    EXPECT_EQ(clump_offset(cache, HCLUMP_SWEEP_INTERVAL), 96u);
}

TEST(HeaderClump, MissingTypeInReplaceOnlyModeIsFalseAndChangesNothing) {
    CacheHarness cache;
    // Runs on the header and on the log page, neither of which holds a clump of type 42. The whole
    // page is compared, so a moved clump end would show as well.
    for (int32_t page : {0, 2}) {
        std::vector<uint8_t> before = header_image(cache, page);
        EXPECT_FALSE(PGSP_store_clump(cache.context(), page, 42, 3, "abc", kPgspClumpReplaceOnly, false));
        EXPECT_EQ(header_image(cache, page), before) << "page " << page;
        uint16_t length = 0;
        EXPECT_FALSE(PGSP_find_clump(cache.context(), page, 42, &length, nullptr));
    }
}

TEST(HeaderClump, LogPageClumpsAreReplacedInPlace) {
    CacheHarness cache;
    std::vector<uint8_t> name(255, 'L');
    // Replace-only succeeds because the log page already holds this clump, with room for 255
    // bytes. The type is at 363, the length at 364 and the data from 365; an unchanged clump end
    // shows that nothing was removed and appended.
    EXPECT_TRUE(PGSP_store_clump(cache.context(), 2, LOG_CLUMP_CONTROL_POINT_2, 255, name.data(), kPgspClumpReplaceOnly,
                                 false));
    std::vector<uint8_t> image = header_image(cache, 2);
    EXPECT_EQ(image[363], LOG_CLUMP_CONTROL_POINT_2);
    EXPECT_EQ(image[365], 'L');
    EXPECT_EQ(reinterpret_cast<LogControlPage*>(image.data())->clump_end, kLogFormattedClumpEnd);
}

TEST(HeaderClump, FullHeaderContinuesOnANewHeaderPage) {
    CacheHarness cache;
    std::vector<uint8_t> data(255);
    // Three 257-byte clumps fill a 1024-byte header; the fourth needs a page.
    for (uint8_t type = 20; type < 24; ++type) {
        // Each clump is filled with its own type number, so the data read back shows which clump
        // was found.
        std::memset(data.data(), type, data.size());
        EXPECT_TRUE(PGSP_store_clump(cache.context(), 0, type, 255, data.data(), kPgspClumpAppend, false));
    }
    // Three clumps end at 96 + 3 * 257 = 867. A fourth would end at 1124, past the page, so it
    // goes to a new header page, taken from the space map as page 3, the first free one.
    std::vector<uint8_t> header = header_image(cache);
    const uint32_t next = reinterpret_cast<HeaderPage*>(header.data())->next_header_page;
    EXPECT_EQ(next, 3u);
    std::vector<uint8_t> second = header_image(cache, static_cast<int32_t>(next));
    EXPECT_EQ(second[0], PT_HEADER);
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(second.data())->clump_end, 96 + 257);

    uint16_t length = 0;
    std::vector<uint8_t> out(255);
    // The search is started at page 0 and has to follow `next_header_page` to reach type 23. The
    // delete below takes the same path.
    ASSERT_TRUE(PGSP_find_clump(cache.context(), 0, 23, &length, out.data()));
    EXPECT_EQ(length, 255);
    EXPECT_EQ(out[254], 23);
    EXPECT_TRUE(PGSP_delete_clump(cache.context(), 0, 23));
    EXPECT_FALSE(PGSP_find_clump(cache.context(), 0, 23, &length, out.data()));
}

TEST(HeaderClump, ReadOnlyDatabaseRefusesChanges) {
    CacheHarness cache;
    // Set only in memory and after the harness is built, so the same open database now refuses
    // each change to its header.
    cache.harness.database()->flags |= DBB_read_only;
    const int32_t interval = 5;
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_store_sweep_interval(cache.context(), interval); }),
              qel_read_only_database);
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_delete_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL); }),
              qel_read_only_database);
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_store_page_buffers(cache.context(), 100); }),
              qel_read_only_database);
    uint32_t first = 10;
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_append_file(cache.context(), "x.kdb", &first); }),
              qel_read_only_database);
    cache.harness.database()->flags &= ~DBB_read_only;
}

TEST(HeaderSwitches, SetHeaderFlagsAndPageBuffers) {
    CacheHarness cache;
    PGSP_switch_no_reserve(cache.context(), true);
    PGSP_store_page_buffers(cache.context(), 321);
    std::vector<uint8_t> image = header_image(cache);
    auto* header = reinterpret_cast<HeaderPage*>(image.data());
    EXPECT_TRUE(header->flags & HDR_NO_RESERVE);
    EXPECT_EQ(header->page_buffers, 321u);
    // The switch has to change the header and the flag in memory together, or the running database
    // would act differently from what its header says.
    EXPECT_TRUE(cache.harness.database()->flags & DBB_no_reserve);
    PGSP_switch_no_reserve(cache.context(), false);
    EXPECT_FALSE(reinterpret_cast<HeaderPage*>(header_image(cache).data())->flags & HDR_NO_RESERVE);
}

TEST(HeaderSwitches, DialectChangesOnlyForValidValues) {
    CacheHarness cache;
    DatabaseRecord* database = cache.harness.database();
    // Fetches page 0 anew at each call. The flags are returned by value, because the image they
    // are read from is gone when the call ends.
    auto header_flags = [&] { return reinterpret_cast<HeaderPage*>(header_image(cache).data())->flags; };
    ASSERT_TRUE(header_flags() & HDR_SQL_DIALECT_3);

    std::vector<uint8_t> before = header_image(cache);
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_switch_dialect(cache.context(), 2); }), qel_inv_dialect_specified);
    // The rejected dialect travels in the status vector as a number argument: its kind at index 2,
    // its value at index 3.
    EXPECT_EQ(cache.harness.status()[2], STATUS_ARG_NUMBER);
    EXPECT_EQ(cache.harness.status()[3], 2);
    EXPECT_EQ(header_image(cache), before);

    PGSP_switch_dialect(cache.context(), 1);
    EXPECT_FALSE(header_flags() & HDR_SQL_DIALECT_3);
    EXPECT_FALSE(database->flags & DBB_sql_dialect_3);
    // Dialect 0 raises no error and leaves the dialect 1 set just before.
    PGSP_switch_dialect(cache.context(), 0);
    EXPECT_FALSE(header_flags() & HDR_SQL_DIALECT_3);
    PGSP_switch_dialect(cache.context(), 3);
    EXPECT_TRUE(header_flags() & HDR_SQL_DIALECT_3);
    EXPECT_TRUE(database->flags & DBB_sql_dialect_3);

    // An older structure version keeps its dialect.
    database->ods_major = 9;
    // The request for dialect 1 is passed over without an error, so a caller cannot tell from the
    // call that nothing changed.
    PGSP_switch_dialect(cache.context(), 1);
    EXPECT_TRUE(header_flags() & HDR_SQL_DIALECT_3);
    database->ods_major = 10;
}

TEST(HeaderSwitches, LogChangeSetsTheLogPageFlagAndTransaction) {
    CacheHarness cache;
    PGSP_mark_log_change(cache.context(), 77, 0x4000);
    std::vector<uint8_t> image = header_image(cache, 2);
    auto* log = reinterpret_cast<LogControlPage*>(image.data());
    EXPECT_TRUE(log->log_flags & kLogAdded);
    EXPECT_EQ(log->log_transaction, 77);
    PGSP_mark_log_change(cache.context(), 78, 0x8000);
    // `image` is a copy and has to be read again to show the second call. The assignment may free
    // the old bytes, so `log` must not be used after it and the cast is repeated.
    image = header_image(cache, 2);
    EXPECT_TRUE(reinterpret_cast<LogControlPage*>(image.data())->log_flags & kLogDeleted);
}

// ---- attachment ids ----

namespace {

// A lock table for the test, and the harness's database and attachment
// registered as lock owners.
struct AttachmentIds {
    // The database owner is registered before the attachment owner, and the destructor ends them
    // in reverse.
    AttachmentIds() {
        LCK_init(cache.context(), kLckOwnerDatabase);
        LCK_init(cache.context(), kLckOwnerAttachment);
    }
    ~AttachmentIds() {
        AttachmentRecord* attachment = cache.harness.attachment();
        // The lock has to go while its owner is still registered, and it is there only if the test
        // got as far as taking one. The pointer is cleared so that the harness, which is destroyed
        // later, does not keep a dropped lock.
        if (attachment->attachment_lock)
            LCK_drop(cache.context(), attachment->attachment_lock);
        attachment->attachment_lock = nullptr;
        LCK_fini(cache.context(), kLckOwnerAttachment);
        LCK_fini(cache.context(), kLckOwnerDatabase);
    }
    // Declared before `cache`, so the lock table is there before the cache is built and outlives
    // it.
    Kolvane::test::LockRoot root;
    CacheHarness cache;
};

}  // namespace

TEST(PageSpaceAttachmentId, CountsTheHeaderUpAndTakesTheAttachmentLock) {
    AttachmentIds ids;
    AttachmentRecord* attachment = ids.cache.harness.attachment();
    EXPECT_EQ(PGSP_assign_attachment_id(ids.cache.context()), 1);
    ASSERT_NE(attachment->attachment_lock, nullptr);
    EXPECT_EQ(attachment->attachment_lock->type, LKT_ATTACHMENT);
    EXPECT_EQ(attachment->attachment_lock->physical, 6);
    // Asked again, it keeps its id.
    EXPECT_EQ(PGSP_assign_attachment_id(ids.cache.context()), 1);
    // Two calls, but the header counted up once: an attachment that has its id does not use up
    // another.
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(header_image(ids.cache).data())->attachment_id, 1);
}

TEST(PageSpaceAttachmentId, ReadOnlyDatabaseCountsInMemoryOnly) {
    AttachmentIds ids;
    DatabaseRecord* database = ids.cache.harness.database();
    database->flags |= DBB_read_only;
    // The count goes on from the value in memory, 41 to 42, whatever the header holds.
    database->last_attachment_id = 41;
    std::vector<uint8_t> before = header_image(ids.cache);
    EXPECT_EQ(PGSP_assign_attachment_id(ids.cache.context()), 42);
    EXPECT_EQ(database->last_attachment_id, 42);
    EXPECT_EQ(header_image(ids.cache), before);
    // Stronger than an unchanged image: no buffer was marked dirty, so nothing is waiting to be
    // written to a read-only database.
    EXPECT_FALSE(ids.cache.cache()->dirty_root);
    database->flags &= ~DBB_read_only;
}
