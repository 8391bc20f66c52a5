// client_blobs.cpp: blobs through the remote client: create, open, reads
// and writes of segments batched through a buffer per blob, seek,
// information, close and cancel.
#include <algorithm>
#include <cstring>
#include <vector>

#include "remote/client/client_engine_forms.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

constexpr uint16_t kBlobBuffer = 16384;
constexpr uint16_t kLengthBytes = 2;  // each buffered segment: 2-byte little-endian length, then its bytes

// Flags of a client blob.
constexpr uint16_t kEndSeen = 0x01;       // later reads answer segstr_eof at once
constexpr uint16_t kLastPartial = 0x02;   // the buffer's last segment goes on in the next answer
constexpr uint16_t kServerDone = 0x04;    // the server has nothing after the buffer
constexpr uint16_t kCreated = 0x08;       // written through the buffer

// What the server says of the run it sent (the answer's object).
constexpr int16_t kRunPartial = 1;
constexpr int16_t kRunEnd = 2;

// A blob with its segment buffer.  read_pointer is the current position in
// the buffer: the next byte to hand over when reading, the next free byte
// when writing; data_length the bytes left to read, fragment_length the
// rest of a segment the caller's last read had no room for.
struct ClientBlob : RemoteBlob {
    std::vector<uint8_t> storage;
    void resize(uint32_t capacity) {
        storage.assign(capacity, 0);
        buffer = storage.data();
        buffer_length = static_cast<uint16_t>(capacity);
        read_pointer = buffer;
        data_length = 0;
        fragment_length = 0;
    }
    uint32_t buffered() const { return static_cast<uint32_t>(read_pointer - buffer); }
};

bool unbatched(const ClientConnection* connection) { return (connection->port->flags & PORT_no_batching) != 0; }

// Create and open: the transaction must be the database's; the answer's
// object id becomes a blob with a fresh buffer.
QEL_STATUS make_blob(QEL_STATUS* status, uint32_t database_handle, uint32_t transaction_handle, uint32_t* handle,
                     const BlobId* open_id, BlobId* created_id, uint16_t bpb_length, const uint8_t* bpb) {
    const bool create = open_id == nullptr;
    ClientCall call(status);
    if (handle == nullptr || *handle != 0)
        return call.fail(qel_bad_segstr_handle);
    RemoteDatabase* database = call.find<RemoteDatabase>(database_handle);
    if (database == nullptr)
        return call.fail(qel_bad_db_handle);
    auto* transaction =
        static_cast<RemoteTransaction*>(REM_find_handle(transaction_handle, RemoteBlockType::transaction, nullptr));
    if (transaction == nullptr || transaction->database != database)
        return call.fail(qel_bad_trans_handle);
    ClientConnection* connection = call.connection();
    WirePacket& packet = connection->packet;
    const bool with_bpb = call.supports(4);
    packet.operation = create ? (with_bpb ? WIRE_CREATE_BLOB2 : WIRE_CREATE_BLOB)
                              : (with_bpb ? WIRE_OPEN_BLOB2 : WIRE_OPEN_BLOB);
    packet.blob.transaction = static_cast<int16_t>(transaction->id);
    packet.blob.id = create ? QEL_QUAD{} : REM_quad_of(open_id);
    CSTR_point(&packet.blob.bpb, with_bpb ? bpb : nullptr, with_bpb && bpb != nullptr ? bpb_length : 0);
    const QEL_STATUS code = REM_send_and_receive(connection, call.status());
    CSTR_release(&packet.blob.bpb);
    if (code != 0)
        return code;
    const auto object = static_cast<uint16_t>(packet.response.object);
    if (create)
        REM_set_blob_id(created_id, packet.response.blob_id);
    auto* blob = new ClientBlob();
    blob->resize(kBlobBuffer);
    blob->database = database;
    blob->transaction = transaction;
    blob->id = object;
    blob->flags = create ? kCreated : 0;
    const uint32_t value = REM_new_handle(call.connection_ref(), blob);
    if (value == 0 || REMOTE_set_object(connection->port, blob, object) != object) {
        REM_free_handle(value);
        delete blob;
        return call.fail(qel_too_many_handles);
    }
    blob->handle = value;
    blob->next = transaction->blobs;
    transaction->blobs = blob;
    *handle = value;
    REM_keep_success(call.status());
    return 0;
}

