// lock_table_test.cpp: the image of a freshly formatted lock table, the
// compatibility table, the key hash, the queue operations and the repair of
// a queue operation left unfinished.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ipc/lock_table.h"

using namespace Kolvane;

namespace {

// A table formatted in ordinary memory, 4-byte aligned.
struct Table {
    // The words vector is value-initialised, so formatting starts from zeroed memory. The result
    // of LOCK_format_table is kept instead of asserted here, because some tests ask for a region
    // that is too small and expect false. The other tests must check formatted before they read
    // the header.
    explicit Table(int slots, uint32_t length = 262144, bool grant_order = true) : words(length / 4) {
        LockTableSettings settings;
        settings.hash_slots = slots;
        settings.grant_order = grant_order;
        settings.scan_interval = 7;
        settings.acquire_spins = 3;
        formatted = LOCK_format_table(base(), length, settings);
    }
    void* base() { return words.data(); }
    LockHeader* header() { return LOCK_header(base()); }
    template <typename T>
    T* at(uint32_t offset) { return LOCK_at<T>(base(), offset); }
    // Links are offsets from the table base, not addresses. A queue head with no members and a
    // node outside any queue look the same: both words hold the link's own offset.
    bool self_linked(uint32_t head) {
        const OffsetQueue* queue = at<OffsetQueue>(head);
        return queue->srq_forward == head && queue->srq_backward == head;
    }
    std::vector<uint32_t> words;
    bool formatted = false;
};

// Walks a history ring from its anchor: the entries in order, stopping at
// the anchor again or after limit steps.
std::vector<uint32_t> ring(Table& table, uint32_t anchor, int limit = 1000) {
    std::vector<uint32_t> entries;
    uint32_t entry = anchor;
    // The anchor is pushed before the first comparison, so a ring of one entry gives one result.
    // The limit of 1000 lies well above the 256 entries of a real ring, so a ring that never
    // returns to its anchor ends in a wrong count instead of an endless loop.
    do {
        entries.push_back(entry);
        entry = table.at<LockHistoryEntry>(entry)->his_next;
    } while (entry != anchor && static_cast<int>(entries.size()) < limit);
    return entries;
}

TEST(LockTable, FreshImageHeaderAndRings) {
    struct Case {
        int slots_asked;
        unsigned slots;
        uint32_t first_block;
    };
    // The slot count is held to the range 101 to 2048: a request for 5 gives 101 and one for 9999
    // gives 2048. The first block follows the 260-byte header, 8 bytes per slot and 8 reserved
    // bytes: 260 + 8 * 101 + 8 = 1076, and 260 + 8 * 2048 + 8 = 16652.
    for (const Case& c : {Case{101, 101, 1076}, Case{2048, 2048, 16652}, Case{5, 101, 1076}, Case{9999, 2048, 16652}}) {
        SCOPED_TRACE(c.slots_asked);
        Table table(c.slots_asked);
        ASSERT_TRUE(table.formatted);
        LockHeader* header = table.header();
        EXPECT_EQ(header->lhb_type, 1);
        EXPECT_EQ(header->lhb_version, 114);
        EXPECT_EQ(header->lhb_active_owner, 0);
        EXPECT_EQ(header->lhb_length, 262144u);
        EXPECT_EQ(header->lhb_hash_slots, c.slots);
        EXPECT_EQ(header->lhb_flags, LOCK_HEADER_GRANT_ORDER);
        EXPECT_EQ(header->lhb_scan_interval, 7u);
        EXPECT_EQ(header->lhb_acquire_spins, 3u);
        EXPECT_EQ(header->lhb_process_count, 0u);
        EXPECT_EQ(header->lhb_acquires, 0u);
        EXPECT_EQ(LOCK_first_block(c.slots), c.first_block);

        // The secondary header is the first block; the two rings follow it.
        EXPECT_EQ(header->lhb_secondary, c.first_block);
        const uint32_t rings_start = c.first_block + sizeof(LockSecondaryHeader);
        // Nothing is carved beyond the two rings yet. For 101 slots the rings start at 1076 + 60 =
        // 1136 and take 2 * 256 * 20 = 10240 bytes, so the used mark stands at 11376.
        EXPECT_EQ(header->lhb_used, rings_start + 2 * 256 * sizeof(LockHistoryEntry));
        LockSecondaryHeader* second = table.at<LockSecondaryHeader>(header->lhb_secondary);
        EXPECT_EQ(second->shb_type, 7);
        // Offset 0 is the table header and can never be a queue link, so 0 in these three words
        // can mean that no queue operation is under way.
        EXPECT_EQ(second->shb_remove_node, 0u);
        EXPECT_EQ(second->shb_insert_queue, 0u);
        EXPECT_EQ(second->shb_insert_prior, 0u);

        // These are the offsets of lhb_owners, lhb_free_owners, lhb_free_locks and
        // lhb_free_requests. A fresh table has no members in any of the four queues.
        for (uint32_t head : {12u, 20u, 28u, 36u})
            EXPECT_TRUE(table.self_linked(head)) << head;
        // The seven queue heads of lhb_data start at 204 and take 8 bytes each, so they end at
        // 260, where the hash slots begin.
        for (uint32_t i = 0; i < 7; ++i)
            EXPECT_TRUE(table.self_linked(204 + 8 * i)) << i;
        // This is an assertion that stops the test, so a shifted slot array reports its first bad
        // slot and not up to 2048 of them.
        for (uint32_t i = 0; i < c.slots; ++i)
            ASSERT_TRUE(table.self_linked(260 + 8 * i)) << i;
        // The 8 reserved bytes behind the slots stay 0.
        EXPECT_EQ(*table.at<uint32_t>(260 + 8 * c.slots), 0u);
        // For 101 slots the reserved words are at 1068 and 1072, directly below the first block at
        // 1076. A slot loop that ran one too far would leave 1068 in both of them.
        EXPECT_EQ(*table.at<uint32_t>(264 + 8 * c.slots), 0u);

        EXPECT_EQ(header->lhb_history, rings_start);
        EXPECT_EQ(second->shb_history, rings_start + 256 * sizeof(LockHistoryEntry));
        // Each ring is followed by its links and must also lie in one run: entry i is found at
        // anchor + 20 * i, and the link of entry 255 closes the ring. The size is asserted first
        // because a broken ring would make the comparisons below meaningless.
        for (uint32_t anchor : {header->lhb_history, second->shb_history}) {
            std::vector<uint32_t> entries = ring(table, anchor);
            ASSERT_EQ(entries.size(), 256u);
            for (size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(entries[i], anchor + i * sizeof(LockHistoryEntry));
                EXPECT_EQ(table.at<LockHistoryEntry>(entries[i])->his_type, 5);
            }
        }
    }
}

// The layout as the lock printer reads it: every field's offset and every
// block's size.
TEST(LockTable, BlockLayouts) {
    // Pairs the offset the compiler gives a field with the offset the layout calls for, along with
    // a name for the failure message.
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    };
// The # operator turns both arguments into text, so a failure names the field, as in
// "LockHeader.lhb_used". The expected offset is written as a plain number: deriving it from the
// struct would make the check follow whatever change was made there.
#define KO_FIELD(type, field, at) Field{#type "." #field, offsetof(type, field), at}
    const Field fields[] = {
        KO_FIELD(OffsetQueue, srq_forward, 0), KO_FIELD(OffsetQueue, srq_backward, 4),
        KO_FIELD(LockHeader, lhb_type, 0), KO_FIELD(LockHeader, lhb_version, 1),
        KO_FIELD(LockHeader, lhb_secondary, 4), KO_FIELD(LockHeader, lhb_active_owner, 8),
        KO_FIELD(LockHeader, lhb_owners, 12), KO_FIELD(LockHeader, lhb_free_owners, 20),
        KO_FIELD(LockHeader, lhb_free_locks, 28), KO_FIELD(LockHeader, lhb_free_requests, 36),
        KO_FIELD(LockHeader, lhb_length, 44), KO_FIELD(LockHeader, lhb_used, 48),
        KO_FIELD(LockHeader, lhb_hash_slots, 52), KO_FIELD(LockHeader, lhb_flags, 54),
        KO_FIELD(LockHeader, lhb_history, 64), KO_FIELD(LockHeader, lhb_process_count, 68),
        KO_FIELD(LockHeader, lhb_scan_interval, 76), KO_FIELD(LockHeader, lhb_acquire_spins, 80),
        KO_FIELD(LockHeader, lhb_acquires, 84), KO_FIELD(LockHeader, lhb_acquire_blocks, 88),
        KO_FIELD(LockHeader, lhb_acquire_retries, 92), KO_FIELD(LockHeader, lhb_retry_success, 96),
        KO_FIELD(LockHeader, lhb_enqs, 100), KO_FIELD(LockHeader, lhb_converts, 104),
        KO_FIELD(LockHeader, lhb_downgrades, 108), KO_FIELD(LockHeader, lhb_deqs, 112),
        KO_FIELD(LockHeader, lhb_read_data, 116), KO_FIELD(LockHeader, lhb_write_data, 120),
        KO_FIELD(LockHeader, lhb_query_data, 124), KO_FIELD(LockHeader, lhb_operations, 128),
        KO_FIELD(LockHeader, lhb_waits, 156), KO_FIELD(LockHeader, lhb_denies, 160),
        KO_FIELD(LockHeader, lhb_timeouts, 164), KO_FIELD(LockHeader, lhb_blocks, 168),
        KO_FIELD(LockHeader, lhb_direct_sigs, 172), KO_FIELD(LockHeader, lhb_indirect_sigs, 176),
        KO_FIELD(LockHeader, lhb_wakeups, 180), KO_FIELD(LockHeader, lhb_scans, 184),
        KO_FIELD(LockHeader, lhb_deadlocks, 188), KO_FIELD(LockHeader, lhb_data, 204),
        KO_FIELD(LockSecondaryHeader, shb_type, 0), KO_FIELD(LockSecondaryHeader, shb_history, 4),
        KO_FIELD(LockSecondaryHeader, shb_remove_node, 8), KO_FIELD(LockSecondaryHeader, shb_insert_queue, 12),
        KO_FIELD(LockSecondaryHeader, shb_insert_prior, 16),
        KO_FIELD(LockOwner, own_type, 0), KO_FIELD(LockOwner, own_owner_type, 1), KO_FIELD(LockOwner, own_count, 2),
        KO_FIELD(LockOwner, own_owner_id, 4), KO_FIELD(LockOwner, own_ast_flags, 8),
        KO_FIELD(LockOwner, own_lhb_owners, 16), KO_FIELD(LockOwner, own_requests, 24),
        KO_FIELD(LockOwner, own_blocks, 32), KO_FIELD(LockOwner, own_pending_request, 40),
        KO_FIELD(LockOwner, own_process_id, 44), KO_FIELD(LockOwner, own_process_uid, 48),
        KO_FIELD(LockOwner, own_wakeup, 60), KO_FIELD(LockOwner, own_waiting, 64), KO_FIELD(LockOwner, own_flags, 66),
        KO_FIELD(LockOwner, own_blockers, 68),
        KO_FIELD(LockBlock, lbl_type, 0), KO_FIELD(LockBlock, lbl_state, 1), KO_FIELD(LockBlock, lbl_size, 2),
        KO_FIELD(LockBlock, lbl_length, 3), KO_FIELD(LockBlock, lbl_requests, 4), KO_FIELD(LockBlock, lbl_lhb_hash, 12),
        KO_FIELD(LockBlock, lbl_lhb_data, 20), KO_FIELD(LockBlock, lbl_data, 28), KO_FIELD(LockBlock, lbl_parent, 32),
        KO_FIELD(LockBlock, lbl_series, 36), KO_FIELD(LockBlock, lbl_flags, 37),
        KO_FIELD(LockBlock, lbl_pending_lrq_count, 38), KO_FIELD(LockBlock, lbl_counts, 40),
        KO_FIELD(LockBlock, lbl_key, 54),
        KO_FIELD(LockRequest, lrq_type, 0), KO_FIELD(LockRequest, lrq_flags, 1), KO_FIELD(LockRequest, lrq_requested, 2),
        KO_FIELD(LockRequest, lrq_state, 3), KO_FIELD(LockRequest, lrq_owner, 4), KO_FIELD(LockRequest, lrq_lock, 8),
        KO_FIELD(LockRequest, lrq_data, 12), KO_FIELD(LockRequest, lrq_own_requests, 16),
        KO_FIELD(LockRequest, lrq_lbl_requests, 24), KO_FIELD(LockRequest, lrq_own_blocks, 32),
        KO_FIELD(LockRequest, lrq_ast_routine, 40), KO_FIELD(LockRequest, lrq_ast_argument, 44),
        KO_FIELD(LockHistoryEntry, his_type, 0), KO_FIELD(LockHistoryEntry, his_operation, 1),
        KO_FIELD(LockHistoryEntry, his_next, 4), KO_FIELD(LockHistoryEntry, his_process, 8),
        KO_FIELD(LockHistoryEntry, his_lock, 12), KO_FIELD(LockHistoryEntry, his_request, 16),
    };
#undef KO_FIELD
    for (const Field& field : fields)
        EXPECT_EQ(field.offset, field.expected) << field.name;
    // The sizes guard what the offsets cannot, namely the space after the last listed field. In
    // the secondary header the last one listed ends at byte 20, yet the block must take 60, since
    // the first history ring is placed right behind it.
    EXPECT_EQ(sizeof(LockHeader), 260u);
    EXPECT_EQ(sizeof(LockSecondaryHeader), 60u);
    EXPECT_EQ(sizeof(LockOwner), 72u);
    EXPECT_EQ(sizeof(LockRequest), 48u);
    EXPECT_EQ(sizeof(LockHistoryEntry), 20u);
    // A lock block is carved as 56 bytes plus its key space.
    EXPECT_EQ(LOCK_lock_block_size(LOCK_key_space(12)), 68u);
}

