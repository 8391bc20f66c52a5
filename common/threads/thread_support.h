// thread_support.h: the server's threads: the one starter with priority
// codes, the registration of each thread's ThreadPriorityRecord with the
// marks the engine scheduler sets on it, the stack of context records,
// critical sections, the reentrant lock, sleeps and a free per-thread slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/threads/priority_records.h"
#include "platform/thread.h"

namespace Kolvane {

// The head of every context record.  Each layer appends its own fields after
// it and pushes the record on entry (usually a local of its entry routine).
struct ThreadContext {
    ThreadContext* prior = nullptr;  // current before this one was pushed
    int32_t kind = 0;                // THREAD_CONTEXT_KIND
};

// What follows the head of a context record.
enum THREAD_CONTEXT_KIND : int32_t {
    THREAD_CONTEXT_BACKUP = 1,       // the backup and restore tool
    THREAD_CONTEXT_SQL = 2,          // the SQL layer
    THREAD_CONTEXT_ENGINE = 3,       // the engine
    THREAD_CONTEXT_REMOTE = 4,       // the remote interface and packet handling
    THREAD_CONTEXT_STATISTICS = 5,   // the statistics tool
    THREAD_CONTEXT_MAINTENANCE = 7,  // the maintenance tool
    THREAD_CONTEXT_USERS = 8         // the user administration tool
};

// A thread's routine; its result is the thread's exit code.
using ThreadRoutine = int (*)(void* argument);

// THR_spawn flag: leave the thread suspended (Kolvane::plat::resume_thread
// on the handle starts it).
inline constexpr int THR_spawn_suspended = 4;

// The level of a priority code: 1 highest, 2 above normal, 3 normal (but see
// THR_spawn), 4 below normal, 6 time critical, any other lowest.
Kolvane::plat::ThreadLevel THR_level_of_code(int priority_code);

// Starts routine(argument) as a registered thread.  A code-3 thread is
// managed by the priority thread and starts raised (level highest, flags
// managed | raised); other codes register with flags 0.  The thread begins
// only once registered.  With handle the caller receives a handle to keep or
// reset; without, none is kept here beyond the record's own.  -> 0, or the
// host's error number when the thread could not be created (nothing is
// registered then).
int THR_spawn(ThreadRoutine routine, void* argument, int priority_code, int flags,
              Kolvane::plat::ThreadHandle* handle);

// One-time start of thread support: registers the exit cleanup, registers
// the calling thread, and starts the priority thread at time-critical level
// (its start failing throws Kolvane::system_call_failed).  Later calls do
// nothing.
void THR_init_threading();

// Makes a record for a thread (idle ticks from DeadThreadsCollection, the
// flags given) holding a duplicate of the handle and puts it on the
// registered list.
void THR_register_thread(const Kolvane::plat::ThreadHandle& thread, uint32_t thread_id, uint8_t flags);

// The calling thread's record.  At the first call of a thread its record
// moves from the registered list to the active list, with a null context.
// A thread that was never registered: Kolvane::fatal_exception "Unknown
// thread tried to attach to ThreadPriorityScheduler".
ThreadPriorityRecord* THR_scheduler_record();

// The same, but null for a thread that was never registered.  A thread
// whose record is attached finds it in its own slot without a call; the
// look-up on the lists is THR_find_scheduler_record_listed.
namespace thread_support_detail {
extern constinit thread_local ThreadPriorityRecord* own_record;
}
ThreadPriorityRecord* THR_find_scheduler_record_listed();
inline ThreadPriorityRecord* THR_find_scheduler_record() {
    if (ThreadPriorityRecord* record = thread_support_detail::own_record)
        return record;
    return THR_find_scheduler_record_listed();
}

// Called by the engine scheduler when the calling thread queues for the
// engine (busy 1, entered 1) and when it leaves (idle ticks reloaded, busy 0,
// left 1).  Before thread support has started they do nothing for a thread
// that has no record; after it, an unknown thread gets the fatal exception of
// THR_scheduler_record.
void THR_mark_busy();
void THR_mark_idle();

// Whether the calling thread is raised by the priority thread (its engine
// quantum is then THR_priority_boost() times the normal one).  False for a
// thread without a record.
bool THR_is_boosted();

// The calling thread's current context record (null at the bottom).
ThreadContext* THR_current_context();
void THR_set_current_context(ThreadContext* context);

// Pushes a caller-owned context: its prior becomes the current one and it
// becomes current.  Starts thread support on first use.
void THR_push_context(ThreadContext* context);

// Makes the prior of the current context current and returns it (null, and
// nothing changes, when there is no current context).
ThreadContext* THR_pop_context();

// Pushes a context for the guard's lifetime: it is popped on every way out
// of the scope, exceptions included.
class ThreadContextGuard {
public:
    explicit ThreadContextGuard(ThreadContext* context) { THR_push_context(context); }
    ~ThreadContextGuard() { THR_pop_context(); }
    ThreadContextGuard(const ThreadContextGuard&) = delete;
    ThreadContextGuard& operator=(const ThreadContextGuard&) = delete;
};

// A per-thread pointer for callers' own use.  A get before the process's
// first set leaves *value untouched; after it, a thread that never set the
// slot reads null.
void THR_set_thread_value(void* value);
void THR_get_thread_value(void** value);

// Critical sections (not recursive).  The spin count is a hint; deleting a
// section only ends its use.  Each routine returns 0.
struct CriticalSection {
    Kolvane::plat::SpinLock lock{0};
};

int THR_critsec_init(CriticalSection* section);
int THR_critsec_init_spin(CriticalSection* section);  // spin count 4000
int THR_critsec_enter(CriticalSection* section);
int THR_critsec_leave(CriticalSection* section);
int THR_critsec_delete(CriticalSection* section);
int THR_critsec_init_array(CriticalSection* first, int count);
int THR_critsec_delete_array(CriticalSection* first, int count);
// The thread module's own section.
int THR_global_critsec_enter();
int THR_global_critsec_leave();

// A lock its owner may take again: the owner only counts the depth up.
struct ReentrantLock {
    CriticalSection section;
    std::atomic<uint32_t> owner{0};  // thread id, 0 when free
    int32_t depth = 0;
};

void THR_reentrant_init(ReentrantLock* lock);
void THR_reentrant_lock(ReentrantLock* lock);
// Takes the lock only when it is free or the caller owns it -> 0 taken (the
// depth counted up), 1 held by another thread (nothing changes).
int THR_reentrant_try_lock(ReentrantLock* lock);
// -> 1 when the caller is not the owner (nothing changes), else 0; the
// owner's last unlock frees the lock.
int THR_reentrant_unlock(ReentrantLock* lock);

void THR_sleep_ms(uint32_t milliseconds);
void THR_yield_slice();  // a 1-millisecond sleep
int THR_no_action();     // -> 0

}  // namespace Kolvane
