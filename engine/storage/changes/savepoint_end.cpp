// savepoint_end.cpp: popping savepoints (undo or release), measuring them
// against the budget of the transaction-level savepoint, backing out or
// handing over the undo actions of a popped savepoint, and undoing a
// request's own list of savepoints.

#include "engine/storage/changes/savepoint_end.h"

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/version_data.h"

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

// Empties the action (bitmap, images, tree nodes) and retires it.
void retire_action(Savepoint* savepoint, UndoAction* action) {
    BITMAP_clear_all(&action->records);
    if (action->log.first()) {
        do
            BlockPool::release(*action->log.cursor_item());
        while (action->log.next());
    }
    action->log.clear();
    action->relation = nullptr;
    action->next = savepoint->free_actions;
    savepoint->free_actions = action;
}

// Positions rpb on the primary version of its record for writing (186 when
// it has none).
void fetch_for_writing(EngineContext* context, RecordAccess* rpb) {
    rpb->prior = nullptr;
    if (!DPG_get_record(context, rpb, kPcacheLevelWrite))
        ERRS_raise_bugcheck(186);
}

// Removes the transaction's newest version of the record, reinstating the
// one behind it.  rpb holds no page afterwards.  An undo that leaves the
// version in place would let it outlive its transaction (a rollback whose
// undo completes counts as committed), so a backout that could not be done
// is tried again (the back version's page was busy) or raised: the newest
// version no longer the transaction's is bugcheck 185, a record gone 186.
void back_out(EngineContext* context, RecordAccess* rpb, TransactionRecord* transaction) {
    for (;;) {
        if (rpb->window.buffer)
            PCACHE_release_page(context, &rpb->window);
        switch (REC_backout(context, rpb, transaction)) {
        case BackoutResult::removed:
            return;
        case BackoutResult::gone:
            ERRS_raise_bugcheck(186);
        case BackoutResult::busy:
        case BackoutResult::moved:
            break;
        }
        // A reschedule (and cancel) point before the record is looked at
        // again: the holder of the busy page gets the engine.
        REC_quantum_step(context);
        fetch_for_writing(context, rpb);
        if (rpb->transaction != transaction->number) {
            PCACHE_release_page(context, &rpb->window);
            ERRS_raise_bugcheck(185);
        }
    }
}

// Undoes the changes of one record number.
void undo_record(EngineContext* context, TransactionRecord* transaction, UndoAction* action, int32_t number,
                 RecordBuffer** scratch) {
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = action->relation;
    rpb.number = number;
    fetch_for_writing(context, &rpb);
    if (rpb.transaction != transaction->number) {
        rpb_guard.release();
        ERRS_raise_bugcheck(185);
    }
    RecordBuffer* image = REC_find_undo_image(action, number);
    if (!image) {
        back_out(context, &rpb, transaction);
        return;
    }
    if (image->flags & IMG_SAME_TRANSACTION) {
        back_out(context, &rpb, transaction);
        if (!image->capacity) {
            if (image->flags & IMG_BACK_OUT_TWICE) {
                rpb = RecordAccess();
                rpb.relation = action->relation;
                rpb.number = number;
                fetch_for_writing(context, &rpb);
                if (rpb.transaction != transaction->number) {
                    rpb_guard.release();
                    ERRS_raise_bugcheck(185);
                }
                back_out(context, &rpb, transaction);
            }
            return;
        }
    } else if (!image->capacity) {
        rpb_guard.release();
        return;
    } else {
        rpb_guard.release();
    }

    // The image's data becomes the transaction's version again, in place.
    RecordAccess current;
    PageGuard current_guard(context, &current.window);
    current.relation = action->relation;
    current.number = number;
    if (!DPG_get_record(context, &current, kPcacheLevelRead))
        ERRS_raise_bugcheck(186);
    if (!*scratch)
        *scratch = REC_gc_record_buffer(context, action->relation);
    current.record = *scratch;
    REC_read_version_data(context, &current, context->database->permanent_pool);
    *scratch = current.record;
    RecordAccess restored;
    restored.relation = action->relation;
    restored.number = number;
    restored.transaction = transaction->number;
    restored.format_number = image->format ? image->format->version : current.format_number;
    restored.address = image->data();
    restored.length = image->capacity;
    REC_update_in_place(context, transaction, &current, &restored);
    if (!(transaction->flags & TRF_SYSTEM))
        REC_gc_replaced_version(context, &current, &restored, current.record);
}

