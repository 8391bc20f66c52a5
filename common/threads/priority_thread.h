// priority_thread.h: the priority thread of the ThreadPriorityScheduler, which
// favours threads that wait to enter the engine over threads that keep it
// busy, and drops the records of threads that have ended.
#pragma once

#include <cstdint>

namespace Kolvane {

// The thread's body: a round every THR_priority_switch_delay() milliseconds.
// A round that throws (a failing level change, anything else) is logged to
// the server log ("Priority thread error: " and the exception's text) and the
// thread goes on with the next round.  Ends once thread support is shutting
// down and both record lists are empty.
void THR_priority_thread();

// The settings, read at every use: PrioritySwitchDelay (ms between rounds,
// at least 1), DeadThreadsCollection (rounds, at least 1), PriorityBoost
// (1..1000).
int32_t THR_priority_switch_delay();
int32_t THR_dead_threads_collection();
int32_t THR_priority_boost();

// What idle ticks are reloaded with: DeadThreadsCollection, at most 65535.
uint16_t THR_idle_ticks_reload();

// ---- test hooks ----

// Replaces the three settings (clamped as above) for the rest of the
// process, so that tests need no configuration file.  Call it before thread
// support starts.
void THR_set_priority_settings_for_tests(int32_t delay_ms, int32_t dead_threads, int32_t boost);

// Rounds run so far (by the thread or by THR_run_priority_round_for_tests).
uint64_t THR_priority_rounds();

// While held, the priority thread runs no rounds of its own; holding also
// reloads the collection countdown, so that rounds run by hand start from a
// known state.
void THR_hold_priority_thread_for_tests(bool hold);

// Runs one round in the calling thread, exactly as the priority thread
// would (exceptions logged the same way).
void THR_run_priority_round_for_tests();

// A record of the active list, seen from outside.
struct ThreadPriorityInfo {
    uint16_t idle_ticks;
    uint8_t busy;
    uint8_t left;
    uint8_t entered;
    uint8_t flags;
};

// Finds the active record of a thread by its id.  -> false when there is none.
bool THR_priority_record_info(uint32_t thread_id, ThreadPriorityInfo* info);

}  // namespace Kolvane
