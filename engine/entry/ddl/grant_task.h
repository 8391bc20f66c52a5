// grant_task.h: the deferred work of a changed grant (WORK_GRANT): at commit
// it rebuilds the access lists of a table, view or procedure from its rows
// in RDB$USER_PRIVILEGES.
#pragma once

// What the task writes, in the system transaction:
//   - the object's class: the owner's entry (protect, control, delete,
//     write, read; a procedure's owner also execute), one entry per grantee
//     with the union of its letters (a user's with PUBLIC's added), then
//     PUBLIC's rights for every user;
//   - a table's default class: the same without the column grants;
//   - each granted column's class: the default class's entries with the
//     column's grantees and PUBLIC's column rights.
// Every class written is evaluated again in every attachment of the
// database at once (SECCL_refresh_class_everywhere), so a REVOKE binds
// attachments that are open.  The lookups read the committing transaction's
// rows; an object without a security class gets no list.

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// Object kinds of a WORK_GRANT item's id.
inline constexpr uint16_t kGrantOnRelation = 0;
inline constexpr uint16_t kGrantOnProcedure = 5;

// WORK_GRANT (name: the object; id: its kind): phases 1 and 2 ask for
// another pass, phase 3 rebuilds the lists; every phase then runs the
// system transaction's work.
TaskAnswer task_grant(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                      TransactionRecord* transaction);

}  // namespace Kolvane
