// client_port.cpp: the client's connections, its handle table, the bracket
// of one call and the exchanges of one packet.
#include "remote/client/client_port.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "common/errors/status_vector.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// ---- the handle table ----

struct HandleEntry {
    // The object is not owned by the table: freeing a handle only clears this pointer. Null marks
    // a free entry.
    RemoteBlock* object = nullptr;
    // A counted reference, so a connection lives at least as long as one of its handles does.
    ClientConnectionRef connection;
    // Raised on each free, so an old handle to a reused entry no longer matches.
    uint16_t generation = 1;
};

// The low 16 bits of a handle hold index + 1, so 0xFFFF entries is the most that fits there.
constexpr uint32_t kMaxHandles = 0xFFFF;

struct HandleTable {
    std::mutex lock;  // a leaf lock: nothing is taken while it is held
    std::vector<HandleEntry> entries;
    // Indexes of freed entries. The last one freed is reused first, and the entries themselves are
    // never removed.
    std::vector<uint32_t> free;
    uint32_t alive = 0;
};

HandleTable& handles() {
    static HandleTable* table = new HandleTable();  // outlives every static user
    return *table;
}

// Steps over 0 when it wraps: 0xFFFF is followed by 1.
uint16_t next_generation(uint16_t generation) { return generation == 0xFFFF ? 1 : static_cast<uint16_t>(generation + 1); }

// Generation in the high half, index + 1 in the low half, so no valid handle is 0. Index 0 in
// generation 1 gives 0x00010001; once freed and reused the same entry gives 0x00020001, and the
// first value is then refused.
uint32_t handle_value(uint32_t index, uint16_t generation) { return (static_cast<uint32_t>(generation) << 16) | (index + 1); }

void set_vector(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
}

bool port_broken(const ClientConnection* connection) {
    return connection->port == nullptr || connection->port->state != kPortOpen;
}

// A port that no longer works answers network_error with its name, without
// touching the network.
void post_network_error(ClientConnection* connection, QEL_STATUS* status) {
    static const char kUnknown[] = "";
    const char* name = connection->port != nullptr ? connection->port->connection_name.c_str() : kUnknown;
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_network_error;
    status[2] = STATUS_ARG_STRING;
    status[3] = STATUS_word(name);
    status[4] = STATUS_ARG_END;
    // The name still points into the port's own string here. Saving the texts lets the vector
    // outlive the port.
    REMOTE_save_status_strings(nullptr, status);
}

}  // namespace

ClientConnection::ClientConnection() = default;

// Finishes what REM_disconnect has not already done: after that call port and database are both
// null, and the deletes do nothing.
ClientConnection::~ClientConnection() {
    WIRE_free_packet(&packet);
    if (port != nullptr && port->operations.disconnect != nullptr)
        port->operations.disconnect(port);
    else
        delete port;
    delete database;
}

// Returns 0, which no lookup accepts, when all entries are in use. A reused entry keeps the
// generation its last free gave it.
uint32_t REM_new_handle(const ClientConnectionRef& connection, RemoteBlock* object) {
    HandleTable& table = handles();
    std::lock_guard guard(table.lock);
    uint32_t index = 0;
    if (!table.free.empty()) {
        index = table.free.back();
        table.free.pop_back();
    } else {
        if (table.entries.size() >= kMaxHandles)
            return 0;
        index = static_cast<uint32_t>(table.entries.size());
        table.entries.emplace_back();
    }
    HandleEntry& entry = table.entries[index];
    entry.object = object;
    entry.connection = connection;
    ++table.alive;
    return handle_value(index, entry.generation);
}

