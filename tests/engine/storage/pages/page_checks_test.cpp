// page_checks_test.cpp: every page type read from disk is checked before
// use: a table of damaged images, the error a damaged page raises through the
// cache (naming the page, the page read again once mended), header chains
// that loop, damaged headers at attach, and continuation file names that the
// access rule refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/records/record_images.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;

namespace {

constexpr uint32_t kSize = 1024;
// Integer division gives 7936 / 34 = 233. The tests use it as the highest slot count a pointer
// page of 1024 bytes may state: 233 passes and 234 is damage.
constexpr uint32_t kSlots = (8 * kSize - 256) / 34;

using Image = std::vector<uint8_t>;

// A page that is zero apart from the type byte at offset 0. For the generator and blob types this
// already is a sound image; other cases fill in the fields their check reads.
Image typed(uint8_t type) {
    Image page(kSize, 0);
    page[0] = type;
    return page;
}

// Formatted by the engine's own routine, so a case that changes one field of it plants one damage
// and the rest of the header stays consistent.
Image header_image() {
    Image page(kSize);
    PGSP_format_new_header(page.data(), kSize, 3, QEL_TIMESTAMP{1, 2});
    return page;
}

// A view into the vector's own bytes: what is written through it changes the image. It holds as
// long as the vector is neither resized nor destroyed.
HeaderPage* as_header(Image& page) { return reinterpret_cast<HeaderPage*>(page.data()); }
RelationPointerPage* as_pointer(Image& page) { return reinterpret_cast<RelationPointerPage*>(page.data()); }

// A data page with records of the given {offset, length} lines.
Image data_image(std::initializer_list<RecordPageLine> lines) {
    // Fills in the line array and its count and leaves the record bytes zero, so a case describes
    // its damage purely by offsets and lengths. Lines are kept in the order given, which need not
    // be the order of the records on the page.
    Image page = typed(PT_DATA);
    auto* data = reinterpret_cast<RecordPage*>(page.data());
    data->count = static_cast<uint16_t>(lines.size());
    uint16_t index = 0;
    for (const RecordPageLine& line : lines)
        data->lines()[index++] = line;
    return page;
}

// Copies the value in the host's byte order. The cases use offset 16 for the space map hint, the
// inventory page's next link and the generator page's sequence.
void put32(Image& page, size_t offset, uint32_t value) { std::memcpy(page.data() + offset, &value, 4); }

// Writes a page image to the file with its checksum, as the cache would.
void write_image(Kolvane::test::StorageHarness& harness, uint32_t number, Image page) {
    // The page is taken by value, so the checksum goes into a copy and the caller can go on
    // changing its image and write it again. Storing it after the damage is planted leaves the
    // page check, not the checksum, to refuse the page.
    PCACHE_store_checksum(page.data(), kSize, harness.database()->ods_major);
    harness.write_page(number, page.data());
}

// A node of a B-tree page image: its prefix, its own key bytes, its number.
struct TreeNode {
    // How many leading bytes the key shares with the key before it. After "apple", prefix 3 with
    // bytes "ly" stands for "apply", and prefix 2 with "ricot" after that stands for "apricot".
    uint8_t prefix;
    std::string bytes;
    // A record number on level 0 and a child page number above it. The values kBtreeEndLevel and
    // kBtreeEndPage mark the end of the node list instead.
    int32_t number;
};

// A B-tree page of the given level and siblings holding the nodes, its
// length and prefix total as they should be.
Image tree_image(uint8_t level, uint32_t right, uint32_t left, const std::vector<TreeNode>& nodes) {
    // The nodes are written exactly as given, with no check of order or prefixes, so the same
    // builder serves sound pages and damaged ones. Length and prefix total follow from the nodes;
    // a case that wants those wrong changes them afterwards.
    Image page = typed(PT_INDEX_TREE);
    auto* tree = reinterpret_cast<IndexTreePage*>(page.data());
    tree->level = level;
    tree->right_sibling = right;
    tree->left_sibling = left;
    size_t offset = kBtreeNodes;
    for (const TreeNode& node : nodes) {
        // A node is a prefix byte, a byte with the count of its own key bytes, four bytes of
        // number and then the key bytes. Nodes follow one another without padding, so a wrong
        // count shifts where each later node is read.
        page[offset] = node.prefix;
        page[offset + 1] = static_cast<uint8_t>(node.bytes.size());
        // Lowest byte first. The cast to unsigned comes before the shift so that the negative
        // marker values split into their bytes without sign extension.
        for (int i = 0; i < 4; ++i)
            page[offset + 2 + i] = static_cast<uint8_t>(static_cast<uint32_t>(node.number) >> (8 * i));
        std::memcpy(page.data() + offset + kBtreeNodeHeader, node.bytes.data(), node.bytes.size());
        offset += kBtreeNodeHeader + node.bytes.size();
        // Sums the prefixes from the zero the empty page starts with. For leaf_image that is 0 + 3
        // + 2 + 0 = 5, the value the prefix total cases then spoil.
        tree->prefix_total += node.prefix;
    }
    // Counted from the start of the page, not from the first node, so it is the offset just past
    // the last node.
    tree->length = static_cast<uint16_t>(offset);
    return page;
}

IndexTreePage* as_tree(Image& page) { return reinterpret_cast<IndexTreePage*>(page.data()); }

// A leaf of three keys sharing prefixes, the last page of its level.
Image leaf_image() {
    // Right sibling 0 goes together with the end of level marker. The left sibling 4 differs from
    // page 9, as which the tests check this image, so the sibling check has nothing to find.
    return tree_image(0, 0, 4, {{0, "apple", 10}, {3, "ly", 11}, {2, "ricot", 12}, {0, "", kBtreeEndLevel}});
}

// Gives the text of the status vector's first argument when that is a string, and an empty string
// otherwise. The text is copied, so it stays as it was when a later call fills the status again.
std::string text_of(const QEL_STATUS* status) {
    return status[2] == STATUS_ARG_STRING ? reinterpret_cast<const char*>(status[3]) : "";
}

}  // namespace

