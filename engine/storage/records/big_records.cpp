// big_records.cpp: records that do not fit one data page (their tails on
// fragment pages), replacing a version in place (splitting it when it no
// longer fits), a new version on the page of the current one, and blob
// records with the pages they own.

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/records/record_compression.h"

namespace Kolvane {

namespace dpg {

size_t emit_runs(const CompressionControl& control, size_t count, size_t last_literal, const uint8_t* source,
                 uint8_t* output) {
    size_t written = 0;
    for (size_t run = 0; run < count; ++run) {
        int control_byte = control.at(run);
        if (control_byte > 0) {
            size_t length = static_cast<size_t>(control_byte);
            if (run + 1 == count && last_literal)
                length = last_literal;
            output[written++] = static_cast<uint8_t>(length);
            std::memcpy(output + written, source, length);
            written += length;
            source += length;
        } else if (control_byte < 0) {
            output[written++] = static_cast<uint8_t>(static_cast<int8_t>(control_byte));
            output[written++] = *source;
            source += static_cast<size_t>(-control_byte);
        }
    }
    return written;
}

void store_big_record(EngineContext* context, RecordAccess* rpb, const CompressionControl& control,
                      size_t compressed_length, const StackNode* stack) {
    const uint32_t page_size = context->database->page_size;
    const uint32_t area = page_size - kDpgFragmentMargin;
    const uint8_t* source = rpb->address;
    size_t runs = control.count();   // runs [0, runs) not yet placed
    size_t source_end = rpb->length; // source bytes [0, source_end) not yet placed
    size_t literal_left = 0;         // non-zero: the last run is a literal cut to this many bytes
    size_t remaining = compressed_length;
    int32_t previous = 0;
    while (remaining > area) {
        PageWindow window;
        PageGuard window_guard(context, &window);
        uint8_t* page = DPG_allocate_page(context, &window);
        RecordPage* data = record_page(page);
        data->page.page_type = PT_DATA;
        data->page.page_flags = kDpgFragmentPage | kDpgPageFull;
        data->relation = rpb->relation->id;
        data->count = 1;
        data->lines()[0] = {28, static_cast<uint16_t>(page_size - 28)};
        auto* header = reinterpret_cast<StoredContinuedHeader*>(page + 28);
        header->flags = RECF_FRAGMENT;
        if (previous) {
            header->flags |= RECF_CONTINUED;
            header->fragment_page = previous;
            header->fragment_line = 0;
            PCACHE_write_after(context, &window, previous);
        }
        // Fill the data area from its end with the tail's runs.
        size_t room = area;
        size_t position = page_size;
        while (runs && room >= 2) {
            const int control_byte = control.at(runs - 1);
            if (control_byte < 0) {
                const size_t covers = static_cast<size_t>(-control_byte);
                position -= 2;
                page[position] = static_cast<uint8_t>(static_cast<int8_t>(control_byte));
                page[position + 1] = source[source_end - covers];
                source_end -= covers;
                room -= 2;
                remaining -= 2;
                --runs;
                continue;
            }
            if (control_byte == 0) {
                --runs;
                continue;
            }
            const size_t length = literal_left ? literal_left : static_cast<size_t>(control_byte);
            const size_t take = std::min(length, room - 1);
            position -= take + 1;
            page[position] = static_cast<uint8_t>(take);
            std::memcpy(page + position + 1, source + source_end - take, take);
            source_end -= take;
            room -= take + 1;
            if (take == length) {
                remaining -= length + 1;
                literal_left = 0;
                --runs;
            } else {
                remaining -= take;
                literal_left = length - take;
            }
        }
        // A byte left over stays zero: an empty run.
        // journal the fragment page whole (write-ahead log only)
        previous = window.page_number;
        window_guard.release();
    }

    // The head: what is left of the record, ahead of the fragments.
    const uint32_t data_length = std::max<uint32_t>(static_cast<uint32_t>(remaining), kDpgMinRecordData);
    uint8_t* place =
        find_space(context, rpb, kDpgContinuedHeaderSize + data_length, stack, &previous, 1, nullptr, kDpgStoreOther);
    auto* header = reinterpret_cast<StoredContinuedHeader*>(place);
    header->transaction = rpb->transaction;
    header->back_page = rpb->back_page;
    header->back_line = rpb->back_line;
    header->flags = static_cast<uint16_t>(rpb->flags | RECF_CONTINUED | RECF_BIG);
    header->format = static_cast<uint8_t>(rpb->format_number);
    header->fragment_page = previous;
    header->fragment_line = 0;
    const size_t written = emit_runs(control, runs, literal_left, source, place + kDpgContinuedHeaderSize);
    if (written != remaining)
        ERRS_raise_bugcheck(252);
    // log record 101 (write-ahead log only)
    RecordPage* data = record_page(rpb->window.page);
    if (!(data->page.page_flags & kDpgPageLarge)) {
        data->page.page_flags |= kDpgPageLarge;
        DPG_mark_pointer_fill(context, rpb->relation, &rpb->window);
        return;
    }
    PCACHE_release_page(context, &rpb->window);
}

}  // namespace dpg

using namespace dpg;

bool DPG_store_version_in_place(EngineContext* context, RecordAccess* current, RecordAccess* new_version) {
    const uint32_t page_size = context->database->page_size;
    CompressionControl control;
    const size_t length = SQZ_length(new_version->address, new_version->length, control);
    const int32_t transaction = current->transaction;
    const int32_t back_page = current->back_page;
    const uint16_t back_line = current->back_line;
    RecordBuffer* prior = current->prior;
    if (!DPG_get_record(context, current, kPcacheLevelWrite))
        return false;
    PageWindow* window = &current->window;
    if (current->transaction != transaction || current->back_page != back_page || current->back_line != back_line) {
        PCACHE_release_page(context, window);
        return false;
    }
    if (current->flags & RECF_DIFFERENCES) {
        if (!prior) {
            PCACHE_release_page(context, window);
            return false;
        }
        current->prior = prior;
    }
    uint8_t* page = window->page;
    RecordPage* data = record_page(page);
    const PageRoom room = page_room(page, page_size, false);
    const bool new_line = room.free_line < 0;
    const uint32_t data_length = std::max<uint32_t>(static_cast<uint32_t>(length), kDpgMinRecordData);
    const uint32_t size = round4(kDpgRecordHeaderSize + data_length);
    const uint32_t used = room.used + (new_line ? 4 : 0);
    if (length > page_size - kDpgBigRecordMargin || (new_line && data->count >= per_data_page(context)) ||
        used > page_size || page_size - used < size) {
        PCACHE_release_page(context, window);
        return false;
    }
    PCACHE_write_after(context, window, -new_version->transaction);
    PCACHE_mark_page(context, window);
    const uint16_t line = current->line;
    const uint16_t old_line = new_line ? data->count : static_cast<uint16_t>(room.free_line);
    if (new_line)
        add_line(context, page, room.lowest);
    data->lines()[old_line] = data->lines()[line];
    reinterpret_cast<StoredRecordHeader*>(page + data->lines()[old_line].offset)->flags |= RECF_OLD_VERSION;
    data->lines()[line] = {0, 0};
    const uint32_t offset =
        place_line(context, page, line, kDpgRecordHeaderSize + data_length, page_room(page, page_size, false).lowest);
    auto* header = reinterpret_cast<StoredRecordHeader*>(page + offset);
    header->transaction = new_version->transaction;
    header->flags = new_version->flags;
    header->format = static_cast<uint8_t>(new_version->format_number);
    header->back_page = window->page_number;
    header->back_line = old_line;
    SQZ_compress(control, new_version->address, page + offset + kDpgRecordHeaderSize);
    // log records 101 of both lines (write-ahead log only)
    new_version->page = window->page_number;
    new_version->line = line;
    new_version->number = current->number;
    new_version->back_page = window->page_number;
    new_version->back_line = old_line;
    current->line = old_line;
    current->flags |= RECF_OLD_VERSION;
    PCACHE_release_page(context, window);
    return true;
}

namespace {

// Whether a record of `length` compressed bytes takes the place of the
// version at `line` without a split; -> the page's room with that line left
// out.
bool fits_in_place(const uint8_t* page, uint32_t page_size, uint16_t line, size_t length, PageRoom* room) {
    const RecordPage* data = record_page(page);
    if (line >= data->count || !data->lines()[line].offset)
        ERRS_raise_bugcheck(244);
    *room = page_room(page, page_size, false, line);
    const uint32_t data_length = std::max<uint32_t>(static_cast<uint32_t>(length), kDpgMinRecordData);
    const uint32_t size = round4(kDpgRecordHeaderSize + data_length);
    return length <= page_size - kDpgBigRecordMargin && room->used <= page_size && page_size - room->used >= size;
}

}  // namespace

bool DPG_fits_in_place(EngineContext* context, const RecordAccess* current, const uint8_t* address,
                       uint16_t length) {
    CompressionControl control;
    PageRoom room;
    return fits_in_place(current->window.page, context->database->page_size, current->line,
                         SQZ_length(address, length, control), &room);
}

void DPG_update_in_place(EngineContext* context, RecordAccess* rpb, const StackNode* write_first,
                         int32_t transaction, int kind) {
    const uint32_t page_size = context->database->page_size;
    PageWindow* window = &rpb->window;
    write_after_all(context, window, write_first, nullptr, 0);
    PCACHE_write_after(context, window, -transaction);
    PCACHE_mark_page(context, window);
    CompressionControl control;
    const size_t length = SQZ_length(rpb->address, rpb->length, control);
    uint8_t* page = window->page;
    RecordPage* data = record_page(page);
    const uint16_t line = rpb->line;
    PageRoom room;
    if (fits_in_place(page, page_size, line, length, &room)) {
        const uint32_t data_length = std::max<uint32_t>(static_cast<uint32_t>(length), kDpgMinRecordData);
        const uint32_t offset = place_line(context, page, line, kDpgRecordHeaderSize + data_length, room.lowest);
        auto* header = reinterpret_cast<StoredRecordHeader*>(page + offset);
        header->transaction = rpb->transaction;
        header->back_page = rpb->back_page;
        header->back_line = rpb->back_line;
        header->flags = rpb->flags;
        header->format = static_cast<uint8_t>(rpb->format_number);
        SQZ_compress(control, rpb->address, page + offset + kDpgRecordHeaderSize);
        // log record 101 (write-ahead log only)
        PCACHE_release_page(context, window);
        return;
    }

    // Split: the head keeps a room on this page, the rest goes elsewhere.
    // The page is released while the rest is stored and may reach the disk
    // halfway, so the halfway line must leave the record readable as it
    // was before the change if the changer never commits.  After a change
    // it names the changer's back version, the copy of the version replaced
    // here, with the differences bit that says whether that copy is whole
    // (the version it named before may be differences while the copy is
    // whole).  The changer stores that copy whole whenever a split is coming
    // (REC_prepare_update asks DPG_fits_in_place): differences against the
    // new image could not be applied to what the halfway line holds.  A
    // backout keeps the old back pointer: the image it restores is still
    // there.  The system transaction's change has no back version to hide
    // behind and commits as it goes: its line stays as it is until the head
    // is written.
    auto* stored = reinterpret_cast<StoredRecordHeader*>(page + data->lines()[line].offset);
    const bool change = kind == kDpgReplaceChange;
    uint32_t head_room;
    if (change && transaction == 0) {
        head_room = data->lines()[line].length;
    } else if (stored->transaction == transaction) {
        // Transaction's own version: its data goes, the line keeps a
        // deleted placeholder until the head is written.
        const StoredRecordHeader old = *stored;
        data->lines()[line] = {0, 0};
        const uint32_t lowest = DPG_compact_page(context, page);
        head_room = (lowest - (kDpgLineArray + 4u * data->count)) & ~3u;
        const uint32_t offset = lowest - head_room;
        std::memset(page + offset, 0, head_room);
        data->lines()[line] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(head_room)};
        auto* placeholder = reinterpret_cast<StoredRecordHeader*>(page + offset);
        *placeholder = old;
        placeholder->flags = static_cast<uint16_t>(RECF_DELETED | (old.flags & RECF_DIFFERENCES));
        stored = placeholder;
    } else {
        head_room = data->lines()[line].length;
        stored->flags |= RECF_STALE;
        stored->transaction = transaction;
    }
    if (change && transaction != 0) {
        stored->back_page = rpb->back_page;
        stored->back_line = rpb->back_line;
        stored->flags = static_cast<uint16_t>((stored->flags & ~RECF_DIFFERENCES) | (rpb->flags & RECF_DIFFERENCES));
    }
    // log record 101 (write-ahead log only)
    PCACHE_release_page(context, window);

