// priority_thread_test.cpp: managed threads lowered after two rounds in the
// engine and raised after two out of it (round by round, and live with 5 ms
// rounds), others left alone, ended threads collected, failing rounds logged.
#include <stdlib.h>

#include <atomic>
#include <string>

#include "common/errors/exceptions.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;
using namespace Kolvane::plat;
using ko_test::wait_until;

namespace {

// A thread started through THR_spawn that attaches and then does what the
// test tells it: enter (busy), leave (idle), enter and leave at once, or end.
class Worker {
public:
    enum Command : int { none, enter, leave, visit, busy_loop, stop };

    explicit Worker(int priority_code) {
        thread_ = ko_test::spawn(
            [this] {
                THR_scheduler_record();
                attached_ = true;
                for (;;) {
                    const int command = command_.load();
                    if (command == stop)
                        return 0;
                    if (command == busy_loop) {
                        THR_mark_busy();  // enters again every round
                    } else if (command != none) {
                        if (command == enter || command == visit)
                            THR_mark_busy();
                        if (command == leave || command == visit)
                            THR_mark_idle();
                        command_ = none;
                    }
                    THR_sleep_ms(1);
                }
            },
            priority_code);
        wait_until([this] { return attached_.load(); });
    }
    ~Worker() { end(); }

    // Gives a command and waits until it is done (a busy loop runs on).
    void tell(Command command) {
        command_ = command;
        if (command != busy_loop)
            wait_until([this] { return command_.load() == none; });
    }
    void end() {
        command_ = stop;
        wait_thread(thread_, -1);
    }

    const ThreadHandle& handle() const { return thread_; }
    uint32_t id() const { return thread_id(thread_); }
    ThreadPriorityInfo info() const {
        ThreadPriorityInfo info{};
        EXPECT_TRUE(THR_priority_record_info(id(), &info));
        return info;
    }
    bool attached() const { return attached_; }

private:
    ThreadHandle thread_;
    std::atomic<bool> attached_{false};
    std::atomic<int> command_{none};
};

class PriorityThread : public ko_test::ThreadTest {};

TEST_F(PriorityThread, EachChangeNeedsTwoEqualRounds) {
    THR_init_threading();
    THR_hold_priority_thread_for_tests(true);
    Worker worker(3);
    ASSERT_TRUE(worker.attached());
    const uint8_t managed_raised = THR_flag_managed | THR_flag_raised;
    EXPECT_EQ(worker.info().flags, managed_raised);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::highest);

    // Inside the engine: marked in the first round, lowered in the second.
    worker.tell(Worker::enter);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, managed_raised | THR_flag_in_engine);
    EXPECT_EQ(worker.info().entered, 0);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::highest);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, THR_flag_managed);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::normal);
    worker.tell(Worker::enter);  // entering every round: stays normal
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, THR_flag_managed);

    // Out of it: marked in the first round, raised in the second.
    worker.tell(Worker::leave);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, THR_flag_managed | THR_flag_not_entered);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::normal);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, managed_raised);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::highest);
    EXPECT_TRUE(worker.info().idle_ticks > 0);

    // One round in the engine and one out of it change nothing.
    worker.tell(Worker::visit);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, managed_raised | THR_flag_in_engine);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, managed_raised);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(worker.info().flags, managed_raised);
    EXPECT_EQ(thread_level(worker.handle()), ThreadLevel::highest);
    THR_hold_priority_thread_for_tests(false);
}

TEST_F(PriorityThread, LiveRoundsLowerBusyThreadsAndRaiseIdleOnes) {
    THR_init_threading();
    Worker managed(3);
    Worker unmanaged(1);
    ASSERT_TRUE(managed.attached() && unmanaged.attached());

    managed.tell(Worker::busy_loop);
    unmanaged.tell(Worker::busy_loop);
    ASSERT_TRUE(wait_until([&] { return !(managed.info().flags & THR_flag_raised); }));
    EXPECT_EQ(thread_level(managed.handle()), ThreadLevel::normal);
    EXPECT_FALSE(THR_is_boosted());  // the test's own thread is not managed

    managed.tell(Worker::leave);
    unmanaged.tell(Worker::leave);
    ASSERT_TRUE(wait_until([&] { return (managed.info().flags & THR_flag_raised) != 0; }));
    EXPECT_EQ(thread_level(managed.handle()), ThreadLevel::highest);

    const uint64_t rounds = THR_priority_rounds();
    ASSERT_TRUE(wait_until([&] { return THR_priority_rounds() >= rounds + 3; }));
    EXPECT_EQ(unmanaged.info().flags, 0);
    EXPECT_EQ(thread_level(unmanaged.handle()), ThreadLevel::highest);
}

TEST_F(PriorityThread, EndedThreadsAreCollectedLiveOnesReloaded) {
    THR_init_threading();
    THR_hold_priority_thread_for_tests(true);  // collection countdown 2
    Worker ended(0);
    Worker alive(0);
    ASSERT_TRUE(ended.attached() && alive.attached());
    const uint32_t ended_id = ended.id();
    ended.end();
    EXPECT_EQ(ended.info().idle_ticks, 2);

    THR_run_priority_round_for_tests();
    EXPECT_EQ(ended.info().idle_ticks, 1);
    THR_run_priority_round_for_tests();
    EXPECT_EQ(ended.info().idle_ticks, 0);
    EXPECT_EQ(alive.info().idle_ticks, 0);
    // Ticks ran out and this round collects.
    THR_run_priority_round_for_tests();
    ThreadPriorityInfo info{};
    EXPECT_FALSE(THR_priority_record_info(ended_id, &info));
    EXPECT_EQ(alive.info().idle_ticks, 2);
    THR_hold_priority_thread_for_tests(false);
}

TEST_F(PriorityThread, FailingRoundIsLoggedAndTheThreadGoesOn) {
    ::setenv("KO_PLATFORM_FAIL", "thread_level", 1);  // before any thread starts
    THR_init_threading();
    Worker worker(3);
    ASSERT_TRUE(worker.attached());
    worker.tell(Worker::busy_loop);
    ASSERT_TRUE(wait_until([&] { return log_text().find("Priority thread error") != std::string::npos; }));
    EXPECT_NE(log_text().find(system_call_failed().what()), std::string::npos);
    EXPECT_EQ(worker.info().flags & THR_flag_raised, THR_flag_raised);  // the change failed
    const uint64_t rounds = THR_priority_rounds();
    EXPECT_TRUE(wait_until([&] { return THR_priority_rounds() >= rounds + 3; }));
    ::unsetenv("KO_PLATFORM_FAIL");
}

}  // namespace
