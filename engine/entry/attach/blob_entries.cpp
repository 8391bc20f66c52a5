// blob_entries.cpp: the blob and slice entries.
#include "engine/entry/attach/blob_entries.h"

#include <cstring>

#include "common/errors/status_vector.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/array_slice.h"

namespace Kolvane {

namespace {

// Serves the refusals decided outside a checked context. The answer of ENG_set_handle_error
// becomes the entry's own return value.
QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

// The live blob of a handle with its transaction, or null.
BlobHandle* blob_of(EngineHandle handle) {
    // A blob without a transaction counts as dead, so run_on_blob can put the transaction into the
    // context without testing it again.
    BlobHandle* blob = ENG_handle_object<BlobHandle>(handle, EngineHandleKind::blob);
    return blob && blob->transaction ? blob : nullptr;
}

// Runs work(context, blob) in a context checked for the blob's attachment,
// with its transaction as the context's.
template <typename Work>
QEL_STATUS run_on_blob(QEL_STATUS* status, EngineHandle handle, Work work) {
    // Taken before the lookup and held until the return, so finding the blob and working on it
    // happen under one hold.
    EngineHoldGuard scheduler;
    BlobHandle* blob = blob_of(handle);
    if (!blob)
        return refuse(status, qel_bad_segstr_handle);
    // The caller passes only a blob handle, so the attachment to check is taken from the blob
    // itself.
    return ENG_run_checked(status, ENG_attachment_handle(blob->attachment), [&](EngineContext* context) {
        context->transaction = blob->transaction;
        work(context, blob);
    });
}

// Opens or creates a blob through make(context, transaction) and hands out
// its handle.
template <typename Make>
QEL_STATUS make_blob(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, EngineHandle* blob,
                     Make make) {
    // The variable must exist and hold 0. Otherwise a handle still in it would be overwritten and
    // its blob could no longer be closed through it.
    if (!blob || *blob)
        return refuse(status, qel_bad_segstr_handle);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        // Checked before make runs, so no blob is made for a transaction of another database.
        TransactionRecord* record = ENG_check_transaction(context, transaction, qel_segstr_wrong_db);
        BlobHandle* made = make(context, record);
        const EngineHandle handle = ENG_handle_make_owned(EngineHandleKind::blob, made, context->attachment->handle);
        if (!handle) {
            // Without a handle the caller could never close or cancel this blob, so it is dropped
            // here before the error is posted. *blob then keeps its 0.
            BLOB_cancel(context, made);
            ERRS_post_error(qel_virmemexh);
        }
        *blob = handle;
    });
}

}  // namespace

QEL_STATUS ENG_open_blob2(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, EngineHandle* blob,
                          const BlobId* id, uint16_t bpb_length, const uint8_t* bpb) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return make_blob(status, attachment, transaction, blob, [&](EngineContext* context, TransactionRecord* record) {
        // A null id pointer is not refused here but opened as a default BlobId. ENG_create_blob2
        // does refuse one, because it has to write the new id there.
        return BLOB_open_for_client(context, record, id ? *id : BlobId{}, bpb_length, bpb);
    });
}

QEL_STATUS ENG_create_blob2(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, EngineHandle* blob,
                            BlobId* id, uint16_t bpb_length, const uint8_t* bpb) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (!id)
        return refuse(status, qel_bad_segstr_id);
    return make_blob(status, attachment, transaction, blob, [&](EngineContext* context, TransactionRecord* record) {
        return BLOB_create_with_bpb(context, record, id, bpb_length, bpb);
    });
}

QEL_STATUS ENG_get_segment(QEL_STATUS* status, EngineHandle handle, uint16_t* length, uint16_t buffer_length,
                           uint8_t* buffer) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // Copied out of the blob inside the checked call, because the end-of-blob and partial-segment
    // answers are given only after that call has succeeded and *length is set.
    uint16_t flags = 0;
    uint16_t left = 0;
    const QEL_STATUS code = run_on_blob(status, handle, [&](EngineContext* context, BlobHandle* blob) {
        const uint16_t read = BLOB_get_segment(context, blob, buffer, buffer_length);
        if (length)
            *length = read;
        flags = blob->flags;
        left = blob->fragment_size;
    });
    // A real failure goes first: flags and left may still be 0 then and say nothing about the
    // blob.
    if (code)
        return code;
    if (flags & BLOBF_EOF)
        return refuse(status, qel_segstr_eof);
    // A 10-byte segment read with a 4-byte buffer gives 4, 4 and 2 bytes: the first two calls
    // answer qel_segment, the third 0.
    if (left)
        return refuse(status, qel_segment);
    return 0;
}

