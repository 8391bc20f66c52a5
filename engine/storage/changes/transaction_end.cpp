// transaction_end.cpp: ending transactions: commit and commit retaining,
// prepare, rollback (with its undo through the savepoints), reconnecting to
// a limbo transaction, and releasing a transaction record.
#include "engine/storage/blobs/blob.h"
#include "engine/storage/changes/transaction_end.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_internal.h"
#include "engine/storage/transactions/transaction_inventory.h"

namespace Kolvane {

namespace {

// Neither a commit nor a prepare may keep the part of a failed statement
// that its undo could not take back; the caller can still roll back, which
// marks the transaction dead.
void refuse_if_undo_failed(const TransactionRecord* transaction) {
    if (transaction->flags & TRF_UNDO_FAILED)
        ERRS_post_error(qel_random,
                        {STATUS_ARG_STRING,
                         STATUS_word("the undo of a failed statement did not finish: the transaction can only be "
                                     "rolled back")});
}

// Writes what the transaction changed (every dirty page when it has only a
// limbo row), before its new state is written.  end: that state, which the
// flush of the last pages may write.
void write_transaction_pages(EngineContext* context, TransactionRecord* transaction,
                             PcacheCommitEnd* end = nullptr) {
    if (!context->database->page_cache)
        return;
    if (transaction->flags & TRF_WRITTEN)
        PCACHE_write_dirty(context, kPcacheWriteCommit, transaction->number, end);
    else if (transaction->flags & TRF_LIMBO_RECORDED)
        PCACHE_write_dirty(context, kPcacheWriteCommit, 0);
}

// Pops every savepoint above the transaction-level one without undoing it
// (its changes stay); -> whether the transaction-level savepoint remains.
// A stack left without it is bugcheck 287 unless the transaction was started
// without one.
bool pop_to_transaction_savepoint(EngineContext* context, TransactionRecord* transaction) {
    while (Savepoint* top = transaction->savepoints) {
        if (top->flags & SPF_TRANSACTION) {
            if (top->next)
                ERRS_raise_bugcheck(287);
            return true;
        }
        if (!top->next && !(transaction->flags & TRF_NO_AUTO_UNDO))
            ERRS_raise_bugcheck(287);
        top->verb_count = 0;
        REC_undo_savepoint(context, transaction);
    }
    return false;
}

// A lock for new_number carrying the transaction's lock data, taken
// exclusively (null when the transaction has no lock).  Refused: the header
// page is released and the call fails with lock_conflict, the transaction
// as it was.
EngineLock* take_new_lock(EngineContext* context, TransactionRecord* transaction, int32_t new_number,
                          PageWindow* header, bool header_held) {
    if (!transaction->lock)
        return nullptr;
    EngineLock* new_lock = trn_make_lock(context, transaction, new_number);
    new_lock->data = transaction->lock->data;
    if (!LCK_take(context, new_lock, LOCK_MODE_EXCLUSIVE, 1)) {
        BlockPool::release(new_lock);
        if (header_held)
            PCACHE_release_page(context, header);
        trn_clear_status();
        ERRS_post_error(qel_lock_conflict);
    }
    return new_lock;
}

// Gives a lock up (held or not) and frees it.
void drop_lock(EngineContext* context, TransactionRecord* transaction, EngineLock* lock) {
    if (!lock)
        return;
    ++transaction->use_count;
    if (lock->request_id)
        LCK_drop(context, lock);
    --transaction->use_count;
    BlockPool::release(lock);
}

// The transaction goes on under new_number, holding new_lock.
void take_new_number(EngineContext* context, TransactionRecord* transaction, int32_t new_number,
                     EngineLock* new_lock) {
    transaction->number = new_number;
    if (new_lock) {
        EngineLock* old_lock = transaction->lock;
        transaction->lock = new_lock;
        drop_lock(context, transaction, old_lock);
    }
}

}  // namespace

void TRN_retain(EngineContext* context, TransactionRecord* transaction, bool commit) {
    DatabaseRecord* database = context->database;
    const int32_t old_number = transaction->number;

    int32_t new_number = 0;
    PageWindow header;
    PageGuard header_guard(context, &header);
    bool header_held = false;
    if (database->flags & DBB_read_only) {
        new_number = ++database->next_transaction;
    } else {
        int32_t oldest = 0, active_start = 0, snapshot = 0;
        new_number = TRN_bump_header(context, &header, &oldest, &active_start, &snapshot);
        header_held = true;
    }
    EngineLock* new_lock = take_new_lock(context, transaction, new_number, &header, header_held);
    {
        auto drop_new = make_scope_guard([&] { drop_lock(context, transaction, new_lock); });
        if (header_held)
            header_guard.release();
        if (commit) {
            BlockPool* saved = context->default_pool;
            context->default_pool = transaction->pool;
            auto restore = make_scope_guard([&] { context->default_pool = saved; });
            BITMAP_add(context, &transaction->commit_retaining, old_number);
        }
        // The old number's end is on disk before the transaction moves on:
        // a write that fails leaves it under its old number and lock, its
        // changes still its own and not committed (the new number is
        // given up).  TIP_set_state passes over a precommitted transaction's
        // own number, so the number is written without the transaction.
        auto forget = make_scope_guard([&] {
            if (commit)
                BITMAP_clear_member(transaction->commit_retaining, old_number);
        });
        if (!(database->flags & DBB_read_only))
            TIP_set_state(context, nullptr, old_number, commit ? TS_COMMITTED : TS_DEAD, commit);
        forget.dismiss();
        drop_new.dismiss();
    }
    take_new_number(context, transaction, new_number, new_lock);

    if (commit)
        ENGSVC_run_post_commit_work(context, transaction);
    else
        ENGSVC_drop_savepoint_work(context, transaction, -1);
    transaction->flags &= ~(TRF_WRITTEN | TRF_PREPARED);

    if (pop_to_transaction_savepoint(context, transaction)) {
        transaction->savepoints->verb_count = 0;
        REC_undo_savepoint(context, transaction);
        REC_start_savepoint(context, transaction)->flags |= SPF_TRANSACTION;
    }

    if (transaction->flags & TRF_PRECOMMITTED) {
        if (!(database->flags & DBB_read_only))
            TIP_set_state(context, nullptr, new_number, TS_COMMITTED);
        TRN_swap_precommitted(database, old_number, new_number);
    }
}

void TRN_commit(EngineContext* context, TransactionRecord* transaction, bool retaining) {
    context = PCACHE_context(context);
    // Nothing more reaches the disk of a bugchecked database: no commit may
    // say otherwise.
    ERRS_refuse_if_bugchecked(context->database);
    refuse_if_undo_failed(transaction);
    if (retaining && !(transaction->flags & TRF_WRITTEN) && !transaction->deferred_work) {
        transaction->flags &= ~TRF_PREPARED;
        return;
    }
    if (!(transaction->flags & TRF_PREPARED))
        ENGSVC_run_deferred_work(context, transaction);
    // A reconnected or limbo-recorded transaction gets its end recorded in
    // RDB$TRANSACTIONS here (META_store_transaction_state) once it exists.

    TipStateEnd end;
    write_transaction_pages(context, transaction,
                            retaining ? nullptr
                                      : TIP_ready_state_end(context, transaction, transaction->number,
                                                            TS_COMMITTED, &end));
    // Log actions asked for by data definition (TRF_LOG_DROPPED,
    // TRF_LOG_DEFINED) apply here once the write-ahead log exists.

    if (retaining) {
        TRN_retain(context, transaction, true);
        return;
    }

    // Written after the transaction's own pages and before the call returns.
    TIP_set_state(context, transaction, transaction->number, TS_COMMITTED, true, &end);
    ENGSVC_run_post_commit_work(context, transaction);
    if (transaction->lock && transaction->lock->request_id && transaction->lock->physical < LOCK_MODE_EXCLUSIVE) {
        ++transaction->use_count;
        LCK_set_level(context, transaction->lock, LOCK_MODE_EXCLUSIVE, 1);
        trn_clear_status();
        --transaction->use_count;
    }
    TRN_release(context, transaction);
}

void TRN_prepare(EngineContext* context, TransactionRecord* transaction, uint32_t description_length,
                 const uint8_t* description) {
    context = PCACHE_context(context);
    if (transaction->flags & TRF_PREPARED)
        return;
    ERRS_refuse_if_bugchecked(context->database);
    refuse_if_undo_failed(transaction);
    // The entry level stores the description as a limbo row of
    // RDB$TRANSACTIONS (META_record_limbo_transaction) before it calls here.
    (void)description_length;
    (void)description;
    ENGSVC_run_deferred_work(context, transaction);
    write_transaction_pages(context, transaction);
    TIP_set_state(context, transaction, transaction->number, TS_LIMBO, true);
    transaction->flags |= TRF_PREPARED;
}

void TRN_rollback(EngineContext* context, TransactionRecord* transaction, bool retaining) {
    context = PCACHE_context(context);
    // A reconnected or limbo-recorded transaction gets its end recorded in
    // RDB$TRANSACTIONS here (META_store_transaction_state) once it exists.

    int state = TS_DEAD;
    Savepoint* transaction_savepoint = REC_transaction_savepoint(transaction);
    // Undo only while everything together measures less than the budget.
    if (transaction_savepoint && REC_transaction_budget(transaction, kRecSavepointBudgetLimit) > 0) {
        try {
            while (transaction->savepoints && transaction->savepoints != transaction_savepoint) {
                ++transaction->savepoints->verb_count;
                REC_undo_savepoint(context, transaction);
            }
            // The savepoints above may have given the transaction-level one up.
            if (transaction->savepoints == transaction_savepoint) {
                // A change that escaped the undo log stays after the undo:
                // then the transaction is dead, never committed.
                const bool complete = !(transaction_savepoint->flags & SPF_INCOMPLETE);
                const bool written = transaction->flags & TRF_WRITTEN;
                if (written && context->database->page_cache)
                    PCACHE_write_dirty(context, kPcacheWriteCommit, transaction->number);
                ++transaction_savepoint->verb_count;
                REC_undo_savepoint(context, transaction);
                if (written && context->database->page_cache)
                    PCACHE_write_dirty(context, kPcacheWriteCommit, transaction->number);
                // No change of it remains.
                state = complete ? TS_COMMITTED : TS_DEAD;
            }
        } catch (const status_exception&) {
            trn_clear_status();
            state = TS_DEAD;
        }
    }
    // What is left is released without undoing; its versions are garbage.
    if (transaction->savepoints) {
        if (!REC_transaction_savepoint(transaction) && !(transaction->flags & TRF_NO_AUTO_UNDO))
            ERRS_raise_bugcheck(287);
        try {
            while (transaction->savepoints) {
                transaction->savepoints->verb_count = 0;
                REC_undo_savepoint(context, transaction);
            }
        } catch (const status_exception&) {
            // The transaction is dead whatever its savepoints held: they
            // go with its pool.
            trn_clear_status();
            state = TS_DEAD;
            transaction->savepoints = nullptr;
        }
    }

    if (retaining) {
        TRN_retain(context, transaction, false);
        if (!(transaction->flags & TRF_NO_AUTO_UNDO) && !transaction->savepoints)
            REC_start_savepoint(context, transaction)->flags |= SPF_TRANSACTION;
        return;
    }
    TIP_set_state(context, transaction, transaction->number, state);
    TRN_release(context, transaction);
}

TransactionRecord* TRN_reconnect(EngineContext* context, const uint8_t* message, uint32_t length) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (database->flags & DBB_read_only)
        ERRS_post_error(qel_read_only_database);
    if (!message || length < 1 || length > 4)
        ERRS_post_error(qel_no_recon);
    uint32_t value = 0;
    for (uint32_t i = 0; i < length; ++i)
        value |= static_cast<uint32_t>(message[i]) << (8 * i);
    const auto number = static_cast<int32_t>(value);

