// btree_nodes.h: walking the prefix-compressed nodes of one B-tree page:
// stepping from node to node, expanding a node's key, and the two searches
// every descent makes (the branch to go down through, the leaf position).
#pragma once

// The page and node layout is in pages/btree_page_format.h.  Every routine
// here reads a node only after holding it to the page: its header and its
// key bytes lie before the page's length, its prefix is not above the
// previous node's key and prefix + length is at most kBtreeMaxKey; a node
// list that ends without an end marker is damage too.  A damaged page
// raises corruption kBtxCorruption (204, db_corrupt) and nothing is read
// outside the page.  The page's length itself was held to the page size when
// the page was read from disk (PAGE_check_image), and every change here keeps
// it so.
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

// Raises corruption 204 unless node's header and key bytes lie within the
// page's length and its prefix + length is at most kBtreeMaxKey.
void BTX_check_node(const IndexTreePage* page, const IndexNodeHeader* node);

// The page's first node, checked.
IndexNodeHeader* BTX_first_node(IndexTreePage* page);
const IndexNodeHeader* BTX_first_node(const IndexTreePage* page);

// The node after node, checked; raises corruption 204 when node is an end
// marker (nothing follows it) or the next node does not lie within the page.
IndexNodeHeader* BTX_next_node(IndexTreePage* page, IndexNodeHeader* node);
const IndexNodeHeader* BTX_next_node(const IndexTreePage* page, const IndexNodeHeader* node);

// Writes node's key bytes into buffer (kBtreeKeyBuffer bytes) at its prefix,
// so that buffer, which held the previous node's key of key_length bytes,
// holds node's full key -> its length.  Raises corruption 204 when the
// prefix is above key_length.
uint16_t BTX_expand_node(const IndexNodeHeader* node, uint8_t* buffer, uint16_t key_length);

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
// Bugcheck 206 when the first node is the end of the level.
const IndexNodeHeader* BTX_find_branch_node(const IndexTreePage* page, const IndexKey* key, bool descending,
                                            bool retrieval = false);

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
const IndexNodeHeader* BTX_find_leaf_node(const IndexTreePage* page, const IndexKey* key, uint8_t* expand_buffer,
                                          uint16_t* matched, bool descending, bool retrieval);

}  // namespace Kolvane