TEST(LockTable, GrantOrderFlagAndTooSmallRegion) {
    // The grant order bit is the only flag the settings used here can raise, so turning it off
    // must leave the whole flags field at 0.
    Table off(101, 262144, false);
    ASSERT_TRUE(off.formatted);
    EXPECT_EQ(off.header()->lhb_flags, 0);

    // The header and slots fit but the rings do not.
    Table small(101, 4096);
    // The header, 101 slots and the secondary header end at 1136, which 4096 bytes can hold. The
    // rings push the need to 11376 bytes, so formatting must report false.
    EXPECT_FALSE(small.formatted);
    // 512 bytes do not even hold the 101 slots, which end at 1068 together with the header.
    Table tiny(101, 512);
    EXPECT_FALSE(tiny.formatted);
}

TEST(LockTable, HistoryRingOverwritesOldest) {
    Table table(101);
    ASSERT_TRUE(table.formatted);
    const uint32_t first = table.header()->lhb_history;
    // LOCK_record fills the entry the anchor names and then moves the anchor to the next one. The
    // values of i run from 0 to 256, so the last call comes back to the entry that i = 0 filled
    // and leaves 256, 356 and 456 there.
    for (int i = 0; i < 257; ++i)
        LOCK_record(table.base(), false, LOCK_HIS_ENQ, i, 100 + i, 200 + i);
    // 256 entries filled, the 257th went over the first.
    LockHistoryEntry* entry = table.at<LockHistoryEntry>(first);
    EXPECT_EQ(entry->his_process, 256);
    EXPECT_EQ(entry->his_lock, 356u);
    EXPECT_EQ(entry->his_request, 456u);
    // The anchor now names the second entry, which is the oldest one left and the next to be
    // overwritten.
    EXPECT_EQ(table.header()->lhb_history, entry->his_next);

    // Passing true writes to the ring of the secondary header. The 257 records above went to the
    // other ring, so this is the first entry used here.
    LOCK_record(table.base(), true, LOCK_HIS_ACTIVE, -1, 0, 0);
    LockSecondaryHeader* second = table.at<LockSecondaryHeader>(table.header()->lhb_secondary);
    // The anchor has already moved past the entry just written. Stepping back by one entry size
    // finds it because the ring's entries are contiguous and the anchor has not wrapped.
    LockHistoryEntry* logged = table.at<LockHistoryEntry>(second->shb_history - sizeof(LockHistoryEntry));
    EXPECT_EQ(logged->his_operation, LOCK_HIS_ACTIVE);
    EXPECT_EQ(logged->his_process, -1);
}

