// remote_objects: the objects' constructors and the byte counter, the object
// table, request incarnations and resets, the connection time-outs and the
// batch size of rows sent back to back.
#include "remote/wire/remote_objects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "common/config/config.h"
#include "remote/wire/status_texts.h"

namespace Kolvane {

namespace {

// Shared by all threads that create or destroy blocks, hence atomic. Each constructor adds the
// size that the destructor later takes off.
std::atomic<int64_t> block_bytes{0};

constexpr uint16_t kTableGrowth = 10;

// Items of a database parameter block the time-outs read.
constexpr uint8_t kDpbVersion1 = 1;
constexpr uint8_t kDpbConnectTimeout = 57;
constexpr uint8_t kDpbDummyInterval = 58;
constexpr uint8_t kDpbSysUserName = 19;
constexpr int32_t kDefaultDummyInterval = 60;

// Holds the name from the last parameter block on this thread that carried one. A block without a
// user name item leaves the earlier name in place.
thread_local std::string thread_user;

bool little_endian_value(const uint8_t* bytes, uint32_t length, int32_t* value) {
    // An empty item reads as 0, and one longer than 4 bytes is refused with `*value` untouched.
    // The bytes 44 and 1 give 44 + 256 = 300, and four bytes of 255 give -1.
    if (length > 4) {
        return false;
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < length; ++i) {
        result |= uint32_t{bytes[i]} << (8 * i);
    }
    *value = static_cast<int32_t>(result);
    return true;
}

void free_slot_rings(RemoteRequest* request, bool formats) {
    // `formats` is false for a clone, whose slots point at the formats of the original request.
    // Deleting them there as well would free each format twice. The rings belong to each
    // incarnation alone and are released either way.
    for (MessageSlot& slot : request->slots) {
        if (formats) {
            delete slot.format;
        }
        slot.format = nullptr;
        REMOTE_release_messages(slot.ring);
        slot.ring = slot.next = nullptr;
    }
}

}  // namespace

RemoteBlock::RemoteBlock(RemoteBlockType type, uint32_t size) : block_type(type), block_size(size) {
    block_bytes += size;
}

RemoteBlock::RemoteBlock(const RemoteBlock& other) : block_type(other.block_type), block_size(other.block_size) {
    // A copy is destroyed like any other block and takes its size off the counter then, so it has
    // to be added here too.
    block_bytes += block_size;
}

RemoteBlock::~RemoteBlock() { block_bytes -= block_size; }

int64_t REMOTE_block_bytes() { return block_bytes.load(); }

MessageFormat::MessageFormat(uint16_t count)
    : RemoteBlock(kType, sizeof(MessageFormat) + uint32_t{count} * sizeof(ValueDescriptor)), fields(count) {}

RemoteMessage::RemoteMessage(uint32_t length) : RemoteBlock(kType, sizeof(RemoteMessage) + length), buffer(length) {}

RemoteDatabase::RemoteDatabase() : RemoteBlock(kType, sizeof(RemoteDatabase)) {}
RemoteTransaction::RemoteTransaction() : RemoteBlock(kType, sizeof(RemoteTransaction)) {}

RemoteRequest::RemoteRequest(uint16_t highest)
    : RemoteBlock(kType, sizeof(RemoteRequest) + (uint32_t{highest} + 1) * sizeof(MessageSlot)),
      highest_message(highest),
      slots(size_t{highest} + 1) {}

// The clone shares the formats by pointer and starts with empty rings, which REMOTE_find_request
// fills. `next` and `incarnations` are not copied, so the clone is in no list until it is linked
// into one.
RemoteRequest::RemoteRequest(const RemoteRequest& other)
    : RemoteBlock(other),
      database(other.database),
      transaction(other.transaction),
      handle(other.handle),
      id(other.id),
      highest_message(other.highest_message),
      level(other.level),
      clone(true),
      slots(other.slots.size()) {
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].format = other.slots[i].format;
    }
}

RemoteBlob::RemoteBlob() : RemoteBlock(kType, sizeof(RemoteBlob)), buffer(inline_data) {}
RemoteStatement::RemoteStatement() : RemoteBlock(kType, sizeof(RemoteStatement)) {}
RemoteProcedure::RemoteProcedure() : RemoteBlock(kType, sizeof(RemoteProcedure)) {}
RemoteProcedure::~RemoteProcedure() { clear(); }

