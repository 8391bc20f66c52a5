// deferred_tasks.cpp: the task table of deferred work built from
// deferred_tasks.def, its installer, and the re-scan task.
#include "engine/entry/ddl/deferred_tasks.h"

#include <iterator>

#include "engine/entry/ddl/field_tasks.h"
#include "engine/entry/ddl/file_tasks.h"
#include "engine/entry/ddl/grant_task.h"
#include "engine/entry/ddl/index_tasks.h"
#include "engine/entry/ddl/procedure_tasks.h"
#include "engine/entry/ddl/record_formats.h"
#include "engine/entry/ddl/relation_tasks.h"
#include "engine/entry/ddl/shadow_tasks.h"
#include "engine/entry/ddl/trigger_tasks.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

namespace {

// Builds the table that ties a kind of deferred work to its task, and hands it over once at engine
// start. The DEFER_TASK macro turns an entry of the included list into one row, and the row count
// comes from the array itself, so a new entry needs no other change here. The table is static, so
// the pointer given out stays valid.
const DeferredTaskRow kTaskRows[] = {
#define DEFER_TASK(type, task) {type, task},
#include "engine/entry/ddl/deferred_tasks.def"
#undef DEFER_TASK
};

}  // namespace

const DeferredTaskRow* DDL_deferred_task_rows(uint32_t* count) {
    *count = static_cast<uint32_t>(std::size(kTaskRows));
    return kTaskRows;
}

void DDL_install_deferred_tasks() {
    uint32_t count = 0;
    const DeferredTaskRow* rows = DDL_deferred_task_rows(&count);
    DEFER_install_tasks(rows, count);
}

TaskAnswer task_scan_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item, TransactionRecord*) {
    // No work is done yet; the answer asks for the later phase. A phase outside 1 to 3 answers
    // done and touches nothing.
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase != 3)
        return TaskAnswer::done;
    if (RelationBlock* relation = META_find_relation_by_id(context, item->id, false)) {
        // Cleared before the load, so that the relation no longer counts as read when its
        // definition is read again.
        relation->flags &= ~REL_scanned;
        META_load_relation(context, relation);
    }
    return TaskAnswer::done;
}

}  // namespace Kolvane