TEST(LockTable, CompatibilityTable) {
    // Rows are the requested mode and columns the held one. The table is symmetric. Modes 0 and 1
    // go with every mode, 2 with all but 6, while 3 and 4 each go with themselves but not with
    // each other, and 5 and 6 not even with themselves.
    const int expected[7][7] = {
        {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 0, 0, 0},
        {1, 1, 1, 0, 1, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0},
    };
    for (unsigned requested = 0; requested < 7; ++requested)
        for (unsigned held = 0; held < 7; ++held)
            EXPECT_EQ(LOCK_compatible(requested, held), expected[requested][held] == 1)
                << requested << " against " << held;
    // The named constants are checked as well, since the loop above uses bare numbers and would
    // not notice a constant tied to the wrong row.
    EXPECT_FALSE(LOCK_compatible(LOCK_MODE_SHARED_WRITE, LOCK_MODE_PROTECTED_READ));
    EXPECT_TRUE(LOCK_compatible(LOCK_MODE_SHARED_WRITE, LOCK_MODE_SHARED_WRITE));
    // Modes outside 0..6 are never compatible (and never index past the table).
    EXPECT_FALSE(LOCK_compatible(7, 0));
    // Mode 0 goes with every valid mode, so the refusal here can only come from the range check on
    // the held mode. The line before does the same for the requested mode.
    EXPECT_FALSE(LOCK_compatible(0, 200));
}