void RemoteProcedure::clear() {
    REMOTE_release_messages(input_message);
    REMOTE_release_messages(output_message);
    delete input_format;
    delete output_format;
    input_message = output_message = nullptr;
    input_format = output_format = nullptr;
}

RemoteQueueEntry::RemoteQueueEntry() : RemoteBlock(kType, sizeof(RemoteQueueEntry)) {}

RemotePort::RemotePort() : RemoteBlock(kType, sizeof(RemotePort)) {
    // The packet codec gets from a stream back to its port through `owner`. The streams hold the
    // port's address, so a port has to stay where it was built.
    receive.owner = this;
    send.owner = this;
}

RemotePort::~RemotePort() {
    delete context;
    delete transact_formats;
    if (statement != nullptr) {
        REMOTE_release_statement(statement);
    }
    delete status_texts;
}

RemoteMessage* REMOTE_make_ring(uint32_t length, uint16_t number, int count) {
    // The ring is closed after each step: one message points at itself, and with a count of 3 the
    // links run first, second, third, first. A count below 1 still yields one message.
    RemoteMessage* first = new RemoteMessage(length);
    first->number = number;
    first->next = first;
    RemoteMessage* last = first;
    for (int i = 1; i < count; ++i) {
        RemoteMessage* message = new RemoteMessage(length);
        message->number = number;
        message->next = first;
        last->next = message;
        last = message;
    }
    return first;
}

void REMOTE_release_messages(RemoteMessage* ring) {
    RemoteMessage* message = ring;
    while (message != nullptr) {
        // The link is read before its message is deleted. The walk ends at null or on coming back
        // to `ring`, so it takes a plain list as well as a closed ring, but a list that loops back
        // to a later message would never end it.
        RemoteMessage* next = message->next;
        delete message->parsed_format;
        delete message;
        message = next == ring ? nullptr : next;
    }
}

// ---- object ids ----

uint16_t REMOTE_get_object_id(RemotePort* port, RemoteBlock* object) {
    // The table may hold slots past the ceiling (it grows by ten): they are
    // never handed out.
    const size_t end = std::min<size_t>(port->objects.size(), size_t{kRemoteMaxObjectId} + 1);
    for (size_t id = 1; id < end; ++id) {
        if (port->objects[id].object == nullptr) {
            port->objects[id].object = object;
            return static_cast<uint16_t>(id);
        }
    }
    // No slot was free, so the table has to grow. An empty table starts at id 1, as 0 means
    // failure; that first call makes 11 slots, ids 2 to 10 then come from the search above, and
    // the next growth starts at 11.
    const size_t next = port->objects.empty() ? 1 : port->objects.size();
    return next > kRemoteMaxObjectId ? 0 : REMOTE_set_object(port, object, static_cast<uint16_t>(next));
}

uint16_t REMOTE_set_object(RemotePort* port, RemoteBlock* object, uint16_t id) {
    if (id == 0 || id > kRemoteMaxObjectId) {
        return 0;
    }
    if (id >= port->objects.size()) {
        port->objects.resize(size_t{id} + kTableGrowth);
    }
    port->objects[id].object = object;
    return id;
}

void REMOTE_release_object_id(RemotePort* port, uint16_t id) {
    if (id != 0 && id < port->objects.size()) {
        port->objects[id].object = nullptr;
        // Raising the generation makes references taken earlier go stale. A reference to id 5 at
        // generation 2 no longer matches after the release, even when a new object of the same
        // type takes id 5, because the slot is then at 3.
        ++port->objects[id].generation;
    }
}

RemoteBlock* REMOTE_find_object(const RemotePort* port, uint16_t id, RemoteBlockType type) {
    if (id == 0 || id >= port->objects.size()) {
        return nullptr;
    }
    RemoteBlock* object = port->objects[id].object;
    return object != nullptr && object->block_type == type ? object : nullptr;
}

RemoteObjectRef REMOTE_object_ref(const RemotePort* port, uint16_t id) {
    if (id == 0 || id >= port->objects.size()) {
        return {};
    }
    return {id, port->objects[id].generation};
}

