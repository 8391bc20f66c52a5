// btree_tree_test.cpp: trees built by the bulk load (their shape, order and
// selectivity), the selectivity walk, the iteration over a relation's
// indices with its clearing of abandoned builds, and key size bounds.
#include "engine/storage/index/btree_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;
using test::TreeEntry;

// count entries of integer keys 0 .. distinct - 1, shuffled, record numbers
// 1 .. count.
std::vector<TreeEntry> integer_entries(const IndexDescription& description, int count, int distinct,
                                       unsigned seed = 7) {
    std::vector<TreeEntry> entries;
    std::mt19937 random(seed);
    for (int n = 0; n < count; ++n) {
        // Values are drawn with repetition, so even when count equals distinct some keys may come
        // twice and others not at all; a test that needs the number of different keys has to count
        // them. The standard fixes the generator's sequence for a given seed, so a failing run
        // repeats with the same entries.
        const auto value = static_cast<int32_t>(random() % distinct);
        entries.push_back({test::key_bytes(test::integer_key(description, {value})), n + 1});
    }
    return entries;
}

// The parameter is the page size in bytes. It goes straight to the harness, so the tests of this
// suite run once on small pages and once on large ones.
class BulkLoad : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BulkLoad, TreeHoldsEveryEntryInKeyOrderNewestDuplicatesFirst) {
    test::TreeHarness harness(GetParam());
    struct Case {
        const char* what;
        uint8_t flags;
        int count;
        int distinct;
    };
    // The last case draws modulo 1, so all 700 entries share key 0 and differ only in their record
    // numbers: there the order of duplicates alone decides the sequence of the leaves, and the
    // selectivity is 1.
    for (const Case& c : {Case{"empty", 0, 0, 1}, Case{"one page", 0, 20, 20}, Case{"several levels", 0, 6000, 2500},
                          Case{"descending", IDXF_DESCENDING, 3000, 900}, Case{"one key", 0, 700, 1}}) {
        SCOPED_TRACE(c.what);
        IndexDescription description = test::numeric_index(1, c.flags);
        harness.reserve(&description);
        const std::vector<TreeEntry> entries = integer_entries(description, c.count, c.distinct);
        const float selectivity = harness.load(&description, entries);
        const test::TreeShape shape = harness.walk(description);
        EXPECT_EQ(shape.leaves, test::tree_order(entries, c.flags & IDXF_DESCENDING));
        std::vector<std::vector<uint8_t>> keys;
        for (const auto& entry : entries)
            keys.push_back(entry.key);
        // std::unique drops only equal neighbours, so the keys are sorted first. It returns the
        // end of the shortened range, whose distance from the start is the number of different
        // keys.
        std::sort(keys.begin(), keys.end());
        const auto distinct = static_cast<float>(std::unique(keys.begin(), keys.end()) - keys.begin());
        // Selectivity is one over the number of different keys, so four keys would give 0.25. With
        // no entries that number is 0, and the expected result is 0 instead of a division by it.
        EXPECT_FLOAT_EQ(selectivity, c.count ? 1.0f / distinct : 0.0f);
        // The value the load returned must agree with one computed anew from the finished tree
        // and, below, with the one stored in the index root.
        EXPECT_FLOAT_EQ(BTX_compute_selectivity(harness.context(), harness.relation(), description.id), selectivity);
        IndexDescription stored;
        ASSERT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &stored),
                  IndexLookup::found);
        EXPECT_FLOAT_EQ(stored.selectivity, selectivity);
        // A finished load has to take the build mark off the slot, since an iteration over the
        // indices passes over slots that still carry it.
        EXPECT_FALSE(stored.flags & IDXF_IN_PROGRESS);
        // Only the cases of 6000 and 3000 entries are large enough to demand a branch level on
        // both page sizes; the small ones may fit one page, so no minimum is set for them.
        if (c.count > 2000) {
            EXPECT_GE(shape.levels, 2);
        }
    }
}

TEST_P(BulkLoad, LongTextKeysFillPagesAndShareTheirPrefixes) {
    test::TreeHarness harness(GetParam());
    IndexDescription description = test::numeric_index(1, 0, KT_BYTES);
    harness.reserve(&description);
    std::vector<TreeEntry> entries;
    for (int n = 0; n < 1500; ++n) {
        // Keys that share little with their neighbours: few nodes a page.
        std::string text = std::to_string(n * 7919 % 1500);
        // 7919 and 1500 have no common factor, so the numbers in front run through 0 to 1499 once
        // each, in jumps: 0, 419, 838 and so on. With at most four digits and 249 letters a text
        // reaches 253 bytes, which still fits a stored key.
        text += std::string(200 + n % 50, 'k');
        entries.push_back({test::key_bytes(test::text_key(description, text)), n + 1});
    }
    harness.load(&description, entries);
    const test::TreeShape shape = harness.walk(description);
    EXPECT_EQ(shape.leaves, test::tree_order(entries));
    // Branch keys are whole keys: on small pages the tree grows tall.
    EXPECT_GE(shape.levels, GetParam() == 1024 ? 3 : 2);
}

