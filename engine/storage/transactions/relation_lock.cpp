// relation_lock.cpp: claiming relations for a transaction through
// reservation locks, releasing them at shutdown, and the update nesting list
// of the records whose change is in progress.
#include "engine/storage/transactions/relation_lock.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/memory/scope_guard.h"
#include "common/errors/status_vector.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/record_access.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

namespace {

// A null context stands for the one ENG_current_context returns; a context already resolved passes
// through unchanged, so calling this twice along a path does no harm.
EngineContext* resolve(EngineContext* context) { return context ? context : ENG_current_context(); }

// Leaves a vector of three elements that holds code 0 and the end mark, so nothing of the earlier
// refusal stays in front of the error posted next.
void clear_status() {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = STATUS_ARG_CODE;
    vector[1] = 0;
    vector[2] = STATUS_ARG_END;
}

// Only prepares the block: nothing is requested here, and the caller decides when and at which
// level to take it. Without an attachment the owner handle stays as LCK_allocate left it.
EngineLock* make_lock(EngineContext* context, BlockPool* pool, uint16_t relation_id) {
    DatabaseRecord* database = context->database;
    EngineLock* lock = LCK_allocate(pool, LKT_RELATION, sizeof(int32_t));
    LCK_set_key(lock, relation_id);
    lock->database = database;
    lock->parent = database->database_lock;
    if (context->attachment)
        lock->owner_handle = LCK_get_owner_handle(context, LKT_RELATION);
    return lock;
}

// A read outside consistency mode yields LOCK_MODE_NONE, which even a block never taken satisfies,
// so RLK_claim_relation returns such a block without a lock request.
uint8_t level_needed(const TransactionRecord* transaction, bool write) {
    if (transaction->flags & TRF_CONSISTENCY)
        return write ? LOCK_MODE_EXCLUSIVE : LOCK_MODE_PROTECTED_READ;
    return write ? LOCK_MODE_SHARED_WRITE : LOCK_MODE_NONE;
}

}  // namespace

EngineLock* RLK_make_relation_lock(EngineContext* context, BlockPool* pool, const RelationBlock* relation) {
    return make_lock(resolve(context), pool, relation->id);
}

EngineLock* RLK_transaction_lock_for(EngineContext* context, TransactionRecord* transaction, uint16_t relation_id) {
    context = resolve(context);
    // An id inside the vector can still have an empty slot, because growing for a high id leaves
    // null slots for the ids below it that were not claimed.
    if (relation_id < transaction->relation_lock_count && transaction->relation_locks[relation_id])
        return transaction->relation_locks[relation_id];

    BlockPool* pool = transaction->pool ? transaction->pool : context->database->permanent_pool;
    if (relation_id >= transaction->relation_lock_count) {
        // With 3 slots and id 7 the new vector gets 8: slots 0 to 2 are copied and 3 to 7 stay
        // null. The count is 32 bits wide because id 65535 needs 65536 slots.
        const uint32_t count = uint32_t{relation_id} + 1;
        auto** vector = static_cast<EngineLock**>(pool->allocate(count * sizeof(EngineLock*), 0));
        std::fill(vector, vector + count, nullptr);
        if (transaction->relation_lock_count)
            std::memcpy(vector, transaction->relation_locks, transaction->relation_lock_count * sizeof(EngineLock*));
        // Only the old pointer array goes. The lock blocks are carried over, so block pointers
        // handed out earlier stay valid.
        BlockPool::release(transaction->relation_locks);
        transaction->relation_locks = vector;
        transaction->relation_lock_count = count;
    }
    EngineLock* lock = make_lock(context, pool, relation_id);
    // RLK_make_relation_lock leaves this unset; only blocks kept in a transaction's vector name
    // that transaction.
    lock->object = transaction;
    transaction->relation_locks[relation_id] = lock;
    return lock;
}

