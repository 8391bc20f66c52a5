// packet_server.cpp: the worker pool behind the transport's loop.
#include "remote/server/packet_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/config/config.h"
#include "remote/server/connection_teardown.h"
#include "remote/server/packet_dispatch.h"
#include "remote/server/pipe_service.h"
#include "remote/transport/tcp_io.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// What the server knows of one connection.  A port is in `ready` only while
// `queued`; `held` while a worker serves it; `pending` when the loop found
// input while it was held (the worker queues it again when it lets go);
// `ended` when the transport ended it (the worker that holds it, or the
// next one to take it from the queue, tears it down: the teardown calls
// the engine and must not run on the loop's thread).
struct PortEntry {
    bool queued = false;
    bool held = false;
    bool pending = false;
    bool ended = false;
};

// How a worker's turn on a port ended.
enum class Turn {
    drained,  // no bytes wait; the loop calls readable for the next ones
    more,     // bytes wait (or the turn ran out): the port goes back in the queue
    ended,    // the connection is over
};

}  // namespace

struct PacketServer::State {
    PacketServerSettings settings;
    RemotePort* listener = nullptr;
    std::unique_ptr<TcpLoop> loop;
    std::unique_ptr<PipeService> pipes;

    mutable std::mutex lock;
    std::condition_variable work;      // a port is ready, or the server stops
    std::condition_variable released;  // a worker let a port go, or a stop was asked for
    std::deque<RemotePort*> ready;
    std::unordered_map<RemotePort*, PortEntry> ports;
    std::list<std::thread> threads;
    std::vector<std::list<std::thread>::iterator> finished;  // workers that retired, to join
    uint32_t workers = 0;
    uint32_t peak_workers = 0;
    uint32_t idle = 0;
    uint32_t tearing_down = 0;  // connections whose teardown runs now
    bool stopping = false;
    bool stop_requested = false;

    // ---- under `lock` ----
    void queue_port(RemotePort* port, PortEntry& entry);
    void start_worker();
    void join_finished(std::unique_lock<std::mutex>& guard);
    void disconnect(RemotePort* port, std::unique_lock<std::mutex>& guard);

    // ---- the loop's callbacks ----
    void accepted(RemotePort* port);
    void readable(RemotePort* port);
    void ended(RemotePort* port);

    // ---- workers ----
    void worker(std::list<std::thread>::iterator self);
    Turn serve_turn(RemotePort* port, WirePacket* received, WirePacket* send);
    void finish_turn(RemotePort* port, Turn turn, std::unique_lock<std::mutex>& guard);
};

void PacketServer::State::queue_port(RemotePort* port, PortEntry& entry) {
    entry.queued = true;
    ready.push_back(port);
    if (ready.size() > idle && workers < settings.max_workers)
        start_worker();
    work.notify_one();
}

void PacketServer::State::start_worker() {
    try {
        threads.emplace_back();
        auto self = std::prev(threads.end());
        *self = std::thread([this, self] { worker(self); });
        ++workers;
        peak_workers = std::max(peak_workers, workers);
    } catch (const std::exception& error) {
        threads.pop_back();
        vtd__write_log("SRVR_multi_thread: cannot start a worker thread: %s", error.what());
    }
}

void PacketServer::State::join_finished(std::unique_lock<std::mutex>& guard) {
    std::vector<std::thread> done;
    for (auto it : finished) {
        done.push_back(std::move(*it));
        threads.erase(it);
    }
    finished.clear();
    guard.unlock();
    for (std::thread& thread : done)
        thread.join();
    guard.lock();
}

// The port leaves the server: what its connection held is given back and
// the transport frees it on the loop's next pass.
void PacketServer::State::disconnect(RemotePort* port, std::unique_lock<std::mutex>& guard) {
    ports.erase(port);
    ++tearing_down;  // still counted as held until its attachment is given back
    guard.unlock();
    const bool own_disconnect = port->operations.disconnect != nullptr;
    SRVR_disconnect_port(port, nullptr, nullptr);
    if (!own_disconnect)
        TCP_disconnect(port);
    if (loop)
        loop->wake();
    guard.lock();
    --tearing_down;
    released.notify_all();
}

void PacketServer::State::accepted(RemotePort* port) {
    if (settings.dummy_interval >= 0) {
        port->dummy_interval = settings.dummy_interval;
        port->dummy_timeout = settings.dummy_interval;
    }
    std::unique_lock<std::mutex> guard(lock);
    ports.emplace(port, PortEntry{});
}

void PacketServer::State::readable(RemotePort* port) {
    std::unique_lock<std::mutex> guard(lock);
    auto it = ports.find(port);
    if (it == ports.end())
        return;  // disconnected already
    PortEntry& entry = it->second;
    if (entry.ended || entry.queued)
        return;
    if (entry.held) {
        entry.pending = true;
        return;
    }
    queue_port(port, entry);
    if (!finished.empty())
        join_finished(guard);
}

void PacketServer::State::ended(RemotePort* port) {
    std::unique_lock<std::mutex> guard(lock);
    auto it = ports.find(port);
    if (it == ports.end())
        return;  // already disconnected by its worker
    PortEntry& entry = it->second;
    entry.ended = true;
    if (entry.held) {
        // While the server stops, every port is freed with the listening
        // port once run returns: the worker must be out of it first.  The
        // port's socket is shut down, so the worker's reads and writes
        // return soon.
        if (stopping || stop_requested)
            released.wait(guard, [&] { return ports.find(port) == ports.end(); });
        return;
    }
    // A worker tears it down (queued already: it finds it ended).
    if (!entry.queued)
        queue_port(port, entry);
}

