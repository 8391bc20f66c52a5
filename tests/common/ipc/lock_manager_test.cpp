// lock_manager_test.cpp: the lock manager inside one process, each thread its
// own owner: conflicts and time-outs, grant order, deadlocks, conversions,
// lock data and aggregates, blocking routines, bad ids, growth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "tests/common/ipc/lock_manager_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The owners are two handles used from one thread, so while b waits nothing can release a's lock:
// the refusals below are certain and do not depend on timing.
TEST(LockManager, ConflictTimeoutAndFreedLock) {
    LockRoot root;
    TestOwner a(1), b(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t held = lock_key(a.handle, "page-1", LOCK_MODE_EXCLUSIVE, 0, status, nullptr, nullptr, 77);
    ASSERT_NE(held, 0);
    EXPECT_EQ(LOCK_fetch_data(held), 77);

    // A wait value of 0 asks for an answer at once. Refusal comes back as request id 0, with the
    // reason in status[1]; the 0 in status[2] shows that the code carries no argument.
    EXPECT_EQ(lock_key(b.handle, "page-1", LOCK_MODE_EXCLUSIVE, 0, status), 0);
    EXPECT_EQ(status[1], qel_lock_conflict);
    EXPECT_EQ(status[2], 0);

    // A negative wait value is a limit in seconds, here 2. The lower bound of 1.9 leaves a little
    // room for timer rounding; the upper bound is wide so that a busy machine does not fail the
    // test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_key(b.handle, "page-1", LOCK_MODE_SHARED_READ, -2, status), 0);
    const double waited = seconds_since(start);
    EXPECT_EQ(status[1], qel_lock_timeout);
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    // Both refusals count as denials, but only the second request waited and ran out of time,
    // hence 2, 1 and 1.
    EXPECT_EQ(header_word(&LockHeader::lhb_denies), 2u);
    EXPECT_EQ(header_word(&LockHeader::lhb_timeouts), 1u);
    EXPECT_EQ(header_word(&LockHeader::lhb_waits), 1u);

    // The last request gone, the lock goes; taken again it starts with data 0.
    EXPECT_TRUE(LOCK_deq(held));
    const int32_t again = lock_key(b.handle, "page-1", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(again, 0);
    EXPECT_EQ(LOCK_fetch_data(again), 0);
    EXPECT_TRUE(LOCK_deq(again));
}

// One owner per mode, so no request meets a lock of its own owner. Shared write is tried twice
// with b's shared read held both times; only the protected read goes in between, so the first
// refusal is due to that alone.
TEST(LockManager, CompatibleModesShareALock) {
    LockRoot root;
    TestOwner a(1), b(2), c(3);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t pr = lock_key(a.handle, "rel", LOCK_MODE_PROTECTED_READ, 0, status);
    ASSERT_NE(pr, 0);
    const int32_t sr = lock_key(b.handle, "rel", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_NE(sr, 0);
    // Shared write against a held protected read: incompatible.
    EXPECT_EQ(lock_key(c.handle, "rel", LOCK_MODE_SHARED_WRITE, 0, status), 0);
    EXPECT_EQ(status[1], qel_lock_conflict);
    EXPECT_TRUE(LOCK_deq(pr));
    // Shared write against shared read only: compatible.
    const int32_t sw = lock_key(c.handle, "rel", LOCK_MODE_SHARED_WRITE, 0, status);
    EXPECT_NE(sw, 0);
    // Same key under another series, or another parent, is another lock.
    EXPECT_NE(lock_key(a.handle, "rel", LOCK_MODE_EXCLUSIVE, 0, status, nullptr, nullptr, 0, 0, LOCK_SERIES_RELATION), 0);
    // The id of a granted request serves as the parent here. Exclusive is granted at once although
    // "rel" without a parent is still held in shared read and shared write, so the parent must be
    // part of a lock's identity.
    EXPECT_NE(lock_key(a.handle, "rel", LOCK_MODE_EXCLUSIVE, 0, status, nullptr, nullptr, 0, sr), 0);
}

// A holder of mode 2, a waiter for mode 6 behind it, and a newcomer: with
// grant order a compatible newcomer queues behind the waiter; without, it is
// granted.  Mode 1 is granted either way.
class LockManagerGrantOrder : public testing::TestWithParam<bool> {};

// Runs once for each value of the setting. The three requests must arrive in a fixed order, so the
// waiter gets its own thread and the wait counter tells when it has queued.
TEST_P(LockManagerGrantOrder, NewcomerBehindAWaiter) {
    const bool order = GetParam();
    LockRoot root(std::string("LockGrantOrder = ") + (order ? "1" : "0") + "\n");
    TestOwner holder(1), waiter(2), newcomer(3);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t held = lock_key(holder.handle, "db", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_NE(held, 0);
    // Looks at the flag in the table header before using it, so that a setting that did not reach
    // the table fails here and is not mistaken for a wrong grant further down.
    EXPECT_EQ((table_header()->lhb_flags & LOCK_HEADER_GRANT_ORDER) != 0, order);

    // This request blocks, so it needs a thread of its own, and its own status vector too, since
    // the test thread goes on using `status` meanwhile.
    std::future<int32_t> exclusive = std::async(std::launch::async, [&] {
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        return lock_key(waiter.handle, "db", LOCK_MODE_EXCLUSIVE, -20, own);
    });
    // Without this pause the newcomer could ask before the waiter has queued, and would then be
    // granted under either setting.
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));

    // Shared read agrees with the held shared read, so only the queued exclusive request can be
    // the reason for a refusal. The wait value 0 turns "would queue" into a plain 0.
    const int32_t shared = lock_key(newcomer.handle, "db", LOCK_MODE_SHARED_READ, 0, status);
    if (order) {
        EXPECT_EQ(shared, 0);
        EXPECT_EQ(status[1], qel_lock_conflict);
    } else {
        EXPECT_NE(shared, 0);
    }
    const int32_t null_lock = lock_key(newcomer.handle, "db", LOCK_MODE_NULL, 0, status);
    EXPECT_NE(null_lock, 0);

    // The waiter needs both shared reads gone, the newcomer's as well if it was granted. The null
    // lock is kept until after the exclusive grant, which shows that it stands in nobody's way.
    EXPECT_TRUE(LOCK_deq(held));
    if (shared) {
        EXPECT_TRUE(LOCK_deq(shared));
    }
    // 15 seconds is less than the waiter's own limit of 20, so a missed wake-up shows up as a
    // future that is not ready.
    ASSERT_EQ(exclusive.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const int32_t got = exclusive.get();
    EXPECT_NE(got, 0);
    EXPECT_TRUE(LOCK_deq(got));
    EXPECT_TRUE(LOCK_deq(null_lock));
}

// testing::Bool() supplies false and true; the lambda makes the test names end in Off and On
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Flag, LockManagerGrantOrder, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// DeadlockTimeout is set to 1 to keep the test short: it becomes the scan interval in the table
// header, as FreshTableFollowsTheSettings checks.
TEST(LockManager, DeadlockBetweenThreadsHasOneVictim) {
    LockRoot root("DeadlockTimeout = 1\n");
    TestOwner a(1), b(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // Both locks are taken before either thread starts. Whichever thread runs first, it finds the
    // other's lock held, so the cycle closes every time.
    const int32_t x = lock_key(a.handle, "X", LOCK_MODE_EXCLUSIVE, 0, status);
    const int32_t y = lock_key(b.handle, "Y", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(x, 0);
    ASSERT_NE(y, 0);

    struct Outcome {
        int32_t request = 0;
        QEL_STATUS code = 0;
    };
    // Each thread waits for the other's lock; the victim gives up its own.
    auto cross = [](int32_t owner, const char* wanted, int32_t own_request) {
        Outcome outcome;
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        // Unlike the negative values, a wait value of 1 sets no time limit. Only a grant or being
        // chosen as victim ends this wait, which is why the test needs the way out below.
        outcome.request = lock_key(owner, wanted, LOCK_MODE_EXCLUSIVE, 1, own);
        // The code is read only after a refusal; for a granted request the outcome carries 0
        // whatever the vector holds.
        outcome.code = outcome.request ? 0 : own[1];
        if (!outcome.request)
            LOCK_deq(own_request);
        return outcome;
    };
    std::future<Outcome> first = std::async(std::launch::async, cross, a.handle, "Y", x);
    std::future<Outcome> second = std::async(std::launch::async, cross, b.handle, "X", y);
    // The second future is looked at only if the first became ready, so one stuck thread is enough
    // to make `done` false, and the two waits together take at most 40 seconds.
    const bool done = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                      second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!done) {
        // Undetected: let both go so the test ends.
        LOCK_deq(x);
        LOCK_deq(y);
    }
    // Asserted only after the releases: a failing assertion leaves the test, and the destructor of
    // a future from std::async blocks until its thread has ended.
    ASSERT_TRUE(done);
    const Outcome one = first.get();
    const Outcome two = second.get();
    // Adds the two comparisons as 0 or 1. A sum of 2 would mean that both threads were refused, 0
    // that both were granted.
    EXPECT_EQ((one.request == 0) + (two.request == 0), 1);
    EXPECT_EQ(one.request == 0 ? one.code : two.code, qel_deadlock);
    EXPECT_EQ(header_word(&LockHeader::lhb_deadlocks), 1u);
    EXPECT_GE(header_word(&LockHeader::lhb_scans), 1u);
    // The winner holds both locks.
    if (one.request) {
        // The loser's own lock was already released inside `cross`. If a won, it has Y through
        // one.request and still holds x; if b won, it has X and still holds y.
        EXPECT_TRUE(LOCK_deq(one.request));
        EXPECT_TRUE(LOCK_deq(x));
    } else {
        EXPECT_TRUE(LOCK_deq(two.request));
        EXPECT_TRUE(LOCK_deq(y));
    }
}

// A lock wait has to give up the engine while it lasts and take it back before it returns. If it
// kept the engine, the holder could not enter to release, and the two would block each other until
// the waiter's 10 seconds were over.
TEST(LockManager, WaiterLeavesTheEngineScheduler) {
    LockRoot root;
    SCH_enable_threads(-1);
    TestOwner waiter_owner(1), holder(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t held = lock_key(holder.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(held, 0);
    // The scheduler serves threads started by THR_spawn.
    struct Waiter {
        // Handed to the thread by address and living in the test's frame, so it has to outlast the
        // thread. The promise carries the result back, because the thread's return value is not
        // used for it.
        int32_t owner;
        std::promise<int32_t> result;
    } job{waiter_owner.handle, {}};
    std::future<int32_t> waiter = job.result.get_future();
    Kolvane::plat::ThreadHandle thread;
    ASSERT_EQ(THR_spawn(
                  [](void* argument) {
                      auto* self = static_cast<Waiter*>(argument);
                      SCH_acquire_engine();
                      QEL_STATUS own[QEL_STATUS_LENGTH] = {};
                      const int32_t request = lock_key(self->owner, "K", LOCK_MODE_EXCLUSIVE, -10, own);
                      // Asked before the release, while the answer still tells what lock_key left
                      // behind. A request granted outside the engine is reported as -1, so it
                      // differs from a refusal, 0, and both fail the check for a positive id.
                      const bool back_inside = SCH_thread_holds_engine();
                      SCH_release_engine();
                      self->result.set_value(back_inside ? request : -1);
                      return 0;
                  },
                  &job, 0, 0, &thread),
              0);
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));
    // The holder can enter the engine to release only while the waiter is out.
    const auto start = std::chrono::steady_clock::now();
    // The limit of 5 seconds is below the waiter's 10, so entry in time proves that the wait
    // itself let the engine go, not that the waiter gave up.
    SCH_acquire_engine();
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(LOCK_deq(held));
    SCH_release_engine();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The future can be ready while the thread is still leaving set_value, which works on `job` in
    // this frame. Waiting for the thread as well keeps `job` alive until it is done.
    Kolvane::plat::wait_thread(thread, 5000);
    const int32_t got = waiter.get();
    EXPECT_GT(got, 0);
    if (got > 0) {
        EXPECT_TRUE(LOCK_deq(got));
    }
}

// Follows one request of a through its modes: shared read, protected read, a refused exclusive, a
// granted exclusive, protected write, then released. b's request is first the obstacle and later
// the waiter that decides how far a lowering goes.
TEST(LockManager, ConvertAndLower) {
    LockRoot root;
    TestOwner a(1), b(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t mine = lock_key(a.handle, "K", LOCK_MODE_SHARED_READ, 0, status);
    const int32_t theirs = lock_key(b.handle, "K", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_NE(mine, 0);
    ASSERT_NE(theirs, 0);

    // Up to protected read beside a shared read: granted.
    EXPECT_TRUE(LOCK_change_level(mine, LOCK_MODE_PROTECTED_READ, 0, nullptr, nullptr, status));
    // Up to exclusive: denied, and the request keeps protected read.
    EXPECT_FALSE(LOCK_change_level(mine, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status));
    EXPECT_EQ(status[1], qel_lock_conflict);
    // A request id is the offset of its block from the table base, so the block can be read
    // directly. Both mode words must show protected read: a refused conversion has to take back
    // the wanted mode, too.
    auto* request = LOCK_at<LockRequest>(LOCK_table_base_for_tests(), static_cast<uint32_t>(mine));
    EXPECT_EQ(request->lrq_state, LOCK_MODE_PROTECTED_READ);
    EXPECT_EQ(request->lrq_requested, LOCK_MODE_PROTECTED_READ);
    // Attempts are counted, not successes: one conversion was granted and one refused.
    EXPECT_EQ(header_word(&LockHeader::lhb_converts), 2u);

    // A conversion that waits is granted when the other lets go.
    std::future<bool> up = std::async(std::launch::async, [&] {
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        return LOCK_change_level(mine, LOCK_MODE_EXCLUSIVE, -20, nullptr, nullptr, own);
    });
    // The counter only grows during the test, so the three waits below are told apart by 1, 2 and
    // 3. The refused conversion above did not wait and is not in it.
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));
    // Once b's shared read is gone only a's own protected read is left on the lock, and a
    // request's present mode does not hinder its own conversion.
    EXPECT_TRUE(LOCK_deq(theirs));
    ASSERT_EQ(up.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(up.get());
    EXPECT_EQ(request->lrq_state, LOCK_MODE_EXCLUSIVE);

    // Nobody waits: lowering keeps the mode.
    EXPECT_EQ(LOCK_lower_level(mine, status), LOCK_MODE_EXCLUSIVE);
    // A waiter for shared read: lowered to protected write, which it admits.
    std::future<int32_t> reader = std::async(std::launch::async, [&] {
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        return lock_key(b.handle, "K", LOCK_MODE_SHARED_READ, -20, own);
    });
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 2; }));
    EXPECT_EQ(LOCK_lower_level(mine, status), LOCK_MODE_PROTECTED_WRITE);
    // Nothing is released between the lowering and this grant, so LOCK_lower_level itself has to
    // let the waiter through.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const int32_t shared = reader.get();
    EXPECT_NE(shared, 0);
    // A waiter for exclusive: lowering releases the request.
    std::future<bool> writer = std::async(std::launch::async, [&] {
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        return LOCK_change_level(shared, LOCK_MODE_EXCLUSIVE, -20, nullptr, nullptr, own);
    });
    // b now wants to go from shared read to exclusive beside a's protected write. No mode worth
    // keeping agrees with exclusive, so the next call returns 0 and the id in `mine` is spent.
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 3; }));
    EXPECT_EQ(LOCK_lower_level(mine, status), 0);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_FALSE(LOCK_deq(mine));  // already released: no longer a request
    EXPECT_TRUE(LOCK_deq(shared));
}