// Null has two meanings here: a system transaction, or a refused lock when error is false. A
// caller that passes error as false must tell them apart itself.
EngineLock* RLK_claim_relation(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                               bool write, bool error) {
    if (transaction->flags & TRF_SYSTEM)
        return nullptr;
    context = resolve(context);
    // Both refusals come before the lock block is looked up, so a rejected write neither grows the
    // vector nor makes a block.
    if (write) {
        if (context->database->flags & DBB_read_only)
            ERRS_post_error(qel_read_only_database);
        if (transaction->flags & TRF_READ_ONLY)
            ERRS_post_error(qel_read_only_trans);
    }

    EngineLock* lock = RLK_transaction_lock_for(context, transaction, relation->id);
    const uint8_t level = level_needed(transaction, write);
    // Levels compare as numbers. A consistency transaction holding 6 from a write gets the same
    // block back for a read that needs 3, and the lock is not lowered.
    if (lock->physical >= level)
        return lock;

    // Reached only when the held level is too low, so a read that needs no lock passes even in a
    // transaction restricted to its reservations.
    if (transaction->flags & TRF_RESERVED_ONLY) {
        const char* name = relation->name ? relation->name : "";
        const uint16_t length = relation->name ? relation->name_length : 0;
        ERRS_post_error(qel_unres_rel, {STATUS_ARG_COUNTED, static_cast<QEL_STATUS>(length), STATUS_word(name)});
    }

    const bool no_wait = (transaction->flags & TRF_NOWAIT) != 0;
    const int16_t wait = no_wait ? 0 : 1;
    // A block already held at some level is converted in place; one not held yet is requested
    // afresh.
    const bool granted = lock->physical ? LCK_set_level(context, lock, level, wait)
                                        : LCK_take(context, lock, level, wait);
    if (granted)
        return lock;
    if (!error)
        return nullptr;
    // The refusal's own code (a timeout or a conflict) gives way to the
    // answer the callers expect.
    clear_status();
    ERRS_post_error(no_wait ? qel_lock_conflict : qel_deadlock);
}

void RLK_release_attachment_locks(EngineContext* context, AttachmentRecord* attachment) {
    context = resolve(context);
    // LCK_drop unlinks a block from the list; a block it leaves behind
    // (already off any list by then) must not stop the walk.
    for (EngineLock* lock = attachment->queued_locks; lock;) {
        // Read before the drop, because unlinking the block may change its next pointer.
        EngineLock* next = lock->next;
        LCK_drop(context, lock);
        lock = next;
    }
    for (TransactionRecord* transaction = attachment->transactions; transaction; transaction = transaction->next) {
        for (uint32_t id = 0; id < transaction->relation_lock_count; ++id) {
            if (EngineLock* lock = transaction->relation_locks[id])
                LCK_drop(context, lock);
        }
    }
}

void RLK_release_all_relation_locks(EngineContext* context, DatabaseRecord* database) {
    context = resolve(context);
    RelationVector* relations = database->relations;
    if (!relations)
        return;
    for (uint32_t id = 0; id < relations->count; ++id) {
        RelationBlock* relation = relations->relations[id];
        if (!relation)
            continue;
        if (relation->existence_lock)
            LCK_drop(context, relation->existence_lock);
        // Set for relations without an existence lock too, so after the walk no relation in the
        // vector counts as confirmed.
        relation->flags |= REL_existence_unconfirmed;
    }
}

// ---------------------------------------------------------------------------
// UpdateNestingList

namespace {

// Views (a record selection in place of stored records) and relations kept
// in external files have no stored record versions to fetch again; a
// record without a relation block is not tracked either.
bool untracked(const RecordAccess* access) {
    const RelationBlock* relation = access->relation;
    return !relation || relation->view_rse || relation->external_file;
}

// Orders by relation first, then by record number: {3, 900} comes before {4, 1}.
struct NestingKey {
    uint16_t relation;
    int32_t number;
    bool operator<(const NestingKey& other) const {
        return relation != other.relation ? relation < other.relation : number < other.number;
    }
    bool operator==(const NestingKey& other) const = default;
};

// The key is read from the access each time and not stored in the entry. While an access is in the
// list it must stay alive and keep its relation and number, or the binary searches no longer see a
// sorted array.
NestingKey key_of(const RecordAccess* access) { return {access->relation->id, access->number}; }

}  // namespace