QEL_STATUS ENG_put_segment(QEL_STATUS* status, EngineHandle blob, uint16_t length, const uint8_t* bytes) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return run_on_blob(status, blob, [&](EngineContext* context, BlobHandle* record) {
        BLOB_put_segment(context, record, bytes, length);
    });
}

QEL_STATUS ENG_seek_blob(QEL_STATUS* status, EngineHandle blob, int16_t mode, int32_t offset, int32_t* position) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return run_on_blob(status, blob, [&](EngineContext*, BlobHandle* record) {
        // The seek itself needs no context, but going through run_on_blob still checks the handle
        // and its attachment.
        const uint32_t moved = BLOB_seek(record, mode, offset);
        if (position)
            *position = static_cast<int32_t>(moved);
    });
}

QEL_STATUS ENG_close_blob(QEL_STATUS* status, EngineHandle* blob) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // A null pointer is looked up as handle 0 and refused as a bad handle, so the assignment after
    // success is not reached with a null blob.
    const EngineHandle handle = blob ? *blob : 0;
    const QEL_STATUS code = run_on_blob(status, handle, [&](EngineContext* context, BlobHandle* record) {
        // The blob is closed before its handle is ended. If closing throws, the release is skipped
        // and the caller's variable keeps the handle.
        BLOB_close(context, record);
        ENG_handle_release(handle, EngineHandleKind::blob);
    });
    if (!code)
        *blob = 0;
    return code;
}

QEL_STATUS ENG_cancel_blob(QEL_STATUS* status, EngineHandle* blob) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // Unlike close, having nothing to cancel is a success, so the status is built with code 0 and
    // no blob lookup takes place.
    if (!blob || !*blob) {
        STATUS_build(status, 0);
        return 0;
    }
    const EngineHandle handle = *blob;
    const QEL_STATUS code = run_on_blob(status, handle, [&](EngineContext* context, BlobHandle* record) {
        // Same order as in close: a failed cancel leaves both the handle and the caller's variable
        // as they were.
        BLOB_cancel(context, record);
        ENG_handle_release(handle, EngineHandleKind::blob);
    });
    if (!code)
        *blob = 0;
    return code;
}

QEL_STATUS ENG_get_slice(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, const BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, uint8_t* slice, uint32_t* returned) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // A slice has an array id and no blob handle, so the attachment the caller names is checked
    // directly instead of going through run_on_blob.
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        TransactionRecord* record = ENG_check_transaction(context, transaction, qel_segstr_wrong_db);
        uint32_t moved = 0;
        // The transaction has been checked by now, so a bad one is refused even for a null id. The
        // zeroed bytes are not counted: moved stays 0, as *returned then shows.
        if (!id || id->null()) {
            if (slice && slice_length)
                std::memset(slice, 0, slice_length);
        } else {
            moved = BLOB_get_slice(context, record, *id, sdl, sdl_length, parameter_length, parameters, slice_length,
                                   slice);
        }
        // Reached only when the read did not throw; after a failure *returned keeps its old value.
        if (returned)
            *returned = moved;
    });
}

QEL_STATUS ENG_put_slice(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, const uint8_t* slice) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // Only a missing pointer is refused. A null id value is passed on, since BLOB_put_slice takes
    // the pointer and the array's temporary id comes back through it.
    if (!id)
        return refuse(status, qel_bad_segstr_id);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        TransactionRecord* record = ENG_check_transaction(context, transaction, qel_segstr_wrong_db);
        BLOB_put_slice(context, record, id, sdl, sdl_length, parameter_length, parameters, slice_length, slice);
    });
}

}  // namespace Kolvane
