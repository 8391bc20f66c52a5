// procedure_tasks.h: the deferred-work tasks of stored procedures: their
// dependencies at creation, a drop that leaves running requests their
// block, an alteration that makes a new version while older ones run, and
// the check of a dropped parameter's dependents.
#pragma once

// The cached block of a procedure is changed at commit under the
// database's metadata mutex.  The mutex is waited for up to a limit (a
// no-wait transaction does not wait); when it cannot be had the alteration
// is refused with "object %s is in use" before anything changed, so that
// the commit fails and the transaction stays active rather than commit a
// catalogue row the cache does not follow.

#include <cstdint>

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// How many versions of a procedure may be made while requests still use
// the older ones: an alteration of a block whose count is above it is
// refused with "too many versions".
inline constexpr uint16_t kProcedureVersionLimit = 64;

// How long the alteration of a procedure waits at commit for the metadata
// mutex (milliseconds, default 60,000); sets a new limit and -> the one
// before.
int32_t DDL_set_metadata_wait_limit(int32_t milliseconds);

// WORK_CREATE_PROCEDURE (name, id): phase 3 records the dependencies of
// its BLR and marks its block created.
TaskAnswer task_create_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);

// WORK_DELETE_PROCEDURE (name, id): phase 1 refuses while objects the
// transaction keeps depend on it; phase 2 refuses when a request of the
// committing attachment uses it (it cannot end while the commit runs) and
// takes its existence lock exclusive (in use: 335544453); phase 4 erases
// its dependencies and takes it out of the cache (requests still running
// keep their block until their last use).  Phase 0 sets the lock back to
// shared.
TaskAnswer task_delete_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);

// WORK_MODIFY_PROCEDURE (name, id): phase 3 takes its existence lock
// exclusive; phase 4, under the metadata mutex, gives requests still using
// the block a version of their own (alteration count + 1, at most
// kProcedureVersionLimit), then loads the new definition and records its
// dependencies again.  Phase 0 sets the lock back to shared.
TaskAnswer task_modify_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);

// WORK_DELETE_PARAMETER (name: the parameter, id: the procedure id):
// phase 1 refuses while objects depend on that parameter of a procedure
// that is not dropped.
TaskAnswer task_delete_parameter(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);

}  // namespace Kolvane
