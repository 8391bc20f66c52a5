// client_fetch.cpp: the batched fetch of SQL rows.  Rows are asked for in
// batches of four batch sizes; each row arrives as an answer of its own and
// is read into the statement's ring of row buffers, two ahead of the caller
// when it can, and the next batch is asked for once half of one is left.
// An error that ends a batch waits until the rows before it are handed
// out, then the fetch returns it once.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/errors/exceptions.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/conversions.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/client/client_statements.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/wire_operations.h"

namespace Kolvane {

namespace {

// Batches asked for at once, in batch sizes.
constexpr uint32_t kBatchesPerRequest = 4;
// The fetch answers carry the row by their count above this version.
constexpr uint16_t kLastVersionRowByStatus = 7;
constexpr int32_t kEndOfRows = 100;

// The vector a failed conversion of a fetched row posts.
thread_local QEL_STATUS t_conversion_status[QEL_STATUS_LENGTH];

// Fills the vector in the dynamic SQL form (random, "Dynamic SQL Error",
// sqlerr -303, then the code and its argument clusters up to the vector's
// end) and throws.
[[noreturn]] void post_dsql_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    static const char kTitle[] = "Dynamic SQL Error";
    QEL_STATUS* vector = t_conversion_status;
    const QEL_STATUS head[] = {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, reinterpret_cast<QEL_STATUS>(kTitle),
                               STATUS_ARG_CODE, qel_sqlerr, STATUS_ARG_NUMBER, -303,
                               STATUS_ARG_CODE, code};
    size_t at = 0;
    for (QEL_STATUS word : head)
        vector[at++] = word;
    const QEL_STATUS* argument = arguments.begin();
    while (argument != arguments.end() && *argument != STATUS_ARG_END) {
        const size_t words = *argument == STATUS_ARG_COUNTED ? 3 : 2;
        if (at + words >= QEL_STATUS_LENGTH || argument + words > arguments.end())
            break;
        for (size_t i = 0; i < words; ++i)
            vector[at++] = *argument++;
    }
    vector[at] = STATUS_ARG_END;
    throw status_exception(static_cast<int32_t>(qel_random));
}

// The row in the select format into the caller's message in its fetch
// format, field by field -> 0, or the code of the failure in status.
QEL_STATUS convert_row(const uint8_t* row, const MessageFormat& select, uint8_t* message, uint16_t length,
                       const MessageFormat& fetch, QEL_STATUS* status) {
    const ConversionErrors errors{&post_dsql_error, false};
    try {
        if (select.fields.size() != fetch.fields.size() || fetch.message_length > length)
            post_dsql_error(qel_dsql_sqlda_err, {});
        for (size_t i = 0; i < select.fields.size(); ++i) {
            ValueDescriptor source = select.fields[i];
            source.address = const_cast<uint8_t*>(row) + reinterpret_cast<uintptr_t>(source.address);
            ValueDescriptor target = fetch.fields[i];
            target.address = message + reinterpret_cast<uintptr_t>(target.address);
            CONV_move_value_cb(source, target, errors);
        }
    } catch (const status_exception&) {
        std::memcpy(status, t_conversion_status, sizeof t_conversion_status);
        REMOTE_save_status_strings(nullptr, status);
        return status[1];
    }
    return 0;
}

// The next buffer to fill is empty: a full one gets a new buffer put in the
// ring before it.
void make_room(RemoteStatement* statement) {
    const uint16_t length = statement->output_format != nullptr ? statement->output_format->message_length : 0;
    REM_ensure_ring(statement, length);
    RemoteMessage* next = statement->buffer;
    if (next->address == nullptr)
        return;
    RemoteMessage* before = next;
    while (before->next != next)
        before = before->next;
    auto* room = new RemoteMessage(statement->format_length);
    room->next = next;
    before->next = room;
    statement->buffer = room;
}

// Reads the answers of the batch at the head of the connection's queue,
// one when `once`, else up to the batch's end (*ended then set) -> false
// when the connection failed (status set; the batch is over).
bool read_batch_answers(ClientConnection* connection, RemoteStatement* statement, QEL_STATUS* status, bool once,
                        bool* ended) {
    WirePacket& packet = connection->packet;
    RemotePort* port = connection->port;
    statement->flags |= RemoteStatement::kFetched;
    *ended = false;
    do {
        make_room(statement);
        statement->current_format = statement->output_format;
        packet.fetch_response.statement = static_cast<int16_t>(statement->id);
        if (!REM_receive_packet(connection, status)) {
            --statement->batches_in_flight;
            statement->rows_pending = 0;
            *ended = true;
            return false;
        }
        if (packet.operation != WIRE_FETCH_RESPONSE) {
            QEL_STATUS answer[QEL_STATUS_LENGTH] = {};
            const bool success = REM_check_response(connection, answer);
            --statement->batches_in_flight;
            statement->rows_pending = 0;
            *ended = true;
            if (answer[1] == qel_network_error) {
                std::memcpy(status, answer, sizeof answer);
                return false;
            }
            if (!success) {
                statement->flags |= RemoteStatement::kSavedError;
                if (statement->saved_status[1] == 0)
                    std::memcpy(statement->saved_status, answer, sizeof statement->saved_status);
            }
            return true;
        }
        const FetchResponse& response = packet.fetch_response;
        const bool row = port->protocol_version > kLastVersionRowByStatus ? response.messages != 0
                                                                          : response.status == 0;
        if (row) {
            ++statement->full_messages;
            if (statement->rows_pending > 0)
                --statement->rows_pending;
        }
        if (response.status != 0 || response.messages == 0 || (port->flags & PORT_no_batching)) {
            if (response.status == kEndOfRows) {
                statement->flags |= RemoteStatement::kEndOfCursor;
                statement->rows_pending = 0;
            }
            if (statement->batches_in_flight <= 1)
                statement->rows_pending = 0;
            if (statement->batches_in_flight > 0)
                --statement->batches_in_flight;
            *ended = true;
            return true;
        }
    } while (!once);
    return true;
}

// The reader a batch leaves in the connection's queue: whichever exchange
// comes next takes the whole batch off the wire first.
struct FetchBatchReader {
    ClientConnection* connection;
    RemoteStatement* statement;
    bool operator()(QEL_STATUS* status) const {
        bool ended = false;
        while (!ended)
            if (!read_batch_answers(connection, statement, status, false, &ended))
                return false;
        return true;
    }
};

// Hands the head row to the caller: copied when the caller's format is the
// select format, else converted field by field -> 0 or the failure's code.
QEL_STATUS hand_out(RemoteStatement* statement, uint16_t length, uint8_t* message, QEL_STATUS* status) {
    RemoteMessage* row = statement->ring;
    statement->ring = row->next;
    if (statement->full_messages > 0)
        --statement->full_messages;
    QEL_STATUS code = 0;
    const MessageFormat* select = statement->output_format;
    const MessageFormat* fetch = statement->user_format != nullptr ? statement->user_format : select;
    if (message != nullptr && select != nullptr) {
        if (REM_same_layout(fetch, select))
            std::memcpy(message, row->address, std::min(length, select->message_length));
        else
            code = convert_row(row->address, *select, message, length, *fetch, status);
    }
    row->address = nullptr;
    return code;
}

// A statement whose rows come one per request: one exchange per row, the
// row answer followed by a response.
QEL_STATUS fetch_one(ClientCall* call, RemoteStatement* statement, const uint8_t* blr, uint16_t blr_length,
                     uint16_t type, uint16_t length, uint8_t* message) {
    ClientConnection* connection = call->connection();
    WirePacket& packet = connection->packet;
    if (!REM_drain_queue(connection, call->status()))
        return call->status()[1];
    REMOTE_reset_statement(statement);
    make_room(statement);
    statement->current_format = statement->output_format;
    packet.operation = WIRE_FETCH;
    packet.fetch.statement = static_cast<int16_t>(statement->id);
    CSTR_point(&packet.fetch.blr, blr, blr != nullptr ? blr_length : 0);
    packet.fetch.message_number = static_cast<int16_t>(type);
    packet.fetch.messages = statement->output_format != nullptr ? 1 : 0;
    const bool sent = REM_send_packet(connection, call->status());
    CSTR_release(&packet.fetch.blr);
    packet.fetch_response.statement = static_cast<int16_t>(statement->id);
    if (!sent || !REM_receive_packet(connection, call->status()))
        return call->status()[1];
    if (packet.operation != WIRE_FETCH_RESPONSE) {
        REM_check_response(connection, call->status());
        return call->status()[1];
    }
    // The row stays in its buffer while the response that follows is read.
    const int32_t row_status = packet.fetch_response.status;
    if (!REM_receive_packet(connection, call->status()) || !REM_check_response(connection, call->status()))
        return call->status()[1];
    REM_keep_success(call->status());
    if (row_status == 0 && statement->ring->address != nullptr)
        return hand_out(statement, length, message, call->status());
    return row_status;
}

}  // namespace