TEST(LockTable, Hash) {
    const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x22, 0x33, 0x44};
    // Byte i of the key lands in byte i % 4 of the word, and later bytes replace earlier ones. Of
    // twelve bytes only the last four are left: 0x11 at the low end up to 0x44 at the high end.
    EXPECT_EQ(LOCK_hash_word(twelve, 12), 0x44332211u);
    const uint8_t six[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // Bytes 4, 5, 2, 3 from the low end.
    EXPECT_EQ(LOCK_hash_word(six, 6), 0xA3A2A5A4u);
    const uint8_t two[2] = {0x34, 0x12};
    // A key shorter than four bytes leaves the upper bytes 0, and an empty key gives the word 0.
    EXPECT_EQ(LOCK_hash_word(two, 2), 0x1234u);
    EXPECT_EQ(LOCK_hash_word(two, 0), 0u);
    // The slot is the remainder of the word by the slot count, so a table with a different number
    // of slots puts the same key elsewhere.
    EXPECT_EQ(LOCK_hash(twelve, 12, 101), 0x44332211u % 101);
    EXPECT_EQ(LOCK_hash(six, 6, 2048), 0xA3A2A5A4u % 2048);
    // A 4-byte key is its own little-endian word.
    const uint32_t page = 123456;
    // Reading the integer's bytes this way holds on a little-endian machine. For page 123456 and
    // 101 slots the slot is 123456 - 101 * 1222 = 34.
    EXPECT_EQ(LOCK_hash(reinterpret_cast<const uint8_t*>(&page), 4, 101), page % 101);
}

