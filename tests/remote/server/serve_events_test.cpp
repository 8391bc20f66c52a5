// Events on the wire: the event channel asked for and connected, an event
// queued and delivered on it when another connection's commit posts it, a
// cancelled registration that never delivers, the bound on registrations,
// and deliveries that come for events freed or queued again meanwhile.
#include "remote/server/serve_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/remote/server/memory_port.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::TestClient;
using test::WireClient;
using test::WireSessionTest;

// An event block for one event: version 1, its counted name, the count
// seen so far (4 bytes, little-endian).
Bytes event_block(const std::string& name, uint32_t count) {
    // For "EV" with count 1 the block is 1, 2, 'E', 'V', 1, 0, 0, 0. The name's length takes one
    // byte, so a name must stay within 255 characters.
    Bytes block{1, static_cast<uint8_t>(name.size())};
    block.insert(block.end(), name.begin(), name.end());
    // Shifting puts the low byte first whatever the host's byte order: 1000000 (0x0F4240) becomes
    // 0x40, 0x42, 0x0F, 0x00.
    for (int i = 0; i < 4; ++i)
        block.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return block;
}

// The count an event block holds for its (first) event.
uint32_t block_count(const CountedString& block) {
    // The length byte is read only once two bytes are known to be there; "EV" then needs 2 + 2 + 4
    // = 8. A shorter block gives UINT32_MAX, a count no test expects, so the comparison fails
    // instead of reading past the end.
    if (block.length < 2 || block.length < 2u + block.address[1] + 4u)
        return UINT32_MAX;
    const uint8_t* count = block.address + 2 + block.address[1];
    // The last byte is widened before its shift because, as a promoted int, a value of 128 or more
    // would reach the sign bit.
    return count[0] | count[1] << 8 | count[2] << 16 | static_cast<uint32_t>(count[3]) << 24;
}

// A delivery gets its key as a pointer-sized argument; going through uintptr_t widens the 32-bit
// number before the cast.
void* key_argument(uint32_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

// Registrations go out on the base fixture's connection and their deliveries come in on channel_,
// while poster_ is a third party attached through the public API.
class ServeEvents : public WireSessionTest {
protected:
    void TearDown() override {
        channel_.close();
        WireSessionTest::TearDown();
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (poster_ != 0) {
            EXPECT_EQ(qel_detach_database(status, &poster_), 0);
        }
    }

    // WIRE_CONNECT_REQUEST, then the client's connection to the address
    // answered -> whether the channel is up.
    bool open_channel() {
        WirePacket packet;
        packet.operation = WIRE_CONNECT_REQUEST;
        packet.aux.type = 1;
        if (!client().send_packet(&packet) || !client().next_reply() || client().code() != 0)
            return false;
        // Exactly 8 bytes are expected, of which only the first four are used: two for the address
        // family, two for the port.
        const CountedString& answer = client().reply().response.data;
        if (answer.length != 8)
            return false;
        uint16_t family = 0, number = 0;
        // memcpy avoids assuming that the answer is aligned for uint16_t. The family is compared
        // in host order, but the port is in network order and needs ntohs: bytes 0x0C, 0x1E mean
        // 3102.
        std::memcpy(&family, answer.address, 2);
        std::memcpy(&number, answer.address + 2, 2);
        EXPECT_EQ(family, 2);
        return channel_.connect(ntohs(number));
    }

    // WIRE_QUEUE_EVENTS -> the response's object (the dispatcher's event
    // id), 0 with code() set when refused.
    int16_t queue(WireClient& on, const Bytes& block, int32_t event_id) {
        WirePacket packet;
        packet.operation = WIRE_QUEUE_EVENTS;
        CSTR_point(&packet.event.items, block.data(), static_cast<uint16_t>(block.size()));
        // Routine and argument are derived from the id with different offsets, so that
        // expect_delivery notices swapped or mixed-up fields: event 5 travels with 1005 and 2005.
        packet.event.routine = 1000 + event_id;
        packet.event.argument = 2000 + event_id;
        packet.event.event_id = event_id;
        const bool answered = on.call(&packet);
        WIRE_free_packet(&packet);
        // A lost connection and a refusal both give 0, so a test that expects a refusal has to
        // check code() as well.
        return answered && on.code() == 0 ? on.object() : 0;
    }

    // Takes the client's own event id, the number passed to queue(), not the object queue()
    // returned. A connection that gives no answer yields -1, which no test mistakes for success.
    QEL_STATUS cancel(int32_t event_id) {
        WirePacket packet;
        packet.operation = WIRE_CANCEL_EVENTS;
        packet.event.event_id = event_id;
        const bool answered = client().call(&packet);
        WIRE_free_packet(&packet);
        return answered ? client().code() : -1;
    }

    // The next WIRE_EVENT on the channel: its client event id and count.
    void expect_delivery(int32_t event_id, uint32_t count) {
        WirePacket event;
        // Takes whatever packet comes next, so deliveries are checked in their order of arrival. A
        // failed ASSERT leaves only this helper; the test itself goes on.
        ASSERT_TRUE(channel_.receive(&event)) << "no delivery for " << event_id;
        EXPECT_EQ(event.operation, WIRE_EVENT);
        EXPECT_EQ(event.event.event_id, event_id);
        EXPECT_EQ(event.event.routine, 1000 + event_id);
        EXPECT_EQ(event.event.argument, 2000 + event_id);
        EXPECT_EQ(block_count(event.event.items), count);
        WIRE_free_packet(&event);
    }

    // Another connection (through the public API) posts EV and commits.
    void post() {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // The first post attaches and later ones reuse the attachment, each in a transaction of
        // its own.
        if (poster_ == 0) {
            const std::vector<uint8_t> login = test::wire_login_block();
            ASSERT_EQ(qel_attach_database(status, 0, database().file().c_str(), &poster_,
                                          static_cast<int16_t>(login.size()),
                                          reinterpret_cast<const char*>(login.data())),
                      0);
        }
        // The 2, 0 before 'E', 'V' is the length of the literal, low byte first, and has to change
        // along with the name. The name must match the one in the event blocks that the tests
        // queue.
        const Bytes blr = {blr_version5, blr_begin, blr_post, blr_literal, blr_text2, 3, 0, 2, 0, 'E', 'V',
                           blr_end,      blr_eoc};
        qel_tr_handle transaction = 0;
        ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &poster_, 0, nullptr), 0);
        ASSERT_EQ(qel_transact_request(status, &poster_, &transaction, static_cast<uint16_t>(blr.size()),
                                       reinterpret_cast<const char*>(blr.data()), 0, nullptr, 0, nullptr),
                  0);
        // The commit is what posts the event; without it the registrations waiting for EV would
        // get no delivery.
        ASSERT_EQ(qel_commit_transaction(status, &transaction), 0);
    }

    TestClient channel_;
    qel_db_handle poster_ = 0;
};

