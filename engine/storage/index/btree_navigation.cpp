// btree_navigation.cpp: the navigational scan: opening it at the first
// leaf of the bounds, stepping node by node, keeping and re-finding its
// place across fetches, and checking each entry against the record version
// the reader sees.
#include "engine/storage/index/btree_navigation.h"

#include <algorithm>
#include <cstring>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_pages.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

namespace {

IndexTreePage* tree_of(uint8_t* page) { return reinterpret_cast<IndexTreePage*>(page); }

// Where the scan goes on: the node to examine next, on the page the guard
// holds; crossed when it is the first node of a page reached by moving right.
struct Place {
    IndexTreePage* page;
    const IndexNodeHeader* node;
    bool crossed;
};

// Takes the saved position again.  An unchanged page gives the saved node,
// stepped past unless NAVF_REFRESH; a changed one is walked (right across
// its end-of-page markers) to the first node not below the saved key, or
// past it when that node is the saved record's own.  The state's key is
// left holding the full key of the node before the place (the saved key
// when the place is the first node of a page).
Place reposition(PageGuard* guard, NavigationState* state) {
    guard->window()->page_number = state->page;
    IndexTreePage* page = tree_of(guard->fetch(kPcacheLevelRead, PT_INDEX_TREE));
    if (PCACHE_page_sequence(guard->window()) == state->sequence) {
        if (state->node_offset < kBtreeNodes || state->node_offset >= page->length)
            ERRS_raise_corruption(kBtxCorruption);
        const auto* node = reinterpret_cast<const IndexNodeHeader*>(guard->page() + state->node_offset);
        BTX_check_node(page, node);
        if (state->flags & NAVF_REFRESH)
            return {page, node, true};  // its own bytes hold its key: expanding it again is harmless
        return {page, BTX_next_node(page, node), false};
    }
    const bool descending = state->description.flags & IDXF_DESCENDING;
    uint8_t key[kBtreeKeyBuffer];
    uint8_t before[kBtreeKeyBuffer];
    uint16_t length = 0;
    bool first = true;
    for (const IndexNodeHeader* node = BTX_first_node(page);;) {
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndPage) {
            page = BTX_guard_right_sibling(guard, page);
            node = BTX_first_node(page);
            length = 0;
            first = true;
            continue;
        }
        if (number == kBtreeEndLevel)
            return {page, node, first};
        std::memcpy(before, key, length);
        const uint16_t before_length = length;
        length = BTX_expand_node(node, key, length);
        const int order = BTX_compare_keys(key, length, state->key, state->key_length, descending);
        if (order == 0 && number == state->record_number && !(state->flags & NAVF_REFRESH)) {
            std::memcpy(state->key, key, length);
            state->key_length = length;
            return {page, BTX_next_node(page, node), false};
        }
        if (order >= 0) {
            if (!first) {
                std::memcpy(state->key, before, before_length);
                state->key_length = before_length;
            }
            return {page, node, first};
        }
        first = false;
        node = BTX_next_node(page, node);
    }
}

// Opens the scan at the first leaf of the bounds.
Place open_scan(EngineContext* context, const NavigationStream& stream, NavigationState* state, PageGuard* guard) {
    state->flags |= NAVF_AT_START | NAVF_KEY_CHANGED;
    state->page = 0;
    const IndexRetrieval& retrieval = *stream.retrieval;
    IndexTreePage* page = BTX_find_leaf_page(context, retrieval, guard->window(), &state->description, &state->lower,
                                             &state->upper, false);
    state->key_length = 0;
    if (!retrieval.has_lower())
        return {page, BTX_first_node(page), false};
    const bool descending = state->description.flags & IDXF_DESCENDING;
    for (;;) {
        uint16_t matched = 0;
        const IndexNodeHeader* node = BTX_find_leaf_node(page, &state->lower, state->key, &matched, descending, true);
        if (node && BTP_node_number(node) != kBtreeEndPage) {
            state->key_length = static_cast<uint16_t>(node->prefix + node->length);
            return {page, node, false};
        }
        page = BTX_guard_right_sibling(guard, page);
    }
}

// Fetches the version of record number the stream's transaction sees and
// checks that its key is the node's (an entry of another version is
// passed over).
bool take_record(EngineContext* context, const NavigationStream& stream, NavigationState* state, RecordAccess* access,
                 int32_t number) {
    state->flags &= ~(NAVF_AT_START | NAVF_AT_END);
    access->number = number;
    if (!REC_get(context, access, 0, stream.transaction, stream.pool))
        return false;
    IndexKey key;
    const IndexResult result = BTX_key_from_record(context, access->record, access->relation, state->description, &key);
    if (result == IndexResult::conversion_error)
        ERRS_rethrow();
    if (result != IndexResult::ok || key.length != state->key_length ||
        std::memcmp(key.data, state->key, key.length) != 0)
        return false;
    BITMAP_add(context, &state->returned, number);
    return true;
}

// Whether a node (before its key is expanded) starts a new key value.
bool key_changes(const IndexNodeHeader* node, const NavigationState& state, bool crossed) {
    if (!crossed)
        return node->length > 0;
    return node->length != state.key_length || std::memcmp(BTX_node_bytes(node), state.key, node->length) != 0;
}

