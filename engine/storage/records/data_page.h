// data_page.h: the DPG_ routines that map a relation onto its pages: find,
// read, store, replace and delete stored versions on data pages, chain back
// versions and fragments, pack a page; a relation's pointer pages, the
// generators, and the RDB$PAGES rows that list every page list.
#pragma once

// One module in four files: data_page.cpp (lines, room, storing and
// replacing), big_records.cpp (records over several pages, blobs),
// pointer_page.cpp (pointer pages, a relation's pages, generators) and
// page_lists.cpp (page-number vectors, RDB$PAGES rows).  They call one
// another round in circles, so they share this one interface: storing a
// record may add a pointer page, which is listed by storing an RDB$PAGES
// row, which is a record on a data page of relation 0; looking up a pointer
// page may reload the lists, which reads those rows.  The page layouts they
// work on are in engine/storage/pages/ (data_page_format.h,
// pointer_page_format.h).  Which version a transaction sees is decided
// above this level.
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
//   9. Page numbers read from pages (slots, next links, back versions,
//      fragments, blob page lists, RDB$PAGES rows) pass PCACHE_stored_page
//      before they are fetched or freed.  A data page entered from a slot
//      must carry the slot's relation and sequence and not be a fragment
//      page: a page listed twice or by another relation is `db_corrupt`
//      naming it, never read as the slot's.  The record level tells the
//      space maps which pages it still lists (PGSP_install_page_claim).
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
// 260 a line whose entry or record reaches outside its page.  Pointer pages
// and page lists: bugchecks 243 missing pointer page while counting, 246
// missing pointer page while dropping a relation; corruption 257 unknown
// RDB$PAGES page type, 259 a pointer page of another relation or sequence.

#include <cstddef>
#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// A compressed image longer than page size - kDpgBigRecordMargin is big.
inline constexpr uint16_t kDpgBigRecordMargin = 41;
// The data area of a fragment page: page size - kDpgFragmentMargin bytes.
inline constexpr uint16_t kDpgFragmentMargin = 50;
// Work area of the compaction: the largest page size.
inline constexpr uint32_t kDpgCompactArea = 16384;
// New data pages tried before finding room gives up (bugcheck 255).
inline constexpr int kDpgNewPageAttempts = 20;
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
    int32_t record_page = 0;  // set by DPG_get_blob: the data page that holds (held) the record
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
// A walk goes on from the data page of its last record while that page is
// unchanged in the cache (no pointer page fetched), and on entering a data
// page starts loading it and the next one in its slot order into the
// processor's cache (a hint: nothing is latched or counted for it).
bool DPG_next_record(EngineContext* context, RecordAccess* rpb, int lock_level, bool backward,
                     bool this_page_only);

// ---- the lines of a walk (inline: a walk reads every line through them) ----

// Whether a line's flags make it a record's primary version (not an old
// version, a fragment or a blob).
inline bool DPG_is_primary(uint16_t flags) { return !(flags & (RECF_OLD_VERSION | RECF_FRAGMENT | RECF_BLOB)); }

// Raises corruption 260: a line whose entry or record reaches outside its page.
[[noreturn]] void DPG_raise_damaged_line();

// Fills rpb from the header of line on page (page_number, page_size); false
// when the line is empty or beyond the count.  A line whose entry or record
// would reach outside the page is damage on disk: it is reported, never read.
[[gnu::always_inline]] inline bool DPG_read_page_line(uint8_t* page, int32_t page_number, uint32_t page_size,
                                                      uint16_t line, RecordAccess* rpb) {
    const RecordPage* data = reinterpret_cast<const RecordPage*>(page);
    if (line >= data->count)
        return false;
    const uint32_t lines_end = kDpgLineArray + 4u * data->count;
    if (lines_end > page_size)
        DPG_raise_damaged_line();
    const RecordPageLine entry = data->lines()[line];
    if (!entry.offset)
        return false;
    if (!DPG_line_sound(page, page_size, lines_end, entry))
        DPG_raise_damaged_line();
    uint8_t* header = page + entry.offset;
    const auto* stored = reinterpret_cast<const StoredContinuedHeader*>(header);
    rpb->page = page_number;
    rpb->line = line;
    rpb->flags = stored->flags;
    if (!(stored->flags & RECF_FRAGMENT)) {
        rpb->transaction = stored->transaction;
        rpb->back_page = stored->back_page;
        rpb->back_line = stored->back_line;
        rpb->format_number = stored->format;
    }
    if (stored->flags & RECF_CONTINUED) {
        rpb->fragment_page = stored->fragment_page;
        rpb->fragment_line = stored->fragment_line;
        rpb->address = header + kDpgContinuedHeaderSize;
        rpb->length = static_cast<uint16_t>(entry.length - kDpgContinuedHeaderSize);
    } else {
        rpb->fragment_page = 0;
        rpb->fragment_line = 0;
        rpb->address = header + kDpgRecordHeaderSize;
        rpb->length = static_cast<uint16_t>(entry.length - kDpgRecordHeaderSize);
    }
    return true;
}

