// event_table_test.cpp: the event table's format on a table in plain memory:
// a new table, best-fit allocation and splitting, freeing with merging and
// its refusals, growth, the consistency check, and event parameter blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ipc/event_table.h"

using namespace Kolvane;

namespace {

// A table of `length` bytes in a buffer that may be `room` long.
class Table {
public:
    explicit Table(uint32_t length, uint32_t room = 0) : words_((std::max(length, room) + 3) / 4, 0) {
        formatted_ = EVT_format_table(base(), length);
    }
    void* base() { return words_.data(); }
    EventTable* header() { return EVT_header(base()); }
    bool formatted() const { return formatted_; }
    EventFreeBlock* free_block(uint32_t offset) { return EVT_at<EventFreeBlock>(base(), offset); }

    // The free list as (offset, size) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> free_list() {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        for (uint32_t offset = header()->evh_free; offset && list.size() < 1000; offset = free_block(offset)->frb_next)
            list.emplace_back(offset, free_block(offset)->frb_header.hdr_length);
        return list;
    }

    // A block's bytes, for checks that a refused free changed nothing.
    std::vector<uint32_t> words() const { return words_; }

private:
    std::vector<uint32_t> words_;
    bool formatted_ = false;
};

using FreeList = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(EventTable, NewTableIsTheHeaderAndOneFreeBlock) {
    Table table(4096);
    ASSERT_TRUE(table.formatted());
    const uint8_t* bytes = static_cast<const uint8_t*>(table.base());
    EXPECT_EQ(table.header()->evh_length, 4096u);
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(table.header()->evh_events.srq_forward, 8u);
    EXPECT_EQ(table.header()->evh_events.srq_backward, 8u);
    EXPECT_EQ(table.header()->evh_processes.srq_forward, 16u);
    EXPECT_EQ(table.header()->evh_processes.srq_backward, 16u);
    EXPECT_EQ(table.header()->evh_current_process, 0u);
    EXPECT_EQ(table.header()->evh_request_id, 0u);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 4028}}));
    EXPECT_EQ(table.free_block(68)->frb_header.hdr_type, EVT_TYPE_FREE);
    EXPECT_EQ(EVT_check_table(table.base()), "");
    EXPECT_EQ(EVT_free_space(table.base()), 4028u);

    for (uint32_t bad : {0u, 76u, 78u, 4094u})
        EXPECT_FALSE(Table(bad, 4096).formatted()) << bad;
    EXPECT_TRUE(Table(80).formatted());
}

TEST(EventTable, AllocationCarvesFromTheEndOfTheBestFit) {
    Table table(1068);  // one free block of 1000 bytes at 68
    const uint32_t a = EVT_allocate_block(table.base(), EVT_TYPE_REQUEST, 40);
    EXPECT_EQ(a, 1028u);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 960}}));
    const EventBlockHead* head = EVT_block(table.base(), a);
    EXPECT_EQ(head->hdr_length, 40u);
    EXPECT_EQ(head->hdr_type, EVT_TYPE_REQUEST);

    // Sizes round up to 4; the bytes after the head are zero.
    std::memset(static_cast<uint8_t*>(table.base()) + 984, 0xAB, 44);
    const uint32_t b = EVT_allocate_block(table.base(), EVT_TYPE_EVENT, 41);
    EXPECT_EQ(b, 984u);
    EXPECT_EQ(EVT_block(table.base(), b)->hdr_length, 44u);
    const uint8_t* body = static_cast<const uint8_t*>(table.base()) + b + 8;
    EXPECT_EQ(std::vector<uint8_t>(body, body + 36), std::vector<uint8_t>(36, 0));

    // Holes of 44 (at 984) and 40 (at 1028), and the big block in front.
    ASSERT_EQ(EVT_free_block(table.base(), a), nullptr);
    ASSERT_EQ(EVT_free_block(table.base(), b), nullptr);
    // ...which merged back into one; make two holes that do not touch.
    uint32_t blocks[5];
    for (uint32_t& block : blocks)
        block = EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 32);  // 1036, 1004, 972, 940, 908
    EXPECT_EQ(blocks[0], 1036u);
    EXPECT_EQ(blocks[4], 908u);
    ASSERT_EQ(EVT_free_block(table.base(), blocks[1]), nullptr);
    ASSERT_EQ(EVT_free_block(table.base(), blocks[3]), nullptr);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}, {940, 32}, {1004, 32}}));

    // Best fit, the first of equals: 24 bytes (surplus 8 stays with it)
    // takes the whole hole at 940.
    const uint32_t c = EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 24);
    EXPECT_EQ(c, 940u);
    EXPECT_EQ(EVT_block(table.base(), c)->hdr_length, 32u);
    // A surplus of 12 is split off: 20 bytes from the hole at 1004.
    const uint32_t d = EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 20);
    EXPECT_EQ(d, 1016u);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}, {1004, 12}}));
    // Nothing fits: 0, and the list is as it was.
    EXPECT_EQ(EVT_allocate_block(table.base(), EVT_TYPE_EVENT, 841), 0u);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}, {1004, 12}}));
    // A block too small to be one is made 12 bytes.
    EXPECT_EQ(EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 4), 1004u);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}}));
}

