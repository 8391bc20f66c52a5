// savepoint.cpp: pushing savepoints on a transaction's stack and finding its
// transaction-level savepoint.
#include "engine/storage/transactions/savepoint.h"

#include <new>


namespace Kolvane {

Savepoint* REC_start_savepoint(EngineContext* context, TransactionRecord* transaction) {
    Savepoint* savepoint = transaction->free_savepoints;
    if (savepoint) {
        // Free list and stack share the next field, so the record is unlinked here before the push
        // below overwrites it.
        transaction->free_savepoints = savepoint->next;
        // actions and free_actions are left as they are, so a reused record keeps its retired
        // actions.
        savepoint->flags = 0;
        savepoint->verb_count = 0;
        savepoint->name[0] = '\0';
    } else {
        // context is read only when the transaction has no pool, and may be null.
        BlockPool* pool = transaction->pool ? transaction->pool
                          : (context && context->default_pool) ? context->default_pool
                                                               : MEM_default_pool();
        savepoint = new (pool->allocate(sizeof(Savepoint), kRecSavepointType)) Savepoint();
    }
    // A reused record gets a fresh number too: with the counter at 4 it becomes 5.
    savepoint->number = ++transaction->savepoint_number;
    savepoint->next = transaction->savepoints;
    transaction->savepoints = savepoint;
    return savepoint;
}

Savepoint* REC_transaction_savepoint(const TransactionRecord* transaction) {
    Savepoint* savepoint = transaction->savepoints;
    while (savepoint && savepoint->next)
        savepoint = savepoint->next;
    // Null for an empty stack, or when the bottom savepoint lacks the flag, as under
    // TRF_NO_AUTO_UNDO.
    return savepoint && (savepoint->flags & SPF_TRANSACTION) ? savepoint : nullptr;
}

void REC_note_incomplete_undo(TransactionRecord* transaction) noexcept {
    if (Savepoint* savepoint = REC_transaction_savepoint(transaction))
        savepoint->flags |= SPF_INCOMPLETE;
}

}  // namespace Kolvane
