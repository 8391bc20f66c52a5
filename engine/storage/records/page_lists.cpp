// page_lists.cpp: page-number vectors, the RelationBlocks the storage layer
// keeps its page lists in, and the RDB$PAGES rows: stored, reloaded into
// the lists and erased straight through relation 0's data pages (part of
// data_page.h).

#include "engine/storage/records/data_page.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/relation_vector.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

// The vector of the row's page type, or null for the index root.
void place_row(EngineContext* context, const PageRowImage& row) {
    DatabaseRecord* database = context->database;
    BlockPool* pool = REL_permanent_pool(database);
    // Both fields are signed and come from the stored row. A negative sequence would turn into a
    // huge index in the unsigned cast below, and page 0 is what the vectors hold for an entry with
    // no page.
    if (row.sequence < 0 || row.page <= 0)
        ERRS_raise_corruption(257);
    PCACHE_stored_page(context, row.page, nullptr);
    const uint32_t sequence = static_cast<uint32_t>(row.sequence);
    // A sequence no list of its kind can reach (every entry of a page
    // covers at least one page number or transaction number below 2^31)
    // is a damaged row, refused before a vector is grown to it.
    uint32_t per_page = 0;
    // With 4096-byte pages this gives 4 * 4076 = 16304, so the highest sequence accepted is one
    // below kPageNumberLimit / 16304.
    if (row.page_type == kDpgRowInventoryPage)
        per_page = 4u * (database->page_size - 20u);
    else if (row.page_type == kDpgRowPointerPage)
        per_page = database->pages_per_pointer_page;
    else if (row.page_type == kDpgRowGeneratorPage && database->page_space)
        per_page = static_cast<uint32_t>(database->page_space->generators_per_page);
    // per_page stays 0 for an index root, for an unknown type and for a generator row while
    // page_space is null. Testing it first avoids a division by zero and leaves unknown types to
    // the default case below.
    if (per_page && sequence >= kPageNumberLimit / per_page)
        ERRS_raise_corruption(257);
    // Growing a vector frees the old block, so each case must store the returned pointer back
    // where it read the old one.
    switch (row.page_type) {
    case kDpgRowInventoryPage:
        database->inventory_pages = DPG_page_vector_put(pool, database->inventory_pages, sequence, row.page);
        break;
    case kDpgRowPointerPage: {
        RelationBlock* relation = DPG_relation(context, row.relation_id);
        relation->pointer_pages = DPG_page_vector_put(pool, relation->pointer_pages, sequence, row.page);
        break;
    }
    // A relation has a single index root, so the row's sequence is ignored and a later row
    // replaces an earlier one.
    case kDpgRowIndexRoot:
        DPG_relation(context, row.relation_id)->index_root = row.page;
        break;
    case kDpgRowGeneratorPage:
        database->generator_pages = DPG_page_vector_put(pool, database->generator_pages, sequence, row.page);
        break;
    default:
        ERRS_raise_corruption(257);
    }
}

// Reads the row the rpb is positioned on.
PageRowImage read_row(const RecordAccess& rpb) {
    // Zeroed first, so bytes the decompression does not write decode as zero.
    uint8_t image[kDpgPageRowLength] = {};
    SQZ_decompress(rpb.address, rpb.length, image, image + sizeof image);
    return DPG_decode_page_row(image, sizeof image);
}

}  // namespace

