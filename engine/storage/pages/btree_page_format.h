// btree_page_format.h: the B-tree page (IndexTreePage) as it lies on disk:
// the page fields, the prefix-compressed nodes after them, and the two
// numbers that end a page's node list.
#pragma once

// IndexTreePage (type PT_INDEX_TREE 7; little-endian):
//   offset  size  field
//     0     16    PageHeader; flags kBtreeDontMerge 0x01 (split, the parent
//                 does not know the new sibling yet), kBtreeDescending 0x08
//    16      4    right sibling on the same level, 0 = none
//    20      4    left sibling on the same level, 0 = none
//    24      4    prefix total: the sum of the prefix bytes of all nodes
//    28      2    relation id
//    30      2    length: offset of the first byte after the last node
//    32      1    index id (the slot in the relation's index root page)
//    33      1    level: 0 = leaf, the root has the highest level
//    34     ...   nodes, packed without gaps or alignment
//
// Node (IndexNodeHeader, then its key bytes):
//   offset  size  field
//     0      1    prefix: leading key bytes shared with the previous node's key
//     1      1    length: key bytes stored in the node
//     2      4    number, little-endian, read byte by byte (nodes are not
//                 aligned): a record number on a leaf, the child page above
//     6   length  the key bytes after the prefix
//
// Invariants: a node's full key is the first prefix bytes of the previous
// node's full key and then its own bytes, at most kBtreeMaxKey bytes; the
// first node has prefix 0; the node list ends with exactly one marker node,
// kBtreeEndLevel on the last page of a level (no right sibling) or
// kBtreeEndPage on a page with a right sibling (its key is the first key of
// that sibling), and the marker's last byte is the page's length; the
// prefix total is the sum of the prefixes; the level is below
// kBtreeLevelLimit.  PAGE_check_image (page_checks.h) holds a page read from
// disk to all of these before any node is read.

#include <cstddef>
#include <cstdint>

#include "engine/storage/pages/page_header.h"

namespace Kolvane {

inline constexpr uint8_t kBtreeDontMerge = 0x01;
inline constexpr uint8_t kBtreeDescending = 0x08;

inline constexpr uint16_t kBtreeNodes = 34;      // the first node starts here
inline constexpr uint16_t kBtreeNodeHeader = 6;  // prefix, length, number
inline constexpr uint16_t kBtreeMaxKey = 255;    // the longest stored key

// The numbers of the marker nodes that end a page's node list.
inline constexpr int32_t kBtreeEndLevel = -1;  // last node of the last page of a level
inline constexpr int32_t kBtreeEndPage = -2;   // last node of a page with a right sibling

// Trees never grow this deep: each level above the leaves holds at least two
// children per page, so 2^31 pages need fewer levels.
inline constexpr uint8_t kBtreeLevelLimit = 32;

#pragma pack(push, 1)
struct IndexTreePage {
    PageHeader page;
    uint32_t right_sibling;
    uint32_t left_sibling;
    int32_t prefix_total;
    uint16_t relation_id;
    uint16_t length;
    uint8_t index_id;
    uint8_t level;
};

struct IndexNodeHeader {
    uint8_t prefix;
    uint8_t length;
    uint8_t number[4];
};
#pragma pack(pop)

static_assert(sizeof(IndexTreePage) == kBtreeNodes);
static_assert(offsetof(IndexTreePage, right_sibling) == 16 && offsetof(IndexTreePage, left_sibling) == 20 &&
              offsetof(IndexTreePage, prefix_total) == 24 && offsetof(IndexTreePage, relation_id) == 28 &&
              offsetof(IndexTreePage, length) == 30 && offsetof(IndexTreePage, index_id) == 32 &&
              offsetof(IndexTreePage, level) == 33);
static_assert(sizeof(IndexNodeHeader) == kBtreeNodeHeader);
static_assert(offsetof(IndexNodeHeader, length) == 1 && offsetof(IndexNodeHeader, number) == 2);

// The number of a node, read byte by byte.
inline int32_t BTP_node_number(const IndexNodeHeader* node) {
    return static_cast<int32_t>(uint32_t{node->number[0]} | uint32_t{node->number[1]} << 8 |
                                uint32_t{node->number[2]} << 16 | uint32_t{node->number[3]} << 24);
}

}  // namespace Kolvane
