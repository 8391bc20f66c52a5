// event_manager.h: the event manager: sessions register interest in named
// events of a database and are told, through a delivery routine, when
// transactions have posted them; every process that maps the event table
// (event_table.h) shares one view of the registrations and counts.
#pragma once

// Names: events are two-level, a parent per database (its name as given) and
// child events under it, named in an event parameter block (length byte,
// name without its trailing blanks, 4-byte little-endian count the client
// has seen).  An interest is satisfied once the event's count is at least
// the client's count; the delivery then reports the event's count + 1.
//
// Processes: the first session of a process makes its process block and
// starts its watcher thread (priority code 3), which waits on the process's
// signal event 1200.  Posting marks the processes whose interests became
// satisfied; EVT_deliver_pending (and a satisfied EVT_queue_interest) posts
// their signal events, and each watcher calls the delivery routines of its
// own process.  Routines and arguments are kept in the table as tokens of
// this process (platform/token.h).
//
// Delivery: a satisfied request is deleted before its routine is called
// (its interests stay with the session for the next request on the same
// events), on the watcher thread, outside the engine scheduler, with the
// table released; the routine may call the event manager, and re-queueing
// from it is the usual way to wait again.
//
// Closing: EVT_close_session waits while the session is being delivered
// (up to 39 rounds of 250 ms by default, EVT_set_close_wait, leaving the
// engine scheduler around each), so
// that when it returns no routine of the session runs any more and the
// caller may free the routines' arguments.  When the wait runs out (or the
// close comes from the session's own routine) the session is emptied at
// once and its block is freed by the watcher when the running routine
// returns.
//
// Errors: entries with a status vector set it to {1, 0, 0} on success.
// Failures: {1, random, 2, text, 0} with the texts "Event table space
// exhausted" (the table cannot grow: also logged as "alloc_global: Event
// table space exhausted"), "malformed event parameter block", "invalid event
// session", "event name too long", "event parameter block too long" (the
// result would pass 65500 bytes); {1, bug_check, 2, "cannot start thread",
// 0}; and the host-call vectors of mapping the table (sys_request).  A
// failure of the table mutex writes "EVENT: mutex lock error, status = N" to
// the server log and ends the process with exit code 1.
//
// Threads: every entry may be called from any thread.  The table mutex is a
// leaf lock, never held across a wait.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ipc/event_table.h"
#include "qvapi.h"

namespace Kolvane {

// A delivery routine: called with its argument and the result block.
using EventDeliveryRoutine = void (*)(void* argument, uint16_t length, const uint8_t* result);

// The signal number of the watcher's wake-up.
inline constexpr int EVT_wakeup_signal = 1200;

// Maps the table once per process (a new table is formatted with
// EventMemSize bytes) and registers the exit cleanup.  -> the table's
// address as mapped now (it moves when the table grows), null with the
// status set when it cannot be mapped.
void* EVT_attach_table(QEL_STATUS* status);

// Makes a session of this process (mapping the table, and making the process
// block and the watcher thread on first use).  -> its offset, 0 with the
// status set.
uint32_t EVT_open_session(QEL_STATUS* status);

// Registers interest in the events of an event parameter block under the
// parent event `parent` (the database).  routine(argument, ...) is called
// once, when one of them is satisfied.  -> the request id (never 0), 0 with
// the status set: for a session that is not an open one of this process, a
// malformed block, names too long, or no room.  A failed call takes back
// the blocks it made.
uint32_t EVT_queue_interest(QEL_STATUS* status, uint32_t session, uint32_t parent_length, const char* parent,
                            size_t block_length, const uint8_t* block, EventDeliveryRoutine routine, void* argument);

// Deletes the request with that id among this process's sessions (an
// unknown id, or a request already delivered, is ignored).
void EVT_cancel_interest(uint32_t request_id);

// Deletes a session with all its requests and kept interests (see Closing).
// A session that is not an open one of this process is ignored.
void EVT_close_session(uint32_t session);

// How long EVT_close_session waits for a delivery in progress: rounds of
// round_ms each, the table released around every round.
struct EventCloseWait {
    int rounds;
    uint32_t round_ms;
};
inline constexpr EventCloseWait EVT_default_close_wait{39, 250};

// Sets the wait of every later close in this process (a negative count is
// 0: no wait); -> the wait set before.  The default suits a server; tests
// that close during a delivery set a short one.
EventCloseWait EVT_set_close_wait(EventCloseWait wait);

// Adds count to the event (parent, name) and marks the processes whose
// interests it satisfies.  An event nobody waits for is left alone (nothing
// is made).  -> 0, or the primary code of the failure (also in the status).
QEL_STATUS EVT_post_event(QEL_STATUS* status, uint32_t parent_length, const char* parent, uint32_t name_length,
                          const char* name, int32_t count);

// Wakes the watcher of every process that a post has marked.
void EVT_deliver_pending();

// What the exit cleanup does, for an orderly end and for tests: ends the
// watcher, deletes this process's block with its sessions, unmaps the table.
// No other thread of the process may be inside the event manager.
void EVT_detach_table();

// ---- for tests and diagnostics ----

// A copy of the whole table, taken under the table mutex, with the holder
// word as it is at rest (0); empty when not mapped.
std::vector<uint8_t> EVT_table_copy_for_tests();
// EVT_check_table over such a copy ("not mapped" when it is not).
std::string EVT_check_for_tests();
// This process's mapped length and its process block (0 when none).
uint32_t EVT_mapped_length_for_tests();
uint32_t EVT_process_block_for_tests();

}  // namespace Kolvane
