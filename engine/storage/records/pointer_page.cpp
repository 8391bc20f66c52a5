// pointer_page.cpp: finding a relation's pointer pages by sequence,
// creating and dropping a relation's pages, counting its data pages, and
// generator values on the generator pages (part of data_page.h).

#include "engine/storage/records/data_page.h"

#include "engine/shared/objects/relation_vector.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/space/page_space.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

namespace {

// The relation id of an index root page (a u16 after its page header).
constexpr size_t kIndexRootRelation = 16;

// The relation block of id when the database has one (none is made).
RelationBlock* known_relation(const DatabaseRecord* database, uint16_t id) {
    // A page image can carry the id of a relation that is no longer there, so the id is held
    // against count before it is used as an index. An empty entry inside the range also comes back
    // as null, and the callers take null as no owner.
    const RelationVector* relations = database->relations;
    return relations && id < relations->count ? relations->relations[id] : nullptr;
}

// Whether the data page `page` (image) is still in its pointer page's slot:
// the pointer page of its sequence, as the relation lists it, is looked at
// without waiting (a busy one, or one the caller holds for change, cannot
// be told now).
PageClaim data_page_claim(EngineContext* context, const RelationBlock* relation, int32_t page, const RecordPage* data) {
    // The page's sequence gives both the pointer page and the slot in it. With 100 slots to a
    // pointer page, sequence 250 belongs to pointer page 2 (250 / 100), slot 50 (250 % 100).
    const uint16_t per_page = dpg::per_pointer(context);
    const int32_t pointer_number = DPG_page_vector_get(relation->pointer_pages, data->sequence / per_page);
    // A 0 means the relation lists no pointer page for that sequence. When the number is the page
    // itself, the relation lists it as a pointer page, so it cannot also be a data page in that
    // page's slot.
    if (!pointer_number || pointer_number == page)
        return PageClaim::free;
    PageWindow window;
    PageGuard guard(context, &window);
    window.page_number = pointer_number;
    const auto* pointer = dpg::pointer_page(guard.fetch(kPcacheLevelRead, 0, kPcacheChecksumTyped, 0));
    // Not having got the pointer page proves nothing either way, so the answer is unknown and not
    // free.
    if (!pointer)
        return PageClaim::unknown;
    const uint16_t slot = static_cast<uint16_t>(data->sequence % per_page);
    // The order of the tests matters: type and relation show that this is still a pointer page of
    // the same relation, and the slot is held against count before it is read.
    const bool listed = pointer->page.page_type == PT_POINTER && pointer->relation == relation->id &&
                        slot < pointer->count && pointer->slots()[slot] == page;
    guard.release();
    return listed ? PageClaim::claimed : PageClaim::free;
}

// A page a space map marks free is still a relation's when the relation
// lists it: a data page in its pointer page's slot, a pointer page in the
// relation's vector, its index root.  Fragment, blob and index pages carry
// nothing their owners can be asked for cheaply: they count as free.
PageClaim relation_page_claim(EngineContext* context, int32_t page, const uint8_t* image) {
    const DatabaseRecord* database = context->database;
    switch (image[0]) {
    case PT_POINTER: {
        const auto* pointer = reinterpret_cast<const RelationPointerPage*>(image);
        const RelationBlock* relation = known_relation(database, pointer->relation);
        // A pointer page is judged from the relation's vector in memory alone, without a fetch. A
        // sequence the vector does not list gives 0, which does not match the page.
        return relation && DPG_page_vector_get(relation->pointer_pages, pointer->sequence) == page ? PageClaim::claimed
                                                                                                   : PageClaim::free;
    }
    case PT_INDEX_ROOT: {
        uint16_t id = 0;
        // Copied out byte by byte, since the image is a plain byte array here with no structure
        // declared for an index root.
        std::memcpy(&id, image + kIndexRootRelation, sizeof id);
        const RelationBlock* relation = known_relation(database, id);
        return relation && relation->index_root == page ? PageClaim::claimed : PageClaim::free;
    }
    case PT_DATA: {
        const auto* data = reinterpret_cast<const RecordPage*>(image);
        if (data->page.page_flags & kDpgFragmentPage)
            return PageClaim::free;
        const RelationBlock* relation = known_relation(database, data->relation);
        return relation ? data_page_claim(context, relation, page, data) : PageClaim::free;
    }
    default:
        return PageClaim::free;
    }
}

// The space maps ask the record level before they hand out a page.
[[maybe_unused]] const bool page_claim_installed = (PGSP_install_page_claim(&relation_page_claim), true);

}  // namespace

