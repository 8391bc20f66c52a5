// engine_pool.cpp: engine pools (BlockPools with an owner, a free list of
// stack nodes and an empty lock behind the BlockPool), the database's pool
// vector, and the linked stacks whose nodes those free lists recycle.
#include "engine/shared/base/engine_pool.h"

#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

namespace {

// The lock object of an engine pool's free list.  One thread holds the
// engine scheduler at a time, so entering and leaving do nothing.
class EnginePoolLock {
public:
    virtual ~EnginePoolLock() = default;
    virtual void enter() {}
    virtual void leave() {}
};

// What an engine pool keeps behind its BlockPool.
struct EnginePoolTail {
    BlockPool* owner;        // the pool itself; marks the pool as an engine pool
    StackNode* free_nodes;   // released stack nodes, linked through their first word
    EnginePoolLock lock;
    BitmapFreeLists bitmap_free;  // bitmap segments and buckets kept for reuse
};

constexpr size_t kTailOffset = (sizeof(BlockPool) + alignof(EnginePoolTail) - 1) & ~(alignof(EnginePoolTail) - 1);
constexpr size_t kEnginePoolObjectSize = kTailOffset + sizeof(EnginePoolTail);

EnginePoolTail* tail_at(BlockPool* pool) {
    return reinterpret_cast<EnginePoolTail*>(reinterpret_cast<char*>(pool) + kTailOffset);
}

// The tail of an engine pool; null for a pool made some other way (its pool
// object is too small to have one, or the owner word is not set), whose
// stack nodes then go straight back to the block allocator.
EnginePoolTail* engine_tail(BlockPool* pool) {
    if (!pool || BlockPool::block_size(pool) < kEnginePoolObjectSize)
        return nullptr;
    EnginePoolTail* tail = tail_at(pool);
    return tail->owner == pool ? tail : nullptr;
}

BlockPool* make_engine_pool(int64_t* usage, int64_t* peak) {
    BlockPool* pool = MEM_create_pool(kEnginePoolObjectSize, usage, peak);
    EnginePoolTail* tail = tail_at(pool);
    tail->free_nodes = nullptr;
    tail->bitmap_free = {nullptr, nullptr};
    new (&tail->lock) EnginePoolLock();
    tail->owner = pool;
    return pool;
}

// Appends pool to the database's vector, doubling its storage when full.
// The storage comes from the vector's own pool: the permanent pool once there
// is one, else the process-wide pool.
void vector_append(DatabaseRecord* database, BlockPool* pool) {
    DatabasePoolVector& vector = database->pools;
    if (vector.end == vector.capacity_end) {
        if (!vector.storage_pool)
            vector.storage_pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
        const size_t count = static_cast<size_t>(vector.end - vector.first);
        const size_t capacity = count ? 2 * count : 4;
        auto* storage = static_cast<BlockPool**>(vector.storage_pool->allocate(capacity * sizeof(BlockPool*), 0));
        if (count)
            std::memcpy(storage, vector.first, count * sizeof(BlockPool*));
        BlockPool::release(vector.first);
        vector.first = storage;
        vector.end = storage + count;
        vector.capacity_end = storage + capacity;
    }
    *vector.end++ = pool;
}

// Takes pool out of the vector (the entries after it move down one place);
// false when it is not there.
bool vector_remove(DatabasePoolVector& vector, BlockPool* pool) {
    for (BlockPool** entry = vector.first; entry != vector.end; ++entry) {
        if (*entry == pool) {
            std::memmove(entry, entry + 1, static_cast<size_t>(vector.end - entry - 1) * sizeof(BlockPool*));
            --vector.end;
            return true;
        }
    }
    return false;
}

}  // namespace

