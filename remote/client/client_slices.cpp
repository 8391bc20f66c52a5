// client_slices.cpp: array slices through the remote client (get, put).
#include <cstring>
#include <vector>

#include "remote/client/client_engine_forms.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {

namespace {

// The database, its transaction and the description a server of this
// version reads (older servers take the normalised form).
struct SliceCall {
    RemoteDatabase* database = nullptr;
    RemoteTransaction* transaction = nullptr;
    // Stays empty unless normalisation fills it, and point_description reads emptiness as a sign
    // that the caller's own length applies. It lives in the SliceCall so that it lasts as long as
    // the strings pointed at it.
    std::vector<uint8_t> normalised;
    const uint8_t* sdl = nullptr;
};

// Checks run in a fixed order: database handle, transaction handle, then protocol version. The
// first that fails records its code in the call and returns false, so the callers return
// status()[1] before anything has been put into the packet.
bool begin_slice(ClientCall* call, SliceCall* slice, uint32_t database_handle, uint32_t transaction_handle,
                 uint16_t sdl_length, const uint8_t* sdl) {
    slice->database = call->find<RemoteDatabase>(database_handle);
    if (slice->database == nullptr) {
        call->fail(qel_bad_db_handle);
        return false;
    }
    slice->transaction =
        static_cast<RemoteTransaction*>(REM_find_handle(transaction_handle, RemoteBlockType::transaction, nullptr));
    // A valid transaction handle is not enough. The transaction must have been started on this
    // very database, because its id goes out on this database's connection.
    if (slice->transaction == nullptr || slice->transaction->database != slice->database) {
        call->fail(qel_bad_trans_handle);
        return false;
    }
    if (!call->supports(4)) {
        call->unsupported();
        return false;
    }
    slice->sdl = sdl;
    // Slices need protocol 4, but the caller's description goes out unchanged from protocol 6 on.
    // Versions 4 and 5 therefore get the normalised form, and a null description stays null.
    if (sdl != nullptr && !call->supports(6))
        slice->sdl = REM_normalize_sdl(sdl, sdl_length, &slice->normalised);
    return true;
}

// Points sdl at the description the server reads and parameter_string at
// the caller's parameters.
void point_description(const SliceCall& slice, uint16_t sdl_length, uint16_t parameter_length,
                       const uint8_t* parameters, CountedString* sdl, CountedString* parameter_string) {
    // The length has to match the form that is sent. With sdl_length 40 and a normalised form of
    // 36 bytes it is 36; with an empty vector it is 40.
    const auto normalised_length =
        static_cast<uint16_t>(slice.normalised.empty() ? sdl_length : slice.normalised.size());
    CSTR_point(sdl, slice.sdl, slice.sdl != nullptr ? normalised_length : 0);
    CSTR_point(parameter_string, parameters, parameters != nullptr ? parameter_length : 0);
}

// The connection's packet holding the request of a get or put -> the packet.
WirePacket& fill_request(ClientConnection* connection, int32_t operation, const SliceCall& slice, const BlobId* id,
                         uint16_t sdl_length, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length) {
    // The packet is shared by all calls on the connection, and the strings set below point at
    // memory of the caller or of the SliceCall. Each fill must therefore be paired with
    // clear_request after the send.
    WirePacket& packet = connection->packet;
    packet.operation = operation;
    packet.slice.transaction = static_cast<int16_t>(slice.transaction->id);
    packet.slice.id = REM_quad_of(id);
    packet.slice.length = static_cast<int32_t>(slice_length);
    point_description(slice, sdl_length, parameter_length, parameters, &packet.slice.sdl, &packet.slice.parameters);
    return packet;
}

// Drops what fill_request and REM_put_slice lent to the packet, so that no later use of it reaches
// memory of a finished call.
void clear_request(WirePacket& packet) {
    CSTR_release(&packet.slice.sdl);
    CSTR_release(&packet.slice.parameters);
    packet.slice.slice = SliceData{};
}

}  // namespace