namespace dpg {

// Returns the page held in the window, or null when the relation has no such page. Each pass of
// the loop returns, raises, does the one rescan, or lists one more page of the chain, so the
// sequence is reached step by step.
RelationPointerPage* fetch_pointer_page(EngineContext* context, RelationBlock* relation, PageWindow* window,
                                        uint32_t sequence, int lock_level, bool reload) {
    bool reloaded = false;
    for (;;) {
        if (const int32_t page = DPG_page_vector_get(relation->pointer_pages, sequence)) {
            window->page_number = page;
            auto* pointer = pointer_page(PCACHE_fetch_page(context, window, lock_level, PT_POINTER));
            // A page number from the list is not taken on trust: the page must name this relation
            // and this sequence. The window is released before the error is raised.
            if (pointer->relation != relation->id || pointer->sequence != sequence) {
                PCACHE_release_page(context, window);
                ERRS_raise_corruption(259);
            }
            return pointer;
        }
        // The rescan is done at most once for a call; the flag sends the second miss on to the
        // chain of next links.
        if (reload && !reloaded) {
            DPG_scan_pages(context);
            reloaded = true;
            continue;
        }
        const uint32_t count = relation->pointer_pages ? relation->pointer_pages->count : 0;
        // The chain can only extend the list at its end. With no page listed there is nothing to
        // follow, and a gap at, say, sequence 2 of 5 is not filled from the links.
        if (count == 0 || sequence < count)
            return nullptr;
        PageWindow last;
        PageGuard last_guard(context, &last);
        last.page_number = DPG_page_vector_get(relation->pointer_pages, count - 1);
        if (!last.page_number)
            return nullptr;
        const int32_t next = pointer_page(last_guard.fetch(kPcacheLevelRead, PT_POINTER))->next;
        // The linked page is checked while the page that names it is still held, before its number
        // gets into a row or the vector.
        if (next)
            PCACHE_stored_page(context, next, &last);
        // Released before the row is stored, so the last pointer page is not held while other
        // pages are changed.
        last_guard.release();
        if (!next)
            return nullptr;
        // A next-page link not yet listed: list it now.
        if (relation->id != 0)
            DPG_store_page_row(context, relation->id, kDpgRowPointerPage, static_cast<int32_t>(count), next);
        // One link is listed for each pass. With 3 pages listed and sequence 5 wanted, three
        // passes add 3, 4 and 5, and the next one finds page 5 in the vector.
        relation->pointer_pages = DPG_page_vector_put(REL_permanent_pool(context->database), relation->pointer_pages,
                                                      count, next);
    }
}

}  // namespace dpg

using namespace dpg;

RelationPointerPage* DPG_get_pointer_page(EngineContext* context, RelationBlock* relation, PageWindow* window,
                                          uint32_t sequence, int lock_level) {
    // Relation 0 is RDB$PAGES itself, so no rescan is asked for it: its further pointer pages are
    // found through the next links alone.
    return fetch_pointer_page(context, relation, window, sequence, lock_level, relation->id != 0);
}

// The order is the pointer page, the header for relation 0, the vector, the index root, and the
// RDB$PAGES rows last, when both page numbers they name are known.
void DPG_create_relation_pages(EngineContext* context, RelationBlock* relation) {
    DatabaseRecord* database = context->database;
    PageWindow window;
    PageGuard window_guard(context, &window);
    auto* pointer = pointer_page(DPG_allocate_page(context, &window));
    pointer->page.page_type = PT_POINTER;
    // The only pointer page is both first and last. The walks in DPG_delete_relation_pages and
    // DPG_count_data_pages end on this flag; without it they would ask for sequence 1 and raise a
    // bugcheck.
    pointer->page.page_flags = kDpgLastPointer;
    pointer->relation = relation->id;
    pointer->sequence = 0;
    // Kept apart, because the same window takes the index root's number further down.
    const int32_t pointer_number = window.page_number;
    // RDB$PAGES's first pointer page goes to disk at once, so the header
    // (which the caller may hold marked) can name it without an ordering.
    if (relation->id == 0)
        PCACHE_set_write_on_release(context, &window);
    window_guard.release();
    if (relation->id == 0) {
        PageWindow header_window;
        PageGuard header_window_guard(context, &header_window);
        header_window.page_number = kHeaderPage;
        auto* header = reinterpret_cast<HeaderPage*>(header_window_guard.fetch(kPcacheLevelWrite, PT_HEADER));
        // Besides the write on release, the header is ordered after the pointer page, so that its
        // copy on disk does not name a page that has not been written. The ordering is set before
        // the header is marked and changed.
        PCACHE_write_after(context, &header_window, pointer_number);
        PCACHE_mark_page(context, &header_window);
        header->pages_pointer = static_cast<uint32_t>(pointer_number);
        // log record 114 (write-ahead log only)
        header_window_guard.release();
    }
    relation->pointer_pages = DPG_page_vector_put(REL_permanent_pool(database), relation->pointer_pages, 0, pointer_number);
    relation->lowest_free_slot_pointer = 0;
    relation->lowest_room_pointer = 0;
    // 0 also stands for "not counted yet": DPG_count_data_pages walks the pointer pages when it
    // finds it.
    relation->data_page_count = 0;

    uint8_t* root = DPG_allocate_page(context, &window);
    reinterpret_cast<PageHeader*>(root)->page_type = PT_INDEX_ROOT;
    // The offset must stay equal to kIndexRootRelation, where relation_page_claim reads the id
    // back.
    std::memcpy(root + 16, &relation->id, sizeof relation->id);
    relation->index_root = window.page_number;
    window_guard.release();

    DPG_store_page_row(context, relation->id, kDpgRowPointerPage, 0, pointer_number);
    DPG_store_page_row(context, relation->id, kDpgRowIndexRoot, 0, relation->index_root);
}

