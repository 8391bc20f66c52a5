// btree_insert_test.cpp: trees changed by random inserts and removals
// against a reference, checked after each batch at two page sizes and both
// key orders; splits of ascending loads; the duplicates of a unique index,
// also when they go on on the next leaf.
#include "engine/storage/index/btree_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/index/btree_fixture.h"

namespace {

using namespace Kolvane;
using Kolvane::test::BtreeHarness;
using Kolvane::test::LeafEntry;

// The tree as it should be: keys in index order, the numbers of equal keys
// newest first.
class Reference {
public:
    explicit Reference(bool descending)
        : entries_([descending](const std::string& a, const std::string& b) {
              return BTX_compare_keys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                                      reinterpret_cast<const uint8_t*>(b.data()), b.size(), descending) < 0;
          }) {}

    void insert(const std::string& key, int32_t number) {
        entries_[key].push_front(number);
        ++count_;
    }
    void remove(const std::string& key, int32_t number) {
        auto& numbers = entries_[key];
        numbers.erase(std::find(numbers.begin(), numbers.end(), number));
        if (numbers.empty())
            entries_.erase(key);
        --count_;
    }
    std::vector<LeafEntry> leaves() const {
        std::vector<LeafEntry> all;
        for (const auto& [key, numbers] : entries_)
            for (const int32_t number : numbers)
                all.emplace_back(key, number);
        return all;
    }
    size_t size() const { return count_; }

private:
    std::map<std::string, std::deque<int32_t>, std::function<bool(const std::string&, const std::string&)>> entries_;
    size_t count_ = 0;
};

struct RandomRun {
    uint32_t page_size;
    uint8_t flags;
    int batches;
    int operations;
    size_t long_key;      // longest key of the long ones
    unsigned long_share;  // percent of keys that may be long
};

std::string random_key(std::mt19937& random, const RandomRun& run) {
    // Few distinct bytes, so that keys share prefixes and repeat.
    static const char bytes[] = {'a', 'b', 'c', '\0', '\xff'};
    const size_t length = random() % 100 < run.long_share ? 1 + random() % run.long_key : 1 + random() % 6;
    std::string key;
    for (size_t n = 0; n < length; ++n)
        key.push_back(bytes[random() % (random() % 3 == 0 ? 5 : 2)]);
    return key;
}

void expect_tree_matches(BtreeHarness& tree, const Reference& reference) {
    std::vector<LeafEntry> leaves;
    const TreeCheck check = tree.check(&leaves);
    for (const std::string& problem : check.problems)
        ADD_FAILURE() << problem;
    ASSERT_TRUE(check.sound());
    ASSERT_EQ(leaves.size(), reference.size());
    EXPECT_TRUE(leaves == reference.leaves());
}

class BtreeRandomChanges : public ::testing::TestWithParam<RandomRun> {};

TEST_P(BtreeRandomChanges, TreeFollowsTheReference) {
    const RandomRun run = GetParam();
    BtreeHarness tree(run.page_size, run.flags);
    Reference reference((run.flags & IDXF_DESCENDING) != 0);
    std::mt19937 random(20261227);
    std::vector<LeafEntry> live;
    int32_t next_number = 1;
    uint8_t highest = 0;
    for (int batch = 0; batch < run.batches; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        for (int n = 0; n < run.operations; ++n) {
            if (live.empty() || random() % 10 < 7) {
                const std::string key = random_key(random, run);
                tree.insert(key, next_number);
                reference.insert(key, next_number);
                live.emplace_back(key, next_number++);
            } else if (random() % 20 == 0) {
                tree.remove(random_key(random, run), next_number + 1000);  // missing: quiet
            } else {
                const size_t at = random() % live.size();
                tree.remove(live[at].first, live[at].second);
                reference.remove(live[at].first, live[at].second);
                live[at] = live.back();
                live.pop_back();
            }
        }
        expect_tree_matches(tree, reference);
        highest = std::max(highest, tree.root_level());
    }
    EXPECT_GE(highest, 2) << "the run should grow the tree to three levels";
    // Emptied, the tree stays sound (how far it shrinks depends on the
    // order: a page whose pointer is first on its parent page is not merged).
    for (const auto& [key, number] : live) {
        tree.remove(key, number);
        reference.remove(key, number);
    }
    expect_tree_matches(tree, reference);
    EXPECT_LE(tree.root_level(), highest);
}

