// btree_nodes_test.cpp: the leaf and branch searches over prefix-compressed
// pages (ascending, descending, retrieval mode, the prefix shortcut, end
// markers) and the corruption error of a damaged node list.
#include "engine/storage/index/btree_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/storage/index/btree_images.h"
#include "tests/engine/storage/index/index_fixture.h"

namespace {

using namespace Kolvane;
using Kolvane::test::btree_image;
using Kolvane::test::key_of;
using Kolvane::test::NodeEntry;
using Kolvane::test::tree_page;

// One search and its answer. The number identifies the node, so it has to be unique within a
// page's entries even where keys repeat.
struct LeafCase {
    std::string key;
    bool descending;
    bool retrieval;
    int32_t number;  // of the node found; 0 = null (go right)
    // Counts the leading bytes the search key has in common with the found node's key: "ab"
    // against "abd" gives 2. It is not checked when no node is found.
    uint16_t matched;
};

// Runs every case over one page image, first with a key buffer and then without one, and expects
// the same node and match count from both.
void expect_leaf_cases(const std::vector<NodeEntry>& entries, const std::vector<LeafCase>& cases) {
    std::vector<uint8_t> image = btree_image(entries);
    for (const LeafCase& c : cases) {
        SCOPED_TRACE("key " + c.key);
        const IndexKey key = key_of(c.key);
        uint8_t buffer[kBtreeKeyBuffer];
        // No key here is anywhere near 999 bytes long, so a search that leaves the count unset is
        // noticed.
        uint16_t matched = 999;
        IndexNodeHeader* node = BTX_find_leaf_node(tree_page(image), &key, buffer, &matched, c.descending, c.retrieval);
        if (c.number == 0) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(BTP_node_number(node), c.number);
        EXPECT_EQ(matched, c.matched);
        // The buffer holds the node's full key.
        std::string full;
        // The full key is looked up by number, because the node itself holds only the bytes behind
        // its shared prefix.
        for (const NodeEntry& entry : entries)
            if (entry.number == c.number)
                full = entry.key;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), node->prefix + node->length), full);
        // Without a buffer the answer is the same.
        uint16_t plain = 0;
        // Comparing the pointers is stricter than comparing numbers or keys: it has to be the very
        // same node of the page.
        EXPECT_EQ(BTX_find_leaf_node(tree_page(image), &key, nullptr, &plain, c.descending, c.retrieval), node);
        EXPECT_EQ(plain, c.matched);
    }
}

// A key above all entries, such as "c", ends at the end-of-level marker although that marker's own
// key is empty. "abe" shares no byte with "b", the node it stops at, so its count is 0.
TEST(BtreeLeafSearch, FirstNodeNotBelowTheKeyAscending) {
    // "aab" and "aac" lie beyond what "ab" shares with "aaa": the shortcut
    // passes them without a look.
    expect_leaf_cases({{"aaa", 1}, {"aab", 2}, {"aac", 3}, {"abd", 4}, {"abd", 5}, {"b", 6}, {"", kBtreeEndLevel}},
                      {
                          {"ab", false, false, 4, 2},
                          {"abd", false, false, 4, 3},  // the first of the equals
                          {"abc", false, false, 4, 2},
                          {"aab", false, false, 2, 3},
                          {"abe", false, false, 6, 0},
                          {"", false, false, 1, 0},
                          {"c", false, false, kBtreeEndLevel, 0},
                      });
}

// The marker's key "m" is the limit of the page. "l" and "m" still belong here and stop at the
// marker; "n" lies above it, so the search returns null and the caller has to go on to the right
// sibling.
TEST(BtreeLeafSearch, EndOfPageMarkerSendsAKeyAboveItRight) {
    expect_leaf_cases({{"a", 1}, {"k", 2}, {"m", kBtreeEndPage}}, {
                                                                      {"l", false, false, kBtreeEndPage, 0},
                                                                      {"m", false, false, kBtreeEndPage, 1},
                                                                      {"n", false, false, 0, 0},
                                                                  });
}

// Without retrieval "ab" finds its equal, node 2. With it the search stops at "abc", because in
// descending order the longer keys that begin with "ab" come before it and a scan must not miss
// them. Likewise "a" goes to "b" in one mode and to the first node in the other.
TEST(BtreeLeafSearch, DescendingPutsAProperPrefixAfterUnlessRetrieving) {
    // Descending order: "abc" < "ab" < "b".
    expect_leaf_cases({{"abc", 1}, {"ab", 2}, {"b", 3}, {"", kBtreeEndLevel}}, {
                                                                                   {"ab", true, false, 2, 2},
                                                                                   {"ab", true, true, 1, 2},
                                                                                   {"a", true, false, 3, 0},
                                                                                   {"a", true, true, 1, 1},
                                                                                   {"abcd", true, false, 1, 3},
                                                                               });
}

