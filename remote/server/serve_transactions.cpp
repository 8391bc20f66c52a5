// serve_transactions.cpp: transactions of the port's database through the
// public API; each lives in the port's table under the id the client uses.
#include "remote/server/serve_transactions.h"

#include "dispatch/api/transaction_calls.h"
#include "remote/server/server_objects.h"

namespace Kolvane {

// Null means the client has its answer already, so a handler returns keep at once and sends
// nothing more. The cast undoes the signed id of the packet: an id of 40000 would travel as -25536
// and becomes 40000 again here.
RemoteTransaction* SRVR_find_transaction(RemotePort* port, WirePacket* send, int16_t id) {
    if (SRVR_port_database(port) == nullptr) {
        SRVR_answer_code(port, send, qel_bad_db_handle);
        return nullptr;
    }
    RemoteTransaction* transaction = REMOTE_find<RemoteTransaction>(port, static_cast<uint16_t>(id));
    if (transaction == nullptr || transaction->database != port->context) {
        SRVR_answer_code(port, send, qel_bad_trans_handle);
        return nullptr;
    }
    return transaction;
}

RemoteTransaction* SRVR_keep_transaction(RemotePort* port, RemoteDatabase* database, qel_tr_handle handle,
                                         bool reconnected, QEL_STATUS* status) {
    auto* transaction = new RemoteTransaction;
    transaction->database = database;
    transaction->handle = handle;
    transaction->flags = reconnected ? RemoteTransaction::kLimbo : 0;
    transaction->id = REMOTE_get_object_id(port, transaction);
    // An id of 0 means the table took no entry. The object is not yet on the database's list, so
    // deleting it is enough, and `handle` is this function's own copy, still usable afterwards.
    if (transaction->id == 0) {
        delete transaction;
        // Giving the transaction up fills a vector of its own, so its result cannot replace the
        // too_many_handles the caller will send.
        QEL_STATUS local[kRemoteStatusLength] = {};
        if (reconnected)
            DISP_forget_transaction(local, &handle);
        else
            qel_rollback_transaction(local, &handle);
        SRVR_status_code(status, qel_too_many_handles);
        return nullptr;
    }
    transaction->next = database->transactions;
    database->transactions = transaction;
    return transaction;
}

// A failure at any step leaves its code in the one `status` vector and `id` at 0, so the single
// response at the end serves success and failure alike.
PacketOutcome SRVR_serve_start_transaction(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    const CountedString& bytes = received->transaction.tpb;
    const bool reconnect = received->operation == WIRE_RECONNECT;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle db = database->handle;
    qel_tr_handle handle = 0;
    // The length limit applies to a start only, whose length goes to the API as an int: 32767
    // bytes are passed on, 32768 are answered with bad_tpb_form and no API call is made.
    if (reconnect)
        qel_reconnect_transaction(status, &db, &handle, bytes.length, reinterpret_cast<const char*>(bytes.address));
    else if (bytes.length > 0x7fff)
        SRVR_status_code(status, qel_bad_tpb_form);
    else
        qel_start_transaction(status, &handle, 1, &db, static_cast<int>(bytes.length),
                              reinterpret_cast<const char*>(bytes.address));
    int16_t id = 0;
    // Only a transaction the API really made is kept. When keeping it fails, too_many_handles is
    // written into this same vector, and the response carries it with id 0.
    if (status[1] == 0)
        if (const RemoteTransaction* transaction = SRVR_keep_transaction(port, database, handle, reconnect, status))
            id = static_cast<int16_t>(transaction->id);
    SRVR_send_response(port, send, id, status);
    return PacketOutcome::keep;
}

// Only a commit or rollback that succeeds sets `ended`. After a failed one the transaction keeps
// its id and handle, so the client can still roll it back.
PacketOutcome SRVR_serve_end_transaction(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteTransaction* transaction = SRVR_find_transaction(port, send, received->object.object);
    if (transaction == nullptr)
        return PacketOutcome::keep;
    QEL_STATUS status[kRemoteStatusLength] = {};
    // The calls get the address of a copy, so whatever they do to the handle, the kept object's
    // own handle stays as it was.
    qel_tr_handle handle = transaction->handle;
    bool ended = false;
    switch (received->operation) {
    case WIRE_COMMIT:
        ended = qel_commit_transaction(status, &handle) == 0;
        break;
    case WIRE_ROLLBACK:
        ended = qel_rollback_transaction(status, &handle) == 0;
        break;
    case WIRE_PREPARE:
        if (qel_prepare_transaction(status, &handle) == 0)
            transaction->flags |= RemoteTransaction::kLimbo;
        break;
    // The retaining forms never set `ended`: the client goes on using the same id.
    case WIRE_COMMIT_RETAINING:
        qel_commit_retaining(status, &handle);
        break;
    case WIRE_ROLLBACK_RETAINING:
        qel_rollback_retaining(status, &handle);
        break;
    default:
        SRVR_status_code(status, qel_wish_list);
        break;
    }
    // This frees the object, so `transaction` must not be used below; the response needs only the
    // local vector.
    if (ended)
        SRVR_release_transaction(port, transaction);
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

// Like WIRE_PREPARE, this leaves the transaction in the table, because the client still has to
// commit or roll it back by its id. A failed prepare leaves the limbo mark unset.
PacketOutcome SRVR_serve_prepare_transaction2(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteTransaction* transaction = SRVR_find_transaction(port, send, received->prepare2.transaction);
    if (transaction == nullptr)
        return PacketOutcome::keep;
    const CountedString& description = received->prepare2.description;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_tr_handle handle = transaction->handle;
    if (qel_prepare_transaction_msg(status, &handle, description.length,
                                    reinterpret_cast<const char*>(description.address)) == 0)
        transaction->flags |= RemoteTransaction::kLimbo;
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
