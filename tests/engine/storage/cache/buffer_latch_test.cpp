// buffer_latch_test.cpp: grant rules of buffer latches and their limits,
// waits that end with a reused buffer, dropping a thread's latches, and
// exclusive use of a database by one attachment.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::EngineThread;
using Kolvane::test::WorkerContext;

namespace {

// A valid buffer of page 1 nobody holds.
PageBuffer* valid_buffer(CacheHarness& cache) {
    // Fetching and releasing leaves the page in the cache with no grant on it, so each test starts
    // from a use_count of 0 and can latch the buffer directly.
    PageWindow window;
    window.page_number = 1;
    PCACHE_fetch_page(cache.context(), &window, kPcacheLevelRead, 0);
    PCACHE_release_page(cache.context(), &window);
    return window.page ? PCACHE_find_buffer(cache.cache(), 1) : nullptr;
}

}  // namespace

// The last argument of each latch call is the wait. It is 0 throughout, so a refused request comes
// back at once and one thread can play both a and b.
TEST(BufferLatch, GrantRules) {
    CacheHarness cache;
    PageBuffer* buffer = valid_buffer(cache);
    ASSERT_NE(buffer, nullptr);
    WorkerContext a(cache.harness), b(cache.harness);
    EngineContext* ca = &a.context;
    EngineContext* cb = &b.context;

    // The exclusive owner may take it shared and again exclusively; each
    // grant needs its own release.
    ASSERT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_SHARED, 1, 0), LatchResult::granted);
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    // use_count counts grants, not holders: one shared and two exclusive grants of the same
    // context make 3.
    EXPECT_EQ(buffer->use_count, 3);
    // Another thread: no shared, no exclusive, but I/O.
    EXPECT_EQ(PCACHE_latch_buffer(cb, buffer, LATCH_SHARED, 1, 0), LatchResult::not_granted);
    EXPECT_EQ(PCACHE_latch_buffer(cb, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::not_granted);
    // I/O is not shut out by another context's exclusive latch. Once b has it, even the exclusive
    // owner is refused an I/O latch.
    EXPECT_EQ(PCACHE_latch_buffer(cb, buffer, LATCH_IO, 1, 0), LatchResult::granted);
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_IO, 1, 0), LatchResult::not_granted);  // one I/O owner at a time
    PCACHE_release_latch(cb, buffer, false, false);
    for (int i = 0; i < 3; ++i)
        PCACHE_release_latch(ca, buffer, false, false);
    EXPECT_EQ(buffer->use_count, 0);
    EXPECT_EQ(PCACHE_latch_grants_of(buffer, ca), 0);

    // Twenty shared holders; a twenty-first waits (here: refused).
    std::vector<std::unique_ptr<WorkerContext>> holders;
    // Each context is allocated on its own so that its address stays the same while the vector
    // grows; grants are looked up by that address.
    for (int i = 0; i < kPcacheSharedSlots; ++i) {
        holders.push_back(std::make_unique<WorkerContext>(cache.harness));
        ASSERT_EQ(PCACHE_latch_buffer(&holders.back()->context, buffer, LATCH_SHARED, 1, 0), LatchResult::granted);
    }
    // a holds nothing at this point. Shared fails because the slots are full, exclusive because
    // other contexts hold the buffer shared.
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_SHARED, 1, 0), LatchResult::not_granted);
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::not_granted);
    for (auto& holder : holders)
        PCACHE_release_latch(&holder->context, buffer, false, false);
    EXPECT_EQ(buffer->use_count, 0);

    // Another page's number: -1 and nothing held.
    EXPECT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_SHARED, 2, 0), LatchResult::other_page);
    EXPECT_EQ(buffer->use_count, 0);

    // Downgrade: the exclusive owner becomes a shared holder.
    ASSERT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    // The downgrade keeps one grant: a gives up ownership but still holds the buffer shared, which
    // is why b can join and a must release once more below.
    PCACHE_release_latch(ca, buffer, true, false);
    EXPECT_EQ(buffer->exclusive_owner, nullptr);
    EXPECT_EQ(PCACHE_latch_buffer(cb, buffer, LATCH_SHARED, 1, 0), LatchResult::granted);
    PCACHE_release_latch(cb, buffer, false, false);
    PCACHE_release_latch(ca, buffer, false, false);
    EXPECT_EQ(buffer->use_count, 0);
}

