// remote_objects: the objects both ends of a connection keep (the port,
// its database, transactions, requests, blobs, statements, events), message
// formats and message rings, and the port's table of 16-bit object ids.
#pragma once

// Every object begins with a RemoteBlock header naming its kind, so that an
// object found by an id from the wire is checked against the kind the
// packet names before it is used: a transaction's id sent as a request id
// finds nothing.  Objects are made with new and counted (REMOTE_block_bytes)
// so that a test sees whatever a teardown leaves behind.
//
// Object ids: slot i of the port's table holds the object with id i; id 0 is
// never given (it means "no object").  The table starts at 11 slots, grows
// to id + 10 slots when an id lies beyond it, and never gives ids above
// kRemoteMaxObjectId.  Each slot carries a generation that moves on every
// time its object is taken out, so a RemoteObjectRef kept past the object's
// end finds nothing even after the slot is reused.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

struct WirePacket;

enum class RemoteBlockType : uint8_t {
    vector = 1,
    database = 2,
    format = 3,
    request = 4,
    transaction = 5,
    string = 6,
    blob = 7,
    port = 8,
    message = 9,
    statement = 10,
    event = 11,
    procedure = 12,
    queue_entry = 13,
};

inline constexpr uint16_t kRemoteMaxObjectId = 64990;
inline constexpr int kRemoteStatusLength = 20;  // longs of a saved status vector

// The header of every remote object; the object's size is counted in and
// out of the process-wide byte counter.
struct RemoteBlock {
    explicit RemoteBlock(RemoteBlockType type, uint32_t size);
    RemoteBlock(const RemoteBlock& other);
    RemoteBlock& operator=(const RemoteBlock&) = delete;
    virtual ~RemoteBlock();
    RemoteBlockType block_type;
    uint32_t block_size;
};

// Bytes of remote objects alive in the process.
int64_t REMOTE_block_bytes();

// The layout of one data message: offsets and types of its fields, built
// from a BLR message declaration (message_formats.h).  Each descriptor's
// address holds the field's offset in the message, and every field lies
// inside message_length bytes.
struct MessageFormat : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::format;
    explicit MessageFormat(uint16_t count);
    uint16_t message_length = 0;  // bytes of the message in memory
    uint32_t network_length = 0;  // bytes of its generic wire form
    std::vector<ValueDescriptor> fields;
};

// One message buffer; the messages of a slot form a ring through next.
struct RemoteMessage : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::message;
    explicit RemoteMessage(uint32_t length);
    RemoteMessage* next = nullptr;
    uint16_t number = 0;
    uint8_t* address = nullptr;  // null while the message holds no data; else buffer.data()
    std::vector<uint8_t> buffer;
    // Set only on the results of PARSE_messages: the format of this message
    // until the caller takes it (PARSE_release_messages frees what is left).
    MessageFormat* parsed_format = nullptr;
};

// A ring of `count` messages of `length` bytes (at least one), numbered
// `number`.
RemoteMessage* REMOTE_make_ring(uint32_t length, uint16_t number, int count = 1);
// Frees every message of a ring (null: nothing).
void REMOTE_release_messages(RemoteMessage* ring);

struct RemotePort;
struct RemoteTransaction;
struct RemoteRequest;
struct RemoteStatement;
struct RemoteEvent;
struct RemoteBlob;

struct RemoteDatabase : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::database;
    RemoteDatabase();
    static constexpr uint16_t kServices = 1;  // flags: a services-manager attachment
    uint16_t id = 0;
    uint16_t flags = 0;
    uint32_t handle = 0;  // the dispatcher's handle of the attachment
    RemotePort* port = nullptr;
    RemoteTransaction* transactions = nullptr;
    RemoteRequest* requests = nullptr;
    RemoteEvent* events = nullptr;
    RemoteStatement* statements = nullptr;
    QEL_STATUS* status_vector = nullptr;
    WirePacket* packet = nullptr;  // the database's own packet; owned by whoever set it
};

struct RemoteTransaction : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::transaction;
    RemoteTransaction();
    static constexpr uint16_t kLimbo = 1;  // flags: prepared or reconnected
    RemoteDatabase* database = nullptr;
    RemoteTransaction* next = nullptr;
    RemoteBlob* blobs = nullptr;
    uint32_t handle = 0;
    uint16_t flags = 0;
    uint16_t id = 0;
};

// The messages of one message number of a request.
struct MessageSlot {
    MessageFormat* format = nullptr;
    RemoteMessage* ring = nullptr;  // start of the ring
    RemoteMessage* next = nullptr;  // next message to encode or decode
    uint16_t full_messages = 0;     // messages waiting
    uint16_t rows_pending = 0;
    uint16_t reorder_level = 0;
    uint16_t batches_in_flight = 0;
};

