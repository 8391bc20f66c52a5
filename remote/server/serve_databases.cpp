// serve_databases.cpp: attach, create, detach and drop of the port's
// database, and the services manager's attach, detach and start.
#include "remote/server/serve_databases.h"

#include <algorithm>
#include <string>

#include "remote/server/server_objects.h"

namespace Kolvane {

namespace {

// The longest name or block the public API takes (its lengths are shorts).
constexpr uint32_t kApiLengthLimit = 32767;
// The version byte of a service parameter block.
constexpr uint8_t kSpbVersion = 2;
// An item 19 carries its value's length in one byte.
constexpr size_t kUserNameLimit = 255;

// An empty string is built without touching the address, which may then be null. The copy also
// gives the NUL terminator that a counted wire string need not have.
std::string counted_text(const CountedString& string) {
    return string.length ? std::string(reinterpret_cast<const char*>(string.address), string.length) : std::string();
}

// The name and block checked against what the API can be given -> 0 or
// the code to answer with.
QEL_STATUS check_lengths(const CountedString& name, const std::vector<uint8_t>& block, QEL_STATUS block_code) {
    // The callers cast both lengths to 16 bits afterwards. A length of 32768 would turn into
    // -32768 as a signed short, so it is refused here.
    if (name.length > kApiLengthLimit)
        return qel_bad_db_format;
    if (block.size() > kApiLengthLimit)
        return block_code;
    return 0;
}

// Makes the port's RemoteDatabase for a new attachment.
void attach_port(RemotePort* port, uint32_t handle, uint16_t flags) {
    // Databases and services both end up in port->context, so a port holds one or the other. The
    // flags tell them apart.
    auto* database = new RemoteDatabase;
    database->handle = handle;
    database->port = port;
    database->flags = flags;
    // The old context can be deleted because both callers first refuse a port whose context has a
    // nonzero handle. What is left here is null or an ended attachment.
    delete port->context;
    port->context = database;
}

// A context with handle 0 counts as not attached: detaching clears the handle but leaves the
// object in place, and the port can attach again.
bool port_is_attached(const RemotePort* port) { return port->context != nullptr && port->context->handle != 0; }

// After a detach or drop that ended the attachment.
void attachment_ended(RemotePort* port, RemoteDatabase* database) {
    // The objects go while the database still has its handle. Clearing it afterwards is what frees
    // the port for a new attachment.
    SRVR_release_database_objects(port, database);
    database->handle = 0;
}

}  // namespace

// Example for a port user "ANN": the block 1, 19, 3, 'B', 'O', 'B', 5, 0 keeps its version byte 1,
// drops the five bytes of item 19, keeps the item 5, 0 and gains 19, 3, 'A', 'N', 'N' at the end.
// The result has at least the version byte, even for a null block.
std::vector<uint8_t> SRVR_user_block(const RemotePort* port, const uint8_t* block, uint32_t length, uint8_t version) {
    std::vector<uint8_t> out;
    if (block == nullptr || length == 0) {
        out.push_back(version);
    } else {
        out.push_back(block[0]);
        uint32_t at = 1;
        while (at < length) {
            // The first test has to come first: it ensures that the length byte at at + 1 lies
            // inside the block before the second test reads it.
            if (at + 2 > length || at + 2 + block[at + 1] > length) {
                out.insert(out.end(), block + at, block + length);  // kept as it came
                break;
            }
            // Code byte, length byte and value together, so an item with an empty value still
            // moves the walk on by 2.
            const uint32_t item_length = 2u + block[at + 1];
            if (block[at] != qel_dpb_sys_user_name)
                out.insert(out.end(), block + at, block + at + item_length);
            at += item_length;
        }
    }
    if (!port->user_name.empty()) {
        // Cut to 255 bytes so that the length byte and the bytes that follow it agree. Without a
        // user name on the port no item is added.
        const size_t name_length = std::min(port->user_name.size(), kUserNameLimit);
        out.push_back(qel_dpb_sys_user_name);
        out.push_back(static_cast<uint8_t>(name_length));
        out.insert(out.end(), port->user_name.begin(), port->user_name.begin() + static_cast<long>(name_length));
    }
    return out;
}

PacketOutcome SRVR_serve_attach_database(RemotePort* port, WirePacket* received, WirePacket* send) {
    if (port_is_attached(port))
        return SRVR_answer_code(port, send, qel_dbbnotzer);
    const AttachRequest& request = received->attach;
    // The limit is checked on the finished block, because the added item counts too: a client
    // block of 32760 bytes and an 8-byte user name make 32770, which is refused with
    // qel_bad_dpb_form.
    const std::vector<uint8_t> block = SRVR_user_block(port, request.dpb.address, request.dpb.length, qel_dpb_version1);
    if (const QEL_STATUS code = check_lengths(request.file, block, qel_bad_dpb_form))
        return SRVR_answer_code(port, send, code);
    // Reads the same block that the API will get, and only once its length has passed the check.
    REMOTE_get_timeout_params(port, block.data(), static_cast<uint32_t>(block.size()));
    const std::string name = counted_text(request.file);
    const auto name_length = static_cast<int16_t>(name.size());
    const auto block_length = static_cast<int16_t>(block.size());
    const char* block_bytes = reinterpret_cast<const char*>(block.data());
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle handle = 0;
    if (received->operation == WIRE_CREATE)
        qel_create_database(status, name_length, name.c_str(), &handle, block_length, block_bytes, 0);
    else
        qel_attach_database(status, name_length, name.c_str(), &handle, block_length, block_bytes);
    // Element 1 of the status vector holds the error code, 0 for success. After a failure the
    // port's context stays as it was, so the client may try again on the same connection.
    if (status[1] == 0)
        attach_port(port, handle, 0);
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_detach_database(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    QEL_STATUS status[kRemoteStatusLength] = {};
    // The API call works on a copy. The database's own handle is cleared in attachment_ended,
    // after its objects are released.
    qel_db_handle handle = database->handle;
    qel_detach_database(status, &handle);
    // A failed detach keeps the attachment and its objects usable, and the client learns of it
    // from the status.
    if (status[1] == 0)
        attachment_ended(port, database);
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_drop_database(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    RemoteDatabase* database = SRVR_port_database(port);
    if (database == nullptr)
        return SRVR_answer_code(port, send, qel_bad_db_handle);
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_db_handle handle = database->handle;
    qel_drop_database(status, &handle);
    // A drop that completed with errors has still ended the attachment, so the objects must go as
    // after a full success. The client gets the error code all the same.
    if (status[1] == 0 || status[1] == qel_drdb_completed_with_errs)
        attachment_ended(port, database);
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_service_attach(RemotePort* port, WirePacket* received, WirePacket* send) {
    // The same test as for databases, so a port attached to a database cannot attach to a service
    // as well, nor the other way round.
    if (port_is_attached(port))
        return SRVR_answer_code(port, send, qel_dbbnotzer);
    const AttachRequest& request = received->attach;
    // A service block opens with the version item and its value: an empty
    // one gets both before the items added here.
    static constexpr uint8_t kEmptyServiceBlock[] = {kSpbVersion, kSpbVersion};
    const bool empty = request.dpb.address == nullptr || request.dpb.length == 0;
    // For an empty block the walk copies the first byte, finds the second too short to be an item
    // and keeps it as it came. The result is 2, 2 followed by the port's user item.
    const std::vector<uint8_t> block =
        SRVR_user_block(port, empty ? kEmptyServiceBlock : request.dpb.address,
                        empty ? sizeof kEmptyServiceBlock : request.dpb.length, kSpbVersion);
    if (const QEL_STATUS code = check_lengths(request.file, block, qel_bad_spb_form))
        return SRVR_answer_code(port, send, code);
    REMOTE_get_timeout_params(port, block.data(), static_cast<uint32_t>(block.size()));
    const std::string name = counted_text(request.file);
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_svc_handle handle = 0;
    // The missing name is reported in a status vector built by hand: two code pairs, the general
    // attach error and then its reason, closed by the end marker. The handle stays 0 and no
    // context is made.
    if (name.empty()) {
        // An empty counted name would be read as a NUL-terminated one.
        status[0] = STATUS_ARG_CODE;
        status[1] = qel_service_att_err;
        status[2] = STATUS_ARG_CODE;
        status[3] = qel_svc_name_missing;
        status[4] = STATUS_ARG_END;
    } else if (qel_service_attach(status, static_cast<uint16_t>(name.size()), name.c_str(), &handle,
                                  static_cast<uint16_t>(block.size()),
                                  reinterpret_cast<const char*>(block.data())) == 0) {
        // The flag marks the context as a service, which otherwise has the same type as a database
        // attachment.
        attach_port(port, handle, RemoteDatabase::kServices);
    }
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_service_detach(RemotePort* port, WirePacket* /*received*/, WirePacket* send) {
    RemoteDatabase* service = SRVR_port_database(port, true);
    if (service == nullptr)
        return SRVR_answer_code(port, send, qel_bad_svc_handle);
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_svc_handle handle = service->handle;
    // Only the handle is cleared, with no release of database objects as in a detach. The context
    // stays with the port until the next attach replaces it.
    if (qel_service_detach(status, &handle) == 0)
        service->handle = 0;
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

PacketOutcome SRVR_serve_service_start(RemotePort* port, WirePacket* received, WirePacket* send) {
    RemoteDatabase* service = SRVR_port_database(port, true);
    if (service == nullptr)
        return SRVR_answer_code(port, send, qel_bad_svc_handle);
    // The start items are passed on as the client sent them; unlike the attach block, they get no
    // user name added.
    const CountedString& items = received->info.items;
    QEL_STATUS status[kRemoteStatusLength] = {};
    qel_svc_handle handle = service->handle;
    QEL_LONG reserved = 0;
    // The result is read from the status vector alone. Neither outcome changes the port's context,
    // so the service stays attached for further packets.
    qel_service_start(status, &handle, &reserved, items.length, reinterpret_cast<const char*>(items.address));
    SRVR_send_response(port, send, 0, status);
    return PacketOutcome::keep;
}

}  // namespace Kolvane
