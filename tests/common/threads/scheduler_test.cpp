// scheduler_test.cpp: arrival order, yield, inactive waits, refused releases,
// mutual exclusion under load, QEL_PUNT, ASTs, and the lock-free single-thread
// shortcuts.  Order tests see a thread queued in the ring before the next starts.
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/threads/scheduler.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;
using namespace Kolvane::plat;
using ko_test::spawn_void;
using ko_test::wait_until;

namespace {

// The ring's thread ids, head first.
std::vector<uint32_t> ring_ids() {
    uint32_t ids[64];
    const int count = SCH_ring_for_tests(ids, nullptr, 64);
    return std::vector<uint32_t>(ids, ids + std::min(count, 64));
}

uint32_t holder_id() {
    SchedulerBlock* holder = SCH_engine_holder();
    return holder ? holder->thread_id.load() : 0;
}

// Counts the times a thread comes into the engine and finds another
// thread already there.
struct ExclusionProbe {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    void come_in() {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
    }
    void go_out() { inside.fetch_sub(1); }
};

// Runs body(t) for t = 0 .. threads - 1, each on a thread of its own at
// priority(t), and waits for every one (timeout_ms each, -1: no bound)
// -> false when one could not be started or did not end.
bool run_workers(int threads, const std::function<void(int)>& body, int timeout_ms = -1,
                 const std::function<int(int)>& priority = nullptr) {
    std::vector<ThreadHandle> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(spawn_void([&body, t] { body(t); }, priority ? priority(t) : 0));
        if (!workers.back())
            return false;
    }
    bool ended = true;
    for (const ThreadHandle& worker : workers)
        ended = wait_thread(worker, timeout_ms) && ended;
    return ended;
}

// The order in which threads ran inside the engine.
class Order {
public:
    void add(char who) {
        std::lock_guard<std::mutex> guard(mutex_);
        text_ += who;
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class Scheduler : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        SCH_enable_threads(-1);
    }

    // Starts a thread that enters, notes who, waits for gate (when given)
    // while it holds the engine, and leaves.
    ThreadHandle enter_and_note(Order& order, char who, std::atomic<bool>* gate = nullptr) {
        return spawn_void([&order, who, gate] {
            SCH_acquire_engine();
            order.add(who);
            if (gate)
                wait_until([gate] { return gate->load(); });
            SCH_release_engine();
        });
    }
};

TEST_F(Scheduler, ThreadsEnterInArrivalOrder) {
    Order order;
    std::atomic<bool> release_c{false};
    ThreadHandle c = enter_and_note(order, 'C', &release_c);
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(c); }));
    ThreadHandle a = enter_and_note(order, 'A');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    ThreadHandle b = enter_and_note(order, 'B');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 3; }));
    EXPECT_EQ(ring_ids(), (std::vector<uint32_t>{thread_id(c), thread_id(a), thread_id(b)}));
    release_c = true;
    for (const ThreadHandle& thread : {a, b, c})
        ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_EQ(order.text(), "CAB");
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

// Waiters watch their event spinning before they sleep; the hand-over
// keeps arrival order either way, and wakes the waiters and the lock's
// takers that sleep.  Modes: a spin bound of 0 (every waiter and lock taker
// sleeps at once), one far longer than the test (none ever sleeps), and the
// default bound on a host taken for crowded (waiters sleep at once, as after
// a spinner lost its processor).
struct SpinMode {
    const char* name;
    int64_t spin_ns;  // -1: the default
    bool crowded;
};

class SchedulerSpin : public Scheduler, public ::testing::WithParamInterface<SpinMode> {
protected:
    void SetUp() override {
        Scheduler::SetUp();
        SCH_set_spin_for_tests(GetParam().spin_ns);
        SCH_set_host_crowded_for_tests(GetParam().crowded);
    }
    void TearDown() override {
        SCH_set_spin_for_tests(-1);
        SCH_set_host_crowded_for_tests(false);
        Scheduler::TearDown();
    }
    bool waiters_sleep() const { return GetParam().spin_ns == 0 || GetParam().crowded; }
};

