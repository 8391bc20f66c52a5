// data_page.cpp: record versions on data pages: reading lines, finding a
// record by number, walking a relation, finding room and adding data pages
// to pointer pages, storing, deleting and packing.  Big records, in-place
// replacement and blob records are in big_records.cpp.

#include "engine/storage/records/data_page.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_lock.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/records/record_compression.h"

namespace Kolvane {

namespace dpg {

void compute_constants(DatabaseRecord* database) { PGSP_compute_constants(database); }

PageRoom page_room(const uint8_t* page, uint32_t page_size, bool reserve, int32_t skip_line) {
    const RecordPage* data = reinterpret_cast<const RecordPage*>(page);
    PageRoom room;
    room.used = kDpgLineArray + 4u * data->count;
    room.lowest = page_size;
    const RecordPageLine* lines = data->lines();
    for (uint32_t line = 0; line < data->count; ++line) {
        if (!lines[line].offset) {
            if (line > 0 && room.free_line < 0)
                room.free_line = static_cast<int32_t>(line);
            continue;
        }
        if (static_cast<int32_t>(line) == skip_line)
            continue;
        room.used += round4(lines[line].length);
        room.lowest = std::min<uint32_t>(room.lowest, lines[line].offset);
        if (reserve) {
            const auto* header = reinterpret_cast<const StoredRecordHeader*>(page + lines[line].offset);
            if (!(header->flags & (RECF_OLD_VERSION | RECF_FRAGMENT | RECF_BLOB | RECF_DELETED)) &&
                !header->back_page)
                room.used += kDpgContinuedHeaderSize;
        }
    }
    return room;
}

void drop_trailing_lines(RecordPage* page) {
    while (page->count && !page->lines()[page->count - 1].offset)
        --page->count;
}

void write_after_all(EngineContext* context, PageWindow* window, const StackNode* stack, const int32_t* pages,
                     uint32_t page_count) {
    for (const StackNode* node = stack; node; node = node->next)
        PCACHE_write_after(context, window, static_cast<int32_t>(reinterpret_cast<intptr_t>(node->object)));
    for (uint32_t index = 0; index < page_count; ++index)
        PCACHE_write_after(context, window, pages[index]);
}

uint32_t add_line(EngineContext* context, uint8_t* page, uint32_t lowest) {
    RecordPage* data = record_page(page);
    // The new entry must not reach into the lowest record (its first bytes
    // are the writer's number): the records are packed up first.
    if (lowest < kDpgLineArray + 4u * (data->count + 1u))
        lowest = DPG_compact_page(context, page);
    data->lines()[data->count] = {0, 0};
    ++data->count;
    return lowest;
}

uint32_t place_line(EngineContext* context, uint8_t* page, uint16_t line, uint32_t length, uint32_t lowest) {
    RecordPage* data = record_page(page);
    const uint32_t room = round4(length);
    data->lines()[line] = {0, 0};
    if (lowest < kDpgLineArray + 4u * data->count + room)
        lowest = DPG_compact_page(context, page);
    const uint32_t offset = lowest - room;
    std::memset(page + offset, 0, room);
    data->lines()[line] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(length)};
    return offset;
}

namespace {

struct SpaceRequest {
    uint32_t size;
    const StackNode* stack;
    const int32_t* pages;
    uint32_t page_count;
    int kind;
    PageRoom* room_after;
};

// The room of the page in window as the relation's last store left it,
// when the page is unchanged since and was counted the same way (reserve)
// with no empty line; else counted from its lines.
PageRoom room_of(const RelationBlock* relation, const PageWindow* window, uint32_t page_size, bool reserve) {
    const RelationBlock::StoreRoom& kept = relation->store_room;
    const PageBuffer* buffer = window->buffer;
    if (kept.buffer && kept.buffer == buffer && kept.page == window->page_number &&
        buffer->page_number == window->page_number && kept.sequence == buffer->sequence && kept.reserve == reserve) {
        PageRoom room;
        room.used = kept.used;
        room.lowest = kept.lowest;
        return room;
    }
    return page_room(window->page, page_size, reserve);
}

// Tries to take room on the data page held in rpb->window (level 6).  On
// success the page is marked and the place returned; otherwise the page is
// flagged full, its pointer bits updated and the window released.
uint8_t* take_space(EngineContext* context, RecordAccess* rpb, const SpaceRequest& request) {
    DatabaseRecord* database = context->database;
    PageWindow* window = &rpb->window;
    uint8_t* page = window->page;
    RecordPage* data = record_page(page);
    const uint32_t page_size = database->page_size;
    const bool reserve = request.kind == kDpgStorePrimary && !(database->flags & DBB_no_reserve);
    PageRoom room = room_of(rpb->relation, window, page_size, reserve);
    const uint32_t need = round4(request.size);
    const bool new_line = room.free_line < 0;
    const uint32_t used = room.used + (new_line ? 4 : 0);
    if ((new_line && data->count >= per_data_page(context)) || used > page_size || page_size - used < need) {
        PCACHE_mark_page(context, window);
        data->page.page_flags |= kDpgPageFull;
        DPG_mark_pointer_fill(context, rpb->relation, window);
        return nullptr;
    }
    write_after_all(context, window, request.stack, request.pages, request.page_count);
    PCACHE_mark_page(context, window);
    const uint16_t line = new_line ? data->count : static_cast<uint16_t>(room.free_line);
    if (new_line)
        room.lowest = add_line(context, page, room.lowest);
    const uint32_t offset = place_line(context, page, line, request.size, room.lowest);
    if (request.room_after) {
        // A line taken from among the empty ones leaves the next empty one
        // unknown: the room is told (used not 0) only after a new line.
        *request.room_after = PageRoom{};
        if (new_line) {
            request.room_after->used = used + need;
            request.room_after->lowest = offset;
        }
    }
    rpb->page = window->page_number;
    rpb->line = line;
    rpb->number = static_cast<int32_t>(line + static_cast<uint32_t>(per_data_page(context)) * data->sequence);
    return page + offset;
}

// Adds the new page held in window to a pointer page of relation as a data
// page; the window ends holding it at level 6.
void add_data_page(EngineContext* context, RelationBlock* relation, PageWindow* window) {
    const uint16_t per_page = per_pointer(context);
    const int32_t new_page = window->page_number;
    PCACHE_release_page(context, window);
    for (;;) {
        uint32_t sequence = static_cast<uint32_t>(std::max(relation->lowest_free_slot_pointer, 0));
        RelationPointerPage* pointer = nullptr;
        uint16_t slot = 0;
        for (;;) {
            pointer = DPG_get_pointer_page(context, relation, window, sequence, kPcacheLevelWrite);
            if (!pointer)
                ERRS_raise_bugcheck(253);
            const uint16_t limit = sequence == 0 ? per_page - 1 : per_page;
            bool found = false;
            for (slot = 0; slot < pointer->count; ++slot)
                if (!pointer->slots()[slot]) {
                    found = true;
                    break;
                }
            if (!found && pointer->count < limit) {
                slot = pointer->count;
                found = true;
            }
            if (found)
                break;
            if (static_cast<int32_t>(sequence) == relation->lowest_free_slot_pointer)
                relation->lowest_free_slot_pointer = static_cast<int32_t>(sequence + 1);
            if (!(pointer->page.page_flags & kDpgLastPointer)) {
                PCACHE_release_page(context, window);
                ++sequence;
                continue;
            }
            // The last pointer page is full: a new one follows it.
            PageWindow next_window;
            PageGuard next_window_guard(context, &next_window);
            DPG_allocate_page(context, &next_window);
            RelationPointerPage* next = pointer_page(next_window.page);
            next->page.page_type = PT_POINTER;
            next->page.page_flags = kDpgLastPointer;
            next->relation = relation->id;
            next->sequence = sequence + 1;
            BlockPool* pool = context->database->permanent_pool ? context->database->permanent_pool
                                                                 : MEM_default_pool();
            relation->pointer_pages =
                DPG_page_vector_put(pool, relation->pointer_pages, sequence + 1, next_window.page_number);
            if (relation->id != 0)
                DPG_store_page_row(context, relation->id, kDpgRowPointerPage, static_cast<int32_t>(sequence + 1),
                                   next_window.page_number);
            relation->lowest_free_slot_pointer = static_cast<int32_t>(sequence + 1);
            PCACHE_write_after(context, window, next_window.page_number);
            PCACHE_mark_page(context, window, true);
            pointer->page.page_flags &= static_cast<uint8_t>(~kDpgLastPointer);
            pointer->next = next_window.page_number;
            // journal the old last page whole (write-ahead log only)
            PCACHE_release_page(context, window);
            *window = next_window_guard.hand_over();
            pointer = next;
            ++sequence;
            slot = 0;
            break;
        }
        if (pointer->slots()[slot])
            ERRS_raise_corruption(258);
        PageWindow data_window;
        PageGuard data_window_guard(context, &data_window);
        data_window.page_number = new_page;
        uint8_t* page = data_window_guard.fetch(kPcacheLevelWrite, 0, kPcacheChecksumTyped, -1);
        if (!page) {
            PCACHE_release_page(context, window);
            continue;
        }
        PCACHE_mark_page(context, &data_window);
        RecordPage* data = record_page(page);
        data->page.page_type = PT_DATA;
        data->sequence = sequence * per_page + slot;
        data->relation = relation->id;
        relation->lowest_room_pointer = std::min(relation->lowest_room_pointer, static_cast<int32_t>(sequence));
        // journal the new data page whole (write-ahead log only)
        data_window_guard.release();

        PCACHE_write_after(context, window, new_page);
        PCACHE_mark_page(context, window, true);
        pointer->slots()[slot] = new_page;
        pointer->lowest_room = std::min(pointer->lowest_room, slot);
        pointer->count = std::max<uint16_t>(pointer->count, slot + 1);
        DPG_set_slot_bits(pointer, per_page, slot, 0);
        if (relation->data_page_count)
            ++relation->data_page_count;
        // log record 102 (write-ahead log only)
        PCACHE_handoff_page(context, window, new_page, kPcacheLevelWrite, PT_DATA);
        return;
    }
}

// A data page handed off from a pointer page slot must say it is that
// slot's: of the relation, at the slot's sequence, not a fragment page.  A
// page listed twice, or another relation's, would give its records twice or
// to the wrong relation: it is damage, released and raised.
void check_listed(EngineContext* context, PageWindow* window, const RelationBlock* relation, uint64_t sequence) {
    const RecordPage* data = record_page(window->page);
    const bool listed = data->relation == relation->id && data->sequence == sequence &&
                        !(data->page.page_flags & kDpgFragmentPage);
    if (listed) [[likely]]
        return;
    const int32_t page = window->page_number;
    PCACHE_release_page(context, window);
    PAGE_raise_damaged(page, PageDamage::data_page_of);
}

// The data page in the pointer-page slot of rpb->number's data page
// sequence, with the pointer page held for reading in rpb->window; 0 with
// nothing held when the number is negative, the pointer page does not exist,
// the slot is empty, or (skip_full) its full bit is set.
int32_t slot_page(EngineContext* context, RecordAccess* rpb, bool skip_full) {
    if (rpb->number < 0)
        return 0;
    const uint32_t per_page = per_pointer(context);
    const uint32_t sequence = static_cast<uint32_t>(rpb->number) / per_data_page(context);
    PageWindow* window = &rpb->window;
    RelationPointerPage* pointer =
        DPG_get_pointer_page(context, rpb->relation, window, sequence / per_page, kPcacheLevelRead);
    if (!pointer)
        return 0;
    const uint16_t slot = static_cast<uint16_t>(sequence % per_page);
    if (slot >= pointer->count || !pointer->slots()[slot] ||
        (skip_full && (DPG_slot_bits(pointer, static_cast<uint16_t>(per_page), slot) & kDpgSlotFull))) {
        PCACHE_release_page(context, window);
        return 0;
    }
    return PCACHE_stored_page(context, pointer->slots()[slot], window);
}

// The data page sequence of rpb->number (which is not negative).
uint32_t data_sequence_of(EngineContext* context, const RecordAccess* rpb) {
    return static_cast<uint32_t>(rpb->number) / per_data_page(context);
}

// The data page of rpb->number's slot handed off into rpb->window at level 6,
// or false (nothing held) when the slot is empty or full.
bool fetch_own_page(EngineContext* context, RecordAccess* rpb) {
    const int32_t data_page = slot_page(context, rpb, true);
    if (!data_page || !PCACHE_handoff_page(context, &rpb->window, data_page, kPcacheLevelWrite, PT_DATA))
        return false;
    check_listed(context, &rpb->window, rpb->relation, data_sequence_of(context, rpb));
    return true;
}

// The first slot from the pointer page's lowest-room slot that a search
// for room would try: one with a data page and no full bit (count: none).
uint16_t first_candidate(const RelationPointerPage* pointer, uint16_t per_page) {
    uint16_t slot = pointer->lowest_room;
    while (slot < pointer->count &&
           (!pointer->slots()[slot] || (DPG_slot_bits(pointer, per_page, slot) & kDpgSlotFull)))
        ++slot;
    return slot;
}

// Whether a search for room in relation would still start on the kept
// pointer page and come to the kept slot first: the search starts there and
// the page is unchanged in the cache (with another process at the database,
// still covered by its page lock).
bool search_still_first(EngineContext* context, const RelationBlock* relation) {
    const RelationBlock::StorePage& kept = relation->store_page;
    if (!kept.pointer_page || std::max(relation->lowest_room_pointer, 0) != kept.pointer_sequence ||
        DPG_page_vector_get(relation->pointer_pages, static_cast<uint32_t>(kept.pointer_sequence)) !=
            kept.pointer_page)
        return false;
    // A database used alone takes no page locks: none can be missing.
    return PCACHE_page_unchanged(context, kept.pointer_page, kept.pointer_change) &&
           (!PCACHE_database_shared(PCACHE_context(context)->database) ||
            !PCACHE_page_lock_missing(context, kept.pointer_page, kPcacheLevelRead));
}

// The data page a search for room would come to first, as the relation's
// last search found it (RelationBlock::store_page), fetched for change into
// rpb->window without its pointer page; false with nothing held when that
// may no longer be so or the page is not had without waiting.
bool fetch_store_page(EngineContext* context, RecordAccess* rpb) {
    RelationBlock* relation = rpb->relation;
    if (!search_still_first(context, relation))
        return false;
    const RelationBlock::StorePage kept = relation->store_page;
    PageWindow* window = &rpb->window;
    const uint64_t sequence = uint64_t{static_cast<uint32_t>(kept.pointer_sequence)} * per_pointer(context) + kept.slot;
    // The page as the relation's last store left it, untouched since: taken
    // again without leaving the engine, so the search is still as it was.
    // The buffer kept with the room is looked at only while it is the
    // page's buffer in the present cache: a cache shut down and made again
    // under the same relations has other buffers.
    const RelationBlock::StoreRoom& room = relation->store_room;
    if (room.buffer && room.page == kept.data_page &&
        PCACHE_find_buffer(PCACHE_context(context)->database->page_cache, kept.data_page) == room.buffer &&
        PCACHE_fetch_kept_for_change(context, window, kept.data_page, room.sequence, PT_DATA,
                                     static_cast<const PageBuffer*>(room.buffer))) {
        check_listed(context, window, relation, sequence);
        return true;
    }
    window->page_number = kept.data_page;
    if (!PCACHE_fetch_page(context, window, kPcacheLevelWrite, PT_DATA, kPcacheChecksumTyped, 0))
        return false;
    check_listed(context, window, relation, sequence);
    // A page read in left the engine meanwhile: the pointer page is looked at
    // again.
    if (!search_still_first(context, relation)) {
        PCACHE_release_page(context, window);
        return false;
    }
    return true;
}

}  // namespace

// A store other than one near a record goes first to the data page the
// relation's last search came to first, while that search would come there
// first again (fetch_store_page); the search and new pages follow when it
// has no room.
uint8_t* find_space(EngineContext* context, RecordAccess* rpb, uint32_t size, const StackNode* stack,
                    const int32_t* pages, uint32_t page_count, StackNode** data_pages, int kind,
                    PageRoom* room_after) {
    RelationBlock* relation = rpb->relation;
    const SpaceRequest request{size, stack, pages, page_count, kind, room_after};
    const uint16_t per_page = per_pointer(context);
    PageWindow* window = &rpb->window;
    // Nothing larger than an empty page's room can ever be placed: refuse it
    // before new pages are added for it.
    if (round4(size) > static_cast<uint32_t>(context->database->page_size) - kDpgLineArray - 4u)
        ERRS_raise_bugcheck(255);
    uint8_t* place = nullptr;
    if (kind == kDpgStoreNear && fetch_own_page(context, rpb))
        place = take_space(context, rpb, request);
    else if (kind != kDpgStoreNear && fetch_store_page(context, rpb))
        place = take_space(context, rpb, request);
    for (uint32_t sequence = static_cast<uint32_t>(std::max(relation->lowest_room_pointer, 0)); !place; ++sequence) {
        RelationPointerPage* pointer = DPG_get_pointer_page(context, relation, window, sequence, kPcacheLevelRead);
        if (!pointer)
            ERRS_raise_bugcheck(254);
        const int32_t pointer_number = window->page_number;
        for (uint16_t slot = pointer->lowest_room; slot < pointer->count && !place; ++slot) {
            if (!pointer->slots()[slot] || (DPG_slot_bits(pointer, per_page, slot) & kDpgSlotFull))
                continue;
            const int32_t data_page = PCACHE_stored_page(context, pointer->slots()[slot], window);
            // What the next search may start from, when this slot is the
            // first it would come to on this page as it is now.
            RelationBlock::StorePage found;
            if (first_candidate(pointer, per_page) == slot)
                found = {pointer_number, PCACHE_page_sequence(window), static_cast<int32_t>(sequence), data_page,
                         slot};
            if (!PCACHE_handoff_page(context, window, data_page, kPcacheLevelWrite, PT_DATA))
                ERRS_raise_bugcheck(254);
            check_listed(context, window, relation, uint64_t{sequence} * per_page + slot);
            place = take_space(context, rpb, request);
            if (place) {
                relation->store_page = found;
                break;
            }
            window->page_number = pointer_number;
            window->flags = 0;
            pointer = pointer_page(PCACHE_fetch_page(context, window, kPcacheLevelRead, PT_POINTER));
        }
        if (place)
            break;
        // A pointer page whose every slot holds a full data page has no room:
        // later searches start above it (a page that gets room again lowers
        // the hint back, DPG_mark_pointer_fill).
        const uint16_t limit = sequence == 0 ? per_page - 1 : per_page;
        if (pointer->count >= limit && pointer->lowest_room >= pointer->count &&
            relation->lowest_room_pointer == static_cast<int32_t>(sequence))
            relation->lowest_room_pointer = static_cast<int32_t>(sequence) + 1;
        const bool last = pointer->page.page_flags & kDpgLastPointer;
        PCACHE_release_page(context, window);
        if (last)
            break;
    }
    if (!place)
        relation->store_page = {};
    for (int attempt = 0; !place; ++attempt) {
        if (attempt == kDpgNewPageAttempts)
            ERRS_raise_bugcheck(255);
        DPG_allocate_page(context, window);
        add_data_page(context, relation, window);
        place = take_space(context, rpb, request);
    }
    if (data_pages)
        EPOOL_stack_push(reinterpret_cast<void*>(static_cast<intptr_t>(window->page_number)), data_pages);
    return place;
}

namespace {

// The data page a walk kept, fetched again for reading while it is
// unchanged since, when `number` lies on it (*line: its line there): the
// page held in rpb->window, or null with nothing held.  Without a latch
// wait the engine is not left, so the page is still the one last looked
// at; a refused latch takes the long way.
const RecordPage* fetch_kept_page(EngineContext* context, RecordAccess* rpb, uint32_t per_line, int64_t number,
                                  uint64_t* line) {
    const int32_t kept = rpb->walk_page;
    RelationBlock* relation = rpb->relation;
    if (!kept || !relation || !DPG_line_on_walk_page(rpb, per_line, number, line) ||
        !DPG_page_vector_get(relation->pointer_pages, rpb->walk_pointer))
        return nullptr;
    PageWindow* window = &rpb->window;
    const RecordPage* data =
        record_page(PCACHE_fetch_unchanged(context, window, kept, rpb->walk_change, PT_DATA, rpb->walk_buffer));
    if (!data)
        return nullptr;
    if (data->relation != relation->id || data->sequence != rpb->walk_sequence) {
        PCACHE_release_page(context, window);
        return nullptr;
    }
    return data;
}

enum class KeptLine {
    read,      // the line was read (page held)
    empty,     // the line holds no record (nothing held)
    unusable,  // the page may have changed: take the pointer page
};

// rpb->number's line on the data page rpb found its last record on, read
// without the pointer page while that page is unchanged in the cache (a
// fetch by record number, as an index's candidates come, mostly stays on
// one page): the same rules as a walk's kept page (next_on_kept_page).
[[gnu::always_inline]] inline KeptLine line_on_kept_page(EngineContext* context, RecordAccess* rpb) {
    uint64_t line = 0;
    if (!fetch_kept_page(context, rpb, per_data_page(context), rpb->number, &line))
        return KeptLine::unusable;
    PageWindow* window = &rpb->window;
    // The kept buffer is one of the context's database.
    if (DPG_read_page_line(window->page, window->page_number, context->database->page_size,
                           static_cast<uint16_t>(line), rpb))
        return KeptLine::read;
    PCACHE_release_page(context, window);
    return KeptLine::empty;
}

// locate_record by way of the pointer page.
bool locate_through_pointer(EngineContext* context, RecordAccess* rpb, int lock_level) {
    const int32_t data_page = slot_page(context, rpb, false);
    if (!data_page)
        return false;
    PageWindow* window = &rpb->window;
    const uint16_t line = static_cast<uint16_t>(static_cast<uint32_t>(rpb->number) % per_data_page(context));
    // The page header and the line's entry are loaded side by side, not one
    // after the other as the reads below would.
    PCACHE_prefetch_page(context, data_page, kDpgLineArray + 4u * line);
    if (!PCACHE_handoff_page(context, window, data_page, lock_level, PT_DATA))
        return false;
    const uint32_t data_sequence = data_sequence_of(context, rpb);
    check_listed(context, window, rpb->relation, data_sequence);
    if (DPG_read_line(window, line, rpb)) {
        if (lock_level == kPcacheLevelRead) {
            // Kept as a walk keeps its page, for the next fetch nearby.
            rpb->walk_page = data_page;
            rpb->walk_change = PCACHE_page_sequence(window);
            rpb->walk_buffer = window->buffer;
            rpb->walk_sequence = data_sequence;
            rpb->walk_pointer = data_sequence / per_pointer(context);
        }
        return true;
    }
    PCACHE_release_page(context, window);
    return false;
}

// locate_record, inline where a fetch by record number comes for the page
// kept from the fetch before.
[[gnu::always_inline]] inline bool locate_kept_or_through_pointer(EngineContext* context, RecordAccess* rpb,
                                                                  int lock_level) {
    if (rpb->number < 0)
        return false;
    if (lock_level == kPcacheLevelRead) {
        const KeptLine kept = line_on_kept_page(context, rpb);
        if (kept != KeptLine::unusable)
            return kept == KeptLine::read;
    }
    return locate_through_pointer(context, rpb, lock_level);
}

}  // namespace

bool locate_record(EngineContext* context, RecordAccess* rpb, int lock_level) {
    return locate_kept_or_through_pointer(context, rpb, lock_level);
}

}  // namespace dpg