TEST(LockTable, NamesAndLabels) {
    const char* const names[] = {"n/a",  "ENQ",   "DEQ",   "CONVERT", "SIGNAL", "POST",  "WAIT",
                                 "DEL_PROC", "DEL_LOCK", "DEL_REQ", "DENY", "GRANT", "LEAVE", "SCAN",
                                 "DEAD", "ENTER", "BUG", "ACTIVE", "CLEANUP", "DEL_OWNER"};
    // The operation code is the index into the names, so their order matters: ACTIVE, for example,
    // is 17. Code 0 and codes from 20 up give "n/a".
    for (unsigned i = 0; i < 20; ++i)
        EXPECT_STREQ(LOCK_history_op_name(i), names[i]);
    EXPECT_STREQ(LOCK_history_op_name(20), "n/a");
    EXPECT_STREQ(LOCK_series_label(1), "database");
    EXPECT_STREQ(LOCK_series_label(3), "page");
    EXPECT_STREQ(LOCK_series_label(6), "index existence");
    EXPECT_STREQ(LOCK_series_label(0), "miscellaneous");
    EXPECT_STREQ(LOCK_series_label(12), "miscellaneous");
    // A series without an index of its own is folded into index 0, which is why 12 and 0 carry the
    // same label above.
    EXPECT_EQ(LOCK_series_index(12), 0u);
    EXPECT_EQ(LOCK_series_index(4), 4u);
}