// Data belongs to the lock and is gathered per parent and series. The test builds a small set of
// values, queries it, then changes and removes members and queries again.
TEST(LockManager, DataAndAggregates) {
    LockRoot root;
    TestOwner a(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t parent = lock_key(a.handle, "database", LOCK_MODE_SHARED_READ, 0, status, nullptr, nullptr, 0, 0,
                                    LOCK_SERIES_DATABASE);
    ASSERT_NE(parent, 0);
    auto child = [&](const std::string& key, int32_t data) {
        return lock_key(a.handle, key, LOCK_MODE_SHARED_READ, 0, status, nullptr, nullptr, data, parent,
                        LOCK_SERIES_TRANSACTION);
    };
    // No locks yet: every aggregate is 0.
    for (int aggregate = 1; aggregate <= 6; ++aggregate)
        EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, aggregate), 0) << aggregate;

    // Created out of order, so that minimum and maximum cannot come out right by order of arrival.
    // t31 starts with data 0 and enters the set only through LOCK_store_data.
    const int32_t t20 = child("t20", 20);
    const int32_t t31 = child("t31", 0);
    const int32_t t10 = child("t10", 10);
    const int32_t zero = child("none", 0);  // data 0: not counted
    ASSERT_NE(t20 && t31 && t10 && zero, 0);
    EXPECT_EQ(LOCK_store_data(t31, 31), 31);
    // A lock of the same series under another parent is not counted.
    const int32_t other_parent = lock_key(a.handle, "other", LOCK_MODE_SHARED_READ, 0, status);
    // If this lock were counted, the maximum below would be 99 instead of 31 and the count 4
    // instead of 3.
    ASSERT_NE(lock_key(a.handle, "t99", LOCK_MODE_SHARED_READ, 0, status, nullptr, nullptr, 99, other_parent,
                       LOCK_SERIES_TRANSACTION),
              0);

    struct Case {
        int aggregate;
        int32_t value;
    };
    // The values are 10, 20 and 31: the sum is 61 and the average 61 / 3 = 20, as the division
    // drops the remainder. Aggregates 0 and 7 lie just outside the range 1 to 6 and give 0 rather
    // than an error.
    for (const Case& c : {Case{LOCK_AGGREGATE_MIN, 10}, Case{LOCK_AGGREGATE_MAX, 31}, Case{LOCK_AGGREGATE_COUNT, 3},
                          Case{LOCK_AGGREGATE_SUM, 61}, Case{LOCK_AGGREGATE_AVERAGE, 20}, Case{LOCK_AGGREGATE_ANY, 1},
                          Case{0, 0}, Case{7, 0}})
        EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, c.aggregate), c.value) << c.aggregate;
    // A parent of 0, or a series with no data under this parent, gives 0 as well, so a caller
    // cannot tell a wrong argument from an empty set.
    EXPECT_EQ(LOCK_aggregate_data(0, LOCK_SERIES_TRANSACTION, LOCK_AGGREGATE_COUNT), 0);
    EXPECT_EQ(LOCK_aggregate_data(parent, 7, LOCK_AGGREGATE_COUNT), 0);
    EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_PAGE, LOCK_AGGREGATE_COUNT), 0);

    // Changing data re-orders; data 0 leaves the series.
    EXPECT_EQ(LOCK_store_data(t31, 5), 5);
    // The set is now 5, 10 and 20. Both ends are checked because the changed lock moved from the
    // top to the bottom; left in its old place it would spoil either answer.
    EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, LOCK_AGGREGATE_MIN), 5);
    EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, LOCK_AGGREGATE_MAX), 20);
    EXPECT_EQ(LOCK_store_data(t10, 0), 0);
    // 5 and 20 are left. t10 is still locked, only its data is gone.
    EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, LOCK_AGGREGATE_COUNT), 2);

    // Fetching by key, with and without the lock existing.
    const std::string key = "t20";
    // The key is passed as bytes with a length, without a terminator. An unknown key and a parent
    // of 0 both give 0, the same answer as a lock without data.
    EXPECT_EQ(LOCK_fetch_data_by_key(parent, LOCK_SERIES_TRANSACTION, reinterpret_cast<const uint8_t*>(key.data()),
                                     3, a.handle),
              20);
    EXPECT_EQ(LOCK_fetch_data_by_key(parent, LOCK_SERIES_TRANSACTION, reinterpret_cast<const uint8_t*>("zz"), 2,
                                     a.handle),
              0);
    EXPECT_EQ(LOCK_fetch_data_by_key(0, LOCK_SERIES_TRANSACTION, reinterpret_cast<const uint8_t*>(key.data()), 3,
                                     a.handle),
              0);
    EXPECT_EQ(LOCK_fetch_data(t20), 20);

    // A grant that carries data stores it; dequeuing the last request frees it.
    const int32_t again = child("t20", 44);
    // `again` and `t20` are two requests on the same lock, so the data stored through one is read
    // through the other. The lock goes only when both are released, after which t31 with data 5 is
    // the only member left.
    EXPECT_EQ(LOCK_fetch_data(t20), 44);
    EXPECT_TRUE(LOCK_deq(again));
    EXPECT_TRUE(LOCK_deq(t20));
    EXPECT_EQ(LOCK_aggregate_data(parent, LOCK_SERIES_TRANSACTION, LOCK_AGGREGATE_COUNT), 1);
    // Lower bounds are enough here: three LOCK_store_data calls were made above, and far more than
    // ten queries.
    EXPECT_GE(header_word(&LockHeader::lhb_write_data), 3u);
    EXPECT_GE(header_word(&LockHeader::lhb_query_data), 10u);
}