// Whether a context holds a latch on a buffer agrees with its count of
// grants, whichever slot holds its shared grant (every one of the twenty,
// freed in turn from the front), for the exclusive and the I/O owner, and
// for a context that holds nothing.
TEST(BufferLatch, HeldByAgreesWithTheGrantsInEverySlot) {
    CacheHarness cache;
    PageBuffer* buffer = valid_buffer(cache);
    ASSERT_NE(buffer, nullptr);
    WorkerContext a(cache.harness), b(cache.harness);
    EngineContext* ca = &a.context;
    EngineContext* cb = &b.context;
    std::vector<std::unique_ptr<WorkerContext>> holders;
    for (int i = 0; i < kPcacheSharedSlots; ++i) {
        holders.push_back(std::make_unique<WorkerContext>(cache.harness));
        ASSERT_EQ(PCACHE_latch_buffer(&holders.back()->context, buffer, LATCH_SHARED, 1, 0), LatchResult::granted);
    }
    // Compares the two functions for every holder and for both a and b, so contexts with and
    // without a grant are covered. The trace text names the stage in a failure.
    auto agree = [&](const char* when) {
        SCOPED_TRACE(when);
        for (size_t i = 0; i < holders.size(); ++i) {
            const EngineContext* holder = &holders[i]->context;
            EXPECT_EQ(PCACHE_latch_held_by(buffer, holder), PCACHE_latch_grants_of(buffer, holder) > 0)
                << "holder " << i;
        }
        EXPECT_EQ(PCACHE_latch_held_by(buffer, ca), PCACHE_latch_grants_of(buffer, ca) > 0);
        EXPECT_EQ(PCACHE_latch_held_by(buffer, cb), PCACHE_latch_grants_of(buffer, cb) > 0);
    };
    agree("every slot held");
    // Agreement alone would also pass if both functions erred in the same way, so the answers are
    // pinned for the last holder and for a, which holds nothing.
    EXPECT_TRUE(PCACHE_latch_held_by(buffer, &holders.back()->context));
    EXPECT_FALSE(PCACHE_latch_held_by(buffer, ca));
    // Releasing from the front leaves the remaining holders behind empty slots. A search that
    // stopped at the first empty slot would miss them: after the first release, nineteen holders
    // must still be found.
    for (size_t i = 0; i < holders.size(); ++i) {
        PCACHE_release_latch(&holders[i]->context, buffer, false, false);
        EXPECT_FALSE(PCACHE_latch_held_by(buffer, &holders[i]->context));
        agree("the front slots freed");
    }
    ASSERT_EQ(buffer->use_count, 0);
    ASSERT_EQ(PCACHE_latch_buffer(ca, buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    ASSERT_EQ(PCACHE_latch_buffer(cb, buffer, LATCH_IO, 1, 0), LatchResult::granted);
    EXPECT_TRUE(PCACHE_latch_held_by(buffer, ca));
    EXPECT_TRUE(PCACHE_latch_held_by(buffer, cb));
    agree("an exclusive and an I/O owner");
    PCACHE_release_latch(cb, buffer, false, false);
    PCACHE_release_latch(ca, buffer, false, false);
    EXPECT_FALSE(PCACHE_latch_held_by(buffer, ca));
    EXPECT_FALSE(PCACHE_latch_held_by(buffer, cb));
    EXPECT_EQ(buffer->use_count, 0);
}

TEST(BufferLatch, MisuseIsBugcheck) {
    CacheHarness cache;
    PageBuffer* buffer = valid_buffer(cache);
    WorkerContext other(cache.harness);
    // Nobody holds the buffer exclusively here, so the latch kind that presumes it is a bugcheck
    // rather than a plain refusal.
    EXPECT_EQ(cache.harness.error_of([&] {
                  PCACHE_latch_buffer(cache.context(), buffer, LATCH_IO_UNDER_EXCLUSIVE, 1, 0);
              }),
              qel_bug_check);
    // Both marks of the first bugcheck are cleared, so the second misuse is judged on its own.
    cache.harness.database()->flags &= ~DBB_bugchecked;
    cache.harness.database()->bugchecked = false;
    ASSERT_EQ(PCACHE_latch_buffer(&other.context, buffer, LATCH_SHARED, 1, 0), LatchResult::granted);
    // The buffer is latched, but by another context. The failed release must leave that grant
    // alone: the count is still 1 for the holder's own release to bring to 0.
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_release_latch(cache.context(), buffer, false, false); }),
              qel_bug_check);
    PCACHE_release_latch(&other.context, buffer, false, false);
    EXPECT_EQ(buffer->use_count, 0);
}

