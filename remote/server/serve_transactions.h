// serve_transactions: the packets that start, reconnect, prepare, commit
// and roll back transactions of the port's database, each served through
// the public API.
#pragma once

#include "remote/server/server_replies.h"

namespace Kolvane {

// The transaction named by the packet's id -> null after answering
// bad_db_handle when the port holds no database, else bad_trans_handle
// for an id of no object, of another kind or of another connection.
RemoteTransaction* SRVR_find_transaction(RemotePort* port, WirePacket* send, int16_t id);

// A transaction an API call made (reconnected: marked in limbo) kept on the
// database under a new id -> it; or, when the table has no id left, null
// with too_many_handles in status and the transaction given up again
// (rolled back; a reconnected one forgotten, so it stays in limbo).
RemoteTransaction* SRVR_keep_transaction(RemotePort* port, RemoteDatabase* database, qel_tr_handle handle,
                                         bool reconnected, QEL_STATUS* status);

// WIRE_START_TRANSACTION (with the packet's parameter block) and
// WIRE_RECONNECT (a limbo transaction by its number's bytes): answers the
// new transaction's id.  A table with no id left gives the transaction up
// again (rolled back; a reconnected one forgotten, so it stays in limbo)
// and answers too_many_handles.
PacketOutcome SRVR_serve_start_transaction(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_COMMIT, WIRE_ROLLBACK, WIRE_PREPARE, WIRE_COMMIT_RETAINING,
// WIRE_ROLLBACK_RETAINING.  A transaction that ended is freed with its
// blobs; one prepared is marked in limbo.
PacketOutcome SRVR_serve_end_transaction(RemotePort* port, WirePacket* received, WirePacket* send);
// WIRE_PREPARE2: the prepare with the client's description bytes.
PacketOutcome SRVR_serve_prepare_transaction2(RemotePort* port, WirePacket* received, WirePacket* send);

}  // namespace Kolvane
