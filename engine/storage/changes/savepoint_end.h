// savepoint_end.h: popping a transaction's newest savepoint, which undoes
// the record changes under it or hands them to the savepoint below; the
// measure of savepoints against the budget of the transaction-level one.
#pragma once

// Budget: the measure of a savepoint is the BITMAP_size of its actions'
// record bitmaps (1 + for each segment 1 + its buckets).  A statement whose
// savepoint would push the transaction-level savepoint past
// kRecSavepointBudgetLimit (500) releases that savepoint, and a rollback
// of a transaction whose savepoints measure 500 or more leaves it dead
// (transaction_end.h).
//
// The undo actions (one per relation changed under a savepoint, with the
// record numbers and the images to restore) are kept by undo_log.h; the
// loop here backs each action out or hands it down.
//
// An undo backs a record's newest version out (record_garbage.h) or writes
// an image back in place (record_change.h), as the action's log says
// (undo_log.h); a release posts each number to the savepoint below.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/changes/undo_log.h"
#include "engine/storage/transactions/savepoint.h"

namespace Kolvane {

// budget minus the size of each action's record bitmap, stopping as soon as
// it is negative.  A savepoint without actions costs nothing.
int32_t REC_savepoint_budget(const Savepoint* savepoint, int32_t budget);

// The budget left after every savepoint of the transaction (negative: they
// measure the limit or more).
int32_t REC_transaction_budget(const TransactionRecord* transaction, int32_t budget);

// Pops the newest savepoint: with a verb count above 0 its changes are
// undone and its deferred work dropped; with 0 they are handed to the
// savepoint below and its deferred work merged into it.  A transaction-level
// savepoint that would measure more than the budget is released first (or
// after), so a later rollback cannot undo everything.  Nothing for the
// system transaction or an empty stack (-> false); -> true otherwise.  An
// error of the undo or release propagates; the savepoint is off the stack
// then, what it had not yet taken back or handed down is forgotten, and the
// transaction-level savepoint is flagged SPF_INCOMPLETE, so that a rollback
// ends the transaction dead.  Each version an undo removes is removed or
// the undo raises (bugcheck 185 when the record's newest version is no
// longer the transaction's, 186 when the record is gone): a busy back
// version page is waited for again, with a reschedule point between tries.
bool REC_undo_savepoint(EngineContext* context, TransactionRecord* transaction);

// What the release of a savepoint under which nothing changed leaves to
// check: when the transaction-level savepoint is the newest and measures
// more than the budget, it is released (a later rollback cannot undo
// everything).  A request run that needs no savepoint of its own ends with
// this check, as the release of an empty one would.  Not for the system
// transaction.  An error of the release propagates as REC_undo_savepoint's.
void REC_check_transaction_budget(EngineContext* context, TransactionRecord* transaction);

// Undoes each savepoint of a separate list (a request's own, linked by
// next) as REC_undo_savepoint would with its present verb count, and puts
// an empty savepoint of the same number (verb count 0) where it was.
// Nothing for the system transaction or a transaction with no savepoint.
void REC_undo_savepoint_list(EngineContext* context, TransactionRecord* transaction, Savepoint** list);

// ---- inside the layer (the savepoint loop) ----

// Backs the action's changes out (undo) or hands them to the transaction's
// newest savepoint (release; none: dropped), then empties the action and
// puts it on savepoint->free_actions.  The savepoint is already off the
// stack.
void REC_apply_undo_action(EngineContext* context, TransactionRecord* transaction, Savepoint* savepoint,
                           UndoAction* action, bool undo);

}  // namespace Kolvane