    const size_t prefix_room = head_room - kDpgContinuedHeaderSize;
    const size_t covered = SQZ_compressed_prefix(control, prefix_room);
    RecordAccess fragment;
    PageGuard fragment_guard(context, &fragment.window);
    fragment.relation = rpb->relation;
    fragment.address = rpb->address + covered;
    fragment.length = static_cast<uint16_t>(rpb->length - covered);
    fragment.flags = RECF_FRAGMENT;
    fragment.transaction = rpb->transaction;
    DPG_store(context, &fragment, write_first, kDpgStoreOther);

    window->page_number = rpb->page;
    window->flags = 0;
    page = PCACHE_fetch_page(context, window, kPcacheLevelWrite, PT_DATA);
    data = record_page(page);
    // The line must be as it was left above: a head written over a line
    // changed meanwhile would break the page.
    if (line >= data->count || data->lines()[line].length != head_room)
        ERRS_raise_bugcheck(244);
    PCACHE_write_after(context, window, fragment.page);
    PCACHE_mark_page(context, window);
    auto* head = reinterpret_cast<StoredContinuedHeader*>(page + data->lines()[line].offset);
    head->flags = static_cast<uint16_t>(rpb->flags | RECF_CONTINUED);
    head->transaction = rpb->transaction;
    head->format = static_cast<uint8_t>(rpb->format_number);
    head->fragment_page = fragment.page;
    head->fragment_line = fragment.line;
    // The head takes rpb's back pointer whether or not the version was the
    // writer's own: a backout, or a back version stored again whole, gives
    // the record another back version than the one the old header named.
    head->back_page = rpb->back_page;
    head->back_line = rpb->back_line;
    std::memset(page + data->lines()[line].offset + kDpgContinuedHeaderSize, 0, prefix_room);
    if (SQZ_compress_prefix(control, rpb->address, page + data->lines()[line].offset + kDpgContinuedHeaderSize,
                            prefix_room) != covered)
        ERRS_raise_bugcheck(252);
    // log record 101 (write-ahead log only)
    PCACHE_release_page(context, window);
}