// Answers null for a zero, stale or freed handle and for one of another type. The table lock is
// released on return, so the pointer alone does not keep the object alive; a caller takes the
// connection's reference and its exchange mutex for that, as ClientCall::find_object does.
RemoteBlock* REM_find_handle(uint32_t handle, RemoteBlockType type, ClientConnectionRef* connection) {
    if (handle == 0)
        return nullptr;
    const uint32_t index = (handle & 0xFFFF) - 1;
    const auto generation = static_cast<uint16_t>(handle >> 16);
    HandleTable& table = handles();
    std::lock_guard guard(table.lock);
    if ((handle & 0xFFFF) == 0 || index >= table.entries.size())
        return nullptr;
    HandleEntry& entry = table.entries[index];
    if (entry.object == nullptr || entry.generation != generation || entry.object->block_type != type)
        return nullptr;
    if (connection != nullptr)
        *connection = entry.connection;
    return entry.object;
}

// Does not delete the object. A second free of the same handle does nothing, because the first one
// moved the generation on.
void REM_free_handle(uint32_t handle) {
    if (handle == 0)
        return;
    const uint32_t index = (handle & 0xFFFF) - 1;
    HandleTable& table = handles();
    ClientConnectionRef dropped;  // released after the lock
    {
        std::lock_guard guard(table.lock);
        if ((handle & 0xFFFF) == 0 || index >= table.entries.size())
            return;
        HandleEntry& entry = table.entries[index];
        if (entry.object == nullptr || entry.generation != static_cast<uint16_t>(handle >> 16))
            return;
        entry.object = nullptr;
        dropped = std::move(entry.connection);
        entry.generation = next_generation(entry.generation);
        table.free.push_back(index);
        --table.alive;
    }
}

void REM_free_connection_handles(const ClientConnection* connection) {
    HandleTable& table = handles();
    // Released after the lock: the last reference may be among them.
    std::vector<ClientConnectionRef> dropped;
    // Declared after dropped and therefore destroyed before it, which is what puts the release of
    // the references outside the lock. Swapping the two declarations would run a connection's
    // destructor under the table lock.
    std::lock_guard guard(table.lock);
    for (uint32_t index = 0; index < table.entries.size(); ++index) {
        HandleEntry& entry = table.entries[index];
        if (entry.object == nullptr || entry.connection.get() != connection)
            continue;
        entry.object = nullptr;
        dropped.push_back(std::move(entry.connection));
        entry.generation = next_generation(entry.generation);
        table.free.push_back(index);
        --table.alive;
    }
}

uint32_t REM_handle_count() {
    HandleTable& table = handles();
    std::lock_guard guard(table.lock);
    return table.alive;
}

// ---- one call ----

ClientCall::ClientCall(QEL_STATUS* status, QEL_STATUS initial) : status_(status ? status : local_) {
    // A caller without a status vector gets the call's own local one, so the code below can write
    // to status_ without a null check.
    set_vector(status_, initial);
    // The engine is given up for the length of the call, as waiting for the exchange mutex or the
    // network could otherwise hold up every other thread that needs it. The flag makes the
    // destructor take it back only if it was held here.
    if (SCH_thread_holds_engine()) {
        SCH_release_engine();
        left_engine_ = true;
    }
    THR_push_context(&context_);
}

// The order matters. The mutex belongs to the connection, so it is unlocked before the reference
// that may be the last one goes. The engine is taken back at the end, so this thread never waits
// for it while holding the exchange mutex.
ClientCall::~ClientCall() {
    THR_pop_context();
    if (lock_.owns_lock())
        lock_.unlock();
    connection_.reset();
    if (left_engine_)
        SCH_acquire_engine();
}

// Call it only from inside a catch handler: the bare throw raises the current exception again to
// sort it by type, and without one the program terminates. An exception of unknown type, or a
// status_exception with value 0, becomes network_error, so the result is never 0.
QEL_STATUS REM_post_exception(QEL_STATUS* status) {
    QEL_STATUS code = qel_network_error;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        code = qel_virmemexh;
    } catch (const status_exception& error) {
        code = error.value() != 0 ? error.value() : QEL_STATUS{qel_network_error};
    } catch (...) {
    }
    if (status != nullptr)
        set_vector(status, code);
    return code;
}

