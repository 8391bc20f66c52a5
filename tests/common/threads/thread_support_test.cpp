// thread_support_test.cpp: THR_spawn's priority codes and suspended start,
// context records (also when an exception unwinds a guard), the reentrant
// lock, the per-thread slot, and threads that thread support does not know.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/errors/exceptions.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;
using namespace Kolvane::plat;
using ko_test::spawn;
using ko_test::wait_until;

namespace {

class Threads : public ko_test::ThreadTest {};

TEST_F(Threads, PriorityCodesGiveTheirLevels) {
    THR_init_threading();
    struct Case {
        int code;
        ThreadLevel level;
        uint8_t flags;
    };
    // Code 3 is the one that sets the managed and raised flags and counts as boosted, although its
    // level is the same as that of code 1. Codes 0, 5 and 7 all end up at the lowest level.
    const Case cases[] = {
        {1, ThreadLevel::highest, 0},
        {2, ThreadLevel::above_normal, 0},
        {3, ThreadLevel::highest, THR_flag_managed | THR_flag_raised},
        {4, ThreadLevel::below_normal, 0},
        {6, ThreadLevel::time_critical, 0},
        {0, ThreadLevel::lowest, 0},
        {5, ThreadLevel::lowest, 0},
        {7, ThreadLevel::lowest, 0},
    };
    for (const Case& c : cases) {
        // The starting values lie outside the real ranges, -1 for the flags and 1000 for nice, so
        // a result that was not stored cannot pass for a real one.
        std::atomic<int> flags{-1};
        std::atomic<bool> boosted{false};
        std::atomic<int> nice{1000};
        std::atomic<bool> finish{false};
        ThreadHandle thread = spawn(
            [&] {
                // On Linux the nice value belongs to the single thread, so it is asked for by
                // thread id. It is stored before the flags, whose change from -1 ends the parent's
                // wait.
                nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
                flags = THR_scheduler_record()->flags.load();
                boosted = THR_is_boosted();
                // The thread stays alive while the parent reads its level. It uses this
                // iteration's variables by reference, so the parent must wait for its end before
                // the next iteration.
                while (!finish)
                    THR_sleep_ms(1);
                return 0;
            },
            c.code);
        ASSERT_TRUE(thread) << c.code;
        ASSERT_TRUE(wait_until([&] { return flags.load() >= 0; }));
        EXPECT_EQ(thread_level(thread), c.level) << c.code;
        EXPECT_EQ(flags.load(), c.flags) << c.code;
        EXPECT_EQ(boosted.load(), c.code == 3) << c.code;
        // The system may refuse a level, for example when raising priority needs a privilege. The
        // nice value is then not compared, but thread_level must still report the level asked for.
        if (!thread_level_refused(thread)) {
            EXPECT_EQ(nice.load(), nice_of_level(c.level)) << c.code;
        }
        finish = true;
        EXPECT_TRUE(wait_thread(thread, -1));
    }
}

TEST_F(Threads, SuspendedSpawnRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    ThreadHandle thread = spawn(
        [&] {
            ran = true;
            return 5;
        },
        4, THR_spawn_suspended);
    ASSERT_TRUE(thread);
    // The wait has to run out, as a suspended thread cannot end. Until it does, its exit code
    // reads kThreadStillActive; after the resume it is 5, the body's return value.
    EXPECT_FALSE(wait_thread(thread, 30));
    EXPECT_FALSE(ran);
    EXPECT_EQ(thread_exit_code(thread), kThreadStillActive);
    EXPECT_TRUE(resume_thread(thread));
    EXPECT_TRUE(wait_thread(thread, -1));
    EXPECT_TRUE(ran);
    EXPECT_EQ(thread_exit_code(thread), 5u);
}

TEST_F(Threads, PushAndPopRestoreThePriorContext) {
    ThreadContext outer{nullptr, THREAD_CONTEXT_SQL};
    ThreadContext inner{nullptr, THREAD_CONTEXT_ENGINE};
    // The caller owns the records, and pushing only links them through prior, so a record must
    // stay alive until it has been popped.
    THR_push_context(&outer);
    EXPECT_EQ(THR_current_context(), &outer);
    EXPECT_EQ(outer.prior, nullptr);
    THR_push_context(&inner);
    EXPECT_EQ(THR_current_context(), &inner);
    EXPECT_EQ(inner.prior, &outer);

    // Each thread has a stack of its own.
    std::atomic<bool> other_empty{false};
    ThreadHandle thread = ko_test::spawn_void([&] { other_empty = THR_current_context() == nullptr; });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_TRUE(other_empty);

    // Pop returns the context that becomes current, not the one removed: first outer, then null
    // once the stack is empty.
    EXPECT_EQ(THR_pop_context(), &outer);
    EXPECT_EQ(THR_current_context(), &outer);
    EXPECT_EQ(THR_pop_context(), nullptr);
    EXPECT_EQ(THR_current_context(), nullptr);
    EXPECT_EQ(THR_pop_context(), nullptr);  // at the bottom nothing changes
    EXPECT_EQ(THR_current_context(), nullptr);
}

TEST_F(Threads, GuardPopsWhenAnExceptionUnwinds) {
    ThreadContext base{nullptr, THREAD_CONTEXT_REMOTE};
    ThreadContextGuard base_guard(&base);
    ThreadContext first{nullptr, THREAD_CONTEXT_SQL};
    ThreadContext second{nullptr, THREAD_CONTEXT_ENGINE};
    try {
        ThreadContextGuard outer(&first);
        {
            ThreadContextGuard inner(&second);
            EXPECT_EQ(THR_current_context(), &second);
        }
        EXPECT_EQ(THR_current_context(), &first);
        // The record was taken off when the inner guard ended, so it can be pushed again. At the
        // throw the stack is second, first, base, and unwinding destroys the two guards in that
        // order, leaving base on top.
        ThreadContextGuard again(&second);
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(THR_current_context(), &base);
}

TEST_F(Threads, ReentrantLockCountsItsOwnersEntries) {
    ReentrantLock lock;
    THR_reentrant_init(&lock);
    for (int i = 0; i < 3; ++i)
        THR_reentrant_lock(&lock);
    EXPECT_EQ(lock.depth, 3);

    // A thread that does not own it cannot release it.
    std::atomic<int> foreign{-1};
    // The lock knows its owner by thread id. An unlock from another thread returns 1 and must
    // leave both owner and depth as they are, or the real owner would lose its entries.
    std::thread stranger([&] { foreign = THR_reentrant_unlock(&lock); });
    stranger.join();
    EXPECT_EQ(foreign.load(), 1);
    EXPECT_EQ(lock.owner.load(), current_thread_id());
    EXPECT_EQ(lock.depth, 3);

    std::atomic<bool> taken{false};
    // The contender blocks in the lock until the depth falls from 3 to 0, which takes all three
    // unlocks below.
    std::thread contender([&] {
        THR_reentrant_lock(&lock);
        taken = true;
        THR_reentrant_unlock(&lock);
    });
    EXPECT_EQ(THR_reentrant_unlock(&lock), 0);
    EXPECT_EQ(THR_reentrant_unlock(&lock), 0);
    // This gives the contender time to get in wrongly after two unlocks. If it is slow to start,
    // the check below still passes, so the delay cannot cause a false failure.
    THR_sleep_ms(20);
    EXPECT_FALSE(taken);  // one level is still held
    EXPECT_EQ(lock.owner.load(), current_thread_id());
    EXPECT_EQ(THR_reentrant_unlock(&lock), 0);
    contender.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(lock.owner.load(), 0u);
    EXPECT_EQ(THR_reentrant_unlock(&lock), 1);  // free: nobody owns it
}

TEST_F(Threads, ReentrantTryLockTakesAFreeOrOwnLockOnly) {
    ReentrantLock lock;
    THR_reentrant_init(&lock);
    EXPECT_EQ(THR_reentrant_try_lock(&lock), 0);
    EXPECT_EQ(THR_reentrant_try_lock(&lock), 0);  // the owner counts up
    EXPECT_EQ(lock.depth, 2);

    // Another thread is told at once, and nothing of the lock changes.
    std::atomic<int> foreign{-1};
    // The join comes while this thread still holds the lock, so a try that blocked would hang the
    // test here.
    std::thread stranger([&] { foreign = THR_reentrant_try_lock(&lock); });
    stranger.join();
    EXPECT_EQ(foreign.load(), 1);
    EXPECT_EQ(lock.owner.load(), current_thread_id());
    EXPECT_EQ(lock.depth, 2);

    EXPECT_EQ(THR_reentrant_unlock(&lock), 0);
    EXPECT_EQ(THR_reentrant_unlock(&lock), 0);
    std::thread taker([&] {
        foreign = THR_reentrant_try_lock(&lock);
        // Only the owner can release the lock, so the taker must do it itself before it ends; the
        // final check for owner 0 depends on that.
        if (foreign == 0)
            THR_reentrant_unlock(&lock);
    });
    taker.join();
    EXPECT_EQ(foreign.load(), 0) << "a free lock is taken";
    EXPECT_EQ(lock.owner.load(), 0u);
}

TEST_F(Threads, UnknownThreadCannotAttach) {
    THR_init_threading();
    std::string record_text;
    std::string push_text;
    // A plain std::thread was not started by THR_spawn and has no scheduler record. Its exceptions
    // are caught inside the thread, because one that left the thread's function would end the
    // process through std::terminate.
    std::thread plain([&] {
        try {
            THR_scheduler_record();
        } catch (const fatal_exception& error) {
            record_text = error.what();
        }
        ThreadContext context{nullptr, THREAD_CONTEXT_SQL};
        try {
            THR_push_context(&context);
        } catch (const fatal_exception& error) {
            push_text = error.what();
        }
    });
    plain.join();
    EXPECT_EQ(record_text, "Unknown thread tried to attach to ThreadPriorityScheduler");
    // The same text shows that pushing a context also needs the thread's scheduler record and
    // fails in the same way without one.
    EXPECT_EQ(push_text, record_text);

    // The lists are left usable.
    std::atomic<bool> attached{false};
    // A thread started by THR_spawn must still attach after the two failures, which would not work
    // if they had left a lock held.
    ThreadHandle thread = ko_test::spawn_void([&] { attached = THR_scheduler_record() != nullptr; });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(wait_thread(thread, -1));
    EXPECT_TRUE(attached);
}

TEST_F(Threads, ThreadValueSlotIsPerThread) {
    int mine = 0;
    THR_set_thread_value(&mine);
    void* value = nullptr;
    THR_get_thread_value(&value);
    EXPECT_EQ(value, &mine);
    std::atomic<bool> other_null{false};
    std::thread plain([&] {
        // The pointer starts as some non-null address, so the null seen afterwards must have been
        // written by THR_get_thread_value. The slot can be read even from a thread without a
        // scheduler record.
        void* seen = &other_null;
        THR_get_thread_value(&seen);
        other_null = seen == nullptr;
    });
    plain.join();
    EXPECT_TRUE(other_null);
}

}  // namespace
