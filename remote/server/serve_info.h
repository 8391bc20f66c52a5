// serve_info: the packet handler of the information calls on the port's
// database, a request, a transaction, a blob, an SQL statement and the
// port's service session.
#pragma once

#include <string>

#include "remote/server/server_replies.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// What the server adds to a database information answer: implementation
// 50, class 4 (this server), base level 1.
inline constexpr uint8_t kServerImplementation = 50;
inline constexpr uint8_t kServerClass = 4;
inline constexpr uint8_t kServerBaseLevel = 1;

// WIRE_INFO_DATABASE, WIRE_INFO_REQUEST (at the packet's incarnation as
// level), WIRE_INFO_TRANSACTION, WIRE_INFO_BLOB, WIRE_INFO_SQL (object id
// checked by its kind; a statement's like a request's, bad_req_handle),
// WIRE_SERVICE_INFO (the port's services attachment, bad_svc_handle
// without one).
// The answer is always the whole buffer the client asked for, zero-filled
// past what the call wrote; a database's has the server's part merged in
// (this computer's name, the pair above, the server's version text).
PacketOutcome SRVR_serve_get_information(RemotePort* port, WirePacket* received, WirePacket* send);

// The server's version text as a database answer carries it: the build
// and product text, "/", the port's own version text.
std::string SRVR_server_version_text(const RemotePort* port);

}  // namespace Kolvane
