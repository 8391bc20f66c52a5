// process_signals.cpp: process signal events and the cache of other
// processes' events, the queue of signal routines and the common dispatcher
// of C-library signals, and the one-time set-up with its exit routine.
#include "common/process/process_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "common/process/cleanups.h"
#include "common/config/host_process.h"
#include "common/memory/memory_pool.h"
#include "platform/fault.h"
#include "qvapi.h"

namespace Kolvane {


namespace {

// A previous handler of the C library's plain form, void (int), queued
// behind the dispatcher; only ever set together with SYNC_handler_c_library.
constexpr int16_t kHandlerPlain = 0x100;

// The most routines one delivery runs (the rest of a longer queue is not
// run): the dispatcher copies them out first, see dispatch().
constexpr int kDispatchLimit = 64;

struct CacheEntry {
    uint32_t process_id;
    int32_t number;
    plat::SyncObject* event;
    int32_t stamp;
};

struct SignalState {
    std::mutex queue_lock;                            // changes of the queue
    std::atomic<SignalHandlerRecord*> head{nullptr};  // newest first
    // Dispatchers copying the queue right now; records unlinked meanwhile
    // wait on the retired list until none is.
    std::atomic<int> walkers{0};
    std::vector<SignalHandlerRecord*> retired;
    std::atomic<uint32_t> process_id{0};
    std::atomic<int> inhibit{0};
    bool initialised = false;
    std::mutex init_lock;

    std::mutex cache_lock;
    CacheEntry cache[SYNC_signal_cache_size] = {};
    int cache_count = 0;
    int32_t stamp = 0;
};

// Never destroyed: signals and the exit routine may come after static
// objects are torn down.
SignalState& state() {
    static SignalState* instance = new SignalState;
    return *instance;
}

bool is_fault_signal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

void free_retired(SignalState& s) {
    // Under queue_lock.  A dispatcher that starts now reads the head after
    // its count went up, so it cannot reach an unlinked record.  The unlink
    // stores, this load, and the dispatcher's count and reads are all
    // sequentially consistent: in their one total order either this load
    // sees the dispatcher's count, or the dispatcher reads the queue after
    // the unlink.  No fence is needed besides.
    if (s.walkers.load() != 0)
        return;
    for (SignalHandlerRecord* record : s.retired)
        BlockPool::release(record);
    s.retired.clear();
}

// Under queue_lock.  The record stays whole (its link too) until freed.
void retire(SignalState& s, SignalHandlerRecord* record) {
    try {
        s.retired.push_back(record);
    } catch (const std::bad_alloc&) {
        // Kept for good rather than freed under a dispatcher's feet.
    }
}

std::atomic_ref<SignalHandlerRecord*> link_of(SignalHandlerRecord* record) {
    return std::atomic_ref<SignalHandlerRecord*>(record->next);
}

SignalHandlerRecord* queue_locked(SignalState& s, int signal, SignalRoutine routine, void* argument, int16_t flags) {
    SignalHandlerRecord* record;
    try {
        record = static_cast<SignalHandlerRecord*>(MEM_default_pool()->allocate(sizeof(SignalHandlerRecord), 0));
    } catch (const std::bad_alloc&) {
        vtd__write_log("que_signal: out of memory");
        return nullptr;
    }
    record->signal = signal;
    record->routine = routine;
    record->argument = argument;
    record->flags = flags;
    record->next = s.head.load();
    s.head.store(record);  // the record is whole before it is reachable
    return record;
}

bool has_routine(SignalState& s, int signal) {
    for (SignalHandlerRecord* r = s.head.load(); r; r = link_of(r).load()) {
        if (r->signal == signal)
            return true;
    }
    return false;
}

void common_dispatcher(int signal, siginfo_t* information, void* context);

bool is_our_dispatcher(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == common_dispatcher;
}

void common_dispatcher(int signal, siginfo_t* information, void* context) {
    SYNC_dispatch_signal(signal, information, context);
    // A fault from the kernel comes back as soon as the handler returns:
    // hand it to the fault handler, which reports it (or returns to its
    // guard), or let the host's default end the process.
    if (is_fault_signal(signal) && information && information->si_code > 0) {
        if (plat::fault_handlers_installed()) {
            plat::handle_fault_signal(signal, information, context);
        } else {
            struct sigaction fallback{};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            ::sigaction(signal, &fallback, nullptr);
        }
    }
}

int fpe_routine(void*) { return 0; }

void exit_routine(void*) {
    SignalState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.queue_lock);
        SignalHandlerRecord* record = s.head.exchange(nullptr);
        while (record) {
            SignalHandlerRecord* next = link_of(record).load();
            retire(s, record);
            record = next;
        }
        free_retired(s);
    }
    s.inhibit.store(0);
    SYNC_clear_signal_cache();
    std::lock_guard<std::mutex> guard(s.init_lock);
    s.initialised = false;
}

