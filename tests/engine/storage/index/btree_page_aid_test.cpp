// btree_page_aid_test.cpp: the search aid of a cached tree page: searches
// with it, and leaf searches resumed at the node an earlier search found,
// answer exactly as the walk from the first node does, on leaves and
// branch pages, ascending and descending, short and long keys; a page
// changed after its aid was made is not searched with it; only the sole
// holder of a page places one.
#include "engine/storage/index/btree_page_aid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/record_keys.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;
using test::TreeEntry;

class EvaluatorScope {
public:
    EvaluatorScope() {
        const IndexEvaluator evaluator{nullptr, test::descriptor_expression};
        BTX_install_evaluator(&evaluator);
    }
    ~EvaluatorScope() { BTX_install_evaluator(nullptr); }
};

IndexKey key_of(const std::vector<uint8_t>& bytes) {
    IndexKey key;
    key.length = static_cast<uint16_t>(bytes.size());
    if (!bytes.empty())
        std::memcpy(key.data, bytes.data(), bytes.size());
    return key;
}

// The keys a search may meet: every stored key, each one shortened, grown
// by a low and a high byte, and with its last byte one above and below.
std::vector<std::vector<uint8_t>> probes_of(const std::vector<TreeEntry>& entries) {
    std::set<std::vector<uint8_t>> probes{{}, {0xFF, 0xFF, 0xFF}};
    for (const TreeEntry& entry : entries) {
        std::vector<uint8_t> key = entry.key;
        probes.insert(key);
        if (key.size() < kBtreeMaxKey) {
            auto low = key, high = key;
            low.push_back(0);
            high.push_back(0xFF);
            probes.insert(low);
            probes.insert(high);
        }
        if (!key.empty()) {
            probes.insert(std::vector<uint8_t>(key.begin(), key.end() - 1));
            auto above = key, below = key;
            if (above.back() < 0xFF)
                ++above.back();
            if (below.back() > 0)
                --below.back();
            probes.insert(above);
            probes.insert(below);
        }
    }
    return {probes.begin(), probes.end()};
}

class PageAid : public ::testing::TestWithParam<uint32_t> {
protected:
    PageAid() : harness_(GetParam()) {}

    // The aid of page_number, asked for twice as two searches would: the
    // first leaves a stub.
    const BtreePageAid* aid_of(PageGuard* guard) {
        EXPECT_EQ(BTX_page_aid(guard->window()), nullptr) << "the first search makes no aid";
        return BTX_page_aid(guard->window());
    }

    // A leaf search begun at the node the search before found (a probe
    // resuming on its leaf), for a key above that node's, answers as the
    // search from the first node.
    static void compare_resumed(const IndexTreePage* page, const IndexNodeHeader* start, const IndexKey& key,
                                bool descending, int32_t page_number) {
        uint8_t start_key[kBtreeKeyBuffer];
        const uint16_t start_length = BTX_expand_to(page, start, start_key);
        uint16_t start_matched = 0, resumed = 0, plain = 0;
        if (!BTX_key_below(start_key, start_length, &key, descending, true, &start_matched))
            return;
        const IndexNodeHeader* node =
            BTX_find_leaf_node_from(page, start, start_length, start_matched, &key, descending, &resumed);
        EXPECT_EQ(node, BTX_find_leaf_node(page, &key, nullptr, &plain, descending, true, nullptr))
            << "page " << page_number << ", key of " << key.length << " bytes";
        EXPECT_EQ(resumed, plain);
    }

    // Every search of every page of the tree, with and without its aid, and
    // on leaves begun where the search before ended.
    void compare_searches(const IndexDescription& description, const std::vector<TreeEntry>& entries) {
        const bool descending = description.flags & IDXF_DESCENDING;
        const auto probes = probes_of(entries);
        int aided = 0;
        // About 400 probes a page, each page another share of them.
        const size_t stride = std::max<size_t>(1, probes.size() / 400);
        for (int32_t page_number : harness_.walk(description).page_numbers) {
            PageGuard guard(harness_.context(), page_number);
            const auto* page = reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE));
            const BtreePageAid* aid = aid_of(&guard);
            if (!aid)
                continue;
            ++aided;
            EXPECT_EQ(BTX_page_aid(guard.window()), aid) << "kept for the next search";
            const IndexNodeHeader* last_found = nullptr;  // the retrieval search before, on this leaf
            for (size_t at = static_cast<size_t>(aided) % stride; at < probes.size(); at += stride) {
                const auto& bytes = probes[at];
                const IndexKey key = key_of(bytes);
                for (const bool retrieval : {false, true}) {
                    if (page->level > 0) {
                        EXPECT_EQ(BTX_find_branch_node(page, &key, descending, retrieval, aid),
                                  BTX_find_branch_node(page, &key, descending, retrieval, nullptr))
                            << "page " << page_number << ", key of " << bytes.size() << " bytes";
                        continue;
                    }
                    uint16_t with = 0, without = 0;
                    EXPECT_EQ(BTX_find_leaf_node(page, &key, nullptr, &with, descending, retrieval, aid),
                              BTX_find_leaf_node(page, &key, nullptr, &without, descending, retrieval, nullptr))
                        << "page " << page_number << ", key of " << bytes.size() << " bytes";
                    EXPECT_EQ(with, without);
                    if (!retrieval)
                        continue;
                    if (last_found)
                        compare_resumed(page, last_found, key, descending, page_number);
                    // Ascending probes resume; the same key again and falling
                    // ones are refused.
                    const IndexNodeHeader* found =
                        BTX_find_leaf_node(page, &key, nullptr, &without, descending, retrieval, nullptr);
                    if (found && !BTX_end_marker(found))
                        last_found = found;
                    if (!BTX_end_marker(BTX_first_node(page)))
                        compare_resumed(page, BTX_first_node(page), key, descending, page_number);
                }
            }
        }
        EXPECT_GT(aided, 1) << "pages long enough for an aid";
    }

    std::set<int32_t> equal_to(const IndexDescription& description, int32_t value) {
        int32_t v = value;
        const ValueDescriptor descriptor = test::integer_value(&v);
        const IndexRetrieval retrieval = test::equality_retrieval(description, harness_.relation(), &descriptor);
        NumberBitmap* bitmap = nullptr;
        EXPECT_EQ(harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap); }), 0);
        std::set<int32_t> numbers;
        for (int32_t number = -1; bitmap && BITMAP_next_member(bitmap, &number, kBitmapForward);)
            numbers.insert(number);
        BITMAP_free(bitmap);
        return numbers;
    }

    EvaluatorScope evaluator_;
    test::TreeHarness harness_;
};

