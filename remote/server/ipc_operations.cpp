// ipc_operations.cpp: the local IPC operations: the handles checked, the
// buffers received, one API call, the records kept, the answer sent; and
// the teardown of a connection.
#include "remote/server/ipc_operations.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/errors/server_log.h"
#include "dispatch/api/transaction_calls.h"
#include "platform/window.h"

namespace Kolvane {

namespace {

// A status vector of the thread's own for one API call.
struct CallStatus {
    // Starts out as success, so ok() holds until an API call, or Operation::make, puts an error
    // code into word 1.
    QEL_STATUS words[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    QEL_STATUS* get() { return words; }
    bool ok() const { return words[1] == 0; }
};

const char* text(std::vector<uint8_t>& buffer) { return reinterpret_cast<const char*>(buffer.data()); }
char* out(std::vector<uint8_t>& buffer) { return reinterpret_cast<char*>(buffer.data()); }
const unsigned char* bytes(std::vector<uint8_t>& buffer) { return buffer.data(); }
uint16_t length16(const std::vector<uint8_t>& buffer) { return static_cast<uint16_t>(buffer.size()); }
// Clamps instead of casting, for API parameters that are signed 16-bit: 40000 bytes are passed as
// 32767, where a plain cast would give -25536.
int16_t short_length(const std::vector<uint8_t>& buffer) {
    return static_cast<int16_t>(std::min<size_t>(buffer.size(), 0x7FFF));
}

// Frees a transaction record with the blob records under it.
void free_transaction(IpcClient* client, IpcObject* transaction) {
    // The walk goes by id and looks each record up again, since freeing changes the set of
    // records. Only the client's records go here; ending the engine's transaction is left to the
    // caller. The transaction goes last because its blobs are recognised by their pointer to it.
    for (uint32_t id : client->record_ids())
        if (IpcObject* object = client->record(id);
            object && object->kind == IpcKind::blob && object->transaction == transaction)
            client->free(object);
    client->free(transaction);
}

// Where a queued event goes when it fires, by key; an entry lives as long
// as its event record.  The event watcher's thread reads it, the client's
// thread writes it, both under the lock.
struct EventTarget {
    plat::win::Window window = 0;
    uint32_t data_word = 0;
    // Cleared by the first delivery, a cancel or a failed registration. An unarmed entry stays in
    // the table but gets nothing, and take_event may reuse its record.
    bool armed = false;
};

// One table serves all clients and is shared with the event watcher's thread. The engine is handed
// keys rather than record pointers, so a late delivery looks up a number and touches no freed
// record.
struct EventTable {
    std::mutex mutex;
    std::map<uint32_t, EventTarget> targets;
    uint32_t next_key = 1;
};

EventTable& event_table() {
    static EventTable* table = new EventTable;  // deliveries may come during exit
    return *table;
}

uint32_t new_event_key() {
    EventTable& table = event_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    uint32_t key = table.next_key++;
    // Zero is skipped when the 32-bit counter wraps: after 0xFFFFFFFF the next key is 1. The new
    // entry is stored unarmed, so nothing is delivered for it until set_event_target fills it.
    if (key == 0)
        key = table.next_key++;
    table.targets[key] = EventTarget{};
    return key;
}

void forget_event(uint32_t key) {
    EventTable& table = event_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    table.targets.erase(key);
}

// Whether the event of this key is armed.
bool event_armed(uint32_t key) {
    EventTable& table = event_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto found = table.targets.find(key);
    return found != table.targets.end() && found->second.armed;
}

void set_event_target(uint32_t key, const EventTarget& target) {
    EventTable& table = event_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    // A key that is no longer in the table is ignored rather than added, so an entry cannot come
    // back after its record was freed.
    if (auto found = table.targets.find(key); found != table.targets.end())
        found->second = target;
}

// Disarms the first armed entry of these keys whose data word is word.
void disarm_by_word(const std::vector<uint32_t>& keys, uint32_t word) {
    EventTable& table = event_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    for (uint32_t key : keys)
        if (auto found = table.targets.find(key);
            found != table.targets.end() && found->second.armed && found->second.data_word == word) {
            found->second.armed = false;
            return;
        }
}

// Frees a database's records in the order events, requests, statements,
// transactions (with their blobs), then the database's own.
void free_database(IpcClient* client, IpcObject* database) {
    for (IpcKind kind : {IpcKind::event, IpcKind::request, IpcKind::statement, IpcKind::transaction})
        for (uint32_t id : client->record_ids()) {
            // An id listed when the loop began may be gone by now, because freeing a transaction
            // takes its blobs along; a null lookup is therefore normal.
            IpcObject* object = client->record(id);
            if (!object || object->kind != kind || object->database != database)
                continue;
            if (kind == IpcKind::transaction) {
                free_transaction(client, object);
                continue;
            }
            // The key is read from the record, so the table entry has to go first. From then on a
            // delivery finds nothing.
            if (kind == IpcKind::event)
                forget_event(object->event_key);
            client->free(object);
        }
    client->free(database);
}

// The database and the transaction a call names, with their handles as the
// call takes them.
struct DatabaseAndTransaction {
    IpcObject* database = nullptr;
    IpcObject* transaction = nullptr;
    // Copies of the records' handles: API calls take handles by address and may change them, while
    // a record changes only where the code stores a result back.
    qel_db_handle db = 0;
    qel_tr_handle tr = 0;
};

// The transaction and the statement a statement call names, likewise.
struct TransactionAndStatement {
    IpcObject* transaction = nullptr;
    IpcObject* statement = nullptr;
    qel_tr_handle tr = 0;
    qel_stmt_handle handle = 0;
};

// One request being served.
class Operation {
public:
    // One Operation serves one request. When a helper returns false, the answer has already been
    // sent or the connection is ending, so the caller must return without replying; otherwise the
    // caller sends the answer itself at its end.
    explicit Operation(IpcClient* client) : client_(client) {}

