// serve_fetch.cpp: batched fetch over the statement's message ring, and the
// rows read ahead after each answer.
#include "remote/server/serve_fetch.h"

#include <algorithm>
#include <cstring>

#include "remote/server/serve_statements.h"
#include "remote/wire/wire_operations.h"

namespace Kolvane {

namespace {

// The ring: messages from the statement's buffer position on that hold a
// row (address set) are the rows read ahead, in order, `rows_pending` of
// them; the rest are empty.  Sending a row moves the buffer position on
// (the codec takes the row from there) and empties the message.

constexpr QEL_LONG kFetchRow = 0;
constexpr QEL_LONG kFetchEnd = 100;
constexpr QEL_LONG kFetchSegment = 101;
// Up to this protocol version the last row of a full batch travels in the
// final response.
constexpr uint16_t kLastVersionRowInFinal = 7;
// How many batches of rows one fetch may ask for.
constexpr uint32_t kBatchesPerFetch = 4;
constexpr uint32_t kMinimumBatch = 10;

const char* chars(const CountedString& string) { return reinterpret_cast<const char*>(string.address); }

// One row of the cursor into the message -> the call's answer; a row marks
// the message filled.
QEL_LONG fetch_into(RemoteStatement* statement, const FetchRequest& request, RemoteMessage* message,
                    QEL_STATUS* status) {
    if (message->buffer.size() < statement->current_format->message_length)
        message->buffer.resize(statement->current_format->message_length);
    const QEL_LONG code = qel_dsql_fetch_msg(status, &statement->handle, request.blr.length, chars(request.blr),
                                             static_cast<uint16_t>(request.message_number),
                                             statement->current_format->message_length,
                                             reinterpret_cast<char*>(message->buffer.data()));
    statement->flags |= RemoteStatement::kFetched;
    if (code == kFetchRow)
        message->address = message->buffer.data();
    return code;
}

bool send_fetch_response(RemotePort* port, WirePacket* send, const RemoteStatement* statement, QEL_LONG status,
                         int16_t messages, bool partial) {
    send->operation = WIRE_FETCH_RESPONSE;
    send->fetch_response.status = status;
    send->fetch_response.messages = messages;
    send->fetch_response.statement = static_cast<int16_t>(statement->id);
    if (partial)
        return SRVR_send_partial(port, send);
    return port->operations.send && port->operations.send(port, send);
}

// The first fetch after an execute starts from an empty ring.
void start_cursor(RemoteStatement* statement) {
    statement->flags &= static_cast<uint16_t>(~(RemoteStatement::kEndOfCursor | RemoteStatement::kSavedError));
    std::memset(statement->saved_status, 0, sizeof statement->saved_status);
    statement->rows_pending = 0;
    RemoteMessage* message = statement->ring;
    do {
        message->address = nullptr;
        message = message->next;
    } while (message != statement->ring);
    statement->buffer = statement->ring;
}

// Keeps an error met while reading ahead for the fetch that reaches it (the
// first one only).
void save_error(RemotePort* port, RemoteStatement* statement, const QEL_STATUS* status) {
    if (statement->flags & RemoteStatement::kSavedError)
        return;
    int i = 0;
    for (; i < kRemoteStatusLength - 1 && status[i] != STATUS_ARG_END; i += 2) {
        statement->saved_status[i] = status[i];
        statement->saved_status[i + 1] = status[i + 1];
    }
    statement->saved_status[std::min(i, kRemoteStatusLength - 1)] = STATUS_ARG_END;
    REMOTE_save_status_strings(port, statement->saved_status);
    statement->flags |= RemoteStatement::kSavedError;
}

// Reads up to `budget` rows into the ring after the rows waiting, growing
// the ring where it is full.
void read_ahead(RemotePort* port, RemoteStatement* statement, const FetchRequest& request, uint32_t budget) {
    RemoteMessage* const start = statement->buffer;
    RemoteMessage* last = nullptr;  // the last message holding a row
    RemoteMessage* target = start;
    while (target->address != nullptr) {
        last = target;
        target = target->next;
        if (target == start) {
            target = nullptr;  // every message holds a row
            break;
        }
    }
    for (; budget > 0; --budget) {
        if (target == nullptr) {
            target = new RemoteMessage(statement->format_length);
            target->next = start;
            last->next = target;
        }
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const QEL_LONG code = fetch_into(statement, request, target, status);
        if (code != kFetchRow) {
            if (code == kFetchEnd)
                statement->flags |= RemoteStatement::kEndOfCursor;
            else if (code != kFetchSegment)
                save_error(port, statement, status);
            return;
        }
        ++statement->rows_pending;
        last = target;
        target = last->next == start ? nullptr : last->next;
    }
}

// A statement that reads blob segments: one row, answered with the call's
// status, then a response that flushes both.
PacketOutcome serve_blob_statement(RemotePort* port, const FetchRequest& request, RemoteStatement* statement,
                                   WirePacket* send) {
    statement->buffer = statement->ring;
    RemoteMessage* message = statement->buffer;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const QEL_LONG code = fetch_into(statement, request, message, status);
    const int16_t messages = status[1] == qel_segstr_eof ? 0 : 1;
    send_fetch_response(port, send, statement, code, messages, true);
    message->address = nullptr;
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

}  // namespace

uint32_t SRVR_fetch_row_limit(const RemotePort* port, const RemoteStatement* statement) {
    const MessageFormat* format = statement->current_format;
    const uint32_t batch =
        format != nullptr
            ? REMOTE_compute_batch_size(port, 0, static_cast<uint32_t>(protocol_overhead(WIRE_FETCH_RESPONSE)), format)
            : kMinimumBatch;
    return std::min<uint32_t>(kBatchesPerFetch * batch, INT16_MAX);
}

PacketOutcome SRVR_serve_fetch_rows(RemotePort* port, WirePacket* received, WirePacket* send) {
    const FetchRequest& request = received->fetch;
    RemoteStatement* statement = SRVR_statement_or_answer(port, send, request.statement);
    if (statement == nullptr)
        return PacketOutcome::keep;
    if (statement->current_format == nullptr || statement->ring == nullptr || statement->buffer == nullptr) {
        // No row layout was ever described for this statement.
        return SRVR_answer_code(port, send, qel_dsql_sqlda_err);
    }
    if (statement->flags & RemoteStatement::kBlobs)
        return serve_blob_statement(port, request, statement, send);

    const bool no_batch = (statement->flags & RemoteStatement::kNoBatch) != 0;
    uint32_t rows = 1;
    if (!(port->flags & PORT_no_batching) && !no_batch)
        rows = std::clamp<uint32_t>(request.messages > 0 ? static_cast<uint32_t>(request.messages) : 1, 1,
                                    SRVR_fetch_row_limit(port, statement));
    uint32_t budget = no_batch ? 0 : rows;
    if (!(statement->flags & RemoteStatement::kFetched))
        start_cursor(statement);

    QEL_LONG end_status = kFetchRow;
    bool sent_all = true;
    for (uint32_t count = 0; count < rows;) {
        if ((statement->flags & RemoteStatement::kEndOfCursor) && statement->rows_pending == 0) {
            statement->flags &= static_cast<uint16_t>(~RemoteStatement::kEndOfCursor);
            budget = 0;
            end_status = kFetchEnd;
            break;
        }
        if ((statement->flags & RemoteStatement::kSavedError) && statement->rows_pending == 0) {
            statement->flags &= static_cast<uint16_t>(~RemoteStatement::kSavedError);
            SRVR_send_response(port, send, 0, statement->saved_status);
            statement->saved_status[1] = 0;
            return PacketOutcome::keep;
        }
        RemoteMessage* message = statement->buffer;
        if (message->address != nullptr) {
            if (statement->rows_pending > 0)
                --statement->rows_pending;
        } else {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            const QEL_LONG code = fetch_into(statement, request, message, status);
            if (code == kFetchEnd || code == kFetchSegment) {
                end_status = code;
                budget = 0;
                break;
            }
            if (code != kFetchRow) {
                SRVR_send_response(port, send, 0, status);
                return PacketOutcome::keep;
            }
        }
        ++count;
        if (port->protocol_version <= kLastVersionRowInFinal && count == rows)
            break;  // the final response carries it
        if (!send_fetch_response(port, send, statement, kFetchRow, 1, true)) {
            sent_all = false;
            break;
        }
        message->address = nullptr;
    }
    // Up to version 7 a final response of status 0 carries the row at the
    // buffer position.
    RemoteMessage* carried = end_status == kFetchRow && port->protocol_version <= kLastVersionRowInFinal
                                 ? statement->buffer
                                 : nullptr;
    if (!sent_all || !send_fetch_response(port, send, statement, end_status, 0, false))
        return PacketOutcome::keep;  // the transport ended the port
    if (carried != nullptr)
        carried->address = nullptr;
    if (budget > 0 && !(statement->flags & (RemoteStatement::kEndOfCursor | RemoteStatement::kSavedError)))
        read_ahead(port, statement, request, budget);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
