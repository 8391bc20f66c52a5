// client_requests.cpp: compiled BLR requests: compile, start, send,
// receive in batches, release, unwind and request information.
#include <cstring>
#include <vector>

#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/message_formats.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// These four are the items that REM_request_info can answer from a buffered message. One item
// outside the set sends the whole call to the server.
constexpr uint8_t kInfoEnd = 1;
constexpr uint8_t kInfoState = 8;
constexpr uint8_t kInfoMessageNumber = 9;
constexpr uint8_t kInfoMessageSize = 10;
// The request state the engine gives while a message waits for the caller
// (4 is a request waiting for the caller's message).
constexpr uint8_t kStateDelivering = 5;

// The request's level, found under the connection's mutex.
struct RequestLevel {
    RemoteRequest* request = nullptr;  // the request itself
    RemoteRequest* level = nullptr;    // its copy for the level
};

// The find takes the connection's exchange mutex, and the ClientCall holds it until the entry
// returns, so both pointers stay usable for the whole call. A dead handle leaves both fields null
// and an unknown level leaves only `level` null, which is why callers test the two before using
// either.
RequestLevel find_level(ClientCall* call, uint32_t handle, uint16_t level) {
    RequestLevel found;
    found.request = call->find<RemoteRequest>(handle);
    if (found.request != nullptr)
        found.level = REMOTE_find_request(found.request, level);
    return found;
}

// Puts the caller's message in the slot's next buffer for the encoding.
bool stage_message(ClientCall* call, RemoteRequest* level, uint16_t number, uint16_t length, const void* data) {
    // The index is not checked here: callers have already compared `number` with highest_message.
    // A number within range can still lack a format, because compile fills only the slots whose
    // messages the BLR described.
    MessageSlot& slot = level->slots[number];
    if (slot.format == nullptr || slot.next == nullptr) {
        call->fail(qel_badmsgnum);
        return false;
    }
    // The length must match the format exactly, neither shorter nor longer. Null data is accepted
    // only together with a length of 0.
    if (length != slot.format->message_length || (length != 0 && data == nullptr)) {
        call->fail(qel_port_len);
        return false;
    }
    RemoteMessage* message = slot.next;
    // The buffer only grows, so a ring entry that is used again keeps its storage.
    if (message->buffer.size() < length)
        message->buffer.resize(length);
    if (length != 0)
        std::memcpy(message->buffer.data(), data, length);
    // A non-null address marks the buffer as holding a message. It has to be cleared with unstage
    // once the packet is sent, because read_batch takes a set address for a row that has just
    // arrived.
    message->address = message->buffer.data();
    return true;
}

// After the encode the buffers hold no message again.
void unstage(RemoteRequest* level, uint16_t number) {
    // Besides cleaning up after a send, this prepares a receive: with the address null beforehand,
    // a non-null one afterwards shows that a row was decoded into the slot.
    MessageSlot& slot = level->slots[number];
    slot.next = slot.ring;
    if (slot.ring != nullptr)
        slot.ring->address = nullptr;
}

