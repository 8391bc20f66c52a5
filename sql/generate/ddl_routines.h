// ddl_routines.h: stored procedures and triggers defined from SQL: their
// DYN verbs, parameters, and bodies embedded as BLR.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// CREATE, ALTER, RECREATE and CREATE OR ALTER PROCEDURE.  An ALTER drops
// the existing procedure's parameters and defines the new ones; RECREATE
// drops the procedure first when it exists, in the same DYN string.
// Errors of the body are those of the semantic pass; two locals of one
// name are -637 dsql_duplicate_spec.
void DDL_emit_procedure(SqlStatement* statement, SqlNode* node);

// CREATE, ALTER and CREATE OR ALTER TRIGGER.  An ALTER of a trigger the
// catalogue does not hold is -204 dsql_trigger_err; one with a new body
// resolves it over the stored table with OLD and NEW of its firing type.
void DDL_emit_trigger(SqlStatement* statement, SqlNode* node);

}  // namespace Kolvane
