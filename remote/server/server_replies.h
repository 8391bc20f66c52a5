// server_replies: what a handler answers with: the outcome of a packet, the
// handler's type, and the response carrying an object id and a status
// vector.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Whether the connection goes on after the packet.
enum class PacketOutcome {
    keep,   // the port serves its next packet
    ended,  // the connection is over: the caller disconnects the port
};

// A handler answers `received` on `port`, building its answer in `send` and
// sending it with the port's send operation -> whether the connection goes
// on.  An exception it throws ends the connection too, after the client got
// the error as a response.  A send that fails needs no answer of its own:
// the transport has ended the port and its next receive says so.
using PacketHandler = PacketOutcome (*)(RemotePort* port, WirePacket* received, WirePacket* send);

// Answers WIRE_RESPONSE with the object id, no data and the status vector
// (null: success, {1, 0, 0}) -> whether it went out.
bool SRVR_send_response(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status);

// The same with `length` bytes of data at `data` (not copied: they must
// last until the call returns) and the blob id the handler left in the
// reply -> whether it went out.
bool SRVR_send_data_response(RemotePort* port, WirePacket* send, int16_t object, const void* data, uint16_t length,
                             const QEL_STATUS* status);

// The same as WIRE_RESPONSE_PIGGYBACK, with the port's partial send: it
// goes out with the packets that follow it (the rows a start-and-receive
// answers with).
bool SRVR_send_piggyback(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status);

// The stand-in of a handler not written yet: WIRE_RESPONSE with
// {1, wish_list, 0}; the connection goes on.
PacketOutcome SRVR_serve_unavailable(RemotePort* port, WirePacket* received, WirePacket* send);

// Fills `status` with {1, code, 0}.
void SRVR_status_code(QEL_STATUS* status, QEL_STATUS code);

// Answers {1, code, 0} with object 0 -> keep: the connection goes on.
PacketOutcome SRVR_answer_code(RemotePort* port, WirePacket* send, QEL_STATUS code);

}  // namespace Kolvane
