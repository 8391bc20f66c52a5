// btree_remove.cpp: finding and deleting an entry's node, merging
// underfilled pages into their left siblings, collapsing the root.
#include "engine/storage/index/btree_remove.h"

#include <algorithm>
#include <cstring>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

// Room a merge leaves free on the left sibling.
constexpr uint32_t kMergeReserve = 256;
// Databases of this on-disk version and below never merge pages.
constexpr uint16_t kLastOdsWithoutMerge = 8;

IndexTreePage* tree(uint8_t* page) { return reinterpret_cast<IndexTreePage*>(page); }

// The fill of a page after a removal and the page it is about.
struct Removal {
    // The default means nothing further to do, so a plain return {} stops merging on the way up.
    // The page number then stays 0, and callers look at the fill before they use it.
    NodeFill fill = NodeFill::NF_ABOVE_THRESHOLD;
    int32_t page = 0;
};

// Fetches a tree page for writing; false (nothing held) when the page is not
// one of this index at level.
bool fetch_for_merge(EngineContext* context, PageWindow* window, int32_t page_number, const IndexInsertion* insertion,
                     int level) {
    // A sibling link of 0 means there is no sibling, so the end of a chain comes out as false
    // without a fetch.
    if (page_number <= 0)
        return false;
    window->page_number = page_number;
    // Unlike BTX_fetch_tree_page, a page of another relation, index or level is not raised as
    // corruption here. The merge is optional work, so its callers just give up.
    const auto* page = tree(PCACHE_fetch_page(context, window, kPcacheLevelWrite, PT_INDEX_TREE));
    if (page->relation_id == insertion->relation->id && page->index_id == insertion->description->id &&
        page->level == level)
        return true;
    PCACHE_release_page(context, window);
    return false;
}

// The leaf entry with the key and the record number, stepping over equal
// keys to the right siblings; the window holds the leaf.
Removal remove_leaf_node(EngineContext* context, PageWindow* window, IndexInsertion* insertion) {
    const IndexKey* key = insertion->key;
    IndexTreePage* page = tree(window->page);
    const uint16_t relation_id = page->relation_id;
    const uint8_t index_id = page->index_id;
    const auto move_right = [&] {
        // The handoff replaces page, so node pointers into the leaf before are dead afterwards.
        // Both loops below take their node anew from the new page.
        page = BTX_handoff_tree_page(context, window, static_cast<int32_t>(page->right_sibling), kPcacheLevelWrite,
                                     relation_id, index_id, 0);
    };
    ChainWalk walk;
    uint8_t buffer[kBtreeKeyBuffer];
    uint16_t matched = 0;
    IndexNodeHeader* node;
    while (!(node = BTX_find_leaf_node(page, key, buffer, &matched, BTX_descending(insertion), false))) {
        walk.step(window->page_number);
        move_right();
    }
    // The full key is the shared prefix plus the node's own bytes: prefix 3 and length 2 make a
    // key of 5 bytes in buffer.
    uint16_t length = static_cast<uint16_t>(node->prefix + node->length);
    uint32_t steps = 0;
    for (;;) {
        const int32_t number = BTP_node_number(node);
        // The key is tested before the kind of node, so an end-of-page marker leads to the right
        // sibling only when the marker itself carries the key. A marker with another key ends the
        // search as missing.
        if (!BTX_same_key(buffer, length, key) || number == kBtreeEndLevel)
            return {};  // missing
        // The marker test keeps an end marker from being taken for the entry whatever number was
        // asked for; BTX_delete_node needs a node that has a follower.
        if (number == insertion->number && !BTX_end_marker(node))
            break;
        if (number == kBtreeEndPage) {
            walk.step(window->page_number);
            ++steps;
            BTX_count_quantum(context);
            // The request grows with the walk: the 76th step asks for 101, the 77th for 102.
            if (steps > kBtreeGrowCacheAfter)
                PCACHE_grow(context, steps + 25);
            move_right();
            // The first node of a page has no predecessor there, so its key is expanded from
            // length 0, not from the last key of the page before.
            node = BTX_first_node(page);
            length = BTX_expand_node(node, buffer, 0);
            continue;
        }
        node = BTX_next_node(page, node);
        // The expansion builds on the key the previous node left in buffer, so no node may be
        // skipped between two calls.
        length = BTX_expand_node(node, buffer, length);
    }
    const NodeFill fill = BTX_delete_node(context, window, node);
    // The number is read after the steps to the right, so it names the leaf that lost the node,
    // which may not be the one the descent arrived at. merge_page looks up the parent pointer by
    // this number.
    return {fill, window->page_number};
}

