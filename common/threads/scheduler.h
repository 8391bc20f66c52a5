// scheduler.h: the engine scheduler, the server's single big lock: one thread
// inside the engine at a time, handed on in arrival order through a ring of
// SchedulerBlocks; while one thread only has used it, no lock is taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/threads/sync_event.h"

// The protocol, in numbered invariants:
//  1. The ring is circular and doubly linked; the ring pointer is the head,
//     the holder of the engine; next links run towards later arrivals, so the
//     head's prior is the newest block.
//  2. Every change of the ring, the free list and the AST block is made under
//     the scheduler's lock, except the two single-thread shortcuts of the one
//     thread that has used the engine while the multi-threaded flag was clear.
//     A second thread sets that flag for good and waits until the first is
//     out of any shortcut before it takes the lock.
//  3. A thread waits only on its own block's event, with the lock left; it
//     takes the value to wait for (SYNC_event_reset) under the lock before it
//     tests its condition, so a hand-over between the test and the wait is
//     not lost.  While the engine's holders run, it watches the event's
//     count spinning (pauses only) for a bounded time (kSchedulerSpinDefaultNs,
//     or the thread's own bound, SCH_set_thread_spin; renewed a few times
//     while hand-overs go on meanwhile), so that a
//     hand-over to a thread already queued costs no wake-up; past the bound,
//     or at once on a host that has taken the processor from a spinner, it
//     sleeps on the event's count, marked sleeping first, and the hand-over
//     that signals it wakes it.  The lock itself spins briefly before its
//     takers sleep.  The ring is the queue of the engine's hand-over:
//     arrival order, each waiter on its own block's line (blocks are
//     cache-line aligned), a hand-over to a spinning waiter one store into
//     that line.
//  4. The holder runs when its block is the head, is not inactive and no AST
//     is running.  Hand-over (release, yield, an inactive head found by a
//     newcomer) moves the head to the first block after it that is not
//     inactive, the old head last, and signals that block.
//  5. The holder of the engine holds one level of AST inhibition, taken when
//     it leaves its stall and given back when it leaves or yields.
//  6. A release that hands the engine on may leave its block parked in the
//     ring instead of taking it out: a parked block is not in the ring for
//     hand-overs, holders or the ring's order.  The thread's next entry
//     takes it back as the newest block (where it lies already when the
//     thread re-enters in turn: nothing in the ring moves); a hand-over
//     that passes a parked block takes it out.  The head is never parked.
// Transitions:
//   (outside) --SCH_acquire_engine--> in ring, stalled --hand-over--> holder
//   holder --SCH_release_engine--> (outside), block to the free list
//   holder --SCH_yield_engine--> stalled in its place in the ring --> holder
//   holder --SCH_wait_inactive--> inactive in the ring --SCH_wake_inactive-->
//     stalled --hand-over--> holder

