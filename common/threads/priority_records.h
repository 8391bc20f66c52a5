// priority_records.h: the shared state of the ThreadPriorityScheduler: each
// thread's ThreadPriorityRecord with its flag bits, and the registered and
// active lists that thread support fills and the priority thread walks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace Kolvane {

// Flag bits of a ThreadPriorityRecord.
inline constexpr uint8_t THR_flag_managed = 1;      // managed by the priority thread
inline constexpr uint8_t THR_flag_not_entered = 2;  // round mark: did not enter last round
inline constexpr uint8_t THR_flag_in_engine = 4;    // round mark: was in the engine last round
inline constexpr uint8_t THR_flag_raised = 8;       // raised to the highest level

// One per thread known to thread support, from the default pool.  The byte
// fields are written by their own thread and by the priority thread without a
// lock; a lost update only shifts a decision of the priority thread by a round.
struct ThreadPriorityRecord {
    ThreadPriorityRecord* next = nullptr;  // registered or active list
    // While registered: the thread id.  Once attached: the current ThreadContext.
    uintptr_t identity = 0;
    Kolvane::plat::ThreadHandle handle;   // our own duplicate, closed when dropped
    // The marks below are written by their thread at every entry into the
    // engine and every exit; a cache line's worth of padding on either side
    // keeps them off any line that holds another record (records come from
    // a pool, without cache-line alignment), which would otherwise move
    // between two threads' cores at each of their turns.
    char lead_padding[64] = {};
    std::atomic<uint16_t> idle_ticks{0};  // rounds left before the end is checked
    std::atomic<uint8_t> busy{0};         // inside the engine scheduler
    std::atomic<uint8_t> left{0};         // left the engine
    std::atomic<uint8_t> entered{0};      // entered the engine; cleared every round
    std::atomic<uint8_t> flags{0};        // THR_flag_*
    char tail_padding[64] = {};
};

// The process-wide state of thread support.  The registered list is changed
// and read under lists_lock only.  The active list is pushed at its head
// under lists_lock; the priority thread walks it without the lock and is the
// only one that removes records (under the lock).
struct ThreadPriorityScheduler {
    std::atomic<ThreadPriorityRecord*> active{nullptr};
    ThreadPriorityRecord* registered = nullptr;
    Kolvane::plat::SpinLock lists_lock{4000};
    std::atomic<bool> started{false};        // THR_init_threading has registered the first thread
    std::atomic<bool> shutting_down{false};  // set by the exit cleanup
};

ThreadPriorityScheduler& THR_priority_scheduler();

// Drops a record that is off both lists: closes its handle and frees it.
void THR_release_record(ThreadPriorityRecord* record);

}  // namespace Kolvane
