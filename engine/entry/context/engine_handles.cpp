// engine_handles.cpp: the engine's handle table, slots with a kind, a
// generation and the object, under one process-wide lock.
#include "engine/entry/context/engine_handles.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Kolvane {

namespace {

inline constexpr uint32_t kGenerationLimit = 1u << (32 - kEngineHandleIndexBits);

struct Slot {
    void* object = nullptr;  // null: free
    uint32_t generation = 1;
    EngineHandleKind kind = EngineHandleKind::attachment;
    uint32_t next_free = 0;  // slot index + 1 of the next free slot, 0: none
    EngineHandle owner = 0;  // the handle whose end ends this one too (0: none)
};

struct HandleTable {
    std::mutex lock;
    std::vector<Slot> slots;
    uint32_t first_free = 0;  // slot index + 1, 0: none
    uint32_t live = 0;
    // The live handle of each (kind, object): one handle per object, so
    // that an object's owner can end its handle without keeping it.
    std::map<std::pair<EngineHandleKind, const void*>, EngineHandle> by_object;
    // The live handles made under each owner.
    std::map<EngineHandle, std::set<EngineHandle>> owned;
};

HandleTable& table() {
    static HandleTable* instance = new HandleTable;  // lives to the process's end
    return *instance;
}

// The slot of a live handle of kind, or null (the table's lock held).
Slot* live_slot(HandleTable& t, EngineHandle handle, EngineHandleKind kind) {
    const uint32_t index = handle & kEngineHandleSlots;
    const uint32_t generation = handle >> kEngineHandleIndexBits;
    if (!index || index > t.slots.size())
        return nullptr;
    Slot& slot = t.slots[index - 1];
    if (!slot.object || slot.generation != generation || slot.kind != kind)
        return nullptr;
    return &slot;
}

Slot* slot_of(HandleTable& t, EngineHandle handle) {
    const uint32_t index = handle & kEngineHandleSlots;
    if (!index || index > t.slots.size())
        return nullptr;
    Slot& slot = t.slots[index - 1];
    return slot.object && slot.generation == handle >> kEngineHandleIndexBits ? &slot : nullptr;
}

// Frees the slot of a live handle and of every live handle made under it
// (the table's lock held).
void free_slot(HandleTable& t, Slot* slot, EngineHandle handle) {
    if (slot->owner) {
        const auto owner = t.owned.find(slot->owner);
        if (owner != t.owned.end()) {
            owner->second.erase(handle);
            if (owner->second.empty())
                t.owned.erase(owner);
        }
        slot->owner = 0;
    }
    if (const auto children = t.owned.find(handle); children != t.owned.end()) {
        const std::set<EngineHandle> owned = std::move(children->second);
        t.owned.erase(children);
        for (const EngineHandle child : owned)
            if (Slot* child_slot = slot_of(t, child)) {
                child_slot->owner = 0;
                free_slot(t, child_slot, child);
            }
    }
    t.by_object.erase({slot->kind, slot->object});
    slot->object = nullptr;
    slot->generation = slot->generation + 1 < kGenerationLimit ? slot->generation + 1 : 1;
    slot->next_free = t.first_free;
    t.first_free = handle & kEngineHandleSlots;
    --t.live;
}

}  // namespace

EngineHandle ENG_handle_make(EngineHandleKind kind, void* object) { return ENG_handle_make_owned(kind, object, 0); }

EngineHandle ENG_handle_make_owned(EngineHandleKind kind, void* object, EngineHandle owner) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (owner && !slot_of(t, owner))
        owner = 0;
    // A handle still naming this address is stale: its object was freed
    // without its handle and the memory now holds the new one.
    if (const auto old = t.by_object.find({kind, object}); old != t.by_object.end())
        free_slot(t, live_slot(t, old->second, kind), old->second);
    uint32_t index = t.first_free;
    if (index) {
        t.first_free = t.slots[index - 1].next_free;
    } else {
        if (t.slots.size() >= kEngineHandleSlots)
            return 0;
        t.slots.emplace_back();
        index = static_cast<uint32_t>(t.slots.size());
    }
    Slot& slot = t.slots[index - 1];
    slot.object = object;
    slot.kind = kind;
    slot.next_free = 0;
    slot.owner = owner;
    ++t.live;
    const EngineHandle handle = slot.generation << kEngineHandleIndexBits | index;
    t.by_object[{kind, object}] = handle;
    if (owner)
        t.owned[owner].insert(handle);
    return handle;
}

void* ENG_handle_lookup(EngineHandle handle, EngineHandleKind kind) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot* slot = live_slot(t, handle, kind);
    return slot ? slot->object : nullptr;
}

bool ENG_handle_visit(EngineHandle handle, EngineHandleKind kind, void (*visit)(void* object, void* argument),
                      void* argument) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot* slot = live_slot(t, handle, kind);
    if (!slot)
        return false;
    visit(slot->object, argument);
    return true;
}

bool ENG_handle_release(EngineHandle handle, EngineHandleKind kind) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot* slot = live_slot(t, handle, kind);
    if (!slot)
        return false;
    free_slot(t, slot, handle);
    return true;
}

EngineHandle ENG_handle_find(EngineHandleKind kind, const void* object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto found = t.by_object.find({kind, object});
    return found == t.by_object.end() ? 0 : found->second;
}

bool ENG_handle_release_object(EngineHandleKind kind, const void* object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto found = t.by_object.find({kind, object});
    if (found == t.by_object.end())
        return false;
    const EngineHandle handle = found->second;
    free_slot(t, live_slot(t, handle, kind), handle);
    return true;
}

uint32_t ENG_handle_count() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.live;
}

}  // namespace Kolvane