// Installs SYNC_init_signals as the cleanup list's first-use hook before
// main runs, so the first vtd__add_cleanup of the process sets signals up.
const bool hook_installed = [] {
    CLEANUP_set_first_use_hook(SYNC_init_signals);
    return true;
}();

}  // namespace

plat::SyncObject* SYNC_process_signal_event(bool create, bool manual_reset, uint32_t process_id, int number) {
    (void)hook_installed;
    if (number == 0)
        return plat::create_event(nullptr, manual_reset, false, nullptr, nullptr);
    char name[96];
    std::snprintf(name, sizeof name, SYNC_process_signal_format, process_id, number);
    if (create)
        return plat::create_event(name, manual_reset, false, nullptr, nullptr);
    return plat::open_event(name, nullptr);
}

int SYNC_post_process_signal(uint32_t process_id, int number, plat::SyncObject* own_event) {
    if (process_id == static_cast<uint32_t>(::getpid()))
        return own_event && plat::set_event(own_event, nullptr) ? 0 : -1;

    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.cache_lock);
    for (int i = 0; i < s.cache_count; ++i) {
        CacheEntry& entry = s.cache[i];
        if (entry.process_id == process_id && entry.number == number) {
            entry.stamp = ++s.stamp;
            return plat::set_event(entry.event, nullptr) ? 0 : -1;
        }
    }
    plat::SyncObject* event = SYNC_process_signal_event(false, false, process_id, number);
    if (!event)
        return -1;
    CacheEntry* slot;
    if (s.cache_count == SYNC_signal_cache_size) {
        slot = &s.cache[0];
        for (int i = 1; i < s.cache_count; ++i) {
            if (s.cache[i].stamp < slot->stamp)
                slot = &s.cache[i];
        }
        plat::close_object(slot->event);
    } else {
        slot = &s.cache[s.cache_count++];
    }
    *slot = CacheEntry{process_id, number, event, ++s.stamp};
    return plat::set_event(event, nullptr) ? 0 : -1;
}

SignalHandlerRecord* que_signal(int signal, SignalRoutine routine, void* argument, int16_t flags) {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.queue_lock);
    return queue_locked(s, signal, routine, argument, flags);
}

int SYNC_register_signal_handler(int signal, SignalRoutine routine, void* argument, int16_t flags) {
    if (signal <= 0 || !routine)
        return -1;
    if (signal > SYNC_max_c_signal)
        return que_signal(signal, routine, argument, flags) ? 0 : -1;
    if (signal == SIGKILL || signal == SIGSTOP)
        return -1;
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.queue_lock);
    if (!has_routine(s, signal)) {
        struct sigaction action{};
        struct sigaction previous{};
        action.sa_sigaction = common_dispatcher;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, &previous) != 0)
            return -1;
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction && !is_our_dispatcher(previous))
                queue_locked(s, signal, SYNC_function_cast<SignalRoutine>(previous.sa_sigaction), nullptr,
                             SYNC_handler_c_library);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            queue_locked(s, signal, SYNC_function_cast<SignalRoutine>(previous.sa_handler), nullptr,
                         SYNC_handler_c_library | kHandlerPlain);
        }
    }
    return queue_locked(s, signal, routine, argument, flags) ? 0 : -1;
}

