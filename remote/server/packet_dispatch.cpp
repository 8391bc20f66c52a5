// packet_dispatch.cpp: one packet of a connection, from the hand-shake to
// the handlers' table.
#include "remote/server/packet_dispatch.h"

#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "common/errors/exceptions.h"
#include "remote/server/connection_handshake.h"
#include "remote/server/serve_blobs.h"
#include "remote/server/serve_databases.h"
#include "remote/server/serve_events.h"
#include "remote/server/serve_fetch.h"
#include "remote/server/serve_info.h"
#include "remote/server/serve_requests.h"
#include "remote/server/serve_slices.h"
#include "remote/server/serve_statements.h"
#include "remote/server/serve_transactions.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/wire_operations.h"

namespace Kolvane {

namespace {

// One more than the highest operation, because `in_table` accepts kWireOperationMax itself as an
// index.
constexpr size_t kTableSize = static_cast<size_t>(kWireOperationMax) + 1;

// Each row of the .def file fills the same index in all three arrays. Only `handlers` changes
// after construction, so only it is atomic; `rows` and `has_row` stay fixed and can be read from
// several worker threads without a lock.
struct HandlerTable {
    std::array<std::atomic<PacketHandler>, kTableSize> handlers{};
    std::array<PacketHandler, kTableSize> rows{};  // the handler each row names
    std::array<bool, kTableSize> has_row{};
    HandlerTable() {
#define KO_SERVER_OP(operation, handler) \
    handlers[operation].store(&handler); \
    rows[operation] = &handler;          \
    has_row[operation] = true;
#include "remote/server/packet_operations.def"
#undef KO_SERVER_OP
    }
};

HandlerTable& table() {
    // Built on the first call; the language makes that initialisation happen once even when
    // several workers arrive together.
    static HandlerTable the_table;
    return the_table;
}

// The operation is a signed number taken from the packet: -1 cast to an index would be huge, so
// every lookup passes this test first.
bool in_table(int32_t operation) { return operation >= 0 && operation <= kWireOperationMax; }

// A port without a send operation counts as a failed send.
bool send_packet(RemotePort* port, WirePacket* packet) {
    return port->operations.send && port->operations.send(port, packet);
}

// The text of a status code, as the log shows it.
void log_handler_failure(int32_t operation, QEL_STATUS code) {
    const QEL_STATUS vector[3] = {STATUS_ARG_CODE, code, STATUS_ARG_END};
    const QEL_STATUS* cursor = vector;
    char text[512] = {};
    vtd__status_text(text, sizeof text, &cursor);
    vtd__write_log("SERVER/process_packet: the handler of packet type %d failed: %s", static_cast<int>(operation),
                   text);
}

// Runs the handler; an exception is logged with its own text, answered
// with its status, and ends the connection.
PacketOutcome run_handler(PacketHandler handler, RemotePort* port, WirePacket* received, WirePacket* send) {
    // Kept before the handler runs, so the log lines below name the type that arrived whatever the
    // handler does to the packet.
    const int32_t operation = received->operation;
    QEL_STATUS code = 0;
    std::string text;  // the argument of qel_random
    try {
        return handler(port, received, send);
    } catch (const status_exception& error) {
        // A value of 0 or less is replaced, so the answer carries a positive code.
        code = error.value() > 0 ? error.value() : qel_wish_list;
        log_handler_failure(operation, code);
    } catch (const std::bad_alloc&) {
        // This clause must stand before the std::exception one, which would otherwise catch
        // bad_alloc as its base class.
        code = qel_virmemexh;
        vtd__write_log("SERVER/process_packet: out of memory in the handler of packet type %d",
                       static_cast<int>(operation));
    } catch (const std::exception& error) {
        code = qel_random;
        text = error.what();
        vtd__write_log("SERVER/process_packet: the handler of packet type %d failed: %s", static_cast<int>(operation),
                       text.c_str());
    } catch (...) {
        code = qel_random;
        text = "unknown failure";
        vtd__write_log("SERVER/process_packet: the handler of packet type %d failed", static_cast<int>(operation));
    }
    try {
        // The handler may have stopped with its reply half filled, so that content is released
        // before the packet carries the error.
        WIRE_free_packet(send);
        // With a text the vector reads code, string, end; with an empty text the third word is
        // already the end, so the pointer after it is not reached. `text` is declared outside the
        // try blocks because the vector only points into it.
        const QEL_STATUS status[5] = {STATUS_ARG_CODE, code, text.empty() ? STATUS_ARG_END : STATUS_ARG_STRING,
                                      reinterpret_cast<QEL_STATUS>(text.c_str()), STATUS_ARG_END};
        SRVR_send_response(port, send, 0, status);
    } catch (...) {
        // The connection ends anyway; the client sees it close.
    }
    return PacketOutcome::ended;
}

PacketOutcome serve_connect(RemotePort* port, WirePacket* received, WirePacket* send) {
    if (port->protocol_version != 0) {
        vtd__write_log("SERVER/process_packet: second connect packet from %s, connection ended",
                       port->connection_name.c_str());
        return PacketOutcome::ended;
    }
    const ConnectOutcome outcome = SRVR_accept_connect(port, received, send);
    if (outcome == ConnectOutcome::accepted)
        return PacketOutcome::keep;
    // A rejection that comes before the port has a user name ends the connection without this log
    // line.
    if (!port->user_name.empty())
        vtd__write_log("SERVER/process_packet: connection rejected for %s", port->user_name.c_str());
    return PacketOutcome::ended;
}

}  // namespace

PacketHandler SRVR_handler(int32_t operation) {
    return in_table(operation) ? table().handlers[operation].load() : nullptr;
}

PacketHandler SRVR_set_handler(int32_t operation, PacketHandler handler) {
    if (!in_table(operation) || !table().has_row[operation])
        return nullptr;
    // The exchange is one atomic step, so the caller gets exactly the handler it displaced.
    // Storing null makes the operation unknown to SRVR_process_packet.
    return table().handlers[operation].exchange(handler);
}

PacketOutcome SRVR_process_packet(RemotePort* port, WirePacket* received, WirePacket* send) {
    const int32_t operation = received->operation;
    // Tested ahead of the version check, since this is the one packet a port at version 0 may
    // send.
    if (operation == WIRE_CONNECT)
        return serve_connect(port, received, send);
    if (port->protocol_version == 0) {
        vtd__write_log("SERVER/process_packet: packet type %d before the connect packet from %s, connection ended",
                       static_cast<int>(operation), port->connection_name.c_str());
        return PacketOutcome::ended;
    }
    if (operation == WIRE_EXIT || operation == WIRE_DISCONNECT)
        return PacketOutcome::ended;
    // Answered before the table lookup, so it needs neither a row nor an attachment.
    if (operation == WIRE_DUMMY) {
        send->operation = WIRE_DUMMY;
        return send_packet(port, send) ? PacketOutcome::keep : PacketOutcome::ended;
    }
    // Loaded once: the comparison with `rows` and the call below use the same pointer even if the
    // table changes in between.
    const PacketHandler handler = SRVR_handler(operation);
    if (!handler) {
        vtd__write_log("SERVER/process_packet: don't understand packet type %d", static_cast<int>(operation));
        return PacketOutcome::ended;
    }
    // The caller reuses `send` from packet to packet, so an earlier reply's ids must not show
    // through.
    send->response.object = 0;
    send->response.blob_id = {};
    // Being equal to its row shows the handler was not replaced; putting the original back brings
    // the attachment check back too.
    if (handler == table().rows[operation] && !SRVR_check_attachment(port, operation, send))
        return PacketOutcome::keep;
    return run_handler(handler, port, received, send);
}

}  // namespace Kolvane
