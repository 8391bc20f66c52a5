// btree_check_test.cpp: the tree checker names each kind of damage in a
// sound three-level tree and never stops with an error of its own.
#include "engine/storage/index/btree_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/storage/index/btree_fixture.h"

namespace {

using namespace Kolvane;
using Kolvane::test::BtreeHarness;

std::string wide_key(int n) {
    char head[16];
    std::snprintf(head, sizeof head, "%05d", n);
    return head + std::string(60, 'q');
}

// A tree of three levels; pages of check.page_list: root first, then level
// by level from the left.
struct Damage {
    const char* what;
    const char* finding;  // part of the text expected among the findings
    // Picks the page to damage from the sound check and changes it.
    std::function<int32_t(const TreeCheck&, int32_t first_leaf)> page;
    std::function<void(IndexTreePage*, const TreeCheck&)> apply;
};

int32_t first_leaf(const TreeCheck& check, BtreeHarness& tree) {
    for (const int32_t number : check.page_list) {
        PageGuard guard(tree.context(), number);
        if (reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE))->level == 0)
            return number;
    }
    return 0;
}

TEST(BtreeCheck, EachDamageIsNamed) {
    const Damage damages[] = {
        {"wrong left sibling", "left sibling", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck& c) { page->left_sibling = static_cast<uint32_t>(c.page_list[1]); }},
        {"wrong level", "level", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck&) { page->level = 1; }},
        {"key out of order", "out of order", [](const TreeCheck&, int32_t leaf) { return leaf; },
         [](IndexTreePage* page, const TreeCheck&) {
             reinterpret_cast<uint8_t*>(page)[kBtreeNodes + kBtreeNodeHeader] = '9';
         }},
        {"prefix total", "prefix total", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck&) { page->prefix_total += 1; }},
        {"other index", "belongs to", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck&) { page->index_id = 9; }},
        {"right sibling loops back", "reached twice", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck& c) {
             page->right_sibling = static_cast<uint32_t>(c.page_list[c.page_list.size() - 3]);
             BTX_set_node_number(BTX_last_node(page), kBtreeEndPage);
         }},
        {"child pointer to another page", "the level above lists",
         [](const TreeCheck& c, int32_t) { return c.page_list[1]; },
         [](IndexTreePage* page, const TreeCheck& c) {
             BTX_set_node_number(BTX_next_node(page, BTX_first_node(page)), c.page_list.back());
         }},
        {"not a tree page", "not a B-tree page", [](const TreeCheck& c, int32_t) { return c.page_list[1]; },
         [](IndexTreePage* page, const TreeCheck&) { page->page.page_type = PT_DATA; }},
        {"node beyond the length", "", [](const TreeCheck& c, int32_t) { return c.page_list.back(); },
         [](IndexTreePage* page, const TreeCheck&) { BTX_first_node(page)->length = 255; }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        BtreeHarness tree;
        for (int n = 0; n < 300; ++n)
            tree.insert(wide_key(n), n);
        const TreeCheck sound = tree.check();
        ASSERT_TRUE(sound.sound()) << sound.problems.front();
        ASSERT_EQ(sound.levels, 3);
        EXPECT_EQ(sound.entries, 300u);
        EXPECT_EQ(sound.page_list.front(), tree.root());
        const int32_t leaf = first_leaf(sound, tree);
        ASSERT_NE(leaf, 0);
        {
            PageGuard guard(tree.context(), damage.page(sound, leaf));
            guard.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
            PCACHE_mark_page(tree.context(), guard.window());
            damage.apply(reinterpret_cast<IndexTreePage*>(guard.page()), sound);
            guard.release();
        }
        const TreeCheck check = tree.check();
        ASSERT_FALSE(check.sound());
        std::string all;
        for (const std::string& problem : check.problems)
            all += problem + "\n";
        EXPECT_NE(all.find(damage.finding), std::string::npos) << all;
    }
}

// A crash right after a split has the split page and its new half on disk
// but not yet the old right sibling's new back link: it still names the
// split page, as the new half does.  That is sound; a link to any page
// further left is not.
TEST(BtreeCheck, RightSiblingOfASplitMayStillNameTheSplitPage) {
    struct Case {
        const char* what;
        size_t named;  // the leaf the fourth leaf names, counted from the first
        bool sound;
    };
    for (const Case& c : {Case{"names the split page", 1, true}, Case{"names a page further left", 0, false}}) {
        SCOPED_TRACE(c.what);
        BtreeHarness tree;
        for (int n = 0; n < 300; ++n)
            tree.insert(wide_key(n), n);
        const TreeCheck sound = tree.check();
        ASSERT_TRUE(sound.sound());
        std::vector<int32_t> leaves;
        for (int32_t page = first_leaf(sound, tree); page && leaves.size() < 4;) {
            leaves.push_back(page);
            PageGuard guard(tree.context(), page);
            page = static_cast<int32_t>(
                reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE))->right_sibling);
        }
        ASSERT_EQ(leaves.size(), 4u);
        {
            PageGuard guard(tree.context(), leaves[3]);
            guard.fetch(kPcacheLevelWrite, PT_INDEX_TREE);
            PCACHE_mark_page(tree.context(), guard.window());
            reinterpret_cast<IndexTreePage*>(guard.page())->left_sibling = static_cast<uint32_t>(leaves[c.named]);
            guard.release();
        }
        const TreeCheck check = tree.check();
        EXPECT_EQ(check.sound(), c.sound) << (check.problems.empty() ? std::string() : check.problems.front());
    }
}

TEST(BtreeCheck, SlotWithoutATreeIsAFinding) {
    BtreeHarness tree;
    EXPECT_TRUE(tree.check().sound());
    EXPECT_FALSE(BTX_check_index(tree.context(), tree.index.relation(), 7).sound());
}

}  // namespace