// Operation WIRE_BATCH_SEGMENTS with what the buffer holds (the position
// goes back to the start), or WIRE_PUT_SEGMENT with one segment.
QEL_STATUS flush_segments(ClientConnection* connection, QEL_STATUS* status, ClientBlob* blob, uint16_t length,
                          const uint8_t* data) {
    WirePacket& packet = connection->packet;
    packet.segment.blob = static_cast<int16_t>(blob->id);
    if (data == nullptr) {
        packet.operation = WIRE_BATCH_SEGMENTS;
        packet.segment.length = static_cast<int16_t>(blob->buffered());
        CSTR_point(&packet.segment.segment, blob->buffer, static_cast<uint16_t>(blob->buffered()));
        blob->read_pointer = blob->buffer;
    } else {
        packet.operation = WIRE_PUT_SEGMENT;
        packet.segment.length = static_cast<int16_t>(length);
        CSTR_point(&packet.segment.segment, data, length);
    }
    const QEL_STATUS code = REM_send_and_receive(connection, status);
    CSTR_release(&packet.segment.segment);
    return code;
}

// One WIRE_GET_SEGMENT asking for `wanted` bytes -> whether an answer came
// that is a response; its data stays in the packet.
bool ask_segments(ClientConnection* connection, QEL_STATUS* status, const ClientBlob* blob, uint16_t wanted) {
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_GET_SEGMENT;
    packet.segment.blob = static_cast<int16_t>(blob->id);
    packet.segment.length = static_cast<int16_t>(wanted);
    CSTR_point(&packet.segment.segment, nullptr, 0);
    if (!REM_send_packet(connection, status) || !REM_drain_queue(connection, status) ||
        !REM_receive_packet(connection, status))
        return false;
    REM_check_response(connection, status);
    return packet.operation == WIRE_RESPONSE || packet.operation == WIRE_RESPONSE_PIGGYBACK;
}

// A read of one segment per exchange, straight into the caller's buffer.
QEL_STATUS read_unbuffered(ClientCall* call, ClientBlob* blob, uint16_t* length, uint16_t buffer_length,
                           uint8_t* buffer) {
    ClientConnection* connection = call->connection();
    if (!ask_segments(connection, call->status(), blob, buffer_length))
        return call->status()[1] ? call->status()[1] : QEL_STATUS{qel_network_error};
    const CountedString& data = connection->packet.response.data;
    const QEL_STATUS code = call->status()[1];
    if (code == 0 || code == qel_segment || code == qel_segstr_eof) {
        const uint16_t got = std::min<uint16_t>(data.length, buffer_length);
        if (got != 0 && buffer != nullptr)
            std::memcpy(buffer, data.address, got);
        *length = got;
        blob->offset += got;
    }
    return code;
}

// Refills the buffer from the server, first growing it to the caller's
// length when that is larger -> 0 or the exchange's code.
QEL_STATUS refill(ClientCall* call, ClientBlob* blob, uint16_t caller_length) {
    if (caller_length > blob->buffer_length - kLengthBytes && blob->buffer_length <= 65533) {
        const uint32_t grown = uint32_t{caller_length} + kLengthBytes;
        blob->resize(grown > 65535 ? caller_length : grown);
    }
    ClientConnection* connection = call->connection();
    if (!ask_segments(connection, call->status(), blob, blob->buffer_length) || call->status()[1] != 0)
        return call->status()[1] ? call->status()[1] : QEL_STATUS{qel_network_error};
    const WirePacket& packet = connection->packet;
    const CountedString& data = packet.response.data;
    const uint16_t got = std::min<uint16_t>(data.length, blob->buffer_length);
    if (got != 0)
        std::memcpy(blob->buffer, data.address, got);
    blob->read_pointer = blob->buffer;
    blob->data_length = got;
    blob->fragment_length = 0;
    blob->flags &= static_cast<uint16_t>(~kLastPartial);
    if (packet.response.object == kRunPartial)
        blob->flags |= kLastPartial;
    else if (packet.response.object == kRunEnd || got == 0)
        blob->flags |= kServerDone;  // an empty run that is not the end would never end
    return 0;
}

