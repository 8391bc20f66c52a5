// sorted_tree_test.cpp: the B+ tree container: ordering against std::set
// under random inserts and removals, node splits and merges at their exact
// limits, root growth and collapse, lookups, and node-source failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/memory/sorted_tree.h"

using namespace Kolvane;

namespace {

// Counts the nodes it hands out and can be told to fail.
struct NodeLedger {
    // Nodes handed out and not yet released. Comparing the size shows a leak; comparing the whole
    // set also shows a node swapped for another at a different address.
    std::set<void*> live;
    int successes_left = -1;  // allocations that succeed before one fails; -1 never fails
};

struct LedgerAllocator {
    // The tests pass the allocator as a temporary, so the counts live in the ledger it points to,
    // where the test can read and change them while the tree is in use.
    NodeLedger* ledger;

    void* allocate(size_t bytes, TreeNodeKind) {
        // The count stays at 0 once it is used up, so later allocations keep failing until a test
        // sets it back to -1. With 1, the first allocation succeeds and takes the count to 0, and
        // the second throws.
        if (ledger->successes_left == 0)
            throw std::bad_alloc();
        if (ledger->successes_left > 0)
            --ledger->successes_left;
        void* node = ::operator new(bytes);
        ledger->live.insert(node);
        return node;
    }
    void release(void* node, size_t, TreeNodeKind) {
        EXPECT_EQ(ledger->live.erase(node), 1u) << "node released twice or never handed out";
        ::operator delete(node);
    }
};

using Tree = SortedTree<int64_t, std::less<int64_t>, LedgerAllocator>;
using Leaf = Tree::Leaf;
using Interior = Tree::Interior;

// Walks the whole tree and checks every structural invariant; the items
// along the leaf chain must equal `expected`.
class TreeWalk {
public:
    explicit TreeWalk(const Tree& tree) : tree_(tree) {}

    ::testing::AssertionResult check(const std::set<int64_t>& expected, const NodeLedger& ledger) {
        const void* root = tree_.root();
        if (!root) {
            // A tree without a root is sound only when nothing is expected in it and it reports no
            // interior levels.
            if (!expected.empty() || tree_.levels() != 0)
                return ::testing::AssertionFailure() << "no root but " << expected.size() << " items expected";
            return ::testing::AssertionSuccess();
        }
        // Slot 0 collects the leaves and slot n + 1 the interior nodes of level n. With levels()
        // at 2 there are three slots: leaves, level 0 interiors, and the root at level 1.
        by_level_.assign(static_cast<size_t>(tree_.levels()) + 1, {});
        if (tree_.levels() == 0) {
            // Nodes are reached through untyped pointers, so the level alone decides the cast: at
            // 0 levels the root is itself a leaf.
            visit_leaf(static_cast<const Leaf*>(root), nullptr);
        } else {
            const auto* top = static_cast<const Interior*>(root);
            // Only the root needs two children; visit_interior accepts one child elsewhere. A root
            // with a single child should already have given way to that child.
            if (top->count < 2)
                note("interior root with fewer than two children");
            visit_interior(top, tree_.levels() - 1, nullptr);
        }
        size_t nodes = 0;
        for (size_t level = 0; level < by_level_.size(); ++level) {
            // The walk goes down the children from left to right, so each slot is already in tree
            // order and can be compared directly with the prior and next links.
            check_chain(by_level_[level], level == 0);
            nodes += by_level_[level].size();
        }
        std::vector<int64_t> items;
        if (!by_level_.empty())
            for (const void* node : by_level_[0]) {
                const auto* leaf = static_cast<const Leaf*>(node);
                items.insert(items.end(), leaf->items, leaf->items + leaf->count);
            }
        // The test is strict, so a duplicate that ended up in two neighbouring leaves is reported
        // as well as a wrong order.
        for (size_t i = 1; i < items.size(); ++i)
            if (items[i - 1] >= items[i])
                note("items not strictly ascending at " + std::to_string(i));
        // The form with both end iterators also compares the lengths, so a missing or surplus item
        // at the tail counts as a difference.
        if (!std::equal(items.begin(), items.end(), expected.begin(), expected.end()))
            note("items differ from the reference set (" + std::to_string(items.size()) + " vs " +
                 std::to_string(expected.size()) + ")");
        // The walk sees only what can be reached from the root. A node that was unlinked but never
        // released makes the ledger's number the larger one.
        if (nodes != ledger.live.size())
            note("tree holds " + std::to_string(nodes) + " nodes, ledger " + std::to_string(ledger.live.size()));
        if (!fault_.empty())
            return ::testing::AssertionFailure() << fault_;
        return ::testing::AssertionSuccess();
    }

private:
    // Keeps only the first fault, since one broken link tends to cause several others. check does
    // not reset it, so each check needs a new TreeWalk, as sound() makes.
    void note(const std::string& fault) {
        if (fault_.empty())
            fault_ = fault;
    }