// ---- blobs ----

int32_t DPG_store_blob(EngineContext* context, BlobDescriptor* blob, const StackNode* write_first,
                       StackNode** data_pages) {
    const uint32_t body = blob->level == 0 ? blob->data_length : 4u * blob->page_count;
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = blob->relation;
    const int32_t* own_pages = blob->level == 0 ? nullptr : blob->pages;
    const uint32_t own_count = blob->level == 0 ? 0 : blob->page_count;
    uint8_t* place = find_space(context, &rpb, kDpgBlobHeaderSize + body, write_first, own_pages, own_count, data_pages,
                                kDpgStoreOther);
    auto* header = reinterpret_cast<StoredBlobHeader*>(place);
    header->lead_page = blob->lead_page;
    header->highest_sequence = blob->highest_sequence;
    header->longest_segment = blob->longest_segment;
    header->level = blob->level;
    header->segment_count = blob->segment_count;
    header->length = blob->length;
    header->sub_type = blob->sub_type;
    header->flags = RECF_BLOB;
    if (blob->flags & kBldStream)
        header->flags |= RECF_DIFFERENCES;
    if (blob->level > 0)
        header->flags |= RECF_BIG;
    if (blob->level == 0) {
        if (body)
            std::memcpy(place + kDpgBlobHeaderSize, blob->data, body);
    } else if (body) {
        std::memcpy(place + kDpgBlobHeaderSize, blob->pages, body);
    }
    // log record 101 (write-ahead log only)
    RecordPage* data = record_page(rpb.window.page);
    if (blob->level > 0 && !(data->page.page_flags & kDpgPageLarge)) {
        data->page.page_flags |= kDpgPageLarge;
        DPG_mark_pointer_fill(context, rpb.relation, &rpb.window);
    } else {
        rpb_guard.release();
    }
    return rpb.number;
}

