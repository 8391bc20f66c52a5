// memory_pool.cpp: block pools: best-fit allocation through the free-block
// index, merging on release, extents back to the heap when wholly free, and
// the reserve of index nodes that keeps the allocator from recursing.
#include "common/memory/memory_pool.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace Kolvane {

namespace {

// Used by every pool made without counters of its own.  Several pools, each
// under its own lock, update them, so every update is atomic.
int64_t process_usage = 0;
int64_t process_peak = 0;

// A refill that keeps finding work (index nodes freed while it fills the
// reserve) stops after this many rounds and resumes at the next operation.
constexpr int kMaxRefillRounds = 16;

std::atomic<int64_t> heap_successes_left{-1};

// Every extent comes from here.
void* heap_allocate(size_t size) {
    int64_t left = heap_successes_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0)
            return nullptr;
        if (heap_successes_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            break;
    }
    return std::malloc(size);
}

inline char* data_of(BlockHeader* block) { return reinterpret_cast<char*>(block) + kBlockHeaderSize; }

inline BlockHeader* header_of(const void* data) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(data)) - kBlockHeaderSize);
}

inline BlockHeader* header_at(char* address) { return reinterpret_cast<BlockHeader*>(address); }

inline BlockHeader* next_of(BlockHeader* block) { return header_at(data_of(block) + block->size); }

// The delayed-free list is linked through the first word of each block's data.
inline BlockHeader* link_of(BlockHeader* block) {
    BlockHeader* next;
    std::memcpy(&next, data_of(block), sizeof next);
    return next;
}

inline void set_link(BlockHeader* block, BlockHeader* next) { std::memcpy(data_of(block), &next, sizeof next); }