    // A number never given out has no inventory page to read.
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = kHeaderPage;
    auto* header = reinterpret_cast<const HeaderPage*>(window_guard.fetch(kPcacheLevelRead, PT_HEADER));
    const int32_t next = trn_next_given(context->database, header->next_transaction);
    window_guard.release();

    BlockPool* pool = EPOOL_create_pool(context);
    int state = -1;
    {
        auto undo = make_scope_guard([&] { EPOOL_delete_pool(context, pool); });
        if (number > 0 && number <= next)
            state = TIP_read_state_for_update(context, number);
        undo.dismiss();
    }
    if (state != TS_LIMBO) {
        EPOOL_delete_pool(context, pool);
        // 262 active, 263 committed, 264 dead, 265 anything else.
        const int message_number = kTrnStateMessageActive + (state == TS_ACTIVE      ? 0
                                                             : state == TS_COMMITTED ? 1
                                                             : state == TS_DEAD      ? 2
                                                                                     : 3);
        char text[128];
        trn_message_text(kErrsFacility, message_number, text, sizeof text);
        const char* saved = ERRS_save_cstring(text);
        trn_post_two(qel_no_recon, {}, qel_tra_state,
                     {STATUS_ARG_NUMBER, number, STATUS_ARG_STRING, STATUS_word(saved)});
    }
    auto* transaction = new (pool->allocate(sizeof(TransactionRecord), kTrnRecordType)) TransactionRecord();
    transaction->pool = pool;
    transaction->flags = TRF_WRITTEN | TRF_RECONNECTED | TRF_PREPARED;
    transaction->number = transaction->top = transaction->oldest = number;
    TRN_link_to_attachment(transaction, context->attachment);
    return transaction;
}

void TRN_release(EngineContext* context, TransactionRecord* transaction) {
    context = PCACHE_context(context);
    // Temporary blobs nobody stored give their pages back; arrays go with
    // the pool.  The request layer gives the relation and procedure uses
    // back and clears the transaction from the attachment's requests.
    BLOB_release_transaction(context, transaction);
    TRN_release_requests(context, transaction);
    trn_drop_reservations(context, transaction, false);
    if (transaction->lock) {
        ++transaction->use_count;
        if (transaction->lock->request_id)
            LCK_drop(context, transaction->lock);
        --transaction->use_count;
    }
    if (transaction->commit_retaining) {
        BITMAP_free(transaction->commit_retaining);
        transaction->commit_retaining = nullptr;
    }
    if (transaction->flags & TRF_PRECOMMITTED)
        TRN_swap_precommitted(context->database, transaction->number, 0);
    trn_unlink_from_attachment(transaction);
    if (context->transaction == transaction)
        context->transaction = nullptr;
    // The update nesting list, savepoints and state vector live in the pool.
    BlockPool* pool = transaction->pool;
    if (pool)
        EPOOL_delete_pool(context, pool);
}

}  // namespace Kolvane