UpdateNestingList* UpdateNestingList::create(BlockPool* pool) {
    void* memory = pool->allocate(sizeof(UpdateNestingList), kRlkNestingListType);
    auto* list = new (memory) UpdateNestingList{};
    list->pool = pool;
    // If reserve throws, the guard gives the list block back to the pool; once the entries exist
    // it is dismissed.
    auto undo = make_scope_guard([&] { BlockPool::release(memory); });
    list->reserve(kInitialCapacity);
    undo.dismiss();
    return list;
}

void UpdateNestingList::destroy(UpdateNestingList* list) {
    if (!list)
        return;
    // The entries go first, since their pointer lives in the list block. The accesses they point
    // to are not owned and are left alone.
    BlockPool::release(list->entries);
    BlockPool::release(list);
}

void UpdateNestingList::reserve(int32_t n) {
    if (n <= 0 || int64_t{count} + n <= capacity)
        return;
    // From create this is max(16, 0) = 16; a full list of 16 that needs one more gets max(17, 32)
    // = 32. The new array is allocated before the old one is released, so a failed allocation
    // leaves the list as it was.
    const int32_t wanted = std::max(count + n, 2 * capacity);
    auto* grown = static_cast<UpdateNestingEntry*>(
        pool->allocate(static_cast<size_t>(wanted) * sizeof(UpdateNestingEntry), kRlkNestingEntriesType));
    if (count)
        std::memcpy(grown, entries, static_cast<size_t>(count) * sizeof(UpdateNestingEntry));
    BlockPool::release(entries);
    entries = grown;
    capacity = wanted;
}

int UpdateNestingList::enter(RecordAccess* access) {
    if (untracked(access))
        return -1;
    // Must come before the search, because growing moves the entries and would leave position
    // pointing into the released array.
    reserve(1);
    const NestingKey key = key_of(access);
    // After every entry of the same record.
    UpdateNestingEntry* position = std::upper_bound(
        entries, entries + count, key,
        [](const NestingKey& k, const UpdateNestingEntry& entry) { return k < key_of(entry.access); });
    int level = 0;
    // The search lands just past the record's entries, so the one before it has the deepest level.
    // With levels 0 and 1 present, a third enter marks the access at level 1 and returns 2.
    if (position != entries && key_of(position[-1].access) == key) {
        position[-1].access->access_flags |= RAF_REFETCH;
        level = position[-1].level + 1;
    }
    std::memmove(position + 1, position, static_cast<size_t>(entries + count - position) * sizeof(UpdateNestingEntry));
    *position = {access, static_cast<uint16_t>(level)};
    ++count;
    return level;
}

// Changes of one record must be left innermost first, since the remaining levels are not
// renumbered: leaving level 0 while level 1 is still there would make the next enter return 2.
bool UpdateNestingList::leave(RecordAccess* access, int level) {
    // A level of 0 or more was given by enter, so the entry is looked for
    // even if the relation's kind changed in between.
    if (level < 0 || !access->relation)
        return false;
    const NestingKey key = key_of(access);
    auto before = [](const UpdateNestingEntry& entry, const std::pair<NestingKey, int>& wanted) {
        const NestingKey entry_key = key_of(entry.access);
        if (entry_key != wanted.first)
            return entry_key < wanted.first;
        return entry.level < wanted.second;
    };
    UpdateNestingEntry* position = std::lower_bound(entries, entries + count, std::pair{key, level}, before);
    // The search gives an insertion point when nothing matches, so the end, the record and the
    // level are all checked, the end first because position cannot be read there.
    if (position == entries + count || key_of(position->access) != key || position->level != level)
        return false;
    // Taken from the access stored in the entry, and before the shift below overwrites that entry.
    // The flag itself stays set on the access.
    const bool refetch = (position->access->access_flags & RAF_REFETCH) != 0;
    std::memmove(position, position + 1,
                 static_cast<size_t>(entries + count - position - 1) * sizeof(UpdateNestingEntry));
    --count;
    return refetch;
}

}  // namespace Kolvane