// The counterpart of the damage tables: several values here sit exactly on a limit, so a check
// that is one too strict fails this test.
TEST(PageChecks, SoundImagesOfEveryTypePass) {
    // Pages 0, 1 and 2 are taken as a new database gets them, each checked under its own page
    // number because the check compares links with that number.
    for (uint32_t number : {0u, 1u, 2u}) {
        Image page(kSize);
        PGSP_initial_page_image(number, page.data(), kSize, 3, QEL_TIMESTAMP{1, 2});
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, static_cast<int32_t>(number)), PageDamage::none) << number;
    }
    // A clump stored by the engine moves the clump end, so this header also takes the check
    // through a clump that ends where it should.
    Image header = header_image();
    ASSERT_EQ(PGSP_put_clump_in_image(as_header(header), HCLUMP_SWEEP_INTERVAL, 4, "\1\0\0\0"), ClumpPut::stored);
    as_header(header)->next_transaction = 9;
    // Equal to the next transaction, which is allowed; the snapshot may lie below it.
    as_header(header)->oldest_active = 9;
    as_header(header)->oldest_snapshot = 8;
    EXPECT_EQ(PAGE_check_image(header.data(), kSize, 0), PageDamage::none);

    Image pointer = typed(PT_POINTER);
    // Count and lowest room both equal the 233 slots. The limit itself is in range for either
    // field, so code that uses lowest room as an index must first compare it with the count.
    as_pointer(pointer)->count = static_cast<uint16_t>(kSlots);
    as_pointer(pointer)->lowest_room = static_cast<uint16_t>(kSlots);
    as_pointer(pointer)->next = 12;
    EXPECT_EQ(PAGE_check_image(pointer.data(), kSize, 7), PageDamage::none);

    Image inventory = typed(PT_TX_INVENTORY);
    // A link from page 5 to page 40. It passes because it is neither the page itself nor past the
    // range of page numbers.
    put32(inventory, 16, 40);
    EXPECT_EQ(PAGE_check_image(inventory.data(), kSize, 5), PageDamage::none);

    // Records that touch but do not overlap, an empty line between them.
    const Image data = data_image({{1000, 24}, {0, 0}, {976, 24}});
    // 976 + 24 = 1000, where the next record starts, and 1000 + 24 = 1024, the end of the page:
    // both limits may be reached. The {0, 0} line is skipped rather than taken for a record at
    // offset 0.
    EXPECT_EQ(PAGE_check_image(data.data(), kSize, 9), PageDamage::none);
    EXPECT_EQ(PAGE_check_image(typed(PT_GENERATOR).data(), kSize, 9), PageDamage::none);
    EXPECT_EQ(PAGE_check_image(typed(PT_BLOB).data(), kSize, 9), PageDamage::none);
}

// Each case expects one particular kind of damage, not just a refusal, so its other values have to
// stay sound or an earlier check would answer first.
TEST(PageChecks, DamagedImagesAreFoundByTheirType) {
    struct Case {
        const char* name;
        std::function<Image()> make;
        // The number the image is checked as. The self link cases depend on it: a link is wrong
        // there merely because it equals this number.
        int32_t page_number;
        PageDamage found;
    };
    // The short data page cases count on their offsets. {1000, 40} ends at 1040, past 1024. {998,
    // 24} ends at 1022, inside the page, so that the alignment is what is found. {980, 24} is
    // aligned but ends at 1004, four bytes into the record at 1000.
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
             // Clumps begin at byte 96, where the next case puts one, so an end of 40 lies before
             // the first of them.
             as_header(page)->clump_end = 40;
             return page;
         },
         0, PageDamage::header_clump_end},
        {"header clump running past the end",
         [] {
             Image page = header_image();
             // A type byte at 96 and a length byte of 200 at 97 make a clump that reaches to byte
             // 298. The end of 100 is itself in range, so the damage shows up in the walk over the
             // clumps and not in the check of the end.
             page[96] = HCLUMP_SWEEP_INTERVAL;
             page[97] = 200;
             as_header(page)->clump_end = 100;
             return page;
         },
         0, PageDamage::header_clumps},
        {"header with another page size",
         [] {
             Image page = header_image();
             // The size the header states is compared with the size the page is read with, here
             // 4096 against 1024.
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
             // 11 against 10: with a next transaction other than 0, the oldest snapshot may not be
             // above it.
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
             // The first value that no longer fits a signed 32-bit page number; read as one it
             // would be negative.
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
             // 234 slots, one more than fit. The count bounds loops over the slots, so accepting
             // it would let them read past the slot array.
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
             // The count alone is raised, with no line filled in: the line array has to be checked
             // against the page size before a line of it is read.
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
             // 1500 is past the 1024 bytes of the page. The log page has a clump end of its own,
             // reported apart from the header's.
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
        // The name is printed with a mismatch, as the loop would otherwise not tell which row of
        // the table failed.
        EXPECT_EQ(PAGE_check_image(page.data(), kSize, c.page_number), c.found) << c.name;
    }
}

