// packet_server: the multi-client TCP server: the transport's loop reads
// every connection, and a bounded pool of worker threads serves the ports
// that have packets, one worker per port at a time, so each connection's
// packets are answered in the order they came.  Beside it, a named-pipe
// listener may serve pipe connections, each on a thread of its own
// (pipe_service.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qvapi.h"
#include "remote/transport/pipe_port.h"
#include "remote/transport/tcp_loop.h"
#include "remote/transport/tcp_port.h"

namespace Kolvane {

// The limits of the pool.  A worker serves one port until the port has no
// whole packet waiting or it has served packets_per_turn of them, then lets
// the other ports go first.  Workers are made when a port is ready and no
// worker is idle, up to max_workers; a worker idle for idle_worker_ms
// retires while more than spare_workers others are idle.  With max_workers
// at least the transport's max_connections a ready port always gets a
// worker, so a pool at its ceiling cannot deadlock on engine locks held by
// a connection whose next packet (its commit) waits for a worker.
struct PacketServerSettings {
    TcpSettings tcp;
    PipeSettings pipe;
    uint32_t max_workers = 4096;
    uint32_t spare_workers = 1;
    int idle_worker_ms = 60000;
    uint32_t packets_per_turn = 16;
    int32_t dummy_interval = -1;  // seconds given to every connection; -1: the configuration's
};

// The settings from the configuration (the transport's, DummyPacketInterval).
PacketServerSettings SRVR_read_settings();

// How a server run ended.
enum class ServerEnd : int {
    stopped = 0,          // stop was called
    listen_failed = 1,    // the listening port could not be made (the status vector says why)
    listener_failed = 2,  // the listening socket or the poll failed while serving
};

class PacketServer {
public:
    explicit PacketServer(PacketServerSettings settings);
    ~PacketServer();  // stops and joins everything run started
    PacketServer(const PacketServer&) = delete;
    PacketServer& operator=(const PacketServer&) = delete;

    // Makes the listening port -> false with `status` set when it cannot.
    bool listen(QEL_STATUS* status);
    // The TCP port number listened on (0 before listen).
    uint16_t port_number() const;
    // Makes the named-pipe listener beside TCP for the listen name ("" or
    // "\\.@name"; pipe_service.h) -> false with `status` set when it
    // cannot.  Its connections are served on threads of their own while
    // run serves.
    bool listen_pipe(const std::string& listen_name, QEL_STATUS* status);
    // The pipe listened on (empty without one).
    std::string pipe_name() const;
    // Serves until stop or a listener failure; every connection is ended and
    // every worker joined before it returns.  A server with only a pipe
    // listener serves until stop.
    ServerEnd run();
    // From any thread (not a signal handler): run returns soon.
    void stop();

    // Figures for tests and the log: workers now, the most there have been
    // at once, connections held now (those being torn down included).
    uint32_t workers() const;
    uint32_t peak_workers() const;
    uint32_t connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The exit code a window-less server ends with: 0 when stopped, 1 when it
// could not listen, 2 when its listener failed while serving.
int SRVR_exit_code(ServerEnd end);

}  // namespace Kolvane
