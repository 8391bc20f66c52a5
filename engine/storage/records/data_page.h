// data_page.h: the data page (RecordPage) and the stored record, fragment
// and blob headers, and the DPG_ routines that find, read, store, replace
// and delete record versions, chain back versions and fragments, and pack a
// page.  Which version a transaction sees is decided above this layer.
#pragma once

// RecordPage (type 5):
//   offset  size       field
//     0     16         PageHeader; flags kDpgFragmentPage 0x01 (not listed on a
//                      pointer page), kDpgPageFull 0x02, kDpgPageLarge 0x04
//                      (holds records that own other pages)
//    16      4         sequence = pointer page sequence * D + slot (0 on fragment pages)
//    20      2         relation id
//    22      2         line count
//    24      4 * count lines {u16 offset of the record, u16 length}; offset 0 = empty
//   ...                free space; records packed from the end of the page down,
//                      each on a 4-byte boundary
// S = (page size - 28) / 17 line slots; record number n = line + S * page
// sequence: data page sequence n / S, pointer page (n / S) / D, slot
// (n / S) % D, line n % S.
//
// StoredRecordHeader (at a line's offset):
//   offset  size  field
//     0      4    transaction that wrote the version (signed)
//     4      4    page of the back version (0: none)
//     8      2    line of the back version
//    10      2    RecordFlags
//    12      1    format number
//    13           compressed data
// With RECF_CONTINUED (StoredContinuedHeader) the header is 22 bytes: 13..15
// unused, 16 s32 page of the continuing fragment, 20 u16 its line, data from
// 22.  A fragment (RECF_FRAGMENT) has the same form (22 bytes when it is
// continued itself, else 13), its transaction, back and format fields
// meaningless.
//
// StoredBlobHeader (RECF_BLOB):
//   offset  size  field
//     0      4    lead page (s32)
//     4      4    highest page sequence (s32)
//     8      2    longest segment
//    10      2    flags: RECF_BLOB, + RECF_DIFFERENCES stream blob, + RECF_BIG own pages
//    12      1    level: 0 data here, 1 list of blob pages, 2 list of page-list pages
//    13      3    unused
//    16      4    segment count (s32)
//    20      4    total length (s32)
//    24      2    sub-type
//    26      2    unused
//    28           the data (level 0) or the page numbers (s32 each)
//
// Invariants:
//   1. Every line's record lies wholly between the end of the line array and
//      the end of the page, on a 4-byte boundary, and no two overlap.
//   2. The data part of a record version is at least 9 bytes (padded with
//      zeros), so any version can become a 22-byte continued head in place.
//   3. A record whose compressed image exceeds page size - 41 bytes is big
//      (big_records.cpp): its tail is cut, from the end, onto fragment pages
//      (flags 0x01 | 0x02, one line at 28), each chained to the one made
//      before it and written after it; the head, carrying RECF_CONTINUED |
//      RECF_BIG, is stored last, after the last fragment page.  Its data
//      page gets kDpgPageLarge and its pointer slot the large bit, so that
//      dropping the relation knows where owned pages are.
//   4. Trailing empty lines are dropped; line 0 is never reused once empty,
//      other empty lines are.
//   5. A data page without lines is not kept: it leaves its pointer page and
//      is freed; a fragment page without lines is freed.
//   6. Pages change only while fetched at level 6 and marked; where a data
//      page and its pointer page both change, the pointer page is fetched
//      first and the data page tried with a one-second latch wait, starting
//      over when it cannot be had (two threads working from opposite ends
//      never wait on each other).
//   7. A page that refers to another is written after it: a pointer page
//      after its data pages, a head after its fragment, a record page after
//      a blob's pages, a pointer page after the next one.
//   8. The hints (lowest_room of a pointer page, lowest_room_pointer and
//      lowest_free_slot_pointer of a relation) only ever claim "nothing
//      below", so a search may start there.
//
// Finding room (find_space, data_page_internal.h) walks from the relation's
// lowest pointer page that may have room, slot by slot from each page's
// lowest-room slot, skipping slots whose full bit is set; a page that turns
// out too small is flagged full and its bits updated.  Failing that, new
// data pages are added (at most kDpgNewPageAttempts, 20).  Primary
// versions keep 22 bytes of room for every primary version on the page
// without a back version, unless the database has no-reserve.
//
// Failures: bugchecks 244 deleting or replacing a line that is not there
// (or a split's head line changed while its tail was stored), 245 missing
// pointer page while deleting, 248 missing fragment, 249 missing pointer
// page while walking, 250 / 251 compaction, 252 compressed head not
// covering the counted prefix, 253 / 254 / 256 missing pointer page while
// adding, finding room or updating bits, 255 no room after 20 new pages,
// 291 missing back version; corruption 258 pointer slot already in use,
// 260 a line whose entry or record reaches outside its page.

