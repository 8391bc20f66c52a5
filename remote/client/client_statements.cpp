// client_statements.cpp: SQL statements on a server: allocate, prepare,
// execute (with and without an output message), execute immediate, insert,
// cursor names, statement information and free.
#include "remote/client/client_statements.h"

#include <algorithm>
#include <cstring>

#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/message_formats.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

// Server answer object of a free that dropped the statement.
inline constexpr uint16_t kDroppedAnswer = 0xFFFF;

// Returns a format the caller owns, or null when the description is missing, cannot be parsed or
// yields no message. Callers treat null as having no format.
MessageFormat* REM_parse_format(const uint8_t* blr, uint16_t length) {
    if (blr == nullptr || length == 0)
        return nullptr;
    RemoteMessage* messages = nullptr;
    MessageFormat* format = nullptr;
    if (PARSE_messages(blr, length, &messages) == MessageParse::parsed && messages != nullptr) {
        // The format is taken out of the message before the messages are released, which would
        // otherwise take it with them.
        format = messages->parsed_format;
        messages->parsed_format = nullptr;
    }
    REMOTE_release_messages(messages);
    return format;
}

// The statement owns the format in *place, so the old one is deleted here. A null or empty
// description leaves *place null, which is how execute immediate clears its formats.
void REM_replace_format(RemoteStatement* statement, MessageFormat** place, const uint8_t* blr, uint16_t length) {
    if (*place != nullptr) {
        // current_format is a second pointer to one of the statement's formats and owns nothing.
        // It must be cleared before the delete or it would dangle.
        if (statement->current_format == *place)
            statement->current_format = nullptr;
        delete *place;
    }
    *place = REM_parse_format(blr, length);
}

// Makes sure the statement has a buffer of at least length bytes. Growing replaces the whole ring,
// so pointers to earlier buffers and the data in them are gone afterwards.
void REM_ensure_ring(RemoteStatement* statement, uint16_t length) {
    if (statement->buffer != nullptr && statement->format_length >= length)
        return;
    REMOTE_release_messages(statement->ring != nullptr ? statement->ring : statement->buffer);
    // The length does not shrink here: a ring of 100 bytes serves a request for 40, and a request
    // for 120 builds a new one of 120.
    statement->format_length = std::max(length, statement->format_length);
    statement->ring = statement->buffer = REMOTE_make_ring(statement->format_length, 0);
}

// Two formats match when their message length, field count and every field's type, scale, length,
// subtype and address agree. Two nulls match; one null and one format do not.
bool REM_same_layout(const MessageFormat* left, const MessageFormat* right) {
    if (left == right)
        return true;
    if (left == nullptr || right == nullptr || left->message_length != right->message_length ||
        left->fields.size() != right->fields.size())
        return false;
    for (size_t i = 0; i < left->fields.size(); ++i) {
        const ValueDescriptor& a = left->fields[i];
        const ValueDescriptor& b = right->fields[i];
        // In a format, address gives a field's place in the message, so equal types at different
        // places still count as a different layout.
        if (a.dtype != b.dtype || a.scale != b.scale || a.length != b.length || a.sub_type != b.sub_type ||
            a.address != b.address)
            return false;
    }
    return true;
}

