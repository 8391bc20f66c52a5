// btree_retrieval.cpp: bound keys and the descent to the first leaf of a
// scan, the range evaluation into a bitmap, and the leaf scan that compares
// nodes with the upper key by the prefix shortcut.
#include "engine/storage/index/btree_retrieval.h"

#include <cstring>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/btree_page_aid.h"
#include "engine/storage/index/btree_pages.h"
#include "engine/storage/index/record_keys.h"

namespace Kolvane {

namespace {

IndexTreePage* tree_of(uint8_t* page) { return reinterpret_cast<IndexTreePage*>(page); }

// The child a backward descent takes on the rightmost page of a level: the
// last node before the end marker.
int32_t last_child(const IndexTreePage* page) {
    const IndexNodeHeader* node = BTX_first_node(page);
    if (BTX_end_marker(node))
        ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
    for (const IndexNodeHeader* next = BTX_next_node(page, node); !BTX_end_marker(next);
         next = BTX_next_node(page, next))
        node = next;
    return BTP_node_number(node);
}

// Whether the lower and the upper bound are made of the very same value
// expressions (an equality): both keys are then one.
bool same_bounds(const IndexRetrieval& retrieval) {
    if (!retrieval.upper_count || retrieval.upper_count != retrieval.lower_count)
        return false;
    const TreeNode* const* upper = retrieval.values + retrieval.description.segment_count;
    for (uint16_t n = 0; n < retrieval.lower_count; ++n)
        if (retrieval.values[n] != upper[n])
            return false;
    return true;
}

// Builds the bound keys into lower and upper -> true when the two are one
// key (a given key, or the same value expressions), which is then built
// into upper alone: lower is left as it is.
bool build_bounds(EngineContext* context, const IndexRetrieval& retrieval, IndexKey* lower, IndexKey* upper) {
    lower->length = 0;
    upper->length = 0;
    if (retrieval.given_key) {
        BTX_copy_key(*retrieval.given_key, upper);
        return true;
    }
    const bool partial = retrieval.flags & IRF_STARTING;
    const IndexDescription& description = retrieval.description;
    if (same_bounds(retrieval)) {
        BTX_key_from_values(context, retrieval.upper_count, retrieval.values + description.segment_count, description,
                            upper, partial);
        return true;
    }
    if (retrieval.upper_count)
        BTX_key_from_values(context, retrieval.upper_count, retrieval.values + description.segment_count, description,
                            upper, partial);
    if (retrieval.lower_count)
        BTX_key_from_values(context, retrieval.lower_count, retrieval.values, description, lower, partial);
    return false;
}

// Sets every entry's number from node to the end of the level.
void take_to_end(EngineContext* context, PageGuard* guard, IndexTreePage* page, const IndexNodeHeader* node,
                 NumberBitmap** bitmap) {
    for (;;) {
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndLevel)
            return;
        if (number == kBtreeEndPage) {
            page = BTX_guard_right_sibling(guard, page);
            node = BTX_first_node(page);
            continue;
        }
        BITMAP_add(context, bitmap, number);
        node = BTX_next_node(page, node);
    }
}

// Keeps page, just arrived at in window, as the next of the path.  A path
// longer than the hint holds is not kept.
void keep_on_path(IndexProbeHint* path, const PageWindow& window) {
    if (!path)
        return;
    if (path->depth == kBtxProbePath) {
        path->database = nullptr;
        return;
    }
    path->pages[path->depth] = window.page_number;
    path->sequences[path->depth] = PCACHE_page_sequence(&window);
    ++path->depth;
}

// The descent of BTX_find_leaf_page with its bounds built; path, when
// given, gets the pages it went through (the database stays unset, so an
// unfinished descent leaves no hint).
IndexTreePage* descend(EngineContext* context, const IndexRetrieval& retrieval, PageWindow* window,
                       IndexDescription* description, const IndexKey* lower, const IndexKey* upper, bool backwards,
                       IndexProbeHint* path) {
    if (path) {
        path->database = nullptr;
        path->depth = 0;
    }
    PageGuard guard(context, window);
    if (!BTX_fetch_root(context, window, retrieval.relation) ||
        !BTX_slot_description(window->page, description, retrieval.index_id)) {
        guard.release();
        ERRS_raise_message(kBtxIndexMissing);
    }
    keep_on_path(path, *window);
    auto* page = tree_of(guard.handoff(description->root, kPcacheLevelRead, PT_INDEX_TREE));
    keep_on_path(path, *window);
    const bool descending = description->flags & IDXF_DESCENDING;
    const IndexKey* key = nullptr;
    if (!backwards && retrieval.has_lower())
        key = lower;
    if (backwards && retrieval.has_upper())
        key = upper;
    while (page->level > 0) {
        int32_t child;
        if (key) {
            const IndexNodeHeader* node = BTX_find_branch_node(page, key, descending, true, BTX_page_aid(window));
            if (!node) {
                page = BTX_guard_right_sibling(&guard, page);
                keep_on_path(path, *window);
                continue;
            }
            child = BTP_node_number(node);
        } else if (backwards) {
            if (page->right_sibling) {
                page = BTX_guard_right_sibling(&guard, page);
                keep_on_path(path, *window);
                continue;
            }
            child = last_child(page);
        } else {
            child = BTP_node_number(BTX_first_node(page));
            if (child == kBtreeEndLevel)
                ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
        }
        if (child <= 0)
            ERRS_raise_corruption(kBtxCorruption);
        page = tree_of(guard.handoff(child, kPcacheLevelRead, PT_INDEX_TREE));
        keep_on_path(path, *window);
    }
    guard.hand_over();
    return page;
}

// The leaf hint names, fetched for reading into window, with the first node
// not below lower on it in *node, when the hint holds (IndexProbeHint) and
// that node is on the leaf; else null with nothing held.
IndexTreePage* hinted_leaf(EngineContext* context, const IndexRetrieval& retrieval, const IndexProbeHint& hint,
                           PageWindow* window, const IndexKey& lower, const IndexNodeHeader** node,
                           uint16_t* matched) {
    if (hint.database != context->database || hint.depth < 2 || !retrieval.relation ||
        retrieval.relation->index_root != hint.pages[0])
        return nullptr;
    // Only when the leaf's first entry is below the key (entries equal to
    // it, duplicates, may begin on a page to the left) and the answer is on
    // the leaf (a key beyond it takes a descent, which keeps the path to
    // the leaf it lands on).  A key above the node the last search found is
    // above the leaf's first key as well, which is not above that node's.
    uint16_t found_matched = 0;
    const bool from_found = hint.found_offset && BTX_key_below(hint.found_key, hint.found_length, &lower,
                                                               hint.descending, true, &found_matched);
    // Without the end key, only a search from that node: it meets the
    // end-of-page marker soon when the key lies beyond the leaf (a join's
    // next key mostly lies right after it).
    if (!from_found &&
        (!hint.end_known || !BTX_key_below(hint.first_key, hint.first_length, &lower, hint.descending, true)))
        return nullptr;
    if (hint.end_known && !hint.last_leaf &&
        BTX_key_below(hint.end_key, hint.end_length, &lower, hint.descending, true))
        return nullptr;
    const uint32_t leaf = hint.depth - 1u;
    for (uint32_t n = 0; n < leaf; ++n)
        if (!PCACHE_page_unchanged(context, hint.pages[n], hint.sequences[n]))
            return nullptr;
    // No wait for the latch: the engine is not left, so the pages above are
    // still as just looked at.
    auto* page = tree_of(
        PCACHE_fetch_unchanged(context, window, hint.pages[leaf], hint.sequences[leaf], PT_INDEX_TREE, nullptr));
    if (!page)
        return nullptr;
    if (page->level == 0 && page->relation_id == retrieval.relation->id && page->index_id == retrieval.index_id) {
        // The page is the one the keys were taken from: this only confirms it.
        const IndexNodeHeader* first = BTX_first_node(page);
        if (!BTX_end_marker(first)) {
            if (from_found) {
                const auto* found = reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) +
                                                                             hint.found_offset);
                *node = BTX_find_leaf_node_from(page, found, hint.found_length, found_matched, &lower,
                                                hint.descending, matched);
            } else {
                *node = BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), &lower, nullptr, matched,
                                           hint.descending, true, BTX_page_aid(window));
            }
            if (*node && *node != first)
                return page;
        }
    }
    PCACHE_release_page(context, window);
    return nullptr;
}

