// transaction_end.h: ending transactions: commit and commit retaining,
// prepare, rollback with its undo through the savepoints, reconnecting to a
// limbo transaction, and releasing a transaction record.
#pragma once

// Commit, in order (transaction_end.cpp): deferred work of the entry layer
// (ENGSVC_run_deferred_work; an error fails the commit) -> the
// transaction's dirty pages written (PCACHE_write_dirty) -> state committed
// set on the inventory page and that page written at once (TIP_set_state,
// durable) -> post-commit work -> lock released -> record and pool freed.
// A rollback undoes through the savepoints while together they measure
// less than kRecSavepointBudgetLimit (500); then nothing of it remains
// and its state becomes committed.  Otherwise, or when an undo fails, or
// when the transaction-level savepoint is flagged SPF_INCOMPLETE (an
// earlier undo failed, or a change ran with no statement to record it),
// the state becomes dead: what is left is released without undoing.
//
// The states, the inventory and the start are one level down
// (transactions/transaction.h); an end pops the savepoints through
// savepoint_end.h, which undoes or keeps the record changes under them.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Commits (retaining: the record goes on under a new number).  Returns only
// after the committed state is on disk.  Without retaining the record is
// released.
void TRN_commit(EngineContext* context, TransactionRecord* transaction, bool retaining);

// First phase of a two-phase commit: state limbo on disk, TRF_PREPARED.
void TRN_prepare(EngineContext* context, TransactionRecord* transaction, uint32_t description_length,
                 const uint8_t* description);

// Rolls back: committed when every change could be undone, else dead.  A
// failed undo is not reported (the transaction becomes dead).
void TRN_rollback(EngineContext* context, TransactionRecord* transaction, bool retaining);

// Reconnects to a limbo transaction whose number is the little-endian
// integer of message (1 to 4 bytes).  read_only_database; no_recon + tra_state
// when the number is not in limbo; bad_tpb_form for a length outside 1..4.
TransactionRecord* TRN_reconnect(EngineContext* context, const uint8_t* message, uint32_t length);

// Frees the transaction and everything it holds (its pool last).
void TRN_release(EngineContext* context, TransactionRecord* transaction);

// ---- inside the layer ----

// A retaining end: the old number gets its state (committed with commit,
// else dead) and the transaction goes on under a new one.
void TRN_retain(EngineContext* context, TransactionRecord* transaction, bool commit);

}  // namespace Kolvane
