// engine_handles.h: the engine's handle table: every handle the engine hands
// out is a 32-bit entry of it with the object's kind and a generation, so
// that a wrong kind, a stale or a forged handle is refused without touching
// the memory it once named.
#pragma once

// A handle is generation << kEngineHandleIndexBits | (slot + 1).  Releasing
// a handle raises its slot's generation (never to 0), so the old value is
// refused from then on; the slot is reused with the new generation.  The
// table is process-wide and guarded by one lock: lookups, visits, makes and
// releases may come from any thread, inside the scheduler or not.
//
// A lookup hands out the object's address; it stays valid only while the
// object's owner keeps it, which for engine records means inside the
// scheduler.  Code that runs outside the scheduler (cancel) uses
// ENG_handle_visit, whose routine runs under the table's lock: an owner
// that releases the handle before freeing the object (as every one must)
// cannot free it while the routine runs.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// The kinds of engine handles, by the block type of the object they name.
enum class EngineHandleKind : uint8_t {
    request = 12,
    transaction = 13,
    blob = 26,
    attachment = 35,
    service = 62,
};

inline constexpr int kEngineHandleIndexBits = 20;
inline constexpr uint32_t kEngineHandleSlots = (1u << kEngineHandleIndexBits) - 1;

// A new handle for object (not null) -> the handle; 0 when the table is full.
EngineHandle ENG_handle_make(EngineHandleKind kind, void* object);

// A new handle for object that ends with owner's: the end of owner (a live
// handle, else this is ENG_handle_make) ends it too, so that the handles of
// an attachment's transactions, requests and blobs cannot outlive it
// whoever frees them.
EngineHandle ENG_handle_make_owned(EngineHandleKind kind, void* object, EngineHandle owner);

// The object of handle when it is a live handle of kind, else null.
void* ENG_handle_lookup(EngineHandle handle, EngineHandleKind kind);

template <typename T>
T* ENG_handle_object(EngineHandle handle, EngineHandleKind kind) {
    return static_cast<T*>(ENG_handle_lookup(handle, kind));
}

// Runs visit(object, argument) under the table's lock when handle is a live
// handle of kind -> whether it ran.  visit must not call the table.
bool ENG_handle_visit(EngineHandle handle, EngineHandleKind kind, void (*visit)(void* object, void* argument),
                      void* argument);

// Ends handle (a live one of kind) -> whether it was live.  After it every
// lookup and visit of the value fails.
bool ENG_handle_release(EngineHandle handle, EngineHandleKind kind);

// The live handle of kind that names object, or 0.
EngineHandle ENG_handle_find(EngineHandleKind kind, const void* object);

// Ends the live handle of kind that names object, if there is one (its
// owner frees the object next) -> whether there was one.  A handle made
// for an address whose old handle was never ended replaces that stale one.
bool ENG_handle_release_object(EngineHandleKind kind, const void* object);

// Live handles in the table (tests).
uint32_t ENG_handle_count();

}  // namespace Kolvane
