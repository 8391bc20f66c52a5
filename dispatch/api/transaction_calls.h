// transaction_calls.h: the public transaction calls (declared in qvapi.h:
// start over one or several databases, commit and rollback, their
// retaining forms, prepare, reconnect, information, cleanup registration)
// and the dispatcher's own end of a transaction handle.
#pragma once

// A transaction handle names its database as its parent; transactions are
// not listed under the database, and its detach does not touch them (the
// implementation refuses a detach with open transactions).  Over several
// databases the handle is the head of a chain of sub-transactions
// (transaction_chain.h) and a commit is a two-phase commit: every
// sub-transaction is prepared with the transaction's description before
// any is committed, unless the caller prepared them all since the last
// retaining call.
//
// A commit or rollback that fails leaves the caller a valid handle that
// still names every sub-transaction not yet ended; those that were
// committed or rolled back before the failure leave the chain.

#include "qvapi.h"

namespace Kolvane {

// Ends a transaction handle without asking any implementation (the
// transaction is already gone where it lived): its cleanup routines run and
// the whole chain is freed; the caller's variable is not changed.  A value
// that is not a live transaction: 335544324 (bad_db_handle).
QEL_STATUS DISP_forget_transaction(QEL_STATUS* status, qel_tr_handle* transaction);

}  // namespace Kolvane