namespace {

// The wire carries the SQL dialect alone and the server adds the parser
// version its protocol implies; a caller's combined form (dialect * 10 +
// parser, what a server passes on when its own client goes onward) gives
// its dialect.
int16_t wire_dialect(uint16_t dialect) { return static_cast<int16_t>(dialect >= 10 ? dialect / 10 : dialect); }

// The statement behind the caller's handle variable.
RemoteStatement* find_statement(ClientCall* call, const uint32_t* handle) {
    return handle != nullptr ? call->find<RemoteStatement>(*handle) : nullptr;
}

// A transaction variable: 0 (none) or a transaction of the call's
// connection -> false when it names none.
bool given_transaction(ClientCall* call, const uint32_t* handle, RemoteTransaction** transaction) {
    *transaction = nullptr;
    // A missing variable and a handle of 0 both mean that no transaction was given, which is
    // valid. Callers then send transaction id 0.
    if (handle == nullptr || *handle == 0)
        return true;
    *transaction = call->find_sibling<RemoteTransaction>(*handle);
    return *transaction != nullptr;
}

// The statement behind the caller's handle variable and, where transaction
// is given, the transaction variable's, on a server of that protocol
// version or later -> 0, else the call's failure: bad_req_handle,
// bad_trans_handle, or unavailable (wish_list) for an older server, checked
// in that order.
QEL_STATUS find_on_server(ClientCall* call, const uint32_t* handle, const uint32_t* transaction_handle,
                          uint16_t version, RemoteStatement** statement, RemoteTransaction** transaction) {
    *statement = find_statement(call, handle);
    // The lookups come before the version check because supports() asks about the connection that
    // the statement's handle leads to.
    if (*statement == nullptr)
        return call->fail(qel_bad_req_handle);
    if (transaction != nullptr && !given_transaction(call, transaction_handle, transaction))
        return call->fail(qel_bad_trans_handle);
    return call->supports(version) ? 0 : call->unsupported();
}

// The form for calls that take no transaction; the null transaction pointer makes the longer form
// skip that check.
QEL_STATUS find_on_server(ClientCall* call, const uint32_t* handle, uint16_t version, RemoteStatement** statement) {
    return find_on_server(call, handle, nullptr, version, statement, nullptr);
}

// The port's statement of execute immediate and of execute's output.
RemoteStatement* port_statement(ClientConnection* connection) {
    // Created on first use and kept by the port, so every call on the connection shares it.
    // Formats and buffers left by one call are still there for the next, which must replace or
    // reset them.
    RemotePort* port = connection->port;
    if (port->statement == nullptr)
        port->statement = new RemoteStatement();
    return port->statement;
}

// The caller's message becomes the data of the statement's next buffer
// (its format's length; a shorter message is padded with zeros) -> that
// buffer, or null when the statement has no such format.
RemoteMessage* stage_message(RemoteStatement* statement, const MessageFormat* format, uint16_t length,
                             const uint8_t* message) {
    if (format == nullptr)
        return nullptr;
    // May replace the ring, so statement->buffer is read after it.
    REM_ensure_ring(statement, format->message_length);
    RemoteMessage* buffer = statement->buffer;
    // The whole buffer is cleared first, as it may hold an older message. With a format of 20
    // bytes and a message of 12, the last 8 go out as zeros; a message of 30 is cut to 20.
    std::fill(buffer->buffer.begin(), buffer->buffer.end(), uint8_t{0});
    const uint16_t bytes = message != nullptr ? std::min(length, format->message_length) : 0;
    if (bytes != 0)
        std::memcpy(buffer->buffer.data(), message, bytes);
    // A set address marks the buffer as holding data. unstage clears it once the packet has been
    // sent.
    buffer->address = buffer->buffer.data();
    return buffer;
}

// Accepts null because stage_message returns null for a statement without a format.
void unstage(RemoteMessage* buffer) {
    if (buffer != nullptr)
        buffer->address = nullptr;
}

// Receives the answer of an execute: an SQL response first brings the
// output message into the port statement's buffer, copied to the caller's
// (never past its length), then the response follows -> whether the
// response is a success.
bool receive_execute_answer(ClientConnection* connection, QEL_STATUS* status, uint16_t out_length,
                            uint8_t* out_message) {
    RemoteStatement* output = connection->port->statement;
    RemoteMessage* target = output != nullptr ? output->buffer : nullptr;
    // Rows and answers of earlier requests come off the connection first; the next packet is then
    // the answer to this execute.
    if (!REM_drain_queue(connection, status) || !REM_receive_packet(connection, status))
        return false;
    if (connection->packet.operation == WIRE_SQL_RESPONSE) {
        // A null address means that the SQL response brought no message, and the caller's buffer
        // is then left untouched.
        if (target != nullptr && target->address != nullptr && out_message != nullptr && output->current_format) {
            // Bounded by both sides: with room for 50 bytes and a message of 80, 50 are copied;
            // with room for 80 and a message of 50, also 50.
            const uint16_t bytes = std::min(out_length, output->current_format->message_length);
            std::memcpy(out_message, target->address, bytes);
        }
        // The data has been taken, so the buffer is marked empty again and cannot pass for the
        // message of a later answer.
        if (target != nullptr)
            target->address = nullptr;
        // The SQL response carries the output alone. The status and the transaction's object id
        // come in the response after it, which follow_transaction reads from the packet.
        if (!REM_receive_packet(connection, status))
            return false;
    }
    return REM_check_response(connection, status);
}

// The transaction follows the answer of an execute: none given and an
// answer object: the statement began one, now the caller's; one given and
// an answer object of 0: the statement ended it -> the transaction that
// remains, with *failed set when no handle could be had.
RemoteTransaction* follow_transaction(ClientCall* call, RemoteDatabase* database, RemoteTransaction* given,
                                      uint32_t* handle, bool* failed) {
    *failed = false;
    // Must run before another packet is received, because the answer is still in the connection's
    // shared packet.
    const auto object = static_cast<uint16_t>(call->connection()->packet.response.object);
    // For example, none given and an answer object of 7: a local transaction is made for id 7 and
    // its new handle stored for the caller. Without a handle variable there is nowhere to return
    // it, so nothing is made.
    if (given == nullptr && object != 0 && handle != nullptr) {
        const uint32_t value = REM_new_transaction(call, database, object, false);
        if (value == 0) {
            *failed = true;
            return nullptr;
        }
        *handle = value;
        return static_cast<RemoteTransaction*>(REM_find_handle(value, RemoteBlockType::transaction, nullptr));
    }
    // The server has already ended the transaction, as after a commit run as a statement. Just the
    // client's side is released, and the caller's handle becomes 0 so that it is not used again.
    if (given != nullptr && object == 0) {
        REM_release_transaction(call->connection(), given);
        if (handle != nullptr)
            *handle = 0;
        return nullptr;
    }
    // Neither case applies: the given transaction goes on, or there was none and still is none.
    return given;
}

// The end of an execute whose packet was sent (sent false: it was not):
// the answer received, then the transaction followed, the one that remains
// stored in *remains where given -> 0 or the failure's code.
QEL_STATUS finish_execute(ClientCall* call, bool sent, RemoteDatabase* database, RemoteTransaction* given,
                          uint32_t* transaction_handle, uint16_t out_length, uint8_t* out_message,
                          RemoteTransaction** remains) {
    // The caller must not see 0 for a failed execute, so a failure that left no code in the status
    // is returned as a network error.
    if (!sent || !receive_execute_answer(call->connection(), call->status(), out_length, out_message))
        return call->status()[1] ? call->status()[1] : QEL_STATUS{qel_network_error};
    bool failed = false;
    // Stored in *remains even when no handle could be had; it is null then, so the statement does
    // not keep a pointer to an earlier transaction.
    RemoteTransaction* left = follow_transaction(call, database, given, transaction_handle, &failed);
    if (remains != nullptr)
        *remains = left;
    if (failed)
        return call->status()[1];
    REM_keep_success(call->status());
    return 0;
}

}  // namespace

