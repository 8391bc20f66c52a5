// btree_load.h: building a whole index tree bottom-up from a finished sort
// of (key, record number) records, and the layout of those sort records.
#pragma once

// A bulk-load sort record (kBulkTailLength bytes after the key area):
//   offset        size        field
//   0             key_length  the key bytes, padded: 0x00 in an ascending
//                             index, 0xFF in a descending one
//   key_length    2           key length (the real bytes of the key)
//   key_length+2  2           flags (0; they take part in the order)
//   key_length+4  4           record number
// key_length is a multiple of 4 (BTX_bulk_key_area).  BTX_bulk_sort_keys
// orders such records in tree order: by the padded key, then by the key's
// length (a proper prefix first, in a descending index last: the padding
// makes the shorter key compare equal to the longer one over the key area),
// then by record number from the highest down, so that duplicates come out
// newest first, as inserts in record-number order leave them.
//
// The tree is built level by level as the records come: each leaf is
// filled up to the page size less kBulkFillReserve bytes, a full page gets a
// right sibling that starts with the full page's last node, which stays on
// the full page as its end-of-page marker, and the sibling's first key goes
// to the level above.  The last page of every level ends with the
// end-of-level marker; the root is the last page of the highest level.

#include <cstdint>

#include "engine/data/sort/sorter.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

inline constexpr uint16_t kBulkTailLength = 8;
inline constexpr uint32_t kBulkFillReserve = 12;
inline constexpr int kBulkSortKeys = 3;
// The quantum a load reloads when it gives the engine up.
inline constexpr int16_t kBulkQuantum = 100;
// Bugcheck of a loaded page that came out longer than the page size.
inline constexpr int kBulkPageOverflow = 205;

// The key area of the sort records for keys of at most max_key bytes.
uint16_t BTX_bulk_key_area(uint32_t max_key);

// Fills keys[kBulkSortKeys] for records with a key area of key_length bytes.
void BTX_bulk_sort_keys(uint16_t key_length, bool descending, SortKeyDescription* keys);

// Fills a record (key_length + kBulkTailLength bytes, zeroed) from key.
void BTX_bulk_fill_record(uint8_t* record, uint16_t key_length, const IndexKey& key, int32_t record_number,
                          bool descending);

// Builds the tree of description (its id and flags) for relation from the
// finished sort (every record read) -> the root page; *selectivity gets
// 1 / distinct keys (0 for an empty sort).  All dirty pages are written
// before the return.  A failure (cancel at a reschedule, a full disk)
// frees the pages built so far and raises the error again.  The tree is not
// yet named by the index root page: BTX_create_tree does that.
int32_t BTX_bulk_load(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
                      uint16_t key_length, SortHandle* sort, float* selectivity);

}  // namespace Kolvane