// Works in two halves that share one packet: the request is sent and cleared, then the same packet
// is prepared with the caller's buffer as the target before the answer is received.
QEL_STATUS REM_get_slice(QEL_STATUS* status, uint32_t database_handle, uint32_t transaction_handle, const BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, uint8_t* slice_buffer, uint32_t* returned) {
    ClientCall call(status);
    SliceCall slice;
    if (!begin_slice(&call, &slice, database_handle, transaction_handle, sdl_length, sdl))
        return call.status()[1];
    ClientConnection* connection = call.connection();
    WirePacket& packet =
        fill_request(connection, WIRE_GET_SLICE, slice, id, sdl_length, parameter_length, parameters, slice_length);
    const bool sent = REM_send_packet(connection, call.status());
    // Cleared before the result of the send is looked at, so the failing path leaves no borrowed
    // pointers either.
    clear_request(packet);
    // Answers still due for earlier requests arrive first on the connection and must be read
    // before this one.
    if (!sent || !REM_drain_queue(connection, call.status()))
        return call.status()[1];
    // The answer's elements are laid out by this call's description and
    // decoded straight into the caller's buffer, never past its length.
    CountedString sdl_view;
    CountedString parameter_view;
    point_description(slice, sdl_length, parameter_length, parameters, &sdl_view, &parameter_view);
    // What the packet holds from earlier use is freed before the response fields are set; freeing
    // afterwards would undo them.
    WIRE_free_packet(&packet);
    packet.slice_response.sdl = &sdl_view;
    packet.slice_response.parameters = &parameter_view;
    // Starts with 0 bytes filled and slice_length as the room available. A null buffer gets room
    // 0, whatever length the caller named.
    packet.slice_response.slice = SliceData{slice_buffer, 0, slice_buffer != nullptr ? slice_length : 0, false};
    const bool received = REM_receive_packet(connection, call.status(), false);
    // The two views are locals of this function, so the packet must let go of them on every path,
    // including a failed receive.
    packet.slice_response.sdl = nullptr;
    packet.slice_response.parameters = nullptr;
    if (!received) {
        packet.slice_response.slice = SliceData{};
        return call.status()[1];
    }
    if (packet.operation == WIRE_SLICE) {
        if (returned != nullptr)
            *returned = static_cast<uint32_t>(packet.slice_response.length);
        // A slice the packet does not own is the caller's buffer and is forgotten here. One it
        // does own is left in place, so that its memory is not lost.
        if (!packet.slice_response.slice.owned)
            packet.slice_response.slice = SliceData{};
        call.fail(0);
        return 0;
    }
    // An answer other than WIRE_SLICE is handled as an ordinary response, whose status decides the
    // result. The caller's buffer is detached first, as above.
    if (!packet.slice_response.slice.owned)
        packet.slice_response.slice = SliceData{};
    if (!REM_check_response(connection, call.status()))
        return call.status()[1];
    REM_keep_success(call.status());
    return 0;
}

// Sends the elements along with the request and reads one ordinary response. On success the blob
// id in that response replaces the caller's id; on failure the id is left as it was.
QEL_STATUS REM_put_slice(QEL_STATUS* status, uint32_t database_handle, uint32_t transaction_handle, BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, const uint8_t* slice_bytes) {
    ClientCall call(status);
    SliceCall slice;
    if (!begin_slice(&call, &slice, database_handle, transaction_handle, sdl_length, sdl))
        return call.status()[1];
    ClientConnection* connection = call.connection();
    WirePacket& packet =
        fill_request(connection, WIRE_PUT_SLICE, slice, id, sdl_length, parameter_length, parameters, slice_length);
    // SliceData holds a non-const pointer because a get decodes into it; here the bytes are the
    // source of the send. Length and room are both slice_length, or 0 without bytes, and owned is
    // false as they belong to the caller.
    packet.slice.slice = SliceData{const_cast<uint8_t*>(slice_bytes), slice_bytes != nullptr ? slice_length : 0,
                                   slice_bytes != nullptr ? slice_length : 0, false};
    const bool sent = REM_send_packet(connection, call.status());
    clear_request(packet);
    if (!sent || !REM_receive_response(connection, call.status()))
        return call.status()[1];
    REM_set_blob_id(id, packet.response.blob_id);
    REM_keep_success(call.status());
    return 0;
}

}  // namespace Kolvane
