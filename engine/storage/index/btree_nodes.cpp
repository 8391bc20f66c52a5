// btree_nodes.cpp: checked steps over a B-tree page's nodes, key expansion
// and the branch and leaf searches with the prefix shortcut.
#include "engine/storage/index/btree_nodes.h"

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

namespace {

// Where a node stands against the search key, and the bytes it shares with it.
struct NodeOrder {
    bool below;
    uint16_t matched;
};

// Compares a full key whose first prefix bytes are key's with key: own are
// its bytes after them.
inline NodeOrder compare_bytes(const uint8_t* own_bytes, uint32_t prefix, uint32_t own_length, const IndexKey* key,
                               bool descending, bool retrieval) {
    uint32_t at = prefix;
    uint32_t own = 0;
    while (at < key->length && own < own_length && key->data[at] == own_bytes[own]) {
        ++at;
        ++own;
    }
    const auto matched = static_cast<uint16_t>(at);
    if (at < key->length && own < own_length)
        return {own_bytes[own] < key->data[at], matched};
    if (at == key->length && own == own_length)
        return {false, matched};
    if (at == key->length)  // the node goes on behind the whole key
        return {descending && !retrieval, matched};
    return {!descending, matched};  // the node's key is a proper prefix of key
}

// Compares a node whose prefix is at or below the bytes the previous node
// shares with key: its full key is key's first prefix bytes and its own.
inline NodeOrder compare_node(const IndexNodeHeader* node, const IndexKey* key, bool descending, bool retrieval) {
    return compare_bytes(BTX_node_bytes(node), node->prefix, node->length, key, descending, retrieval);
}

// The end of the searches' walk: the first node not below the key, or the
// end marker the walk reached first.
struct WalkEnd {
    const IndexNodeHeader* node;
    const IndexNodeHeader* previous;  // the node before it, null for the first
    uint16_t matched;                 // bytes node shares with the key
    uint16_t previous_matched;        // the same for the node before it
    bool below;
    bool compared;  // node's bytes were compared (else it stands where the one before it did)
};

// Steps onto the node that begins at at: its header and key bytes must lie
// before the page's end, its prefix within the previous node's full key of
// key_length bytes (updated to the node's own), the whole key within
// kBtreeMaxKey.  One branch for all of them, and pointers rather than
// offsets: the walk does this per node, each step waiting on the length
// byte of the one before.
inline const IndexNodeHeader* step_onto(const uint8_t* at, const uint8_t* end, uint32_t* key_length) {
    if (end - at < kBtreeNodeHeader)
        BTX_raise_damaged_node();
    const auto* node = reinterpret_cast<const IndexNodeHeader*>(at);
    const uint32_t prefix = node->prefix;
    const uint32_t full = prefix + node->length;
    if ((end - at < kBtreeNodeHeader + node->length) | (prefix > *key_length) | (full > kBtreeMaxKey))
        BTX_raise_damaged_node();
    *key_length = full;
    return node;
}

inline const uint8_t* after(const IndexNodeHeader* node) {
    return reinterpret_cast<const uint8_t*>(node) + kBtreeNodeHeader + node->length;
}

// kBtreeEndLevel or kBtreeEndPage: the two numbers at the top of the range.
inline bool is_marker(const IndexNodeHeader* node) {
    return static_cast<uint32_t>(BTP_node_number(node)) >= static_cast<uint32_t>(kBtreeEndPage);
}

template <bool kExpand>
inline void expand_into(uint8_t* expand, const IndexNodeHeader* node) {
    if constexpr (kExpand) {
        const uint8_t* bytes = BTX_node_bytes(node);
        uint8_t* to = expand + node->prefix;
        for (uint32_t n = 0; n < node->length; ++n)
            to[n] = bytes[n];
    }
}

// A node known to be below the key, where a walk may begin instead of at
// the first node: its full key's length and the bytes it shares with the key.
struct WalkStart {
    const IndexNodeHeader* node;
    uint32_t key_length;
    uint16_t matched;
};

// The last sample of aid below key, when there is one: node, key_length
// and matched become what the walk from the first node has as it passes
// that node (below the key, sharing matched bytes with it) -> true.
bool start_at_sample(const IndexTreePage* page, const BtreePageAid* aid, const IndexKey* key, bool descending,
                     bool retrieval, const IndexNodeHeader** node, uint32_t* key_length, uint16_t* matched) {
    const BtreePageAidSample* samples = aid->samples();
    uint32_t low = 0;
    uint32_t high = aid->count;
    uint16_t sample_matched = 0;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        const BtreePageAidSample& sample = samples[middle];
        const NodeOrder order =
            compare_bytes(aid->keys() + sample.key_at, 0, sample.key_length, key, descending, retrieval);
        if (order.below) {
            low = middle + 1;
            sample_matched = order.matched;
        } else {
            high = middle;
        }
    }
    if (low == 0)
        return false;
    const BtreePageAidSample& sample = samples[low - 1];
    if (sample.offset + uint32_t{kBtreeNodeHeader} > page->length)
        BTX_raise_damaged_node();
    *node = reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) + sample.offset);
    *key_length = sample.key_length;
    *matched = sample_matched;
    return true;
}