// Completes the hint a descent's path was kept in, with the keys of the leaf
// it landed on; aid is the leaf's search aid or null.  Without one the end
// key, which would take a walk of the whole page, is left unknown.
void keep_leaf(EngineContext* context, const IndexTreePage* page, const BtreePageAid* aid, bool descending,
               IndexProbeHint* hint) {
    hint->database = nullptr;
    hint->found_offset = 0;
    const IndexNodeHeader* first = BTX_first_node(page);
    if (BTX_end_marker(first) || hint->depth < 2)
        return;
    hint->first_length = BTX_expand_node(first, hint->first_key, 0);
    hint->end_known = aid != nullptr;
    hint->last_leaf = aid && page->right_sibling == 0 && BTP_node_number(BTX_last_node(page)) == kBtreeEndLevel;
    hint->end_length = aid && !hint->last_leaf ? BTX_end_key(page, aid, hint->end_key) : 0;
    hint->descending = descending;
    hint->database = context->database;
}

// Keeps node, the answer of the search for key on the hint's leaf (held in
// window), as the place the next search may start from: its full key is
// key's first prefix bytes and its own (a node the search compared shares
// its prefix with the key).  An end marker is not kept.
void keep_found(const PageWindow& window, const IndexTreePage* page, const IndexNodeHeader* node, const IndexKey& key,
                IndexProbeHint* hint) {
    hint->found_offset = 0;
    if (!hint->database || window.page_number != hint->pages[hint->depth - 1u] || BTX_end_marker(node) ||
        node->prefix > key.length)
        return;
    std::memcpy(hint->found_key, key.data, node->prefix);
    std::memcpy(hint->found_key + node->prefix, BTX_node_bytes(node), node->length);
    hint->found_length = static_cast<uint16_t>(node->prefix + node->length);
    hint->found_offset = static_cast<uint16_t>(BTX_node_offset(page, node));
}

