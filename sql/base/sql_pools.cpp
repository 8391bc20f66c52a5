// sql_pools.cpp: the SQL pools, their vector, and the linked stacks whose
// cells each pool keeps on a free list of its own.
#include "sql/base/sql_pools.h"

#include <cstring>
#include <new>

#include "common/threads/thread_support.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

namespace {

// What an SQL pool keeps behind its BlockPool object.  The list needs no
// lock: one thread at a time works on a pool.
struct SqlPoolTail {
    // Top of the list, linked through SqlStackCell::next. ALLD_stack_pop puts cells here and
    // ALLD_stack_push takes them; their memory is the pool's and goes with it.
    SqlStackCell* free_cells;
};

// The object's size rounded up to the tail's alignment: a size of 100 with alignment 8 gives 107 /
// 8 * 8 = 104.
constexpr size_t kTailOffset = (sizeof(BlockPool) + alignof(SqlPoolTail) - 1) / alignof(SqlPoolTail) *
                               alignof(SqlPoolTail);
constexpr int kVectorGrowth = 10;

// Valid only for a pool from make_pool, which asks for the extra room; another BlockPool has no
// tail at this offset. A context's default pool must therefore be an SQL pool before stacks are
// used.
SqlPoolTail* tail_of(BlockPool* pool) {
    return reinterpret_cast<SqlPoolTail*>(reinterpret_cast<char*>(pool) + kTailOffset);
}

// The process-wide state of the pools, under the vector lock.  The lock is
// a leaf: nothing else is taken while it is held.
struct PoolState {
    CriticalSection lock;
    BlockPool* permanent = nullptr;
    BlockPool** slots = nullptr;  // in the permanent pool
    int slot_count = 0;
};

PoolState& state() {
    // Built on the first call, which the language makes safe among threads, so the lock exists
    // before anyone enters it.
    static PoolState pools;
    return pools;
}

class VectorHold {
public:
    // Held as an object so that the lock is also left when an allocation under it throws.
    VectorHold() { THR_critsec_enter(&state().lock); }
    ~VectorHold() { THR_critsec_leave(&state().lock); }
    VectorHold(const VectorHold&) = delete;
    VectorHold& operator=(const VectorHold&) = delete;
};

BlockPool* make_pool() { return MEM_create_pool(kTailOffset + sizeof(SqlPoolTail), nullptr, nullptr); }

// The first empty slot, growing the vector by 10 when there is none.
int empty_slot(PoolState& pools) {
    // The caller holds the vector lock and the permanent pool is set, since a larger vector is
    // allocated there.
    for (int i = 0; i < pools.slot_count; ++i) {
        if (!pools.slots[i])
            return i;
    }
    // With all 10 slots taken, 20 are made, the old ones copied, and slot 10 returned. PoolState
    // changes only after the allocation, so a throw leaves the old vector in use.
    const int count = pools.slot_count + kVectorGrowth;
    auto* slots = static_cast<BlockPool**>(pools.permanent->allocate(sizeof(BlockPool*) * count, kSqlBlockVector));
    std::memset(slots, 0, sizeof(BlockPool*) * count);
    if (pools.slot_count)
        std::memcpy(slots, pools.slots, sizeof(BlockPool*) * pools.slot_count);
    BlockPool::release(pools.slots);
    const int first = pools.slot_count;
    pools.slots = slots;
    pools.slot_count = count;
    return first;
}

}  // namespace

void ALLD_start() {
    PoolState& pools = state();
    {
        VectorHold hold;
        if (!pools.permanent) {
            BlockPool* permanent = make_pool();
            // Set before empty_slot, which allocates from it. That call is made only for its
            // growth from 0 to 10 slots; the slot number is not used.
            pools.permanent = permanent;
            pools.slot_count = 0;
            pools.slots = nullptr;
            empty_slot(pools);
        }
    }
    if (SqlContext* context = SQL_current_context())
        context->default_pool = pools.permanent;
}

