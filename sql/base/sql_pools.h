// sql_pools.h: the SQL layer's pools (BlockPools that also keep a free list
// of linked-stack cells), the permanent pool and the vector of the others,
// and the linked stacks the parser and the semantic pass build lists on.
#pragma once

// Ownership: the permanent pool holds what lives as long as the layer
// (keyword symbols, open-cursor registrations); each database and each
// statement has a pool of its own, and everything it owns goes with that
// pool.  Stopping the layer deletes every pool in the vector and the
// permanent pool.
//
// A pool is used by one thread at a time (the one working on its statement
// or database), so its stack-cell list takes no lock.  The vector is shared
// by every thread that makes or deletes a pool and has a leaf lock of its
// own.

#include <cstdint>

#include "common/memory/memory_pool.h"

namespace Kolvane {

// Block types of the SQL layer's records.
inline constexpr int16_t kSqlBlockParameter = 2;
inline constexpr int16_t kSqlBlockStatement = 4;
inline constexpr int16_t kSqlBlockDatabase = 5;
inline constexpr int16_t kSqlBlockNode = 9;
inline constexpr int16_t kSqlBlockMessage = 10;
inline constexpr int16_t kSqlBlockStackCell = 11;
inline constexpr int16_t kSqlBlockString = 12;
inline constexpr int16_t kSqlBlockSymbol = 13;
inline constexpr int16_t kSqlBlockOpenCursor = 15;
inline constexpr int16_t kSqlBlockVariable = 18;
inline constexpr int16_t kSqlBlockVector = 19;  // the pool vector
inline constexpr int16_t kSqlBlockBlobStatement = 22;

// One cell of a linked stack: a stack variable holds its top cell or null.
struct SqlStackCell {
    void* object;
    SqlStackCell* next;
};
using SqlStack = SqlStackCell*;

// Starts the pools once (the permanent pool, an empty vector of 10 slots)
// and makes the permanent pool the current context's default pool.  Later
// calls only set the default pool.
void ALLD_start();

// Stops the pools: deletes every pool in the vector, the vector and the
// permanent pool.  Pools that were not started: the internal error
// "ALLD_fini - finishing before starting".
void ALLD_stop();

// Whether the pools are started.
bool ALLD_started();

// The permanent pool (null while stopped).
BlockPool* ALLD_permanent_pool();

// A new SQL pool, recorded in the vector's first empty slot (the vector
// grows by 10 slots when full) once the pools have started.  Throws
// std::bad_alloc when no memory can be had (nothing is recorded then).
BlockPool* ALLD_new_pool();

// Deletes the pool and every block in it and, unless it is the permanent
// pool, empties its slot.  Null is ignored.
void ALLD_delete_pool(BlockPool* pool);

// How many pools the vector records (the permanent pool not counted).
int ALLD_pool_count();

// Pushes object: the cell comes from the free list of the context's
// default pool, else is allocated there.
void ALLD_stack_push(void* object, SqlStack* stack);

// Pops the top object (null for an empty stack); the cell goes back to the
// free list of the pool it was allocated in.
void* ALLD_stack_pop(SqlStack* stack);

// Allocates a zeroed block of the type in the context's default pool.
void* ALLD_allocate_zeroed(size_t size, int16_t type);

}  // namespace Kolvane