// Where the pointer to a child stands on a parent level.
struct PointerPlace {
    // Points into the page held in the parent window and is valid only while that page stays held
    // and unchanged; null when the pointer was not found.
    IndexNodeHeader* node = nullptr;
    bool first = false;  // the first node of its page
};

// Finds the pointer to child on the parent page in window and its right
// siblings (handing the window over), up to the first key above key.
PointerPlace find_pointer(EngineContext* context, PageWindow* window, const IndexInsertion* insertion, int32_t child) {
    const bool descending = BTX_descending(insertion);
    ChainWalk walk;
    uint8_t buffer[kBtreeKeyBuffer];
    for (;;) {
        IndexTreePage* page = tree(window->page);
        uint16_t length = 0;
        bool first = true;
        for (IndexNodeHeader* node = BTX_first_node(page);; node = BTX_next_node(page, node), first = false) {
            length = BTX_expand_node(node, buffer, length);
            const int32_t number = BTP_node_number(node);
            if (number == kBtreeEndLevel)
                return {};
            if (number == kBtreeEndPage)
                break;
            // A first node with an empty key is matched by its number alone, without the order
            // test. Elsewhere the search stops at a key strictly above, so all pointers with an
            // equal key are tried and the child number decides.
            if (!(first && length == 0) &&
                BTX_compare_keys(buffer, length, insertion->key->data, insertion->key->length, descending) > 0)
                return {};
            if (number == child)
                return {node, first};
        }
        walk.step(window->page_number);
        // Level and sibling link are read before the release, after which page may no longer be
        // used. The parent is let go before its right sibling is fetched, so one parent page at a
        // time is held.
        const int level = page->level;
        const auto right = static_cast<int32_t>(page->right_sibling);
        PCACHE_release_page(context, window);
        if (!fetch_for_merge(context, window, right, insertion, level))
            return {};
    }
}

// The node before a page's end marker (null when the marker is first) and
// the full key of that node.
IndexNodeHeader* last_entry(IndexTreePage* page, uint8_t* buffer, uint16_t* length) {
    IndexNodeHeader* last = nullptr;
    uint16_t key_length = 0;
    *length = 0;
    // Nodes store just the bytes that differ from their predecessor, so the last full key can be
    // had only by expanding every node from the first on.
    for (IndexNodeHeader* node = BTX_first_node(page); !BTX_end_marker(node); node = BTX_next_node(page, node)) {
        key_length = BTX_expand_node(node, buffer, key_length);
        last = node;
        *length = key_length;
    }
    return last;
}

// Appends the nodes of page (its first node re-prefixed against the left
// page's last key) to left in place of left's end marker.
void append_page(IndexTreePage* left, const IndexTreePage* page, const uint8_t* last_key, uint16_t last_length,
                 uint32_t page_size) {
    IndexNodeHeader* marker = BTX_last_node(left);
    const IndexNodeHeader* first = BTX_first_node(page);
    const uint8_t* first_key = BTX_node_bytes(first);  // prefix 0: its bytes are its key
    const uint16_t first_length = first->length;
    // With a last key of "abcd" and a first key of "abxy" the prefix is 2, and the first node is
    // stored with the 2 bytes "xy".
    size_t prefix = 0;
    while (prefix < last_length && prefix < first_length && last_key[prefix] == first_key[prefix])
        ++prefix;
    auto* at = reinterpret_cast<uint8_t*>(marker);
    // Read before the header is written: merged lies at the marker's own address and overwrites
    // it.
    const int32_t lost_prefix = marker->prefix;
    auto* merged = reinterpret_cast<IndexNodeHeader*>(at);
    merged->prefix = static_cast<uint8_t>(prefix);
    merged->length = static_cast<uint8_t>(first_length - prefix);
    std::memcpy(merged->number, first->number, sizeof merged->number);
    std::memmove(BTX_node_bytes(merged), first_key + prefix, merged->length);
    at += BTX_node_size(merged);
    // The nodes after the first are copied unchanged. Their prefixes refer to the full key of the
    // first node, which stays the same however it is split into prefix and own bytes. The page's
    // end marker comes along and becomes left's.
    const uint32_t rest_start = kBtreeNodes + BTX_node_size(first);
    const uint32_t rest = page->length - rest_start;
    std::memcpy(at, reinterpret_cast<const uint8_t*>(page) + rest_start, rest);
    at += rest;
    const uint32_t length = static_cast<uint32_t>(at - reinterpret_cast<uint8_t*>(left));
    std::memset(at, 0, page_size - length);
    left->length = static_cast<uint16_t>(length);
    // The marker's prefix goes, the first node's new one comes in, and the page's total is added,
    // in which that node counted 0. With a marker prefix of 3, a new prefix of 2 and a page total
    // of 40, left gains 39.
    left->prefix_total += static_cast<int32_t>(prefix) - lost_prefix + page->prefix_total;
    left->right_sibling = page->right_sibling;
}