// Where a scan from the first node not below the lower key begins: the
// bytes the upper key shares with the lower (all of them when the two are
// one).
uint16_t upper_shares(const IndexRetrieval& retrieval, const IndexKey& lower, const IndexKey& upper) {
    if (&lower == &upper)
        return upper.length;
    if (!retrieval.has_upper())
        return 0;
    return static_cast<uint16_t>(BTX_common_prefix(upper, lower.data, lower.length));
}

// The node a lower key's search answered (sharing matched bytes with it)
// when the scan begins there: an equality's answer that is its key itself,
// as the search compared it, is in the range, and its number is set here;
// -> the node the scan goes on from.
const IndexNodeHeader* take_equal_answer(EngineContext* context, const IndexRetrieval& retrieval,
                                         const IndexTreePage* page, const IndexNodeHeader* node, uint16_t matched,
                                         const IndexKey& lower, const IndexKey& upper, NumberBitmap** bitmap) {
    if (&lower != &upper || (retrieval.flags & kIrfScanFlags) != IRF_EQUALITY || matched != upper.length ||
        BTX_end_marker(node) || uint32_t{node->prefix} + node->length != upper.length)
        return node;
    BITMAP_add(context, bitmap, BTP_node_number(node));
    return BTX_next_node(page, node);
}

// Takes the retrieval's range from node on page, held in window, on: every
// entry up to the upper key, or to the end of the level without one;
// matched as BTX_scan_leaf takes it.  The page is released at the end; a
// range that goes on to the right takes a guard for the walk there.
void take_range(EngineContext* context, const IndexRetrieval& retrieval, PageWindow* window, IndexTreePage* page,
                const IndexNodeHeader* node, uint16_t matched, IndexKey* upper, NumberBitmap** bitmap) {
    const uint16_t flags = retrieval.flags & kIrfScanFlags;
    if (retrieval.has_upper() && !BTX_scan_leaf(context, page, node, bitmap, matched, upper, flags)) {
        PCACHE_release_page(context, window);  // the usual end: on the leaf it began on
        return;
    }
    PageGuard guard(context, window);
    if (!retrieval.has_upper()) {
        take_to_end(context, &guard, page, node, bitmap);
    } else {
        do {
            page = BTX_guard_right_sibling(&guard, page);
        } while (BTX_scan_leaf(context, page, BTX_first_node(page), bitmap, 0, upper, flags));
    }
    guard.release();
}

}  // namespace

IndexTreePage* BTX_find_leaf_page(EngineContext* context, const IndexRetrieval& retrieval, PageWindow* window,
                                  IndexDescription* description, IndexKey* lower, IndexKey* upper, bool backwards) {
    if (build_bounds(context, retrieval, lower, upper))
        BTX_copy_key(*upper, lower);
    return descend(context, retrieval, window, description, lower, upper, backwards, nullptr);
}