    // Accepts a service record as well as a database, which service_call depends on. attachment()
    // takes databases only and serves detach, drop and the event calls.
    IpcObject* database(int word) { return client_->find(client_->arg(word), IpcKind::database, IpcKind::service); }
    IpcObject* attachment(int word) { return client_->find(client_->arg(word), IpcKind::database); }
    IpcObject* transaction(int word) { return client_->find(client_->arg(word), IpcKind::transaction); }
    IpcObject* request(int word) { return client_->find(client_->arg(word), IpcKind::request); }
    IpcObject* blob(int word) { return client_->find(client_->arg(word), IpcKind::blob); }
    IpcObject* statement(int word) { return client_->find(client_->arg(word), IpcKind::statement); }

    // Answers a bad handle at once -> false.
    bool check(const IpcObject* object, QEL_STATUS code) {
        if (object)
            return true;
        client_->reply_code(code);
        return false;
    }

    // The transaction a word names, where 0 names none (*found stays null);
    // a word that names no transaction is answered at once -> false.
    bool optional_transaction(int word, IpcObject** found) {
        *found = nullptr;
        if (client_->arg(word) == 0)
            return true;
        *found = transaction(word);
        return check(*found, qel_bad_trans_handle);
    }

    // Receives the request's buffers -> false when the connection ends.
    bool receive() { return client_->receive_input(); }

    // The database of word 0 and the transaction of word 1, each answered
    // at once when it is not one of the client's, then the request's
    // buffers -> false when the call is over.
    bool database_transaction_and_input(DatabaseAndTransaction* found) {
        found->database = database(0);
        // Both handles are checked before the buffers are received, so a bad one is answered
        // without reading the input. When both are bad, the database's error is the one reported.
        if (!check(found->database, qel_bad_db_handle))
            return false;
        found->transaction = transaction(1);
        if (!check(found->transaction, qel_bad_trans_handle) || !receive())
            return false;
        found->db = found->database->handle;
        found->tr = found->transaction->handle;
        return true;
    }

    // The transaction of word 1 (0 names none: no record, handle 0) and the
    // statement of word 2, each answered at once when it is not one of the
    // client's, then the request's buffers -> false when the call is over.
    bool transaction_statement_and_input(TransactionAndStatement* found) {
        if (!optional_transaction(1, &found->transaction))
            return false;
        found->statement = statement(2);
        if (!check(found->statement, qel_bad_stmt_handle) || !receive())
            return false;
        // Handle 0 stands for no transaction. The call may change tr, and execute() passes the
        // outcome on to settle_transaction.
        found->tr = found->transaction ? found->transaction->handle : 0;
        found->handle = found->statement->handle;
        return true;
    }
    std::vector<uint8_t>& buffer(int index) { return client_->buffer(index); }

    // A record for a successful call; none (answered virmemexh) -> null.
    IpcObject* make(IpcKind kind, uint32_t handle, IpcObject* database) {
        IpcObject* made = client_->make(kind, handle, database);
        if (!made) {
            // Replaces the status of the call that succeeded, so ok() turns false and the answer
            // reports the failure instead of an object the client has no id for.
            status_.words[0] = STATUS_ARG_CODE;
            status_.words[1] = qel_virmemexh;
            status_.words[2] = STATUS_ARG_END;
        }
        return made;
    }

    // A record of what the call made, its id into argument word; where none
    // can be had the object is given up again through undo(status, &handle)
    // with a status vector of its own -> the record, or null.
    template <typename Undo>
    IpcObject* keep(int word, IpcKind kind, uint32_t handle, IpcObject* database, Undo undo) {
        IpcObject* made = make(kind, handle, database);
        if (made) {
            client_->set_arg(word, made->id);
        } else {
            // The undo call writes into its own vector, since using status_ would overwrite the
            // qel_virmemexh that make() has just put there.
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            undo(local, &handle);
        }
        return made;
    }

    // The same after a call that may have failed: the word is 0 unless the
    // call succeeded and its record was kept.
    template <typename Undo>
    IpcObject* keep_made(int word, IpcKind kind, uint32_t handle, IpcObject* database, Undo undo) {
        // Cleared first, so that whatever the client sent in this word does not come back looking
        // like a new id.
        client_->set_arg(word, 0);
        return ok() ? keep(word, kind, handle, database, undo) : nullptr;
    }