Turn PacketServer::State::serve_turn(RemotePort* port, WirePacket* received, WirePacket* send) {
    for (uint32_t served = 0; served < settings.packets_per_turn; ++served) {
        RemotePort* from = port->operations.receive(port, received);
        if (!from)
            return Turn::ended;
        const PacketOutcome outcome = SRVR_process_packet(port, received, send);
        REMOTE_free_packet(port, received);
        REMOTE_free_packet(port, send);
        // A port the transport ended (a send that made no progress, the
        // peer gone) serves none of the packets still in its input.
        if (outcome == PacketOutcome::ended || TCP_end_reason(port) != TcpEnd::none)
            return Turn::ended;
        if (!TCP_has_input(port))
            return TCP_rearm(port) ? Turn::more : Turn::drained;
    }
    return Turn::more;
}

void PacketServer::State::finish_turn(RemotePort* port, Turn turn, std::unique_lock<std::mutex>& guard) {
    auto it = ports.find(port);
    if (it == ports.end())
        return;
    PortEntry& entry = it->second;
    if (turn == Turn::ended || entry.ended) {
        disconnect(port, guard);
        return;
    }
    entry.held = false;
    if (turn == Turn::more || entry.pending) {
        entry.pending = false;
        queue_port(port, entry);
    }
    released.notify_all();
}

void PacketServer::State::worker(std::list<std::thread>::iterator self) {
    auto received = std::make_unique<WirePacket>();
    auto send = std::make_unique<WirePacket>();
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (ready.empty()) {
            if (stopping)
                break;
            ++idle;
            const bool woken = work.wait_for(guard, std::chrono::milliseconds(settings.idle_worker_ms),
                                             [&] { return !ready.empty() || stopping; });
            --idle;
            if (!woken && idle >= settings.spare_workers)
                break;  // retire: enough others wait
            continue;
        }
        RemotePort* port = ready.front();
        ready.pop_front();
        auto it = ports.find(port);
        if (it == ports.end())
            continue;
        it->second.queued = false;
        it->second.held = true;
        const bool ended = it->second.ended;
        guard.unlock();
        const Turn turn = ended ? Turn::ended : serve_turn(port, received.get(), send.get());
        guard.lock();
        finish_turn(port, turn, guard);
    }
    --workers;
    if (!stopping)
        finished.push_back(self);
}

PacketServerSettings SRVR_read_settings() {
    PacketServerSettings settings;
    settings.tcp = TCP_read_settings();
    settings.pipe = PIPE_read_settings();
    return settings;
}

PacketServer::PacketServer(PacketServerSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    if (state_->settings.packets_per_turn == 0)
        state_->settings.packets_per_turn = 1;
    if (state_->settings.max_workers == 0)
        state_->settings.max_workers = 1;
}

PacketServer::~PacketServer() {
    stop();
    {
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->work.notify_all();
    for (std::thread& thread : state_->threads)
        if (thread.joinable())
            thread.join();
    state_->pipes.reset();
    if (state_->listener)
        TCP_disconnect(state_->listener);
}

bool PacketServer::listen(QEL_STATUS* status) {
    state_->listener = TCP_listen(state_->settings.tcp, status);
    return state_->listener != nullptr;
}

uint16_t PacketServer::port_number() const { return state_->listener ? TCP_local_port(state_->listener) : 0; }

bool PacketServer::listen_pipe(const std::string& listen_name, QEL_STATUS* status) {
    auto pipes = std::make_unique<PipeService>(state_->settings.pipe);
    if (!pipes->listen(listen_name, status))
        return false;
    state_->pipes = std::move(pipes);
    return true;
}

std::string PacketServer::pipe_name() const { return state_->pipes ? state_->pipes->pipe_name() : std::string(); }

ServerEnd PacketServer::run() {
    State& state = *state_;
    if (!state.listener && !state.pipes)
        return ServerEnd::listen_failed;
    if (state.pipes)
        state.pipes->start();
    if (!state.listener) {
        std::unique_lock<std::mutex> guard(state.lock);
        state.released.wait(guard, [&state] { return state.stop_requested; });
        guard.unlock();
        state.pipes->stop();
        return ServerEnd::stopped;
    }
    TcpLoopCallbacks callbacks;
    callbacks.accepted = [&state](RemotePort* port) { state.accepted(port); };
    callbacks.readable = [&state](RemotePort* port) { state.readable(port); };
    callbacks.ended = [&state](RemotePort* port, TcpEnd) { state.ended(port); };
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.loop = std::make_unique<TcpLoop>(state.listener, callbacks);
        if (state.stop_requested)
            state.loop->stop();
    }
    const TcpLoopEnd end = state.loop->run();
    std::list<std::thread> threads;
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.stopping = true;
        state.work.notify_all();
        threads.swap(state.threads);
        state.finished.clear();
    }
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.loop.reset();
    }
    if (state.pipes)
        state.pipes->stop();
    if (end == TcpLoopEnd::listener_failed) {
        vtd__write_log("SRVR_multi_thread/RECEIVE: error on main_port, shutting down");
        return ServerEnd::listener_failed;
    }
    return ServerEnd::stopped;
}

void PacketServer::stop() {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->stop_requested = true;
    if (state_->loop)
        state_->loop->stop();
    state_->released.notify_all();
}

uint32_t PacketServer::workers() const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->workers;
}

uint32_t PacketServer::peak_workers() const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->peak_workers;
}

uint32_t PacketServer::connections() const {
    std::unique_lock<std::mutex> guard(state_->lock);
    const uint32_t pipes = state_->pipes ? state_->pipes->connections() : 0;
    return static_cast<uint32_t>(state_->ports.size()) + state_->tearing_down + pipes;
}

int SRVR_exit_code(ServerEnd end) { return static_cast<int>(end); }

}  // namespace Kolvane
