// server_replies.cpp: the response packet a handler answers with.
#include "remote/server/server_replies.h"

namespace Kolvane {

namespace {

bool send_packet(RemotePort* port, WirePacket* packet) {
    return port->operations.send && port->operations.send(port, packet);
}

}  // namespace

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
    return send_packet(port, send);
}

bool SRVR_send_partial(RemotePort* port, WirePacket* packet) {
    if (port->operations.send_partial)
        return port->operations.send_partial(port, packet);
    return send_packet(port, packet);
}

PacketOutcome SRVR_serve_unavailable(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    const QEL_STATUS status[3] = {STATUS_ARG_CODE, qel_wish_list, STATUS_ARG_END};
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

void SRVR_status_code(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
}

PacketOutcome SRVR_answer_code(RemotePort* port, WirePacket* send, QEL_STATUS code) {
    QEL_STATUS status[3];
    SRVR_status_code(status, code);
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
