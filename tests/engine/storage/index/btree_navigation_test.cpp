// btree_navigation_test.cpp: the navigational scan over stored records:
// key order with newest duplicates first, bounds, distinct keys, a second
// condition, entries of other versions, and leaf splits and changes
// between fetches that neither lose nor repeat a record.
#include "engine/storage/index/btree_navigation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/index/record_keys.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;
using test::TreeEntry;

// Records: 4 bytes of null flags, field 0 a 32-bit integer, field 1 a
// CHAR(8).
constexpr uint16_t kRecordLength = 16;
constexpr uint16_t kTextLength = 8;

// The value points into the record's own buffer, so it stays good only while that record does.
// Field 1 starts at data + 4 + 4 * 1 = 8, right behind the integer. The result is true when the
// field's null bit is clear.
bool read_field(EngineContext*, RecordBuffer* record, uint16_t field_id, ValueDescriptor* value) {
    value->dtype = field_id == 0 ? DT_INTEGER : DT_CHAR;
    value->length = field_id == 0 ? 4 : kTextLength;
    value->address = record->data() + 4 + 4 * field_id;
    return !(record->data()[0] & (1u << field_id));
}

// The second condition of the tests: a pointer to the bitmap it yields.
void condition_bitmap(EngineContext* context, TreeNode* condition, NumberBitmap** bitmap) {
    // Clearing first keeps numbers of an earlier evaluation out of the answer. The node passed as
    // condition is really the vector of record numbers that the test placed in stream_.condition.
    BITMAP_clear_all(bitmap);
    const auto* numbers = reinterpret_cast<const std::vector<int32_t>*>(condition);
    for (int32_t number : *numbers)
        BITMAP_add(context, bitmap, number);
}

// The null flags stay zero, so neither field is null. Text is padded with blanks or cut to 8
// bytes: "AB" is stored as AB and six blanks.
std::vector<uint8_t> image_of(int32_t a, const std::string& text = "") {
    std::vector<uint8_t> image(kRecordLength, 0);
    std::memcpy(image.data() + 4, &a, 4);
    std::string padded = text;
    padded.resize(kTextLength, ' ');
    std::memcpy(image.data() + 8, padded.data(), kTextLength);
    return image;
}

// Splits leaf page_number in the middle the way an insertion does, leaving
// the parent unaware of the new right page (as between the split and the
// parent's update): the left page ends with an end-of-page marker that
// carries the new page's first key.
void split_leaf(EngineContext* context, int32_t page_number) {
    PageGuard left(context, page_number);
    uint8_t* page = left.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
    auto* tree = reinterpret_cast<IndexTreePage*>(page);
    std::vector<uint32_t> offsets;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> key;
    // A node is a prefix byte, a length byte, a 4-byte number and then the key bytes that differ
    // from the key before. Cutting the running key to the prefix and appending those bytes
    // rebuilds the full key: after "abc", a node of prefix 2 with "d" gives "abd".
    for (uint32_t offset = kBtreeNodes; offset < tree->length;) {
        key.resize(page[offset]);
        key.insert(key.end(), page + offset + 6, page + offset + 6 + page[offset + 1]);
        offsets.push_back(offset);
        keys.push_back(key);
        offset += 6 + page[offset + 1];
    }
    ASSERT_GE(offsets.size(), 3u) << "too few nodes to split";
    // Leaving the last node out of the count keeps middle + 1 a valid index. With 3 nodes the
    // middle is 1, with 5 it is 2, and a node always remains for the right page.
    const size_t middle = (offsets.size() - 1) / 2;
    const uint32_t split = offsets[middle];
    const uint32_t after = offsets[middle + 1];

    PageGuard right(context, 0);
    uint8_t* fresh = DPG_allocate_page(context, right.window());
    auto* sibling = reinterpret_cast<IndexTreePage*>(fresh);
    *sibling = *tree;
    // The copied header already names the old right neighbour as right sibling, because the left
    // page's link has not been changed yet. Only the left link has to be set.
    sibling->left_sibling = static_cast<uint32_t>(page_number);
    // The first node of a page has no key before it to share bytes with, so the middle key is
    // stored whole with prefix 0.
    fresh[kBtreeNodes] = 0;
    fresh[kBtreeNodes + 1] = static_cast<uint8_t>(keys[middle].size());
    // The middle node's number must be copied now, since the left page's copy of it is overwritten
    // by the end-of-page marker further down.
    std::memcpy(fresh + kBtreeNodes + 2, page + split + 2, 4);
    std::memcpy(fresh + kBtreeNodes + 6, keys[middle].data(), keys[middle].size());
    const uint32_t rest = kBtreeNodes + 6 + static_cast<uint32_t>(keys[middle].size());
    // The nodes behind the middle can move unchanged: their prefixes count from the middle key,
    // which the new page now holds in full.
    std::memcpy(fresh + rest, page + after, tree->length - after);
    sibling->length = static_cast<uint16_t>(rest + tree->length - after);
    // The totals sum the prefix bytes of each page. The right sum starts behind the middle node,
    // whose prefix became 0 there; the left sum includes it, as the marker keeps its prefix and
    // key bytes.
    int32_t right_total = 0, left_total = 0;
    for (size_t i = middle + 1; i < offsets.size(); ++i)
        right_total += page[offsets[i]];
    for (size_t i = 0; i <= middle; ++i)
        left_total += page[offsets[i]];
    sibling->prefix_total = right_total;

    // The old neighbour is saved before the link is replaced; its left link still names the left
    // page and has to be turned to the new one.
    const uint32_t old_right = tree->right_sibling;
    PCACHE_mark_page(context, left.window());
    // Only the number changes. The node keeps its compressed key, so the marker carries the same
    // key with which the right page begins, and the page now ends right behind it.
    BTX_put_long(kBtreeEndPage, page + split + 2);
    tree->length = static_cast<uint16_t>(split + 6 + page[split + 1]);
    tree->prefix_total = left_total;
    tree->right_sibling = static_cast<uint32_t>(right.window()->page_number);
    // A right sibling of 0 means the split leaf was the last of its level, and there is no back
    // link to correct.
    if (old_right) {
        PageGuard next(context, static_cast<int32_t>(old_right));
        auto* next_tree = reinterpret_cast<IndexTreePage*>(next.fetch(kPcacheLevelWrite, PT_INDEX_TREE));
        PCACHE_mark_page(context, next.window());
        next_tree->left_sibling = static_cast<uint32_t>(right.window()->page_number);
    }
}

