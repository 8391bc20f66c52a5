// btree_insert.cpp: the place of a new node, the node edit in a page image,
// page splits in a scratch buffer, the pointer carried up through the
// levels, the new root, and the duplicates of a unique index.
#include "engine/storage/index/btree_insert.h"

#include <cstring>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Room behind the page in the scratch buffer of a split: one node of the
// longest key and the re-prefixed follower's head.
constexpr uint32_t kScratchMargin = 2 * kBtreeKeyBuffer + 2 * kBtreeNodeHeader;

IndexTreePage* tree(uint8_t* page) { return reinterpret_cast<IndexTreePage*>(page); }
IndexNodeHeader* node_at(uint8_t* image, uint32_t offset) { return reinterpret_cast<IndexNodeHeader*>(image + offset); }

// Where a new node goes: in front of the successor at offset.
struct Place {
    uint32_t offset = 0;
    uint16_t prefix = 0;            // bytes the new node shares with the node before it
    uint16_t successor_prefix = 0;  // bytes the successor shares with the new key
    uint16_t successor_length = 0;  // the successor's full key
    int32_t successor_number = 0;
    uint8_t successor_key[kBtreeKeyBuffer];
};

enum class PlaceAnswer { found, go_right };

// Steps over the pointers with the new key's own key, up to the pointer of
// the request's sibling: the new pointer goes in front of it.
PlaceAnswer step_to_sibling(const IndexTreePage* page, const IndexInsertion* insertion, const IndexNodeHeader** node,
                            uint16_t* length, Place* place) {
    const IndexKey* key = insertion->key;
    for (;;) {
        *node = BTX_next_node(page, *node);
        *length = BTX_expand_node(*node, place->successor_key, *length);
        const int32_t number = BTP_node_number(*node);
        const bool equal = BTX_same_key(place->successor_key, *length, key);
        if (!equal || number == kBtreeEndLevel || number == insertion->sibling)
            return PlaceAnswer::found;
        if (number == kBtreeEndPage)
            return PlaceAnswer::go_right;
    }
}

PlaceAnswer find_place(const IndexTreePage* page, const IndexInsertion* insertion, Place* place) {
    const IndexKey* key = insertion->key;
    // The empty first key of a level stands below every key, also in a
    // descending index (where an empty key would otherwise sort last).
    const NodePosition position =
        BTX_find_position(page, key, place->successor_key, BTX_descending(insertion), page->level > 0);
    const IndexNodeHeader* node = position.node;
    uint16_t length = position.key_length;
    uint16_t previous_common = position.previous_matched;
    uint16_t successor_common = position.matched;
    const int32_t number = BTP_node_number(node);
    if (number == kBtreeEndPage && (position.below || position.equal))
        return PlaceAnswer::go_right;
    if (number != kBtreeEndLevel && position.equal && page->level > 0 && number != insertion->sibling) {
        if (step_to_sibling(page, insertion, &node, &length, place) == PlaceAnswer::go_right)
            return PlaceAnswer::go_right;
        previous_common = key->length;
        successor_common = static_cast<uint16_t>(BTX_common_prefix(*key, place->successor_key, length));
    }
    place->offset = BTX_node_offset(page, node);
    place->prefix = place->offset == kBtreeNodes ? 0 : previous_common;
    place->successor_prefix = successor_common;
    place->successor_length = length;
    place->successor_number = BTP_node_number(node);
    return PlaceAnswer::found;
}

uint32_t new_node_size(const Place& place, const IndexKey* key) {
    return kBtreeNodeHeader + key->length - place.prefix;
}

int32_t growth_of(const IndexTreePage* page, const Place& place, const IndexKey* key) {
    const auto* successor =
        reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) + place.offset);
    const int32_t successor_change = int32_t{successor->length} - (place.successor_length - place.successor_prefix);
    return static_cast<int32_t>(new_node_size(place, key)) - successor_change;
}

void write_node(IndexNodeHeader* node, uint16_t prefix, const uint8_t* bytes, uint16_t length, int32_t number) {
    node->prefix = static_cast<uint8_t>(prefix);
    node->length = static_cast<uint8_t>(length);
    BTX_set_node_number(node, number);
    if (length)
        std::memcpy(BTX_node_bytes(node), bytes, length);
}

