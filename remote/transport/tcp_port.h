// tcp_port: TCP ports of the remote protocol: the server's listening port and
// the connections it accepts, a client's connection, and the secondary event
// channel; the transport's settings and the table of live connections.
#pragma once

// A TCP port is a TcpPort (a RemotePort of kind kPortTcp) made here and
// nowhere else.  Sockets are non-blocking; every wait is a poll with a
// deadline taken from the settings, so no peer can hold a thread for ever.
//
// Life of a server connection: TCP_accept_connection makes it (state open,
// protocol version 0) and links it into the listening port's list; a
// transport error breaks it (state broken, socket shut down so every
// waiting reader and writer returns); the packet server ends it with the
// port's disconnect operation (state disconnected); the loop (tcp_loop.h)
// frees it on its next pass.  Nothing but the loop frees a server port.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "qvapi.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// What the transport reads from the configuration, and the limits tests
// make short.  Time-outs are in milliseconds.
struct TcpSettings {
    uint32_t buffer_size = 8192;        // each transfer buffer; below 1448 or above 32768 reads as 8192
    std::string service = "vtd_db";     // service name (when it is not a number, the port below)
    uint16_t service_port = 3050;       // port when the service is not a number; 0: any free port
    std::string bind_address;           // dotted address to listen on; empty: any
    uint16_t aux_port = 0;              // event channel listener port; 0: any free port
    int bind_retries = 5;               // further binds after "address in use"
    int bind_retry_delay_ms = 10000;    // wait between them
    int connect_timeout_ms = 180000;    // a client's connect, and the event channel's accept
    int handshake_timeout_ms = 180000;  // a connection still at version 0 after it is closed
    int packet_timeout_ms = 180000;     // a packet begun and not complete after it ends its connection
    int send_timeout_ms = 180000;       // a send that makes no progress for it breaks the port
    int event_send_timeout_ms = 2000;   // the same on an event channel
    uint32_t max_connections = 4096;    // accepted beyond it: closed at once with a log line
    uint32_t input_limit = 65536;       // bytes read ahead of a connection's reader before reading stops
};

// The settings from the configuration (TcpRemoteBufferSize, RemoteServiceName,
// RemoteServicePort, RemoteBindAddress, RemoteAuxPort, ConnectionTimeout)
// with the limits above for the rest.
TcpSettings TCP_read_settings();

// The buffer size a configured value gives: 8192 outside 1448..32768.
uint32_t TCP_buffer_size(int32_t configured);

// Why the transport ended a connection.
enum class TcpEnd : int {
    none = 0,
    peer_closed,        // the peer closed or reset the connection
    read_failed,        // a socket error on read
    send_failed,        // a socket error, or no progress within the send time-out
    incomplete_packet,  // a packet stayed incomplete past the packet time-out
    handshake_timeout,  // still at version 0 past the hand-shake time-out
    bad_packet,         // a packet the codec refused
    over_ceiling,       // accepted beyond max_connections
    disconnected,       // the port's disconnect operation
};

// The transport's record of a port: a RemotePort with what the loop and
// the streams share.  Fields under `lock` are named so.
struct TcpPort : RemotePort {
    TcpPort();
    ~TcpPort() override;

    TcpSettings settings;
    uint32_t live_id = 0;             // id in the table of live connections (0: none)
    uint32_t peer_address = 0;        // IPv4 of the peer, network order
    uint32_t expected_peer = 0;       // event listener: the only address accepted (network order)
    int64_t opened_ms = 0;            // steady clock at accept

    std::mutex lock;
    std::condition_variable input_ready;  // input appended, or the port ended
    std::deque<uint8_t> input;            // under lock: bytes read and not yet decoded
    bool input_closed = false;            // under lock: no more bytes will come
    bool reader_armed = true;             // under lock: the next input calls the loop's readable callback
    TcpEnd end = TcpEnd::none;            // under lock: the first reason the port ended

