// sem_pass.h: the semantic pass over the parser's trees: query contexts and
// names resolved against the catalogue, expressions checked and typed, and
// statements, queries and procedure bodies turned into resolved trees.
#pragma once

// The pass reads the catalogue through CATALOG_relation and the other
// lookups (catalog.h); a lookup answers null only for a name the catalogue
// does not hold, and any other failure reaches the caller with its own
// codes, never as an unknown name.  Every node the pass makes lives in the
// current SqlContext's default pool (the statement's); its input trees are
// left unchanged.  Errors are posted with DSQL_post_sql_error and thrown.

#include <cstdint>
#include <string_view>

#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_pools.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"

namespace Kolvane {

// The compile state of one statement, kept behind its semantic_words[0]
// (made zeroed in the statement's pool on first use).
inline constexpr uint16_t SEM_STATE_PROCEDURE = 0x10;  // a procedure or trigger body
inline constexpr uint16_t SEM_STATE_TRIGGER = 0x20;    // a trigger body
struct SemCompileState {
    SqlStack contexts;  // most recent first
    SqlStack union_contexts;
    uint16_t context_counter;
    uint16_t scope_level;
    uint16_t in_select_list;
    uint16_t in_where;
    uint16_t in_having;
    uint16_t in_group_by;
    uint16_t in_order;
    uint16_t loop_counter;   // loops the statement being resolved is inside
    uint16_t handler_depth;  // blocks with error handlers it is inside
    uint16_t flags;          // SEM_STATE_*
};
SemCompileState* SEM_state(SqlStatement* statement);

// The most values an IN list may hold.
inline constexpr size_t kSemMaxInList = 1500;

// The resolved copy of an expression (null for null).  With procedure set
// the expression is part of a procedure or trigger body outside a query.
SqlNode* SEM_expression(SqlStatement* statement, SqlNode* node, bool procedure);

// A new context for a node_relation_name or node_procedure_name, pushed on
// the statement's context stack.  Unknown names, procedures without
// outputs and conflicting aliases are refused.
SqlQueryContext* SEM_make_context(SqlStatement* statement, SqlNode* reference);

// The node_field a node_field_name names; with list set and no name, a
// node_context_ref standing for every field of the qualifier's context.
SqlNode* SEM_field(SqlStatement* statement, SqlNode* name, bool list);

// One SELECT or a union as a node_rse (streams, WHERE, select
// list with "*" and "Q.*" expanded, ORDER BY, DISTINCT, FIRST and SKIP,
// the update-lock flag; an aggregated query as an outer node_rse over a
// node_aggregate).  The scope level is one deeper while it is resolved;
// the contexts it pushes stay on the stack for the caller to pop.
SqlNode* SEM_query(SqlStatement* statement, SqlNode* select_expression, SqlNode* order_by, bool update_lock);

// The stream a PLAN item's alias path (node_list of names) names at the
// current scope level: a context's alias, else the name of one context's
// relation (two such contexts: "referenced twice"), else a base relation of
// a view context; each further name is a base relation of the view reached
// so far.  A path that ends inside a view gets a new, unpushed context for
// that relation with the view context's number and the path (the view's
// name first) as its alias.  A name that places nothing is refused.
SqlQueryContext* SEM_plan_alias(SqlStatement* statement, const SqlNode* aliases);

// The node_variable of a procedure or trigger variable (name node:
// node_variable_name, or node_field_name inside a body): a procedure's
// inputs, then outputs, then locals; a trigger's locals.
SqlNode* SEM_variable(SqlStatement* statement, SqlNode* name);

// Gives every "?" parameter inside expression (the operands of arithmetic,
// concatenation, UPPER, EXTRACT and FIRST/SKIP included) the descriptor of
// model, and its send-message parameter the same.  With text set (LIKE,
// CONTAINING, STARTING) a CHAR(n) type becomes VARCHAR(n + 2) and a type
// that is no text VARCHAR of 32 bytes in the attachment's character set.
// Returns whether a parameter was met.
bool SEM_set_parameter_type(SqlNode* expression, SqlNode* model, bool text);

// Whether two resolved expressions compute the same value: equal kinds,
// flags and children, CAST and alias nodes looked through on either side,
// constants by type, scale, length and value, columns by stream and field.
bool SEM_equal(const SqlNode* left, const SqlNode* right);

// The resolved statement (null for null or node_null); sets the
// statement's type.  With procedure set the node is (part of) a procedure
// or trigger body, whose definition is the statement's ddl_node.  Kinds
// not resolved yet are refused as an unsupported construct.
SqlNode* SEM_statement(SqlStatement* statement, SqlNode* node, bool procedure);

}  // namespace Kolvane
