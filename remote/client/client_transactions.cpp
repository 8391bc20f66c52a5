// client_transactions.cpp: start, reconnect, prepare, commit and rollback
// (and their retaining forms) and transaction information.
#include <cstdarg>

#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// A transaction the server made under `id` -> its handle, or 0 (with the
// status set) when the client has no room for it.
uint32_t new_transaction(ClientCall* call, RemoteDatabase* database, uint16_t id, bool limbo) {
    auto* transaction = new RemoteTransaction();
    transaction->database = database;
    transaction->id = id;
    transaction->flags = limbo ? RemoteTransaction::kLimbo : 0;
    const uint32_t handle = REM_new_handle(call->connection_ref(), transaction);
    // Both a client handle and a slot in the port's table are needed before the record is linked.
    // When no handle could be made, the test stops there and the table is not touched. When the
    // slot cannot be had, the handle just made is given back before the record is deleted, so no
    // handle is left naming freed memory.
    if (handle == 0 || REMOTE_set_object(call->connection()->port, transaction, id) != id) {
        REM_free_handle(handle);
        delete transaction;
        call->fail(qel_too_many_handles);
        return 0;
    }
    // Linking comes last, at the head of the database's list, so the failure path above has
    // nothing to undo there. release_transaction later searches this list to unlink the record.
    transaction->handle = handle;
    transaction->next = database->transactions;
    database->transactions = transaction;
    return handle;
}

// Start and reconnect: the packet is filled; the answer's id becomes the
// transaction.
QEL_STATUS begin_transaction(ClientCall* call, RemoteDatabase* database, uint32_t* handle, bool limbo) {
    WirePacket& packet = call->connection()->packet;
    const QEL_STATUS code = REM_send_and_receive(call->connection(), call->status());
    // The packet belongs to the connection and serves later operations too, so the string is
    // released before the result is looked at, after a failure as well as a success.
    CSTR_release(&packet.transaction.tpb);
    if (code != 0)
        return code;
    // The answer's object field is the server's id, read as unsigned 16 bits. The caller's handle
    // is written only once the record exists; a value of 0 means new_transaction has already
    // filled the status, so its code is returned from there.
    const uint32_t value = new_transaction(call, database, static_cast<uint16_t>(packet.response.object), limbo);
    if (value == 0)
        return call->status()[1];
    *handle = value;
    REM_keep_success(call->status());
    return 0;
}

// The requests and statements that ran in the transaction forget it and
// their buffered messages; then it is freed.
void release_transaction(ClientConnection* connection, RemoteTransaction* transaction) {
    RemoteDatabase* database = transaction->database;
    // Each incarnation of a request has a transaction pointer of its own, so all levels are
    // compared and not just the head of the chain. The comparison needs the record's address, so
    // it has to run before the delete below.
    for (RemoteRequest* request = database->requests; request != nullptr; request = request->next)
        for (RemoteRequest* level = request; level != nullptr; level = level->incarnations)
            if (level->transaction == transaction)
                REM_forget_buffered(connection, level);
    REMOTE_cleanup_transaction(transaction);
    for (RemoteTransaction** link = &database->transactions; *link != nullptr; link = &(*link)->next) {
        if (*link == transaction) {
            *link = transaction->next;
            break;
        }
    }
    // Id and handle are both read from the record, so they are given up before it is deleted.
    REMOTE_release_object_id(connection->port, transaction->id);
    REM_free_handle(transaction->handle);
    delete transaction;
}

// Commit, rollback and their retaining forms.
QEL_STATUS end_transaction(QEL_STATUS* status, uint32_t* handle, int32_t operation, uint16_t version, bool ends) {
    ClientCall call(status);
    auto* transaction = handle != nullptr ? call.find<RemoteTransaction>(*handle) : nullptr;
    if (transaction == nullptr)
        return call.fail(qel_bad_trans_handle);
    if (!call.supports(version))
        return call.unsupported();
    const QEL_STATUS code = REM_send_object_op(call.connection(), operation, transaction->id, call.status());
    if (code != 0)
        return code;  // a failed end keeps the transaction and its objects
    // With ends false the record, its id and *handle stay as they are, so after a retaining form
    // the caller's handle still names the transaction.
    if (ends) {
        release_transaction(call.connection(), transaction);
        *handle = 0;
    }
    REM_keep_success(call.status());
    return 0;
}

}  // namespace