RemoteBlock* REMOTE_find_ref(const RemotePort* port, RemoteObjectRef ref, RemoteBlockType type) {
    RemoteBlock* object = REMOTE_find_object(port, ref.id, type);
    // The lookup has already checked the id against the table, so the index on the right is
    // reached only when it is in range.
    return object != nullptr && port->objects[ref.id].generation == ref.generation ? object : nullptr;
}

QEL_STATUS REMOTE_bad_object_code(RemoteBlockType type) {
    switch (type) {
    case RemoteBlockType::database:
        return qel_bad_db_handle;
    case RemoteBlockType::transaction:
        return qel_bad_trans_handle;
    case RemoteBlockType::request:
        return qel_bad_req_handle;
    case RemoteBlockType::blob:
        return qel_bad_segstr_handle;
    case RemoteBlockType::statement:
        return qel_bad_stmt_handle;
    default:
        return qel_bad_msg_vec;
    }
}

void REMOTE_save_status_strings(RemotePort* port, QEL_STATUS* vector) {
    if (port == nullptr) {
        REMOTE_thread_status_texts().save(vector);
        return;
    }
    if (port->status_texts == nullptr) {
        port->status_texts = new RemoteStatusTexts();
    }
    port->status_texts->save(vector);
}

void REMOTE_post_network_error(RemotePort* port, const char* host, QEL_STATUS code, int error) {
    QEL_STATUS* vector = port->status_vector;
    if (port->context != nullptr && port->context->status_vector != nullptr) {
        vector = port->context->status_vector;
    }
    if (vector == nullptr) {
        return;
    }
    // The clusters take 7 words with the terminator, or 9 when a system error is added, so the
    // vector needs room for 9. An `error` of 0 means there is no system cause to report.
    int at = 0;
    vector[at++] = STATUS_ARG_CODE;
    vector[at++] = qel_network_error;
    vector[at++] = STATUS_ARG_STRING;
    vector[at++] = reinterpret_cast<QEL_STATUS>(host);
    vector[at++] = STATUS_ARG_CODE;
    vector[at++] = code;
    if (error != 0) {
        vector[at++] = STATUS_ARG_UNIX;
        vector[at++] = error;
    }
    vector[at] = STATUS_ARG_END;
    // Up to here the vector holds the caller's own `host` address. The strings are saved last,
    // once the terminator is in place.
    REMOTE_save_status_strings(port, vector);
}

// ---- event delivery keys ----

namespace {

// The process's table of event keys.
struct KeyTable {
    std::mutex lock;
    std::unordered_map<uint32_t, RemoteEvent*> events;
    uint32_t next_key = 0;

    // Under the lock.  Skips 0 and any key still in use once the counter
    // wraps.
    uint32_t take_key() {
        do {
            ++next_key;
        } while (next_key == 0 || events.count(next_key) != 0);
        return next_key;
    }
};

KeyTable& key_table() {
    static KeyTable* const the_table = new KeyTable();  // lives past every static's destructor
    return *the_table;
}

}  // namespace

// The mutex is not recursive. A thread that holds this lock must not create or destroy a
// RemoteEvent or call REMOTE_event_keys, since each of them takes the lock itself.
RemoteEventLock::RemoteEventLock() : guard_(key_table().lock) {}
RemoteEventLock::~RemoteEventLock() = default;

uint32_t REMOTE_rekey_event(RemoteEvent* event) {
    // Takes no lock, so the caller must hold a RemoteEventLock. The old key leaves the table
    // before the new one is drawn, and a delivery that still carries the old key then finds
    // nothing.
    KeyTable& keys = key_table();
    keys.events.erase(event->key);
    event->key = keys.take_key();
    keys.events.emplace(event->key, event);
    return event->key;
}

RemoteEvent* REMOTE_find_event_key(uint32_t key) {
    // The caller must hold a RemoteEventLock for the lookup and for as long as it uses the event;
    // the event's destructor waits for that lock.
    KeyTable& keys = key_table();
    const auto found = keys.events.find(key);
    return found != keys.events.end() ? found->second : nullptr;
}

uint32_t REMOTE_event_keys() {
    RemoteEventLock hold;
    return static_cast<uint32_t>(key_table().events.size());
}

// An event holds a key from its birth to its end; the destructor takes the
// key out under the lock, so it waits for a delivery that holds the event.
RemoteEvent::RemoteEvent() : RemoteBlock(kType, sizeof(RemoteEvent)) {
    RemoteEventLock hold;
    REMOTE_rekey_event(this);
}

