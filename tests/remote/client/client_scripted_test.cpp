// The remote client against a scripted peer: a loopback listener in the
// test that answers the hand-shake and each packet as the test says, so
// that versions, codes and a peer that goes away can be chosen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config/host_process.h"
#include "qvapi.h"
#include "remote/client/client_connect.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/server_harness.h"

namespace Kolvane {
namespace {

// What the peer does with one packet: fill `reply` and answer true to send
// it, or answer false to close the connection.
using Script = std::function<bool(const WirePacket& received, WirePacket* reply)>;

// Serves a single connection on a thread of its own. The constructor already listens before it
// returns, so a client may connect at once. The script runs on the peer's thread, so whatever it
// captures must outlive the peer.
class ScriptedPeer {
public:
    // Listens on `port` (0: any free one).
    ScriptedPeer(int16_t version, Script script, uint16_t port = 0) : version_(version), script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // With port 0 the system picks the number at bind, so it is read back from the socket
        // rather than taken from the argument.
        port_ = ntohs(address.sin_port);
        // Started last, in the constructor's body: the socket is listening and all members, also
        // those declared after thread_, are initialised by then.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // Set before the shutdown, so that a thread woken from its wait for a client sees the flag
        // and does not go on to accept. The listener is closed only after the join, as the thread
        // uses it until then. An open connection is not cut: the join lasts until the client ends
        // it or a wait times out.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        finish();
        ::close(listener_);
    }
    // Waits until the peer's one connection ended.
    void finish() {
        // A test may call finish() itself and the destructor calls it again; the second call finds
        // nothing to join.
        if (thread_.joinable())
            thread_.join();
    }
    std::string name(const std::string& path = "/db.kvb") const {
        return "127.0.0.1/" + std::to_string(port_) + ":" + path;
    }
    // Operations received after the hand-shake, in order.
    std::vector<int32_t> operations() const {
        // The peer's thread appends under the same lock. The list is only sure to be complete
        // after finish().
        std::lock_guard guard(lock_);
        return operations_;
    }

private:
    // Takes one connection and answers packet by packet until the client disconnects, the script
    // answers false, or reading or sending fails. The waits are bounded, so a client that never
    // comes does not keep the thread for good.
    void serve() {
        pollfd poll_fd{listener_, POLLIN, 0};
        if (::poll(&poll_fd, 1, test::kClientWaitMs) <= 0 || stop_)
            return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        std::vector<uint8_t> input;
        for (;;) {
            WirePacket packet;
            if (!receive(fd, &input, &packet))
                break;
            WirePacket reply;
            bool answer = true;
            // The hand-shake is answered here with the chosen version, and neither the script nor
            // operations_ sees it.
            if (packet.operation == WIRE_CONNECT) {
                reply.operation = WIRE_ACCEPT;
                reply.accept.version = version_;
                reply.accept.architecture = kArchitectureSymmetric;
                reply.accept.type = 3;
            } else {
                {
                    std::lock_guard guard(lock_);
                    operations_.push_back(packet.operation);
                }
                // A disconnect is recorded but gets no reply and does not reach the script; it
                // ends the loop.
                answer = packet.operation != WIRE_DISCONNECT && script_(packet, &reply);
            }
            // Freed after the script has run, so a script may use the received packet only during
            // its call.
            WIRE_free_packet(&packet);
            if (!answer)
                break;
            const std::vector<uint8_t> bytes = test::encode_packet(&reply);
            // MSG_NOSIGNAL turns a client that has already closed into an error result; without it
            // the signal would end the test process.
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                break;
        }
        ::close(fd);
    }

    // Tries to decode a packet from the start of the gathered bytes and reads more whenever that
    // fails. If 30 bytes of a 40-byte packet arrive first, the first try fails, and the next one,
    // after the other 10, succeeds. A timeout, an error or the end of the stream gives false.
    bool receive(int fd, std::vector<uint8_t>* input, WirePacket* packet) {
        for (;;) {
            if (!input->empty()) {
                XdrStream stream;
                xdrmem_create(&stream, input->data(), static_cast<uint32_t>(input->size()), XDR_DECODE);
                if (xdr_protocol(&stream, packet)) {
                    // Removes just the bytes the decoder used. What follows may be the start of
                    // the next packet and stays for the next call.
                    input->erase(input->begin(), input->begin() + XDR_position(&stream));
                    return true;
                }
                // Releases what the incomplete decode may have set up, so the next try starts with
                // a clean packet.
                WIRE_free_packet(packet);
            }
            pollfd poll_fd{fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, test::kClientWaitMs) <= 0)
                return false;
            uint8_t chunk[8192];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            input->insert(input->end(), chunk, chunk + got);
        }
    }

