// packet_dispatch: what the packet server does with one packet of a
// connection: the hand-shake while the port is at version 0, the end of the
// connection, and the table of handlers (packet_operations.def) for the rest.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Serves one packet.  While the port is at version 0 only WIRE_CONNECT is
// served, once; any other packet first, or a connect on a port past its
// hand-shake, ends the connection.  A rejected connect ends it too (the
// client tries again on a new one).  WIRE_EXIT and WIRE_DISCONNECT end it;
// WIRE_DUMMY is answered with WIRE_DUMMY; an operation without a handler is
// logged ("SERVER/process_packet: don't understand packet type %d") and
// ends the connection.  A handler of the table runs only once the packet
// passed SRVR_check_attachment (a refused packet is answered and the
// connection goes on); a handler put in by SRVR_set_handler answers for
// itself.  Every handler starts with a reply whose object and blob id are
// 0.  A handler's exception is logged with its own text, answered with its
// status and ends only this connection.  Never throws.
PacketOutcome SRVR_process_packet(RemotePort* port, WirePacket* received, WirePacket* send);

// The handler of an operation (null when the operation has none).
PacketHandler SRVR_handler(int32_t operation);

// Replaces the handler of an operation that has a row in the table ->
// the handler it had; for an operation without a row nothing changes and
// the answer is null.  Meant for start-up (and tests), before packets flow.
PacketHandler SRVR_set_handler(int32_t operation, PacketHandler handler);

}  // namespace Kolvane