// Merges the page into its left sibling when that can be done safely ->
// the fill of the parent page the pointer left (NF_ABOVE_THRESHOLD when
// nothing was merged).
Removal merge_page(EngineContext* context, const IndexInsertion* insertion, int32_t page_number, int32_t parent,
                   int parent_level) {
    const uint32_t page_size = context->database->page_size;
    int32_t left_number = 0;
    {
        PageWindow window;
        PageGuard guard(context, &window);
        // A first look under a read lock, to learn the left sibling's number. The page is let go
        // at the end of this block so that the locks can be taken from the parent down; what was
        // read here is checked again under the write locks.
        const IndexTreePage* page = BTX_fetch_tree_page(context, &window, page_number, kPcacheLevelRead,
                                                        insertion->relation->id, insertion->description->id,
                                                        parent_level - 1);
        if ((page->page.page_flags & kBtreeDontMerge) || !page->left_sibling)
            return {};
        left_number = static_cast<int32_t>(page->left_sibling);
    }
    PageWindow parent_window;
    PageGuard parent_guard(context, &parent_window);
    // The parent number comes from the descent and nothing was held since. The pointer may have
    // moved to a right sibling by now, which find_pointer follows.
    if (!fetch_for_merge(context, &parent_window, parent, insertion, parent_level))
        return {};
    const PointerPlace pointer = find_pointer(context, &parent_window, insertion, page_number);
    // A pointer that is first on its page has none in front of it here, so the left sibling is not
    // reached from this parent page.
    if (!pointer.node || pointer.first)
        return {};

    PageWindow left_window;
    PageGuard left_guard(context, &left_window);
    if (!fetch_for_merge(context, &left_window, left_number, insertion, parent_level - 1))
        return {};
    ChainWalk walk;
    // The left sibling may have split since the first look, so the walk goes right until a page
    // links to ours. Running out of pages, or meeting one of another index or level, gives the
    // merge up.
    while (tree(left_window.page)->right_sibling != static_cast<uint32_t>(page_number)) {
        walk.step(left_window.page_number);
        const auto next = static_cast<int32_t>(tree(left_window.page)->right_sibling);
        PCACHE_release_page(context, &left_window);
        if (!fetch_for_merge(context, &left_window, next, insertion, parent_level - 1))
            return {};
    }
    PageWindow page_window;
    PageGuard page_guard(context, &page_window);
    if (!fetch_for_merge(context, &page_window, page_number, insertion, parent_level - 1))
        return {};
    IndexTreePage* page = tree(page_window.page);
    // Tested again because entries may have come in meanwhile. With pages of 8192 bytes, a length
    // of 2047 still merges and 2048 does not.
    if (page->length >= page_size / 4 || (page->page.page_flags & kBtreeDontMerge))
        return {};
    PageWindow right_window;
    PageGuard right_guard(context, &right_window);
    // Without a right sibling right_window stays empty, which the write ordering below tests by
    // its buffer.
    if (page->right_sibling) {
        if (!fetch_for_merge(context, &right_window, static_cast<int32_t>(page->right_sibling), insertion,
                             parent_level - 1) ||
            tree(right_window.page)->left_sibling != static_cast<uint32_t>(page_number))
            return {};
    }

    IndexTreePage* left = tree(left_window.page);
    uint8_t last_key[kBtreeKeyBuffer];
    uint16_t last_length = 0;
    last_entry(left, last_key, &last_length);
    const IndexNodeHeader* first = BTX_first_node(page);
    size_t prefix = 0;
    // Has to find the same prefix as append_page does, or the length tested here would not be the
    // length written there.
    while (prefix < last_length && prefix < first->length && last_key[prefix] == BTX_node_bytes(first)[prefix])
        ++prefix;
    const IndexNodeHeader* marker = BTX_last_node(left);
    // The marker of left and the header of page fall away, and the shared prefix is saved. With
    // 4096-byte pages the limit is 3840: left 3000, marker 8 and 900 bytes of nodes give 3880 with
    // a prefix of 12 (no merge) and 3832 with a prefix of 60 (merge).
    const int64_t merged_length = int64_t{left->length} - BTX_node_size(marker) + (page->length - kBtreeNodes) -
                                  static_cast<int64_t>(prefix);
    // The last exit before pages are changed; from the next step on the merge is carried through.
    if (merged_length > static_cast<int64_t>(page_size - kMergeReserve))
        return {};

    // The pointer leaves the parent first: a crash after it still finds the
    // page through its left sibling's link.
    const NodeFill parent_fill = BTX_delete_node(context, &parent_window, pointer.node);
    // Taken from the window, not from the argument: find_pointer may have moved on to a right
    // sibling of parent.
    const int32_t parent_page = parent_window.page_number;
    parent_guard.release();
    int32_t left_after = parent_page;
    if (right_window.buffer) {
        PCACHE_write_after(context, &right_window, parent_page);
        PCACHE_mark_page(context, &right_window);
        tree(right_window.page)->left_sibling = static_cast<uint32_t>(left_window.page_number);
        left_after = right_window.page_number;
        right_guard.release();
    }
    PCACHE_write_after(context, &left_window, left_after);
    PCACHE_mark_page(context, &left_window);
    // Sets left's right link past the page as well, the counterpart of the left link changed
    // above. The page must still be held here, since its nodes are copied from it.
    append_page(left, page, last_key, last_length, page_size);
    const int32_t left_page = left_window.page_number;
    left_guard.release();
    page_guard.release(true);
    PGSP_release_page(context, page_number, left_page);

    if (parent_fill == NodeFill::NF_ABOVE_THRESHOLD)
        return {NodeFill::NF_ABOVE_THRESHOLD, parent_page};
    PageWindow again;
    PageGuard again_guard(context, &again);
    // The parent was let go after its pointer was deleted and may have changed since, so its fill
    // is read anew before the level above acts on it.
    if (!fetch_for_merge(context, &again, parent_page, insertion, parent_level))
        return {};
    return {BTX_node_fill(tree(again.page), page_size), parent_page};
}

