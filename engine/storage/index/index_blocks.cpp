// index_blocks.cpp: index blocks, their locks and the signal before a drop.
#include "engine/storage/index/index_blocks.h"

#include <new>

#include "common/ipc/lock_table.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/blocking_context.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/relation_vector.h"

namespace Kolvane {

namespace {

void forget_cached(IndexBlock* block) {
    block->request = nullptr;
    block->expression = nullptr;
    block->expression_descriptor = nullptr;
}

}  // namespace

IndexBlock* IDXM_index_block(EngineContext* context, RelationBlock* relation, uint8_t index_id) {
    for (IndexBlock* block = relation->index_blocks; block; block = block->next)
        if (block->index_id == index_id)
            return block;
    DatabaseRecord* database = context->database;
    BlockPool* pool = REL_permanent_pool(database);
    auto* block = new (pool->allocate(sizeof(IndexBlock), 0)) IndexBlock();
    block->index_id = index_id;
    EngineLock* lock = LCK_allocate(pool, LKT_INDEX_BLOCK, sizeof(int32_t));
    LCK_set_key(lock, index_id);
    lock->parent = database->database_lock;
    lock->database = database;
    lock->object = block;
    lock->blocking_routine = IDXM_index_block_blocked;
    block->lock = lock;
    block->next = relation->index_blocks;
    relation->index_blocks = block;
    return block;
}

void IDXM_signal_index(EngineContext* context, RelationBlock* relation, uint8_t index_id) {
    IndexBlock* block = IDXM_index_block(context, relation, index_id);
    if (!context->database->database_lock) {
        forget_cached(block);
        return;
    }
    EngineLock* lock = block->lock;
    const bool taken = lock->request_id ? LCK_set_level(context, lock, LOCK_MODE_EXCLUSIVE, 1)
                                        : LCK_take(context, lock, LOCK_MODE_EXCLUSIVE, 1);
    if (!taken)
        ERRS_rethrow();
    IDXM_index_block_blocked(block);
}

int IDXM_index_block_blocked(void* argument) {
    auto* block = static_cast<IndexBlock*>(argument);
    BlockingRoutineContext routine;
    forget_cached(block);
    EngineLock* lock = block->lock;
    if (!lock->request_id)
        return 0;
    LCK_drop(routine.enter(lock), lock);
    return 0;
}

}  // namespace Kolvane
