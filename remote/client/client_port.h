// client_port: what every routine of the remote client shares: the record
// of one connection (its port, its database, the packet every exchange
// uses, the mutex that keeps one exchange at a time on it), the table that
// turns the dispatcher's 32-bit handles into the client's objects, the
// bracket of one call, and the send and receive of one exchange.
#pragma once

// A handle value is an index into the client's table and a generation,
// never an address: a stale or forged value finds nothing.  Each entry
// names its object and the connection the object belongs to; the
// connection is shared, so a thread that looked an object up while another
// detaches finds the connection ended, not freed memory.
//
// Concurrency: the dispatcher calls the client inside the engine scheduler.
// A call leaves the scheduler first, then takes its connection's mutex (an
// operating-system lock is taken before the scheduler, never inside it),
// works with the network outside the scheduler, and enters it again after
// the mutex is released.  The table has a leaf lock of its own.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/threads/thread_support.h"
#include "qvapi.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

// One connection of the client to a server.  Every object of the
// attachment hangs off `database` (its lists) and is found by id in the
// port's object table; later routines (blobs, statements, events) add
// their objects there too.
struct ClientConnection {
    ClientConnection();
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    std::mutex exchange;                 // held for every exchange on the port
    RemotePort* port = nullptr;          // owned until the disconnect
    RemoteDatabase* database = nullptr;  // owned
    WirePacket packet;                   // the one packet of every exchange
    bool ended = false;                  // detached or dropped: the handles are gone
    // Messages a receive batch brought and no receive took yet, by request
    // level and message number, oldest first.
    std::map<std::pair<const RemoteRequest*, uint16_t>, std::deque<std::vector<uint8_t>>> buffered;
    // Batches asked for ahead whose answers are still on the wire, oldest
    // first: the answers of the port come in the order of its requests, so
    // the head owns the next answer that belongs to a batch.  Each reader
    // takes its whole batch off the wire -> false when the connection failed
    // (the status set).
    std::deque<std::function<bool(QEL_STATUS* status)>> outstanding;
};

// Takes every outstanding batch off the wire, so that the next answer is
// the one of the request just sent -> false when the connection failed.
bool REM_drain_queue(ClientConnection* connection, QEL_STATUS* status);

// Forgets the buffered messages of one request level (all its numbers).
void REM_forget_buffered(ClientConnection* connection, const RemoteRequest* level);

using ClientConnectionRef = std::shared_ptr<ClientConnection>;

// ---- handles ----

// A new handle for the object of the connection -> the value (never 0), or
// 0 when the table is full.
uint32_t REM_new_handle(const ClientConnectionRef& connection, RemoteBlock* object);
// The object behind the value when it is of that type, with its connection
// -> null for 0, a stale or forged value, or another kind.
RemoteBlock* REM_find_handle(uint32_t handle, RemoteBlockType type, ClientConnectionRef* connection);
// Ends one handle, or every handle of a connection.
void REM_free_handle(uint32_t handle);
void REM_free_connection_handles(const ClientConnection* connection);
// Handles alive now (tests see that a detach leaves none).
uint32_t REM_handle_count();

// ---- one call ----

// The bracket of one entry: leaves the scheduler when the thread holds it
// and enters it again at the end of the scope, after the connection's mutex
// (taken by lock()) is released.  The caller's vector starts as
// {1, unavailable, 0} for attach-like calls or {1, 0, 0} for the rest.
class ClientCall {
public:
    explicit ClientCall(QEL_STATUS* status, QEL_STATUS initial = 0);
    ~ClientCall();
    ClientCall(const ClientCall&) = delete;
    ClientCall& operator=(const ClientCall&) = delete;

    QEL_STATUS* status() { return status_; }
    // Finds the handle's object of type T and takes its connection's
    // exchange mutex; a connection that ended finds nothing.
    template <typename T>
    T* find(uint32_t handle) {
        return static_cast<T*>(find_object(handle, T::kType));
    }
    RemoteBlock* find_object(uint32_t handle, RemoteBlockType type);
    // Another object of the connection already locked (a transaction named
    // beside a request or database) -> null when the handle names none, or
    // one of another connection, whose objects this call may not touch.
    template <typename T>
    T* find_sibling(uint32_t handle) {
        ClientConnectionRef owner;
        RemoteBlock* object = REM_find_handle(handle, T::kType, &owner);
        return object != nullptr && connection_ && owner == connection_ ? static_cast<T*>(object) : nullptr;
    }
    // Takes the mutex of a connection (attach, before its first exchange).
    void lock(const ClientConnectionRef& connection);
    ClientConnection* connection() { return connection_.get(); }
    const ClientConnectionRef& connection_ref() { return connection_; }