    void visit_leaf(const Leaf* leaf, const Interior* parent) {
        if (leaf->parent != parent)
            note("leaf with a wrong parent pointer");
        // Only a root leaf, which has no parent, may be empty. Below an interior node a leaf must
        // hold at least one item.
        if (leaf->count > Tree::kCapacity || leaf->count < (parent ? 1 : 0))
            note("leaf count " + std::to_string(leaf->count));
        by_level_[0].push_back(leaf);
    }

    void visit_interior(const Interior* node, int level, const Interior* parent) {
        if (node->level != level)
            note("interior level " + std::to_string(node->level) + ", expected " + std::to_string(level));
        if (node->parent != parent)
            note("interior node with a wrong parent pointer");
        if (node->count > Tree::kCapacity || node->count < 1)
            note("interior count " + std::to_string(node->count));
        by_level_[static_cast<size_t>(level) + 1].push_back(node);
        for (int i = 0; i < node->count; ++i) {
            // Level 0 is the interior level directly above the leaves, so the cast of the untyped
            // child depends on it.
            if (level == 0)
                visit_leaf(static_cast<const Leaf*>(node->children[i]), node);
            else
                visit_interior(static_cast<const Interior*>(node->children[i]), level - 1, node);
        }
    }

    // A template because leaves and interior nodes are separate types that share only the names of
    // their links.
    template <typename Node>
    void check_chain_of(const std::vector<const void*>& nodes) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            const auto* node = static_cast<const Node*>(nodes[i]);
            // The chain runs across the whole level, also between nodes with different parents,
            // and ends in null on both sides.
            const void* prior = i ? nodes[i - 1] : nullptr;
            const void* next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
            if (node->prior != prior || node->next != next)
                note("chain links out of tree order");
        }
    }

    void check_chain(const std::vector<const void*>& nodes, bool leaves) {
        if (leaves)
            check_chain_of<Leaf>(nodes);
        else
            check_chain_of<Interior>(nodes);
    }

    const Tree& tree_;
    std::vector<std::vector<const void*>> by_level_;
    std::string fault_;
};

class SortedTreeTest : public ::testing::Test {
protected:
    ::testing::AssertionResult sound() { return TreeWalk(tree).check(reference, ledger); }

    void add(int64_t key) {
        // A failed ASSERT leaves only this helper, not the test, and does so before the reference
        // set is changed.
        ASSERT_TRUE(tree.insert(key)) << key;
        reference.insert(key);
    }
    void add_range(int64_t from, int64_t to) {
        for (int64_t key = from; key <= to; ++key)
            add(key);
    }
    void remove(int64_t key) {
        // remove_at_cursor takes whatever the cursor is on. locate stops at the next larger item
        // when the key is absent, so going on after a false result would remove the wrong item.
        ASSERT_TRUE(tree.locate(key)) << key;
        tree.remove_at_cursor();
        reference.erase(key);
    }
    void remove_range(int64_t from, int64_t to) {
        for (int64_t key = from; key <= to; ++key)
            remove(key);
    }

    // Moves the tree's cursor, so a test that needs a position must call locate afterwards. An
    // empty root leaf gives an empty list, not a single 0, because first() is then false.
    std::vector<int> leaf_counts() {
        std::vector<int> counts;
        if (!tree.first())
            return counts;
        for (const Leaf* leaf = tree.cursor_leaf(); leaf; leaf = leaf->next)
            counts.push_back(leaf->count);
        return counts;
    }

