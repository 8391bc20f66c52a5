// handle_table.cpp: the chunks of handle slots, their free list and the
// lookup of a value without the table's lock.
#include "dispatch/handles/handle_table.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

namespace Kolvane {

namespace {

constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunks = (kHandleIndexMask >> kChunkBits) + 1;
constexpr uint32_t kGenerationMask = (1u << (32 - kHandleIndexBits)) - 1;

struct HandleSlot {
    // kind << 32 | value while live; 0 while free.
    std::atomic<uint64_t> state{0};
    uint32_t generation = 0;  // under the table's lock
    DispatchHandle record{};
};

struct HandleTable {
    std::mutex lock;
    std::atomic<HandleSlot*> chunks[kChunks] = {};
    uint32_t used = 1;            // slots handed out so far; index 0 stays unused
    std::deque<uint32_t> unused;  // freed indices, oldest first
    std::atomic<uint32_t> live{0};
};

// Never destroyed: threads may still look values up while the process ends.
HandleTable& table() {
    static HandleTable* instance = new HandleTable;
    return *instance;
}

uint64_t state_of(uint32_t value, DispatchKind kind) { return (static_cast<uint64_t>(kind) << 32) | value; }

// The slot of an index below the table's size; null for any other index.
HandleSlot* slot_of(uint32_t index) {
    if (index == 0)
        return nullptr;
    HandleSlot* chunk = table().chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSlots - 1)] : nullptr;
}

// A fresh index under the lock, or 0 when the table is full.
uint32_t take_index(HandleTable& t) {
    if (!t.unused.empty()) {
        const uint32_t index = t.unused.front();
        t.unused.pop_front();
        return index;
    }
    if (t.used > kHandleCapacity)
        return 0;
    const uint32_t index = t.used;
    std::atomic<HandleSlot*>& chunk = t.chunks[index >> kChunkBits];
    if (!chunk.load(std::memory_order_relaxed)) {
        HandleSlot* fresh = new (std::nothrow) HandleSlot[kChunkSlots];
        if (!fresh)
            return 0;
        chunk.store(fresh, std::memory_order_release);
    }
    ++t.used;
    return index;
}

}  // namespace

QEL_STATUS DISP_kind_code(DispatchKind kind) {
    switch (kind) {
    case DispatchKind::database:
        return qel_bad_db_handle;
    case DispatchKind::transaction:
        return qel_bad_trans_handle;
    case DispatchKind::request:
        return qel_bad_req_handle;
    case DispatchKind::blob:
        return qel_bad_segstr_handle;
    case DispatchKind::statement:
        return qel_bad_stmt_handle;
    case DispatchKind::service:
        return qel_bad_svc_handle;
    case DispatchKind::none:
        break;
    }
    return qel_bad_db_handle;
}

bool DISP_push_cleanup(DispatchHandle* handle, qel_db_cleanup_routine routine, void* argument) {
    CleanupNode* node = nullptr;
    try {
        node = static_cast<CleanupNode*>(vtd__alloc(sizeof(CleanupNode)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    *node = CleanupNode{handle->cleanups, routine, argument};
    handle->cleanups = node;
    return true;
}

uint32_t DISP_new_handle(uint16_t implementation, DispatchKind kind) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const uint32_t index = take_index(t);
    if (!index)
        return 0;
    HandleSlot* slot = slot_of(index);
    if (!slot->generation)
        slot->generation = 1;
    const uint32_t value = (slot->generation << kHandleIndexBits) | index;
    slot->record = DispatchHandle{};
    slot->record.type = kind;
    slot->record.implementation = implementation;
    slot->state.store(state_of(value, kind), std::memory_order_release);
    t.live.fetch_add(1, std::memory_order_relaxed);
    return value;
}

void DISP_free_handle(uint32_t value) {
    HandleTable& t = table();
    CleanupNode* cleanups = nullptr;
    char* name = nullptr;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        HandleSlot* slot = slot_of(value & kHandleIndexMask);
        if (!slot || static_cast<uint32_t>(slot->state.load(std::memory_order_relaxed)) != value || !value)
            return;
        slot->state.store(0, std::memory_order_release);
        cleanups = slot->record.cleanups;
        name = slot->record.name;
        slot->record = DispatchHandle{};
        slot->generation = (slot->generation + 1) & kGenerationMask;
        if (!slot->generation)
            slot->generation = 1;
        t.unused.push_back(value & kHandleIndexMask);
        t.live.fetch_sub(1, std::memory_order_relaxed);
    }
    while (cleanups) {
        CleanupNode* next = cleanups->next;
        vtd__dealloc(cleanups);
        cleanups = next;
    }
    if (name)
        vtd__dealloc(name);
}

DispatchHandle* DISP_handle(uint32_t value, DispatchKind kind) {
    if (!value || kind == DispatchKind::none)
        return nullptr;
    HandleSlot* slot = slot_of(value & kHandleIndexMask);
    if (!slot || slot->state.load(std::memory_order_acquire) != state_of(value, kind))
        return nullptr;
    return &slot->record;
}

DispatchKind DISP_handle_kind(uint32_t value) {
    HandleSlot* slot = value ? slot_of(value & kHandleIndexMask) : nullptr;
    if (!slot)
        return DispatchKind::none;
    const uint64_t state = slot->state.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(state) != value)
        return DispatchKind::none;
    return static_cast<DispatchKind>(state >> 32);
}

uint32_t DISP_handle_count() { return table().live.load(std::memory_order_relaxed); }

uint32_t DISP_find_sub_transaction(uint32_t database, uint32_t transaction) {
    // A chain is at most as long as the table; the bound keeps a damaged
    // chain from looping.
    for (uint32_t steps = 0; transaction && steps < kHandleCapacity; ++steps) {
        const DispatchHandle* handle = DISP_handle(transaction, DispatchKind::transaction);
        if (!handle)
            return 0;
        if (handle->parent == database)
            return transaction;
        transaction = handle->next;
    }
    return 0;
}

}  // namespace Kolvane
