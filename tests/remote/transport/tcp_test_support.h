// tcp_test_support.h: a small server over the TCP loop for the transport's
// tests: a few workers that answer every packet with a response naming the
// packet's object, clients made with the transport's own connect, and raw
// sockets for peers that misbehave.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "remote/transport/tcp_io.h"
#include "remote/transport/tcp_loop.h"
#include "remote/transport/tcp_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane::test {

// Settings with every wait short enough for a test and no bind retries.
inline TcpSettings short_tcp_settings() {
    TcpSettings settings;
    settings.service = "0";
    settings.service_port = 0;
    settings.bind_address = "127.0.0.1";
    settings.bind_retries = 0;
    settings.bind_retry_delay_ms = 10;
    settings.connect_timeout_ms = 10000;
    settings.handshake_timeout_ms = 10000;
    settings.packet_timeout_ms = 10000;
    settings.send_timeout_ms = 10000;
    settings.event_send_timeout_ms = 500;
    return settings;
}

// A packet naming one object: the echo server answers it with a response
// carrying the same object id.
inline void object_packet(WirePacket* packet, int32_t operation, int16_t object) {
    packet->operation = operation;
    packet->object.object = object;
}

// The echo server: a listening port on a free port of 127.0.0.1, its loop
// on a thread of its own and `workers` threads taking the ports the loop
// says are readable.  The first packet of a connection moves it to
// `version` (as a hand-shake would) with `dummy_interval`.
class EchoServer {
public:
    explicit EchoServer(TcpSettings settings = short_tcp_settings(), int workers = 4, uint16_t version = 10,
                        int32_t dummy_interval = 0)
        : version_(version), dummy_interval_(dummy_interval) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        listener_ = TCP_listen(settings, status);
        if (listener_ == nullptr) {
            ADD_FAILURE() << "listen failed";
            return;
        }
        TcpLoopCallbacks callbacks;
        callbacks.accepted = [this](RemotePort* port) {
            ++accepted_;
            std::lock_guard guard(lock_);
            recorded_.erase(port);  // a new port where a freed one was
        };
        callbacks.readable = [this](RemotePort* port) { queue(port); };
        callbacks.ended = [this](RemotePort* port, TcpEnd why) { ended(port, why); };
        loop_ = std::make_unique<TcpLoop>(listener_, std::move(callbacks));
        loop_thread_ = std::thread([this] { loop_end_ = loop_->run(); });
        for (int count = 0; count < workers; ++count) {
            workers_.emplace_back([this] { work(); });
        }
    }

    ~EchoServer() { stop(); }

    void stop() {
        if (loop_ == nullptr) {
            return;
        }
        loop_->stop();
        if (loop_thread_.joinable()) {
            loop_thread_.join();
        }
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        loop_.reset();
        TCP_disconnect(listener_);
        listener_ = nullptr;
    }

    // Waits for the loop to end by itself -> how it ended.
    TcpLoopEnd join_loop() {
        loop_thread_.join();
        return loop_end_;
    }

    uint16_t port_number() const { return TCP_local_port(listener_); }
    std::string name() const { return "127.0.0.1/" + std::to_string(port_number()); }
    TcpLoop& loop() { return *loop_; }
    RemotePort* listener() { return listener_; }
    TcpLoopEnd loop_end() const { return loop_end_; }
    int accepted() const { return accepted_.load(); }

    // Blocks until `count` connections have ended; -> the reasons, in order.
    std::vector<TcpEnd> wait_for_ends(size_t count) {
        std::unique_lock guard(lock_);
        ends_changed_.wait(guard, [&] { return ends_.size() >= count; });
        return ends_;
    }
    size_t ends_so_far() {
        std::lock_guard guard(lock_);
        return ends_.size();
    }
    int readable_calls() const { return readable_calls_.load(); }

    // What a worker does with a packet instead of answering it (null: answer).
    std::function<void(RemotePort*, WirePacket*)> on_packet;

