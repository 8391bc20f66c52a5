// blob.cpp: creating, opening, reading, writing, seeking, storing, copying
// and deleting blobs; the temporary blobs of a transaction.

#include "engine/storage/blobs/blob.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/blobs/blob_writers.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/blob_page_format.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

// The quantum a blob loop reloads when it gives the engine up.
constexpr int16_t kBlobQuantum = 100;
// Room of the record header and line in a level-0 blob: page size - this.
constexpr uint16_t kBlobLevel0Margin = 64;
// Bytes of a segment's length.
constexpr uint16_t kSegmentLengthSize = 2;
// Copies use this local buffer unless a segment is longer.
constexpr uint16_t kBlobCopyBuffer = 2000;

// Shared by all transactions and raised atomically, so two threads creating blobs at once never
// draw the same value from one increment.
std::atomic<uint32_t> temporary_numbers{0};

uint16_t page_size_of(EngineContext* context) { return context->database->page_size; }

// Bytes of blob data one blob page can hold. write_data_page, load_page and apply_seek all rest on
// this value: a stream position divided by it gives the page's sequence.
uint16_t data_clump(EngineContext* context) {
    return static_cast<uint16_t>(page_size_of(context) - kBlobPageHeaderSize);
}

// ---- parameter blocks ----

struct BlobParameters {
    int16_t source_type = 0;
    int16_t target_type = 0;
    // Tells an explicit source type of 0 from one left out; without it conversion_of asks for no
    // sub-type conversion.
    bool source_type_given = false;
    bool stream = false;
    uint16_t source_charset = 0;
    uint16_t target_charset = 0;
};

// Walks a version byte followed by items of code, size and a value stored low byte first, so the
// value bytes 1, 1 read as 257. An absent block gives the defaults. An item cut off by the end of
// the block stops the walk and keeps what was read before it.
BlobParameters parse_bpb(uint16_t length, const uint8_t* bpb) {
    BlobParameters parameters;
    if (!length || !bpb)
        return parameters;
    if (bpb[0] != qel_bpb_version1)
        ERRS_post_error(qel_bad_segstr_id);
    uint32_t at = 1;
    while (at < length) {
        const uint8_t code = bpb[at++];
        if (at >= length)
            break;
        const uint8_t size = bpb[at++];
        if (at + size > length)
            break;
        int32_t value = 0;
        // Only the first four bytes build the value, and nothing is sign-extended: a single byte
        // 0xFF stays 255, while two bytes 0xFF 0xFF give 65535, which the int16_t cast of a
        // sub-type turns into -1.
        for (uint8_t i = 0; i < size && i < 4; ++i)
            value |= static_cast<int32_t>(static_cast<uint32_t>(bpb[at + i]) << (8 * i));
        // Steps over the whole stated size, also for values longer than four bytes and for codes
        // the switch doesn't know, so that the next item is found.
        at += size;
        switch (code) {
        case qel_bpb_source_type:
            parameters.source_type = static_cast<int16_t>(value);
            parameters.source_type_given = true;
            break;
        case qel_bpb_target_type:
            parameters.target_type = static_cast<int16_t>(value);
            break;
        case qel_bpb_type:
            parameters.stream = value & qel_bpb_type_stream;
            break;
        case qel_bpb_source_interp:
            parameters.source_charset = static_cast<uint16_t>(value);
            break;
        case qel_bpb_target_interp:
            parameters.target_charset = static_cast<uint16_t>(value);
            break;
        default:
            break;
        }
    }
    return parameters;
}

// Null until a chain is installed. The read, write and close paths use it without a test, because
// a handle gets a filter only after conversion_of has found the chain present.
const BlobFilterChain* g_filter_chain = nullptr;

// The conversion the parameters ask for, if any: sub-types first, then a
// text's character sets (127 standing for the attachment's).  Without a
// filter chain installed a conversion is refused with nofilter.
std::optional<BlobConversion> conversion_of(EngineContext* context, const BlobParameters& parameters,
                                            uint16_t bpb_length, const uint8_t* bpb) {
    auto resolve = [&](uint16_t charset) -> uint16_t {
        return charset == 127 && context->attachment ? context->attachment->charset : charset;
    };
    const uint16_t source_charset = resolve(parameters.source_charset);
    const uint16_t target_charset = resolve(parameters.target_charset);
    const bool sub_types = parameters.source_type_given && parameters.source_type != parameters.target_type;
    // Compared after resolving 127: with an attachment charset of 4, a source of 127 and a target
    // of 4 are equal and no conversion is made. A target charset of 0 asks for none.
    const bool charsets = parameters.target_type == 1 && parameters.target_charset && source_charset != target_charset;
    if (!sub_types && !charsets)
        return std::nullopt;
    if (!g_filter_chain)
        ERRS_post_error(qel_nofilter,
                        {STATUS_ARG_NUMBER, parameters.source_type, STATUS_ARG_NUMBER, parameters.target_type});
    BlobConversion conversion;
    // When only the character sets differ, target_type is 1, so giving 1 as the source too keeps
    // the sub-type unchanged.
    conversion.source_type = sub_types ? parameters.source_type : 1;
    conversion.target_type = parameters.target_type;
    conversion.source_charset = source_charset;
    conversion.target_charset = target_charset;
    conversion.bpb_length = bpb_length;
    // The conversion points at the caller's bytes and holds no copy, so they must stay valid while
    // the chain is being opened.
    conversion.bpb = bpb;
    return conversion;
}

// ---- handles ----

BlobHandle* make_handle(EngineContext* context, TransactionRecord* transaction) {
    // Makes an empty handle and puts it at the head of the transaction's list, from which
    // unlink_handle later removes it. The transaction is required because it supplies both that
    // list and, if it has one, the pool.
    if (!transaction)
        ERRS_post_error(qel_segstr_no_trans);
    BlockPool* pool = transaction->pool ? transaction->pool : context->database->permanent_pool;
    const uint16_t page_size = page_size_of(context);
    auto* blob = new (pool->allocate(sizeof(BlobHandle), kBlobHandleType)) BlobHandle();
    // Covers the second allocation: if the buffer can't be had, the handle is given back. At that
    // point it isn't on the transaction's list yet, so nothing else refers to it.
    auto free_blob = make_scope_guard([&] { BlockPool::release(blob); });
    blob->buffer = static_cast<uint8_t*>(pool->allocate(page_size, kBlobHandleType));
    free_blob.dismiss();
    std::memset(blob->buffer, 0, page_size);
    blob->attachment = context->attachment;
    blob->transaction = transaction;
    blob->pointers_per_page = static_cast<uint16_t>((page_size - kBlobPageHeaderSize) / 4);
    // The most page numbers a blob record lists itself: with 4096-byte pages (4096 - 64) / 4 =
    // 1008. pointers_per_page is the matching figure for a whole page of page numbers.
    blob->max_level1_pages = static_cast<uint16_t>((page_size - kBlobLevel0Margin) / 4);
    blob->next = transaction->blobs;
    transaction->blobs = blob;
    return blob;
}

// Follows the links rather than the handles, so the head of the list needs no case of its own. A
// handle that is no longer on the list is left alone.
void unlink_handle(BlobHandle* blob) {
    TransactionRecord* transaction = blob->transaction;
    for (BlobHandle** link = &transaction->blobs; *link; link = &(*link)->next) {
        if (*link == blob) {
            *link = blob->next;
            break;
        }
    }
}