TEST_P(SchedulerSpin, HandOverKeepsArrivalOrder) {
    Order order;
    std::atomic<bool> release_h{false};
    ThreadHandle h = enter_and_note(order, 'H', &release_h);
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(h); }));
    std::vector<ThreadHandle> queued;
    for (char who : std::string("ABCD")) {
        queued.push_back(enter_and_note(order, who));
        ASSERT_TRUE(wait_until([&] { return ring_ids().size() == queued.size() + 1; }));
    }
    release_h = true;
    for (const ThreadHandle& thread : queued)
        ASSERT_TRUE(wait_thread(thread, -1));
    ASSERT_TRUE(wait_thread(h, -1));
    EXPECT_EQ(order.text(), "HABCD");
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

TEST_P(SchedulerSpin, OnlyOneThreadInside) {
    constexpr int threads = 4;
    constexpr int rounds = 400;
    ExclusionProbe probe;
    long counter = 0;  // touched only by the holder
    ASSERT_TRUE(run_workers(threads, [&](int) {
        for (int i = 0; i < rounds; ++i) {
            EngineEntryGuard entry;
            probe.come_in();
            ++counter;
            probe.go_out();
        }
    }));
    EXPECT_EQ(probe.overlaps.load(), 0);
    EXPECT_EQ(counter, long{threads} * rounds);
}

// A thread that is about to enter waits on the holder's word while the
// holder watches for its sleep, round after round: a wake-up lost between
// the waiter's last look and its sleep leaves it asleep for good, and the
// bounded wait below reports it.
TEST_P(SchedulerSpin, SleepingWaiterIsWokenByTheHandOver) {
    constexpr int rounds = 60;
    const SchedulerCounts before = SCH_counts();
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> release_h{false};
        std::atomic<bool> a_inside{false};
        Order order;
        ThreadHandle h = enter_and_note(order, 'H', &release_h);
        ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(h); }));
        const uint64_t sleeps = SCH_counts().sleeps;
        ThreadHandle a = spawn_void([&] {
            EngineEntryGuard entry;
            a_inside = true;
        });
        ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
        if (waiters_sleep()) {
            ASSERT_TRUE(wait_until([&] { return SCH_counts().sleeps > sleeps; }));
        }
        // Half the rounds hand over at once, the others once the waiter
        // has had time to settle into its sleep.
        if (round % 2)
            sleep_ms(1);
        release_h = true;
        ASSERT_TRUE(wait_thread(a, 10000)) << "round " << round << ": the waiter was not woken";
        ASSERT_TRUE(wait_thread(h, -1));
        EXPECT_TRUE(a_inside.load());
    }
    const SchedulerCounts after = SCH_counts();
    if (waiters_sleep()) {
        EXPECT_GE(after.hand_overs_to_sleeping - before.hand_overs_to_sleeping, uint64_t{rounds});
    }
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

// Sixteen threads enter and leave as fast as they can, some yielding inside
// and some leaving around a pause as around a blocking call: one thread
// inside at a time, and every one of them gets through all its rounds.
TEST_P(SchedulerSpin, StormOfEntriesKeepsExclusionAndEveryThreadProgresses) {
    constexpr int threads = 16;
    constexpr int rounds = 300;
    ExclusionProbe probe;
    long counter = 0;  // touched only by the holder
    std::vector<long> done(threads, 0);
    ASSERT_TRUE(run_workers(
        threads,
        [&](int t) {
            for (int i = 0; i < rounds; ++i) {
                EngineEntryGuard entry;
                probe.come_in();
                ++counter;
                probe.go_out();
                if ((i + t) % 7 == 0) {
                    SCH_yield_engine();
                } else if ((i + t) % 11 == 0) {
                    EngineLeaveGuard leave;
                    std::this_thread::yield();
                }
                probe.come_in();
                ++done[static_cast<size_t>(t)];
                probe.go_out();
            }
        },
        120000));
    EXPECT_EQ(probe.overlaps.load(), 0);
    EXPECT_EQ(counter, long{threads} * rounds);
    EXPECT_EQ(done, std::vector<long>(threads, rounds));
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerSpin,
                         ::testing::Values(SpinMode{"SleepAtOnce", 0, false},
                                           SpinMode{"AlwaysSpin", int64_t{60} * 1000 * 1000 * 1000, false},
                                           SpinMode{"CrowdedHost", -1, true}),
                         [](const ::testing::TestParamInfo<SpinMode>& info) { return std::string(info.param.name); });