// Takes a batch of WIRE_SEND answers for message `number` of the level off
// the wire, into the connection's buffer of messages, until the server says
// no more follow or answers with a response.  A failed response is kept on
// the request for the receive that finds no row, unless it comes before
// any row of a batch the caller waits for (`deferred` false): that one is
// returned.  -> 0, or the code of an error to return now (always for a
// connection that failed).
QEL_STATUS read_batch(ClientConnection* connection, RemoteRequest* level, uint16_t number, QEL_STATUS* status,
                      bool deferred) {
    WirePacket& packet = connection->packet;
    // The reference survives the insertions further down, which may add a key for another message
    // number: a std::map does not move its elements when it grows.
    auto& rows = connection->buffered[{level, number}];
    for (;;) {
        unstage(level, number);
        // A failed receive must never look like success to the caller, so a vector without a code
        // still yields qel_network_error.
        if (!REM_receive_packet(connection, status))
            return status[1] ? status[1] : QEL_STATUS{qel_network_error};
        if (packet.operation != WIRE_SEND) {
            // The response is checked into a local vector, so an error that is only being saved
            // for later does not overwrite the caller's status. A successful response simply ends
            // the batch, even when it brought no row.
            QEL_STATUS answer[QEL_STATUS_LENGTH] = {};
            if (REM_check_response(connection, answer))
                return 0;
            // Suppose three rows arrive and then an error. The rows are in the buffer, so the
            // error goes to saved_status and 0 is returned; three receives deliver the rows and
            // the fourth reports the error. With no row before it and `deferred` false, the error
            // is returned at once.
            if (answer[1] == qel_network_error || (!deferred && rows.empty())) {
                std::memcpy(status, answer, sizeof answer);
                return answer[1];
            }
            // The first error is kept; a later one does not replace it before a receive has
            // reported it.
            if (level->saved_status[1] == 0)
                std::memcpy(level->saved_status, answer, sizeof answer);
            return 0;
        }
        // The codec decoded the row into the slot that the answer names.
        const auto answered = static_cast<uint16_t>(packet.data.message_number);
        // The row is filed under the number the answer names, which may differ from the one asked
        // for. A number above highest_message has no slot, and such a row is not stored.
        if (answered <= level->highest_message) {
            MessageSlot& target = level->slots[answered];
            if (target.ring != nullptr && target.ring->address != nullptr && target.format != nullptr) {
                const uint8_t* bytes = target.ring->address;
                // The bytes are copied out because the next packet of the batch is decoded into
                // the same ring buffer. Only slots with a format get here, so a buffered row
                // always has a known length.
                connection->buffered[{level, answered}].emplace_back(bytes, bytes + target.format->message_length);
                target.ring->address = nullptr;
                target.next = target.ring;
            }
        }
        // A count of 0 marks the last row of the batch. On a port without batching one row ends
        // the read whatever the count says, matching the batch of 1 that REM_receive asks for
        // there.
        if (packet.data.messages == 0 || (connection->port->flags & PORT_no_batching))
            return 0;
    }
}

// Asks for a batch of message `number` of the level.
bool ask_batch(ClientConnection* connection, RemoteRequest* request, RemoteRequest* level, uint16_t number,
               uint32_t batch, QEL_STATUS* status) {
    // This only sends; the rows are taken by read_batch, either straight away or later through the
    // outstanding queue. The id comes from the request itself and the level number from the copy.
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_RECEIVE;
    packet.data.request = static_cast<int16_t>(request->id);
    packet.data.incarnation = static_cast<int16_t>(level->level);
    packet.data.transaction = 0;
    packet.data.message_number = static_cast<int16_t>(number);
    // The field is a signed 16-bit number, so larger batches are cut to 32767. Without the limit a
    // batch of 40000 would go out as -25536.
    packet.data.messages = static_cast<int16_t>(batch > 0x7FFF ? 0x7FFF : batch);
    return REM_send_packet(connection, status);
}