TEST(PageChecks, SoundTreePagesPass) {
    // The longest key still has to fit the one-byte length of a node, so a page with it shows that
    // neither the byte count nor the prefix overflows.
    const std::string longest(kBtreeMaxKey, 'k');
    // Each page obeys the rule that ties marker and sibling together: end of level with right
    // sibling 0, end of page with a right sibling. Prefixes apply to the markers too: {1, "c"}
    // after "b" is the key "bc".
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

// Every image is checked as page 9, so 9 as a sibling or child is a page that points to itself.
// Cases that are not about the markers keep them in agreement with the right sibling.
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
             // The limit is exclusive: a level equal to it is refused already.
             as_tree(page)->level = kBtreeLevelLimit;
             return page;
         },
         PageDamage::btree_level},
        {"length past the page",
         [] {
             Image page = leaf_image();
             // 1025, one byte more than the page has. Walking nodes up to such a length would read
             // outside the buffer.
             as_tree(page)->length = kSize + 1;
             return page;
         },
         PageDamage::btree_length},
        {"length without room for a node",
         [] {
             Image page = leaf_image();
             // One byte less than the start of the nodes plus one node header. Even an empty page
             // needs room for its marker, so this is the longest length that is too short.
             as_tree(page)->length = kBtreeNodes + kBtreeNodeHeader - 1;
             return page;
         },
         PageDamage::btree_length},
        {"right sibling the page itself",
         [] {
             // The marker says end of page, as it should with a right sibling, so the sibling that
             // names page 9 itself is the one thing wrong.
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
             // Left and right may both be 0, but one page cannot stand on both sides of another.
             return tree_image(0, 5, 5, {{0, "a", kBtreeEndPage}});
         },
         PageDamage::btree_sibling},
        {"end marker cut by the length",
         [] {
             Image page = leaf_image();
             // The last node is a marker without key bytes, so the lost byte belongs to its header
             // and the node no longer fits inside the length.
             as_tree(page)->length -= 1;
             return page;
         },
         PageDamage::btree_node},
        {"key bytes running past the length",
         [] {
             Image page = tree_image(0, 0, 0, {{0, "ab", 1}, {0, "", kBtreeEndLevel}});
             // The second byte of the first node is the count of its own key bytes. It now says 20
             // where 2 were stored, which reaches beyond the marker and the page's length.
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
             // There is no key before the first node to share bytes with, so its prefix has to be
             // 0.
             return tree_image(0, 0, 0, {{1, "a", 1}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_prefix},
        {"prefix longer than the key before it",
         [] {
             // The key before is "ab", two bytes, so a prefix of 3 would take a byte that does not
             // exist.
             return tree_image(0, 0, 0, {{0, "ab", 1}, {3, "c", 2}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_prefix},
        {"prefix and bytes longer than the longest key",
         [key200] {
             // 200 shared bytes and 56 own ones rebuild a key of 256 bytes. Each part is in range
             // and the prefix does not exceed the key before it; the sum is what passes the
             // longest key.
             return tree_image(0, 0, 0, {{0, key200, 1}, {200, std::string(56, 'x'), 2}, {0, "", -1}});
         },
         PageDamage::btree_prefix},
        {"child page 0 above the leaves",
         [] {
             // Above the leaves the number is a child page, and page 0 is the database header,
             // which can be no child.
             return tree_image(1, 0, 0, {{0, "", 0}, {0, "", kBtreeEndLevel}});
         },
         PageDamage::btree_number},
        {"child page the page itself",
         [] {
             // A descent that followed this child would come back to page 9 for ever.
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
             // The nodes end exactly at the length, so no node is cut; what is wrong is that the
             // list runs out before a marker is met.
             return tree_image(0, 0, 0, {{0, "a", 1}, {0, "b", 2}});
         },
         PageDamage::btree_end},
        {"nodes after the marker",
         [] {
             // The marker has to be the last thing inside the length, or a walk that stops at it
             // would miss the node for "b".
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
             // The stored total becomes 4 while the prefixes add up to 5. Nodes and length are
             // sound, so this is found after the whole list has been walked.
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

// A walk remembers places, each a page and a line, and raises an error when one is met again. The
// harness is there to catch that error and keep its status.
TEST(PageChecks, ChainWalkFindsALoopPastItsFirstPlaces) {
    CacheHarness cache;
    ChainWalk walk;
    // Forty different places, so the one that comes back lies far behind the newest and has to be
    // remembered all the same.
    for (int32_t page = 1; page <= 40; ++page)
        walk.step(page, 3);
    walk.step(40, 4);  // another line of the same page is another place
    EXPECT_EQ(cache.harness.error_of([&] { walk.step(2, 3); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 2: page chain loops");
    ChainWalk early;
    early.step(5);
    EXPECT_EQ(cache.harness.error_of([&] { early.step(5); }), qel_db_corrupt);
    // A negative link is refused as such, with a text of its own, and is not reported as a loop.
    EXPECT_EQ(cache.harness.error_of([&] { early.step(-8); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page -8: page chain link out of range");
}

TEST(PageChecks, DamagedPageThroughTheCacheNamesThePageAndIsReadAgainOnceMended) {
    CacheHarness cache;
    Image pointer = typed(PT_POINTER);
    // 9000 slots against the 233 that fit. The page gets a valid checksum when written, so it is
    // the check by type that refuses it.
    as_pointer(pointer)->count = 9000;
    write_image(cache.harness, 3, pointer);

    // Whatever type the fetch asks for, the page is checked by its own.
    for (uint8_t asked : {uint8_t{PT_POINTER}, uint8_t{PT_UNFORMATTED}}) {
        PageWindow window;
        window.page_number = 3;
        // The second round fetches the same page after a failure. It has to fail again with the
        // same text, so a refused image must not stay in the cache as a page that passed.
        EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, asked); }),
                  qel_db_corrupt);
        EXPECT_EQ(text_of(cache.harness.status()), "page 3: pointer page slot count above its slots");
    }
    // Mended in the file and not in the cache. The fetch below sees the count of 2 only if it
    // reads the page anew.
    as_pointer(pointer)->count = 2;
    write_image(cache.harness, 3, pointer);
    PageWindow window;
    window.page_number = 3;
    const uint8_t* page = PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_POINTER);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<const RelationPointerPage*>(page)->count, 2);
    // The window is used again for page 40, so its hold on page 3 has to be given up first.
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
    // 1024 - 2000 in unsigned arithmetic is a huge number, which would look like plenty of room
    // for the new clump.
    as_header(header)->clump_end = 2000;  // the room check would wrap
    write_image(cache.harness, 0, header);
    const uint32_t interval = 5;
    EXPECT_EQ(cache.harness.error_of([&] {
                  PGSP_store_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL, 4, &interval, kPgspClumpAppend, false);
              }),
              qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 0: header clump end outside the page");
    // Deleting moves the clumps behind the deleted one, so it leans on the clump end as much as
    // storing does and has to stop at the same damage.
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_delete_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL); }),
              qel_db_corrupt);
}

// Each header here is sound when looked at alone; the damage is in the chain 0, 3, 4, 3. A check
// of single pages cannot see it, so every walk along the chain needs its own loop detection.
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
    // The clump asked for is on none of these pages, so the search goes on to the end of the chain
    // and meets page 3 a second time. The error names the page that came back.
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_find_clump(cache.context(), 0, HCLUMP_SWEEP_INTERVAL, &length, data); }),
              qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: page chain loops");
    // The second routine that follows the same chain, expected to stop at the same place with the
    // same text.
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: page chain loops");

    // Page 3 naming itself is found when it is read.
    as_header(third)->next_header_page = 3;
    write_image(cache.harness, 3, third);
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), "page 3: next header page out of range");
}

