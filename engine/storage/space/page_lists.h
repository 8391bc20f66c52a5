// page_lists.h: where the pages of a database's lists are: the pointer pages
// and index root of each relation, the transaction inventory pages and the
// generator pages, kept as rows of RDB$PAGES and cached in page-number
// vectors.
#pragma once

// RDB$PAGES rows: {RDB$RELATION_ID, RDB$PAGE_TYPE, RDB$PAGE_SEQUENCE,
// RDB$PAGE_NUMBER}.  Types recorded: 3 inventory page (relation 0), 4
// pointer page, 6 index root page, 9 generator page (relation 0).  The first
// pointer page of RDB$PAGES itself is in the header page (offset 20), not in
// a row; its later pointer pages are followed through the next-page links.
// Until the request layer's internal requests exist, the rows are stored and
// read straight through relation 0's data pages under the system
// transaction.
//
// The lists are cached in PageNumberVectors (RelationBlock::pointer_pages,
// DatabaseRecord::inventory_pages, generator_pages); DPG_scan_pages reloads
// them all from the rows.  A pointer page linked but not yet listed is
// listed when it is first looked up (DPG_get_pointer_page).
//
// Row image stored by DPG_store_page_row (12 bytes, before compression):
//   offset  size  field
//     0      2    relation id (u16)
//     2      2    page type (u16)
//     4      4    sequence (s32)
//     8      4    page number (s32)
// stored as a primary version of relation 0 written by transaction 0,
// format 0.

#include <cstddef>
#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Block type of a page-number vector.
inline constexpr int16_t kDpgPageVectorType = 18;

// Page numbers by sequence; 0 = not known.  Grown (moved) by
// DPG_page_vector_put, so holders keep the pointer the call returns.
struct PageNumberVector {
    uint32_t count;      // sequences 0 .. count - 1 are present
    uint32_t capacity;   // slots allocated behind the header
    int32_t pages[1];    // capacity slots
};

// The page of sequence, or 0 when the vector (null: empty) does not reach it.
int32_t DPG_page_vector_get(const PageNumberVector* vector, uint32_t sequence);

// Stores page at sequence, growing the vector (in pool) as needed; returns
// the vector to keep (vector may be null).  Sequences skipped read 0.
PageNumberVector* DPG_page_vector_put(BlockPool* pool, PageNumberVector* vector, uint32_t sequence,
                                      int32_t page);

// RDB$PAGES page types.
inline constexpr uint16_t kDpgRowInventoryPage = 3;
inline constexpr uint16_t kDpgRowPointerPage = 4;
inline constexpr uint16_t kDpgRowIndexRoot = 6;
inline constexpr uint16_t kDpgRowGeneratorPage = 9;

struct RelationBlock;  // engine/requests/metadata_records.h

// The RelationBlock of relation id in database->relations, made (zeroed, in
// the permanent pool) when there is none yet.  Relation 0 (RDB$PAGES) gets
// its first pointer page from the header page.
RelationBlock* DPG_relation(EngineContext* context, uint16_t id);

// One RDB$PAGES row as stored.
struct PageRowImage {
    uint16_t relation_id;
    uint16_t page_type;
    int32_t sequence;
    int32_t page;
};
static_assert(sizeof(PageRowImage) == 12 && offsetof(PageRowImage, page_type) == 2 &&
              offsetof(PageRowImage, sequence) == 4 && offsetof(PageRowImage, page) == 8);

// Reloads every page list from RDB$PAGES (the chain of RDB$PAGES's own
// pointer pages first).  An unknown page type is corruption 257.
void DPG_scan_pages(EngineContext* context);

// Stores one RDB$PAGES row, written after the page it names; -> the data
// page that holds the row, for a page that must reach the disk after it
// (the header page that counts a new inventory page).  A database whose
// RDB$PAGES has no pages yet (header offset 20 zero) gets them first.
int32_t DPG_store_page_row(EngineContext* context, uint16_t relation_id, uint16_t page_type,
                           int32_t sequence, int32_t page);

// Erases every RDB$PAGES row of relation_id.
void DPG_erase_page_rows(EngineContext* context, uint16_t relation_id);

}  // namespace Kolvane