    QEL_STATUS* status() { return status_.get(); }
    bool ok() const { return status_.ok(); }
    void reply() { client_->reply(status_.get()); }
    IpcClient* client() { return client_; }

private:
    IpcClient* client_;
    CallStatus status_;
};

void attach_or_create(Operation& op, bool create) {
    if (!op.receive())
        return;
    qel_db_handle handle = 0;
    std::vector<uint8_t>& name = op.buffer(0);
    std::vector<uint8_t>& dpb = op.buffer(1);
    if (create)
        qel_create_database(op.status(), short_length(name), text(name), &handle, short_length(dpb), text(dpb), 0);
    else
        qel_attach_database(op.status(), short_length(name), text(name), &handle, short_length(dpb), text(dpb));
    // When no record can be had the undo is a detach, after a create too, so the new database
    // itself stays. A database record has no owner, hence the null.
    op.keep_made(0, IpcKind::database, handle, nullptr, qel_detach_database);
    op.reply();
}

void detach_or_drop(Operation& op, bool drop) {
    IpcObject* database = op.attachment(0);
    if (!op.check(database, qel_bad_db_handle))
        return;
    if (!op.receive())
        return;
    qel_db_handle handle = database->handle;
    const QEL_LONG code = drop ? qel_drop_database(op.status(), &handle) : qel_detach_database(op.status(), &handle);
    op.reply();
    // The records go after the answer is sent. A drop that reports qel_drdb_completed_with_errs
    // frees them just as success does; after any other failure the database and everything under
    // it keep their records and ids.
    if (code == 0 || (drop && code == qel_drdb_completed_with_errs))
        free_database(op.client(), database);
}

void compile_request(Operation& op) {
    IpcObject* database = op.database(0);
    if (!op.check(database, qel_bad_db_handle) || !op.receive())
        return;
    qel_db_handle db = database->handle;
    qel_req_handle handle = 0;
    std::vector<uint8_t>& blr = op.buffer(0);
    qel_compile_request(op.status(), &db, &handle, short_length(blr), text(blr));
    // On success word 1 holds the new request's id, the same word in which the start, send and
    // receive calls expect it.
    op.keep_made(1, IpcKind::request, handle, database, qel_release_request);
    op.reply();
}

void request_call(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    // Unwind and release name the request in word 0. The other four use word 1, which leaves word
    // 0 for the transaction of the two start operations.
    const int request_word = operation == IPC_UNWIND_REQUEST || operation == IPC_RELEASE_REQUEST ? 0 : 1;
    IpcObject* request = op.request(request_word);
    if (!op.check(request, qel_bad_req_handle))
        return;
    IpcObject* transaction = nullptr;
    if (operation == IPC_START_REQUEST || operation == IPC_START_AND_SEND) {
        transaction = op.transaction(0);
        if (!op.check(transaction, qel_bad_trans_handle))
            return;
    }
    if (!op.receive())
        return;
    qel_req_handle handle = request->handle;
    std::vector<uint8_t>& message = op.buffer(0);
    // Word 2 packs two values, the message type in its low half and the request level in its high
    // half: 0x00010003 is type 3 at level 1. Unwind takes its level from word 1 instead.
    const uint16_t type = client->arg_low(2);
    const uint16_t level = client->arg_high(2);
    qel_tr_handle tr = transaction ? transaction->handle : 0;
    switch (operation) {
    case IPC_START_REQUEST:
        qel_start_request(op.status(), &handle, &tr, level);
        break;
    case IPC_START_AND_SEND:
        qel_start_and_send(op.status(), &handle, &tr, type, length16(message), message.data(), level);
        break;
    case IPC_SEND:
        qel_send(op.status(), &handle, type, length16(message), message.data(), level);
        break;
    case IPC_RECEIVE:
        // Here buffer 0 is the destination, and its size is the message length asked for.
        qel_receive(op.status(), &handle, type, length16(message), message.data(), level);
        break;
    case IPC_UNWIND_REQUEST:
        qel_unwind_request(op.status(), &handle, client->arg_low(1));
        break;
    case IPC_RELEASE_REQUEST:
        qel_release_request(op.status(), &handle);
        break;
    default:
        break;
    }
    op.reply();
    // The record is freed after the answer and whatever the release returned, unlike a
    // transaction's, which is kept when its commit fails.
    if (operation == IPC_RELEASE_REQUEST)
        client->free(request);
}

void start_transaction(Operation& op) {
    IpcClient* client = op.client();
    const uint16_t count = client->arg_low(1);
    // Checked before anything else because the vectors below are sized by the count.
    if (count == 0 || count > kIpcMaxTransactionDatabases) {
        client->reply_code(qel_badhndcnt);
        return;
    }
    // The entries lie in the data area: {u32 database, u32 TPB length, the
    // TPB, padding to 4}; every TPB is copied out before the call.
    const uint8_t* data = client->data();
    const uint32_t limit = client->data_bytes();
    std::vector<uint8_t> tpbs(kIpcMaxTpbBytes);
    std::vector<uint32_t> tpb_at(count);
    std::vector<uint32_t> tpb_length(count);
    std::vector<qel_db_handle> handles(count);
    IpcObject* last = nullptr;
    uint32_t position = 0;
    uint32_t copied = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // The position does not pass the limit, so this subtraction cannot wrap. The eight bytes
        // are the two 32-bit words that head each entry.
        if (limit - position < 8) {
            client->reply_code(qel_bad_tpb_form);
            return;
        }
        IpcObject* database = client->find(IPS_get32(data, position), IpcKind::database);
        if (!op.check(database, qel_bad_db_handle))
            return;
        const uint32_t length = IPS_get32(data, position + 4);
        position += 8;
        // Both tests compare against what is left rather than adding to the length, so a huge
        // length cannot overflow them. The first keeps the TPB inside the data area, the second
        // keeps all copied TPBs together within the one fixed buffer.
        if (length > limit - position || length > kIpcMaxTpbBytes - copied) {
            client->reply_code(qel_bad_tpb_form);
            return;
        }
        std::memcpy(tpbs.data() + copied, data + position, length);
        tpb_at[i] = copied;
        tpb_length[i] = length;
        copied += length;
        // Entries start on multiples of 4: a 5-byte TPB in the first entry takes bytes 8 to 12 and
        // the next entry begins at 16. The min allows the last TPB to end the data area without
        // its padding.
        position = std::min(limit, position + ((length + 3u) & ~3u));
        handles[i] = database->handle;
        last = database;
    }
    // The elements point into handles and tpbs, which have their final size already and must not
    // be resized before the call. An empty TPB is passed as null.
    std::vector<QEL_TEB> vector(count);
    for (uint16_t i = 0; i < count; ++i)
        vector[i] = QEL_TEB{&handles[i], static_cast<QEL_LONG>(tpb_length[i]),
                            tpb_length[i] ? reinterpret_cast<const char*>(tpbs.data() + tpb_at[i]) : nullptr};
    qel_tr_handle handle = 0;
    qel_start_multiple(op.status(), &handle, static_cast<int16_t>(count), vector.data());
    client->set_arg(0, 0);
    op.keep(0, IpcKind::transaction, handle, last, [](QEL_STATUS* local, qel_tr_handle* started) {
        if (*started)
            qel_rollback_transaction(local, started);
    });
    op.reply();
}

void transaction_call(Operation& op, uint16_t operation) {
    IpcObject* transaction = op.transaction(0);
    if (!op.check(transaction, qel_bad_trans_handle) || !op.receive())
        return;
    qel_tr_handle handle = transaction->handle;
    std::vector<uint8_t>& message = op.buffer(0);
    QEL_LONG code = 0;
    switch (operation) {
    case IPC_COMMIT:
        code = qel_commit_transaction(op.status(), &handle);
        break;
    case IPC_ROLLBACK:
        code = qel_rollback_transaction(op.status(), &handle);
        break;
    case IPC_COMMIT_RETAINING:
        qel_commit_retaining(op.status(), &handle);
        break;
    case IPC_ROLLBACK_RETAINING:
        qel_rollback_retaining(op.status(), &handle);
        break;
    case IPC_PREPARE_TRANSACTION:
        // The mark makes teardown forget a prepared transaction instead of rolling it back, which
        // leaves it for a later reconnect.
        if (qel_prepare_transaction_msg(op.status(), &handle, length16(message), text(message)) == 0)
            transaction->limbo = true;
        break;
    default:
        break;
    }
    // A commit or rollback that fails keeps the record, so the client can still name the
    // transaction. The retaining forms keep it on success too, since the same handle goes on.
    if ((operation == IPC_COMMIT || operation == IPC_ROLLBACK) && code == 0)
        free_transaction(op.client(), transaction);
    op.reply();
}

void reconnect_transaction(Operation& op) {
    IpcObject* database = op.database(0);
    if (!op.check(database, qel_bad_db_handle) || !op.receive())
        return;
    qel_db_handle db = database->handle;
    qel_tr_handle handle = 0;
    std::vector<uint8_t>& id = op.buffer(0);
    qel_reconnect_transaction(op.status(), &db, &handle, length16(id), text(id));
    // Undone by forgetting, not by rollback: a transaction that was only reconnected must remain
    // in limbo when the client has no room for its record.
    if (IpcObject* made = op.keep_made(1, IpcKind::transaction, handle, database, DISP_forget_transaction))
        made->limbo = true;
    op.reply();
}

void open_or_create_blob(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    DatabaseAndTransaction at;
    if (!op.database_transaction_and_input(&at))
        return;
    qel_blob_handle handle = 0;
    // The blob's id takes two words, its high half in word 4 and its low half in word 3. The open
    // calls read it; the create calls fill it in, and it goes back into the same two words below.
    QEL_QUAD id{static_cast<QEL_LONG>(client->arg(4)), client->arg(3)};
    std::vector<uint8_t>& bpb = op.buffer(0);
    switch (operation) {
    case IPC_CREATE_BLOB:
        qel_create_blob(op.status(), &at.db, &at.tr, &handle, &id);
        break;
    case IPC_OPEN_BLOB:
        qel_open_blob(op.status(), &at.db, &at.tr, &handle, &id);
        break;
    case IPC_CREATE_BLOB2:
        qel_create_blob2(op.status(), &at.db, &at.tr, &handle, &id, length16(bpb), bytes(bpb));
        break;
    default:
        qel_open_blob2(op.status(), &at.db, &at.tr, &handle, &id, length16(bpb), bytes(bpb));
        break;
    }
    // free_transaction finds blobs by this link. Without it the record would stay behind when the
    // transaction ends, and free_database does not look for blobs on its own.
    if (IpcObject* made = op.keep_made(2, IpcKind::blob, handle, at.database, qel_cancel_blob))
        made->transaction = at.transaction;
    if (operation == IPC_CREATE_BLOB || operation == IPC_CREATE_BLOB2) {
        client->set_arg(3, id.quad_low);
        client->set_arg(4, static_cast<uint32_t>(id.quad_high));
    }
    op.reply();
}

void blob_call(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    IpcObject* blob = op.blob(0);
    if (!op.check(blob, qel_bad_segstr_handle) || !op.receive())
        return;
    qel_blob_handle handle = blob->handle;
    std::vector<uint8_t>& b0 = op.buffer(0);
    switch (operation) {
    case IPC_GET_SEGMENT: {
        // The segment's actual length goes back in word 1, since it may be shorter than the
        // buffer.
        uint16_t got = 0;
        qel_get_segment(op.status(), &handle, &got, length16(b0), out(b0));
        client->set_arg(1, got);
        break;
    }
    case IPC_PUT_SEGMENT:
        qel_put_segment(op.status(), &handle, length16(b0), text(b0));
        break;
    case IPC_CANCEL_BLOB:
        qel_cancel_blob(op.status(), &handle);
        break;
    case IPC_CLOSE_BLOB:
        qel_close_blob(op.status(), &handle);
        break;
    case IPC_SEEK_BLOB: {
        QEL_LONG position = 0;
        // The offset in word 1 passes through int32_t to keep its sign: 0xFFFFFFFF means -1 and
        // not 4294967295, even where QEL_LONG is wider than 32 bits. The seek mode is in word 3,
        // and the new position goes back in word 2.
        qel_seek_blob(op.status(), &handle, static_cast<int16_t>(client->arg_low(3)),
                      static_cast<QEL_LONG>(static_cast<int32_t>(client->arg(1))), &position);
        client->set_arg(2, static_cast<uint32_t>(position));
        break;
    }
    default:
        break;
    }
    op.reply();
    // The record goes after the answer, whatever the cancel or close returned.
    if (operation == IPC_CANCEL_BLOB || operation == IPC_CLOSE_BLOB)
        client->free(blob);
}

void info_call(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    IpcObject* object = nullptr;
    QEL_STATUS code = 0;
    // The operation is switched on twice: here to find the record and the error code for a bad
    // handle, and again below to make the call once the buffers are in. In both, default is the
    // statement form, IPC_SQL_INFO.
    switch (operation) {
    case IPC_DATABASE_INFO:
        object = op.database(0);
        code = qel_bad_db_handle;
        break;
    case IPC_REQUEST_INFO:
        object = op.request(0);
        code = qel_bad_req_handle;
        break;
    case IPC_TRANSACTION_INFO:
        object = op.transaction(0);
        code = qel_bad_trans_handle;
        break;
    case IPC_BLOB_INFO:
        object = op.blob(0);
        code = qel_bad_segstr_handle;
        break;
    default:
        object = op.statement(0);
        code = qel_bad_stmt_handle;
        break;
    }
    // Written before the check, so the slot holds it on the refusal path too. The switch below is
    // not affected, because it goes by the operation parameter and not by the slot.
    IPS_put16(client->slot(), kIpcSlotOperation, 23);
    if (!op.check(object, code) || !op.receive())
        return;
    std::vector<uint8_t>& items = op.buffer(0);
    std::vector<uint8_t>& result = op.buffer(1);
    uint32_t handle = object->handle;
    switch (operation) {
    case IPC_DATABASE_INFO:
        // Only this call gets its lengths through the clamping short_length; the four below are
        // given length16.
        qel_database_info(op.status(), &handle, short_length(items), text(items), short_length(result), out(result));
        break;
    case IPC_REQUEST_INFO:
        qel_request_info(op.status(), &handle, client->arg_low(1), length16(items), text(items), length16(result),
                         out(result));
        break;
    case IPC_TRANSACTION_INFO:
        qel_transaction_info(op.status(), &handle, length16(items), text(items), length16(result), out(result));
        break;
    case IPC_BLOB_INFO:
        qel_blob_info(op.status(), &handle, length16(items), text(items), length16(result), out(result));
        break;
    default:
        qel_dsql_sql_info(op.status(), &handle, length16(items), text(items), length16(result), out(result));
        break;
    }
    op.reply();
}

void ddl(Operation& op) {
    DatabaseAndTransaction at;
    if (!op.database_transaction_and_input(&at))
        return;
    std::vector<uint8_t>& dyn = op.buffer(0);
    qel_ddl(op.status(), &at.db, &at.tr, short_length(dyn), text(dyn));
    op.reply();
}

void slice_call(Operation& op, bool get) {
    IpcClient* client = op.client();
    DatabaseAndTransaction at;
    if (!op.database_transaction_and_input(&at))
        return;
    // The id of a slice lies in words 2 and 3, low half first, one word earlier than a blob's.
    QEL_QUAD id{static_cast<QEL_LONG>(client->arg(3)), client->arg(2)};
    std::vector<uint8_t>& sdl = op.buffer(0);
    std::vector<uint8_t>& parameters = op.buffer(1);
    std::vector<uint8_t>& slice = op.buffer(2);
    if (get) {
        QEL_LONG returned = 0;
        // The slice's own length is passed as a QEL_LONG, so it is not held to 16 bits as the SDL
        // and the parameters are. The length the call reports goes back in word 4.
        qel_get_slice(op.status(), &at.db, &at.tr, &id, length16(sdl), bytes(sdl), length16(parameters), bytes(parameters),
                      static_cast<QEL_LONG>(slice.size()), slice.data(), &returned);
        client->set_arg(4, static_cast<uint32_t>(returned));
    } else {
        qel_put_slice(op.status(), &at.db, &at.tr, &id, length16(sdl), bytes(sdl), length16(parameters), bytes(parameters),
                      static_cast<QEL_LONG>(slice.size()), slice.data());
    }
    // The calls take the id by address and may change it, so both halves are written back after a
    // get as well as after a put.
    client->set_arg(2, id.quad_low);
    client->set_arg(3, static_cast<uint32_t>(id.quad_high));
    op.reply();
}

void allocate_statement(Operation& op) {
    IpcObject* database = op.database(0);
    if (!op.check(database, qel_bad_db_handle) || !op.receive())
        return;
    qel_db_handle db = database->handle;
    qel_stmt_handle handle = 0;
    qel_dsql_allocate_statement(op.status(), &db, &handle);
    // Word 2 is where execute, fetch and prepare look for the statement; free_statement expects it
    // in word 0. The lambda supplies the drop option, because keep() calls undo with just a status
    // vector and a handle.
    op.keep_made(2, IpcKind::statement, handle, database, [](QEL_STATUS* local, qel_stmt_handle* allocated) {
        qel_dsql_free_statement(local, allocated, QEL_DSQL_DROP);
    });
    op.reply();
}

// After a statement call: the record of the transaction the call left
// (ended: freed; begun: made under database) into A1.
void settle_transaction(Operation& op, IpcObject* given, qel_tr_handle after, IpcObject* database) {
    IpcClient* client = op.client();
    // Handle 0 after the call means the statement ended the transaction: its record and blobs go,
    // and the client sees 0 in word 1. Otherwise the record takes the handle as the call left it
    // and word 1 is not touched, so the client's id stays valid.
    if (given) {
        if (after == 0) {
            free_transaction(client, given);
            client->set_arg(1, 0);
        } else {
            given->handle = after;
        }
        return;
    }
    client->set_arg(1, 0);
    // The statement may have begun a transaction of its own. The test is on the handle and not on
    // ok(), so one left open by a failed statement is recorded too. Without room for a record it
    // is rolled back and the answer becomes qel_virmemexh.
    if (after != 0)
        op.keep(1, IpcKind::transaction, after, database, qel_rollback_transaction);
}

// The output message of an execute: its BLR in buffer blr_index, the
// message's type in the high half of word 4, its buffer the next one; all
// zero and null without one.
struct OutputMessage {
    uint16_t blr_length = 0;
    const char* blr = nullptr;
    uint16_t type = 0;
    uint16_t length = 0;
    char* message = nullptr;
};

OutputMessage output_message(Operation& op, bool with_output, int blr_index) {
    if (!with_output)
        return {};
    std::vector<uint8_t>& blr = op.buffer(blr_index);
    std::vector<uint8_t>& message = op.buffer(blr_index + 1);
    return {length16(blr), text(blr), op.client()->arg_high(4), length16(message), out(message)};
}

void execute(Operation& op, bool with_output) {
    IpcClient* client = op.client();
    TransactionAndStatement at;
    if (!op.transaction_statement_and_input(&at))
        return;
    std::vector<uint8_t>& in_blr = op.buffer(0);
    std::vector<uint8_t>& in_message = op.buffer(1);
    // Buffers 0 and 1 hold the input's BLR and message, so the output pair starts at 2. In
    // execute_immediate the SQL text comes first and moves it to 3.
    const OutputMessage output = output_message(op, with_output, 2);
    qel_dsql_execute2_msg(op.status(), &at.tr, &at.handle, length16(in_blr), text(in_blr), client->arg_low(4),
                          length16(in_message), text(in_message), output.blr_length, output.blr, output.type,
                          output.length, output.message);
    // Has to run before the reply, because it settles what word 1 tells the client about the
    // transaction.
    settle_transaction(op, at.transaction, at.tr, at.statement->database);
    op.reply();
}

void execute_immediate(Operation& op, bool with_output) {
    IpcClient* client = op.client();
    IpcObject* database = op.database(0);
    if (!op.check(database, qel_bad_db_handle))
        return;
    IpcObject* transaction = nullptr;
    if (!op.optional_transaction(1, &transaction))
        return;
    if (!op.receive())
        return;
    qel_db_handle db = database->handle;
    qel_tr_handle tr = transaction ? transaction->handle : 0;
    std::vector<uint8_t>& sql = op.buffer(0);
    std::vector<uint8_t>& in_blr = op.buffer(1);
    std::vector<uint8_t>& in_message = op.buffer(2);
    const OutputMessage output = output_message(op, with_output, 3);
    // The value passed is ten times word 3 plus 2, so a word of 1 gives 12 and a word of 3 gives
    // 32. prepare() builds it the same way.
    const uint16_t dialect = static_cast<uint16_t>(client->arg_low(3) * 10 + 2);
    qel_dsql_execute_immediate2_msg(op.status(), &db, &tr, length16(sql), text(sql), dialect, length16(in_blr),
                                    text(in_blr), client->arg_low(4), length16(in_message), text(in_message),
                                    output.blr_length, output.blr, output.type, output.length, output.message);
    settle_transaction(op, transaction, tr, database);
    op.reply();
}

void fetch(Operation& op) {
    IpcClient* client = op.client();
    IpcObject* statement = op.statement(2);
    if (!op.check(statement, qel_bad_stmt_handle))
        return;
    const uint16_t rows = client->count();
    if (!op.receive())
        return;
    std::vector<uint8_t>& blr = op.buffer(0);
    std::vector<uint8_t>& area = op.buffer(1);
    // Zero rows would divide by zero below, and an area with fewer bytes than rows would give rows
    // of length 0.
    if (rows == 0 || area.size() < rows) {
        client->reply_code(qel_bad_msg_vec);
        return;
    }
    // The area is cut into equal rows: 1000 bytes for 3 rows give 333 each, at offsets 0, 333 and
    // 666, and the last byte stays unused.
    const uint16_t row_length = static_cast<uint16_t>(area.size() / rows);
    qel_stmt_handle handle = statement->handle;
    uint16_t fetched = 0;
    QEL_LONG answer = 0;
    // The loop ends at the first non-zero answer, be it the end of the rows or an error. If 5 rows
    // are asked for and the third fetch answers non-zero, the count sent is 2 and word 3 holds
    // that answer; after a full batch word 3 is 0. The status sent is that of the last fetch made.
    while (fetched < rows) {
        answer = qel_dsql_fetch_msg(op.status(), &handle, length16(blr), text(blr), client->arg_low(4), row_length,
                                    out(area) + static_cast<size_t>(fetched) * row_length);
        if (answer != 0)
            break;
        ++fetched;
    }
    client->set_arg(3, static_cast<uint32_t>(answer));
    client->set_count(fetched);
    op.reply();
}

void free_statement(Operation& op) {
    IpcClient* client = op.client();
    IpcObject* statement = op.statement(0);
    if (!op.check(statement, qel_bad_stmt_handle) || !op.receive())
        return;
    qel_stmt_handle handle = statement->handle;
    qel_dsql_free_statement(op.status(), &handle, client->arg_low(1));
    // Whether the statement is gone is read from the handle the call leaves, not from the option
    // or the status. An option that just closes the cursor leaves the handle set, so the record
    // and its id stay.
    const bool gone = handle == 0;
    if (gone)
        client->set_arg(0, 0);
    op.reply();
    if (gone)
        client->free(statement);
}

// The value of item 24 in a statement information answer, 0 without it.
uint32_t batch_answer(const uint8_t* answer, size_t length) {
    size_t at = 0;
    // An item is one code byte, two length bytes with the low one first, then the value. The bytes
    // 24, 4, 0, 7, 0, 0, 0 give 7; a different item of length 2 in front would first move the walk
    // on by 5 bytes.
    while (at + 3 <= length) {
        const uint8_t item = answer[at];
        if (item == 1 || item == 2 || item == 3)
            return 0;
        const size_t size = answer[at + 1] | (answer[at + 2] << 8);
        // A length that runs past the answer ends the search with 0 before a byte of the value is
        // read.
        if (at + 3 + size > length)
            return 0;
        if (item == 24) {
            uint32_t value = 0;
            // At most four bytes are taken, which keeps the shift below 32; a longer value gives
            // its low four bytes.
            for (size_t i = 0; i < size && i < 4; ++i)
                value |= static_cast<uint32_t>(answer[at + 3 + i]) << (8 * i);
            return value;
        }
        at += 3 + size;
    }
    return 0;
}

void prepare(Operation& op) {
    IpcClient* client = op.client();
    TransactionAndStatement at;
    if (!op.transaction_statement_and_input(&at))
        return;
    std::vector<uint8_t>& sql = op.buffer(0);
    std::vector<uint8_t>& items = op.buffer(1);
    std::vector<uint8_t>& result = op.buffer(2);
    qel_dsql_prepare_msg(op.status(), &at.tr, &at.handle, length16(sql), text(sql),
                         static_cast<uint16_t>(client->arg_low(3) * 10 + 2), length16(items), text(items),
                         length16(result), out(result));
    uint32_t batch = 0;
    if (op.ok()) {
        const char item = 24;
        uint8_t answer[16] = {};
        // The extra question gets its own status vector, so its failure leaves the result of the
        // prepare alone and just gives a batch of 0. The 16-byte answer has room for the item's
        // 3-byte head and a 4-byte value.
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (qel_dsql_sql_info(local, &at.handle, 1, &item, sizeof answer, reinterpret_cast<char*>(answer)) == 0)
            batch = batch_answer(answer, sizeof answer);
        at.statement->batch_answer = batch;
    }
    // Word 3 brought the dialect in and has been read by now, so it can be reused for the answer.
    client->set_arg(3, batch);
    op.reply();
}

void statement_call(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    IpcObject* statement = op.statement(2);
    if (!op.check(statement, qel_bad_stmt_handle) || !op.receive())
        return;
    qel_stmt_handle handle = statement->handle;
    std::vector<uint8_t>& b0 = op.buffer(0);
    std::vector<uint8_t>& b1 = op.buffer(1);
    if (operation == IPC_SET_CURSOR) {
        // The call takes the name without a length, so it needs a terminating zero that the
        // received bytes may lack. The zero is added to a copy, which leaves the received buffer
        // at its own size.
        std::vector<uint8_t> name(b0);
        name.push_back(0);
        qel_dsql_set_cursor_name(op.status(), &handle, reinterpret_cast<const char*>(name.data()), client->arg_low(3));
    } else {
        qel_dsql_insert_msg(op.status(), &handle, length16(b0), text(b0), client->arg_low(4), length16(b1), text(b1));
    }
    op.reply();
}

void service_attach(Operation& op) {
    if (!op.receive())
        return;
    IpcClient* client = op.client();
    std::vector<uint8_t>& name = op.buffer(0);
    std::vector<uint8_t>& spb = op.buffer(1);
    // Cleared ahead of the length test, so a refused name leaves 0 in word 0 just as a failed
    // attach does.
    client->set_arg(0, 0);
    if (name.size() > 256) {
        client->reply_code(qel_bad_svc_handle);
        return;
    }
    qel_svc_handle handle = 0;
    qel_service_attach(op.status(), length16(name), text(name), &handle, length16(spb), text(spb));
    if (op.ok())
        op.keep(0, IpcKind::service, handle, nullptr, qel_service_detach);
    op.reply();
}

void service_call(Operation& op, uint16_t operation) {
    IpcClient* client = op.client();
    IpcObject* service = op.database(0);
    if (!op.check(service, operation == IPC_SERVICE_DETACH ? qel_bad_db_handle : qel_bad_svc_handle))
        return;
    if (operation == IPC_SERVICE_START)
        IPS_put16(client->slot(), kIpcSlotOperation, 49);
    else if (operation == IPC_SERVICE_QUERY)
        IPS_put16(client->slot(), kIpcSlotOperation, 23);
    if (!op.receive())
        return;
    qel_svc_handle handle = service->handle;
    std::vector<uint8_t>& b0 = op.buffer(0);
    std::vector<uint8_t>& b1 = op.buffer(1);
    std::vector<uint8_t>& b2 = op.buffer(2);
    QEL_LONG code = 0;
    switch (operation) {
    case IPC_SERVICE_DETACH:
        code = qel_service_detach(op.status(), &handle);
        break;
    case IPC_SERVICE_QUERY:
        // Buffer 1 is the one the result is written to, so the three are handed over in the order
        // 0, 2, 1. A start uses buffer 2 alone.
        qel_service_query(op.status(), &handle, nullptr, length16(b0), text(b0), length16(b2), text(b2), length16(b1),
                          out(b1));
        break;
    default:
        qel_service_start(op.status(), &handle, nullptr, length16(b2), text(b2));
        break;
    }
    op.reply();
    // A detach that fails keeps the record, so the client can still name the service.
    if (operation == IPC_SERVICE_DETACH && code == 0)
        client->free(service);
}

void transact_request(Operation& op) {
    DatabaseAndTransaction at;
    if (!op.database_transaction_and_input(&at))
        return;
    std::vector<uint8_t>& blr = op.buffer(0);
    std::vector<uint8_t>& in = op.buffer(1);
    std::vector<uint8_t>& result = op.buffer(2);
    // Buffer 1 is the input message and buffer 2 receives the output; no record is made, so
    // nothing has to be kept or undone.
    qel_transact_request(op.status(), &at.db, &at.tr, length16(blr), text(blr), length16(in), text(in), length16(result),
                         out(result));
    op.reply();
}

// The key itself travels in the pointer argument and IPS_event_delivered turns it back into a
// number. Nothing is pointed to, so there is nothing to free and nothing that could be freed too
// early.
void* event_argument(uint32_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

// A disarmed event record of the database, else a new one; null when the
// connection holds its bound.  A record taken again gets a fresh key: a
// delivery of its earlier registration may still be on its way, and must
// find nothing rather than the new target.
IpcObject* take_event(Operation& op, IpcObject* database) {
    IpcClient* client = op.client();
    // Reusing unarmed records keeps a client that queues anew after each delivery from filling up
    // its records. Delivery does not free the record itself, because it runs outside the client's
    // thread and touches only the table.
    for (uint32_t id : client->record_ids())
        if (IpcObject* object = client->record(id); object && object->kind == IpcKind::event &&
                                                    object->database == database && !event_armed(object->event_key)) {
            forget_event(object->event_key);
            object->event_key = new_event_key();
            return object;
        }
    // The record's handle is 0 until queue_events learns the event's id.
    IpcObject* made = op.make(IpcKind::event, 0, database);
    if (made)
        made->event_key = new_event_key();
    return made;
}

// The window the client named: its serial in the request, its process the
// client's own (from the kernel's credentials), so no other process's
// window can be made to receive a block.
plat::win::Window client_window(IpcClient* client, uint32_t serial) {
    // The process id forms the upper 32 bits and the serial the lower: process 5 and serial 7 give
    // 0x0000000500000007. The widening to 64 bits has to come before the shift.
    return (static_cast<uint64_t>(static_cast<uint32_t>(client->pid())) << 32) | serial;
}

void queue_events(Operation& op) {
    IpcClient* client = op.client();
    IpcObject* database = op.attachment(0);
    if (!op.check(database, qel_bad_db_handle) || !op.receive())
        return;
    IpcObject* event = take_event(op, database);
    // make() has already put qel_virmemexh into the status, so this reply reports it.
    if (!event) {
        op.reply();
        return;
    }
    const EventTarget target{client_window(client, client->arg(2)), client->arg(1), client->arg(3) != 0};
    // The target is in place before the event is registered, because the delivery may run on
    // another thread before qel_que_events returns and would find an unarmed entry.
    set_event_target(event->event_key, target);
    std::vector<uint8_t>& block = op.buffer(0);
    qel_db_handle db = database->handle;
    QEL_LONG id = 0;
    qel_que_events(op.status(), &db, &id, length16(block), bytes(block), &IPS_event_delivered,
                   event_argument(event->event_key));
    if (op.ok()) {
        event->handle = static_cast<uint32_t>(id);
        client->set_arg(1, static_cast<uint32_t>(id));
    } else {
        // An empty target disarms the entry, so the next take_event can use this record again.
        set_event_target(event->event_key, EventTarget{});
    }
    op.reply();
}

void cancel_events(Operation& op) {
    IpcClient* client = op.client();
    IpcObject* database = op.attachment(0);
    if (!op.check(database, qel_bad_db_handle) || !op.receive())
        return;
    qel_db_handle db = database->handle;
    QEL_LONG id = static_cast<QEL_LONG>(client->arg(1));
    qel_cancel_events(op.status(), &db, &id);
    // The table is common to all clients, so only keys taken from this client's event records for
    // this database are offered; disarm_by_word cannot reach anyone else's entry.
    std::vector<uint32_t> keys;
    for (uint32_t record_id : client->record_ids())
        if (IpcObject* object = client->record(record_id);
            object && object->kind == IpcKind::event && object->database == database)
            keys.push_back(object->event_key);
    disarm_by_word(keys, client->arg(1));
    op.reply();
}

}  // namespace

void IPS_event_delivered(void* argument, uint16_t length, const unsigned char* updated) {
    const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
    EventTarget target;
    {
        EventTable& table = event_table();
        std::lock_guard<std::mutex> hold(table.mutex);
        auto found = table.targets.find(key);
        if (found == table.targets.end() || !found->second.armed)
            return;  // freed, cancelled or not armed
        // The target is copied and disarmed in one step under the lock, so one registration yields
        // at most one message. The send comes after the lock is released: it may wait until its
        // timeout, and holding the lock would stall the other threads that use the table.
        target = found->second;
        found->second.armed = false;
    }
    // A null block is sent with length 0, whatever length was given.
    plat::win::send_data(target.window, 0, target.data_word, updated, updated ? length : 0, nullptr,
                         kIpcEventSendTimeoutMs, nullptr);
}

void IPS_serve_operation(IpcClient* client, uint16_t operation) {
    // Each request gets a new Operation and with it a fresh status vector, so no error carries
    // over from the request before.
    Operation op(client);
    switch (operation) {
    case IPC_ATTACH_DATABASE:
        attach_or_create(op, false);
        break;
    case IPC_CREATE_DATABASE:
        attach_or_create(op, true);
        break;
    case IPC_DETACH_DATABASE:
        detach_or_drop(op, false);
        break;
    case IPC_DROP_DATABASE:
        detach_or_drop(op, true);
        break;
    case IPC_COMPILE_REQUEST:
        compile_request(op);
        break;
    case IPC_START_REQUEST:
    case IPC_START_AND_SEND:
    case IPC_SEND:
    case IPC_RECEIVE:
    case IPC_UNWIND_REQUEST:
    case IPC_RELEASE_REQUEST:
        request_call(op, operation);
        break;
    case IPC_START_TRANSACTION:
        start_transaction(op);
        break;
    case IPC_COMMIT:
    case IPC_ROLLBACK:
    case IPC_COMMIT_RETAINING:
    case IPC_ROLLBACK_RETAINING:
    case IPC_PREPARE_TRANSACTION:
        transaction_call(op, operation);
        break;
    case IPC_RECONNECT_TRANSACTION:
        reconnect_transaction(op);
        break;
    case IPC_CREATE_BLOB:
    case IPC_OPEN_BLOB:
    case IPC_OPEN_BLOB2:
    case IPC_CREATE_BLOB2:
        open_or_create_blob(op, operation);
        break;
    case IPC_GET_SEGMENT:
    case IPC_PUT_SEGMENT:
    case IPC_CANCEL_BLOB:
    case IPC_CLOSE_BLOB:
    case IPC_SEEK_BLOB:
        blob_call(op, operation);
        break;
    case IPC_DATABASE_INFO:
    case IPC_REQUEST_INFO:
    case IPC_TRANSACTION_INFO:
    case IPC_BLOB_INFO:
    case IPC_SQL_INFO:
        info_call(op, operation);
        break;
    case IPC_DDL:
        ddl(op);
        break;
    case IPC_QUE_EVENTS:
        queue_events(op);
        break;
    case IPC_CANCEL_EVENTS:
        cancel_events(op);
        break;
    case IPC_PUT_SLICE:
        slice_call(op, false);
        break;
    case IPC_GET_SLICE:
        slice_call(op, true);
        break;
    case IPC_ALLOCATE_STATEMENT:
        allocate_statement(op);
        break;
    case IPC_EXECUTE:
        execute(op, false);
        break;
    case IPC_EXECUTE2:
        execute(op, true);
        break;
    case IPC_EXECUTE_IMMEDIATE:
        execute_immediate(op, false);
        break;
    case IPC_EXECUTE_IMMEDIATE2:
        execute_immediate(op, true);
        break;
    case IPC_FETCH:
        fetch(op);
        break;
    case IPC_FREE_STATEMENT:
        free_statement(op);
        break;
    case IPC_PREPARE_STATEMENT:
        prepare(op);
        break;
    case IPC_SET_CURSOR:
    case IPC_INSERT:
        statement_call(op, operation);
        break;
    case IPC_SERVICE_ATTACH:
        service_attach(op);
        break;
    case IPC_SERVICE_DETACH:
    case IPC_SERVICE_QUERY:
    case IPC_SERVICE_START:
        service_call(op, operation);
        break;
    case IPC_TRANSACT_REQUEST:
        transact_request(op);
        break;
    case IPC_DISCONNECT:
        // No answer is sent. Just the flag is set here; giving back what the client holds is the
        // work of IPS_teardown_client.
        client->exit = true;
        break;
    default:
        // An unknown code is logged and then handled like a disconnect, without an answer.
        vtd__write_log("Interprocess Server op code %d unknown\n", static_cast<int>(operation));
        client->exit = true;
        break;
    }
}

void IPS_teardown_client(IpcClient* client) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // Transactions first: one may span several of the client's databases.
    for (uint32_t id : client->record_ids()) {
        IpcObject* object = client->record(id);
        if (!object || object->kind != IpcKind::transaction)
            continue;
        qel_tr_handle handle = object->handle;
        // Transactions in limbo are only forgotten, so they stay for a later reconnect, and the
        // rest are rolled back. The results are not looked at: the record is freed either way.
        if (handle && object->limbo)
            DISP_forget_transaction(status, &handle);
        else if (handle)
            qel_rollback_transaction(status, &handle);
        free_transaction(client, object);
    }
    for (uint32_t id : client->record_ids()) {
        // free_database takes away more than the database's own record, so ids further on in this
        // list may already name nothing.
        IpcObject* object = client->record(id);
        if (!object)
            continue;
        if (object->kind == IpcKind::database) {
            qel_db_handle handle = object->handle;
            qel_detach_database(status, &handle);
            // Also runs when the detach failed, since the client is going away and its records
            // must not stay.
            free_database(client, object);
        } else if (object->kind == IpcKind::service) {
            qel_svc_handle handle = object->handle;
            qel_service_detach(status, &handle);
            client->free(object);
        }
    }
    // free_database is not called for services, so records made under one are still here; this
    // last pass takes them.
    for (uint32_t id : client->record_ids())
        client->free(client->record(id));
}

}  // namespace Kolvane