INSTANTIATE_TEST_SUITE_P(PageSizesAndOrders, BtreeRandomChanges,
                         ::testing::Values(RandomRun{1024, 0, 8, 300, 120, 30},
                                           RandomRun{1024, IDXF_DESCENDING, 8, 300, 120, 30},
                                           RandomRun{1024, IDXF_UNIQUE, 6, 300, 255, 20},
                                           RandomRun{8192, 0, 6, 1000, 255, 90},
                                           RandomRun{8192, IDXF_DESCENDING, 6, 1000, 255, 90}));

TEST(BtreeInsert, AscendingKeysLeaveFullLeaves) {
    BtreeHarness tree;
    for (int n = 0; n < 600; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "key%06d", n);
        tree.insert(key, n);
    }
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound());
    // Every leaf but the last is nearly full.
    int full = 0;
    int leaves = 0;
    for (const int32_t page_number : check.page_list) {
        PageGuard guard(tree.context(), page_number);
        const auto* page = reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE));
        if (page->level == 0 && page->right_sibling) {
            ++leaves;
            full += page->length > tree.page_size() - 40;
        }
    }
    EXPECT_GT(leaves, 3);
    EXPECT_EQ(full, leaves);
}

TEST(BtreeInsert, FullPageSplitsNearTheMiddleForAKeyInside) {
    BtreeHarness tree;
    const auto key = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", n);
        return text + std::string(40, 'm');
    };
    // Even keys while the root leaf has room, then odd keys in the middle
    // until it splits.
    const int32_t root = tree.root();
    const auto root_length = [&] {
        PageGuard guard(tree.context(), root);
        return reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE))->length;
    };
    int n = 0;
    for (; root_length() + 60u < tree.page_size(); n += 2)
        tree.insert(key(n), n);
    for (int middle = n / 2 + 1; tree.root_level() == 0; middle += 2)
        tree.insert(key(middle), middle);
    ASSERT_EQ(tree.root_level(), 1);
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound()) << check.problems.front();
    ASSERT_EQ(check.page_list.size(), 3u);
    PageGuard left(tree.context(), check.page_list[1]);
    PageGuard right(tree.context(), check.page_list[2]);
    auto* left_page = reinterpret_cast<IndexTreePage*>(left.fetch(kPcacheLevelRead, PT_INDEX_TREE));
    auto* right_page = reinterpret_cast<IndexTreePage*>(right.fetch(kPcacheLevelRead, PT_INDEX_TREE));
    // Both halves hold about half of the page.
    for (const IndexTreePage* page : {left_page, right_page}) {
        EXPECT_GT(page->length, tree.page_size() * 2 / 5);
        EXPECT_LT(page->length, tree.page_size() * 3 / 5);
    }
    // The left one ends with an end-of-page marker that carries the right
    // one's first key.
    uint8_t marker_key[kBtreeKeyBuffer];
    const IndexNodeHeader* marker = BTX_last_node(left_page);
    EXPECT_EQ(BTP_node_number(marker), kBtreeEndPage);
    const uint16_t marker_length = BTX_expand_to(left_page, marker, marker_key);
    const IndexNodeHeader* first = BTX_first_node(right_page);
    ASSERT_EQ(first->prefix, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(marker_key), marker_length),
              std::string(reinterpret_cast<const char*>(BTX_node_bytes(first)), first->length));
    EXPECT_EQ(left_page->right_sibling, static_cast<uint32_t>(check.page_list[2]));
    EXPECT_EQ(left_page->page.page_flags & kBtreeDontMerge, 0);  // the parent knows the new page
}