TEST_P(BulkLoad, GivesTheSameEntriesAsInsertsInRecordOrder) {
    test::TreeHarness harness(GetParam());
    for (const uint8_t flags : {uint8_t{0}, IDXF_DESCENDING}) {
        SCOPED_TRACE(flags);
        IndexDescription loaded = test::numeric_index(1, flags);
        harness.reserve(&loaded);
        const std::vector<TreeEntry> entries = integer_entries(loaded, 4000, 1500, 5);
        harness.load(&loaded, entries);
        IndexDescription inserted = test::numeric_index(1, flags);
        harness.reserve(&inserted);
        // Loading no entries finishes the build and leaves an empty tree, so the inserts that
        // follow have an index to go into.
        harness.load(&inserted, {});
        for (const TreeEntry& entry : entries)  // numbers ascending
            harness.insert(&inserted, entry.key, entry.number);
        // Both trees are compared by their leaf entries only. Their pages may be filled and split
        // differently, so page numbers and levels are left out of the comparison.
        const std::vector<TreeEntry> leaves = harness.walk(loaded).leaves;
        EXPECT_EQ(leaves, harness.walk(inserted).leaves);
        EXPECT_EQ(leaves, test::tree_order(entries, flags & IDXF_DESCENDING));
        // Inserting into a loaded tree keeps it sound.
        for (int32_t n = 0; n < 500; ++n)
            harness.insert(&loaded, test::key_bytes(test::integer_key(loaded, {n * 7 % 1500})), 10000 + n);
        // The added record numbers start at 10000, above the 4000 already present, so no insert
        // repeats a stored pair of key and number and the count must grow by exactly 500, although
        // most keys were there before.
        EXPECT_EQ(harness.walk(loaded).leaves.size(), entries.size() + 500);
    }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BulkLoad, ::testing::Values(1024u, 8192u));

// Whether page is free in the first space map.
bool page_free(EngineContext* context, int32_t page) {
    PageGuard map(context, PGSP_map_page(context->database->page_space, 0));
    const uint8_t* image = map.fetch(kPcacheLevelRead, PT_SPACE_MAP);
    // A set bit means a free page. Page 83, for example, is bit 3 of byte 10. Only the first map
    // page is consulted, so the page number must lie within the range that map covers.
    const bool free = image[kSpaceMapBitmap + page / 8] & (1u << (page % 8));
    map.release();
    return free;
}

TEST(BtreeDrop, DroppedTreeGivesItsPagesBackAndFreesTheSlot) {
    test::TreeHarness harness;
    IndexDescription description = test::numeric_index();
    harness.reserve(&description);
    harness.load(&description, integer_entries(description, 3000, 3000));
    // The page numbers are noted before the drop, because afterwards there is no tree left to
    // walk.
    const std::vector<int32_t> pages = harness.walk(description).page_numbers;
    // A tree of only a few pages would prove little about giving pages back, so the test stops
    // here if the load made a smaller one than expected.
    ASSERT_GT(pages.size(), 10u);
    for (int32_t page : pages)
        EXPECT_FALSE(page_free(harness.context(), page));
    PageWindow window;
    // The drop is handed a root page already held at write level and lets go of it itself: the
    // window's buffer is null afterwards, so there is nothing left to release here, and the root
    // has to be fetched again for the second drop.
    ASSERT_NE(BTX_fetch_root(harness.context(), &window, harness.relation(), kPcacheLevelWrite), nullptr);
    BTX_drop_tree(harness.context(), &window, description.id);
    EXPECT_EQ(window.buffer, nullptr);
    for (int32_t page : pages)
        EXPECT_TRUE(page_free(harness.context(), page)) << page;
    IndexDescription found;
    EXPECT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &found),
              IndexLookup::missing);
    // A slot beyond the count: the page is only released.
    ASSERT_NE(BTX_fetch_root(harness.context(), &window, harness.relation(), kPcacheLevelWrite), nullptr);
    BTX_drop_tree(harness.context(), &window, 40);
    EXPECT_EQ(window.buffer, nullptr);
}

// A reschedule point that stops the work on its n-th visit.
int g_visits_left = 0;
bool stopping_reschedule(EngineContext* context, int16_t, bool raise) {
    // The counter is lowered before the test, so a start value of 30 lets 29 visits pass and stops
    // the 30th. It keeps falling after that, so later visits stop as well until the counter is set
    // again or the services are restored.
    if (--g_visits_left > 0)
        return false;
    if (raise)
        ERRS_raise_text("cancelled by the test");
    // Without raise the caller learns of the stop from the return value, so the error has to be in
    // the status vector before true is returned.
    STATUS_build(context->status_vector, qel_random, {STATUS_ARG_STRING, STATUS_word("cancelled by the test")});
    return true;
}

