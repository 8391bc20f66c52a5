// handler_support.cpp: the port's database, and the short answers.
#include "remote/server/handler_support.h"

namespace Kolvane {

void LocalStatus::set(QEL_STATUS code) {
    words[0] = STATUS_ARG_CODE;
    words[1] = code;
    words[2] = STATUS_ARG_END;
}

// Null means either no record or one whose handle is already 0, as the connection's teardown
// leaves it once the engine's side has ended.
RemoteDatabase* SRVR_port_database(RemotePort* port) {
    RemoteDatabase* database = port->context;
    return database != nullptr && database->handle != 0 ? database : nullptr;
}

// A refusal is an ordinary answer with object id 0, and the connection goes on.
PacketOutcome SRVR_refuse(RemotePort* port, WirePacket* send, QEL_STATUS code) {
    LocalStatus status;
    status.set(code);
    return SRVR_reply(port, send, 0, status.get());
}

PacketOutcome SRVR_reply(RemotePort* port, WirePacket* send, int16_t object, const QEL_STATUS* status) {
    SRVR_send_response(port, send, object, status);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
