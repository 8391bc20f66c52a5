// tcp_state: the record of a TCP port and what every TCP module shares: the
// settings, the reasons a connection ends, the lock of the port lists, the
// table of live connections and the posting of transport errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "qvapi.h"
#include "remote/wire/remote_objects.h"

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
    stopped,            // the loop serving it stopped
};

// The transport's record of a port: a RemotePort with what the loop and
// the streams share.  Fields under `lock` are named so.
struct TcpPort : RemotePort {
    static constexpr uint16_t kBytesRead = 0x4;  // flags: bytes were read since the last send

    TcpPort();
    ~TcpPort() override;

    TcpSettings settings;
    uint32_t live_id = 0;        // id in the table of live connections (0: none)
    uint32_t peer_address = 0;   // IPv4 of the peer, network order
    uint32_t expected_peer = 0;  // event listener: the only address accepted (network order)
    int64_t opened_ms = 0;       // steady clock at accept

    std::mutex lock;
    std::condition_variable input_ready;  // input appended, or the port ended
    std::deque<uint8_t> input;            // under lock: bytes read and not yet decoded
    bool input_closed = false;            // under lock: no more bytes will come
    bool reader_armed = true;             // under lock: the next input calls the loop's readable callback
    TcpEnd end = TcpEnd::none;            // under lock: the first reason the port ended

    std::mutex send_lock;                         // one sender at a time (a worker, the loop's dummy)
    uint64_t buffer_writes = 0;                   // under send_lock: send buffers written out
    std::atomic<uint16_t> seen_version{0};        // the protocol version as of the last send
    std::atomic<int32_t> seen_dummy_interval{0};  // the dummy interval (seconds) as of the last send
    std::atomic<int64_t> last_traffic_ms{0};      // steady clock of the last packet either way
    std::atomic<bool> loop_driven{false};         // the loop reads the socket; the streams take `input`

    int64_t packet_deadline_ms = 0;   // the reader's: when the packet being decoded must be whole (0: not begun)
    bool end_reported = false;        // the loop's: the ended callback ran
    std::function<void()> wake_loop;  // a listening port's: makes its loop look again (empty: no loop)
    uint8_t event_address[8] = {};    // an event listener's address as WIRE_CONNECT_REQUEST answers it
};

// The TcpPort of a port of kind kPortTcp made here; null for any other.
TcpPort* TCP_port(RemotePort* port);

// Ends the connection for `why` without freeing it: state broken, the socket
// shut down, readers woken.  The first reason is kept.  Safe from any thread.
void TCP_end(RemotePort* port, TcpEnd why);

// The reason the port ended (TcpEnd::none while it is open).
TcpEnd TCP_end_reason(RemotePort* port);

// Posts {network_error with the connection name, code[, the socket error]}
// into the port's status vector (its database's when it has one), logs the
// operation and error when the error is not 0, breaks the port.  Answers
// false, so a caller can return it.
bool TCP_post_error(RemotePort* port, const char* operation, QEL_STATUS code, int error);

// ---- live connections ----

// The accepted, still open connection with that live id whose peer address
// is `peer` (network order) -> the port, or null.  The id is only looked up,
// never turned into a pointer.  The port stays alive while the caller holds
// the packet server's claim on it, not because of this call.
RemotePort* TCP_find_live_port(uint32_t live_id, uint32_t peer);

// Accepted connections open now (the listening port not counted).
uint32_t TCP_live_count();

// ---- shared by the TCP modules ----

// The lock of every listening port's list of ports (recursive: ending a
// port takes it again).  Taken before any port's own lock.
std::recursive_mutex& TCP_port_lists();

// Puts an accepted connection in the table of live connections (giving it a
// live id) or takes it out.
void TCP_register_live(TcpPort* port);
void TCP_unregister_live(TcpPort* port);

// Makes the loop serving the port (through its listening port) look at its
// ports again; nothing when no loop serves it.
void TCP_wake_loop(RemotePort* port);

}  // namespace Kolvane
