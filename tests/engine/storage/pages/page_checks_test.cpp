// page_checks_test.cpp: every page type read from disk is checked before
// use: a table of damaged images, the error a damaged page raises through the
// cache (naming the page, the page read again once mended), header chains
// that loop, damaged headers at attach, and continuation file names that the
// access rule refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;

namespace {

constexpr uint32_t kSize = 1024;
constexpr uint32_t kSlots = (8 * kSize - 256) / 34;

using Image = std::vector<uint8_t>;

Image typed(uint8_t type) {
    Image page(kSize, 0);
    page[0] = type;
    return page;
}

Image header_image() {
    Image page(kSize);
    PGSP_format_new_header(page.data(), kSize, 3, QEL_TIMESTAMP{1, 2});
    return page;
}

HeaderPage* as_header(Image& page) { return reinterpret_cast<HeaderPage*>(page.data()); }
RelationPointerPage* as_pointer(Image& page) { return reinterpret_cast<RelationPointerPage*>(page.data()); }

// A data page with records of the given {offset, length} lines.
Image data_image(std::initializer_list<RecordPageLine> lines) {
    Image page = typed(PT_DATA);
    auto* data = reinterpret_cast<RecordPage*>(page.data());
    data->count = static_cast<uint16_t>(lines.size());
    uint16_t index = 0;
    for (const RecordPageLine& line : lines)
        data->lines()[index++] = line;
    return page;
}

void put32(Image& page, size_t offset, uint32_t value) { std::memcpy(page.data() + offset, &value, 4); }

// Writes a page image to the file with its checksum, as the cache would.
void write_image(Kolvane::test::StorageHarness& harness, uint32_t number, Image page) {
    PCACHE_store_checksum(page.data(), kSize, harness.database()->ods_major);
    harness.write_page(number, page.data());
}

// A node of a B-tree page image: its prefix, its own key bytes, its number.
struct TreeNode {
    uint8_t prefix;
    std::string bytes;
    int32_t number;
};

// A B-tree page of the given level and siblings holding the nodes, its
// length and prefix total as they should be.
Image tree_image(uint8_t level, uint32_t right, uint32_t left, const std::vector<TreeNode>& nodes) {
    Image page = typed(PT_INDEX_TREE);
    auto* tree = reinterpret_cast<IndexTreePage*>(page.data());
    tree->level = level;
    tree->right_sibling = right;
    tree->left_sibling = left;
    size_t offset = kBtreeNodes;
    for (const TreeNode& node : nodes) {
        page[offset] = node.prefix;
        page[offset + 1] = static_cast<uint8_t>(node.bytes.size());
        for (int i = 0; i < 4; ++i)
            page[offset + 2 + i] = static_cast<uint8_t>(static_cast<uint32_t>(node.number) >> (8 * i));
        std::memcpy(page.data() + offset + kBtreeNodeHeader, node.bytes.data(), node.bytes.size());
        offset += kBtreeNodeHeader + node.bytes.size();
        tree->prefix_total += node.prefix;
    }
    tree->length = static_cast<uint16_t>(offset);
    return page;
}

IndexTreePage* as_tree(Image& page) { return reinterpret_cast<IndexTreePage*>(page.data()); }

// A leaf of three keys sharing prefixes, the last page of its level.
Image leaf_image() {
    return tree_image(0, 0, 4, {{0, "apple", 10}, {3, "ly", 11}, {2, "ricot", 12}, {0, "", kBtreeEndLevel}});
}

std::string text_of(const QEL_STATUS* status) {
    return status[2] == STATUS_ARG_STRING ? reinterpret_cast<const char*>(status[3]) : "";
}

}  // namespace