// The walk shared by the searches: node by node from the first, each node
// held to the page's length once as it is stepped onto.  A node whose prefix
// is above the bytes the previous node shares with the key repeats the byte
// in which that node differed from it, and so is judged without reading its
// bytes: the inner loop passes such nodes with the checks of the step and
// the marker test only.  With an expand buffer every node's bytes go into it
// at the node's prefix.  empty_first_below: an empty first key stands below
// every key (the first key of a level above the leaves).  start, when
// given, is where the walk begins (no expand buffer then): as every node
// before it is below the key too, the walk judges the nodes from it on as
// the walk from the first node does.
template <bool kExpand>
[[gnu::always_inline]] inline WalkEnd walk_page(const IndexTreePage* page, const IndexKey* key, uint8_t* expand, bool descending, bool retrieval,
                  bool empty_first_below, const BtreePageAid* aid = nullptr, const WalkStart* start = nullptr) {
    const auto* base = reinterpret_cast<const uint8_t*>(page);
    const uint8_t* end = base + page->length;
    uint32_t key_length = 0;  // full key of the node before
    const IndexNodeHeader* node = nullptr;
    const IndexNodeHeader* previous = nullptr;
    uint16_t matched = 0;
    bool judged = false;  // node is known to be below the key, sharing matched bytes with it
    if (!kExpand && start) {
        node = start->node;
        key_length = start->key_length;
        matched = start->matched;
        judged = true;
    } else {
        node = step_onto(base + kBtreeNodes, end, &key_length);
        expand_into<kExpand>(expand, node);
        if (!kExpand && aid)
            judged = start_at_sample(page, aid, key, descending, retrieval, &node, &key_length, &matched);
    }
    for (;;) {
        if (judged) {
            judged = false;
        } else {
            // node's prefix is at most matched: its bytes decide.
            const uint16_t previous_matched = matched;
            const NodeOrder order = compare_node(node, key, descending, retrieval);
            bool below = order.below;
            matched = order.matched;
            if (!previous && empty_first_below && node->length == 0) {
                below = true;
                matched = 0;
            }
            if (!below || is_marker(node))
                return {node, previous, matched, previous_matched, below, true};
        }
        // Below the key: the nodes that share more than matched bytes with
        // this one stand where it stands.
        for (;;) {
            previous = node;
            node = step_onto(after(node), end, &key_length);
            expand_into<kExpand>(expand, node);
            if (node->prefix <= matched)
                break;
            if (is_marker(node))
                return {node, previous, matched, matched, true, false};
        }
    }
}

}  // namespace

void BTX_raise_damaged_node() { ERRS_raise_corruption(kBtxCorruption); }

void BTX_check_node(const IndexTreePage* page, const IndexNodeHeader* node) {
    const uint32_t offset = BTX_node_offset(page, node);
    if (offset < kBtreeNodes || !BTX_node_inside(node, offset, page->length))
        BTX_raise_damaged_node();
}

uint16_t BTX_expand_to(const IndexTreePage* page, const IndexNodeHeader* node, uint8_t* buffer) {
    const IndexNodeHeader* at = BTX_first_node(page);
    uint16_t length = BTX_expand_node(at, buffer, 0);
    while (at != node) {
        at = BTX_next_node(page, at);
        if (BTX_node_offset(page, at) > BTX_node_offset(page, node))
            BTX_raise_damaged_node();
        length = BTX_expand_node(at, buffer, length);
    }
    return length;
}

const IndexNodeHeader* BTX_last_node(const IndexTreePage* page) {
    const IndexNodeHeader* node = BTX_first_node(page);
    while (!BTX_end_marker(node))
        node = BTX_next_node(page, node);
    return node;
}

