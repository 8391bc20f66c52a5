// Tests of tcp_port: settings, listening and its bind retries, connecting,
// the user label of a connect, the event channel and the table of live
// connections.
#include "remote/transport/tcp_port.h"

#include <gtest/gtest.h>

#include <thread>

#include "remote/wire/user_identification.h"
#include "tests/remote/transport/tcp_test_support.h"

namespace Kolvane {
namespace {

using test::EchoServer;
using test::RawClient;
using test::short_tcp_settings;

// Gives the address as the number that peer_address holds and TCP_find_live_port takes, so tests
// can compare the two directly. The default is the address that short_tcp_settings listens on.
uint32_t loopback(const char* text = "127.0.0.1") {
    uint32_t address = 0;
    plat::parse_dotted_address(text, &address);
    return address;
}

TEST(TcpPortTest, BufferSizeOutsideItsRangeReadsAsTheDefault) {
    const struct {
        int32_t configured;
        uint32_t used;
    } cases[] = {{1000, 8192}, {1447, 8192}, {1448, 1448}, {16384, 16384}, {32768, 32768}, {32769, 8192}, {-1, 8192}};
    for (const auto& c : cases) {
        EXPECT_EQ(TCP_buffer_size(c.configured), c.used) << c.configured;
    }
}

TEST(TcpPortTest, ConnectLabelsThePortWithTheUserItems) {
    // Each block is a run of items: a type byte, a length byte, then that many bytes. The third
    // case holds an item of type 4 but no user, so the label falls back to guest. The last one
    // claims 40 bytes where 3 follow and falls back the same way.
    const struct {
        std::vector<uint8_t> items;
        const char* user;
    } cases[] = {
        {WIRE_make_user_identification("SYSDBA", "HOSTS", 513, false), "SYSDBA.513.-1"},
        {WIRE_make_user_identification("SYSDBA", "HOSTS", 513, true), "SYSDBA.-1.-1"},
        {{4, 5, 'h', 'o', 's', 't', 's'}, "guest.-1.-1"},
        // A user item that runs past the block is not taken.
        {{1, 40, 'a', 'd', 'm'}, "guest.-1.-1"},
    };
    for (const auto& c : cases) {
        // A bare port with no socket is enough, since the label comes from the connect packet
        // alone.
        RemotePort port;
        WirePacket connect;
        connect.operation = WIRE_CONNECT;
        CSTR_point(&connect.connect.user_id, c.items.data(), static_cast<uint16_t>(c.items.size()));
        EXPECT_TRUE(TCP_accept(&port, &connect));
        EXPECT_EQ(port.user_name, c.user);
        // The bytes belong to the table's vector, so the packet lets go of them before it is
        // destroyed.
        connect.connect.user_id = {};
    }
}

TEST(TcpPortTest, ListenOnAFreePortAndConnectToIt) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // Service "0" lets the system pick a free port, so the number has to be asked for afterwards.
    RemotePort* listener = TCP_listen(short_tcp_settings(), status);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(status[1], 0);
    // Both of the two low bits must be set, not just one of them.
    EXPECT_EQ(listener->server_flags & 0x3, 0x3);
    const uint16_t number = TCP_local_port(listener);
    EXPECT_NE(number, 0);

    // "host/service" with a service that is a number reaches that port.
    RemotePort* client = TCP_connect("127.0.0.1/" + std::to_string(number), nullptr, status, short_tcp_settings());
    ASSERT_NE(client, nullptr);
    // Only the host part is kept as the name; the "/service" part is cut off.
    EXPECT_EQ(client->connection_name, "127.0.0.1");
    // rfind with position 0 can match only at the very start, so this tests the prefix.
    EXPECT_EQ(client->version_text.rfind("tcp (", 0), 0u);
    // The listener becomes readable once a connection waits in its queue, so the accept below has
    // one to take.
    ASSERT_EQ(plat::wait_socket(listener->handle, false, 10000, nullptr), plat::WaitResult::ready);
    RemotePort* accepted = TCP_accept_connection(listener);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->parent, listener);
    // The accepted port is linked behind its listener, which is how the listener's disconnect can
    // reach it.
    EXPECT_EQ(listener->next, accepted);
    EXPECT_EQ(accepted->protocol_version, 0);
    TCP_disconnect(client);
    TCP_disconnect(listener);  // frees the accepted port with it
}

TEST(TcpPortTest, ConnectToAPortNobodyListensOnPostsTheConnectError) {
    TcpSettings settings = short_tcp_settings();
    RemotePort* listener = TCP_listen(settings, nullptr);
    ASSERT_NE(listener, nullptr);
    const uint16_t number = TCP_local_port(listener);
    // Listening and then closing yields a port number that was free a moment ago, so the connect
    // finds no listener there.
    TCP_disconnect(listener);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(TCP_connect("127.0.0.1/" + std::to_string(number), nullptr, status, settings), nullptr);
    EXPECT_EQ(status[1], qel_network_error);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), "127.0.0.1");
    // The vector carries two errors: the general one at 1 with the host name at 3, then the step
    // that failed at 5. Entry 6 marks entry 7 as a system error number.
    EXPECT_EQ(status[5], qel_net_connect_err);
    EXPECT_EQ(status[6], STATUS_ARG_UNIX);
    EXPECT_NE(status[7], 0);
}