// Removes the entry below the page held in window (for writing when it is
// a leaf); the window is released.
Removal remove_below(EngineContext* context, PageWindow* window, IndexInsertion* insertion) {
    IndexTreePage* page = tree(window->page);
    if (page->level == 0) {
        const Removal removal = remove_leaf_node(context, window, insertion);
        PCACHE_release_page(context, window);
        return removal;
    }
    // Read before the descent, which hands the window over and leaves page pointing at a page no
    // longer held.
    const int parent_level = page->level;
    // At level 1 the child is a leaf and is fetched for writing at once; branch pages are just
    // read on the way down.
    const int32_t parent = BTX_descend_to_child(context, window, page, insertion, parent_level == 1);
    const Removal child = remove_below(context, window, insertion);
    // The recursion has released its window by now, so merge_page starts with no tree page held
    // and can lock from the parent downwards.
    if (child.fill == NodeFill::NF_ABOVE_THRESHOLD || context->database->ods_major <= kLastOdsWithoutMerge)
        return {};
    // Returns the fill of the parent page, which the caller one level up takes as its child's and
    // may merge in turn.
    return merge_page(context, insertion, child.page, parent, parent_level);
}

// Replaces a root above level 1 that has one child by that child.
void collapse_root(EngineContext* context, IndexInsertion* insertion, int32_t root) {
    PageWindow root_window;
    PageGuard root_guard(context, &root_window);
    // The index root page is held first, and the slot must still name the same root: no lock was
    // held since the removal, and the tree may have a new root.
    if (!BTX_fetch_root(context, &root_window, insertion->relation, kPcacheLevelWrite) ||
        BTX_tree_root(&root_window, insertion->description->id) != root)
        return;
    PageWindow window;
    PageGuard guard(context, &window);
    IndexTreePage* page = BTX_fetch_tree_page(context, &window, root, kPcacheLevelWrite, insertion->relation->id,
                                              insertion->description->id, kBtreeAnyLevel);
    const IndexNodeHeader* first = BTX_first_node(page);
    // The node after the first must be the end-of-level marker. An end-of-page marker there means
    // the level goes on to the right, so one child cannot stand for the whole tree. Testing first
    // for a marker keeps BTX_next_node from stepping past the end.
    if (page->level <= 1 || BTX_end_marker(first) || BTP_node_number(BTX_next_node(page, first)) != kBtreeEndLevel)
        return;
    const int32_t child = BTP_node_number(first);
    PCACHE_mark_page(context, &root_window);
    BTX_root_slot(root_window.page, insertion->description->id)->root = static_cast<uint32_t>(child);
    // The caller's description is kept in step with the slot, so that it does not go on naming the
    // page freed below.
    insertion->description->root = child;
    const int32_t index_root = root_window.page_number;
    root_guard.release();
    guard.release(true);
    PGSP_release_page(context, root, index_root);
}

}  // namespace