// A thread's own spin bound takes the common one's place for that thread's
// waits for the engine: with the common bound far longer than the test, a
// waiter bounded at 0 sleeps behind the holder (it would spin on for the
// rest of the test otherwise), and each scope puts the bound before it back.
TEST_F(Scheduler, ThreadsOwnSpinBoundTakesTheCommonOnesPlace) {
    SCH_set_spin_for_tests(int64_t{600} * 1000 * 1000 * 1000);
    SCH_set_host_crowded_for_tests(false);
    Order order;
    std::atomic<bool> release_h{false};
    ThreadHandle h = enter_and_note(order, 'H', &release_h);
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(h); }));
    const uint64_t sleeps = SCH_counts().sleeps;
    std::atomic<int64_t> inside_outer{0};
    std::atomic<int64_t> after_both{0};
    ThreadHandle a = spawn_void([&] {
        {
            EngineSpinBound outer(5000);
            {
                EngineSpinBound bound(0);
                SCH_acquire_engine();
                order.add('A');
                SCH_release_engine();
            }
            inside_outer = SCH_set_thread_spin(5000);
        }
        after_both = SCH_set_thread_spin(-1);
    });
    const bool slept = wait_until([&] { return SCH_counts().sleeps > sleeps; });
    release_h = true;
    ASSERT_TRUE(wait_thread(a, -1));
    ASSERT_TRUE(wait_thread(h, -1));
    SCH_set_spin_for_tests(-1);
    EXPECT_TRUE(slept) << "the waiter spun on its common bound";
    EXPECT_EQ(order.text(), "HA");
    EXPECT_EQ(inside_outer.load(), 5000) << "the inner scope put the outer bound back";
    EXPECT_EQ(after_both.load(), -1) << "no bound of its own left after the scopes";
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

TEST_F(Scheduler, YieldReturnsAfterEarlierWaitersAndBeforeLaterArrivals) {
    Order order;
    std::atomic<bool> yield_now{false};
    std::atomic<bool> release_a{false};
    std::atomic<int> yielded{-1};
    ThreadHandle c = spawn_void([&] {
        SCH_acquire_engine();
        wait_until([&] { return yield_now.load(); });
        yielded = SCH_yield_engine();
        order.add('C');
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(c); }));
    ThreadHandle a = enter_and_note(order, 'A', &release_a);
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    ThreadHandle b = enter_and_note(order, 'B');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 3; }));
    yield_now = true;
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(a); }));
    // C keeps its place behind B; D arrives after the yield.
    ThreadHandle d = enter_and_note(order, 'D');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 4; }));
    EXPECT_EQ(ring_ids(), (std::vector<uint32_t>{thread_id(a), thread_id(b), thread_id(c), thread_id(d)}));
    release_a = true;
    for (const ThreadHandle& thread : {a, b, c, d})
        ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_EQ(order.text(), "ABCD");
    EXPECT_EQ(yielded.load(), 1);
}

