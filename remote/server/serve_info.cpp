// serve_info.cpp: information calls over the wire.
#include "remote/server/serve_info.h"

#include <vector>

#include "platform/host.h"
#include "remote/server/handler_support.h"
#include "remote/server/server_objects.h"
#include "remote/wire/database_info_merge.h"

namespace Kolvane {

namespace {

// The length of the answer a client asks for (a negative short asks for
// nothing).
uint16_t answer_length(const InfoRequest& request) {
    // The largest result is 32767, so the length still fits when the database call takes it as a
    // signed short. A request of 512 gives 512, while 0 and -1 both give 0 and lead to an empty
    // answer buffer.
    return request.buffer_length > 0 ? static_cast<uint16_t>(request.buffer_length) : 0;
}

const char* chars(const CountedString& string) { return reinterpret_cast<const char*>(string.address); }

// Fills `answer` for the object the packet names -> the call's status
// code, or the bad handle code of the kind when the id names none (the
// call is not made then).
QEL_STATUS ask(RemotePort* port, const WirePacket& received, std::vector<uint8_t>& answer, LocalStatus& status) {
    const InfoRequest& request = received.info;
    char* buffer = reinterpret_cast<char*>(answer.data());
    const uint16_t length = static_cast<uint16_t>(answer.size());
    // Each case that finds no object returns its code before touching `status`. The caller relies
    // on that to tell a refused request from a call that ran and failed.
    switch (received.operation) {
    case WIRE_INFO_DATABASE: {
        // The database comes from the port, so the object id in the packet plays no part in this
        // case.
        RemoteDatabase* database = SRVR_port_database(port);
        if (database == nullptr)
            return qel_bad_db_handle;
        // The engine writes into a scratch buffer because the merge reads that answer while it
        // builds the final one in `answer`. Both have the same length, so the merged result must
        // fit in what the client asked for.
        std::vector<uint8_t> work(answer.size(), 0);
        // The call gets the address of a local copy, so the handle kept in the object stays as it
        // is whatever the call does to its argument. The other cases do the same.
        qel_db_handle handle = database->handle;
        const QEL_STATUS code =
            qel_database_info(status.get(), &handle, static_cast<int16_t>(request.items.length), chars(request.items),
                              static_cast<int16_t>(length), reinterpret_cast<char*>(work.data()));
        // After a failed call nothing is merged and `answer` keeps its zeros.
        if (code == 0) {
            const std::string version = SRVR_server_version_text(port);
            const std::string host = plat::computer_name(nullptr);
            const InfoMergeParts parts{kServerImplementation, kServerClass, kServerBaseLevel, version, host};
            MERGE_database_info(work.data(), length, answer.data(), length, parts);
        }
        return code;
    }
    case WIRE_INFO_REQUEST: {
        RemoteRequest* request_object = SRVR_find<RemoteRequest>(port, request.object);
        if (request_object == nullptr)
            return qel_bad_req_handle;
        qel_req_handle handle = request_object->handle;
        return qel_request_info(status.get(), &handle, static_cast<uint16_t>(request.incarnation),
                                request.items.length, chars(request.items), length, buffer);
    }
    case WIRE_INFO_TRANSACTION: {
        RemoteTransaction* transaction = SRVR_find<RemoteTransaction>(port, request.object);
        if (transaction == nullptr)
            return qel_bad_trans_handle;
        qel_tr_handle handle = transaction->handle;
        return qel_transaction_info(status.get(), &handle, request.items.length, chars(request.items), length,
                                    buffer);
    }
    case WIRE_INFO_BLOB: {
        RemoteBlob* blob = SRVR_find<RemoteBlob>(port, request.object);
        if (blob == nullptr)
            return qel_bad_segstr_handle;
        qel_blob_handle handle = blob->handle;
        return qel_blob_info(status.get(), &handle, request.items.length, chars(request.items), length, buffer);
    }
    case WIRE_INFO_SQL: {
        RemoteStatement* statement = SRVR_find<RemoteStatement>(port, request.object);
        if (statement == nullptr)
            return qel_bad_req_handle;
        qel_stmt_handle handle = statement->handle;
        return qel_dsql_sql_info(status.get(), &handle, request.items.length, chars(request.items), length, buffer);
    }
    case WIRE_SERVICE_INFO: {
        RemoteDatabase* service = SRVR_port_database(port, true);
        if (service == nullptr)
            return qel_bad_svc_handle;
        qel_svc_handle handle = service->handle;
        QEL_LONG reserved = 0;
        // This is the one call here that takes two item lists from the packet, `items` and then
        // `receive_items`.
        return qel_service_query(status.get(), &handle, &reserved, request.items.length, chars(request.items),
                                 request.receive_items.length, chars(request.receive_items), length, buffer);
    }
    default:
        return qel_wish_list;
    }
}

}  // namespace

std::string SRVR_server_version_text(const RemotePort* port) {
    char product[128] = {};
    vtd__client_version_text(product);
    return std::string(product) + "/" + port->version_text;
}

PacketOutcome SRVR_serve_get_information(RemotePort* port, WirePacket* received, WirePacket* send) {
    // The size set here is both the limit given to the call and the number of bytes sent back.
    std::vector<uint8_t> answer(answer_length(received->info), 0);
    LocalStatus status;
    const QEL_STATUS code = ask(port, *received, answer, status);
    // A code with an empty status vector came from `ask` itself, so it is answered alone, without
    // a data buffer. When the call itself failed, its status vector is filled and goes out with
    // the buffer below.
    if (code != 0 && status.code() == 0)
        return SRVR_answer_code(port, send, code);  // no call was made
    // Clears whatever blob id the response part of the packet held, since this answer has none to
    // report.
    send->response.blob_id = {};
    SRVR_send_data_response(port, send, received->info.object, answer.data(), static_cast<uint16_t>(answer.size()),
                            status.get());
    return PacketOutcome::keep;
}

}  // namespace Kolvane
