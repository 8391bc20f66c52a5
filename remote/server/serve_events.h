// serve_events: the packet handlers of events and of the event channel:
// WIRE_QUEUE_EVENTS, WIRE_CANCEL_EVENTS, WIRE_CONNECT_REQUEST and
// WIRE_AUX_CONNECT, and the delivery the event manager calls.
#pragma once

// A queued event is handed to the dispatcher with its key (remote_objects.h) as
// the delivery's argument.  The delivery, on the event manager's thread,
// looks the key up under the keys' lock: a live event is marked no longer
// queued and, when its port has a connected event channel, a WIRE_EVENT
// goes out on it; a key of an event freed or queued again meanwhile finds
// nothing.  Each registration takes a fresh key, so a delivery of a
// cancelled registration is never taken for the next one.

#include <cstdint>

#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Events one database of a port may hold; one more is too_many_handles.
inline constexpr uint32_t kMaxEventsPerDatabase = 256;

// WIRE_QUEUE_EVENTS: reuses an event of the database that is not queued,
// else makes one (up to the bound); answers the dispatcher's event id.
PacketOutcome SRVR_serve_queue_events(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_CANCEL_EVENTS: the database's event with the client's event id is
// cancelled when queued; success when none matches.
PacketOutcome SRVR_serve_cancel_events(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_CONNECT_REQUEST: the port's event channel is made, its address
// answered, then the client's connection to it awaited; the database's
// events deliver on it from then on.
PacketOutcome SRVR_serve_aux_request(RemotePort* port, WirePacket* received, WirePacket* send);

// WIRE_AUX_CONNECT: refused, and the connection ended (see the source).
PacketOutcome SRVR_serve_aux_connect(RemotePort* port, WirePacket* received, WirePacket* send);

// The event manager's delivery routine: `argument` is the event's key.
void SRVR_event_delivered(void* argument, uint16_t length, const unsigned char* updated);

// Cancels every queued event of the database and frees them all (their
// keys go with them, so a delivery already on its way finds nothing);
// errors are not reported.  For a detach and a connection's teardown.
void SRVR_release_events(RemoteDatabase* database);

}  // namespace Kolvane
