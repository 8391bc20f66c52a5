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

void build_bounds(EngineContext* context, const IndexRetrieval& retrieval, IndexKey* lower, IndexKey* upper) {
    lower->length = 0;
    upper->length = 0;
    if (retrieval.given_key) {
        BTX_copy_key(*retrieval.given_key, lower);
        BTX_copy_key(*retrieval.given_key, upper);
        return;
    }
    const bool partial = retrieval.flags & IRF_STARTING;
    const IndexDescription& description = retrieval.description;
    if (retrieval.upper_count)
        BTX_key_from_values(context, retrieval.upper_count, retrieval.values + description.segment_count, description,
                            upper, partial);
    if (retrieval.lower_count)
        BTX_key_from_values(context, retrieval.lower_count, retrieval.values, description, lower, partial);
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

}  // namespace

IndexTreePage* BTX_find_leaf_page(EngineContext* context, const IndexRetrieval& retrieval, PageWindow* window,
                                  IndexDescription* description, IndexKey* lower, IndexKey* upper, bool backwards) {
    build_bounds(context, retrieval, lower, upper);
    PageGuard guard(context, window);
    if (!BTX_fetch_root(context, window, retrieval.relation) ||
        !BTX_slot_description(window->page, description, retrieval.index_id)) {
        guard.release();
        ERRS_raise_message(kBtxIndexMissing);
    }
    auto* page = tree_of(guard.handoff(description->root, kPcacheLevelRead, PT_INDEX_TREE));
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
                continue;
            }
            child = BTP_node_number(node);
        } else if (backwards) {
            if (page->right_sibling) {
                page = BTX_guard_right_sibling(&guard, page);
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
    }
    guard.hand_over();
    return page;
}

void BTX_evaluate_range(EngineContext* context, const IndexRetrieval& retrieval, NumberBitmap** bitmap) {
    BITMAP_clear_all(bitmap);
    IndexKey lower, upper;
    IndexDescription description;
    PageWindow window;
    PageGuard guard(context, &window);
    IndexTreePage* page = BTX_find_leaf_page(context, retrieval, &window, &description, &lower, &upper, false);
    const bool descending = description.flags & IDXF_DESCENDING;

    const IndexNodeHeader* node = nullptr;
    uint16_t matched = 0;
    if (retrieval.has_lower()) {
        while (!(node = BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), &lower, nullptr, &matched,
                                           descending, true, BTX_page_aid(&window))))
            page = BTX_guard_right_sibling(&guard, page);
        matched = 0;
        if (retrieval.has_upper())
            matched = static_cast<uint16_t>(BTX_common_prefix(upper, lower.data, lower.length));
    } else {
        node = BTX_first_node(page);
    }

    if (!retrieval.has_upper()) {
        take_to_end(context, &guard, page, node, bitmap);
    } else {
        const uint16_t flags = retrieval.flags & kIrfScanFlags;
        while (BTX_scan_leaf(context, page, node, bitmap, matched, &upper, flags)) {
            page = BTX_guard_right_sibling(&guard, page);
            node = BTX_first_node(page);
            matched = 0;
        }
    }
    guard.release();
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
