// tcp_loop.cpp: the server's poll over its listening socket and every
// connection, reading each connection without blocking and keeping the
// time-outs of hand-shakes and the dummy packets of idle connections.
#include "remote/transport/tcp_loop.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/net.h"
#include "remote/transport/tcp_io.h"

namespace Kolvane {
namespace {

// Runs the server's connections in repeated passes on the thread that calls run. Each pass frees
// and times out ports and chooses the sockets to poll, waits, then accepts and reads, doing all
// but the wait under the port-list lock. What it finds is queued in accepted, readable and ended,
// and tell delivers these with the lock released. Bytes read go into TcpPort::input, where the
// decoding threads pick them up, and the wake signal lets other threads cut a wait short.
constexpr uint16_t kFirstVersionWithDummies = 8;
constexpr int kAcceptsPerPass = 256;
constexpr int kReadsPerPass = 4;
constexpr size_t kReadChunk = 16384;
constexpr int kAcceptPauseMs = 50;  // after an accept that failed with a connection pending

}  // namespace

// The lists and the ready set belong to the loop's thread and have no lock; stopping, connections
// and the wake signal are what other threads reach through stop, wake and connections.
struct TcpLoop::State {
    TcpPort* listener = nullptr;
    TcpLoopCallbacks callbacks;
    plat::WakeSignal wake;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> connections{0};
    int64_t accept_paused_until = 0;
    plat::ReadySet set;
    std::vector<TcpPort*> polled;  // the port of each entry of the set from the third on
    bool listener_polled = false;
    // What the pass found, told to the callbacks once the lists are free.
    std::vector<TcpPort*> accepted;
    // Holds ports whose reader_armed was just cleared, so a port is not queued again until
    // TCP_rearm arms it.
    std::vector<TcpPort*> readable;
    std::vector<TcpPort*> ended;

    int prepare(int64_t now);
    void purge_and_check(int64_t now, int64_t* next_deadline);
    void accept_pending(int64_t now);
    void read_port(TcpPort* port);
    void tell();
    void end_all();
};

namespace {

// Keeps the earliest deadline, with 0 meaning none yet: 5000 replaces 0, 3000 replaces 5000, and
// 4000 then changes nothing.
void lower(int64_t* deadline, int64_t at) {
    if (*deadline == 0 || at < *deadline) {
        *deadline = at;
    }
}

}  // namespace

// Frees disconnected ports, ends connections past their hand-shake time-out,
// sends the dummies that are due, and notes the ports whose end is not yet
// told.  Under the port lists.
void TcpLoop::State::purge_and_check(int64_t now, int64_t* next_deadline) {
    // The list is singly linked and headed by the listener, so previous starts there and the first
    // connection is unlinked like the others.
    RemotePort* previous = listener;
    for (RemotePort* port = listener->next; port != nullptr;) {
        RemotePort* next = port->next;
        TcpPort* tcp = TCP_port(port);
        if (port->state == kPortDisconnected) {
            previous->next = next;
            // Only ports that accept_pending counted are subtracted; one closed for exceeding the
            // limit had loop_driven cleared first.
            if (tcp != nullptr && tcp->loop_driven.load()) {
                connections.fetch_sub(1);
            }
            delete port;
            port = next;
            continue;
        }
        previous = port;
        port = next;
        if (tcp == nullptr || !tcp->loop_driven.load()) {
            continue;
        }
        // Reads the atomic copy, which changes when a packet is encoded on the port. The
        // hand-shake limit thus runs from opened_ms until the first send at a version other than
        // 0.
        if (tcp->state == kPortOpen && tcp->seen_version.load() == 0) {
            const int64_t due = tcp->opened_ms + tcp->settings.handshake_timeout_ms;
            if (now >= due) {
                vtd__write_log("INET/select_wait: no connect packet from %s within the time-out, closed",
                               tcp->host.c_str());
                TCP_end(tcp, TcpEnd::handshake_timeout);
            } else {
                lower(next_deadline, due);
            }
        }
        const int32_t interval = tcp->seen_dummy_interval.load();
        if (tcp->state == kPortOpen && tcp->seen_version.load() >= kFirstVersionWithDummies && interval > 0) {
            // With an interval of 60 and traffic last seen at 100000, the dummy is due at 160000.
            // One sent then stores its own time, so the next falls due at about 220000.
            int64_t due = tcp->last_traffic_ms.load() + int64_t{interval} * 1000;
            if (now >= due) {
                if (!TCP_try_send_dummy(tcp)) {
                    tcp->last_traffic_ms.store(now);  // busy: the next try after another interval
                }
                due = tcp->last_traffic_ms.load() + int64_t{interval} * 1000;
            }
            lower(next_deadline, due);
        }
        // Comes after the time-out checks, so a port they ended can be noted in the same pass.
        // end_reported keeps a port that stays in the list from being told twice.
        if (tcp->state != kPortOpen && !tcp->end_reported) {
            tcp->end_reported = true;
            ended.push_back(tcp);
        }
    }
    // The first connection may have been unlinked above, so clients is set again to the head of
    // the list.
    listener->clients = listener->next;
}

// The wait of this pass: the set of sockets and the time-out in ms.
int TcpLoop::State::prepare(int64_t now) {
    std::lock_guard lists(TCP_port_lists());
    int64_t next_deadline = 0;
    // Runs before the set is built, so that polled holds no port this pass has freed.
    purge_and_check(now, &next_deadline);
    set.clear();
    polled.clear();
    // The order of adding fixes the indexes run uses: 0 is the wake signal, 1 the listener, and
    // polled[i] sits at i + 2.
    set.add(wake.socket(), true, false);
    listener_polled = now >= accept_paused_until;
    // During an accept pause the listener is still added, without read interest: its index stays
    // taken, and run can still test it for failure.
    set.add(listener->handle, listener_polled, false);
    if (!listener_polled) {
        lower(&next_deadline, accept_paused_until);
    }
    for (RemotePort* port = listener->next; port != nullptr; port = port->next) {
        TcpPort* tcp = TCP_port(port);
        if (tcp == nullptr || !tcp->loop_driven.load() || tcp->state != kPortOpen) {
            continue;
        }
        std::lock_guard guard(tcp->lock);
        // A full or closed input is left out, since its unread data or end of file would make
        // every wait return at once. take_input wakes the loop when it makes room.
        if (!tcp->input_closed && tcp->input.size() < tcp->settings.input_limit) {
            set.add(tcp->handle, true, false);
            polled.push_back(tcp);
        }
    }
    // With no deadline the wait is unlimited (-1). A deadline of 1050 at time 1000 gives 50 ms,
    // and one already past gives 0 rather than a negative number, which would mean no limit.
    return next_deadline == 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next_deadline - now));
}