int SYNC_register_signal_handler(int signal, SignalRoutine routine, void* argument) {
    return SYNC_register_signal_handler(signal, routine, argument, 0);
}

void SYNC_cancel_signal_handler(int signal, SignalRoutine routine, void* argument) {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.queue_lock);
    // Unlinked in place, one link store at a time, so that a dispatcher
    // copying the queue meanwhile always follows whole records; removed
    // records keep their links until no dispatcher is copying.
    SignalHandlerRecord* prior = nullptr;
    SignalHandlerRecord* record = s.head.load();
    while (record) {
        SignalHandlerRecord* next = link_of(record).load();
        if (record->signal == signal && (!routine || (record->routine == routine && record->argument == argument))) {
            if (prior)
                link_of(prior).store(next);
            else
                s.head.store(next);
            retire(s, record);
        } else {
            prior = record;
        }
        record = next;
    }
    free_retired(s);
}

void SYNC_inhibit_signals() { state().inhibit.fetch_add(1); }

void SYNC_enable_signals() {
    std::atomic<int>& inhibit = state().inhibit;
    int value = inhibit.load();
    while (value > 0 && !inhibit.compare_exchange_weak(value, value - 1)) {
    }
}

void SYNC_dispatch_signal(int signal, siginfo_t* information, void* context) {
    SignalState& s = state();
    if (signal == 0 || !s.head.load())
        return;
    if (s.inhibit.load() > 0)
        return;
    // Copy the routines out while counted as a walker (nothing unlinked
    // meanwhile is freed), then run them uncounted: a routine may jump away
    // (a fault guard) and never come back.
    SignalHandlerRecord run[kDispatchLimit];
    int count = 0;
    s.walkers.fetch_add(1);
    for (SignalHandlerRecord* r = s.head.load(); r && count < kDispatchLimit; r = link_of(r).load()) {
        if (r->signal == signal)
            run[count++] = *r;
    }
    s.walkers.fetch_sub(1);
    for (int i = 0; i < count; ++i) {
        const SignalHandlerRecord& r = run[i];
        if (r.flags & SYNC_handler_c_library) {
            if (r.flags & kHandlerPlain)
                SYNC_function_cast<void (*)(int)>(r.routine)(signal);
            else
                SYNC_function_cast<SignalCHandler>(r.routine)(signal, information, context);
            continue;
        }
        const int handled = r.routine(r.argument);
        if ((r.flags & SYNC_handler_stop) && handled == 1)
            break;
    }
}

void SYNC_init_signals() {
    SignalState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.init_lock);
        if (s.initialised)
            return;
        s.initialised = true;
    }
    vtd__add_cleanup(exit_routine, nullptr);
    s.process_id.store(static_cast<uint32_t>(::getpid()));
    SYNC_register_signal_handler(SYNC_signal_fpe, fpe_routine, nullptr, SYNC_handler_stop);
    HOST_shared_security();
}

void SYNC_rearm_fpe_handler() {
    SYNC_cancel_signal_handler(SYNC_signal_fpe, fpe_routine, nullptr);
    SYNC_register_signal_handler(SYNC_signal_fpe, fpe_routine, nullptr, SYNC_handler_stop);
}

void SYNC_cancel_fpe_handler() { SYNC_cancel_signal_handler(SYNC_signal_fpe, fpe_routine, nullptr); }

int SYNC_signal_cache_for_tests(SignalCacheEntry* entries, int max) {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.cache_lock);
    for (int i = 0; i < s.cache_count && i < max; ++i)
        entries[i] = SignalCacheEntry{s.cache[i].process_id, s.cache[i].number, s.cache[i].stamp};
    return s.cache_count;
}

void SYNC_clear_signal_cache() {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.cache_lock);
    for (int i = 0; i < s.cache_count; ++i)
        plat::close_object(s.cache[i].event);
    s.cache_count = 0;
    s.stamp = 0;
}

int SYNC_signal_inhibit_count() { return state().inhibit.load(); }

}  // namespace Kolvane