TEST(TcpPortTest, BindRetriesEndInTheListenErrorWhileThePortStaysTaken) {
    RemotePort* first = TCP_listen(short_tcp_settings(), nullptr);
    ASSERT_NE(first, nullptr);
    TcpSettings settings = short_tcp_settings();
    settings.service = std::to_string(TCP_local_port(first));
    // Two retries 5 ms apart add only about 10 ms, and the first listener holds the port
    // throughout, so each attempt fails.
    settings.bind_retries = 2;
    settings.bind_retry_delay_ms = 5;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(TCP_listen(settings, status), nullptr);
    EXPECT_EQ(status[1], qel_network_error);
    // The failure is reported as one of listening, with the bind's own error number behind it.
    EXPECT_EQ(status[5], qel_net_connect_listen_err);
    EXPECT_EQ(status[7], EADDRINUSE);
    TCP_disconnect(first);
}

TEST(TcpPortTest, BindRetryTakesThePortOnceItIsFree) {
    RemotePort* first = TCP_listen(short_tcp_settings(), nullptr);
    ASSERT_NE(first, nullptr);
    TcpSettings settings = short_tcp_settings();
    settings.service = std::to_string(TCP_local_port(first));
    // 1000 retries of 5 ms allow about five seconds, far more than the 50 ms after which the other
    // thread frees the port. A listen that tried just once would fail here.
    settings.bind_retries = 1000;
    settings.bind_retry_delay_ms = 5;
    std::thread release([first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TCP_disconnect(first);
    });
    RemotePort* second = TCP_listen(settings, nullptr);
    // The join comes before the assertion, because an early return with the thread still joinable
    // would terminate the process.
    release.join();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::to_string(TCP_local_port(second)), settings.service);
    TCP_disconnect(second);
}

// A server connection and the client port at its other end, without a loop.
struct ConnectedPair {
    RemotePort* listener = nullptr;
    RemotePort* client = nullptr;
    RemotePort* server = nullptr;
    explicit ConnectedPair(TcpSettings settings = short_tcp_settings()) {
        listener = TCP_listen(settings, nullptr);
        // The connect completes as soon as the connection is in the listener's queue, so one
        // thread can make both ends, connecting first and accepting after. A failed accept leaves
        // `server` null, which the tests check.
        client = TCP_connect("127.0.0.1/" + std::to_string(TCP_local_port(listener)), nullptr, nullptr, settings);
        plat::wait_socket(listener->handle, false, 10000, nullptr);
        server = TCP_accept_connection(listener);
    }
    ~ConnectedPair() {
        // A client's event channel is its event reader's to free.
        if (RemotePort* event = client->async) {
            // The link is cleared first, so that disconnecting the client does not reach a port
            // already freed.
            client->async = nullptr;
            TCP_disconnect(event);
        }
        TCP_disconnect(client);
        // Also frees the server port, which was accepted from this listener; that is why it has no
        // disconnect of its own here.
        TCP_disconnect(listener);
    }
};

TEST(TcpPortTest, EventChannelTakesOnlyTheAskingPeer) {
    ConnectedPair pair;
    ASSERT_NE(pair.server, nullptr);
    WirePacket answer;
    RemotePort* event = TCP_event_request(pair.server, &answer);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(answer.response.data.length, 8);
    const uint8_t* data = answer.response.data.address;
    // The port number is in bytes 2 and 3, high byte first: 0x1F and 0x90 would give 0x1F90, or
    // 8080.
    const uint16_t number = static_cast<uint16_t>(data[2] << 8 | data[3]);
    EXPECT_EQ(number, TCP_local_port(event));
    // A second request on the same connection is refused.
    WirePacket again;
    EXPECT_EQ(TCP_event_request(pair.server, &again), nullptr);

    // Someone at another address connects first: closed, and the wait goes on.
    RawClient intruder(number, loopback("127.0.0.2"));
    ASSERT_TRUE(intruder.connected());
    // The server's TCP_event_connect blocks until the right peer arrives, so the client's side
    // needs its own thread. It waits for the intruder to be closed before connecting, which proves
    // that the server turned one peer away and kept waiting.
    std::thread client([&] {
        EXPECT_TRUE(intruder.wait_closed());
        WirePacket copy;
        CSTR_point(&copy.response.data, data, 8);
        EXPECT_NE(TCP_event_connect(pair.client, &copy, nullptr), nullptr);
        copy.response.data = {};
    });
    // The same function serves both ends: on the server's port it accepts the channel, on the
    // client's port it connects to it.
    RemotePort* channel = TCP_event_connect(pair.server, &answer, nullptr);
    client.join();
    ASSERT_EQ(channel, event);
    EXPECT_NE(event->flags & PORT_event_channel, 0);
    EXPECT_EQ(event->channel, -1);  // the listener is gone: once only
    EXPECT_EQ(TCP_port(event)->peer_address, loopback());

    // Events flow from the server to the client's channel.
    WirePacket notice;
    notice.operation = WIRE_RESPONSE;
    notice.response.object = 7;
    EXPECT_TRUE(TCP_send(event, &notice));
    WirePacket received;
    // The client's end of the channel hangs on its `async` port, apart from the main connection.
    ASSERT_NE(TCP_receive(pair.client->async, &received), nullptr);
    EXPECT_EQ(received.operation, WIRE_RESPONSE);
    EXPECT_EQ(received.response.object, 7);
    WIRE_free_packet(&received);
    answer.response.data = {};
}

