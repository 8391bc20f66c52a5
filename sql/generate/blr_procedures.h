// blr_procedures.h: BLR for the statements of procedure and trigger bodies
// (blocks and handlers, IF, WHILE, FOR SELECT, SUSPEND, EXIT, LEAVE,
// EXCEPTION, POST_EVENT, EXECUTE PROCEDURE and EXECUTE STATEMENT), the
// client's EXECUTE PROCEDURE, SET GENERATOR and SAVEPOINT, and the frames
// of procedure and trigger bodies that data definition embeds.
#pragma once

// Variables of a body, as the semantic pass numbers them (SqlVariable
// numbers[0] the kind, numbers[1] the position in its declaration list):
//   a procedure's input i      parameter2 0, 2i, 2i + 1 (message 0)
//   a procedure's output j     variable j; each SUSPEND copies it to field 2j
//                              of message 1, its null flag to 2j + 1
//   a procedure's local k      variable (outputs + k)
//   a trigger's local k        variable k
// Outputs are variables rather than message fields because the row is sent
// only at SUSPEND and at the body's end, from the variables.

#include <cstdint>

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlMessage;
struct SqlStatement;
struct SqlVariable;

// The kinds of SqlVariable::numbers[0].
enum class BlrVariableKind : int16_t { input = 0, output = 1, local = 2 };

// Writes the statement node when it is one of the kinds of this module and
// answers true; answers false (nothing written) for any other kind.  A
// null node or node_null is an empty statement (`begin` `end`).
bool BLR_emit_procedure_statement(SqlStatement* statement, SqlNode* node);

// The reference to a body's variable: `parameter2` for a procedure input,
// `variable` and its id for the rest.
void BLR_emit_variable(SqlStatement* statement, const SqlVariable* variable);

// The variable id of an output or local variable of the statement's body
// (see the table above).
uint16_t BLR_variable_id(const SqlStatement* statement, const SqlVariable* variable);

// The whole BLR of a procedure definition's body (the procedure definition
// is statement->ddl_node; body is its resolved block): the messages of its
// inputs and outputs (each value with a SMALLINT null flag, message 1 with
// the row flag last), `receive` 0 when it has inputs, the outputs and
// locals declared and set to null (locals to their DEFAULT), `stall`,
// `label` 0 around the body, the final row (row flag 0), `end`, 76.
void BLR_emit_procedure_body(SqlStatement* statement, SqlNode* body);

// The whole BLR of a trigger definition's body (statement->ddl_node the
// trigger): `begin`, the body (its local declarations are in its statement
// list), `end`, 76.
void BLR_emit_trigger_body(SqlStatement* statement, SqlNode* body);

}  // namespace Kolvane
