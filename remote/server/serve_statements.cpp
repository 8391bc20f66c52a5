// serve_statements.cpp: the SQL statement packets other than fetch, each
// one call of the public API's message-level statement routines.
#include "remote/server/serve_statements.h"

#include <string>
#include <vector>

#include "qvapi_sqlda.h"
#include "remote/server/handler_support.h"
#include "remote/server/serve_transactions.h"
#include "remote/server/server_objects.h"

namespace Kolvane {

namespace {

// Statement types of the information answer that read or write blob
// segments: such a statement is fetched one row at a time.
constexpr int32_t kStatementGetSegment = 6;
constexpr int32_t kStatementPutSegment = 7;
// Room for the answer about the statement type and batch fetch.
constexpr uint16_t kShapeAnswerLength = 16;

// What a statement packet names: the port's database, a transaction (null
// for id 0) and, for a packet on a statement, the statement.
struct Named {
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    RemoteStatement* statement = nullptr;
};

// The port's database and the transaction of the packet's id -> false after
// answering bad_db_handle (no attachment) or bad_trans_handle (an id that
// names no transaction of the port).
bool find_named(RemotePort* port, WirePacket* send, int16_t transaction, Named* named) {
    named->database = SRVR_port_database(port);
    if (named->database == nullptr) {
        SRVR_answer_code(port, send, qel_bad_db_handle);
        return false;
    }
    named->transaction = transaction != 0 ? SRVR_find_transaction(port, send, transaction) : nullptr;
    return transaction == 0 || named->transaction != nullptr;
}

// The same and the statement of the packet's id -> false after answering
// as above or bad_req_handle.
bool find_named(RemotePort* port, WirePacket* send, int16_t transaction, int16_t statement, Named* named) {
    if (!find_named(port, send, transaction, named))
        return false;
    named->statement = SRVR_statement_or_answer(port, send, statement);
    return named->statement != nullptr;
}

// The SQL layer reads the client's dialect and the parser version from one
// number.
uint16_t dialect_and_parser(const RemotePort* port, int16_t dialect) {
    const int parser = port->protocol_version >= 10 ? 2 : 1;
    return static_cast<uint16_t>(dialect * 10 + parser);
}

const char* chars(const CountedString& string) { return reinterpret_cast<const char*>(string.address); }

// The message a decode filled last: the one before the statement's next
// buffer (the codec moves the buffer on past what it fills).
RemoteMessage* decoded_message(const RemoteStatement* statement) {
    RemoteMessage* message = statement->buffer;
    if (message == nullptr)
        return nullptr;
    while (message->next != statement->buffer)
        message = message->next;
    return message;
}

// The input message a packet carried: its data, or null when the packet
// carried none.
const char* input_data(const RemoteStatement* statement, int16_t messages) {
    if (messages == 0 || statement == nullptr || statement->current_format == nullptr)
        return nullptr;
    const RemoteMessage* message = decoded_message(statement);
    return message != nullptr && message->address != nullptr ? reinterpret_cast<const char*>(message->address)
                                                             : nullptr;
}

// Where the port statement takes an output message: its buffer, when an
// output format was described and the buffer holds it; else null.  *length
// is the format's message length, 0 without a buffer.
char* output_buffer(RemoteStatement* own, uint16_t* length) {
    *length = 0;
    if (own == nullptr || own->output_format == nullptr || own->buffer == nullptr ||
        own->buffer->buffer.size() < own->output_format->message_length)
        return nullptr;
    *length = own->output_format->message_length;
    return reinterpret_cast<char*>(own->buffer->buffer.data());
}

// Sends the WIRE_SQL_RESPONSE that goes before the answer of an execute
// with an output message: one message when the call succeeded and the port
// statement held its buffer (the codec writes it from there), else none.
// The buffer is empty again afterwards.
void send_output_message(RemotePort* port, WirePacket* send, RemoteStatement* own, QEL_LONG code,
                         const char* out_message) {
    if (own != nullptr)
        own->current_format = own->output_format;
    send->operation = WIRE_SQL_RESPONSE;
    send->sql_response.messages = code == 0 && out_message != nullptr ? 1 : 0;
    SRVR_send_partial(port, send);
    if (own != nullptr && own->buffer != nullptr)
        own->buffer->address = nullptr;
}

uint16_t format_length(const MessageFormat* format) { return format != nullptr ? format->message_length : 0; }

// What a statement did to its transaction: one it ended (the handle now
// 0) is cleaned up and released; one it started (none given, a handle now)
// gets an object, or is rolled back again with too_many_handles in status
// when no id is left.  -> the transaction that remains (null: none).
RemoteTransaction* settle_transaction(RemotePort* port, RemoteDatabase* database, RemoteTransaction* given,
                                      qel_tr_handle handle, QEL_STATUS* status) {
    if (given != nullptr) {
        if (handle != 0)
            return given;
        SRVR_release_transaction(port, given);
        return nullptr;
    }
    if (handle == 0)
        return nullptr;
    return SRVR_keep_transaction(port, database, handle, false, status);
}

int16_t object_of(const RemoteTransaction* transaction) {
    return transaction != nullptr ? static_cast<int16_t>(transaction->id) : 0;
}

// A number of the information answer: little-endian, at most 4 bytes.
int32_t little_endian(const uint8_t* bytes, uint16_t length) {
    uint32_t value = 0;
    for (uint16_t i = 0; i < length && i < 4; ++i)
        value |= uint32_t{bytes[i]} << (8 * i);
    return static_cast<int32_t>(value);
}

// The statement's shape after a prepare: whether it reads or writes blob
// segments (fetched one row at a time) and whether it may be fetched in
// batches.
void read_statement_shape(RemoteStatement* statement) {
    statement->flags &= static_cast<uint16_t>(~(RemoteStatement::kBlobs | RemoteStatement::kNoBatch));
    const char items[] = {qel_sqlinfo_statement_type, qel_sqlinfo_batch_fetch, qel_sqlinfo_end};
    uint8_t buffer[kShapeAnswerLength] = {};
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (qel_dsql_sql_info(local, &statement->handle, sizeof items, items, sizeof buffer,
                          reinterpret_cast<char*>(buffer)) != 0)
        return;
    const uint8_t* position = buffer;
    const uint8_t* end = buffer + sizeof buffer;
    while (position + 3 <= end) {
        const uint8_t item = position[0];
        if (item == qel_sqlinfo_end || item == qel_sqlinfo_truncated || item == qel_sqlinfo_error)
            return;
        const uint16_t length = static_cast<uint16_t>(position[1] | (position[2] << 8));
        position += 3;
        if (length > end - position)
            return;
        const int32_t value = little_endian(position, length);
        position += length;
        if (item == qel_sqlinfo_statement_type && (value == kStatementGetSegment || value == kStatementPutSegment)) {
            statement->flags |= RemoteStatement::kBlobs;
            return;
        }
        if (item == qel_sqlinfo_batch_fetch && value == 0)
            statement->flags |= RemoteStatement::kNoBatch;
    }
}

}  // namespace

RemoteStatement* SRVR_statement_or_answer(RemotePort* port, WirePacket* send, int16_t id) {
    if (SRVR_port_database(port) == nullptr) {
        SRVR_answer_code(port, send, qel_bad_db_handle);
        return nullptr;
    }
    RemoteStatement* statement = REMOTE_find<RemoteStatement>(port, static_cast<uint16_t>(id));
    if (statement != nullptr && statement->database == port->context)
        return statement;
    SRVR_answer_code(port, send, qel_bad_req_handle);
    return nullptr;
}

PacketOutcome SRVR_serve_allocate_statement(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = database->handle;
    qel_stmt_handle handle = 0;
    if (qel_dsql_allocate_statement(status, &db, &handle) != 0)
        return SRVR_reply(port, send, 0, status);
    auto* statement = new RemoteStatement();
    statement->database = database;
    statement->handle = handle;
    statement->id = REMOTE_get_object_id(port, statement);
    if (statement->id == 0) {
        delete statement;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_dsql_free_statement(local, &handle, QEL_DSQL_DROP);
        return SRVR_answer_code(port, send, qel_too_many_handles);
    }
    statement->next = database->statements;
    database->statements = statement;
    return SRVR_reply(port, send, static_cast<int16_t>(statement->id), status);
}

PacketOutcome SRVR_serve_prepare_statement(RemotePort* port, WirePacket* received, WirePacket* send) {
    const SqlStatementRequest& request = received->sql_statement;
    Named named;
    if (!find_named(port, send, request.transaction, request.statement, &named))
        return PacketOutcome::keep;
    const uint16_t buffer_length = request.buffer_length > 0 ? static_cast<uint16_t>(request.buffer_length) : 0;
    std::vector<char> buffer(buffer_length);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_tr_handle handle = named.transaction != nullptr ? named.transaction->handle : 0;
    if (qel_dsql_prepare_msg(status, &handle, &named.statement->handle, request.text.length, chars(request.text),
                             dialect_and_parser(port, request.dialect), request.items.length, chars(request.items),
                             buffer_length, buffer.data()) != 0)
        return SRVR_reply(port, send, 0, status);
    REMOTE_reset_statement(named.statement);
    read_statement_shape(named.statement);
    const int16_t object = (named.statement->flags & RemoteStatement::kBlobs) ? 1 : 0;
    send->response.blob_id = {};
    CSTR_point(&send->response.data, buffer.data(), buffer_length);
    SRVR_send_reply(port, send, object, buffer_length, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_execute_statement(RemotePort* port, WirePacket* received, WirePacket* send) {
    const SqlDataRequest& request = received->sql_data;
    const bool with_output = received->operation == WIRE_EXECUTE2;
    Named named;
    if (!find_named(port, send, request.transaction, request.statement, &named))
        return PacketOutcome::keep;
    // The output message goes into the port statement, whose format the
    // packet's output description made.
    RemoteStatement* output = with_output ? port->statement : nullptr;
    uint16_t out_length = 0;
    char* out_message = output_buffer(output, &out_length);
    const char* in_message = input_data(named.statement, request.messages);

    named.statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_tr_handle handle = named.transaction != nullptr ? named.transaction->handle : 0;
    const QEL_LONG code =
        qel_dsql_execute2_msg(status, &handle, &named.statement->handle, request.in_blr.length, chars(request.in_blr),
                              static_cast<uint16_t>(request.in_message_number),
                              in_message ? format_length(named.statement->current_format) : 0, in_message,
                              with_output ? request.out_blr.length : 0, with_output ? chars(request.out_blr) : nullptr,
                              static_cast<uint16_t>(request.out_message_number), out_length, out_message);
    if (with_output)
        send_output_message(port, send, output, code, out_message);
    if (code == 0) {
        named.transaction = settle_transaction(port, named.database, named.transaction, handle, status);
        named.statement->transaction = named.transaction;
    }
    return SRVR_reply(port, send, object_of(named.transaction), status);
}

PacketOutcome SRVR_serve_execute_immediate(RemotePort* port, WirePacket* received, WirePacket* send) {
    const bool with_messages = received->operation == WIRE_EXECUTE_IMMEDIATE2;
    const SqlStatementRequest& request = with_messages ? received->sql_immediate2.statement : received->sql_statement;
    const SqlImmediate2Request& messages = received->sql_immediate2;
    Named named;
    if (!find_named(port, send, request.transaction, &named))
        return PacketOutcome::keep;

    // Both messages live in the port statement's one buffer: the input is
    // copied out first, so that the output never overwrites what the
    // statement still reads.
    RemoteStatement* own = with_messages ? port->statement : nullptr;
    std::vector<char> input;
    if (own != nullptr && messages.messages != 0 && own->input_format != nullptr) {
        if (const RemoteMessage* message = decoded_message(own); message != nullptr && message->address != nullptr)
            input.assign(message->address, message->address + own->input_format->message_length);
    }
    uint16_t out_length = 0;
    char* out_message = output_buffer(own, &out_length);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = named.database->handle;
    qel_tr_handle handle = named.transaction != nullptr ? named.transaction->handle : 0;
    const QEL_LONG code = qel_dsql_execute_immediate2_msg(
        status, &db, &handle, request.text.length, chars(request.text), dialect_and_parser(port, request.dialect),
        with_messages ? messages.in_blr.length : 0, with_messages ? chars(messages.in_blr) : nullptr,
        static_cast<uint16_t>(messages.in_message_number), static_cast<uint16_t>(input.size()),
        input.empty() ? nullptr : input.data(), with_messages ? messages.out_blr.length : 0,
        with_messages ? chars(messages.out_blr) : nullptr, static_cast<uint16_t>(messages.out_message_number),
        out_length, out_message);
    if (with_messages)
        send_output_message(port, send, own, code, out_message);
    if (code == 0)
        named.transaction = settle_transaction(port, named.database, named.transaction, handle, status);
    return SRVR_reply(port, send, object_of(named.transaction), status);
}

PacketOutcome SRVR_serve_insert_row(RemotePort* port, WirePacket* received, WirePacket* send) {
    const FetchRequest& request = received->insert;
    RemoteStatement* statement = SRVR_statement_or_answer(port, send, request.statement);
    if (statement == nullptr)
        return PacketOutcome::keep;
    const char* message = input_data(statement, request.messages);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_dsql_insert_msg(status, &statement->handle, request.blr.length, chars(request.blr),
                        static_cast<uint16_t>(request.message_number),
                        message ? format_length(statement->current_format) : 0, message);
    if (RemoteMessage* used = decoded_message(statement); used != nullptr && message != nullptr)
        used->address = nullptr;
    return SRVR_reply(port, send, 0, status);
}

PacketOutcome SRVR_serve_set_cursor(RemotePort* port, WirePacket* received, WirePacket* send) {
    const SetCursorRequest& request = received->set_cursor;
    RemoteStatement* statement = SRVR_statement_or_answer(port, send, request.statement);
    if (statement == nullptr)
        return PacketOutcome::keep;
    // The name travels with or without its terminating zero.
    std::string name(chars(request.name), request.name.length);
    name.resize(name.find('\0') != std::string::npos ? name.find('\0') : name.size());
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_dsql_set_cursor_name(status, &statement->handle, name.c_str(), static_cast<uint16_t>(request.type));
    return SRVR_reply(port, send, 0, status);
}

PacketOutcome SRVR_serve_free_statement(RemotePort* port, WirePacket* received, WirePacket* send) {
    const FreeStatementRequest& request = received->free_statement;
    RemoteStatement* statement = SRVR_statement_or_answer(port, send, request.statement);
    if (statement == nullptr)
        return PacketOutcome::keep;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_dsql_free_statement(status, &statement->handle, static_cast<uint16_t>(request.option)) != 0)
        return SRVR_reply(port, send, 0, status);
    if (statement->handle != 0) {
        // The cursor is closed; the statement stays prepared.
        statement->flags &= static_cast<uint16_t>(~RemoteStatement::kFetched);
        statement->transaction = nullptr;
        REMOTE_reset_statement(statement);
        statement->buffer = statement->ring;
        return SRVR_reply(port, send, static_cast<int16_t>(statement->id), status);
    }
    REMOTE_release_object_id(port, statement->id);
    REMOTE_release_statement(statement);
    return SRVR_reply(port, send, kDroppedStatement, status);
}

}  // namespace Kolvane
