// serve_events.cpp: events over the wire and their deliveries.
#include "remote/server/serve_events.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/server/handler_support.h"
#include "remote/server/server_objects.h"

namespace Kolvane {

namespace {

// The dispatcher id of an event whose qel_que_events is under way: not 0,
// so no other packet takes the event, and a delivery that comes before
// the call returns (it sets 0) is not undone by the call's answer.
constexpr uint32_t kQueueing = UINT32_MAX;

void* key_argument(uint32_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

// The port's event channel once the client has connected to it; null
// before.  Read by the thread serving the port, which is the one that
// connects it.
RemotePort* connected_channel(RemotePort* port) {
    RemotePort* channel = port->async;
    return channel != nullptr && (channel->flags & PORT_event_channel) ? channel : nullptr;
}

// A free event of the database (its dispatcher id 0), else a new one at
// the head of its list, else null when the database holds its bound.  The
// list itself is only the serving thread's; the ids are read under the
// keys' lock, and a new event is made outside it (it takes the lock to get
// its key).
RemoteEvent* take_event(RemoteDatabase* database) {
    uint32_t count = 0;
    {
        RemoteEventLock hold;
        for (RemoteEvent* event = database->events; event != nullptr; event = event->next, ++count) {
            if (event->id == 0)
                return event;
        }
    }
    if (count >= kMaxEventsPerDatabase)
        return nullptr;
    auto* event = new RemoteEvent();
    event->database = database;
    event->next = database->events;
    database->events = event;
    return event;
}

// Takes the event out of the queue on the server's side -> the dispatcher
// id to cancel (0: it was not queued).  A delivery already on its way then
// finds nothing.  Under the keys' lock.
uint32_t unqueue(RemoteEvent* event) {
    const uint32_t id = event->id == kQueueing ? 0 : event->id;
    event->id = 0;
    event->routine = event->argument = 0;
    event->remote_id = 0;
    REMOTE_rekey_event(event);
    return id;
}

}  // namespace

void SRVR_event_delivered(void* argument, uint16_t length, const unsigned char* updated) {
    const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
    RemoteEventLock hold;
    RemoteEvent* event = REMOTE_find_event_key(key);
    if (event == nullptr)
        return;  // freed, cancelled or queued again since
    event->id = 0;
    RemotePort* channel = event->port;
    if (channel == nullptr || channel->operations.send == nullptr)
        return;  // no channel: the event is only no longer queued
    auto packet = std::make_unique<WirePacket>();
    packet->operation = WIRE_EVENT;
    packet->event.database = 0;  // the server never numbers its databases
    CSTR_point(&packet->event.items, updated, updated != nullptr ? length : 0);
    packet->event.routine = event->routine;
    packet->event.argument = event->argument;
    packet->event.event_id = event->remote_id;
    channel->operations.send(channel, packet.get());
    CSTR_release(&packet->event.items);
}

PacketOutcome SRVR_serve_queue_events(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    const EventRequest& request = received->event;
    RemoteEvent* event = take_event(database);
    if (event == nullptr)
        return SRVR_answer_code(port, send, qel_too_many_handles);
    uint32_t key = 0;
    {
        RemoteEventLock hold;
        event->id = kQueueing;
        event->routine = request.routine;
        event->argument = request.argument;
        event->remote_id = request.event_id;
        event->port = connected_channel(port);
        key = REMOTE_rekey_event(event);
    }

    LocalStatus status;
    qel_db_handle handle = database->handle;
    QEL_LONG id = 0;
    const QEL_STATUS code = qel_que_events(status.get(), &handle, &id, request.items.length, request.items.address,
                                           &SRVR_event_delivered, key_argument(key));
    {
        RemoteEventLock hold;
        if (code != 0)
            event->id = 0;
        else if (event->id == kQueueing)
            event->id = static_cast<uint32_t>(id);
        // else delivered already: it stays not queued.
    }
    return SRVR_reply(port, send, code == 0 ? static_cast<int16_t>(id) : 0, status.get());
}

PacketOutcome SRVR_serve_cancel_events(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    uint32_t id = 0;
    {
        RemoteEventLock hold;
        for (RemoteEvent* event = database->events; event != nullptr; event = event->next) {
            if (event->id != 0 && event->remote_id == received->event.event_id) {
                id = unqueue(event);
                break;
            }
        }
    }
    LocalStatus status;
    if (id != 0) {
        qel_db_handle handle = database->handle;
        QEL_LONG event_id = static_cast<QEL_LONG>(id);
        qel_cancel_events(status.get(), &handle, &event_id);
    }
    return SRVR_reply(port, send, 0, status.get());
}

void SRVR_release_events(RemoteDatabase* database) {
    std::vector<uint32_t> queued;
    RemoteEvent* events = nullptr;
    {
        RemoteEventLock hold;
        for (RemoteEvent* event = database->events; event != nullptr; event = event->next) {
            if (const uint32_t id = unqueue(event))
                queued.push_back(id);
        }
        events = database->events;
        database->events = nullptr;
    }
    qel_db_handle handle = database->handle;
    for (uint32_t id : queued) {
        QEL_LONG event_id = static_cast<QEL_LONG>(id);
        if (handle != 0)
            qel_cancel_events(nullptr, &handle, &event_id);
    }
    while (events != nullptr) {
        RemoteEvent* next = events->next;
        delete events;
        events = next;
    }
}

PacketOutcome SRVR_serve_aux_request(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    // The transport posts its errors into the port's status vector: this
    // call's own, for the answer.
    LocalStatus status;
    QEL_STATUS* const saved_port_status = port->status_vector;
    QEL_STATUS* const saved_database_status = database->status_vector;
    port->status_vector = database->status_vector = status.get();
    RemotePort* channel = port->operations.request ? port->operations.request(port, send) : nullptr;
    if (channel == nullptr && status.code() == 0)
        status.set(qel_net_event_listen_err);
    const CountedString address = send->response.data;  // the transport points it at the channel's address
    send->response.blob_id = {};
    SRVR_send_data_response(port, send, 0, address.address, address.length, status.get());
    if (channel != nullptr && status.code() == 0 && port->operations.connect != nullptr &&
        port->operations.connect(port, send, nullptr) != nullptr) {
        // The channel does not take the database as its own: the port owns
        // it, and deliveries reach it through the events.
        RemotePort* connected = connected_channel(port);
        if (connected != nullptr) {
            RemoteEventLock hold;
            for (RemoteEvent* event = database->events; event != nullptr; event = event->next)
                event->port = connected;
        }
    }
    port->status_vector = saved_port_status;
    database->status_vector = saved_database_status;
    CSTR_release(&send->response.data);
    return PacketOutcome::keep;
}

// No client of this system sends WIRE_AUX_CONNECT: its event channel comes
// from WIRE_CONNECT_REQUEST, to a listener that takes only a connection
// from the address that asked.  A connection that claims to be another
// port's channel is refused and ended, whatever partner it names, so no
// peer can take over the events of a connection it does not own.
PacketOutcome SRVR_serve_aux_connect(RemotePort* port, WirePacket* received, WirePacket* /*send*/) {
    vtd__write_log("SERVER/aux_connect: event connection for partner %d refused from %s",
                   static_cast<int>(received->aux.partner), port->connection_name.c_str());
    return PacketOutcome::ended;
}

}  // namespace Kolvane