// Shared between the test and the blocking routine, which may run on another thread, hence the
// atomics. `release` is a plain bool and has to be set before the routine is handed to lock_key.
struct Notice {
    std::atomic<int> calls{0};
    std::atomic<int32_t> request{0};
    bool release = true;
};

// Blocking routine for the tests: counts the call and, if told to, releases the holder's request.
// The argument is the Notice given along with the routine.
int give_way(void* argument) {
    auto* notice = static_cast<Notice*>(argument);
    ++notice->calls;
    if (notice->release) {
        // Takes the id and leaves 0 in one step, so a second call finds nothing to release and
        // does not dequeue a request that is already gone.
        const int32_t request = notice->request.exchange(0);
        if (request)
            LOCK_deq(request);
    }
    return 0;
}

TEST(LockManager, BlockingRoutineReachesTheHolder) {
    LockRoot root;
    TestOwner holder(1), wanter(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    Notice notice;
    // The id is stored only after lock_key has returned. That is early enough: nobody else wants K
    // before the next request, so the routine has no cause to run sooner.
    notice.request = lock_key(holder.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status, give_way, &notice);
    ASSERT_NE(notice.request.load(), 0);

    // The holder's routine runs on the wanter's thread and lets the lock go.
    const auto start = std::chrono::steady_clock::now();
    // This thread is blocked in the call, so the lock can come free only through the holder's
    // routine. 5 seconds is half the wait limit and rules out a late grant.
    const int32_t got = lock_key(wanter.handle, "K", LOCK_MODE_EXCLUSIVE, -10, status);
    EXPECT_NE(got, 0);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(notice.calls.load(), 1);
    EXPECT_EQ(header_word(&LockHeader::lhb_blocks), 1u);

    // A holder that keeps its lock: the routine runs, the wanter times out.
    Notice stubborn;
    stubborn.release = false;
    const int32_t kept = lock_key(holder.handle, "L", LOCK_MODE_SHARED_WRITE, 0, status, give_way, &stubborn);
    ASSERT_NE(kept, 0);
    // Shared write and exclusive conflict and the routine releases nothing, so the 1 second runs
    // out. The count is checked only from below, since a holder may be asked more than once during
    // a wait.
    EXPECT_EQ(lock_key(wanter.handle, "L", LOCK_MODE_EXCLUSIVE, -1, status), 0);
    EXPECT_EQ(status[1], qel_lock_timeout);
    EXPECT_GE(stubborn.calls.load(), 1);
    // Without waiting no routine is asked.
    const int before = stubborn.calls.load();
    EXPECT_EQ(lock_key(wanter.handle, "L", LOCK_MODE_EXCLUSIVE, 0, status), 0);
    EXPECT_EQ(stubborn.calls.load(), before);
    EXPECT_TRUE(LOCK_deq(kept));
    EXPECT_TRUE(LOCK_deq(got));
}

// The count is read straight after the call, without polling: the routine must have finished
// before LOCK_queue_owner_ast returns.
TEST(LockManager, QueuedOwnerRoutineRunsAtOnce) {
    LockRoot root;
    TestOwner owner(1);
    Notice notice;
    notice.release = false;
    LOCK_queue_owner_ast(give_way, &notice, owner.handle);
    EXPECT_EQ(notice.calls.load(), 1);
    // Its request block went back to the free queue.
    LockHeader* header = table_header();
    // Queues in the table are linked by offsets from the base, so the head is named by its place
    // in the header and not by a pointer.
    EXPECT_FALSE(LOCK_queue_empty(header, offsetof(LockHeader, lhb_free_requests)));
    EXPECT_TRUE(LOCK_no_action());
}

// Ids are plain numbers from the caller and may be anything. Each bad one must be turned down with
// an error while the process goes on, unlike the table that is too small, which ends it.
TEST(LockManager, BadIdsAreReportedNotFatal) {
    LockRoot root;
    TestOwner owner(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // A negative id, an arbitrary one and one near the top of the 32-bit range: following any of
    // them as an offset unchecked would read memory that is no request.
    EXPECT_FALSE(LOCK_deq(-1));
    EXPECT_FALSE(LOCK_deq(12345));
    EXPECT_FALSE(LOCK_deq(0x7ffffff0));
    EXPECT_EQ(LOCK_fetch_data(-1), 0);
    EXPECT_EQ(LOCK_store_data(3, 9), 0);

    EXPECT_FALSE(LOCK_change_level(-1, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status));
    // The vector holds the error first and the message after it; status[5] is a pointer to the
    // text stored as a number, hence the casts in these checks.
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], qel_lockmanerr);
    EXPECT_EQ(status[3], qel_random);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[5]), "invalid lock id (-1)");

    // A request id that was released is no longer a request.
    const int32_t request = lock_key(owner.handle, "K", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_NE(request, 0);
    EXPECT_TRUE(LOCK_deq(request));
    EXPECT_FALSE(LOCK_deq(request));
    EXPECT_EQ(LOCK_lower_level(request, status), 0);
    EXPECT_EQ(status[1], qel_lockmanerr);

    // A lock's offset passed as a request.
    const int32_t live = lock_key(owner.handle, "K", LOCK_MODE_SHARED_READ, 0, status);
    // This offset lies inside the table and at the start of a real block, only of another type. A
    // check of the range alone would let it through, so the block's type has to be looked at.
    const int32_t lock = static_cast<int32_t>(LOCK_at<LockRequest>(LOCK_table_base_for_tests(), live)->lrq_lock);
    EXPECT_EQ(LOCK_enqueue(0, lock, LOCK_SERIES_PAGE, reinterpret_cast<const uint8_t*>("x"), 1, 3, nullptr, nullptr,
                           0, 0, status, owner.handle),
              0);
    EXPECT_EQ(status[1], qel_lockmanerr);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[5]), ("invalid lock id (" + std::to_string(lock) + ")").c_str());

    // Bad owner, key and mode.
    EXPECT_EQ(lock_key(live, "K", LOCK_MODE_SHARED_READ, 0, status), 0);
    // The same idea for owners: `live` is a valid request id, but the block it names is not an
    // owner.
    EXPECT_STREQ(reinterpret_cast<const char*>(status[5]), ("invalid lock owner (" + std::to_string(live) + ")").c_str());
    // One byte too long; 252 is accepted below, so the limit is fixed from both sides.
    EXPECT_EQ(lock_key(owner.handle, std::string(253, 'k'), LOCK_MODE_SHARED_READ, 0, status), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[5]), "invalid lock key length (253)");
    EXPECT_EQ(lock_key(owner.handle, "K", 7, 0, status), 0);
    EXPECT_EQ(status[1], qel_lockmanerr);
    // The longest key is fine.
    const int32_t longest = lock_key(owner.handle, std::string(252, 'k'), LOCK_MODE_SHARED_READ, 0, status);
    EXPECT_NE(longest, 0);

    // The message must reach the log as well as the status vector. The text searched for stops
    // before the errno value, which may differ from run to run.
    EXPECT_NE(root.config().log().find("Fatal lock manager error: invalid lock id (-1), errno: "), std::string::npos);
    // Everything still works.
    EXPECT_TRUE(LOCK_deq(live));
    EXPECT_TRUE(LOCK_deq(longest));
}

