// serve_requests: the packets that compile, start, feed, read and release
// a BLR request, run a DDL string or a one-shot transact request, each
// served through the public API.
#pragma once

#include <cstdint>

#include "remote/server/server_replies.h"

namespace Kolvane {

// A request whose message slots hold the formats of the BLR's messages,
// each message a ring of one holding no data; the highest message number
// gives the slots (one slot when the BLR declares none) -> null when the
// BLR is no message BLR.  Not linked, no id, no engine handle.
RemoteRequest* SRVR_parse_request(const uint8_t* blr, uint32_t length);

// The rows one WIRE_RECEIVE (or a start-and-receive) may ask for: at least
// 1, at most four batches -> the count to serve.  The client reads a batch
// that ends early as it reads any other.
uint32_t SRVR_clamp_row_count(int32_t asked, uint32_t batch_size);

// WIRE_COMPILE: answers the new request's id.  A table with no id left
// releases the engine's request again and answers too_many_handles.
PacketOutcome SRVR_serve_compile_request(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_START, WIRE_START_AND_RECEIVE: the request (at the packet's level)
// starts in the transaction; the receive forms answer a piggyback response
// naming the message the request delivers, then its rows.
PacketOutcome SRVR_serve_start_request(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_START_AND_SEND, WIRE_START_SEND_AND_RECEIVE: as start, with the
// message the packet carried.
PacketOutcome SRVR_serve_start_and_send(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_SEND: the message the packet carried goes to the request.
PacketOutcome SRVR_serve_send_message(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_RECEIVE: up to the asked count of rows of one message, then rows
// read ahead into the message's ring while the request delivers the same
// message again; a read-ahead error waits in the request until its rows
// are used up.
PacketOutcome SRVR_serve_receive_messages(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_RELEASE: the request and every incarnation go.
PacketOutcome SRVR_serve_release_request(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_DDL: one DYN string in the packet's transaction.
PacketOutcome SRVR_serve_execute_ddl(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_TRANSACT: compile, run once and release, with the port's transact
// messages; success answers WIRE_TRANSACT_RESPONSE with the output message.
PacketOutcome SRVR_serve_transact_request(RemotePort* port, WirePacket* received, WirePacket* send);

}  // namespace Kolvane