    // Declared before the tree and so destroyed after it: the tree's destructor still releases its
    // nodes through this ledger.
    NodeLedger ledger;
    Tree tree{LedgerAllocator{&ledger}};
    std::set<int64_t> reference;
};

TEST_F(SortedTreeTest, RandomInsertsAndRemovalsMatchStdSet) {
    // The fixed seed repeats the same sequence of steps, so the step number in a failure message
    // is enough to find it again.
    std::mt19937 random(20240611);
    for (int step = 0; step < 8000; ++step) {
        // With 3000 possible keys over 8000 steps, many inserts meet a key already present and
        // many removals one that is absent, which tests the refusals too.
        const int64_t key = static_cast<int64_t>(random() % 3000);
        // Grow for the first half, shrink for the second.
        const bool insert = (random() % 10) < (step < 4000 ? 7u : 3u);
        if (insert) {
            EXPECT_EQ(tree.insert(key), reference.insert(key).second) << "step " << step;
        } else {
            const bool present = reference.count(key) != 0;
            ASSERT_EQ(tree.locate(key), present) << "step " << step;
            const auto lower = reference.lower_bound(key);
            // After a miss the cursor must stand on the first item not below the key, as
            // lower_bound does, and give null when there is none.
            const int64_t* at = tree.cursor_item();
            ASSERT_EQ(at != nullptr, lower != reference.end()) << "step " << step;
            if (at) {
                ASSERT_EQ(*at, *lower) << "step " << step;
            }
            if (present) {
                tree.remove_at_cursor();
                reference.erase(key);
            }
        }
        ASSERT_TRUE(sound()) << "step " << step;
    }
    tree.clear();
    EXPECT_TRUE(ledger.live.empty());
}

TEST_F(SortedTreeTest, DeepTreeGrowsAndShrinksThroughInteriorLevels) {
    std::vector<int64_t> keys(25000);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<int64_t>(i) * 3;
    std::mt19937 random(77);
    std::shuffle(keys.begin(), keys.end(), random);
    int deepest = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        add(keys[i]);
        deepest = std::max(deepest, tree.levels());
        // The check walks the whole tree, so doing it on each of 25000 steps would make the time
        // grow with the square of the size.
        if (i % 50 == 0) {
            ASSERT_TRUE(sound()) << "insert " << i;
        }
    }
    ASSERT_TRUE(sound());
    // 25000 items need at least 250 leaves of 100, more than the 100 children one interior node
    // can hold, so a second interior level must appear.
    EXPECT_GE(deepest, 2);

    // Walking with the cursor gives the reference order.
    std::vector<int64_t> walked;
    for (bool more = tree.first(); more; more = tree.next())
        walked.push_back(*tree.cursor_item());
    EXPECT_TRUE(std::equal(walked.begin(), walked.end(), reference.begin(), reference.end()));

    std::shuffle(keys.begin(), keys.end(), random);
    for (size_t i = 0; i < keys.size(); ++i) {
        remove(keys[i]);
        if (i % 50 == 0) {
            ASSERT_TRUE(sound()) << "remove " << i;
        }
    }
    ASSERT_TRUE(sound());
    // Removing the last item keeps one empty leaf as the root, whereas clear() below releases that
    // one too.
    EXPECT_EQ(tree.levels(), 0);
    EXPECT_EQ(ledger.live.size(), 1u);  // the empty root leaf
    tree.clear();
    EXPECT_TRUE(ledger.live.empty());
}

TEST_F(SortedTreeTest, AscendingInsertsSplitOffOneItem) {
    // Exactly fills the root leaf; item 101 is the first that needs a split. It goes alone into a
    // new leaf, giving 100 and 1 rather than two halves.
    add_range(1, 100);
    EXPECT_EQ(tree.levels(), 0);
    add(101);
    EXPECT_EQ(tree.levels(), 1);
    const auto* root = static_cast<const Interior*>(tree.root());
    EXPECT_EQ(root->count, 2);
    EXPECT_EQ(root->level, 0);
    EXPECT_EQ(leaf_counts(), (std::vector<int>{100, 1}));
    EXPECT_TRUE(sound());

    // Further ascending inserts fill the last leaf and split off one item at a time.
    add_range(102, 301);
    // 301 items are three full leaves and one item over: 201 and 301 each found the last leaf full
    // and started a new one.
    EXPECT_EQ(leaf_counts(), (std::vector<int>{100, 100, 100, 1}));
    EXPECT_TRUE(sound());
}

