// record_sweep.cpp: garbage collection over noted pages and whole
// relations, and for one record of an index build.

#include "engine/storage/versions/record_sweep.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

// Counts a use of the relation while it is read.
struct RelationUse {
    RelationBlock* relation;
    explicit RelationUse(RelationBlock* r) : relation(r) { ++relation->use_count; }
    // A copy would lower use_count a second time for a single increment, so copying is ruled out.
    RelationUse(const RelationUse&) = delete;
    RelationUse& operator=(const RelationUse&) = delete;
    ~RelationUse() { --relation->use_count; }
};

// The record buffer REC_next materialises into, freed on every way out.
struct ScanBuffer {
    RecordAccess& access;
    explicit ScanBuffer(RecordAccess& a) : access(a) {}
    ScanBuffer(const ScanBuffer&) = delete;
    ScanBuffer& operator=(const ScanBuffer&) = delete;
    // Callers declare the buffer after its access, so it is destroyed first, while the access it
    // refers to still exists.
    ~ScanBuffer() {
        if (access.record)
            BlockPool::release(access.record);
        access.record = nullptr;
    }
};

// REC_next skips REC_read_version_data when its pool is null, so the permanent pool stands in when
// the context has no default pool.
BlockPool* scan_pool(EngineContext* context) {
    return context->default_pool ? context->default_pool : context->database->permanent_pool;
}

void release(EngineContext* context, RecordAccess* access) { PCACHE_release_page(context, &access->window); }

}  // namespace

// Each pass judges the primary version at hand; after a backout or purge the record is fetched and
// judged again, until nothing more can be collected or no record is left.
bool REC_garbage_collect(EngineContext* context, RecordAccess* access, TransactionRecord* transaction) {
    if (context->attachment && (context->attachment->flags & ATT_no_gc)) {
        release(context, access);
        return true;
    }
    for (;;) {
        if (access->flags & RECF_DAMAGED) {
            release(context, access);
            return false;
        }
        const TransactionState state = TRN_state_of(context, transaction, access->transaction);
        // A stale primary version whose writer committed is treated as dead, the same rule
        // REC_choose_version applies.
        if (state == TS_DEAD || (state == TS_COMMITTED && (access->flags & RECF_STALE))) {
            release(context, access);
            REC_backout(context, access, transaction);
        } else if (access->flags & RECF_DELETED) {
            // The deletion must be older than every snapshot before the record can go. With
            // oldest_snapshot 100, a deletion committed by 99 is expunged, while one by 100 stays
            // and the record still counts as having a version to index.
            if (state != TS_COMMITTED || access->transaction >= transaction->oldest_snapshot) {
                release(context, access);
                return true;
            }
            release(context, access);
            REC_expunge(context, access, transaction, 0);
            return false;
        } else if (state == TS_COMMITTED && access->transaction < transaction->oldest_snapshot && access->back_page) {
            // REC_purge is entered with the page still held, unlike REC_backout and REC_expunge,
            // which follow a release.
            if (!REC_purge(context, access))
                return false;
        } else {
            release(context, access);
            return true;
        }
        // The backout or purge may have changed what the number leads to, so flags, writer and
        // back pointer are read afresh.
        if (!DPG_get_record(context, access, kPcacheLevelRead))
            return false;
    }
}

bool REC_collect_noted_garbage(EngineContext* context, GarbageTransactionRoutine transaction_for, void* argument,
                               bool (*stop)(EngineContext* context)) {
    DatabaseRecord* database = context->database;
    const RelationVector* relations = database->relations;
    const uint32_t per_page = database->records_per_page;
    bool worked = false;
    for (uint32_t id = 0; relations && id < relations->count; ++id) {
        RelationBlock* relation = relations->relations[id];
        if (!relation || !relation->garbage || (relation->flags & REL_deleted))
            continue;
        RelationUse use(relation);
        int32_t sequence = -1;
        while (!(relation->flags & REL_deleted) && BITMAP_next_member(relation->garbage, &sequence, kBitmapForward)) {
            // Asked before the bit is cleared, so a page not yet visited stays noted for a later
            // pass.
            if (stop && stop(context))
                return worked;
            // Cleared before the page is read: garbage noted on it during the scan sets the bit
            // again instead of being wiped out afterwards.
            BITMAP_clear_member(relation->garbage, sequence);
            worked = true;
            TransactionRecord* transaction = transaction_for(context, argument);
            RecordAccess access;
            ScanBuffer buffer(access);
            access.relation = relation;
            // Widened before multiplying. With 50 records per page, sequence 3 gives first 150 and
            // end 200; the scan starts from 149 because REC_next moves on to the following number.
            const int64_t first = int64_t{sequence} * per_page;
            access.number = static_cast<int32_t>(first - 1);
            const int64_t end = first + per_page;
            while (!(relation->flags & REL_deleted) &&
                   REC_next(context, &access, 0, transaction, scan_pool(context), kRecScanGarbage)) {
                REC_quantum_step(context);
                // Stops at the page's last number, 199 in that example, or at a later one when
                // REC_next found nothing visible in the rest of the page and ran on.
                if (access.number >= end - 1)
                    break;
            }
            sequence = -1;  // members below may have been noted meanwhile
        }
        int32_t probe = -1;
        // A scan cut short by REL_deleted can leave members behind; the bitmap is then kept.
        if (relation->garbage && !BITMAP_next_member(relation->garbage, &probe, kBitmapForward)) {
            BITMAP_free(relation->garbage);
            relation->garbage = nullptr;
        }
    }
    return worked;
}

bool REC_sweep_relations(EngineContext* context, TransactionRecord* transaction) {
    AttachmentRecord* attachment = context->attachment;
    // With ATT_notify_gc the reads would only note garbage, not remove it.
    if (attachment && (attachment->flags & (ATT_no_gc | ATT_notify_gc)))
        return false;
    DatabaseRecord* database = context->database;
    DPG_scan_pages(context);
    const RelationVector* relations = database->relations;
    for (uint32_t id = 1; relations && id < relations->count; ++id) {
        RelationBlock* relation = relations->relations[id];
        if (!relation || !relation->pointer_pages || (relation->flags & REL_deleted))
            continue;
        RelationUse use(relation);
        RecordAccess access;
        ScanBuffer buffer(access);
        access.relation = relation;
        // The loop ignores the records returned, since the collecting happens inside REC_next,
        // including for records it passes over as invisible.
        while (REC_next(context, &access, 0, transaction, scan_pool(context), kRecScanLarge)) {
            if (relation->flags & REL_deleted)
                break;
            REC_quantum_step(context);
            // Taking the larger value keeps the limit from moving back: 120 stays 120 if the
            // database says 110. The new limit stays in the caller's transaction and applies to
            // the relations that follow.
            transaction->oldest_snapshot = std::max(transaction->oldest_snapshot, database->oldest_snapshot);
        }
        relations = database->relations;  // reading may have grown the vector
    }
    return true;
}

}  // namespace Kolvane