    int16_t version_;
    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable because operations() is const and still has to lock.
    mutable std::mutex lock_;
    std::vector<int32_t> operations_;
};

// Builds the shortest status vector, one code and the end mark. Code 0 makes it a success, and
// object is then the number the peer gives to what was opened.
void respond(WirePacket* reply, QEL_STATUS code, int16_t object = 0) {
    reply->operation = WIRE_RESPONSE;
    reply->response.object = object;
    reply->response.status[0] = STATUS_ARG_CODE;
    reply->response.status[1] = code;
    reply->response.status[2] = STATUS_ARG_END;
}

// Takes the client's block bytes before each test and compares them after it, so a test that
// leaves an object behind fails even when its handle is gone.
class ClientScripted : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        // Failed connects are retried without a pause in these tests; the one about the delay sets
        // its own. The setting outlives a test, so TearDown puts 2000 back.
        REM_set_connect_retry_delay_ms(0);
        bytes_ = REMOTE_block_bytes();
    }
    void TearDown() override {
        REM_set_connect_retry_delay_ms(2000);
        // Every handle ended and every object of the client freed.
        EXPECT_EQ(REM_handle_count(), 0u);
        EXPECT_EQ(REMOTE_block_bytes(), bytes_);
    }
    int64_t bytes_ = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

// A code from a version 8 peer is translated, so 4 is seen as qel_bad_db_handle. From a version 10
// peer both codes pass unchanged, even the same 4.
TEST_F(ClientScripted, CodesFromServersBelowVersionTenAreRebuilt) {
    struct {
        int16_t version;
        QEL_STATUS sent;
        QEL_STATUS seen;
    } cases[] = {
        {8, 4, qel_bad_db_handle},
        {10, qel_bad_db_handle, qel_bad_db_handle},
        {10, 4, 4},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.version, [&c](const WirePacket&, WirePacket* reply) {
            respond(reply, c.sent);
            return true;
        });
        uint32_t handle = 0;
        const std::string name = peer.name();
        EXPECT_EQ(REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str()), c.seen)
            << c.version;
        EXPECT_EQ(status[1], c.seen);
        EXPECT_EQ(handle, 0u);
        // The failed attach closed its port: the peer saw the attach, then
        // the disconnect.
        peer.finish();
        EXPECT_EQ(peer.operations(), (std::vector<int32_t>{WIRE_ATTACH, WIRE_DISCONNECT}));
    }
}

// The client refuses the drop by itself: the peer's list holds no packet between the attach and
// the detach. The handle stays valid after the refusal, so the detach can still end it.
TEST_F(ClientScripted, DropAtVersionSevenSendsNothing) {
    ScriptedPeer peer(7, [](const WirePacket&, WirePacket* reply) {
        respond(reply, 0, 3);
        return true;
    });
    uint32_t handle = 0;
    const std::string name = peer.name();
    ASSERT_EQ(REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str()), 0) << status[1];
    // The returned code and status[1] differ here, so both are checked.
    EXPECT_EQ(REM_drop_database(status, &handle), qel_unavailable);
    EXPECT_EQ(status[1], qel_wish_list);
    EXPECT_EQ(REM_detach_database(status, &handle), 0);
    EXPECT_EQ(handle, 0u);
    peer.finish();
    EXPECT_EQ(peer.operations(), (std::vector<int32_t>{WIRE_ATTACH, WIRE_DETACH, WIRE_DISCONNECT}));
}

