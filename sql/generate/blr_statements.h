// blr_statements.h: BLR for one statement node of a resolved tree (the
// data statements and those of procedure and trigger bodies), the output
// of a procedure row, and the parameter block of SET TRANSACTION.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlMessage;
struct SqlStatement;

// One statement node.  A kind generation does not know: -901
// dsql_internal_err with node_err.
void BLR_emit_statement(SqlStatement* statement, SqlNode* node);

// The statements of procedure and trigger bodies and the client's EXECUTE
// PROCEDURE, SET GENERATOR and savepoints (blr_procedures.cpp): writes the
// node and answers true when it is one of them, else writes nothing and
// answers false.  BLR_emit_statement hands them every kind it does not
// write itself.
bool BLR_emit_procedure_statement(SqlStatement* statement, SqlNode* node);

// The output of a procedure row: `send` 1 with each output's value and
// null flag and the row flag (1 a row follows, 0 with final set: no more
// rows), wrapped in `begin` ... `stall` `end` unless final.
void BLR_emit_suspend(SqlStatement* statement, SqlMessage* message, bool final);

// The transaction parameter block of a SET TRANSACTION node, written into
// the BLR buffer in place of BLR (nothing for no options).
void BLR_emit_transaction_options(SqlStatement* statement, SqlNode* node);

}  // namespace Kolvane