using namespace dpg;

uint8_t* DPG_allocate_page(EngineContext* context, PageWindow* window) {
    PGSP_take_free_page(context, window);
    // journal the new page whole (write-ahead log only)
    return window->page;
}

namespace {

// The page size comes from the database of the window's buffer; a window
// over a page outside the cache falls back to the current context's.
uint32_t window_page_size(const PageWindow* window) {
    if (window->buffer && window->buffer->database)
        return window->buffer->database->page_size;
    const EngineContext* context = ENG_current_context();
    return context && context->database ? context->database->page_size : 0;
}

}  // namespace

void DPG_raise_damaged_line() { ERRS_raise_corruption(kDpgDamagedLine); }

bool DPG_read_line(PageWindow* window, uint16_t line, RecordAccess* rpb) {
    return DPG_read_page_line(window->page, window->page_number, window_page_size(window), line, rpb);
}

bool DPG_get_record(EngineContext* context, RecordAccess* rpb, int lock_level) {
    if (!locate_kept_or_through_pointer(context, rpb, lock_level))
        return false;
    if (DPG_is_primary(rpb->flags))
        return true;
    PCACHE_release_page(context, &rpb->window);
    return false;
}

bool DPG_fetch_record_at(EngineContext* context, RecordAccess* rpb, int lock_level) {
    PageWindow* window = &rpb->window;
    window->page_number = rpb->page;
    if (!PCACHE_fetch_page(context, window, lock_level, PT_DATA))
        return false;
    if (DPG_read_line(window, rpb->line, rpb))
        return true;
    PCACHE_release_page(context, window);
    return false;
}

