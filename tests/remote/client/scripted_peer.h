// scripted_peer.h: a loopback listener in the test that answers the
// hand-shake and each packet as the test says, so that versions, codes,
// answers and a peer that goes away can be chosen.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "remote/wire/packet_codec.h"
#include "tests/remote/server/server_harness.h"

namespace Kolvane::test {

// What the peer does with one packet: fill `reply` and answer true to send
// it, or answer false to close the connection.
using Script = std::function<bool(const WirePacket& received, WirePacket* reply)>;

// Runs a one-connection server on a thread of its own, so that a test's client meets the answers
// the test chose. The constructor binds the listener and starts the thread, which accepts one
// client, answers its connect packet itself and passes later packets to the script until either
// side ends the connection. The test's thread and the serving thread share the list of operations,
// guarded by a mutex, and an atomic stop flag. Let the client disconnect before calling finish(),
// which otherwise blocks until the peer closes or its wait for input runs out.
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
        port_ = ntohs(address.sin_port);
        // Started last, because the thread uses the listener, and the mutex and list declared
        // after `thread_`, which are all built by the time the constructor's body runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // Set before the shutdown, so that a thread woken from its wait for a client sees the flag
        // and leaves without accepting. The descriptor is closed only after the join, while no
        // thread can still be polling it.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        finish();
        ::close(listener_);
    }
    // Waits until the peer's one connection ended.
    void finish() {
        // A test may call this itself; the destructor's later call then finds nothing to join.
        if (thread_.joinable())
            thread_.join();
    }
    std::string name(const std::string& path = "/db.kvb") const {
        return "127.0.0.1/" + std::to_string(port_) + ":" + path;
    }
    // Operations received after the hand-shake, in order.
    std::vector<int32_t> operations() const {
        std::lock_guard guard(lock_);
        return operations_;
    }

private:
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
                // A disconnect is recorded but never reaches the script. The script runs with the
                // lock released, so it may call operations() itself.
                answer = packet.operation != WIRE_DISCONNECT && script_(packet, &reply);
            }
            WIRE_free_packet(&packet);
            if (!answer)
                break;
            const std::vector<uint8_t> bytes = test::encode_packet(&reply);
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                break;
        }
        ::close(fd);
    }

    bool receive(int fd, std::vector<uint8_t>* input, WirePacket* packet) {
        for (;;) {
            if (!input->empty()) {
                XdrStream stream;
                xdrmem_create(&stream, input->data(), static_cast<uint32_t>(input->size()), XDR_DECODE);
                // Decoding restarts at the first unread byte each time. If 8 bytes of a 12-byte
                // packet are there, it fails, the partial packet is freed and more is read; with
                // 20 bytes, 12 are erased and 8 stay for the next call.
                if (xdr_protocol(&stream, packet)) {
                    input->erase(input->begin(), input->begin() + XDR_position(&stream));
                    return true;
                }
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
    mutable std::mutex lock_;
    std::vector<int32_t> operations_;
};

// Fills a response whose status vector holds just `code`; the script must still return true to
// have it sent.
inline void respond(WirePacket* reply, QEL_STATUS code, int16_t object = 0) {
    reply->operation = WIRE_RESPONSE;
    reply->response.object = object;
    reply->response.status[0] = STATUS_ARG_CODE;
    reply->response.status[1] = code;
    reply->response.status[2] = STATUS_ARG_END;
}

}  // namespace Kolvane::test