// A release that hands the engine on leaves its block in the ring unseen;
// the thread's next entry puts it last in line, behind a thread that came
// in the meantime (D) and in place when none did.  A block left behind by
// a thread that never comes back (B) is passed and dropped.
TEST_F(Scheduler, ReenteringThreadQueuesBehindLaterArrivals) {
    Order order;
    std::atomic<bool> a_reenter{false};
    std::atomic<bool> release_c{false};
    std::atomic<bool> release_d{false};
    ThreadHandle a = spawn_void([&] {
        SCH_acquire_engine();
        order.add('A');
        wait_until([&] { return ring_ids().size() == 3; });
        SCH_release_engine();
        wait_until([&] { return a_reenter.load(); });
        SCH_acquire_engine();
        order.add('a');
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 1; }));
    ThreadHandle b = enter_and_note(order, 'B');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    ThreadHandle c = enter_and_note(order, 'C', &release_c);
    ASSERT_TRUE(wait_thread(b, -1));
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(c); }));
    EXPECT_EQ(ring_ids(), (std::vector<uint32_t>{thread_id(c)}));
    ThreadHandle d = enter_and_note(order, 'D', &release_d);
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    a_reenter = true;
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 3; }));
    EXPECT_EQ(ring_ids(), (std::vector<uint32_t>{thread_id(c), thread_id(d), thread_id(a)}));
    release_c = true;
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(d); }));
    EXPECT_EQ(ring_ids(), (std::vector<uint32_t>{thread_id(d), thread_id(a)}));
    release_d = true;
    for (const ThreadHandle& thread : {a, c, d})
        ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_EQ(order.text(), "ABCDa");
    EXPECT_EQ(SCH_engine_holder(), nullptr);
    EXPECT_TRUE(ring_ids().empty());
}

// Threads that leave and enter again in turn, their blocks parked and
// taken back over and over: once all have gone the ring is empty.
TEST_F(Scheduler, RingIsEmptyAfterThreadsTookTurns) {
    constexpr int threads = 3;
    constexpr int rounds = 300;
    long turns = 0;  // touched only by the holder
    ASSERT_TRUE(run_workers(threads, [&](int) {
        for (int i = 0; i < rounds; ++i) {
            EngineEntryGuard entry;
            ++turns;
        }
    }));
    EXPECT_EQ(turns, long{threads} * rounds);
    EXPECT_EQ(SCH_engine_holder(), nullptr);
    EXPECT_TRUE(ring_ids().empty());
}

TEST_F(Scheduler, LoneYieldKeepsTheEngine) {
    std::atomic<int> yielded{-1};
    std::atomic<bool> still_holds{false};
    ThreadHandle alone = spawn_void([&] {
        SCH_acquire_engine();
        yielded = SCH_yield_engine();
        still_holds = SCH_thread_holds_engine() && SCH_validate();
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_thread(alone, -1));
    EXPECT_EQ(yielded.load(), 0);
    EXPECT_TRUE(still_holds);
    EXPECT_FALSE(SCH_yield_engine());  // nobody in the ring
}

TEST_F(Scheduler, InactiveWaitLetsNewcomersInAndWokenThreadWaitsForHolder) {
    std::atomic<SchedulerBlock*> waiter_block{nullptr};
    std::atomic<int> waited{-1};
    std::atomic<bool> waiter_holds{false};
    ThreadHandle w = spawn_void([&] {
        SCH_acquire_engine();
        waiter_block = SCH_engine_holder();
        waited = SCH_wait_inactive();
        waiter_holds = SCH_thread_holds_engine();
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] {
        int16_t flags[4] = {};
        uint32_t ids[4];
        return SCH_ring_for_tests(ids, flags, 4) == 1 && (flags[0] & SCH_flag_inactive);
    }));

    std::atomic<bool> newcomer_in{false};
    std::atomic<bool> wake{false};
    std::atomic<bool> leave{false};
    ThreadHandle n = spawn_void([&] {
        SCH_acquire_engine();
        newcomer_in = true;
        wait_until([&] { return wake.load(); });
        SCH_wake_inactive(waiter_block);
        wait_until([&] { return leave.load(); });
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] { return newcomer_in.load(); }));
    EXPECT_EQ(holder_id(), thread_id(n));
    EXPECT_EQ(waited.load(), -1);

    wake = true;
    ASSERT_TRUE(wait_until([&] {
        int16_t flags[4] = {1, 1, 1, 1};
        uint32_t ids[4];
        return SCH_ring_for_tests(ids, flags, 4) == 2 && !(flags[1] & SCH_flag_inactive);
    }));
    THR_sleep_ms(20);
    EXPECT_EQ(waited.load(), -1);  // woken, but the newcomer still holds the engine
    EXPECT_EQ(holder_id(), thread_id(n));

    leave = true;
    ASSERT_TRUE(wait_thread(w, -1));
    ASSERT_TRUE(wait_thread(n, -1));
    EXPECT_EQ(waited.load(), 1);
    EXPECT_TRUE(waiter_holds);
}

