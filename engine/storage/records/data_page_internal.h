// data_page_internal.h: what the four files of the data-page module
// (data_page.cpp, big_records.cpp, pointer_page.cpp, page_lists.cpp) share:
// page arithmetic, finding room and placing a record (record_garbage.cpp
// reads its page arithmetic too).  It stands below data_page.h and includes
// only the page layouts and records it works on.
#pragma once

#include <cstdint>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/records/record_compression.h"

namespace Kolvane::dpg {

inline uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// The page-size constants (computed on first use; every record of a walk
// asks, so the test is inline).
void compute_constants(DatabaseRecord* database);
inline void ensure_constants(DatabaseRecord* database) {
    if (!database->records_per_page || !database->pages_per_pointer_page || !database->page_space) [[unlikely]]
        compute_constants(database);
}
inline uint16_t per_pointer(EngineContext* context) {
    ensure_constants(context->database);
    return context->database->pages_per_pointer_page;
}
inline uint16_t per_data_page(EngineContext* context) {
    ensure_constants(context->database);
    return context->database->records_per_page;
}

inline RecordPage* record_page(uint8_t* page) { return reinterpret_cast<RecordPage*>(page); }
inline const RecordPage* record_page(const uint8_t* page) { return reinterpret_cast<const RecordPage*>(page); }
inline RelationPointerPage* pointer_page(uint8_t* page) { return reinterpret_cast<RelationPointerPage*>(page); }

// Space of a data page: bytes used (line array, records rounded to 4 and,
// with reserve, 22 for every primary version without a back version), the
// first empty line other than 0 (-1: none) and the lowest record offset.
// skip_line's record is counted as free.
struct PageRoom {
    uint32_t used = 0;
    int32_t free_line = -1;
    uint32_t lowest = 0;
};
PageRoom page_room(const uint8_t* page, uint32_t page_size, bool reserve, int32_t skip_line = -1);

// Appends an empty line entry to page, packing the records first when the
// entry would reach the lowest one (at offset lowest); -> the lowest record
// offset afterwards.
uint32_t add_line(EngineContext* context, uint8_t* page, uint32_t lowest);

// Gives line a record of length bytes (its room rounded up to 4) just below
// lowest, the lowest record offset of page, compacting the page first when
// the gap above the line array is too small; the room is zeroed.  -> its
// offset.
uint32_t place_line(EngineContext* context, uint8_t* page, uint16_t line, uint32_t length, uint32_t lowest);

// Drops the empty lines at the end of the line array.
void drop_trailing_lines(RecordPage* page);

// Records write order of window's page after every page of the stack and
// of the list.
void write_after_all(EngineContext* context, PageWindow* window, const StackNode* stack, const int32_t* pages,
                     uint32_t page_count);

// Finds room for a record of size bytes (kind: DPG_store_*); -> its place
// on the page held (marked, level 6) in rpb->window, with rpb's page, line
// and number set and the line's length size.  The page numbers of stack and
// pages are written before it; the page is pushed on *data_pages.
// room_after (non-null): the page's room once the record is placed,
// without the record's own reserve, for a store that keeps it
// (RelationBlock::store_room).
uint8_t* find_space(EngineContext* context, RecordAccess* rpb, uint32_t size, const StackNode* stack,
                    const int32_t* pages, uint32_t page_count, StackNode** data_pages, int kind,
                    PageRoom* room_after = nullptr);

// Positions rpb on record rpb->number whatever its flags: true with the
// data page held, false with nothing held.
bool locate_record(EngineContext* context, RecordAccess* rpb, int lock_level);

// Writes runs [0, count) of control over source into output, the last run
// cut to last_literal bytes when that is non-zero; -> bytes written.
size_t emit_runs(const CompressionControl& control, size_t count, size_t last_literal, const uint8_t* source,
                 uint8_t* output);

// Stores a record whose compressed image (control, compressed_length) does
// not fit one page: its tail on fragment pages, its head through find_space.
void store_big_record(EngineContext* context, RecordAccess* rpb, const CompressionControl& control,
                      size_t compressed_length, const StackNode* stack);

// Fetches pointer page sequence of relation without reloading the lists
// (relation 0 follows its next-page chain); null when there is none.
RelationPointerPage* fetch_pointer_page(EngineContext* context, RelationBlock* relation, PageWindow* window,
                                        uint32_t sequence, int lock_level, bool reload);

}  // namespace Kolvane::dpg