namespace {

QEL_STATUS start_transaction(QEL_STATUS* status, uint32_t* transaction, int count, const uint32_t* database_handle,
                             int tpb_length, const uint8_t* tpb) {
    ClientCall call(status);
    if (transaction == nullptr || *transaction != 0)
        return call.fail(qel_bad_trans_handle);
    RemoteDatabase* database = database_handle != nullptr ? call.find<RemoteDatabase>(*database_handle) : nullptr;
    if (count < 1 || database == nullptr)
        return call.fail(qel_bad_db_handle);
    // The length travels in 16 bits, so a value outside 0..65535 is refused here; 65536 would
    // otherwise be cast to 0 below and the TPB would be dropped without an error.
    if (tpb_length < 0 || tpb_length > 0xFFFF)
        return call.fail(qel_bad_tpb_form);
    WirePacket& packet = call.connection()->packet;
    packet.operation = WIRE_START_TRANSACTION;
    packet.transaction.database = static_cast<int16_t>(database->id);
    CSTR_point(&packet.transaction.tpb, tpb, tpb != nullptr ? static_cast<uint16_t>(tpb_length) : 0);
    return begin_transaction(&call, database, transaction, false);
}

}  // namespace

QEL_STATUS REM_start_transaction(QEL_STATUS* status, uint32_t* transaction, int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    // The reads are separate statements because va_arg must follow the caller's order (handle
    // pointer, int length, TPB pointer), while the order in which function arguments are evaluated
    // is not fixed.
    const auto* database_handle = va_arg(arguments, const uint32_t*);
    const int tpb_length = va_arg(arguments, int);
    const auto* tpb = va_arg(arguments, const uint8_t*);
    va_end(arguments);
    try {
        return start_transaction(status, transaction, count, database_handle, tpb_length, tpb);
    } catch (...) {
        return REM_post_exception(status);
    }
}

QEL_STATUS REM_reconnect_transaction(QEL_STATUS* status, uint32_t database_handle, uint32_t* transaction,
                                     uint16_t length, const uint8_t* id) {
    ClientCall call(status);
    if (transaction == nullptr || *transaction != 0)
        return call.fail(qel_bad_trans_handle);
    RemoteDatabase* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    WirePacket& packet = call.connection()->packet;
    packet.operation = WIRE_RECONNECT;
    packet.transaction.database = static_cast<int16_t>(database->id);
    // A reconnect carries the transaction's identification in the tpb field, so begin_transaction
    // can release the same string for start and reconnect alike.
    CSTR_point(&packet.transaction.tpb, id, id != nullptr ? length : 0);
    return begin_transaction(&call, database, transaction, true);
}

QEL_STATUS REM_prepare_transaction(QEL_STATUS* status, uint32_t* handle, uint16_t message_length,
                                   const uint8_t* message) {
    ClientCall call(status);
    auto* transaction = handle != nullptr ? call.find<RemoteTransaction>(*handle) : nullptr;
    if (transaction == nullptr)
        return call.fail(qel_bad_trans_handle);
    ClientConnection* connection = call.connection();
    QEL_STATUS code = 0;
    // With version 4 the description goes along, empty when there is no message. The plain prepare
    // has no place for one, so a non-empty message is refused rather than dropped.
    if (call.supports(4)) {
        WirePacket& packet = connection->packet;
        packet.operation = WIRE_PREPARE2;
        packet.prepare2.transaction = static_cast<int16_t>(transaction->id);
        CSTR_point(&packet.prepare2.description, message, message != nullptr ? message_length : 0);
        code = REM_send_and_receive(connection, call.status());
        CSTR_release(&packet.prepare2.description);
    } else if (message_length != 0 && message != nullptr) {
        return call.unsupported();
    } else {
        code = REM_send_object_op(connection, WIRE_PREPARE, transaction->id, call.status());
    }
    if (code != 0)
        return code;
    // Set only after the server agreed; a failed prepare leaves the flags as they were.
    transaction->flags |= RemoteTransaction::kLimbo;
    REM_keep_success(call.status());
    return 0;
}

// The number is the protocol version the operation needs, checked in end_transaction before
// anything is sent, and the flag says whether the transaction is over afterwards.
QEL_STATUS REM_commit_transaction(QEL_STATUS* status, uint32_t* transaction) {
    return end_transaction(status, transaction, WIRE_COMMIT, 3, true);
}

QEL_STATUS REM_rollback_transaction(QEL_STATUS* status, uint32_t* transaction) {
    return end_transaction(status, transaction, WIRE_ROLLBACK, 3, true);
}

QEL_STATUS REM_commit_retaining(QEL_STATUS* status, uint32_t* transaction) {
    return end_transaction(status, transaction, WIRE_COMMIT_RETAINING, 4, false);
}

QEL_STATUS REM_rollback_retaining(QEL_STATUS* status, uint32_t* transaction) {
    return end_transaction(status, transaction, WIRE_ROLLBACK_RETAINING, 10, false);
}

QEL_STATUS REM_transaction_info(QEL_STATUS* status, uint32_t handle, uint16_t items_length, const uint8_t* items,
                                uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    auto* transaction = call.find<RemoteTransaction>(handle);
    if (transaction == nullptr)
        return call.fail(qel_bad_trans_handle);
    const QEL_STATUS code = REM_info_exchange(call.connection(), call.status(), WIRE_INFO_TRANSACTION,
                                              transaction->id, 0, items_length, items, buffer_length, buffer);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

}  // namespace Kolvane