RemoteEvent::~RemoteEvent() {
    RemoteEventLock hold;
    key_table().events.erase(key);
}

// ---- requests and statements ----

RemoteRequest* REMOTE_find_request(RemoteRequest* request, uint16_t level, uint16_t max_level) {
    RemoteRequest* last = request;
    for (RemoteRequest* incarnation = request; incarnation != nullptr; incarnation = incarnation->incarnations) {
        if (incarnation->level == level) {
            return incarnation;
        }
        last = incarnation;
    }
    if (level > max_level) {
        return nullptr;
    }
    // The copy is made from the original, whatever level was asked for. Each slot with a format
    // gets a ring of its own, numbered like the original's ring or, without one, by the slot
    // index. Only the finished clone is linked, at the end of the chain, so the chain follows
    // creation order and not level.
    auto* clone = new RemoteRequest(*request);
    clone->level = level;
    for (size_t i = 0; i < clone->slots.size(); ++i) {
        MessageSlot& slot = clone->slots[i];
        if (slot.format != nullptr) {
            const RemoteMessage* origin = request->slots[i].ring;
            slot.ring = slot.next =
                REMOTE_make_ring(slot.format->message_length, origin != nullptr ? origin->number : uint16_t(i));
        }
    }
    last->incarnations = clone;
    return clone;
}

void REMOTE_reset_request(RemoteRequest* request, const RemoteMessage* keep) {
    for (MessageSlot& slot : request->slots) {
        // A slot without a ring has no messages to reset. `keep` spares a ring only when it is the
        // very message the slot's `ring` points at; another message of that ring does not count.
        if (slot.ring == nullptr || slot.ring == keep) {
            continue;
        }
        slot.next = slot.ring;
        slot.full_messages = slot.rows_pending = slot.reorder_level = slot.batches_in_flight = 0;
        RemoteMessage* message = slot.ring;
        do {
            message->address = nullptr;
            message = message->next;
        } while (message != slot.ring);
    }
    request->saved_status[1] = 0;
}

void REMOTE_release_request(RemoteRequest* request) {
    if (request->database != nullptr) {
        for (RemoteRequest** link = &request->database->requests; *link != nullptr; link = &(*link)->next) {
            if (*link == request) {
                *link = request->next;
                break;
            }
        }
    }
    // Must start at the original request, not at a clone. The original goes first and deletes the
    // shared formats; the clones after it only drop their pointers to them. The next link is read
    // before the delete takes it away.
    RemoteRequest* incarnation = request;
    while (incarnation != nullptr) {
        RemoteRequest* next = incarnation->incarnations;
        free_slot_rings(incarnation, !incarnation->clone);
        delete incarnation;
        incarnation = next;
    }
}

void REMOTE_reset_statement(RemoteStatement* statement) {
    statement->rows_pending = 0;
    statement->full_messages = statement->reorder_level = statement->batches_in_flight = 0;
    RemoteMessage* keep = statement->ring != nullptr ? statement->ring : statement->buffer;
    if (keep == nullptr) {
        return;
    }
    RemoteMessage* others = keep->next != keep ? keep->next : nullptr;
    if (others != nullptr) {
        // Cut the ring after `keep` and free the rest.
        RemoteMessage* last = others;
        // A ring of keep, A, B is cut by pointing B back at A, so that A and B form a ring of
        // their own which REMOTE_release_messages can walk to its end. `keep` is then closed on
        // itself.
        while (last->next != keep) {
            last = last->next;
        }
        last->next = others;
        REMOTE_release_messages(others);
    }
    keep->next = keep;
    keep->address = nullptr;
    statement->ring = statement->buffer = keep;
}

void REMOTE_release_statement(RemoteStatement* statement) {
    if (statement->database != nullptr) {
        for (RemoteStatement** link = &statement->database->statements; *link != nullptr; link = &(*link)->next) {
            if (*link == statement) {
                *link = statement->next;
                break;
            }
        }
    }
    REMOTE_release_messages(statement->ring != nullptr ? statement->ring : statement->buffer);
    delete statement->input_format;
    delete statement->output_format;
    delete statement->user_format;
    delete statement;
}