// On success the exchange mutex stays held until this ClientCall ends or locks another connection,
// which keeps the object usable for the whole call. On null no mutex is held and the status vector
// is left as it was, so the caller reports the bad handle.
RemoteBlock* ClientCall::find_object(uint32_t handle, RemoteBlockType type) {
    ClientConnectionRef connection;
    if (REM_find_handle(handle, type, &connection) == nullptr)
        return nullptr;
    lock(connection);
    // Looked up again under the mutex: a detach on another thread may have
    // ended it while this one waited.
    RemoteBlock* object = REM_find_handle(handle, type, nullptr);
    if (object == nullptr || connection->ended) {
        lock_.unlock();
        connection_.reset();
        return nullptr;
    }
    if (connection->database != nullptr)
        connection->database->status_vector = status_;
    return object;
}

void ClientCall::lock(const ClientConnectionRef& connection) {
    // The old mutex is unlocked before connection_ is replaced, since that assignment may destroy
    // the old connection and its mutex.
    if (lock_.owns_lock())
        lock_.unlock();
    connection_ = connection;
    lock_ = std::unique_lock(connection->exchange);
}

QEL_STATUS ClientCall::fail(QEL_STATUS code) {
    set_vector(status_, code);
    return code;
}

QEL_STATUS ClientCall::unsupported() {
    set_vector(status_, qel_wish_list);
    return qel_unavailable;
}

bool ClientCall::supports(uint16_t version) const {
    return connection_ && connection_->port != nullptr && connection_->port->protocol_version >= version;
}

// ---- exchanges ----

bool REM_send_packet(ClientConnection* connection, QEL_STATUS* status) {
    if (port_broken(connection)) {
        post_network_error(connection, status);
        return false;
    }
    // Set beforehand as a marker. If the send fails and the code is still this one or 0, nothing
    // more exact was reported and network_error with the port's name replaces it; any other code
    // is kept.
    set_vector(status, qel_net_write_err);
    RemotePort* port = connection->port;
    port->status_vector = status;
    if (connection->database != nullptr)
        connection->database->status_vector = status;
    if (port->operations.send(port, &connection->packet))
        return true;
    if (status[1] == qel_net_write_err || status[1] == 0)
        post_network_error(connection, status);
    return false;
}

bool REM_receive_packet(ClientConnection* connection, QEL_STATUS* status) {
    if (port_broken(connection)) {
        post_network_error(connection, status);
        return false;
    }
    set_vector(status, qel_net_read_err);
    RemotePort* port = connection->port;
    port->status_vector = status;
    if (connection->database != nullptr)
        connection->database->status_vector = status;
    // What the last answer left in the packet goes before the next decode.
    WIRE_free_packet(&connection->packet);
    if (port->operations.receive(port, &connection->packet) != nullptr)
        return true;
    // A connection that ended without a fuller status is a server gone away.
    if (status[1] == qel_net_read_err || status[1] == 0)
        post_network_error(connection, status);
    // Only an open port is marked, so a state that the receive itself set is kept. From here on
    // port_broken answers later calls without touching the network.
    if (port->state == kPortOpen)
        port->state = kPortBroken;
    return false;
}

// For protocols below 10, keeps the low 14 bits of each code and puts 0x14000000 over them: 0x18
// becomes 0x14000018. A code of 0 means success and stays 0.
void REM_rebuild_codes(QEL_STATUS* status, uint16_t protocol_version) {
    if (protocol_version >= 10)
        return;
    for (int at = 0; at + 1 < QEL_STATUS_LENGTH && status[at] != STATUS_ARG_END;) {
        const QEL_STATUS kind = status[at];
        if ((kind == STATUS_ARG_CODE || kind == STATUS_ARG_WARNING) && status[at + 1] != 0)
            status[at + 1] = 0x14000000 | (status[at + 1] & 0x3FFF);
        // A counted string takes three words (kind, length, address), the other kinds two. A wrong
        // step would read an argument as a kind.
        at += kind == STATUS_ARG_COUNTED ? 3 : 2;
    }
}

