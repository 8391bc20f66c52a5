// savepoint.h: the savepoints of a transaction (the stack a rollback can go
// back to: the transaction-level savepoint at the bottom, one per running
// statement and the named user savepoints above it) and their measure.
#pragma once

// A savepoint lives from REC_start_savepoint until REC_undo_savepoint pops
// it; it then waits on the transaction's free list to be reused.  Numbers
// only grow (the transaction's savepoint counter).  The transaction-level
// savepoint (SPF_TRANSACTION) is the bottom of the stack when present: a
// stack that still holds savepoints when a transaction ends must end with it
// (else bugcheck 287, unless the transaction was started with
// qel_tpb_no_auto_undo).
//
// Budget: the measure of a savepoint is the BITMAP_size of its actions'
// record bitmaps (1 + for each segment 1 + its buckets).  A statement whose
// savepoint would push the transaction-level savepoint past
// kRecSavepointBudgetLimit (500) releases that savepoint, and a rollback
// of a transaction whose savepoints measure 500 or more leaves it dead
// (transaction.h).
//
// The undo actions (one per relation changed under a savepoint, with the
// record numbers and the images to restore) are kept by undo_log.h; the
// loop here hands each action to it to be undone or passed down.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

struct UndoAction;  // one relation's changes under a savepoint

// Block type of a savepoint.
inline constexpr int16_t kRecSavepointType = 56;

// Savepoint flags.
inline constexpr uint16_t SPF_TRANSACTION = 0x1;    // the transaction-level savepoint
inline constexpr uint16_t SPF_DEFERRED_WORK = 0x2;  // deferred work was posted under it
inline constexpr uint16_t SPF_USER = 0x4;           // a named user savepoint

// Longest user savepoint name kept (the NUL comes after it).
inline constexpr int kRecSavepointNameLength = 31;

// Budget of the transaction-level savepoint: when the record bitmaps under
// the savepoints measure this much, the transaction stops keeping what a
// full undo would need.
inline constexpr int32_t kRecSavepointBudgetLimit = 500;

struct Savepoint {
    UndoAction* actions = nullptr;       // one per relation changed under it
    UndoAction* free_actions = nullptr;  // retired actions for reuse
    uint16_t verb_count = 0;             // > 0: a statement runs under it; changes are recorded
    int32_t number = 0;
    Savepoint* next = nullptr;           // the older savepoint (or the next free one)
    uint16_t flags = 0;                  // SPF_*
    char name[kRecSavepointNameLength + 1] = {};
};

// Pushes a new savepoint (from the free list, flags cleared, or new from the
// transaction's pool) numbered ++transaction->savepoint_number.
Savepoint* REC_start_savepoint(EngineContext* context, TransactionRecord* transaction);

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
// error of the undo propagates; the savepoint is off the stack then.
bool REC_undo_savepoint(EngineContext* context, TransactionRecord* transaction);

// The transaction-level savepoint when it is the bottom of the stack.
Savepoint* REC_transaction_savepoint(const TransactionRecord* transaction);

}  // namespace Kolvane