void DPG_get_blob(EngineContext* context, BlobDescriptor* blob, int32_t number, bool erase, int32_t write_first) {
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = blob->relation;
    rpb.number = number;
    if (!locate_record(context, &rpb, erase ? kPcacheLevelWrite : kPcacheLevelRead)) {
        blob->flags |= kBldAbsent;
        return;
    }
    const RecordPageLine entry = record_page(rpb.window.page)->lines()[rpb.line];
    if (!(rpb.flags & RECF_BLOB) || entry.length < kDpgBlobHeaderSize) {
        blob->flags |= kBldAbsent;
        rpb_guard.release();
        return;
    }
    const auto* header = reinterpret_cast<const StoredBlobHeader*>(rpb.window.page + entry.offset);
    blob->record_page = rpb.window.page_number;
    blob->lead_page = header->lead_page;
    blob->highest_sequence = header->highest_sequence;
    blob->segment_count = header->segment_count;
    blob->length = header->length;
    blob->longest_segment = header->longest_segment;
    blob->level = header->level;
    blob->sub_type = header->sub_type;
    AttachmentRecord* attachment = context->attachment;
    DatabaseRecord* database = context->database;
    const bool alone = attachment && database->attachments == attachment && !attachment->next;
    const uint32_t buffers = database->page_cache ? database->page_cache->buffer_count : 0;
    if (attachment && !alone &&
        (static_cast<uint32_t>(std::max(header->highest_sequence, 0)) > buffers || (attachment->flags & ATT_backup)))
        blob->flags |= kBldLargeScan;
    if (header->flags & RECF_DIFFERENCES)
        blob->flags |= kBldStream;
    if (header->flags & RECF_DAMAGED) {
        blob->flags |= kBldAbsent;
        rpb_guard.release();
        return;
    }
    const uint32_t body = entry.length - kDpgBlobHeaderSize;
    const uint8_t* source = rpb.window.page + entry.offset + kDpgBlobHeaderSize;
    if (blob->level == 0) {
        blob->data_length = std::min(body, blob->data_capacity);
        if (blob->data_length)
            std::memcpy(blob->data, source, blob->data_length);
    } else {
        blob->page_count = std::min(body / 4, blob->page_capacity);
        if (blob->page_count)
            std::memcpy(blob->pages, source, 4u * blob->page_count);
    }
    if (erase)
        DPG_delete_record(context, &rpb, write_first);
    else
        rpb_guard.release();
}

