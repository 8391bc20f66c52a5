// memory_pool.h: BlockPool, the allocator every part of the system draws on.
// A pool takes extents from the C heap, cuts them into headed blocks, finds
// free blocks best-fit through a SortedTree index and merges them on release.
//
// Extent (one malloc'ed run; the pool keeps a singly linked list, newest first):
//   offset  size               field
//   0       8                  next extent of the same pool
//   8       ...                blocks, tiling the rest without gaps
//
// Block (header, then the data at once; callers hold the data address):
//   offset  size  field
//   0       8     pool   owning BlockPool
//   8       1     used   1 in use, 0 free
//   9       1     last   1 for the last block of its extent
//   10      2     type   block type, signed (below)
//   12      4     size   data bytes, a multiple of 8, header not counted
//   16      8     prior  header of the block before it in the extent; null for the first
//   24      size  data
// The next block of an extent is at data + size; the last flag ends the walk.
// Data addresses are 8-aligned (the extent is malloc'ed, headers and sizes
// are multiples of 8); objects that need more alignment do not come from pools.
//
// Block types: 0 untyped; -1 the pool object; -3 a leaf of the free-block
// index; -4 an interior node of the index; positive: the caller's own type,
// stored and never interpreted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/memory/sorted_tree.h"
#include "platform/thread.h"

