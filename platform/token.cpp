// token.cpp: the process's token table: slots in chunks that never move, so
// that lookups read them without a lock, a free list of released slots, and
// a generation per slot that retires released tokens.
#include "platform/token.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Kolvane::plat {

namespace {

constexpr int kIndexBits = 22;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;
constexpr uint32_t kChunkSlots = 4096;
constexpr uint32_t kChunkCount = (kIndexMask + kChunkSlots - 1) / kChunkSlots;  // slot + 1 <= kIndexMask

struct Slot {
    std::atomic<void*> pointer{nullptr};
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> live{false};
};

struct Chunk {
    Slot slots[kChunkSlots];
};

struct Table {
    std::mutex mutex;                          // register and release
    std::atomic<Chunk*> chunks[kChunkCount] = {};
    uint32_t used = 0;                         // slots ever handed out
    std::vector<uint32_t> free_slots;          // released, for reuse
    uint32_t live_count = 0;
};

// Made on first use and never destroyed, so that tokens work while static
// objects of other modules are torn down.
Table& table() {
    static Table* instance = new Table;
    return *instance;
}

Slot* slot_of(Table& t, uint32_t index) {
    Chunk* chunk = t.chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[index % kChunkSlots] : nullptr;
}

Token make_token(uint32_t generation, uint32_t index) {
    return ((generation & kGenerationMask) << kIndexBits) | (index + 1);
}

}  // namespace

Token token_register(void* pointer) {
    if (!pointer)
        return kNullToken;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    uint32_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else {
        if (t.used >= kIndexMask)
            return kNullToken;
        index = t.used++;
        auto& chunk = t.chunks[index / kChunkSlots];
        if (!chunk.load(std::memory_order_relaxed))
            chunk.store(new Chunk, std::memory_order_release);
    }
    Slot* slot = slot_of(t, index);
    slot->pointer.store(pointer, std::memory_order_relaxed);
    slot->live.store(true, std::memory_order_release);
    ++t.live_count;
    return make_token(slot->generation.load(std::memory_order_relaxed), index);
}

void* token_lookup(Token token) {
    if (token == kNullToken)
        return nullptr;
    const uint32_t number = token & kIndexMask;
    if (number == 0)
        return nullptr;
    Table& t = table();
    Slot* slot = slot_of(t, number - 1);
    if (!slot || !slot->live.load(std::memory_order_acquire))
        return nullptr;
    if ((slot->generation.load(std::memory_order_acquire) & kGenerationMask) != token >> kIndexBits)
        return nullptr;
    return slot->pointer.load(std::memory_order_relaxed);
}

bool token_release(Token token) {
    const uint32_t number = token & kIndexMask;
    if (number == 0)
        return false;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    Slot* slot = slot_of(t, number - 1);
    if (!slot || !slot->live.load(std::memory_order_relaxed) ||
        (slot->generation.load(std::memory_order_relaxed) & kGenerationMask) != token >> kIndexBits)
        return false;
    slot->live.store(false, std::memory_order_release);
    slot->generation.store((slot->generation.load(std::memory_order_relaxed) + 1) & kGenerationMask,
                           std::memory_order_release);
    slot->pointer.store(nullptr, std::memory_order_relaxed);
    t.free_slots.push_back(number - 1);
    --t.live_count;
    return true;
}

uint32_t token_count() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.live_count;
}

}  // namespace Kolvane::plat