void DPG_delete_big_record_pages(EngineContext* context, const uint8_t* header, uint16_t length) {
    const uint16_t flags = reinterpret_cast<const StoredRecordHeader*>(header)->flags;
    if (flags & RECF_BLOB) {
        const auto* blob = reinterpret_cast<const StoredBlobHeader*>(header);
        if (length < kDpgBlobHeaderSize || blob->level == 0)
            return;
        const uint32_t count = (length - kDpgBlobHeaderSize) / 4u;
        std::vector<int32_t> listed(count);
        if (count)
            std::memcpy(listed.data(), header + kDpgBlobHeaderSize, 4u * count);
        for (const int32_t list_page : listed)
            if (list_page)
                PCACHE_stored_page(context, list_page, nullptr);
        for (int32_t list_page : listed) {
            if (blob->level == 2) {
                PageWindow window;
                PageGuard window_guard(context, &window);
                window.page_number = list_page;
                uint8_t* page = window_guard.fetch(kPcacheLevelRead, PT_BLOB);
                // A page-list page: u16 bytes used at 24, page numbers from 28.
                uint16_t used = 0;
                std::memcpy(&used, page + 24, 2);
                const uint32_t limit = (context->database->page_size - 28) / 4;
                const uint32_t inner = std::min<uint32_t>(used / 4u, limit);
                std::vector<int32_t> pages(inner);
                if (inner)
                    std::memcpy(pages.data(), page + 28, 4u * inner);
                for (const int32_t data_page : pages)
                    if (data_page)
                        PCACHE_stored_page(context, data_page, &window);
                window_guard.release();
                for (int32_t data_page : pages)
                    if (data_page)
                        PGSP_release_page(context, data_page, 0);
            }
            if (list_page)
                PGSP_release_page(context, list_page, 0);
        }
        return;
    }
    if (!(flags & RECF_CONTINUED) || length < kDpgContinuedHeaderSize)
        return;
    int32_t next = reinterpret_cast<const StoredContinuedHeader*>(header)->fragment_page;
    if (next)
        PCACHE_stored_page(context, next, nullptr);
    uint16_t next_line = reinterpret_cast<const StoredContinuedHeader*>(header)->fragment_line;
    // The chain comes from disk: a fragment met twice would be freed twice.
    ChainWalk walk;
    while (next) {
        walk.step(next, next_line);
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = next;
        uint8_t* page = window_guard.fetch(kPcacheLevelRead, PT_DATA);
        RecordPage* data = record_page(page);
        // Only a page of fragments is the record's own; a fragment stored on a
        // listed data page is left to its line's owner.
        const bool own = data->page.page_flags & kDpgFragmentPage;
        int32_t following = 0;
        uint16_t following_line = 0;
        if (next_line < data->count && data->lines()[next_line].offset) {
            const auto* fragment = reinterpret_cast<const StoredContinuedHeader*>(page + data->lines()[next_line].offset);
            if (!(fragment->flags & RECF_FRAGMENT))
                PAGE_raise_damaged(next, PageDamage::fragment);
            if (fragment->flags & RECF_CONTINUED) {
                following = fragment->fragment_page;
                following_line = fragment->fragment_line;
                if (following)
                    PCACHE_stored_page(context, following, &window);
            }
        }
        const int32_t current = next;
        window_guard.release();
        if (own)
            PGSP_release_page(context, current, 0);
        next = following;
        next_line = following_line;
    }
}

}  // namespace Kolvane
