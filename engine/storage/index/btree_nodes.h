// btree_nodes.h: walking the prefix-compressed nodes of one B-tree page:
// stepping from node to node, expanding a node's key, and the searches every
// descent makes (the branch to go down through, the leaf position, the place
// of a new node).
#pragma once

// The page and node layout is in pages/btree_page_format.h.  Every routine
// here reads a node only after holding it to the page: its header and its
// key bytes lie before the page's length, its prefix is not above the
// previous node's key and prefix + length is at most kBtreeMaxKey; a node
// list that ends without an end marker is damage too.  A damaged page
// raises corruption kBtxCorruption (204, db_corrupt) and nothing is read
// outside the page.  The page's length itself was held to the page size when
// the page was read from disk (PAGE_check_image), and every change here keeps
// it so.  Each node is held to the page once, when a walk steps onto it
// (the steps are inline and cheap: a search visits hundreds of nodes a
// page), never again for the steps that follow from it.
//
// Order of keys (index_key.h, BTX_compare_keys): byte by byte, unsigned; a
// proper prefix sorts first, in a descending index last.  In retrieval mode
// (the start of a scan, not an insertion) a node of a descending index whose
// key begins with the whole search key counts as not below it.
//
// The searches compare with the prefix shortcut: the bytes the previous
// node shares with the search key (matched) decide a node whose prefix is
// above them without reading its bytes (it sorts where the previous node
// did); only a node whose prefix is at or below them is compared, from its
// prefix on.

#include <cstddef>
#include <cstdint>

#include "engine/storage/index/index_key.h"
#include "engine/storage/pages/btree_page_format.h"

namespace Kolvane {

// A page's search aid (made and kept by btree_page_aid.h): every
// kBtxAidSpacing-th node after the first, up to the last before the end
// marker, its place and full key, in page order.
inline constexpr uint32_t kBtxAidSpacing = 8;  // nodes from one sample to the next

struct BtreePageAidSample {
    uint32_t key_at;     // of its full key in the aid's key bytes
    uint16_t offset;     // of the node in the page
    uint8_t key_length;  // of its full key
};

struct BtreePageAid {
    uint32_t sequence;  // PageBuffer::sequence of the image
    int32_t page_number;
    int32_t prefix_total;
    uint16_t length;  // IndexTreePage::length
    uint16_t count;   // samples; 0 for a stub (searched once) or a page too short to need one
    bool built;       // samples were taken (a stub is not built)
    const BtreePageAidSample* samples() const { return reinterpret_cast<const BtreePageAidSample*>(this + 1); }
    const uint8_t* keys() const { return reinterpret_cast<const uint8_t*>(samples() + count); }
};

// Room of a buffer nodes are expanded into.
inline constexpr size_t kBtreeKeyBuffer = kBtreeMaxKey + 1;

// Bugcheck number of a search on a page above the leaves whose first node is
// the end of the level.
inline constexpr int kBtxBranchEndOfLevel = 206;

inline uint8_t* BTX_node_bytes(IndexNodeHeader* node) { return reinterpret_cast<uint8_t*>(node) + kBtreeNodeHeader; }
inline const uint8_t* BTX_node_bytes(const IndexNodeHeader* node) {
    return reinterpret_cast<const uint8_t*>(node) + kBtreeNodeHeader;
}
inline uint32_t BTX_node_size(const IndexNodeHeader* node) { return kBtreeNodeHeader + uint32_t{node->length}; }
inline bool BTX_end_marker(const IndexNodeHeader* node) {
    const int32_t number = BTP_node_number(node);
    return number == kBtreeEndLevel || number == kBtreeEndPage;
}
inline void BTX_set_node_number(IndexNodeHeader* node, int32_t number) { BTX_put_long(number, node->number); }

// Offset of node from the page start.
inline uint32_t BTX_node_offset(const IndexTreePage* page, const IndexNodeHeader* node) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(node) - reinterpret_cast<const uint8_t*>(page));
}

// Raises corruption 204: a node list that does not hold to the page.
[[noreturn]] void BTX_raise_damaged_node();

// Whether the node at offset lies within a page of length bytes, its header
// and key bytes, with a full key of at most kBtreeMaxKey bytes.  Nothing is
// read beyond the node's header before the header is known to be inside.
inline bool BTX_node_inside(const IndexNodeHeader* node, uint32_t offset, uint32_t length) {
    return offset + kBtreeNodeHeader <= length && offset + kBtreeNodeHeader + node->length <= length &&
           uint32_t{node->prefix} + node->length <= kBtreeMaxKey;
}

// Raises corruption 204 unless node's header and key bytes lie within the
// page's length and its prefix + length is at most kBtreeMaxKey.
void BTX_check_node(const IndexTreePage* page, const IndexNodeHeader* node);

// The page's first node, checked.
inline const IndexNodeHeader* BTX_first_node(const IndexTreePage* page) {
    const auto* node = reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) + kBtreeNodes);
    if (!BTX_node_inside(node, kBtreeNodes, page->length))
        BTX_raise_damaged_node();
    return node;
}
inline IndexNodeHeader* BTX_first_node(IndexTreePage* page) {
    return const_cast<IndexNodeHeader*>(BTX_first_node(static_cast<const IndexTreePage*>(page)));
}