// Attaching reads page 0 and must fail there, before a counter is used to work out the state of a
// transaction.
TEST(PageChecks, HeaderCountersOutOfOrderOrBelowZeroFailTheAttach) {
    Kolvane::test::StorageHarness harness;
    struct Case {
        int32_t oldest_interesting, oldest_active, oldest_snapshot, next;
        QEL_STATUS code;
    };
    // A value below zero is damage even when next is 0, as the second row shows. The order is
    // compared only when next is not 0, which is why {7, 3, 9, 0} attaches although 9 is above 0.
    const Case cases[] = {
        {-5, 0, 0, 0, qel_db_corrupt},   // shifted every state read by 8 transactions
        {1, -1, 0, 0, qel_db_corrupt},
        {1, 1, -3, 4, qel_db_corrupt},
        {1, 1, 9, 4, qel_db_corrupt},    // snapshot above next
        {7, 3, 9, 0, 0},                 // next 0: no order to keep
        {2, 3, 3, 4, 0},
    };
    for (const Case& c : cases) {
        // Starts from the untouched first page each time, so no case inherits the counters of the
        // one before.
        Image page = harness.initial_page(0);
        as_header(page)->oldest_interesting = c.oldest_interesting;
        as_header(page)->oldest_active = c.oldest_active;
        as_header(page)->oldest_snapshot = c.oldest_snapshot;
        as_header(page)->next_transaction = c.next;
        write_image(harness, 0, page);
        EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), c.code)
            << c.oldest_interesting << " " << c.oldest_active << " " << c.oldest_snapshot << " " << c.next;
        // The status text is compared for failed attaches only; the sound rows have no error to
        // describe.
        if (c.code) {
            EXPECT_EQ(text_of(harness.status()), "page 0: header transaction counters out of order");
        }
    }
    Image page = harness.initial_page(0);
    // The clump end may not equal the page size: 1024 on a page of 1024 bytes is refused.
    as_header(page)->clump_end = 1024;
    write_image(harness, 0, page);
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), qel_db_corrupt);
    EXPECT_EQ(text_of(harness.status()), "page 0: header clump end outside the page");
}

TEST(PageChecks, AContinuationFileNamedOnDiskPassesTheDatabaseAccessRule) {
    CacheHarness cache;
    const std::string elsewhere = cache.harness.path("second.kdb");
    uint32_t first = 0;
    // Stores the file's name in the database header and links the file behind the first one. The
    // test needs the name on the page and undoes the link by hand below.
    PGSP_append_file(cache.context(), elsewhere.c_str(), &first);
    // The name has to be in the file and not just in a buffer, as it stands for a name found on
    // disk.
    PCACHE_write_dirty(cache.context(), kPcacheWriteAllNotOnDisk, 0);

    // The rule refuses every file: the name read from the header is not opened.
    const std::string conf = cache.harness.path("kolvane.conf");
    {
        // The inner scope closes the stream, which writes the line out before the configuration is
        // read again.
        std::ofstream out(conf, std::ios::app);
        out << "DatabaseAccess = None\n";
    }
    CONF_reload_for_tests(conf.c_str());
    // The directory list is built from the configuration, so it is dropped after each reload;
    // entries kept from before would go on answering by the old rule.
    DatabaseDirectoryList::instance().drop_entries();
    // Puts the file chain back to how it is before continuation files are opened: the second file
    // closed and unlinked, the first one reaching to the end again. Without this the name in the
    // header would not be needed to find the file.
    DBIO_close_files(cache.harness.database()->file->next);
    cache.harness.database()->file->next = nullptr;
    cache.harness.database()->file->last_page = kDbioToEnd;
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_open_continuation_files(cache.context(), 0); }), qel_io_error);
    EXPECT_EQ(text_of(cache.harness.status()), "Database Access denied");
    // The refusal comes before the file is linked, so a failed open leaves the chain as it was.
    EXPECT_EQ(cache.harness.database()->file->next, nullptr);

    {
        // Truncating drops the DatabaseAccess line. The header page has not changed in between, so
        // the same stored name is refused under one rule and opened under the other.
        std::ofstream out(conf, std::ios::trunc);
        out << "RootDirectory = " << cache.harness.directory() << "\n";
    }
    CONF_reload_for_tests(conf.c_str());
    DatabaseDirectoryList::instance().drop_entries();
    PGSP_open_continuation_files(cache.context(), 0);
    ASSERT_NE(cache.harness.database()->file->next, nullptr);
    EXPECT_STREQ(cache.harness.database()->file->next->name, elsewhere.c_str());
}

