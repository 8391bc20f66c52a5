// btree_pages.cpp: checked fetches of tree pages, the slot's root, fill
// states and the scheduler visits of long tree walks.
#include "engine/storage/index/btree_pages.h"

#include <cstring>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_checks.h"

namespace Kolvane {

namespace {

// The quantum a tree walk reloads when it gives the engine up.
constexpr int16_t kBtreeQuantum = 100;

// Holds a page just fetched into window to the tree the caller is walking: relation, index and,
// when level is not negative, level. A negative level accepts a page of any level.
IndexTreePage* checked(EngineContext* context, PageWindow* window, uint16_t relation_id, uint8_t index_id, int level) {
    auto* page = reinterpret_cast<IndexTreePage*>(window->page);
    if (page->relation_id != relation_id || page->index_id != index_id || (level >= 0 && page->level != level)) {
        // The page is given back before the raise, since the caller gets no page to release once
        // the error leaves here.
        PCACHE_release_page(context, window);
        ERRS_raise_corruption(kBtxCorruption);
    }
    return page;
}

}  // namespace

IndexTreePage* BTX_fetch_tree_page(EngineContext* context, PageWindow* window, int32_t page, int lock_level,
                                   uint16_t relation_id, uint8_t index_id, int level) {
    // Tested before window is touched: nothing is held yet, so there is nothing to release.
    if (page <= 0)
        ERRS_raise_corruption(kBtxCorruption);
    window->page_number = page;
    PCACHE_fetch_page(context, window, lock_level, PT_INDEX_TREE);
    return checked(context, window, relation_id, index_id, level);
}

IndexTreePage* BTX_handoff_tree_page(EngineContext* context, PageWindow* window, int32_t page, int lock_level,
                                     uint16_t relation_id, uint8_t index_id, int level) {
    // Unlike in BTX_fetch_tree_page, window already holds a page here, which has to be released
    // before raising. A sibling link of 0 followed off the end of a level ends here too.
    if (page <= 0) {
        PCACHE_release_page(context, window);
        ERRS_raise_corruption(kBtxCorruption);
    }
    PCACHE_handoff_page(context, window, page, lock_level, PT_INDEX_TREE);
    return checked(context, window, relation_id, index_id, level);
}

int32_t BTX_tree_root(const PageWindow* root_window, uint8_t index_id) {
    const IndexRootSlot* slot = BTX_root_slot(root_window->page, index_id);
    if (!slot || slot->root == 0)
        ERRS_raise_corruption(kBtxCorruption);
    return static_cast<int32_t>(slot->root);
}

NodeFill BTX_node_fill(const IndexTreePage* page, uint32_t page_size) {
    const IndexNodeHeader* first = BTX_first_node(page);
    // This test has to come first: BTX_next_node raises corruption when it is given an end marker.
    if (BTX_end_marker(first))
        return NodeFill::NF_EMPTY;
    if (BTX_end_marker(BTX_next_node(page, first)))
        return NodeFill::NF_SINGLE;
    // Reached with two or more nodes only; a single node counts as NF_SINGLE whatever its length.
    // With a page size of 8192 the limit is 2048: length 2047 is below the threshold, 2048 is not.
    if (page->length < page_size / 4)
        return NodeFill::NF_BELOW_THRESHOLD;
    return NodeFill::NF_ABOVE_THRESHOLD;
}

bool BTX_same_key(const uint8_t* key_bytes, uint16_t key_length, const IndexKey* key) {
    // Lengths are compared first, so memcmp never reads past the shorter key.
    return key_length == key->length && std::memcmp(key_bytes, key->data, key_length) == 0;
}

IndexTreePage* BTX_guard_right_sibling(PageGuard* guard, const IndexTreePage* page) {
    if (!page->right_sibling)
        ERRS_raise_corruption(kBtxCorruption);
    return reinterpret_cast<IndexTreePage*>(
        guard->handoff(static_cast<int32_t>(page->right_sibling), kPcacheLevelRead, PT_INDEX_TREE));
}

int32_t BTX_descend_to_child(EngineContext* context, PageWindow* window, IndexTreePage* page,
                             const IndexInsertion* insertion, bool write_child) {
    const uint16_t relation_id = insertion->relation->id;
    const uint8_t index_id = insertion->description->id;
    ChainWalk walk;
    const IndexNodeHeader* node;
    // A null node means key lies above this page's end-of-page marker, so the walk moves right on
    // the same level, holding siblings for reading even when write_child is set.
    while (!(node = BTX_find_branch_node(page, insertion->key, BTX_descending(insertion)))) {
        walk.step(window->page_number);
        page = BTX_handoff_tree_page(context, window, static_cast<int32_t>(page->right_sibling), kPcacheLevelRead,
                                     relation_id, index_id, page->level);
    }
    // Taken before the handoff moves window to the child. After steps to the right this is the
    // sibling descended from, not the page passed in.
    const int32_t parent = window->page_number;
    BTX_handoff_tree_page(context, window, BTP_node_number(node), write_child ? kPcacheLevelWrite : kPcacheLevelRead,
                          relation_id, index_id, page->level - 1);
    return parent;
}

void BTX_count_quantum(EngineContext* context) {
    // A quantum of 1 drops to 0 and reschedules in this same call; one already at 0 or below is
    // not lowered further but still reschedules.
    if (context->quantum > 0)
        --context->quantum;
    if (context->quantum <= 0)
        ENGSVC_reschedule_point(context, kBtreeQuantum, true);
}

}  // namespace Kolvane
