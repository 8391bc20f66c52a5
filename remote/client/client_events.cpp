// client_events.cpp: events through the remote client: queue, cancel, and
// the delivery of fired events over the connection's event channel on a
// thread of its own.
//
// The routine and argument of an application are addresses, while the wire
// carries 32 bits of each: the client sends the id of an entry in its own
// table instead and finds the routine there when the event comes back.  An
// entry is taken out of the table, under the table's lock, before its
// routine is called, so a routine is called at most once: when its event
// arrives, when it is cancelled, or with a zero length when the channel is
// lost.  After the client has ended the connection no routine is called.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/threads/thread_support.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

// A connection's event channel: the auxiliary port, which only its thread
// reads and which the thread frees when the channel ends.
struct ClientEventChannel {
    RemotePort* port = nullptr;
};

namespace {

constexpr int kEventThreadPriority = 1;
constexpr int16_t kAsynchronousChannel = 1;

struct Registration {
    EventDeliveryRoutine routine = nullptr;
    void* argument = nullptr;
    const ClientConnection* connection = nullptr;
    const ClientEventChannel* channel = nullptr;
};

// The process's queued events by id.  A leaf lock: no routine and no
// network call runs under it.
struct Registry {
    std::mutex lock;
    std::map<uint32_t, Registration> entries;
    uint32_t last = 0;
};

Registry& registry() {
    static Registry* table = new Registry();  // outlives every static user
    return *table;
}

uint32_t register_event(const Registration& registration) {
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    do {
        ++table.last;
    } while (table.last == 0 || table.entries.count(table.last) != 0);
    table.entries.emplace(table.last, registration);
    return table.last;
}

// Takes the entry out when it is the connection's (and, when one is named,
// the channel's) -> whether it was there.
bool take_event(uint32_t id, const ClientConnection* connection, Registration* taken,
                const ClientEventChannel* channel = nullptr) {
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(id);
    if (it == table.entries.end() || it->second.connection != connection ||
        (channel != nullptr && it->second.channel != channel))
        return false;
    *taken = it->second;
    table.entries.erase(it);
    return true;
}

// Takes out every entry that names the channel, or the connection.
std::vector<Registration> take_all(const ClientEventChannel* channel, const ClientConnection* connection) {
    std::vector<Registration> taken;
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        if ((channel != nullptr && it->second.channel == channel) ||
            (connection != nullptr && it->second.connection == connection)) {
            taken.push_back(it->second);
            it = table.entries.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// A routine may be null: the event then only ends.
void call_routine(const Registration& registration, uint16_t length, const uint8_t* block) {
    if (registration.routine != nullptr)
        registration.routine(registration.argument, length, block);
}

// What the thread of one channel holds.
struct ChannelThread {
    ClientConnectionRef connection;
    std::shared_ptr<ClientEventChannel> channel;
};

// The channel ended: the connection forgets it, the port is freed, and
// unless the client ended the connection every routine still waiting is
// called with a zero length so that its caller wakes.
void close_channel(const ChannelThread& thread) {
    RemotePort* port = thread.channel->port;
    bool by_client = false;
    {
        std::lock_guard guard(thread.connection->exchange);
        by_client = thread.connection->ended || (port->flags & PORT_tearing_down) != 0;
        if (thread.connection->port != nullptr && thread.connection->port->async == port)
            thread.connection->port->async = nullptr;
        if (thread.connection->events == thread.channel)
            thread.connection->events.reset();
    }
    port->status_vector = nullptr;
    port->operations.disconnect(port);
    thread.channel->port = nullptr;
    const std::vector<Registration> waiting = take_all(thread.channel.get(), nullptr);
    if (by_client)
        return;
    for (const Registration& registration : waiting)
        call_routine(registration, 0, nullptr);
}

}  // namespace

// The thread of one event channel: each event that arrives calls the
// routine its id names, once; the thread ends with the channel.
int REM_event_thread(void* argument) {
    const std::unique_ptr<ChannelThread> thread(static_cast<ChannelThread*>(argument));
    RemotePort* port = thread->channel->port;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    port->status_vector = status;
    WirePacket packet;
    while (port->operations.receive(port, &packet) != nullptr) {
        if (packet.operation == WIRE_EXIT || packet.operation == WIRE_DISCONNECT)
            break;
        Registration taken;
        if (packet.operation == WIRE_EVENT && take_event(static_cast<uint32_t>(packet.event.event_id),
                                                         thread->connection.get(), &taken, thread->channel.get())) {
            const CountedString& items = packet.event.items;
            call_routine(taken, items.length, items.address);
        }
        WIRE_free_packet(&packet);
    }
    WIRE_free_packet(&packet);
    close_channel(*thread);
    return 0;
}

namespace {

// The connection's event channel, asked for and started on first use ->
// null with the status set when it could not be had.
ClientEventChannel* open_channel(ClientCall* call, RemoteDatabase* database) {
    ClientConnection* connection = call->connection();
    if (connection->events != nullptr)
        return connection->events.get();
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_CONNECT_REQUEST;
    packet.aux.type = kAsynchronousChannel;
    packet.aux.object = static_cast<int16_t>(database->id);
    packet.aux.partner = 0;
    if (REM_send_and_receive(connection, call->status()) != 0)
        return nullptr;
    RemotePort* main = connection->port;
    main->status_vector = call->status();
    RemotePort* port = main->operations.connect != nullptr ? main->operations.connect(main, &packet, nullptr) : nullptr;
    if (port == nullptr) {
        if (call->status()[1] == 0)
            call->fail(qel_net_event_connect_err);
        return nullptr;
    }
    auto channel = std::make_shared<ClientEventChannel>();
    channel->port = port;
    auto* thread = new ChannelThread{call->connection_ref(), channel};
    if (THR_spawn(&REM_event_thread, thread, kEventThreadPriority, 0, nullptr) != 0) {
        delete thread;
        main->async = nullptr;
        port->operations.disconnect(port);
        call->fail(qel_net_event_connect_err);
        return nullptr;
    }
    connection->events = channel;
    return channel.get();
}

}  // namespace

QEL_STATUS REM_que_events(QEL_STATUS* status, uint32_t database_handle, uint32_t* id, uint16_t length,
                          const uint8_t* events, EventDeliveryRoutine routine, void* argument) {
    ClientCall call(status);
    RemoteDatabase* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    if (!call.supports(4))
        return call.unsupported();
    ClientEventChannel* channel = open_channel(&call, database);
    if (channel == nullptr)
        return call.status()[1] ? call.status()[1] : QEL_STATUS{qel_net_event_connect_err};
    ClientConnection* connection = call.connection();
    const uint32_t event_id = register_event({routine, argument, connection, channel});
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_QUEUE_EVENTS;
    packet.event.database = static_cast<int16_t>(database->id);
    CSTR_point(&packet.event.items, events, events != nullptr ? length : 0);
    packet.event.routine = static_cast<int32_t>(event_id);
    packet.event.argument = static_cast<int32_t>(event_id);
    packet.event.event_id = static_cast<int32_t>(event_id);
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    CSTR_release(&packet.event.items);
    if (code != 0) {
        Registration dropped;
        take_event(event_id, connection, &dropped);
        return code;
    }
    if (id != nullptr)
        *id = event_id;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_cancel_events(QEL_STATUS* status, uint32_t database_handle, const uint32_t* id) {
    ClientCall call(status);
    RemoteDatabase* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    if (!call.supports(6))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    const uint32_t event_id = id != nullptr ? *id : 0;
    {
        Registry& table = registry();
        std::lock_guard guard(table.lock);
        const auto it = table.entries.find(event_id);
        if (it == table.entries.end() || it->second.connection != connection)
            return 0;  // delivered, cancelled or never queued here: nothing to do
    }
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_CANCEL_EVENTS;
    packet.event.database = static_cast<int16_t>(database->id);
    packet.event.event_id = static_cast<int32_t>(event_id);
    if (const QEL_STATUS code = REM_send_and_receive(connection, call.status()))
        return code;
    REM_keep_success(call.status());
    Registration taken;
    if (take_event(event_id, connection, &taken)) {
        // The waiting caller wakes; the routine may call the client again.
        call.release_connection();
        call_routine(taken, 0, nullptr);
    }
    return 0;
}

void REM_forget_events(const ClientConnection* connection) { take_all(nullptr, connection); }

}  // namespace Kolvane