struct RemoteRequest : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::request;
    explicit RemoteRequest(uint16_t highest_message);
    RemoteRequest(const RemoteRequest& other);  // a clone: same formats, no rings
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    RemoteRequest* next = nullptr;
    RemoteRequest* incarnations = nullptr;  // the same request at other levels
    uint32_t handle = 0;
    uint16_t id = 0;
    uint16_t highest_message = 0;
    uint16_t level = 0;
    bool clone = false;  // an incarnation: the formats are its origin's
    QEL_STATUS saved_status[kRemoteStatusLength] = {};
    std::vector<MessageSlot> slots;  // message numbers 0 to highest_message
};

struct RemoteBlob : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::blob;
    RemoteBlob();
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    RemoteBlob* next = nullptr;
    uint32_t handle = 0;
    int32_t offset = 0;  // apparent position
    uint16_t id = 0;
    uint16_t flags = 0;
    uint8_t* read_pointer = nullptr;
    uint8_t* buffer = nullptr;  // inline_data until a larger buffer is made
    uint16_t buffer_length = 1;
    uint16_t data_length = 0;
    uint16_t fragment_length = 0;
    uint16_t source_type = 0;
    uint16_t target_type = 0;
    uint8_t inline_data[1] = {};
};

struct RemoteStatement : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::statement;
    RemoteStatement();
    static constexpr uint16_t kFetched = 1;
    static constexpr uint16_t kEndOfCursor = 2;
    static constexpr uint16_t kBlobs = 4;
    static constexpr uint16_t kNoBatch = 8;
    static constexpr uint16_t kSavedError = 16;
    RemoteStatement* next = nullptr;
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    uint32_t handle = 0;
    MessageFormat* input_format = nullptr;    // owned
    MessageFormat* output_format = nullptr;   // owned
    MessageFormat* user_format = nullptr;     // owned
    MessageFormat* current_format = nullptr;  // one of the above
    RemoteMessage* ring = nullptr;            // next message to process
    RemoteMessage* buffer = nullptr;          // next buffer to fill
    QEL_STATUS saved_status[kRemoteStatusLength] = {};
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t format_length = 0;  // bytes of the ring's buffers
    uint32_t rows_pending = 0;
    uint16_t full_messages = 0;
    uint16_t reorder_level = 0;
    uint16_t batches_in_flight = 0;
};

// The server's fields a delivery reads (id, port and the client's values)
// change only under RemoteEventLock (below); a delivery names the
// event by `key`, which a freed event no longer answers to.
struct RemoteEvent : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::event;
    RemoteEvent();
    ~RemoteEvent() override;
    RemoteEvent* next = nullptr;
    RemoteDatabase* database = nullptr;
    int32_t routine = 0;   // the client's value, carried back as it came
    int32_t argument = 0;  // the client's value
    uint32_t id = 0;       // the dispatcher's event id (0: not queued)
    int32_t remote_id = 0;
    RemotePort* port = nullptr;  // where deliveries go: the event channel (null: none yet)
    std::vector<uint8_t> items;
    uint32_t key = 0;  // the delivery key (below)
};

// The formats of WIRE_TRANSACT.
struct RemoteProcedure : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::procedure;
    RemoteProcedure();
    ~RemoteProcedure() override;
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    uint32_t handle = 0;
    RemoteMessage* input_message = nullptr;   // owned
    RemoteMessage* output_message = nullptr;  // owned
    MessageFormat* input_format = nullptr;    // owned
    MessageFormat* output_format = nullptr;   // owned
    void clear();
};

// A deferred reply the client still has to read (client side).
struct RemoteQueueEntry : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::queue_entry;
    RemoteQueueEntry();
    RemoteQueueEntry* next = nullptr;
    RemoteBlock* object = nullptr;
    MessageSlot* slot = nullptr;
    void* argument = nullptr;
    void (*routine)(RemotePort* port, RemoteQueueEntry* entry) = nullptr;
};

// A kept reference to an object: its id and the slot's generation then.
struct RemoteObjectRef {
    uint16_t id = 0;
    uint16_t generation = 0;
};

struct RemoteObjectSlot {
    RemoteBlock* object = nullptr;
    uint16_t generation = 0;
};