// A leaf splits a second time before its parent took the first new page
// (another thread gets the leaf while the first one waits for the parent):
// the second new page stands before the unlisted first one and must carry
// the do-not-merge flag for it, or a crash leaves a leaf that no parent
// lists behind a page without the flag.  Then the parent takes both
// pointers, and no flag stays behind.
TEST(BtreeInsert, LeafSplitTwiceBeforeItsParentKeepsTheTreeSound) {
    BtreeHarness tree;
    const auto key = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "%05d", n);
        return text + std::string(50, 'w');
    };
    for (int n = 0; n < 60; ++n)
        tree.insert(key(1000 + n * 10), n);
    ASSERT_EQ(tree.root_level(), 1);
    int32_t leaf = 0;
    {
        PageGuard root(tree.context(), tree.root());
        leaf = BTP_node_number(
            BTX_first_node(reinterpret_cast<const IndexTreePage*>(root.fetch(kPcacheLevelRead, PT_INDEX_TREE))));
    }
    // Keys below every key go to the first leaf; split it twice, directly.
    std::vector<PageSplit> splits;
    std::vector<IndexKey> keys;
    keys.reserve(100);
    for (int n = 999; splits.size() < 2; --n) {
        ASSERT_GT(n, 900);
        keys.push_back(Kolvane::test::key_of(key(n)));
        IndexInsertion insertion;
        insertion.number = 5000 + n;
        insertion.description = &tree.description;
        insertion.relation = tree.index.relation();
        insertion.key = &keys.back();
        PageGuard guard(tree.context(), leaf);
        guard.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
        PageSplit split;
        int32_t duplicates = 0;
        if (BTX_insert_node(tree.context(), guard.window(), &insertion, &split, &duplicates) == NodeInsert::split)
            splits.push_back(split);
    }
    const TreeCheck halfway = tree.check();
    EXPECT_TRUE(halfway.sound()) << halfway.problems.front();
    // The parent's side of both splits, the later one first, as when the
    // second thread gets there first.
    for (int i = 1; i >= 0; --i) {
        const PageSplit& split = splits[static_cast<size_t>(i)];
        IndexInsertion insertion;
        insertion.description = &tree.description;
        insertion.relation = tree.index.relation();
        BTX_insert_split_pointer(tree.context(), &insertion, split);
    }
    const TreeCheck done = tree.check();
    EXPECT_TRUE(done.sound()) << done.problems.front();
    for (const int32_t number : done.page_list) {
        PageGuard guard(tree.context(), number);
        const auto* page = reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE));
        EXPECT_EQ(page->page.page_flags & kBtreeDontMerge, 0) << "page " << number;
    }
}

// The run of equal keys goes on over the next leaves: the entries there are
// live duplicates too.
TEST(BtreeInsert, UniqueIndexReportsEqualKeysOnThisAndTheNextLeaves) {
    BtreeHarness tree(1024, IDXF_UNIQUE);
    const std::string key(40, 'k');
    tree.insert("a", 1);
    tree.insert("z", 2);
    std::vector<int32_t> numbers;
    // Enough equal keys to run over several leaves (6 bytes each after the first).
    for (int32_t n = 10; n < 10 + 400; ++n) {
        EXPECT_EQ(tree.insert(key, n), numbers) << n;
        numbers.push_back(n);
    }
    ASSERT_GT(tree.check().pages, 3u);
    EXPECT_EQ(tree.insert(key, 999), numbers);
    EXPECT_TRUE(tree.insert(key + "x", 1000).empty());
}

TEST(BtreeInsert, NonUniqueIndexReportsNoDuplicates) {
    BtreeHarness tree;
    tree.insert("k", 1);
    EXPECT_TRUE(tree.insert("k", 2).empty());
}

}  // namespace