bool DPG_back_version_sound(uint16_t flags) {
    return (flags & RECF_OLD_VERSION) && !(flags & (RECF_FRAGMENT | RECF_BLOB));
}

bool DPG_fetch_back_version(EngineContext* context, RecordAccess* rpb, int lock_level, int latch_wait) {
    const uint16_t line = rpb->back_line;
    // The back pointer comes from disk: it never names the version's own
    // line, and what it names is an old version (never a fragment, a blob or
    // another record's primary version).
    if (rpb->back_page == rpb->page && line == rpb->line) {
        PCACHE_release_page(context, &rpb->window);
        PAGE_raise_damaged(rpb->page, PageDamage::back_version);
    }
    if (rpb->back_page < 0) {
        PCACHE_release_page(context, &rpb->window);
        PAGE_raise_damaged(rpb->page, PageDamage::back_version);
    }
    PCACHE_stored_page(context, rpb->back_page, &rpb->window);
    if (!PCACHE_handoff_page(context, &rpb->window, rpb->back_page, lock_level, PT_DATA, latch_wait))
        return false;
    if (!DPG_read_line(&rpb->window, line, rpb))
        ERRS_raise_bugcheck(291);
    if (!DPG_back_version_sound(rpb->flags)) {
        PCACHE_release_page(context, &rpb->window);
        PAGE_raise_damaged(rpb->page, PageDamage::back_version);
    }
    return true;
}

