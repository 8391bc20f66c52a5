// connection_handshake: the server's side of a connection's first packet:
// the choice among the client's protocol offers and the answer to
// WIRE_CONNECT, which fixes the port's version, architecture and batching.
#pragma once

#include <cstdint>

#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Protocol versions the server speaks, and the highest connection type it
// grants (4: batching with the out-of-band signal on the event channel).
inline constexpr int16_t kServerMinimumVersion = 3;
inline constexpr int16_t kServerMaximumVersion = 10;
inline constexpr uint16_t kServerMaximumType = 4;

// The offer the server takes, or none.
struct ProtocolChoice {
    bool accepted = false;
    int16_t version = 0;
    int32_t architecture = 0;
    uint16_t type = 0;
    int index = -1;  // the offer taken, in the request's order
};

// Walks the first `count` offers in order (a count outside 0..10 is read as
// none).  An offer qualifies when its version lies in 3..10 and its
// architecture is generic or symmetric; a qualifying offer whose weight,
// read as unsigned 16 bits, is at least the best so far becomes the choice.
// So the heaviest wins and, among equal weights, the later one.  The type is
// the offer's maximum type, capped at 4.
ProtocolChoice SRVR_choose_protocol(const ConnectRequest& request);

// What the answer to a WIRE_CONNECT was.
enum class ConnectOutcome {
    accepted,  // WIRE_ACCEPT sent (a send that failed ended the port in the transport)
    rejected,  // no offer qualified: WIRE_REJECT sent, the port still at version 0
    refused,   // the transport's accept refused the user identification: WIRE_REJECT sent
};

// The server's answer to `received` (a WIRE_CONNECT) on a port still at
// version 0, built in `reply` and sent with the port's send operation.
// The port's accept operation reads the user identification first.  On
// acceptance the port takes the version (its version text gains "/P<n>"),
// flag PORT_symmetric for the symmetric architecture, PORT_no_batching and
// PORT_no_oob for type 2, PORT_no_oob for type 3.  A rejection leaves the
// port as it was.
ConnectOutcome SRVR_accept_connect(RemotePort* port, WirePacket* received, WirePacket* reply);

}  // namespace Kolvane
