// pipe_port: the named-pipe transport of the remote protocol on this
// machine: the table of pipe names, the server's listening pipe and the
// connections it takes, a client's connection, the event pipe, and the
// streams of a pipe port.
#pragma once

// Pipe names (at most kPipeNameLimit bytes; a longer one is refused):
//   \\host\pipe\<RemotePipeName>\server\<service>            the main pipe
//   \\host\pipe\<RemotePipeName>\event\<service>\<suffix>    a connection's event pipe
// from a connection string: "\\host" (the configured service), "\\host@name"
// (the service "name"), "\\host\...\name" (the text after the last "\"), or
// anything else, which names the host "." and the configured service.  "/"
// is read as "\".  The platform layer (platform/pipe.h) makes a pipe a Unix
// stream socket under run/pipe/ and refuses another host.
//
// Who the client is: the server reads the user of the client's process
// from the socket and nothing else.  The user the client claims in its
// connect request (tag 1) must be that user (case-blind: the client sends
// its name lower-cased): a claim that differs is refused and logged, whatever else the request asks for (the verification
// item 6 changes nothing); without a claim the connection is the peer's
// own user.  Claims over kPipeUserLimit bytes, and peers whose user has no
// name or a longer one, are refused.  Each connection's event pipe has a
// suffix of its own and takes only a process of the main pipe's user,
// within the event wait; any other opener is closed and logged.
//
// Waits: a server connection still at version 0 waits at most the
// hand-shake time-out for its connect request; afterwards reads wait for
// ever (the server's stop shuts the socket down).  Every write waits at most
// the send time-out for progress (the event send time-out on an event pipe).
// There are no dummy packets on a pipe.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/pipe.h"
#include "qvapi.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

inline constexpr size_t kPipeNameLimit = 128;
inline constexpr size_t kPipeUserLimit = 63;
inline constexpr size_t kPipeSuffixLimit = 31;  // what a client takes from the answer
inline constexpr uint16_t kPipeBufferSize = 2048;

struct PipeSettings {
    std::string pipe_name = "quorvale";  // RemotePipeName
    std::string service = "vtd_db";      // RemoteServiceName
    int busy_wait_ms = 3000;             // a client's wait for a free instance
    int handshake_timeout_ms = 180000;   // a connection at version 0 (either end)
    int event_wait_ms = 180000;          // the server's wait for the client on the event pipe
    int send_timeout_ms = 180000;
    int event_send_timeout_ms = 2000;
    uint32_t max_connections = 4096;  // accepted beyond it: closed at once with a log line
};

// The settings from the configuration (RemotePipeName, RemoteServiceName,
// ConnectionTimeout) with the limits above for the rest.
PipeSettings PIPE_read_settings();

// The pipe name for a connection string, kind ("server" or "event") and
// suffix (empty: none) -> empty when it would be longer than kPipeNameLimit.
std::string PIPE_pipe_name(const std::string& connection, const std::string& kind, const std::string& suffix,
                           const PipeSettings& settings);

// The event pipe's suffix of a connection: the process id in decimal, cut
// into groups of 8 digits joined by "\", then "." and the connection's
// number.
std::string PIPE_event_suffix(uint64_t pid, uint32_t connection);

// The transport's record of a port: a RemotePort of kind kPortPipe.
struct PipePort : RemotePort {
    PipePort();
    ~PipePort() override;  // closes its sockets and removes the socket file it listens on

    PipeSettings settings;
    std::string pipe_name;     // the pipe it is an end of (or listens on)
    std::string pipe_host;     // the host part of the pipe name, for status texts
    std::string listen_name;   // a pipe whose socket file this port made and removes
    int listener = -1;         // a server's event port: the listening socket until the client came
    plat::PipePeer peer;       // a server connection: the client's process (after accept)
    uint32_t number = 0;       // a server connection's number in this process
    std::string suffix;        // a server's event port: the suffix the answer carries
    std::mutex send_lock;      // one sender at a time (the serving thread, event deliveries)
    uint64_t buffer_writes = 0;  // under send_lock: send buffers written out
    std::atomic<bool> ended{false};
};

// The PipePort of a port of kind kPortPipe made here; null for any other.
PipePort* PIPE_port(RemotePort* port);

// Server side: the listening pipe for a listen name ("" for the default,
// "\\.@name" for a named server) -> the port, or null with the status set
// (net_connect_listen_err).  Its server flags are set.
RemotePort* PIPE_listen(const std::string& listen_name, const PipeSettings& settings, QEL_STATUS* status);

// Takes the next client of a listening port without waiting -> its port
// (operations installed, version 0), or null when none waits.
RemotePort* PIPE_accept_connection(RemotePort* listener);

// Client side: opens the main pipe the connection string names and sends
// `connect` when it is not null -> the port, or null with the status set
// (network_error with the host, net_connect_err and the system error).
RemotePort* PIPE_connect(const std::string& connection, WirePacket* connect, QEL_STATUS* status,
                         const PipeSettings& settings);

// Ends the connection from another thread (the server's stop): the socket is
// shut down, so a read or write under way returns.  The port stays.
void PIPE_end(RemotePort* port);

// The port's operations.
bool PIPE_accept(RemotePort* port, WirePacket* connect);
void PIPE_disconnect(RemotePort* port);
RemotePort* PIPE_receive(RemotePort* port, WirePacket* packet);
bool PIPE_send(RemotePort* port, WirePacket* packet);
bool PIPE_send_partial(RemotePort* port, WirePacket* packet);
RemotePort* PIPE_event_request(RemotePort* port, WirePacket* packet);
RemotePort* PIPE_event_connect(RemotePort* port, WirePacket* packet, void (*routine)());

}  // namespace Kolvane
