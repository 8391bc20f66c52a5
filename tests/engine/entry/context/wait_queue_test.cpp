// wait_queue_test.cpp: in-process waits for engine locks: the installed
// services, a holder waking its waiter (by a drop or a lowered level), a
// wait cycle refused as a deadlock, and the chain test itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/threads/scheduler.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/wait_queue.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "platform/thread.h"
#include "tests/common/threads/thread_fixture.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

TEST(EngineServices, InstallPutsTheEntryRoutinesInTheTable) {
    LockRoot root;
    ENG_install_engine_services();
    const EngineServices installed = ENGSVC_installed();
    EXPECT_EQ(installed.reschedule_point, &ENG_reschedule_point);
    EXPECT_EQ(installed.wait_on_queue, &ENG_wait_on_queue);
    EXPECT_EQ(installed.wake_queue, &ENG_wake_queue);
    // The storage layer's reschedule point is the entry layer's now: it
    // reloads a spent quantum.
    EngineContext context;
    EngineContextGuard guard(&context);
    context.quantum = 0;
    EXPECT_FALSE(ENGSVC_reschedule_point(&context, 0, true));
    EXPECT_EQ(context.quantum, kDefaultQuantum);
}

// Runs body inside the engine (entered for the call).
template <typename Body>
auto in_engine(Body body) {
    EngineEntryGuard engine;
    return body();
}

// Polls a condition read inside the engine, every 5 ms for 10 s at most.
template <typename Condition>
bool eventually_in_engine(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (in_engine(condition))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class WaitQueue : public testing::Test {
protected:
    void SetUp() override {
        ENG_install_engine_services();
        SCH_enable_threads(-1);
        database_.register_owners();
    }

    AttachmentRecord* att(int i) { return database_.att(i); }

    LockRoot root_;
    LockDatabase database_{3};
};

TEST_F(WaitQueue, HolderWakesTheThreadWaitingForItsLock) {
    EngineLock* held = database_.lock(LKT_TRANSACTION, 31);
    EngineLock* wanted = database_.lock(LKT_TRANSACTION, 31);
    ContextScope a(database_.db(), att(0));
    ASSERT_TRUE(in_engine([&] { return LCK_take_queued(a.get(), held, LOCK_MODE_EXCLUSIVE, 1); }));
    const uint32_t waits = header_word(&LockHeader::lhb_waits);

    // Waits for the exclusive holder, then again after a conversion that
    // still does not admit protected read.
    std::atomic<int> result{-1};
    auto waiter = ko_test::spawn_void([&] {
        ContextScope b(database_.db(), att(1));
        EngineEntryGuard engine;
        result = LCK_take_queued(b.get(), wanted, LOCK_MODE_PROTECTED_READ, 1) ? 1 : 0;
    });
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(eventually_in_engine([&] { return ENG_queue_length(&held->waiting) == 1; }));
    EXPECT_TRUE(in_engine([&] { return att(1)->waiting_for == att(0); }));
    EXPECT_EQ(header_word(&LockHeader::lhb_waits), waits) << "the wait is the scheduler's, not the lock manager's";

    // Down to shared write: still in the way; the waiter wakes, looks again
    // and waits anew.
    ASSERT_TRUE(in_engine([&] { return LCK_set_level(a.get(), held, LOCK_MODE_SHARED_WRITE, 0); }));
    EXPECT_TRUE(eventually_in_engine([&] { return ENG_queue_length(&held->waiting) == 1; }));
    EXPECT_EQ(result.load(), -1);

    // Down to shared read: compatible, so the waiter gets its lock.
    ASSERT_TRUE(in_engine([&] { return LCK_set_level(a.get(), held, LOCK_MODE_SHARED_READ, 0); }));
    ASSERT_TRUE(Kolvane::plat::wait_thread(waiter, 15000));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(att(1)->waiting_for, nullptr);
    EXPECT_EQ(att(1)->queued_locks, wanted);
    EXPECT_EQ(ENG_queue_length(&held->waiting), 0);

    // A waiter for exclusive (behind the shared read) is woken by the drop;
    // the protected read of the second attachment goes in the same turn.
    auto second = ko_test::spawn_void([&] {
        ContextScope c(database_.db(), att(2));
        EngineEntryGuard engine;
        EngineLock* exclusive = database_.lock(LKT_TRANSACTION, 31);
        result = LCK_take_queued(c.get(), exclusive, LOCK_MODE_EXCLUSIVE, 1) ? 1 : 0;
        LCK_drop(c.get(), exclusive);
    });
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually_in_engine([&] { return ENG_queue_length(&held->waiting) == 1; }));
    in_engine([&] {
        LCK_drop(a.get(), held);
        ContextScope b(database_.db(), att(1));
        LCK_drop(b.get(), wanted);
        return 0;
    });
    ASSERT_TRUE(Kolvane::plat::wait_thread(second, 15000));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(owner_requests(att(0)->lock_owner) + owner_requests(att(1)->lock_owner) +
                  owner_requests(att(2)->lock_owner),
              0);
}

