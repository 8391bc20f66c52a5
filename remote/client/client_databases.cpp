// client_databases.cpp: detach, drop, database information, DDL and the
// one-call transact of the remote client.
#include <cstring>
#include <vector>

#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/data_messages.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

constexpr uint8_t kInfoEnd = 1;
constexpr uint8_t kInfoTruncated = 2;
constexpr uint8_t kInfoDatabaseId = 4;
constexpr uint8_t kInfoImplementation = 11;
constexpr uint8_t kInfoVersion = 12;
constexpr uint8_t kInfoBaseLevel = 13;

// Appends one entry to a list item {count, entries...}: a counted text for
// items 4 and 12, the pair {50, 3} for 11, the byte 1 for 13.
std::vector<uint8_t> grown_item(uint8_t code, const uint8_t* value, uint16_t length, const std::string& host,
                                const std::string& version_text) {
    std::vector<uint8_t> item(value, value + length);
    if (item.empty())
        item.push_back(0);
    auto add_text = [&item](const std::string& text) {
        const size_t used = text.size() > 255 ? 255 : text.size();
        item.push_back(static_cast<uint8_t>(used));
        item.insert(item.end(), text.begin(), text.begin() + static_cast<long>(used));
    };
    switch (code) {
    case kInfoDatabaseId:
        add_text(host);
        break;
    case kInfoImplementation:
        item.push_back(50);
        item.push_back(3);
        break;
    case kInfoVersion: {
        char client[256] = {};
        vtd__client_version_text(client);
        add_text(std::string(client) + "/" + version_text);
        break;
    }
    case kInfoBaseLevel:
        item.push_back(1);
        break;
    default:
        return item;
    }
    item[0] = static_cast<uint8_t>(item[0] + 1);
    return item;
}

// Copies the server's answer into the caller's buffer with the client's
// entries added; an item that no longer fits ends the buffer with a
// truncation item.
void merge_database_info(const uint8_t* answer, uint16_t answer_length, uint8_t* buffer, uint16_t buffer_length,
                         const RemotePort* port) {
    uint16_t in = 0;
    uint16_t out = 0;
    auto truncate = [&]() {
        if (out < buffer_length)
            buffer[out] = kInfoTruncated;
    };
    while (in < answer_length) {
        const uint8_t code = answer[in];
        if (code == kInfoEnd || code == kInfoTruncated || in + 3 > answer_length) {
            if (out < buffer_length)
                buffer[out] = code == kInfoTruncated ? kInfoTruncated : kInfoEnd;
            return;
        }
        const uint16_t length = static_cast<uint16_t>(answer[in + 1] | (answer[in + 2] << 8));
        if (in + 3 + length > answer_length) {
            truncate();
            return;
        }
        const bool grows = code == kInfoDatabaseId || code == kInfoImplementation || code == kInfoVersion ||
                           code == kInfoBaseLevel;
        const std::vector<uint8_t> value =
            grows ? grown_item(code, answer + in + 3, length, port->host, port->version_text)
                  : std::vector<uint8_t>(answer + in + 3, answer + in + 3 + length);
        if (value.size() > 0xFFFF || out + 3 + value.size() + 1 > buffer_length) {
            truncate();
            return;
        }
        buffer[out] = code;
        buffer[out + 1] = static_cast<uint8_t>(value.size());
        buffer[out + 2] = static_cast<uint8_t>(value.size() >> 8);
        if (!value.empty())
            std::memcpy(buffer + out + 3, value.data(), value.size());
        out = static_cast<uint16_t>(out + 3 + value.size());
        in = static_cast<uint16_t>(in + 3 + length);
    }
    if (out < buffer_length)
        buffer[out] = kInfoEnd;
}

// Ends the attachment after a detach or drop the server agreed to (or
// could no longer answer).
void end_attachment(ClientConnection* connection, uint32_t* handle) {
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    connection->database->status_vector = scratch;
    REM_disconnect(connection);
    *handle = 0;
}

}  // namespace

QEL_STATUS REM_detach_database(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    RemoteDatabase* database = handle != nullptr ? call.find<RemoteDatabase>(*handle) : nullptr;
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    ClientConnection* connection = call.connection();
    const QEL_STATUS code = REM_send_object_op(connection, WIRE_DETACH, database->id, call.status());
    if (code != 0 && code != qel_network_error)
        return code;
    if (code == qel_network_error)
        vtd__write_log("REMOTE INTERFACE/vtd__detach: Unsuccesful detach from database. \n\tUncommitted work may "
                       "have been lost");
    end_attachment(connection, handle);
    return call.fail(0);
}