// The chosen node must be strictly below the key. For "h" that is "d" (11), so that duplicates of
// "h" at the end of that child are not missed, while "ha" takes the later of the two "h" nodes
// (13). "n" lies above the end-of-page key "m" and yields null.
TEST(BtreeBranchSearch, LastNodeBelowTheKeyOrTheFirst) {
    std::vector<uint8_t> image =
        btree_image({{"", 10}, {"d", 11}, {"h", 12}, {"h", 13}, {"hz", 14}, {"m", kBtreeEndPage}}, 1);
    const std::vector<std::pair<std::string, int32_t>> cases = {{"a", 10},  {"d", 10}, {"e", 11}, {"h", 11},
                                                                {"ha", 13}, {"i", 14}, {"m", 14}, {"n", 0}};
    for (const auto& [text, number] : cases) {
        SCOPED_TRACE("key " + text);
        const IndexKey key = key_of(text);
        const IndexNodeHeader* node = BTX_find_branch_node(tree_page(image), &key, false);
        EXPECT_EQ(node ? BTP_node_number(node) : 0, number);
    }
    // A page that is not the leftmost: a key below its first one still goes
    // through the first node.
    image = btree_image({{"k", 20}, {"p", 21}, {"", kBtreeEndLevel}}, 1);
    const IndexKey low = key_of("a");
    EXPECT_EQ(BTP_node_number(BTX_find_branch_node(tree_page(image), &low, false)), 20);
}

// The empty key is a lower limit here, not a value: "abcd" and "abc" have no other node strictly
// below them and go to child 10. "c" goes to 13, the last node before the end of the level.
TEST(BtreeBranchSearch, EmptyFirstKeyStandsBelowEveryKeyOfADescendingIndex) {
    // Descending order: "abc" < "ab" < "b"; the empty key would sort last.
    std::vector<uint8_t> image = btree_image({{"", 10}, {"abc", 11}, {"ab", 12}, {"b", 13}, {"", kBtreeEndLevel}}, 1);
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"abcd", 10}, {"abc", 10}, {"ab", 11}, {"b", 12}, {"c", 13}};
    for (const auto& [text, number] : cases) {
        const IndexKey key = key_of(text);
        EXPECT_EQ(BTP_node_number(BTX_find_branch_node(tree_page(image), &key, true)), number) << text;
    }
}

TEST(BtreeNodes, DamagedNodeListIsACorruptionError) {
    test::IndexHarness harness;
    const std::vector<NodeEntry> entries = {{"abc", 1}, {"abd", 2}, {"", kBtreeEndLevel}};
    // Each damage is a plain function without captures that alters a new image, so one damage
    // never adds to another.
    struct Damage {
        const char* what;
        void (*apply)(std::vector<uint8_t>&);
        bool structural;  // seen by a plain walk too (not only by a search)
    };
    // The first node is "abc", a header and 3 key bytes, so the second node's prefix byte lies at
    // header + 3; 9 is more than the 3 bytes "abc" can share. The end marker has no key bytes, so
    // shortening the page by one header removes exactly that node. A length of 2 past the start
    // cuts the first header in two.
    const Damage damages[] = {
        {"key bytes beyond the length", [](std::vector<uint8_t>& image) { image[kBtreeNodes + 1] = 200; }, true},
        {"prefix above the previous key",
         [](std::vector<uint8_t>& image) { image[kBtreeNodes + kBtreeNodeHeader + 3] = 9; }, false},
        {"no end marker", [](std::vector<uint8_t>& image) { tree_page(image)->length -= kBtreeNodeHeader; }, true},
        {"length inside the first node",
         [](std::vector<uint8_t>& image) { tree_page(image)->length = kBtreeNodes + 2; }, true},
    };
    // "zz" lies above both stored keys, so a search cannot stop before it comes to the damaged
    // place.
    const IndexKey key = key_of("zz");
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        std::vector<uint8_t> image = btree_image(entries);
        damage.apply(image);
        uint8_t buffer[kBtreeKeyBuffer];
        uint16_t matched = 0;
        EXPECT_EQ(harness.error_of([&] { BTX_find_leaf_node(tree_page(image), &key, buffer, &matched, false, false); }),
                  qel_db_corrupt);
        // Raising the level turns the same damaged image into a branch page, and the branch search
        // must report the same error.
        tree_page(image)->level = 1;
        EXPECT_EQ(harness.error_of([&] { BTX_find_branch_node(tree_page(image), &key, false); }), qel_db_corrupt);
        // The walk to the last node is expected to fail only where the node lengths or the page's
        // end are wrong; a bad prefix matters just when keys are rebuilt.
        if (damage.structural) {
            EXPECT_EQ(harness.error_of([&] { BTX_last_node(tree_page(image)); }), qel_db_corrupt);
        }
    }
}