// Holds one relation with its index and one scan. Tests fill entries_ and values_, call load, set
// bounds or stream options and then call fetch, which can be repeated over the same tree. The scan
// state outlives a fetch call, so callbacks and later calls can look at its place.
class Navigation : public ::testing::Test {
protected:
    Navigation() : harness_(kRecordLength) {
        const IndexEvaluator evaluator{read_field, test::descriptor_expression, condition_bitmap};
        BTX_install_evaluator(&evaluator);
        description_ = test::numeric_index();
    }
    // The scan state is released in the destructor's body, while harness_ and the other members
    // still exist. Taking the evaluator out keeps the callbacks of this file from staying
    // installed after the test.
    ~Navigation() override {
        INAV_release(&state_);
        BTX_install_evaluator(nullptr);
    }

    // Stores count records of values 0 .. distinct - 1 in random order and
    // loads the index over them.
    void store_and_load(int count, int distinct) {
        TransactionRecord* writer = harness_.start();
        // A fixed seed gives the same records in every run. With 700 records over 60 values each
        // key has about a dozen duplicates.
        std::mt19937 random(11);
        for (int n = 0; n < count; ++n) {
            const auto a = static_cast<int32_t>(random() % distinct);
            const int32_t number = harness_.store(writer, image_of(a));
            // entries_ and values_ are filled together: the first is what the tree is built from,
            // the second is what fetch checks each returned record against.
            entries_.push_back({test::key_bytes(test::integer_key(description_, {a})), number});
            values_[number] = a;
        }
        harness_.commit(writer);
        load();
    }

    // Call this after entries_ is complete and description_ has its final form, because the tree
    // is built from both.
    void load() {
        BTX_reserve_slot(harness_.context(), harness_.relation(), 0, &description_);
        test::load_tree(harness_.context(), harness_.relation(), &description_, entries_);
    }

