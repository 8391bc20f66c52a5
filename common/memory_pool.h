// memory_pool.h: block pools (PLACEHOLDER: the pool issue replaces this file
// and memory_pool.cpp; the names below are the interface other modules use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Kolvane {

class BlockPool {
public:
    void* allocate(size_t size, int16_t type);
    static int release(void* block);
};

BlockPool* MEM_create_pool(size_t object_size, int64_t* usage, int64_t* peak);
void MEM_delete_pool(BlockPool* pool);
BlockPool* MEM_default_pool();

}  // namespace Kolvane
