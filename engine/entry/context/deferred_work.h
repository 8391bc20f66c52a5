// deferred_work.h: the work a transaction queues to be done when it commits
// (DEFER_ routines).  So far no DDL exists that queues work: the list is
// always empty and the routines that run or move work have nothing to do.
#pragma once

// The storage layer reaches these through the engine services table
// (engine/shared/base/engine_services.h), which ENG_install_engine_services
// fills with them.  Contracts the storage layer relies on:
//   - DEFER_run_work runs the transaction's work at commit or prepare; its
//     errors are thrown and the commit fails;
//   - DEFER_run_post_commit_work runs after the commit is on disk (events,
//     files of dropped shadows);
//   - DEFER_drop_savepoint_work deletes the work of one savepoint (-1: all);
//   - DEFER_merge_savepoint_work moves a released savepoint's work to the
//     next savepoint (0: none).
// The work items themselves hang from TransactionRecord::deferred_work.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

void DEFER_run_work(EngineContext* context, TransactionRecord* transaction);
void DEFER_run_post_commit_work(EngineContext* context, TransactionRecord* transaction);
void DEFER_drop_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint);
void DEFER_merge_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint,
                                int32_t next_savepoint);

}  // namespace Kolvane