// Sets entry sequence to page, growing the vector when needed. The vector passed in may be
// released, so callers must go on with the returned pointer only; a null vector starts a new one.
PageNumberVector* DPG_page_vector_put(BlockPool* pool, PageNumberVector* vector, uint32_t sequence, int32_t page) {
    if (!vector || sequence >= vector->capacity) {
        const uint32_t old_capacity = vector ? vector->capacity : 0;
        // Doubling keeps appends cheap, while sequence + 1 covers a jump. With capacity 8,
        // sequence 8 gives max(9, 16, 8) = 16, and sequence 20 gives max(21, 16, 8) = 21.
        const uint32_t capacity = std::max({sequence + 1, old_capacity * 2, 8u});
        const size_t bytes = offsetof(PageNumberVector, pages) + sizeof(int32_t) * capacity;
        auto* grown = static_cast<PageNumberVector*>(pool->allocate(bytes, kDpgPageVectorType));
        // Rows can arrive in any order, so entries skipped on the way to sequence must read as 0,
        // meaning no page known yet.
        std::memset(grown, 0, bytes);
        grown->capacity = capacity;
        if (vector) {
            grown->count = vector->count;
            std::memcpy(grown->pages, vector->pages, sizeof(int32_t) * vector->count);
            BlockPool::release(vector);
        }
        vector = grown;
    }
    vector->pages[sequence] = page;
    // count is the highest sequence set plus one, gaps included: setting 5 and then 2 leaves it at
    // 6.
    vector->count = std::max(vector->count, sequence + 1);
    return vector;
}

RelationBlock* DPG_relation(EngineContext* context, uint16_t id) {
    DatabaseRecord* database = context->database;
    BlockPool* pool = REL_permanent_pool(database);
    RelationBlock* relation = REL_relation_slot(database, id);
    // The rows that list pointer pages lie in relation 0's own data pages, so its first pointer
    // page cannot be found through them and is taken from the header page. When the header holds 0
    // the list stays empty, which is why callers test entry 0 before using it.
    if (id == 0 && !DPG_page_vector_get(relation->pointer_pages, 0)) {
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = kHeaderPage;
        auto* header = reinterpret_cast<HeaderPage*>(window_guard.fetch(kPcacheLevelRead, PT_HEADER));
        // Copied out while the header page is held, since the buffer must not be read after the
        // release.
        const int32_t first = static_cast<int32_t>(header->pages_pointer);
        if (first)
            PCACHE_stored_page(context, first, &window);
        window_guard.release();
        if (first)
            relation->pointer_pages = DPG_page_vector_put(pool, relation->pointer_pages, 0, first);
    }
    return relation;
}

// Works in two passes: relation 0's pointer-page list is completed first, because the record walk
// that follows relies on it to reach the rows of all other lists.
void DPG_scan_pages(EngineContext* context) {
    RelationBlock* pages = DPG_relation(context, 0);
    if (!DPG_page_vector_get(pages->pointer_pages, 0))
        return;
    // RDB$PAGES's own pointer pages: the next-page chain from the last known.
    // The links come from disk: each page must carry its place in the chain,
    // and a link back to a page already passed is a loop.
    ChainWalk walk;
    for (;;) {
        // Entry 0 is known to be set, so count is at least 1 and this cannot wrap. Each round
        // appends at last + 1, which makes the next round start from the page just found.
        const uint32_t last = pages->pointer_pages->count - 1;
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = DPG_page_vector_get(pages->pointer_pages, last);
        walk.step(window.page_number);
        auto* pointer = reinterpret_cast<RelationPointerPage*>(window_guard.fetch(kPcacheLevelRead, PT_POINTER));
        if (pointer->sequence != last || pointer->relation != 0)
            PAGE_raise_damaged(window.page_number, PageDamage::pointer_page_of);
        const int32_t next = pointer->next;
        if (next)
            PCACHE_stored_page(context, next, &window);
        window_guard.release();
        if (!next)
            break;
        pages->pointer_pages = DPG_page_vector_put(REL_permanent_pool(context->database), pages->pointer_pages, last + 1, next);
    }
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = pages;
    while (DPG_next_record(context, &rpb, kPcacheLevelRead, false, false)) {
        const bool deleted = rpb.flags & RECF_DELETED;
        // The row is decoded into a local copy while its page is held, because rpb.address is no
        // longer usable after the release. A deleted record is not decompressed; its blank row is
        // never placed.
        const PageRowImage row = deleted ? PageRowImage{} : read_row(rpb);
        // Released before place_row, which may fetch the header page or raise an error; the walk
        // resumes from the position kept in rpb.
        rpb_guard.release();
        if (!deleted)
            place_row(context, row);
    }
}

