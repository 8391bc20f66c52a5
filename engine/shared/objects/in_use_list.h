// in_use_list.h: InUseList, the per-thread record of the objects a thread
// holds right now (critical sections, other synchronisation objects), so that
// an error that unwinds the thread can release every one of them.
//
// Invariant: a list records an object at most once unless the caller asks
// for duplicates, so a release never runs twice for one hold.
#pragma once

#include <cstdint>

namespace Kolvane {

// Object slots per chunk.
inline constexpr uint16_t INUSE_chunk_slots = 10;

// One chunk of a list, and the list itself: the head chunk lives inside its
// owner (an engine context), further chunks come from a process-wide free
// list or the default pool and are linked through next.  A null slot is free;
// slots at or beyond count are never looked at.  A list belongs to one thread
// and is not locked.
struct InUseList {
    InUseList* next = nullptr;                 // next chunk, null at the end
    void* slots[INUSE_chunk_slots] = {};       // null = free slot
    uint16_t count = 0;                        // slots in use: 0..10
};

// Called by INUSE_release_all for every object still recorded.
using InUseReleaseRoutine = void (*)(void* object);

// Makes the head empty (count 0, no next chunk) without looking at what it
// held; starts the module on first use.  Chunks that were linked behind the
// head are not returned: reset only fresh heads, empty used ones with
// INUSE_release_all.
void INUSE_reset(InUseList* list);

// Records object.  Without duplicates, a list that already records it
// anywhere in its chain is left unchanged and the result is false.
// Otherwise the object takes the first free slot of the chain, or the slot
// after the last used one, a new chunk being linked at the end when every
// chunk is full (from the free list, else vtd__alloc, whose failure throws
// std::bad_alloc and leaves the list unchanged).  -> true when recorded.
bool INUSE_insert(InUseList* list, void* object, bool duplicates_allowed);

// Clears the slot that holds object (the first one, or every one with
// every_occurrence).  When a cleared slot was the last used one of its
// chunk, the chunk's count drops back past all its trailing free slots.
// -> true when the object was found.
bool INUSE_delete(InUseList* list, void* object, bool every_occurrence);

// Calls routine (when not null) with each recorded object of every chunk,
// head first and in slot order, then empties the list: the chunks behind the
// head go back to the free list and the head is left empty with no next
// chunk.  -> true when any object was recorded.
bool INUSE_release_all(InUseList* list, InUseReleaseRoutine routine);

// Once per process (under the thread module's own critical section): starts
// thread support, sets up the free list's critical section and registers
// INUSE_free_chunks as an exit cleanup.  Later calls do nothing.
void INUSE_startup();

// The exit cleanup: frees every chunk of the free list, ends the use of its
// critical section and clears the started flag (a later use starts again).
void INUSE_free_chunks();

// ---- test hooks ----

// Chunks waiting on the process-wide free list.
int INUSE_free_chunk_count();

}  // namespace Kolvane
