// priority_thread.cpp: the rounds of the priority thread: raise managed
// threads that stay out of the engine, lower raised ones that stay in it (each
// after two equal observations), and collect the records of ended threads.
#include "common/threads/priority_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "common/threads/priority_records.h"
#include "qvapi.h"

namespace Kolvane {


namespace {

// Once true, the three getters return the values below instead of reading the configuration;
// nothing sets it back to false.
std::atomic<bool> settings_overridden{false};
std::atomic<int32_t> override_delay{100};
std::atomic<int32_t> override_dead_threads{50};
std::atomic<int32_t> override_boost{5};

std::atomic<uint64_t> rounds_done{0};

// Rounds are serialised by round_mutex, which also guards the countdown and
// the hold of the test hooks.  Never destroyed: the priority thread runs
// until the process ends.
struct RoundState {
    std::mutex round_mutex;
    std::condition_variable released;
    bool held = false;
    // Loaded at first use, by the thread or by a round run by hand, whichever comes first; 0 means
    // the next round may collect.
    int32_t countdown = -1;  // rounds until the next collection; -1 not loaded
};

RoundState& round_state() {
    static RoundState* const state = new RoundState;
    return *state;
}

// Turns a failed level change into an exception, so the caller's steps after it do not run and
// logged_round writes the error.
void set_level(ThreadPriorityRecord* record, plat::ThreadLevel level) {
    plat::OsError error;
    if (!plat::set_thread_level(record->handle, level, &error))
        STATUS_throw_system_call_failed();
}

// Unlinks a record of the active list; lists_lock is held.
void unlink_active(ThreadPriorityScheduler& scheduler, ThreadPriorityRecord* record) {
    // A record pushed since the caller began its walk may be the head by now, so the head is read
    // again under the lock and the search starts from there. A record that is not in the list
    // changes nothing.
    ThreadPriorityRecord* head = scheduler.active.load(std::memory_order_relaxed);
    if (head == record) {
        scheduler.active.store(record->next, std::memory_order_release);
        return;
    }
    for (ThreadPriorityRecord* walk = head; walk; walk = walk->next) {
        if (walk->next == record) {
            walk->next = record->next;
            return;
        }
    }
}

// Drops the records of ended threads whose idle ticks ran out.
void collect(ThreadPriorityScheduler& scheduler) {
    // The lock is deferred because looking for ended threads needs none: only this walk removes
    // records, and new ones go in at the head, behind it. The first ended thread takes the lock,
    // which is then kept until the function returns or throws.
    std::unique_lock<plat::SpinLock> lists(scheduler.lists_lock, std::defer_lock);
    ThreadPriorityRecord* record = scheduler.active.load(std::memory_order_acquire);
    while (record) {
        // Read before the record can be released below, since its own link is gone after that.
        ThreadPriorityRecord* const next = record->next;
        if (!record->busy.load(std::memory_order_relaxed) && record->idle_ticks.load(std::memory_order_relaxed) == 0) {
            if (plat::thread_exit_code(record->handle) == plat::kThreadStillActive) {
                // An idle thread that is still alive gets a full count again, so its exit code is
                // not asked for at every collection.
                record->idle_ticks.store(THR_idle_ticks_reload(), std::memory_order_relaxed);
            } else {
                if (!lists.owns_lock())
                    lists.lock();
                unlink_active(scheduler, record);
                THR_release_record(record);
            }
        }
        record = next;
    }
}

// One round; round_mutex is held.
void priority_round(RoundState& state) {
    ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
    if (state.countdown < 0)
        state.countdown = THR_dead_threads_collection();
    bool candidate = false;
    for (ThreadPriorityRecord* record = scheduler.active.load(std::memory_order_acquire); record;
         record = record->next) {
        // Decisions are made on this one copy of the flags, and the result is stored once at the
        // end of the block.
        const uint8_t flags = record->flags.load(std::memory_order_relaxed);
        const bool entered = record->entered.load(std::memory_order_relaxed) != 0;
        bool count_idle = true;
        if (flags & THR_flag_managed) {
            // Cleared so that the next round sees only entries made after this one.
            record->entered.store(0, std::memory_order_relaxed);
            record->left.store(0, std::memory_order_relaxed);
            // Both round marks are dropped here and set again only if the same observation holds,
            // so a round that breaks the streak starts it over. For a managed thread with no
            // entries the flags go 1, 3, then 9 (raised); with entries in the next two rounds they
            // go 13, then 1 (normal again).
            uint8_t stored = flags & static_cast<uint8_t>(~(THR_flag_not_entered | THR_flag_in_engine));
            const bool raised = (flags & THR_flag_raised) != 0;
            const bool busy = record->busy.load(std::memory_order_relaxed) != 0;
            if (!entered && !raised) {
                // Out of the engine two rounds running: raise it.
                if (flags & THR_flag_not_entered) {
                    set_level(record, plat::ThreadLevel::highest);
                    stored |= THR_flag_raised;
                } else {
                    stored |= THR_flag_not_entered;
                }
                // A round that marks or changes the level does not use up an idle tick. For a
                // thread that has ended, the ticks therefore start to fall only once it has been
                // raised.
                count_idle = false;
            } else if (raised && (entered || busy)) {
                // In the engine two rounds running: back to normal.
                if (flags & THR_flag_in_engine) {
                    set_level(record, plat::ThreadLevel::normal);
                    stored &= static_cast<uint8_t>(~THR_flag_raised);
                } else {
                    stored |= THR_flag_in_engine;
                }
                count_idle = false;
            }
            // Comes after set_level on purpose: if that throws, the old flags with their round
            // mark stay, and the next round tries the change again if it observes the same.
            record->flags.store(stored, std::memory_order_relaxed);
        }
        if (count_idle && !record->busy.load(std::memory_order_relaxed)) {
            const uint16_t ticks = record->idle_ticks.load(std::memory_order_relaxed);
            if (ticks > 0)
                record->idle_ticks.store(static_cast<uint16_t>(ticks - 1), std::memory_order_relaxed);
            else
                candidate = true;
        }
    }

    // A collection every DeadThreadsCollection + 1 rounds; every round once
    // thread support is shutting down.
    if (!scheduler.shutting_down.load()) {
        // With a setting of 2, two rounds count down to 1 and 0 and return here, and the third
        // collects. A candidate passed over meanwhile is not lost: its ticks stay at 0 while it is
        // idle, so a later round finds it again.
        if (state.countdown > 0) {
            --state.countdown;
            return;
        }
        state.countdown = THR_dead_threads_collection();
    }
    if (candidate)
        collect(scheduler);
}

// Keeps exceptions from leaving the thread's body. A throw ends the round early, so records
// further down the list wait for the next one. The round is counted either way.
void logged_round(RoundState& state) {
    try {
        priority_round(state);
    } catch (const std::exception& error) {
        vtd__write_log("Priority thread error: %s", error.what());
    } catch (...) {
        vtd__write_log("Priority thread error: %s", "unknown exception");
    }
    // Release pairs with the acquire in THR_priority_rounds: a caller that sees the new count also
    // sees what the round wrote.
    rounds_done.fetch_add(1, std::memory_order_release);
}

// Both lists count: a registered record that has not been attached yet keeps the priority thread
// running too.
bool lists_empty(ThreadPriorityScheduler& scheduler) {
    std::lock_guard<plat::SpinLock> guard(scheduler.lists_lock);
    return !scheduler.active.load(std::memory_order_relaxed) && !scheduler.registered;
}

}  // namespace

int32_t THR_priority_switch_delay() {
    if (settings_overridden.load(std::memory_order_acquire))
        return override_delay.load(std::memory_order_relaxed);
    // The lower bound keeps the thread from looping without a pause and makes its cast to unsigned
    // sound.
    return std::max(CONF_read_priority_switch_delay(), int32_t{1});
}

int32_t THR_dead_threads_collection() {
    if (settings_overridden.load(std::memory_order_acquire))
        return override_dead_threads.load(std::memory_order_relaxed);
    return std::max(CONF_read_dead_threads_collection(), int32_t{1});
}

int32_t THR_priority_boost() {
    if (settings_overridden.load(std::memory_order_acquire))
        return override_boost.load(std::memory_order_relaxed);
    return std::clamp(CONF_read_priority_boost(), int32_t{1}, int32_t{1000});
}

// Idle ticks are 16 bits wide: without the cap a setting of 70000 would wrap to 4464.
uint16_t THR_idle_ticks_reload() { return static_cast<uint16_t>(std::min(THR_dead_threads_collection(), int32_t{65535})); }

void THR_priority_thread() {
    RoundState& state = round_state();
    ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
    {
        std::lock_guard<std::mutex> guard(state.round_mutex);
        if (state.countdown < 0)
            state.countdown = THR_dead_threads_collection();
    }
    for (;;) {
        // Sleeps before taking round_mutex, so that rounds run by hand and the hold hook are not
        // blocked for the whole delay.
        plat::sleep_ms(static_cast<uint32_t>(THR_priority_switch_delay()));
        std::unique_lock<std::mutex> guard(state.round_mutex);
        // The wait gives up round_mutex while held is true, which lets rounds run by hand go on.
        state.released.wait(guard, [&] { return !state.held; });
        logged_round(state);
        // Checked after the round, so the thread ends right after the collection that empties the
        // active list, without another sleep.
        if (scheduler.shutting_down.load() && lists_empty(scheduler))
            return;
    }
}

void THR_set_priority_settings_for_tests(int32_t delay_ms, int32_t dead_threads, int32_t boost) {
    override_delay.store(std::max(delay_ms, int32_t{1}), std::memory_order_relaxed);
    override_dead_threads.store(std::max(dead_threads, int32_t{1}), std::memory_order_relaxed);
    override_boost.store(std::clamp(boost, int32_t{1}, int32_t{1000}), std::memory_order_relaxed);
    // Stored last with release: a getter that sees the flag set also sees the three values.
    settings_overridden.store(true, std::memory_order_release);
}

uint64_t THR_priority_rounds() { return rounds_done.load(std::memory_order_acquire); }

void THR_hold_priority_thread_for_tests(bool hold) {
    RoundState& state = round_state();
    // Taking the mutex waits out a round in progress, so once a hold returns, the priority thread
    // is not inside a round.
    std::lock_guard<std::mutex> guard(state.round_mutex);
    state.held = hold;
    if (hold)
        state.countdown = THR_dead_threads_collection();
    else
        state.released.notify_all();
}

// Does not look at held, so it works during a hold; round_mutex keeps it apart from the thread's
// own rounds.
void THR_run_priority_round_for_tests() {
    RoundState& state = round_state();
    std::lock_guard<std::mutex> guard(state.round_mutex);
    logged_round(state);
}

bool THR_priority_record_info(uint32_t thread_id, ThreadPriorityInfo* info) {
    ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
    // Records are unlinked and released under this lock, so the one found cannot go away while it
    // is copied. Its thread may still change the fields between the loads, so they need not all
    // belong to the same moment.
    std::lock_guard<plat::SpinLock> guard(scheduler.lists_lock);
    for (ThreadPriorityRecord* record = scheduler.active.load(std::memory_order_relaxed); record;
         record = record->next) {
        if (plat::thread_id(record->handle) == thread_id) {
            info->idle_ticks = record->idle_ticks.load(std::memory_order_relaxed);
            info->busy = record->busy.load(std::memory_order_relaxed);
            info->left = record->left.load(std::memory_order_relaxed);
            info->entered = record->entered.load(std::memory_order_relaxed);
            info->flags = record->flags.load(std::memory_order_relaxed);
            return true;
        }
    }
    // The caller's info is left untouched in this case.
    return false;
}

}  // namespace Kolvane