    // Opens the stream afresh and fetches up to limit records (-1: all).
    std::vector<int32_t> fetch(int limit = -1, const std::function<void(int)>& between = {}) {
        // The description is copied at every opening, so a test may replace description_ before
        // its first fetch.
        retrieval_.description = description_;
        retrieval_.index_id = description_.id;
        retrieval_.relation = harness_.relation();
        stream_.retrieval = &retrieval_;
        // The reader starts at the first fetch unless the test has set one, and then serves every
        // later fetch of the test. Starting it earlier is how a test fixes what the scan can see.
        stream_.transaction = reader_ ? reader_ : (reader_ = harness_.start());
        stream_.pool = harness_.db()->permanent_pool;
        // Assigning the flag, instead of adding it, also drops the flags an earlier scan left
        // behind, so the stream begins anew.
        state_.flags = NAVF_FIRST;
        INAV_reset(harness_.context(), stream_, &state_);
        std::vector<int32_t> numbers;
        RecordAccess access;
        access.relation = harness_.relation();
        access.record = harness_.buffer(std::vector<uint8_t>(kRecordLength));
        // A negative limit runs until the scan reports its end, while a limit of 0 fetches
        // nothing.
        while (limit < 0 || static_cast<int>(numbers.size()) < limit) {
            // The callback gets the count of records returned so far: 0 ahead of the first fetch,
            // and the full count ahead of the fetch that finds the end.
            if (between)
                between(static_cast<int>(numbers.size()));
            bool found = false;
            // If the fetch raises an error, found stays false, so the loop stops after the code
            // has been reported instead of trying again.
            const QEL_STATUS code = harness_.h.cache.harness.error_of([&] {
                found = INAV_fetch(harness_.context(), stream_, &state_, &access, NavigationDirection::forward);
            });
            EXPECT_EQ(code, 0);
            if (!found)
                break;
            // The record's content is compared with the value stored under its number, which
            // catches a right number delivered with the wrong record.
            int32_t a;
            std::memcpy(&a, access.record->data() + 4, 4);
            EXPECT_EQ(a, values_[access.number]) << "record " << access.number;
            numbers.push_back(access.number);
        }
        return numbers;
    }

    // Takes the tree's order from the test's own entries and keeps the records whose value passes
    // the filter; without a filter all entries count.
    std::vector<int32_t> expected(const std::function<bool(int32_t)>& keep = {}) {
        std::vector<int32_t> numbers;
        for (const TreeEntry& entry : test::tree_order(entries_))
            if (!keep || keep(values_[entry.number]))
                numbers.push_back(entry.number);
        return numbers;
    }

    // A null pointer removes that bound by setting its count to 0. Callers keep the vectors alive
    // until the fetches are done, since only pointers to their data are handed on.
    void bound(std::vector<int32_t>* lower, std::vector<int32_t>* upper) {
        bounds_.clear();
        // The retrieval keeps pointers made from elements of bounds_. Reserving both places up
        // front keeps the second push_back from moving the first element.
        bounds_.reserve(2);
        retrieval_.lower_count = lower ? 1 : 0;
        retrieval_.upper_count = upper ? 1 : 0;
        if (lower) {
            bounds_.push_back(test::integer_value(lower->data()));
            retrieval_.values[0] = test::expression_of(&bounds_.back());
        }
        if (upper) {
            bounds_.push_back(test::integer_value(upper->data()));
            // Upper values stand behind the places of all lower segments, so with a single segment
            // the upper bound is values[1].
            retrieval_.values[description_.segment_count] = test::expression_of(&bounds_.back());
        }
    }

    // Declared first and therefore destroyed last, after the members that work with its relation
    // and pools.
    test::ChangeHarness harness_;
    IndexDescription description_;
    IndexRetrieval retrieval_;
    NavigationStream stream_;
    NavigationState state_;
    TransactionRecord* reader_ = nullptr;
    std::vector<TreeEntry> entries_;
    std::vector<ValueDescriptor> bounds_;
    std::map<int32_t, int32_t> values_;
};

// Each bound is tried alone and both together, and both are inclusive: 10 and 20 themselves belong
// to the result.
TEST_F(Navigation, KeyOrderWithNewestDuplicatesFirstAndBounds) {
    store_and_load(700, 60);
    EXPECT_EQ(fetch(), expected());
    std::vector<int32_t> low{10}, high{20};
    bound(&low, &high);
    EXPECT_EQ(fetch(), expected([](int32_t a) { return a >= 10 && a <= 20; }));
    bound(&low, nullptr);
    EXPECT_EQ(fetch(), expected([](int32_t a) { return a >= 10; }));
    bound(nullptr, &high);
    EXPECT_EQ(fetch(), expected([](int32_t a) { return a <= 20; }));
    // The stored values run from 0 to 59, so a lower bound of 99 leaves nothing to return.
    std::vector<int32_t> beyond{99};
    bound(&beyond, nullptr);
    EXPECT_EQ(fetch(), std::vector<int32_t>{});
    // The end is kept until the stream is opened again.
    RecordAccess access;
    access.relation = harness_.relation();
    EXPECT_FALSE(INAV_fetch(harness_.context(), stream_, &state_, &access, NavigationDirection::forward));
}

