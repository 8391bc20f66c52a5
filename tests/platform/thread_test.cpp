// thread_test.cpp: threads of the host: levels applied before the body runs
// and read back (refusals recorded), the start gate, exit codes and waits with
// a time-out, and adopted threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/thread.h"
#include "tests/support/scratch.h"

using namespace Kolvane::plat;

namespace {

// Each case starts or adopts a thread, drives it through its handle and checks what the handle
// reports against what the body saw. Atomics captured by reference carry values between the two
// threads, so a case must wait for its thread before those locals go out of scope. The nice value
// is read inside the body, because on Linux each thread has its own. Forced failures come from an
// environment variable that the cases set just before the call concerned.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The cases set KO_PLATFORM_FAIL at will; the fixture puts it back.
class PlatformThread : public testing::Test {
protected:
    Kolvane::test::ScopedEnv env_{"KO_PLATFORM_FAIL", nullptr};
};

TEST_F(PlatformThread, LevelIsInForceWhenTheBodyBeginsAndReadsBack) {
    for (ThreadLevel level : {ThreadLevel::lowest, ThreadLevel::below_normal, ThreadLevel::normal,
                              ThreadLevel::above_normal, ThreadLevel::highest, ThreadLevel::time_critical}) {
        // 1000 lies outside the nice range of -20 to 19, so a body that never stored its value
        // cannot match by chance.
        std::atomic<int> seen{1000};
        ThreadHandle thread = start_thread(
            [&] {
                seen = own_nice();
                return 0u;
            },
            level, false, nullptr);
        ASSERT_TRUE(thread);
        ASSERT_TRUE(wait_thread(thread, -1));
        EXPECT_EQ(thread_level(thread), level);
        // Lowering is always allowed; raising only with the privilege.
        if (!thread_level_refused(thread)) {
            EXPECT_EQ(seen.load(), nice_of_level(level)) << static_cast<int>(level);
        }
    }
    // A smaller nice value means a stronger claim on the processor, so the order of the numbers is
    // the reverse of the order of the levels.
    EXPECT_LT(nice_of_level(ThreadLevel::highest), nice_of_level(ThreadLevel::normal));
    EXPECT_LT(nice_of_level(ThreadLevel::normal), nice_of_level(ThreadLevel::lowest));
}

TEST_F(PlatformThread, RefusedLevelIsRecordedAndStillReadsBack) {
    ::setenv("KO_PLATFORM_FAIL", "thread_level_refused", 1);
    // The count covers refusals from earlier cases too, so only the growth from here on is
    // compared.
    const uint64_t before = thread_level_refusals();
    std::atomic<bool> go{false};
    ThreadHandle thread = start_thread(
        [&] {
            // The body is held until go is set, so the level changes below act on a live thread.
            while (!go)
                sleep_ms(1);
            return 0u;
        },
        ThreadLevel::highest, false, nullptr);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread_level(thread), ThreadLevel::highest);
    EXPECT_TRUE(thread_level_refused(thread));
    OsError error;
    // A refusal still counts as success for the caller: the call returns true, and only the
    // refused flag and the count tell of it.
    EXPECT_TRUE(set_thread_level(thread, ThreadLevel::below_normal, &error));
    EXPECT_EQ(thread_level(thread), ThreadLevel::below_normal);
    // One refusal came from the start at highest and one from the change to below_normal, even
    // though that change lowers the level.
    EXPECT_EQ(thread_level_refusals(), before + 2);

    // Any other failure is a failure, and the level stays.
    ::setenv("KO_PLATFORM_FAIL", "thread_level", 1);
    EXPECT_FALSE(set_thread_level(thread, ThreadLevel::lowest, &error));
    EXPECT_EQ(error.cond, Cond::invalid);
    EXPECT_EQ(thread_level(thread), ThreadLevel::below_normal);

    ::unsetenv("KO_PLATFORM_FAIL");
    EXPECT_TRUE(set_thread_level(thread, ThreadLevel::lowest, &error));
    // The flag describes the latest change, so one that goes through clears it.
    EXPECT_FALSE(thread_level_refused(thread));
    // The gate has to open before the wait, which has no time limit and would otherwise hang.
    go = true;
    EXPECT_TRUE(wait_thread(thread, -1));
}

