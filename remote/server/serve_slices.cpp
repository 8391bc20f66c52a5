// serve_slices.cpp: array slices over the wire, through the dispatcher's
// slice calls.
#include "remote/server/serve_slices.h"

#include <algorithm>
#include <vector>

#include "remote/server/handler_support.h"
#include "remote/server/server_objects.h"
#include "remote/wire/data_messages.h"

namespace Kolvane {

namespace {

// What a slice packet names, as the slice calls take it: the port's
// database, the packet's transaction and the array's id.
struct SliceTarget {
    qel_db_handle database = 0;
    qel_tr_handle transaction = 0;
    // Both slice calls get this by address, so an id the engine writes back lands in this copy and
    // the received packet keeps its own.
    QEL_QUAD array_id{};
};

// -> false after answering bad_db_handle (no attachment) or
// bad_trans_handle.
bool find_target(RemotePort* port, WirePacket* send, const SliceRequest& request, SliceTarget* target) {
    const RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr) {
        SRVR_answer_code(port, send, qel_bad_db_handle);
        return false;
    }
    const RemoteTransaction* transaction = SRVR_find<RemoteTransaction>(port, request.transaction);
    if (transaction == nullptr) {
        SRVR_answer_code(port, send, qel_bad_trans_handle);
        return false;
    }
    *target = SliceTarget{database->handle, transaction->handle, request.id};
    return true;
}

}  // namespace

uint32_t SRVR_slice_ceiling(const RemotePort* port, const SliceRequest& request) {
    const uint64_t ceiling = XDR_allocation_limit(&port->receive);
    // A reach of 0 means the SDL gave no usable range, so the port's limit alone counts. With a
    // limit of 1000, a reach of 400 gives 400, 5000 gives 1000 and 0 gives 1000. The comparison is
    // done in 64 bits: narrowing the reach first would turn 2^32 + 8 into 8.
    const uint64_t reach =
        MSG_slice_reach(request.sdl.address, request.sdl.length, request.parameters.address, request.parameters.length);
    return static_cast<uint32_t>(reach != 0 ? std::min(reach, ceiling) : ceiling);
}

PacketOutcome SRVR_serve_get_slice(RemotePort* port, WirePacket* received, WirePacket* send) {
    SliceRequest& request = received->slice;
    SliceTarget target;
    // The error answer has already gone out here, so a second reply would put the client one
    // answer out of step.
    if (!find_target(port, send, request, &target))
        return PacketOutcome::keep;

    // A negative length counts as 0; cast directly, -1 would become 4294967295 and ask for the
    // whole ceiling.
    const uint32_t asked = request.length > 0 ? static_cast<uint32_t>(request.length) : 0;
    const uint32_t length = std::min(asked, SRVR_slice_ceiling(port, request));
    std::vector<uint8_t> buffer(length, 0);
    LocalStatus status;
    QEL_LONG returned = 0;
    const QEL_STATUS code = qel_get_slice(status.get(), &target.database, &target.transaction, &target.array_id,
                                          request.sdl.length, request.sdl.address, request.parameters.length,
                                          request.parameters.address, static_cast<QEL_LONG>(length),
                                          length != 0 ? buffer.data() : nullptr, &returned);
    if (code != 0)
        return SRVR_reply(port, send, 0, status.get());

    // The engine's count is held between 0 and the buffer's size, so the answer can't describe
    // bytes past its end: with a length of 100, 120 becomes 100 and -5 becomes 0.
    const uint32_t got = std::min<uint32_t>(returned > 0 ? static_cast<uint32_t>(returned) : 0, length);
    send->operation = WIRE_SLICE;
    SliceResponse& answer = send->slice_response;
    answer.length = static_cast<int32_t>(got);
    // The answer borrows the local buffer without copying it, so the send must be done with the
    // bytes when it returns.
    answer.slice = SliceData{buffer.data(), got, length, false};
    answer.sdl = &request.sdl;
    answer.parameters = &request.parameters;
    if (port->operations.send)
        port->operations.send(port, send);
    // The packet must not keep pointers into this call's buffer or into
    // the received packet.
    answer.slice = SliceData{};
    answer.sdl = nullptr;
    answer.parameters = nullptr;
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_put_slice(RemotePort* port, WirePacket* received, WirePacket* send) {
    SliceRequest& request = received->slice;
    SliceTarget target;
    if (!find_target(port, send, request, &target))
        return PacketOutcome::keep;

    const uint32_t claimed = request.length > 0 ? static_cast<uint32_t>(request.length) : 0;
    // A packet claiming 500 bytes with 200 received writes 200; a negative claim writes none.
    const uint32_t length = std::min(claimed, request.slice.length);
    LocalStatus status;
    // The result isn't tested because the status vector carries success or failure into the one
    // reply below.
    qel_put_slice(status.get(), &target.database, &target.transaction, &target.array_id, request.sdl.length,
                  request.sdl.address, request.parameters.length, request.parameters.address,
                  static_cast<QEL_LONG>(length), request.slice.address);
    // Read only after the call, which may have replaced the id with a new array's.
    send->response.blob_id = target.array_id;
    SRVR_send_data_response(port, send, 0, nullptr, 0, status.get());
    return PacketOutcome::keep;
}

}  // namespace Kolvane
