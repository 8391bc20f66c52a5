// savepoint.cpp: pushing savepoints, measuring them against the budget of
// the transaction-level savepoint, and popping them (undo or release).
#include "engine/storage/transactions/savepoint.h"

#include <new>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/transactions/undo_log.h"

namespace Kolvane {

namespace {

// The context's default pool is the transaction's while a savepoint is
// popped, and the caller's again on every way out.
class TransactionPoolScope {
public:
    TransactionPoolScope(EngineContext* context, TransactionRecord* transaction)
        : context_(context), saved_(context ? context->default_pool : nullptr) {
        if (context_ && transaction->pool)
            context_->default_pool = transaction->pool;
    }
    ~TransactionPoolScope() {
        if (context_)
            context_->default_pool = saved_;
    }
    TransactionPoolScope(const TransactionPoolScope&) = delete;
    TransactionPoolScope& operator=(const TransactionPoolScope&) = delete;

private:
    EngineContext* context_;
    BlockPool* saved_;
};

bool over_budget(const Savepoint* savepoint) { return REC_savepoint_budget(savepoint, kRecSavepointBudgetLimit) < 0; }

// Releases the transaction-level savepoint on top of the stack into nothing.
void release_top(EngineContext* context, TransactionRecord* transaction) {
    transaction->savepoints->verb_count = 0;
    REC_undo_savepoint(context, transaction);
}

}  // namespace

Savepoint* REC_start_savepoint(EngineContext* context, TransactionRecord* transaction) {
    Savepoint* savepoint = transaction->free_savepoints;
    if (savepoint) {
        transaction->free_savepoints = savepoint->next;
        savepoint->flags = 0;
        savepoint->verb_count = 0;
        savepoint->name[0] = '\0';
    } else {
        BlockPool* pool = transaction->pool ? transaction->pool
                          : (context && context->default_pool) ? context->default_pool
                                                               : MEM_default_pool();
        savepoint = new (pool->allocate(sizeof(Savepoint), kRecSavepointType)) Savepoint();
    }
    savepoint->number = ++transaction->savepoint_number;
    savepoint->next = transaction->savepoints;
    transaction->savepoints = savepoint;
    return savepoint;
}

int32_t REC_savepoint_budget(const Savepoint* savepoint, int32_t budget) {
    for (const UndoAction* action = savepoint->actions; action && budget >= 0; action = action->next)
        budget -= static_cast<int32_t>(BITMAP_size(&action->records));
    return budget;
}

int32_t REC_transaction_budget(const TransactionRecord* transaction, int32_t budget) {
    for (const Savepoint* savepoint = transaction->savepoints; savepoint && budget >= 0;
         savepoint = savepoint->next)
        budget = REC_savepoint_budget(savepoint, budget);
    return budget;
}

Savepoint* REC_transaction_savepoint(const TransactionRecord* transaction) {
    Savepoint* savepoint = transaction->savepoints;
    while (savepoint && savepoint->next)
        savepoint = savepoint->next;
    return savepoint && (savepoint->flags & SPF_TRANSACTION) ? savepoint : nullptr;
}

bool REC_undo_savepoint(EngineContext* context, TransactionRecord* transaction) {
    if ((transaction->flags & TRF_SYSTEM) || !transaction->savepoints)
        return false;
    Savepoint* savepoint = transaction->savepoints;
    transaction->savepoints = savepoint->next;
    TransactionPoolScope pool_scope(context, transaction);

    // Its undo information would grow too large under the transaction-level
    // savepoint: that one goes first, and the transaction can no longer
    // undo everything (a later rollback marks it dead).
    if (transaction->savepoints && (transaction->savepoints->flags & SPF_TRANSACTION) && over_budget(savepoint))
        release_top(context, transaction);

    Savepoint* below = transaction->savepoints;
    const bool undo = savepoint->verb_count > 0;
    if (savepoint->actions || (savepoint->flags & SPF_DEFERRED_WORK)) {
        if (undo) {
            ENGSVC_drop_savepoint_work(context, transaction, savepoint->number);
        } else {
            ENGSVC_merge_savepoint_work(context, transaction, savepoint->number, below ? below->number : 0);
            if (below && (savepoint->flags & SPF_DEFERRED_WORK))
                below->flags |= SPF_DEFERRED_WORK;
        }
        savepoint->flags &= ~SPF_DEFERRED_WORK;
    }

    // The action loop: each relation's changes are backed out (undo) or
    // handed to the savepoint below (release), and the action retired to
    // savepoint->free_actions.
    while (UndoAction* action = savepoint->actions) {
        savepoint->actions = action->next;
        REC_apply_undo_action(context, transaction, savepoint, action, undo);
    }

    savepoint->verb_count = 0;
    savepoint->next = transaction->free_savepoints;
    transaction->free_savepoints = savepoint;

    if (transaction->savepoints && (transaction->savepoints->flags & SPF_TRANSACTION) &&
        over_budget(transaction->savepoints))
        release_top(context, transaction);
    return true;
}

}  // namespace Kolvane