void DPG_fetch_fragment(EngineContext* context, RecordAccess* rpb, int lock_level) {
    const uint16_t line = rpb->fragment_line;
    if (!rpb->fragment_page)
        ERRS_raise_bugcheck(248);
    if (rpb->fragment_page < 0 || (rpb->fragment_page == rpb->page && line == rpb->line)) {
        PCACHE_release_page(context, &rpb->window);
        PAGE_raise_damaged(rpb->page, PageDamage::fragment);
    }
    PCACHE_stored_page(context, rpb->fragment_page, &rpb->window);
    PCACHE_handoff_page(context, &rpb->window, rpb->fragment_page, lock_level, PT_DATA);
    if (!DPG_read_line(&rpb->window, line, rpb))
        ERRS_raise_bugcheck(248);
    if (!(rpb->flags & RECF_FRAGMENT)) {
        PCACHE_release_page(context, &rpb->window);
        PAGE_raise_damaged(rpb->page, PageDamage::fragment);
    }
}

namespace {

// On entering data_page: its lines are loaded now unless the walk loaded
// them all ahead, and next_page (0: none) is the page loaded ahead next.
void enter_walk_page(EngineContext* context, RecordAccess* rpb, int32_t data_page, int32_t next_page) {
    if (data_page != rpb->ahead_page || rpb->ahead < rpb->ahead_end)
        PCACHE_prefetch_whole_page(context, data_page);
    const uint8_t* image = next_page ? PCACHE_cached_image(context, next_page) : nullptr;
    rpb->ahead_page = image ? next_page : 0;
    rpb->ahead = image;
    rpb->ahead_end = image ? image + context->database->page_size : nullptr;
}

// What a look at the data page of a walk's last record gives.
enum class KeptPage {
    found,     // positioned on the next record of that page (page held)
    passed,    // the page has no further record: the walk goes on from the next slot
    unusable,  // the page may have changed: the walk starts from the pointer page
};

// A walk that found its last record on a data page goes on from that page
// without fetching its pointer page again while the page is unchanged in the
// cache since then (PCACHE_page_unchanged): a data page leaves its slot only
// after its last line has been deleted, which marks it, so an unchanged page
// still is its slot's, and the slot still is its.  The relation must still
// list the pointer page (a dropped relation lists none) and `number` must
// lie on the page.  The page's place (its data sequence and pointer page)
// was kept with it, so a record of the walk costs no division.  Nothing is
// held unless found.
KeptPage next_on_kept_page(EngineContext* context, RecordAccess* rpb, uint32_t per_line, bool backward,
                           int64_t number, bool to_end) {
    // Record numbers are 32-bit and the figures per page 16-bit.
    if (number > static_cast<int64_t>(UINT32_MAX))
        return KeptPage::unusable;
    uint64_t on_page = 0;
    const RecordPage* data = fetch_kept_page(context, rpb, per_line, number, &on_page);
    if (!data)
        return KeptPage::unusable;
    PageWindow* window = &rpb->window;
    const int32_t kept = rpb->walk_page;
    const uint64_t first = static_cast<uint64_t>(number) - on_page;
    const uint32_t page_size = context->database->page_size;
    int64_t line = static_cast<int64_t>(on_page);
    if (backward && line >= data->count)
        line = static_cast<int64_t>(data->count) - 1;
    for (; backward ? line >= 0 : line < data->count; backward ? --line : ++line) {
        if (DPG_read_page_line(window->page, kept, page_size, static_cast<uint16_t>(line), rpb) &&
            DPG_is_primary(rpb->flags)) {
            rpb->number = static_cast<int32_t>(first + static_cast<uint64_t>(line));
            DPG_load_ahead(rpb);
            return KeptPage::found;
        }
    }
    PCACHE_release_page(context, window, to_end);
    return KeptPage::passed;
}

// A walk reads a data page whole and then the next one in its slot order:
// on entering a page it starts loading both, so that it waits for memory
// once a page rather than at every record.  -> the data page in the slot
// after `slot` in the walk's direction on the held pointer page (0: none
// there; `slot` is below the page's count).
int32_t next_slot_page(const RelationPointerPage* pointer, int64_t slot, bool backward) {
    const int64_t next = backward ? slot - 1 : slot + 1;
    return next >= 0 && next < pointer->count ? pointer->slots()[next] : 0;
}

}  // namespace