// Hands the changes of one record number to the newest savepoint.
void release_record(EngineContext* context, TransactionRecord* transaction, UndoAction* action, int32_t number) {
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = action->relation;
    rpb.number = number;
    RecordBuffer* image = REC_find_undo_image(action, number);
    if (!image) {
        REC_post_undo(context, transaction, &rpb, nullptr, nullptr, false, false);
        return;
    }
    if (!DPG_get_record(context, &rpb, kPcacheLevelRead))
        ERRS_raise_bugcheck(186);
    rpb_guard.release();
    const bool same = image->flags & IMG_SAME_TRANSACTION;
    const bool twice = image->flags & IMG_BACK_OUT_TWICE;
    REC_post_undo(context, transaction, &rpb, image->capacity ? image : nullptr, nullptr, same, twice);
}

}  // namespace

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

void REC_check_transaction_budget(EngineContext* context, TransactionRecord* transaction) {
    if (transaction->savepoints && (transaction->savepoints->flags & SPF_TRANSACTION) &&
        over_budget(transaction->savepoints)) {
        TransactionPoolScope pool_scope(context, transaction);
        release_top(context, transaction);
    }
}

bool REC_undo_savepoint(EngineContext* context, TransactionRecord* transaction) {
    if ((transaction->flags & TRF_SYSTEM) || !transaction->savepoints)
        return false;
    Savepoint* savepoint = transaction->savepoints;
    transaction->savepoints = savepoint->next;
    // A savepoint under which nothing changed (the run of a request that only
    // read, the most common kind) measures nothing and has nothing to undo
    // or hand down: it goes straight back to the free list, and only the
    // measure of a transaction-level savepoint below is checked as below.
    if (!savepoint->actions && !(savepoint->flags & SPF_DEFERRED_WORK)) {
        savepoint->verb_count = 0;
        savepoint->next = transaction->free_savepoints;
        transaction->free_savepoints = savepoint;
        REC_check_transaction_budget(context, transaction);
        return true;
    }
    TransactionPoolScope pool_scope(context, transaction);
    // A savepoint whose undo or hand-over fails leaves changes that nothing
    // below it knows of: the transaction can no longer take everything back.
    // When that was the undo of a failed statement, what is left of the
    // statement must not be committed either.
    auto incomplete = make_scope_guard([&] {
        REC_note_incomplete_undo(transaction);
        if (savepoint->verb_count > 0)
            transaction->flags |= TRF_UNDO_FAILED;
    });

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

    incomplete.dismiss();
    savepoint->verb_count = 0;
    savepoint->next = transaction->free_savepoints;
    transaction->free_savepoints = savepoint;

    if (transaction->savepoints && (transaction->savepoints->flags & SPF_TRANSACTION) &&
        over_budget(transaction->savepoints))
        release_top(context, transaction);
    return true;
}

void REC_apply_undo_action(EngineContext* context, TransactionRecord* transaction, Savepoint* savepoint,
                           UndoAction* action, bool undo) {
    struct Retire {
        Savepoint* savepoint;
        UndoAction* action;
        ~Retire() { retire_action(savepoint, action); }
    } retire{savepoint, action};

    if (undo) {
        RecordBuffer* scratch = nullptr;
        auto free_scratch = make_scope_guard([&] {
            if (scratch)
                scratch->flags &= static_cast<uint8_t>(~kRbfScratchBusy);
        });
        int32_t number = -1;
        while (BITMAP_next_member(action->records, &number, kBitmapForward))
            undo_record(context, transaction, action, number, &scratch);
        return;
    }
    // Releasing with no savepoint below: nothing to hand over.
    if (!transaction->savepoints)
        return;
    // Without images every number goes down as a change without one.
    if (!action->log.first()) {
        REC_post_undo_numbers(context, transaction, action->relation, action->records);
        return;
    }
    int32_t number = -1;
    while (BITMAP_next_member(action->records, &number, kBitmapForward))
        release_record(context, transaction, action, number);
}

void REC_undo_savepoint_list(EngineContext* context, TransactionRecord* transaction, Savepoint** list) {
    if ((transaction->flags & TRF_SYSTEM) || !transaction->savepoints)
        return;
    Savepoint** link = list;
    while (Savepoint* savepoint = *link) {
        Savepoint* following = savepoint->next;
        const int32_t number = savepoint->number;
        savepoint->next = transaction->savepoints;
        transaction->savepoints = savepoint;
        REC_undo_savepoint(context, transaction);
        // An empty savepoint of the same number takes its place.
        Savepoint* fresh = REC_start_savepoint(context, transaction);
        transaction->savepoints = fresh->next;
        fresh->number = number;
        fresh->verb_count = 0;
        fresh->next = following;
        *link = fresh;
        link = &fresh->next;
    }
}

}  // namespace Kolvane