TEST(PageChecks, SoundImagesOfEveryTypePass) {
    for (uint32_t number : {0u, 1u, 2u}) {
        Image page(kSize);
        PGSP_initial_page_image(number, page.data(), kSize, 3, QEL_TIMESTAMP{1, 2});
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, static_cast<int32_t>(number)), PageDamage::none) << number;
    }
    Image header = header_image();
    ASSERT_EQ(PGSP_put_clump_in_image(as_header(header), HCLUMP_SWEEP_INTERVAL, 4, "\1\0\0\0"), ClumpPut::stored);
    as_header(header)->next_transaction = 9;
    as_header(header)->oldest_active = 9;
    as_header(header)->oldest_snapshot = 8;
    EXPECT_EQ(PAGE_check_image(header.data(), kSize, 0), PageDamage::none);

    Image pointer = typed(PT_POINTER);
    as_pointer(pointer)->count = static_cast<uint16_t>(kSlots);
    as_pointer(pointer)->lowest_room = static_cast<uint16_t>(kSlots);
    as_pointer(pointer)->next = 12;
    EXPECT_EQ(PAGE_check_image(pointer.data(), kSize, 7), PageDamage::none);

    Image inventory = typed(PT_TX_INVENTORY);
    put32(inventory, 16, 40);
    EXPECT_EQ(PAGE_check_image(inventory.data(), kSize, 5), PageDamage::none);

    // Records that touch but do not overlap, an empty line between them.
    const Image data = data_image({{1000, 24}, {0, 0}, {976, 24}});
    EXPECT_EQ(PAGE_check_image(data.data(), kSize, 9), PageDamage::none);
    EXPECT_EQ(PAGE_check_image(typed(PT_GENERATOR).data(), kSize, 9), PageDamage::none);
    EXPECT_EQ(PAGE_check_image(typed(PT_BLOB).data(), kSize, 9), PageDamage::none);
}

TEST(PageChecks, DamagedImagesAreFoundByTheirType) {
    struct Case {
        const char* name;
        std::function<Image()> make;
        int32_t page_number;
        PageDamage found;
    };
    const Case cases[] = {
        {"header clump end above the page size",
         [] {
             Image page = header_image();
             as_header(page)->clump_end = 2000;
             return page;
         },
         0, PageDamage::header_clump_end},
        {"header clump end below the clump area",
         [] {
             Image page = header_image();
             as_header(page)->clump_end = 40;
             return page;
         },
         0, PageDamage::header_clump_end},
        {"header clump running past the end",
         [] {
             Image page = header_image();
             page[96] = HCLUMP_SWEEP_INTERVAL;
             page[97] = 200;
             as_header(page)->clump_end = 100;
             return page;
         },
         0, PageDamage::header_clumps},
        {"header with another page size",
         [] {
             Image page = header_image();
             as_header(page)->page_size = 4096;
             return page;
         },
         0, PageDamage::header_page_size},
        {"header page naming itself next",
         [] {
             Image page = header_image();
             as_header(page)->next_header_page = 3;
             return page;
         },
         3, PageDamage::header_next_page},
        {"header oldest interesting -5",
         [] {
             Image page = header_image();
             as_header(page)->oldest_interesting = -5;
             return page;
         },
         0, PageDamage::header_counters},
        {"header oldest snapshot above next",
         [] {
             Image page = header_image();
             as_header(page)->next_transaction = 10;
             as_header(page)->oldest_snapshot = 11;
             return page;
         },
         0, PageDamage::header_counters},
        {"header next transaction below zero",
         [] {
             Image page = header_image();
             as_header(page)->next_transaction = -1;
             return page;
         },
         0, PageDamage::header_counters},
        {"space map hint beyond the map",
         [] {
             Image page = typed(PT_SPACE_MAP);
             put32(page, 16, PGSP_pages_per_map(kSize) + 1);
             return page;
         },
         1, PageDamage::space_map_hint},
        {"inventory page linking past 2^31",
         [] {
             Image page = typed(PT_TX_INVENTORY);
             put32(page, 16, 0x80000000u);
             return page;
         },
         5, PageDamage::inventory_next_page},
        {"inventory page linking itself",
         [] {
             Image page = typed(PT_TX_INVENTORY);
             put32(page, 16, 5);
             return page;
         },
         5, PageDamage::inventory_next_page},
        {"pointer page slot count above its slots",
         [] {
             Image page = typed(PT_POINTER);
             as_pointer(page)->count = static_cast<uint16_t>(kSlots + 1);
             return page;
         },
         7, PageDamage::pointer_count},
        {"pointer page lowest room above its slots",
         [] {
             Image page = typed(PT_POINTER);
             as_pointer(page)->lowest_room = 60000;
             return page;
         },
         7, PageDamage::pointer_lowest_room},
        {"pointer page next link 0x80000000",
         [] {
             Image page = typed(PT_POINTER);
             as_pointer(page)->next = static_cast<int32_t>(0x80000000u);
             return page;
         },
         7, PageDamage::pointer_next_page},
        {"pointer page linking itself",
         [] {
             Image page = typed(PT_POINTER);
             as_pointer(page)->next = 7;
             return page;
         },
         7, PageDamage::pointer_next_page},
        {"data page line array past the page",
         [] {
             Image page = data_image({});
             reinterpret_cast<RecordPage*>(page.data())->count = 300;
             return page;
         },
         9, PageDamage::data_lines},
        {"data page record past the page", [] { return data_image({{1000, 40}}); }, 9, PageDamage::data_lines},
        {"data page record inside the line array", [] { return data_image({{24, 40}}); }, 9, PageDamage::data_lines},
        {"data page record misaligned", [] { return data_image({{998, 24}}); }, 9, PageDamage::data_alignment},
        {"data page records overlapping", [] { return data_image({{1000, 24}, {980, 24}}); }, 9,
         PageDamage::data_overlap},
        {"data page lines naming one record", [] { return data_image({{1000, 24}, {1000, 24}}); }, 9,
         PageDamage::data_overlap},
        {"log page clump end above the page",
         [] {
             Image page(kSize);
             PGSP_format_new_log_page(page.data(), kSize);
             reinterpret_cast<LogControlPage*>(page.data())->clump_end = 1500;
             return page;
         },
         2, PageDamage::log_clump_end},
        {"log page naming itself next",
         [] {
             Image page(kSize);
             PGSP_format_new_log_page(page.data(), kSize);
             reinterpret_cast<LogControlPage*>(page.data())->next_log_page = 2;
             return page;
         },
         2, PageDamage::log_next_page},
        {"generator page sequence past 2^31",
         [] {
             Image page = typed(PT_GENERATOR);
             put32(page, 16, 0x90000000u);
             return page;
         },
         9, PageDamage::generator_sequence},
    };
    for (const Case& c : cases) {
        const Image page = c.make();
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, c.page_number), c.found) << c.name;
    }
}