// A read answered from the buffer, refilled as needed.
QEL_STATUS read_buffered(ClientCall* call, ClientBlob* blob, uint16_t* length, uint16_t buffer_length,
                         uint8_t* buffer) {
    if (blob->flags & kEndSeen)
        return call->fail(qel_segstr_eof);
    uint16_t space = buffer != nullptr ? buffer_length : 0;
    uint8_t* out = buffer;
    QEL_STATUS code = 0;
    for (;;) {
        if (blob->data_length > 0) {
            code = 0;
            uint16_t piece = blob->fragment_length;
            if (piece == 0) {
                if (blob->data_length < kLengthBytes) {
                    blob->data_length = 0;  // a length cut in two: nothing whole follows
                    continue;
                }
                piece = static_cast<uint16_t>(blob->read_pointer[0] | blob->read_pointer[1] << 8);
                blob->read_pointer += kLengthBytes;
                blob->data_length -= kLengthBytes;
            }
            piece = std::min(piece, blob->data_length);
            blob->fragment_length = 0;
            if (piece > space) {
                blob->fragment_length = static_cast<uint16_t>(piece - space);
                piece = space;
                code = qel_segment;
            }
            if (piece == blob->data_length && blob->fragment_length == 0 && (blob->flags & kLastPartial))
                code = qel_segment;
            if (piece != 0)
                std::memcpy(out, blob->read_pointer, piece);
            blob->read_pointer += piece;
            blob->data_length -= piece;
            out += piece;
            space -= piece;
            *length += piece;
            blob->offset += piece;
            if (space == 0 || blob->data_length > 0 || !(blob->flags & kLastPartial))
                break;
            continue;  // the segment goes on in the next answer
        }
        if (blob->flags & kServerDone) {
            blob->flags |= kEndSeen;
            code = qel_segstr_eof;
            break;
        }
        if (const QEL_STATUS failed = refill(call, blob, buffer_length))
            return failed;  // what was copied stays counted
    }
    if (code != 0)
        return call->fail(code);
    call->fail(0);
    return 0;
}

ClientBlob* find_blob(ClientCall* call, uint32_t handle) {
    return static_cast<ClientBlob*>(call->find<RemoteBlob>(handle));
}

}  // namespace

QEL_STATUS REM_create_blob2(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint32_t* blob, BlobId* id,
                            uint16_t bpb_length, const uint8_t* bpb) {
    return make_blob(status, database, transaction, blob, nullptr, id, bpb_length, bpb);
}

QEL_STATUS REM_open_blob2(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint32_t* blob,
                          const BlobId* id, uint16_t bpb_length, const uint8_t* bpb) {
    if (id == nullptr) {
        ClientCall call(status);
        return call.fail(qel_bad_segstr_id);
    }
    return make_blob(status, database, transaction, blob, id, nullptr, bpb_length, bpb);
}

QEL_STATUS REM_get_segment(QEL_STATUS* status, uint32_t handle, uint16_t* length, uint16_t buffer_length,
                           uint8_t* buffer) {
    ClientCall call(status);
    ClientBlob* blob = find_blob(&call, handle);
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    uint16_t got = 0;
    uint16_t* actual = length != nullptr ? length : &got;
    *actual = 0;
    ClientConnection* connection = call.connection();
    // The packet's data is the answer's own; it goes with the next exchange.
    if (unbatched(connection) || (blob->flags & kCreated))
        return read_unbuffered(&call, blob, actual, buffer != nullptr ? buffer_length : 0, buffer);
    return read_buffered(&call, blob, actual, buffer_length, buffer);
}