TEST_F(Scheduler, ReleaseByAnotherThreadIsRefused) {
    SCH_release_engine();  // nobody holds it
    EXPECT_NE(log_text().find("SCH_validate -- not entered"), std::string::npos);

    std::atomic<bool> leave{false};
    std::atomic<bool> held_after{false};
    ThreadHandle holder = spawn_void([&] {
        SCH_acquire_engine();
        wait_until([&] { return leave.load(); });
        held_after = SCH_thread_holds_engine();
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(holder); }));
    SchedulerBlock* block = SCH_engine_holder();
    EXPECT_FALSE(SCH_validate());
    SCH_release_engine();
    EXPECT_NE(log_text().find("SCH_validate -- wrong thread"), std::string::npos);
    EXPECT_EQ(SCH_engine_holder(), block);
    EXPECT_EQ(ring_ids(), std::vector<uint32_t>{thread_id(holder)});
    leave = true;
    ASSERT_TRUE(wait_thread(holder, -1));
    EXPECT_TRUE(held_after);
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

TEST_F(Scheduler, OnlyOneThreadInsideUnderLoad) {
    constexpr int threads = 8;
    constexpr int rounds = 1500;
    ExclusionProbe probe;
    std::atomic<int> lost{0};
    long counter = 0;  // touched only by the holder
    ASSERT_TRUE(run_workers(
        threads,
        [&](int t) {
            for (int i = 0; i < rounds; ++i) {
                EngineEntryGuard entry;
                probe.come_in();
                ++counter;
                if ((i + t) % 5 == 0) {
                    probe.go_out();
                    SCH_yield_engine();
                    if (!SCH_thread_holds_engine())
                        lost.fetch_add(1);
                    probe.come_in();
                    ++counter;
                }
                probe.go_out();
            }
        },
        -1, [](int t) { return t % 2 ? 3 : 0; }));
    EXPECT_EQ(probe.overlaps.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    long expected = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < rounds; ++i)
            expected += (i + t) % 5 == 0 ? 2 : 1;
    EXPECT_EQ(counter, expected);
    EXPECT_EQ(SCH_engine_holder(), nullptr);
}

TEST_F(Scheduler, LeaveGuardGivesTheEngineUpAroundABlockingCall) {
    std::atomic<bool> other_ran{false};
    std::atomic<bool> back{false};
    ThreadHandle worker = spawn_void([&] {
        EngineEntryGuard entry;
        ThreadHandle other = spawn_void([&] {
            EngineEntryGuard inner;
            other_ran = true;
        });
        {
            EngineLeaveGuard leave;
            wait_thread(other, -1);  // the other thread gets in meanwhile
        }
        back = SCH_thread_holds_engine();
    });
    ASSERT_TRUE(wait_thread(worker, -1));
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE(back);
}

