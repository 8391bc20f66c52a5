// thread_support.cpp: thread start, registration and attachment of
// ThreadPriorityRecords, context records, critical sections and the
// reentrant lock (see thread_support.h).
#include "common/threads/thread_support.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "common/threads/priority_thread.h"
#include "platform/fault.h"
#include "qvapi.h"

namespace Kolvane {


// The thread's own record, once attached.
constinit thread_local ThreadPriorityRecord* thread_support_detail::own_record = nullptr;

namespace {

using thread_support_detail::own_record;

// Registrations so far, and the count at which this thread last found no
// record of its own: until another registration it need not look again.
std::atomic<uint64_t> registrations{0};
thread_local uint64_t missed_at = UINT64_MAX;

// The free per-thread slot and whether any thread has set it yet.
std::atomic<bool> value_slot_allocated{false};
thread_local void* value_slot = nullptr;

plat::SpinLock& module_section() {
    static plat::SpinLock* const section = new plat::SpinLock(0);  // lives for the process
    return *section;
}

void threading_cleanup(void*) {
    ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
    if (scheduler.started.load())
        scheduler.shutting_down.store(true);
}

ThreadPriorityRecord* attach(ThreadPriorityScheduler& scheduler) {
    const uint32_t me = plat::current_thread_id();
    const plat::ThreadHandle self = plat::current_thread();
    std::lock_guard<plat::SpinLock> guard(scheduler.lists_lock);
    for (ThreadPriorityRecord** link = &scheduler.registered; *link; link = &(*link)->next) {
        ThreadPriorityRecord* record = *link;
        // Ids of ended threads are reused, so the handle must match too.
        if (record->identity == me && plat::same_thread(record->handle, self)) {
            *link = record->next;
            record->identity = 0;
            record->next = scheduler.active.load(std::memory_order_relaxed);
            scheduler.active.store(record, std::memory_order_release);
            own_record = record;
            return record;
        }
    }
    return nullptr;
}

}  // namespace

plat::ThreadLevel THR_level_of_code(int priority_code) {
    switch (priority_code) {
    case 1: return plat::ThreadLevel::highest;
    case 2: return plat::ThreadLevel::above_normal;
    case 3: return plat::ThreadLevel::normal;
    case 4: return plat::ThreadLevel::below_normal;
    case 6: return plat::ThreadLevel::time_critical;
    default: return plat::ThreadLevel::lowest;
    }
}

int THR_spawn(ThreadRoutine routine, void* argument, int priority_code, int flags, plat::ThreadHandle* handle) {
    const bool managed = priority_code == 3;
    const plat::ThreadLevel level = managed ? plat::ThreadLevel::highest : THR_level_of_code(priority_code);
    plat::OsError error;
    plat::ThreadHandle thread = plat::start_thread(
        [routine, argument] {
            // A stack overflow on this thread can then still be reported.
            plat::prepare_thread_for_faults();
            return static_cast<uint32_t>(routine(argument));
        },
        level, true, &error);
    if (!thread)
        return error.sys;
    THR_register_thread(thread, plat::thread_id(thread),
                        managed ? static_cast<uint8_t>(THR_flag_managed | THR_flag_raised) : uint8_t{0});
    if (!(flags & THR_spawn_suspended))
        plat::resume_thread(thread);
    if (handle)
        *handle = std::move(thread);
    return 0;
}

void THR_init_threading() {
    static std::once_flag once;
    std::call_once(once, [] {
        vtd__add_cleanup(threading_cleanup, nullptr);
        ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
        THR_register_thread(plat::current_thread(), plat::current_thread_id(), 0);
        scheduler.started.store(true);
        plat::OsError error;
        plat::ThreadHandle thread = plat::start_thread(
            [] {
                THR_priority_thread();
                return 0u;
            },
            plat::ThreadLevel::time_critical, false, &error);
        if (!thread)
            STATUS_throw_system_call_failed();
    });
}

void THR_register_thread(const plat::ThreadHandle& thread, uint32_t thread_id, uint8_t flags) {
    void* block = MEM_default_pool()->allocate(sizeof(ThreadPriorityRecord), kBlockTypeUntyped);
    auto* record = new (block) ThreadPriorityRecord;
    record->identity = thread_id;
    record->handle = thread;
    record->idle_ticks.store(THR_idle_ticks_reload(), std::memory_order_relaxed);
    record->flags.store(flags, std::memory_order_relaxed);
    ThreadPriorityScheduler& scheduler = THR_priority_scheduler();
    std::lock_guard<plat::SpinLock> guard(scheduler.lists_lock);
    record->next = scheduler.registered;
    scheduler.registered = record;
    registrations.fetch_add(1, std::memory_order_release);
}

ThreadPriorityRecord* THR_find_scheduler_record_listed() {
    if (own_record)
        return own_record;
    // A thread's own registration happens before it runs (THR_spawn) or in
    // the thread itself (THR_init_threading), so a miss stays valid until
    // the count changes.
    const uint64_t seen = registrations.load(std::memory_order_acquire);
    if (seen == missed_at)
        return nullptr;
    ThreadPriorityRecord* record = attach(THR_priority_scheduler());
    if (!record)
        missed_at = seen;
    return record;
}

ThreadPriorityRecord* THR_scheduler_record() {
    if (ThreadPriorityRecord* record = THR_find_scheduler_record())
        return record;
    STATUS_throw_fatal("Unknown thread tried to attach to ThreadPriorityScheduler");
}

namespace {

// The calling thread's record for the marks of the engine scheduler: before
// thread support has started, a thread without one is simply not marked.
ThreadPriorityRecord* marked_record() {
    if (THR_priority_scheduler().started.load(std::memory_order_relaxed))
        return THR_scheduler_record();
    return THR_find_scheduler_record();
}

}  // namespace

void THR_mark_busy() {
    if (ThreadPriorityRecord* record = marked_record()) {
        record->busy.store(1, std::memory_order_relaxed);
        record->entered.store(1, std::memory_order_relaxed);
    }
}

void THR_mark_idle() {
    if (ThreadPriorityRecord* record = marked_record()) {
        record->idle_ticks.store(THR_idle_ticks_reload(), std::memory_order_relaxed);
        record->busy.store(0, std::memory_order_relaxed);
        record->left.store(1, std::memory_order_relaxed);
    }
}

bool THR_is_boosted() {
    ThreadPriorityRecord* record = THR_find_scheduler_record();
    return record && (record->flags.load(std::memory_order_relaxed) & THR_flag_raised) != 0;
}

ThreadContext* THR_current_context() { return reinterpret_cast<ThreadContext*>(THR_scheduler_record()->identity); }

void THR_set_current_context(ThreadContext* context) {
    THR_scheduler_record()->identity = reinterpret_cast<uintptr_t>(context);
}

void THR_push_context(ThreadContext* context) {
    THR_init_threading();
    ThreadPriorityRecord* record = THR_scheduler_record();
    context->prior = reinterpret_cast<ThreadContext*>(record->identity);
    record->identity = reinterpret_cast<uintptr_t>(context);
}

ThreadContext* THR_pop_context() {
    ThreadPriorityRecord* record = THR_scheduler_record();
    auto* current = reinterpret_cast<ThreadContext*>(record->identity);
    if (!current)
        return nullptr;
    record->identity = reinterpret_cast<uintptr_t>(current->prior);
    return current->prior;
}

void THR_set_thread_value(void* value) {
    value_slot_allocated.store(true, std::memory_order_relaxed);
    value_slot = value;
}

void THR_get_thread_value(void** value) {
    if (value_slot_allocated.load(std::memory_order_relaxed))
        *value = value_slot;
}

int THR_critsec_init(CriticalSection* section) {
    section->lock.set_spin_count(0);
    return 0;
}

int THR_critsec_init_spin(CriticalSection* section) {
    section->lock.set_spin_count(4000);
    return 0;
}

int THR_critsec_enter(CriticalSection* section) {
    section->lock.lock();
    return 0;
}

int THR_critsec_leave(CriticalSection* section) {
    section->lock.unlock();
    return 0;
}

int THR_critsec_delete(CriticalSection*) { return 0; }

int THR_critsec_init_array(CriticalSection* first, int count) {
    for (int i = 0; i < count; ++i)
        THR_critsec_init(first + i);
    return 0;
}

int THR_critsec_delete_array(CriticalSection* first, int count) {
    for (int i = 0; i < count; ++i)
        THR_critsec_delete(first + i);
    return 0;
}

int THR_global_critsec_enter() {
    module_section().lock();
    return 0;
}

int THR_global_critsec_leave() {
    module_section().unlock();
    return 0;
}

void THR_reentrant_init(ReentrantLock* lock) {
    THR_critsec_init(&lock->section);
    lock->owner.store(0);
    lock->depth = 0;
}

void THR_reentrant_lock(ReentrantLock* lock) {
    const uint32_t me = plat::current_thread_id();
    // Only the owner can find its own id here, so a relaxed look is enough.
    if (lock->owner.load(std::memory_order_relaxed) == me) {
        ++lock->depth;
        return;
    }
    THR_critsec_enter(&lock->section);
    lock->owner.store(me, std::memory_order_relaxed);
    lock->depth = 1;
}

int THR_reentrant_try_lock(ReentrantLock* lock) {
    const uint32_t me = plat::current_thread_id();
    if (lock->owner.load(std::memory_order_relaxed) == me) {
        ++lock->depth;
        return 0;
    }
    if (!lock->section.lock.try_lock())
        return 1;
    lock->owner.store(me, std::memory_order_relaxed);
    lock->depth = 1;
    return 0;
}

int THR_reentrant_unlock(ReentrantLock* lock) {
    if (lock->owner.load(std::memory_order_relaxed) != plat::current_thread_id())
        return 1;
    if (--lock->depth == 0) {
        lock->owner.store(0, std::memory_order_relaxed);
        THR_critsec_leave(&lock->section);
    }
    return 0;
}

void THR_sleep_ms(uint32_t milliseconds) { plat::sleep_ms(milliseconds); }

void THR_yield_slice() { plat::sleep_ms(1); }

int THR_no_action() { return 0; }

}  // namespace Kolvane
