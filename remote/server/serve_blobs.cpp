// serve_blobs.cpp: blobs over the wire, through the dispatcher's blob calls.
#include "remote/server/serve_blobs.h"

#include <array>
#include <vector>

#include "remote/server/handler_support.h"
#include "remote/server/server_objects.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// Buffers up to this length live on the stack for one read.
constexpr uint32_t kLocalSegmentBuffer = 16384;

// A segment's 2-byte length in front of it in a run.
constexpr uint32_t kRunLengthBytes = 2;

// Picks out the two operations that carry a blob parameter block. For the others the open handler
// passes length 0 and a null block, and does not read the packet's block fields.
bool with_parameter_block(int32_t operation) {
    return operation == WIRE_CREATE_BLOB2 || operation == WIRE_OPEN_BLOB2;
}

// Separate from the block test above because the two choices cross: WIRE_CREATE_BLOB2 satisfies
// both, WIRE_CREATE_BLOB this one alone. Whatever is not a create here is served as an open.
bool creates(int32_t operation) { return operation == WIRE_CREATE_BLOB || operation == WIRE_CREATE_BLOB2; }

// The read buffer of one WIRE_GET_SEGMENT: the stack for short ones, else
// the heap for this one call.
class SegmentBuffer {
public:
    explicit SegmentBuffer(uint32_t length) : length_(length) {
        // The heap is sized only past the limit: 16384 bytes still use the array, 16385 go to the
        // vector.
        if (length > kLocalSegmentBuffer)
            heap_.resize(length);
    }
    // An empty vector means the stack array is in use, which holds because the constructor resizes
    // the vector only to lengths above the limit. The pointer is good only while this object
    // lives, so the response has to be sent before the buffer leaves scope.
    uint8_t* data() { return heap_.empty() ? local_.data() : heap_.data(); }
    uint32_t length() const { return length_; }

private:
    // The size the client offered, which can be smaller than the array behind it. Reads must be
    // bounded by this and not by the storage.
    uint32_t length_;
    std::array<uint8_t, kLocalSegmentBuffer> local_;
    std::vector<uint8_t> heap_;
};

// Reads segments into a run that fills `buffer` -> the run's end state; the
// run's length in *used.  A segment cut short or the end of the blob ends
// the run with success; any other error ends it with that status.
int16_t read_run(qel_blob_handle* handle, SegmentBuffer& buffer, uint32_t* used, LocalStatus& status) {
    uint8_t* bytes = buffer.data();
    *used = 0;
    // Needs room for a length prefix and at least one byte of data. A buffer of 2 bytes or fewer
    // therefore gives an empty run with kSegmentRunFull and never reads the blob.
    while (buffer.length() - *used > kRunLengthBytes) {
        // Example with a 10-byte buffer and segments of 3 and 10 bytes: the first read has room
        // for 8, gets 3 and brings *used to 5. The second has room for 3, gets 3 with qel_segment,
        // and the run ends at 10 bytes as partial.
        const uint32_t room = buffer.length() - *used - kRunLengthBytes;
        uint16_t got = 0;
        // The data is read straight to its final place, two bytes past the current end, because
        // its length is known only after the call. The prefix is filled in afterwards.
        const QEL_STATUS code = qel_get_segment(status.get(), handle, &got, static_cast<uint16_t>(room),
                                                reinterpret_cast<char*>(bytes + *used + kRunLengthBytes));
        // A cut segment still delivered bytes, so it is recorded like a whole one. On other codes
        // *used stays put and the run keeps just what was complete before. An empty segment is
        // recorded too, as a bare prefix of 0.
        if (code == 0 || code == qel_segment) {
            // Low byte first, so a length of 300 is stored as 0x2C, 0x01.
            bytes[*used] = static_cast<uint8_t>(got);
            bytes[*used + 1] = static_cast<uint8_t>(got >> 8);
            *used += kRunLengthBytes + got;
        }
        // The status is cleared because the returned state already tells the client that the
        // segment goes on. Its remainder comes with the next read of the blob.
        if (code == qel_segment) {
            status.set(0);
            return kSegmentRunPartial;
        }
        if (code == qel_segstr_eof) {
            status.set(0);
            return kSegmentRunEnd;
        }
        // The state alone does not show this failure, since it equals that of a filled buffer; the
        // status left set here does. Segments read before the error are still sent.
        if (code != 0)
            return kSegmentRunFull;
    }
    return kSegmentRunFull;
}

}  // namespace