// The line of `number` on the page a walk kept (rpb->walk_sequence), when
// the number lies on that page (per_line records to a page).
inline bool DPG_line_on_walk_page(const RecordAccess* rpb, uint32_t per_line, int64_t number, uint64_t* line) {
    const uint64_t first = uint64_t{rpb->walk_sequence} * per_line;
    if (number < 0 || static_cast<uint64_t>(number) < first || static_cast<uint64_t>(number) - first >= per_line)
        return false;
    *line = static_cast<uint64_t>(number) - first;
    return true;
}

// The lines of the walk's next page are loaded a few at each record of the
// page before it, so that the loads overlap the records' work instead of
// filling the processor's queue of loads all at once on entering a page.
inline constexpr uint32_t kDpgAheadLinesPerRecord = 2;

[[gnu::always_inline]] inline void DPG_load_ahead(RecordAccess* rpb) {
    const uint8_t* ahead = rpb->ahead;
    if (ahead >= rpb->ahead_end)
        return;
    for (uint32_t i = 0; i < kDpgAheadLinesPerRecord; ++i)
        __builtin_prefetch(ahead + i * kPcacheProcessorLine);
    rpb->ahead = ahead + kDpgAheadLinesPerRecord * kPcacheProcessorLine;
}

// A forward walk whose page is still held for reading from the record found
// last (rpb->window, kept since then with the engine never left): moves to
// the next record with a primary version on that page, the page held.
// False, the page released, when the page has no further one or the window
// no longer holds the walk's page as it was; DPG_next_record then goes on
// from the page as it goes on from an unheld one.  Inline: a scan that
// keeps its page takes every record of the page through it.
[[gnu::always_inline]] inline bool DPG_next_on_held_page(EngineContext* context, RecordAccess* rpb) {
    PageWindow* window = &rpb->window;
    const PageBuffer* buffer = window->buffer;
    const DatabaseRecord* database = context->database;
    const uint32_t per_line = database->records_per_page;  // 0 until the walk's first page computed it
    uint64_t on_page = 0;
    if (buffer && buffer == rpb->walk_buffer && buffer->sequence == rpb->walk_change &&
        window->page_number == rpb->walk_page && buffer->page_number == rpb->walk_page && per_line &&
        DPG_line_on_walk_page(rpb, per_line, rpb->number, &on_page)) {
        uint8_t* page = window->page;
        const RecordPage* data = reinterpret_cast<const RecordPage*>(page);
        const uint32_t page_size = database->page_size;
        const uint64_t first = static_cast<uint64_t>(rpb->number) - on_page;
        for (uint32_t line = static_cast<uint32_t>(on_page) + 1; line < data->count; ++line) {
            if (DPG_read_page_line(page, rpb->walk_page, page_size, static_cast<uint16_t>(line), rpb) &&
                DPG_is_primary(rpb->flags)) {
                rpb->number = static_cast<int32_t>(first + line);
                DPG_load_ahead(rpb);
                return true;
            }
        }
    }
    // A plain release: the walk looks at the page once more on its way to
    // the next one and releases it there as it releases a page it passes.
    if (buffer)
        PCACHE_release_page(context, window);
    return false;
}

// Fetches rpb->page and reads rpb->line: true with the page held, false
// (page released) when the line is empty.
bool DPG_fetch_record_at(EngineContext* context, RecordAccess* rpb, int lock_level);

// Whether a version named by a back pointer may be one: an old version,
// never a fragment or a blob.
bool DPG_back_version_sound(uint16_t flags);

// Moves to the back version (the window handed off): false when the page
// could not be had within latch_wait; bugcheck 291 when the line is empty.
// A back pointer naming the version's own line, or a line that is no old
// version (DPG_back_version_sound), is damage: the page is released and the
// corruption raised (PAGE_raise_damaged).
bool DPG_fetch_back_version(EngineContext* context, RecordAccess* rpb, int lock_level, int latch_wait);