bool DPG_next_record(EngineContext* context, RecordAccess* rpb, int lock_level, bool backward,
                     bool this_page_only) {
    RelationBlock* relation = rpb->relation;
    const uint32_t per_line = per_data_page(context);
    const uint16_t per_page = per_pointer(context);
    PageWindow* window = &rpb->window;
    if (window->flags & WIN_LARGE_SCAN) {
        const int64_t scan = static_cast<int64_t>(relation->scan_count) - rpb->scan_offset;
        window->scan_number = static_cast<int16_t>(scan < 1 ? relation->scan_count : scan);
    }
    if (backward && (!relation->pointer_pages || !relation->pointer_pages->count) && relation->id != 0)
        DPG_scan_pages(context);
    int64_t number;
    if (!backward) {
        number = static_cast<int64_t>(rpb->number) + 1;
    } else if (rpb->number < 0) {
        const uint32_t known = relation->pointer_pages ? relation->pointer_pages->count : 0;
        number = static_cast<int64_t>(per_line) * per_page * known - 1;
        if (number < 0)
            return false;
    } else if (rpb->number == 0) {
        return false;
    } else {
        number = static_cast<int64_t>(rpb->number) - 1;
    }
    const bool to_end = (window->flags & WIN_LARGE_SCAN) ||
                        ((window->flags & WIN_GARBAGE_SCAN) && (window->flags & WIN_GARBAGE_SEEN));
    if (lock_level == kPcacheLevelRead && !this_page_only) {
        switch (next_on_kept_page(context, rpb, per_line, backward, number, to_end)) {
        case KeptPage::found:
            return true;
        case KeptPage::passed:
            // number lay on the kept page, whose place the walk knows.
            if (backward) {
                if (rpb->walk_sequence == 0)
                    return false;
                number = static_cast<int64_t>(rpb->walk_sequence) * per_line - 1;
            } else {
                number = (static_cast<int64_t>(rpb->walk_sequence) + 1) * per_line;
            }
            break;
        case KeptPage::unusable:
            break;
        }
    }
    const int64_t data_sequence = number / per_line;
    int64_t line = number % per_line;
    int64_t pointer_sequence = data_sequence / per_page;
    int64_t slot = data_sequence % per_page;
    bool first = true;
    for (;;) {
        RelationPointerPage* pointer =
            DPG_get_pointer_page(context, relation, window, static_cast<uint32_t>(pointer_sequence), kPcacheLevelRead);
        if (!pointer) {
            if (first)
                return false;
            ERRS_raise_bugcheck(249);
        }
        first = false;
        const int32_t pointer_number = window->page_number;
        const bool last = pointer->page.page_flags & kDpgLastPointer;
        if (backward && slot >= pointer->count) {
            slot = static_cast<int64_t>(pointer->count) - 1;
            line = per_line - 1;
        }
        while (backward ? slot >= 0 : slot < pointer->count) {
            if (pointer->slots()[slot]) {
                const int32_t data_page = PCACHE_stored_page(context, pointer->slots()[slot], window);
                // The next slot is read while the pointer page is still held.
                const int32_t next_page = this_page_only ? 0 : next_slot_page(pointer, slot, backward);
                PCACHE_handoff_page(context, window, data_page, lock_level, PT_DATA);
                check_listed(context, window, relation, static_cast<uint64_t>(pointer_sequence * per_page + slot));
                if (!this_page_only)
                    enter_walk_page(context, rpb, data_page, next_page);
                const RecordPage* data = record_page(window->page);
                if (backward && line >= data->count)
                    line = static_cast<int64_t>(data->count) - 1;
                for (; backward ? line >= 0 : line < data->count; backward ? --line : ++line) {
                    if (DPG_read_line(window, static_cast<uint16_t>(line), rpb) && DPG_is_primary(rpb->flags)) {
                        rpb->number = static_cast<int32_t>(
                            (pointer_sequence * per_page + slot) * static_cast<int64_t>(per_line) + line);
                        rpb->walk_page = data_page;
                        rpb->walk_change = PCACHE_page_sequence(window);
                        rpb->walk_buffer = window->buffer;
                        rpb->walk_sequence = static_cast<uint32_t>(pointer_sequence * per_page + slot);
                        rpb->walk_pointer = static_cast<uint32_t>(pointer_sequence);
                        return true;
                    }
                }
                if (this_page_only) {
                    PCACHE_release_page(context, window, to_end);
                    return false;
                }
                pointer = pointer_page(
                    PCACHE_handoff_page(context, window, pointer_number, kPcacheLevelRead, PT_POINTER, 1, to_end));
            } else if (this_page_only) {
                PCACHE_release_page(context, window);
                return false;
            }
            if (backward) {
                --slot;
                line = per_line - 1;
            } else {
                ++slot;
                line = 0;
            }
        }
        PCACHE_release_page(context, window);
        if (backward) {
            if (pointer_sequence == 0)
                return false;
            --pointer_sequence;
            slot = per_page - 1;
            line = per_line - 1;
        } else {
            if (last)
                return false;
            ++pointer_sequence;
            slot = 0;
            line = 0;
        }
    }
}