TEST(LockTable, CarveRoundsAndStopsAtLength) {
    Table table(101, 16384);
    ASSERT_TRUE(table.formatted);
    const uint32_t used = table.header()->lhb_used;
    // The block starts at the old used mark, 11376, and the request of 5 bytes is rounded up to 8,
    // which moves the mark to 11384.
    EXPECT_EQ(LOCK_carve(table.base(), 5), used);
    EXPECT_EQ(table.header()->lhb_used, used + 8);
    const uint32_t room = table.header()->lhb_length - table.header()->lhb_used;
    // With 16384 - 11384 = 5000 bytes of room, a request for 5001 is refused. The result 0 is free
    // to mean failure because the header lies at that offset. The used mark must not move, or the
    // exact fit that follows would fail.
    EXPECT_EQ(LOCK_carve(table.base(), room + 1), 0u);
    EXPECT_EQ(table.header()->lhb_used, used + 8);
    EXPECT_NE(LOCK_carve(table.base(), room), 0u);
    EXPECT_EQ(table.header()->lhb_used, table.header()->lhb_length);
    // A 5-byte key gets 8 bytes of space, hence 56 + 8 = 64. Key space is rounded to multiples of
    // 4, not 8: 252 stays as it is.
    EXPECT_EQ(LOCK_lock_block_size(LOCK_key_space(5)), 64u);
    EXPECT_EQ(LOCK_key_space(252), 252u);
}

// A queue head and three member links carved from a table.
struct QueueFixture : Table {
    // The base class formats the table before this body runs, so carving can work at once. Only
    // the head is initialised as a queue; the three nodes belong to no queue until a test inserts
    // them.
    QueueFixture() : Table(101) {
        head = LOCK_carve(base(), 8);
        for (uint32_t& node : nodes)
            node = LOCK_carve(base(), 8);
        LOCK_queue_init(base(), head);
    }
    // The walk stops after ten links, so a damaged queue that never leads back to the head fails
    // the comparison instead of hanging the test.
    std::vector<uint32_t> forward() {
        std::vector<uint32_t> order;
        for (uint32_t link = at<OffsetQueue>(head)->srq_forward; link != head && order.size() < 10;
             link = at<OffsetQueue>(link)->srq_forward)
            order.push_back(link);
        return order;
    }
    // Follows the backward words but puts each link at the front, so the result has the same order
    // as forward(). Comparing both with one expected list shows damage to either direction.
    std::vector<uint32_t> backward() {
        std::vector<uint32_t> order;
        for (uint32_t link = at<OffsetQueue>(head)->srq_backward; link != head && order.size() < 10;
             link = at<OffsetQueue>(link)->srq_backward)
            order.insert(order.begin(), link);
        return order;
    }
    // The secondary header holds the words that announce a queue operation before it touches any
    // link. LOCK_repair_queue works from them.
    LockSecondaryHeader* intent() { return at<LockSecondaryHeader>(header()->lhb_secondary); }
    uint32_t head = 0;
    uint32_t nodes[3] = {0, 0, 0};
};