// Writes the new node in front of the successor in image (which has room for
// the growth) and re-prefixes the successor.
void place_node(uint8_t* image, const Place& place, const IndexKey* key, int32_t number) {
    IndexTreePage* page = tree(image);
    IndexNodeHeader* successor = node_at(image, place.offset);
    const uint16_t old_prefix = successor->prefix;
    const uint32_t tail = place.offset + BTX_node_size(successor);
    const uint32_t tail_length = page->length - tail;
    const uint32_t node_size = new_node_size(place, key);
    const uint16_t successor_own = static_cast<uint16_t>(place.successor_length - place.successor_prefix);
    const uint32_t successor_size = kBtreeNodeHeader + successor_own;
    std::memmove(image + place.offset + node_size + successor_size, image + tail, tail_length);
    write_node(node_at(image, place.offset), place.prefix, key->data + place.prefix,
               static_cast<uint16_t>(key->length - place.prefix), number);
    write_node(node_at(image, place.offset + node_size), place.successor_prefix,
               place.successor_key + place.successor_prefix, successor_own, place.successor_number);
    page->length = static_cast<uint16_t>(place.offset + node_size + successor_size + tail_length);
    page->prefix_total += int32_t{place.prefix} + place.successor_prefix - old_prefix;
}

// The record numbers of the entries behind the new node with its key; the
// page where the run goes on when it reaches the end-of-page marker.
void collect_duplicates(EngineContext* context, uint8_t* image, const Place& place, IndexInsertion* insertion,
                        int32_t* duplicates_right) {
    const IndexTreePage* page = tree(image);
    const IndexKey* key = insertion->key;
    const IndexNodeHeader* node = node_at(image, place.offset);
    for (;;) {
        node = BTX_next_node(page, node);
        if (node->prefix != key->length || node->length != 0)
            return;
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndPage)
            *duplicates_right = static_cast<int32_t>(page->right_sibling);
        if (number == kBtreeEndLevel || number == kBtreeEndPage)
            return;
        BITMAP_add(context, &insertion->duplicates, number);
    }
}

// Follows the run of equal keys over the right siblings.
void collect_right(EngineContext* context, int32_t page_number, IndexInsertion* insertion) {
    PageWindow window;
    PageGuard guard(context, &window);
    const uint16_t relation_id = insertion->relation->id;
    const uint8_t index_id = insertion->description->id;
    IndexTreePage* page =
        BTX_fetch_tree_page(context, &window, page_number, kPcacheLevelRead, relation_id, index_id, 0);
    ChainWalk walk;
    uint8_t buffer[kBtreeKeyBuffer];
    for (;;) {
        walk.step(window.page_number);
        uint16_t length = 0;
        const IndexNodeHeader* node = BTX_first_node(page);
        for (;; node = BTX_next_node(page, node)) {
            length = BTX_expand_node(node, buffer, length);
            if (!BTX_same_key(buffer, length, insertion->key) || BTP_node_number(node) == kBtreeEndLevel)
                return;
            if (BTP_node_number(node) == kBtreeEndPage)
                break;
            BITMAP_add(context, &insertion->duplicates, BTP_node_number(node));
        }
        BTX_count_quantum(context);
        page = BTX_handoff_tree_page(context, &window, static_cast<int32_t>(page->right_sibling), kPcacheLevelRead,
                                     relation_id, index_id, 0);
    }
}

// A node of the scratch image that may become the split node.
struct SplitCandidate {
    uint32_t offset;
    uint32_t end;
    int32_t prefixes;  // prefixes of the nodes up to and including this one
    uint16_t key_length;
};