void DPG_store(EngineContext* context, RecordAccess* rpb, const StackNode* write_first, int kind) {
    const uint32_t page_size = context->database->page_size;
    CompressionControl control;
    const size_t length = SQZ_length(rpb->address, rpb->length, control);
    if (length > page_size - kDpgBigRecordMargin) {
        store_big_record(context, rpb, control, length, write_first);
        return;
    }
    const uint32_t data_length = std::max<uint32_t>(static_cast<uint32_t>(length), kDpgMinRecordData);
    PageRoom room;
    uint8_t* place = find_space(context, rpb, kDpgRecordHeaderSize + data_length, write_first, nullptr, 0, nullptr,
                                kind, &room);
    auto* header = reinterpret_cast<StoredRecordHeader*>(place);
    header->transaction = rpb->transaction;
    header->back_page = rpb->back_page;
    header->back_line = rpb->back_line;
    header->flags = rpb->flags;
    header->format = static_cast<uint8_t>(rpb->format_number);
    SQZ_compress(control, rpb->address, place + kDpgRecordHeaderSize);
    // The room left, as page_room would count it now.
    RelationBlock::StoreRoom& kept = rpb->relation->store_room;
    kept.buffer = nullptr;
    if (room.used) {
        const bool reserve = kind == kDpgStorePrimary && !(context->database->flags & DBB_no_reserve);
        if (reserve && !(header->flags & (RECF_OLD_VERSION | RECF_FRAGMENT | RECF_BLOB | RECF_DELETED)) &&
            !header->back_page)
            room.used += kDpgContinuedHeaderSize;
        kept = {rpb->window.buffer, rpb->window.page_number, PCACHE_page_sequence(&rpb->window), room.used,
                room.lowest, reserve};
    }
    // log record 101 (write-ahead log only)
    PCACHE_release_changed_page(context, &rpb->window);
}