void TcpLoop::State::accept_pending(int64_t now) {
    // The cap ends a burst of new clients after 256, so that connections already open get their
    // reads in the same pass.
    for (int count = 0; count < kAcceptsPerPass; ++count) {
        RemotePort* port = TCP_accept_connection(listener);
        if (port == nullptr) {
            if (count == 0) {
                // The pending client keeps the listener readable, so without the pause the loop
                // would spin. At time 1000 the listener is polled again from 1050 on.
                accept_paused_until = now + kAcceptPauseMs;  // readable and nothing taken: out of descriptors
            }
            return;
        }
        if (connections.load() >= listener->settings.max_connections) {
            vtd__write_log("INET/accept_connection: %u connections open, a new one is closed", connections.load());
            // Cleared before the disconnect because this port was never added to connections;
            // purge_and_check would otherwise subtract it.
            TCP_port(port)->loop_driven.store(false);
            TCP_disconnect(port);
            continue;
        }
        connections.fetch_add(1);
        accepted.push_back(TCP_port(port));
    }
}

// Reads what the connection has without waiting, up to its input limit.
void TcpLoop::State::read_port(TcpPort* port) {
    uint8_t chunk[kReadChunk];
    bool closed = false;
    // Four reads of at most 16384 bytes let one busy connection take no more than 65536 bytes in a
    // pass before the others have their turn.
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        size_t room = 0;
        {
            std::lock_guard guard(port->lock);
            // The comparison guards an unsigned subtraction that would wrap if input were larger
            // than the limit. The room stays valid after unlocking: this thread does the adding,
            // and take_input only removes.
            room = port->settings.input_limit > port->input.size() ? port->settings.input_limit - port->input.size()
                                                                   : 0;
        }
        if (room == 0) {
            break;
        }
        plat::OsError error;
        size_t count = 0;
        const plat::IoResult result =
            plat::read_some(port->handle, chunk, std::min(room, sizeof chunk), &count, &error);
        if (result == plat::IoResult::done) {
            std::lock_guard guard(port->lock);
            port->input.insert(port->input.end(), chunk, chunk + count);
            continue;
        }
        if (result == plat::IoResult::failed) {
            vtd__write_log("INET/inet_error: %s errno = %d", "read", error.sys);
            TCP_end(port, TcpEnd::read_failed);
            return;
        }
        closed = result == plat::IoResult::closed;
        break;
    }
    bool ends = false;
    {
        std::lock_guard guard(port->lock);
        if (closed) {
            port->input_closed = true;
            // With bytes still queued the port is not ended here; take_input serves them and ends
            // it when it finds input empty and input_closed set.
            ends = port->input.empty();
        }
        // An unarmed port is with a thread that is decoding or about to call TCP_rearm, so it
        // needs no callback. Disarming under the lock gives one callback for each arming.
        if (!ends && port->reader_armed && !port->input.empty() && callbacks.readable) {
            port->reader_armed = false;
            readable.push_back(port);
        }
    }
    // Wakes a thread waiting in take_input, which then sees either the new bytes or input_closed.
    port->input_ready.notify_all();
    if (ends) {
        TCP_end(port, TcpEnd::peer_closed);
    }
}

