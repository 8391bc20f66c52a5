// handler_support: what the packet handlers share: the port's database, the
// objects a packet names by id, and the error answers they give.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/server/packet_handler.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// A status vector as every API call of a handler is given: 20 words, {1, 0,
// 0} until the call fills it.
struct LocalStatus {
    QEL_STATUS words[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    QEL_STATUS* get() { return words; }
    QEL_STATUS code() const { return words[1]; }
    // {1, code, 0}.
    void set(QEL_STATUS code);
};

// The port's attached database; null when the port has none (the
// handlers answer bad_db_handle then, never touching a missing object).
RemoteDatabase* SRVR_port_database(RemotePort* port);

// The object of type T the packet's id names in the port's table; null for
// an id of no object, or of an object of another kind.  Ids are 16-bit on
// the wire: a negative short is the same id read unsigned.
template <typename T>
T* SRVR_find(RemotePort* port, int16_t id) {
    return REMOTE_find<T>(port, static_cast<uint16_t>(id));
}

// Answers WIRE_RESPONSE with object 0 and {1, code, 0}; the connection goes on.
PacketOutcome SRVR_refuse(RemotePort* port, WirePacket* send, QEL_STATUS code);

// Answers with an object id, no data and the status; the connection goes on.
PacketOutcome SRVR_reply(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status);

}  // namespace Kolvane