TEST(LockTable, QueueInsertRemoveAndInsertBefore) {
    QueueFixture q;
    EXPECT_TRUE(LOCK_queue_empty(q.base(), q.head));
    // Inserting at the head offset appends at the tail, since the place directly before the head
    // is the end of the ring.
    LOCK_queue_insert(q.base(), q.head, q.nodes[0]);
    LOCK_queue_insert(q.base(), q.head, q.nodes[2]);
    // Inserting at a member's link puts the node in front of it.
    LOCK_queue_insert(q.base(), q.nodes[2], q.nodes[1]);
    std::vector<uint32_t> expected = {q.nodes[0], q.nodes[1], q.nodes[2]};
    EXPECT_EQ(q.forward(), expected);
    EXPECT_EQ(q.backward(), expected);
    EXPECT_EQ(q.intent()->shb_insert_queue, 0u);
    EXPECT_EQ(q.intent()->shb_insert_prior, 0u);

    LOCK_queue_remove(q.base(), q.nodes[1]);
    expected = {q.nodes[0], q.nodes[2]};
    EXPECT_EQ(q.forward(), expected);
    EXPECT_EQ(q.backward(), expected);
    // A removed node is made to point at itself, so it no longer holds offsets into the queue it
    // left.
    EXPECT_TRUE(q.self_linked(q.nodes[1]));
    EXPECT_EQ(q.intent()->shb_remove_node, 0u);
    LOCK_queue_remove(q.base(), q.nodes[0]);
    LOCK_queue_remove(q.base(), q.nodes[2]);
    EXPECT_TRUE(LOCK_queue_empty(q.base(), q.head));
    // With no operation announced there is nothing to repair, which the result false reports.
    EXPECT_FALSE(LOCK_repair_queue(q.base()));
}

TEST(LockTable, RepairFinishesRemovalAndUndoesInsertion) {
    // A removal stopped after its first step: the prior's forward word
    // already skips the node.
    {
        QueueFixture q;
        for (uint32_t node : q.nodes)
            LOCK_queue_insert(q.base(), q.head, node);
        q.intent()->shb_remove_node = q.nodes[1];
        // From here the two directions disagree: forward runs from the first node to the third,
        // while the third still points back to the second.
        q.at<OffsetQueue>(q.nodes[0])->srq_forward = q.nodes[2];
        EXPECT_TRUE(LOCK_repair_queue(q.base()));
        const std::vector<uint32_t> expected = {q.nodes[0], q.nodes[2]};
        EXPECT_EQ(q.forward(), expected);
        EXPECT_EQ(q.backward(), expected);
        EXPECT_TRUE(q.self_linked(q.nodes[1]));
        EXPECT_EQ(q.intent()->shb_remove_node, 0u);
    }
    // An insertion at the tail stopped after the prior's forward word was set.
    {
        QueueFixture q;
        LOCK_queue_insert(q.base(), q.head, q.nodes[0]);
        const uint32_t prior = q.at<OffsetQueue>(q.head)->srq_backward;
        // An interrupted insertion is described by two words, the link it goes in front of and
        // that link's former predecessor. Together they are enough to join the two again without
        // the new node.
        q.intent()->shb_insert_queue = q.head;
        q.intent()->shb_insert_prior = prior;
        q.at<OffsetQueue>(q.nodes[1])->srq_forward = q.head;
        q.at<OffsetQueue>(q.nodes[1])->srq_backward = prior;
        q.at<OffsetQueue>(prior)->srq_forward = q.nodes[1];
        // A removal is carried through, but an insertion is taken back. The node ends up outside
        // the queue in both cases.
        EXPECT_TRUE(LOCK_repair_queue(q.base()));
        const std::vector<uint32_t> expected = {q.nodes[0]};
        EXPECT_EQ(q.forward(), expected);
        EXPECT_EQ(q.backward(), expected);
        EXPECT_EQ(q.intent()->shb_insert_queue, 0u);
        EXPECT_EQ(q.intent()->shb_insert_prior, 0u);
    }
}