// For each pointer page in turn: its contents are copied, the page is let go, its data pages are
// freed and then the page itself. The index root, the RDB$PAGES rows and the flush follow after
// the last one.
void DPG_delete_relation_pages(EngineContext* context, RelationBlock* relation) {
    const uint16_t per_page = per_pointer(context);
    for (uint32_t sequence = 0;; ++sequence) {
        PageWindow window;
        PageGuard window_guard(context, &window);
        RelationPointerPage* pointer = DPG_get_pointer_page(context, relation, &window, sequence, kPcacheLevelRead);
        // Null is normal for sequence 0 only. Later on it means that the pages ran out before one
        // carried the last-pointer flag.
        if (!pointer) {
            if (sequence == 0)
                break;  // a relation that never had pages
            ERRS_raise_bugcheck(246);
        }
        // The flag, the slots and the slot bits are copied while the page is held, since the
        // pointer is of no use once the window is released and the page freed.
        const bool last = pointer->page.page_flags & kDpgLastPointer;
        std::vector<int32_t> slots(pointer->slots(), pointer->slots() + pointer->count);
        // Every page is checked before the first is freed.
        for (const int32_t listed : slots)
            if (listed)
                PCACHE_stored_page(context, listed, &window);
        std::vector<uint8_t> bits(slots.size());
        for (uint16_t slot = 0; slot < slots.size(); ++slot)
            bits[slot] = DPG_slot_bits(pointer, per_page, slot);
        const int32_t pointer_number = window.page_number;
        window_guard.release();
        for (size_t slot = 0; slot < slots.size(); ++slot) {
            if (!slots[slot])
                continue;
            // Only a page whose slot bit says it holds large records is read; the others are freed
            // without a fetch.
            if (bits[slot] & kDpgSlotLarge) {
                PageWindow data_window;
                PageGuard data_window_guard(context, &data_window);
                data_window.page_number = slots[slot];
                uint8_t* page = data_window_guard.fetch(kPcacheLevelRead, PT_DATA);
                const RecordPage* data = record_page(page);
                for (uint16_t line = 0; line < data->count; ++line) {
                    const RecordPageLine entry = data->lines()[line];
                    // Offset 0 marks a line with no record, which has no header to look at.
                    if (!entry.offset)
                        continue;
                    const auto* header = reinterpret_cast<const StoredRecordHeader*>(page + entry.offset);
                    // A big record has pages of its own beyond this data page. They are found
                    // through the record, so they must go before the page that holds it.
                    if (header->flags & RECF_BIG)
                        DPG_delete_big_record_pages(context, page + entry.offset, entry.length);
                }
                data_window_guard.release();
            }
            PGSP_release_page(context, slots[slot], 0);
        }
        PGSP_release_page(context, pointer_number, 0);
        if (last)
            break;
    }
    // With the vector gone and the counters at 0, the relation block is back to having no pages,
    // and a later lookup cannot reach a freed page through it.
    BlockPool::release(relation->pointer_pages);
    relation->pointer_pages = nullptr;
    relation->data_page_count = 0;
    relation->lowest_free_slot_pointer = 0;
    relation->lowest_room_pointer = 0;
    if (relation->index_root) {
        PGSP_release_page(context, relation->index_root, 0);
        relation->index_root = 0;
    }
    DPG_erase_page_rows(context, relation->id);
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
}