PacketOutcome SRVR_serve_open_blob(RemotePort* port, WirePacket* received, WirePacket* send) {
    // Both owners are checked before the dispatcher is called, so a refused packet leaves no blob
    // behind.
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    const BlobRequest& request = received->blob;
    RemoteTransaction* transaction = SRVR_find<RemoteTransaction>(port, request.transaction);
    if (transaction == nullptr)
        return SRVR_answer_code(port, send, qel_bad_trans_handle);

    const bool block = with_parameter_block(received->operation);
    const uint16_t bpb_length = block ? request.bpb.length : 0;
    const unsigned char* bpb = block ? request.bpb.address : nullptr;
    LocalStatus status;
    qel_db_handle database_handle = database->handle;
    qel_tr_handle transaction_handle = transaction->handle;
    qel_blob_handle handle = 0;
    // A local copy, since a create writes the new blob's id through this pointer; an open reads
    // the id the client sent.
    QEL_QUAD blob_id = request.id;
    const QEL_STATUS code = creates(received->operation)
                                ? qel_create_blob2(status.get(), &database_handle, &transaction_handle, &handle,
                                                   &blob_id, bpb_length, bpb)
                                : qel_open_blob2(status.get(), &database_handle, &transaction_handle, &handle,
                                                 &blob_id, bpb_length, bpb);
    int16_t object = 0;
    if (code == 0) {
        auto* blob = new RemoteBlob();
        blob->database = database;
        blob->transaction = transaction;
        blob->handle = handle;
        // The dispatcher's handle exists by now, so running out of ids must undo it. The cancel
        // gets no status vector, and the client sees qel_too_many_handles instead of the cancel's
        // result.
        const uint16_t id = REMOTE_get_object_id(port, blob);
        if (id == 0) {
            qel_cancel_blob(nullptr, &handle);
            delete blob;
            status.set(qel_too_many_handles);
        } else {
            blob->id = id;
            // Linked at the head of the transaction's list, and only after an id was obtained, so
            // the list never holds a blob that is deleted above.
            blob->next = transaction->blobs;
            transaction->blobs = blob;
            object = static_cast<int16_t>(id);
        }
    }
    // A zero object also covers a create whose blob was cancelled for want of an id, so the id of
    // a discarded blob is not sent. Opens answer a zero blob id as well.
    send->response.blob_id = creates(received->operation) && object != 0 ? blob_id : QEL_QUAD{};
    SRVR_send_data_response(port, send, object, nullptr, 0, status.get());
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_get_segment(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteBlob* blob = SRVR_find<RemoteBlob>(port, received->segment.blob);
    if (blob == nullptr)
        return SRVR_answer_code(port, send, qel_bad_segstr_handle);
    // Taken as an unsigned 16-bit number, so the buffer is at most 65535 bytes and the later casts
    // of lengths to uint16_t lose nothing.
    SegmentBuffer buffer(static_cast<uint16_t>(received->segment.length));
    LocalStatus status;
    qel_blob_handle handle = blob->handle;
    // Here the response's object is the blob's id, while in the batched answer it is the run's end
    // state. A client must know which mode the port is in to read it.
    if (port->flags & PORT_no_batching) {
        uint16_t got = 0;
        qel_get_segment(status.get(), &handle, &got, static_cast<uint16_t>(buffer.length()),
                        reinterpret_cast<char*>(buffer.data()));
        send->response.blob_id = {};
        SRVR_send_data_response(port, send, static_cast<int16_t>(blob->id), buffer.data(), got, status.get());
        return PacketOutcome::keep;
    }
    uint32_t used = 0;
    const int16_t state = read_run(&handle, buffer, &used, status);
    send->response.blob_id = {};
    SRVR_send_data_response(port, send, state, buffer.data(), static_cast<uint16_t>(used), status.get());
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_put_segment(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteBlob* blob = SRVR_find<RemoteBlob>(port, received->segment.blob);
    if (blob == nullptr)
        return SRVR_answer_code(port, send, qel_bad_segstr_handle);
    const CountedString& segment = received->segment.segment;
    LocalStatus status;
    qel_blob_handle handle = blob->handle;
    if (received->operation == WIRE_PUT_SEGMENT) {
        qel_put_segment(status.get(), &handle, segment.length, reinterpret_cast<const char*>(segment.address));
        return SRVR_reply(port, send, 0, status.get());
    }
    // The codec lets a run in only when every length lies inside it; a run
    // made any other way is refused as a whole rather than written in part.
    if (!WIRE_segment_run_fits(segment))
        return SRVR_answer_code(port, send, qel_segment);
    // Example: the bytes 2, 0, 'A', 'B', 1, 0, 'C' write "AB", move on to offset 4, write "C" and
    // end at 7. The fit check before the loop is what keeps each length inside the packet.
    for (uint32_t at = 0; at + kRunLengthBytes <= segment.length;) {
        const uint32_t length = segment.address[at] | uint32_t{segment.address[at + 1]} << 8;
        at += kRunLengthBytes;
        // Leaving at the first failure keeps its status for the reply. Segments written earlier in
        // the run stay written, and the reply does not say how many there were.
        if (qel_put_segment(status.get(), &handle, static_cast<uint16_t>(length),
                            reinterpret_cast<const char*>(segment.address + at)) != 0)
            break;
        at += length;
    }
    return SRVR_reply(port, send, 0, status.get());
}

PacketOutcome SRVR_serve_end_blob(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteBlob* blob = SRVR_find<RemoteBlob>(port, received->object.object);
    if (blob == nullptr)
        return SRVR_answer_code(port, send, qel_bad_segstr_handle);
    LocalStatus status;
    qel_blob_handle handle = blob->handle;
    const QEL_STATUS code = received->operation == WIRE_CLOSE_BLOB ? qel_close_blob(status.get(), &handle)
                                                                   : qel_cancel_blob(status.get(), &handle);
    // After a failed close or cancel the blob keeps its id, so the client can still name it in
    // another packet.
    if (code == 0)
        SRVR_release_blob(port, blob);
    return SRVR_reply(port, send, 0, status.get());
}

PacketOutcome SRVR_serve_seek_blob(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteBlob* blob = SRVR_find<RemoteBlob>(port, received->seek.blob);
    if (blob == nullptr)
        return SRVR_answer_code(port, send, qel_bad_segstr_handle);
    LocalStatus status;
    qel_blob_handle handle = blob->handle;
    // Starts at 0, so a seek that fails without setting it answers 0 together with the error
    // status.
    QEL_LONG position = 0;
    qel_seek_blob(status.get(), &handle, received->seek.mode, received->seek.offset, &position);
    send->response.blob_id = {};
    send->response.blob_id.quad_low = static_cast<QEL_ULONG>(position);
    SRVR_send_data_response(port, send, 0, nullptr, 0, status.get());
    return PacketOutcome::keep;
}

}  // namespace Kolvane
