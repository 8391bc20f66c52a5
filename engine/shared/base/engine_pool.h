// engine_pool.h: the engine's pools (BlockPools charged to one database and
// listed in its pool vector) and the linked stacks built from nodes that each
// engine pool recycles through a free list of its own.
#pragma once

// Every database lists its pools in DatabaseRecord::pools (entry 0 the
// permanent pool), so that closing it can release them all; requests and
// transactions delete theirs with EPOOL_delete_pool.  An engine pool is a
// BlockPool whose object carries, behind the BlockPool, its own address (the
// mark of an engine pool), the free list of stack nodes, an empty lock and
// the free lists of bitmap segments and buckets.
//
// Engine pools and stacks are used only by the thread that holds the engine
// scheduler, so a pool's free-list lock does nothing.  A stack is a pointer
// to its top node, null when empty; a node popped goes back to the free list
// of the pool that allocated it (BlockPool::owner_of, through its block
// header), whatever pool is the default at the time.  Nodes are never
// released one by one: they disappear with their pool.  Nodes and bitmap
// pieces of a pool that is not an engine pool (the plain pools of tests) go
// straight back to the block allocator instead.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Block type of a linked stack node.
inline constexpr int16_t kEpoolStackNodeType = 16;

// One node of a linked stack: the object and the node below it.  Two
// pointers (16 bytes here; 8 on the 32-bit layout the system was designed on).
struct StackNode {
    void* object;
    StackNode* next;
};
static_assert(sizeof(StackNode) == 2 * sizeof(void*));

// Creates the permanent pool of a database being created or opened, charged
// to the given counters (the caller later points the pool at the database
// record's own).  When the thread's engine context already has a database,
// the pool joins that database's pool vector.
BlockPool* EPOOL_create_first_pool(int64_t* usage, int64_t* peak);

// Once the database record exists: its permanent pool becomes the context's
// default pool and entry 0 of the pool vector, and the second pool is made.
void EPOOL_setup_database_pools(EngineContext* context);

// An engine pool charged to the current database's memory counters, listed
// in its pool vector.
BlockPool* EPOOL_create_pool(EngineContext* context);

// Takes the pool out of the current database's pool vector (when it is
// there) and deletes it with every block it holds.
void EPOOL_delete_pool(EngineContext* context, BlockPool* pool);

// Pushes object on *stack with a node from the context's default pool (its
// free list first).  Throws std::bad_alloc when no node can be had.
void EPOOL_stack_push(void* object, StackNode** stack);

// Pops the top node of *stack and returns its object (null for an empty
// stack); the node goes to the free list of the pool that owns it.
void* EPOOL_stack_pop(StackNode** stack);

// The free lists of bitmap lower segments and buckets an engine pool keeps
// (number_bitmap.cpp links and unlinks them); null for a pool that is not
// an engine pool, whose segments and buckets are released instead.
struct NumberBitmap;
struct BitmapBucket;
struct BitmapFreeLists {
    NumberBitmap* segments;
    BitmapBucket* buckets;
};
BitmapFreeLists* EPOOL_bitmap_free_lists(BlockPool* pool);

// A copy of text from the context's default pool, else the current
// transaction's, else the current request's; null when it has none.
char* EPOOL_copy_string(const char* text);

}  // namespace Kolvane