TEST(EventTable, FreeingMergesWithBothNeighbours) {
    Table table(1068);
    const uint32_t a = EVT_allocate_block(table.base(), EVT_TYPE_SESSION, 36);   // 1032
    const uint32_t b = EVT_allocate_block(table.base(), EVT_TYPE_PROCESS, 60);   // 972
    const uint32_t c = EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 32);  // 940
    const uint32_t d = EVT_allocate_block(table.base(), EVT_TYPE_INTEREST, 32);  // 908, keeps c off the big block
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}}));

    ASSERT_EQ(EVT_free_block(table.base(), a), nullptr);  // at the end: no neighbour
    ASSERT_EQ(EVT_free_block(table.base(), c), nullptr);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}, {940, 32}, {1032, 36}}));
    ASSERT_EQ(EVT_free_block(table.base(), b), nullptr);  // touches both
    EXPECT_EQ(table.free_list(), (FreeList{{68, 840}, {940, 128}}));
    EXPECT_EQ(EVT_block(table.base(), 940)->hdr_type, EVT_TYPE_FREE);
    ASSERT_EQ(EVT_free_block(table.base(), d), nullptr);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 1000}}));
    EXPECT_EQ(EVT_check_table(table.base()), "");
}

TEST(EventTable, BadFreesAreRefusedAndChangeNothing) {
    Table table(1068);
    const uint32_t a = EVT_allocate_block(table.base(), EVT_TYPE_REQUEST, 40);  // 1028
    const uint32_t b = EVT_allocate_block(table.base(), EVT_TYPE_REQUEST, 40);  // 988
    ASSERT_EQ(EVT_free_block(table.base(), a), nullptr);
    // A block whose head claims to run into the free block after it.
    EVT_block(table.base(), b)->hdr_length = 48;
    const auto before = table.words();
    for (uint32_t offset : {0u, 40u, 66u, 1068u, 2000u, a, b, 990u}) {
        EXPECT_STREQ(EVT_free_block(table.base(), offset), "free_global: bad block") << offset;
        EXPECT_EQ(table.words(), before) << offset;
    }
    // A block that overlaps the free block before it: a head forged inside
    // the free block at 68.
    EVT_block(table.base(), b)->hdr_length = 40;
    EVT_block(table.base(), 100)->hdr_length = 40;
    const auto after = table.words();
    EXPECT_STREQ(EVT_free_block(table.base(), 100), "free_global: bad block");
    EXPECT_EQ(table.words(), after);
    EXPECT_EQ(table.free_list(), (FreeList{{68, 920}, {1028, 40}}));
}

TEST(EventTable, GrowthAddsFreeSpaceAtTheEnd) {
    {
        Table table(1068, 1068 + EVT_TABLE_GROWTH);
        ASSERT_EQ(EVT_extend_table(table.base(), 1068 + EVT_TABLE_GROWTH), nullptr);
        EXPECT_EQ(table.header()->evh_length, 1068 + EVT_TABLE_GROWTH);
        // The last block was free: one block.
        EXPECT_EQ(table.free_list(), (FreeList{{68, 1000 + EVT_TABLE_GROWTH}}));
        EXPECT_EQ(EVT_check_table(table.base()), "");
    }
    {
        Table table(1068, 1068 + EVT_TABLE_GROWTH);
        ASSERT_EQ(EVT_allocate_block(table.base(), EVT_TYPE_REQUEST, 40), 1028u);
        ASSERT_EQ(EVT_extend_table(table.base(), 1068 + EVT_TABLE_GROWTH), nullptr);
        EXPECT_EQ(table.free_list(), (FreeList{{68, 960}, {1068, EVT_TABLE_GROWTH}}));
        EXPECT_EQ(EVT_allocate_block(table.base(), EVT_TYPE_EVENT, 2000), 1068 + EVT_TABLE_GROWTH - 2000);
    }
}