// The node after node, checked; raises corruption 204 when node is an end
// marker (nothing follows it) or the next node does not lie within the page.
// node itself is one these steps (or BTX_check_node) passed, on the same
// page: the walk checks each node once, when it steps onto it.
inline const IndexNodeHeader* BTX_next_node(const IndexTreePage* page, const IndexNodeHeader* node) {
    if (BTX_end_marker(node))
        BTX_raise_damaged_node();
    const uint32_t offset = BTX_node_offset(page, node) + BTX_node_size(node);
    const auto* next = reinterpret_cast<const IndexNodeHeader*>(reinterpret_cast<const uint8_t*>(page) + offset);
    if (!BTX_node_inside(next, offset, page->length))
        BTX_raise_damaged_node();
    return next;
}
inline IndexNodeHeader* BTX_next_node(IndexTreePage* page, IndexNodeHeader* node) {
    return const_cast<IndexNodeHeader*>(
        BTX_next_node(static_cast<const IndexTreePage*>(page), static_cast<const IndexNodeHeader*>(node)));
}

// The length of node's full key after a key of key_length bytes, checked
// as BTX_expand_node checks it, without writing the key.
inline uint16_t BTX_node_key_length(const IndexNodeHeader* node, uint16_t key_length) {
    if (node->prefix > key_length || uint32_t{node->prefix} + node->length > kBtreeMaxKey)
        BTX_raise_damaged_node();
    return static_cast<uint16_t>(node->prefix + node->length);
}

// Writes node's key bytes into buffer (kBtreeKeyBuffer bytes) at its prefix,
// so that buffer, which held the previous node's key of key_length bytes,
// holds node's full key -> its length.  Raises corruption 204 when the
// prefix is above key_length.
inline uint16_t BTX_expand_node(const IndexNodeHeader* node, uint8_t* buffer, uint16_t key_length) {
    BTX_node_key_length(node, key_length);
    const uint8_t* bytes = BTX_node_bytes(node);
    uint8_t* to = buffer + node->prefix;
    for (uint32_t n = 0; n < node->length; ++n)  // a few bytes: no library call
        to[n] = bytes[n];
    return static_cast<uint16_t>(node->prefix + node->length);
}

// Expands every node from the first up to and including node into buffer
// -> the length of node's full key.
uint16_t BTX_expand_to(const IndexTreePage* page, const IndexNodeHeader* node, uint8_t* buffer);

// The last node of a page: its end marker.
const IndexNodeHeader* BTX_last_node(const IndexTreePage* page);
IndexNodeHeader* BTX_last_node(IndexTreePage* page);

// On a page above the leaves, the node to descend through: the last node
// whose key is below key, the first node when none is (the first node of a
// level's leftmost page has an empty key and stands below every key).  Null
// when key is above the key of the page's end-of-page marker (or the page
// holds no node before it): the search goes on at the right sibling.
// Bugcheck 206 when the first node is the end of the level.  aid: the
// page's search aid (btree_page_aid.h) or null; the answer is the same.
const IndexNodeHeader* BTX_find_branch_node(const IndexTreePage* page, const IndexKey* key, bool descending,
                                            bool retrieval = false, const BtreePageAid* aid = nullptr);

// On a leaf, the first node whose key is not below key; null when key is
// above every node of the page, the end-of-page marker included: the search
// goes on at the right sibling.  An end marker is returned as such: the end
// of the level, or an end-of-page marker whose key (the right sibling's
// first key) is not below key.  With an expand buffer (kBtreeKeyBuffer
// bytes) every node's bytes are written into it at the node's prefix, so it
// holds the full key of the node returned.  *matched gets the number of key
// bytes that node shares with key.
IndexNodeHeader* BTX_find_leaf_node(IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer, uint16_t* matched,
                                    bool descending, bool retrieval);

// The search of BTX_find_leaf_node in retrieval order, begun at start
// instead of at the first node: start is a node of page other than its end
// marker, whose full key of start_length bytes is below key and shares
// start_matched bytes with it (as BTX_key_below found them).  -> the node
// and *matched the search from the first node gives.  A start whose length
// is not its node's is damage (corruption 204).
const IndexNodeHeader* BTX_find_leaf_node_from(const IndexTreePage* page, const IndexNodeHeader* start,
                                               uint16_t start_length, uint16_t start_matched, const IndexKey* key,
                                               bool descending, uint16_t* matched);

// Whether a full key of length bytes stands below key in the order the
// searches use (retrieval: as a scan's start, see above); matched, when
// given, gets the number of bytes the two share.
bool BTX_key_below(const uint8_t* bytes, uint32_t length, const IndexKey* key, bool descending, bool retrieval,
                   uint16_t* matched = nullptr);

// The full key of page's end marker, expanded into buffer (kBtreeKeyBuffer
// bytes) -> its length.  aid: the page's search aid or null; with one the
// walk starts at its last sample instead of the first node.
uint16_t BTX_end_key(const IndexTreePage* page, const BtreePageAid* aid, uint8_t* buffer);

// Where a new key goes on a page (insertion order): the first node not
// below key, or the end marker the walk stopped at, with its full key
// expanded into buffer (kBtreeKeyBuffer bytes).  above_levels: the page is
// above the leaves, where an empty first key stands below every key.
struct NodePosition {
    const IndexNodeHeader* node;
    bool below;                 // node is an end marker below key
    bool equal;                 // node's full key is key
    uint16_t key_length;        // node's full key
    uint16_t matched;           // bytes node shares with key
    uint16_t previous_matched;  // bytes the node before it shares with key (0 for the first)
};
NodePosition BTX_find_position(const IndexTreePage* page, const IndexKey* key, uint8_t* buffer, bool descending,
                               bool above_levels);
// aid: as for BTX_find_branch_node, used without an expand buffer only.
const IndexNodeHeader* BTX_find_leaf_node(const IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer,
                                          uint16_t* matched, bool descending, bool retrieval,
                                          const BtreePageAid* aid = nullptr);

}  // namespace Kolvane
