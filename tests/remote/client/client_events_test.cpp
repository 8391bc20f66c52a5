// Events through the remote client and a served database: an event posted
// by another connection's commit reaches the routine over the event
// channel, a delivered or cancelled event is never called again, a lost
// channel calls each waiting routine once with a zero length, and a detach
// calls none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// An event block for one event: version 1, its counted name, the count
// seen so far (4 bytes, little-endian).
Bytes event_block(const std::string& name, uint32_t count) {
    Bytes block{1, static_cast<uint8_t>(name.size())};
    block.insert(block.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i)
        block.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return block;
}

// The calls a routine got: per call the argument's tag, the length and the
// count the block holds.
struct Call {
    int tag = 0;
    uint16_t length = 0;
    uint32_t count = 0;
    bool operator==(const Call&) const = default;
};

class Calls {
public:
    static void routine(void* argument, uint16_t length, const uint8_t* block) {
        auto* target = static_cast<Target*>(argument);
        uint32_t count = 0;
        if (block != nullptr && length >= 2u + block[1] + 4u) {
            const uint8_t* at = block + 2 + block[1];
            count = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
        }
        std::lock_guard guard(target->calls->lock_);
        target->calls->seen_.push_back({target->tag, length, count});
        target->calls->changed_.notify_all();
    }
    struct Target {
        Calls* calls;
        int tag;
    };
    // Waits until `count` calls came (within the client wait) -> them.
    std::vector<Call> wait_for(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(test::kClientWaitMs), [&] { return seen_.size() >= count; });
        return seen_;
    }
    std::vector<Call> now() {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> seen_;
};

class ClientEvents : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        const std::vector<uint8_t> login = test::wire_login_block();
        const std::string name = "127.0.0.1/" + std::to_string(server_.port()) + ":" + database_.file();
        ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db_, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0)
            << status[1];
    }
    void TearDown() override {
        if (db_ != 0)
            qel_detach_database(status, &db_);
        if (poster_ != 0)
            qel_detach_database(status, &poster_);
        server_.stop();
        EXPECT_EQ(REM_handle_count(), 0u);
    }
    // Queues EV with the count seen so far -> the event id.
    QEL_LONG queue(Calls::Target* target, uint32_t count, const std::string& name = "EV") {
        const Bytes block = event_block(name, count);
        QEL_LONG id = 0;
        EXPECT_EQ(qel_que_events(status, &db_, &id, static_cast<uint16_t>(block.size()), block.data(), &Calls::routine,
                                 target),
                  0)
            << status[1];
        return id;
    }
    // Another connection, embedded, posts EV and commits.
    void post() {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (poster_ == 0) {
            const std::vector<uint8_t> login = test::wire_login_block();
            ASSERT_EQ(qel_attach_database(local, 0, database_.file().c_str(), &poster_,
                                          static_cast<int16_t>(login.size()),
                                          reinterpret_cast<const char*>(login.data())),
                      0);
        }
        const Bytes blr = {blr_version5, blr_begin, blr_post, blr_literal, blr_text2, 3, 0, 2, 0, 'E', 'V',
                           blr_end,      blr_eoc};
        qel_tr_handle transaction = 0;
        ASSERT_EQ(qel_start_transaction(local, &transaction, 1, &poster_, 0, nullptr), 0);
        ASSERT_EQ(qel_transact_request(local, &poster_, &transaction, static_cast<uint16_t>(blr.size()),
                                       reinterpret_cast<const char*>(blr.data()), 0, nullptr, 0, nullptr),
                  0);
        ASSERT_EQ(qel_commit_transaction(local, &transaction), 0);
    }

    test::WireDatabase database_;
    test::WireServer server_;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db_ = 0;
    qel_db_handle poster_ = 0;
};

TEST_F(ClientEvents, AnEventPostedByAnotherConnectionsCommitReachesTheRoutineOnce) {
    Calls calls;
    Calls::Target first{&calls, 1}, second{&calls, 2};
    // A count of 0 is answered at once with the count there is.
    QEL_LONG at_once = queue(&first, 0);
    const std::vector<Call> answered = calls.wait_for(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].tag, 1);
    EXPECT_EQ(answered[0].length, 8);
    const uint32_t count = answered[0].count;
    // Queued with the count seen, it waits for the next post.
    QEL_LONG posted = queue(&second, count);
    EXPECT_NE(posted, at_once);
    EXPECT_EQ(calls.now().size(), 1u);
    post();
    const std::vector<Call> seen = calls.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Call{2, 8, count + 1}));
    // Delivered ids: a cancel is success and calls nothing; a later post
    // reaches neither routine.
    EXPECT_EQ(qel_cancel_events(status, &db_, &at_once), 0) << status[1];
    EXPECT_EQ(qel_cancel_events(status, &db_, &posted), 0) << status[1];
    post();
    EXPECT_EQ(calls.now().size(), 2u);
}

TEST_F(ClientEvents, ACancelCallsTheRoutineOnceWithNoBlockAndThenNeverAgain) {
    Calls calls;
    Calls::Target target{&calls, 5};
    QEL_LONG id = queue(&target, 1000);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(calls.now().empty());
    EXPECT_EQ(qel_cancel_events(status, &db_, &id), 0) << status[1];
    EXPECT_EQ(calls.now(), (std::vector<Call>{{5, 0, 0}}));
    EXPECT_EQ(qel_cancel_events(status, &db_, &id), 0) << status[1];
    post();
    EXPECT_EQ(calls.now().size(), 1u);
}

TEST_F(ClientEvents, ALostChannelCallsEachWaitingRoutineOnceWithZero) {
    Calls calls;
    Calls::Target one{&calls, 1}, two{&calls, 2};
    ASSERT_NE(queue(&one, 1000), 0);
    ASSERT_NE(queue(&two, 1000, "OTHER"), 0);
    // The server goes away with both connections.
    server_.stop();
    std::vector<Call> seen = calls.wait_for(2);
    std::sort(seen.begin(), seen.end(), [](const Call& a, const Call& b) { return a.tag < b.tag; });
    EXPECT_EQ(seen, (std::vector<Call>{{1, 0, 0}, {2, 0, 0}}));
    // The detach of the lost attachment still ends it; nothing is called again.
    EXPECT_EQ(qel_detach_database(status, &db_), 0) << status[1];
    EXPECT_EQ(calls.now().size(), 2u);
}

TEST_F(ClientEvents, ADetachCallsNoWaitingRoutine) {
    Calls calls;
    Calls::Target target{&calls, 3};
    ASSERT_NE(queue(&target, 1000), 0);
    EXPECT_EQ(qel_detach_database(status, &db_), 0) << status[1];
    EXPECT_TRUE(server_.wait_connections(0));
    EXPECT_TRUE(calls.now().empty());
}

}  // namespace
}  // namespace Kolvane