// Frees memory only; pages on disk stay. Whoever still owns pages must free them first, as
// BLOB_cancel does. The handle goes last because its transaction, page list and buffer are reached
// through it.
void release_handle(BlobHandle* blob) {
    unlink_handle(blob);
    if (blob->pages)
        BlockPool::release(blob->pages);
    BlockPool::release(blob->buffer);
    BlockPool::release(blob);
}

// Must pick the same pool as make_handle, so that the page list lives as long as the handle that
// points to it.
BlockPool* handle_pool(EngineContext* context, BlobHandle* blob) {
    return blob->transaction->pool ? blob->transaction->pool : context->database->permanent_pool;
}

// The put may hand back a different vector, hence the assignment. page_count, not the vector, says
// how many entries count: list_page sets it to 0 and writes entry 0 again, and older entries above
// it are then ignored.
void note_page_entry(EngineContext* context, BlobHandle* blob, uint32_t index, int32_t page) {
    blob->pages = DPG_page_vector_put(handle_pool(context, blob), blob->pages, index, page);
    blob->page_count = std::max(blob->page_count, index + 1);
}

// A page number read from a blob's page list on listing (a blob record's
// page or a page of page numbers): above the header page, no space map, and
// at most last (the highest page the space maps hold taken; 0: not known).
// Anything else is damage of listing, never a page to read or free.
void check_listed_page(EngineContext* context, int32_t listing, int32_t page, int32_t last) {
    const PageSpaceControl* space = context->database->page_space;
    // Space maps sit at fixed places: with 1000 pages per map, pages 999, 1999 and so on are maps,
    // besides the first map page. None of them can belong to a blob.
    const bool map = space && space->pages_per_map > 0 &&
                     (page == space->first_map_page || (page > 0 && (page + 1) % space->pages_per_map == 0));
    if (page <= 0 || map || (last > 0 && page > last))
        PAGE_raise_damaged(listing, PageDamage::blob_page_list);
}

int32_t page_entry(EngineContext* context, const BlobHandle* blob, uint32_t index) {
    if (index >= blob->page_count)
        ERRS_raise_corruption(201);
    const int32_t page = DPG_page_vector_get(blob->pages, index);
    // record_page is set only for a blob opened from its record. A temporary blob's list was built
    // in memory by this code and goes unchecked. The 0 leaves the upper bound out.
    if (blob->record_page)
        check_listed_page(context, blob->record_page, page, 0);
    return page;
}

// The relation id comes from a caller's blob id, so an unknown one is refused as a bad id and not
// reported as a damaged database.
RelationBlock* relation_of(EngineContext* context, uint32_t relation_id) {
    const RelationVector* relations = context->database->relations;
    if (!relations || relation_id >= relations->count || !relations->relations[relation_id])
        ERRS_post_error(qel_bad_segstr_id);
    return relations->relations[relation_id];
}

// The read (SELECT) bit of an access mask, as requests demand it of the
// relations they read.
constexpr uint16_t kReadAccess = 0x1;

// The user's read access to relation, through the entry layer's access
// check (a refusal is thrown there: no_priv naming the table).
void demand_relation_read(EngineContext* context, const RelationBlock* relation) {
    const SecurityClass* security_class = ENGSVC_lookup_security_class(context, relation->security_class);
    ENGSVC_demand_access(context, security_class, nullptr, nullptr, nullptr, kReadAccess, "TABLE",
                         relation->name ? relation->name : "");
}

// Charged once per BLOB_get_segment call, so a long read lets other work run when its quantum is
// used up.
void count_quantum(EngineContext* context) {
    if (context->quantum > 0)
        --context->quantum;
    if (context->quantum <= 0)
        ENGSVC_reschedule_point(context, kBlobQuantum, true);
}

// ---- writing ----

// Writes the buffer out as blob page `sequence` and lists it.
void list_page(EngineContext* context, BlobHandle* blob, int32_t data_page);

// Sends the full or last buffer to a new page, lists that page and empties the buffer for the next
// one. The steps are tied to blob->sequence: the page header and list_page both need the number of
// this page, so it is raised only afterwards.
void write_data_page(EngineContext* context, BlobHandle* blob) {
    const auto used = static_cast<uint16_t>(blob->segment - blob->buffer - kBlobPageHeaderSize);
    PageWindow window;
    PageGuard guard(context, &window);
    uint8_t* page = DPG_allocate_page(context, &window);
    std::memcpy(page + kBlobPageHeaderSize, blob->buffer + kBlobPageHeaderSize, used);
    auto* header = reinterpret_cast<BlobPage*>(page);
    header->page.page_type = PT_BLOB;
    // The first data page written becomes the lead page, and every later page of the blob carries
    // its number.
    if (!blob->lead_page)
        blob->lead_page = window.page_number;
    header->lead_page = blob->lead_page;
    header->sequence = static_cast<int32_t>(blob->sequence);
    header->length = used;
    const int32_t data_page = window.page_number;
    // Given up before list_page, which may fetch or allocate a page of page numbers, so this path
    // doesn't hold both pages at once.
    guard.release();
    blob->highest_sequence = blob->sequence;
    list_page(context, blob, data_page);
    ++blob->sequence;
    // Data pages keep the header's room free at the front of the buffer, so writing starts behind
    // it.
    blob->segment = blob->buffer + kBlobPageHeaderSize;
    blob->space_remaining = blob->clump_size;
}

// A new page of page numbers holding count entries, each written before it.
int32_t new_pointer_page(EngineContext* context, BlobHandle* blob, const int32_t* entries, uint32_t count) {
    PageWindow window;
    PageGuard guard(context, &window);
    uint8_t* page = DPG_allocate_page(context, &window);
    auto* header = reinterpret_cast<BlobPage*>(page);
    header->page.page_type = PT_BLOB;
    header->page.page_flags = kBlobPointerPage;
    header->lead_page = blob->lead_page;
    header->length = static_cast<uint16_t>(4 * count);
    // Set before the entries are copied in, so that a page of page numbers reaching disk doesn't
    // name blob pages that haven't been written.
    for (uint32_t i = 0; i < count; ++i)
        PCACHE_write_after(context, &window, entries[i]);
    if (count)
        std::memcpy(page + kBlobPageHeaderSize, entries, 4u * count);
    const int32_t number = window.page_number;
    guard.release();
    return number;
}

