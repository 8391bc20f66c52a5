// result_types.h: the result descriptor of an expression node (type,
// scale, length, sub-type, nullable) by the rules of SQL dialect 1 or 3,
// and the common type of a list of branches (CASE, COALESCE, UNION).
#pragma once

// The dialect is the node's kind: node_add, node_multiply ... follow the
// rules of dialect 1, node_add2, node_multiply2 ... those of dialects 2 and
// 3.  A node whose descriptor already has a type (constants, fields,
// variables, nodes described before) keeps it.  Nullable is the descriptor
// flag SQL_DESC_NULLABLE (4).
//
// What the resolved tree holds where a kind needs more than its operands:
// node_function_call its SqlFunction in slot 0 (a record slot), node_dbkey
// a node_context_ref of its SqlQueryContext, node_map_ref its SqlMapEntry
// in slot 1, node_cast its target SqlField in slot 0, node_extract the part
// number in slot 0 (5 is SECOND).
//
// Errors are posted (DSQL_post_error) and thrown:
//   - arithmetic on BLOB, ARRAY or a type with no arithmetic: sqlerr -607,
//     dsql_no_blob_array;
//   - a pair of types the rules do not define: expression_eval_err (no SQL
//     code);
//   - a text length past 32767 bytes (concatenation of long texts):
//     sqlerr -204, imp_exc with the operation's name, never a cut length;
//   - a list with no typed element: sqlerr -804, dsql_datatype_err.

#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

struct SqlNode;

// The longest text a VARCHAR result carries (its two count bytes included).
inline constexpr uint16_t kSqlMaxTextLength = 32767;

// The descriptor of node into descriptor.  A node_parameter leaves
// descriptor as the caller passed it.  Marks dialect-3 BIGINT results with
// SQLNODE_DIALECT3 in the node's flags.
void NODE_describe(ValueDescriptor* descriptor, SqlNode* node);

// The common descriptor of a node_list's elements (node_null and
// node_parameter elements skipped), nullable.
void NODE_describe_list(ValueDescriptor* descriptor, SqlNode* list);

}  // namespace Kolvane