// Start, start and send: the level's buffers are reset; the answer of a
// start-and-receive brings the first rows behind it.
QEL_STATUS start(QEL_STATUS* status, uint32_t handle, uint32_t transaction_handle, bool sends, uint16_t number,
                 uint16_t length, const void* data, uint16_t level_number) {
    ClientCall call(status);
    RequestLevel found = find_level(&call, handle, level_number);
    if (found.request == nullptr || found.level == nullptr)
        return call.fail(qel_bad_req_handle);
    // A transaction of another connection is another database's.
    auto* transaction = call.find_sibling<RemoteTransaction>(transaction_handle);
    // The second lookup only picks the error code: a handle that is alive on another connection
    // gives qel_trareqmis, and one that names no transaction at all gives qel_bad_trans_handle.
    if (transaction == nullptr)
        return call.fail(REM_find_handle(transaction_handle, RemoteBlockType::transaction, nullptr) != nullptr
                             ? qel_trareqmis
                             : qel_bad_trans_handle);
    if (transaction->database != found.request->database)
        return call.fail(qel_trareqmis);
    RemoteRequest* level = found.level;
    // This check comes before the drain and the reset, so a bad number leaves the rows already
    // buffered for the level alone. It also guards the unchecked index in stage_message.
    if (sends && number > level->highest_message)
        return call.fail(qel_badmsgnum);
    ClientConnection* connection = call.connection();
    // Batches still on the wire are taken off first; what they brought for
    // this level goes with the reset.
    if (!REM_drain_queue(connection, call.status()))
        return call.status()[1];
    // The caller's message is staged after the reset, since the reset works on the same buffers.
    REMOTE_reset_request(level, nullptr);
    REM_forget_buffered(connection, level);
    if (sends && !stage_message(&call, level, number, length, data))
        return call.status()[1];
    const bool with_receive = call.supports(8);
    WirePacket& packet = connection->packet;
    // From protocol 8 the start also asks for the first rows, which saves a round trip. For
    // example, a start with a message goes out as WIRE_START_SEND_AND_RECEIVE on version 8, but as
    // WIRE_START_AND_SEND on version 7, where the first REM_receive has to ask for its own rows.
    packet.operation = sends ? (with_receive ? WIRE_START_SEND_AND_RECEIVE : WIRE_START_AND_SEND)
                             : (with_receive ? WIRE_START_AND_RECEIVE : WIRE_START);
    packet.data.request = static_cast<int16_t>(found.request->id);
    packet.data.incarnation = static_cast<int16_t>(level_number);
    packet.data.transaction = static_cast<int16_t>(transaction->id);
    packet.data.message_number = static_cast<int16_t>(sends ? number : 0);
    packet.data.messages = sends ? 1 : 0;
    // The result is held back so that the buffer is unstaged whether or not the send worked.
    const bool sent = REM_send_packet(connection, call.status());
    if (sends)
        unstage(level, number);
    if (!sent || !REM_receive_response(connection, call.status()))
        return call.status()[1] ? call.status()[1] : QEL_STATUS{qel_network_error};
    // The level is tied to the transaction only once the server has accepted the start.
    level->transaction = transaction;
    // The packet now holds the answer, so this tests what the server sent, not the operation
    // requested above. The object field then carries the number of the message whose rows follow,
    // and it is read first because read_batch reuses the packet.
    if (packet.operation == WIRE_RESPONSE_PIGGYBACK) {
        const auto next = static_cast<uint16_t>(packet.response.object);
        QEL_STATUS kept[QEL_STATUS_LENGTH];
        // read_batch writes to the same vector when it fails, so the status of the successful
        // start is put aside and restored afterwards.
        std::memcpy(kept, call.status(), sizeof kept);
        if (next <= level->highest_message) {
            const QEL_STATUS code = read_batch(connection, level, next, call.status(), false);
            if (code != 0) {
                // The start itself succeeded: the error waits for the receive.
                if (code == qel_network_error)
                    return code;
                std::memcpy(level->saved_status, call.status(), sizeof level->saved_status);
            }
        }
        std::memcpy(call.status(), kept, sizeof kept);
    }
    REM_keep_success(call.status());
    return 0;
}

}  // namespace