// Files the page under blob->sequence. Level 1 keeps the numbers in the handle's list; level 2
// keeps there the pages of page numbers and files the data page in one of them. Sequences arrive
// in rising order without gaps, which the slot arithmetic below relies on.
void list_page(EngineContext* context, BlobHandle* blob, int32_t data_page) {
    const uint32_t sequence = blob->sequence;
    if (blob->level == 1) {
        if (sequence < blob->max_level1_pages) {
            note_page_entry(context, blob, sequence, data_page);
            return;
        }
        // The record's list is full: one page of page numbers takes it over.
        std::vector<int32_t> entries(blob->page_count);
        for (uint32_t i = 0; i < blob->page_count; ++i)
            entries[i] = DPG_page_vector_get(blob->pages, i);
        const int32_t pointer = new_pointer_page(context, blob, entries.data(), blob->page_count);
        blob->page_count = 0;
        note_page_entry(context, blob, 0, pointer);
        // Falls through on purpose: the page that didn't fit is still to be listed. With 1008 list
        // entries and 1017 per page of page numbers, sequence 1008 gives index 0 and slot 1008,
        // right behind the 1008 entries just moved. Sequence 1017 gives index 1 and slot 0.
        blob->level = 2;
    }
    const uint32_t index = sequence / blob->pointers_per_page;
    const uint32_t slot = sequence % blob->pointers_per_page;
    // Reached only with slot 0, because sequences rise one by one, so the new page can start with
    // this one entry.
    if (index >= blob->page_count) {
        note_page_entry(context, blob, index, new_pointer_page(context, blob, &data_page, 1));
        return;
    }
    PageGuard pointer(context, page_entry(context, blob, index));
    uint8_t* page = pointer.fetch(kPcacheLevelWrite, PT_BLOB);
    // Order is set before the page is changed: the data page must reach disk before the entry that
    // names it.
    PCACHE_write_after(context, pointer.window(), data_page);
    PCACHE_mark_page(context, pointer.window());
    std::memcpy(page + kBlobPageHeaderSize + 4 * slot, &data_page, 4);
    // The length covers the entries up to this slot. load_page refuses slots beyond it, and
    // delete_page_list takes its count from it.
    reinterpret_cast<BlobPage*>(page)->length = static_cast<uint16_t>(4 * (slot + 1));
    pointer.release();
}

// Turns the in-record buffer into the start of blob page 0. Level-0 data begins at the buffer's
// first byte, page data behind the header, so the bytes move up; the two ranges overlap, hence
// memmove. No page is written yet.
void switch_to_level1(EngineContext* context, BlobHandle* blob) {
    const auto used = static_cast<uint16_t>(blob->segment - blob->buffer);
    std::memmove(blob->buffer + kBlobPageHeaderSize, blob->buffer, used);
    std::memset(blob->buffer, 0, kBlobPageHeaderSize);
    blob->clump_size = data_clump(context);
    blob->space_remaining = static_cast<uint16_t>(blob->clump_size - used);
    blob->segment = blob->buffer + kBlobPageHeaderSize + used;
    blob->level = 1;
    blob->sequence = 0;
}

// Refuses a segment that would take the blob past what its record can
// list, or past the stored 32-bit length, before any of it is written.
void check_limits(EngineContext* context, const BlobHandle* blob, uint16_t length) {
    // Works out, without changing anything, on which page BLOB_put_segment would put the segment's
    // last byte. It must follow the same filling rules as that method, or a segment could pass
    // here and fail half written.
    if (uint64_t{blob->length} + length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                      STATUS_word("blob longer than 2147483647 bytes")});
    const bool stream = blob->flags & BLOBF_STREAM;
    const uint32_t need = length + (stream ? 0u : kSegmentLengthSize);
    const uint32_t clump = data_clump(context);
    uint64_t sequence = blob->sequence;
    uint32_t space = blob->space_remaining;
    if (blob->level == 0) {
        if (space >= need)
            return;
        sequence = 0;
        // The room switch_to_level1 would leave. With 4096-byte pages and a clump of 4068, 32 free
        // bytes at level 0 become 32 + 4068 - 4032 = 68.
        space += clump - (page_size_of(context) - kBlobLevel0Margin);
    }
    if (!stream) {
        // A segment's length isn't split over two pages, so one leftover byte is skipped and the
        // next page begins.
        if (space < kSegmentLengthSize) {
            ++sequence;
            space = clump;
        }
        space -= kSegmentLengthSize;
    }
    uint32_t left = length;
    if (left > space) {
        left -= space;
        // Rounds up to whole pages. With a clump of 4068 and 66 bytes free, a segment of 5000
        // leaves 4934, which is 2 more pages: 66 + 4068 + 866 bytes, ending on sequence + 2.
        sequence += (left + clump - 1) / clump;
    }
    // At level 2 each of the record's entries names a page of page numbers, so the two capacities
    // multiply.
    const uint64_t most = uint64_t{blob->max_level1_pages} * blob->pointers_per_page;
    if (sequence >= most)
        ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                      STATUS_word("blob longer than its pages can list")});
}

// ---- reading ----

uint32_t bytes_left(const BlobHandle* blob) {
    // A null segment means that no page has been loaded yet, so there is nothing to read until
    // next_page brings in page 0.
    if (!blob->segment)
        return 0;
    // Level-0 data starts at the buffer's first byte, page data behind the page header;
    // buffer_length counts data only in both cases.
    const uint8_t* end = blob->buffer + (blob->level ? kBlobPageHeaderSize : 0) + blob->buffer_length;
    return static_cast<uint32_t>(end - blob->segment);
}

// Finds the data page for a sequence, directly at level 1 or through a page of page numbers at
// level 2, and copies its data into the handle's buffer. The page is then released, so no page
// stays held between two reads. Needs a level of 1 or 2.
void load_page(EngineContext* context, BlobHandle* blob, uint32_t sequence) {
    const bool large = blob->flags & BLOBF_LARGE_SCAN;
    const uint32_t clump = data_clump(context);
    int32_t number = 0;
    if (blob->level == 1) {
        number = page_entry(context, blob, sequence);
    } else {
        const uint32_t slot = sequence % blob->pointers_per_page;
        const int32_t pointer_number = page_entry(context, blob, sequence / blob->pointers_per_page);
        PageGuard pointer(context, pointer_number);
        if (large)
            pointer->flags |= WIN_LARGE_SCAN;
        const uint8_t* page = pointer.fetch(kPcacheLevelRead, PT_BLOB);
        const auto* header = reinterpret_cast<const BlobPage*>(page);
        if (!(header->page.page_flags & kBlobPointerPage)) {
            pointer.release();
            PAGE_raise_damaged(pointer_number, PageDamage::blob_page_list);
        }
        // The slot must lie inside the filled part of the page: slot 2 needs a length of at least
        // 12 bytes. A length beyond the clump can't be true of any page.
        if (header->length > clump || 4 * slot + 4 > header->length)
            ERRS_raise_corruption(201);
        std::memcpy(&number, page + kBlobPageHeaderSize + 4 * slot, 4);
        pointer.release(large);
        check_listed_page(context, pointer_number, number, 0);
    }
    PageGuard data(context, number);
    if (large)
        data->flags |= WIN_LARGE_SCAN;
    const uint8_t* page = data.fetch(kPcacheLevelRead, PT_BLOB);
    const auto* header = reinterpret_cast<const BlobPage*>(page);
    // The header must bear the sequence that was asked for, so a wrong number in the list shows up
    // here instead of yielding other data. The length test also keeps the copy below within the
    // buffer.
    if (header->sequence != static_cast<int32_t>(sequence) || header->length > clump ||
        (header->page.page_flags & kBlobPointerPage))
        ERRS_raise_corruption(201);
    std::memcpy(blob->buffer + kBlobPageHeaderSize, page + kBlobPageHeaderSize, header->length);
    blob->buffer_length = header->length;
    data.release(large);
    blob->sequence = sequence;
    blob->segment = blob->buffer + kBlobPageHeaderSize;
}

// Moves to the next page -> false when there is none.
bool next_page(EngineContext* context, BlobHandle* blob) {
    if (blob->level == 0)
        return false;
    // Before the first load the answer is page 0; after that, the one behind the page in the
    // buffer.
    const uint32_t next = blob->segment ? blob->sequence + 1 : 0;
    if (next > blob->highest_sequence)
        return false;
    load_page(context, blob, next);
    return true;
}

