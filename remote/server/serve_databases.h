// serve_databases: the packets that attach, create, detach and drop a
// database and attach to, detach from and start a service of the services
// manager, each served through the public API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/server/server_replies.h"

namespace Kolvane {

// The parameter block the server passes on: the client's block (its
// `version` byte alone when the client sent none) without any item 19 of
// its own, then {19, length, the port's user name} when the port has one.
// Items run {code, length byte, bytes}; an item whose length runs past the
// block ends the walk and the rest is kept as it came.
std::vector<uint8_t> SRVR_user_block(const RemotePort* port, const uint8_t* block, uint32_t length, uint8_t version);

// WIRE_ATTACH and WIRE_CREATE: the port's one attachment.  Refused with
// dbbnotzer while the port holds an attachment.
PacketOutcome SRVR_serve_attach_database(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_DETACH: on success every object of the database goes.
PacketOutcome SRVR_serve_detach_database(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_DROP_DATABASE: as detach, also when the drop completed with errors.
PacketOutcome SRVR_serve_drop_database(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_SERVICE_ATTACH, WIRE_SERVICE_DETACH, WIRE_SERVICE_START.
PacketOutcome SRVR_serve_service_attach(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_service_detach(RemotePort* port, WirePacket* received, WirePacket* send);
PacketOutcome SRVR_serve_service_start(RemotePort* port, WirePacket* received, WirePacket* send);

}  // namespace Kolvane