// The server creates the statement and answers with its id. The client then builds its own object,
// gives it a handle, registers it with the port under that id and links it to the database.
QEL_STATUS REM_dsql_allocate_statement(QEL_STATUS* status, uint32_t database_handle, uint32_t* handle) {
    ClientCall call(status);
    // The variable must hold 0 on entry, so that a handle still in use is not overwritten.
    if (handle == nullptr || *handle != 0)
        return call.fail(qel_bad_req_handle);
    auto* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    if (!call.supports(7))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    const QEL_STATUS code = REM_send_object_op(connection, WIRE_ALLOCATE_STATEMENT, database->id, call.status());
    if (code != 0)
        return code;
    // Read at once, since the next packet on this connection overwrites the response.
    const auto id = static_cast<uint16_t>(connection->packet.response.object);
    auto* statement = new RemoteStatement();
    statement->database = database;
    statement->id = id;
    const uint32_t value = REM_new_handle(call.connection_ref(), statement);
    // The port must file the object under exactly the server's id, as later packets name the
    // statement by it. Without a handle the registration is not tried at all.
    if (value == 0 || REMOTE_set_object(connection->port, statement, id) != id) {
        REM_free_handle(value);
        REMOTE_release_statement(statement);
        return call.fail(qel_too_many_handles);
    }
    // Linked to the database and shown to the caller after both registrations have succeeded, so
    // the failure path above has no list entry to undo.
    statement->handle = value;
    statement->next = database->statements;
    database->statements = statement;
    *handle = value;
    REM_keep_success(call.status());
    return 0;
}

