// sort_maps.h: the SortMap of a sort record source (the layout of the
// records it sorts: keys, null flags, carried field values, record numbers)
// and the building of a sort source over a stream list.
#pragma once

// Sort record layout (offsets from the record's start):
//   1. keys in key order, each on a multiple of 4: a null-indicator byte at
//      the key's offset, the value at offset + 4 with the key's length;
//      rounded up to 4 after the last key, which gives the key length in
//      32-bit words;
//   2. one null-flag byte for every item that is not a key, in item order
//      (a key's null flag is its indicator byte);
//   3. the carried field values, each on its type's alignment, in the
//      reverse of the order they were found (streams in list order, field
//      ids ascending);
//   4. on a multiple of 4: a 32-bit record number per stream of the list
//      (field id kSortItemRecordNumber), a 32-bit word per stream of the list
//      (kSortItemStreamWord, filled by the sort stream), then a record
//      number per extra stream (relation streams inside unions or nested
//      selections) not already listed;
//   5. a 2-byte save slot per varying or NUL-terminated key, in key order.
// A record longer than 65535 bytes is refused with `sort_rec_size_err`.
//
// Key descriptions, two per key: the null indicator (text, length 1,
// descending when the key puts nulls first) and the value.  A merge's maps
// carry kSortMapMergeKeys: a record whose key has a set null indicator never
// joins with another; their text keys are padded with blanks (never with
// zero bytes), as the comparison of values pads the shorter text.

#include <cstdint>
#include <vector>

#include "engine/data/sort/sort_keys.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/stream_block.h"

namespace Kolvane {

struct OptimizerWork;

inline constexpr int16_t kSortMapType = 25;
inline constexpr uint32_t kSortRecordLimit = 65535;
// Engine message for a carried field its stream's format does not have.
inline constexpr int kSortFieldMissingMessage = 157;

// Field ids of items that are not fields.
inline constexpr int16_t kSortItemRecordNumber = -1;
inline constexpr int16_t kSortItemStreamWord = -2;

// SortMap flags.
inline constexpr uint16_t kSortMapProject = 0x1;    // equal keys delivered once
inline constexpr uint16_t kSortMapMergeKeys = 0x2;  // keys of a merge: a null key joins nothing

struct SortMapItem {
    ValueDescriptor descriptor;  // address: the value's offset in the sort record
    uint16_t flag_offset = 0;    // of its null-flag byte
    uint16_t stream = 0;
    int16_t field_id = 0;        // a field of the stream, or kSortItem*
    TreeNode* node = nullptr;    // key items: the key expression
};

struct SortMap {
    uint16_t key_count = 0;   // key descriptions: 2 per key
    uint16_t item_count = 0;
    uint16_t length = 0;      // of the sort record
    uint16_t key_length = 0;  // of the key part, in 32-bit words
    SortKeyDescription* keys = nullptr;  // in the same block, after the items
    uint16_t flags = 0;       // kSortMap*
    SortMapItem* items = nullptr;        // in the same block
};

// Builds the map of a sort over sort (a node_sort) for the streams of
// streams, with the record numbers of extra_streams, in the compilation's
// pool.  project: equal keys are delivered once.
SortMap* OPTZ_make_sort_map(OptimizerWork* work, const std::vector<uint8_t>& streams,
                            const std::vector<uint8_t>& extra_streams, TreeNode* sort, bool project);

// A sort source over source with the map above.
StreamBlock* OPTZ_make_sort(OptimizerWork* work, const std::vector<uint8_t>& streams,
                            const std::vector<uint8_t>& extra_streams, StreamBlock* source, TreeNode* sort,
                            bool project);

// The sort key type of a data type (0 for those that are not sorted
// converted).
SortKeyType OPTZ_sort_key_type(uint8_t dtype);

}  // namespace Kolvane