IndexNodeHeader* BTX_last_node(IndexTreePage* page) {
    return const_cast<IndexNodeHeader*>(BTX_last_node(static_cast<const IndexTreePage*>(page)));
}

const IndexNodeHeader* BTX_find_branch_node(const IndexTreePage* page, const IndexKey* key, bool descending,
                                            bool retrieval, const BtreePageAid* aid) {
    const IndexNodeHeader* first = BTX_first_node(page);
    if (BTP_node_number(first) == kBtreeEndLevel)
        ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
    if (BTP_node_number(first) == kBtreeEndPage)
        return nullptr;  // nothing to descend through here
    // The first node stands for the page whatever its key: an empty one
    // (leftmost page) is below every key, a real one below the page's keys.
    const WalkEnd stop = walk_page<false>(page, key, nullptr, descending, retrieval, true, aid);
    if (stop.node == first)
        return first;  // not below the key, and not a marker
    if (BTP_node_number(stop.node) == kBtreeEndPage && stop.below)
        return nullptr;
    return stop.previous;
}

const IndexNodeHeader* BTX_find_leaf_node(const IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer,
                                          uint16_t* matched, bool descending, bool retrieval, const BtreePageAid* aid) {
    const WalkEnd stop = expand_buffer ? walk_page<true>(page, key, expand_buffer, descending, retrieval, false)
                                       : walk_page<false>(page, key, nullptr, descending, retrieval, false, aid);
    *matched = stop.matched;
    if (stop.below && BTP_node_number(stop.node) == kBtreeEndPage)
        return nullptr;
    return stop.node;
}

const IndexNodeHeader* BTX_find_leaf_node_from(const IndexTreePage* page, const IndexNodeHeader* start,
                                               uint16_t start_length, uint16_t start_matched, const IndexKey* key,
                                               bool descending, uint16_t* matched) {
    BTX_check_node(page, start);
    if (is_marker(start) || uint32_t{start->prefix} + start->length != start_length || start_matched > key->length)
        BTX_raise_damaged_node();
    const WalkStart from{start, start_length, start_matched};
    const WalkEnd stop = walk_page<false>(page, key, nullptr, descending, true, false, nullptr, &from);
    *matched = stop.matched;
    return stop.below && BTP_node_number(stop.node) == kBtreeEndPage ? nullptr : stop.node;
}

IndexNodeHeader* BTX_find_leaf_node(IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer, uint16_t* matched,
                                    bool descending, bool retrieval) {
    return const_cast<IndexNodeHeader*>(BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), key, expand_buffer,
                                                           matched, descending, retrieval));
}

bool BTX_key_below(const uint8_t* bytes, uint32_t length, const IndexKey* key, bool descending, bool retrieval,
                   uint16_t* matched) {
    const NodeOrder order = compare_bytes(bytes, 0, length, key, descending, retrieval);
    if (matched)
        *matched = order.matched;
    return order.below;
}

uint16_t BTX_end_key(const IndexTreePage* page, const BtreePageAid* aid, uint8_t* buffer) {
    const IndexNodeHeader* node = BTX_first_node(page);
    uint16_t length = 0;
    if (aid && aid->count) {
        const BtreePageAidSample& sample = aid->samples()[aid->count - 1];
        if (sample.offset < kBtreeNodes)
            BTX_raise_damaged_node();
        node = reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) + sample.offset);
        BTX_check_node(page, node);
        for (uint32_t n = 0; n < sample.key_length; ++n)
            buffer[n] = aid->keys()[sample.key_at + n];
        length = sample.key_length;
    } else {
        length = BTX_expand_node(node, buffer, 0);
    }
    while (!BTX_end_marker(node)) {
        node = BTX_next_node(page, node);
        length = BTX_expand_node(node, buffer, length);
    }
    return length;
}

NodePosition BTX_find_position(const IndexTreePage* page, const IndexKey* key, uint8_t* buffer, bool descending,
                               bool above_levels) {
    const WalkEnd stop = walk_page<true>(page, key, buffer, descending, false, above_levels);
    const auto key_length = static_cast<uint16_t>(stop.node->prefix + stop.node->length);
    // Only a node whose bytes were compared can have the key: one judged by
    // the shortcut differs from it where the node before it did.
    const bool equal = stop.compared && !stop.below && stop.matched == key->length && key_length == key->length;
    return {stop.node, stop.below, equal, key_length, stop.matched, stop.previous_matched};
}

}  // namespace Kolvane
