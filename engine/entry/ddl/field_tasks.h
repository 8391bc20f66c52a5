// field_tasks.h: the deferred-work tasks for dropped columns and domains,
// security classes, exceptions, generators and external functions, and the
// dependency checks every drop shares.
#pragma once

#include <string_view>

#include "engine/entry/context/deferred_work.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"

namespace Kolvane {

// Whether the transaction's work drops that dependent: an item of the work
// type that drops such an object, of the same name (and id when id is not
// 0).  A domain counts as dropped when every column using it is.
bool DDL_is_being_deleted(EngineContext* context, TransactionRecord* transaction, std::string_view name,
                          DependencyType type, uint16_t id);

// Refuses the drop while objects the transaction keeps depend on object
// (or on its column when one is given).
void DDL_refuse_if_depended_on(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                               std::string_view column, DependencyType type);

// WORK_DELETE_COLUMN (name: the column, id: the relation id): phase 1
// refuses while view columns or other objects use it, or when it was the
// table's last column; phase 3 clears it in the relation's field list.
TaskAnswer task_delete_column(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

// WORK_DELETE_DOMAIN: phase 1 refuses while columns use it; phase 3 erases
// its dependencies.
TaskAnswer task_delete_domain(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

// WORK_DELETE_FIELD_SOURCE: phase 3 erases the dependencies of a computed
// domain.
TaskAnswer task_delete_field_source(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                    TransactionRecord* transaction);

// WORK_SECURITY_CLASS: phase 3 reads the class again into the attachment's
// cache (and as its database class when RDB$DATABASE names it).
TaskAnswer task_refresh_security_class(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                       TransactionRecord* transaction);

// WORK_DELETE_EXCEPTION, _GENERATOR, _FUNCTION: phase 1 refuses while
// objects depend on it.
TaskAnswer task_delete_exception(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);
TaskAnswer task_delete_generator(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction);
TaskAnswer task_delete_function(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction);

}  // namespace Kolvane
