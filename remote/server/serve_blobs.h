// serve_blobs: the packet handlers of blobs: create and open (with or
// without a blob parameter block), segments read one at a time or in runs,
// segments written one at a time or in runs, close, cancel and seek.
#pragma once

#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Segment runs, both ways: each segment a 16-bit little-endian length and
// that many bytes.  A batched WIRE_GET_SEGMENT answers a run in the
// response's data, with the run's end in its object:
inline constexpr int16_t kSegmentRunFull = 0;     // the client's buffer filled up
inline constexpr int16_t kSegmentRunPartial = 1;  // the last piece is the start of a longer segment
inline constexpr int16_t kSegmentRunEnd = 2;      // the blob ended

// WIRE_CREATE_BLOB, WIRE_CREATE_BLOB2, WIRE_OPEN_BLOB, WIRE_OPEN_BLOB2
// (transaction id checked): the blob gets an id, linked into its
// transaction's list; a create answers the new blob id in the response's
// blob id.  With no id left the blob is cancelled (too_many_handles).
PacketOutcome SRVR_serve_open_blob(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_GET_SEGMENT (blob id checked): the packet's length is the buffer
// the client offers.  Without batching one segment (segment and segstr_eof
// in the status); with batching a run, ended as above with status success.
PacketOutcome SRVR_serve_get_segment(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_PUT_SEGMENT, WIRE_BATCH_SEGMENTS (blob id checked): a run stops at
// its first error.
PacketOutcome SRVR_serve_put_segment(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_CLOSE_BLOB, WIRE_CANCEL_BLOB (blob id checked): success releases
// the blob and its id.
PacketOutcome SRVR_serve_end_blob(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_SEEK_BLOB (blob id checked): the position reached travels in the
// low word of the response's blob id.
PacketOutcome SRVR_serve_seek_blob(RemotePort* port, WirePacket* received, WirePacket* send);

}  // namespace Kolvane