// Sends the text and the list of wanted items, and copies the description that comes back into the
// caller's buffer. State left from an earlier use of the statement is drained and reset first.
QEL_STATUS REM_dsql_prepare(QEL_STATUS* status, uint32_t* transaction_handle, uint32_t* handle, uint16_t length,
                            const char* text, uint16_t dialect, uint16_t item_length, const uint8_t* items,
                            uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    RemoteStatement* statement = nullptr;
    RemoteTransaction* transaction = nullptr;
    if (const QEL_STATUS code = find_on_server(&call, handle, transaction_handle, 7, &statement, &transaction))
        return code;
    ClientConnection* connection = call.connection();
    // Pending answers may still belong to this statement, so they are read before the reset drops
    // its buffers' state.
    if (!REM_drain_queue(connection, call.status()))
        return call.status()[1];
    REMOTE_reset_statement(statement);
    statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_PREPARE_STATEMENT;
    SqlStatementRequest& request = packet.sql_statement;
    request.transaction = static_cast<int16_t>(transaction != nullptr ? transaction->id : 0);
    request.statement = static_cast<int16_t>(statement->id);
    request.dialect = wire_dialect(dialect);
    // A length of 0 means that the text ends with a zero byte: "select" with length 0 is sent as 6
    // bytes. A null text with length 0 stays empty.
    const size_t text_length = length != 0 || text == nullptr ? length : std::strlen(text);
    // The wire length has 16 bits. A longer text would be cut by the cast below, so it is refused
    // before the packet points at it.
    if (text_length > UINT16_MAX)
        return call.fail(qel_imp_exc);
    CSTR_point(&request.text, text, static_cast<uint16_t>(text_length));
    CSTR_point(&request.items, items, items != nullptr ? item_length : 0);
    // The field is a signed 16-bit number, so a buffer of 40000 bytes is announced as 32767 and
    // the server is not sent a negative length.
    request.buffer_length = static_cast<int16_t>(std::min<uint16_t>(buffer_length, 0x7FFF));
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    // Released before the code is checked, as the text and items belong to the caller on both
    // paths.
    CSTR_release(&request.text);
    CSTR_release(&request.items);
    if (code != 0)
        return code;
    REM_copy_answer_data(connection, buffer_length, buffer);
    // Set anew by every prepare: a nonzero object in the answer turns the flag on, and clearing it
    // first removes what an earlier text left.
    statement->flags &= static_cast<uint16_t>(~kRowPerRequest);
    if (packet.response.object != 0)
        statement->flags |= kRowPerRequest;
    REM_keep_success(call.status());
    return 0;
}