// Three leaves of 100; the first two shrink to 40 and 36 (76 together: they
// stay apart), then one more removal brings them to 75 and they merge,
// whichever of the two the last removal hits.
struct MergeCase {
    // Also becomes part of the test's name, so it must be unique and hold only characters that
    // gtest allows there.
    const char* name;
    // IntoPriorLeaf removes 1 to 60, leaving 40, then 101 to 164, leaving 36. Removing 165 makes
    // it 40 + 35 = 75. NextLeafIntoThis shrinks the second leaf first, and removing 61 makes it 39
    // + 36 = 75. On the way there the two never drop below 76 together.
    int64_t first_from, first_to;    // removed first
    int64_t second_from, second_to;  // removed next
    int64_t last;                    // the removal that reaches 75
};

// gtest prints the parameter of a failed test with this; without it the output would be the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const MergeCase& c) { return out << c.name; }

class SortedTreeMerge : public SortedTreeTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SortedTreeMerge, MergesAtSeventyFiveNotSeventySix) {
    const MergeCase& c = GetParam();
    add_range(1, 300);
    ASSERT_EQ(leaf_counts(), (std::vector<int>{100, 100, 100}));
    remove_range(c.first_from, c.first_to);
    remove_range(c.second_from, c.second_to);
    EXPECT_EQ(leaf_counts(), (std::vector<int>{40, 36, 100}));
    EXPECT_TRUE(sound());
    remove(c.last);
    EXPECT_EQ(leaf_counts(), (std::vector<int>{75, 100}));
    EXPECT_EQ(tree.levels(), 1);
    EXPECT_TRUE(sound());
}

