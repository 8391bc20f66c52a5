// engine_statements.h: EXECUTE STATEMENT from inside the engine in this
// process: the public API calls its executor makes, the SQL layer's routine
// for a text without results, and the API transaction handles that stand
// for the engine's running transaction.
#pragma once

// The executor stands below the dispatcher, so the SQL layer, once its
// routines are installed here (DISP_install_sql_layer), calls
// DISP_install_engine_statements: from then on the executor's EXECUTE
// STATEMENT reaches the layer's execute_statement_text and its INTO form
// runs through qel_dsql_* in the attachment's API database handle.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// A new registered transaction handle (type transaction, the database's
// implementation) whose implementation handle is the engine transaction,
// under the API database handle -> its value; 0 with 335544324 for a value
// that is no database, 335544332 for no engine transaction, or when the
// table is full.  It is on no chain and commits nothing: the engine's
// transaction goes on after DISP_free_engine_transaction.  Inside the
// scheduler.
uint32_t DISP_engine_transaction(QEL_STATUS* status, uint32_t database, uint32_t engine_transaction);
void DISP_free_engine_transaction(uint32_t transaction);

// Installs the executor's routines (see above); a later call changes
// nothing.
void DISP_install_engine_statements();

}  // namespace Kolvane