#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// Data page flags.
inline constexpr uint8_t kDpgFragmentPage = 0x01;
inline constexpr uint8_t kDpgPageFull = 0x02;
inline constexpr uint8_t kDpgPageLarge = 0x04;

#pragma pack(push, 1)

struct RecordPageLine {
    uint16_t offset;  // 0: empty line
    uint16_t length;
};

struct RecordPage {
    PageHeader page;
    uint32_t sequence;
    uint16_t relation;
    uint16_t count;
    // count RecordPageLine entries follow (lines())

    RecordPageLine* lines() { return reinterpret_cast<RecordPageLine*>(reinterpret_cast<uint8_t*>(this) + 24); }
    const RecordPageLine* lines() const {
        return reinterpret_cast<const RecordPageLine*>(reinterpret_cast<const uint8_t*>(this) + 24);
    }
};

struct StoredRecordHeader {
    int32_t transaction;
    int32_t back_page;
    uint16_t back_line;
    uint16_t flags;
    uint8_t format;
};

struct StoredContinuedHeader {
    int32_t transaction;
    int32_t back_page;
    uint16_t back_line;
    uint16_t flags;
    uint8_t format;
    uint8_t unused[3];
    int32_t fragment_page;
    uint16_t fragment_line;
};

struct StoredBlobHeader {
    int32_t lead_page;
    int32_t highest_sequence;
    uint16_t longest_segment;
    uint16_t flags;
    uint8_t level;
    uint8_t unused1[3];
    int32_t segment_count;
    int32_t length;
    uint16_t sub_type;
    uint16_t unused2;
};

#pragma pack(pop)

static_assert(sizeof(RecordPageLine) == 4);
static_assert(sizeof(RecordPage) == 24);
static_assert(offsetof(RecordPage, sequence) == 16 && offsetof(RecordPage, relation) == 20 &&
              offsetof(RecordPage, count) == 22);
static_assert(sizeof(StoredRecordHeader) == 13);
static_assert(offsetof(StoredRecordHeader, back_page) == 4 && offsetof(StoredRecordHeader, back_line) == 8 &&
              offsetof(StoredRecordHeader, flags) == 10 && offsetof(StoredRecordHeader, format) == 12);
static_assert(sizeof(StoredContinuedHeader) == 22);
static_assert(offsetof(StoredContinuedHeader, fragment_page) == 16 &&
              offsetof(StoredContinuedHeader, fragment_line) == 20);
static_assert(sizeof(StoredBlobHeader) == 28);
static_assert(offsetof(StoredBlobHeader, highest_sequence) == 4 && offsetof(StoredBlobHeader, longest_segment) == 8 &&
              offsetof(StoredBlobHeader, flags) == 10 && offsetof(StoredBlobHeader, level) == 12 &&
              offsetof(StoredBlobHeader, segment_count) == 16 && offsetof(StoredBlobHeader, length) == 20 &&
              offsetof(StoredBlobHeader, sub_type) == 24);

