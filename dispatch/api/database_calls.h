// database_calls.h: the public calls that make and end database handles
// and act on a database as a whole (declared in qvapi.h: qel_attach_database,
// qel_create_database, qel_detach_database, qel_drop_database,
// qel_database_info, qel_ddl, qel_cancel_operation,
// qel_register_database_cleanup).
#pragma once

// Attach and create try the implementations in order under the enable
// mask; the first that succeeds serves every later call on the handle.
// Their argument checks (handle variable 0, a name that fits the name
// buffer and is not blank, a parameter block that is there when it has a
// length, not shutting down) run before the scheduler is entered.
//
// Ending a database (detach, drop) frees, inside the scheduler, the
// handle with its request and blob handles (their recorded variables set
// to 0); its cleanup routines then run outside the scheduler, newest
// first, and may call the API again.  A refused end leaves everything as
// it was.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Ends a database handle as the server's shutdown ends an attachment: for
// the engine in this process its open transactions are rolled back with
// force and its limbo ones kept (other implementations are detached).  For
// a connection whose owner is gone and whose detach was refused (a
// rollback that failed left a transaction open), so that its locks do not
// stay until the server stops.  The handle goes as with a detach;
// transaction handles of the database stay until their owner forgets them
// (DISP_forget_transaction).  -> the primary code.
QEL_STATUS DISP_purge_database(QEL_STATUS* status, qel_db_handle* database);

// The server's shutdown: from now on the dispatcher refuses new attaches,
// then every attachment of every database the engine in this process serves
// is shut down (inside the scheduler, which it enters and leaves itself).
// -> 0, or the first failure's code.
QEL_STATUS DISP_purge_all_attachments();

// The engine's count of its attachments and open databases for the server's
// shutdown messages: mode 0 counts only, mode 2 also fills the list {u16
// count, then per database {u16 length, name}}, little-endian, in buffer or,
// when it does not fit, in a block of vtd__alloc that the caller frees with
// vtd__dealloc.  -> the list, null when no database is open or mode is 0.
// Called outside the scheduler.
void* DISP_describe_attachments(void* buffer, uint16_t buffer_length, uint16_t mode, uint16_t* attachments,
                                uint16_t* databases);

// Runs a list of cleanup routines newest first with the caller's variable,
// freeing each node after its routine returns.
struct CleanupNode;
void DISP_run_cleanups(CleanupNode* cleanups, qel_db_handle* variable);

}  // namespace Kolvane