QEL_STATUS REM_compile_request(QEL_STATUS* status, uint32_t database_handle, uint32_t* handle, uint16_t blr_length,
                               const uint8_t* blr) {
    ClientCall call(status);
    // The variable must be 0 on entry, so a handle the caller still holds is not overwritten and
    // lost.
    if (handle == nullptr || *handle != 0)
        return call.fail(qel_bad_req_handle);
    RemoteDatabase* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    ClientConnection* connection = call.connection();
    // Declared outside the branch because the storage given to PARSE_prepare_messages has to live
    // until the exchange is over.
    std::vector<uint8_t> copy;
    const uint8_t* sent_blr = blr;
    if (blr != nullptr && !call.supports(5))
        sent_blr = PARSE_prepare_messages(blr, blr_length, &copy);
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_COMPILE;
    packet.compile.database = static_cast<int16_t>(database->id);
    CSTR_point(&packet.compile.blr, sent_blr, sent_blr != nullptr ? blr_length : 0);
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    // Released before the code is tested, so on success and failure alike the shared packet stops
    // referring to BLR that belongs to the caller.
    CSTR_release(&packet.compile.blr);
    if (code != 0)
        return code;
    const auto id = static_cast<uint16_t>(packet.response.object);
    RemoteMessage* messages = nullptr;
    // The caller's own BLR is parsed, not `sent_blr`, so the slot lengths follow the layout the
    // caller uses. If parsing fails the request is still created, but no slot has a format, and
    // sending or receiving message 0 answers qel_badmsgnum.
    if (blr == nullptr || PARSE_messages(blr, blr_length, &messages) != MessageParse::parsed)
        messages = nullptr;
    uint16_t highest = 0;
    // Numbers may have gaps: messages 0, 1 and 3 give a highest of 3, and slot 2 stays without a
    // format.
    for (const RemoteMessage* message = messages; message != nullptr; message = message->next)
        highest = message->number > highest ? message->number : highest;
    auto* request = new RemoteRequest(highest);
    request->database = database;
    request->id = id;
    for (RemoteMessage* message = messages; message != nullptr; message = message->next) {
        MessageSlot& slot = request->slots[message->number];
        // When a number occurs twice the first message read fills the slot, and the other keeps
        // its format, to go with the list.
        if (slot.format != nullptr || message->parsed_format == nullptr)
            continue;
        slot.format = message->parsed_format;
        // The slot takes the format over; clearing the pointer keeps the release of the message
        // list from reaching it.
        message->parsed_format = nullptr;
        slot.ring = slot.next = REMOTE_make_ring(slot.format->message_length, message->number);
    }
    REMOTE_release_messages(messages);
    request->next = database->requests;
    database->requests = request;
    const uint32_t value = REM_new_handle(call.connection_ref(), request);
    // A handle value of 0 skips the registration by id. When either step fails the handle ends
    // before the request is released, so no handle ever names a freed object, and the caller's
    // variable remains 0.
    if (value == 0 || REMOTE_set_object(connection->port, request, id) != id) {
        REM_free_handle(value);
        REMOTE_release_request(request);
        return call.fail(qel_too_many_handles);
    }
    // Kept on the request so that REM_release_request can end the handle.
    request->handle = value;
    *handle = value;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_start_request(QEL_STATUS* status, uint32_t request, uint32_t transaction, uint16_t level) {
    // With `sends` false the number, length and data are ignored, so the zeros here only fill the
    // parameter list.
    return start(status, request, transaction, false, 0, 0, nullptr, level);
}

QEL_STATUS REM_start_and_send(QEL_STATUS* status, uint32_t request, uint32_t transaction, uint16_t message,
                              uint16_t length, const void* data, uint16_t level) {
    return start(status, request, transaction, true, message, length, data, level);
}

QEL_STATUS REM_send(QEL_STATUS* status, uint32_t handle, uint16_t number, uint16_t length, const void* data,
                    uint16_t level_number) {
    ClientCall call(status);
    RequestLevel found = find_level(&call, handle, level_number);
    if (found.request == nullptr || found.level == nullptr)
        return call.fail(qel_bad_req_handle);
    // Unlike a start, a send resets nothing: rows already buffered for the level remain for later
    // receives.
    if (number > found.level->highest_message)
        return call.fail(qel_badmsgnum);
    if (!stage_message(&call, found.level, number, length, data))
        return call.status()[1];
    WirePacket& packet = call.connection()->packet;
    packet.operation = WIRE_SEND;
    packet.data.request = static_cast<int16_t>(found.request->id);
    packet.data.incarnation = static_cast<int16_t>(level_number);
    packet.data.transaction = 0;
    packet.data.message_number = static_cast<int16_t>(number);
    packet.data.messages = 1;
    const bool sent = REM_send_packet(call.connection(), call.status());
    unstage(found.level, number);
    // Answers come in the order of the requests, so a batch asked for ahead arrives before this
    // one's response. REM_receive_response takes such batches off first and their rows go into the
    // buffer.
    if (!sent || !REM_receive_response(call.connection(), call.status()))
        return call.status()[1] ? call.status()[1] : QEL_STATUS{qel_network_error};
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_receive(QEL_STATUS* status, uint32_t handle, uint16_t number, uint16_t length, void* buffer,
                       uint16_t level_number) {
    ClientCall call(status);
    RequestLevel found = find_level(&call, handle, level_number);
    if (found.request == nullptr || found.level == nullptr)
        return call.fail(qel_bad_req_handle);
    RemoteRequest* level = found.level;
    // The format is needed further down to compute the batch size, so a number without one is
    // refused here.
    if (number > level->highest_message || level->slots[number].format == nullptr)
        return call.fail(qel_badmsgnum);
    ClientConnection* connection = call.connection();
    RemotePort* port = connection->port;
    MessageSlot& slot = level->slots[number];
    const bool batching = (port->flags & PORT_no_batching) == 0;
    const uint32_t batch = batching ? REMOTE_compute_batch_size(port, 32, WIRE_SEND, slot.format) : 1;
    auto& rows = connection->buffered[{level, number}];
    // Buffered rows come first, then a saved error, and only then the wire. Draining a batch in
    // flight sets its counter back to 0, so if it brought neither a row nor an error, the next
    // pass asks the server.
    while (rows.empty() && level->saved_status[1] == 0) {
        if (slot.batches_in_flight > 0) {
            // The batch asked for ahead is still on the wire.
            if (!REM_drain_queue(connection, call.status()))
                return call.status()[1];
            continue;
        }
        if (!ask_batch(connection, found.request, level, number, batch, call.status()))
            return call.status()[1];
        // An error that comes before any row is returned here directly; one that follows rows
        // waits in saved_status until they are used up.
        const QEL_STATUS code = read_batch(connection, level, number, call.status(), false);
        if (code != 0)
            return code;
        break;
    }
    if (rows.empty()) {
        // The saved error is reported once. Clearing its code lets the next receive go to the
        // server again.
        if (level->saved_status[1] != 0) {
            std::memcpy(call.status(), level->saved_status, sizeof level->saved_status);
            level->saved_status[1] = 0;
            return call.status()[1];
        }
        // The server answered without a row of this number. If message 1 was asked for and message
        // 0 came, the row is buffered under 0 and this receive still ends here.
        return call.fail(qel_req_sync);
    }
    const std::vector<uint8_t>& row = rows.front();
    // A short buffer gets a truncated row and a long one is filled only in part: for a row of 24
    // bytes, a length of 10 copies 10 and a length of 40 copies 24. A null buffer still consumes
    // the row.
    if (buffer != nullptr)
        std::memcpy(buffer, row.data(), length < row.size() ? length : row.size());
    // The pop ends the life of `row`, so it has to follow the copy.
    rows.pop_front();
    // Read ahead on a TCP port that batches, for a request of at most two
    // messages, once half a batch is left: the next batch is asked for now
    // and taken off the wire by whichever exchange comes next.
    if (batching && port->kind == kPortTcp && level->highest_message <= 1 && slot.batches_in_flight == 0 &&
        level->saved_status[1] == 0 && rows.size() <= batch / 2) {
        // With a batch of 20 the next one is asked for when 10 rows or fewer remain. The caller
        // already has its row, so the outcome of this send goes to a vector of its own and does
        // not change the result of the call.
        QEL_STATUS ahead[QEL_STATUS_LENGTH] = {};
        if (ask_batch(connection, found.request, level, number, batch, ahead)) {
            // The mark prevents a second request for the same batch and tells a receive that runs
            // dry to drain the queue instead of asking again.
            slot.batches_in_flight = 1;
            // The reader holds plain pointers, so it must have run or been dropped before the
            // level or connection is freed. It may run inside an unrelated exchange, so it reads
            // with `deferred` true: a request error stays on the level, and only a failed
            // connection makes it return false.
            connection->outstanding.emplace_back([connection, level, number](QEL_STATUS* drain_status) {
                level->slots[number].batches_in_flight = 0;
                return read_batch(connection, level, number, drain_status, true) == 0;
            });
        }
    }
    return call.fail(0);
}

QEL_STATUS REM_release_request(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    auto* request = handle != nullptr ? call.find<RemoteRequest>(*handle) : nullptr;
    if (request == nullptr)
        return call.fail(qel_bad_req_handle);
    ClientConnection* connection = call.connection();
    // The server goes first: if it refuses, nothing local has changed and the handle still works.
    const QEL_STATUS code = REM_send_object_op(connection, WIRE_RELEASE, request->id, call.status());
    if (code != 0)
        return code;
    // The buffer is keyed by the address of each level, so rows left behind could turn up under a
    // later request allocated at the same address. Forgetting them after the exchange also covers
    // rows buffered while it ran.
    for (RemoteRequest* level = request; level != nullptr; level = level->incarnations)
        REM_forget_buffered(connection, level);
    // The id and the handle are read from the request, so both are given up before it is freed.
    REMOTE_release_object_id(connection->port, request->id);
    REM_free_handle(request->handle);
    REMOTE_release_request(request);
    *handle = 0;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_unwind_request(QEL_STATUS* status, uint32_t handle, uint16_t level) {
    ClientCall call(status);
    RequestLevel found = find_level(&call, handle, level);
    if (found.request == nullptr || found.level == nullptr)
        return call.fail(qel_bad_req_handle);
    // Only the handle and level are checked: nothing is sent, and buffered rows and a saved error
    // stay as they are.
    return 0;
}

QEL_STATUS REM_request_info(QEL_STATUS* status, uint32_t handle, uint16_t level_number, uint16_t items_length,
                            const uint8_t* items, uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    RequestLevel found = find_level(&call, handle, level_number);
    if (found.request == nullptr || found.level == nullptr)
        return call.fail(qel_bad_req_handle);
    RemoteRequest* level = found.level;
    ClientConnection* connection = call.connection();
    // A buffered message is what the request delivers next: the server has
    // already moved past it, so the answer is made here.
    int buffered = -1;
    // The lowest number with a waiting row is chosen. Using find rather than the index operator
    // avoids creating empty entries while looking.
    for (uint16_t number = 0; number <= level->highest_message && buffered < 0; ++number) {
        auto it = connection->buffered.find({level, number});
        if (it != connection->buffered.end() && !it->second.empty())
            buffered = number;
    }
    // The whole list is examined, including anything after an end item. An empty list counts as
    // local and is answered with the end marker alone, while null items go to the server.
    bool local = buffered >= 0 && items != nullptr;
    for (uint16_t i = 0; local && i < items_length; ++i)
        local = items[i] == kInfoEnd || items[i] == kInfoState || items[i] == kInfoMessageNumber ||
                items[i] == kInfoMessageSize;
    if (!local) {
        const QEL_STATUS code = REM_info_exchange(connection, call.status(), WIRE_INFO_REQUEST, found.request->id,
                                                  level_number, items_length, items, buffer_length, buffer);
        if (code == 0)
            REM_keep_success(call.status());
        return code;
    }
    uint16_t out = 0;
    for (uint16_t i = 0; i < items_length && buffer != nullptr; ++i) {
        const uint8_t item = items[i];
        if (item == kInfoEnd)
            break;
        // The state is the default value, so kInfoState needs no branch below.
        uint16_t value = kStateDelivering;
        if (item == kInfoMessageNumber)
            value = static_cast<uint16_t>(buffered);
        else if (item == kInfoMessageSize)
            value = level->slots[buffered].format->message_length;
        // An entry is written whole or not at all. With 12 bytes of space two entries take 10, a
        // third would need 15 and stops the loop, and the end marker goes to offset 10.
        if (out + 5 > buffer_length)
            break;
        // Each entry is the item, a two-byte length of 2 and a two-byte value, low byte first. For
        // a waiting message of 300 bytes, items 8 and 10 give 8,2,0,5,0 and then 10,2,0,44,1.
        const uint8_t entry[5] = {item, 2, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        std::memcpy(buffer + out, entry, 5);
        out = static_cast<uint16_t>(out + 5);
    }
    // The end marker is written only if a byte is left, so an answer that exactly fills the buffer
    // ends without one.
    if (buffer != nullptr && out < buffer_length)
        buffer[out] = kInfoEnd;
    return 0;
}

}  // namespace Kolvane