TEST_F(ServeEvents, AnEventPostedByAnotherConnectionsCommitIsDeliveredOnTheChannel) {
    ASSERT_TRUE(open_channel()) << client().text();
    // A count of 0 is satisfied at once: the delivery tells the count.
    ASSERT_NE(queue(client(), event_block("EV", 0), 1), 0) << client().text();
    // Nothing has been posted yet, but the count told is already 1. That is the number to hand
    // back in the next registration.
    expect_delivery(1, 1);
    // Handing back 1 makes this registration wait for a further post, which raises the count to 2.
    ASSERT_NE(queue(client(), event_block("EV", 1), 2), 0) << client().text();
    post();
    expect_delivery(2, 2);
}

TEST_F(ServeEvents, ACancelledRegistrationNeverDelivers) {
    ASSERT_TRUE(open_channel()) << client().text();
    ASSERT_NE(queue(client(), event_block("EV", 1), 5), 0) << client().text();
    EXPECT_EQ(cancel(5), 0) << client().text();
    EXPECT_EQ(cancel(5), 0) << "a second cancel matches nothing and succeeds";
    // Event 6 waits for the same name and count as the cancelled 5, so one post would satisfy
    // both. Its arrival as the first packet shows that 5 is gone, with no need to wait for a
    // timeout.
    ASSERT_NE(queue(client(), event_block("EV", 1), 6), 0) << client().text();
    post();
    expect_delivery(6, 2);  // not 5, which would have come first
}

TEST_F(ServeEvents, RegistrationsOfADatabaseAreBounded) {
    // The count is far above any that EV or NEVER reaches here, so no registration is satisfied
    // and gives up its place while the loop fills them all.
    const Bytes never = event_block("NEVER", 1000000);
    for (uint32_t i = 0; i < kMaxEventsPerDatabase; ++i)
        ASSERT_NE(queue(client(), never, static_cast<int32_t>(100 + i)), 0) << i << ": " << client().text();
    EXPECT_EQ(queue(client(), never, 99), 0);
    EXPECT_EQ(client().code(), qel_too_many_handles);
    // A cancelled one is taken again.
    EXPECT_EQ(cancel(100), 0) << client().text();
    // The id refused above is accepted now, as cancelling 100 freed one place. This connection is
    // full again afterwards, which gives the check on the other connection its meaning.
    EXPECT_NE(queue(client(), never, 99), 0) << client().text();
    // Another connection has its own bound.
    WireClient& other = connect();
    EXPECT_NE(queue(other, never, 1), 0) << other.text();
}

TEST_F(ServeEvents, PacketsBeforeAnAttachAreRefused) {
    WireClient& bare = connect(false);
    EXPECT_EQ(queue(bare, event_block("EV", 0), 1), 0);
    EXPECT_EQ(bare.code(), qel_bad_db_handle);
    WirePacket packet;
    packet.operation = WIRE_CONNECT_REQUEST;
    ASSERT_TRUE(bare.call(&packet));
    EXPECT_EQ(bare.code(), qel_bad_db_handle);
}

