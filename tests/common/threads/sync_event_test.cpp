// sync_event_test.cpp: values already reached, signals between reset and
// wait, waits over several events, time-outs, wrapping counts, counterparts,
// and a long ping-pong that would hang on a lost signal.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "common/threads/sync_event.h"

using namespace Kolvane;

namespace {

// The three events use number 0, so they serve this process only. Google Test builds a new fixture
// for each test, so the counts start at 0 every time.
class SyncEventTest : public testing::Test {
protected:
    void SetUp() override {
        for (SyncEvent& event : events_)
            ASSERT_TRUE(SYNC_event_init_local(&event, 0));
    }
    void TearDown() override {
        for (SyncEvent& event : events_)
            SYNC_event_close(&event);
    }
    // The timeout is in microseconds, and 0 means no limit, so a test that passes 0 hangs if a
    // signal is lost.
    int wait_one(SyncEvent& event, int32_t value, int64_t timeout) {
        SyncEvent* list[] = {&event};
        return SYNC_event_wait_many(1, list, &value, timeout);
    }
    SyncEvent events_[3];
};

TEST_F(SyncEventTest, ValueAlreadyReachedReturnsAtOnce) {
    SyncEvent& event = events_[0];
    EXPECT_EQ(event.count, 0);
    EXPECT_EQ(event.counterpart, nullptr);
    const int32_t value = SYNC_event_reset(&event);
    EXPECT_EQ(value, 1);
    SYNC_event_signal(&event);
    SYNC_event_signal(&event);
    // A 1 ms limit: a wait that blocked would time out.
    EXPECT_EQ(wait_one(event, value, 1000), 0);
    EXPECT_EQ(wait_one(event, value + 1, 1000), 0);
    EXPECT_EQ(wait_one(event, value + 2, 1000), SYNC_wait_timed_out);
}

TEST_F(SyncEventTest, SignalBetweenResetAndWaitIsNotLost) {
    SyncEvent& event = events_[0];
    const int32_t value = SYNC_event_reset(&event);
    // The signaller has finished before the wait starts. The wait succeeds because it compares the
    // value 1 with the count, not because a thread was asleep at the moment of the signal.
    std::thread signaller([&] { SYNC_event_signal(&event); });
    signaller.join();
    EXPECT_EQ(wait_one(event, value, 0), 0);
}

TEST_F(SyncEventTest, WaitManyReturnsWhenOneIsSignalled) {
    SyncEvent* list[] = {&events_[0], &events_[1], &events_[2]};
    int32_t values[3];
    for (int i = 0; i < 3; ++i)
        values[i] = SYNC_event_reset(list[i]);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Signalling the middle event shows that the wait looks beyond the first entry. The counts
        // checked afterwards show that neither reset nor the wait changes the other events.
        SYNC_event_signal(&events_[1]);
    });
    EXPECT_EQ(SYNC_event_wait_many(3, list, values, 0), 0);
    signaller.join();
    EXPECT_EQ(events_[0].count, 0);
    EXPECT_EQ(events_[1].count, 1);
    EXPECT_EQ(events_[2].count, 0);
}

TEST_F(SyncEventTest, TimeOutAndBadArguments) {
    SyncEvent* list[] = {&events_[0], &events_[1]};
    int32_t values[] = {SYNC_event_reset(list[0]), SYNC_event_reset(list[1])};
    EXPECT_EQ(SYNC_event_wait_many(2, list, values, 20000), SYNC_wait_timed_out);
    EXPECT_EQ(SYNC_event_wait_many(0, list, values, 1000), SYNC_wait_failed);
    // The list holds just two events, so a number above the maximum has to be refused before the
    // entries are read.
    EXPECT_EQ(SYNC_event_wait_many(SYNC_max_wait_events + 1, list, values, 1000), SYNC_wait_failed);
    SyncEvent closed;
    ASSERT_TRUE(SYNC_event_init_local(&closed, 0));
    SYNC_event_close(&closed);
    SyncEvent* closed_list[] = {&closed};
    // A closed event makes the wait fail at once with its own code, which a caller can tell from a
    // time-out.
    EXPECT_EQ(SYNC_event_wait_many(1, closed_list, values, 1000), SYNC_wait_failed);
}

TEST_F(SyncEventTest, CountsMayWrap) {
    SyncEvent& event = events_[0];
    event.count = INT32_MAX;
    const int32_t value = SYNC_event_reset(&event);
    EXPECT_EQ(value, INT32_MIN);
    // A plain comparison would take INT32_MAX as already past INT32_MIN. The time-out shows that
    // the order is judged by the wrapped difference, in which the count is still one short.
    EXPECT_EQ(wait_one(event, value, 1000), SYNC_wait_timed_out);
    SYNC_event_signal(&event);
    EXPECT_EQ(event.count, INT32_MIN);
    EXPECT_EQ(wait_one(event, value, 1000), 0);
    // The subtraction is done unsigned because INT32_MIN - 5 would overflow a signed integer. The
    // result is 2147483643, which is larger than the count as a plain number yet five steps behind
    // it.
    const auto earlier = static_cast<int32_t>(static_cast<uint32_t>(value) - 5u);
    EXPECT_EQ(wait_one(event, earlier, 1000), 0);  // passed before the wrap
}

TEST_F(SyncEventTest, CounterpartCountIsUsed) {
    SyncEvent& event = events_[0];
    SyncEvent& shared = events_[1];
    // From here on the reset, signal and wait on the first event work on the second one's count:
    // 41 gives the value 42, one signal reaches it, and the first event's own count stays 0.
    event.counterpart = &shared;
    shared.count = 41;
    const int32_t value = SYNC_event_reset(&event);
    EXPECT_EQ(value, 42);
    std::thread signaller([&] { SYNC_event_signal(&event); });
    EXPECT_EQ(wait_one(event, value, 0), 0);
    signaller.join();
    EXPECT_EQ(shared.count, 42);
    EXPECT_EQ(event.count, 0);
}

TEST_F(SyncEventTest, PingPongLosesNoSignal) {
    constexpr int rounds = 20000;
    SyncEvent& ping = events_[0];
    SyncEvent& pong = events_[1];
    std::thread partner([&] {
        for (int i = 1; i <= rounds; ++i) {
            // The partner needs no reset: ping starts at 0 and gains one per round, so round i is
            // reached when the count is i.
            if (wait_one(ping, i, 0) != 0)
                return;
            SYNC_event_signal(&pong);
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        // The value must be taken before ping is signalled. Otherwise the partner could answer
        // first: in round 1 pong would already be at 1, reset would return 2, and the unlimited
        // wait would never end.
        const int32_t value = SYNC_event_reset(&pong);
        SYNC_event_signal(&ping);
        ASSERT_EQ(wait_one(pong, value, 0), 0);
    }
    partner.join();
    EXPECT_EQ(ping.count, rounds);
    EXPECT_EQ(pong.count, rounds);
}

}  // namespace