// ---- page numbers that pages give of one another ----

namespace {

using Kolvane::test::ChangeHarness;

constexpr uint16_t kOtherRelation = 129;
constexpr int kStoredRecords = 24;

// One page of the closed database file, changed in place with its checksum
// stored again.
void change_file_page(const std::string& path, int32_t number, const std::function<void(uint8_t*)>& change) {
    // Opened for both reading and writing, which keeps the rest of the file; opening for output
    // alone would empty it.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    Image page(kSize);
    // The number is widened before it is multiplied, so the byte offset is not bound to 32 bits.
    // Page 3 starts at byte 3072.
    file.seekg(static_cast<std::streamoff>(number) * kSize);
    file.read(reinterpret_cast<char*>(page.data()), kSize);
    change(page.data());
    // Computed after the change, so that the page is read as a valid one and the planted value
    // reaches the checks. The version comes from the constant because the database is closed here.
    PCACHE_store_checksum(page.data(), kSize, kOdsVersion);
    // The read has moved the position to the next page. Going back is needed to write the same
    // page, and a file stream needs a seek between reading and writing anyway.
    file.seekp(static_cast<std::streamoff>(number) * kSize);
    file.write(reinterpret_cast<const char*>(page.data()), kSize);
}

Image file_page(const std::string& path, int32_t number) {
    const Image bytes = Kolvane::test::StorageHarness::file_bytes(path);
    // The page has to lie wholly inside the file; the range is not checked here.
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(number) * kSize;
    return Image(start, start + kSize);
}

// Where the pages of a small database lie.
struct Layout {
    int32_t pointer_page = 0;         // the relation's pointer page 0
    std::vector<int32_t> data_pages;  // its slots, in order
    int32_t other_data_page = 0;      // the data page of another relation
    int32_t inventory_page = 0;
    int32_t index_root = 0;
};

// A database of committed records on several data pages of one relation
// and a record of a second relation, every record's image kept.
class DamagedDatabase {
public:
    DamagedDatabase() : c(200) {
        other_ = c.make_relation(kOtherRelation);
        for (int key = 0; key < kStoredRecords; ++key) {
            // Every record is filled from its own key, 0 to 23, so a record read under the wrong
            // number cannot pass for the right one.
            const Image image = Kolvane::test::literal_bytes(200, static_cast<uint8_t>(key));
            stored[c.store_committed(image)] = image;
        }
        // The value 99 differs from all keys of the first relation, so a scan that strayed onto
        // this relation's page would show it.
        c.store_committed(Kolvane::test::literal_bytes(200, 99), other_);
        layout.pointer_page = DPG_page_vector_get(c.relation()->pointer_pages, 0);
        layout.other_data_page = data_page_of(other_);
        layout.inventory_page = DPG_page_vector_get(c.db()->inventory_pages, 0);
        layout.index_root = c.relation()->index_root;
        PageGuard pointer(c.context(), layout.pointer_page);
        const auto* page = reinterpret_cast<const RelationPointerPage*>(pointer.fetch(kPcacheLevelRead, PT_POINTER));
        // The slot numbers are copied out of the buffer, so the layout does not depend on the page
        // once the guard is gone.
        layout.data_pages.assign(page->slots(), page->slots() + page->count);
    }

    // Closes the database, lets change work on the closed file, opens it
    // again.
    void reopen(const std::function<void(const std::string&)>& change) {
        // The change runs between closing and opening, when no buffer can hold an older image of
        // the page or write one over it.
        EXPECT_EQ(c.reopen([&] { change(path()); }), 0);
        // Opening the database again does not bring back the second relation by itself; the
        // harness is asked for it by its number.
        c.open_relation(kOtherRelation);
    }
    const std::string& path() { return c.h.cache.harness.database_path(); }

    // Every record a new transaction reads, by number; a record met twice
    // fails the test.  -> the error that ended the scan (0: none).
    QEL_STATUS scan(std::map<int32_t, Image>* found) {
        TransactionRecord* reader = c.start();
        RecordAccess rpb;
        rpb.relation = c.relation();
        // An error leaves the loop at once, so found then holds the records read before the
        // damage. Callers that scan again clear it first.
        const QEL_STATUS error = c.error_of([&] {
            while (REC_next(c.context(), &rpb, 0, reader, c.db()->permanent_pool, 0)) {
                const Image image(rpb.record->data(), rpb.record->data() + 200);
                EXPECT_TRUE(found->emplace(rpb.number, image).second) << "record " << rpb.number << " twice";
            }
        });
        // The text is taken before end runs, since the rollback in there goes through the same
        // status.
        text_ = text_of(c.status());
        end(reader, rpb);
        return error;
    }
    // Erases record number in a transaction that is then rolled back.
    QEL_STATUS erase(int32_t number) {
        TransactionRecord* eraser = c.start();
        RecordAccess rpb;
        rpb.relation = c.relation();
        rpb.number = number;
        const QEL_STATUS error = c.error_of([&] {
            // A record that is not found is not an error: nothing is erased and 0 is returned. On
            // a damaged page the fetch inside REC_get raises the error first.
            if (REC_get(c.context(), &rpb, 0, eraser, c.db()->permanent_pool))
                REC_erase(c.context(), &rpb, eraser);
        });
        text_ = text_of(c.status());
        end(eraser, rpb);
        return error;
    }
    // Stores records until a new data page has been taken, in a
    // transaction that is then rolled back.
    QEL_STATUS store() {
        TransactionRecord* storer = c.start();
        const QEL_STATUS error = c.error_of([&] {
            // Six records of 200 bytes make 1200 bytes, more than one page of 1024 holds. Keys
            // from 100 up keep them apart from the records the scans expect.
            for (int key = 0; key < 6; ++key)
                c.store(storer, Kolvane::test::literal_bytes(200, static_cast<uint8_t>(100 + key)));
        });
        text_ = text_of(c.status());
        // The rollback has to succeed after a refused store too, or the damage would also keep the
        // transaction from ending.
        EXPECT_EQ(c.error_of([&] { c.rollback(storer); }), 0) << text_of(c.status());
        return error;
    }
    // The text of the last operation's error.
    const std::string& error_text() const { return text_; }