// Moves to the fragment that continues the version (hand-off); bugcheck 248
// when it is missing; a pointer to the version's own line or to a line that
// is no fragment is damage (PAGE_raise_damaged).
void DPG_fetch_fragment(EngineContext* context, RecordAccess* rpb, int lock_level);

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

// ---- pointer pages, relations' pages, generators (pointer_page.cpp) ----

// Fetches pointer page `sequence` of relation into window at lock_level
// (checking its relation and sequence: corruption 259); null when the
// relation has no such page, even after reloading the lists and entering a
// next-page link not yet listed.
RelationPointerPage* DPG_get_pointer_page(EngineContext* context, RelationBlock* relation, PageWindow* window,
                                          uint32_t sequence, int lock_level);

// Gives a new relation its first pointer page and index root page (for
// relation 0 the pointer page goes into the header page) and lists them.
void DPG_create_relation_pages(EngineContext* context, RelationBlock* relation);

// Frees every page of a dropped relation (the pages its big records own
// included) and erases its RDB$PAGES rows.
void DPG_delete_relation_pages(EngineContext* context, RelationBlock* relation);

// The number of data pages of relation (cached in the RelationBlock).
int32_t DPG_count_data_pages(EngineContext* context, RelationBlock* relation);

// Generator `id`: with set, stores value; otherwise adds value (0: reads).
// -> the new value (a 32-bit value sign-extended below structure version
// 10).  A change on a read-only database fails with read_only_database; a
// read does not mark the page.
int64_t DPG_generator_value(EngineContext* context, int32_t id, bool set, int64_t value);

// ---- page lists (page_lists.cpp) ----
//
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
// Row image stored by DPG_store_page_row, in the relation's record format
// (18 bytes before compression, little-endian):
//   offset  size  field
//     0      4    null flags (0: no field is null)
//     4      4    RDB$PAGE_NUMBER (s32)
//     8      2    RDB$RELATION_ID (u16)
//    10      2    (alignment, 0)
//    12      4    RDB$PAGE_SEQUENCE (s32)
//    16      2    RDB$PAGE_TYPE (u16)
// stored as a primary version of relation 0 written by transaction 0,
// format 0.  Rows of an older 12-byte layout are not read.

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
// Inline: a walk asks it at every record.
inline int32_t DPG_page_vector_get(const PageNumberVector* vector, uint32_t sequence) {
    return vector && sequence < vector->count ? vector->pages[sequence] : 0;
}

// Stores page at sequence, growing the vector (in pool) as needed; returns
// the vector to keep (vector may be null).  Sequences skipped read 0.
PageNumberVector* DPG_page_vector_put(BlockPool* pool, PageNumberVector* vector, uint32_t sequence,
                                      int32_t page);

// RDB$PAGES page types.
inline constexpr uint16_t kDpgRowInventoryPage = 3;
inline constexpr uint16_t kDpgRowPointerPage = 4;
inline constexpr uint16_t kDpgRowIndexRoot = 6;
inline constexpr uint16_t kDpgRowGeneratorPage = 9;

// The RelationBlock of relation id in database->relations, made (zeroed, in
// the permanent pool) when there is none yet.  Relation 0 (RDB$PAGES) gets
// its first pointer page from the header page.
RelationBlock* DPG_relation(EngineContext* context, uint16_t id);

// One RDB$PAGES row.
struct PageRowImage {
    uint16_t relation_id;
    uint16_t page_type;
    int32_t sequence;
    int32_t page;
};

// Bytes of a row's record image, and its fields' offsets.
inline constexpr size_t kDpgPageRowLength = 18;
inline constexpr size_t kDpgPageRowNumberOffset = 4;
inline constexpr size_t kDpgPageRowRelationOffset = 8;
inline constexpr size_t kDpgPageRowSequenceOffset = 12;
inline constexpr size_t kDpgPageRowTypeOffset = 16;

// The record image of a row, and the row of an image of length bytes (the
// fields an image too short does not reach read 0).
void DPG_encode_page_row(const PageRowImage& row, uint8_t image[kDpgPageRowLength]);
PageRowImage DPG_decode_page_row(const uint8_t* image, size_t length);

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

// ---- inside the storage layer ----

// Clears the full bit and sets the large bit of the data page's slot as its
// flags say.  The window holds the data page; it is released here.
void DPG_mark_pointer_fill(EngineContext* context, RelationBlock* relation, PageWindow* window);

}  // namespace Kolvane