TEST_F(Navigation, DistinctKeysAndSecondCondition) {
    store_and_load(500, 40);
    stream_.distinct_keys = true;
    // Since the expected order puts the newest duplicate first, the first record of each value is
    // the newest one, and that is what a distinct scan must return. The start value -1 equals none
    // of the values 0 to 39.
    std::vector<int32_t> firsts;
    int32_t last = -1;
    for (int32_t number : expected())
        if (values_[number] != last) {
            firsts.push_back(number);
            last = values_[number];
        }
    EXPECT_EQ(fetch(), firsts);
    stream_.distinct_keys = false;

    std::vector<int32_t> chosen;
    for (const auto& [number, value] : values_)
        if (number % 3 == 0)
            chosen.push_back(number);
    // The cast is undone in condition_bitmap, which reads the vector again. The condition filters
    // the scan but must not disturb its key order.
    stream_.condition = reinterpret_cast<TreeNode*>(&chosen);
    std::vector<int32_t> in_condition;
    for (int32_t number : expected())
        if (number % 3 == 0)
            in_condition.push_back(number);
    EXPECT_EQ(fetch(), in_condition);
    stream_.condition = nullptr;
}

TEST_F(Navigation, SplitsAndChangesBetweenFetchesLoseAndRepeatNothing) {
    store_and_load(900, 300);
    const std::vector<int32_t> all = expected();
    // The tree is not rebuilt between rounds, so each round scans the leaves the earlier ones have
    // split. A split moves entries without adding or removing one, which is why the same list is
    // expected every time.
    for (int at : {1, 5, 37, 120, 450}) {
        SCOPED_TRACE(at);
        // Split the leaf the scan stands on, twice over at the same place.
        std::vector<int32_t> got = fetch(-1, [&](int fetched) {
            if (fetched == at || fetched == at + 1)
                split_leaf(harness_.context(), state_.page);
        });
        EXPECT_EQ(got, all);
    }
    // A change that moves nothing: the saved key is found again in place.
    std::vector<int32_t> got = fetch(-1, [&](int fetched) {
        // This happens at 7, 57, 107 and so on. The page is fetched for writing and marked, but no
        // byte of it changes.
        if (fetched % 50 == 7) {
            PageGuard guard(harness_.context(), state_.page);
            guard.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
            PCACHE_mark_page(harness_.context(), guard.window());
        }
    });
    EXPECT_EQ(got, all);
}

TEST_F(Navigation, InsertsBetweenFetchesSplitPagesWithoutLossOrRepeat) {
    store_and_load(600, 200);
    const std::vector<int32_t> all = expected();
    // Entries of records the reader cannot see (numbers no record has),
    // inserted around the scan's place between fetches: the leaves split
    // again and again under the scan.
    int32_t next = 50000;
    std::mt19937 random(3);
    const std::vector<int32_t> got = fetch(-1, [&](int fetched) {
        if (fetched % 3)
            return;
        const int32_t near = values_[all[fetched]];
        // Twelve values from near to near + 4 go in at a time; for a near of 50 these are 50 to
        // 54, at the scan's place or shortly ahead of it.
        for (int i = 0; i < 12; ++i) {
            const auto value = static_cast<int32_t>(near + random() % 5);
            test::TreeHarness::insert_into(harness_.context(), harness_.relation(), &description_,
                                           test::key_bytes(test::integer_key(description_, {value})), next++);
        }
    });
    EXPECT_EQ(got, all);
    // Besides the scan's result, the tree itself must still be well formed after all the splits.
    EXPECT_TRUE(BTX_check_index(harness_.context(), harness_.relation(), description_.id).sound());
}

TEST_F(Navigation, EntriesOfOtherVersionsArePassedOver) {
    // Record 2's value was changed from 5 to 30 by a transaction still
    // active: the tree holds both entries; the reader sees 5.
    TransactionRecord* writer = harness_.start();
    std::vector<int32_t> numbers;
    for (int32_t a : {3, 5, 8, 30, 31}) {
        const int32_t number = harness_.store(writer, image_of(a));
        numbers.push_back(number);
        values_[number] = a;
        entries_.push_back({test::key_bytes(test::integer_key(description_, {a})), number});
    }
    harness_.commit(writer);
    // The reader must start after the commit and before the change. Left to fetch, it would start
    // only after the change had been made.
    reader_ = harness_.start();
    TransactionRecord* changer = harness_.start();
    harness_.modify(changer, numbers[1], image_of(30));
    // The second entry carries the same record number under the new key 30, so the tree names this
    // record twice.
    entries_.push_back({test::key_bytes(test::integer_key(description_, {30})), numbers[1]});
    load();
    // The changed record appears once, between 3 and 8. Its entry under 30 is passed over because
    // the version the reader sees holds 5, while the record really stored with 30 is returned.
    EXPECT_EQ(fetch(), (std::vector<int32_t>{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]}));
    harness_.rollback(changer);
}