TEST(BufferLatch, WaiterOnReusedBufferIsToldOfTheOtherPageAndHoldsNothing) {
    CacheHarness cache;
    PageBuffer* buffer = valid_buffer(cache);
    ASSERT_EQ(PCACHE_latch_buffer(cache.context(), buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    // Starts at a value the test doesn't expect, so a waiter that never stored its result would
    // fail the check.
    std::atomic<LatchResult> result{LatchResult::granted};
    EngineThread waiter(cache.harness, [&](EngineContext* context) {
        result = PCACHE_latch_buffer(context, buffer, LATCH_SHARED, 1, 1);
    });
    // The waiter can queue only while this thread is out of the engine. The loop must end before
    // page_number changes, or the waiter could meet the new number on arrival and never wait.
    while (buffer->waiters.empty())
        Kolvane::test::leave_engine_for(1);
    // The holder gives the buffer to another page while the waiter waits.
    buffer->page_number = 1000;
    PCACHE_release_latch(cache.context(), buffer, false, false);
    waiter.join();
    EXPECT_EQ(result.load(), LatchResult::other_page);
    EXPECT_EQ(buffer->use_count, 0);
    EXPECT_EQ(waiter.error(), 0);
    buffer->page_number = 1;
}

TEST(BufferLatch, WaiterIsGrantedAtReleaseAndTimedWaitRunsOut) {
    CacheHarness cache;
    PageBuffer* buffer = valid_buffer(cache);
    ASSERT_EQ(PCACHE_latch_buffer(cache.context(), buffer, LATCH_EXCLUSIVE, 1, 0), LatchResult::granted);
    std::atomic<LatchResult> timed{LatchResult::granted};
    {
        // A wait of -1 gives up after a second. The holder keeps its latch until this thread has
        // been joined, so running out of time is the only way the wait can end.
        EngineThread waiter(cache.harness, [&](EngineContext* context) {
            timed = PCACHE_latch_buffer(context, buffer, LATCH_EXCLUSIVE, 1, -1);
        });
        waiter.join();
    }
    EXPECT_EQ(timed.load(), LatchResult::not_granted);  // one second passed without a grant
    // A waiter that gave up must leave the queue. The loop further down takes a non-empty queue as
    // the sign that the second waiter has arrived.
    EXPECT_TRUE(buffer->waiters.empty());

    std::atomic<LatchResult> granted{LatchResult::not_granted};
    std::atomic<int> grants{0};
    EngineThread waiter(cache.harness, [&](EngineContext* context) {
        granted = PCACHE_latch_buffer(context, buffer, LATCH_EXCLUSIVE, 1, 1);
        // Read before the release, while the waiter holds the latch; afterwards the count would be
        // 0.
        grants = PCACHE_latch_grants_of(buffer, context);
        PCACHE_release_latch(context, buffer, false, false);
    });
    while (buffer->waiters.empty())
        Kolvane::test::leave_engine_for(1);
    PCACHE_release_latch(cache.context(), buffer, false, false);
    waiter.join();
    EXPECT_EQ(granted.load(), LatchResult::granted);
    EXPECT_EQ(grants.load(), 1);
    EXPECT_EQ(buffer->use_count, 0);
}

TEST(BufferLatch, ErrorDropsEveryLatchOfTheThreadOnly) {
    CacheHarness cache;
    cache.write_pages(3, 6);
    WorkerContext other(cache.harness);
    PageWindow theirs;
    theirs.page_number = 6;
    PCACHE_fetch_page(&other.context, &theirs, kPcacheLevelRead, 0);
    std::vector<PageWindow> mine(3);
    for (int i = 0; i < 3; ++i) {
        mine[i].page_number = 3 + i;
        PCACHE_fetch_page(cache.context(), &mine[i], i == 0 ? kPcacheLevelWrite : kPcacheLevelRead, 0);
    }
    // Called without a context, so it must work out by itself whose latches to drop. Page 6,
    // fetched through the other context, keeps its count of 1.
    PCACHE_drop_thread_latches();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 3 + i)->use_count, 0);
    EXPECT_FALSE(PCACHE_find_buffer(cache.cache(), 3)->flags & BUF_WRITE_FETCH);
    EXPECT_EQ(PCACHE_find_buffer(cache.cache(), 6)->use_count, 1);
    PCACHE_release_page(&other.context, &theirs);
}

