// client_services.cpp: a services-manager session on another node: detach,
// query and start (attach is with the other connection routines).  A
// session is a connection of its own whose database record stands for the
// server's service object; the answers carry the remote services
// manager's status vector as it sent it.
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// The session behind the caller's handle variable, on a port of protocol
// 8 or later -> null with the status set (bad_svc_handle, or wish_list
// with unavailable returned in *code).
RemoteDatabase* find_session(ClientCall* call, const uint32_t* handle, QEL_STATUS* code) {
    auto* session = handle != nullptr ? call->find<RemoteDatabase>(*handle) : nullptr;
    if (session == nullptr || !(session->flags & RemoteDatabase::kServices)) {
        *code = call->fail(qel_bad_svc_handle);
        return nullptr;
    }
    if (!call->supports(8)) {
        *code = call->unsupported();
        return nullptr;
    }
    return session;
}

}  // namespace

QEL_STATUS REM_service_detach(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    QEL_STATUS code = 0;
    RemoteDatabase* session = find_session(&call, handle, &code);
    if (session == nullptr)
        return code;
    code = REM_send_object_op(call.connection(), WIRE_SERVICE_DETACH, session->id, call.status());
    if (code != 0)
        return code;  // the session stays
    REM_disconnect(call.connection());
    *handle = 0;
    return call.fail(0);
}

QEL_STATUS REM_service_query(QEL_STATUS* status, uint32_t* handle, uint32_t* /*reserved*/, uint16_t send_length,
                             const uint8_t* send_items, uint16_t receive_length, const uint8_t* receive_items,
                             uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    QEL_STATUS code = 0;
    RemoteDatabase* session = find_session(&call, handle, &code);
    if (session == nullptr)
        return code;
    WirePacket& packet = call.connection()->packet;
    CSTR_point(&packet.info.receive_items, receive_items, receive_items != nullptr ? receive_length : 0);
    code = REM_info_exchange(call.connection(), call.status(), WIRE_SERVICE_INFO, session->id, 0, send_length,
                             send_items, buffer_length, buffer);
    CSTR_release(&packet.info.receive_items);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

QEL_STATUS REM_service_start(QEL_STATUS* status, uint32_t* handle, uint32_t* /*reserved*/, uint16_t spb_length,
                             const uint8_t* spb) {
    ClientCall call(status);
    QEL_STATUS code = 0;
    RemoteDatabase* session = find_session(&call, handle, &code);
    if (session == nullptr)
        return code;
    ClientConnection* connection = call.connection();
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_SERVICE_START;
    packet.info.object = static_cast<int16_t>(session->id);
    packet.info.incarnation = 0;
    CSTR_point(&packet.info.items, spb, spb != nullptr ? spb_length : 0);
    packet.info.buffer_length = static_cast<int16_t>(spb_length > 0x7FFF ? 0x7FFF : spb_length);
    code = REM_send_and_receive(connection, call.status());
    CSTR_release(&packet.info.items);
    if (code != 0)
        return code;
    REM_keep_success(call.status());
    return 0;
}

}  // namespace Kolvane