// Port kinds, states and flags.
inline constexpr int32_t kPortTcp = 2;
inline constexpr int32_t kPortPipe = 6;
inline constexpr int32_t kPortSharedMemory = 10;
inline constexpr int32_t kPortOpen = 1;
inline constexpr int32_t kPortBroken = 3;
inline constexpr int32_t kPortDisconnected = 5;
inline constexpr uint16_t PORT_symmetric = 0x1;  // messages travel as raw bytes
inline constexpr uint16_t PORT_no_batching = 0x2;
inline constexpr uint16_t PORT_error_posted = 0x8;
inline constexpr uint16_t PORT_event_channel = 0x10;
inline constexpr uint16_t PORT_no_oob = 0x20;
inline constexpr uint16_t PORT_tearing_down = 0x40;
inline constexpr uint16_t PORT_dummy_set = 0x400;  // dummy interval from a parameter block or the configuration

// What a transport supplies.
struct RemotePortOperations {
    bool (*accept)(RemotePort* port, WirePacket* connect) = nullptr;
    void (*disconnect)(RemotePort* port) = nullptr;
    RemotePort* (*receive)(RemotePort* port, WirePacket* packet) = nullptr;
    bool (*send)(RemotePort* port, WirePacket* packet) = nullptr;
    bool (*send_partial)(RemotePort* port, WirePacket* packet) = nullptr;
    RemotePort* (*connect)(RemotePort* port, WirePacket* packet, void (*routine)()) = nullptr;
    RemotePort* (*request)(RemotePort* port, WirePacket* packet) = nullptr;
};

class RemoteStatusTexts;

struct RemotePort : RemoteBlock {
    static constexpr RemoteBlockType kType = RemoteBlockType::port;
    RemotePort();
    ~RemotePort() override;
    int32_t kind = kPortTcp;
    int32_t state = kPortOpen;
    RemotePort* clients = nullptr;
    RemotePort* next = nullptr;
    RemotePort* parent = nullptr;
    RemotePort* async = nullptr;  // the event channel's port
    void* server = nullptr;       // the packet server's record of this port kind
    uint16_t server_flags = 0;
    uint16_t protocol_version = 0;  // 0 until the hand-shake, then 3 to 10
    uint16_t buffer_size = 0;
    // Read by a port's event thread while another thread marks the port torn
    // down, so every change is atomic.
    std::atomic<uint16_t> flags{0};
    int32_t connect_timeout = 0;  // seconds
    int32_t dummy_interval = 0;   // seconds; 0: no dummy packets
    int32_t dummy_timeout = 0;    // seconds left until the next dummy packet
    QEL_STATUS* status_vector = nullptr;
    int32_t handle = -1;
    int32_t channel = -1;
    int32_t pipe = -1;
    int32_t pipe_event = -1;
    int32_t saved_linger = 0;
    RemotePortOperations operations;
    RemoteDatabase* context = nullptr;
    XdrStream receive;                      // owner: this port
    XdrStream send;                         // owner: this port
    std::vector<RemoteObjectSlot> objects;  // the object table; empty until the first id
    std::string version_text;
    std::string host;
    std::string connection_name;
    std::string user_name;
    std::string password;
    RemoteProcedure* transact_formats = nullptr;  // owned
    RemoteStatement* statement = nullptr;         // the port statement (id -1); owned
    RemoteQueueEntry* receive_queue = nullptr;
    uint16_t requests_queued = 0;
    // Texts of status vectors saved for this connection (null: the calling
    // thread's store); owned.
    RemoteStatusTexts* status_texts = nullptr;
    // The highest request level a client may name; a level above it is
    // refused before any incarnation is cloned.
    uint16_t max_request_level = 32767;
    std::vector<uint8_t> buffers;  // the transport's transfer buffers
};

// ---- object ids ----

// The first free id from 1 up, growing the table when every slot is taken;
// 0 when the object can get none (ids above kRemoteMaxObjectId).
uint16_t REMOTE_get_object_id(RemotePort* port, RemoteBlock* object);
// Puts the object in slot `id`, growing the table to id + 10 slots when id
// lies beyond it -> id, or 0 for an id of 0 or above kRemoteMaxObjectId.
uint16_t REMOTE_set_object(RemotePort* port, RemoteBlock* object, uint16_t id);
// Empties slot `id` (the object is not freed) and moves its generation on.
void REMOTE_release_object_id(RemotePort* port, uint16_t id);
// The object with that id when it is of the type asked; else null (no such
// slot, an empty one, or an object of another kind).
RemoteBlock* REMOTE_find_object(const RemotePort* port, uint16_t id, RemoteBlockType type);
template <typename T>
T* REMOTE_find(const RemotePort* port, uint16_t id) {
    return static_cast<T*>(REMOTE_find_object(port, id, T::kType));
}
// A reference to the object in slot `id`, and the object it still names
// (null once the slot's object was taken out, even if the slot was reused).
RemoteObjectRef REMOTE_object_ref(const RemotePort* port, uint16_t id);
RemoteBlock* REMOTE_find_ref(const RemotePort* port, RemoteObjectRef ref, RemoteBlockType type);
// The status code a client gets for an id that names no object of the kind:
// bad_db_handle, bad_trans_handle, bad_req_handle, bad_segstr_handle,
// bad_stmt_handle; bad_msg_vec for any other kind.
QEL_STATUS REMOTE_bad_object_code(RemoteBlockType type);

