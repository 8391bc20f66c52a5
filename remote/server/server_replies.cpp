// server_replies.cpp: the response packet every handler answers with.
#include "remote/server/server_replies.h"

namespace Kolvane {

bool SRVR_send_response(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    return SRVR_send_data_response(port, send, object, nullptr, 0, status);
}

bool SRVR_send_data_response(RemotePort* port, WirePacket* send, int16_t object, const void* data, uint16_t length,
                             const QEL_STATUS* status) {
    send->operation = WIRE_RESPONSE;
    send->response.object = object;
    send->response.blob_id = {};
    if (length != 0)
        CSTR_point(&send->response.data, data, length);
    else
        send->response.data.length = 0;
    const QEL_STATUS success[3] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    const QEL_STATUS* source = status ? status : success;
    int i = 0;
    for (; i < kWireStatusWords - 1 && source[i] != STATUS_ARG_END; i += 2) {
        send->response.status[i] = source[i];
        send->response.status[i + 1] = source[i + 1];
    }
    send->response.status[i < kWireStatusWords ? i : kWireStatusWords - 1] = STATUS_ARG_END;
    return port->operations.send && port->operations.send(port, send);
}

bool SRVR_send_partial(RemotePort* port, WirePacket* packet) {
    if (port->operations.send_partial)
        return port->operations.send_partial(port, packet);
    return port->operations.send && port->operations.send(port, packet);
}

}  // namespace Kolvane
