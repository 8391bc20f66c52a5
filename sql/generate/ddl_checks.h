// ddl_checks.h: the triggers that carry a table's CHECK constraint,
// written as DYN trigger verbs with their condition as embedded BLR.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// The triggers of a CHECK constraint (node_check_constraint) of the table
// the node names, else of the relation being defined: one before insert
// and one before update, with with_delete also one before delete; each
// aborts with "check_constraint" when the condition does not hold, and is
// marked with system flag 3 so that it goes with the constraint; then the
// end of the constraint verb that holds them.  Errors
// of the condition are those of the semantic pass.
void DDL_emit_check_triggers(SqlStatement* statement, SqlNode* check, bool with_delete);

// One trigger of a CHECK constraint, of the firing type the node's
// trigger_type slot holds.
void DDL_emit_check_trigger(SqlStatement* statement, SqlNode* check);

// The generator of a CHECK constraint in a table's definition (after its
// vtd__dyn_rel_constraint and name): its triggers and the end.
void DDL_check_constraint(SqlStatement* statement, SqlNode* node);

// The status-code name the abort of every generated integrity trigger
// raises.
inline constexpr char kDdlCheckConstraint[] = "check_constraint";

// The guard of every generated integrity trigger: `if` the condition holds,
// an empty block; else (false or unknown) `abort` of the engine's
// integrity failure.
void DDL_emit_check_guard(SqlStatement* statement, SqlNode* condition);

}  // namespace Kolvane