void ALLD_stop() {
    PoolState& pools = state();
    BlockPool* permanent = nullptr;
    {
        VectorHold hold;
        // Taken out under the lock, so of two threads stopping at once only one gets the pool to
        // delete; the other finds null and raises the error.
        permanent = pools.permanent;
        if (permanent) {
            for (int i = 0; i < pools.slot_count; ++i)
                MEM_delete_pool(pools.slots[i]);
            // The vector is a block of the permanent pool and goes when that pool is deleted
            // below.
            pools.slots = nullptr;
            pools.slot_count = 0;
            pools.permanent = nullptr;
        }
    }
    if (!permanent)
        DSQL_error_internal("ALLD_fini - finishing before starting");
    MEM_delete_pool(permanent);
    SqlContext* context = SQL_current_context();
    if (context && context->default_pool == permanent)
        context->default_pool = nullptr;
}

bool ALLD_started() {
    VectorHold hold;
    return state().permanent != nullptr;
}

BlockPool* ALLD_permanent_pool() {
    VectorHold hold;
    return state().permanent;
}

BlockPool* ALLD_new_pool() {
    BlockPool* pool = make_pool();
    PoolState& pools = state();
    VectorHold hold;
    // Before the start there is no vector: the pool is not recorded, ALLD_stop will not delete it,
    // and the caller must.
    if (!pools.permanent)
        return pool;
    try {
        // The slot first: growing the vector moves it.
        const int slot = empty_slot(pools);
        pools.slots[slot] = pool;
    } catch (const std::bad_alloc&) {
        // The pool has no slot yet, so nobody else could delete it.
        MEM_delete_pool(pool);
        throw;
    }
    return pool;
}

void ALLD_delete_pool(BlockPool* pool) {
    if (!pool)
        return;
    PoolState& pools = state();
    {
        VectorHold hold;
        if (pool == pools.permanent)
            return;  // only stopping the layer deletes it
        // The slot is emptied before the pool is deleted, so ALLD_stop cannot delete it a second
        // time.
        for (int i = 0; i < pools.slot_count; ++i) {
            if (pools.slots[i] == pool)
                pools.slots[i] = nullptr;
        }
    }
    SqlContext* context = SQL_current_context();
    // Later allocations in this context then raise the internal error instead of using a deleted
    // pool.
    if (context && context->default_pool == pool)
        context->default_pool = nullptr;
    MEM_delete_pool(pool);
}

int ALLD_pool_count() {
    PoolState& pools = state();
    VectorHold hold;
    int count = 0;
    for (int i = 0; i < pools.slot_count; ++i)
        count += pools.slots[i] != nullptr;
    return count;
}

void ALLD_stack_push(void* object, SqlStack* stack) {
    BlockPool* pool = SQL_context()->default_pool;
    if (!pool)
        DSQL_error_internal("no pool for a stack cell");
    SqlPoolTail* tail = tail_of(pool);
    SqlStackCell* cell = tail->free_cells;
    if (cell)
        tail->free_cells = cell->next;
    else
        cell = static_cast<SqlStackCell*>(pool->allocate(sizeof(SqlStackCell), kSqlBlockStackCell));
    cell->object = object;
    cell->next = *stack;
    *stack = cell;
}

void* ALLD_stack_pop(SqlStack* stack) {
    SqlStackCell* cell = *stack;
    if (!cell)
        return nullptr;
    *stack = cell->next;
    void* object = cell->object;
    // The cell goes back to the pool it came from, whatever the default pool is by now, so popping
    // needs no context. Only the cell is recycled; the object is left alone. A pushed null pops as
    // null too, so test the stack itself for its end.
    SqlPoolTail* tail = tail_of(BlockPool::owner_of(cell));
    cell->object = nullptr;
    cell->next = tail->free_cells;
    tail->free_cells = cell;
    return object;
}

void* ALLD_allocate_zeroed(size_t size, int16_t type) {
    BlockPool* pool = SQL_context()->default_pool;
    if (!pool)
        DSQL_error_internal("no pool to allocate in");
    void* block = pool->allocate(size, type);
    // SQLSTR_new counts on the zeros for its spare word and for a text made without bytes.
    std::memset(block, 0, size);
    return block;
}

}  // namespace Kolvane