TEST_F(ClientScripted, PeerGoneAwayGivesNetworkErrorNeverAHang) {
    // The peer serves the attach, then closes at the next packet.
    ScriptedPeer peer(10, [](const WirePacket& received, WirePacket* reply) {
        // Any packet but the attach closes the connection, which makes the start of the
        // transaction the first call to notice.
        if (received.operation != WIRE_ATTACH)
            return false;
        respond(reply, 0, 1);
        return true;
    });
    uint32_t handle = 0;
    const std::string name = peer.name();
    ASSERT_EQ(REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str()), 0) << status[1];
    uint32_t transaction = 0;
    EXPECT_EQ(REM_start_transaction(status, &transaction, 1, &handle, 0, nullptr), qel_network_error);
    EXPECT_EQ(transaction, 0u);
    // Later calls fail at once.
    uint8_t buffer[8] = {};
    const uint8_t items[] = {1};
    // The database handle is still known after the break, so the call reports the network error
    // and not a bad handle.
    EXPECT_EQ(REM_database_info(status, handle, 1, items, sizeof buffer, buffer), qel_network_error);
    // The detach still ends everything and answers success.
    EXPECT_EQ(REM_detach_database(status, &handle), 0);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(handle, 0u);
}

// A free loopback port: bound once and let go.
uint16_t free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// The first try finds no listener at about 0 ms, the peer appears at 200 ms, and the second try
// comes after the 800 ms delay. The delay must stay well above the thread's sleep.
TEST_F(ClientScripted, AFailedConnectIsTriedOnceMoreAfterTheDelay) {
    const uint16_t port = free_port();
    const std::string name = "127.0.0.1/" + std::to_string(port) + ":/db.kvb";
    // Nobody listens at the first try; the peer is there for the second.
    REM_set_connect_retry_delay_ms(800);
    std::unique_ptr<ScriptedPeer> peer;
    std::thread late([&peer, port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer = std::make_unique<ScriptedPeer>(
            10,
            [](const WirePacket&, WirePacket* reply) {
                respond(reply, 0, 1);
                return true;
            },
            port);
    });
    uint32_t handle = 0;
    const QEL_STATUS code = REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str());
    // The other thread writes peer, so it may not be touched here before this join.
    late.join();
    EXPECT_EQ(code, 0) << status[1];
    EXPECT_EQ(REM_detach_database(status, &handle), 0);
    // Closes the listener, so the same name now leads to a port where nobody answers.
    peer.reset();
    // With no peer at either try the transport's error stands.
    EXPECT_EQ(REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str()), qel_network_error);
    // The general network error comes first in the vector; the more specific connect error is the
    // later code at index 5.
    EXPECT_EQ(status[5], qel_net_connect_err);
}

TEST_F(ClientScripted, RejectedOffersTryTheOlderTablesThenReportTheReject) {
    // Counted on the rejecter's thread and read on the test's.
    std::atomic<int> connects{0};
    // A listener that rejects every connect request on its connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread rejecter([&] {
        for (;;) {
            pollfd poll_fd{listener, POLLIN, 0};
            // The thread ends by itself once 300 ms pass without a connect, so the join needs no
            // stop flag. The two connect calls below must therefore follow each other closely.
            if (::poll(&poll_fd, 1, 300) <= 0)
                return;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            // Counted before the reject goes out, so the count is complete when the client's call
            // returns.
            ++connects;
            uint8_t chunk[4096];
            pollfd read_fd{fd, POLLIN, 0};
            // One read is enough: the request is not decoded, and whatever arrives is answered
            // with a reject.
            if (::poll(&read_fd, 1, test::kClientWaitMs) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
                WirePacket reject;
                reject.operation = WIRE_REJECT;
                const std::vector<uint8_t> bytes = test::encode_packet(&reject);
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    });
    const std::string node = "127.0.0.1/" + std::to_string(ntohs(address.sin_port));
    // Without user verification the three tables are tried; with it, one.
    EXPECT_EQ(REM_connect_tcp(node, false, nullptr, 0, status), nullptr);
    EXPECT_EQ(status[1], qel_connect_reject);
    const int without = connects.load();
    EXPECT_EQ(REM_connect_tcp(node, true, nullptr, 0, status), nullptr);
    EXPECT_EQ(status[1], qel_connect_reject);
    // The counter runs on over both calls: 3 after the first and 4 after the second leave 4 - 3 =
    // 1.
    const int with = connects.load() - without;
    rejecter.join();
    ::close(listener);
    // The process's own user decides verification too: an unknown user id
    // asks for it.
    int32_t user_id = 0;
    HOST_os_user(nullptr, &user_id, nullptr, nullptr, nullptr, nullptr);
    // With a user id of -1 the first call asks for verification as well and so makes only one
    // connect.
    EXPECT_EQ(without, user_id == -1 ? 1 : 3);
    EXPECT_EQ(with, 1);
}

}  // namespace
}  // namespace Kolvane