bool REM_check_response(ClientConnection* connection, QEL_STATUS* status) {
    WirePacket& packet = connection->packet;
    if (packet.operation != WIRE_RESPONSE && packet.operation != WIRE_RESPONSE_PIGGYBACK) {
        // Any other answer here is a peer out of step: the connection can
        // no longer be trusted.
        if (connection->port != nullptr)
            connection->port->state = kPortBroken;
        post_network_error(connection, status);
        return false;
    }
    // The answer's vector always ends inside its 20 words (the codec
    // refuses any other); its texts are copied out of the packet.
    std::memcpy(status, packet.response.status, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    status[QEL_STATUS_LENGTH - 1] = STATUS_ARG_END;
    REM_rebuild_codes(status, connection->port->protocol_version);
    // Needed before the next receive, which frees the packet these texts lie in.
    REMOTE_save_status_strings(nullptr, status);
    // A vector that does not begin with a code is replaced: with plain success if its second word
    // is 0, otherwise with network_error. The return then tests the new status[1].
    if (status[0] != STATUS_ARG_CODE) {
        set_vector(status, status[1] == 0 ? 0 : qel_network_error);
        return status[1] == 0;
    }
    return status[1] == 0;
}

// Answers come in the order of their requests, so the readers queued for earlier ones run before
// the current answer is read. A failing reader stops the loop and leaves the later ones queued.
bool REM_drain_queue(ClientConnection* connection, QEL_STATUS* status) {
    while (!connection->outstanding.empty()) {
        // Moved out and popped before it runs, so a nested drain cannot start the same reader
        // twice.
        const std::function<bool(QEL_STATUS*)> reader = std::move(connection->outstanding.front());
        connection->outstanding.pop_front();
        if (!reader(status))
            return false;
    }
    return true;
}

bool REM_receive_response(ClientConnection* connection, QEL_STATUS* status) {
    return REM_drain_queue(connection, status) && REM_receive_packet(connection, status) &&
           REM_check_response(connection, status);
}

// Returns 0 only on success: a failure that left status[1] at 0 is turned into network_error. The
// vector may still hold warnings after a success.
QEL_STATUS REM_send_and_receive(ClientConnection* connection, QEL_STATUS* status) {
    if (!REM_send_packet(connection, status) || !REM_receive_response(connection, status))
        return status[1] ? status[1] : QEL_STATUS{qel_network_error};
    return 0;
}

QEL_STATUS REM_send_object_op(ClientConnection* connection, int32_t operation, uint16_t object, QEL_STATUS* status) {
    connection->packet.operation = operation;
    connection->packet.object.object = static_cast<int16_t>(object);
    return REM_send_and_receive(connection, status);
}

// Keeps a success vector with the warnings or texts that follow it. Anything else, an error
// included, is overwritten with plain success.
void REM_keep_success(QEL_STATUS* status) {
    if (status[0] == STATUS_ARG_CODE && status[1] == 0 &&
        (status[2] == STATUS_ARG_END || status[2] == STATUS_ARG_STRING || status[2] == STATUS_ARG_WARNING))
        return;
    set_vector(status, 0);
}

QEL_STATUS REM_info_exchange(ClientConnection* connection, QEL_STATUS* status, int32_t operation, uint16_t object,
                             uint16_t level, uint16_t items_length, const uint8_t* items, uint16_t buffer_length,
                             uint8_t* buffer, uint16_t* answered) {
    // Cleared first, so every failing path reports 0 bytes.
    if (answered != nullptr)
        *answered = 0;
    WirePacket& packet = connection->packet;
    packet.operation = operation;
    packet.info.object = static_cast<int16_t>(object);
    packet.info.incarnation = static_cast<int16_t>(level);
    CSTR_point(&packet.info.items, items, items != nullptr ? items_length : 0);
    // The field is a signed 16-bit one: a size of 40000 would turn negative, so 32767 is sent
    // instead.
    packet.info.buffer_length = static_cast<int16_t>(buffer_length > 0x7FFF ? 0x7FFF : buffer_length);
    if (!REM_send_packet(connection, status)) {
        CSTR_release(&packet.info.items);
        return status[1];
    }
    // Released on both paths before the receive, which frees this same packet.
    CSTR_release(&packet.info.items);
    // The answer's data goes to the caller's buffer, never past it.
    if (!REM_drain_queue(connection, status) || !REM_receive_packet(connection, status))
        return status[1];
    const CountedString& data = packet.response.data;
    const bool ok = REM_check_response(connection, status);
    if (ok && buffer != nullptr && buffer_length > 0) {
        // With a buffer of 100 bytes and an answer of 30, 30 are copied, the other 70 are zeroed
        // and *answered is 30. An answer of 150 is cut to 100.
        const uint16_t length = data.length < buffer_length ? data.length : buffer_length;
        if (length > 0 && data.address != nullptr)
            std::memmove(buffer, data.address, length);
        if (length < buffer_length)
            std::memset(buffer + length, 0, buffer_length - length);
        if (answered != nullptr)
            *answered = length;
    }
    return ok ? 0 : status[1];
}

// The keys sort by request first, so the entries of one level lie side by side and the loop can
// stop at the first key of another.
void REM_forget_buffered(ClientConnection* connection, const RemoteRequest* level) {
    auto& buffered = connection->buffered;
    for (auto it = buffered.lower_bound({level, 0}); it != buffered.end() && it->first.first == level;)
        it = buffered.erase(it);
}

void REM_release_objects(ClientConnection* connection) {
    // Queued readers are dropped without being run, so their answers are not read any more. The
    // buffered entries go before the requests whose pointers are their keys.
    connection->outstanding.clear();
    connection->buffered.clear();
    RemoteDatabase* database = connection->database;
    RemotePort* port = connection->port;
    if (database == nullptr)
        return;
    // The list head is not moved here: the loop ends only because REMOTE_release_request takes the
    // request off the list. The lists below are unlinked by hand. In each case the id is given
    // back first, as it is read from the object about to go.
    while (RemoteRequest* request = database->requests) {
        if (port != nullptr)
            REMOTE_release_object_id(port, request->id);
        REMOTE_release_request(request);
    }
    while (RemoteStatement* statement = database->statements) {
        database->statements = statement->next;
        if (port != nullptr)
            REMOTE_release_object_id(port, statement->id);
        REMOTE_release_statement(statement);
    }
    while (RemoteEvent* event = database->events) {
        database->events = event->next;
        delete event;
    }
    while (RemoteTransaction* transaction = database->transactions) {
        database->transactions = transaction->next;
        if (port != nullptr)
            REMOTE_release_object_id(port, transaction->id);
        delete transaction;
    }
    if (port != nullptr && port->statement != nullptr) {
        REMOTE_release_statement(port->statement);
        port->statement = nullptr;
    }
}

// The caller must hold its own reference to the connection: dropping the handles may release all
// the others, and the connection is used to the end of this function.
void REM_disconnect(ClientConnection* connection) {
    // Set first, for a thread that waits in find_object for the exchange mutex: it checks this
    // flag once it gets the lock.
    connection->ended = true;
    REM_free_connection_handles(connection);
    REM_release_objects(connection);
    RemotePort* port = connection->port;
    if (port != nullptr) {
        // The peer is told only over an open port that is not a pipe and has a database. The
        // result of the send is ignored, since the connection ends either way.
        if (connection->database != nullptr && port->state == kPortOpen && port->kind != kPortPipe) {
            QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
            port->status_vector = scratch;
            connection->database->status_vector = scratch;
            connection->packet.operation = WIRE_DISCONNECT;
            port->operations.send(port, &connection->packet);
        }
        // The scratch vector has gone out of scope, so the port must not keep its address.
        port->status_vector = nullptr;
        port->context = nullptr;
        REMOTE_free_packet(port, &connection->packet);
        // Cleared before the port goes, so the connection's destructor does not release it a
        // second time.
        connection->port = nullptr;
        if (port->operations.disconnect != nullptr)
            port->operations.disconnect(port);
        else
            delete port;
    }
    delete connection->database;
    connection->database = nullptr;
}

}  // namespace Kolvane
