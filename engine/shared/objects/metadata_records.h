// metadata_records.h: the metadata cache's records that the storage layer
// reads and writes too: RelationBlock (one per relation of an open database)
// and RecordFormat.  Header-only, like engine_records.h: the storage layer
// includes it but never links the request layer.
#pragma once

// Only the fields the storage layer keeps are here; the request layer adds
// its own (fields, views, triggers, foreign keys) with the code that uses
// them.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct PageNumberVector;   // data_page.h
struct RecordBuffer;       // record_access.h
struct NumberBitmap;       // number_bitmap.h

// Block types.
inline constexpr int16_t META_relation_block_type = 9;
inline constexpr int16_t META_record_format_type = 10;

// RelationBlock flags.
inline constexpr uint16_t REL_scanned = 0x1;
inline constexpr uint16_t REL_system = 0x2;
inline constexpr uint16_t REL_deleted = 0x4;
inline constexpr uint16_t REL_existence_unconfirmed = 0x20;

// The layout of one version of a relation's records.
struct RecordFormat {
    uint16_t length = 0;          // bytes of a whole record
    uint16_t count = 0;           // fields
    uint16_t version = 0;         // format number
};

struct RelationBlock {
    uint16_t id = 0;
    uint16_t flags = 0;                      // REL_*
    uint16_t current_format_number = 0;
    uint16_t name_length = 0;
    char* name = nullptr;                    // in the database's permanent pool
    RecordFormat* current_format = nullptr;
    RecordFormat** formats = nullptr;        // by format number
    uint16_t format_count = 0;
    // ---- page lists (kept by the storage layer) ----
    PageNumberVector* pointer_pages = nullptr;  // pointer page numbers by sequence
    int32_t index_root = 0;                  // index root page (0: not known)
    int32_t data_page_count = 0;             // cached; 0 = not counted
    int32_t lowest_free_slot_pointer = 0;    // lowest pointer page with a free slot
    int32_t lowest_room_pointer = 0;         // lowest pointer page that may have room
    uint32_t scan_count = 0;                 // large scans started over the relation
    // ---- record versions ----
    RecordBuffer** gc_buffers = nullptr;     // scratch buffers of garbage collection
    uint16_t gc_buffer_count = 0;
    NumberBitmap* garbage = nullptr;         // data page sequences noted as holding garbage
    // ---- existence ----
    uint16_t use_count = 0;
    EngineLock* existence_lock = nullptr;
};

// The database's relations by id.
struct RelationVector {
    uint32_t count = 0;
    RelationBlock** relations = nullptr;     // count slots, null = no block yet
};

}  // namespace Kolvane
