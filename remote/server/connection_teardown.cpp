// connection_teardown: giving back a connection's requests, statements,
// transactions, events and attachment, then disconnecting its port.
#include "remote/server/connection_teardown.h"

#include <algorithm>
#include <vector>

#include "dispatch/api/database_calls.h"
#include "dispatch/api/transaction_calls.h"
#include "qvapi.h"
#include "remote/server/serve_events.h"
#include "remote/server/server_objects.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// Option of qel_cancel_operation: no cancel may reach the attachment any
// more (the teardown's own calls must not be cancelled half way).
constexpr uint16_t kCancelDisable = 1;
// Option of qel_dsql_free_statement: drop the statement.
constexpr uint16_t kDropStatement = 2;

// A status vector for a call whose failure nobody hears of.
struct Scratch {
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
};

// A pipe or shared-memory client waits on its event channel: it is told
// the connection is over.  A TCP client sees its sockets close.  The
// server's database record has no packet of its own, so the notice is
// one of its own (a packet of the database, when it has one, may still
// hold what a handler decoded).
void tell_event_channel(RemotePort* port) {
    RemotePort* channel = port->async;
    if (channel == nullptr || !channel->operations.send || (channel->flags & PORT_event_channel) == 0)
        return;
    if (port->kind != kPortPipe && port->kind != kPortSharedMemory)
        return;
    WirePacket notice;
    notice.operation = WIRE_DISCONNECT;
    channel->operations.send(channel, &notice);
}

void release_requests(RemotePort* port, RemoteDatabase* database) {
    while (RemoteRequest* request = database->requests) {
        // Every incarnation is the same engine request at another level.
        if (request->handle != 0) {
            Scratch scratch;
            qel_req_handle handle = request->handle;
            qel_release_request(scratch.vector, &handle);
        }
        SRVR_release_request(port, request);
    }
}

void release_statements(RemoteDatabase* database) {
    for (RemoteStatement* statement = database->statements; statement != nullptr; statement = statement->next) {
        if (statement->handle == 0)
            continue;
        Scratch scratch;
        qel_stmt_handle handle = statement->handle;
        qel_dsql_free_statement(scratch.vector, &handle, kDropStatement);
        statement->handle = 0;
    }
    // The remote records go with the rest of the database's objects.
}

// Limbo transactions are forgotten, the others rolled back -> the
// dispatcher's handles of those whose rollback failed (still open).
std::vector<qel_tr_handle> end_transactions(RemotePort* port, RemoteDatabase* database) {
    std::vector<qel_tr_handle> open;
    while (RemoteTransaction* transaction = database->transactions) {
        qel_tr_handle handle = transaction->handle;
        if (handle != 0) {
            Scratch scratch;
            if (transaction->flags & RemoteTransaction::kLimbo) {
                DISP_forget_transaction(scratch.vector, &handle);
            } else if (qel_rollback_transaction(scratch.vector, &handle) != 0 && handle != 0) {
                vtd__write_log("SERVER/disconnect_port: rollback of a transaction of %s failed",
                               port->connection_name.c_str());
                vtd__write_log_status(port->connection_name.c_str(), scratch.vector);
                open.push_back(handle);
            }
        }
        SRVR_release_transaction(port, transaction);
    }
    return open;
}

// Detaches; a refused detach purges the attachment instead, since nobody
// is left to end what keeps it.
void end_database(RemotePort* port, RemoteDatabase* database, const std::vector<qel_tr_handle>& open) {
    Scratch detach;
    if (qel_detach_database(detach.vector, &database->handle) != 0 && database->handle != 0) {
        vtd__write_log("SERVER/disconnect_port: detach of the connection %s failed, purging its attachment",
                       port->connection_name.c_str());
        vtd__write_log_status(port->connection_name.c_str(), detach.vector);
        Scratch purge;
        if (DISP_purge_database(purge.vector, &database->handle) != 0) {
            vtd__write_log("SERVER/disconnect_port: purge of the attachment of %s failed",
                           port->connection_name.c_str());
            vtd__write_log_status(port->connection_name.c_str(), purge.vector);
        }
    }
    // Whatever ended the engine's transactions, their handles go now.
    for (qel_tr_handle handle : open) {
        Scratch scratch;
        DISP_forget_transaction(scratch.vector, &handle);
    }
    database->handle = 0;
}

void end_attachment(RemotePort* port, RemoteDatabase* database) {
    if (database->flags & RemoteDatabase::kServices) {
        Scratch scratch;
        qel_svc_handle handle = database->handle;
        qel_service_detach(scratch.vector, &handle);
        database->handle = 0;
        return;
    }
    Scratch scratch;
    qel_cancel_operation(scratch.vector, &database->handle, kCancelDisable);
    // Queued events are cancelled before anything of theirs is freed: a
    // delivery already on its way finds nothing.
    SRVR_release_events(database);
    release_requests(port, database);
    release_statements(database);
    const std::vector<qel_tr_handle> open = end_transactions(port, database);
    end_database(port, database, open);
}

void free_packets(RemotePort* port, WirePacket* send, WirePacket* received) {
    if (send != nullptr)
        REMOTE_free_packet(port, send);
    if (received != nullptr)
        REMOTE_free_packet(port, received);
}

}  // namespace

void SRVR_disconnect_port(RemotePort* port, WirePacket* send, WirePacket* received) {
    if (port->flags & PORT_event_channel)
        return;
    port->flags |= PORT_tearing_down;
    if (RemoteDatabase* database = port->context) {
        tell_event_channel(port);
        if (database->handle != 0)
            end_attachment(port, database);
        free_packets(port, send, received);
        SRVR_release_database_objects(port, database);
        // The event channel names the same database: it must not outlive it.
        if (port->async != nullptr && port->async->context == database)
            port->async->context = nullptr;
        port->context = nullptr;
        delete database;
        port->objects.clear();
        port->objects.shrink_to_fit();
        port->connection_name.clear();
        port->version_text.clear();
        std::fill(port->password.begin(), port->password.end(), '\0');
        port->password.clear();
        port->user_name.clear();
        port->host.clear();
    } else {
        free_packets(port, send, received);
    }
    if (port->operations.disconnect)
        port->operations.disconnect(port);
}

}  // namespace Kolvane
