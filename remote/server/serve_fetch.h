// serve_fetch: WIRE_FETCH, rows of an open cursor sent back to back in one
// send buffer, and the rows read ahead for the next fetch.
#pragma once

// One fetch asks for a number of rows.  The server answers each row with a
// WIRE_FETCH_RESPONSE of status 0 and count 1 (sent partially: they share
// the send buffer) and ends with one of count 0 whose status is 0 while the
// cursor may have more rows and 100 at its end; up to protocol version 7 the
// last row of a full batch rides in that final response instead.  Then it
// reads as many rows ahead into the statement's message ring as it just
// sent, so that the next fetch answers them without calling the engine.
//
// Rows asked: 1 on a port that does not batch and for a statement that must
// not be fetched in batches (which reads nothing ahead); else the packet's
// count, held to 1 .. 4 x the batch size of the statement's row, so the ring
// never holds more than twice that.  An error met while reading ahead is
// kept and answered once the rows before it are used up; the end of the
// cursor met while reading ahead ends the fetch that uses up the rows.
// A statement that reads blob segments is fetched one row per packet, its
// fetch response followed by a WIRE_RESPONSE with the call's status.

#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

PacketOutcome SRVR_serve_fetch_rows(RemotePort* port, WirePacket* received, WirePacket* send);

// The most rows one fetch of the statement answers and reads ahead.
uint32_t SRVR_fetch_row_limit(const RemotePort* port, const RemoteStatement* statement);

}  // namespace Kolvane
