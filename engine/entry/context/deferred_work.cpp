// deferred_work.cpp: the DEFER_ routines over a transaction's deferred work
// list.  Nothing queues work yet, so each routine finds an empty list.
#include "engine/entry/context/deferred_work.h"

#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

void DEFER_run_work(EngineContext*, TransactionRecord* transaction) {
    if (!transaction->deferred_work)
        return;
    // Work items are run here once DDL queues them.
}

void DEFER_run_post_commit_work(EngineContext*, TransactionRecord* transaction) {
    if (!transaction->deferred_work)
        return;
    // Events are posted and dropped shadows' files removed here.
}

void DEFER_drop_savepoint_work(EngineContext*, TransactionRecord* transaction, int32_t) {
    if (!transaction->deferred_work)
        return;
}

void DEFER_merge_savepoint_work(EngineContext*, TransactionRecord* transaction, int32_t, int32_t) {
    if (!transaction->deferred_work)
        return;
}

}  // namespace Kolvane
