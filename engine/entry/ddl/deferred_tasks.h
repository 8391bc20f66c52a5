// deferred_tasks.h: the ddl level's task table of deferred work (the rows
// of deferred_tasks.def) and its installer, with the small tasks that do
// not belong to a bigger module.
#pragma once

// ENG_start_engine calls DDL_install_deferred_tasks once; the context level
// runs the rows (engine/entry/context/deferred_work.h) and never includes
// this level.

#include <cstdint>

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// The rows of deferred_tasks.def, in order.
const DeferredTaskRow* DDL_deferred_task_rows(uint32_t* count);

// Installs DDL_deferred_task_rows into the deferred work.
void DDL_install_deferred_tasks();

// WORK_SCAN_RELATION (id: relation id): phase 3 reads the relation's
// definition again; a relation that no longer exists is passed over.
TaskAnswer task_scan_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

}  // namespace Kolvane