TEST(TcpPortTest, EventChannelNobodyConnectsToFailsTheRequestNotTheConnection) {
    TcpSettings settings = short_tcp_settings();
    // This limit also bounds how long the server waits for the client to open the event channel.
    settings.connect_timeout_ms = 50;
    ConnectedPair pair(settings);
    ASSERT_NE(pair.server, nullptr);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    pair.server->status_vector = status;
    WirePacket answer;
    ASSERT_NE(TCP_event_request(pair.server, &answer), nullptr);
    EXPECT_EQ(TCP_event_connect(pair.server, &answer, nullptr), nullptr);
    EXPECT_EQ(status[5], qel_net_event_connect_err);
    EXPECT_EQ(status[7], ETIMEDOUT);
    EXPECT_EQ(pair.server->state, kPortOpen);
    // The event port stays attached to the connection, but its listening socket is closed, so a
    // late client finds nothing to connect to.
    EXPECT_EQ(pair.server->async->channel, -1);
    answer.response.data = {};
}

TEST(TcpPortTest, EventSendsToAClientThatStopsReadingGiveUpSoon) {
    TcpSettings settings = short_tcp_settings();
    // Set far apart on purpose: if event sends used the main limit, the send loop below would hang
    // for ten minutes instead of about 50 ms.
    settings.send_timeout_ms = 600000;  // the main connection's: never reached here
    settings.event_send_timeout_ms = 50;
    ConnectedPair pair(settings);
    ASSERT_NE(pair.server, nullptr);
    WirePacket answer;
    RemotePort* event = TCP_event_request(pair.server, &answer);
    ASSERT_NE(event, nullptr);
    std::thread client([&] { EXPECT_NE(TCP_event_connect(pair.client, &answer, nullptr), nullptr); });
    ASSERT_NE(TCP_event_connect(pair.server, &answer, nullptr), nullptr);
    client.join();
    answer.response.data = {};

    // The client never reads its event channel.
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    event->status_vector = status;
    // Large notices fill the socket buffers in few sends, while 60000 still fits the 16-bit length
    // of the data.
    std::vector<uint8_t> bulk(60000, 0x11);
    WirePacket notice;
    notice.operation = WIRE_RESPONSE;
    CSTR_point(&notice.response.data, bulk.data(), static_cast<uint16_t>(bulk.size()));
    int sent = 0;
    // Sends succeed while the system's buffers on both sides have room. Once they are full, a send
    // waits out its 50 ms and fails, which ends the loop.
    while (TCP_send(event, &notice)) {
        ++sent;
    }
    notice.response.data = {};
    // At least one notice went out, so the failure comes from the full channel and not from one
    // that never worked.
    EXPECT_GT(sent, 0);
    EXPECT_EQ(status[5], qel_net_write_err);
    EXPECT_EQ(status[7], ETIMEDOUT);
    EXPECT_EQ(pair.server->state, kPortOpen);  // the connection itself goes on
    // `status` is destroyed before `pair`, whose destructor still disconnects this port, so the
    // pointer must not outlast it.
    event->status_vector = nullptr;
}

TEST(TcpPortTest, LiveConnectionsAreFoundByIdAndPeerOnly) {
    ConnectedPair pair;
    ASSERT_NE(pair.server, nullptr);
    const uint32_t id = TCP_port(pair.server)->live_id;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(TCP_find_live_port(id, loopback()), pair.server);
    const struct {
        // In order: the right id from another address, an id not in the table, and id 0, which no
        // live connection has.
        uint32_t id;
        uint32_t peer;
    } misses[] = {{id, loopback("127.0.0.2")}, {id + 1000, loopback()}, {0, loopback()}};
    for (const auto& miss : misses) {
        EXPECT_EQ(TCP_find_live_port(miss.id, miss.peer), nullptr) << miss.id;
    }
    // Disconnecting takes the entry out of the table, so the same id and peer that matched above
    // find nothing afterwards.
    TCP_disconnect(pair.server);
    EXPECT_EQ(TCP_find_live_port(id, loopback()), nullptr);
}

}  // namespace
}  // namespace Kolvane
