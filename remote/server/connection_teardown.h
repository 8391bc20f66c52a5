// connection_teardown: the one way a connection of the packet server ends
// (the client's disconnect, a lost or broken connection, a handler's
// failure, the server's stop): everything the connection held in the
// engine is given back and its port is disconnected.
#pragma once

#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// Tears the port down; `send` and `received` are the packets its worker
// used (either may be null: their storage is freed when given).  A port
// that is another connection's event channel is left alone (its owner's
// teardown ends it).  Otherwise the port is marked as being torn down and,
// when it holds an attachment, each call made outside the engine:
// - a services attachment is detached and nothing else;
// - a database attachment: cancelling is switched off; the events still
//   queued are cancelled first (no delivery comes for them afterwards);
//   every request and statement is released; every transaction in limbo
//   (prepared or reconnected) is only forgotten, so it stays for a later
//   reconnect, every other one is rolled back; then the database is
//   detached.  When the detach is refused (a rollback that failed left a
//   transaction open) the attachment is purged as the server's shutdown
//   purges it, so that its locks do not stay, and both are logged.
// Then every remote object of the connection and the database record are
// freed, the object table and the connection's texts (name, version,
// password, user, host) cleared, and the transport's disconnect runs: the
// caller must not use the port afterwards.  Failures of the calls are not
// reported to anyone (the client is gone); the teardown always completes.
void SRVR_disconnect_port(RemotePort* port, WirePacket* send, WirePacket* received);

}  // namespace Kolvane
