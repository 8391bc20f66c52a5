// existence_locks.h: the index existence locks that compiled requests hold
// on the indices of user relations, one record per index on its relation,
// and their release at database shutdown.
#pragma once

// An index a request uses cannot be dropped while the request lives: the
// first use takes the index's existence lock (LKT_INDEX_EXISTENCE, key
// index id + 1000 x relation id, under the database lock) at shared read,
// waiting; the last use drops it.  Indices of system relations (ids below
// kCmpSystemRelationLimit) are never dropped and take nothing.
//
// The records live in the database's permanent pool and stay on their
// relation once made (use count 0 and no lock when no request uses them).

#include <cstdint>

#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

inline constexpr int16_t kIndexExistenceLockType = 40;
inline constexpr uint16_t kCmpSystemRelationLimit = 32;
inline constexpr int32_t kCmpIndexKeyFactor = 1000;

struct IndexExistenceLock {
    IndexExistenceLock* next = nullptr;     // the relation's list
    EngineLock* lock = nullptr;
    RelationBlock* relation = nullptr;
    uint16_t index_id = 0;
    uint16_t use_count = 0;
};

// The record of the relation's index, made (use count 0, lock not taken)
// when absent.  -> null for a system relation.
IndexExistenceLock* CMP_index_existence_lock(EngineContext* context, RelationBlock* relation, uint16_t index_id);

// One more use of the index: the first takes the lock at shared read,
// waiting.  A refused lock is thrown and counts nothing.
void CMP_hold_index(EngineContext* context, IndexExistenceLock* record);

// One use less: the last drops the lock.  A count at 0 stays.
void CMP_release_index(EngineContext* context, IndexExistenceLock* record);

// Database shutdown: drops the existence lock of every relation and of each
// of its index records (use counts set to 0), and of every procedure.
void CMP_release_database_locks(EngineContext* context);
// The same for the calling thread's engine context.
void CMP_release_database_locks_current();

}  // namespace Kolvane
