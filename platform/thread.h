// thread.h: threads of the host: start with a level (optionally held at a
// start gate), levels as per-thread nice values, running state, waits for the
// end, exit codes, sleeps, and the spin lock of short critical sections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace Kolvane::plat {

// A short-held lock.  The spin count of the callers is a hint only: the lock
// is a plain mutex, which already spins briefly before it sleeps.
class SpinLock {
public:
    explicit SpinLock(unsigned spin_count = 4000) : spin_count_(spin_count) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    unsigned spin_count() const { return spin_count_; }
    void set_spin_count(unsigned spin_count) { spin_count_ = spin_count; }

private:
    std::mutex mutex_;
    unsigned spin_count_;
};

// Scheduling levels of a thread, lowest first.  Each is a nice value relative
// to the process's own nice value at the first use of levels:
//   lowest +10, below_normal +5, normal 0, above_normal -5, highest -10,
//   time_critical -20 (clamped to the host's range -20..19).
// Levels are best effort: a host that refuses a change for lack of privilege
// (raising a thread, or coming back from a lowered level, needs it) leaves the
// thread where it was, the refusal is recorded, and the level still reads
// back as set.
enum class ThreadLevel : int8_t { lowest, below_normal, normal, above_normal, highest, time_critical };

// The nice value a level stands for in this process.
int nice_of_level(ThreadLevel level);

// The exit code of a thread that has not ended.
inline constexpr uint32_t kThreadStillActive = 259;

// A thread of the process.  A handle is shared: copying it is duplicating it,
// resetting (or destroying) the copy is closing it.  The thread itself runs on
// whether or not handles to it remain; its state lives as long as the thread
// or a handle does.  An empty handle answers "not running", level normal,
// exit code 0, id 0, and every change on it fails.
class ThreadState;
using ThreadHandle = std::shared_ptr<ThreadState>;

// The body of a started thread; its result is the thread's exit code.
using ThreadBody = std::function<uint32_t()>;

// Starts a thread that runs body.  The level is applied before the body
// begins; a thread started suspended waits at its start gate, level already
// applied, until resume_thread (one never resumed waits for good).  When this
// returns the thread's id is known.
// -> the handle, or empty with *error set (the host's thread creation failed;
// error may be null).  A level the host refuses does not fail the start.
ThreadHandle start_thread(ThreadBody body, ThreadLevel level, bool suspended, OsError* error);

// Opens the start gate of a thread started suspended.  -> true when the
// thread was waiting at its gate, false when it was not (already resumed,
// never suspended, or an adopted thread).
bool resume_thread(const ThreadHandle& thread);

// Sets a thread's level.  -> true when set or refused for lack of privilege
// (recorded: thread_level_refused, thread_level_refusals); false with *error
// set on any other failure (the level is then unchanged).  On a thread that
// has ended only the recorded level changes.
// Test hook: KO_PLATFORM_FAIL=thread_level_refused makes the host refuse
// (Cond::access_denied, recorded as above); KO_PLATFORM_FAIL=thread_level
// makes the call fail (Cond::invalid).
bool set_thread_level(const ThreadHandle& thread, ThreadLevel level, OsError* error);

// The level last set (or refused) on the thread; an adopted thread reads as
// normal until a level is set on it.
ThreadLevel thread_level(const ThreadHandle& thread);

// Whether the thread's last level change was refused for lack of privilege.
bool thread_level_refused(const ThreadHandle& thread);

// Number of level changes the host has refused in this process.
uint64_t thread_level_refusals();

// Whether the thread has not ended yet (a suspended thread is running).
bool thread_running(const ThreadHandle& thread);

// Waits for the thread's end: timeout_ms < 0 waits without limit.  -> true
// once it has ended, false on time-out.  A thread cannot wait for itself
// (-> false at once).
bool wait_thread(const ThreadHandle& thread, int64_t timeout_ms);

// The thread's exit code: kThreadStillActive while it runs, then its body's
// result (0 for an adopted thread).
uint32_t thread_exit_code(const ThreadHandle& thread);

// The host's id of the thread (its tid), unique among running threads of the
// system; ids of ended threads are reused.
uint32_t thread_id(const ThreadHandle& thread);

// The calling thread's id.
uint32_t current_thread_id();

// A handle to the calling thread.  For a thread that this layer did not
// start (the main thread, a std::thread), the first call adopts it: its end
// is noticed when the thread's thread-local objects are destroyed (the main
// thread's only with the process).  Every call in one thread gives a handle
// to the same state.
ThreadHandle current_thread();

// Whether two handles are the same thread.
inline bool same_thread(const ThreadHandle& a, const ThreadHandle& b) { return a && a.get() == b.get(); }

// Sleeps at least the given number of milliseconds (signals do not cut it
// short).
void sleep_ms(uint32_t milliseconds);

// Sleeps while the 32-bit word at `word` holds `expected` (the host's
// address wait, private to the process); returns at once when it does not,
// and may return spuriously, so callers test their condition again.
void wait_on_word(const void* word, uint32_t expected);

// Wakes the threads that sleep in wait_on_word on `word`: every one, or
// one only.
void wake_word(const void* word, bool every = true);

// How often the host has taken the processor from the calling thread for
// another thread (not counting the thread's own waits).
uint64_t involuntary_switches();

}  // namespace Kolvane::plat