private:
    void queue(RemotePort* port) {
        ++readable_calls_;
        {
            std::lock_guard guard(lock_);
            pending_.push_back(port);
            claimed_.insert(port);
        }
        ready_.notify_one();
    }

    void ended(RemotePort* port, TcpEnd why) {
        std::lock_guard guard(lock_);
        if (claimed_.count(port) == 0) {  // else its worker sees the end
            record_end(port, why);
            TCP_disconnect(port);
        }
    }

    // Once per port: the loop may tell of an end its worker saw as well.
    void record_end(RemotePort* port, TcpEnd why) {
        if (recorded_.insert(port).second) {
            ends_.push_back(why);
            ends_changed_.notify_all();
        }
    }

    void answer(RemotePort* port, WirePacket* packet) {
        if (port->protocol_version == 0) {
            port->protocol_version = version_;
            port->dummy_interval = dummy_interval_;
        }
        if (on_packet) {
            on_packet(port, packet);
            return;
        }
        WirePacket reply;
        reply.operation = WIRE_RESPONSE;
        reply.response.object = packet->object.object;
        TCP_send(port, &reply);
    }

    // Serves one claimed port until it has no more input; false when the
    // port went.
    bool serve(RemotePort* port) {
        for (;;) {
            WirePacket packet;
            if (TCP_receive(port, &packet) == nullptr) {
                std::lock_guard guard(lock_);
                record_end(port, TCP_end_reason(port));
                claimed_.erase(port);
                TCP_disconnect(port);
                return false;
            }
            answer(port, &packet);
            WIRE_free_packet(&packet);
            std::lock_guard guard(lock_);
            if (!TCP_rearm(port)) {
                claimed_.erase(port);
                return true;
            }
        }
    }

    void work() {
        for (;;) {
            RemotePort* port = nullptr;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
                if (pending_.empty()) {
                    return;
                }
                port = pending_.front();
                pending_.pop_front();
            }
            serve(port);
        }
    }

    uint16_t version_;
    int32_t dummy_interval_;
    RemotePort* listener_ = nullptr;
    std::unique_ptr<TcpLoop> loop_;
    std::thread loop_thread_;
    TcpLoopEnd loop_end_ = TcpLoopEnd::stopped;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable ends_changed_;
    std::deque<RemotePort*> pending_;
    std::set<RemotePort*> claimed_;
    std::set<RemotePort*> recorded_;
    std::vector<TcpEnd> ends_;
    bool stopping_ = false;
    std::atomic<int> accepted_{0};
    std::atomic<int> readable_calls_{0};
};

// A client port of the transport, connected to the server with no packet
// sent; it waits for answers at most `timeout_s` seconds (version 0).
inline RemotePort* echo_client(const EchoServer& server, int timeout_s = 10) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    RemotePort* port = TCP_connect(server.name(), nullptr, status, short_tcp_settings());
    if (port != nullptr) {
        port->status_vector = nullptr;
        port->connect_timeout = timeout_s;
    }
    return port;
}

// One round trip: the object id comes back.
inline int16_t round_trip(RemotePort* client, int16_t object) {
    WirePacket packet;
    object_packet(&packet, WIRE_COMMIT, object);
    if (!TCP_send(client, &packet)) {
        return -1;
    }
    WirePacket reply;
    if (TCP_receive(client, &reply) == nullptr || reply.operation != WIRE_RESPONSE) {
        return -1;
    }
    const int16_t answer = reply.response.object;
    WIRE_free_packet(&reply);
    return answer;
}

// A plain socket connected to the server, for peers that send what they like.
class RawClient {
public:
    explicit RawClient(uint16_t port, uint32_t from = 0) {
        socket_ = plat::open_stream_socket(nullptr);
        if (from != 0) {
            plat::bind_socket(socket_, {from, 0}, nullptr);
        }
        uint32_t loopback = 0;
        plat::parse_dotted_address("127.0.0.1", &loopback);
        connected_ = plat::connect_socket(socket_, {loopback, port}, 10000, nullptr);
    }
    ~RawClient() { plat::close_socket(socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t count = 0;
            const plat::IoResult result =
                plat::write_some(socket_, bytes.data() + at, bytes.size() - at, &count, nullptr);
            if (result == plat::IoResult::done) {
                at += count;
            } else if (result != plat::IoResult::would_block ||
                       plat::wait_socket(socket_, true, 10000, nullptr) != plat::WaitResult::ready) {
                return false;
            }
        }
        return true;
    }
    // Waits up to timeout_ms for the server's next bytes or its close: the
    // bytes read, empty when it closed; `closed` says which.
    std::vector<uint8_t> read(int timeout_ms, bool* closed) {
        *closed = false;
        if (plat::wait_socket(socket_, false, timeout_ms, nullptr) != plat::WaitResult::ready) {
            return {};
        }
        std::vector<uint8_t> bytes(4096);
        size_t count = 0;
        const plat::IoResult result = plat::read_some(socket_, bytes.data(), bytes.size(), &count, nullptr);
        if (result != plat::IoResult::done) {
            *closed = result != plat::IoResult::would_block;
            return {};
        }
        bytes.resize(count);
        return bytes;
    }
    // Blocks until the server closes the connection (reading past anything it sends).
    bool wait_closed(int timeout_ms = 30000) {
        for (;;) {
            bool closed = false;
            const std::vector<uint8_t> bytes = read(timeout_ms, &closed);
            if (closed) {
                return true;
            }
            if (bytes.empty()) {
                return false;
            }
        }
    }
    void close() {
        plat::close_socket(socket_);
        socket_ = plat::kNoSocket;
    }
    plat::Socket socket() const { return socket_; }

private:
    plat::Socket socket_ = plat::kNoSocket;
    bool connected_ = false;
};

// Raises the descriptor limit of the test process to at least `wanted`
// (as far as the hard limit lets) -> whether it is there now.
inline bool raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

}  // namespace Kolvane::test