TEST_F(PlatformThread, SuspendedThreadWaitsAtItsGateUntilResumed) {
    std::atomic<bool> ran{false};
    ThreadHandle thread = start_thread(
        [&] {
            ran = true;
            return 7u;
        },
        ThreadLevel::below_normal, true, nullptr);
    ASSERT_TRUE(thread);
    EXPECT_NE(thread_id(thread), 0u);
    // A thread held at its gate already has an id and counts as running, though its body has not
    // begun.
    EXPECT_TRUE(thread_running(thread));
    EXPECT_EQ(thread_exit_code(thread), kThreadStillActive);
    // The timed wait also gives a body that slipped past the gate 30 ms to set ran, which makes
    // the next check meaningful.
    EXPECT_FALSE(wait_thread(thread, 30));
    EXPECT_FALSE(ran);
    EXPECT_EQ(thread_level(thread), ThreadLevel::below_normal);

    EXPECT_TRUE(resume_thread(thread));
    EXPECT_TRUE(wait_thread(thread, -1));
    EXPECT_TRUE(ran);
    EXPECT_EQ(thread_exit_code(thread), 7u);
    // Resuming reports true only when it opens a gate; this thread has already run to its end.
    EXPECT_FALSE(resume_thread(thread));
}

TEST_F(PlatformThread, ExitCodeIsStillActiveUntilTheEnd) {
    std::atomic<bool> finish{false};
    ThreadHandle thread = start_thread(
        [&] {
            while (!finish)
                sleep_ms(1);
            return 42u;
        },
        ThreadLevel::normal, false, nullptr);
    ASSERT_TRUE(thread);
    ThreadHandle duplicate = thread;
    thread.reset();  // closing one handle leaves the other working
    EXPECT_FALSE(wait_thread(duplicate, 20));
    EXPECT_EQ(thread_exit_code(duplicate), kThreadStillActive);
    finish = true;
    EXPECT_TRUE(wait_thread(duplicate, -1));
    EXPECT_FALSE(thread_running(duplicate));
    EXPECT_EQ(thread_exit_code(duplicate), 42u);
    // A level set after the end is only recorded.
    EXPECT_TRUE(set_thread_level(duplicate, ThreadLevel::lowest, nullptr));
    EXPECT_EQ(thread_level(duplicate), ThreadLevel::lowest);
}

TEST_F(PlatformThread, ThreadsNotStartedHereAreAdopted) {
    ThreadHandle adopted;
    std::atomic<bool> same{false};
    std::atomic<bool> self_wait{true};
    std::thread plain([&] {
        // The plain handle needs no lock: it is written here and read by the test only after join.
        adopted = current_thread();
        same = same_thread(current_thread(), adopted) && thread_id(adopted) == current_thread_id();
        self_wait = wait_thread(adopted, 10);
        set_thread_level(adopted, ThreadLevel::below_normal, nullptr);
    });
    plain.join();
    EXPECT_TRUE(same);
    EXPECT_FALSE(self_wait);  // a thread cannot wait for itself
    EXPECT_EQ(thread_level(adopted), ThreadLevel::below_normal);
    EXPECT_FALSE(thread_running(adopted));
    EXPECT_EQ(thread_exit_code(adopted), 0u);
    EXPECT_TRUE(thread_running(current_thread()));
}

TEST_F(PlatformThread, EmptyHandleAnswersWithoutHarm) {
    // An empty handle gives 0 as its exit code, not kThreadStillActive, so that 0 alone does not
    // show that a thread ran.
    ThreadHandle none;
    EXPECT_FALSE(thread_running(none));
    EXPECT_FALSE(resume_thread(none));
    EXPECT_FALSE(set_thread_level(none, ThreadLevel::highest, nullptr));
    EXPECT_EQ(thread_exit_code(none), 0u);
    EXPECT_EQ(thread_id(none), 0u);
}

}  // namespace