void REMOTE_cleanup_transaction(RemoteTransaction* transaction) {
    RemoteDatabase* database = transaction->database;
    if (database == nullptr) {
        return;
    }
    for (RemoteRequest* request = database->requests; request != nullptr; request = request->next) {
        // Incarnations carry their own transaction, so each is tested separately. Clearing the
        // pointer after the reset keeps it from pointing at a transaction that is about to go
        // away.
        for (RemoteRequest* level = request; level != nullptr; level = level->incarnations) {
            if (level->transaction == transaction) {
                REMOTE_reset_request(level, nullptr);
                level->transaction = nullptr;
            }
        }
    }
    for (RemoteStatement* statement = database->statements; statement != nullptr; statement = statement->next) {
        if (statement->transaction == transaction) {
            REMOTE_reset_statement(statement);
            statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
            statement->transaction = nullptr;
        }
    }
}

// ---- time-outs and batches ----

void REMOTE_get_timeout_params(RemotePort* port, const uint8_t* block, uint32_t length) {
    port->flags &= static_cast<uint16_t>(~PORT_dummy_set);
    bool got_timeout = false;
    bool got_interval = false;
    if (block != nullptr && length > 0 && block[0] == kDpbVersion1) {
        uint32_t at = 1;
        while (at + 2 <= length) {
            const uint8_t code = block[at];
            const uint32_t item_length = block[at + 1];
            at += 2;
            // An item that claims more bytes than are left ends the reading, while the values
            // taken before it stay in force. `at` is at most `length` here, so the subtraction
            // cannot wrap.
            if (item_length > length - at) {
                break;
            }
            const uint8_t* value = block + at;
            int32_t number = 0;
            if (code == kDpbConnectTimeout && little_endian_value(value, item_length, &number)) {
                port->connect_timeout = number;
                got_timeout = true;
            } else if (code == kDpbDummyInterval && little_endian_value(value, item_length, &number)) {
                port->dummy_interval = number;
                port->flags |= PORT_dummy_set;
                got_interval = true;
            } else if (code == kDpbSysUserName) {
                std::string user(reinterpret_cast<const char*>(value), item_length);
                // Keeps the part before the first dot: "user.group" becomes "user". Without a dot,
                // find answers npos and substr keeps the whole name.
                thread_user = user.substr(0, user.find('.'));
            }
            at += item_length;
        }
    }
    if (!got_interval) {
        port->dummy_interval = CONF_read_dummy_packet_interval();
        port->flags |= PORT_dummy_set;
    }
    if (!got_timeout) {
        port->connect_timeout = CONF_read_connection_timeout();
    }
    // A negative interval, from the block or from the configuration, becomes 60; 0 is kept. The
    // correction comes before the copy into dummy_timeout so that both fields agree.
    if (port->dummy_interval < 0) {
        port->dummy_interval = kDefaultDummyInterval;
    }
    port->dummy_timeout = port->dummy_interval;
}

const std::string& REMOTE_thread_user() { return thread_user; }

uint32_t REMOTE_compute_batch_size(const RemotePort* port, uint32_t first_overhead, uint32_t row_overhead,
                                   const MessageFormat* format) {
    constexpr uint32_t kMinimumRows = 10;
    const uint32_t length = (port->flags & PORT_symmetric) ? format->message_length : format->network_length;
    const uint64_t row = row_overhead + (uint64_t{length} + 3) / 4 * 4;
    const uint64_t buffer = port->buffer_size != 0 ? port->buffer_size : 1;
    // Rounds up the buffers that 20 rows need. With a buffer of 8192, a first overhead of 16 and
    // rows of 108 bytes that is 1; the room is still two buffers, 16384, and (16384 - 16) / 108
    // gives 151 rows. Rows of 4008 would need 10 buffers, so 10 rows are tried instead: 5 buffers,
    // and again 10 rows.
    uint64_t packets = (first_overhead + 20 * row + buffer - 1) / buffer;
    if (packets > 4) {
        packets = (first_overhead + 10 * row + buffer - 1) / buffer;
    }
    const uint64_t room = buffer * (packets > 2 ? packets : 2);
    const uint64_t rows = room > first_overhead ? (room - first_overhead) / row : 0;
    return rows < kMinimumRows ? kMinimumRows : static_cast<uint32_t>(rows > UINT32_MAX ? UINT32_MAX : rows);
}

}  // namespace Kolvane
