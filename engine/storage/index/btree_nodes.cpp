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

// Compares a node whose prefix is at or below the bytes the previous node
// shares with key: its full key is key's first prefix bytes and its own.
inline NodeOrder compare_node(const IndexNodeHeader* node, const IndexKey* key, bool descending, bool retrieval) {
    const uint8_t* bytes = BTX_node_bytes(node);
    uint32_t at = node->prefix;
    uint32_t own = 0;
    while (at < key->length && own < node->length && key->data[at] == bytes[own]) {
        ++at;
        ++own;
    }
    const auto matched = static_cast<uint16_t>(at);
    if (at < key->length && own < node->length)
        return {bytes[own] < key->data[at], matched};
    if (at == key->length && own == node->length)
        return {false, matched};
    if (at == key->length)  // the node goes on behind the whole key
        return {descending && !retrieval, matched};
    return {!descending, matched};  // the node's key is a proper prefix of key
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

// The walk shared by the searches: node by node from the first, each node
// held to the page's length once as it is stepped onto.  A node whose prefix
// is above the bytes the previous node shares with the key repeats the byte
// in which that node differed from it, and so is judged without reading its
// bytes.  With an expand buffer every node's bytes go into it at the node's
// prefix.  empty_first_below: an empty first key stands below every key (the
// first key of a level above the leaves).
template <bool kExpand>
WalkEnd walk_page(const IndexTreePage* page, const IndexKey* key, uint8_t* expand, bool descending, bool retrieval,
                  bool empty_first_below) {
    const auto* base = reinterpret_cast<const uint8_t*>(page);
    const uint32_t end = page->length;
    uint32_t offset = kBtreeNodes;
    const IndexNodeHeader* previous = nullptr;
    uint32_t key_length = 0;  // full key of the node before
    uint16_t matched = 0;
    bool below = true;
    for (;;) {
        const auto* node = reinterpret_cast<const IndexNodeHeader*>(base + offset);
        if (!BTX_node_inside(node, offset, end) || node->prefix > key_length)
            BTX_raise_damaged_node();
        if constexpr (kExpand) {
            const uint8_t* bytes = BTX_node_bytes(node);
            uint8_t* to = expand + node->prefix;
            for (uint32_t n = 0; n < node->length; ++n)
                to[n] = bytes[n];
        }
        key_length = uint32_t{node->prefix} + node->length;
        const uint16_t previous_matched = matched;
        const bool compared = node->prefix <= matched;
        if (compared) {
            const NodeOrder order = compare_node(node, key, descending, retrieval);
            below = order.below;
            matched = order.matched;
        }
        if (!previous && empty_first_below && node->length == 0) {
            below = true;
            matched = 0;
        }
        const int32_t number = BTP_node_number(node);
        if (!below || number == kBtreeEndLevel || number == kBtreeEndPage)
            return {node, previous, matched, previous_matched, below, compared};
        previous = node;
        offset += kBtreeNodeHeader + node->length;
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
                                            bool retrieval) {
    const IndexNodeHeader* first = BTX_first_node(page);
    if (BTP_node_number(first) == kBtreeEndLevel)
        ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
    if (BTP_node_number(first) == kBtreeEndPage)
        return nullptr;  // nothing to descend through here
    // The first node stands for the page whatever its key: an empty one
    // (leftmost page) is below every key, a real one below the page's keys.
    const WalkEnd stop = walk_page<false>(page, key, nullptr, descending, retrieval, true);
    if (stop.node == first)
        return first;  // not below the key, and not a marker
    if (BTP_node_number(stop.node) == kBtreeEndPage && stop.below)
        return nullptr;
    return stop.previous;
}

const IndexNodeHeader* BTX_find_leaf_node(const IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer,
                                          uint16_t* matched, bool descending, bool retrieval) {
    const WalkEnd stop = expand_buffer ? walk_page<true>(page, key, expand_buffer, descending, retrieval, false)
                                       : walk_page<false>(page, key, nullptr, descending, retrieval, false);
    *matched = stop.matched;
    if (stop.below && BTP_node_number(stop.node) == kBtreeEndPage)
        return nullptr;
    return stop.node;
}

IndexNodeHeader* BTX_find_leaf_node(IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer, uint16_t* matched,
                                    bool descending, bool retrieval) {
    return const_cast<IndexNodeHeader*>(BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), key, expand_buffer,
                                                           matched, descending, retrieval));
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