TEST(EventTable, CheckFindsDamage) {
    struct Case {
        const char* what;
        const char* found;
        void (*damage)(Table&);
    };
    const Case cases[] = {
        {"a block no queue reaches", "reached by no queue",
         [](Table& t) { EVT_allocate_block(t.base(), EVT_TYPE_REQUEST, 40); }},
        {"block type", "bad block type", [](Table& t) { t.free_block(68)->frb_header.hdr_type = 9; }},
        {"block size", "bad block size", [](Table& t) { t.free_block(68)->frb_header.hdr_length = 998; }},
        {"free block off the list", "missing from the free list", [](Table& t) { t.header()->evh_free = 0; }},
        {"free list names no block", "free list names", [](Table& t) { t.free_block(68)->frb_next = 1028; }},
        {"events queue", "wrong kind", [](Table& t) { t.header()->evh_events.srq_forward = 16; }},
        {"processes backward word", "backward link", [](Table& t) { t.header()->evh_processes.srq_backward = 8; }},
        {"table length", "bad block size", [](Table& t) { t.header()->evh_length = 1064; }},
        {"parent event without children", "without children",
         [](Table& t) {
             const uint32_t event = EVT_allocate_block(t.base(), EVT_TYPE_EVENT, EVT_event_block_size(0));
             EVT_queue_init(t.base(), event + offsetof(EventBlock, evnt_interests));
             EVT_queue_insert(t.base(), offsetof(EventTable, evh_events), event + offsetof(EventBlock, evnt_events));
         }},
    };
    for (const Case& c : cases) {
        Table table(1068);
        ASSERT_EQ(EVT_check_table(table.base()), "");
        c.damage(table);
        EXPECT_NE(EVT_check_table(table.base()).find(c.found), std::string::npos)
            << c.what << ": " << EVT_check_table(table.base());
    }
}

TEST(EventTable, EventBlocksAreReadInsideTheirLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t length;  // the length handed in (may be less than the bytes)
        bool ok;
        std::vector<std::pair<std::string, int32_t>> items;
    };
    const std::vector<uint8_t> two = {1, 1, 'A', 5, 0, 0, 0, 4, 'B', 'C', ' ', ' ', 0xFF, 0xFF, 0xFF, 0xFF};
    const Case cases[] = {
        {"two events, blanks trimmed, counts little-endian", two, two.size(), true, {{"A", 5}, {"BC", -1}}},
        {"version byte only", {1}, 1, true, {}},
        {"empty", {}, 0, false, {}},
        {"name past the end", {1, 5, 'A', 'B'}, 4, false, {}},
        {"count cut short", {1, 1, 'A', 0, 0}, 5, false, {}},
        {"second event cut by the length", two, two.size() - 1, false, {}},
        {"length byte at the very end", {1, 1, 'A', 0, 0, 0, 0, 3}, 8, false, {}},
        {"only blanks", {1, 2, ' ', ' ', 1, 0, 0, 0}, 8, true, {{"", 1}}},
        {"empty name", {1, 0, 7, 0, 0, 0}, 6, true, {{"", 7}}},
    };
    for (const Case& c : cases) {
        std::vector<EventItem> items;
        // A copy exactly `length` long, so that the sanitizers see any read past it.
        std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.length));
        const uint8_t* data = c.length ? exact.data() : nullptr;
        EXPECT_EQ(EVT_parse_event_block(data, c.length, &items), c.ok) << c.what;
        if (!c.ok)
            continue;
        std::vector<std::pair<std::string, int32_t>> got;
        for (const EventItem& item : items)
            got.emplace_back(std::string(reinterpret_cast<const char*>(item.name), item.length), item.count);
        EXPECT_EQ(got, c.items) << c.what;
    }
    std::vector<EventItem> items;
    EXPECT_FALSE(EVT_parse_event_block(nullptr, 5, &items));
    ASSERT_TRUE(EVT_parse_event_block(two.data(), two.size(), &items));
    EXPECT_EQ(EVT_result_length(items), 1u + (1 + 1 + 4) + (1 + 2 + 4));
}

}  // namespace