    std::mutex send_lock;                       // one sender at a time (a worker, the loop's dummy)
    std::atomic<uint16_t> seen_version{0};      // the protocol version as of the last send
    std::atomic<int32_t> seen_dummy_interval{0};  // the dummy interval (seconds) as of the last send
    std::atomic<int64_t> last_traffic_ms{0};    // steady clock of the last packet either way
    std::atomic<bool> loop_driven{false};       // the loop reads the socket; the streams take `input`
};

// The TcpPort of a port of kind kPortTcp made here; null for any other.
TcpPort* TCP_port(RemotePort* port);

// ---- ports ----

// Server side: a listening port on settings.bind_address and the port the
// service names (binding again after "address in use" settings.bind_retries
// times) -> the port, or null with the status vector set
// (net_connect_listen_err).  The port's operations are installed and its
// server flags set.
RemotePort* TCP_listen(const TcpSettings& settings, QEL_STATUS* status);

// The port number a listening port (or an event listener) is bound to.
uint16_t TCP_local_port(const RemotePort* port);

// Client side: connects to `host` ("host/service" or "host") and sends
// `connect` -> the port, or null with the status vector set
// (network_error with the host, then net_lookup_err or net_connect_err).
RemotePort* TCP_connect(const std::string& name, WirePacket* connect, QEL_STATUS* status,
                        const TcpSettings& settings);

// Takes the next pending connection of a listening port -> the new port
// (linked at the head of the listening port's list, registered as live), or
// null when none was pending or the accept failed.
RemotePort* TCP_accept_connection(RemotePort* listener);

// The port's disconnect operation: restores the linger, shuts the socket
// down, state disconnected; an event channel of the port goes with it.  A
// port with a parent is freed by the loop's next pass; one without is freed
// here.
void TCP_disconnect(RemotePort* port);

// Ends the connection for `why` without freeing it: state broken, the socket
// shut down, readers woken.  The first reason is kept.  Safe from any thread.
void TCP_end(RemotePort* port, TcpEnd why);

// The reason the port ended (TcpEnd::none while it is open).
TcpEnd TCP_end_reason(RemotePort* port);

// The port's accept operation: reads the user identification of the
// WIRE_CONNECT into the port's user name (a label, never a login).
// Always succeeds.
bool TCP_accept(RemotePort* port, WirePacket* connect);

// Posts {network_error with the connection name, code[, the socket error]}
// into the port's status vector (its database's when it has one), logs the
// operation and error when the error is not 0, breaks the port.  Answers
// false, so a caller can return it.
bool TCP_post_error(RemotePort* port, const char* operation, QEL_STATUS code, int error);

// ---- the event channel ----

// Server side of WIRE_CONNECT_REQUEST: makes the event listener of `port`
// (its async port, listening on settings.aux_port) that will take only a
// connection from `port`'s peer address, and writes the 8 bytes of its
// address into the packet's response data -> the event port, or null with
// net_event_listen_err posted.
RemotePort* TCP_event_request(RemotePort* port, WirePacket* packet);

// Server side, after the answer went out: waits up to the connect time-out
// for the client's connection from the expected address (others are closed
// and the wait goes on), once -> the event port, or null with
// net_event_connect_err posted (the listener is closed either way).
// Client side: connects to the address in the response data of
// WIRE_CONNECT_REQUEST -> the event port, or null with net_event_connect_err.
RemotePort* TCP_event_connect(RemotePort* port, WirePacket* packet, void (*routine)());

// ---- live connections ----

// The accepted, still open connection with that live id whose peer address
// is `peer` (network order) -> the port, or null.  The id is only looked up,
// never turned into a pointer.  The port stays alive while the caller holds
// the packet server's claim on it, not because of this call.
RemotePort* TCP_find_live_port(uint32_t live_id, uint32_t peer);

// Accepted connections open now (the listening port not counted).
uint32_t TCP_live_count();

}  // namespace Kolvane
