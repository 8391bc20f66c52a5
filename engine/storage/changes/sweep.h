// sweep.h: the sweep, which reads every record of every relation so that
// all garbage in them is collected and then raises the header's oldest
// transaction; the sweep thread a start may call for.
#pragma once

// One sweep at a time: within the process the flag DBB_sweep_running,
// across processes the sweep lock (LKT_SWEEP, key 0, exclusive).
//
// TRN_sweep, in order:
//   1. read-only database: false; a sweep running here already: true;
//   2. the sweep lock, waiting only when no transaction is given (refused:
//      true, another process sweeps);
//   3. DBB_sweep_running; a read-committed read transaction of its own
//      unless one is given; its oldest snapshot s; the attachment collects
//      by itself from now on (ATT_notify_gc cleared);
//   4. REC_sweep_relations;
//   5. when every relation was read to its end: the first limbo transaction
//      from the transaction's oldest below its top (its top without one);
//      the dirty pages written; the header's oldest transaction, when below
//      s - 1, raised to min(first limbo, s - 1);
//   6. its own transaction committed, the lock released, the flag cleared.
// A sweep that fails on the way (step 4 or 5) ends the same way (its own
// transaction committed, the lock and flag released) and raises the error
// it met: the header's oldest transaction then stays as it was.
//
// The sweep thread attaches through the public API, like a client whose
// attach asks for a sweep: its body hands the database's file name to the
// routine the entry layer installs (TRN_install_sweep_attach), which
// builds the parameter block with the configured sweep identity and
// attaches and detaches.  Without an installed routine the thread logs
// that it cannot sweep.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// -> true when the sweep ran or another one runs; false for a read-only
// database.  Errors are raised after the clean-up above.
bool TRN_sweep(EngineContext* context, TransactionRecord* transaction);

// Starts the sweep thread for database unless a sweep runs in this process
// or elsewhere (the sweep lock is taken without waiting and given back at
// once) or the database is shut.  -> whether the thread started; start
// failures are logged to the server log.
bool TRN_start_sweep_thread(EngineContext* context, DatabaseRecord* database);

// The entry layer's sweep attachment: attaches to the database of file_name
// as the sweeper (its attach sweeps) and detaches.
using SweepAttachRoutine = void (*)(const char* file_name);
void TRN_install_sweep_attach(SweepAttachRoutine routine);  // null: none

// Makes TRN_start_sweep_thread the routine a transaction start calls when
// it finds a sweep due (TRN_set_sweep_starter, transaction.h).  Called once
// at engine start-up; calling it again changes nothing.
void TRN_install_sweep_starter();

}  // namespace Kolvane