// Runs the callbacks for what the pass found, with the lists free.
void TcpLoop::State::tell() {
    for (TcpPort* port : accepted) {
        if (callbacks.accepted) {
            callbacks.accepted(port);
        }
    }
    for (TcpPort* port : readable) {
        // Needs no test for an empty callback: read_port queues a port here only when one is set.
        callbacks.readable(port);
    }
    for (TcpPort* port : ended) {
        if (callbacks.ended) {
            // With an ended callback the port is left to it. Without one, the loop disconnects the
            // port itself, but only while reader_armed shows that no thread is working on it.
            callbacks.ended(port, TCP_end_reason(port));
            continue;
        }
        bool unclaimed = false;
        {
            std::lock_guard guard(port->lock);
            unclaimed = port->reader_armed;
        }
        if (unclaimed) {
            TCP_disconnect(port);
        }
    }
    // Emptied after the calls, so the next tell does not repeat them.
    accepted.clear();
    readable.clear();
    ended.clear();
}

void TcpLoop::State::end_all() {
    {
        std::lock_guard lists(TCP_port_lists());
        for (RemotePort* port = listener->next; port != nullptr; port = port->next) {
            if (port->state == kPortOpen) {
                TCP_end(port, TcpEnd::stopped);
            }
        }
        int64_t ignored = 0;
        // Run again after the ports were ended, to put their ends on the list that tell delivers
        // once the lock is free; the deadline is of no use here.
        purge_and_check(plat::steady_ms(), &ignored);
    }
    tell();
}

TcpLoop::TcpLoop(RemotePort* listener, TcpLoopCallbacks callbacks) : state_(std::make_unique<State>()) {
    state_->listener = TCP_port(listener);
    state_->callbacks = std::move(callbacks);
    std::lock_guard lists(TCP_port_lists());
    State* state = state_.get();
    // The callback keeps a bare pointer to the state, which stays at one address on the heap. The
    // destructor clears it under the same lock before the state goes.
    state_->listener->wake_loop = [state] { state->wake.raise(); };
}

TcpLoop::~TcpLoop() {
    std::lock_guard lists(TCP_port_lists());
    state_->listener->wake_loop = nullptr;
}

TcpLoopEnd TcpLoop::run() {
    State& state = *state_;
    while (!state.stopping.load()) {
        const int timeout = state.prepare(plat::steady_ms());
        // Ends found by prepare are told before the wait, which may have no limit.
        state.tell();
        plat::OsError error;
        if (state.set.wait(timeout, &error) < 0) {
            vtd__write_log("INET/select_wait: select failed, errno = %d", error.sys);
            state.end_all();
            return TcpLoopEnd::listener_failed;
        }
        if (state.set.readable(0)) {
            state.wake.clear();
        }
        if (state.set.failed(1)) {
            vtd__write_log("INET/select_wait: the listening socket failed, server exiting");
            state.end_all();
            return TcpLoopEnd::listener_failed;
        }
        const int64_t now = plat::steady_ms();
        {
            // The ports in polled are still there although the lock was free during the wait: the
            // loop frees ports in purge_and_check, on this same thread. Those accepted now are
            // polled from the next pass on.
            std::lock_guard lists(TCP_port_lists());
            if (state.listener_polled && state.set.readable(1)) {
                state.accept_pending(now);
            }
            for (size_t index = 0; index < state.polled.size(); ++index) {
                if (state.set.readable(index + 2)) {
                    state.read_port(state.polled[index]);
                }
            }
        }
        state.tell();
    }
    state.end_all();
    return TcpLoopEnd::stopped;
}

void TcpLoop::stop() {
    // The flag is set before the signal, so a loop woken by it finds stopping true at its next
    // test. A signal raised before the wait begins makes that wait return at once.
    state_->stopping.store(true);
    state_->wake.raise();
}

void TcpLoop::wake() { state_->wake.raise(); }

uint32_t TcpLoop::connections() const { return state_->connections.load(); }

}  // namespace Kolvane