TEST_F(Navigation, StartingWithRunsOverEveryKeyThatBeginsWithThePrefix) {
    // The index is replaced by a text index over field 1 before anything is loaded. Field 0 is 0
    // in every record, so values_ holds 0 for the check in fetch.
    description_ = test::numeric_index(1, 0, KT_STRING);
    description_.segments[0].field_id = 1;
    const std::vector<std::string> texts = {"AB", "A", "ABC", "AC", "ABZZ", "B", "AB", "AAB", std::string("AB\x01", 3)};
    TransactionRecord* writer = harness_.start();
    std::vector<int32_t> numbers;
    for (const std::string& text : texts) {
        const int32_t number = harness_.store(writer, image_of(0, text));
        values_[number] = 0;
        numbers.push_back(number);
        entries_.push_back({test::key_bytes(test::text_key(description_, text)), number});
    }
    harness_.commit(writer);
    load();
    const std::string prefix = "AB";
    const ValueDescriptor value = test::text_value(prefix);
    retrieval_.flags = IRF_STARTING;
    // Both bounds use the one prefix: values[0] is the lower and values[1] the upper, as the index
    // has one segment. "A" and "AAB" sort before the range, "AC" and "B" after it.
    retrieval_.lower_count = retrieval_.upper_count = 1;
    retrieval_.values[0] = retrieval_.values[1] = test::expression_of(&value);
    // Value order of blank-padded texts: "AB\x01" < "AB" (a blank above 0x01),
    // then "AB" newest first, "ABC", "ABZZ"; "AC" stops the scan.
    EXPECT_EQ(fetch(), (std::vector<int32_t>{numbers[8], numbers[6], numbers[0], numbers[2], numbers[4]}));
}

TEST_F(Navigation, BackwardFetchesAreRefused) {
    store_and_load(10, 10);
    // A full forward scan comes first, so that the stream is open and the refusal is due to the
    // direction alone.
    fetch();
    RecordAccess access;
    access.relation = harness_.relation();
    EXPECT_EQ(harness_.h.cache.harness.error_of(
                  [&] { INAV_fetch(harness_.context(), stream_, &state_, &access, NavigationDirection::backward); }),
              qel_random);
}

TEST(NavigationBounds, CompareKeysAgainstPartialAndStartingBounds) {
    const IndexDescription compound = test::numeric_index(2);
    IndexDescription text = test::numeric_index(1, 0, KT_STRING);
    const IndexKey key = test::integer_key(compound, {7, 9});
    const IndexKey first = test::integer_key(compound, {7});
    const IndexKey other = test::integer_key(compound, {6});
    const IndexKey abc = test::text_key(text, "ABC");
    const IndexKey ab = test::text_key(text, "AB", true);
    // The order is that of the key relative to the bound: -1 before it, 0 within it, 1 beyond it.
    struct Case {
        const char* what;
        const IndexDescription* description;
        const IndexKey* key;
        const IndexKey* bound;
        uint16_t flags;
        int order;
    };
    // The key {7, 9} against the bound {7} shows what the flags do: 0 with the partial flag,
    // because the extra segment is ignored, 1 without it, and -1 when descending, where the longer
    // key comes first.
    const Case cases[] = {
        {"equal", &compound, &key, &key, 0, 0},
        {"partial bound of the first segment", &compound, &key, &first, IRF_PARTIAL, 0},
        {"longer key without partial", &compound, &key, &first, 0, 1},
        {"longer key, descending", &compound, &key, &first, IRF_DESCENDING, -1},
        {"lower first segment", &compound, &key, &other, IRF_PARTIAL, 1},
        {"key below the bound", &compound, &other, &key, IRF_PARTIAL, -1},
        {"starting with on text", &text, &abc, &ab, IRF_STARTING, 0},
        {"text beyond without starting", &text, &abc, &ab, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(INAV_compare_keys(*c.description, c.key->data, c.key->length, *c.bound, c.flags), c.order) << c.what;
}

}  // namespace