    ChangeHarness c;
    Layout layout;
    std::map<int32_t, Image> stored;

private:
    // Reads slot 0 of the relation's first pointer page, so the relation must already have a
    // record; the constructor stores one before it asks.
    int32_t data_page_of(RelationBlock* relation) {
        PageGuard pointer(c.context(), DPG_page_vector_get(relation->pointer_pages, 0));
        return reinterpret_cast<const RelationPointerPage*>(pointer.fetch(kPcacheLevelRead, PT_POINTER))->slots()[0];
    }
    // An error has dropped every latch of the thread: the window is not
    // released again.
    void end(TransactionRecord* transaction, RecordAccess& rpb) {
        // The record block belongs to the caller of REC_next and REC_get and may still be there
        // when an error ended the work.
        if (rpb.record)
            BlockPool::release(rpb.record);
        EXPECT_EQ(c.error_of([&] { c.rollback(transaction); }), 0) << text_of(c.status());
    }
    // Used while the constructor runs. After a reopen the relation is reached by its number and
    // not through this pointer.
    RelationBlock* other_ = nullptr;
    std::string text_;
};

std::string damaged(int32_t page, const char* what) { return "page " + std::to_string(page) + ": " + what; }

// The first two refuse the number itself and name the page it was read from. The third is found
// after the fetch, when the data page does not match its slot, and names the data page. The last
// belongs to the space map and names the page it wrongly offers.
constexpr const char* kNoDataPage = "pointer page slot names no data page";
constexpr const char* kOutOfRange = "page number read from the page out of range";
constexpr const char* kNotListed = "data page of another relation or sequence than its pointer page slot";
constexpr const char* kInUse = "page marked free is in use";

}  // namespace

// For each damage the three operations must fail with the same text. The closed file is then
// compared, mended and scanned again, which shows that the refusals themselves changed nothing.
TEST(PageChecks, PageNumbersAPageGivesOfOthersAreCheckedBeforeAnyIsFetched) {
    // Each damage is one value of the pointer page or of its last data page,
    // which a scan, an erase of the last page's record and a store all meet.
    struct Case {
        const char* name;
        // -> the value written over the last slot; without one, the change
        // made to the last data page itself
        std::function<int32_t(const Layout&)> slot_value;
        // Exactly one of the two functions is set in a case; the other is empty, and the damage
        // step chooses by testing slot_value.
        std::function<void(uint8_t*)> change_data_page;
        // -> the page the error names
        std::function<int32_t(const Layout&)> named;
        const char* text;
    };
    const auto pointer_page = [](const Layout& l) { return l.pointer_page; };
    const auto last_data_page = [](const Layout& l) { return l.data_pages.back(); };
    // When the slot names the first data page again, that page is itself sound but says sequence
    // 0, while the slot is the last one. The error therefore names the first page and not the
    // pointer page.
    const std::vector<Case> cases = {
        {"checkpoint buffer number", [](const Layout&) { return -4; }, {}, pointer_page, kNoDataPage},
        {"writer buffer number", [](const Layout&) { return -3; }, {}, pointer_page, kNoDataPage},
        {"any free buffer number", [](const Layout&) { return -1; }, {}, pointer_page, kNoDataPage},
        {"the pointer page itself", pointer_page, {}, pointer_page, kNoDataPage},
        {"a page beyond the file", [](const Layout&) { return 60000; }, {}, pointer_page, kOutOfRange},
        {"the first data page again",
         [](const Layout& l) { return l.data_pages.front(); },
         {},
         [](const Layout& l) { return l.data_pages.front(); },
         kNotListed},
        {"another relation's data page",
         [](const Layout& l) { return l.other_data_page; },
         {},
         [](const Layout& l) { return l.other_data_page; },
         kNotListed},
        {"the data page says another relation",
         {},
         [](uint8_t* page) { reinterpret_cast<RecordPage*>(page)->relation = kOtherRelation; },
         last_data_page,
         kNotListed},
        {"the data page says another sequence",
         {},
         [](uint8_t* page) { reinterpret_cast<RecordPage*>(page)->sequence += 1; },
         last_data_page,
         kNotListed},
        {"the data page says it is a fragment page",
         {},
         [](uint8_t* page) { reinterpret_cast<RecordPage*>(page)->page.page_flags |= kDpgFragmentPage; },
         last_data_page,
         kNotListed},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        DamagedDatabase d;
        // With three pages the first and the last are different pages with another between them,
        // so a repeated slot is a real duplicate.
        ASSERT_GE(d.layout.data_pages.size(), 3u);
        const size_t last = d.layout.data_pages.size() - 1;
        const int32_t on_last = d.stored.rbegin()->first;  // the last record is on the last page
        const auto damage = [&](const std::string& path) {
            if (test.slot_value)
                change_file_page(path, d.layout.pointer_page, [&](uint8_t* page) {
                    reinterpret_cast<RelationPointerPage*>(page)->slots()[last] = test.slot_value(d.layout);
                });
            else
                change_file_page(path, d.layout.data_pages.back(), test.change_data_page);
        };
        // Kept from before the damage so that both pages can be put back exactly, whichever of the
        // two the case changes.
        const Image original_pointer = file_page(d.path(), d.layout.pointer_page);
        const Image original_last = file_page(d.path(), d.layout.data_pages.back());
        d.reopen(damage);
        // Read after the reopen, so the comparison later on covers what the three operations do
        // and not what opening the database may have written.
        const Image damaged_pointer = file_page(d.path(), d.layout.pointer_page);
        const Image damaged_last = file_page(d.path(), d.layout.data_pages.back());
        const std::string expected = damaged(test.named(d.layout), test.text);

        std::map<int32_t, Image> found;
        // The scan reads the sound pages first and fails at the last slot, so found is partly
        // filled here.
        EXPECT_EQ(d.scan(&found), qel_db_corrupt);
        EXPECT_EQ(d.error_text(), expected);
        // The record's number leads to the last slot, so the erase meets the damage without
        // passing over the other pages.
        EXPECT_EQ(d.erase(on_last), qel_db_corrupt);
        EXPECT_EQ(d.error_text(), expected);
        EXPECT_EQ(d.store(), qel_db_corrupt);
        EXPECT_EQ(d.error_text(), expected);

        // Nothing was written over the damage, and with the one value put
        // back every record is there once, as it was stored.
        d.reopen([&](const std::string& path) {
            // Compared inside the reopen, when closing has written out whatever was still in
            // buffers; a comparison before that could miss a late write.
            EXPECT_EQ(file_page(path, d.layout.pointer_page), damaged_pointer);
            EXPECT_EQ(file_page(path, d.layout.data_pages.back()), damaged_last);
            change_file_page(path, d.layout.pointer_page,
                             [&](uint8_t* page) { std::memcpy(page, original_pointer.data(), kSize); });
            change_file_page(path, d.layout.data_pages.back(),
                             [&](uint8_t* page) { std::memcpy(page, original_last.data(), kSize); });
        });
        // Left over from the scan that failed; without this each record met again would count as a
        // duplicate.
        found.clear();
        EXPECT_EQ(d.scan(&found), 0);
        EXPECT_EQ(found, d.stored);
    }
}