TEST(LockManager, OwnersCountUsesAndPurge) {
    LockRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    int32_t handle = 0;
    // A handle of 0 asks for a new owner. A handle already set adds a use to that owner, so each
    // registration needs a release of its own.
    ASSERT_EQ(LOCK_register_owner(status, true, 42, LOCK_OWNER_DATABASE, &handle), 0);
    const int32_t first = handle;
    ASSERT_EQ(LOCK_register_owner(status, true, 42, LOCK_OWNER_DATABASE, &handle), 0);  // handle set: one more use
    EXPECT_EQ(handle, first);
    auto* owner = LOCK_at<LockOwner>(LOCK_table_base_for_tests(), static_cast<uint32_t>(handle));
    EXPECT_EQ(owner->own_count, 2);
    EXPECT_EQ(owner->own_owner_type, LOCK_OWNER_DATABASE);
    EXPECT_EQ(owner->own_owner_id, 42);
    EXPECT_EQ(owner->own_process_id, static_cast<uint32_t>(::getpid()));
    EXPECT_NE(owner->own_wakeup, 0u);
    const int32_t request = lock_key(handle, "K", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(request, 0);

    // The first release only lowers the count from 2 to 1 and leaves the handle as it is. The
    // second one frees the block and clears the handle; the block stays in the table, so its type
    // can still be read as free.
    LOCK_release_owner(status, &handle);
    EXPECT_EQ(handle, first);
    EXPECT_EQ(owner->own_count, 1);
    LOCK_release_owner(status, &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(owner->own_type, LOCK_TYPE_FREE);
    // Its request went with it.
    EXPECT_FALSE(LOCK_deq(request));
    TestOwner other(43);
    // An exclusive grant without waiting proves that the old owner's lock on K is gone, not just
    // its request id.
    EXPECT_NE(lock_key(other.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status), 0);

    // A second registration under a used identity purges this process's
    // leftover and reuses the block.
    int32_t left = 0, fresh = 0;
    // `left` is deliberately not released. `fresh` starts at 0, so the same id and type come in as
    // a new registration, not as one more use.
    ASSERT_EQ(LOCK_register_owner(status, true, 7, LOCK_OWNER_ATTACHMENT, &left), 0);
    const int32_t held = lock_key(left, "M", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(held, 0);
    ASSERT_EQ(LOCK_register_owner(status, true, 7, LOCK_OWNER_ATTACHMENT, &fresh), 0);
    EXPECT_FALSE(LOCK_deq(held));
    EXPECT_NE(lock_key(other.handle, "M", LOCK_MODE_EXCLUSIVE, 0, status), 0);
    const auto* events = LOCK_at<LockSecondaryHeader>(LOCK_table_base_for_tests(), table_header()->lhb_secondary);
    EXPECT_EQ(LOCK_at<LockHistoryEntry>(LOCK_table_base_for_tests(), events->shb_history - 20)->his_operation,
              LOCK_HIS_DEL_OWNER);
    // Only `fresh` is released: the block that `left` named now belongs to the new registration.
    LOCK_release_owner(status, &fresh);
}

TEST(LockManager, VersionMismatchFailsRegistration) {
    LockRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    int32_t handle = 0;
    // With false as second argument no owner is made and the handle stays 0. The table has to be
    // mapped first, or there would be no header whose version could be changed.
    ASSERT_EQ(LOCK_register_owner(status, false, 1, LOCK_OWNER_PROCESS, &handle), 0);  // maps only
    EXPECT_EQ(handle, 0);
    table_header()->lhb_version = 14;
    EXPECT_EQ(LOCK_register_owner(status, true, 1, LOCK_OWNER_PROCESS, &handle), 1);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(status[1], qel_lockmanerr);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[5]),
                 "inconsistent lock table version number; found 14, expected 114");
    // With the version put back the same call succeeds, so the failed registration left the
    // mapping usable.
    table_header()->lhb_version = 114;
    EXPECT_EQ(LOCK_register_owner(status, true, 1, LOCK_OWNER_PROCESS, &handle), 0);
    LOCK_release_owner(status, &handle);
}

TEST(LockManager, FreshTableFollowsTheSettings) {
    LockRoot root("LockHashSlots = 2048\nDeadlockTimeout = 4\nLockMemSize = 65536\n");
    TestOwner owner(1);
    LockHeader* header = table_header();
    // The settings take effect when the table is created, so LockRoot has to stand before the
    // first owner. DeadlockTimeout appears as the scan interval and LockMemSize as the table
    // length.
    EXPECT_EQ(header->lhb_hash_slots, 2048);
    EXPECT_EQ(header->lhb_secondary, 16652u);
    EXPECT_EQ(header->lhb_scan_interval, 4u);
    EXPECT_EQ(header->lhb_length, 65536u);
    EXPECT_EQ(header->lhb_process_count, 1u);
    // lhb_active_owner is not checked: the process's watcher thread may be
    // holding the table at any moment.
    EXPECT_GE(header_word(&LockHeader::lhb_acquires), 2u);
}

TEST(LockManager, TableTooSmallToFormatEndsTheProcess) {
    // This style runs the statement in a newly started copy of the test program. A plain fork
    // would carry over only the calling thread, which is risky in a program that has others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LockRoot root("LockMemSize = 4096\n");
    // Requires an orderly exit with code 2 and the message on stderr; an end by a signal would
    // fail. The registration is inside the statement, so the too small table is created in the
    // child only.
    EXPECT_EXIT(
        {
            int32_t handle = 0;
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            LOCK_register_owner(status, true, 1, LOCK_OWNER_PROCESS, &handle);
        },
        testing::ExitedWithCode(2), "Fatal lock manager error: lock manager out of room");
}

TEST(LockManager, TableGrowsWhenFull) {
    LockRoot root("LockMemSize = 32768\n");
    TestOwner owner(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    std::vector<int32_t> requests;
    for (int i = 0; i < 1500; ++i) {
        // The data is i + 1 so that no lock carries 0, which LOCK_fetch_data also returns for a
        // bad id.
        const int32_t request = lock_key(owner.handle, "key" + std::to_string(i), LOCK_MODE_SHARED_READ, 0, status,
                                         nullptr, nullptr, i + 1);
        ASSERT_NE(request, 0) << i;
        requests.push_back(request);
    }
    // At least 131072 bytes, four times the starting size, so the table must really have grown
    // under live requests. This process's mapping has to have followed, and the loop below checks
    // that ids handed out earlier still find their data.
    EXPECT_GE(table_header()->lhb_length, 32768u + 3 * 32768u);
    EXPECT_EQ(LOCK_mapped_length_for_tests(), table_header()->lhb_length);
    for (size_t i = 0; i < requests.size(); ++i)
        ASSERT_EQ(LOCK_fetch_data(requests[i]), static_cast<int32_t>(i + 1));
    // Released blocks are reused: the table does not grow again.
    const uint32_t used = table_header()->lhb_used;
    // All requests are released before the first is taken again, so 1500 freed sets of blocks are
    // waiting. lhb_used must match exactly: one new block would raise it.
    for (int32_t request : requests)
        ASSERT_TRUE(LOCK_deq(request));
    for (int i = 0; i < 1500; ++i)
        ASSERT_NE(lock_key(owner.handle, "key" + std::to_string(i), LOCK_MODE_SHARED_READ, 0, status), 0);
    EXPECT_EQ(table_header()->lhb_used, used);
}

TEST(LockManager, HistoryRecordsOperations) {
    LockRoot root;
    TestOwner owner(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t request = lock_key(owner.handle, "K", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_TRUE(LOCK_change_level(request, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status));
    ASSERT_TRUE(LOCK_deq(request));
    // The entries of this request, oldest first.
    void* base = LOCK_table_base_for_tests();
    std::vector<uint8_t> ops;
    // The history is a ring, and lhb_history names its oldest entry. Following his_next from there
    // gives the operations in order; entries of other requests are passed over.
    uint32_t entry = table_header()->lhb_history;
    for (int i = 0; i < 256; ++i) {
        auto* his = LOCK_at<LockHistoryEntry>(base, entry);
        if (his->his_request == static_cast<uint32_t>(request))
            ops.push_back(his->his_operation);
        entry = his->his_next;
    }
    // The enqueue and the conversion are each followed by a grant of their own, since nobody else
    // holds K.
    const std::vector<uint8_t> expected = {LOCK_HIS_ENQ, LOCK_HIS_GRANT, LOCK_HIS_CONVERT, LOCK_HIS_GRANT, LOCK_HIS_DEQ};
    EXPECT_EQ(ops, expected);
    EXPECT_EQ(header_word(&LockHeader::lhb_enqs), 1u);
    EXPECT_EQ(header_word(&LockHeader::lhb_deqs), 1u);
    // Enqueue, conversion and dequeue make 3 operations on the series, while the conversion does
    // not count as a second enqueue.
    EXPECT_EQ(table_header()->lhb_operations[LOCK_SERIES_PAGE], 3u);
}

// The table check finds each kind of damage a holder ended half way could
// leave, and passes the table again once the damage is undone.
TEST(LockManager, TableCheckFindsDamage) {
    LockRoot root;
    TestOwner a(1), b(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // A small table with something for each check: two shared reads on one lock, and a child lock
    // with data 5 under the first request, on a lock of its own.
    const int32_t first = lock_key(a.handle, "S", LOCK_MODE_SHARED_READ, 0, status);
    const int32_t second = lock_key(b.handle, "S", LOCK_MODE_SHARED_READ, 0, status);
    const int32_t child = lock_key(a.handle, "D", LOCK_MODE_EXCLUSIVE, 0, status, nullptr, nullptr, 5, first,
                                   LOCK_SERIES_RELATION);
    ASSERT_TRUE(first && second && child);
    char problem[256] = {};
    // The undamaged table must pass first, or a failure further down would say nothing about the
    // damage.
    ASSERT_TRUE(LOCK_validate_table(problem, sizeof problem)) << problem;

    auto* base = static_cast<uint8_t*>(LOCK_table_base_for_tests());
    auto request = [&](int32_t id) { return LOCK_at<LockRequest>(base, static_cast<uint32_t>(id)); };
    auto lock_of = [&](int32_t id) { return LOCK_at<LockBlock>(base, request(id)->lrq_lock); };
    // Offsets of the two request queue heads, used below as queue positions and as base for a
    // wrong link.
    const uint32_t shared_head = request(first)->lrq_lock + offsetof(LockBlock, lbl_requests);
    const uint32_t child_head = request(child)->lrq_lock + offsetof(LockBlock, lbl_requests);
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* found;
    };
    // Each case breaks one thing and names a piece of the report it must cause. For the uncounted
    // grant, lock S has two shared reads but its counter is set to 1; for the wrong state, it says
    // 6 while the highest grant is 2.
    const Case cases[] = {
        {"a lock queue link into the header", [&] { request(first)->lrq_lbl_requests.srq_forward = 7; },
         "not in a block"},
        {"a backward word off", [&] { request(second)->lrq_lbl_requests.srq_backward = shared_head + 100; },
         "points back"},
        {"a grant not counted", [&] { lock_of(first)->lbl_counts[LOCK_MODE_SHARED_READ] = 1; }, "grants of mode"},
        {"a state above the grants", [&] { lock_of(first)->lbl_state = LOCK_MODE_EXCLUSIVE; }, "state 6"},
        {"a waiter counted that is not there", [&] { lock_of(first)->lbl_pending_lrq_count = 1; }, "pending"},
        {"a request naming another owner", [&] { request(second)->lrq_owner = static_cast<uint32_t>(a.handle); },
         "names owner"},
        {"a request on a lock it does not name", [&] { request(second)->lrq_lock = request(child)->lrq_lock; },
         "names lock"},
        {"a lock on a chain without requests", [&] { LOCK_queue_init(base, child_head); }, "without requests"},
        {"a lock on another key's chain", [&] { LOCK_key_of(lock_of(child))[0] = 'E'; }, "hash chain"},
        {"a data queue member without data", [&] { lock_of(child)->lbl_data = 0; }, "data queue"},
        {"a queue operation left under way",
         [&] {
             // Leaves the mark of an unfinished queue removal. The queues themselves are intact,
             // so the mark alone has to be noticed.
             LOCK_at<LockSecondaryHeader>(base, LOCK_header(base)->lhb_secondary)->shb_remove_node = shared_head;
         },
         "under way"},
        {"a freed request on the free queue retyped",
         [&] {
             // A queue link points at the link field inside a request, so its offset is subtracted
             // to reach the type byte at the start of the block. If the queue is empty the link
             // names the head itself; then the head is broken instead, so the case always does
             // damage.
             const uint32_t link = LOCK_header(base)->lhb_free_requests.srq_forward;
             if (link != offsetof(LockHeader, lhb_free_requests))
                 *LOCK_at<uint8_t>(base, link - offsetof(LockRequest, lrq_lbl_requests)) = LOCK_TYPE_REQUEST;
             else
                 LOCK_header(base)->lhb_free_requests.srq_forward = 3;
         },
         "free requests"},
    };
    // Read once for all cases: the loop takes no locks, so the part of the table in use stays the
    // same size.
    const uint32_t used = LOCK_header(base)->lhb_used;
    for (const Case& c : cases) {
        // The check takes the table mutex itself, so the damage is done and
        // undone between two checks, each under the mutex: the watcher
        // thread takes the table at any moment.
        std::vector<uint8_t> saved;
        ASSERT_TRUE(LOCK_hold_table_for_tests([&] {
            saved.assign(base, base + used);
            c.damage();
        }));
        // Cleared so that a report from an earlier check cannot satisfy the search below.
        problem[0] = '\0';
        EXPECT_FALSE(LOCK_validate_table(problem, sizeof problem)) << c.name;
        EXPECT_NE(std::string(problem).find(c.found), std::string::npos) << c.name << ": " << problem;
        ASSERT_TRUE(LOCK_hold_table_for_tests([&] {
            // Puts the table back only from lhb_owners on. The header words before it keep their
            // present values, as they may have changed since the copy was made.
            std::memcpy(base + offsetof(LockHeader, lhb_owners), saved.data() + offsetof(LockHeader, lhb_owners),
                        used - offsetof(LockHeader, lhb_owners));
        }));
        // Passing again shows that the next case starts from a sound table, so its report cannot
        // come from damage left by this one.
        EXPECT_TRUE(LOCK_validate_table(problem, sizeof problem)) << c.name << " undone: " << problem;
    }
    // The child goes first, while the request it was taken under still exists.
    EXPECT_TRUE(LOCK_deq(child));
    EXPECT_TRUE(LOCK_deq(second));
    EXPECT_TRUE(LOCK_deq(first));
}

}  // namespace