// ---- exclusive use of a database ----

namespace {

AttachmentRecord* second_attachment(Kolvane::test::StorageHarness& harness) {
    auto* attachment = new (harness.database()->permanent_pool->allocate(sizeof(AttachmentRecord), 0))
        AttachmentRecord{};
    attachment->database = harness.database();
    // It goes in at the head of the list, so the first attachment is no longer there. The check
    // that exclusive use moves its owner to the head depends on this.
    attachment->next = harness.database()->attachments;
    harness.database()->attachments = attachment;
    return attachment;
}

}  // namespace

TEST(BufferLatchExclusive, WaitsForAndExcludesOtherAttachments) {
    CacheHarness cache;
    AttachmentRecord* mine = cache.harness.attachment();
    AttachmentRecord* other = second_attachment(cache.harness);

    // Another attachment stands in the way; wait 0 does not sleep.
    EXPECT_FALSE(PCACHE_wait_exclusive_attachment(cache.context(), 6, 0));
    // A refused request must leave none of its flags behind, or later requests by others could be
    // refused because of it.
    EXPECT_EQ(mine->flags & (ATT_exclusive | ATT_exclusive_pending | ATT_exclusive_wait), 0u);

    // It leaves (shut) while the request waits its rounds.
    EngineThread leaver(cache.harness, [&](EngineContext*) {
        Kolvane::test::leave_engine_for(300);
        other->flags |= ATT_shut;
    });
    // The leaver needs its turn in the engine, so this request has to wait in rounds. A shut
    // attachment stays in the list but no longer stands in the way.
    EXPECT_TRUE(PCACHE_wait_exclusive_attachment(cache.context(), 6, -3));
    leaver.join();
    EXPECT_TRUE(mine->flags & ATT_exclusive);
    EXPECT_EQ(cache.harness.database()->attachments, mine);  // moved to the head

    // An attachment that only waits for exclusive holders is kept out.
    other->flags &= ~ATT_shut;
    WorkerContext their(cache.harness, other);
    // Level 0 asks for no exclusive use and only checks for attachments that have it. The same
    // call succeeds after PCACHE_end_exclusive, which shows that mine was the obstacle.
    EXPECT_FALSE(PCACHE_wait_exclusive_attachment(&their.context, 0, 0));
    EXPECT_EQ(other->flags & ATT_exclusive_wait, 0u);
    PCACHE_end_exclusive(cache.context());
    EXPECT_FALSE(mine->flags & ATT_exclusive);
    EXPECT_TRUE(PCACHE_wait_exclusive_attachment(&their.context, 0, 0));
}

TEST(BufferLatchExclusive, TwoAttachmentsAskingForExclusiveUseConflict) {
    CacheHarness cache;
    AttachmentRecord* other = second_attachment(cache.harness);
    other->flags |= ATT_exclusive_pending;
    EXPECT_FALSE(PCACHE_wait_exclusive_attachment(cache.context(), 6, 0));
    EXPECT_EQ(cache.harness.attachment()->flags & ATT_exclusive_pending, 0u);
    // With wait 0 the conflict is a plain refusal. Asked to wait, each would wait for the other,
    // so the call reports a deadlock instead.
    EXPECT_EQ(cache.harness.error_of([&] { PCACHE_wait_exclusive_attachment(cache.context(), 6, 1); }),
              qel_deadlock);
}