int32_t DPG_count_data_pages(EngineContext* context, RelationBlock* relation) {
    // Only a count above 0 is kept. A relation whose pointer pages list nothing is walked again on
    // each call.
    if (relation->data_page_count)
        return relation->data_page_count;
    int32_t count = 0;
    for (uint32_t sequence = 0;; ++sequence) {
        PageWindow window;
        PageGuard window_guard(context, &window);
        RelationPointerPage* pointer = DPG_get_pointer_page(context, relation, &window, sequence, kPcacheLevelRead);
        if (!pointer) {
            if (sequence == 0)
                return 0;
            ERRS_raise_bugcheck(243);
        }
        // A slot of 0 lists no page, so count is the number of slots in use range and not the
        // number of data pages.
        for (uint16_t slot = 0; slot < pointer->count; ++slot)
            if (pointer->slots()[slot])
                ++count;
        const bool last = pointer->page.page_flags & kDpgLastPointer;
        window_guard.release();
        if (last)
            break;
    }
    relation->data_page_count = count;
    return count;
}

// With set the value is stored, otherwise it is added; adding 0 is a plain read. The value after
// the change is returned.
int64_t DPG_generator_value(EngineContext* context, int32_t id, bool set, int64_t value) {
    DatabaseRecord* database = context->database;
    ensure_constants(database);
    const bool read_only = database->flags & DBB_read_only;
    // Setting a generator to 0 is a change, while adding 0 is not, so value alone cannot decide.
    const bool change = set || value != 0;
    // Refused before the casts below, where a negative id would turn into a huge unsigned one.
    if (id < 0) {
        const std::string name = std::to_string(id);
        ERRS_post_error(qel_gennotdef, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    }
    const uint32_t per_page = static_cast<uint32_t>(database->page_space->generators_per_page);
    // With 100 generators to a page, id 250 is on page sequence 2, slot 50: byte 400 of the values
    // when they are 8 bytes wide, byte 200 when they are 4.
    const uint32_t sequence = static_cast<uint32_t>(id) / per_page;
    const uint32_t slot = static_cast<uint32_t>(id) % per_page;
    // From major on-disk structure 10 on, a value takes 8 bytes; before that it takes 4.
    const bool wide = database->ods_major >= 10;
    if (change && read_only)
        ERRS_post_error(qel_read_only_database);

    int32_t page_number = DPG_page_vector_get(database->generator_pages, sequence);
    if (!page_number) {
        DPG_scan_pages(context);
        page_number = DPG_page_vector_get(database->generator_pages, sequence);
    }
    if (!page_number) {
        if (read_only)
            return 0;  // nothing stored yet: every value is 0
        PageWindow window;
        PageGuard window_guard(context, &window);
        auto* fresh = reinterpret_cast<GeneratorValuesPage*>(DPG_allocate_page(context, &window));
        fresh->page.page_type = PT_GENERATOR;
        fresh->sequence = sequence;
        page_number = window.page_number;
        // The page is set to be written when released, ahead of the vector entry and the row that
        // name it.
        PCACHE_set_write_on_release(context, &window);
        window_guard.release();
        database->generator_pages =
            DPG_page_vector_put(REL_permanent_pool(database), database->generator_pages, sequence, page_number);
        DPG_store_page_row(context, 0, kDpgRowGeneratorPage, static_cast<int32_t>(sequence), page_number);
    }

    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = page_number;
    // Unless the database is read-only, the page is taken for writing even for a plain read.
    uint8_t* page = window_guard.fetch(read_only ? kPcacheLevelRead : kPcacheLevelWrite, PT_GENERATOR);
    // The page comes from the RDB$PAGES rows: it must be the one listed.
    if (reinterpret_cast<const GeneratorValuesPage*>(page)->sequence != sequence)
        PAGE_raise_damaged(page_number, PageDamage::generator_sequence);
    uint8_t* values = page + sizeof(GeneratorValuesPage);
    int64_t result;
    if (wide) {
        int64_t current;
        std::memcpy(&current, values + 8u * slot, 8);
        if (change) {
            PCACHE_mark_page(context, &window);
            // Added as unsigned numbers, because signed overflow is undefined: the largest 64-bit
            // value plus 1 wraps to the smallest.
            current = set ? value
                          : static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(value));
            std::memcpy(values + 8u * slot, &current, 8);
        }
        result = current;
    } else {
        int32_t current;
        std::memcpy(&current, values + 4u * slot, 4);
        if (change) {
            PCACHE_mark_page(context, &window);
            // Only the low 32 bits fit in the old width: setting 4294967301 stores 5, and 5 is
            // also what the caller gets back.
            current = set ? static_cast<int32_t>(value)
                          : static_cast<int32_t>(static_cast<uint32_t>(current) + static_cast<uint32_t>(value));
            std::memcpy(values + 4u * slot, &current, 4);
        }
        result = current;
    }
    if (change) {
        // log record 111 (write-ahead log only)
        if (context->transaction)
            context->transaction->flags |= TRF_WRITTEN;
    }
    window_guard.release();
    return result;
}

}  // namespace Kolvane