NodeFill BTX_delete_node(EngineContext* context, PageWindow* window, IndexNodeHeader* node) {
    IndexTreePage* page = tree(window->page);
    const uint32_t page_size = context->database->page_size;
    IndexNodeHeader* follower = BTX_next_node(page, node);
    // The replacement is put together outside the page because it draws on both old nodes and is
    // written over them.
    uint8_t merged[kBtreeNodeHeader + kBtreeKeyBuffer];
    auto* head = reinterpret_cast<IndexNodeHeader*>(merged);
    std::memcpy(head->number, follower->number, sizeof head->number);
    // The follower may share bytes with the deleted node that the node before does not have.
    // Deleting "abcde" (prefix 2, own "cde") before "abcdx" (prefix 4, own "x") keeps 2 bytes: the
    // result has prefix 2 and own bytes "cdx".
    if (node->prefix < follower->prefix) {
        const uint16_t kept = static_cast<uint16_t>(follower->prefix - node->prefix);
        // A follower cannot share more bytes than the deleted key has, nor may the joined key
        // exceed the maximum. Both are tested before the copy into the fixed buffer and before the
        // page is marked.
        if (kept > node->length || uint32_t{kept} + follower->length + node->prefix > kBtreeMaxKey)
            ERRS_raise_corruption(kBtxCorruption);
        head->prefix = node->prefix;
        head->length = static_cast<uint8_t>(kept + follower->length);
        std::memcpy(merged + kBtreeNodeHeader, BTX_node_bytes(node), kept);
        std::memcpy(merged + kBtreeNodeHeader + kept, BTX_node_bytes(follower), follower->length);
    } else {
        // Here the follower shares no more than the deleted node shared with its own predecessor,
        // so its prefix holds against that predecessor as it stands.
        head->prefix = follower->prefix;
        head->length = follower->length;
        std::memcpy(merged + kBtreeNodeHeader, BTX_node_bytes(follower), follower->length);
    }
    const uint32_t start = BTX_node_offset(page, node);
    const uint32_t old_end = BTX_node_offset(page, follower) + BTX_node_size(follower);
    const uint32_t merged_size = BTX_node_size(head);
    // Read before the nodes are overwritten. Prefixes 2 and 4 counted 6 and the merged node counts
    // 2, so the total loses 4, the larger.
    const int32_t lost_prefix = std::max(node->prefix, follower->prefix);
    PCACHE_mark_page(context, window);
    // The tail closes up over the gap, hence memmove. Its nodes need no change, since the
    // follower's full key is the same as before. With start 100, old end 130 and a merged size of
    // 18 it moves down 12 bytes.
    std::memmove(window->page + start + merged_size, window->page + old_end, page->length - old_end);
    std::memcpy(window->page + start, merged, merged_size);
    const uint32_t length = page->length - (old_end - start - merged_size);
    std::memset(window->page + length, 0, page->length - length);
    page->length = static_cast<uint16_t>(length);
    page->prefix_total -= lost_prefix;
    return BTX_node_fill(page, page_size);
}

void BTX_remove_key(EngineContext* context, PageWindow* root_window, IndexInsertion* insertion) {
    const int32_t root = BTX_tree_root(root_window, insertion->description->id);
    PageWindow window;
    PageGuard guard(context, &window);
    const IndexTreePage* page = BTX_fetch_tree_page(context, &window, root, kPcacheLevelRead, insertion->relation->id,
                                                    insertion->description->id, kBtreeAnyLevel);
    // Let go only once the tree's root page is held, so the root number read from the slot cannot
    // go stale in between.
    PCACHE_release_page(context, root_window);
    // Kept in a variable because page may not be used once the window is released below.
    const bool leaf_root = page->level == 0;
    if (leaf_root) {
        // The level is known only after a fetch for reading, so a root that is a leaf is released
        // and fetched again for writing, as remove_leaf_node needs it.
        PCACHE_release_page(context, &window);
        BTX_fetch_tree_page(context, &window, root, kPcacheLevelWrite, insertion->relation->id,
                            insertion->description->id, 0);
    }
    const Removal removal = remove_below(context, &window, insertion);
    // The fill has to be about the root page itself; a merge may also report a right sibling of
    // it. This is just a hint, as collapse_root checks everything again under its own locks.
    if (!leaf_root && removal.fill == NodeFill::NF_SINGLE && removal.page == root)
        collapse_root(context, insertion, root);
}

}  // namespace Kolvane