bool skipped(const NavigationStream& stream, const NavigationState& state, int32_t number) {
    if (state.flags & NAVF_REFRESH)
        return false;
    if (stream.condition && (!state.condition_bitmap || !BITMAP_contains(state.condition_bitmap, number)))
        return true;
    if (BITMAP_contains(state.returned, number))
        return true;
    return stream.distinct_keys && !(state.flags & NAVF_KEY_CHANGED);
}

}  // namespace

bool INAV_fetch(EngineContext* context, const NavigationStream& stream, NavigationState* state, RecordAccess* access,
                NavigationDirection direction) {
    // The direction of the walk is chosen here: only forward steps exist
    // (a backward step needs the page's nodes expanded with their lengths).
    if (direction != NavigationDirection::forward)
        ERRS_raise_text("backward navigation through an index is not supported");
    if (state->flags & NAVF_FIRST) {
        state->flags &= ~(NAVF_FIRST | NAVF_AT_END | NAVF_AT_START);
        state->page = 0;
    }
    if (state->flags & NAVF_BACKWARD) {
        BITMAP_clear_all(&state->returned);
        state->flags &= ~NAVF_BACKWARD;
    }
    if (state->flags & NAVF_AT_END)
        return false;

    PageWindow window;
    PageGuard guard(context, &window);
    Place place = state->page && !(state->flags & NAVF_AT_START) ? reposition(&guard, state)
                                                                 : open_scan(context, stream, state, &guard);
    state->open_count = stream.open_count;
    const IndexRetrieval& retrieval = *stream.retrieval;
    const uint16_t bound_flags = retrieval.flags & (IRF_PARTIAL | IRF_STARTING | IRF_DESCENDING);

    for (;;) {
        const IndexNodeHeader* node = place.node;
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndLevel) {
            state->flags |= NAVF_AT_END;
            guard.release();
            return false;
        }
        if (number == kBtreeEndPage) {
            place.page = BTX_guard_right_sibling(&guard, place.page);
            place = {place.page, BTX_first_node(place.page), true};
            continue;
        }
        if (stream.distinct_keys && key_changes(node, *state, place.crossed))
            state->flags |= NAVF_KEY_CHANGED;
        state->key_length = BTX_expand_node(node, state->key, state->key_length);
        if (retrieval.has_upper() &&
            INAV_compare_keys(state->description, state->key, state->key_length, state->upper, bound_flags) > 0) {
            state->flags |= NAVF_AT_END;
            guard.release();
            return false;
        }
        if (skipped(stream, *state, number)) {
            place = {place.page, BTX_next_node(place.page, node), false};
            continue;
        }
        state->page = window.page_number;
        state->node_offset = static_cast<uint16_t>(BTX_node_offset(place.page, node));
        state->record_number = number;
        state->sequence = PCACHE_page_sequence(&window);
        guard.release();
        state->flags &= ~NAVF_REFRESH;
        if (take_record(context, stream, state, access, number)) {
            state->flags &= ~NAVF_KEY_CHANGED;
            return true;
        }
        place = reposition(&guard, state);
    }
}

void INAV_reset(EngineContext* context, const NavigationStream& stream, NavigationState* state) {
    BITMAP_clear_all(&state->returned);
    if (stream.condition)
        BTX_record_bitmap(context, stream.condition, &state->condition_bitmap);
}

void INAV_release(NavigationState* state) {
    BITMAP_free(state->returned);
    state->returned = nullptr;
    BITMAP_free(state->condition_bitmap);
    state->condition_bitmap = nullptr;
}

int INAV_compare_keys(const IndexDescription& description, const uint8_t* key, uint16_t length, const IndexKey& bound,
                      uint16_t flags) {
    const uint16_t shorter = std::min(length, bound.length);
    if (const int order = std::memcmp(key, bound.data, shorter))
        return order < 0 ? -1 : 1;
    if (length == bound.length)
        return 0;
    const bool descending = flags & IRF_DESCENDING;
    // Markers and fill bytes are complemented with the rest of a descending key.
    const uint8_t flip = descending ? 0xFF : 0x00;
    if (bound.length < length && (flags & (IRF_PARTIAL | IRF_STARTING))) {
        const uint16_t segments = description.segment_count;
        const bool grouped = segments > 1 && bound.length > 0;
        const size_t group = grouped ? (bound.length - 1u) / 5 * 5 : 0;
        const uint8_t marker = grouped ? static_cast<uint8_t>(key[group] ^ flip) : 0;
        const int position = grouped ? segments - marker : 0;
        if ((flags & IRF_STARTING) && position >= 0 && position < segments) {
            const uint16_t key_type = description.segments[position].key_type;
            if (key_type == KT_STRING || key_type == KT_BYTES || key_type == KT_METADATA || key_type >= 64)
                return 0;
        }
        if (grouped) {
            if (bound.length % 5 == 0) {
                if ((key[bound.length] ^ flip) != marker)
                    return 0;
            } else {
                const size_t group_end = std::min<size_t>(group + 5, length);
                bool filled = true;
                for (size_t i = bound.length; i < group_end; ++i)
                    filled &= key[i] == flip;
                if (filled)
                    return 0;
            }
        }
    }
    const int order = length < bound.length ? -1 : 1;
    return descending ? -order : order;
}

}  // namespace Kolvane