// Deliveries straight from the event manager's side, without an engine.
class EventDelivery : public ::testing::Test {
protected:
    EventDelivery() {
        database_.port = &main_;
        main_.context = nullptr;
        event_ = new RemoteEvent();
        event_->database = &database_;
        database_.events = event_;
        // Held to the end of the constructor, so the fields a delivery uses are filled in under
        // the lock. The nonzero id marks the event as queued, and the other numbers differ so that
        // a mix-up shows.
        RemoteEventLock hold;
        event_->id = 77;
        event_->routine = 11;
        event_->argument = 22;
        event_->remote_id = 33;
        event_->port = &channel_;
    }
    ~EventDelivery() override {
        // The list owns the events, event_ only points at one. The head moves on before the
        // delete, since next can't be read afterwards.
        while (RemoteEvent* event = database_.events) {
            database_.events = event->next;
            delete event;
        }
    }
    RemoteDatabase database_;
    test::MemoryPort main_;
    test::MemoryPort channel_;
    RemoteEvent* event_;
    const Bytes updated_ = event_block("EV", 9);
};

TEST_F(EventDelivery, ALiveEventIsSentOnItsChannelAndNoLongerQueued) {
    SRVR_event_delivered(key_argument(event_->key), static_cast<uint16_t>(updated_.size()), updated_.data());
    ASSERT_EQ(channel_.sent.size(), 1u);
    WirePacket packet;
    ASSERT_TRUE(channel_.decode_sent(0, &packet));
    EXPECT_EQ(packet.operation, WIRE_EVENT);
    EXPECT_EQ(packet.event.database, 0);
    EXPECT_EQ(packet.event.routine, 11);
    EXPECT_EQ(packet.event.argument, 22);
    EXPECT_EQ(packet.event.event_id, 33);
    EXPECT_EQ(block_count(packet.event.items), 9u);
    WIRE_free_packet(&packet);
    // The id was 77 and is 0 after the delivery, while the event itself stays in the database's
    // list.
    RemoteEventLock hold;
    EXPECT_EQ(event_->id, 0u);
}

TEST_F(EventDelivery, ALateDeliveryFindsNothing) {
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the database and the
        // event are passed in.
        void (*change)(RemoteDatabase* database, RemoteEvent* event);
    };
    const Case cases[] = {
        {"queued again under a new key",
         [](RemoteDatabase*, RemoteEvent* event) {
             RemoteEventLock hold;
             // The event keeps its id and its channel, so only the outdated key can stop the
             // delivery.
             REMOTE_rekey_event(event);
         }},
        {"freed",
         [](RemoteDatabase* database, RemoteEvent* event) {
             // Emptying the whole list loses nothing because the event is alone in it: the loop's
             // clean-up after the previous case also deleted the fixture's event. This case must
             // therefore not come first.
             database->events = nullptr;
             delete event;
         }},
    };
    for (const Case& c : cases) {
        event_ = new RemoteEvent();
        event_->database = &database_;
        event_->next = database_.events;
        database_.events = event_;
        {
            RemoteEventLock hold;
            event_->id = 5;
            event_->port = &channel_;
        }
        // Copied before the change, as the event may no longer exist after it.
        const uint32_t key = event_->key;
        c.change(&database_, event_);
        channel_.sent.clear();
        SRVR_event_delivered(key_argument(key), static_cast<uint16_t>(updated_.size()), updated_.data());
        EXPECT_TRUE(channel_.sent.empty()) << c.what;
        while (RemoteEvent* event = database_.events) {
            database_.events = event->next;
            delete event;
        }
    }
}

TEST_F(EventDelivery, ReleasingADatabasesEventsLeavesLateDeliveriesNothing) {
    auto* second = new RemoteEvent();
    second->database = &database_;
    second->next = database_.events;
    database_.events = second;
    const uint32_t keys[] = {event_->key, second->key};
    // Compared as a difference, so keys held elsewhere don't matter; the two that go belong to the
    // fixture's event and to second.
    const uint32_t before = REMOTE_event_keys();
    SRVR_release_events(&database_);  // no attachment: nothing to cancel in the engine
    EXPECT_EQ(database_.events, nullptr);
    EXPECT_EQ(REMOTE_event_keys(), before - 2);
    for (const uint32_t key : keys)
        SRVR_event_delivered(key_argument(key), static_cast<uint16_t>(updated_.size()), updated_.data());
    EXPECT_TRUE(channel_.sent.empty());
}

TEST_F(EventDelivery, AnEventWithoutAChannelIsOnlyMarkedNoLongerQueued) {
    {
        // The inner scope gives the lock back before the delivery is called, so this thread
        // doesn't hold it during the call.
        RemoteEventLock hold;
        event_->port = nullptr;
    }
    SRVR_event_delivered(key_argument(event_->key), static_cast<uint16_t>(updated_.size()), updated_.data());
    EXPECT_TRUE(channel_.sent.empty());
    RemoteEventLock hold;
    EXPECT_EQ(event_->id, 0u);
}

}  // namespace
}  // namespace Kolvane