// The page a bit offers is looked at before it is given out, because formatting it as a new page
// would destroy live content.
TEST(PageChecks, APageTheSpaceMapCallsFreeButInUseIsNeverHandedOut) {
    // The map's bit of a page in use is set and its hint lowered to it, so
    // that the next page a store takes is that one.
    struct Case {
        const char* name;
        std::function<int32_t(const Layout&)> page;
        bool untouched;  // false: the stores made before the refusal change it (fill bits, states)
    };
    const std::vector<Case> cases = {
        {"a data page its pointer page lists", [](const Layout& l) { return l.data_pages.front(); }, true},
        {"another relation's data page", [](const Layout& l) { return l.other_data_page; }, true},
        {"a pointer page its relation lists", [](const Layout& l) { return l.pointer_page; }, false},
        {"an index root page", [](const Layout& l) { return l.index_root; }, true},
        {"an inventory page", [](const Layout& l) { return l.inventory_page; }, false},
        {"the log page", [](const Layout&) { return static_cast<int32_t>(kLogPage); }, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        DamagedDatabase d;
        const int32_t live = test.page(d.layout);
        // Page 0 would mean that the layout lacks the page, and the bit set below would then be
        // that of the header.
        ASSERT_GT(live, 0);
        d.reopen([&](const std::string& path) {
            change_file_page(path, kFirstSpaceMapPage, [&](uint8_t* page) {
                // A set bit means free, lowest bit first within each byte: page 13 is bit 5 of
                // byte 1. The other bits are left as they are.
                page[kSpaceMapBitmap + live / 8] |= static_cast<uint8_t>(1u << (live % 8));
                reinterpret_cast<SpaceMapPage*>(page)->lowest_free = static_cast<uint32_t>(live);
            });
        });
        // Read after the bit was planted, so the later comparison asks that the false bit is still
        // there and that no other bit was taken.
        const Image map_before = file_page(d.path(), kFirstSpaceMapPage);
        const Image live_before = file_page(d.path(), live);

        EXPECT_EQ(d.store(), qel_db_corrupt);
        EXPECT_EQ(d.error_text(), damaged(live, kInUse));
        // A reader does not use the map: every record is there.
        std::map<int32_t, Image> found;
        EXPECT_EQ(d.scan(&found), 0);
        EXPECT_EQ(found, d.stored);

        // The map was not written, nor the page over what it held.
        d.reopen([&](const std::string& path) {
            const Image live_after = file_page(path, live);
            // The type byte must hold in every case, including those where the stores may change
            // other parts of the page.
            EXPECT_EQ(live_after[0], live_before[0]);
            if (test.untouched) {
                EXPECT_EQ(live_after, live_before);
            }
            EXPECT_EQ(file_page(path, kFirstSpaceMapPage), map_before);
        });
        found.clear();
        // Scanned once more on the new attach, so the records are shown to be intact in the file
        // and not just in buffers.
        EXPECT_EQ(d.scan(&found), 0);
        EXPECT_EQ(found, d.stored);
    }
}

TEST(PageChecks, AFreedPageIsTakenAgainWhateverItOnceHeld) {
    // A data page emptied by its last erase leaves its pointer page and is
    // freed; its image on disk still says data page, but nothing lists it.
    DamagedDatabase d;
    const int32_t emptied = d.layout.data_pages.back();
    TransactionRecord* eraser = d.c.start();
    std::vector<int32_t> gone;
    // Record numbers are dealt out in runs of records_per_page, one run for each data page in slot
    // order. With 50 to a page, record 103 would belong to slot 2. This picks the records of the
    // last slot.
    for (const auto& [number, image] : d.stored)
        if (number / d.c.db()->records_per_page == static_cast<int32_t>(d.layout.data_pages.size() - 1))
            gone.push_back(number);
    for (int32_t number : gone)
        d.c.erase(eraser, number);
    d.c.commit(eraser);
    // Closed and opened without a change, so the scan below begins on a new attach with the
    // erasing transaction committed.
    d.reopen([](const std::string&) {});
    // The collector's work: a reader that meets the erased records removes
    // them, and the emptied page goes back to the map.
    std::map<int32_t, Image> found;
    EXPECT_EQ(d.scan(&found), 0);
    // Taken out of the expected records after the loops over them have ended, as erasing inside
    // the loop would invalidate its position.
    for (int32_t number : gone)
        d.stored.erase(number);
    EXPECT_EQ(found, d.stored);
    d.reopen([&](const std::string& path) {
        // The type byte by itself thus says nothing about use. A check that went by it would
        // refuse this page for ever, so being listed by another page has to decide.
        EXPECT_EQ(file_page(path, emptied)[0], PT_DATA);
        const Image map = file_page(path, kFirstSpaceMapPage);
        EXPECT_TRUE((map[kSpaceMapBitmap + emptied / 8] >> (emptied % 8)) & 1) << "the page is marked free";
    });
    // The next page taken is that one: nothing lists it, so it is free.
    EXPECT_EQ(d.store(), 0) << d.error_text();
}

TEST(PageChecks, SpecialBufferNumbersAndSelfHandOffsAreDamageNotBuffers) {
    CacheHarness cache;
    cache.write_pages(3, 4);
    // Negative numbers stand for special buffers inside the cache. One that arrives in a request
    // is refused before a buffer is looked for, down to the lowest 32-bit value.
    for (int32_t number : {-1, -3, -4, INT32_MIN}) {
        SCOPED_TRACE(number);
        PageWindow window;
        window.page_number = number;
        EXPECT_EQ(cache.harness.error_of([&] { PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0); }),
                  qel_db_corrupt);
        EXPECT_EQ(text_of(cache.harness.status()), damaged(number, kOutOfRange));
        // After a failed fetch the window holds nothing, so it is not released.
        EXPECT_EQ(window.buffer, nullptr);
    }
    // A page held for reading handed off to itself for change would wait
    // on its own latch.
    PageWindow window;
    window.page_number = 3;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
    EXPECT_EQ(
        cache.harness.error_of([&] { PCACHE_handoff_page(cache.context(), &window, 3, kPcacheLevelWrite, PT_DATA); }),
        qel_db_corrupt);
    // The error has given up the read hold as well, which is why page 3 can be fetched again below
    // without a release.
    EXPECT_EQ(window.buffer, nullptr);
    // Handed off to itself for reading it is still checked for its type.
    window.page_number = 3;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, PT_DATA), nullptr);
    // Page 3 is a data page, and the handoff asks for a pointer page. Staying on the same page
    // must not be a way round the type check.
    EXPECT_EQ(
        cache.harness.error_of([&] { PCACHE_handoff_page(cache.context(), &window, 3, kPcacheLevelRead, PT_POINTER); }),
        qel_db_corrupt);
    // The buffers are usable afterwards.
    window.page_number = 4;
    // A write hold needs the buffer to itself, so it shows that the failures above left no hold
    // behind on this page.
    EXPECT_NE(PCACHE_fetch_page(cache.context(), &window, kPcacheLevelWrite, PT_DATA), nullptr);
    PCACHE_release_page(cache.context(), &window);
}

