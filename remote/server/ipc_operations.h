// ipc_operations.h: the operations a local IPC client names in its slot's
// operation word, each one call of the public API on the client's behalf,
// and the end of a connection that undoes whatever the client left open.
#pragma once

#include <cstdint>

#include "remote/server/ipc_transfer.h"

namespace Kolvane {

// The operation codes.
enum IpcOperation : uint16_t {
    IPC_ATTACH_DATABASE = 0,
    IPC_CREATE_DATABASE = 1,
    IPC_DETACH_DATABASE = 2,
    IPC_COMPILE_REQUEST = 3,
    IPC_START_REQUEST = 4,
    IPC_START_AND_SEND = 5,
    IPC_SEND = 6,
    IPC_RECEIVE = 7,
    IPC_UNWIND_REQUEST = 8,
    IPC_RELEASE_REQUEST = 9,
    IPC_START_TRANSACTION = 10,
    IPC_COMMIT = 11,
    IPC_ROLLBACK = 12,
    IPC_RECONNECT_TRANSACTION = 13,
    IPC_CREATE_BLOB = 14,
    IPC_OPEN_BLOB = 15,
    IPC_GET_SEGMENT = 16,
    IPC_PUT_SEGMENT = 17,
    IPC_CANCEL_BLOB = 18,
    IPC_CLOSE_BLOB = 19,
    IPC_DATABASE_INFO = 20,
    IPC_REQUEST_INFO = 21,
    IPC_TRANSACTION_INFO = 22,
    IPC_BLOB_INFO = 23,
    IPC_PREPARE_TRANSACTION = 24,
    IPC_COMMIT_RETAINING = 25,
    IPC_ROLLBACK_RETAINING = 26,
    IPC_OPEN_BLOB2 = 27,
    IPC_CREATE_BLOB2 = 28,
    IPC_DDL = 29,
    IPC_QUE_EVENTS = 30,
    IPC_CANCEL_EVENTS = 31,
    IPC_PUT_SLICE = 32,
    IPC_GET_SLICE = 33,
    IPC_SEEK_BLOB = 34,
    IPC_ALLOCATE_STATEMENT = 35,
    IPC_EXECUTE = 36,
    IPC_EXECUTE_IMMEDIATE = 37,
    IPC_FETCH = 38,
    IPC_FREE_STATEMENT = 39,
    IPC_PREPARE_STATEMENT = 40,
    IPC_SET_CURSOR = 41,
    IPC_SQL_INFO = 42,
    IPC_INSERT = 43,
    IPC_EXECUTE2 = 44,
    IPC_EXECUTE_IMMEDIATE2 = 45,
    IPC_SERVICE_ATTACH = 46,
    IPC_SERVICE_DETACH = 47,
    IPC_SERVICE_QUERY = 48,
    IPC_SERVICE_START = 49,
    IPC_TRANSACT_REQUEST = 50,
    IPC_DROP_DATABASE = 51,
    IPC_UNUSED = 52,
    IPC_DISCONNECT = 53
};

// The bounds of a start-transaction request.
inline constexpr uint16_t kIpcMaxTransactionDatabases = 16;
inline constexpr uint32_t kIpcMaxTpbBytes = 1024;

// How long a fired event's block may wait for the client's window to take
// it.
inline constexpr int kIpcEventSendTimeoutMs = 2000;

// The routine a queued event runs when it fires: an armed event's updated
// block goes to the client's window (a copy-data message: the client's
// data word, the block), and the event is disarmed.  argument is the
// event's key.
void IPS_event_delivered(void* argument, uint16_t length, const unsigned char* updated);

// Serves the request in the slot (its operation word read and counted by
// the caller).  Sets the client's exit flag for the end of the connection
// (53), an unknown code (logged), or a client that went away.
void IPS_serve_operation(IpcClient* client, uint16_t operation);

// Rolls back (or, in limbo, forgets) every transaction the client left,
// detaches its databases and services, and frees every record.  Failures
// are not reported.
void IPS_teardown_client(IpcClient* client);

}  // namespace Kolvane