void DPG_update_header(EngineContext* context, RecordAccess* rpb) {
    (void)context;
    RecordPage* data = record_page(rpb->window.page);
    if (rpb->line >= data->count || !data->lines()[rpb->line].offset)
        ERRS_raise_bugcheck(244);
    auto* header = reinterpret_cast<StoredRecordHeader*>(rpb->window.page + data->lines()[rpb->line].offset);
    header->flags = rpb->flags;
    header->transaction = rpb->transaction;
    header->format = static_cast<uint8_t>(rpb->format_number);
    header->back_page = rpb->back_page;
    header->back_line = rpb->back_line;
    // log record 101 (write-ahead log only)
}

void DPG_restore_back_version(EngineContext* context, RecordAccess* rpb) {
    PageWindow* window = &rpb->window;
    RecordPage* data = record_page(window->page);
    const uint16_t line = rpb->line;
    const uint16_t back = rpb->back_line;
    if (line >= data->count || back >= data->count || !data->lines()[back].offset)
        ERRS_raise_bugcheck(291);
    // The line named must be another line holding an old version: taking its
    // entry over from any other line would lose that line's record.
    const auto* back_header = reinterpret_cast<const StoredRecordHeader*>(window->page + data->lines()[back].offset);
    if (back == line || !DPG_back_version_sound(back_header->flags)) {
        PCACHE_release_page(context, window);
        PAGE_raise_damaged(window->page_number, PageDamage::back_version);
    }
    PCACHE_mark_page(context, window);
    data->lines()[line] = data->lines()[back];
    data->lines()[back] = {0, 0};
    auto* header = reinterpret_cast<StoredRecordHeader*>(window->page + data->lines()[line].offset);
    header->flags &= static_cast<uint16_t>(~(RECF_OLD_VERSION | RECF_STALE));
    // log records 101 of both lines (write-ahead log only)
    drop_trailing_lines(data);
    DPG_read_line(window, line, rpb);
    PCACHE_release_page(context, window);
}