QEL_STATUS REM_drop_database(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    RemoteDatabase* database = handle != nullptr ? call.find<RemoteDatabase>(*handle) : nullptr;
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    if (!call.supports(8))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    const QEL_STATUS code = REM_send_object_op(connection, WIRE_DROP_DATABASE, database->id, call.status());
    if (code != 0 && code != qel_drdb_completed_with_errs)
        return code;
    end_attachment(connection, handle);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

QEL_STATUS REM_database_info(QEL_STATUS* status, uint32_t handle, uint16_t items_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    RemoteDatabase* database = call.find<RemoteDatabase>(handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    std::vector<uint8_t> answer(buffer_length);
    uint16_t answered = 0;
    const QEL_STATUS code = REM_info_exchange(call.connection(), call.status(), WIRE_INFO_DATABASE, database->id, 0,
                                              items_length, items, buffer_length, answer.data(), &answered);
    if (code != 0)
        return code;
    if (buffer != nullptr)
        merge_database_info(answer.data(), answered, buffer, buffer_length, call.connection()->port);
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_ddl(QEL_STATUS* status, uint32_t handle, uint32_t transaction_handle, uint16_t length,
                   const uint8_t* dyn) {
    ClientCall call(status);
    RemoteDatabase* database = call.find<RemoteDatabase>(handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    auto* transaction = call.find_sibling<RemoteTransaction>(transaction_handle);
    if (transaction == nullptr || transaction->database != database)
        return call.fail(qel_bad_trans_handle);
    if (!call.supports(4))
        return call.unsupported();
    WirePacket& packet = call.connection()->packet;
    packet.operation = WIRE_DDL;
    packet.ddl.database = static_cast<int16_t>(database->id);
    packet.ddl.transaction = static_cast<int16_t>(transaction->id);
    CSTR_point(&packet.ddl.dyn, dyn, dyn != nullptr ? length : 0);
    const QEL_STATUS code = REM_send_and_receive(call.connection(), call.status());
    CSTR_release(&packet.ddl.dyn);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

QEL_STATUS REM_transact_request(QEL_STATUS* status, uint32_t handle, uint32_t transaction_handle,
                                uint16_t blr_length, const uint8_t* blr, uint16_t in_length, const uint8_t* in,
                                uint16_t out_length, uint8_t* out) {
    ClientCall call(status);
    RemoteDatabase* database = call.find<RemoteDatabase>(handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    // A transaction of another connection is another database's.
    auto* transaction = call.find_sibling<RemoteTransaction>(transaction_handle);
    if (transaction == nullptr)
        return call.fail(REM_find_handle(transaction_handle, RemoteBlockType::transaction, nullptr) != nullptr
                             ? qel_trareqmis
                             : qel_bad_trans_handle);
    if (transaction->database != database)
        return call.fail(qel_trareqmis);
    if (!call.supports(8))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    const RemoteProcedure* procedure = MSG_take_transact_messages(connection->port, blr, blr_length);
    for (RemoteMessage* message : {procedure->input_message, procedure->output_message})
        if (message != nullptr)
            message->next = message;  // a ring of one
    const bool sends_input = in_length != 0 && in != nullptr;
    if (sends_input) {
        RemoteMessage* input = procedure->input_message;
        if (input == nullptr || procedure->input_format == nullptr ||
            in_length != procedure->input_format->message_length)
            return call.fail(qel_port_len);
        std::memcpy(input->buffer.data(), in, in_length);
        input->address = input->buffer.data();
    }
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_TRANSACT;
    packet.transact.database = static_cast<int16_t>(database->id);
    packet.transact.transaction = static_cast<int16_t>(transaction->id);
    CSTR_point(&packet.transact.blr, blr, blr != nullptr ? blr_length : 0);
    CSTR_point(&packet.transact.blr_again, blr, blr != nullptr ? blr_length : 0);
    packet.transact.messages = sends_input ? 1 : 0;
    const bool sent = REM_send_packet(connection, call.status());
    CSTR_release(&packet.transact.blr);
    CSTR_release(&packet.transact.blr_again);
    if (procedure->input_message != nullptr)
        procedure->input_message->address = nullptr;
    if (!sent || !REM_drain_queue(connection, call.status()) || !REM_receive_packet(connection, call.status()))
        return call.status()[1];
    if (packet.operation == WIRE_TRANSACT_RESPONSE) {
        RemoteMessage* output = procedure->output_message;
        if (out != nullptr && output != nullptr && output->address != nullptr) {
            const size_t length = out_length < output->buffer.size() ? out_length : output->buffer.size();
            std::memcpy(out, output->address, length);
        }
        return call.fail(0);
    }
    if (!REM_check_response(connection, call.status()))
        return call.status()[1];
    REM_keep_success(call.status());
    return 0;
}

}  // namespace Kolvane
