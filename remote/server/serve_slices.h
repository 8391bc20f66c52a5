// serve_slices: the packet handlers of array slices: WIRE_GET_SLICE answers
// the elements an SDL selects in a WIRE_SLICE packet, WIRE_PUT_SLICE writes
// the elements the packet carries.
#pragma once

#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// WIRE_GET_SLICE (transaction id checked).  The length the client asks for
// is cut, before anything is allocated, to what the SDL's subscripts can
// reach (when its ranges are known) and to the port's allocation ceiling;
// the buffer is zero-filled.  Success answers WIRE_SLICE with the bytes
// the engine returned, laid out by the request's SDL; an error answers a
// response.
PacketOutcome SRVR_serve_get_slice(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_PUT_SLICE (transaction id checked): the elements received (never
// more than arrived, whatever length the packet claims) go to the array
// the packet's id names, or to a new one; the array's id travels back in
// the response's blob id.
PacketOutcome SRVR_serve_put_slice(RemotePort* port, WirePacket* received, WirePacket* send);

// The most bytes a get of that SDL may have allocated for it on the port.
uint32_t SRVR_slice_ceiling(const RemotePort* port, const SliceRequest& request);

}  // namespace Kolvane