inline constexpr uint16_t kDpgRecordHeaderSize = 13;     // sizeof(StoredRecordHeader)
inline constexpr uint16_t kDpgContinuedHeaderSize = 22;  // sizeof(StoredContinuedHeader)
inline constexpr uint16_t kDpgBlobHeaderSize = 28;       // sizeof(StoredBlobHeader)
inline constexpr uint16_t kDpgMinRecordData = 9;         // shortest data part of a version
inline constexpr uint16_t kDpgLineArray = 24;            // first line entry
// A compressed image longer than page size - kDpgBigRecordMargin is big.
inline constexpr uint16_t kDpgBigRecordMargin = 41;
// The data area of a fragment page: page size - kDpgFragmentMargin bytes.
inline constexpr uint16_t kDpgFragmentMargin = 50;
// Work area of the compaction: the largest page size.
inline constexpr uint32_t kDpgCompactArea = 16384;
// New data pages tried before finding room gives up (bugcheck 255).
inline constexpr int kDpgNewPageAttempts = 20;
// Corruption number of a line that reaches outside its page.
inline constexpr int kDpgDamagedLine = 260;

// Kinds of DPG_store.
inline constexpr int kDpgStorePrimary = 1;  // a primary version (room kept for its back version)
inline constexpr int kDpgStoreNear = 2;     // near the page of the rpb's record number
inline constexpr int kDpgStoreOther = 3;    // anywhere (fragments, back versions, blobs)

// ---- blobs ----

// BlobDescriptor flags.
inline constexpr uint16_t kBldAbsent = 0x1;     // no such blob record (or a damaged one)
inline constexpr uint16_t kBldLargeScan = 0x2;  // read its pages as a large scan
inline constexpr uint16_t kBldStream = 0x4;     // a stream blob

// What the data-page routines read and write of a blob.  `data` holds the
// level-0 data (data_length bytes; at most data_capacity on reading),
// `pages` the page numbers (page_count; at most page_capacity on reading);
// the caller owns both.
struct BlobDescriptor {
    RelationBlock* relation = nullptr;
    int32_t lead_page = 0;
    int32_t highest_sequence = 0;
    uint16_t longest_segment = 0;
    uint8_t level = 0;
    int32_t segment_count = 0;
    int32_t length = 0;
    uint16_t sub_type = 0;
    uint16_t flags = 0;  // BLD_*
    uint8_t* data = nullptr;
    uint32_t data_length = 0;
    uint32_t data_capacity = 0;
    int32_t* pages = nullptr;
    uint32_t page_count = 0;
    uint32_t page_capacity = 0;
};

// ---- routines ----
// `rpb->relation` must be set for every routine that finds a record by
// number or room for one.  Stacks of pages to be written first hold page
// numbers (intptr_t) and may be null.

// A new, zeroed, marked page in the window (PGSP_take_free_page).
uint8_t* DPG_allocate_page(EngineContext* context, PageWindow* window);

// Positions rpb on record rpb->number: true with the data page held in
// rpb->window and the header read when the record has a primary version
// (not an old version, fragment or blob); false with nothing held.
bool DPG_get_record(EngineContext* context, RecordAccess* rpb, int lock_level);

// Moves to the next (backward: previous) record with a primary version;
// rpb->number -1 (forward) or negative (backward) starts the walk.  True
// with the page held; false at the end with nothing held.  this_page_only
// ends the walk at the end of the first data page or at an empty slot.
bool DPG_next_record(EngineContext* context, RecordAccess* rpb, int lock_level, bool backward,
                     bool this_page_only);

// Fetches rpb->page and reads rpb->line: true with the page held, false
// (page released) when the line is empty.
bool DPG_fetch_record_at(EngineContext* context, RecordAccess* rpb, int lock_level);

// Moves to the back version (the window handed off): false when the page
// could not be had within latch_wait; bugcheck 291 when the line is empty.
bool DPG_fetch_back_version(EngineContext* context, RecordAccess* rpb, int lock_level, int latch_wait);

// Moves to the fragment that continues the version (hand-off); bugcheck 248
// when it is missing.
void DPG_fetch_fragment(EngineContext* context, RecordAccess* rpb, int lock_level);

