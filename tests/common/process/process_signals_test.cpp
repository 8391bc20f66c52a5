// process_signals_test.cpp: posting signals to other processes (missing
// targets, the cache of their events and its least-recently-used eviction),
// the queues of routines (order, the stop flag, inhibition, cancelling, a
// handler installed before), the floating-point routine, and a faulting child
// that ends with exit code 3 through the dispatcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/process/process_signals.h"
#include "platform/fault.h"
#include "platform/sync.h"
#include "qvapi.h"
#include "tests/common/process/shm_fixture.h"

using namespace Kolvane;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

namespace plat = Kolvane::plat;

// The calls routines note, from signal handlers: a fixed array and an
// atomic count, as nothing that allocates may run in a handler.
class CallLog {
public:
    void note(int value) {
        const int at = count_.fetch_add(1);
        if (at < kSlots)
            slots_[at] = value;
    }
    void clear() { count_.store(0); }
    bool empty() const { return count_.load() == 0; }
    std::vector<int> list() const { return {slots_, slots_ + std::min(count_.load(), kSlots)}; }

private:
    static constexpr int kSlots = 64;
    int slots_[kSlots] = {};
    std::atomic<int> count_{0};
};

// Routines that note their calls.
CallLog calls;
int note_one(void*) {
    calls.note(1);
    return 0;
}
int note_two(void*) {
    calls.note(2);
    return 1;
}
int note_argument(void* argument) {
    calls.note(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    return 0;
}
void plain_handler(int) { calls.note(99); }

class ProcessSignalTest : public ko_shm_test::CommonRootTest {
protected:
    ProcessSignalTest() { calls.clear(); }
    ~ProcessSignalTest() override {
        SYNC_clear_signal_cache();
        for (int signal : {SIGUSR1, SIGUSR2, 1100, 1200})
            SYNC_cancel_signal_handler(signal, nullptr, nullptr);
        while (SYNC_signal_inhibit_count() > 0)
            SYNC_enable_signals();
    }
};

// A process id with no process behind it: a child that has ended.
uint32_t ended_process() {
    const pid_t child = fork_child([] { return 0; });
    wait_child(child);
    return static_cast<uint32_t>(child);
}

TEST_F(ProcessSignalTest, PostingToAProcessWithoutTheEventFails) {
    EXPECT_EQ(SYNC_post_process_signal(ended_process(), SYNC_signal_shutdown, nullptr), -1);
    SignalCacheEntry entries[1];
    EXPECT_EQ(SYNC_signal_cache_for_tests(entries, 1), 0);
    // This process: only the handle given counts.
    EXPECT_EQ(SYNC_post_process_signal(static_cast<uint32_t>(::getpid()), SYNC_signal_shutdown, nullptr), -1);
    plat::SyncObject* own = SYNC_process_signal_event(true, true, static_cast<uint32_t>(::getpid()), 7);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(SYNC_post_process_signal(static_cast<uint32_t>(::getpid()), 7, own), 0);
    EXPECT_TRUE(plat::event_is_set(own));
    plat::close_object(own);
}

TEST_F(ProcessSignalTest, PostingWakesAnotherProcess) {
    StepPipe steps;
    const pid_t child = fork_child([&] {
        plat::SyncObject* event =
            SYNC_process_signal_event(true, true, static_cast<uint32_t>(::getpid()), SYNC_signal_shutdown);
        if (!event)
            return 1;
        steps.tell_parent('r');
        return plat::wait_for(event, 5000, nullptr).status == plat::WaitStatus::signalled ? 0 : 2;
    });
    ASSERT_EQ(steps.from_child(), 'r');
    EXPECT_EQ(SYNC_post_process_signal(static_cast<uint32_t>(child), SYNC_signal_shutdown, nullptr), 0);
    EXPECT_EQ(wait_child(child), 0);
    SignalCacheEntry entries[2];
    ASSERT_EQ(SYNC_signal_cache_for_tests(entries, 2), 1);
    EXPECT_EQ(entries[0].process_id, static_cast<uint32_t>(child));
    EXPECT_EQ(entries[0].number, SYNC_signal_shutdown);
    // Named after the process and the number.
    char name[64];
    std::snprintf(name, sizeof name, SYNC_process_signal_format, 12u, 666);
    EXPECT_STREQ(name, "_quorvalex_process12_signal666");
}

TEST_F(ProcessSignalTest, FortyFirstTargetEvictsTheLeastRecentlyUsed) {
    constexpr int targets = SYNC_signal_cache_size + 1;
    // Events of process ids that no process has: made here, they stay live
    // while this test holds them.
    std::vector<plat::SyncObject*> events;
    auto pid_of = [](int i) { return 3000000000u + static_cast<uint32_t>(i); };
    for (int i = 0; i < targets; ++i) {
        events.push_back(SYNC_process_signal_event(true, false, pid_of(i), SYNC_signal_lock_owner));
        ASSERT_NE(events.back(), nullptr);
    }
    for (int i = 0; i < SYNC_signal_cache_size; ++i)
        ASSERT_EQ(SYNC_post_process_signal(pid_of(i), SYNC_signal_lock_owner, nullptr), 0);
    // Posting to the first again makes the second the least recently used.
    ASSERT_EQ(SYNC_post_process_signal(pid_of(0), SYNC_signal_lock_owner, nullptr), 0);
    ASSERT_EQ(SYNC_post_process_signal(pid_of(targets - 1), SYNC_signal_lock_owner, nullptr), 0);

    SignalCacheEntry entries[targets];
    ASSERT_EQ(SYNC_signal_cache_for_tests(entries, targets), SYNC_signal_cache_size);
    auto cached = [&](uint32_t pid) {
        return std::any_of(entries, entries + SYNC_signal_cache_size,
                           [&](const SignalCacheEntry& e) { return e.process_id == pid; });
    };
    EXPECT_TRUE(cached(pid_of(0)));
    EXPECT_FALSE(cached(pid_of(1)));
    EXPECT_TRUE(cached(pid_of(targets - 1)));
    EXPECT_EQ(entries[1].process_id, pid_of(targets - 1));  // the evicted entry's place
    // Every post reached its event.
    for (int i = 0; i < targets; ++i)
        EXPECT_TRUE(plat::event_is_set(events[i])) << i;
    SYNC_clear_signal_cache();
    for (plat::SyncObject* event : events)
        plat::close_object(event);
}

TEST_F(ProcessSignalTest, NewestRoutineFirstAndTheStopFlag) {
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_one, nullptr), 0);
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_argument, reinterpret_cast<void*>(3)), 0);
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{3, 1}));

    // A stop routine that returns 1 ends the walk; without the flag the 1
    // changes nothing.
    calls.clear();
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_two, nullptr, SYNC_handler_stop), 0);
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{2}));
    SYNC_cancel_signal_handler(1100, note_two, nullptr);
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_two, nullptr), 0);
    calls.clear();
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{2, 3, 1}));

    // Other numbers and signal 0 run nothing.
    calls.clear();
    SYNC_dispatch_signal(1200, nullptr, nullptr);
    SYNC_dispatch_signal(0, nullptr, nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ProcessSignalTest, CancelByRoutineAndArgumentOrAll) {
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_argument, reinterpret_cast<void*>(5)), 0);
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_argument, reinterpret_cast<void*>(6)), 0);
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_one, nullptr), 0);
    ASSERT_EQ(SYNC_register_signal_handler(1200, note_one, nullptr), 0);
    SYNC_cancel_signal_handler(1100, note_argument, reinterpret_cast<void*>(5));
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{1, 6}));
    calls.clear();
    SYNC_cancel_signal_handler(1100, nullptr, nullptr);
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    SYNC_dispatch_signal(1200, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{1}));  // only the other number's
}

