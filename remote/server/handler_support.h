// handler_support: what the blob, slice, event and information handlers
// share: the status vector each API call gets, and the objects a packet
// names by id.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"

namespace Kolvane {

// A status vector as every API call of a handler is given: 20 words, {1, 0,
// 0} until the call fills it.
struct LocalStatus {
    QEL_STATUS words[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    QEL_STATUS* get() { return words; }
    QEL_STATUS code() const { return words[1]; }
    void set(QEL_STATUS code) { SRVR_status_code(words, code); }  // {1, code, 0}
};

// The object of type T the packet's id names in the port's table; null for
// an id of no object, or of an object of another kind.  Ids are 16-bit on
// the wire: a negative short is the same id read unsigned.
template <typename T>
T* SRVR_find(RemotePort* port, int16_t id) {
    return REMOTE_find<T>(port, static_cast<uint16_t>(id));
}

// Answers with an object id, no data and the status; the connection goes on.
inline PacketOutcome SRVR_reply(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    SRVR_send_response(port, send, object, status);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