INSTANTIATE_TEST_SUITE_P(Neighbours, SortedTreeMerge,
                         ::testing::Values(MergeCase{"IntoPriorLeaf", 1, 60, 101, 164, 165},
                                           MergeCase{"NextLeafIntoThis", 101, 164, 1, 60, 61}),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST_F(SortedTreeTest, EmptyingOneOfTwoLeavesCollapsesTheRoot) {
    add_range(1, 101);
    remove_range(1, 25);  // 75 + 1: still apart
    ASSERT_EQ(leaf_counts(), (std::vector<int>{75, 1}));
    ASSERT_EQ(tree.levels(), 1);
    // The second leaf drops to 0 items, so the pair is at 75 and one leaf remains. A root with one
    // child is not allowed, so that leaf becomes the root and must lose its parent pointer.
    remove(101);
    EXPECT_EQ(tree.levels(), 0);
    EXPECT_EQ(leaf_counts(), (std::vector<int>{75}));
    EXPECT_EQ(static_cast<const Leaf*>(tree.root())->parent, nullptr);
    EXPECT_TRUE(sound());
}

TEST_F(SortedTreeTest, LastItemOfALeafIsReplacedFromAHeavyNeighbour) {
    add_range(1, 101);
    remove(101);  // the prior leaf holds 100: the leaf borrows its last item
    EXPECT_EQ(leaf_counts(), (std::vector<int>{99, 1}));
    // Item 100 was the last of the first leaf. Position 0 in a leaf that has a prior one shows
    // that it moved to the second leaf. Merging was ruled out, as 100 items are above the limit of
    // 75.
    ASSERT_TRUE(tree.locate(100));
    EXPECT_EQ(tree.cursor_position(), 0);
    EXPECT_NE(tree.cursor_leaf()->prior, nullptr);
    EXPECT_TRUE(sound());
}

TEST_F(SortedTreeTest, InteriorNodeLeftWithoutChildrenBorrowsFromItsNeighbour) {
    // 10001 ascending items: 101 leaves; the full root split into interior
    // nodes holding 100 leaves and 1 leaf.
    add_range(0, 10000);
    ASSERT_EQ(tree.levels(), 2);
    const auto* root = static_cast<const Interior*>(tree.root());
    ASSERT_EQ(root->count, 2);
    const auto* first = static_cast<const Interior*>(root->children[0]);
    const auto* second = static_cast<const Interior*>(root->children[1]);
    ASSERT_EQ(first->count, 100);
    ASSERT_EQ(second->count, 1);

    // That leaf holds 9900 to 9999, so 9925 to 9999 remain. Once 10000 goes, the pair is down to
    // 75 and the single leaf under the second node disappears.
    remove_range(9900, 9924);  // the 100th leaf keeps 75: 75 + 1 stay apart
    remove(10000);             // the last leaf goes; its parent takes a leaf from the heavy first node
    EXPECT_EQ(tree.levels(), 2);
    // first and second were read before the removals and are still valid here because borrowing
    // keeps both interior nodes: one child moves over, from 100 and 0 to 99 and 1.
    EXPECT_EQ(first->count, 99);
    ASSERT_EQ(second->count, 1);
    EXPECT_EQ(static_cast<const Leaf*>(second->children[0])->count, 75);
    EXPECT_TRUE(sound());
}

TEST_F(SortedTreeTest, LowerBoundLookups) {
    for (int64_t key = 0; key < 400; key += 2)
        add(key);  // leaves: 0..198 | 200..398
    struct Case {
        int64_t key;
        bool found;
        int64_t at;  // -1: past the end
    };
    const Case cases[] = {{-5, false, 0},   {0, true, 0},     {1, false, 2},    {198, true, 198},
                          {199, false, 200}, {398, true, 398}, {399, false, -1}, {100000, false, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(tree.locate(c.key), c.found) << c.key;
        // -1 can mark the end because the stored keys run from 0 to 398; -5 is only searched for.
        if (c.at < 0) {
            EXPECT_EQ(tree.cursor_leaf(), nullptr) << c.key;
            EXPECT_EQ(tree.cursor_item(), nullptr) << c.key;
        } else {
            ASSERT_NE(tree.cursor_item(), nullptr) << c.key;
            EXPECT_EQ(*tree.cursor_item(), c.at) << c.key;
        }
    }
    // The cursor sits at position 0 of the next leaf when the bound falls
    // past the end of a leaf.
    tree.locate(199);
    EXPECT_EQ(tree.cursor_position(), 0);
    EXPECT_NE(tree.cursor_leaf()->prior, nullptr);
}

TEST_F(SortedTreeTest, LookupsInAnEmptyTree) {
    EXPECT_FALSE(tree.locate(5));
    EXPECT_EQ(tree.cursor_leaf(), nullptr);
    EXPECT_FALSE(tree.first());
    // Adding and removing one item leaves an empty root leaf where there was no root before. Both
    // kinds of empty tree must answer the lookups alike.
    add(5);
    remove(5);
    EXPECT_FALSE(tree.locate(5));
    EXPECT_EQ(tree.cursor_leaf(), nullptr);
    EXPECT_FALSE(tree.first());
}

TEST_F(SortedTreeTest, DuplicateInsertIsRefusedAndChangesNothing) {
    add_range(1, 250);
    const std::vector<int> counts = leaf_counts();
    const std::set<void*> nodes = ledger.live;
    // The first two leaves are full, so 1, 100, 101 and 150 would force a split if the tree made
    // room before noticing the duplicate. 250 is the last item of a leaf with 50.
    for (int64_t key : {1, 100, 101, 150, 250}) {
        EXPECT_FALSE(tree.insert(key)) << key;
        EXPECT_EQ(leaf_counts(), counts) << key;
        EXPECT_EQ(ledger.live, nodes) << key;
        EXPECT_TRUE(sound()) << key;
    }
}

// The root leaf is full with 0, 2, ..., 198; an insertion needs a split and
// the node source fails at its n-th allocation (0: the new leaf, 1: the new
// root).  The tree keeps everything but one parked item.
struct FailureCase {
    const char* name;
    int successes;
    int64_t key;
    // The largest of the 101 items competing for the leaf. Inserting 51 pushes out 198, while 199
    // is itself the largest and is the one left over.
    int64_t parked;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class SortedTreeFailure : public SortedTreeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SortedTreeFailure, FailedSplitParksOneItemAndKeepsOrder) {
    const FailureCase& c = GetParam();
    for (int64_t key = 0; key < 200; key += 2)
        add(key);
    const size_t nodes = ledger.live.size();
    ledger.successes_left = c.successes;
    EXPECT_THROW(tree.insert(c.key), std::bad_alloc);
    EXPECT_EQ(tree.parked_item(), c.parked);
    // With one success allowed, the new leaf was already allocated when the root failed, so it
    // must have been released again.
    EXPECT_EQ(ledger.live.size(), nodes);
    // Insert before erase: when the new key is itself the parked one, as with 199, the two cancel
    // out and the reference stays as it was.
    reference.insert(c.key);
    reference.erase(c.parked);
    EXPECT_TRUE(sound());

    ledger.successes_left = -1;
    // The parked item is no longer in the tree, so the caller has to insert it again; this time
    // the split goes through and adds a level.
    add(c.parked);
    EXPECT_EQ(tree.levels(), 1);
    EXPECT_TRUE(sound());
}

INSTANTIATE_TEST_SUITE_P(Allocations, SortedTreeFailure,
                         ::testing::Values(FailureCase{"LeafInTheMiddle", 0, 51, 198},
                                           FailureCase{"LeafAfterTheLast", 0, 199, 199},
                                           FailureCase{"RootInTheMiddle", 1, 51, 198},
                                           FailureCase{"RootAfterTheLast", 1, 199, 199}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(SortedTreeTest, FailedSplitOfAnInteriorLevelGivesEveryNodeBack) {
    // 100 full leaves under a full root: the next ascending insert must
    // split a leaf, the root and make a new root.
    add_range(0, 99 * 100 + 99);
    ASSERT_EQ(tree.levels(), 1);
    ASSERT_EQ(static_cast<const Interior*>(tree.root())->count, 100);
    const std::set<void*> nodes = ledger.live;
    // The insert needs three new nodes, so allowing 0, 1 or 2 makes the first, second or third
    // allocation fail, with that many nodes to give back.
    for (int successes : {0, 1, 2}) {
        ledger.successes_left = successes;
        // Calls insert directly instead of add, so 10000 stays out of the reference. Each failure
        // leaves the tree unchanged, and the next round starts from the same state.
        EXPECT_THROW(tree.insert(10000), std::bad_alloc) << successes;
        EXPECT_EQ(tree.parked_item(), 10000);
        EXPECT_EQ(ledger.live, nodes) << successes;
        EXPECT_TRUE(sound()) << successes;
    }
    ledger.successes_left = -1;
    add(10000);
    EXPECT_EQ(tree.levels(), 2);
    EXPECT_TRUE(sound());
}

TEST_F(SortedTreeTest, FailedRootLeafParksTheItem) {
    ledger.successes_left = 0;
    EXPECT_THROW(tree.insert(7), std::bad_alloc);
    EXPECT_EQ(tree.parked_item(), 7);
    // The first insert has to allocate a leaf for the root. If that fails, the tree must stay
    // without a root rather than point to a node it never got.
    EXPECT_EQ(tree.root(), nullptr);
    ledger.successes_left = -1;
    add(7);
    EXPECT_TRUE(sound());
}

TEST(SortedTreeNodes, ClearReleasesEveryNodeAndTheTreeStaysUsable) {
    // Declared outside the inner block so that it outlives the tree and can be read after the
    // destructor has run; the fixture's tree would last until the test is over.
    NodeLedger ledger;
    {
        Tree tree{LedgerAllocator{&ledger}};
        for (int64_t key = 0; key < 30000; ++key)
            tree.insert(key);
        // 30000 ascending keys fill 300 leaves, more than one interior node can hold, so clear()
        // has two interior levels to release.
        EXPECT_GE(tree.levels(), 2);
        tree.clear();
        EXPECT_TRUE(ledger.live.empty());
        EXPECT_FALSE(tree.locate(0));
        EXPECT_TRUE(tree.insert(3));
        EXPECT_TRUE(tree.locate(3));
    }
    EXPECT_TRUE(ledger.live.empty());  // the destructor clears
}

}  // namespace
