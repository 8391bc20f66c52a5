// record_formats.h: record formats and run-time field descriptions of a
// relation: the layout of stored records, the format descriptor blob, array
// descriptions and the run-time items, and the format task.
#pragma once

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// WORK_UPDATE_FORMAT (name: the relation).
TaskAnswer task_update_format(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

}  // namespace Kolvane
