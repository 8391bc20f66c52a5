// btree_nodes.cpp: checked steps over a B-tree page's nodes, key expansion
// and the branch and leaf searches with the prefix shortcut.
#include "engine/storage/index/btree_nodes.h"

#include <cstring>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

namespace {

[[noreturn]] void raise_damaged_page() { ERRS_raise_corruption(kBtxCorruption); }

const uint8_t* page_bytes(const IndexTreePage* page) { return reinterpret_cast<const uint8_t*>(page); }

// Where a node stands against the search key, and the bytes it shares with it.
struct NodeOrder {
    bool below;
    uint16_t matched;
};

// Compares a node whose prefix is at or below the bytes the previous node
// shares with key: its full key is key's first prefix bytes and its own.
NodeOrder compare_node(const IndexNodeHeader* node, const IndexKey* key, bool descending, bool retrieval) {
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

// The searches' walk: node by node with the shortcut; below tells whether
// the node last visited is below the key.
class OrderedWalk {
public:
    OrderedWalk(const IndexTreePage* page, const IndexKey* key, uint8_t* expand, bool descending, bool retrieval)
        : page_(page), key_(key), expand_(expand), descending_(descending), retrieval_(retrieval) {}

    // Places the walk on node (the first node, or the one after the last
    // visited) and judges it.
    NodeOrder visit(const IndexNodeHeader* node) {
        if (node->prefix > key_length_)
            raise_damaged_page();
        if (expand_)
            BTX_expand_node(node, expand_, key_length_);
        key_length_ = static_cast<uint16_t>(node->prefix + node->length);
        // A prefix beyond the bytes the previous node shared with the key
        // repeats the byte in which that node differed from it.
        const NodeOrder order = node->prefix > matched_ ? NodeOrder{previous_below_, matched_}
                                                        : compare_node(node, key_, descending_, retrieval_);
        matched_ = order.matched;
        previous_below_ = order.below;
        return order;
    }

    const IndexTreePage* page() const { return page_; }
    uint16_t key_length() const { return key_length_; }

private:
    const IndexTreePage* page_;
    const IndexKey* key_;
    uint8_t* expand_;
    bool descending_;
    bool retrieval_;
    uint16_t key_length_ = 0;  // full key of the node last visited
    uint16_t matched_ = 0;
    bool previous_below_ = true;
};

}  // namespace

void BTX_check_node(const IndexTreePage* page, const IndexNodeHeader* node) {
    const uint32_t offset = BTX_node_offset(page, node);
    if (offset < kBtreeNodes || offset + kBtreeNodeHeader > page->length ||
        offset + BTX_node_size(node) > page->length || uint32_t{node->prefix} + node->length > kBtreeMaxKey)
        raise_damaged_page();
}

const IndexNodeHeader* BTX_first_node(const IndexTreePage* page) {
    const auto* node = reinterpret_cast<const IndexNodeHeader*>(page_bytes(page) + kBtreeNodes);
    BTX_check_node(page, node);
    return node;
}

IndexNodeHeader* BTX_first_node(IndexTreePage* page) {
    return const_cast<IndexNodeHeader*>(BTX_first_node(static_cast<const IndexTreePage*>(page)));
}

const IndexNodeHeader* BTX_next_node(const IndexTreePage* page, const IndexNodeHeader* node) {
    BTX_check_node(page, node);
    if (BTX_end_marker(node))
        raise_damaged_page();
    const auto* next =
        reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(node) + BTX_node_size(node));
    BTX_check_node(page, next);
    return next;
}

IndexNodeHeader* BTX_next_node(IndexTreePage* page, IndexNodeHeader* node) {
    return const_cast<IndexNodeHeader*>(
        BTX_next_node(static_cast<const IndexTreePage*>(page), static_cast<const IndexNodeHeader*>(node)));
}

uint16_t BTX_expand_node(const IndexNodeHeader* node, uint8_t* buffer, uint16_t key_length) {
    if (node->prefix > key_length || uint32_t{node->prefix} + node->length > kBtreeMaxKey)
        raise_damaged_page();
    std::memcpy(buffer + node->prefix, BTX_node_bytes(node), node->length);
    return static_cast<uint16_t>(node->prefix + node->length);
}

uint16_t BTX_expand_to(const IndexTreePage* page, const IndexNodeHeader* node, uint8_t* buffer) {
    const IndexNodeHeader* at = BTX_first_node(page);
    uint16_t length = BTX_expand_node(at, buffer, 0);
    while (at != node) {
        at = BTX_next_node(page, at);
        if (BTX_node_offset(page, at) > BTX_node_offset(page, node))
            raise_damaged_page();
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
    OrderedWalk walk(page, key, nullptr, descending, retrieval);
    const IndexNodeHeader* node = BTX_first_node(page);
    if (BTP_node_number(node) == kBtreeEndLevel)
        ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
    if (BTP_node_number(node) == kBtreeEndPage)
        return nullptr;  // nothing to descend through here
    // The first node stands for the page whatever its key: an empty one
    // (leftmost page) is below every key, a real one below the page's keys.
    const IndexNodeHeader* chosen = node;
    if (node->length == 0)
        walk.visit(node);
    else if (!walk.visit(node).below)
        return chosen;
    for (;;) {
        node = BTX_next_node(page, node);
        const NodeOrder order = walk.visit(node);
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndPage)
            return order.below ? nullptr : chosen;
        if (number == kBtreeEndLevel || !order.below)
            return chosen;
        chosen = node;
    }
}

const IndexNodeHeader* BTX_find_leaf_node(const IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer,
                                          uint16_t* matched, bool descending, bool retrieval) {
    OrderedWalk walk(page, key, expand_buffer, descending, retrieval);
    for (const IndexNodeHeader* node = BTX_first_node(page);; node = BTX_next_node(page, node)) {
        const NodeOrder order = walk.visit(node);
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndLevel || !order.below) {
            *matched = order.matched;
            return node;
        }
        if (number == kBtreeEndPage) {
            *matched = order.matched;
            return nullptr;
        }
    }
}

IndexNodeHeader* BTX_find_leaf_node(IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer, uint16_t* matched,
                                    bool descending, bool retrieval) {
    return const_cast<IndexNodeHeader*>(BTX_find_leaf_node(static_cast<const IndexTreePage*>(page), key, expand_buffer,
                                                           matched, descending, retrieval));
}

}  // namespace Kolvane
