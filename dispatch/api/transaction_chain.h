// transaction_chain.h: the chain of sub-transactions behind a transaction
// handle over several databases: walking it, dropping members that ended,
// freeing it, its cleanup routines, and the first phase of its two-phase
// commit with the transaction's description.
#pragma once

// A transaction over one database is one handle {its database's
// implementation, the implementation's handle, parent = the database}.
// Over several it is a head {implementation kMultiDatabaseHead, no
// implementation handle, next = the first sub-transaction} followed by one
// sub-transaction per database in the caller's order, linked through next,
// each {its database's implementation, its handle, parent = its database}.
// The members are the handles that carry work: the one handle of a single
// database, or every sub-transaction of a head.
//
// Everything here runs inside the engine scheduler (DISP_enter), except
// DISP_run_transaction_cleanups, which runs after it was left.

#include <cstdint>

#include "dispatch/handles/handle_table.h"
#include "qvapi.h"

namespace Kolvane {

// The first member of a live transaction handle (the handle itself, or the
// head's first sub-transaction), 0 when it has none.
uint32_t DISP_first_member(uint32_t transaction);

// The member after member in the chain of transaction, or 0.
uint32_t DISP_next_member(uint32_t transaction, uint32_t member);

// Whether the handle is the head of a chain over several databases.
inline bool DISP_is_chain_head(const DispatchHandle* handle) { return handle->implementation == kMultiDatabaseHead; }

// A sub-transaction of head whose work ended (committed or rolled back):
// unlinked from the chain and freed, so that a later call on the head
// does not reach the ended transaction again.  Nothing for a transaction
// that is not a head.
void DISP_drop_member(uint32_t head, uint32_t member);

// Frees the transaction handle and every sub-transaction of its chain ->
// its cleanup list, taken off the handle for the caller to run once it has
// left the scheduler.
CleanupNode* DISP_free_chain(uint32_t transaction);

// Runs a transaction's cleanup routines, newest first, with the value the
// handle had, freeing each node after its routine returns.
void DISP_run_transaction_cleanups(CleanupNode* cleanups, qel_tr_handle transaction);

// The cleanup routine of a transaction as its node keeps it, and back.
qel_db_cleanup_routine DISP_cleanup_node_routine(qel_tr_cleanup_routine routine);

// Phase one of the commit of a head: builds the description (host site,
// then each sub-transaction's database path and transaction id, as the
// implementation's transaction information item 4 answers it) and
// prepares every sub-transaction with it, in chain order.
//
// The whole description is built before any sub-transaction is prepared,
// so that every one of them is prepared with one naming all the others:
// a failed information call, a reply without the id, or a database name
// over 255 bytes (imp_exc) fails the call with nothing
// prepared.  A failed prepare fails the call with its error; the
// sub-transactions prepared before it stay prepared, for the caller's
// rollback (or a later commit) to end.
QEL_STATUS DISP_prepare_multi_database(QEL_STATUS* status, uint32_t head);

// For tests only: a routine asked before each information call of phase
// one with the sub-transaction's position in the chain (0 first); a code
// other than 0 stands for that call's answer.  Null (the default): every
// call is made.
using PrepareInfoFault = QEL_STATUS (*)(uint32_t position);
void DISP_set_prepare_info_fault(PrepareInfoFault fault);

}  // namespace Kolvane