TEST_F(Scheduler, AstRunsBetweenTurns) {
    Order order;
    std::atomic<bool> leave{false};
    ThreadHandle holder = enter_and_note(order, 'H', &leave);
    ASSERT_TRUE(wait_until([&] { return holder_id() == thread_id(holder); }));
    SCH_control_asts(SCH_ast_create);

    std::atomic<bool> end_ast{false};
    ThreadHandle ast = spawn_void([&] {
        SCH_control_asts(SCH_ast_thread);
        SCH_control_asts(SCH_ast_begin);
        order.add('T');
        wait_until([&] { return end_ast.load(); });
        SCH_control_asts(SCH_ast_end);
    });
    ASSERT_TRUE(wait_until([&] { return (SCH_ast_flags() & SCH_flag_ast_pending) != 0; }));
    EXPECT_EQ(order.text(), "H");  // delivery is off while the holder is inside

    ThreadHandle next = enter_and_note(order, 'N');
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    leave = true;  // the release lets the pending AST run
    ASSERT_TRUE(wait_until([&] { return order.text().size() >= 2; }));
    EXPECT_EQ(order.text(), "HT");
    THR_sleep_ms(20);
    EXPECT_EQ(order.text(), "HT");  // N waits while the AST runs
    end_ast = true;
    for (const ThreadHandle& thread : {holder, ast, next})
        ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_EQ(order.text(), "HTN");
    SCH_control_asts(SCH_ast_remove);
    EXPECT_EQ(SCH_ast_flags(), -1);
}

TEST_F(Scheduler, QelPuntAbortsOnMisuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ::setenv("QEL_PUNT", "1", 1);
            SCH_release_engine();
        },
        "");
    EXPECT_DEATH(
        {
            std::atomic<bool> inside{false};
            ThreadHandle holder = spawn_void([&] {
                SCH_acquire_engine();
                inside = true;
                THR_sleep_ms(60000);
            });
            wait_until([&] { return inside.load(); });
            ::setenv("QEL_PUNT", "1", 1);
            SCH_release_engine();
        },
        "");
    ::unsetenv("QEL_PUNT");
}

// Without thread support started and with one thread only.
class SchedulerSingle : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        // Run together with other tests in one process, the engine may have
        // been made multi-threaded for good already.
        if (SCH_enable_threads(0) || THR_priority_scheduler().started.load())
            GTEST_SKIP() << "needs a process in which no second thread has entered the engine";
    }
};

TEST_F(SchedulerSingle, OneThreadNeverTakesTheLock) {
    SCH_acquire_engine();  // the first entry makes the block
    SCH_release_engine();
    const uint64_t before = SCH_lock_acquisitions();
    for (int i = 0; i < 1000; ++i) {
        SCH_acquire_engine();
        ASSERT_TRUE(SCH_thread_holds_engine());
        ASSERT_TRUE(SCH_validate());
        EXPECT_FALSE(SCH_yield_engine());
        SCH_release_engine();
        ASSERT_EQ(SCH_engine_holder(), nullptr);
    }
    EXPECT_EQ(SCH_lock_acquisitions(), before);
}

TEST_F(SchedulerSingle, SecondThreadWaitsForTheShortcutHolder) {
    SCH_acquire_engine();
    SCH_release_engine();
    SCH_acquire_engine();  // held through the shortcut
    std::atomic<bool> second_in{false};
    std::thread second([&] {
        SCH_acquire_engine();
        second_in = true;
        SCH_release_engine();
    });
    ASSERT_TRUE(wait_until([&] { return ring_ids().size() == 2; }));
    EXPECT_FALSE(second_in);
    SCH_release_engine();
    second.join();
    EXPECT_TRUE(second_in);
    // From now on the lock is used.
    const uint64_t before = SCH_lock_acquisitions();
    SCH_acquire_engine();
    SCH_release_engine();
    EXPECT_GT(SCH_lock_acquisitions(), before);
}

}  // namespace
