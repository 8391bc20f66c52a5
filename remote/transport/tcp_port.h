// tcp_port: TCP ports of the remote protocol: the server's listening port and
// the connections it accepts, a client's connection, and the secondary event
// channel, each with its operations installed.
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

#include <cstdint>
#include <string>

#include "qvapi.h"
#include "remote/transport/tcp_state.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// ---- ports ----

// Server side: a listening port on settings.bind_address and the port the
// service names (binding again after "address in use" settings.bind_retries
// times) -> the port, or null with the status vector set
// (net_connect_listen_err).  The port's operations are installed and its
// server flags set.
RemotePort* TCP_listen(const TcpSettings& settings, QEL_STATUS* status);

// The port number a listening port (or an event listener) is bound to.
uint16_t TCP_local_port(const RemotePort* port);

// Client side: connects to `host` ("host/service" or "host"; an empty host
// is this computer), waiting up to settings.connect_timeout_ms, and sends
// `connect` when it is not null -> the port, or null with the status vector set
// (network_error with the host, then net_lookup_err or net_connect_err).
RemotePort* TCP_connect(const std::string& name, WirePacket* connect, QEL_STATUS* status, const TcpSettings& settings);

// Takes the next pending connection of a listening port -> the new port
// (linked at the head of the listening port's list, registered as live), or
// null when none was pending or the accept failed.
RemotePort* TCP_accept_connection(RemotePort* listener);

// The port's disconnect operation: shuts the socket down, state
// disconnected, off the table of live connections; a server port's event
// channel goes with it, a client's is marked as torn down and shut down (its
// reader frees it).  A port with a parent is freed by the loop's next pass;
// one without is freed here, and a listening port frees with it every port
// still in its list (call it once no thread uses them).
void TCP_disconnect(RemotePort* port);

// The port's accept operation: reads the user identification of the
// WIRE_CONNECT into the port's user name (a label, never a login).
// Always succeeds.
bool TCP_accept(RemotePort* port, WirePacket* connect);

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

}  // namespace Kolvane