TEST(BulkLoadFailure, CancelledLoadLeavesTheSlotInProgressAndRaises) {
    test::TreeHarness harness;
    IndexDescription description = test::numeric_index();
    harness.reserve(&description);
    const std::vector<TreeEntry> entries = integer_entries(description, 5000, 5000);
    const EngineServices saved = ENGSVC_installed();
    // The replacement starts as a copy of the installed services, so everything but the reschedule
    // point goes on working as before.
    EngineServices services = saved;
    services.reschedule_point = stopping_reschedule;
    ENGSVC_install(&services);
    g_visits_left = 30;  // the quantum runs out every 100 records
    harness.context()->quantum = 0;
    // This marks where the load's own pages begin: the check further down looks at the twenty
    // pages after this one, which must have been taken and given back.
    const int32_t last_before = PGSP_last_used_page(harness.context());
    const float selectivity = harness.load(&description, entries, qel_random);
    // The saved services must be back before the second load below. With the counter already used
    // up, the stopping function would end that load at its first visit.
    ENGSVC_install(&saved);
    EXPECT_EQ(selectivity, -1.0f);
    // The pages the load took are free again.
    for (int32_t page = last_before + 1; page <= last_before + 20; ++page)
        EXPECT_TRUE(page_free(harness.context(), page)) << page;
    IndexDescription found;
    // A lookup does not report the slot of the broken-off build as an index, so a half-built tree
    // is not used for a search.
    EXPECT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &found),
              IndexLookup::missing);
    // No page is left latched or marked: the cache is usable as before.
    IndexDescription again = test::numeric_index();
    harness.reserve(&again);
    harness.load(&again, entries);
    EXPECT_EQ(harness.walk(again).leaves, test::tree_order(entries));
}

TEST(BtreeSelectivity, UnusedSlotAndMissingIndexGiveZero) {
    test::TreeHarness harness;
    EXPECT_EQ(BTX_compute_selectivity(harness.context(), harness.relation(), 3), 0.0f);
    IndexDescription description = test::numeric_index();
    // The slot is reserved but never loaded, so there is no tree to walk. The result must be 0, as
    // for slot 3 above, which was never reserved at all.
    harness.reserve(&description, 0);
    EXPECT_EQ(BTX_compute_selectivity(harness.context(), harness.relation(), description.id), 0.0f);
}

// The indices an iteration with a transaction returns, by id.
std::vector<uint8_t> iterate(test::TreeHarness& harness, TransactionRecord* transaction) {
    std::vector<uint8_t> ids;
    IndexDescription description;
    // The id carries the position from call to call: it starts at the value that stands before the
    // first slot, and each call that returns true leaves the id of the index it found.
    description.id = kIndexIterationStart;
    PageWindow window;
    while (BTX_next_description(harness.context(), harness.relation(), transaction, &description, &window))
        ids.push_back(description.id);
    // When the iteration reports its end it has let go of the root page too, so a caller that runs
    // it to the end has nothing to release.
    EXPECT_EQ(window.buffer, nullptr);
    return ids;
}

TEST(BtreeIteration, AbandonedBuildsAreClearedAndLiveOnesSkipped) {
    test::TreeHarness harness;
    TransactionRecord* reader = harness.h.start();
    TransactionRecord* vanished = harness.h.start();
    TransactionRecord* committed = harness.h.start();
    std::vector<IndexDescription> indices(6, test::numeric_index());
    harness.reserve(&indices[0]);  // 0 built
    harness.load(&indices[0], {});
    harness.reserve(&indices[1], vanished->number);   // 1 its creator died
    harness.reserve(&indices[2], reader->number);     // 2 the reader's own build
    harness.reserve(&indices[3], committed->number);  // 3 creator committed, build unfinished
    harness.reserve(&indices[4], 0);                  // 4 creator unknown
    harness.reserve(&indices[5]);                     // 5 built
    harness.load(&indices[5], {{{1}, 1}});
    // The creators end only after all slots are reserved, so the iteration meets a build whose
    // creator is gone, one whose creator has committed, and one whose creator is still active.
    harness.h.vanish(vanished);
    TRN_commit(harness.context(), committed, false);

    // The first pass already clears slots 1 and 3. The second, run for the reader, must give the
    // same list: a transaction's own unfinished build is neither returned nor cleared.
    EXPECT_EQ(iterate(harness, nullptr), (std::vector<uint8_t>{0, 5}));
    EXPECT_EQ(iterate(harness, reader), (std::vector<uint8_t>{0, 5}));
    // Slots 1 and 3 are free again; 2 and 4 are still being built.
    PageWindow window;
    PageGuard guard(harness.context(), &window);
    IndexDirectoryPage* root = BTX_fetch_root(harness.context(), &window, harness.relation());
    ASSERT_NE(root, nullptr);
    // Clearing empties a slot but does not shorten the directory, so the ids of the indices behind
    // it stay valid.
    EXPECT_EQ(root->slot_count, 6);
    const auto flags = [&](uint16_t n) { return BTX_root_slot(window.page, n)->flags; };
    EXPECT_EQ(flags(1), 0);
    EXPECT_EQ(flags(3), 0);
    EXPECT_TRUE(flags(2) & IDXF_IN_PROGRESS);
    EXPECT_TRUE(flags(4) & IDXF_IN_PROGRESS);
    guard.release();
    IndexDescription next = test::numeric_index();
    harness.reserve(&next);
    // The lowest free slot is used again, so the new index gets 1 and not 6.
    EXPECT_EQ(next.id, 1);
    // The reader stays active up to here on purpose: once it had ended, slot 2 would count as
    // abandoned, as slot 3 does.
    TRN_commit(harness.context(), reader, false);
}