std::vector<SplitCandidate> split_candidates(uint8_t* image) {
    std::vector<SplitCandidate> candidates;
    IndexTreePage* page = tree(image);
    int32_t prefixes = 0;
    for (IndexNodeHeader* node = BTX_first_node(page); !BTX_end_marker(node); node = BTX_next_node(page, node)) {
        prefixes += node->prefix;
        const uint32_t offset = BTX_node_offset(page, node);
        candidates.push_back(
            {offset, offset + BTX_node_size(node), prefixes, static_cast<uint16_t>(node->prefix + node->length)});
    }
    return candidates;
}

// The split node: the node before the new one when the new one ends the page
// within its size, else the last node that starts before the middle; moved
// on while the new page would not fit and back while the old one would not.
size_t choose_split(uint8_t* image, uint32_t page_size, const Place& place, const IndexKey* key,
                    const std::vector<SplitCandidate>& candidates) {
    const uint32_t node_end = place.offset + new_node_size(place, key);
    const bool before_end = BTX_end_marker(node_at(image, node_end));
    const uint32_t point = before_end && node_end <= page_size && place.offset > kBtreeNodes
                               ? place.offset
                               : (page_size - kBtreeNodes) / 2;
    size_t chosen = 0;
    for (size_t n = 0; n < candidates.size() && candidates[n].offset < point; ++n)
        chosen = n;
    const uint32_t length = tree(image)->length;
    const auto new_length = [&](size_t n) {
        return uint32_t{kBtreeNodes} + kBtreeNodeHeader + candidates[n].key_length + (length - candidates[n].end);
    };
    while (new_length(chosen) > page_size && chosen + 1 < candidates.size())
        ++chosen;
    while (candidates[chosen].end > page_size && chosen > 0)
        --chosen;
    if (chosen == 0 && candidates.size() > 1 && new_length(1) <= page_size && candidates[1].end <= page_size)
        chosen = 1;  // the old page keeps at least one entry
    if (new_length(chosen) > page_size || candidates[chosen].end > page_size)
        ERRS_raise_corruption(kBtxCorruption);
    return chosen;
}

// Splits the page held in window, whose new image (new node placed, longer
// than a page) is in scratch.
void split_page(EngineContext* context, PageWindow* window, uint8_t* scratch, const Place& place,
                IndexInsertion* insertion, PageSplit* split) {
    const uint32_t page_size = context->database->page_size;
    IndexTreePage* image = tree(scratch);
    const std::vector<SplitCandidate> candidates = split_candidates(scratch);
    if (candidates.empty())
        ERRS_raise_corruption(kBtxCorruption);
    const SplitCandidate& chosen = candidates[choose_split(scratch, page_size, place, insertion->key, candidates)];
    IndexNodeHeader* split_node = node_at(scratch, chosen.offset);
    split->key.length = BTX_expand_to(image, split_node, split->key.data);
    split->page = window->page_number;
    split->right_sibling = static_cast<int32_t>(image->right_sibling);
    split->level = image->level;
    const bool above_leaves = image->level > 0;
    const bool new_node_right = place.offset >= chosen.offset;

    PageWindow new_window;
    PageGuard new_guard(context, &new_window);
    IndexTreePage* right = tree(DPG_allocate_page(context, &new_window));
    split->new_page = new_window.page_number;
    right->page.page_type = PT_INDEX_TREE;
    // A page that splits again before the parent took its earlier new page
    // passes its flag on: the new page now stands before that unlisted one.
    right->page.page_flags = static_cast<uint8_t>(image->page.page_flags & (kBtreeDescending | kBtreeDontMerge));
    right->relation_id = image->relation_id;
    right->index_id = image->index_id;
    right->level = image->level;
    right->right_sibling = image->right_sibling;
    right->left_sibling = static_cast<uint32_t>(window->page_number);
    IndexNodeHeader* first = node_at(new_window.page, kBtreeNodes);
    write_node(first, 0, split->key.data, split->key.length, BTP_node_number(split_node));
    const uint32_t rest = image->length - chosen.end;
    const uint32_t first_end = kBtreeNodes + BTX_node_size(first);
    std::memcpy(new_window.page + first_end, scratch + chosen.end, rest);
    right->length = static_cast<uint16_t>(first_end + rest);
    right->prefix_total = image->prefix_total - chosen.prefixes;
    if (above_leaves && new_node_right)
        PCACHE_write_after(context, &new_window, insertion->number);

    // The old page ends with the split node as its end-of-page marker.
    if (above_leaves && !new_node_right)
        PCACHE_write_after(context, window, insertion->number);
    PCACHE_write_after(context, window, new_window.page_number);
    PCACHE_mark_and_write_on_release(context, window);
    BTX_set_node_number(split_node, kBtreeEndPage);
    image->length = static_cast<uint16_t>(chosen.end);
    image->prefix_total = chosen.prefixes;
    image->right_sibling = static_cast<uint32_t>(new_window.page_number);
    image->page.page_flags |= kBtreeDontMerge;
    std::memcpy(window->page + sizeof(PageHeader), scratch + sizeof(PageHeader), chosen.end - sizeof(PageHeader));
    tree(window->page)->page.page_flags = image->page.page_flags;
    std::memset(window->page + chosen.end, 0, page_size - chosen.end);

    if (split->right_sibling) {
        PageWindow sibling;
        PageGuard sibling_guard(context, &sibling);
        IndexTreePage* next = BTX_fetch_tree_page(context, &sibling, split->right_sibling, kPcacheLevelWrite,
                                                  image->relation_id, image->index_id, image->level);
        // After the split page too (which follows the new page): on disk
        // the sibling's left pointer is then at worst still the split page,
        // never the new page while the split page does not lead there yet.
        PCACHE_write_after(context, &sibling, new_window.page_number);
        PCACHE_write_after(context, &sibling, window->page_number);
        PCACHE_mark_page(context, &sibling);
        next->left_sibling = static_cast<uint32_t>(new_window.page_number);
    }
}

