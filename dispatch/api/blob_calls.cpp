// blob_calls.cpp: opening, creating, reading, writing, seeking and ending
// blobs through the dispatcher.
#include "dispatch/api/blob_calls.h"

#include <algorithm>
#include <cstdint>

#include "dispatch/api/object_handles.h"
#include "engine/entry/engine_entries.h"

namespace Kolvane {

namespace {

enum class BlobMaking { open, create };
enum class BlobEnd { close, cancel };

// What open or create was given.
struct BlobRequest {
    BlobMaking making;
    qel_db_handle* database;
    qel_tr_handle* transaction;
    qel_blob_handle* variable;
    QEL_QUAD* id;
    uint16_t bpb_length;
    const unsigned char* bpb;
};

// Whether the plain entry may stand in for the one with a parameter block:
// only when the block asks for no conversion.
bool plain_entry_will_do(const BlobRequest& request) {
    int16_t source = 0;
    int16_t target = 0;
    const auto length = static_cast<int16_t>(std::min<uint16_t>(request.bpb_length, INT16_MAX));
    PB_parse_blob_params_short(length, request.bpb, &source, &target);
    return target == 0 || target == source;
}

// The implementation's open or create into *made; the id passes through a
// copy in the engine's layout.
QEL_STATUS make_blob(QEL_STATUS* status, const BlobRequest& request, uint16_t n, uint32_t database,
                     uint32_t transaction, uint32_t* made) {
    BlobId id;
    if (request.id)
        id = BlobId{static_cast<uint32_t>(request.id->quad_high), request.id->quad_low};
    BlobId* id_address = request.id ? &id : nullptr;
    const uint8_t* bpb = request.bpb;
    const uint16_t bpb_length = bpb ? request.bpb_length : 0;
    QEL_STATUS code = qel_unavailable;
    if (request.making == BlobMaking::create) {
        if (auto create2 = DISP_entry<DispatchSlot::vtd_create_blob2>(n))
            code = create2(status, database, transaction, made, id_address, bpb_length, bpb);
        if (code == qel_unavailable && plain_entry_will_do(request)) {
            if (auto create = DISP_entry<DispatchSlot::vtd_create_blob>(n))
                code = create(status, database, transaction, made, id_address);
        }
    } else {
        if (auto open2 = DISP_entry<DispatchSlot::vtd_open_blob2>(n))
            code = open2(status, database, transaction, made, id_address, bpb_length, bpb);
        if (code == qel_unavailable && plain_entry_will_do(request)) {
            if (auto open = DISP_entry<DispatchSlot::vtd_open_blob>(n))
                code = open(status, database, transaction, made, id_address);
        }
    }
    if (code == qel_unavailable)
        return DISP_unavailable(status);
    if (!code && request.making == BlobMaking::create && request.id) {
        request.id->quad_high = static_cast<QEL_LONG>(id.relation_id);
        request.id->quad_low = id.number;
    }
    return code;
}

// The handle of a new blob, pushed on its database's list (inside the
// scheduler).
QEL_STATUS hand_out(QEL_STATUS* status, uint32_t database_value, uint16_t n, uint32_t made, qel_blob_handle* variable) {
    DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    const uint32_t value = database ? DISP_new_handle(n, DispatchKind::blob) : 0;
    if (!value) {
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        if (auto cancel = DISP_entry<DispatchSlot::vtd_cancel_blob>(n))
            cancel(scratch, &made);
        *variable = 0;
        return DISP_post_code(status, database ? qel_virmemexh : qel_bad_db_handle);
    }
    DispatchHandle* blob = DISP_handle(value, DispatchKind::blob);
    blob->implementation_handle = made;
    blob->parent = database_value;
    DISP_push_on_list(database, value, blob);
    *variable = value;
    return 0;
}

QEL_LONG open_or_create(QEL_STATUS* caller, const BlobRequest& request) {
    if (!request.variable || *request.variable)
        return DISP_api_code(DISP_post_code(caller, qel_bad_segstr_handle));
    const uint32_t database_value = request.database ? *request.database : 0;
    return DISP_on_database_and_member(
        caller, request.database, request.transaction,
        [&](QEL_STATUS* status, const DispatchHandle* database, uint32_t transaction) {
            const uint16_t n = database->implementation;
            uint32_t made = 0;
            const QEL_STATUS code = make_blob(status, request, n, database->implementation_handle, transaction, &made);
            return code ? code : hand_out(status, database_value, n, made, request.variable);
        });
}

QEL_LONG end_blob(BlobEnd end, QEL_STATUS* status, qel_blob_handle* variable) {
    const QEL_LONG code =
        DISP_on_handle(status, variable, DispatchKind::blob, [&](QEL_STATUS* vector, DispatchHandle* handle) {
            const uint32_t value = *variable;
            const uint16_t n = handle->implementation;
            auto routine = end == BlobEnd::close ? DISP_entry<DispatchSlot::vtd_close_blob>(n)
                                                 : DISP_entry<DispatchSlot::vtd_cancel_blob>(n);
            uint32_t own = handle->implementation_handle;
            if (routine)
                routine(vector, &own);
            else
                DISP_unavailable(vector);
            // Judged by the vector, not by the routine's answer.
            if (vector[1])
                return vector[1];
            DISP_free_listed_handle(value, DispatchKind::blob);
            return QEL_STATUS{0};
        });
    if (!code)
        *variable = 0;
    return code;
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_create_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob,
                         QEL_QUAD* blob_id) {
    return open_or_create(status, {BlobMaking::create, database, transaction, blob, blob_id, 0, nullptr});
}

QEL_LONG qel_create_blob2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                          qel_blob_handle* blob, QEL_QUAD* blob_id, uint16_t bpb_length, const unsigned char* bpb) {
    return open_or_create(status, {BlobMaking::create, database, transaction, blob, blob_id, bpb_length, bpb});
}

QEL_LONG qel_open_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob,
                       QEL_QUAD* blob_id) {
    return open_or_create(status, {BlobMaking::open, database, transaction, blob, blob_id, 0, nullptr});
}