TEST_F(ProcessSignalTest, InhibitedSignalsRunNothing) {
    ASSERT_EQ(SYNC_register_signal_handler(SIGUSR1, note_one, nullptr), 0);
    ASSERT_EQ(SYNC_register_signal_handler(1100, note_two, nullptr), 0);
    SYNC_inhibit_signals();
    SYNC_inhibit_signals();
    ::raise(SIGUSR1);
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    SYNC_enable_signals();
    ::raise(SIGUSR1);
    EXPECT_TRUE(calls.empty());
    SYNC_enable_signals();
    SYNC_enable_signals();  // never below 0
    EXPECT_EQ(SYNC_signal_inhibit_count(), 0);
    ::raise(SIGUSR1);
    SYNC_dispatch_signal(1100, nullptr, nullptr);
    EXPECT_EQ(calls.list(), (std::vector<int>{1, 2}));
}

TEST_F(ProcessSignalTest, HandlerInstalledBeforeIsQueuedBehind) {
    struct sigaction action{};
    action.sa_handler = plain_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
    ASSERT_EQ(SYNC_register_signal_handler(SIGUSR2, note_one, nullptr), 0);
    ASSERT_EQ(SYNC_register_signal_handler(SIGUSR2, note_argument, reinterpret_cast<void*>(4)), 0);
    ::raise(SIGUSR2);
    EXPECT_EQ(calls.list(), (std::vector<int>{4, 1, 99}));
    struct sigaction now{};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
}

