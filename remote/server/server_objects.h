// server_objects: the packet server's side of a connection's objects: the
// port's attached database, the release of a transaction with its blobs,
// and of everything a database holds, each object's id given back.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/wire/remote_objects.h"

namespace Kolvane {

// The port's attached database, or null when the port holds none (no
// attach yet, or a services-manager attachment when `services` is false;
// only a services attachment when it is true).
RemoteDatabase* SRVR_port_database(const RemotePort* port, bool services = false);

// Frees one blob of a transaction: unlinked from the transaction's list,
// its id given back, its buffer (made with new[] when larger than its
// inline byte) and the blob freed.  The engine's blob is the caller's.
void SRVR_release_blob(RemotePort* port, RemoteBlob* blob);

// Frees a transaction whose engine transaction is over: the requests and
// statements that ran in it are reset and lose their link, its blobs go,
// it leaves its database's list, its id is given back and it is freed.
void SRVR_release_transaction(RemotePort* port, RemoteTransaction* transaction);

// Frees one request (every incarnation), giving its id back.
void SRVR_release_request(RemotePort* port, RemoteRequest* request);

// Frees everything the database holds once its engine attachment is over
// (detached, dropped or purged): events, requests, statements,
// transactions with their blobs, and the port statement.  The
// RemoteDatabase itself stays the port's.
void SRVR_release_database_objects(RemotePort* port, RemoteDatabase* database);

}  // namespace Kolvane
