// sync_event.h: SyncEvent, the counted event on which threads wait without
// losing a signal: a waiter takes the value to wait for (SYNC_event_reset)
// before it tests its condition, and any signal after that satisfies it.
#pragma once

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
// number kept, no counterpart, a new host object.  -> whether the host object
// was made.  Posting by number from other processes comes with the process
// signals; until then the object is the process-local one for every number.
bool SYNC_event_init_local(SyncEvent* event, int32_t number);

// -> the value to wait for: the event's count (the counterpart's when there
// is one) + 1.  Take it before testing the condition waited for.
int32_t SYNC_event_reset(SyncEvent* event);

// Counts the event up (the counterpart when there is one) and wakes its
// waiters.  -> 0.
int SYNC_event_signal(SyncEvent* event);

// Waits until one of count events (1..16) has reached its value:
// values[i] for events[i].  A count reaches a value when count - value, taken
// modulo 2^32, is not negative, so counts may wrap.  timeout is in
// microseconds: 0 or less waits without limit, others are cut to whole
// milliseconds (under 1000 us polls once).  -> 0 as soon as one has reached
// its value, SYNC_wait_timed_out, or SYNC_wait_failed for a bad count or an
// event without a host object.
int SYNC_event_wait_many(int count, SyncEvent* const* events, const int32_t* values, int64_t timeout);

// Closes the host object; the record can be made anew with
// SYNC_event_init_local.  No thread may be waiting on it.
void SYNC_event_close(SyncEvent* event);

}  // namespace Kolvane