QEL_STATUS REM_dsql_fetch(QEL_STATUS* status, uint32_t* handle, uint16_t blr_length, const uint8_t* blr, uint16_t type,
                          uint16_t length, uint8_t* message) {
    ClientCall call(status);
    auto* statement = handle != nullptr ? call.find<RemoteStatement>(*handle) : nullptr;
    if (statement == nullptr)
        return call.fail(qel_bad_req_handle);
    if (!call.supports(7))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    RemotePort* port = connection->port;
    const bool first = (statement->flags & RemoteStatement::kFetched) == 0;
    if (first) {
        statement->flags &= static_cast<uint16_t>(~(RemoteStatement::kEndOfCursor | RemoteStatement::kSavedError));
        statement->rows_pending = 0;
        statement->full_messages = 0;
        statement->batches_in_flight = 0;
        std::memset(statement->saved_status, 0, sizeof statement->saved_status);
        for (RemoteMessage* buffer = statement->ring; buffer != nullptr;) {
            buffer->address = nullptr;
            buffer = buffer->next;
            if (buffer == statement->ring)
                break;
        }
        statement->buffer = statement->ring;
    }
    if (blr != nullptr && blr_length != 0) {
        REM_replace_format(statement, &statement->user_format, blr, blr_length);
        if (first)
            REM_replace_format(statement, &statement->output_format, blr, blr_length);
    }
    if (first && statement->output_format != nullptr &&
        statement->format_length < statement->output_format->message_length) {
        // Rows of this layout need longer buffers: the empty ring is made again.
        REMOTE_release_messages(statement->ring != nullptr ? statement->ring : statement->buffer);
        statement->ring = statement->buffer = nullptr;
        statement->format_length = 0;
    }
    const uint8_t* sent_blr = first ? blr : nullptr;
    const uint16_t sent_length = first && blr != nullptr ? blr_length : 0;
    if (statement->flags & kRowPerRequest)
        return fetch_one(&call, statement, sent_blr, sent_length, type, length, message);

    const bool no_batching = (port->flags & PORT_no_batching) != 0;
    const bool stopped = (statement->flags & (RemoteStatement::kEndOfCursor | RemoteStatement::kSavedError)) != 0;
    const bool head_full = statement->ring != nullptr && statement->ring->address != nullptr;
    bool ask = !stopped && !head_full && statement->rows_pending == 0;
    if (!ask)
        ask = !stopped && statement->reorder_level >= statement->rows_pending &&
              statement->reorder_level >= statement->full_messages && !no_batching && port->kind == kPortTcp &&
              statement->saved_status[1] == 0;
    if (ask) {
        uint32_t rows = 0;
        if (statement->output_format != nullptr)
            rows = no_batching ? 1
                               : kBatchesPerRequest * REMOTE_compute_batch_size(
                                                          port, 0,
                                                          static_cast<uint32_t>(protocol_overhead(WIRE_FETCH_RESPONSE)),
                                                          statement->output_format);
        rows = std::min<uint32_t>(rows, INT16_MAX);
        statement->reorder_level = static_cast<uint16_t>(rows / 2);
        make_room(statement);
        WirePacket& packet = connection->packet;
        packet.operation = WIRE_FETCH;
        packet.fetch.statement = static_cast<int16_t>(statement->id);
        CSTR_point(&packet.fetch.blr, sent_blr, sent_length);
        packet.fetch.message_number = static_cast<int16_t>(type);
        packet.fetch.messages = static_cast<int16_t>(rows);
        const bool sent = REM_send_packet(connection, call.status());
        CSTR_release(&packet.fetch.blr);
        if (!sent)
            return call.status()[1];
        statement->rows_pending += rows;
        ++statement->batches_in_flight;
        connection->outstanding.emplace_back(FetchBatchReader{connection, statement});
    }

    const bool once = port->kind != kPortSharedMemory;
    while (!(statement->flags & (RemoteStatement::kSavedError | RemoteStatement::kEndOfCursor)) &&
           statement->full_messages < 2 && statement->rows_pending > 0) {
        if (connection->outstanding.empty()) {
            statement->rows_pending = 0;
            break;
        }
        const auto* head = connection->outstanding.front().target<FetchBatchReader>();
        if (head != nullptr && head->statement == statement) {
            bool ended = false;
            const bool read = read_batch_answers(connection, statement, call.status(), once, &ended);
            if (ended)
                connection->outstanding.pop_front();
            if (!read)
                return call.status()[1];
        } else if (!REM_drain_queue(connection, call.status())) {
            return call.status()[1];
        }
    }

    if (statement->full_messages == 0 || statement->ring == nullptr || statement->ring->address == nullptr) {
        if (statement->flags & RemoteStatement::kEndOfCursor) {
            statement->flags &= static_cast<uint16_t>(~RemoteStatement::kEndOfCursor);
            call.fail(0);
            return kEndOfRows;
        }
        if (statement->flags & RemoteStatement::kSavedError) {
            statement->flags &= static_cast<uint16_t>(~RemoteStatement::kSavedError);
            std::memcpy(call.status(), statement->saved_status, sizeof statement->saved_status);
            std::memset(statement->saved_status, 0, sizeof statement->saved_status);
            return call.status()[1];
        }
        return call.fail(qel_req_sync);
    }
    const QEL_STATUS code = hand_out(statement, length, message, call.status());
    if (code != 0)
        return code;
    return call.fail(0);
}

}  // namespace Kolvane
