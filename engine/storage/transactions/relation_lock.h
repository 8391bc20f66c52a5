// relation_lock.h: relation reservation locks (the RLK_ routines a
// transaction claims its relations with before it changes or reads them) and
// the UpdateNestingList that makes a statement fetch a record again when a
// trigger changed it meanwhile.
#pragma once

// Reservation locks: one EngineLock per (transaction, relation), type
// LKT_RELATION, 4-byte key = relation id, child of the database lock, taken
// under the attachment's owner, with the transaction as the object of its
// blocking routine.  The transaction keeps them in relation_locks, indexed by
// relation id, grown on demand to id + 1 in the transaction's pool.
//
// Levels a claim needs (LOCK_MODE):
//   | transaction  | write               | read                 |
//   |--------------|---------------------|----------------------|
//   | consistency  | 6 exclusive         | 3 protected read     |
//   | other        | 4 shared write      | 0 (no lock)          |
// Levels only rise through a claim; a reservation recorded by the TPB
// (logical level) is taken when the transaction starts.
//
// Update nesting list: entries {access, level} sorted by relation id, then
// record number, then level.  Entering the same record again while an outer
// change of it is in progress gives the next level and marks the outer
// access RAF_REFETCH, so that the outer statement fetches the record again
// instead of overwriting what a trigger did; leaving answers whether the
// access was so marked.  Invariants: the levels of one record in the list
// run 0, 1, 2 ... in entry order; an entry is left exactly once, at the
// level its enter returned.
//
// Everything here runs inside the engine scheduler.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_lock.h"

namespace Kolvane {

struct RecordAccess;       // record_access.h
struct RelationBlock;      // metadata_records.h
struct TransactionRecord;  // transaction.h

// Claims relation for the transaction (write: for a change) and -> the
// transaction's block for it, held at least at the level the claim needs
// (not held at all for a read that needs no lock); null for the system
// transaction, which takes no locks.  Fails with
// `read_only_database` / `read_only_trans` for a write to a read-only
// database / by a read-only transaction, and with `unres_rel` (relation
// name) when the transaction is restricted to its reservations and lacks the
// level.  A refused lock: with error set, fails with `lock_conflict` for a
// no-wait transaction, else `deadlock`; without it, null (the refusal's code
// left in the thread's vector).
EngineLock* RLK_claim_relation(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                               bool write, bool error);

// The transaction's lock block for the relation id, made (not taken) when
// missing; the vector grows in the transaction's pool.
EngineLock* RLK_transaction_lock_for(EngineContext* context, TransactionRecord* transaction, uint16_t relation_id);

// A new, not taken, reservation lock block for the relation from pool.
EngineLock* RLK_make_relation_lock(EngineContext* context, BlockPool* pool, const RelationBlock* relation);

// Drops every lock on the attachment's queued-lock list and every
// reservation lock of its transactions (forced shutdown).  The blocks stay.
void RLK_release_attachment_locks(EngineContext* context, AttachmentRecord* attachment);

// Drops the existence lock of every relation of the database and marks its
// existence unconfirmed (shutdown).
void RLK_release_all_relation_locks(EngineContext* context, DatabaseRecord* database);

// One entry of an update nesting list.
struct UpdateNestingEntry {
    RecordAccess* access;
    uint16_t level;
};

// Block types.
inline constexpr int16_t kRlkNestingListType = 25;
inline constexpr int16_t kRlkNestingEntriesType = 26;

struct UpdateNestingList {
    int32_t count = 0;
    int32_t capacity = 0;
    UpdateNestingEntry* entries = nullptr;
    BlockPool* pool = nullptr;

    static constexpr int32_t kInitialCapacity = 16;

    // A list with room for kInitialCapacity entries in pool (the database's
    // permanent pool).  std::bad_alloc when memory fails.
    static UpdateNestingList* create(BlockPool* pool);
    // Releases the entries and the list (when the transaction is released).
    static void destroy(UpdateNestingList* list);

    // Notes that a change of the access's record starts; -> its nesting level
    // (0 when no change of the same record is in progress), or -1 for a view
    // or external relation, which are not tracked.  A record entered again
    // gets RAF_REFETCH on the access of the entry before it.
    int enter(RecordAccess* access);

    // Ends the change entered at level; -> whether the access of that entry
    // carries RAF_REFETCH.  False for a level below 0 or an entry not there.
    bool leave(RecordAccess* access, int level);

    // Makes room for n more entries (capacity: the larger of count + n and
    // twice the old capacity).
    void reserve(int32_t n);
};

}  // namespace Kolvane