TEST(PageChecks, SoundTreePagesPass) {
    const std::string longest(kBtreeMaxKey, 'k');
    const Image pages[] = {
        leaf_image(),
        // A root above the leaves: the empty key stands below every key.
        tree_image(1, 0, 0, {{0, "", 20}, {0, "m", 21}, {1, "q", 22}, {0, "", kBtreeEndLevel}}),
        // A page with a right sibling ends at a copy of that sibling's first key.
        tree_image(0, 6, 0, {{0, "a", 1}, {0, "b", 2}, {1, "c", kBtreeEndPage}}),
        // A key of the longest length, then one sharing all of it.
        tree_image(0, 0, 0, {{0, longest, 1}, {kBtreeMaxKey, "", 2}, {0, "", kBtreeEndLevel}}),
        // An empty page of its level: nothing but the marker.
        tree_image(0, 0, 0, {{0, "", kBtreeEndLevel}}),
    };
    for (const Image& page : pages)
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, 9), PageDamage::none);
}

TEST(PageChecks, DamagedTreePagesAreFoundBeforeANodeIsUsed) {
    const std::string key200(200, 'k');
    struct Case {
        const char* name;
        std::function<Image()> make;
        PageDamage found;
    };
    const Case cases[] = {
        {"level at the limit",
         [] {
             Image page = leaf_image();
             as_tree(page)->level = kBtreeLevelLimit;
             return page;
         },
         PageDamage::btree_level},
        {"length past the page",
         [] {
             Image page = leaf_image();
             as_tree(page)->length = kSize + 1;
             return page;
         },
         PageDamage::btree_length},
        {"length without room for a node",
         [] {
             Image page = leaf_image();
             as_tree(page)->length = kBtreeNodes + kBtreeNodeHeader - 1;
             return page;
         },
         PageDamage::btree_length},
        {"right sibling the page itself",
         [] {
             return tree_image(0, 9, 0, {{0, "a", kBtreeEndPage}});
         },
         PageDamage::btree_sibling},
        {"left sibling past 2^31",
         [] {
             return tree_image(0, 0, 0x80000000u, {{0, "a", kBtreeEndLevel}});
         },
         PageDamage::btree_sibling},
        {"both siblings the same page",
         [] {
             return tree_image(0, 5, 5, {{0, "a", kBtreeEndPage}});
         },
         PageDamage::btree_sibling},
        {"end marker cut by the length",
         [] {
             Image page = leaf_image();
             as_tree(page)->length -= 1;
             return page;
         },
         PageDamage::btree_node},
        {"key bytes running past the length",
         [] {
             Image page = tree_image(0, 0, 0, {{0, "ab", 1}, {0, "", kBtreeEndLevel}});
             page[kBtreeNodes + 1] = 20;
             return page;
         },
         PageDamage::btree_node},
        {"node header cut by the length",
         [] {
             Image page = tree_image(0, 0, 0, {{0, "ab", 1}, {0, "", kBtreeEndLevel}});
             as_tree(page)->length -= 2;
             return page;
         },
         PageDamage::btree_node},
        {"first node with a prefix",
         [] {
             return tree_image(0, 0, 0, {{1, "a", 1}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_prefix},
        {"prefix longer than the key before it",
         [] {
             return tree_image(0, 0, 0, {{0, "ab", 1}, {3, "c", 2}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_prefix},
        {"prefix and bytes longer than the longest key",
         [key200] {
             return tree_image(0, 0, 0, {{0, key200, 1}, {200, std::string(56, 'x'), 2}, {0, "", -1}});
         },
         PageDamage::btree_prefix},
        {"child page 0 above the leaves",
         [] {
             return tree_image(1, 0, 0, {{0, "", 0}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_number},
        {"child page the page itself",
         [] {
             return tree_image(2, 0, 0, {{0, "", 9}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_number},
        {"record number below the markers",
         [] {
             return tree_image(0, 0, 0, {{0, "a", -3}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_number},
        {"node list without a marker",
         [] {
             return tree_image(0, 0, 0, {{0, "a", 1}, {0, "b", 2}});
         },
         PageDamage::btree_end},
        {"nodes after the marker",
         [] {
             return tree_image(0, 0, 0, {{0, "a", kBtreeEndLevel}, {0, "b", 2}});
         },
         PageDamage::btree_end},
        {"end of page marker with no right sibling",
         [] {
             return tree_image(0, 0, 0, {{0, "a", 1}, {0, "b", kBtreeEndPage}});
         },
         PageDamage::btree_end},
        {"end of level marker with a right sibling",
         [] {
             return tree_image(0, 6, 0, {{0, "a", 1}, {0, "b", kBtreeEndLevel}});
         },
         PageDamage::btree_end},
        {"prefix total one short",
         [] {
             Image page = leaf_image();
             as_tree(page)->prefix_total -= 1;
             return page;
         },
         PageDamage::btree_prefix_total},
        {"prefix total negative",
         [] {
             Image page = leaf_image();
             as_tree(page)->prefix_total = -5;
             return page;
         },
         PageDamage::btree_prefix_total},
    };
    for (const Case& c : cases) {
        const Image page = c.make();
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, 9), c.found) << c.name;
    }
}

TEST(PageChecks, ChainWalkFindsALoopPastItsFirstPlaces) {
    CacheHarness cache;
    ChainWalk walk;
    for (int32_t page = 1; page <= 40; ++page)
        walk.step(page, 3);
    walk.step(40, 4);  // another line of the same page is another place
    EXPECT_EQ(cache.harness.error_of([&] { walk.step(2, 3); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 2: page chain loops");
    ChainWalk early;
    early.step(5);
    EXPECT_EQ(cache.harness.error_of([&] { early.step(5); }), qel_db_corrupt);
    EXPECT_EQ(cache.harness.error_of([&] { early.step(-8); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page -8: page chain link out of range");
}

TEST(PageChecks, DamagedPageThroughTheCacheNamesThePageAndIsReadAgainOnceMended) {
    CacheHarness cache;
    Image pointer = typed(PT_POINTER);
    as_pointer(pointer)->count = 9000;
    write_image(cache.harness, 3, pointer);

    // Whatever type the fetch asks for, the page is checked by its own.
    for (uint8_t asked : {uint8_t{PT_POINTER}, uint8_t{PT_UNFORMATTED}}) {
        PageWindow window;
        window.page_number = 3;
        EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, asked); }),
                  qel_db_corrupt);
        EXPECT_EQ(text_of(cache.harness.status()), "page 3: pointer page slot count above its slots");
    }
    as_pointer(pointer)->count = 2;
    write_image(cache.harness, 3, pointer);
    PageWindow window;
    window.page_number = 3;
    const uint8_t* page = PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_POINTER);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<const RelationPointerPage*>(page)->count, 2);
    PCACHE_release_page(cache.context(), &window);

    // A page beyond the end of the file: corruption naming it, not "ReadFile".
    window.page_number = 40;
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0); }),
              qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 40: page beyond the end of the file");
}

TEST(PageChecks, ClumpsOfADamagedHeaderAreNeverWrittenPastThePage) {
    CacheHarness cache;
    Image header = cache.harness.initial_page(0);
    as_header(header)->clump_end = 2000;  // the room check would wrap
    write_image(cache.harness, 0, header);
    const uint32_t interval = 5;
    EXPECT_EQ(cache.harness.error_of([&] {
                  PGSP_store_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL, 4, &interval, kPgspClumpAppend, false);
              }),
              qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 0: header clump end outside the page");
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_delete_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL); }),
              qel_db_corrupt);
}

TEST(PageChecks, HeaderChainsThatComeBackAreDamageNotEndlessWalks) {
    CacheHarness cache;
    Image header = cache.harness.initial_page(0);
    as_header(header)->next_header_page = 3;
    write_image(cache.harness, 0, header);
    Image third = header_image();
    as_header(third)->next_header_page = 4;
    write_image(cache.harness, 3, third);
    Image fourth = header_image();
    as_header(fourth)->next_header_page = 3;
    write_image(cache.harness, 4, fourth);

    uint16_t length = 0;
    uint8_t data[256];
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_find_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL, &length, data); }),
              qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: page chain loops");
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: page chain loops");

    // Page 3 naming itself is found when it is read.
    as_header(third)->next_header_page = 3;
    write_image(cache.harness, 3, third);
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: next header page out of range");
}

TEST(PageChecks, HeaderCountersOutOfOrderOrBelowZeroFailTheAttach) {
    Kolvane::test::StorageHarness harness;
    struct Case {
        int32_t oldest_interesting, oldest_active, oldest_snapshot, next;
        QEL_STATUS code;
    };
    const Case cases[] = {
        {-5, 0, 0, 0, qel_db_corrupt},   // shifted every state read by 8 transactions
        {1, -1, 0, 0, qel_db_corrupt},
        {1, 1, -3, 4, qel_db_corrupt},
        {1, 1, 9, 4, qel_db_corrupt},    // snapshot above next
        {7, 3, 9, 0, 0},                 // next 0: no order to keep
        {2, 3, 3, 4, 0},
    };
    for (const Case& c : cases) {
        Image page = harness.initial_page(0);
        as_header(page)->oldest_interesting = c.oldest_interesting;
        as_header(page)->oldest_active = c.oldest_active;
        as_header(page)->oldest_snapshot = c.oldest_snapshot;
        as_header(page)->next_transaction = c.next;
        write_image(harness, 0, page);
        EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), c.code)
            << c.oldest_interesting << " " << c.oldest_active << " " << c.oldest_snapshot << " " << c.next;
        if (c.code) {
            EXPECT_EQ(text_of(harness.status()), "page 0: header transaction counters out of order");
        }
    }
    Image page = harness.initial_page(0);
    as_header(page)->clump_end = 1024;
    write_image(harness, 0, page);
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), qel_db_corrupt);
    EXPECT_EQ(text_of(harness.status()), "page 0: header clump end outside the page");
}

