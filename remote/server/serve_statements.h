// serve_statements: the packet handlers of SQL statements other than fetch:
// allocate, prepare, execute (with and without an output message), execute
// immediate, insert, set cursor name and free; and the look-ups the fetch
// handlers share with them.
#pragma once

// Every handler answers with one WIRE_RESPONSE carrying the status vector of
// the public API call it made (an execute with an output message sends its
// WIRE_SQL_RESPONSE first, in the same send buffer).  A statement id that
// names no statement of this port is answered with bad_req_handle, a
// transaction id other than 0 that names none with bad_trans_handle, and
// any packet on a port without an attachment with bad_db_handle: nothing is
// called then.  The connection goes on after every answer.

#include <cstdint>

#include "qvapi.h"
#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// The answer's object for a statement the free dropped.
inline constexpr int16_t kDroppedStatement = -1;  // 65535 on the wire

// The statement with that id on the port -> null after answering
// bad_db_handle (no attachment) or bad_req_handle.
RemoteStatement* SRVR_statement_or_answer(RemotePort* port, WirePacket* send, int16_t id);

PacketOutcome SRVR_serve_allocate_statement(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_prepare_statement(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_EXECUTE and WIRE_EXECUTE2.
PacketOutcome SRVR_serve_execute_statement(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_EXECUTE_IMMEDIATE and WIRE_EXECUTE_IMMEDIATE2.
PacketOutcome SRVR_serve_execute_immediate(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_insert_row(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_set_cursor(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_free_statement(RemotePort* port, WirePacket* received, WirePacket* send);

}  // namespace Kolvane