// The input message travels in the statement's own buffer and the output returns through the
// port's shared statement. finish_execute then reads the answer and follows the transaction.
QEL_STATUS REM_dsql_execute2(QEL_STATUS* status, uint32_t* transaction_handle, uint32_t* handle, uint16_t in_blr_length,
                             const uint8_t* in_blr, uint16_t in_type, uint16_t in_length, const uint8_t* in_message,
                             uint16_t out_blr_length, const uint8_t* out_blr, uint16_t out_type, uint16_t out_length,
                             uint8_t* out_message) {
    ClientCall call(status);
    // Either length is enough to ask for output. It selects WIRE_EXECUTE2 and raises the needed
    // protocol from 7 to 8.
    const bool output = out_blr_length != 0 || out_length != 0;
    RemoteStatement* statement = nullptr;
    RemoteTransaction* transaction = nullptr;
    if (const QEL_STATUS code =
            find_on_server(&call, handle, transaction_handle, output ? 8 : 7, &statement, &transaction))
        return code;
    ClientConnection* connection = call.connection();
    // Rows still on the wire for an earlier execution go first.
    if (!REM_drain_queue(connection, call.status()))
        return call.status()[1];
    // With no description the format of an earlier call is kept, so a statement can be executed
    // again with a new message alone.
    if (in_blr_length != 0)
        REM_replace_format(statement, &statement->input_format, in_blr, in_blr_length);
    RemoteStatement* port_statement_ = nullptr;
    if (output) {
        port_statement_ = port_statement(connection);
        REM_replace_format(port_statement_, &port_statement_->output_format, out_blr, out_blr_length);
        // An answer in a layout the client cannot read would be lost.
        if (port_statement_->output_format == nullptr)
            return call.fail(qel_dsql_sqlda_err);
        REMOTE_reset_statement(port_statement_);
    }
    // Comes after the format has been replaced, since the format decides how long the buffer is
    // and how much of the message is copied.
    RemoteMessage* staged = stage_message(statement, statement->input_format, in_length, in_message);
    statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
    // The staged message is laid out by the input format. Both are null when the statement takes
    // no input.
    statement->current_format = statement->input_format;
    WirePacket& packet = connection->packet;
    packet.operation = output ? WIRE_EXECUTE2 : WIRE_EXECUTE;
    SqlDataRequest& request = packet.sql_data;
    request.statement = static_cast<int16_t>(statement->id);
    request.transaction = static_cast<int16_t>(transaction != nullptr ? transaction->id : 0);
    CSTR_point(&request.in_blr, in_blr, in_blr != nullptr ? in_blr_length : 0);
    request.in_message_number = static_cast<int16_t>(in_type);
    // Follows the format rather than in_blr_length: a repeated execute with length 0 but a kept
    // format still sends its message.
    request.messages = statement->input_format != nullptr ? 1 : 0;
    CSTR_point(&request.out_blr, out_blr, out_blr != nullptr ? out_blr_length : 0);
    request.out_message_number = static_cast<int16_t>(out_type);
    const bool sent = REM_send_packet(connection, call.status());
    CSTR_release(&request.in_blr);
    CSTR_release(&request.out_blr);
    // The message has left with the packet. Its buffer is emptied before the answer is read, also
    // when the send failed.
    unstage(staged);
    // The transaction that remains is stored in the statement; it is null if the statement ended
    // the one it ran in.
    return finish_execute(&call, sent, statement->database, transaction, transaction_handle, out_length, out_message,
                          &statement->transaction);
}

// Empty output arguments make REM_dsql_execute2 take its plain path, with WIRE_EXECUTE and
// protocol 7.
QEL_STATUS REM_dsql_execute(QEL_STATUS* status, uint32_t* transaction, uint32_t* handle, uint16_t in_blr_length,
                            const uint8_t* in_blr, uint16_t in_type, uint16_t in_length, const uint8_t* in_message) {
    return REM_dsql_execute2(status, transaction, handle, in_blr_length, in_blr, in_type, in_length, in_message, 0,
                             nullptr, 0, 0, nullptr);
}

