// serve_requests.cpp: compiled BLR requests served through the public API:
// compile, start (and send), send, receive with rows read ahead, release,
// DDL and transact.
#include "remote/server/serve_requests.h"

#include <algorithm>

#include "remote/server/handler_support.h"
#include "remote/server/serve_transactions.h"
#include "remote/server/server_objects.h"
#include "remote/wire/message_formats.h"

namespace Kolvane {

namespace {

// Request information: the state item and the number of the message the
// request offers.  The engine answers the state 5 while the request has a
// message for the caller (4 is a request waiting for the caller's message).
constexpr uint8_t kInfoState = 8;
constexpr uint8_t kInfoMessageNumber = 9;
constexpr uint8_t kInfoEnd = 1;
constexpr int32_t kStateDelivering = 5;
constexpr uint32_t kRequestInfoBuffer = 128;
// The overhead of a batch of rows ahead of the first.
constexpr uint32_t kBatchOverhead = 32;

const char* chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

// The request named by the packet's id -> null after answering
// bad_db_handle (no database) or bad_req_handle.
RemoteRequest* find_request(RemotePort* port, WirePacket* send, int16_t id) {
    if (SRVR_port_database(port) == nullptr) {
        SRVR_answer_code(port, send, qel_bad_db_handle);
        return nullptr;
    }
    RemoteRequest* request = REMOTE_find<RemoteRequest>(port, static_cast<uint16_t>(id));
    if (request == nullptr || request->database != port->context) {
        SRVR_answer_code(port, send, qel_bad_req_handle);
        return nullptr;
    }
    return request;
}

// The incarnation of the packet's level -> null after answering
// bad_req_handle (a level above the port's ceiling).
RemoteRequest* find_level(RemotePort* port, WirePacket* send, RemoteRequest* request, int16_t level) {
    RemoteRequest* incarnation =
        level < 0 ? nullptr : REMOTE_find_request(request, static_cast<uint16_t>(level), port->max_request_level);
    if (incarnation == nullptr)
        SRVR_answer_code(port, send, qel_bad_req_handle);
    return incarnation;
}

// The slot of message `number` with its format -> null after answering
// bad_msg_vec.
MessageSlot* find_slot(RemotePort* port, WirePacket* send, RemoteRequest* level, int16_t number) {
    if (number < 0 || static_cast<size_t>(number) >= level->slots.size() || level->slots[number].format == nullptr ||
        level->slots[number].ring == nullptr) {
        SRVR_answer_code(port, send, qel_bad_msg_vec);
        return nullptr;
    }
    return &level->slots[number];
}

// The request, its level and the slot of the message a data packet names
// -> the slot, or null after answering the first of them that is wrong.
MessageSlot* find_message(RemotePort* port, WirePacket* send, const DataRequest& data, RemoteRequest** request,
                          RemoteRequest** level) {
    *request = find_request(port, send, data.request);
    if (*request == nullptr)
        return nullptr;
    *level = find_level(port, send, *request, data.incarnation);
    if (*level == nullptr)
        return nullptr;
    return find_slot(port, send, *level, data.message_number);
}

// The number of the message the request delivers next, or -1 when it
// delivers none (or the answer is not one this server reads).
int32_t delivered_message(RemoteRequest* level) {
    static const char items[] = {kInfoState, kInfoMessageNumber, kInfoEnd};
    uint8_t buffer[kRequestInfoBuffer] = {};
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_req_handle handle = level->handle;
    if (qel_request_info(status, &handle, level->level, sizeof items, items, sizeof buffer,
                         reinterpret_cast<char*>(buffer)) != 0)
        return -1;
    int32_t number = -1;
    for (uint32_t at = 0; at + 3 <= sizeof buffer;) {
        const uint8_t item = buffer[at];
        if (item == kInfoEnd)
            break;
        const uint32_t length = buffer[at + 1] | (uint32_t{buffer[at + 2]} << 8);
        if (length > 4 || at + 3 + length > sizeof buffer)
            return -1;
        int32_t value = 0;
        for (uint32_t i = 0; i < length; ++i)
            value |= static_cast<int32_t>(uint32_t{buffer[at + 3 + i]} << (8 * i));
        if (item == kInfoState && value != kStateDelivering)
            return -1;
        if (item == kInfoMessageNumber)
            number = value;
        else if (item != kInfoState)
            return -1;
        at += 3 + length;
    }
    return number;
}

// The message the codec just decoded into the slot: the one before the
// slot's next message in its ring.
RemoteMessage* received_message(const MessageSlot& slot) {
    RemoteMessage* message = slot.next;
    while (message->next != slot.next)
        message = message->next;
    return message;
}

// A packet that goes out with the ones after it (sent at once on a port
// without partial sends).
bool send_partial(RemotePort* port, WirePacket* packet) {
    return port->operations.send_partial ? port->operations.send_partial(port, packet)
                                         : port->operations.send && port->operations.send(port, packet);
}

uint32_t batch_size(const RemotePort* port, const MessageSlot& slot) {
    return REMOTE_compute_batch_size(port, kBatchOverhead, WIRE_SEND, slot.format);
}

// Fills the first empty message of the slot's ring (a new one after the
// last filled when none is empty) while the request delivers the same
// message again and the budget lasts.  An error is kept in the request
// (the first one only) for the next receive to answer.
void read_ahead(RemotePort* port, RemoteRequest* level, MessageSlot& slot, uint16_t number, uint32_t budget) {
    const uint16_t length = slot.format->message_length;
    while (budget > 0 && delivered_message(level) == number) {
        RemoteMessage* empty = slot.next;
        RemoteMessage* last_filled = nullptr;
        do {
            if (empty->address == nullptr)
                break;
            last_filled = empty;
            empty = empty->next;
        } while (empty != slot.next);
        if (empty->address != nullptr) {  // every message holds a row
            empty = new RemoteMessage(length);
            empty->number = number;
            empty->next = last_filled->next;
            last_filled->next = empty;
        }
        QEL_STATUS status[kRemoteStatusLength] = {};
        qel_req_handle handle = level->handle;
        if (qel_receive(status, &handle, number, length, empty->buffer.data(), level->level) != 0) {
            if (level->saved_status[1] == 0) {
                std::copy(status, status + kRemoteStatusLength, level->saved_status);
                REMOTE_save_status_strings(port, level->saved_status);
            }
            return;
        }
        empty->address = empty->buffer.data();
        --budget;
    }
}

// Sends up to `rows` rows of message `number` of the incarnation, the last
// one in a WIRE_SEND with message count 0, then reads ahead.
PacketOutcome receive_rows(RemotePort* port, WirePacket* send, RemoteRequest* request, RemoteRequest* level,
                           int16_t number, uint32_t rows) {
    MessageSlot* slot = find_slot(port, send, level, number);
    if (slot == nullptr)
        return PacketOutcome::keep;
    uint32_t budget = rows;
    const uint16_t length = slot->format->message_length;
    send->operation = WIRE_SEND;
    send->data.request = static_cast<int16_t>(request->id);
    send->data.incarnation = static_cast<int16_t>(level->level);
    send->data.transaction = 0;
    send->data.message_number = number;
    send->data.messages = 1;
    for (uint32_t sent = 0;;) {
        RemoteMessage* message = slot->next;
        if (message->address == nullptr) {
            if (level->saved_status[1] != 0) {
                SRVR_send_response(port, send, 0, level->saved_status);
                std::fill(level->saved_status, level->saved_status + kRemoteStatusLength, 0);
                return PacketOutcome::keep;
            }
            QEL_STATUS status[kRemoteStatusLength] = {};
            qel_req_handle handle = level->handle;
            if (qel_receive(status, &handle, static_cast<uint16_t>(number), length, message->buffer.data(),
                            level->level) != 0)
                return SRVR_reply(port, send, 0, status);
            message->address = message->buffer.data();
        }
        if (++sent >= rows)
            break;
        // A row read ahead waits in the next message, or the request
        // offers this message once more: the batch goes on.
        const bool next_filled = message->next != message && message->next->address != nullptr;
        if (!next_filled && delivered_message(level) != number) {
            budget = 0;
            break;
        }
        if (!send_partial(port, send))
            return PacketOutcome::keep;  // the transport ended the port
        message->address = nullptr;
    }
    RemoteMessage* last = slot->next;
    send->data.messages = 0;
    if (!port->operations.send(port, send))
        return PacketOutcome::keep;
    last->address = nullptr;
    read_ahead(port, level, *slot, static_cast<uint16_t>(number), budget);
    return PacketOutcome::keep;
}

// The rows a start-and-receive answers with, after its piggyback response.
PacketOutcome receive_after_start(RemotePort* port, WirePacket* send, RemoteRequest* request, RemoteRequest* level,
                                  const QEL_STATUS* status) {
    const int32_t number = delivered_message(level);
    if (number < 0 || static_cast<size_t>(number) >= level->slots.size() || level->slots[number].format == nullptr)
        return SRVR_reply(port, send, 0, status);
    if (!SRVR_send_piggyback(port, send, static_cast<int16_t>(number), status))
        return PacketOutcome::keep;
    const uint32_t rows = (port->flags & PORT_no_batching) ? 1 : batch_size(port, level->slots[number]);
    return receive_rows(port, send, request, level, static_cast<int16_t>(number), rows);
}

// The start of both start forms; `with_send` takes the message the packet
// carried.
PacketOutcome start(RemotePort* port, WirePacket* received, WirePacket* send, bool with_send) {
    const DataRequest& data = received->data;
    RemoteTransaction* transaction = SRVR_find_transaction(port, send, data.transaction);
    if (transaction == nullptr)
        return PacketOutcome::keep;
    RemoteRequest* request = find_request(port, send, data.request);
    if (request == nullptr)
        return PacketOutcome::keep;
    RemoteRequest* level = find_level(port, send, request, data.incarnation);
    if (level == nullptr)
        return PacketOutcome::keep;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_req_handle handle = level->handle;
    qel_tr_handle transaction_handle = transaction->handle;
    if (with_send) {
        MessageSlot* slot = find_slot(port, send, level, data.message_number);
        if (slot == nullptr)
            return PacketOutcome::keep;
        RemoteMessage* message = received_message(*slot);
        REMOTE_reset_request(level, message);
        qel_start_and_send(status, &handle, &transaction_handle, static_cast<uint16_t>(data.message_number),
                           slot->format->message_length, message->buffer.data(), level->level);
        message->address = nullptr;
    } else {
        REMOTE_reset_request(level, nullptr);
        qel_start_request(status, &handle, &transaction_handle, level->level);
    }
    if (status[1] != 0)
        return SRVR_reply(port, send, 0, status);
    level->transaction = transaction;
    if (received->operation == WIRE_START_AND_RECEIVE || received->operation == WIRE_START_SEND_AND_RECEIVE)
        return receive_after_start(port, send, request, level, status);
    return SRVR_reply(port, send, 0, status);
}

}  // namespace

RemoteRequest* SRVR_parse_request(const uint8_t* blr, uint32_t length) {
    RemoteMessage* messages = nullptr;
    if (PARSE_messages(blr, length, &messages) != MessageParse::parsed)
        return nullptr;
    uint16_t highest = 0;
    for (const RemoteMessage* message = messages; message != nullptr; message = message->next)
        highest = std::max(highest, message->number);
    auto* request = new RemoteRequest(highest);
    while (RemoteMessage* message = messages) {
        messages = message->next;
        MessageSlot& slot = request->slots[message->number];
        if (slot.format != nullptr) {  // a number declared twice: the first declaration holds
            message->next = nullptr;
            REMOTE_release_messages(message);
            continue;
        }
        slot.format = message->parsed_format;
        message->parsed_format = nullptr;
        message->next = message;
        message->address = nullptr;
        slot.ring = slot.next = message;
    }
    return request;
}

uint32_t SRVR_clamp_row_count(int32_t asked, uint32_t batch_size) {
    const uint64_t ceiling = uint64_t{4} * std::max<uint32_t>(batch_size, 1);
    if (asked < 1)
        return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(asked), ceiling));
}

