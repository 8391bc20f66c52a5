// sync.h: synchronisation objects that processes share by name: events
// (manual or automatic reset), mutexes that report an owner's death
// (abandoned), and counting semaphores; waits on one or up to 16 at once.
#pragma once

// Each named object is the file run/obj/<kind>.<name> ("event.", "mutex.",
// "semaphore.") of one page, mapped shared, under the liveness rule of
// object_file.h: an object whose holders have all died is set up anew, and
// the last holder to close removes it.  A null or empty name makes an
// anonymous object: a page of this process only, never found by name.
//
// Object page (4096 bytes, native byte order, all words aligned):
// | offset | size | field                                                    |
// |--------|------|----------------------------------------------------------|
// | 0      | 4    | magic 0x4F59534B ("KSYO")                                |
// | 4      | 4    | kind: 1 event, 2 mutex, 3 semaphore                      |
// | 8      | 4    | generation: counts every set, release and unlock; the    |
// |        |      | futex word that single waiters sleep on                  |
// | 12     | 4    | multi-waiters: waits on several objects watching this one |
// | 16     | 4    | event: 1 set, 0 not set / semaphore: current count       |
// | 20     | 4    | event: 1 manual reset / semaphore: maximum count         |
// | 24     | 40   | reserved (0)                                             |
// | 64     | 64   | pthread_mutex_t, robust and process-shared: the state    |
// |        |      | lock of an event or semaphore, or the mutex itself       |
// |        |      | (recursive)                                              |
// The rest of the page is 0.  Invariants: an event's or semaphore's state
// words change only under its state lock, and every change that can end a
// wait counts the generation up and wakes its futex; when multi-waiters is
// above 0 it also counts up the shared wake word (run/obj/wake, offset 0,
// u32) and wakes that futex, on which waits over several objects sleep.
// Futexes are the shared (not private) kind, so waiters in any process that
// maps the page are woken.
#include <cstdint>

#include "platform/error.h"

namespace Kolvane::plat {

// A process's handle on one object; made by the create and open calls,
// ended by close_object.  A handle may be used by any thread of the process
// that made it.
class SyncObject;

enum class SyncKind : uint8_t { event = 1, mutex = 2, semaphore = 3 };

// The most objects one wait can watch.
inline constexpr int kSyncMaxWaitObjects = 16;

// The time-out that never ends.
inline constexpr int kWaitForever = -1;

// The longest object name (as given, before it is made file-safe).
inline constexpr int kSyncMaxName = 260;

// How a wait ended.
enum class WaitStatus : uint8_t {
    signalled,  // the object at `index` was acquired (or, for a generation wait, moved)
    abandoned,  // the mutex at `index` was acquired from an owner that died holding it
    timed_out,
    failed      // a bad argument or a host failure (*error tells which)
};
struct WaitOutcome {
    WaitStatus status;
    int index;  // the object that ended the wait, -1 when none did
};

// Creates the named event or opens the live one of that name (a live one
// keeps its own reset kind and state; the arguments then do nothing).
// *existed (may be null) says whether a live one was opened.  -> the handle,
// or null with *error set (Cond::invalid for a name longer than
// kSyncMaxName, or an object of another kind under the name).
// Test hook: KO_PLATFORM_FAIL=sync_create fails every create call
// (Cond::access_denied).
SyncObject* create_event(const char* name, bool manual_reset, bool initially_set, bool* existed,
                         OsError* error);
// Opens a live named event; -> null with Cond::not_found when there is none.
SyncObject* open_event(const char* name, OsError* error);

// Creates the named mutex or opens the live one.  A new mutex is owned by
// the calling thread when initially_owned.  The mutex is recursive: its
// owner may take it again and must release it as often.
SyncObject* create_mutex(const char* name, bool initially_owned, bool* existed, OsError* error);
SyncObject* open_mutex(const char* name, OsError* error);

// Creates the named semaphore (count `initial`, 0 <= initial <= maximum,
// maximum > 0) or opens the live one.
SyncObject* create_semaphore(const char* name, int32_t initial, int32_t maximum, bool* existed,
                             OsError* error);
SyncObject* open_semaphore(const char* name, OsError* error);

// Ends the handle (null is ignored).  A mutex the handle still holds is
// released first (a handle that goes away cannot leave a dangling owner in
// this process); the object itself lives on while others hold it.
void close_object(SyncObject* object);

// The same; when this process was the object's last holder, when_last runs
// before anyone else can open or make the name again (an anonymous object
// always runs it).
void close_object(SyncObject* object, void (*when_last)(void* argument), void* argument);

SyncKind object_kind(const SyncObject* object);

// Events.  set: a manual-reset event stays set until reset and ends every
// wait; an automatic one ends one wait and is cleared by it.  Both count the
// generation up.  -> false with *error set (Cond::invalid on another kind).
bool set_event(SyncObject* event, OsError* error);
bool reset_event(SyncObject* event, OsError* error);
bool event_is_set(SyncObject* event);
// How many times the event was set (wraps); see wait_generation.
uint32_t event_generation(SyncObject* event);

// Mutexes.  -> false with *error set (Cond::access_denied) when the calling
// thread does not own it.
bool release_mutex(SyncObject* mutex, OsError* error);

// Semaphores: adds count (> 0); *previous (may be null) gets the count
// before.  -> false with Cond::invalid when the maximum would be passed
// (nothing changes).
bool release_semaphore(SyncObject* semaphore, int32_t count, int32_t* previous, OsError* error);

// Waits until the object can be acquired (an event set, a mutex free or
// abandoned, a semaphore above 0) and acquires it (clears an automatic
// event, takes the mutex, counts the semaphore down).  timeout_ms: 0 polls,
// kWaitForever (any negative value) waits without limit.
WaitOutcome wait_for(SyncObject* object, int timeout_ms, OsError* error);

// The same over count objects (1..kSyncMaxWaitObjects): acquires the first
// one, in order, that can be acquired, and reports its index.
WaitOutcome wait_any(int count, SyncObject* const* objects, int timeout_ms, OsError* error);

// Waits until one of count events has been set since generations[i] was
// read from events[i] with event_generation; acquires nothing, so any
// number of waiters sharing an event are all woken by one set.  -> the
// first index whose generation moved.
WaitOutcome wait_generation(int count, SyncObject* const* events, const uint32_t* generations,
                            int timeout_ms, OsError* error);

}  // namespace Kolvane::plat