void DPG_delete_record(EngineContext* context, RecordAccess* rpb, int32_t write_first) {
    PageWindow* window = &rpb->window;
    RecordPage* data = record_page(window->page);
    const uint16_t line = rpb->line;
    if (line >= data->count || !data->lines()[line].offset)
        ERRS_raise_bugcheck(244);
    PCACHE_write_after(context, window, write_first);
    PCACHE_mark_page(context, window);
    data->lines()[line] = {0, 0};
    // log record 101 (write-ahead log only)
    drop_trailing_lines(data);
    if (data->count) {
        if (data->page.page_flags & kDpgPageFull) {
            data->page.page_flags &= static_cast<uint8_t>(~kDpgPageFull);
            if (!(data->page.page_flags & kDpgFragmentPage)) {
                DPG_mark_pointer_fill(context, rpb->relation, window);
                return;
            }
        }
        PCACHE_release_page(context, window);
        return;
    }
    const int32_t page_number = window->page_number;
    if (data->page.page_flags & kDpgFragmentPage) {
        // The page that pointed at the fragment reaches the disk before the
        // map records the page free: reused at once, it would otherwise be
        // written with another record's data while the disk still points
        // at it.
        PCACHE_release_page(context, window);
        PGSP_release_page(context, page_number, write_first);
        return;
    }
    const uint16_t per_page = per_pointer(context);
    const uint32_t sequence = data->sequence;
    const uint32_t pointer_sequence = sequence / per_page;
    const uint16_t slot = static_cast<uint16_t>(sequence % per_page);
    RelationBlock* relation = rpb->relation;
    PCACHE_release_page(context, window);
    for (;;) {
        PageWindow pointer_window;
        PageGuard pointer_window_guard(context, &pointer_window);
        RelationPointerPage* pointer =
            DPG_get_pointer_page(context, relation, &pointer_window, pointer_sequence, kPcacheLevelWrite);
        if (!pointer)
            ERRS_raise_bugcheck(245);
        if (slot >= pointer->count || pointer->slots()[slot] != page_number) {
            pointer_window_guard.release();
            return;
        }
        PageWindow data_window;
        PageGuard data_window_guard(context, &data_window);
        data_window.page_number = page_number;
        uint8_t* page = data_window_guard.fetch(kPcacheLevelWrite, PT_DATA, kPcacheChecksumTyped, -1);
        if (!page) {
            pointer_window_guard.release();
            continue;
        }
        if (record_page(page)->count) {
            data_window_guard.release();
            pointer_window_guard.release();
            return;
        }
        PCACHE_write_after(context, &pointer_window, page_number);
        PCACHE_mark_page(context, &pointer_window);
        pointer->slots()[slot] = 0;
        DPG_set_slot_bits(pointer, per_page, slot, 0);
        while (pointer->count && !pointer->slots()[pointer->count - 1])
            --pointer->count;
        pointer->lowest_room = std::min(pointer->lowest_room, slot);
        relation->lowest_free_slot_pointer =
            std::min(relation->lowest_free_slot_pointer, static_cast<int32_t>(pointer_sequence));
        relation->lowest_room_pointer = std::min(relation->lowest_room_pointer, static_cast<int32_t>(pointer_sequence));
        if (relation->data_page_count > 0)
            --relation->data_page_count;
        // log record 102 (write-ahead log only)
        const int32_t pointer_number = pointer_window.page_number;
        data_window_guard.release();
        pointer_window_guard.release();
        PGSP_release_page(context, page_number, pointer_number);
        return;
    }
}

void DPG_mark_pointer_fill(EngineContext* context, RelationBlock* relation, PageWindow* window) {
    const uint16_t per_page = per_pointer(context);
    const int32_t page_number = window->page_number;
    const uint32_t sequence = record_page(window->page)->sequence;
    const uint32_t pointer_sequence = sequence / per_page;
    const uint16_t slot = static_cast<uint16_t>(sequence % per_page);
    PCACHE_release_page(context, window);
    for (;;) {
        RelationPointerPage* pointer =
            DPG_get_pointer_page(context, relation, window, pointer_sequence, kPcacheLevelWrite);
        if (!pointer)
            ERRS_raise_bugcheck(256);
        if (slot >= pointer->count || pointer->slots()[slot] != page_number) {
            PCACHE_release_page(context, window);
            return;
        }
        PageWindow data_window;
        PageGuard data_window_guard(context, &data_window);
        data_window.page_number = page_number;
        uint8_t* page = data_window_guard.fetch(kPcacheLevelRead, PT_DATA, kPcacheChecksumTyped, -1);
        if (!page) {
            PCACHE_release_page(context, window);
            continue;
        }
        const uint8_t flags = record_page(page)->page.page_flags;
        data_window_guard.release();
        PCACHE_write_after(context, window, page_number);
        PCACHE_mark_page(context, window);
        uint8_t bits = 0;
        if (flags & kDpgPageFull) {
            bits |= kDpgSlotFull;
            // The hint says no slot below it has room: it moves only past
            // this slot, never past slots that may still have room.
            if (pointer->lowest_room == slot)
                pointer->lowest_room = static_cast<uint16_t>(slot + 1);
        } else {
            pointer->lowest_room = std::min(pointer->lowest_room, slot);
            relation->lowest_room_pointer =
                std::min(relation->lowest_room_pointer, static_cast<int32_t>(pointer_sequence));
        }
        if (flags & kDpgPageLarge)
            bits |= kDpgSlotLarge;
        DPG_set_slot_bits(pointer, per_page, slot, bits);
        // log record 102 (write-ahead log only)
        PCACHE_release_page(context, window);
        return;
    }
}

uint16_t DPG_compact_page(EngineContext* context, uint8_t* page) {
    const uint32_t page_size = context->database->page_size;
    if (page_size > kDpgCompactArea)
        ERRS_raise_bugcheck(250);
    std::array<uint8_t, kDpgCompactArea> work;
    RecordPage* data = record_page(page);
    const uint32_t lines_end = kDpgLineArray + 4u * data->count;
    uint32_t top = kDpgCompactArea;
    RecordPageLine* lines = data->lines();
    for (uint32_t line = 0; line < data->count; ++line) {
        if (!lines[line].offset)
            continue;
        const uint32_t length = round4(lines[line].length);
        if (lines[line].offset + length > page_size || kDpgCompactArea - top + length > page_size - lines_end)
            ERRS_raise_bugcheck(251);
        top -= length;
        std::memcpy(work.data() + top, page + lines[line].offset, length);
        lines[line].offset = static_cast<uint16_t>(page_size - (kDpgCompactArea - top));
    }
    const uint32_t packed = kDpgCompactArea - top;
    std::memcpy(page + page_size - packed, work.data() + top, packed);
    if (data->page.page_type != PT_DATA)
        ERRS_raise_bugcheck(251);
    return static_cast<uint16_t>(page_size - packed);
}

}  // namespace Kolvane
