// The packet server over TCP, in a child process: the hand-shake on the
// wire, dummy packets by version, many connections at once, the order of
// each connection's answers, and connections that stall, never shake hands,
// send nonsense or die.
#include "remote/server/packet_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "remote/server/packet_dispatch.h"
#include "tests/remote/server/server_harness.h"

namespace Kolvane {
namespace {

using test::ServerProcess;
using test::TestClient;

// ---- the child: the server itself ----

// Answers an echo; odd sequences take a little longer, so answers of one
// connection served by two workers at once would come out of order.
PacketOutcome serve_echo(RemotePort* port, WirePacket* received, WirePacket* send) {
    const int16_t sequence = received->info.object;
    if (sequence % 2)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    send->operation = WIRE_RESPONSE;
    send->response.object = sequence;
    CSTR_point(&send->response.data, received->info.items.address, received->info.items.length);
    send->response.status[0] = STATUS_ARG_CODE;
    send->response.status[1] = 0;
    send->response.status[2] = STATUS_ARG_END;
    port->operations.send(port, send);
    return PacketOutcome::keep;
}

// A connection's request that waits for another connection's (as a lock
// held by one transaction waits for another's commit), and the request that
// lets every waiting one go on.
std::mutex hold_lock;
std::condition_variable hold_released;
bool released = false;
std::atomic<int> holding{0};

PacketOutcome serve_hold(RemotePort* port, WirePacket* received, WirePacket* send) {
    {
        std::unique_lock<std::mutex> guard(hold_lock);
        ++holding;
        hold_released.wait(guard, [] { return released; });
        --holding;
    }
    SRVR_send_response(port, send, received->info.object, nullptr);
    return PacketOutcome::keep;
}

PacketOutcome serve_release(RemotePort* port, WirePacket* received, WirePacket* send) {
    {
        std::lock_guard<std::mutex> guard(hold_lock);
        released = true;
    }
    hold_released.notify_all();
    SRVR_send_response(port, send, received->info.object, nullptr);
    return PacketOutcome::keep;
}

// The settings of the child's server from kServerSettingsVariable.
PacketServerSettings child_settings() {
    PacketServerSettings settings = SRVR_read_settings();
    settings.tcp.service = "0";  // any free port
    settings.tcp.bind_address = "127.0.0.1";
    settings.tcp.bind_retries = 0;
    settings.idle_worker_ms = 500;
    const char* text = std::getenv(test::kServerSettingsVariable);
    std::stringstream items(text ? text : "");
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = item.substr(0, equals);
        const int value = std::atoi(item.c_str() + equals + 1);
        if (name == "handshake")
            settings.tcp.handshake_timeout_ms = value;
        else if (name == "packet")
            settings.tcp.packet_timeout_ms = value;
        else if (name == "dummy")
            settings.dummy_interval = value;
        else if (name == "workers")
            settings.max_workers = static_cast<uint32_t>(value);
    }
    return settings;
}

TEST(PacketServerChild, DISABLED_Serve) {
    if (!test::child_open_pipes())
        GTEST_SKIP() << "run by the packet server tests only";
    SRVR_set_handler(WIRE_INFO_DATABASE, serve_echo);
    SRVR_set_handler(WIRE_INFO_REQUEST, serve_hold);
    SRVR_set_handler(WIRE_INFO_TRANSACTION, serve_release);
    PacketServer server(child_settings());
    QEL_STATUS status[20] = {};
    ASSERT_TRUE(server.listen(status));
    test::child_reply("port " + std::to_string(server.port_number()));
    test::child_reply(std::string("root ") + std::getenv("KOLVANE"));
    std::thread runner([&server] { server.run(); });
    std::string line;
    while (test::child_read_command(line)) {
        if (line == "connections")
            test::child_reply("connections " + std::to_string(server.connections()));
        else if (line == "workers")
            test::child_reply("workers " + std::to_string(server.workers()));
        else if (line == "peak")
            test::child_reply("peak " + std::to_string(server.peak_workers()));
        else if (line == "holding")
            test::child_reply("holding " + std::to_string(holding.load()));
        else if (line == "quit")
            break;
    }
    server.stop();
    runner.join();
    test::child_reply("bye");
}

// ---- the tests ----

TEST(PacketServer, HandshakeOnTheWire) {
    ServerProcess server;
    ASSERT_NE(server.port(), 0);
    struct {
        std::vector<ProtocolOffer> offers;
        int version;
    } cases[] = {
        {test::kFirstTable, 10},
        {test::kSecondTable, 7},
        {test::kThirdTable, 4},
    };
    for (const auto& c : cases) {
        TestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(test::connect_bytes(c.offers)));
        WirePacket accept;
        ASSERT_TRUE(client.receive(&accept));
        EXPECT_EQ(accept.operation, WIRE_ACCEPT);
        EXPECT_EQ(accept.accept.version, c.version);
        EXPECT_EQ(accept.accept.architecture, kArchitectureSymmetric);
        EXPECT_EQ(accept.accept.type, 3);
        WIRE_free_packet(&accept);
        ASSERT_TRUE(client.send(test::echo_bytes(7)));
        EXPECT_TRUE(client.receive_echo(7));
    }
}