PacketOutcome SRVR_serve_compile_request(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    const CountedString& blr = received->compile.blr;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle db = database->handle;
    qel_req_handle handle = 0;
    if (qel_compile_request(status, &db, &handle, blr.length, chars(blr.address)) != 0)
        return SRVR_reply(port, send, 0, status);
    RemoteRequest* request = SRVR_parse_request(blr.address, blr.length);
    const uint16_t id = request != nullptr ? REMOTE_get_object_id(port, request) : 0;
    if (id == 0) {
        QEL_STATUS local[kRemoteStatusLength] = {};
        qel_release_request(local, &handle);
        if (request != nullptr)
            REMOTE_release_request(request);
        return SRVR_answer_code(port, send, request != nullptr ? qel_too_many_handles : qel_bad_msg_vec);
    }
    request->id = id;
    request->database = database;
    request->handle = handle;
    request->next = database->requests;
    database->requests = request;
    return SRVR_reply(port, send, static_cast<int16_t>(id), status);
}

PacketOutcome SRVR_serve_start_request(RemotePort* port, WirePacket* received, WirePacket* send) {
    return start(port, received, send, false);
}

PacketOutcome SRVR_serve_start_and_send(RemotePort* port, WirePacket* received, WirePacket* send) {
    return start(port, received, send, true);
}