// Runs a text without an allocated statement. The port's shared statement supplies the formats and
// the one buffer used for input and output, and the request names the database instead of a
// statement.
QEL_STATUS REM_dsql_execute_immediate2(QEL_STATUS* status, uint32_t* database_handle, uint32_t* transaction_handle,
                                       uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                       const uint8_t* in_blr, uint16_t in_type, uint16_t in_length,
                                       const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
                                       uint16_t out_type, uint16_t out_length, uint8_t* out_message) {
    ClientCall call(status);
    auto* database = database_handle != nullptr ? call.find<RemoteDatabase>(*database_handle) : nullptr;
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    RemoteTransaction* transaction = nullptr;
    if (!given_transaction(&call, transaction_handle, &transaction))
        return call.fail(qel_bad_trans_handle);
    const bool messages = in_blr_length != 0 || out_blr_length != 0;
    // Without messages protocol 7 is enough. With them dialect 1 needs 8 and higher dialects need
    // 10; a combined dialect of 30 counts as 3 and so needs 10.
    if (!call.supports(7) || (messages && !call.supports(wire_dialect(dialect) > 1 ? 10 : 8)))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    RemoteStatement* statement = port_statement(connection);
    if (!REM_drain_queue(connection, call.status()))
        return call.status()[1];
    REMOTE_reset_statement(statement);
    // The port's statement is shared, so formats left by an earlier call are removed even when
    // this call has no messages. They would otherwise describe data that is not there.
    REM_replace_format(statement, &statement->input_format, nullptr, 0);
    REM_replace_format(statement, &statement->output_format, nullptr, 0);
    if (messages) {
        REM_replace_format(statement, &statement->input_format, in_blr, in_blr_length);
        REM_replace_format(statement, &statement->output_format, out_blr, out_blr_length);
        // Refused before sending, because the output could not be decoded when it came back. A
        // missing input format is not an error here; the message is then not staged.
        if (out_blr_length != 0 && statement->output_format == nullptr)
            return call.fail(qel_dsql_sqlda_err);
    }
    const uint16_t out_bytes = statement->output_format != nullptr ? statement->output_format->message_length : 0;
    // Input and output use the same ring, which ends up fitting the larger. With output 40 and
    // input 60, stage_message enlarges it to 60; with output 100 and input 60, the 100 made here
    // serves both.
    REM_ensure_ring(statement, out_bytes);
    RemoteMessage* staged =
        in_message != nullptr ? stage_message(statement, statement->input_format, in_length, in_message) : nullptr;
    const size_t text_length = length != 0 || text == nullptr ? length : std::strlen(text);
    if (text_length > UINT16_MAX) {
        // The message is already staged at this point, so leaving early must empty the buffer as
        // the normal path does.
        unstage(staged);
        return call.fail(qel_imp_exc);
    }
    WirePacket& packet = connection->packet;
    // Both operations share the same statement fields. The pointer moves to the copy nested in the
    // larger request when there are messages, so the code below fills either.
    SqlStatementRequest* request = &packet.sql_statement;
    if (messages) {
        packet.operation = WIRE_EXECUTE_IMMEDIATE2;
        SqlImmediate2Request& immediate = packet.sql_immediate2;
        CSTR_point(&immediate.in_blr, in_blr, in_blr != nullptr ? in_blr_length : 0);
        immediate.in_message_number = static_cast<int16_t>(in_type);
        // Counts a message when one was really staged, which takes both the caller's bytes and a
        // readable input format.
        immediate.messages = staged != nullptr ? 1 : 0;
        CSTR_point(&immediate.out_blr, out_blr, out_blr != nullptr ? out_blr_length : 0);
        immediate.out_message_number = static_cast<int16_t>(out_type);
        request = &immediate.statement;
    } else {
        packet.operation = WIRE_EXECUTE_IMMEDIATE;
    }
    request->transaction = static_cast<int16_t>(transaction != nullptr ? transaction->id : 0);
    // There is no statement id to send, so the field carries the id of the database in which the
    // text is to run.
    request->statement = static_cast<int16_t>(database->id);
    request->dialect = wire_dialect(dialect);
    CSTR_point(&request->text, text, static_cast<uint16_t>(text_length));
    CSTR_point(&request->items, nullptr, 0);
    request->buffer_length = 0;
    const bool sent = REM_send_packet(connection, call.status());
    CSTR_release(&request->text);
    CSTR_release(&packet.sql_immediate2.in_blr);
    CSTR_release(&packet.sql_immediate2.out_blr);
    unstage(staged);
    // The last argument is null because no allocated statement has to remember the transaction.
    // The caller's handle still follows a transaction that the text began or ended.
    return finish_execute(&call, sent, database, transaction, transaction_handle, out_length, out_message, nullptr);
}

QEL_STATUS REM_dsql_execute_immediate(QEL_STATUS* status, uint32_t* database, uint32_t* transaction, uint16_t length,
                                      const char* text, uint16_t dialect, uint16_t in_blr_length, const uint8_t* in_blr,
                                      uint16_t in_type, uint16_t in_length, const uint8_t* in_message) {
    return REM_dsql_execute_immediate2(status, database, transaction, length, text, dialect, in_blr_length, in_blr,
                                       in_type, in_length, in_message, 0, nullptr, 0, 0, nullptr);
}

