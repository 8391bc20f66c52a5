// sync_event_shared_test.cpp: counted events that other processes post:
// through the owner's process signal event, through a region's shared event
// and its counterpart, counts already reached, and waits that mix them with
// events of this process only.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process/shared_region.h"
#include "common/threads/sync_event.h"
#include "tests/common/process/shm_fixture.h"

using namespace Kolvane;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

// A nonzero number asks SYNC_event_init_local for an event that other processes can post; the
// tests pass 0 for an event that stays within this process.
constexpr int32_t number = 1100;

class SyncEventSharedTest : public ko_shm_test::CommonRootTest {
protected:
    void SetUp() override {
        // MAP_SHARED keeps this page common to parent and child after a fork. With a private
        // mapping the child's signal would raise the count in its own copy and the parent's checks
        // would still see 0.
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        shared_ = static_cast<SyncEvent*>(page);
    }
    void TearDown() override { ::munmap(shared_, 4096); }
    // The value parameter is a copy, so its address serves as the one-element array the wait
    // expects. The timeout is in microseconds.
    int wait_one(SyncEvent* event, int32_t value, int64_t timeout) {
        SyncEvent* list[] = {event};
        return SYNC_event_wait_many(1, list, &value, timeout);
    }
    SyncEvent* shared_ = nullptr;  // a record every forked process sees
};

TEST_F(SyncEventSharedTest, CountAlreadyReachedReturnsAtOnce) {
    ASSERT_TRUE(SYNC_event_init_local(shared_, number));
    EXPECT_EQ(shared_->number, number);
    // Reset returns the count plus one and leaves the count alone: 1 here. The two signals bring
    // the count to 2, so waits for 1 and 2 succeed without a new signal, while a wait for 3 runs
    // into its limit.
    const int32_t value = SYNC_event_reset(shared_);
    SYNC_event_signal(shared_);
    SYNC_event_signal(shared_);
    EXPECT_EQ(wait_one(shared_, value, 1000), 0);
    EXPECT_EQ(wait_one(shared_, value + 1, 1000), 0);
    EXPECT_EQ(wait_one(shared_, value + 2, 1000), SYNC_wait_timed_out);
    SYNC_event_close(shared_);
}

TEST_F(SyncEventSharedTest, SignalFromAnotherProcessWakesTheOwner) {
    ASSERT_TRUE(SYNC_event_init_local(shared_, number));
    StepPipe steps;
    const pid_t child = fork_child([&] {
        // The child holds back until the parent has taken its value. A signal before the reset
        // would make the value 2 with the count at 1, and the parent's wait would time out.
        if (steps.from_parent() != 'g')
            return 1;
        // The pause makes it likely that the owner is already blocked, so that the wake itself is
        // exercised. The result does not depend on it, because an early signal is still seen in
        // the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return SYNC_event_signal(shared_);  // posts the owner's process signal event
    });
    const int32_t value = SYNC_event_reset(shared_);
    steps.tell_child('g');
    EXPECT_EQ(wait_one(shared_, value, 5'000'000), 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(shared_->count, 1);
    SYNC_event_close(shared_);
}

TEST_F(SyncEventSharedTest, RegionEventThroughItsCounterpart) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    auto init = [](void*, SharedRegion*, bool) {};
    auto* counterpart = static_cast<SyncEvent*>(SYNC_map_shared_file(status, "%s.evn", init, nullptr, 4096, &region));
    ASSERT_NE(counterpart, nullptr);
    // Leftover values are planted so that the zeros expected below must come from
    // SYNC_event_init_shared and not from a fresh mapping.
    counterpart->count = 77;
    counterpart->owner_process = 5;
    SyncEvent local;
    // The last argument true makes this side set up the counterpart. The child passes false, since
    // it joins a record that is already in use.
    ASSERT_TRUE(SYNC_event_init_shared(&local, 3, "%s.evn", counterpart, true));
    EXPECT_EQ(local.counterpart, counterpart);
    EXPECT_EQ(counterpart->count, 0);
    EXPECT_EQ(counterpart->owner_process, 0u);
    EXPECT_EQ(counterpart->number, 3);
    // The record in the region carries no handle or pointer, as these would mean nothing in
    // another process's address space.
    EXPECT_EQ(counterpart->handle, nullptr);
    EXPECT_EQ(counterpart->counterpart, nullptr);

    StepPipe steps;
    const pid_t child = fork_child([&] {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion mine{};
        // The child makes a mapping of its own, and its event points at the record through that
        // address instead of using the parent's pointer.
        auto* theirs = static_cast<SyncEvent*>(SYNC_map_shared_file(status, "%s.evn", init, nullptr, 0, &mine));
        SyncEvent event;
        if (!theirs || !SYNC_event_init_shared(&event, 3, "%s.evn", theirs, false))
            return 1;
        if (steps.from_parent() != 'g')
            return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SYNC_event_signal(&event);
        SYNC_event_close(&event);
        SYNC_unmap_shared_file(status, &mine, 0);
        return 0;
    });
    const int32_t value = SYNC_event_reset(&local);
    EXPECT_EQ(value, 1);
    steps.tell_child('g');
    EXPECT_EQ(wait_one(&local, value, 5'000'000), 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(counterpart->count, 1);
    // Both sides count in the region's record, so the count of the local event stays at 0 even
    // after a successful wait.
    EXPECT_EQ(local.count, 0);
    SYNC_event_close(&local);
    SYNC_unmap_shared_file(status, &region, 0);
}

TEST_F(SyncEventSharedTest, WaitMixingLocalAndPostedEvents) {
    SyncEvent local, posted;
    ASSERT_TRUE(SYNC_event_init_local(&local, 0));
    ASSERT_TRUE(SYNC_event_init_local(&posted, number));
    SyncEvent* list[] = {&posted, &local};
    // Both values are 1. Only the second event is signalled, so the wait has to notice an
    // in-process signal while it also watches an event that other processes may post.
    int32_t values[] = {SYNC_event_reset(&posted), SYNC_event_reset(&local)};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SYNC_event_signal(&local);
    });
    EXPECT_EQ(SYNC_event_wait_many(2, list, values, 5'000'000), 0);
    signaller.join();
    // A wait consumes nothing: the local count is still 1, so the same values succeed again
    // without another signal.
    EXPECT_EQ(SYNC_event_wait_many(2, list, values, 1000), 0);
    // The new value is 2 against a count of 1, and the other event is still at 0 against 1, so
    // neither is reached and the wait must time out.
    values[1] = SYNC_event_reset(&local);
    EXPECT_EQ(SYNC_event_wait_many(2, list, values, 20000), SYNC_wait_timed_out);
    SYNC_event_close(&local);
    SYNC_event_close(&posted);
}

TEST_F(SyncEventSharedTest, NamedEventThatCannotBeMade) {
    ::setenv("KO_PLATFORM_FAIL", "sync_create", 1);
    SyncEvent event;
    EXPECT_FALSE(SYNC_event_init_local(&event, number));
    // A failed init leaves the handle null, so the same event can be initialised again below.
    EXPECT_EQ(event.handle, nullptr);
    EXPECT_FALSE(SYNC_event_init_shared(&event, 1, "%s.evn", nullptr, false));
    EXPECT_EQ(event.handle, nullptr);
    EXPECT_TRUE(SYNC_event_init_local(&event, 0));  // this process only: no named event needed
    SYNC_event_close(&event);
    ::unsetenv("KO_PLATFORM_FAIL");
}

}  // namespace
