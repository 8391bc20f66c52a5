// blr_procedures.h: BLR for the statements of procedure and trigger bodies
// (blocks and handlers, IF, WHILE, FOR SELECT, SUSPEND, EXIT, LEAVE,
// EXCEPTION, POST_EVENT, EXECUTE PROCEDURE and EXECUTE STATEMENT), the
// client's EXECUTE PROCEDURE, SET GENERATOR and SAVEPOINT, and the frames
// of procedure and trigger bodies that data definition embeds.
#pragma once

// Variables of a body, as the semantic pass numbers them (sem_ddl.h) and
// the value writer refers to them:
//   a procedure's input i      parameter2 0, 2i, 2i + 1 (message 0)
//   a procedure's output j     parameter2 1, 2j, 2j + 1 (message 1)
//   a procedure's local k      variable (outputs + k)
//   a trigger's local k        variable k
// A body assigns its outputs in message 1 itself, so a row is sent as the
// body left them: SUSPEND and the body's end only set the row flag (field
// 2n of n outputs) and send; the outputs start null.

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// BLR_emit_procedure_statement and BLR_emit_suspend (blr_statements.h)
// are written here.

// The whole BLR of a procedure definition's body (the procedure definition
// is statement->ddl_node; body is its resolved block): the messages of its
// inputs and outputs (each value with a SMALLINT null flag, message 1 with
// the row flag last), `receive` 0 when it has inputs, the outputs set to
// null, the locals declared and set to their DEFAULT or null, `stall`,
// `label` 0 around the body, the final row (row flag 0), `end`, 76.  Two
// locals of one name: -637 dsql_duplicate_spec.
void BLR_emit_procedure_body(SqlStatement* statement, SqlNode* body);

// The whole BLR of a trigger definition's body (statement->ddl_node the
// trigger): `begin`, the body (its local declarations are in its statement
// list), `end`, 76.
void BLR_emit_trigger_body(SqlStatement* statement, SqlNode* body);

}  // namespace Kolvane
