// server_replies: what a handler answers with: the outcome of a packet, the
// handler's type, and the response carrying an object id, data and a status
// vector rewritten for the client's protocol version, whose texts are kept
// in the connection's store; and the check of the port's attachment that
// every packet after the hand-shake passes before its handler.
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

// Answers WIRE_RESPONSE with `object`, the first `data_length` bytes at the
// address the handler left in send->response.data (none when 0; a length
// above what the string points at is cut to it), the blob id the handler
// left in send->response.blob_id, and `status` (null: success {1, 0, 0}).
// The vector travels as the port's protocol version reads it (below 10
// without warnings and with bare code numbers; counted strings as strings;
// at most 20 words and 1,024 bytes of texts), and its texts are copied
// into the port's store, so the sent packet names no storage of the
// caller.  -> the primary code of `status` (0 for success); a send that
// fails is left to the transport, which ends the connection.
QEL_STATUS SRVR_send_reply(RemotePort* port, WirePacket* send, int16_t object, uint32_t data_length,
                           const QEL_STATUS* status);

// The same with no data and a blob id of 0 -> whether the packet went out.
bool SRVR_send_response(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status);

// The same with `length` bytes of data at `data` (not copied: they must
// last until the call returns) and the blob id the handler left in the
// reply -> whether it went out.
bool SRVR_send_data_response(RemotePort* port, WirePacket* send, int16_t object, const void* data, uint16_t length,
                             const QEL_STATUS* status);
// Sends a packet that more will follow in the same send buffer (the plain
// send where the port has no partial one) -> whether it went.
bool SRVR_send_partial(RemotePort* port, WirePacket* packet);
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

// What an operation needs of the port's attachment before its handler runs.
enum class AttachmentNeed {
    none,      // served whatever the port holds (WIRE_AUX_CONNECT: a connection of its own)
    absent,    // makes one: WIRE_ATTACH, WIRE_CREATE, WIRE_SERVICE_ATTACH
    database,  // works on the attached database
    service,   // works on the attached services manager
};
AttachmentNeed SRVR_attachment_need(int32_t operation);

// Checks the packet against what its operation needs -> true when the
// handler may run; else the client has been answered and nothing was
// touched: an attach, create or service attach on a port that holds an
// attachment gets dbbnotzer (a second attachment would replace the first,
// whose transactions and locks nobody could end any more; the one held
// stays as it is); an operation on a database before an attach, after its
// detach or on a services attachment gets bad_db_handle, one on a service
// without a services attachment bad_svc_handle.
bool SRVR_check_attachment(RemotePort* port, int32_t operation, WirePacket* send);

}  // namespace Kolvane