TEST(PacketServer, RejectingServerSeesEachOfTheClientsThreeConnects) {
    ServerProcess server;
    // A client of an architecture this server does not speak tries its
    // three tables, each on a new connection, as a client does after a reject.
    for (std::vector<ProtocolOffer> table : {test::kFirstTable, test::kSecondTable, test::kThirdTable}) {
        for (ProtocolOffer& offer : table)
            offer.architecture = 5;
        TestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(test::connect_bytes(table, "three_tries")));
        EXPECT_EQ(client.receive_operation(), WIRE_REJECT);
        EXPECT_TRUE(client.closed_by_server());
    }
    ASSERT_TRUE(server.wait_connections(0));
    const std::string log = server.log();
    size_t count = 0;
    for (size_t at = log.find("connection rejected for three_tries"); at != std::string::npos;
         at = log.find("connection rejected for three_tries", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
}

TEST(PacketServer, PacketsBeforeTheConnectOrASecondConnectEndTheConnection) {
    ServerProcess server;
    {
        TestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(test::echo_bytes(1)));
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        TestClient client;
        ASSERT_EQ(client.shake(server.port()), 10);
        ASSERT_TRUE(client.send(test::connect_bytes(test::kFirstTable)));
        EXPECT_TRUE(client.closed_by_server());
    }
    TestClient healthy;
    ASSERT_EQ(healthy.shake(server.port()), 10);
    ASSERT_TRUE(healthy.send(test::echo_bytes(2)));
    EXPECT_TRUE(healthy.receive_echo(2));
}

TEST(PacketServer, DummiesAtVersionTenAndNoneAtSeven) {
    ServerProcess server("dummy=1");
    TestClient ten, seven;
    ASSERT_EQ(ten.shake(server.port()), 10);
    ASSERT_EQ(seven.shake(server.port(), test::kSecondTable), 7);
    // The silent client at version 10 is kept alive with dummies.
    EXPECT_EQ(ten.receive_operation(), WIRE_DUMMY);
    EXPECT_EQ(ten.receive_operation(), WIRE_DUMMY);
    // Two intervals and more have passed for the one at 7 too: the first
    // packet it gets is the answer to its request, no dummy before it.
    ASSERT_TRUE(seven.send(test::echo_bytes(3)));
    EXPECT_TRUE(seven.receive_echo(3));
}

TEST(PacketServer, PacketsThatArriveInOneReadAreAnsweredInOrder) {
    ServerProcess server;
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    std::vector<uint8_t> bytes = test::connect_bytes(test::kFirstTable);
    for (int16_t sequence = 1; sequence <= 2; ++sequence) {
        const std::vector<uint8_t> echo = test::echo_bytes(sequence);
        bytes.insert(bytes.end(), echo.begin(), echo.end());
    }
    ASSERT_TRUE(client.send(bytes));
    EXPECT_EQ(client.receive_operation(), WIRE_ACCEPT);
    EXPECT_TRUE(client.receive_echo(1));
    EXPECT_TRUE(client.receive_echo(2));
}