// Sends one message to an open statement. It goes through the statement's buffer as in execute,
// but the answer is a plain response and no transaction is followed.
QEL_STATUS REM_dsql_insert(QEL_STATUS* status, uint32_t* handle, uint16_t blr_length, const uint8_t* blr, uint16_t type,
                           uint16_t length, const uint8_t* message) {
    ClientCall call(status);
    RemoteStatement* statement = nullptr;
    if (const QEL_STATUS code = find_on_server(&call, handle, 8, &statement))
        return code;
    ClientConnection* connection = call.connection();
    if (!REM_drain_queue(connection, call.status()))
        return call.status()[1];
    // A description is needed for the first message or a new layout; later calls may pass length 0
    // and keep the format.
    if (blr_length != 0)
        REM_replace_format(statement, &statement->input_format, blr, blr_length);
    RemoteMessage* staged = stage_message(statement, statement->input_format, length, message);
    statement->current_format = statement->input_format;
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_INSERT;
    packet.insert.statement = static_cast<int16_t>(statement->id);
    CSTR_point(&packet.insert.blr, blr, blr != nullptr ? blr_length : 0);
    packet.insert.message_number = static_cast<int16_t>(type);
    packet.insert.messages = statement->input_format != nullptr ? 1 : 0;
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    CSTR_release(&packet.insert.blr);
    // The buffer is emptied and the description released before the code is checked, so a failed
    // insert leaves neither behind.
    unstage(staged);
    if (code != 0)
        return code;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_dsql_set_cursor(QEL_STATUS* status, uint32_t* handle, const char* name, uint16_t type) {
    ClientCall call(status);
    RemoteStatement* statement = nullptr;
    if (const QEL_STATUS code = find_on_server(&call, handle, 7, &statement))
        return code;
    if (name == nullptr)
        return call.fail(qel_dsql_cursor_err);
    // The zero byte is part of what is sent: "C1" goes out with length 3. The limit below applies
    // to this full length, so the longest name has 65534 characters.
    const size_t name_length = std::strlen(name) + 1;  // with its zero byte
    if (name_length > UINT16_MAX)
        return call.fail(qel_dsql_cursor_err);
    ClientConnection* connection = call.connection();
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_SET_CURSOR;
    packet.set_cursor.statement = static_cast<int16_t>(statement->id);
    CSTR_point(&packet.set_cursor.name, name, static_cast<uint16_t>(name_length));
    packet.set_cursor.type = static_cast<int16_t>(type);
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    CSTR_release(&packet.set_cursor.name);
    if (code != 0)
        return code;
    REM_keep_success(call.status());
    return 0;
}

// Leaves the exchange and the filling of the caller's buffer to REM_info_exchange, whose code is
// returned unchanged.
QEL_STATUS REM_dsql_sql_info(QEL_STATUS* status, uint32_t* handle, uint16_t item_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    RemoteStatement* statement = nullptr;
    if (const QEL_STATUS code = find_on_server(&call, handle, 7, &statement))
        return code;
    const QEL_STATUS code = REM_info_exchange(call.connection(), call.status(), WIRE_INFO_SQL, statement->id, 0,
                                              item_length, items, buffer_length, buffer);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

// The server's answer, not the option, decides what happens on the client: the statement is either
// dropped altogether or kept and reset for further use.
QEL_STATUS REM_dsql_free_statement(QEL_STATUS* status, uint32_t* handle, uint16_t option) {
    ClientCall call(status);
    RemoteStatement* statement = nullptr;
    if (const QEL_STATUS code = find_on_server(&call, handle, 7, &statement))
        return code;
    ClientConnection* connection = call.connection();
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_FREE_STATEMENT;
    packet.free_statement.statement = static_cast<int16_t>(statement->id);
    packet.free_statement.option = static_cast<int16_t>(option);
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    if (code != 0)
        return code;
    // The cast matters: in a signed 16-bit field 0xFFFF reads as -1 and would not equal the
    // constant.
    if (static_cast<uint16_t>(packet.response.object) == kDroppedAnswer) {
        // The id and the handle are read from the statement, so both are given up before the
        // statement itself is released.
        REMOTE_release_object_id(connection->port, statement->id);
        REM_free_handle(statement->handle);
        REMOTE_release_statement(statement);
        *handle = 0;
    } else {
        // The statement and its handle stay valid. The fetched mark and the link to the
        // transaction are dropped, so the next execute starts afresh.
        statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
        statement->transaction = nullptr;
        // Answers still on the way may refer to this statement's buffers, so they are read before
        // the reset.
        if (!REM_drain_queue(connection, call.status()))
            return call.status()[1];
        REMOTE_reset_statement(statement);
    }
    REM_keep_success(call.status());
    return 0;
}

}  // namespace Kolvane