// The node of insertion on the page in window, moving right (for writing)
// as long as the page sends it there.
NodeInsert insert_on_level(EngineContext* context, PageWindow* window, IndexInsertion* insertion, PageSplit* split,
                           int32_t* duplicates_right) {
    ChainWalk walk;
    for (;;) {
        const NodeInsert answer = BTX_insert_node(context, window, insertion, split, duplicates_right);
        if (answer != NodeInsert::go_right)
            return answer;
        const IndexTreePage* page = tree(window->page);
        walk.step(window->page_number);
        BTX_handoff_tree_page(context, window, static_cast<int32_t>(page->right_sibling), kPcacheLevelWrite,
                              page->relation_id, page->index_id, page->level);
    }
}

// Clears the do-not-merge flag of the page right before new_page, whose
// pointer the parent level now has: the page that split (page_number), or
// a page split off it later, which took the flag over (walked to from
// page_number; the chain's end: nothing to clear).  The flag leaves the disk only after the parent page
// (holder) that took the pointer; holder 0: no order.
void clear_dont_merge(EngineContext* context, const IndexInsertion* insertion, int32_t page_number, int32_t new_page,
                      int32_t holder) {
    PageWindow window;
    PageGuard guard(context, &window);
    IndexTreePage* page = BTX_fetch_tree_page(context, &window, page_number, kPcacheLevelWrite, insertion->relation->id,
                                              insertion->description->id, kBtreeAnyLevel);
    ChainWalk walk;
    while (page->right_sibling != static_cast<uint32_t>(new_page)) {
        if (!page->right_sibling)
            return;
        walk.step(window.page_number);
        page = BTX_handoff_tree_page(context, &window, static_cast<int32_t>(page->right_sibling), kPcacheLevelWrite,
                                     page->relation_id, page->index_id, page->level);
    }
    if (page->page.page_flags & kBtreeDontMerge) {
        PCACHE_write_after(context, &window, holder);
        PCACHE_mark_page(context, &window);
        page->page.page_flags &= static_cast<uint8_t>(~kBtreeDontMerge);
    }
}

// Makes the page in window (at level, read so far) held for writing.
void hold_for_writing(EngineContext* context, PageWindow* window, const IndexInsertion* insertion, int level) {
    const int32_t page = window->page_number;
    PCACHE_release_page(context, window);
    BTX_fetch_tree_page(context, window, page, kPcacheLevelWrite, insertion->relation->id, insertion->description->id,
                        level);
}

