// thread.cpp: threads of the host (see thread.h).  Threads are detached
// pthreads; each has a shared state that carries its id, level, start gate
// and end, so that handles can wait for the end without joining.
#include "platform/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>

#include "platform/platform_dir.h"

namespace Kolvane::plat {

class ThreadState {
public:
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t tid = 0;
    bool published = false;   // tid is known
    bool gate_open = false;   // the body may begin
    bool suspended = false;   // waiting at the gate until resume
    bool finished = false;
    bool adopted = false;     // not started by this layer
    uint32_t exit_code = kThreadStillActive;
    ThreadLevel level = ThreadLevel::normal;
    bool refused = false;
    ThreadBody body;
};

namespace {

std::atomic<uint64_t> refusals{0};

// The calling thread's own state; an adopted thread's end is noticed when
// this is destroyed with the thread's other thread-local objects.  The main
// thread's are destroyed when exit begins, while exit handlers may still use
// what its end would let others drop, so the main thread ends with the process.
struct SelfHolder {
    ThreadHandle state;
    ~SelfHolder() {
        if (state && state->adopted && state->tid != static_cast<uint32_t>(::getpid())) {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->finished = true;
            state->exit_code = 0;
            state->changed.notify_all();
        }
    }
};

thread_local SelfHolder self;

int process_nice() {
    static const int base = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        return (value == -1 && errno != 0) ? 0 : value;
    }();
    return base;
}

// Applies a level to a running thread; the state's mutex is held.
bool apply_level(ThreadState& state, ThreadLevel level, OsError* error) {
    int sys = 0;
    if (test_fail("thread_level")) {
        sys = EINVAL;
    } else if (test_fail("thread_level_refused")) {
        sys = EACCES;
    } else if (::setpriority(PRIO_PROCESS, static_cast<id_t>(state.tid), nice_of_level(level)) != 0) {
        sys = errno;
    }
    if (sys == 0) {
        state.level = level;
        state.refused = false;
        return true;
    }
    if (sys == EPERM || sys == EACCES) {
        state.level = level;
        state.refused = true;
        refusals.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (error)
        *error = error_from(sys);
    return false;
}

void* thread_main(void* argument) {
    ThreadHandle state = std::move(*static_cast<ThreadHandle*>(argument));
    delete static_cast<ThreadHandle*>(argument);
    self.state = state;
    ThreadBody body;
    {
        std::unique_lock<std::mutex> guard(state->mutex);
        state->tid = current_thread_id();
        state->published = true;
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->gate_open; });
        body = std::move(state->body);
        state->body = nullptr;
    }
    const uint32_t code = body ? body() : 0;
    body = nullptr;  // the body's captures go before the end is announced
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->exit_code = code;
        state->finished = true;
        state->changed.notify_all();
    }
    return nullptr;
}

}  // namespace

int nice_of_level(ThreadLevel level) {
    int offset = 0;
    switch (level) {
    case ThreadLevel::lowest: offset = 10; break;
    case ThreadLevel::below_normal: offset = 5; break;
    case ThreadLevel::normal: offset = 0; break;
    case ThreadLevel::above_normal: offset = -5; break;
    case ThreadLevel::highest: offset = -10; break;
    case ThreadLevel::time_critical: offset = -20; break;
    }
    return std::clamp(process_nice() + offset, -20, 19);
}

ThreadHandle start_thread(ThreadBody body, ThreadLevel level, bool suspended, OsError* error) {
    auto state = std::make_shared<ThreadState>();
    state->body = std::move(body);
    state->suspended = suspended;

    pthread_attr_t attributes;
    int sys = ::pthread_attr_init(&attributes);
    if (sys == 0) {
        sys = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (sys == 0) {
            auto* argument = new ThreadHandle(state);
            pthread_t thread;
            sys = ::pthread_create(&thread, &attributes, thread_main, argument);
            if (sys != 0)
                delete argument;
        }
        ::pthread_attr_destroy(&attributes);
    }
    if (sys != 0) {
        if (error)
            *error = error_from(sys);
        return {};
    }

    std::unique_lock<std::mutex> guard(state->mutex);
    state->changed.wait(guard, [&] { return state->published; });
    // A refusal is recorded; any other failure leaves the thread at the level
    // it inherited, which is what a best-effort level means for a new thread.
    apply_level(*state, level, nullptr);
    if (!suspended) {
        state->gate_open = true;
        state->changed.notify_all();
    }
    return state;
}

bool resume_thread(const ThreadHandle& thread) {
    if (!thread)
        return false;
    std::lock_guard<std::mutex> guard(thread->mutex);
    if (!thread->suspended || thread->gate_open)
        return false;
    thread->gate_open = true;
    thread->changed.notify_all();
    return true;
}

bool set_thread_level(const ThreadHandle& thread, ThreadLevel level, OsError* error) {
    if (!thread) {
        if (error)
            *error = error_from(EINVAL);
        return false;
    }
    std::lock_guard<std::mutex> guard(thread->mutex);
    // While the mutex is held a thread that has not finished still exists, so
    // its tid cannot have been handed to another thread.
    if (thread->finished) {
        thread->level = level;
        return true;
    }
    return apply_level(*thread, level, error);
}

ThreadLevel thread_level(const ThreadHandle& thread) {
    if (!thread)
        return ThreadLevel::normal;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return thread->level;
}

bool thread_level_refused(const ThreadHandle& thread) {
    if (!thread)
        return false;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return thread->refused;
}

uint64_t thread_level_refusals() { return refusals.load(std::memory_order_relaxed); }

bool thread_running(const ThreadHandle& thread) {
    if (!thread)
        return false;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return !thread->finished;
}

bool wait_thread(const ThreadHandle& thread, int64_t timeout_ms) {
    if (!thread)
        return true;
    if (same_thread(thread, self.state))
        return false;
    std::unique_lock<std::mutex> guard(thread->mutex);
    if (timeout_ms < 0) {
        thread->changed.wait(guard, [&] { return thread->finished; });
        return true;
    }
    return thread->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return thread->finished; });
}

uint32_t thread_exit_code(const ThreadHandle& thread) {
    if (!thread)
        return 0;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return thread->finished ? thread->exit_code : kThreadStillActive;
}

uint32_t thread_id(const ThreadHandle& thread) {
    if (!thread)
        return 0;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return thread->tid;
}

namespace {

// The calling thread's id, asked of the host once per thread.  A forked
// child's one thread has a new id, so the child forgets the cached one.
thread_local uint32_t cached_tid = 0;

void forget_tid_in_child() { cached_tid = 0; }

}  // namespace

uint32_t current_thread_id() {
    if (cached_tid == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forget_tid_in_child);
        (void)registered;
        cached_tid = static_cast<uint32_t>(::gettid());
    }
    return cached_tid;
}

ThreadHandle current_thread() {
    if (!self.state) {
        auto state = std::make_shared<ThreadState>();
        state->tid = current_thread_id();
        state->published = true;
        state->gate_open = true;
        state->adopted = true;
        self.state = std::move(state);
    }
    return self.state;
}

void sleep_ms(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void wait_on_word(const void* word, uint32_t expected) {
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_word(const void* word, bool every) {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, every ? INT_MAX : 1, nullptr, nullptr, 0);
}

uint64_t involuntary_switches() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return static_cast<uint64_t>(usage.ru_nivcsw);
}

}  // namespace Kolvane::plat