TEST_F(WaitQueue, AWaitCycleBetweenAttachmentsIsADeadlock) {
    EngineLock* first = database_.lock(LKT_RELATION, 1);
    EngineLock* second = database_.lock(LKT_RELATION, 2);
    EngineLock* a_wants = database_.lock(LKT_RELATION, 2);
    EngineLock* b_wants = database_.lock(LKT_RELATION, 1);
    ContextScope a(database_.db(), att(0));
    ASSERT_TRUE(in_engine([&] { return LCK_take_queued(a.get(), first, LOCK_MODE_EXCLUSIVE, 1); }));

    std::atomic<bool> b_holds{false};
    std::atomic<int> b_result{-1};
    std::atomic<QEL_STATUS> b_code{0};
    auto other = ko_test::spawn_void([&] {
        ContextScope b(database_.db(), att(1));
        if (!in_engine([&] { return LCK_take_queued(b.get(), second, LOCK_MODE_EXCLUSIVE, 1); }))
            return;
        b_holds = true;
        // Once the first attachment waits for this one, wanting its lock
        // closes the circle.
        if (!eventually_in_engine([&] { return att(0)->waiting_for == att(1); }))
            return;
        in_engine([&] {
            b_result = LCK_take_queued(b.get(), b_wants, LOCK_MODE_SHARED_READ, 1) ? 1 : 0;
            b_code = b.status[1];
            LCK_drop(b.get(), second);  // lets the first attachment on
            return 0;
        });
    });
    ASSERT_TRUE(other);
    ASSERT_TRUE(ko_test::wait_until([&] { return b_holds.load(); }));
    const uint32_t deadlocks = header_word(&LockHeader::lhb_deadlocks);
    const bool got = in_engine([&] { return LCK_take_queued(a.get(), a_wants, LOCK_MODE_EXCLUSIVE, 1); });
    ASSERT_TRUE(Kolvane::plat::wait_thread(other, 15000));
    EXPECT_EQ(b_result.load(), 0);
    EXPECT_EQ(b_code.load(), qel_deadlock);
    EXPECT_TRUE(got) << "the first attachment waited and got the lock once it was dropped";
    EXPECT_EQ(header_word(&LockHeader::lhb_deadlocks), deadlocks) << "found inside the process, at once";
    EXPECT_EQ(att(0)->waiting_for, nullptr);
    EXPECT_EQ(b_wants->request_id, 0);
    in_engine([&] {
        LCK_drop(a.get(), first);
        LCK_drop(a.get(), a_wants);
        return 0;
    });
}

TEST_F(WaitQueue, ChainsThatLeadBackAreRefusedWithoutWaiting) {
    AttachmentRecord* a = att(0);
    AttachmentRecord* b = att(1);
    AttachmentRecord* c = att(2);
    struct Case {
        const char* what;
        AttachmentRecord* a_waits_for;
        AttachmentRecord* b_waits_for;
        AttachmentRecord* blocking;
    };
    // The caller is c throughout.
    const Case cases[] = {
        {"waits for itself", nullptr, nullptr, c},
        {"a waits for c", c, nullptr, a},
        {"a waits for b, b for c", b, c, a},
        {"a circle without c", b, a, a},
    };
    ContextScope scope(database_.db(), c);
    EngineEntryGuard engine;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        a->waiting_for = test.a_waits_for;
        b->waiting_for = test.b_waits_for;
        scope.clear_status();
        EngineWaitQueue queue;
        EXPECT_FALSE(ENG_wait_on_queue(test.blocking, &queue));
        EXPECT_EQ(scope.status[1], qel_deadlock);
        EXPECT_EQ(queue.first, nullptr);
        EXPECT_EQ(c->waiting_for, nullptr);
    }
    a->waiting_for = b->waiting_for = nullptr;
}

TEST_F(WaitQueue, AThreadOutsideTheEngineIsNotMadeToWait) {
    ContextScope scope(database_.db(), att(0));
    EngineWaitQueue queue;
    EXPECT_FALSE(ENG_wait_on_queue(att(1), &queue));
    EXPECT_EQ(scope.status[1], qel_deadlock);
    EXPECT_EQ(queue.first, nullptr);
    // Waking an empty queue from outside the engine is harmless.
    ENG_wake_queue(&queue);
    EXPECT_FALSE(SCH_thread_holds_engine());
}

}  // namespace