TEST_F(ProcessSignalTest, NumbersThatCannotBeCaught) {
    EXPECT_EQ(SYNC_register_signal_handler(0, note_one, nullptr), -1);
    EXPECT_EQ(SYNC_register_signal_handler(-3, note_one, nullptr), -1);
    EXPECT_EQ(SYNC_register_signal_handler(SIGKILL, note_one, nullptr), -1);
    EXPECT_EQ(SYNC_register_signal_handler(SIGUSR1, nullptr, nullptr), -1);
    EXPECT_NE(que_signal(1100, note_one, nullptr, 0), nullptr);
}

TEST_F(ProcessSignalTest, InitArmsTheFloatingPointRoutineOnce) {
    SYNC_init_signals();
    SYNC_init_signals();
    struct sigaction now{};
    ASSERT_EQ(::sigaction(SIGFPE, nullptr, &now), 0);
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
    // The first cleanup registration of a process sets signals up as well.
    const pid_t child = fork_child([] {
        struct sigaction reset{};
        reset.sa_handler = SIG_DFL;
        sigemptyset(&reset.sa_mask);
        ::sigaction(SIGFPE, &reset, nullptr);
        vtd__run_cleanups();  // the exit routine: queue, counts and cache emptied
        SYNC_inhibit_signals();
        vtd__add_cleanup([](void*) {}, nullptr);
        struct sigaction after{};
        ::sigaction(SIGFPE, nullptr, &after);
        if (!(after.sa_flags & SA_SIGINFO))
            return 1;
        return SYNC_signal_inhibit_count() == 1 ? 0 : 2;
    });
    EXPECT_EQ(wait_child(child), 0);
}

#if defined(__x86_64__)
int machine_divide(int a, int b) {
    int quotient;
    asm volatile("cltd\n\tidivl %2" : "=a"(quotient) : "a"(a), "r"(b) : "edx", "cc");
    return quotient;
}

TEST(ProcessSignalDeathTest, FaultThroughTheDispatcherEndsWithItsText) {
    EXPECT_EXIT(
        {
            plat::install_fault_handlers(nullptr);
            // The dispatcher takes the floating-point signal over and keeps
            // the fault handler behind its own routine.
            SYNC_cancel_signal_handler(SIGFPE, nullptr, nullptr);
            SYNC_rearm_fpe_handler();
            volatile int zero = 0;
            machine_divide(1, zero);
        },
        testing::ExitedWithCode(3), "Integer divide by zero\\.");
}
#endif

TEST(ProcessSignalDeathTest, ChildThatFaultsOutsideAGuardLogsAndExitsWith3) {
    EXPECT_EXIT(
        {
            plat::install_fault_handlers(nullptr);
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16)) = 1;
        },
        testing::ExitedWithCode(3), "Access violation\\.");
}

}  // namespace