// Copies up to want bytes of data from the pages into buffer -> bytes copied
// (fewer only when the blob's pages end).
uint32_t copy_out(EngineContext* context, BlobHandle* blob, uint8_t* buffer, uint32_t want) {
    // Goes on over page ends and passes over pages without data. It moves blob->segment but not
    // blob->position, which is left to the caller, as is deciding whether a short count is damage.
    uint32_t got = 0;
    while (got < want) {
        uint32_t here = bytes_left(blob);
        if (!here) {
            if (!next_page(context, blob))
                break;
            continue;
        }
        here = std::min(here, want - got);
        std::memcpy(buffer + got, blob->segment, here);
        blob->segment += here;
        got += here;
    }
    return got;
}

// Carries out the move that BLOB_seek only noted, since that method has no engine context to load
// a page with. A position at the end needs no page and just sets BLOBF_EOF.
void apply_seek(EngineContext* context, BlobHandle* blob) {
    blob->flags &= static_cast<uint16_t>(~BLOBF_SEEK);
    const uint32_t position = blob->seek_position;
    if (position >= blob->length) {
        blob->position = blob->length;
        blob->flags |= BLOBF_EOF;
        return;
    }
    blob->position = position;
    blob->fragment_size = 0;
    if (blob->level == 0) {
        blob->segment = blob->buffer + position;
        return;
    }
    const uint32_t clump = data_clump(context);
    // Holds only for stream blobs, which BLOB_seek insists on: they store no segment lengths and
    // fill each page but the last. With a clump of 4068, position 10000 is on page 2 at offset
    // 10000 - 8136 = 1864.
    load_page(context, blob, position / clump);
    if (position % clump > blob->buffer_length)
        ERRS_raise_corruption(201);
    blob->segment += position % clump;
}

// Fills a new handle for reading from a blob record or a temporary blob.
void set_up_reading(BlobHandle* blob) {
    // Level 0 already has its data in the buffer. For the other levels null makes the first read
    // load page 0.
    blob->segment = blob->level == 0 ? blob->buffer : nullptr;
    blob->position = 0;
    blob->fragment_size = 0;
    // Both must be 0: a blob with one segment of length 0 still has that segment to deliver before
    // it ends.
    if (!blob->length && !blob->segment_count)
        blob->flags |= BLOBF_EOF;
}

// Refuses (bad_segstr_id) a stored blob the reader may not see: one whose
// writer is neither the reader itself nor one it sees committed.  A blob
// another transaction is storing, or one left by a transaction that rolled
// back, is no blob to it.
void demand_visible(EngineContext* context, TransactionRecord* transaction, const BlobId& id) {
    if (!BLOB_writer_visible(context, transaction, static_cast<uint16_t>(id.relation_id),
                             static_cast<int32_t>(id.number)))
        ERRS_post_error(qel_bad_segstr_id);
}

// Checks the relation and the writer's visibility before it makes a handle or reads the record, so
// a refused id leaves nothing behind. After that the guard releases the handle on any failure.
BlobHandle* open_stored(EngineContext* context, TransactionRecord* transaction, const BlobId& id) {
    RelationBlock* relation = relation_of(context, id.relation_id);
    demand_visible(context, transaction, id);
    BlobHandle* blob = make_handle(context, transaction);
    auto drop = make_scope_guard([&] { release_handle(blob); });
    blob->relation = relation;
    blob->id = id;
    std::vector<int32_t> pages(blob->max_level1_pages);
    BlobDescriptor stored;
    stored.relation = relation;
    // A level-0 blob's data is read straight into the handle's buffer, while the page list of the
    // higher levels goes to the local vector and is then noted entry by entry.
    stored.data = blob->buffer;
    stored.data_capacity = page_size_of(context);
    stored.pages = pages.data();
    stored.page_capacity = blob->max_level1_pages;
    DPG_get_blob(context, &stored, static_cast<int32_t>(id.number), false, 0);
    if (stored.flags & kBldAbsent) {
        // record_page is set once a blob record is found: without it the id
        // names an empty slot, an ordinary record or a number beyond the
        // relation's pages, which no blob id handed out can name.  A blob
        // record found damaged is message 194.
        if (!(context->database->flags & DBB_damaged_tolerated)) {
            if (stored.record_page)
                ERRS_raise_message(194);
            ERRS_post_error(qel_bad_segstr_id);
        }
        // In a database opened to tolerate damage, a blob that can't be found reads as an empty
        // one, marked BLOBF_MISSING.
        blob->flags |= BLOBF_MISSING | BLOBF_EOF;
        drop.dismiss();
        return blob;
    }
    // Setting this switches on the check of listed pages in page_entry.
    blob->record_page = stored.record_page;
    blob->lead_page = stored.lead_page;
    // Negative figures from the record are taken as 0; cast as they are, they would become huge
    // unsigned counts.
    blob->highest_sequence = static_cast<uint32_t>(std::max(stored.highest_sequence, 0));
    blob->longest_segment = stored.longest_segment;
    blob->level = stored.level;
    blob->segment_count = static_cast<uint32_t>(std::max(stored.segment_count, 0));
    blob->length = static_cast<uint32_t>(std::max(stored.length, 0));
    blob->sub_type = static_cast<int16_t>(stored.sub_type);
    if (stored.flags & kBldStream)
        blob->flags |= BLOBF_STREAM;
    if (stored.flags & kBldLargeScan)
        blob->flags |= BLOBF_LARGE_SCAN;
    if (blob->level > 2)
        ERRS_raise_corruption(201);
    if (blob->level == 0) {
        blob->buffer_length = static_cast<uint16_t>(stored.data_length);
        // The stored bytes include the length in front of each segment, so they can't be fewer
        // than the data: segments of 3 and 5 bytes have length 8 and take 12 bytes.
        if (stored.data_length < blob->length)
            ERRS_raise_corruption(201);
    } else {
        for (uint32_t i = 0; i < stored.page_count; ++i)
            note_page_entry(context, blob, i, pages[i]);
    }
    set_up_reading(blob);
    drop.dismiss();
    return blob;
}

// Gives the reader a handle of its own over the same pages. It isn't marked BLOBF_TEMPORARY, so
// closing or cancelling it leaves the pages to the source. A blob still being written isn't closed
// and is refused.
BlobHandle* open_temporary(EngineContext* context, TransactionRecord* transaction, const BlobId& id) {
    BlobHandle* source = BLOB_find_temporary(transaction, id.number);
    if (!source || source->attachment != context->attachment || !(source->flags & BLOBF_CLOSED))
        ERRS_post_error(qel_bad_segstr_id);
    // The temporary id goes on working after BLOB_store has stored the blob: the handle is still
    // listed and now holds the stored id.
    if (!(source->flags & BLOBF_TEMPORARY))
        return open_stored(context, transaction, source->id);
    BlobHandle* blob = make_handle(context, transaction);
    auto drop = make_scope_guard([&] { release_handle(blob); });
    blob->lead_page = source->lead_page;
    blob->highest_sequence = source->highest_sequence;
    blob->longest_segment = source->longest_segment;
    blob->level = source->level;
    blob->segment_count = source->segment_count;
    blob->length = source->length;
    blob->sub_type = source->sub_type;
    blob->flags |= source->flags & BLOBF_STREAM;
    if (blob->level == 0) {
        // A temporary blob doesn't keep buffer_length; its write position marks the end of the
        // data.
        blob->buffer_length = static_cast<uint16_t>(source->segment - source->buffer);
        std::memcpy(blob->buffer, source->buffer, blob->buffer_length);
    } else {
        for (uint32_t i = 0; i < source->page_count; ++i)
            note_page_entry(context, blob, i, DPG_page_vector_get(source->pages, i));
    }
    set_up_reading(blob);
    drop.dismiss();
    return blob;
}