// Such a page offers no child to descend to. The nodes themselves are well formed, so the expected
// error is the bugcheck and not the corruption code.
TEST(BtreeNodes, BranchPageStartingWithTheEndOfLevelIsABugcheck) {
    test::IndexHarness harness;
    std::vector<uint8_t> image = btree_image({{"", kBtreeEndLevel}}, 1);
    const IndexKey key = key_of("a");
    EXPECT_EQ(harness.error_of([&] { BTX_find_branch_node(tree_page(image), &key, false); }), qel_bug_check);
}

}  // namespace

namespace {

// What an insertion's position must be, found by comparing every node's
// full key with the key (no shortcut): the first node not below it, an end
// of level, or the end-of-page marker the walk reaches first.
struct ExpectedPosition {
    size_t index;
    bool below, equal;
    uint16_t matched, previous_matched;
};

// Counts the equal leading bytes, ending at the shorter string: "aac" and "ab" share 1.
uint16_t shared(const std::string& a, const std::string& b) {
    uint16_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// The loop has no limit of its own, so entries must end with a marker. For "ab" on the first page
// of the test, "aaa" to "aac" are below and index 3 is equal, with 2 bytes matched and 1 matched
// before it.
ExpectedPosition expected_position(const std::vector<NodeEntry>& entries, const std::string& key, bool descending,
                                   bool above_levels) {
    for (size_t n = 0;; ++n) {
        const std::string& node = entries[n].key;
        // Above the leaves an empty first key counts as below every key. In descending order the
        // plain comparison would put it last and stop the walk at once.
        const bool empty_first = above_levels && n == 0 && node.empty();
        const int order = BTX_compare_keys(reinterpret_cast<const uint8_t*>(node.data()), node.size(),
                                           reinterpret_cast<const uint8_t*>(key.data()), key.size(), descending);
        const bool below = empty_first || order < 0;
        // A marker ends the walk even when its key is below. On the second page "bd" stops at the
        // marker "bc" with below true, equal false and 1 byte matched.
        const bool marker = entries[n].number == kBtreeEndLevel || entries[n].number == kBtreeEndPage;
        if (!below || marker)
            return {n, below, !below && order == 0, shared(node, key),
                    n == 0 ? uint16_t{0} : shared(entries[n - 1].key, key)};
    }
}

}  // namespace

TEST(BtreeInsertPosition, AgreesWithAFullKeyComparisonOfEveryNode) {
    struct Page {
        std::vector<NodeEntry> entries;
        uint8_t level;
        bool descending;
    };
    // Runs of shared prefixes (which the shortcut passes without a look),
    // duplicates, proper prefixes, both markers, an empty first key above the
    // leaves and descending order.
    const std::vector<Page> pages = {
        {{{"aaa", 1}, {"aab", 2}, {"aac", 3}, {"ab", 4}, {"abb", 5}, {"abb", 6}, {"b", 7}, {"", kBtreeEndLevel}},
         0, false},
        {{{"a", 1}, {"ab", 2}, {"abc", 3}, {"abc", 4}, {"b", 5}, {"bc", kBtreeEndPage}}, 0, false},
        {{{"", 10}, {"b", 11}, {"bb", 12}, {"bb", 13}, {"c", 14}, {"", kBtreeEndLevel}}, 1, false},
        {{{"", 10}, {"abc", 11}, {"ab", 12}, {"b", 13}, {"", kBtreeEndLevel}}, 1, true},
        {{{"abb", 1}, {"abcd", 2}, {"abc", 3}, {"ab", 4}, {"a", kBtreeEndPage}}, 0, true},
    };
    // The keys include the empty one, equals of stored keys, their prefixes and extensions, gaps
    // between them, and "z" above everything. Every key is tried on every page.
    const std::vector<std::string> keys = {"", "a", "aa", "aab", "aaz", "ab", "abb", "abbb", "abc",
                                           "abcd", "abcde", "b", "bb", "bc", "bd", "c", "z"};
    for (const Page& page : pages) {
        std::vector<uint8_t> image = btree_image(page.entries, page.level);
        for (const std::string& text : keys) {
            // The page is named by its second key, because the first is empty on both branch
            // pages.
            SCOPED_TRACE("page of " + page.entries[1].key + ", key '" + text + "'");
            const IndexKey key = key_of(text);
            uint8_t buffer[kBtreeKeyBuffer];
            // The last argument is true above the leaves, as in the call of expected_position, so
            // both sides treat an empty first key alike.
            const NodePosition found = BTX_find_position(tree_page(image), &key, buffer, page.descending,
                                                         page.level > 0);
            const ExpectedPosition expected = expected_position(page.entries, text, page.descending, page.level > 0);
            const NodeEntry& entry = page.entries[expected.index];
            EXPECT_EQ(BTP_node_number(found.node), entry.number);
            // The buffer must hold the found node's full key, and for a marker the marker's own
            // key, which is empty at an end of level.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), found.key_length), entry.key);
            EXPECT_EQ(found.below, expected.below);
            EXPECT_EQ(found.equal, expected.equal);
            EXPECT_EQ(found.matched, expected.matched);
            EXPECT_EQ(found.previous_matched, expected.previous_matched);
        }
    }
}