TEST_P(PageAid, SearchesAnswerAsTheWalkFromTheFirstNode) {
    struct Case {
        const char* what;
        uint8_t flags;
        uint16_t key_type;
    };
    const Case cases[] = {
        {"integers", 0, KT_NUMERIC},
        {"integers, descending", IDXF_DESCENDING, KT_NUMERIC},
        {"texts", 0, KT_STRING},
        {"texts, descending", IDXF_DESCENDING, KT_STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexDescription description = test::numeric_index(1, c.flags, c.key_type);
        harness_.reserve(&description);
        std::vector<TreeEntry> entries;
        for (int32_t i = 0; i < 3000; ++i) {
            if (c.key_type == KT_NUMERIC) {
                entries.push_back({test::key_bytes(test::integer_key(description, {(i * 7919) % 1500})), i + 1});
            } else {
                // Keys that share long prefixes and are prefixes of each other.
                const std::string text = std::string(static_cast<size_t>(i % 40), 'k') + std::to_string(i % 977);
                entries.push_back({test::key_bytes(test::text_key(description, text)), i + 1});
            }
        }
        harness_.load(&description, entries);
        compare_searches(description, entries);
    }
}

TEST_P(PageAid, AChangedPageIsNotSearchedWithItsOldAid) {
    IndexDescription description = test::numeric_index();
    harness_.reserve(&description);
    std::vector<TreeEntry> entries;
    for (int32_t v = 0; v < 2000; v += 2)
        entries.push_back({test::key_bytes(test::integer_key(description, {v})), v + 1});
    harness_.load(&description, entries);
    for (int round = 0; round < 3; ++round)  // the pages of the path get their aids
        for (const int32_t v : {0, 998, 1000, 1998})
            ASSERT_EQ(equal_to(description, v), (std::set<int32_t>{v + 1}));
    // Odd keys go between the even ones: every leaf changes and splits.
    for (int32_t v = 1; v < 2000; v += 2)
        harness_.insert(&description, test::key_bytes(test::integer_key(description, {v})), v + 1);
    for (int round = 0; round < 3; ++round)
        for (int32_t v = 0; v < 2000; v += 37)
            ASSERT_EQ(equal_to(description, v), (std::set<int32_t>{v + 1})) << "value " << v << ", round " << round;
    // After the changes each page's image makes a new aid from its stub.
    for (int32_t page_number : harness_.walk(description).page_numbers) {
        PageGuard guard(harness_.context(), page_number);
        guard.fetch(kPcacheLevelRead, PT_INDEX_TREE);
        const auto* aid = static_cast<const BtreePageAid*>(guard->expanded_index);
        if (aid && aid->built) {
            EXPECT_EQ(aid->sequence, guard->buffer->sequence) << "page " << page_number;
        }
    }
}

TEST_P(PageAid, OnlyTheSoleHolderPlacesOne) {
    IndexDescription description = test::numeric_index();
    harness_.reserve(&description);
    std::vector<TreeEntry> entries;
    for (int32_t v = 0; v < 3000; ++v)
        entries.push_back({test::key_bytes(test::integer_key(description, {v})), v + 1});
    harness_.load(&description, entries);
    const int32_t leaf = harness_.walk(description).page_numbers.back();
    {
        PageGuard first(harness_.context(), leaf);
        PageGuard second(harness_.context(), leaf);
        first.fetch(kPcacheLevelRead, PT_INDEX_TREE);
        second.fetch(kPcacheLevelRead, PT_INDEX_TREE);
        for (int search = 0; search < 3; ++search) {
            EXPECT_EQ(BTX_page_aid(first.window()), nullptr);
            EXPECT_EQ(BTX_page_aid(second.window()), nullptr);
        }
        EXPECT_EQ(first->buffer->expanded_index, nullptr);
    }
    PageGuard alone(harness_.context(), leaf);
    alone.fetch(kPcacheLevelRead, PT_INDEX_TREE);
    EXPECT_NE(aid_of(&alone), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PageAid, ::testing::Values(1024u, 4096u));

}  // namespace