// A holder may end after any store of a queue operation.  For every prefix
// of the stores of a removal (of each member) and of an insertion (at the
// tail and in front of a member), the repair leaves a queue consistent both
// ways, without the node, the node pointing at itself, and no intent words.
TEST(LockTable, RepairAfterEveryStoreOfAQueueOperation) {
    // One write to a queue link: which link, which of its two words, and the offset stored there.
    struct Store {
        uint32_t link;
        bool forward;
        uint32_t value;
    };
    // Performs only the first count stores. A count of 0 leaves just the intent words set, and 4
    // leaves every store done but the intent not yet cleared.
    auto apply = [](QueueFixture& q, const std::vector<Store>& stores, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            OffsetQueue* link = q.at<OffsetQueue>(stores[i].link);
            (stores[i].forward ? link->srq_forward : link->srq_backward) = stores[i].value;
        }
    };
    auto check = [](QueueFixture& q, uint32_t node, const std::vector<uint32_t>& expected, const std::string& what) {
        EXPECT_EQ(q.forward(), expected) << what;
        EXPECT_EQ(q.backward(), expected) << what;
        EXPECT_TRUE(q.self_linked(node)) << what;
        EXPECT_EQ(q.intent()->shb_remove_node, 0u) << what;
        EXPECT_EQ(q.intent()->shb_insert_queue, 0u) << what;
        EXPECT_EQ(q.intent()->shb_insert_prior, 0u) << what;
    };

    for (int removed = 0; removed < 3; ++removed) {
        for (size_t done = 0; done <= 4; ++done) {
            QueueFixture q;
            for (uint32_t node : q.nodes)
                LOCK_queue_insert(q.base(), q.head, node);
            const uint32_t node = q.nodes[removed];
            // Both neighbours are read before any store, since the stores overwrite the words they
            // come from. For the first member prior is the head, and for the last one next is the
            // head.
            const uint32_t prior = q.at<OffsetQueue>(node)->srq_backward;
            const uint32_t next = q.at<OffsetQueue>(node)->srq_forward;
            q.intent()->shb_remove_node = node;
            apply(q, {{prior, true, next}, {next, false, prior}, {node, true, node}, {node, false, node}}, done);
            // The repair must give the same queue whether it has four stores left to do or none,
            // so repeating stores that were already made must do no harm.
            LOCK_repair_queue(q.base());
            std::vector<uint32_t> expected(std::begin(q.nodes), std::end(q.nodes));
            expected.erase(expected.begin() + removed);
            check(q, node, expected, "removal of member " + std::to_string(removed) + " after " +
                                         std::to_string(done) + " stores");
        }
    }
    for (bool at_tail : {true, false}) {
        for (size_t done = 0; done <= 4; ++done) {
            QueueFixture q;
            LOCK_queue_insert(q.base(), q.head, q.nodes[0]);
            LOCK_queue_insert(q.base(), q.head, q.nodes[2]);
            // The node starts out pointing at itself. In the order used below the prior's forward
            // word is set first, so after one store a forward walk enters the node and never
            // leaves it. The way back to the head is then known only from the intent words.
            LOCK_queue_init(q.base(), q.nodes[1]);
            // For the case in front of a member, the third node takes the part of the head, as
            // LOCK_queue_insert puts a node before whatever link it is given.
            const uint32_t head = at_tail ? q.head : q.nodes[2];
            const uint32_t prior = q.at<OffsetQueue>(head)->srq_backward;
            const uint32_t node = q.nodes[1];
            q.intent()->shb_insert_prior = prior;
            q.intent()->shb_insert_queue = head;
            apply(q, {{prior, true, node}, {node, true, head}, {node, false, prior}, {head, false, node}}, done);
            LOCK_repair_queue(q.base());
            // The expected queue is the same for all five counts. Even an insertion with all four
            // stores made is undone as long as its intent words are still set.
            check(q, node, {q.nodes[0], q.nodes[2]},
                  std::string("insertion ") + (at_tail ? "at the tail" : "before a member") + " after " +
                      std::to_string(done) + " stores");
        }
    }
}

}  // namespace