namespace Kolvane {

class BlockPool;

struct BlockHeader {
    BlockPool* pool;
    uint8_t used;
    uint8_t last;
    int16_t type;
    uint32_t size;
    BlockHeader* prior;
};

// One item of the free-block index: ordered by size, then by address.
struct FreeBlockItem {
    BlockHeader* block;
    size_t size;
};

struct FreeBlockLess {
    bool operator()(const FreeBlockItem& a, const FreeBlockItem& b) const {
        if (a.size != b.size)
            return a.size < b.size;
        return reinterpret_cast<uintptr_t>(a.block) < reinterpret_cast<uintptr_t>(b.block);
    }
};

// The index's node source: the pool's reserve, never the allocator itself
// (the index is being changed while it asks).  An empty reserve throws
// std::bad_alloc; released nodes wait on the pool's delayed-free list.
class PoolReserveAllocator {
public:
    explicit PoolReserveAllocator(BlockPool* pool) : pool_(pool) {}
    void* allocate(size_t bytes, TreeNodeKind kind);
    void release(void* node, size_t bytes, TreeNodeKind kind);

private:
    BlockPool* pool_;
};

using FreeBlockIndex = SortedTree<FreeBlockItem, FreeBlockLess, PoolReserveAllocator>;

// Block types the pool itself uses.
inline constexpr int16_t kBlockTypeUntyped = 0;
inline constexpr int16_t kBlockTypePool = -1;
inline constexpr int16_t kBlockTypeIndexLeaf = -3;
inline constexpr int16_t kBlockTypeIndexNode = -4;

// Sizes.  All follow from the real widths of the structures above.
inline constexpr size_t kWordSize = sizeof(void*);
inline constexpr size_t kBlockAlignment = kWordSize;
inline constexpr size_t kBlockHeaderSize = sizeof(BlockHeader);
// A split leaves at least a header and one word behind; a smaller remainder
// is handed out with the block.
inline constexpr size_t kSplitThreshold = kBlockHeaderSize + kWordSize;
inline constexpr size_t kExtentLinkSize = sizeof(void*);
// What an extent costs beyond the data of its first block.
inline constexpr size_t kExtentOverhead = kExtentLinkSize + kBlockHeaderSize;
inline constexpr size_t kMinExtentSize = 16384;
// The largest request an ordinary (minimum-size) extent can serve; a larger
// one gets an extent of exactly its own size + kExtentOverhead.
inline constexpr size_t kLargestExtentPayload = kMinExtentSize - kExtentOverhead;
inline constexpr size_t kIndexLeafSize = FreeBlockIndex::kLeafSize;
inline constexpr size_t kIndexNodeSize = FreeBlockIndex::kInteriorSize;
// The first extent: link, pool-object block, root-leaf block, and the header
// of the free block that holds the rest ...
inline constexpr size_t kPoolExtentFixed = kExtentLinkSize + 3 * kBlockHeaderSize + kIndexLeafSize;
// ... which gets at least one word.
inline constexpr size_t kPoolExtentMinimum = kPoolExtentFixed + kWordSize;
// Spare index nodes kept for the index's own growth.
inline constexpr int kLeafReserve = 2;
inline constexpr int kInteriorReserve = 5;
// The largest request served (the header's size field is 32 bits).
inline constexpr size_t kMaxBlockSize = (size_t{1} << 32) - kMinExtentSize;

static_assert(kBlockHeaderSize % kBlockAlignment == 0);
static_assert(kIndexLeafSize % kBlockAlignment == 0 && kIndexNodeSize % kBlockAlignment == 0);

class BlockPool {
public:
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block of at least size bytes (rounded up to a multiple of 8, at
    // least one word, so that a free block can always hold its list link),
    // stamped with type.  Never null: throws std::bad_alloc when no memory
    // can be had, and the pool is then unchanged.
    void* allocate(size_t size, int16_t type);

    // Releases a block of any pool (the pool is read from its header) and
    // returns 0; null is ignored.
    static int release(void* block);

    // The type and data size of a block in use.
    static int16_t block_type(const void* block);
    static size_t block_size(const void* block);

    // The pool that owns a block in use (read from its header).
    static BlockPool* owner_of(const void* block);

    // Charges the pool to another pair of counters from now on: its bytes in
    // use leave the old usage counter and join the new one, whose peak rises
    // to match.  Null counters mean the process-wide pair.
    void charge_to(int64_t* usage, int64_t* peak);

    // Sum over extents of (extent size - link), and over used blocks of
    // (size + header).
    int64_t bytes_obtained();
    int64_t bytes_in_use();

private:
    friend class PoolReserveAllocator;
    friend BlockPool* MEM_create_pool(size_t, int64_t*, int64_t*);
    friend void MEM_delete_pool(BlockPool*);
    friend void MEM_dump_pool(BlockPool*, FILE*, bool);
    friend void MEM_refill_reserve(BlockPool*);

    struct Extent {
        Extent* next;
    };

    BlockPool(Extent* first, void* root_leaf, int64_t* usage, int64_t* peak);
    ~BlockPool() = default;

    BlockHeader* allocate_block(size_t rounded, int16_t type);
    BlockHeader* split_tail(BlockHeader* free_block, size_t rounded);
    BlockHeader* take_delayed(size_t rounded);
    void release_block(BlockHeader* block);
    void take_out(BlockHeader* free_block);
    void enter_free(BlockHeader* free_block);
    void push_delayed(BlockHeader* free_block);
    void refill_reserve();
    void account(int64_t delta);
    void* take_reserve_node(TreeNodeKind kind);
    void return_node(void* node);

    FreeBlockIndex index_;
    Extent* extents_;
    int leaf_count_ = 0;
    BlockHeader* leaf_reserve_[kLeafReserve] = {};
    int interior_count_ = 0;
    BlockHeader* interior_reserve_[kInteriorReserve] = {};
    bool refill_needed_ = false;
    BlockHeader* delayed_free_ = nullptr;
    Kolvane::plat::SpinLock lock_{4000};
    int64_t bytes_obtained_ = 0;
    int64_t bytes_in_use_ = 0;
    int64_t* usage_;
    int64_t* peak_;
};

// Makes a pool in a first extent of its own.  The pool object occupies
// object_size bytes (at least sizeof(BlockPool)); the bytes behind the
// BlockPool are zeroed and belong to a derived pool.  Null counters mean the
// process-wide pair.  Throws std::bad_alloc when the heap refuses.
BlockPool* MEM_create_pool(size_t object_size, int64_t* usage, int64_t* peak);

// Subtracts the pool's bytes in use from its usage counter (the peak stays)
// and frees every extent, the one holding the pool included.  Every block
// of the pool is gone with it.  Null is ignored.
void MEM_delete_pool(BlockPool* pool);

// The process-wide pool, made on first call; it lives until the process ends.
BlockPool* MEM_default_pool();

// The system's allocation routines for its own classes: blocks of type 0
// from the default pool; the release routines take a block of any pool.
void* MEM_global_new(size_t size);
void* MEM_global_new_array(size_t size);
void MEM_global_delete(void* block);
void MEM_global_delete_array(void* block);

// Lists the pool's extents (newest first) and blocks (by address):
//   "EXTENT %p:"                      (not with typed_only)
//   "Typed block %p: type=%d size=%d" used blocks of positive type, and of
//                                     negative type when not typed_only
//   "Block %p: size=%d"               untyped used blocks (not with typed_only)
//   "Free block %p: size=%d"          free blocks (not with typed_only)
// Block addresses are data addresses.
void MEM_dump_pool(BlockPool* pool, FILE* file, bool typed_only);

// Tops up the pool's reserve of index nodes and enters the blocks waiting on
// its delayed-free list into the index.  Pool operations run this
// themselves whenever they used the reserve; a refill cut short by the heap
// is tried again at the next operation.
void MEM_refill_reserve(BlockPool* pool);

// Fault injection for tests: after `successes` more extents the heap
// refuses every request of the pools (-1, the default: never).
void MEM_fail_heap_after(int64_t successes);

}  // namespace Kolvane
