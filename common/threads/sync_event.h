// sync_event.h: SyncEvent, the counted event on which threads wait without
// losing a signal: a waiter takes the value to wait for (SYNC_event_reset)
// before it tests its condition, and any signal after that satisfies it.
#pragma once

// Between processes: an event whose record lives in a shared region is
// signalled by any process that maps it (the count changes atomically in
// place); the owner is woken through a named event of the platform layer:
// its process signal event of the record's number (SYNC_event_init_local
// with a number), or the region's "_event%d" event (SYNC_event_init_shared),
// which every process opens under the same name.  Waits on such events sleep
// on the named events' generations, so every waiter of the process is woken
// by one set and none can take another's wake-up.

#include <cstdint>

namespace Kolvane {

// The host object behind an event of this process (defined in the .cpp).
class SyncEventObject;

// The event record.  It may one day live inside a shared region, so it holds
// only plain fields; the count is read and changed atomically in place.
//   owner_process  the process that waits on the event
//   count          number of times the event was signalled
//   number         signal number by which another process posts it (0: none)
//   handle         the host object of the owner process (null: closed)
//   counterpart    another event whose count is used instead, or null
// Only the owner waits on an event; anyone who can reach the record may
// signal it.
struct SyncEvent {
    uint32_t owner_process;
    int32_t count;
    int32_t number;
    SyncEventObject* handle;
    SyncEvent* counterpart;
};

// The most events one wait can watch.
inline constexpr int SYNC_max_wait_events = 16;

// Results of SYNC_event_wait_many other than 0.
inline constexpr int SYNC_wait_timed_out = 258;
inline constexpr int SYNC_wait_failed = -1;

// Makes the event this process's own: owner = this process, count 0, the
// number kept, no counterpart, a new host object.  Number 0 gives an event of
// this process only; any other number also makes (or opens) the process
// signal event of this process and that number (process_signals.h), through
// which other processes post it.  -> whether the host object was made (false
// leaves handle null).
bool SYNC_event_init_local(SyncEvent* event, int32_t number);

// Makes the event of a shared region: owner = this process, count 0, the
// number kept, handle = the manual-reset named event SYNC_object_name(format,
// "_event<number>") made or opened, counterpart = counterpart.  With
// clear_counterpart the counterpart is first cleared (owner 0, count 0, the
// number, no handle, no counterpart).  Every process that makes its own
// record this way over the same counterpart waits on and signals the same
// count.  -> whether the named event was made (false leaves handle null).
bool SYNC_event_init_shared(SyncEvent* event, int32_t number, const char* format, SyncEvent* counterpart,
                            bool clear_counterpart);

// -> the value to wait for: the event's count (the counterpart's when there
// is one) + 1.  Take it before testing the condition waited for.
int32_t SYNC_event_reset(SyncEvent* event);

// Counts the event up (the counterpart when there is one) and wakes its
// waiters: in the owner process through its host object, from any other
// process by posting the owner's process signal event of the record's number
// (SYNC_post_process_signal).  -> 0 (also when the owner cannot be reached:
// the count has moved, and a waiter with a time-out will see it).
int SYNC_event_signal(SyncEvent* event);

// Waits until one of count events (1..16) has reached its value:
// values[i] for events[i].  A count reaches a value when count - value, taken
// modulo 2^32, is not negative, so counts may wrap.  timeout is in
// microseconds: 0 or less waits without limit, others are cut to whole
// milliseconds (under 1000 us polls once).  -> 0 as soon as one has reached
// its value, SYNC_wait_timed_out, or SYNC_wait_failed for a bad count or an
// event without a host object.  A wait that mixes events of this process
// only with events that other processes post looks at the counts at least
// every 10 ms.
int SYNC_event_wait_many(int count, SyncEvent* const* events, const int32_t* values, int64_t timeout);

// Closes the host object; the record can be made anew with
// SYNC_event_init_local.  No thread may be waiting on it.
void SYNC_event_close(SyncEvent* event);

}  // namespace Kolvane
