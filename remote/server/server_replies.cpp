// server_replies.cpp: the response packet a handler answers with.
#include "remote/server/server_replies.h"

namespace Kolvane {

namespace {

bool send_packet(RemotePort* port, WirePacket* packet) {
    return port->operations.send && port->operations.send(port, packet);
}

// The operation, object and status of a response; its blob id and data
// are the caller's.
void fill_response(WirePacket* send, int32_t operation, int16_t object, const QEL_STATUS* status) {
    send->operation = operation;
    send->response.object = object;
    const QEL_STATUS success[3] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    const QEL_STATUS* source = status ? status : success;
    int i = 0;
    for (; i < kWireStatusWords - 1 && source[i] != STATUS_ARG_END; i += 2) {
        send->response.status[i] = source[i];
        send->response.status[i + 1] = source[i + 1];
    }
    send->response.status[i < kWireStatusWords ? i : kWireStatusWords - 1] = STATUS_ARG_END;
}

}  // namespace

bool SRVR_send_response(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    send->response.blob_id = {};
    return SRVR_send_data_response(port, send, object, nullptr, 0, status);
}

bool SRVR_send_data_response(RemotePort* port, WirePacket* send, int16_t object, const void* data, uint16_t length,
                             const QEL_STATUS* status) {
    CSTR_point(&send->response.data, data, length);
    fill_response(send, WIRE_RESPONSE, object, status);
    const bool sent = send_packet(port, send);
    CSTR_release(&send->response.data);  // the caller's bytes are not the packet's
    return sent;
}

bool SRVR_send_piggyback(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    send->response.blob_id = {};
    CSTR_point(&send->response.data, nullptr, 0);
    fill_response(send, WIRE_RESPONSE_PIGGYBACK, object, status);
    return port->operations.send_partial ? port->operations.send_partial(port, send) : send_packet(port, send);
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