TEST(PageChecks, AContinuationFileNamedOnDiskPassesTheDatabaseAccessRule) {
    CacheHarness cache;
    const std::string elsewhere = cache.harness.path("second.kdb");
    uint32_t first = 0;
    PGSP_append_file(cache.context(), elsewhere.c_str(), &first);
    PCACHE_write_dirty(cache.context(), kPcacheWriteAllNotOnDisk, 0);

    // The rule refuses every file: the name read from the header is not opened.
    const std::string conf = cache.harness.path("kolvane.conf");
    {
        std::ofstream out(conf, std::ios::app);
        out << "DatabaseAccess = None\n";
    }
    CONF_reload_for_tests(conf.c_str());
    DatabaseDirectoryList::instance().drop_entries();
    DBIO_close_files(cache.harness.database()->file->next);
    cache.harness.database()->file->next = nullptr;
    cache.harness.database()->file->last_page = kDbioToEnd;
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_io_error);
    EXPECT_EQ(text_of(cache.harness.status()), "Database Access denied");
    EXPECT_EQ(cache.harness.database()->file->next, nullptr);

    {
        std::ofstream out(conf, std::ios::trunc);
        out << "RootDirectory = " << cache.harness.directory() << "\n";
    }
    CONF_reload_for_tests(conf.c_str());
    DatabaseDirectoryList::instance().drop_entries();
    PGSP_open_continuation_files(cache.context(), 0);
    ASSERT_NE(cache.harness.database()->file->next, nullptr);
    EXPECT_STREQ(cache.harness.database()->file->next->name, elsewhere.c_str());
}