// Stores the closed temporary blob in relation -> its record number.  The
// page of the blob record is pushed on record->precedence when record is
// given.
int32_t store_handle(EngineContext* context, BlobHandle* blob, RelationBlock* relation, RecordBuffer* record) {
    BlobDescriptor stored;
    stored.relation = relation;
    stored.lead_page = blob->lead_page;
    stored.highest_sequence = static_cast<int32_t>(blob->highest_sequence);
    stored.longest_segment = blob->longest_segment;
    stored.level = static_cast<uint8_t>(blob->level);
    stored.segment_count = static_cast<int32_t>(blob->segment_count);
    stored.length = static_cast<int32_t>(blob->length);
    stored.sub_type = static_cast<uint16_t>(blob->sub_type);
    if (blob->flags & BLOBF_STREAM)
        stored.flags |= kBldStream;
    std::vector<int32_t> pages;
    if (blob->level == 0) {
        stored.data = blob->buffer;
        stored.data_length = static_cast<uint32_t>(blob->segment - blob->buffer);
    } else {
        // Only the list of pages goes into the record. The pages themselves are neither copied nor
        // moved and belong to the stored blob from here on, so after a successful store callers
        // must not free them through the handle.
        pages.resize(blob->page_count);
        for (uint32_t i = 0; i < blob->page_count; ++i)
            pages[i] = DPG_page_vector_get(blob->pages, i);
        stored.pages = pages.data();
        stored.page_count = blob->page_count;
    }
    const int32_t number = DPG_store_blob(context, &stored, nullptr, record ? &record->precedence : nullptr);
    // Records which transaction wrote the blob, which is what demand_visible later asks about.
    BLOB_note_writer(context, blob->transaction, relation->id, number);
    return number;
}

// Frees a list of pages of a blob of level 1 (blob pages) or 2 (pages of
// page numbers and the blob pages each lists).  listing: the page of the
// blob record the list was read from (0: a temporary blob's own list).
// Every number read from disk is checked before any page is freed: a
// damaged list frees nothing of the blob.
void delete_page_list(EngineContext* context, int level, const std::vector<int32_t>& listed, int32_t prior_page,
                      int32_t listing) {
    if (context->database->flags & DBB_read_only)
        ERRS_post_error(qel_read_only_database);
    const uint32_t limit = (page_size_of(context) - kBlobPageHeaderSize) / 4u;
    // The upper bound is looked up only for a list read from disk.
    const int32_t last = listing ? PGSP_last_used_page(context) : 0;
    // Level 2: the blob pages of each page of page numbers, read first.
    std::vector<std::vector<int32_t>> below(level == 2 ? listed.size() : 0);
    for (size_t i = 0; i < listed.size(); ++i) {
        const int32_t list_page = listed[i];
        if (!list_page)
            continue;
        if (listing)
            check_listed_page(context, listing, list_page, last);
        if (level != 2)
            continue;
        PageGuard pointer(context, list_page);
        pointer->flags |= WIN_LARGE_SCAN;
        const uint8_t* page = pointer.fetch(kPcacheLevelRead, PT_BLOB);
        const auto* header = reinterpret_cast<const BlobPage*>(page);
        if (!(header->page.page_flags & kBlobPointerPage)) {
            pointer.release();
            PAGE_raise_damaged(list_page, PageDamage::blob_page_list);
        }
        // Capped at what a page can hold, so a damaged length can't make the copy run past the
        // page.
        const uint32_t count = std::min<uint32_t>(header->length / 4u, limit);
        below[i].resize(count);
        if (count)
            std::memcpy(below[i].data(), page + kBlobPageHeaderSize, 4u * count);
        pointer.release(true);
        for (int32_t data_page : below[i])
            if (listing && data_page)
                check_listed_page(context, list_page, data_page, last);
    }
    // Nothing has been freed up to here. The second pass uses the numbers gathered above, because
    // a page of page numbers is no longer to be read once it has been released.
    for (size_t i = 0; i < listed.size(); ++i) {
        if (!listed[i])
            continue;
        PGSP_release_page(context, listed[i], prior_page);
        if (level == 2)
            for (int32_t data_page : below[i])
                if (data_page)
                    PGSP_release_page(context, data_page, listed[i]);
    }
}

// A handle whose segments go through a filter chain: its lengths are the
// top control's; the stored blob is the lowest stage's own handle.
BlobHandle* filtered_handle(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                            const BlobConversion& conversion, bool create) {
    // With create set, id must not be null, as it is read again below to give the handle its id. A
    // failing open releases the handle; the chain itself is taken down by close_filtered or
    // BLOB_release_transaction.
    BlobHandle* blob = make_handle(context, transaction);
    auto drop = make_scope_guard([&] { release_handle(blob); });
    blob->filter = g_filter_chain->open(context, transaction, id, conversion, create);
    drop.dismiss();
    blob->sub_type = conversion.target_type;
    blob->source_charset = conversion.source_charset;
    blob->target_charset = conversion.target_charset;
    blob->length = static_cast<uint32_t>(std::max(blob->filter->total_length, 0));
    blob->segment_count = static_cast<uint32_t>(std::max(blob->filter->segment_count, 0));
    blob->longest_segment = static_cast<uint16_t>(std::clamp(blob->filter->max_segment, 0, 0xFFFF));
    if (create)
        blob->id = *id;
    return blob;
}

// Takes a handle's filter chain down and releases the handle.
void close_filtered(EngineContext* context, BlobHandle* blob) {
    KoBlobFilterControl* top = blob->filter;
    // Cleared before the chain is closed, so a close that throws can't be tried again on the same
    // control. The guard releases the handle either way.
    blob->filter = nullptr;
    auto drop = make_scope_guard([&] { release_handle(blob); });
    g_filter_chain->close(context, top);
}

}  // namespace

// ---------------------------------------------------------------------------

void BLOB_install_filter_chain(const BlobFilterChain* chain) { g_filter_chain = chain; }

uint32_t BLOB_next_temporary_number() {
    for (;;) {
        const uint32_t number = ++temporary_numbers;
        // 0 stands for no temporary blob, so it is skipped when the counter wraps: after
        // 4294967295 comes 1.
        if (number)
            return number;
    }
}

// Searches this transaction's own handles only, so another transaction's temporary id isn't found.
// Handles opened for reading are on the same list but are given no number.
BlobHandle* BLOB_find_temporary(TransactionRecord* transaction, uint32_t number) {
    if (!transaction || !number)
        return nullptr;
    for (BlobHandle* blob = transaction->blobs; blob; blob = blob->next)
        if (blob->temporary_number == number)
            return blob;
    return nullptr;
}

BlobHandle* BLOB_create(EngineContext* context, TransactionRecord* transaction, BlobId* id) {
    return BLOB_create_with_bpb(context, transaction, id, 0, nullptr);
}

