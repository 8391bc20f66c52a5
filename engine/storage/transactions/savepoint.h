// savepoint.h: the savepoints of a transaction (the stack a rollback can go
// back to: the transaction-level savepoint at the bottom, one per running
// statement and the named user savepoints above it): the record, pushing
// one, and finding the transaction-level savepoint.
#pragma once

// A savepoint lives from REC_start_savepoint until REC_undo_savepoint
// (changes/savepoint_end.h) pops it; it then waits on the transaction's free list to be reused.  Numbers
// only grow (the transaction's savepoint counter).  The transaction-level
// savepoint (SPF_TRANSACTION) is the bottom of the stack when present: a
// stack that still holds savepoints when a transaction ends must end with it
// (else bugcheck 287, unless the transaction was started with
// qel_tpb_no_auto_undo).
//
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct UndoAction;  // one relation's changes under a savepoint (changes/undo_log.h)

// Block type of a savepoint.
inline constexpr int16_t kRecSavepointType = 56;

// Savepoint flags.
inline constexpr uint16_t SPF_TRANSACTION = 0x1;    // the transaction-level savepoint
inline constexpr uint16_t SPF_DEFERRED_WORK = 0x2;  // deferred work was posted under it
inline constexpr uint16_t SPF_USER = 0x4;           // a named user savepoint
inline constexpr uint16_t SPF_INCOMPLETE = 0x8;     // transaction-level: a change of the transaction escaped
                                                    // the undo log (an undo or release failed, or a change
                                                    // ran with no statement to record it), so undoing
                                                    // everything no longer takes every change back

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

// The transaction-level savepoint when it is the bottom of the stack.
Savepoint* REC_transaction_savepoint(const TransactionRecord* transaction);

// Flags the transaction-level savepoint (when there is one) SPF_INCOMPLETE:
// a rollback may still undo what it recorded, but must then mark the
// transaction dead, never committed.  Never fails.
void REC_note_incomplete_undo(TransactionRecord* transaction) noexcept;

}  // namespace Kolvane
