// Tests of tcp_io: packets through the transfer buffers in both
// directions, several packets in one read, a refused packet, a send that
// makes no progress, and the dummy packets of idle connections.
#include "remote/transport/tcp_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/remote/transport/tcp_test_support.h"
#include "tests/remote/wire/packet_test_support.h"

namespace Kolvane {
namespace {

using test::EchoServer;
using test::RawClient;
using test::short_tcp_settings;
using test::operator+;

TEST(TcpIoTest, PacketsLargerThanTheBufferCrossItBothWays) {
    TcpSettings settings = short_tcp_settings();
    settings.buffer_size = 1448;  // the smallest: every size below crosses it
    EchoServer server(settings);
    // The server sends the request's dpb back as response data. The reply only points at the
    // packet's bytes, so it drops the pointer once the send is done.
    server.on_packet = [](RemotePort* port, WirePacket* packet) {
        WirePacket reply;
        reply.operation = WIRE_RESPONSE;
        CSTR_point(&reply.response.data, packet->attach.dpb.address, packet->attach.dpb.length);
        TCP_send(port, &reply);
        reply.response.data = {};
    };
    TcpSettings client_settings = short_tcp_settings();
    client_settings.buffer_size = 1448;
    RemotePort* client = TCP_connect(server.name(), nullptr, nullptr, client_settings);
    ASSERT_NE(client, nullptr);
    // No handshake takes place here, so this is the time limit that applies to the client's
    // receives.
    client->connect_timeout = 10;
    // The sizes sit around the 1448-byte buffer, then span several buffers, and end at 65535, the
    // most a 16-bit length can hold.
    for (const uint32_t size : {0u, 1u, 1443u, 1444u, 1448u, 5000u, 65535u}) {
        std::vector<uint8_t> bytes(size);
        for (uint32_t at = 0; at < size; ++at) {
            // The pattern starts at a value that depends on the size: for 5000 it begins 136, 143.
            // It repeats after 256 bytes, which does not divide 1448, so a buffer lost or sent
            // twice shifts the bytes and shows in the comparison.
            bytes[at] = static_cast<uint8_t>(at * 7 + size);
        }
        WirePacket packet;
        packet.operation = WIRE_ATTACH;
        CSTR_point(&packet.attach.file, "a.kdb", 5);
        CSTR_point(&packet.attach.dpb, bytes.data(), static_cast<uint16_t>(size));
        ASSERT_TRUE(TCP_send(client, &packet)) << size;
        // The packet points at a literal and a local vector, so it lets go of both before it ends.
        packet.attach = {};
        WirePacket reply;
        ASSERT_NE(TCP_receive(client, &reply), nullptr) << size;
        ASSERT_EQ(reply.response.data.length, size);
        EXPECT_TRUE(size == 0 || std::equal(bytes.begin(), bytes.end(), reply.response.data.address)) << size;
        WIRE_free_packet(&reply);
    }
    TCP_disconnect(client);
}

TEST(TcpIoTest, TwoPacketsInOneReadAreServedWithoutTheLoop) {
    EchoServer server;
    RawClient client(server.port_number());
    ASSERT_TRUE(client.connected());
    WirePacket first;
    test::object_packet(&first, WIRE_COMMIT, 11);
    WirePacket second;
    test::object_packet(&second, WIRE_ROLLBACK, 12);
    // Both packets go out in a single write, so the server can find the second already in its
    // buffer after reading the first.
    ASSERT_TRUE(client.send(test::encode_packet(&first) + test::encode_packet(&second)));

    std::vector<uint8_t> answers;
    bool closed = false;
    WirePacket reply;
    reply.operation = WIRE_RESPONSE;
    reply.response.object = 11;
    const std::vector<uint8_t> expected_first = test::encode_packet(&reply);
    reply.response.object = 12;
    const std::vector<uint8_t> expected = expected_first + test::encode_packet(&reply);
    // TCP keeps no packet borders, so the two replies may come in one read or in several pieces,
    // and the bytes are collected until the expected length is there.
    while (answers.size() < expected.size()) {
        const std::vector<uint8_t> bytes = client.read(10000, &closed);
        ASSERT_FALSE(bytes.empty());
        answers.insert(answers.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(answers, expected);
    // With both packets read, the socket does not become readable again. The server must empty its
    // buffer before it goes back to waiting, or the second packet would sit there unanswered.
    EXPECT_EQ(server.readable_calls(), 1);
}

TEST(TcpIoTest, RefusedPacketEndsOnlyItsConnection) {
    EchoServer server;
    RemotePort* good = test::echo_client(server);
    ASSERT_NE(good, nullptr);
    // The good connection makes a round trip before and after the bad ones, which shows that it
    // was working and that it outlived them.
    ASSERT_EQ(test::round_trip(good, 5), 5);
    const std::vector<std::vector<uint8_t>> bad_packets = {
        test::units({9999}),                 // no such operation
        test::units({2}),                    // WIRE_EXIT has no wire form
        test::units({1, 19, 2, 29, 0, 11}),  // a connect with 11 offers
    };
    for (const auto& bytes : bad_packets) {
        RawClient bad(server.port_number());
        ASSERT_TRUE(bad.send(bytes));
        EXPECT_TRUE(bad.wait_closed());
    }
    // The ends are waited for, since the server records them on its own side and the client's view
    // of the close may come earlier.
    const std::vector<TcpEnd> ends = server.wait_for_ends(bad_packets.size());
    EXPECT_EQ(ends, std::vector<TcpEnd>(bad_packets.size(), TcpEnd::bad_packet));
    EXPECT_EQ(test::round_trip(good, 6), 6);
    TCP_disconnect(good);
}

TEST(TcpIoTest, SendThatMakesNoProgressBreaksThePort) {
    TcpSettings settings = short_tcp_settings();
    settings.send_timeout_ms = 100;
    EchoServer server(settings);
    std::atomic<int> sent{0};
    std::atomic<bool> failed{false};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    std::vector<uint8_t> bulk(60000, 0x5a);
    server.on_packet = [&](RemotePort* port, WirePacket*) {
        port->status_vector = status;
        WirePacket reply;
        reply.operation = WIRE_RESPONSE;
        CSTR_point(&reply.response.data, bulk.data(), static_cast<uint16_t>(bulk.size()));
        // The client reads nothing, so replies of 60000 bytes fill the socket buffers until a send
        // gets no byte out for 100 ms. How many fit first depends on the system, so the test asks
        // just for more than zero.
        while (TCP_send(port, &reply)) {
            ++sent;
        }
        reply.response.data = {};
        failed = true;
        port->status_vector = nullptr;
    };
    RawClient reader_that_never_reads(server.port_number());
    WirePacket packet;
    test::object_packet(&packet, WIRE_COMMIT, 1);
    ASSERT_TRUE(reader_that_never_reads.send(test::encode_packet(&packet)));
    EXPECT_EQ(server.wait_for_ends(1), std::vector<TcpEnd>{TcpEnd::send_failed});
    EXPECT_TRUE(failed);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(status[5], qel_net_write_err);
    // The status tells a timeout from a peer that closed: the network write error is followed by
    // the system's error number.
    EXPECT_EQ(status[7], ETIMEDOUT);
}

// Reads units from the client until one is WIRE_DUMMY -> whether it came.
bool dummy_arrives(RawClient& client) {
    for (;;) {
        bool closed = false;
        const std::vector<uint8_t> bytes = client.read(10000, &closed);
        // An empty read means that ten seconds passed or the connection closed; either way no
        // dummy came.
        if (bytes.empty()) {
            return false;
        }
        // Units are four bytes with the high byte first, so a dummy ends in 0 and then its
        // operation code. Looking at the end of the read finds it behind other bytes as well.
        if (bytes.size() >= 4 && bytes[bytes.size() - 1] == WIRE_DUMMY && bytes[bytes.size() - 2] == 0) {
            return true;
        }
    }
}

TEST(TcpIoTest, IdleConnectionsGetDummiesFromVersionEightOnly) {
    EchoServer server;
    server.on_packet = [](RemotePort* port, WirePacket* packet) {
        // The object number of the request picks the protocol version, so a raw client chooses 7
        // or 10 without a handshake.
        port->protocol_version = static_cast<uint16_t>(packet->object.object);
        port->dummy_interval = 1;
        WirePacket reply;
        reply.operation = WIRE_RESPONSE;
        TCP_send(port, &reply);
    };
    RawClient old_client(server.port_number());
    RawClient new_client(server.port_number());
    WirePacket packet;
    bool closed = false;
    // The version 7 connection goes idle first, so its dummy would be due
    // before the version 10 one's.
    test::object_packet(&packet, WIRE_COMMIT, 7);
    ASSERT_TRUE(old_client.send(test::encode_packet(&packet)));
    // Waiting for the reply makes sure the server has set the version and interval before the
    // second client starts.
    ASSERT_FALSE(old_client.read(10000, &closed).empty());
    test::object_packet(&packet, WIRE_COMMIT, 10);
    ASSERT_TRUE(new_client.send(test::encode_packet(&packet)));
    ASSERT_FALSE(new_client.read(10000, &closed).empty());

    EXPECT_TRUE(dummy_arrives(new_client));
    // A read with no wait, made after the newer client's dummy has come: empty and not closed
    // means the old connection was left in peace.
    EXPECT_TRUE(old_client.read(0, &closed).empty());
    EXPECT_FALSE(closed);
}

// A client port and the raw socket of the server's end, without a loop.
struct ClientAndServerEnd {
    RemotePort* listener = TCP_listen(short_tcp_settings(), nullptr);
    RemotePort* client = nullptr;
    RemotePort* server = nullptr;
    ClientAndServerEnd() {
        // The member initializers have already opened the listener, so its port number is known
        // here. The connect finishes in the listener's queue, which lets one thread make both
        // ends.
        client = TCP_connect("127.0.0.1/" + std::to_string(TCP_local_port(listener)), nullptr, nullptr,
                             short_tcp_settings());
        plat::wait_socket(listener->handle, false, 10000, nullptr);
        server = TCP_accept_connection(listener);
    }
    ~ClientAndServerEnd() {
        TCP_disconnect(client);
        TCP_disconnect(listener);
    }
};

TEST(TcpIoTest, ClientWaitingPastTheDummyIntervalSendsADummy) {
    ClientAndServerEnd ends;
    ASSERT_NE(ends.server, nullptr);
    ends.client->protocol_version = 10;
    ends.client->dummy_interval = 1;
    WirePacket reply;
    // The receive blocks, so it runs on a thread of its own while this one plays the server.
    std::thread waiting([&] { EXPECT_NE(TCP_receive(ends.client, &reply), nullptr); });
    ASSERT_EQ(plat::wait_socket(ends.server->handle, false, 10000, nullptr), plat::WaitResult::ready);
    uint8_t unit[4] = {};
    size_t count = 0;
    ASSERT_EQ(plat::read_some(ends.server->handle, unit, sizeof unit, &count, nullptr), plat::IoResult::done);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(unit[3], WIRE_DUMMY);
    WirePacket answer;
    answer.operation = WIRE_RESPONSE;
    answer.response.object = 3;
    // The receive that sent the dummy must still be waiting, and returns this answer. The reply is
    // checked after the join, because the other thread writes it.
    EXPECT_TRUE(TCP_send(ends.server, &answer));
    waiting.join();
    EXPECT_EQ(reply.response.object, 3);
}

TEST(TcpIoTest, ClientBeforeTheHandShakeWaitsOnlyTheConnectTimeOut) {
    ClientAndServerEnd ends;
    ASSERT_NE(ends.server, nullptr);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ends.client->status_vector = status;
    // The server's end stays silent and no handshake has been made, so the receive has to give up
    // on this limit by itself.
    ends.client->connect_timeout = 1;
    WirePacket reply;
    EXPECT_EQ(TCP_receive(ends.client, &reply), nullptr);
    EXPECT_EQ(status[5], qel_net_read_err);
    EXPECT_EQ(status[7], ETIMEDOUT);
    EXPECT_EQ(ends.client->state, kPortBroken);
    // The status array is destroyed before ends, whose destructor still disconnects the client, so
    // the port must not keep pointing at it.
    ends.client->status_vector = nullptr;
}

}  // namespace
}  // namespace Kolvane