inline size_t round_request(size_t size) {
    const size_t rounded = (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    return std::max(rounded, kWordSize);
}

inline void set_header(BlockHeader* block, BlockPool* pool, bool used, bool last, int16_t type, size_t size,
                       BlockHeader* prior) {
    block->pool = pool;
    block->used = used ? 1 : 0;
    block->last = last ? 1 : 0;
    block->type = type;
    block->size = static_cast<uint32_t>(size);
    block->prior = prior;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node source of the index

void* PoolReserveAllocator::allocate(size_t bytes, TreeNodeKind kind) {
    (void)bytes;
    assert(bytes == (kind == TreeNodeKind::leaf ? kIndexLeafSize : kIndexNodeSize));
    return pool_->take_reserve_node(kind);
}

void PoolReserveAllocator::release(void* node, size_t, TreeNodeKind) { pool_->return_node(node); }

void* BlockPool::take_reserve_node(TreeNodeKind kind) {
    BlockHeader* block;
    if (kind == TreeNodeKind::leaf) {
        if (leaf_count_ == 0)
            throw std::bad_alloc();
        block = leaf_reserve_[--leaf_count_];
    } else {
        if (interior_count_ == 0)
            throw std::bad_alloc();
        block = interior_reserve_[--interior_count_];
    }
    refill_needed_ = true;
    return data_of(block);
}

// A node the index no longer needs is out of use at once, but it is neither
// merged nor indexed until the index is done changing: it waits on the
// delayed-free list for the next refill.
void BlockPool::return_node(void* node) {
    BlockHeader* block = header_of(node);
    account(-static_cast<int64_t>(block->size + kBlockHeaderSize));
    block->used = 0;
    block->type = kBlockTypeUntyped;
    push_delayed(block);
    refill_needed_ = true;
}

// ---------------------------------------------------------------------------
// Pool object

BlockPool::BlockPool(Extent* first, void* root_leaf, int64_t* usage, int64_t* peak)
    : index_(PoolReserveAllocator(this), root_leaf), extents_(first), usage_(usage), peak_(peak) {}

int64_t BlockPool::bytes_obtained() {
    std::lock_guard<Kolvane::plat::SpinLock> guard(lock_);
    return bytes_obtained_;
}

int64_t BlockPool::bytes_in_use() {
    std::lock_guard<Kolvane::plat::SpinLock> guard(lock_);
    return bytes_in_use_;
}

int16_t BlockPool::block_type(const void* block) { return header_of(block)->type; }

size_t BlockPool::block_size(const void* block) { return header_of(block)->size; }

BlockPool* BlockPool::owner_of(const void* block) { return header_of(block)->pool; }

void BlockPool::charge_to(int64_t* usage, int64_t* peak) {
    std::lock_guard<Kolvane::plat::SpinLock> guard(lock_);
    int64_t* new_usage = usage ? usage : &process_usage;
    int64_t* new_peak = peak ? peak : &process_peak;
    if (new_usage == usage_ && new_peak == peak_)
        return;
    const int64_t held = bytes_in_use_;
    std::atomic_ref<int64_t>(*usage_).fetch_sub(held, std::memory_order_relaxed);
    usage_ = new_usage;
    peak_ = new_peak;
    bytes_in_use_ = 0;
    account(held);
}

void BlockPool::account(int64_t delta) {
    bytes_in_use_ += delta;
    const int64_t now = std::atomic_ref<int64_t>(*usage_).fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta > 0) {
        std::atomic_ref<int64_t> peak(*peak_);
        int64_t seen = peak.load(std::memory_order_relaxed);
        while (seen < now && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
}

void BlockPool::push_delayed(BlockHeader* free_block) {
    set_link(free_block, delayed_free_);
    delayed_free_ = free_block;
}

// Enters a free block into the index.  When the index runs out of nodes it
// leaves one block outside (not necessarily this one), which then waits on
// the delayed-free list, where allocation still finds it.
void BlockPool::enter_free(BlockHeader* free_block) {
    free_block->used = 0;
    try {
        const bool entered = index_.insert({free_block, free_block->size});
        (void)entered;
        assert(entered);
    } catch (const std::bad_alloc&) {
        push_delayed(index_.parked_item().block);
    }
}

// Takes a free block out of the index, or off the delayed-free list when it
// is not in the index.
void BlockPool::take_out(BlockHeader* free_block) {
    if (index_.locate({free_block, free_block->size})) {
        index_.remove_at_cursor();
        return;
    }
    BlockHeader* previous = nullptr;
    for (BlockHeader* at = delayed_free_; at; previous = at, at = link_of(at)) {
        if (at != free_block)
            continue;
        if (previous)
            set_link(previous, link_of(at));
        else
            delayed_free_ = link_of(at);
        return;
    }
    assert(!"free block neither indexed nor delayed");
}

// Cuts a used block of `rounded` bytes from the end of a free block, which
// keeps its address and shrinks by rounded + header.
BlockHeader* BlockPool::split_tail(BlockHeader* free_block, size_t rounded) {
    const size_t remaining = free_block->size - rounded - kBlockHeaderSize;
    free_block->size = static_cast<uint32_t>(remaining);
    BlockHeader* block = header_at(data_of(free_block) + remaining);
    set_header(block, this, false, free_block->last != 0, kBlockTypeUntyped, rounded, free_block);
    free_block->last = 0;
    if (!block->last)
        next_of(block)->prior = block;
    return block;
}

// First block of the delayed-free list that is large enough, split by the
// same rule as indexed blocks (the shortened block stays on the list).
BlockHeader* BlockPool::take_delayed(size_t rounded) {
    BlockHeader* previous = nullptr;
    for (BlockHeader* at = delayed_free_; at; previous = at, at = link_of(at)) {
        if (at->size < rounded)
            continue;
        if (at->size - rounded >= kSplitThreshold)
            return split_tail(at, rounded);
        if (previous)
            set_link(previous, link_of(at));
        else
            delayed_free_ = link_of(at);
        return at;
    }
    return nullptr;
}

// Finds or makes a block of `rounded` bytes, marks it used with type and
// counts it.  Null when the heap refuses a new extent.  Runs under the lock.
BlockHeader* BlockPool::allocate_block(size_t rounded, int16_t type) {
    BlockHeader* block = nullptr;

    // Best fit: the smallest free block of at least `rounded` bytes, the
    // lowest address among equals.
    index_.locate({nullptr, rounded});
    if (FreeBlockItem* found = index_.cursor_item()) {
        BlockHeader* free_block = found->block;
        if (free_block->size - rounded >= kSplitThreshold) {
            block = split_tail(free_block, rounded);
            // The shrunk block keeps its item when that stays in order: the
            // item before it must be strictly smaller than the new size.
            const FreeBlockItem* before = index_.item_before_cursor();
            if (!before || before->size < free_block->size) {
                found->size = free_block->size;
            } else {
                index_.remove_at_cursor();
                enter_free(free_block);
            }
        } else {
            index_.remove_at_cursor();
            block = free_block;
        }
    }

    if (!block)
        block = take_delayed(rounded);

    if (!block) {
        const size_t extent_size = std::max(rounded + kExtentOverhead, kMinExtentSize);
        Extent* extent = static_cast<Extent*>(heap_allocate(extent_size));
        if (!extent)
            return nullptr;
        extent->next = extents_;
        extents_ = extent;
        bytes_obtained_ += static_cast<int64_t>(extent_size - kExtentLinkSize);
        block = header_at(reinterpret_cast<char*>(extent) + kExtentLinkSize);
        const size_t rest = extent_size - rounded - kExtentOverhead;
        if (rest >= kSplitThreshold) {
            set_header(block, this, false, false, type, rounded, nullptr);
            BlockHeader* free_block = header_at(data_of(block) + rounded);
            set_header(free_block, this, false, true, kBlockTypeUntyped, rest - kBlockHeaderSize, block);
            enter_free(free_block);
        } else {
            set_header(block, this, false, true, type, extent_size - kExtentOverhead, nullptr);
        }
    }

    block->used = 1;
    block->type = type;
    account(static_cast<int64_t>(block->size + kBlockHeaderSize));
    return block;
}

void* BlockPool::allocate(size_t size, int16_t type) {
    if (size > kMaxBlockSize)
        throw std::bad_alloc();
    const size_t rounded = round_request(size);
    BlockHeader* block;
    {
        std::lock_guard<Kolvane::plat::SpinLock> guard(lock_);
        block = allocate_block(rounded, type);
        if (refill_needed_)
            refill_reserve();
    }
    if (!block)
        throw std::bad_alloc();
    return data_of(block);
}

int BlockPool::release(void* data) {
    if (!data)
        return 0;
    BlockHeader* block = header_of(data);
    BlockPool* pool = block->pool;
    std::lock_guard<Kolvane::plat::SpinLock> guard(pool->lock_);
    pool->release_block(block);
    if (pool->refill_needed_)
        pool->refill_reserve();
    return 0;
}

// Frees a block, merges it with a free neighbour on either side, and either
// returns its extent to the heap (when the merged block spans the whole
// extent) or enters the merged block into the index.  Runs under the lock.
void BlockPool::release_block(BlockHeader* block) {
    assert(block->used);
    account(-static_cast<int64_t>(block->size + kBlockHeaderSize));
    block->used = 0;
    block->type = kBlockTypeUntyped;

    BlockHeader* merged = block;
    BlockHeader* prior = block->prior;
    if (prior && !prior->used) {
        take_out(prior);
        prior->size += block->size + kBlockHeaderSize;
        prior->last = block->last;
        merged = prior;
    }
    // Read the next block only now: taking the prior block out of the index
    // may have freed an index node, which may be this very neighbour.
    if (!merged->last) {
        BlockHeader* next = next_of(merged);
        if (!next->used) {
            take_out(next);
            merged->size += next->size + kBlockHeaderSize;
            merged->last = next->last;
        }
        if (!merged->last)
            next_of(merged)->prior = merged;
    }

    if (!merged->prior && merged->last) {
        Extent* extent = reinterpret_cast<Extent*>(reinterpret_cast<char*>(merged) - kExtentLinkSize);
        for (Extent** link = &extents_; *link; link = &(*link)->next) {
            if (*link == extent) {
                *link = extent->next;
                break;
            }
        }
        bytes_obtained_ -= static_cast<int64_t>(merged->size + kBlockHeaderSize);
        std::free(extent);
        return;
    }
    enter_free(merged);
}

// Fills the leaf reserve to kLeafReserve and the interior reserve to one
// more than the index's interior levels, then enters the delayed-free list
// into the index.  Both steps can use or free index nodes, which sets the
// flag again, so the whole repeats while it is set.  A heap refusal stops
// the refill quietly and leaves the flag for the next operation.
void BlockPool::refill_reserve() {
    for (int round = 0; refill_needed_ && round < kMaxRefillRounds; ++round) {
        refill_needed_ = false;
        bool refused = false;
        while (!refused && leaf_count_ < kLeafReserve) {
            BlockHeader* block = allocate_block(kIndexLeafSize, kBlockTypeIndexLeaf);
            if (block)
                leaf_reserve_[leaf_count_++] = block;
            else
                refused = true;
        }
        while (!refused && interior_count_ < std::min(index_.levels() + 1, kInteriorReserve)) {
            BlockHeader* block = allocate_block(kIndexNodeSize, kBlockTypeIndexNode);
            if (block)
                interior_reserve_[interior_count_++] = block;
            else
                refused = true;
        }
        BlockHeader* waiting = delayed_free_;
        delayed_free_ = nullptr;
        while (waiting) {
            BlockHeader* block = waiting;
            waiting = link_of(block);
            enter_free(block);
        }
        if (refused) {
            refill_needed_ = true;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Pools

BlockPool* MEM_create_pool(size_t object_size, int64_t* usage, int64_t* peak) {
    if (object_size > kMaxBlockSize)
        throw std::bad_alloc();
    const size_t object = round_request(std::max(object_size, sizeof(BlockPool)));
    const size_t extent_size = std::max(object + kPoolExtentMinimum, kMinExtentSize);
    auto* extent = static_cast<BlockPool::Extent*>(heap_allocate(extent_size));
    if (!extent)
        throw std::bad_alloc();
    extent->next = nullptr;

    BlockHeader* pool_block = header_at(reinterpret_cast<char*>(extent) + kExtentLinkSize);
    BlockHeader* leaf_block = header_at(data_of(pool_block) + object);
    BlockHeader* free_block = header_at(data_of(leaf_block) + kIndexLeafSize);
    auto* pool = reinterpret_cast<BlockPool*>(data_of(pool_block));
    set_header(pool_block, pool, true, false, kBlockTypePool, object, nullptr);
    set_header(leaf_block, pool, true, false, kBlockTypeIndexLeaf, kIndexLeafSize, pool_block);
    set_header(free_block, pool, false, true, kBlockTypeUntyped, extent_size - object - kPoolExtentFixed, leaf_block);

    std::memset(static_cast<void*>(pool), 0, object);
    new (pool) BlockPool(extent, data_of(leaf_block), usage ? usage : &process_usage, peak ? peak : &process_peak);
    pool->bytes_obtained_ = static_cast<int64_t>(extent_size - kExtentLinkSize);

    std::lock_guard<Kolvane::plat::SpinLock> guard(pool->lock_);
    pool->enter_free(free_block);
    pool->refill_needed_ = true;
    pool->refill_reserve();
    return pool;
}

void MEM_delete_pool(BlockPool* pool) {
    if (!pool)
        return;
    std::atomic_ref<int64_t>(*pool->usage_).fetch_sub(pool->bytes_in_use_, std::memory_order_relaxed);
    BlockPool::Extent* extent = pool->extents_;
    // The index's nodes live in the extents about to be freed.
    pool->index_.forget();
    pool->~BlockPool();
    while (extent) {
        BlockPool::Extent* next = extent->next;
        std::free(extent);
        extent = next;
    }
}

BlockPool* MEM_default_pool() {
    static BlockPool* const pool = MEM_create_pool(sizeof(BlockPool), nullptr, nullptr);
    return pool;
}

void MEM_refill_reserve(BlockPool* pool) {
    std::lock_guard<Kolvane::plat::SpinLock> guard(pool->lock_);
    pool->refill_needed_ = true;
    pool->refill_reserve();
}

void MEM_fail_heap_after(int64_t successes) {
    heap_successes_left.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void* MEM_global_new(size_t size) { return MEM_default_pool()->allocate(size, kBlockTypeUntyped); }

void* MEM_global_new_array(size_t size) { return MEM_default_pool()->allocate(size, kBlockTypeUntyped); }

void MEM_global_delete(void* block) {
    if (block)
        BlockPool::release(block);
}

void MEM_global_delete_array(void* block) {
    if (block)
        BlockPool::release(block);
}

void MEM_dump_pool(BlockPool* pool, FILE* file, bool typed_only) {
    std::lock_guard<Kolvane::plat::SpinLock> guard(pool->lock_);
    for (BlockPool::Extent* extent = pool->extents_; extent; extent = extent->next) {
        if (!typed_only)
            std::fprintf(file, "EXTENT %p:\n", static_cast<void*>(extent));
        BlockHeader* block = header_at(reinterpret_cast<char*>(extent) + kExtentLinkSize);
        for (;;) {
            void* data = data_of(block);
            const int size = static_cast<int>(block->size);
            if (block->used) {
                if (block->type > 0 || (block->type < 0 && !typed_only))
                    std::fprintf(file, "Typed block %p: type=%d size=%d\n", data, block->type, size);
                else if (!typed_only)
                    std::fprintf(file, "Block %p: size=%d\n", data, size);
            } else if (!typed_only) {
                std::fprintf(file, "Free block %p: size=%d\n", data, size);
            }
            if (block->last)
                break;
            block = next_of(block);
        }
    }
}

}  // namespace Kolvane
