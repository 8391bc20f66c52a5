// relation_tasks.h: the deferred-work tasks that give a new relation its
// id and pages and that drop a relation, with the wait for the users of a
// relation being dropped.
#pragma once

// Both run at commit of the transaction that stored or erased the
// RDB$RELATIONS row (deferred_tasks.def).  Their catalogue requests run in
// the system transaction.

#include <cstdint>

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// The lowest id a user relation may get: 32 below structure version 9,
// else 128; ids stay below 32768.
uint16_t DDL_lowest_user_relation_id(const DatabaseRecord* database);
inline constexpr uint32_t kRelationIdLimit = 32768;

// How long the drop of a relation waits at commit for requests of other
// attachments still running over it (milliseconds, default 60,000); sets a
// new limit and -> the one before.  Waits go in steps of at most a second.
int32_t DDL_set_drop_wait_limit(int32_t milliseconds);

// WORK_CREATE_RELATION (name: the relation): phase 3 chooses the id under
// the relation-id lock, writes it with the key length into the relation's
// row and the next id into RDB$DATABASE, and gives a table its first pages.
// Phase 0 lets go of the lock when a failure left it taken.
TaskAnswer task_create_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction);

// WORK_DELETE_RELATION (name, id): phase 1 refuses while views or other
// objects depend on it, phase 2 takes its existence lock exclusive (in use:
// 335544453), phase 4 waits for running requests over it, then frees its
// indices, pages and formats and marks the block dropped.  Phase 0 sets the
// lock back to shared.
TaskAnswer task_delete_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction);

}  // namespace Kolvane