BlockPool* EPOOL_create_first_pool(int64_t* usage, int64_t* peak) {
    BlockPool* pool = make_engine_pool(usage, peak);
    EngineContext* context = ENG_current_context();
    if (context && context->database) {
        auto undo = make_scope_guard([&] { EPOOL_delete_pool(nullptr, pool); });
        vector_append(context->database, pool);
        undo.dismiss();
    }
    return pool;
}

void EPOOL_setup_database_pools(EngineContext* context) {
    DatabaseRecord* database = context->database;
    BlockPool* permanent = database->permanent_pool;
    // The pool was made before the record existed; from now on it is charged
    // to the record's own counters.
    permanent->charge_to(&database->current_memory, &database->peak_memory);
    context->default_pool = permanent;

    DatabasePoolVector& vector = database->pools;
    if (vector.first == vector.end || vector.first[0] != permanent) {
        vector_remove(vector, permanent);
        vector_append(database, permanent);
        // Move it to the front.
        std::memmove(vector.first + 1, vector.first,
                     static_cast<size_t>(vector.end - vector.first - 1) * sizeof(BlockPool*));
        vector.first[0] = permanent;
    }
    database->secondary_pool = EPOOL_create_pool(context);
}

BlockPool* EPOOL_create_pool(EngineContext* context) {
    DatabaseRecord* database = context ? context->database : nullptr;
    if (!database)
        return make_engine_pool(nullptr, nullptr);
    BlockPool* pool = make_engine_pool(&database->current_memory, &database->peak_memory);
    auto undo = make_scope_guard([&] { EPOOL_delete_pool(nullptr, pool); });
    vector_append(database, pool);
    undo.dismiss();
    return pool;
}

void EPOOL_delete_pool(EngineContext* context, BlockPool* pool) {
    if (!pool)
        return;
    if (context && context->database)
        vector_remove(context->database->pools, pool);
    if (EnginePoolTail* tail = engine_tail(pool)) {
        tail->lock.~EnginePoolLock();
        tail->owner = nullptr;
    }
    MEM_delete_pool(pool);
}

void EPOOL_stack_push(void* object, StackNode** stack) {
    EngineContext* context = ENG_current_context();
    BlockPool* pool = context ? context->default_pool : nullptr;
    if (!pool)
        throw std::bad_alloc();

    StackNode* node = nullptr;
    if (EnginePoolTail* tail = engine_tail(pool)) {
        tail->lock.enter();
        node = tail->free_nodes;
        if (node)
            tail->free_nodes = static_cast<StackNode*>(node->object);
        tail->lock.leave();
    }
    if (!node)
        node = static_cast<StackNode*>(pool->allocate(sizeof(StackNode), kEpoolStackNodeType));
    node->object = object;
    node->next = *stack;
    *stack = node;
}

void* EPOOL_stack_pop(StackNode** stack) {
    StackNode* node = *stack;
    if (!node)
        return nullptr;
    *stack = node->next;
    void* object = node->object;

    EnginePoolTail* tail = engine_tail(BlockPool::owner_of(node));
    if (!tail) {
        BlockPool::release(node);
        return object;
    }
    tail->lock.enter();
    node->object = tail->free_nodes;
    node->next = nullptr;
    tail->free_nodes = node;
    tail->lock.leave();
    return object;
}

BitmapFreeLists* EPOOL_bitmap_free_lists(BlockPool* pool) {
    EnginePoolTail* tail = engine_tail(pool);
    return tail ? &tail->bitmap_free : nullptr;
}

char* EPOOL_copy_string(const char* text) {
    if (!text)
        return nullptr;
    EngineContext* context = ENG_current_context();
    if (!context)
        return nullptr;
    BlockPool* pool = context->default_pool;
    if (!pool && context->transaction)
        pool = context->transaction->pool;
    // A request's pool is found through its request record, which lives in
    // the request layer; the layers below reach it only as the default pool.
    if (!pool)
        return nullptr;
    const size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(pool->allocate(length + 1, 0));
    std::memcpy(copy, text, length + 1);
    return copy;
}

}  // namespace Kolvane
