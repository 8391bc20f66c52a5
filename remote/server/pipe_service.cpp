// pipe_service.cpp: the pipe listener's thread and one thread per connection.
#include "remote/server/pipe_service.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/net.h"
#include "remote/server/connection_teardown.h"
#include "remote/server/packet_dispatch.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

struct PipeService::State {
    PipeSettings settings;
    RemotePort* listener = nullptr;
    plat::WakeSignal wake;
    std::thread listener_thread;

    mutable std::mutex lock;
    std::condition_variable gone;  // a connection's thread ended
    std::unordered_set<RemotePort*> live;  // served now; PIPE_end may reach them
    std::list<std::thread> threads;
    std::list<std::list<std::thread>::iterator> finished;
    uint32_t held = 0;  // connections whose thread runs (teardown included)
    bool stopping = false;

    void listen_loop();
    void take_clients();
    void serve(RemotePort* port, std::list<std::thread>::iterator self);
    void join_finished(std::unique_lock<std::mutex>& guard);
};

void PipeService::State::join_finished(std::unique_lock<std::mutex>& guard) {
    std::list<std::thread> done;
    for (auto it : finished)
        done.splice(done.end(), threads, it);
    finished.clear();
    guard.unlock();
    for (std::thread& thread : done)
        thread.join();
    guard.lock();
}

void PipeService::State::serve(RemotePort* port, std::list<std::thread>::iterator self) {
    auto received = std::make_unique<WirePacket>();
    auto send = std::make_unique<WirePacket>();
    for (;;) {
        if (port->operations.receive(port, received.get()) == nullptr)
            break;
        const PacketOutcome outcome = SRVR_process_packet(port, received.get(), send.get());
        REMOTE_free_packet(port, received.get());
        REMOTE_free_packet(port, send.get());
        if (outcome == PacketOutcome::ended || port->state != kPortOpen)
            break;
    }
    {
        std::lock_guard guard(lock);
        live.erase(port);  // the stop no longer reaches its socket
    }
    SRVR_disconnect_port(port, send.get(), received.get());
    std::lock_guard guard(lock);
    --held;
    finished.push_back(self);
    gone.notify_all();
}

void PipeService::State::take_clients() {
    for (;;) {
        RemotePort* port = PIPE_accept_connection(listener);
        if (port == nullptr)
            return;
        std::unique_lock guard(lock);
        if (!finished.empty())
            join_finished(guard);
        if (stopping || held >= settings.max_connections) {
            if (!stopping)
                vtd__write_log("WNET/wnet_listener: %u connections open, a new one is closed", held);
            guard.unlock();
            PIPE_disconnect(port);
            continue;
        }
        try {
            threads.emplace_back();
            auto self = std::prev(threads.end());
            live.insert(port);
            ++held;
            *self = std::thread([this, port, self] { serve(port, self); });
        } catch (const std::exception& error) {
            threads.pop_back();
            live.erase(port);
            --held;
            vtd__write_log("WNET/wnet_listener: cannot start a connection's thread: %s", error.what());
            guard.unlock();
            PIPE_disconnect(port);
        }
    }
}

void PipeService::State::listen_loop() {
    plat::ReadySet set;
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (stopping)
                return;
        }
        set.clear();
        set.add(wake.socket(), true, false);
        set.add(listener->handle, true, false);
        plat::OsError error;
        if (set.wait(-1, &error) < 0) {
            vtd__write_log("WNET/wnet_listener: wait failed, errno = %d; no further pipe clients", error.sys);
            return;
        }
        if (set.readable(0))
            wake.clear();
        if (set.failed(1)) {
            vtd__write_log("WNET/wnet_listener: the listening pipe failed; no further pipe clients");
            return;
        }
        if (set.readable(1))
            take_clients();
    }
}

PipeService::PipeService(PipeSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
}

PipeService::~PipeService() {
    stop();
    if (state_->listener != nullptr)
        PIPE_disconnect(state_->listener);
}

bool PipeService::listen(const std::string& listen_name, QEL_STATUS* status) {
    state_->listener = PIPE_listen(listen_name, state_->settings, status);
    return state_->listener != nullptr;
}

std::string PipeService::pipe_name() const {
    const PipePort* port = PIPE_port(state_->listener);
    return port != nullptr ? port->pipe_name : std::string();
}

void PipeService::start() {
    State& state = *state_;
    if (state.listener == nullptr || state.listener_thread.joinable())
        return;
    state.listener_thread = std::thread([&state] { state.listen_loop(); });
}

void PipeService::stop() {
    State& state = *state_;
    {
        std::lock_guard guard(state.lock);
        state.stopping = true;
    }
    state.wake.raise();
    if (state.listener_thread.joinable())
        state.listener_thread.join();
    std::unique_lock guard(state.lock);
    for (RemotePort* port : state.live)
        PIPE_end(port);
    state.gone.wait(guard, [&state] { return state.held == 0; });
    state.finished.clear();
    std::list<std::thread> threads;
    threads.swap(state.threads);
    guard.unlock();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}

uint32_t PipeService::connections() const {
    std::lock_guard guard(state_->lock);
    return state_->held;
}

}  // namespace Kolvane