// The bound by which an index is accepted counts a blank-padded text as
// its length and end mark; the room kept for keys counts every escape, up
// to the longest key a tree stores.
TEST(BtreeKeySize, BoundCountsTextAndEndMarkRoomCountsEveryEscape) {
    test::TreeHarness harness;
    ValueDescriptor fields[5];
    // The address of a field in a format is its offset in the record, not a pointer. The last
    // field starts at 36 and takes 130 bytes, which gives the record length of 166 set below.
    fields[0] = {DT_CHAR, 0, 10, 0, 0, reinterpret_cast<uint8_t*>(4)};
    fields[1] = {DT_VARCHAR, 0, 12, 0, 0, reinterpret_cast<uint8_t*>(14)};
    fields[2] = {DT_INTEGER, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(28)};
    fields[3] = {DT_DATE, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(32)};
    fields[4] = {DT_VARCHAR, 0, 130, 0, 0, reinterpret_cast<uint8_t*>(36)};
    RecordFormat format;
    format.length = 166;
    format.count = 5;
    format.fields = fields;
    // The relation now points at a local variable, which ends before the harness does; the pointer
    // is therefore taken back at the end of the test.
    harness.relation()->current_format = &format;
    struct Case {
        std::vector<IndexKeyDescriptor> segments;
        uint32_t bound;
        uint32_t room;
    };
    // A text of 10 bytes is bounded by 10 + 1 = 11, and its room is 2 * 10 + 1 = 21. In a compound
    // key every started group of four bytes costs five, one of them a marker: a 4-byte date takes
    // 5, an 8-byte number 10, 11 bytes of text 15 and 21 bytes 30.
    const Case cases[] = {
        {{{2, KT_NUMERIC}}, 8, 8},
        {{{3, KT_DATE}}, 4, 4},
        {{{2, KT_INT64}}, 10, 10},
        {{{2, KT_TIMESTAMP}}, 8, 8},
        {{{0, KT_BYTES}}, 10, 10},
        {{{1, KT_BYTES}}, 10, 10},
        {{{0, KT_STRING}}, 11, 21},
        {{{1, KT_STRING}}, 11, 21},
        // VARCHAR(128): 129 to accept, its escaped worst case past the limit.
        {{{4, KT_STRING}}, 129, kMaxStoredKey},
        {{{3, KT_DATE}, {2, KT_NUMERIC}}, 5 + 10, 5 + 10},
        {{{0, KT_STRING}, {1, KT_BYTES}}, 15 + 15, 30 + 15},
    };
    for (const Case& c : cases) {
        IndexDescription description;
        description.segment_count = static_cast<uint16_t>(c.segments.size());
        std::copy(c.segments.begin(), c.segments.end(), description.segments);
        EXPECT_EQ(BTX_max_key_size(harness.relation(), description), c.bound) << c.segments[0].field_id;
        EXPECT_EQ(BTX_key_room(harness.relation(), description), c.room) << c.segments[0].field_id;
    }
    // The widest blank-padded key: every byte escaped, then the end mark.
    IndexDescription text = test::numeric_index(1, 0, KT_STRING);
    // The segment is pointed at the CHAR(10) field, so that the room computed below belongs to the
    // ten-byte text being keyed.
    text.segments[0].field_id = 0;
    const IndexKey key = test::text_key(text, std::string(10, '\x1e'));
    EXPECT_EQ(key.length, 21);
    EXPECT_LE(key.length, BTX_key_room(harness.relation(), text));
    harness.relation()->current_format = nullptr;
}

}  // namespace
