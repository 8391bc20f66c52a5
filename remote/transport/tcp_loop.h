// tcp_loop: the server's wait on every connection at once: one poll over the
// listening socket and every open connection, with no cap below the
// process's descriptor limit, non-blocking reads per connection, and the
// time-outs of connections that never finish the hand-shake.
#pragma once

// One thread runs TcpLoop::run.  On each pass it
// - accepts every pending connection (at max_connections the connection is
//   accepted, logged and closed);
// - reads what each readable connection has, without blocking, into that
//   port's input (up to input_limit bytes: a port whose reader lags is not
//   read until it drains, which pushes back through TCP), and calls
//   `readable` once for a port that has input and no reader (see
//   TCP_rearm);
// - ends a connection still at version 0 past the hand-shake time-out, and
//   one whose packet stays incomplete past the packet time-out;
// - sends a WIRE_DUMMY to a connection at version 8 or more that has been
//   silent for its dummy interval;
// - frees disconnected ports.
// A failing listener (poll failed, an error on the listening socket) ends
// run with an error code, never with a loop that serves nothing.

#include <cstdint>
#include <functional>
#include <memory>

#include "remote/transport/tcp_port.h"

namespace Kolvane {

// What the packet server hears from the loop.  Every callback runs on the
// loop's thread and must not wait.
struct TcpLoopCallbacks {
    // A connection was accepted (version 0).  Empty: nothing.
    std::function<void(RemotePort* port)> accepted;
    // The port has input and no reader: a worker should TCP_receive from it
    // and, when it stops, TCP_rearm it.  Not called again for the port until
    // it is rearmed.
    std::function<void(RemotePort* port)> readable;
    // The transport ended the connection (TCP_end_reason says why); readers
    // blocked in it have returned or will.  The packet server then
    // disconnects it once no worker holds it.  Not called for a port the
    // server disconnected first (its worker saw the end in TCP_receive).
    // Empty: the loop disconnects it when no reader has it.
    std::function<void(RemotePort* port, TcpEnd why)> ended;
};

// How run ended.
enum class TcpLoopEnd : int {
    stopped = 0,      // stop was called
    listener_failed,  // the listening socket or the poll failed
};

class TcpLoop {
public:
    // The loop over `listener` (from TCP_listen; the loop does not own it).
    TcpLoop(RemotePort* listener, TcpLoopCallbacks callbacks);
    ~TcpLoop();
    TcpLoop(const TcpLoop&) = delete;
    TcpLoop& operator=(const TcpLoop&) = delete;

    // Serves until stop or a listener failure; on return every connection
    // is ended (TcpEnd::stopped) and its ended callback has run.  The ports
    // stay in the listening port's list until TCP_disconnect of the
    // listening port frees them, once no worker uses them.
    TcpLoopEnd run();
    // From any thread: run returns after its current pass.
    void stop();
    // From any thread: the loop looks at its ports again now (after a
    // rearm, a disconnect, an end from another thread).
    void wake();
    // Connections open now.
    uint32_t connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Kolvane
