// record_access.h: the working descriptor of one record being read or
// changed (RecordAccess) and the record buffer a version is materialised
// into; the record flags it carries are those of data_page_format.h.
#pragma once

// A RecordAccess is positioned on one stored version: page and line name it,
// `window` holds its data page while the descriptor is positioned (between a
// DPG_ call that returns true and the release), and `address` / `length`
// point at the version's compressed data on that page.  For the storing
// routines (DPG_store, DPG_update_in_place, DPG_store_version_in_place)
// `address` / `length` instead give the whole, uncompressed record image to
// store.  Copying a descriptor copies it whole (window included); callers
// keep copies to see whether a version moved while its page was released.

#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/pages/data_page_format.h"

namespace Kolvane {

struct StackNode;  // engine_pool.h

// Access flags (RecordAccess::access_flags).
inline constexpr uint16_t RAF_REFETCH = 0x1;     // changed by an inner update: fetch again first
inline constexpr uint16_t RAF_FOR_UPDATE = 0x2;  // fetch the data page for writing
inline constexpr uint16_t RAF_PAGE_KEPT = 0x4;   // REC_next left the version's page held (kRecScanKeepPage)
inline constexpr uint16_t RAF_PREFIX = 0x8;      // the record holds only the version's prefix (prefix_length)

// Block type of a record buffer.
inline constexpr int16_t kRecBufferType = 17;

// Record buffer flags.
inline constexpr uint8_t kRbfOwnVersion = 0x1;   // image of the transaction's own earlier version
inline constexpr uint8_t kRbfScratchBusy = 0x2;  // scratch buffer in use
inline constexpr uint8_t kRbfCreated = 0x4;      // image of a record the transaction created

// A whole record in its format: this header, then `capacity` bytes of data
// in the same allocation of kRecBufferOverhead + capacity bytes.  The data
// is reached only through data(), so that a sanitizer measures every access
// against the allocation, not against a declared array.
//
// `precedence` lists the pages the version stored from this buffer must be
// written after: the pages of the blob records its fields took
// (BLOB_assign_field, BLOB_store).  The change that stores the buffer
// (REC_store, REC_modify) orders its page after them and then empties the
// list; its nodes come from the context's default pool.
struct alignas(8) RecordBuffer {
    RecordFormat* format = nullptr;
    uint16_t capacity = 0;        // bytes of data
    uint8_t flags = 0;            // RBF_*
    int32_t number = 0;           // record number (undo images)
    StackNode* precedence = nullptr;  // page numbers to be written first

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
inline constexpr size_t kRecBufferOverhead = sizeof(RecordBuffer);
static_assert(kRecBufferOverhead % 8 == 0, "the data after the header stays 8-byte aligned");

struct RecordAccess {
    int32_t number = -1;            // record number (-1: before the first)
    int32_t transaction = 0;        // transaction of the version at hand
    RelationBlock* relation = nullptr;
    RecordBuffer* record = nullptr;  // owned by the caller's pool
    RecordBuffer* prior = nullptr;   // newer version a differences version applies to
    uint16_t format_number = 0;
    int32_t page = 0;               // the version at hand
    uint16_t line = 0;
    int32_t fragment_page = 0;      // where the data continues (RECF_CONTINUED)
    uint16_t fragment_line = 0;
    int32_t back_page = 0;          // the older version (0: none)
    uint16_t back_line = 0;
    uint8_t* address = nullptr;     // stored data on the page (or the image to store)
    uint16_t length = 0;
    uint16_t flags = 0;             // RECF_*
    uint16_t access_flags = 0;      // RAF_*
    uint32_t scan_offset = 0;       // subtracted from the relation's scan count in large scans
    int32_t walk_page = 0;          // data page of the record DPG_next_record found last (0: none)
    uint32_t walk_change = 0;       // that page's change sequence when it was found there
    const PageBuffer* walk_buffer = nullptr;  // the buffer that held it then (checked before use)
    uint32_t walk_sequence = 0;     // that page's data sequence in the relation
    uint32_t walk_pointer = 0;      // the sequence of the pointer page that lists it
    int32_t ahead_page = 0;         // the page after the walk's page, being loaded ahead (0: none)
    const uint8_t* ahead = nullptr;      // its next processor line still to be loaded
    const uint8_t* ahead_end = nullptr;  // the end of that page in the cache
    // A scan that keeps its page may read a version of prefix_format only
    // as far as its first prefix_length bytes (0: always whole); see REC_next.
    const RecordFormat* prefix_format = nullptr;
    uint16_t prefix_length = 0;
    // The last writer the transaction numbered committed_reader was found to
    // see committed (0: none).  A committed writer stays so for that reader,
    // so its next version is judged without asking for its state again
    // (REC_writer_known_committed).
    int32_t committed_writer = 0;
    int32_t committed_reader = 0;
    PageWindow window;              // the data page while positioned
};

}  // namespace Kolvane