QEL_LONG qel_open_blob2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob,
                        QEL_QUAD* blob_id, uint16_t bpb_length, const unsigned char* bpb) {
    return open_or_create(status, {BlobMaking::open, database, transaction, blob, blob_id, bpb_length, bpb});
}

QEL_LONG qel_get_segment(QEL_STATUS* caller, qel_blob_handle* variable, uint16_t* actual_length, uint16_t buffer_length,
                         char* buffer) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!DISP_handle(value, DispatchKind::blob))
        return DISP_api_code(DISP_post_code(status, qel_bad_segstr_handle));
    DispatchEntry entry;
    const DispatchHandle* blob = DISP_handle(value, DispatchKind::blob);
    if (!blob)
        return DISP_api_code(DISP_post_code(status, qel_bad_segstr_handle));
    uint16_t length = 0;
    auto get = DISP_entry<DispatchSlot::vtd_get_segment>(blob->implementation);
    // The implementation is told no more room than the caller's buffer
    // has, and what it says it read is never taken past that room.
    const uint16_t room = buffer ? buffer_length : 0;
    const QEL_STATUS code =
        get ? get(status, blob->implementation_handle, &length, room, reinterpret_cast<uint8_t*>(buffer))
            : DISP_unavailable(status);
    entry.leave();
    if (actual_length)
        *actual_length = std::min(length, room);
    if (code == 0 || code == qel_segment || code == qel_segstr_eof)
        return DISP_api_code(code);
    return DISP_api_code(DISP_return_code(status));
}

QEL_LONG qel_put_segment(QEL_STATUS* status, qel_blob_handle* blob, uint16_t length, const char* buffer) {
    return DISP_on_handle(status, blob, DispatchKind::blob, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto put = DISP_entry<DispatchSlot::vtd_put_segment>(handle->implementation);
        return put ? put(vector, handle->implementation_handle, buffer ? length : 0,
                         reinterpret_cast<const uint8_t*>(buffer))
                   : DISP_unavailable(vector);
    });
}

QEL_LONG qel_seek_blob(QEL_STATUS* status, qel_blob_handle* blob, int16_t mode, QEL_LONG offset, QEL_LONG* position) {
    return DISP_on_handle(status, blob, DispatchKind::blob, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto seek = DISP_entry<DispatchSlot::vtd_seek_blob>(handle->implementation);
        int32_t reached = 0;
        if (seek)
            seek(vector, handle->implementation_handle, mode, offset, &reached);
        else
            DISP_unavailable(vector);
        // Judged by the vector's primary code.
        if (!vector[1] && position)
            *position = reached;
        return vector[1];
    });
}

QEL_LONG qel_close_blob(QEL_STATUS* status, qel_blob_handle* blob) { return end_blob(BlobEnd::close, status, blob); }

QEL_LONG qel_cancel_blob(QEL_STATUS* caller, qel_blob_handle* blob) {
    // Nothing to cancel is success at once.
    if (blob && !*blob)
        return DISP_api_code(DISP_post_code(caller, 0));
    return end_blob(BlobEnd::cancel, caller, blob);
}
