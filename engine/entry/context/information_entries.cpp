// information_entries.cpp: the four information entries of the engine.
#include "engine/entry/context/information_entries.h"

#include "common/errors/exceptions.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/context/information.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

namespace {

// The refusal of a handle before any context is entered.
QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

}  // namespace

// The attachment handle goes to ENG_run_in_checked_context as it came, so unlike its three
// siblings this entry looks nothing up first. The 0 or 1 that INFO_database returns is dropped,
// and a caller learns of a short reply only from the buffer.
QEL_STATUS ENG_database_info(QEL_STATUS* status, EngineHandle attachment, uint16_t items_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer) {
    // The vector must live in this frame, since status may point at it until the entry returns.
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return ENG_run_in_checked_context(status, attachment, [&](EngineContext* context) {
        INFO_database(context, items, items_length, buffer, buffer_length);
    });
}

QEL_STATUS ENG_request_info(QEL_STATUS* status, EngineHandle request_handle, uint16_t level, uint16_t items_length,
                            const uint8_t* items, uint16_t buffer_length, uint8_t* buffer) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // The lookup comes before any context because the context is entered with the request's own
    // attachment. A null result has to return here, as the next step reads request->attachment.
    KEX_REQ* request = ENG_handle_object<KEX_REQ>(request_handle, EngineHandleKind::request);
    if (!request)
        return refuse(status, qel_bad_req_handle);
    return ENG_run_in_checked_context(status, ENG_attachment_handle(request->attachment), [&](EngineContext* context) {
        // The level is resolved inside the context, so an error raised for a missing instance
        // takes the same way out as one raised by INFO_request.
        INFO_request(context, ENG_request_level(request, level), items, items_length, buffer, buffer_length);
    });
}

QEL_STATUS ENG_transaction_info(QEL_STATUS* status, EngineHandle transaction_handle, uint16_t items_length,
                                const uint8_t* items, uint16_t buffer_length, uint8_t* buffer) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    auto* transaction = ENG_handle_object<TransactionRecord>(transaction_handle, EngineHandleKind::transaction);
    if (!transaction)
        return refuse(status, qel_bad_trans_handle);
    return ENG_run_in_checked_context(
        status, ENG_attachment_handle(transaction->attachment), [&](EngineContext* context) {
            // Set before the reply is built, so the storage routines under INFO_transaction find
            // the transaction in the context as well as in their argument.
            context->transaction = transaction;
            INFO_transaction(context, transaction, items, items_length, buffer, buffer_length);
        });
}

QEL_STATUS ENG_blob_info(QEL_STATUS* status, EngineHandle blob_handle, uint16_t items_length, const uint8_t* items,
                         uint16_t buffer_length, uint8_t* buffer) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    BlobHandle* blob = ENG_handle_object<BlobHandle>(blob_handle, EngineHandleKind::blob);
    // A blob that has lost its transaction is refused like a wrong handle. Past this test the
    // transaction put into the context below is never null.
    if (!blob || !blob->transaction)
        return refuse(status, qel_bad_segstr_handle);
    return ENG_run_in_checked_context(status, ENG_attachment_handle(blob->attachment), [&](EngineContext* context) {
        context->transaction = blob->transaction;
        INFO_blob(context, blob, items, items_length, buffer, buffer_length);
    });
}

}  // namespace Kolvane