TEST(PacketServer, ManyConnectionsAtOnce) {
    constexpr int kConnections = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2 * kConnections + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kConnections + 100);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 2 * kConnections + 100)
        GTEST_SKIP() << "the descriptor limit is below what the test needs";
    ServerProcess server;  // inherits the raised limit
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(server.port())) << i;
        ASSERT_TRUE(clients.back()->send(test::connect_bytes(test::kFirstTable))) << i;
    }
    for (int i = 0; i < kConnections; ++i)
        ASSERT_EQ(clients[i]->receive_operation(), WIRE_ACCEPT) << i;
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(clients[i]->send(test::echo_bytes(static_cast<int16_t>(i)))) << i;
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(clients[i]->receive_echo(static_cast<int16_t>(i))) << i;
    EXPECT_EQ(server.connections(), kConnections);
    clients.clear();
    EXPECT_TRUE(server.wait_connections(0));
}

constexpr int kClientsAtOnce = 64;

// 64 clients at once, each sending its packets in one go: every client gets
// its answers in its own order, with workers made on demand or with a pool
// of four, and the workers retire to one once the clients are gone.
void run_concurrent_clients(const std::string& settings, long long most_workers) {
    constexpr int kClients = kClientsAtOnce;
    constexpr int16_t kPackets = 60;
    ServerProcess server(settings);
    std::atomic<int> in_order{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            TestClient client;
            if (client.shake(server.port()) != 10)
                return;
            // All packets at once, then the answers: each must be the next.
            std::vector<uint8_t> bytes;
            for (int16_t sequence = 1; sequence <= kPackets; ++sequence) {
                const std::vector<uint8_t> echo =
                    test::echo_bytes(sequence, {static_cast<uint8_t>(c), static_cast<uint8_t>(sequence)});
                bytes.insert(bytes.end(), echo.begin(), echo.end());
            }
            if (!client.send(bytes))
                return;
            for (int16_t sequence = 1; sequence <= kPackets; ++sequence) {
                WirePacket answer;
                const bool ok = client.receive(&answer) && answer.operation == WIRE_RESPONSE &&
                                answer.response.object == sequence && answer.response.data.length == 2 &&
                                answer.response.data.address[0] == c;
                WIRE_free_packet(&answer);
                if (!ok)
                    return;
            }
            ++in_order;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(in_order.load(), kClients) << settings;
    EXPECT_TRUE(server.wait_for("workers", 1)) << settings;
    EXPECT_LE(server.ask("peak"), most_workers) << settings;
}

TEST(PacketServer, ConcurrentClientsAreEachAnsweredInTheirOwnOrder) {
    run_concurrent_clients("", kClientsAtOnce);
    run_concurrent_clients("workers=4", 4);
}

TEST(PacketServer, RequestsWaitingForAnotherConnectionNeverStarveIt) {
    // Eight connections each hold a worker in a request that waits for the
    // ninth connection's request; that one still gets a worker of its own.
    ServerProcess server;
    std::vector<std::unique_ptr<TestClient>> waiting;
    WirePacket packet;
    const std::vector<uint8_t> items = {1};
    for (int16_t i = 1; i <= 8; ++i) {
        waiting.push_back(std::make_unique<TestClient>());
        ASSERT_EQ(waiting.back()->shake(server.port()), 10);
        test::make_echo(&packet, i, items);
        packet.operation = WIRE_INFO_REQUEST;
        ASSERT_TRUE(waiting.back()->send(test::encode_packet(&packet)));
    }
    ASSERT_TRUE(server.wait_for("holding", 8));
    TestClient releasing;
    ASSERT_EQ(releasing.shake(server.port()), 10);
    test::make_echo(&packet, 100, items);
    packet.operation = WIRE_INFO_TRANSACTION;
    ASSERT_TRUE(releasing.send(test::encode_packet(&packet)));
    EXPECT_TRUE(releasing.receive_echo(100));
    for (int16_t i = 1; i <= 8; ++i)
        EXPECT_TRUE(waiting[i - 1]->receive_echo(i)) << i;
    packet.info.items = {};
}

TEST(PacketServer, HalfAPacketDelaysNobodyElseAndEndsAfterTheTimeOut) {
    ServerProcess server("packet=4000");
    TestClient stalled;
    ASSERT_EQ(stalled.shake(server.port()), 10);
    const std::vector<uint8_t> echo = test::echo_bytes(1);
    ASSERT_TRUE(stalled.send(std::vector<uint8_t>(echo.begin(), echo.begin() + echo.size() / 2)));
    // Others go on with their round trips while it hangs.
    for (int c = 0; c < 8; ++c) {
        TestClient other;
        ASSERT_EQ(other.shake(server.port()), 10);
        for (int16_t sequence = 1; sequence <= 20; ++sequence) {
            ASSERT_TRUE(other.send(test::echo_bytes(sequence)));
            ASSERT_TRUE(other.receive_echo(sequence));
        }
    }
    EXPECT_TRUE(stalled.open_and_quiet()) << "the others were served before its time-out";
    EXPECT_TRUE(stalled.closed_by_server());
    EXPECT_TRUE(server.wait_connections(0));
}

TEST(PacketServer, ConnectionsThatNeverShakeHandsAreClosed) {
    ServerProcess server("handshake=1000");
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(silent.back()->connect(server.port())) << i;
    }
    TestClient healthy;
    ASSERT_EQ(healthy.shake(server.port()), 10);
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(silent[i]->closed_by_server()) << i;
    ASSERT_TRUE(healthy.send(test::echo_bytes(5)));
    EXPECT_TRUE(healthy.receive_echo(5));
    EXPECT_TRUE(server.wait_connections(1));
}

