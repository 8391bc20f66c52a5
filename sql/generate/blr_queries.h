// blr_queries.h: BLR for the data statements: the selection request of a
// SELECT with its receive message, INSERT, UPDATE and DELETE (searched and
// positioned) and their assignments.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// The body of a SELECT's request (statement types select, select for
// update and embedded select) after `begin`: the receive message with the
// select list, the end-of-rows flag, db keys and record versions of the
// table streams (none under DISTINCT); the send message when it has
// parameters; `for` over the selection sending each row, then the
// end-of-rows send.
void BLR_emit_selection_request(SqlStatement* statement, SqlNode* rse);

// `assignment`, value, target.
void BLR_emit_assignment(SqlStatement* statement, SqlNode* assignment);

// `begin`, each assignment of the node_list, `end`.
void BLR_emit_assignments(SqlStatement* statement, SqlNode* list);

// node_store, node_modify, node_erase (with the `for` over their selection
// when they have one), node_erase_current, node_modify_current.
void BLR_emit_store(SqlStatement* statement, SqlNode* store);
void BLR_emit_modify(SqlStatement* statement, SqlNode* modify);
void BLR_emit_erase(SqlStatement* statement, SqlNode* erase);
void BLR_emit_erase_current(SqlStatement* statement, SqlNode* erase);
void BLR_emit_modify_current(SqlStatement* statement, SqlNode* modify);

}  // namespace Kolvane
