// execute_statement_text.h: the SQL layer's side of EXECUTE STATEMENT inside
// the engine: a text run in a running request's attachment and transaction,
// and the API database handle of an engine attachment.
#pragma once

// Both are called inside the scheduler (the engine's executor, through the
// dispatcher) with the engine's own handle values.  The text runs as an
// execute immediate in a transaction handle registered for the call and
// freed after it, with the database's dialect.

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// The statement types a text may be: INSERT, DELETE, UPDATE, DDL, EXECUTE
// PROCEDURE and SET GENERATOR; none for one that begins "createdatabase"
// or "createschema" (any case, blanks, tabs and line ends skipped).
uint32_t DSQL_execute_statement_mask(const char* text, size_t length);

// -> the primary code.  No SQL record of the attachment's database:
// 335544324 (bad_db_handle).  A type outside the mask: -901 wish_list.
QEL_STATUS DSQL_execute_statement_text(QEL_STATUS* status, uint32_t attachment, uint32_t transaction, const char* text,
                                       uint16_t length);

// The API database handle whose implementation handle is the engine
// attachment, or 0 with 335544324 in status.
uint32_t DSQL_find_api_database(QEL_STATUS* status, uint32_t attachment);

// Puts both in the dispatcher's SQL layer table and has the dispatcher
// install the engine's EXECUTE STATEMENT calls.  Runs by itself when the
// layer's library is linked into a program.
void DSQL_install_execute_statement();

}  // namespace Kolvane
