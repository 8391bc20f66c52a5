// btree_remove_test.cpp: removal: merges into the left sibling and the root
// collapse (and none on an old on-disk version), missing entries, long runs
// of duplicates, freeing a whole tree, and damaged pages met on the way.
#include "engine/storage/index/btree_remove.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/index/btree_free.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/index/btree_fixture.h"

namespace {

using namespace Kolvane;
using Kolvane::test::BtreeHarness;
using Kolvane::test::LeafEntry;

// Keys of about 100 bytes: a few to a page at 1024 bytes, so trees grow
// levels quickly.
std::string wide_key(int n) {
    char head[16];
    std::snprintf(head, sizeof head, "%05d", n);
    return head + std::string(95, static_cast<char>('a' + n % 26));
}

void fill(BtreeHarness& tree, int count) {
    for (int n = 0; n < count; ++n)
        tree.insert(wide_key(n), n);
}

TEST(BtreeRemove, RemovingFromTheRightMergesAndCollapsesTheRoot) {
    BtreeHarness tree;
    fill(tree, 300);
    const int32_t first_root = tree.root();
    ASSERT_GE(tree.root_level(), 2);
    const uint32_t pages = tree.check().pages;
    for (int n = 299; n >= 1; --n) {
        tree.remove(wide_key(n), n);
        if (n % 50 == 0) {
            const TreeCheck check = tree.check();
            ASSERT_TRUE(check.sound()) << check.problems.front();
            EXPECT_EQ(check.entries, static_cast<uint64_t>(n));
        }
    }
    std::vector<LeafEntry> leaves;
    const TreeCheck check = tree.check(&leaves);
    ASSERT_TRUE(check.sound()) << check.problems.front();
    EXPECT_EQ(leaves, (std::vector<LeafEntry>{{wide_key(0), 0}}));
    EXPECT_NE(tree.root(), first_root);
    // A root of level 1 with one child stays.
    EXPECT_EQ(tree.root_level(), 1);
    EXPECT_LT(check.pages, pages / 10);
}

TEST(BtreeRemove, OldOnDiskVersionNeverMerges) {
    BtreeHarness tree;
    tree.index.db()->ods_major = 8;
    fill(tree, 120);
    const uint32_t pages = tree.check().pages;
    for (int n = 119; n >= 20; --n)
        tree.remove(wide_key(n), n);
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound()) << check.problems.front();
    EXPECT_EQ(check.pages, pages);
    EXPECT_EQ(check.entries, 20u);
}

TEST(BtreeRemove, MissingEntryIsQuiet) {
    BtreeHarness tree;
    fill(tree, 50);
    tree.remove("nothing", 3);    // no such key
    tree.remove(wide_key(7), 8);  // the key, another record
    tree.remove(wide_key(7), 7);
    tree.remove(wide_key(7), 7);  // gone already
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound());
    EXPECT_EQ(check.entries, 49u);
}

TEST(BtreeRemove, EntryDeepInARunOfDuplicatesIsFoundOverTheSiblings) {
    BtreeHarness tree;
    const std::string key(30, 'd');
    for (int32_t n = 0; n < 1000; ++n)
        tree.insert(key, n);
    ASSERT_GT(tree.check().pages, 5u);
    // The oldest entry stands last, on the last page of the run.
    tree.remove(key, 0);
    tree.remove(key, 500);
    std::vector<LeafEntry> leaves;
    ASSERT_TRUE(tree.check(&leaves).sound());
    EXPECT_EQ(leaves.size(), 998u);
    EXPECT_EQ(std::count(leaves.begin(), leaves.end(), LeafEntry{key, 0}), 0);
    EXPECT_EQ(std::count(leaves.begin(), leaves.end(), LeafEntry{key, 500}), 0);
}

TEST(BtreeRemove, WalkOverManyPagesOfDuplicatesGrowsTheCache) {
    BtreeHarness tree;
    const std::string key(8, 'd');
    // 6 bytes an entry: about 160 to a leaf, 90 leaves of one key.
    const int32_t count = 90 * 160;
    for (int32_t n = 0; n < count; ++n)
        tree.insert(key, n);
    const uint32_t buffers = tree.index.db()->page_cache->buffer_count;
    tree.remove(key, 0);  // the oldest: on the last leaf of the run
    EXPECT_GT(tree.index.db()->page_cache->buffer_count, buffers);
    EXPECT_GE(tree.index.db()->page_cache->buffer_count, kBtreeGrowCacheAfter + 25);
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound()) << check.problems.front();
    EXPECT_EQ(check.entries, static_cast<uint64_t>(count - 1));
}

TEST(BtreeFree, EveryPageOfTheTreeIsFreed) {
    BtreeHarness tree;
    fill(tree, 200);
    const TreeCheck check = tree.check();
    ASSERT_TRUE(check.sound());
    ASSERT_GT(check.levels, 2);
    const int32_t root = BTX_clear_slot(tree.context(), tree.index.relation(), tree.description.id);
    BTX_free_tree_pages(tree.context(), tree.index.relation()->id, tree.description.id, root, 0);
    // The lowest free pages are now exactly the tree's.
    std::set<int32_t> freed(check.page_list.begin(), check.page_list.end());
    std::set<int32_t> taken;
    for (size_t n = 0; n < freed.size(); ++n) {
        PageWindow window;
        PageGuard guard(tree.context(), &window);
        PGSP_take_free_page(tree.context(), &window);
        taken.insert(window.page_number);
    }
    EXPECT_EQ(taken, freed);
}

TEST(BtreeDamage, DamagedTreePageIsACorruptionError) {
    BtreeHarness tree;
    fill(tree, 40);
    ASSERT_GE(tree.root_level(), 1);
    // Damage the first leaf in the cache: its first node's bytes run past
    // the page's length.
    const TreeCheck healthy = tree.check();
    const int32_t leaf = healthy.page_list.back();
    {
        PageGuard guard(tree.context(), leaf);
        guard.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
        PCACHE_mark_page(tree.context(), guard.window());
        auto* page = reinterpret_cast<IndexTreePage*>(guard.page());
        reinterpret_cast<IndexNodeHeader*>(guard.page() + kBtreeNodes)->length = 250;
        page->length = kBtreeNodes + 200;
        guard.release();
    }
    EXPECT_EQ(tree.index.error_of([&] { tree.insert(wide_key(39) + "z", 1000); }), qel_db_corrupt);
    EXPECT_EQ(tree.index.error_of([&] { tree.remove(wide_key(39), 39); }), qel_db_corrupt);
    const TreeCheck check = tree.check();
    EXPECT_FALSE(check.sound());
}

}  // namespace