TEST(PageChecks, StoredPageNumbersInsideTheDatabasePass) {
    CacheHarness cache;
    cache.write_pages(3, 9);
    struct Case {
        int64_t value;
        bool passes;
    };
    // The last page written is 9, so 9 passes and 10 does not. The two large values test the
    // width: cut to 32 bits, 2^31 would turn negative and -(2^32) would become 0, so the range has
    // to be checked before narrowing.
    const std::vector<Case> cases = {
        {1, true},
        {9, true},
        {0, false},
        {-4, false},
        {10, false},
        {int64_t{1} << 31, false},
        {-(int64_t{1} << 32), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        // Without a holder window there is nothing to release, and the error code is all that is
        // compared.
        EXPECT_EQ(cache.harness.error_of([&] { PCACHE_stored_page(cache.context(), test.value, nullptr); }),
                  test.passes ? 0 : qel_db_corrupt);
    }
    // A page made since the file was measured is inside, the holder is
    // released and named.
    PageWindow fresh;
    fresh.page_number = 12;
    ASSERT_NE(PCACHE_new_page(cache.context(), &fresh), nullptr);
    PCACHE_release_page(cache.context(), &fresh);
    // 12 lies past the 9 pages first written and passes because the new page moved the end. The
    // call returns the number itself, so it can be used directly in a fetch.
    EXPECT_EQ(PCACHE_stored_page(cache.context(), 12, nullptr), 12);
    PageWindow holder;
    holder.page_number = 5;
    ASSERT_NE(PCACHE_fetch_page(cache.context(), &holder, kPcacheLevelRead, PT_DATA), nullptr);
    // The page at fault is the holder, 5, from which the number 13 is taken to have been read. The
    // error names that page, since 13 does not exist and could not be mended.
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_stored_page(cache.context(), 13, &holder); }), qel_db_corrupt);
    EXPECT_EQ(text_of(cache.harness.status()), damaged(5, kOutOfRange));
    EXPECT_EQ(holder.buffer, nullptr);
}
