// memory_pool.cpp: PLACEHOLDER (see memory_pool.h).
#include "common/memory_pool.h"

#include <cstdlib>
#include <new>

namespace Kolvane {

// Blocks come straight from the C heap, so release needs no pool and deleting a pool frees none of
// its blocks.
void* BlockPool::allocate(size_t size, int16_t) {
    // malloc(0) may return null, which would throw here.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
int BlockPool::release(void* block) {
    std::free(block);
    return 0;
}
BlockPool* MEM_create_pool(size_t, int64_t*, int64_t*) { return new BlockPool; }
void MEM_delete_pool(BlockPool* pool) { delete pool; }
BlockPool* MEM_default_pool() {
    static BlockPool pool;
    return &pool;
}

}  // namespace Kolvane
