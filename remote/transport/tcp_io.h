// tcp_io: packets over a TCP port: the XDR stream operations on the port's
// two transfer buffers, the receive, send and partial send operations, and
// the waits with their deadlines.
#pragma once

// Receiving: the receive stream's refill takes bytes from where they are.
// A client port (and any port not driven by the loop) reads its socket,
// waiting up to the dummy interval at version 8 or more (sending a
// WIRE_DUMMY when it passes), up to the connect time-out at version 0, and
// without limit otherwise.  A server connection driven by the loop takes the
// bytes the loop read for it (TcpPort::input), waiting while the packet is
// incomplete for at most the packet time-out counted from the packet's
// first byte; past it the connection alone ends (TcpEnd::incomplete_packet).
// So a half packet holds only the thread that decodes that connection.
//
// Sending: the send stream fills the second buffer and writes it when it is
// full and at the end of a packet.  Every write waits for the socket with
// the send time-out (the event send time-out on an event channel); a write
// that makes no progress within it breaks the port (net_write_err).  Sends
// on one port are serialised by TcpPort::send_lock.

#include <cstdint>

#include "remote/transport/tcp_state.h"
#include "remote/wire/wire_packet.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

// The stream operations of a TCP port's streams.
const XdrOperations& TCP_stream_operations();

// The port's receive operation: decodes the next packet that is not a
// WIRE_DUMMY into `packet` -> the port, or null when the connection ended
// or the packet was refused (the port is then ended, TcpEnd::bad_packet,
// and what the packet holds is released).
RemotePort* TCP_receive(RemotePort* port, WirePacket* packet);

// The port's send operation: encodes the packet and writes every byte ->
// success.  A failure breaks the port with net_write_err posted.
bool TCP_send(RemotePort* port, WirePacket* packet);

// Encodes the packet without writing the buffer out unless it fills; the
// bytes leave with the next TCP_send or TCP_flush.
bool TCP_send_partial(RemotePort* port, WirePacket* packet);

// Writes out whatever a partial send left in the buffer -> success.
bool TCP_flush(RemotePort* port);

// Sends one WIRE_DUMMY if no other send is under way and the socket takes
// its 4 bytes at once; never waits.  The loop keeps idle connections alive
// with it.  -> whether the dummy went out.
bool TCP_try_send_dummy(RemotePort* port);

// Whether a loop-driven port has bytes waiting that no packet has taken yet.
bool TCP_has_input(RemotePort* port);

// Called by the packet server when it stops taking packets from the port:
// -> true when bytes already wait (the caller should receive again now; the
// port stays with it), else false, and the loop's readable callback fires
// for the port's next bytes.
bool TCP_rearm(RemotePort* port);

// The raw writes and reads under the streams, exposed for the event channel
// and tests: every byte, waiting up to `timeout_ms` for progress each time
// -> success.
bool TCP_write_bytes(TcpPort* port, const uint8_t* data, uint32_t length, int timeout_ms);

// Points the port's two streams at its two transfer buffers (made here at
// twice the buffer size): receive empty, send with the whole half free.
void TCP_init_streams(TcpPort* port);

}  // namespace Kolvane
