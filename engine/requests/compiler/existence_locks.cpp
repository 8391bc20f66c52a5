// existence_locks.cpp: index existence records and their locks, and the
// release of every existence lock of a database.
#include "engine/requests/compiler/existence_locks.h"

#include <new>

#include "common/ipc/lock_manager.h"
#include "common/memory/scope_guard.h"
#include "engine/requests/compiler/procedure_seam.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Shares one existence lock per index among its holders: a record chained on the relation counts
// them, and the lock manager is called only for the first hold and the last release. Callers
// obtain the record first, then pair each hold with a release. The database-wide release ignores
// the counts and drops the locks outright.
constexpr int16_t kExistenceLockWait = 1;  // existence locks are taken waiting

}  // namespace

IndexExistenceLock* CMP_index_existence_lock(EngineContext* context, RelationBlock* relation, uint16_t index_id) {
    // Relations below the limit get no record. Callers must test for null, since hold and release
    // dereference the record at once.
    if (relation->id < kCmpSystemRelationLimit)
        return nullptr;
    for (IndexExistenceLock* record = relation->index_locks; record; record = record->next)
        if (record->index_id == index_id)
            return record;

    DatabaseRecord* database = context->database;
    BlockPool* pool = database->permanent_pool;
    EngineLock* lock = LCK_allocate(pool, LKT_INDEX_EXISTENCE, sizeof(int32_t));
    // Frees the lock block if a later step, such as the record's allocation, raises. Once that
    // allocation has succeeded the guard is dismissed, and the record keeps the lock.
    auto release_lock = make_scope_guard([lock] { BlockPool::release(lock); });
    // Relation 130 and index 2 give 2 + 130 x kCmpIndexKeyFactor. Keys stay distinct while index
    // ids are below the factor.
    LCK_set_key(lock, int32_t{index_id} + kCmpIndexKeyFactor * int32_t{relation->id});
    lock->database = database;
    lock->parent = database->database_lock;
    lock->owner_handle = LCK_get_owner_handle(context, LKT_INDEX_EXISTENCE);
    void* memory = pool->allocate(sizeof(IndexExistenceLock), kIndexExistenceLockType);
    release_lock.dismiss();
    auto* record = new (memory) IndexExistenceLock{};
    record->lock = lock;
    record->relation = relation;
    record->index_id = index_id;
    record->next = relation->index_locks;
    relation->index_locks = record;
    return record;
}

void CMP_hold_index(EngineContext* context, IndexExistenceLock* record) {
    // The count rises only after the lock is granted, so a failed request leaves it at 0 and the
    // next hold asks again.
    if (record->use_count == 0 &&
        !LCK_take_queued(context, record->lock, LOCK_MODE_SHARED_READ, kExistenceLockWait))
        ERRS_rethrow();
    ++record->use_count;
}

void CMP_release_index(EngineContext* context, IndexExistenceLock* record) {
    // A release that arrives after the database-wide one finds 0 and stops here; decrementing
    // would spoil the count and drop the lock twice.
    if (record->use_count == 0)
        return;
    if (--record->use_count == 0)
        LCK_drop(context, record->lock);
}

void CMP_release_database_locks(EngineContext* context) {
    RelationVector* vector = context->database->relations;
    for (uint32_t i = 0; vector && i < vector->count; ++i) {
        RelationBlock* relation = vector->relations[i];
        if (!relation)
            continue;
        if (relation->existence_lock)
            LCK_drop(context, relation->existence_lock);
        for (IndexExistenceLock* record = relation->index_locks; record; record = record->next) {
            // Zeroed along with the drop, so that a later hold takes the lock anew instead of
            // trusting a stale count.
            record->use_count = 0;
            LCK_drop(context, record->lock);
        }
    }
    if (const ProcedureUseSeam* seam = CMP_procedure_seam())
        seam->drop_existence_locks(context);
}

void CMP_release_database_locks_current() {
    if (EngineContext* context = ENG_current_context())
        CMP_release_database_locks(context);
}

}  // namespace Kolvane
