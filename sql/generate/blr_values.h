// blr_values.h: BLR for the value, boolean and stream nodes of a resolved
// tree: expressions, literals, sub-queries, record selection expressions
// with their clauses, unions, aggregates, joins and plans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlParameter;
struct SqlQueryContext;
struct SqlStatement;

// One value, boolean or stream node.  A kind generation does not know:
// -901 dsql_internal_err with expression_eval_err.
void BLR_emit_value(SqlStatement* statement, SqlNode* node);

// A reference to a message's parameter: `parameter2` with its null
// indicator's field when it has one, else `parameter`.
void BLR_emit_parameter(SqlStatement* statement, const SqlParameter* parameter);

// An `rse` from a node_rse: streams, then the update lock, FIRST, SKIP,
// WHERE, the sort, DISTINCT and PLAN clauses that are present, `end`.
void BLR_emit_selection(SqlStatement* statement, SqlNode* rse);

// The stream reference of a context: a relation by id or name (with its
// alias), or a procedure with its inputs; then the context number.
void BLR_emit_context(SqlStatement* statement, const SqlQueryContext* context);

// The context a slot of the node names: the record itself, or the record
// of a node_context_ref (an internal error for anything else).
const SqlQueryContext* BLR_context_of(const SqlNode* node, size_t index);

// A node_field as a field of the stream numbered context_number instead of
// its own context's (the new record of a modify).
void BLR_emit_field_of(SqlStatement* statement, SqlNode* field, uint16_t context_number);

}  // namespace Kolvane