    // {1, code, 0} -> code.
    QEL_STATUS fail(QEL_STATUS code);
    // {1, wish_list, 0} -> unavailable: the server's protocol lacks it.
    QEL_STATUS unsupported();
    // Whether the port's protocol offers an operation of that lowest version.
    bool supports(uint16_t version) const;

private:
    QEL_STATUS* status_;
    QEL_STATUS local_[QEL_STATUS_LENGTH] = {};
    bool left_engine_ = false;
    ThreadContext context_{nullptr, THREAD_CONTEXT_REMOTE};
    ClientConnectionRef connection_;
    std::unique_lock<std::mutex> lock_;
};

// What an exception that reached an entry becomes: virmemexh for a failed
// allocation, the code a status exception carries, else network_error;
// status may be null.  -> the code.
QEL_STATUS REM_post_exception(QEL_STATUS* status);

// An entry of the client wrapped so that no exception leaves it.
template <typename Routine, Routine routine>
struct ClientGuarded;
template <typename... Arguments, QEL_STATUS (*routine)(QEL_STATUS*, Arguments...)>
struct ClientGuarded<QEL_STATUS (*)(QEL_STATUS*, Arguments...), routine> {
    static QEL_STATUS call(QEL_STATUS* status, Arguments... arguments) noexcept {
        try {
            return routine(status, arguments...);
        } catch (...) {
            return REM_post_exception(status);
        }
    }
};

// ---- exchanges ----

// Sends the connection's packet -> success; presets {1, net_write_err, 0}
// unless the transport posts a fuller status.  A broken port sends nothing
// and answers network_error.
bool REM_send_packet(ClientConnection* connection, QEL_STATUS* status);
// Receives into the connection's packet -> whether a packet arrived;
// presets {1, net_read_err, 0} in the same way.
bool REM_receive_packet(ClientConnection* connection, QEL_STATUS* status);
// The answer's status vector into the caller's, codes rebuilt for servers
// below version 10, texts saved past the packet -> whether the answer is a
// response (or a response with a message) whose primary code is 0.
bool REM_check_response(ClientConnection* connection, QEL_STATUS* status);
// Drain the outstanding batches, receive, then check.
bool REM_receive_response(ClientConnection* connection, QEL_STATUS* status);
// Send and receive the answer -> 0 or the primary code.
QEL_STATUS REM_send_and_receive(ClientConnection* connection, QEL_STATUS* status);
// An operation that names one object -> 0 or the primary code.
QEL_STATUS REM_send_object_op(ClientConnection* connection, int32_t operation, uint16_t object, QEL_STATUS* status);

// The status rule of a success: {1, 0, 0}, {1, 0, 1, ...} and {1, 0, 18, ...}
// stay as the server sent them, anything else becomes {1, 0, 0}.
void REM_keep_success(QEL_STATUS* status);

// Rebuilds bare message numbers (servers below version 10) into whole
// codes in the vector's code and warning clusters.
void REM_rebuild_codes(QEL_STATUS* status, uint16_t protocol_version);

// An information call: the operation, object id, level, items and the
// buffer length; the answer's data goes into the caller's buffer (never
// more than its length, the rest zeroed), and *answered (when given) gets
// the bytes it holds -> 0 or the primary code.
QEL_STATUS REM_info_exchange(ClientConnection* connection, QEL_STATUS* status, int32_t operation, uint16_t object,
                             uint16_t level, uint16_t items_length, const uint8_t* items, uint16_t buffer_length,
                             uint8_t* buffer, uint16_t* answered = nullptr);

// Frees everything of the connection's database (events, requests with
// their levels, statements, transactions, the port statement), clearing
// their ids and handles.
void REM_release_objects(ClientConnection* connection);

// Sends WIRE_DISCONNECT when the port still works, releases what the
// packet holds, closes the port and frees the database; the connection's
// handles end.  Safe on a connection already disconnected.
void REM_disconnect(ClientConnection* connection);

}  // namespace Kolvane
