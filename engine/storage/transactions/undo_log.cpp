// undo_log.cpp: the undo actions of savepoints: posting a change, backing
// a savepoint's changes out or handing them to the savepoint below, and
// undoing a request's own list of savepoints.

#include "engine/storage/transactions/undo_log.h"

#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/storage/records/data_page.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/record_change.h"
#include "engine/storage/records/record_garbage.h"
#include "engine/storage/records/record_version.h"

namespace Kolvane {

namespace {

// The transaction's own pool comes first, so undo data allocated from it shares that pool's
// lifetime. The context's default pool is the second choice, and the memory manager's default
// serves a null context or one without a pool.
BlockPool* transaction_pool(EngineContext* context, TransactionRecord* transaction) {
    if (transaction->pool)
        return transaction->pool;
    return context && context->default_pool ? context->default_pool : MEM_default_pool();
}

// The context's default pool is the transaction's for the scope.
class PoolScope {
public:
    // The context must not be null here. The old pool is saved before the body overwrites it, and
    // the destructor puts it back on every way out of the scope, exceptions included.
    PoolScope(EngineContext* context, BlockPool* pool) : context_(context), saved_(context->default_pool) {
        context_->default_pool = pool;
    }
    ~PoolScope() { context_->default_pool = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    EngineContext* context_;
    BlockPool* saved_;
};

// Header and data share one block with room for at least 8 data bytes: length 3 allocates
// kRecBufferOverhead + 8, length 20 allocates kRecBufferOverhead + 20. capacity keeps the real
// length, and capacity 0 is how undo_record and release_record recognise an image without data.
RecordBuffer* make_image(BlockPool* pool, int32_t number, RecordFormat* format, const uint8_t* data,
                         uint16_t length, uint8_t flags) {
    const size_t bytes = kRecBufferOverhead + (length > 8 ? length : 8);
    auto* image = new (pool->allocate(bytes, kRecBufferType)) RecordBuffer();
    image->format = format;
    image->capacity = length;
    image->flags = flags;
    image->number = number;
    if (length)
        std::memcpy(image->data, data, length);
    return image;
}

// Enters image into the action's log; frees it when that fails.
void enter_image(UndoAction* action, RecordBuffer* image) {
    // Until dismiss() the image belongs to this function; from then on the log holds it and
    // retire_action releases it.
    auto undo = make_scope_guard([&] { BlockPool::release(image); });
    action->log.insert(image);
    undo.dismiss();
}

// A savepoint has at most one action per relation, so its list is searched first. A retired action
// is reused before a new one is allocated; retire_action has left its bitmap and log empty.
UndoAction* action_for(BlockPool* pool, Savepoint* savepoint, RelationBlock* relation) {
    for (UndoAction* action = savepoint->actions; action; action = action->next)
        if (action->relation == relation)
            return action;
    UndoAction* action = savepoint->free_actions;
    if (action) {
        savepoint->free_actions = action->next;
    } else {
        action = new (pool->allocate(sizeof(UndoAction), kRecUndoActionType)) UndoAction(pool);
    }
    action->relation = relation;
    action->next = savepoint->actions;
    savepoint->actions = action;
    return action;
}

// Empties the action (bitmap, images, tree nodes) and retires it.
void retire_action(Savepoint* savepoint, UndoAction* action) {
    // The caller must have unhooked the action from savepoint->actions, or kept its next pointer,
    // because next is overwritten here to link it into free_actions.
    BITMAP_clear_all(&action->records);
    // The images are released while the log still points to them; after clear() nothing would lead
    // to them.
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
// one behind it.  rpb holds no page afterwards.
void back_out(EngineContext* context, RecordAccess* rpb, TransactionRecord* transaction) {
    if (rpb->window.buffer)
        PCACHE_release_page(context, &rpb->window);
    REC_backout(context, rpb, transaction);
}

// Undoes the changes of one record number.
void undo_record(EngineContext* context, TransactionRecord* transaction, UndoAction* action, int32_t number,
                 RecordBuffer** scratch) {
    // The undo image decides what happens. With none, the newest version is backed out. With
    // IMG_SAME_TRANSACTION the newest version is backed out too, and a dataless image ends there
    // or, with IMG_BACK_OUT_TWICE, after one more. An image with data has that data written over
    // the version then on top. An image with neither data nor flag changes nothing.
    RecordAccess rpb;
    PageGuard rpb_guard(context, &rpb.window);
    rpb.relation = action->relation;
    rpb.number = number;
    fetch_for_writing(context, &rpb);
    // Only a version written by this transaction may be undone; another writer on top is a
    // bugcheck.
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
                // rpb is reset in place, not declared anew, because rpb_guard was given the
                // address of its window.
                rpb = RecordAccess();
                rpb.relation = action->relation;
                rpb.number = number;
                fetch_for_writing(context, &rpb);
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
    // One scratch buffer serves all records of the action. The pointer is stored back after the
    // read in case current.record then names another buffer.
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
    // restored borrows the image's bytes, so the image must outlive the calls below. It does, as
    // the action is retired only after its last number.
    restored.address = image->data;
    restored.length = image->capacity;
    REC_update_in_place(context, transaction, &current, &restored);
    if (!(transaction->flags & TRF_SYSTEM))
        REC_gc_replaced_version(context, &current, &restored, current.record);
}

// Hands the changes of one record number to the newest savepoint.
void release_record(EngineContext* context, TransactionRecord* transaction, UndoAction* action, int32_t number) {
    // REC_post_undo posts to transaction->savepoints, so the savepoint being released must already
    // be off that list, or its changes would go back into the action being emptied.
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
    // An empty image with both flags goes down as null data with same and twice true. If the
    // savepoint below does not know the number yet, it gets an equal empty image.
    REC_post_undo(context, transaction, &rpb, image->capacity ? image : nullptr, nullptr, same, twice);
}

// Index entries and blobs do not exist yet: nothing uses the discarded data.
void rec_remove_replaced_values(EngineContext* context, RelationBlock* relation, RecordBuffer* going,
                                RecordAccess* current) {
    (void)context;
    (void)relation;
    (void)going;
    (void)current;
}

}  // namespace

// ---------------------------------------------------------------------------

RecordBuffer* REC_find_undo_image(UndoAction* action, int32_t number) {
    // The log is keyed by record number, so a stack buffer with only number set serves as the
    // search key. The search moves the log's cursor: do not call this inside a first()/next() walk
    // of the same log.
    RecordBuffer key;
    key.number = number;
    if (!action->log.locate(&key))
        return nullptr;
    return *action->log.cursor_item();
}

int32_t REC_undo_image_count(UndoAction* action) {
    int32_t count = 0;
    if (action->log.first()) {
        do
            ++count;
        while (action->log.next());
    }
    return count;
}

// The first change of a record under the newest savepoint sets its bit and, where needed, stores
// an image. A bit without an image tells undo_record to back out one version. Without a savepoint
// nothing is recorded.
void REC_post_undo(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                   RecordBuffer* old_image, RecordAccess* replacing, bool same_transaction, bool back_out_twice) {
    Savepoint* savepoint = transaction->savepoints;
    if (!savepoint)
        return;
    BlockPool* pool = transaction_pool(context, transaction);
    // BITMAP_add is passed no pool, only the context, whose default is therefore the transaction's
    // pool until this function returns.
    PoolScope scope(context, pool);
    UndoAction* action = action_for(pool, savepoint, current->relation);
    const int32_t number = current->number;

    // The first image stays, since it holds the state to return to; later changes only add flags.
    // For example, a change posted without an image and then one with same_transaction leave an
    // empty image with both flags, and undo backs out two versions.
    if (BITMAP_contains(action->records, number)) {
        // Changed before under this savepoint.
        if (same_transaction) {
            if (RecordBuffer* image = REC_find_undo_image(action, number))
                image->flags |= IMG_SAME_TRANSACTION;
            else
                enter_image(action, make_image(pool, number, nullptr, nullptr, 0,
                                               IMG_SAME_TRANSACTION | IMG_BACK_OUT_TWICE));
        }
        // The version the old image held is gone for good.
        if (old_image)
            REC_gc_replaced_version(context, current, replacing, old_image);
        return;
    }

    BITMAP_add(context, &action->records, number);
    if (old_image) {
        enter_image(action, make_image(pool, number, old_image->format, old_image->data,
                                       old_image->format ? old_image->format->length : old_image->capacity,
                                       same_transaction ? IMG_SAME_TRANSACTION : 0));
    } else if (same_transaction) {
        // The twice flag counts only together with the same-transaction flag. It is not stored
        // with an image that has data, because undo_record reads it only when capacity is 0.
        const uint8_t flags = IMG_SAME_TRANSACTION | (back_out_twice ? IMG_BACK_OUT_TWICE : 0);
        enter_image(action, make_image(pool, number, nullptr, nullptr, 0, flags));
    }
}

void REC_apply_undo_action(EngineContext* context, TransactionRecord* transaction, Savepoint* savepoint,
                           UndoAction* action, bool undo) {
    // Declared first, this is destroyed last: the images are freed only after every number has
    // been undone or handed over, and also when one of those steps throws.
    struct Retire {
        Savepoint* savepoint;
        UndoAction* action;
        ~Retire() { retire_action(savepoint, action); }
    } retire{savepoint, action};

    if (undo) {
        RecordBuffer* scratch = nullptr;
        // The scratch buffer is not freed but given back by clearing its busy flag. The guard
        // captures the pointer by reference because undo_record fills it in later.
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
    int32_t number = -1;
    while (BITMAP_next_member(action->records, &number, kBitmapForward))
        release_record(context, transaction, action, number);
}

// Each savepoint of the list goes on top of the transaction's stack, is undone there, and is
// replaced in the list by a fresh one. With the list 5, 7, savepoint 5 is undone and a new 5
// linked in, then the same for 7; the list keeps its order and numbers.
void REC_undo_savepoint_list(EngineContext* context, TransactionRecord* transaction, Savepoint** list) {
    if ((transaction->flags & TRF_SYSTEM) || !transaction->savepoints)
        return;
    Savepoint** link = list;
    while (Savepoint* savepoint = *link) {
        // Read before next is redirected into the transaction's stack, which would lose the rest
        // of the list.
        Savepoint* following = savepoint->next;
        const int32_t number = savepoint->number;
        savepoint->next = transaction->savepoints;
        transaction->savepoints = savepoint;
        REC_undo_savepoint(context, transaction);
        // An empty savepoint of the same number takes its place.
        Savepoint* fresh = REC_start_savepoint(context, transaction);
        // The fresh savepoint leaves the transaction's stack at once, as it belongs to the
        // caller's list.
        transaction->savepoints = fresh->next;
        fresh->number = number;
        fresh->verb_count = 0;
        fresh->next = following;
        *link = fresh;
        link = &fresh->next;
    }
}

// replacing may be null: release_record posts its changes without a replacing version, and
// REC_post_undo passes that on.
void REC_gc_replaced_version(EngineContext* context, RecordAccess* current, RecordAccess* replacing,
                             RecordBuffer* image) {
    (void)replacing;
    rec_remove_replaced_values(context, current->relation, image, current);
}

}  // namespace Kolvane