// Saves the vector's texts (kinds 2, 3, 5) into the port's store, made on
// first use, or with no port into the calling thread's store, and points
// the vector at the copies (status_texts.h gives the cutting rule).
void REMOTE_save_status_strings(RemotePort* port, QEL_STATUS* vector);
// Writes {network_error, host, code[, errno error]} into the port's
// vector (its database's when it has one) and saves its texts; does
// nothing when the port has no vector.  An error of 0 adds no errno.
void REMOTE_post_network_error(RemotePort* port, const char* host, QEL_STATUS code, int error);

// ---- event delivery keys ----

// The keys by which the event manager's deliveries name the remote events
// they are for.  A delivery runs on the event manager's thread, at any time;
// it carries a key, never an address, and finds the event only while the
// event lives and the key is still its own.
//
// Invariants:
//  1. Every RemoteEvent has a key from the moment it is made until it is
//     freed; a key is never given twice in the life of the process.
//  2. The table of keys and every field of an event that a delivery reads
//     or writes (its dispatcher id, channel, client values) change only
//     under the table's lock (RemoteEventLock).
//  3. A freed event's key finds nothing: the destructor takes the key out
//     under the lock, so it waits for a delivery that has the event in
//     hand and no delivery finds it afterwards.
//  4. The lock is a leaf: nothing is called under it that can wait for a
//     delivery (no API call); a delivery sends on the event channel under it.

// Holds the table's lock for its scope.
class RemoteEventLock {
public:
    RemoteEventLock();
    ~RemoteEventLock();
    RemoteEventLock(const RemoteEventLock&) = delete;
    RemoteEventLock& operator=(const RemoteEventLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
};

// Gives the event a fresh key (its old one then finds nothing) -> the key.
// Under the lock.
uint32_t REMOTE_rekey_event(RemoteEvent* event);

// The live event the key names, or null.  Under the lock.
RemoteEvent* REMOTE_find_event_key(uint32_t key);

// Events alive in the process (for tests).
uint32_t REMOTE_event_keys();

// ---- requests and statements ----

// The incarnation of the request at `level` (the request itself at its own
// level), cloned with fresh rings of one message when absent -> null when
// the level is above the port's max_request_level (nothing is cloned).
RemoteRequest* REMOTE_find_request(RemoteRequest* request, uint16_t level, uint16_t max_level = 32767);
// Every slot whose ring is not `keep`'s back at its start, its counters 0 and
// its messages empty; the saved error cleared.
void REMOTE_reset_request(RemoteRequest* request, const RemoteMessage* keep);
// Unlinks the request from its database's list, frees every incarnation
// (formats only once: incarnations share them) and the request.
void REMOTE_release_request(RemoteRequest* request);
// Row counters 0; every message of the ring but one freed, the one left a
// ring of one that is both the next buffer and the next message.
void REMOTE_reset_statement(RemoteStatement* statement);
// Frees the statement's formats and ring, and the statement.
void REMOTE_release_statement(RemoteStatement* statement);
// Resets the requests and statements of the transaction's database that
// run in it and drops their link to it.
void REMOTE_cleanup_transaction(RemoteTransaction* transaction);

// ---- time-outs and batches ----

// Reads the connect time-out (item 57) and the dummy packet interval (58)
// from a version-1 database parameter block, the rest from the
// configuration; item 19 (the operating-system user) up to its first "."
// becomes the calling thread's REMOTE_thread_user.  An item whose length
// runs past the block ends the walk; a number longer than 4 bytes is left
// out.  block may be null.
void REMOTE_get_timeout_params(RemotePort* port, const uint8_t* block, uint32_t length);
// The operating-system user the last parameter block of this thread named.
const std::string& REMOTE_thread_user();
// Rows of a request message sent back to back in one batch: at least 10.
uint32_t REMOTE_compute_batch_size(const RemotePort* port, uint32_t first_overhead, uint32_t row_overhead,
                                   const MessageFormat* format);

}  // namespace Kolvane
