// trigger_tasks.h: the deferred-work tasks of triggers (their recorded
// dependencies kept in step with their rows at commit) and the collection
// of the dependencies of an object defined by BLR, which procedures share.
#pragma once

// The trigger lists of a relation are rebuilt by the format and re-scan
// tasks its RDB$TRIGGERS change posts as well; these tasks only keep the
// RDB$DEPENDENCIES rows of the trigger.  Rows are read in the committing
// transaction (which sees its own changes) and the dependencies written in
// the system transaction.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/entry/context/deferred_work.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"

namespace Kolvane {

// Parses blr (bound to relation, which may be null; with trigger contexts
// for a trigger) in a scratch pool made the thread's default pool for the
// call and deleted afterwards, and stores the dependencies it names under
// the object.  A parse that fails raises its error and stores nothing.
void DDL_collect_dependencies(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& blr,
                              std::string_view object, DependencyType type);

// Reads the trigger's BLR and relation and collects its dependencies;
// nothing happens when the trigger has no BLR or its relation is unknown.
void DDL_collect_trigger_dependencies(EngineContext* context, TransactionRecord* transaction, std::string_view trigger);

// WORK_CREATE_TRIGGER (name: the trigger): phase 3 records its
// dependencies.
TaskAnswer task_create_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord* transaction);

// WORK_DELETE_TRIGGER: phase 3 erases its dependencies.
TaskAnswer task_delete_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord* transaction);

// WORK_MODIFY_TRIGGER: phase 3 erases its dependencies and records those
// of its new BLR.
TaskAnswer task_modify_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord* transaction);

}  // namespace Kolvane
