// undo_log.cpp: the undo actions of savepoints: finding and making an
// action, its images, and posting a change under the newest savepoint.

#include "engine/storage/changes/undo_log.h"

#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/versions/going_values.h"
#include "engine/storage/versions/record_garbage.h"

namespace Kolvane {

namespace {

BlockPool* transaction_pool(EngineContext* context, TransactionRecord* transaction) {
    if (transaction->pool)
        return transaction->pool;
    return context && context->default_pool ? context->default_pool : MEM_default_pool();
}

// The context's default pool is the transaction's for the scope.
class PoolScope {
public:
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

RecordBuffer* make_image(BlockPool* pool, int32_t number, RecordFormat* format, const uint8_t* data,
                         uint16_t length, uint8_t flags) {
    const size_t bytes = kRecBufferOverhead + (length > 8 ? length : 8);
    auto* image = new (pool->allocate(bytes, kRecBufferType)) RecordBuffer();
    image->format = format;
    image->capacity = length;
    image->flags = flags;
    image->number = number;
    if (length)
        std::memcpy(image->data(), data, length);
    return image;
}

// Enters image into the action's log; frees it when that fails.
void enter_image(UndoAction* action, RecordBuffer* image) {
    auto undo = make_scope_guard([&] { BlockPool::release(image); });
    action->log.insert(image);
    undo.dismiss();
}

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

// The index entries and blobs only the discarded data used, against the
// versions of current's record that stay (the new data among them) and
// the replacing data.  A record without blobs still made index entries:
// they go too, or the tree keeps keys no version has.
void rec_remove_replaced_values(EngineContext* context, RelationBlock* relation, RecordBuffer* going,
                                RecordAccess* current, RecordAccess* replacing) {
    if (!going)
        return;
    // The replacing data keeps everything of the discarded data: nothing
    // goes, and the chain need not be read.
    if (replacing && replacing->record && REC_going_kept_by(context, relation, going, replacing->record))
        return;
    StackNode* going_list = nullptr;
    StackNode* staying = nullptr;
    auto free_lists = make_scope_guard([&] {
        while (going_list)
            EPOOL_stack_pop(&going_list);
        if (replacing && replacing->record && staying && staying->object == replacing->record)
            EPOOL_stack_pop(&staying);
        REC_free_list(&staying);
    });
    RecordAccess walk = *current;
    walk.window = PageWindow{};
    walk.record = nullptr;
    walk.prior = nullptr;
    // The walk stops at the first version that keeps all of it.
    if (REC_list_staying_for(context, &walk, &staying, going).kept)
        return;
    if (replacing && replacing->record)
        EPOOL_stack_push(replacing->record, &staying);
    EPOOL_stack_push(going, &going_list);
    REC_remove_going_values(context, relation, current->number, going_list, staying, current->page);
}

}  // namespace

// ---------------------------------------------------------------------------

RecordBuffer* REC_find_undo_image(UndoAction* action, int32_t number) {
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

void REC_post_undo(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                   RecordBuffer* old_image, RecordAccess* replacing, bool same_transaction, bool back_out_twice) {
    Savepoint* savepoint = transaction->savepoints;
    if (!savepoint)
        return;
    BlockPool* pool = transaction_pool(context, transaction);
    PoolScope scope(context, pool);
    UndoAction* action = action_for(pool, savepoint, current->relation);
    const int32_t number = current->number;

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
        enter_image(action, make_image(pool, number, old_image->format, old_image->data(),
                                       old_image->format ? old_image->format->length : old_image->capacity,
                                       same_transaction ? IMG_SAME_TRANSACTION : 0));
    } else if (same_transaction) {
        const uint8_t flags = IMG_SAME_TRANSACTION | (back_out_twice ? IMG_BACK_OUT_TWICE : 0);
        enter_image(action, make_image(pool, number, nullptr, nullptr, 0, flags));
    }
}

void REC_post_undo_numbers(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                           NumberBitmap* numbers) {
    Savepoint* savepoint = transaction->savepoints;
    if (!savepoint)
        return;
    BlockPool* pool = transaction_pool(context, transaction);
    PoolScope scope(context, pool);
    UndoAction* action = action_for(pool, savepoint, relation);
    // A number there already keeps what it has.
    int32_t number = -1;
    while (BITMAP_next_member(numbers, &number, kBitmapForward)) {
        if (!BITMAP_contains(action->records, number))
            BITMAP_add(context, &action->records, number);
    }
}

void REC_gc_replaced_version(EngineContext* context, RecordAccess* current, RecordAccess* replacing,
                             RecordBuffer* image) {
    rec_remove_replaced_values(context, current->relation, image, current, replacing);
}

}  // namespace Kolvane