// Whether a data page image keeps its line array and every record inside
// the page (each record long enough for its header).  The page cache asks
// this of every data page it reads from disk, so the routines here never
// read outside a page whatever the disk holds.
bool DPG_page_image_sound(const uint8_t* page, uint32_t page_size);

// Fills rpb from line of the window's page: false when the line is empty or
// beyond the count; a line reaching outside the page is corruption 260.
bool DPG_read_line(PageWindow* window, uint16_t line, RecordAccess* rpb);

// Stores rpb's image (address, length) as a new version with rpb's flags,
// transaction, format and back pointer; rpb gets page, line and number.
// Nothing is held afterwards.
void DPG_store(EngineContext* context, RecordAccess* rpb, const StackNode* write_first, int kind);

// Puts the new version on the page of the current one, the current one
// moving to another line as its back version.  true: done (released);
// false: it did not fit or the current version changed (released).
bool DPG_store_version_in_place(EngineContext* context, RecordAccess* current, RecordAccess* new_version);

// What an in-place replacement writes (DPG_update_in_place's kind).
inline constexpr int kDpgReplaceChange = 0;   // transaction's new version; its back version copies the old one
inline constexpr int kDpgReplaceBackout = 1;  // the replaced version's own back version, restored

// Replaces the version at rpb's line with rpb's image (header from rpb:
// flags, transaction, format, back pointer).  The page is held by
// rpb->window at level 6 and released here.  When the image no longer fits
// the page, the head keeps a room on it and the rest is stored elsewhere as
// a RECF_FRAGMENT version; a version of another transaction is first
// marked RECF_STALE under `transaction`.  The line as it is while the rest
// is stored names, after a change, rpb's back version (which must then not
// be differences against rpb's image), after a backout the back version it
// had.
void DPG_update_in_place(EngineContext* context, RecordAccess* rpb, const StackNode* write_first, int32_t transaction,
                         int kind = kDpgReplaceChange);

// Whether an image of `length` bytes at `address` would replace the
// version at current's line (page held by current->window) without a
// split.
bool DPG_fits_in_place(EngineContext* context, const RecordAccess* current, const uint8_t* address,
                       uint16_t length);

// Rewrites the header of rpb's line (flags, transaction, format, back
// pointer) on the page rpb->window holds; the caller has marked it.
void DPG_update_header(EngineContext* context, RecordAccess* rpb);

// The back version on the same page (rpb's back line) replaces the primary
// line; the page is held by rpb->window at level 6 and released here.
void DPG_restore_back_version(EngineContext* context, RecordAccess* rpb);

// Clears rpb's line on the page held by rpb->window (level 6); the page is
// released here and freed when it becomes empty.  write_first (0: none) is
// written before the change.
void DPG_delete_record(EngineContext* context, RecordAccess* rpb, int32_t write_first);

// Stores a blob record for blob (level 0: data, else the page vector) and
// -> its record number.  The page that takes it is pushed on *data_pages
// when data_pages is not null.
int32_t DPG_store_blob(EngineContext* context, BlobDescriptor* blob, const StackNode* write_first,
                       StackNode** data_pages);

// Fills blob from its record number (kBldAbsent when there is none); with
// erase, deletes the record (write_first written before).
void DPG_get_blob(EngineContext* context, BlobDescriptor* blob, int32_t number, bool erase, int32_t write_first);

// Frees the pages a blob or fragmented record owns; header points at the
// record on its page, length is its line length.
void DPG_delete_big_record_pages(EngineContext* context, const uint8_t* header, uint16_t length);

// Packs the records of a data page to its end; -> the lowest record offset.
uint16_t DPG_compact_page(EngineContext* context, uint8_t* page);

// ---- inside the storage layer ----

// Clears the full bit and sets the large bit of the data page's slot as its
// flags say.  The window holds the data page; it is released here.
void DPG_mark_pointer_fill(EngineContext* context, RelationBlock* relation, PageWindow* window);

}  // namespace Kolvane
