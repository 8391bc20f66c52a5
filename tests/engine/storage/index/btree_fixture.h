// btree_fixture.h: an index with an empty tree on the index harness's
// relation, and the calls the tree tests make on it (insert, remove, check,
// the leaf entries in order).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/btree_remove.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/storage/index/btree_images.h"
#include "tests/engine/storage/index/index_fixture.h"

namespace Kolvane::test {

using LeafEntry = std::pair<std::string, int32_t>;

// Makes an empty tree (one leaf with the end-of-level marker) for an index
// reserved with flags on relation -> the index's description.
inline Kolvane::IndexDescription make_empty_index(Kolvane::EngineContext* context, Kolvane::RelationBlock* relation,
                                                  uint8_t flags) {
    using namespace Kolvane;
    IndexDescription description;
    description.segment_count = 1;
    description.flags = flags;
    description.segments[0] = {1, KT_BYTES};
    // Comes before the page is built, because the page header and the root entry below both use
    // description.id, which is not set by hand here.
    BTX_reserve_slot(context, relation, 0, &description);
    PageWindow window;
    // The guard is tied to the window before a page is allocated into it, so the page is also let
    // go if a later step leaves the function early.
    PageGuard guard(context, &window);
    auto* page = reinterpret_cast<IndexTreePage*>(DPG_allocate_page(context, &window));
    page->page.page_type = PT_INDEX_TREE;
    // The page carries the key order itself and must agree with the index's flags.
    page->page.page_flags = (flags & IDXF_DESCENDING) ? kBtreeDescending : 0;
    page->relation_id = relation->id;
    page->index_id = description.id;
    auto* marker = reinterpret_cast<IndexNodeHeader*>(window.page + kBtreeNodes);
    BTX_set_node_number(marker, kBtreeEndLevel);
    // The end marker is the only node and has no key bytes, so the used length is the node offset
    // plus one node header.
    page->length = kBtreeNodes + kBtreeNodeHeader;
    // The number is copied while the window still holds the page; the root is stored only after
    // the release.
    const int32_t root = window.page_number;
    guard.release();
    BTX_store_root(context, relation, description.id, root, 0.0f);
    description.root = root;
    description.flags = flags;
    return description;
}

// Owns one relation with one index and runs each operation from a freshly fetched root, so tests
// need not follow the root page themselves.
class BtreeHarness {
public:
    explicit BtreeHarness(uint32_t page_size = 1024, uint8_t flags = 0) : index(page_size) {
        description = make_empty_index(context(), index.relation(), flags);
    }

    Kolvane::EngineContext* context() { return index.context(); }
    uint32_t page_size() { return index.page_size(); }

    // Inserts (key, number) -> the duplicates reported, in number order.
    std::vector<int32_t> insert(const std::string& key, int32_t number) {
        Kolvane::IndexKey index_key = key_of(key);
        Kolvane::IndexInsertion insertion = request(&index_key, number);
        Kolvane::PageWindow root;
        Kolvane::PageGuard guard(context(), &root);
        Kolvane::BTX_fetch_root(context(), &root, index.relation());
        Kolvane::BTX_insert_key(context(), &root, &insertion);
        std::vector<int32_t> duplicates;
        // Starting from -1 lets number 0 be found too; a bitmap of 7 and 3 yields 3, then 7.
        for (int32_t member = -1; Kolvane::BITMAP_next_member(insertion.duplicates, &member, Kolvane::kBitmapForward);)
            duplicates.push_back(member);
        // The bitmap is left to the caller of the insert, so it is freed once its members are
        // copied.
        Kolvane::BITMAP_free(insertion.duplicates);
        return duplicates;
    }

    // Key and number together select the entry, as equal keys may have several numbers. Nothing is
    // returned; tests see the effect through check().
    void remove(const std::string& key, int32_t number) {
        Kolvane::IndexKey index_key = key_of(key);
        Kolvane::IndexInsertion insertion = request(&index_key, number);
        Kolvane::PageWindow root;
        Kolvane::PageGuard guard(context(), &root);
        Kolvane::BTX_fetch_root(context(), &root, index.relation());
        Kolvane::BTX_remove_key(context(), &root, &insertion);
    }

    // The check of the tree; entries (when asked) gets the leaf entries in
    // order.
    Kolvane::TreeCheck check(std::vector<LeafEntry>* entries = nullptr) {
        // Entries are appended without clearing the vector, so a second check into the same one
        // adds to the old list. Keys are copied by length, which keeps zero bytes inside them.
        return Kolvane::BTX_check_index(context(), index.relation(), description.id,
                                        [entries](const uint8_t* key, uint16_t length, int32_t number) {
                                            if (entries)
                                                entries->emplace_back(
                                                    std::string(reinterpret_cast<const char*>(key), length), number);
                                        });
    }

    // Looks the slot up again instead of using description.root, which the harness sets only at
    // creation. A failed lookup is recorded as a test failure, but the call still returns.
    int32_t root() {
        Kolvane::IndexDescription found;
        EXPECT_EQ(Kolvane::BTX_lookup_description(context(), index.relation(), description.id, &found),
                  Kolvane::IndexLookup::found);
        return found.root;
    }

    // 0 means that the root is itself a leaf; a tree of three levels gives 2. The level is copied
    // before the guard lets the page go.
    uint8_t root_level() {
        Kolvane::PageGuard guard(context(), root());
        const auto* page = reinterpret_cast<const Kolvane::IndexTreePage*>(
            guard.fetch(Kolvane::kPcacheLevelRead, Kolvane::PT_INDEX_TREE));
        const uint8_t level = page->level;
        guard.release();
        return level;
    }

    // Must stay declared before description: members are built in this order, and the constructor
    // needs the index's context and relation to make the tree.
    IndexHarness index;
    Kolvane::IndexDescription description;

private:
    // The result only points to the key and to the harness's description, so the caller's key must
    // outlive the insert or remove that uses it.
    Kolvane::IndexInsertion request(Kolvane::IndexKey* key, int32_t number) {
        Kolvane::IndexInsertion insertion;
        insertion.number = number;
        insertion.description = &description;
        insertion.relation = index.relation();
        insertion.key = key;
        return insertion;
    }
};

}  // namespace Kolvane::test