// Adds insertion's node at level below the page held in window (for
// writing when it is at that level); the window is released.  *holder gets
// the page that took the node.  -> true with *split filled when the page of
// the level above the caller split.
bool add_at_level(EngineContext* context, PageWindow* window, IndexInsertion* insertion, int level, PageSplit* split,
                  int32_t* holder) {
    IndexTreePage* page = tree(window->page);
    const uint16_t relation_id = insertion->relation->id;
    const uint8_t index_id = insertion->description->id;
    if (page->level == level) {
        int32_t duplicates_right = 0;
        const NodeInsert answer = insert_on_level(context, window, insertion, split, &duplicates_right);
        *holder = window->page_number;
        PCACHE_release_page(context, window);
        if (duplicates_right)
            collect_right(context, duplicates_right, insertion);
        return answer == NodeInsert::split;
    }
    const int parent_level = page->level;
    const int32_t parent = BTX_descend_to_child(context, window, page, insertion, parent_level - 1 == level);
    PageSplit child;
    if (!add_at_level(context, window, insertion, level, &child, holder))
        return false;
    // The child split: the parent level takes the pointer to the new page.
    IndexInsertion pointer;
    pointer.number = child.new_page;
    pointer.sibling = child.right_sibling;
    pointer.description = insertion->description;
    pointer.relation = insertion->relation;
    pointer.key = &child.key;
    BTX_fetch_tree_page(context, window, parent, kPcacheLevelWrite, relation_id, index_id, parent_level);
    int32_t unused = 0;
    const NodeInsert answer = insert_on_level(context, window, &pointer, split, &unused);
    const int32_t parent_holder = window->page_number;
    PCACHE_release_page(context, window);
    clear_dont_merge(context, insertion, child.page, child.new_page, parent_holder);
    return answer == NodeInsert::split;
}

// A new root above the root that split; root_window holds the index root
// page for writing.
void make_new_root(EngineContext* context, PageWindow* root_window, IndexInsertion* insertion, const PageSplit& split) {
    const uint16_t relation_id = insertion->relation->id;
    const uint8_t index_id = insertion->description->id;
    PageWindow old_root;
    PageGuard old_guard(context, &old_root);
    IndexTreePage* old_page =
        BTX_fetch_tree_page(context, &old_root, split.page, kPcacheLevelWrite, relation_id, index_id, split.level);
    {
        PageWindow sibling;
        PageGuard sibling_guard(context, &sibling);
        BTX_fetch_tree_page(context, &sibling, split.new_page, kPcacheLevelRead, relation_id, index_id, split.level);
    }
    PCACHE_mark_page(context, &old_root);
    old_page->page.page_flags &= static_cast<uint8_t>(~kBtreeDontMerge);

    PageWindow new_root;
    PageGuard new_guard(context, &new_root);
    IndexTreePage* root = tree(DPG_allocate_page(context, &new_root));
    PCACHE_write_after(context, &new_root, split.page);
    root->page.page_type = PT_INDEX_TREE;
    root->page.page_flags = static_cast<uint8_t>(old_page->page.page_flags & kBtreeDescending);
    root->relation_id = relation_id;
    root->index_id = index_id;
    root->level = static_cast<uint8_t>(split.level + 1);
    uint32_t offset = kBtreeNodes;
    const auto append = [&](const uint8_t* bytes, uint16_t length, int32_t number) {
        write_node(node_at(new_root.page, offset), 0, bytes, length, number);
        offset += kBtreeNodeHeader + length;
    };
    append(nullptr, 0, split.page);
    append(split.key.data, split.key.length, split.new_page);
    append(nullptr, 0, kBtreeEndLevel);
    root->length = static_cast<uint16_t>(offset);

    PCACHE_write_after(context, root_window, new_root.page_number);
    PCACHE_mark_page(context, root_window);
    BTX_root_slot(root_window->page, index_id)->root = static_cast<uint32_t>(new_root.page_number);
    insertion->description->root = new_root.page_number;
}

