// server_objects.cpp: the port's database and the release of the objects a
// connection made, each id given back to the port's table.
#include "remote/server/server_objects.h"

namespace Kolvane {

namespace {

// Id 0 stands for an object that never got a table entry, so there is nothing to give back.
void give_back(RemotePort* port, uint16_t id) {
    if (id != 0)
        REMOTE_release_object_id(port, id);
}

}  // namespace

// A RemoteDatabase can outlast its attachment, so a handle of 0 counts as no database even though
// the object is there.
RemoteDatabase* SRVR_port_database(const RemotePort* port, bool services) {
    RemoteDatabase* database = port->context;
    if (database == nullptr || database->handle == 0)
        return nullptr;
    const bool is_services = (database->flags & RemoteDatabase::kServices) != 0;
    return is_services == services ? database : nullptr;
}

void SRVR_release_blob(RemotePort* port, RemoteBlob* blob) {
    if (RemoteTransaction* transaction = blob->transaction) {
        // `link` points at the pointer that leads to the blob, so the head needs no special case:
        // with A, B, C on the list, releasing A rewrites transaction->blobs to B, and releasing B
        // rewrites A's next to C.
        for (RemoteBlob** link = &transaction->blobs; *link != nullptr; link = &(*link)->next) {
            if (*link == blob) {
                *link = blob->next;
                break;
            }
        }
    }
    give_back(port, blob->id);
    if (blob->buffer != blob->inline_data)
        delete[] blob->buffer;
    delete blob;
}

void SRVR_release_transaction(RemotePort* port, RemoteTransaction* transaction) {
    // This comes first, while the transaction is still whole, because requests and statements may
    // still link to it.
    REMOTE_cleanup_transaction(transaction);
    // Each release takes the head off the list, which is what ends the loop. It relies on each
    // blob's transaction link pointing back to this transaction.
    while (transaction->blobs != nullptr)
        SRVR_release_blob(port, transaction->blobs);
    if (RemoteDatabase* database = transaction->database) {
        for (RemoteTransaction** link = &database->transactions; *link != nullptr; link = &(*link)->next) {
            if (*link == transaction) {
                *link = transaction->next;
                break;
            }
        }
    }
    give_back(port, transaction->id);
    delete transaction;
}

void SRVR_release_request(RemotePort* port, RemoteRequest* request) {
    // The id is read before the request is freed.
    give_back(port, request->id);
    REMOTE_release_request(request);
}

// Requests and statements go before the transactions they may have run in.
void SRVR_release_database_objects(RemotePort* port, RemoteDatabase* database) {
    while (RemoteEvent* event = database->events) {
        database->events = event->next;
        // The range is tested before the cast, since a wider value such as 65537 would narrow to
        // 1. The lookup then makes sure the id still names this very event, so that another
        // object's entry is not released.
        if (event->remote_id > 0 && event->remote_id <= kRemoteMaxObjectId &&
            REMOTE_find<RemoteEvent>(port, static_cast<uint16_t>(event->remote_id)) == event)
            REMOTE_release_object_id(port, static_cast<uint16_t>(event->remote_id));
        delete event;
    }
    while (database->requests != nullptr)
        SRVR_release_request(port, database->requests);
    while (RemoteStatement* statement = database->statements) {
        database->statements = statement->next;
        give_back(port, statement->id);
        REMOTE_release_statement(statement);
    }
    while (database->transactions != nullptr)
        SRVR_release_transaction(port, database->transactions);
    if (port->statement != nullptr) {
        REMOTE_release_statement(port->statement);
        // Cleared so that a later release on this port does not free the statement twice.
        port->statement = nullptr;
    }
}

}  // namespace Kolvane