void BTX_evaluate_range(EngineContext* context, const IndexRetrieval& retrieval, NumberBitmap** bitmap,
                        IndexProbeHint* hint) {
    BITMAP_clear_all(bitmap);
    IndexKey lower_bytes, upper;
    // One key for both bounds is read as both (the scan's padding of the
    // upper key comes after the last read of the lower one).
    const IndexKey& lower = build_bounds(context, retrieval, &lower_bytes, &upper) ? upper : lower_bytes;
    PageWindow window;
    if (hint && retrieval.has_lower()) {
        // The leaf of the hint is held without a guard, which costs more
        // than the rest of a probe; an error gives it back as a guard
        // would when leaving its scope.
        try {
            const IndexNodeHeader* node = nullptr;
            uint16_t matched = 0;
            if (IndexTreePage* page = hinted_leaf(context, retrieval, *hint, &window, lower, &node, &matched)) {
                keep_found(window, page, node, lower, hint);
                node = take_equal_answer(context, retrieval, page, node, matched, lower, upper, bitmap);
                take_range(context, retrieval, &window, page, node, upper_shares(retrieval, lower, upper), &upper,
                           bitmap);
                return;
            }
        } catch (...) {
            PageGuard unwinding(context, &window);
            throw;
        }
    }
    PageGuard guard(context, &window);
    IndexDescription description;
    IndexTreePage* page = descend(context, retrieval, &window, &description, &lower, &upper, false, hint);
    const bool descending = description.flags & IDXF_DESCENDING;
    if (!retrieval.has_lower()) {
        take_range(context, retrieval, &window, page, BTX_first_node(page), 0, &upper, bitmap);
        return;
    }
    // Asked for once: a second ask of the same image builds it.
    const BtreePageAid* aid = BTX_page_aid(&window);
    if (hint)
        keep_leaf(context, page, aid, descending, hint);
    uint16_t matched = 0;
    const IndexNodeHeader* node = BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), &lower, nullptr,
                                                     &matched, descending, true, aid);
    if (hint && node)
        keep_found(window, page, node, lower, hint);
    while (!node) {
        page = BTX_guard_right_sibling(&guard, page);
        node = BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), &lower, nullptr, &matched, descending,
                                  true, BTX_page_aid(&window));
    }
    take_range(context, retrieval, &window, page, node, upper_shares(retrieval, lower, upper), &upper, bitmap);
}

bool BTX_scan_leaf(EngineContext* context, const IndexTreePage* page, const IndexNodeHeader* node,
                   NumberBitmap** bitmap, uint16_t matched, IndexKey* upper, uint16_t flags) {
    const uint32_t length = upper->length;
    uint32_t pad = 0;
    if ((flags & IRF_PARTIAL) && (flags & IRF_EQUALITY) && !(flags & (IRF_STARTING | IRF_DESCENDING))) {
        // Up to the end of the key's last group of a marker and 4 bytes.
        pad = 4 - (length + 4) % 5;
        std::memset(upper->data + length, 0, pad);
    }
    const uint32_t end = length + pad;
    const bool not_only_equality = flags & (IRF_PARTIAL | IRF_STARTING | IRF_DESCENDING);
    uint32_t reached = matched;  // where the last comparison was decided
    for (;; node = BTX_next_node(page, node)) {
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndLevel)
            return false;
        if (number == kBtreeEndPage)
            return true;
        // A node whose prefix is above the bytes the previous one was decided
        // by shares them all, and so stands where the previous one stood.
        if (node->prefix <= reached) {
            const uint8_t* bytes = BTX_node_bytes(node);
            uint32_t at = node->prefix;
            for (uint32_t own = 0; own < node->length; ++own, ++at) {
                if (at >= end) {
                    if (!not_only_equality)
                        return false;
                    break;
                }
                const uint8_t key_byte = upper->data[at];
                const uint8_t node_byte = bytes[own];
                if (at <= length) {  // the real key bytes and the first pad byte
                    if (key_byte < node_byte)
                        return false;
                    if (key_byte > node_byte)
                        break;
                } else if (key_byte == node_byte) {
                    break;
                }
            }
            reached = at;
        }
        if ((flags & IRF_STARTING) || pad == 0 || reached > length)
            BITMAP_add(context, bitmap, number);
    }
}

}  // namespace Kolvane