TEST(PacketServer, AClientKilledMidPacketFreesItsConnection) {
    ServerProcess server;
    const std::vector<uint8_t> connect = test::connect_bytes(test::kFirstTable);
    const std::vector<uint8_t> echo = test::echo_bytes(1);
    const std::vector<uint8_t> half(echo.begin(), echo.begin() + 6);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork: a socket, its bytes, a pause.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        (void)!::write(fd, connect.data(), connect.size());
        uint8_t accept[16];
        (void)!::read(fd, accept, sizeof accept);
        (void)!::write(fd, half.data(), half.size());
        (void)!::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char signal_byte = 0;
    EXPECT_EQ(::read(ready[0], &signal_byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(server.wait_connections(1));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(server.wait_connections(0));
    TestClient healthy;
    ASSERT_EQ(healthy.shake(server.port()), 10);
}

TEST(PacketServer, ABadPacketEndsOnlyItsOwnConnection) {
    ServerProcess server;
    TestClient other;
    ASSERT_EQ(other.shake(server.port()), 10);
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"code without a form", {0, 0, 0, 5, 0, 0, 0, 0}},
        {"code no handler serves", {0, 0, 0, 27, 0, 0, 0, 1}},
        {"connect with 11 offers", {0, 0, 0, 1, 0, 0, 0, 19, 0, 0, 0, 2, 0, 0, 0, 29, 0, 0, 0, 0, 0, 0, 0, 11}},
        {"response from a client", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TestClient bad;
        ASSERT_EQ(bad.shake(server.port()), 10) << c.name;
        ASSERT_TRUE(bad.send(c.bytes)) << c.name;
        EXPECT_TRUE(bad.closed_by_server()) << c.name;
        ASSERT_TRUE(other.send(test::echo_bytes(9))) << c.name;
        EXPECT_TRUE(other.receive_echo(9)) << c.name;
    }
    EXPECT_NE(server.log().find("don't understand packet type 27"), std::string::npos);
}

TEST(PacketServer, AListenerThatCannotListenEndsWithItsExitCode) {
    ServerProcess holder;  // holds a port
    PacketServerSettings settings = SRVR_read_settings();
    settings.tcp.service = std::to_string(holder.port());
    settings.tcp.bind_address = "127.0.0.1";
    settings.tcp.bind_retries = 0;
    PacketServer server(settings);
    QEL_STATUS status[20] = {};
    EXPECT_FALSE(server.listen(status));
    EXPECT_NE(status[1], 0);
    EXPECT_EQ(SRVR_exit_code(server.run()), 1);
}

}  // namespace
}  // namespace Kolvane