// Starts a blob at level 0, with all its data in the handle's buffer and no page allocated. The id
// handed out has relation 0, which marks it as temporary, and is valid before anything is written.
// With a conversion, the filter chain supplies the id instead.
BlobHandle* BLOB_create_with_bpb(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                 uint16_t bpb_length, const uint8_t* bpb) {
    context = PCACHE_context(context);
    if (context->database->flags & DBB_read_only)
        ERRS_post_error(qel_read_only_database);
    const BlobParameters parameters = parse_bpb(bpb_length, bpb);
    if (const auto conversion = conversion_of(context, parameters, bpb_length, bpb))
        return filtered_handle(context, transaction, id, *conversion, true);
    BlobHandle* blob = make_handle(context, transaction);
    blob->flags = BLOBF_TEMPORARY | (parameters.stream ? BLOBF_STREAM : 0);
    blob->sub_type = parameters.target_type;
    blob->source_charset = parameters.source_charset;
    blob->target_charset = parameters.target_charset;
    // The level-0 room, smaller than the page because the record header must fit beside the data.
    // switch_to_level1 replaces it with the full clump.
    blob->clump_size = static_cast<uint16_t>(page_size_of(context) - kBlobLevel0Margin);
    blob->space_remaining = blob->clump_size;
    blob->segment = blob->buffer;
    blob->temporary_number = BLOB_next_temporary_number();
    if (id)
        *id = BlobId{0, blob->temporary_number};
    return blob;
}

BlobHandle* BLOB_open(EngineContext* context, TransactionRecord* transaction, const BlobId& id) {
    return BLOB_open_with_bpb(context, transaction, id, 0, nullptr);
}

// Sorts the id by kind: null opens as an empty blob already at its end, relation 0 is looked up
// among the transaction's temporary blobs, and anything else is read from its relation. A
// conversion takes precedence over all three.
BlobHandle* BLOB_open_with_bpb(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                               uint16_t bpb_length, const uint8_t* bpb) {
    context = PCACHE_context(context);
    const BlobParameters parameters = parse_bpb(bpb_length, bpb);
    if (const auto conversion = conversion_of(context, parameters, bpb_length, bpb)) {
        // The chain takes a pointer it may write through, so it gets a copy and the caller's id
        // stays as it was.
        BlobId stored = id;
        return filtered_handle(context, transaction, &stored, *conversion, false);
    }
    if (id.null()) {
        BlobHandle* blob = make_handle(context, transaction);
        blob->flags |= BLOBF_EOF;
        return blob;
    }
    if (id.relation_id == 0)
        return open_temporary(context, transaction, id);
    return open_stored(context, transaction, id);
}

BlobHandle* BLOB_open_for_client(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                                 uint16_t bpb_length, const uint8_t* bpb) {
    context = PCACHE_context(context);
    // Temporary ids name no relation, so there is no table whose access could be demanded.
    if (id.relation_id != 0)
        demand_relation_read(context, relation_of(context, id.relation_id));
    return BLOB_open_with_bpb(context, transaction, id, bpb_length, bpb);
}

// Returns at most length bytes. The end is told by BLOBF_EOF, not by a result of 0, because a
// segment may be empty. A fragment_size other than 0 afterwards means that more of the segment, or
// of the stream, is to come.
uint16_t BLOB_get_segment(EngineContext* context, BlobHandle* blob, uint8_t* buffer, uint16_t length) {
    context = PCACHE_context(context);
    count_quantum(context);
    if (blob->flags & BLOBF_TEMPORARY && !(blob->flags & BLOBF_CLOSED))
        ERRS_post_error(qel_segstr_no_read);
    // Comes before the end test: BLOB_seek has cleared BLOBF_EOF, and a seek to the end sets it
    // again here.
    if (blob->flags & BLOBF_SEEK)
        apply_seek(context, blob);
    if (blob->flags & BLOBF_EOF)
        return 0;
    if (blob->filter) {
        bool partial = false;
        bool end = false;
        const uint16_t got = g_filter_chain->read(context, blob->filter, buffer, length, &partial, &end);
        blob->fragment_size = partial ? 1 : 0;
        if (end)
            blob->flags |= BLOBF_EOF;
        return got;
    }
    if (blob->flags & BLOBF_STREAM) {
        const uint32_t want = std::min<uint32_t>(length, blob->length - blob->position);
        // The end is reported by the call after the one that delivered the last byte. A request
        // for 0 bytes before the end returns 0 without setting BLOBF_EOF.
        if (!want && blob->position >= blob->length) {
            blob->flags |= BLOBF_EOF;
            blob->fragment_size = 0;
            return 0;
        }
        const uint32_t got = copy_out(context, blob, buffer, want);
        if (got < want)
            ERRS_raise_corruption(201);
        blob->position += got;
        blob->fragment_size = static_cast<uint16_t>(std::min<uint32_t>(blob->length - blob->position, 0xFFFF));
        return static_cast<uint16_t>(got);
    }
    // 0 means the previous segment is used up, so the next length is due. A segment of 10 bytes
    // read 4 at a time returns 4, 4 and 2, leaving a fragment_size of 6, 2 and 0.
    if (!blob->fragment_size) {
        // The next segment's length; it never straddles two pages.
        while (!bytes_left(blob)) {
            if (!next_page(context, blob)) {
                blob->flags |= BLOBF_EOF;
                return 0;
            }
        }
        if (bytes_left(blob) < kSegmentLengthSize)
            ERRS_raise_corruption(201);
        uint16_t segment_length = 0;
        std::memcpy(&segment_length, blob->segment, kSegmentLengthSize);
        blob->segment += kSegmentLengthSize;
        blob->fragment_size = segment_length;
    }
    const uint32_t want = std::min<uint32_t>(length, blob->fragment_size);
    const uint32_t got = copy_out(context, blob, buffer, want);
    if (got < want)
        ERRS_raise_corruption(201);
    blob->fragment_size = static_cast<uint16_t>(blob->fragment_size - got);
    blob->position += got;
    return static_cast<uint16_t>(got);
}

// Appends one segment to an open temporary blob. Data stays in the buffer while the blob fits in
// its record and is then cut into pages. All refusals come before the first change to the handle,
// so a refused segment leaves the blob as it was.
void BLOB_put_segment(EngineContext* context, BlobHandle* blob, const uint8_t* bytes, uint16_t length) {
    context = PCACHE_context(context);
    if (blob->filter) {
        g_filter_chain->write(context, blob->filter, bytes, length);
        return;
    }
    if (!(blob->flags & BLOBF_TEMPORARY) || (blob->flags & BLOBF_CLOSED))
        ERRS_raise_message(195);
    check_limits(context, blob, length);
    const bool stream = blob->flags & BLOBF_STREAM;
    const uint32_t need = length + (stream ? 0u : kSegmentLengthSize);
    // Done before anything is copied: at level 0 the loop below never writes a page, so the whole
    // segment with its length must fit.
    if (blob->level == 0 && blob->space_remaining < need)
        switch_to_level1(context, blob);
    ++blob->segment_count;
    blob->length += length;
    blob->longest_segment = std::max(blob->longest_segment, length);
    if (!stream) {
        // At most one byte of the page stays unused. The page's length leaves it out, so the
        // reader doesn't meet it.
        if (blob->level > 0 && blob->space_remaining < kSegmentLengthSize)
            write_data_page(context, blob);
        std::memcpy(blob->segment, &length, kSegmentLengthSize);
        blob->segment += kSegmentLengthSize;
        blob->space_remaining = static_cast<uint16_t>(blob->space_remaining - kSegmentLengthSize);
    }
    uint32_t done = 0;
    while (done < length) {
        if (blob->level > 0 && !blob->space_remaining)
            write_data_page(context, blob);
        const uint32_t take = std::min<uint32_t>(length - done, blob->space_remaining);
        std::memcpy(blob->segment, bytes + done, take);
        blob->segment += take;
        blob->space_remaining = static_cast<uint16_t>(blob->space_remaining - take);
        done += take;
    }
    // A full buffer is written at once, so BLOB_close has only a partly filled one left to write.
    if (blob->level > 0 && !blob->space_remaining)
        write_data_page(context, blob);
}