namespace Kolvane {

// How long a waiter spins before it sleeps, in nanoseconds.
inline constexpr int64_t kSchedulerSpinDefaultNs = 200000;

// Flags of a SchedulerBlock.
inline constexpr int16_t SCH_flag_inactive = 1;
inline constexpr int16_t SCH_flag_ast_disabled = 2;  // AST block only
inline constexpr int16_t SCH_flag_ast_running = 4;   // AST block only
inline constexpr int16_t SCH_flag_ast_pending = 8;   // AST block only

// One per thread in the ring or waiting; blocks are reused, never freed.
// Each has a cache line of its own: its owner spins on its event's count,
// which no other block's traffic may disturb.
struct alignas(64) SchedulerBlock {
    SchedulerBlock* next;    // towards later arrivals
    SchedulerBlock* prior;   // towards earlier arrivals
    SyncEvent event;         // the owner stalls on it
    std::atomic<uint32_t> thread_id;  // read without the lock by SCH_validate
    int16_t ast_inhibit_count;        // AST block only
    int16_t flags;                    // SCH_flag_*
    // Set by the hand-over that makes the block the head: a newcomer that
    // sees it holds the engine without reading the ring's line.
    std::atomic<bool> granted;
    // Left in the ring by its thread's release, for the thread's next entry
    // (under the lock; see invariant 6).
    bool parked;
    // 1 while the owner sleeps on the event's count (see invariant 3).
    std::atomic<uint32_t> sleeping;
    // When a signal found the owner asleep (0: none since it last woke).
    std::atomic<int64_t> woken_at_ns;
};

// 0 only asks; any other value sets the enabled flag and initialises the
// lock; a negative value also sets the multi-threaded flag and starts thread
// support.  -> the enabled flag.
bool SCH_enable_threads(int argument);

// Enters the engine: returns when the calling thread holds it.
void SCH_acquire_engine();

// Leaves the engine and hands it to the next ready thread.  A caller that
// does not hold it is reported by SCH_validate and nothing changes.
void SCH_release_engine();

// Gives the engine to the threads that were waiting when it was called and
// gets it back before any that come later.  -> true when another thread ran
// in between; false (at once) when none was waiting or the process is still
// single-threaded.
bool SCH_yield_engine();

// Gives the engine up while marked inactive; returns once woken
// (SCH_wake_inactive) and holding the engine again.  -> true when the caller
// had to wait.
bool SCH_wait_inactive();

// Clears a block's inactive mark and signals it.
void SCH_wake_inactive(SchedulerBlock* block);

// The holder's block, null when nobody holds the engine.
SchedulerBlock* SCH_engine_holder();

// Whether the calling thread holds the engine.
bool SCH_thread_holds_engine();

// Whether the caller holds the engine.  When the engine is not entered it
// logs "SCH_validate -- not entered", when another thread holds it "SCH_validate
// -- wrong thread"; with the environment variable QEL_PUNT set, either failure
// aborts the process.
bool SCH_validate();

// AST delivery control, for one AST thread that runs asynchronous routines
// inside the engine between the turns of other threads.  The server never
// creates the AST block, so there AST delivery stays off.
enum SchedulerAstControl : int {
    SCH_ast_create = 0,        // make the AST block (delivery disabled)
    SCH_ast_thread = 1,        // the caller is the AST thread
    SCH_ast_remove = 2,        // drop the AST block: delivery off again
    SCH_ast_check = 3,         // let a pending AST run now, the caller waiting for its end
    SCH_ast_disable = 4,
    SCH_ast_enable = 5,
    SCH_ast_begin = 6,         // AST thread: wait until delivery is enabled, then run
    SCH_ast_end = 7            // AST thread: done; waiters are signalled
};
void SCH_control_asts(int kind);

// Holds the engine for its lifetime.
class EngineEntryGuard {
public:
    EngineEntryGuard() { SCH_acquire_engine(); }
    ~EngineEntryGuard() { SCH_release_engine(); }
    EngineEntryGuard(const EngineEntryGuard&) = delete;
    EngineEntryGuard& operator=(const EngineEntryGuard&) = delete;
};

// Leaves the engine for its lifetime (around a blocking call) and enters it
// again on every way out.
class EngineLeaveGuard {
public:
    EngineLeaveGuard() { SCH_release_engine(); }
    ~EngineLeaveGuard() { SCH_acquire_engine(); }
    EngineLeaveGuard(const EngineLeaveGuard&) = delete;
    EngineLeaveGuard& operator=(const EngineLeaveGuard&) = delete;
};

// Sets the calling thread's own bound (nanoseconds) on the spin of its waits
// for the engine, in place of the common one (0: it sleeps at once;
// negative: the common bound again).  The lock's own short spin keeps its
// bound.  -> the thread's bound before (negative: none).
int64_t SCH_set_thread_spin(int64_t nanoseconds);

// Bounds the calling thread's spin for the engine for its lifetime (see
// SCH_set_thread_spin) and puts the bound before back at its end.
class EngineSpinBound {
public:
    explicit EngineSpinBound(int64_t nanoseconds) : before_(SCH_set_thread_spin(nanoseconds)) {}
    ~EngineSpinBound() { SCH_set_thread_spin(before_); }
    EngineSpinBound(const EngineSpinBound&) = delete;
    EngineSpinBound& operator=(const EngineSpinBound&) = delete;

private:
    int64_t before_;
};

// Holds the engine for its lifetime, entering it only when the calling
// thread does not hold it already (entries that the dispatcher calls inside
// the engine and in-process callers outside it alike).
class EngineHoldGuard {
public:
    EngineHoldGuard() : entered_(!SCH_thread_holds_engine()) {
        if (entered_)
            SCH_acquire_engine();
    }
    ~EngineHoldGuard() {
        if (entered_)
            SCH_release_engine();
    }
    EngineHoldGuard(const EngineHoldGuard&) = delete;
    EngineHoldGuard& operator=(const EngineHoldGuard&) = delete;

private:
    bool entered_;
};

// ---- test hooks ----

// Sets how long waiters spin before they sleep (0: they sleep at once;
// negative: the default).  -> the bound before.
int64_t SCH_set_spin_for_tests(int64_t nanoseconds);

// How often the scheduler's lock has been taken in this process.
uint64_t SCH_lock_acquisitions();

// What the hand-over has done in this process, for benchmarks and tests.
struct SchedulerCounts {
    uint64_t hand_overs;              // blocks made the head
    uint64_t hand_overs_to_sleeping;  // of those, blocks whose owner slept
    uint64_t sleeps;                  // waits that went to sleep
    uint64_t wakes;                   // sleeps ended by a signal that found them asleep
    uint64_t wake_latency_ns;         // from those signals to the sleepers running, summed
    uint64_t lost_processor;          // spins that found their thread had lost its processor
};
SchedulerCounts SCH_counts();

// Makes waiters take the host for crowded (they sleep at once) or not, as
// a spinner that lost its processor does.
void SCH_set_host_crowded_for_tests(bool crowded);

// The thread ids and flags of the ring, head first (taken under the lock);
// -> how many blocks the ring holds (only the first max are stored; flags
// may be null).
int SCH_ring_for_tests(uint32_t* ids, int16_t* flags, int max);

// The AST block's flags (under the lock); -1 when there is no AST block.
int SCH_ast_flags();

}  // namespace Kolvane