PacketOutcome SRVR_serve_send_message(RemotePort* port, WirePacket* received, WirePacket* send) {
    const DataRequest& data = received->data;
    RemoteRequest* request = nullptr;
    RemoteRequest* level = nullptr;
    MessageSlot* slot = find_message(port, send, data, &request, &level);
    if (slot == nullptr)
        return PacketOutcome::keep;
    RemoteMessage* message = received_message(*slot);
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_req_handle handle = level->handle;
    qel_send(status, &handle, static_cast<uint16_t>(data.message_number), slot->format->message_length,
             message->buffer.data(), level->level);
    message->address = nullptr;
    return SRVR_reply(port, send, 0, status);
}

PacketOutcome SRVR_serve_receive_messages(RemotePort* port, WirePacket* received, WirePacket* send) {
    const DataRequest& data = received->data;
    RemoteRequest* request = nullptr;
    RemoteRequest* level = nullptr;
    MessageSlot* slot = find_message(port, send, data, &request, &level);
    if (slot == nullptr)
        return PacketOutcome::keep;
    const uint32_t rows =
        (port->flags & PORT_no_batching) ? 1 : SRVR_clamp_row_count(data.messages, batch_size(port, *slot));
    return receive_rows(port, send, request, level, data.message_number, rows);
}

