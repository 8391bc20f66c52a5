// server_harness.h: the packet server in a child process of the test, on a
// port chosen free when it starts, and plain-socket clients that speak to
// it packet by packet.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"
#include "remote/wire/wire_packet.h"
#include "remote/wire/xdr.h"
#include "tests/remote/server/memory_port.h"
#include "tests/support/child_process.h"

namespace Kolvane::test {

// The variable that carries the child server's settings
// ("handshake=1500,packet=5000,dummy=1": milliseconds, seconds for dummy).
inline constexpr const char* kServerSettingsVariable = "KO_TEST_SERVER_SETTINGS";

// Longest a client waits for the server's next bytes before it gives up.
inline constexpr int kClientWaitMs = 30000;

// The echo the child server installs for WIRE_INFO_DATABASE: a response
// whose object is the request's and whose data are its items.
inline void make_echo(WirePacket* packet, int16_t sequence, const std::vector<uint8_t>& items) {
    packet->operation = WIRE_INFO_DATABASE;
    packet->info.object = sequence;
    packet->info.incarnation = 0;
    CSTR_point(&packet->info.items, items.data(), static_cast<uint16_t>(items.size()));
    packet->info.buffer_length = 100;
}

// The bytes of a packet; a packet carrying a data message takes it from
// the objects of `owner` (the client's own copy of them).
inline std::vector<uint8_t> encode_packet(WirePacket* packet, RemotePort* owner = nullptr) {
    std::vector<uint8_t> buffer(65536);
    XdrStream stream;
    xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XDR_ENCODE);
    stream.owner = owner;
    EXPECT_TRUE(xdr_protocol(&stream, packet));
    buffer.resize(XDR_position(&stream));
    return buffer;
}

// A connect packet's bytes with a table of offers and a user label.
inline std::vector<uint8_t> connect_bytes(const std::vector<ProtocolOffer>& offers,
                                          const std::string& user = "tester") {
    WirePacket packet;
    make_connect(&packet, offers);
    const std::vector<uint8_t> items = WIRE_make_user_identification(user, "testhost", 513, false);
    CSTR_point(&packet.connect.user_id, items.data(), static_cast<uint16_t>(items.size()));
    std::vector<uint8_t> bytes = encode_packet(&packet);
    CSTR_release(&packet.connect.user_id);
    return bytes;
}

inline std::vector<uint8_t> echo_bytes(int16_t sequence, const std::vector<uint8_t>& items = {1, 2, 3}) {
    WirePacket packet;
    make_echo(&packet, sequence, items);
    std::vector<uint8_t> bytes = encode_packet(&packet);
    CSTR_release(&packet.info.items);
    return bytes;
}

// One client connection over a plain socket.
class TestClient {
public:
    TestClient() = default;
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connect(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

    // The port whose objects hold the data messages packets carry (null:
    // none; a packet with a message then does not decode).
    void set_owner(RemotePort* owner) { owner_ = owner; }
    RemotePort* owner() const { return owner_; }

    bool send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0)
                return false;
            done += static_cast<size_t>(wrote);
        }
        return true;
    }

    // The next packet from the server (the caller frees it) -> false when the
    // connection ended or nothing whole came within kClientWaitMs.
    bool receive(WirePacket* packet) {
        for (;;) {
            if (!buffer_.empty()) {
                XdrStream stream;
                xdrmem_create(&stream, buffer_.data(), static_cast<uint32_t>(buffer_.size()), XDR_DECODE);
                stream.owner = owner_;
                if (xdr_protocol(&stream, packet)) {
                    buffer_.erase(buffer_.begin(), buffer_.begin() + XDR_position(&stream));
                    return true;
                }
                WIRE_free_packet(packet);
            }
            if (!read_more(kClientWaitMs))
                return false;
        }
    }

    // The operation of the next packet (0 when none came).
    int32_t receive_operation() {
        WirePacket packet;
        const int32_t operation = receive(&packet) ? packet.operation : 0;
        WIRE_free_packet(&packet);
        return operation;
    }

    // The next packet is a response to echo `sequence`.
    bool receive_echo(int16_t sequence) {
        WirePacket packet;
        const bool ok = receive(&packet) && packet.operation == WIRE_RESPONSE && packet.response.object == sequence;
        WIRE_free_packet(&packet);
        return ok;
    }

    // Connects, offers the first table and takes the accept -> its version.
    int shake(uint16_t port, const std::vector<ProtocolOffer>& offers = kFirstTable) {
        if (!connect(port) || !send(connect_bytes(offers)))
            return -1;
        WirePacket packet;
        const int version = receive(&packet) && packet.operation == WIRE_ACCEPT ? packet.accept.version : -1;
        WIRE_free_packet(&packet);
        return version;
    }

    // Whether the server closed the connection (within kClientWaitMs);
    // bytes that come first are dropped.
    bool closed_by_server() {
        for (;;) {
            pollfd poll_fd{fd_, POLLIN, 0};
            if (::poll(&poll_fd, 1, kClientWaitMs) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return true;
        }
    }

    // Whether the connection is still open and quiet at this moment.
    bool open_and_quiet() const {
        pollfd poll_fd{fd_, POLLIN, 0};
        return ::poll(&poll_fd, 1, 0) == 0;
    }

private:
    bool read_more(int timeout_ms) {
        pollfd poll_fd{fd_, POLLIN, 0};
        if (::poll(&poll_fd, 1, timeout_ms) <= 0)
            return false;
        uint8_t chunk[8192];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer_.insert(buffer_.end(), chunk, chunk + got);
        return true;
    }

    int fd_ = -1;
    RemotePort* owner_ = nullptr;
    std::vector<uint8_t> buffer_;
};

// The packet server in a child process: the child test
// PacketServerChild.DISABLED_Serve of this program, in a configuration root
// of its own.  Ended (asked, then killed) with the object.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& settings = "")
        : child_("PacketServerChild.DISABLED_Serve", {{kServerSettingsVariable, settings}}) {
        const std::string reply = child_.read_line();
        const long long number = ChildProcess::number(reply, "port");
        port_ = number > 0 ? static_cast<uint16_t>(number) : 0;
        root_ = child_.read_line();
        if (root_.rfind("root ", 0) == 0)
            root_ = root_.substr(5);
    }
    ~ServerProcess() {
        // A server that crashes, leaks or hangs while it stops fails the test.
        child_.send("quit");
        EXPECT_EQ(child_.read_line(), "bye");
        EXPECT_TRUE(child_.exited_cleanly());
    }

    uint16_t port() const { return port_; }

    // A figure the child answers: "connections" (the connections the
    // server holds), "workers" (its worker threads), "holding" (requests
    // waiting in the child's holding handler).
    long long ask(const std::string& verb) {
        child_.send(verb);
        return ChildProcess::number(child_.read_line(), verb);
    }
    long long connections() { return ask("connections"); }

    // Waits until the figure is `count` -> whether it was within kClientWaitMs.
    bool wait_for(const std::string& verb, long long count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (ask(verb) == count)
                return true;
            ::usleep(20000);
        }
        return false;
    }
    bool wait_connections(long long count) { return wait_for("connections", count); }

    // The child's server log.
    std::string log() const { return read_file(root_ + "/kolvane.log"); }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string root_;
};

}  // namespace Kolvane::test
