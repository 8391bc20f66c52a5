// server_replies.cpp: the response packet a handler answers with, its
// status vector converted for the client and kept in the connection's
// store, and the attachment check made before a handler runs.
#include "remote/server/server_replies.h"

#include <algorithm>

#include "remote/server/server_objects.h"
#include "remote/wire/wire_status.h"

namespace Kolvane {

namespace {

constexpr QEL_STATUS kSuccess[3] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};

bool send_packet(RemotePort* port, WirePacket* packet) {
    return port->operations.send && port->operations.send(port, packet);
}

// The data length a response may carry: within what the handler pointed
// at and what a counted string can say.
uint16_t data_length_of(const CountedString& data, uint32_t asked) {
    if (data.address == nullptr)
        return 0;
    const uint32_t held = std::max<uint32_t>(data.capacity, data.length);
    return static_cast<uint16_t>(std::min<uint32_t>({asked, held, UINT16_MAX}));
}

// Builds the response (WIRE_RESPONSE or WIRE_RESPONSE_PIGGYBACK).
void fill(RemotePort* port, WirePacket* send, int32_t operation, int16_t object, uint32_t data_length,
          const QEL_STATUS* source) {
    send->operation = operation;
    send->response.object = object;
    send->response.data.length = data_length ? data_length_of(send->response.data, data_length) : 0;
    WireStatus converted;
    WIRE_convert_status(source, port->protocol_version, &converted);
    // The converted vector's texts lie in `converted` and in the caller's
    // storage: both are copied into the port's store, which lives as long
    // as the connection.
    std::copy(converted.vector, converted.vector + kWireStatusWords, send->response.status);
    send->response.status[kWireStatusWords - 1] = STATUS_ARG_END;
    REMOTE_save_status_strings(port, send->response.status);
}

// Builds and sends the response -> whether it went out.
bool reply(RemotePort* port, WirePacket* send, int16_t object, uint32_t data_length, const QEL_STATUS* source) {
    fill(port, send, WIRE_RESPONSE, object, data_length, source);
    return send_packet(port, send);
}

}  // namespace

QEL_STATUS SRVR_send_reply(RemotePort* port, WirePacket* send, int16_t object, uint32_t data_length,
                           const QEL_STATUS* status) {
    const QEL_STATUS* source = status ? status : kSuccess;
    reply(port, send, object, data_length, source);
    return source[0] == STATUS_ARG_CODE ? source[1] : 0;
}

bool SRVR_send_response(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    send->response.blob_id = {};
    return reply(port, send, object, 0, status ? status : kSuccess);
}

bool SRVR_send_data_response(RemotePort* port, WirePacket* send, int16_t object, const void* data, uint16_t length,
                             const QEL_STATUS* status) {
    CSTR_point(&send->response.data, data, length);
    const bool sent = reply(port, send, object, length, status ? status : kSuccess);
    CSTR_release(&send->response.data);  // the caller's bytes are not the packet's
    return sent;
}

bool SRVR_send_piggyback(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    send->response.blob_id = {};
    fill(port, send, WIRE_RESPONSE_PIGGYBACK, object, 0, status ? status : kSuccess);
    return SRVR_send_partial(port, send);
}

bool SRVR_send_partial(RemotePort* port, WirePacket* packet) {
    if (port->operations.send_partial)
        return port->operations.send_partial(port, packet);
    return send_packet(port, packet);
}

PacketOutcome SRVR_serve_unavailable(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    return SRVR_answer_code(port, send, qel_wish_list);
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

AttachmentNeed SRVR_attachment_need(int32_t operation) {
    switch (operation) {
    case WIRE_ATTACH:
    case WIRE_CREATE:
    case WIRE_SERVICE_ATTACH:
        return AttachmentNeed::absent;
    case WIRE_AUX_CONNECT:
        return AttachmentNeed::none;
    case WIRE_SERVICE_DETACH:
    case WIRE_SERVICE_INFO:
    case WIRE_SERVICE_START:
        return AttachmentNeed::service;
    default:
        return AttachmentNeed::database;
    }
}

bool SRVR_check_attachment(RemotePort* port, int32_t operation, WirePacket* send) {
    QEL_STATUS refusal = 0;
    switch (SRVR_attachment_need(operation)) {
    case AttachmentNeed::none:
        break;
    case AttachmentNeed::absent:
        if (SRVR_port_database(port, false) || SRVR_port_database(port, true))
            refusal = qel_dbbnotzer;
        break;
    case AttachmentNeed::database:
        if (!SRVR_port_database(port, false))
            refusal = qel_bad_db_handle;
        break;
    case AttachmentNeed::service:
        if (!SRVR_port_database(port, true))
            refusal = qel_bad_svc_handle;
        break;
    }
    if (refusal == 0)
        return true;
    SRVR_answer_code(port, send, refusal);
    return false;
}

}  // namespace Kolvane