QEL_STATUS REM_put_segment(QEL_STATUS* status, uint32_t handle, uint16_t length, const uint8_t* bytes) {
    ClientCall call(status);
    ClientBlob* blob = find_blob(&call, handle);
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    if (bytes == nullptr)
        length = 0;
    ClientConnection* connection = call.connection();
    static const uint8_t kEmpty[1] = {};
    const uint8_t* segment = bytes != nullptr ? bytes : kEmpty;
    QEL_STATUS code = 0;
    if (unbatched(connection) || !(blob->flags & kCreated)) {
        code = flush_segments(connection, call.status(), blob, length, segment);
    } else {
        const uint32_t needed = uint32_t{length} + kLengthBytes;
        if (blob->buffer_length - blob->buffered() < needed) {
            if (blob->buffered() != 0 && (code = flush_segments(connection, call.status(), blob, 0, nullptr)) != 0)
                return code;
            if (needed > blob->buffer_length)
                code = flush_segments(connection, call.status(), blob, length, segment);
            blob->read_pointer = blob->buffer;
        }
        if (needed <= blob->buffer_length) {
            blob->read_pointer[0] = static_cast<uint8_t>(length);
            blob->read_pointer[1] = static_cast<uint8_t>(length >> 8);
            if (length != 0)
                std::memcpy(blob->read_pointer + kLengthBytes, segment, length);
            blob->read_pointer += needed;
        }
    }
    if (code != 0)
        return code;
    blob->offset += length;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_close_blob(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    ClientBlob* blob = handle != nullptr ? find_blob(&call, *handle) : nullptr;
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    ClientConnection* connection = call.connection();
    if ((blob->flags & kCreated) && !unbatched(connection) && blob->buffered() != 0) {
        if (const QEL_STATUS code = flush_segments(connection, call.status(), blob, 0, nullptr))
            return code;
    }
    if (const QEL_STATUS code = REM_send_object_op(connection, WIRE_CLOSE_BLOB, blob->id, call.status()))
        return code;
    REM_release_blob(connection, blob);
    *handle = 0;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_cancel_blob(QEL_STATUS* status, uint32_t* handle) {
    ClientCall call(status);
    if (handle == nullptr || *handle == 0)
        return 0;
    ClientBlob* blob = find_blob(&call, *handle);
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    ClientConnection* connection = call.connection();
    if (const QEL_STATUS code = REM_send_object_op(connection, WIRE_CANCEL_BLOB, blob->id, call.status()))
        return code;
    REM_release_blob(connection, blob);
    *handle = 0;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_seek_blob(QEL_STATUS* status, uint32_t handle, int16_t mode, int32_t offset, int32_t* result) {
    ClientCall call(status);
    ClientBlob* blob = find_blob(&call, handle);
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    if (!call.supports(6))
        return call.unsupported();
    ClientConnection* connection = call.connection();
    WirePacket& packet = connection->packet;
    packet.operation = WIRE_SEEK_BLOB;
    packet.seek.blob = static_cast<int16_t>(blob->id);
    // The server reads ahead of the caller by what the buffer holds: a
    // move from the current position is sent from the caller's position.
    packet.seek.mode = mode == 1 ? int16_t{0} : mode;
    packet.seek.offset = mode == 1 ? blob->offset + offset : offset;
    if (const QEL_STATUS code = REM_send_and_receive(connection, call.status()))
        return code;
    const auto position = static_cast<int32_t>(packet.response.blob_id.quad_low);
    blob->offset = position;
    if (result != nullptr)
        *result = position;
    blob->flags &= static_cast<uint16_t>(~(kEndSeen | kLastPartial | kServerDone));
    blob->read_pointer = blob->buffer;
    blob->data_length = 0;
    blob->fragment_length = 0;
    REM_keep_success(call.status());
    return 0;
}

QEL_STATUS REM_blob_info(QEL_STATUS* status, uint32_t handle, uint16_t items_length, const uint8_t* items,
                         uint16_t buffer_length, uint8_t* buffer) {
    ClientCall call(status);
    ClientBlob* blob = find_blob(&call, handle);
    if (blob == nullptr)
        return call.fail(qel_bad_segstr_handle);
    const QEL_STATUS code = REM_info_exchange(call.connection(), call.status(), WIRE_INFO_BLOB, blob->id, 0,
                                              items_length, items, buffer_length, buffer);
    if (code == 0)
        REM_keep_success(call.status());
    return code;
}

}  // namespace Kolvane
