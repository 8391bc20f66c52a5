// Tests of tcp_loop: more connections than a select could watch, many
// clients at once each answered in its order, a half-sent packet that holds
// nobody else, connections that never shake hands, the connection ceiling,
// the bound on a connection's unread input and a failing listener.
#include "remote/transport/tcp_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/remote/transport/tcp_test_support.h"
#include "tests/remote/wire/packet_test_support.h"

namespace Kolvane {
namespace {

using test::EchoServer;
using test::RawClient;
using test::short_tcp_settings;

// Builds the exact bytes of a commit packet for RawClient, which writes bytes as they stand
// without the packet codec. Tests below cut the result after 2 or 6 bytes to get a half-sent
// packet, so the encoding has to stay longer than 6 bytes.
std::vector<uint8_t> commit_bytes(int16_t object) {
    WirePacket packet;
    test::object_packet(&packet, WIRE_COMMIT, object);
    return test::encode_packet(&packet, nullptr, 64);
}

// Waits (a bounded number of short sleeps) until the loop has freed its
// ended connections down to `count`.
bool connections_drop_to(EchoServer& server, uint32_t count) {
    // Polling is needed because EchoServer records an end before it disconnects the port:
    // wait_for_ends can return while the loop still counts that connection. 10000 rounds of 1 ms
    // give it at least ten seconds.
    for (int round = 0; round < 10000 && server.loop().connections() > count; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Equality, not "at most": with `count` 1, a loop that also lost the connection meant to
    // survive has 0 left and fails the check.
    return server.loop().connections() == count;
}

TEST(TcpLoopTest, MoreConnectionsThanASelectCouldWatchAreServed) {
    // A select set usually holds 1024 descriptors, so 1100 connections are past what it could
    // watch.
    constexpr int kClients = 1100;
    // Server and clients share this process, so each connection costs two descriptors: 2 * 1100 +
    // 256 = 2456, the 256 being room for everything else.
    ASSERT_TRUE(test::raise_descriptor_limit(2 * kClients + 256)) << "descriptor limit too low";
    // The clients shake no hands until their round trips, which on a slow
    // (sanitised, busy) machine begin long after the first connect.
    TcpSettings settings = test::short_tcp_settings();
    settings.handshake_timeout_ms = 600000;
    EchoServer server(settings);
    std::vector<RemotePort*> clients;
    for (int index = 0; index < kClients; ++index) {
        RemotePort* client = test::echo_client(server);
        ASSERT_NE(client, nullptr) << index;
        clients.push_back(client);
    }
    // Every connection is open at once, and the last ones answer as the first.
    for (int index = kClients - 1; index >= 0; --index) {
        // The round trip also proves that the loop has accepted this connection, since a connect
        // can succeed while it still waits in the listener's queue. Object ids run from 1099 down
        // to 0, so none can be mistaken for the -1 that round_trip returns on failure.
        ASSERT_EQ(test::round_trip(clients[index], static_cast<int16_t>(index)), index);
    }
    EXPECT_EQ(server.loop().connections(), static_cast<uint32_t>(kClients));
    for (RemotePort* client : clients) {
        TCP_disconnect(client);
    }
    EXPECT_TRUE(connections_drop_to(server, 0));
    // The exact size shows that each connection ended once: a missing end would block here and an
    // extra one would make the list too long.
    EXPECT_EQ(server.wait_for_ends(kClients).size(), static_cast<size_t>(kClients));
}

TEST(TcpLoopTest, ConcurrentClientsAreEachAnsweredInTheirOwnOrder) {
    constexpr int kClients = 64;
    constexpr int kPackets = 40;
    // Eight workers share 64 connections. The order within a connection holds because a worker
    // keeps its port, packet after packet, until TCP_rearm reports no more input.
    EchoServer server(short_tcp_settings(), 8);
    std::vector<std::thread> threads;
    std::atomic<int> in_order{0};
    for (int client_index = 0; client_index < kClients; ++client_index) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, client_index] {
            RemotePort* client = test::echo_client(server);
            // A client that cannot connect simply stays out of in_order, which makes the final
            // count fall short of 64.
            if (client == nullptr) {
                return;
            }
            // All packets go out before the first answer is read.
            bool sent = true;
            for (int packet_index = 0; packet_index < kPackets && sent; ++packet_index) {
                WirePacket packet;
                // A hundred ids per client leaves room for its 40 packets without overlap: client
                // 2 uses 200 to 239, and the highest id, 63 * 100 + 39 = 6339, fits an int16_t. An
                // answer sent to the wrong client therefore shows as a wrong id.
                test::object_packet(&packet, WIRE_COMMIT, static_cast<int16_t>(client_index * 100 + packet_index));
                sent = TCP_send(client, &packet);
            }
            int next = 0;
            while (sent && next < kPackets) {
                WirePacket reply;
                if (TCP_receive(client, &reply) == nullptr || reply.response.object != client_index * 100 + next) {
                    break;
                }
                ++next;
            }
            if (next == kPackets) {
                ++in_order;
            }
            TCP_disconnect(client);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(in_order, kClients);
}

TEST(TcpLoopTest, HalfSentPacketHoldsOnlyItsOwnConnection) {
    TcpSettings settings = short_tcp_settings();
    settings.packet_timeout_ms = 60000;  // longer than the test: it never fires here
    EchoServer server(settings);
    RawClient stalled(server.port_number());
    const std::vector<uint8_t> whole = commit_bytes(1);
    // The remaining bytes never follow, so the server holds a packet it can neither finish nor
    // answer.
    ASSERT_TRUE(stalled.send(std::vector<uint8_t>(whole.begin(), whole.begin() + 6)));

    RemotePort* other = test::echo_client(server);
    ASSERT_NE(other, nullptr);
    for (int16_t object = 0; object < 200; ++object) {
        ASSERT_EQ(test::round_trip(other, object), object);
    }
    // The first client was served after the stall began; this one shows that new connections are
    // still accepted and answered too.
    RawClient latecomer(server.port_number());
    ASSERT_TRUE(latecomer.send(commit_bytes(9)));
    bool closed = false;
    EXPECT_FALSE(latecomer.read(10000, &closed).empty());
    EXPECT_EQ(server.ends_so_far(), 0u);  // the stalled one is still waited for
    TCP_disconnect(other);
}

TEST(TcpLoopTest, PacketIncompletePastTheTimeOutEndsItsConnection) {
    TcpSettings settings = short_tcp_settings();
    // Only the packet limit is shortened. The handshake limit stays at 10000 ms, so the stalled
    // connection, which has not shaken hands either, is ended for its packet.
    settings.packet_timeout_ms = 100;
    EchoServer server(settings);
    RemotePort* other = test::echo_client(server);
    ASSERT_NE(other, nullptr);
    // This connection then sits idle while the other one times out, and its second round trip
    // shows that the packet limit does not end a connection with no packet begun.
    ASSERT_EQ(test::round_trip(other, 1), 1);
    RawClient stalled(server.port_number());
    const std::vector<uint8_t> whole = commit_bytes(1);
    ASSERT_TRUE(stalled.send(std::vector<uint8_t>(whole.begin(), whole.begin() + 6)));
    EXPECT_TRUE(stalled.wait_closed());
    // Comparing the whole list checks the reason and also that no other connection ended.
    EXPECT_EQ(server.wait_for_ends(1), std::vector<TcpEnd>{TcpEnd::incomplete_packet});
    EXPECT_EQ(test::round_trip(other, 2), 2);
    TCP_disconnect(other);
}

TEST(TcpLoopTest, ConnectionsThatNeverShakeHandsAreClosed) {
    constexpr int kSilent = 200;
    ASSERT_TRUE(test::raise_descriptor_limit(2 * kSilent + 256));
    TcpSettings settings = short_tcp_settings();
    settings.handshake_timeout_ms = 200;
    EchoServer server(settings);
    RemotePort* shaken = test::echo_client(server);
    ASSERT_NE(shaken, nullptr);
    // This must come before the silent clients: the echo server sets the port's version when it
    // answers its first packet. Left at version 0, this connection would be closed as well and the
    // list of ends would not match.
    ASSERT_EQ(test::round_trip(shaken, 1), 1);  // moves it past version 0
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int index = 0; index < kSilent; ++index) {
        // RawClient can be neither copied nor moved, so the vector holds pointers to be able to
        // grow.
        silent.push_back(std::make_unique<RawClient>(server.port_number()));
        ASSERT_TRUE(silent.back()->connected());
    }
    for (auto& client : silent) {
        EXPECT_TRUE(client->wait_closed());
    }
    EXPECT_EQ(server.wait_for_ends(kSilent), std::vector<TcpEnd>(kSilent, TcpEnd::handshake_timeout));
    EXPECT_TRUE(connections_drop_to(server, 1));
    EXPECT_EQ(test::round_trip(shaken, 2), 2);
    TCP_disconnect(shaken);
}

TEST(TcpLoopTest, ClientGoneMidPacketFreesItsConnection) {
    EchoServer server;
    const std::vector<uint8_t> whole = commit_bytes(3);
    // The three cuts are a connection that sent nothing, one that stopped after 2 bytes and one
    // that stopped after 6. Each must end as peer_closed, not as an incomplete packet.
    for (const size_t sent : {size_t{0}, size_t{2}, size_t{6}}) {
        RawClient client(server.port_number());
        ASSERT_TRUE(client.send(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(sent))));
        client.close();
    }
    EXPECT_EQ(server.wait_for_ends(3), std::vector<TcpEnd>(3, TcpEnd::peer_closed));
    EXPECT_TRUE(connections_drop_to(server, 0));
}

TEST(TcpLoopTest, ConnectionsBeyondTheCeilingAreClosedAtOnce) {
    TcpSettings settings = short_tcp_settings();
    settings.max_connections = 2;
    EchoServer server(settings);
    RemotePort* first = test::echo_client(server);
    RemotePort* second = test::echo_client(server);
    // Both round trips must finish before the third client connects. They prove that the two
    // places are taken, so the third is the one over the ceiling.
    ASSERT_EQ(test::round_trip(first, 1), 1);
    ASSERT_EQ(test::round_trip(second, 2), 2);
    RawClient third(server.port_number());
    // The system may complete the connect before the loop looks at it, so the refusal shows as a
    // close, not as a failed connect.
    EXPECT_TRUE(third.wait_closed());
    // The accepted callback was not called for the refused connection.
    EXPECT_EQ(server.accepted(), 2);
    TCP_disconnect(first);
    // Without this wait the fourth client could arrive while the first still counts, and be
    // refused as the third was.
    EXPECT_TRUE(connections_drop_to(server, 1));
    RemotePort* fourth = test::echo_client(server);
    EXPECT_EQ(test::round_trip(fourth, 4), 4);
    TCP_disconnect(second);
    TCP_disconnect(fourth);
}

TEST(TcpLoopTest, UnreadInputOfAConnectionStaysWithinItsLimit) {
    TcpSettings settings = short_tcp_settings();
    settings.input_limit = 512;
    EchoServer server(settings);
    std::atomic<size_t> most_waiting{0};
    // Set before any client connects, because the workers read on_packet without a lock. It
    // replaces the normal answer completely, so it has to send the reply itself.
    server.on_packet = [&](RemotePort* port, WirePacket* packet) {
        TcpPort* tcp = TCP_port(port);
        size_t waiting = 0;
        {
            // The size is read under the port's own lock, and the inner block releases that lock
            // before TCP_send is called.
            std::lock_guard guard(tcp->lock);
            waiting = tcp->input.size();
        }
        most_waiting = std::max(most_waiting.load(), waiting);
        WirePacket reply;
        reply.operation = WIRE_RESPONSE;
        reply.response.object = packet->object.object;
        TCP_send(port, &reply);
    };
    RawClient client(server.port_number());
    std::vector<uint8_t> burst;
    for (int16_t object = 0; object < 3000; ++object) {
        const std::vector<uint8_t> bytes = commit_bytes(object);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    // Writing and reading run side by side. If the client wrote all 3000 packets before reading,
    // the server could block on unread answers while the client blocked on input the server no
    // longer takes.
    std::thread writer([&] { EXPECT_TRUE(client.send(burst)); });
    WirePacket reply;
    reply.operation = WIRE_RESPONSE;
    // Answers differ only in their object id, so one encoded sample gives the length of each. The
    // loop below uses it to know when all have come, and the check after that to find answer n at
    // n * answer_size.
    const size_t answer_size = test::encode_packet(&reply, nullptr, 256).size();
    std::vector<uint8_t> answers;
    bool closed = false;
    while (answers.size() < 3000 * answer_size) {
        const std::vector<uint8_t> bytes = client.read(10000, &closed);
        ASSERT_FALSE(bytes.empty());
        answers.insert(answers.end(), bytes.begin(), bytes.end());
    }
    writer.join();
    // Samples objects 0, 999, 1998 and 2997, so a lost, repeated or swapped answer that shifts the
    // stream shows up at a later sample.
    for (int16_t object = 0; object < 3000; object += 999) {
        reply.response.object = object;
        const std::vector<uint8_t> expected = test::encode_packet(&reply, nullptr, 256);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answers.begin() + object * answer_size)) << object;
    }
    EXPECT_LE(most_waiting.load(), 512u);
}

TEST(TcpLoopTest, FailingListenerEndsTheLoopWithAnError) {
    EchoServer server;
    RemotePort* client = test::echo_client(server);
    // The round trip makes sure the connection is accepted and served before the listener is
    // broken.
    ASSERT_EQ(test::round_trip(client, 1), 1);
    // The listening socket's descriptor now holds a socket that listens to
    // nothing, as a listener the system took away would.
    const plat::Socket dead = plat::open_stream_socket(nullptr);
    // dup2 puts the new socket under the listener's own descriptor number in one step, so the
    // port's handle stays valid as a number.
    ASSERT_GE(::dup2(dead, server.listener()->handle), 0);
    // Only the spare descriptor goes; the duplicate under the listener's number keeps the socket
    // open.
    plat::close_socket(dead);
    // The wake has to follow the swap, so that the loop finds the dead socket when it comes round.
    server.loop().wake();
    EXPECT_EQ(server.join_loop(), TcpLoopEnd::listener_failed);
    // Its connections were ended with it.
    EXPECT_EQ(test::round_trip(client, 2), -1);
    TCP_disconnect(client);
}

}  // namespace
}  // namespace Kolvane