void DPG_encode_page_row(const PageRowImage& row, uint8_t image[kDpgPageRowLength]) {
    // Bytes that belong to no field are stored as zero rather than as stack leftovers.
    std::memset(image, 0, kDpgPageRowLength);
    // Fields are copied bytewise because their offsets in the image need not suit the alignment of
    // their types. DPG_decode_page_row must use the same offsets and sizes.
    std::memcpy(image + kDpgPageRowNumberOffset, &row.page, sizeof row.page);
    std::memcpy(image + kDpgPageRowRelationOffset, &row.relation_id, sizeof row.relation_id);
    std::memcpy(image + kDpgPageRowSequenceOffset, &row.sequence, sizeof row.sequence);
    std::memcpy(image + kDpgPageRowTypeOffset, &row.page_type, sizeof row.page_type);
}

PageRowImage DPG_decode_page_row(const uint8_t* image, size_t length) {
    uint8_t whole[kDpgPageRowLength] = {};
    // A short image is padded, so fields beyond its end read as 0; bytes past kDpgPageRowLength
    // are ignored.
    std::memcpy(whole, image, length < sizeof whole ? length : sizeof whole);
    PageRowImage row{};
    std::memcpy(&row.page, whole + kDpgPageRowNumberOffset, sizeof row.page);
    std::memcpy(&row.relation_id, whole + kDpgPageRowRelationOffset, sizeof row.relation_id);
    std::memcpy(&row.sequence, whole + kDpgPageRowSequenceOffset, sizeof row.sequence);
    std::memcpy(&row.page_type, whole + kDpgPageRowTypeOffset, sizeof row.page_type);
    return row;
}

// Writes only the row: the in-memory list for the named page is not updated here. The result is
// the data page the row landed on, not the page it names.
int32_t DPG_store_page_row(EngineContext* context, uint16_t relation_id, uint16_t page_type, int32_t sequence,
                           int32_t page) {
    RelationBlock* pages = DPG_relation(context, 0);
    if (!DPG_page_vector_get(pages->pointer_pages, 0))
        DPG_create_relation_pages(context, pages);
    uint8_t image[kDpgPageRowLength];
    DPG_encode_page_row(PageRowImage{relation_id, page_type, sequence, page}, image);
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = pages;
    // Points at the local image, which has to stay alive until DPG_store returns.
    rpb.address = image;
    rpb.length = sizeof image;
    rpb.transaction = 0;
    // The row names the page: its own page reaches the disk after it.
    const StackNode named{reinterpret_cast<void*>(static_cast<intptr_t>(page)), nullptr};
    // The one stack node carries the page number itself, cast to pointer width, and must not be
    // followed as an address.
    DPG_store(context, &rpb, &named, kDpgStorePrimary);
    return rpb.page;
}

// Walks every row of relation 0, as the rows are not looked up by relation. The page lists held in
// memory keep their entries.
void DPG_erase_page_rows(EngineContext* context, uint16_t relation_id) {
    RelationBlock* pages = DPG_relation(context, 0);
    if (!DPG_page_vector_get(pages->pointer_pages, 0))
        return;
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = pages;
    // Pages are taken at write level from the start, so a matching row can be deleted under the
    // same hold that read it.
    while (DPG_next_record(context, &rpb, kPcacheLevelWrite, false, false)) {
        // The deleted flag is tested first so that only live records are decompressed.
        if (!(rpb.flags & RECF_DELETED) && read_row(rpb).relation_id == relation_id)
            DPG_delete_record(context, &rpb, 0);
        else
            rpb_guard.release();
    }
}

}  // namespace Kolvane