TEST(BufferLatchExclusive, GetExclusiveConvertsTheDatabaseLock) {
    Kolvane::test::LockRoot root;
    Kolvane::test::LockDatabase database(2);
    database.register_owners();
    EngineLock* lock = database.lock(LKT_DATABASE, 1);
    database.db()->database_lock = lock;
    Kolvane::test::ContextScope scope(database.db(), database.att(0));
    EngineContext* context = scope.get();
    ASSERT_TRUE(LCK_take(context, lock, LOCK_MODE_SHARED_WRITE, 0));

    // The other attachment is in the way: once, without sleeping, no.
    EXPECT_FALSE(PCACHE_get_exclusive(context, 6, 0));
    // A refusal must leave the lock at its old level and the pending mark clear.
    EXPECT_EQ(lock->physical, LOCK_MODE_SHARED_WRITE);
    EXPECT_FALSE(database.db()->flags & DBB_exclusive_pending);

    database.att(1)->flags |= ATT_shut;
    // Level 5 ends in protected write and level 6 in exclusive, so the lock is raised in two steps
    // from shared write.
    EXPECT_TRUE(PCACHE_get_exclusive(context, 5, 0));
    EXPECT_EQ(lock->physical, LOCK_MODE_PROTECTED_WRITE);
    EXPECT_TRUE(PCACHE_get_exclusive(context, 6, 0));
    EXPECT_EQ(lock->physical, LOCK_MODE_EXCLUSIVE);
    EXPECT_TRUE(database.db()->flags & DBB_exclusive_pending);
    EXPECT_TRUE(database.att(0)->flags & ATT_exclusive);
    PCACHE_end_exclusive(context);
    EXPECT_FALSE(database.db()->flags & DBB_exclusive_pending);
    EXPECT_FALSE(database.att(0)->flags & ATT_exclusive);
    LCK_drop(context, lock);
}

TEST(BufferLatchExclusive, BlockingRoutineGivesTheDatabaseLockWayUnlessExclusiveIsInProgress) {
    Kolvane::test::LockRoot root;
    Kolvane::test::LockDatabase database(1);
    database.register_owners();
    EngineLock* lock = database.lock(LKT_DATABASE, 1);
    DatabaseRecord* db = database.db();
    db->database_lock = lock;
    Kolvane::test::ContextScope scope(db, database.att(0));
    ASSERT_TRUE(LCK_take(scope.get(), lock, LOCK_MODE_EXCLUSIVE, 0));
    SCH_enable_threads(1);

    // Exclusive use in progress: the request stays pending.
    db->flags |= DBB_exclusive_pending;
    PCACHE_database_lock_blocking(db);
    EXPECT_EQ(lock->physical, LOCK_MODE_EXCLUSIVE);
    EXPECT_TRUE(db->state & DBB_state_blocking);

    // Otherwise exclusive goes down to protected write and locks become real.
    db->flags &= ~DBB_exclusive_pending;
    // Each call gives way by one step: exclusive to protected write here, then protected write to
    // shared write at the next call.
    PCACHE_database_lock_blocking(db);
    EXPECT_EQ(lock->physical, LOCK_MODE_PROTECTED_WRITE);
    EXPECT_TRUE(db->state & DBB_state_locks_real);
    EXPECT_FALSE(db->state & DBB_state_blocking);
    PCACHE_database_lock_blocking(db);
    EXPECT_EQ(lock->physical, LOCK_MODE_SHARED_WRITE);

    // Shared write is left as it is.
    PCACHE_database_lock_blocking(db);
    EXPECT_EQ(lock->physical, LOCK_MODE_SHARED_WRITE);
    // The bit was clear after the first step down, and is set again as the lock gives way no
    // further.
    EXPECT_TRUE(db->state & DBB_state_blocking);
    LCK_drop(scope.get(), lock);
}