// The root split: a new root, or, when the tree has grown meanwhile, the
// pointer to the new page at the level above the page that split.
void grow_tree(EngineContext* context, IndexInsertion* insertion, PageSplit split) {
    for (;;) {
        PageWindow root_window;
        PageGuard root_guard(context, &root_window);
        if (!BTX_fetch_root(context, &root_window, insertion->relation, kPcacheLevelWrite))
            ERRS_raise_corruption(kBtxCorruption);
        const int32_t root = BTX_tree_root(&root_window, insertion->description->id);
        if (root == split.page) {
            make_new_root(context, &root_window, insertion, split);
            return;
        }
        PageWindow window;
        PageGuard guard(context, &window);
        const IndexTreePage* top = BTX_fetch_tree_page(context, &window, root, kPcacheLevelRead,
                                                       insertion->relation->id, insertion->description->id,
                                                       kBtreeAnyLevel);
        root_guard.release();
        if (top->level <= split.level)
            ERRS_raise_corruption(kBtxCorruption);
        if (top->level == split.level + 1)
            hold_for_writing(context, &window, insertion, split.level + 1);
        IndexInsertion pointer;
        pointer.number = split.new_page;
        pointer.sibling = split.right_sibling;
        pointer.description = insertion->description;
        pointer.relation = insertion->relation;
        pointer.key = &split.key;
        PageSplit next;
        int32_t holder = 0;
        const bool again = add_at_level(context, &window, &pointer, split.level + 1, &next, &holder);
        clear_dont_merge(context, insertion, split.page, split.new_page, holder);
        if (!again)
            return;
        split = next;
    }
}

}  // namespace

NodeInsert BTX_insert_node(EngineContext* context, PageWindow* window, IndexInsertion* insertion, PageSplit* split,
                           int32_t* duplicates_right) {
    IndexTreePage* page = tree(window->page);
    const uint32_t page_size = context->database->page_size;
    const IndexKey* key = insertion->key;
    *duplicates_right = 0;
    if (key->length > kBtreeMaxKey)
        ERRS_post_error(qel_keytoobig, {STATUS_ARG_STRING, STATUS_word("")});
    Place place;
    if (find_place(page, insertion, &place) == PlaceAnswer::go_right)
        return NodeInsert::go_right;
    const int32_t growth = growth_of(page, place, key);
    const bool leaf = page->level == 0;
    const bool unique = leaf && (insertion->description->flags & IDXF_UNIQUE);
    if (page->length + growth <= static_cast<int32_t>(page_size)) {
        if (!leaf)
            PCACHE_write_after(context, window, insertion->number);
        PCACHE_mark_page(context, window);
        place_node(window->page, place, key, insertion->number);
        if (unique)
            collect_duplicates(context, window->page, place, insertion, duplicates_right);
        return NodeInsert::inserted;
    }
    std::vector<uint8_t> scratch(page_size + kScratchMargin, 0);
    std::memcpy(scratch.data(), window->page, page->length);
    place_node(scratch.data(), place, key, insertion->number);
    if (unique)
        collect_duplicates(context, scratch.data(), place, insertion, duplicates_right);
    split_page(context, window, scratch.data(), place, insertion, split);
    return NodeInsert::split;
}

void BTX_insert_split_pointer(EngineContext* context, IndexInsertion* insertion, const PageSplit& split) {
    grow_tree(context, insertion, split);
}

void BTX_insert_key(EngineContext* context, PageWindow* root_window, IndexInsertion* insertion) {
    const int32_t root = BTX_tree_root(root_window, insertion->description->id);
    PageWindow window;
    PageGuard guard(context, &window);
    const IndexTreePage* page = BTX_fetch_tree_page(context, &window, root, kPcacheLevelRead, insertion->relation->id,
                                                    insertion->description->id, kBtreeAnyLevel);
    PCACHE_release_page(context, root_window);
    if (page->level == 0)
        hold_for_writing(context, &window, insertion, 0);
    PageSplit split;
    int32_t holder = 0;
    if (add_at_level(context, &window, insertion, 0, &split, &holder))
        grow_tree(context, insertion, split);
}

}  // namespace Kolvane