// Only notes the new position; the next BLOB_get_segment applies it. Segmented blobs are refused,
// since their pages mix lengths with data and a position can't be turned into a page.
uint32_t BLOB_seek(BlobHandle* blob, int mode, int32_t offset) {
    if (!(blob->flags & BLOBF_STREAM))
        ERRS_post_error(qel_bad_segstr_type);
    // A relative seek counts from one still pending, so two in a row add up. In a blob of 100
    // bytes, -30 from the end gives 70, and a relative -80 after it is held at 0.
    const int64_t base = mode == kBlobSeekRelative  ? (blob->flags & BLOBF_SEEK ? blob->seek_position : blob->position)
                         : mode == kBlobSeekFromEnd ? blob->length
                                                    : 0;
    const int64_t target = std::clamp<int64_t>(base + offset, 0, blob->length);
    blob->seek_position = static_cast<uint32_t>(target);
    blob->flags = static_cast<uint16_t>((blob->flags & ~BLOBF_EOF) | BLOBF_SEEK);
    return blob->seek_position;
}

// Joins the segments into one run of bytes, without marking where each ended, and closes the
// handle, which the caller must not use again. Reading stops at length even if the blob is longer.
uint32_t BLOB_read_all(EngineContext* context, BlobHandle* blob, uint8_t* buffer, uint32_t length) {
    uint32_t got = 0;
    while (got < length && !(blob->flags & BLOBF_EOF)) {
        const auto piece = static_cast<uint16_t>(std::min(length - got, kBlobReadPiece));
        got += BLOB_get_segment(context, blob, buffer + got, piece);
    }
    BLOB_close(context, blob);
    return got;
}

void BLOB_close(EngineContext* context, BlobHandle* blob) {
    context = PCACHE_context(context);
    if (blob->filter) {
        close_filtered(context, blob);
        return;
    }
    if (!(blob->flags & BLOBF_TEMPORARY)) {
        // A handle that is closed, not temporary and has a relation is one BLOB_store has stored.
        // It stays listed so that its old temporary id can still be found; a reader's handle is
        // released.
        if (!(blob->flags & BLOBF_CLOSED) || blob->id.relation_id == 0)
            release_handle(blob);
        return;
    }
    if (blob->flags & BLOBF_CLOSED)
        return;
    // Writes the last, partly filled page. The handle itself stays on the transaction's list,
    // because BLOB_store must find it there by its number.
    if (blob->level > 0 && blob->segment > blob->buffer + kBlobPageHeaderSize)
        write_data_page(context, blob);
    blob->flags |= BLOBF_CLOSED;
}

void BLOB_cancel(EngineContext* context, BlobHandle* blob) {
    context = PCACHE_context(context);
    if (blob->filter) {
        close_filtered(context, blob);
        return;
    }
    // Releases the handle even if freeing the pages fails. Pages are freed only for a blob that is
    // still temporary; a level-0 blob has none.
    auto drop = make_scope_guard([&] { release_handle(blob); });
    if ((blob->flags & BLOBF_TEMPORARY) && blob->level > 0)
        BLOB_delete_pages(context, blob, 0);
}

BlobId BLOB_store(EngineContext* context, TransactionRecord* transaction, const BlobId& id, RelationBlock* relation,
                  RecordBuffer* record) {
    context = PCACHE_context(context);
    if (id.null())
        return {};
    if (id.relation_id != 0) {
        // A stored blob is never shared by two records: the new one gets a copy.
        BlobId copy_id;
        BlobHandle* copy = BLOB_copy(context, transaction, id, &copy_id);
        auto cancel = make_scope_guard([&] { BLOB_cancel(context, copy); });
        const BlobId stored{relation->id, static_cast<uint32_t>(store_handle(context, copy, relation, record))};
        // The copy's pages now belong to the stored record, so the handle is released without
        // cancelling it, which would free them.
        cancel.dismiss();
        release_handle(copy);
        return stored;
    }
    // Arrays are named by the same kind of temporary id, so they are looked for before the blobs.
    for (ArraySlice* array = transaction ? transaction->arrays : nullptr; array; array = array->next)
        if (array->number == id.number)
            return BLOB_store_array(context, transaction, array, relation, record);
    BlobHandle* blob = BLOB_find_temporary(transaction, id.number);
    if (!blob || blob->attachment != context->attachment || !(blob->flags & BLOBF_CLOSED))
        ERRS_post_error(qel_bad_segstr_id);
    if (!(blob->flags & BLOBF_TEMPORARY)) {
        if (blob->request != context->request)
            ERRS_post_error(qel_bad_segstr_id);
        // Storing the same temporary id again within one request passes the stored id, which takes
        // the copying branch above, so each record gets a blob of its own.
        return BLOB_store(context, transaction, blob->id, relation, record);
    }
    const BlobId stored{relation->id, static_cast<uint32_t>(store_handle(context, blob, relation, record))};
    // From here on BLOB_cancel and BLOB_release_transaction leave the pages alone. It must follow
    // the store: if that throws, the blob is still temporary and its pages are freed with the
    // transaction.
    blob->flags &= static_cast<uint16_t>(~BLOBF_TEMPORARY);
    blob->id = stored;
    blob->relation = relation;
    blob->request = context->request;
    if (blob->pages) {
        BlockPool::release(blob->pages);
        blob->pages = nullptr;
    }
    blob->page_count = 0;
    return stored;
}

BlobId BLOB_store_array(EngineContext* context, TransactionRecord* transaction, ArraySlice* array,
                        RelationBlock* relation, RecordBuffer* record) {
    context = PCACHE_context(context);
    BlobId id;
    BlobHandle* blob = BLOB_create(context, transaction, &id);
    auto cancel = make_scope_guard([&] { BLOB_cancel(context, blob); });
    // Set before the first segment is written, so no segment length gets between the description
    // and the elements and the array's bytes can be reached by position.
    blob->flags |= BLOBF_STREAM;
    uint8_t description[sizeof(ArrayDescription)];
    const uint16_t length = ARRAY_encode_description(array->description, description);
    BLOB_put_segment(context, blob, description, length);
    const auto total = static_cast<uint32_t>(std::max(array->effective_length, 0));
    for (uint32_t done = 0; done < total;) {
        const uint32_t piece = std::min(total - done, kBlobReadPiece);
        BLOB_put_segment(context, blob, array->data + done, static_cast<uint16_t>(piece));
        done += piece;
    }
    BLOB_close(context, blob);
    const BlobId stored{relation->id, static_cast<uint32_t>(store_handle(context, blob, relation, record))};
    cancel.dismiss();
    release_handle(blob);
    array->request = context->request;
    return stored;
}