PacketOutcome SRVR_serve_release_request(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteRequest* request = find_request(port, send, received->object.object);
    if (request == nullptr)
        return PacketOutcome::keep;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_req_handle handle = request->handle;
    if (qel_release_request(status, &handle) == 0)
        SRVR_release_request(port, request);
    return SRVR_reply(port, send, 0, status);
}

PacketOutcome SRVR_serve_execute_ddl(RemotePort* port, WirePacket* received, WirePacket* send) {
    const DdlRequest& ddl = received->ddl;
    RemoteTransaction* transaction = SRVR_find_transaction(port, send, ddl.transaction);
    if (transaction == nullptr)
        return PacketOutcome::keep;
    if (ddl.dyn.length > 0x7fff)
        return SRVR_answer_code(port, send, qel_wish_list);
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle db = port->context->handle;
    qel_tr_handle handle = transaction->handle;
    qel_ddl(status, &db, &handle, static_cast<int16_t>(ddl.dyn.length), chars(ddl.dyn.address));
    return SRVR_reply(port, send, 0, status);
}

PacketOutcome SRVR_serve_transact_request(RemotePort* port, WirePacket* received, WirePacket* send) {
    const TransactRequest& transact = received->transact;
    RemoteTransaction* transaction = SRVR_find_transaction(port, send, transact.transaction);
    if (transaction == nullptr)
        return PacketOutcome::keep;
    const RemoteProcedure* procedure = port->transact_formats;
    const bool has_input = procedure && procedure->input_format && procedure->input_message;
    const bool has_output = procedure && procedure->output_format && procedure->output_message;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle db = port->context->handle;
    qel_tr_handle handle = transaction->handle;
    qel_transact_request(status, &db, &handle, transact.blr.length, chars(transact.blr.address),
                         has_input ? procedure->input_format->message_length : 0,
                         has_input ? chars(procedure->input_message->buffer.data()) : nullptr,
                         has_output ? procedure->output_format->message_length : 0,
                         has_output ? reinterpret_cast<char*>(procedure->output_message->buffer.data()) : nullptr);
    if (status[1] != 0)
        return SRVR_reply(port, send, 0, status);
    send->operation = WIRE_TRANSACT_RESPONSE;
    // A request without an output message answers none: there is nothing
    // to encode, and a response that promised one could not be sent.
    send->transact_response.messages = has_output ? 1 : 0;
    port->operations.send(port, send);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