void BLOB_assign_field(EngineContext* context, const ValueDescriptor& source, const ValueDescriptor& target,
                       RelationBlock* relation, RecordBuffer* record, uint16_t field_id) {
    context = PCACHE_context(context);
    if ((target.dtype != DT_BLOB && target.dtype != DT_ARRAY) || !target.address || !record)
        ERRS_raise_bugcheck(199);
    if (source.dtype != DT_QUAD && source.dtype != DT_BLOB && source.dtype != DT_ARRAY)
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("BLOB")});
    BlobId from;
    BlobId to;
    if (!(source.flags & DESC_NULL))
        std::memcpy(&from, source.address, sizeof from);
    std::memcpy(&to, target.address, sizeof to);
    // Assigning a field the id it already holds changes nothing; going on would store a needless
    // copy.
    if (from == to && !from.null())
        return;
    if (from.null()) {
        BLOB_set_field_null(record, field_id, true);
        std::memset(target.address, 0, sizeof(BlobId));
        return;
    }
    // The blob id at target is overwritten without freeing the blob it named; that isn't done
    // here.
    BLOB_set_field_null(record, field_id, false);
    const BlobId stored = BLOB_store(context, context->transaction, from, relation, record);
    std::memcpy(target.address, &stored, sizeof stored);
}

void BLOB_from_string(EngineContext* context, const ValueDescriptor& text, const ValueDescriptor& target,
                      RelationBlock* relation, RecordBuffer* record, uint16_t field_id) {
    context = PCACHE_context(context);
    const uint8_t* bytes = text.address;
    uint16_t length = text.length;
    switch (text.dtype) {
    case DT_CHAR:
        break;
    case DT_CSTRING:
        // The stated length includes the terminator, so at most length - 1 characters count, and a
        // length of 0 gives an empty text.
        length = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(bytes), length ? length - 1u : 0u));
        break;
    case DT_VARCHAR: {
        uint16_t counted = 0;
        std::memcpy(&counted, bytes, 2);
        // The count in front is trusted only up to the room behind it: a field of 12 bytes with a
        // count of 20 gives 10 characters.
        length = std::min<uint16_t>(counted, static_cast<uint16_t>(length >= 2 ? length - 2 : 0));
        bytes += 2;
        break;
    }
    default: {
        char name[40];
        CONV_copy_type_name(text, name, sizeof name);
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word(ERRS_save_cstring(name))});
    }
    }
    BlobId id;
    BlobHandle* blob = BLOB_create(context, context->transaction, &id);
    auto cancel = make_scope_guard([&] { BLOB_cancel(context, blob); });
    BLOB_put_segment(context, blob, bytes, length);
    BLOB_close(context, blob);
    ValueDescriptor source;
    source.dtype = DT_BLOB;
    source.length = sizeof(BlobId);
    source.address = reinterpret_cast<uint8_t*>(&id);
    BLOB_assign_field(context, source, target, relation, record, field_id);
    // Until now a failure would have cancelled the new blob. Once assigned, its handle stays with
    // the transaction like that of any other stored blob.
    cancel.dismiss();
}

// Returns the copy as a closed temporary blob whose handle the caller must store, cancel or leave
// to the transaction. The source handle is the reader's own, so releasing it touches no pages.
BlobHandle* BLOB_copy(EngineContext* context, TransactionRecord* transaction, const BlobId& source, BlobId* new_id) {
    context = PCACHE_context(context);
    BlobHandle* from = BLOB_open(context, transaction, source);
    auto close_from = make_scope_guard([&] { release_handle(from); });
    BlobHandle* to = BLOB_create(context, transaction, new_id);
    auto cancel_to = make_scope_guard([&] { BLOB_cancel(context, to); });
    to->flags |= from->flags & BLOBF_STREAM;
    to->sub_type = from->sub_type;
    // At least as long as the longest segment, so each read yields a whole segment and the copy
    // keeps the same boundaries.
    std::vector<uint8_t> buffer(std::max<uint32_t>(from->longest_segment, kBlobCopyBuffer));
    const auto size = static_cast<uint16_t>(std::min<size_t>(buffer.size(), 0xFFFF));
    for (;;) {
        const uint16_t got = BLOB_get_segment(context, from, buffer.data(), size);
        // Tested after the read and instead of got: an empty segment gives 0 bytes without
        // BLOBF_EOF and must still be copied.
        if (from->flags & BLOBF_EOF)
            break;
        BLOB_put_segment(context, to, buffer.data(), got);
    }
    BLOB_close(context, to);
    cancel_to.dismiss();
    return to;
}

// For a temporary blob record_page is 0, so its list counts as its own and goes unchecked.
void BLOB_delete_pages(EngineContext* context, BlobHandle* blob, int32_t prior_page) {
    context = PCACHE_context(context);
    if (context->database->flags & DBB_read_only)
        ERRS_post_error(qel_read_only_database);
    if (blob->level == 0)
        return;
    std::vector<int32_t> listed(blob->page_count);
    for (uint32_t i = 0; i < blob->page_count; ++i)
        listed[i] = DPG_page_vector_get(blob->pages, i);
    delete_page_list(context, blob->level, listed, prior_page, blob->record_page);
    // Makes a second call on the same handle free nothing.
    blob->page_count = 0;
}

// Works from the id alone, without a handle. Null and temporary ids have no record and are passed
// over; an id of another relation in this relation's record is treated as damage.
void BLOB_delete_by_id(EngineContext* context, const BlobId& id, int32_t prior_page, RelationBlock* relation) {
    context = PCACHE_context(context);
    if (id.null() || id.temporary())
        return;
    if (id.relation_id != relation->id)
        ERRS_raise_corruption(200);
    const uint16_t capacity = static_cast<uint16_t>((page_size_of(context) - kBlobLevel0Margin) / 4);
    std::vector<int32_t> pages(capacity);
    BlobDescriptor stored;
    stored.relation = relation;
    stored.pages = pages.data();
    stored.page_capacity = capacity;
    DPG_get_blob(context, &stored, static_cast<int32_t>(id.number), true, prior_page);
    if (stored.flags & kBldAbsent)
        return;
    BLOB_forget_writer(context, relation->id, static_cast<int32_t>(id.number));
    if (stored.level == 0)
        return;
    pages.resize(stored.page_count);
    // The record's page serves twice: as the prior page for the pages being freed, and as the page
    // to report if one of the listed numbers is damaged.
    delete_page_list(context, stored.level, pages, stored.record_page, stored.record_page);
}

void BLOB_release_transaction(EngineContext* context, TransactionRecord* transaction) {
    context = PCACHE_context(context);
    // Unlinked first: a failure part-way leaves nothing to free twice.
    BlobHandle* blob = transaction->blobs;
    transaction->blobs = nullptr;
    transaction->arrays = nullptr;
    // Chains left open take their filters' state down first.
    for (BlobHandle* open = blob; open; open = open->next)
        if (open->filter) {
            KoBlobFilterControl* top = open->filter;
            open->filter = nullptr;
            g_filter_chain->close(context, top);
        }
    // Stored blobs have lost BLOBF_TEMPORARY and keep their pages; only what was never stored, or
    // failed to be, is freed.
    for (; blob; blob = blob->next)
        if ((blob->flags & BLOBF_TEMPORARY) && blob->level > 0)
            BLOB_delete_pages(context, blob, 0);
}

}  // namespace Kolvane
