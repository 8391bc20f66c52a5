// entry_frame.cpp: the request check and the ending of object handles.
#include "engine/entry/attach/entry_frame.h"

#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

KEX_REQ* ENG_request_of(EngineHandle handle) { return ENG_handle_object<KEX_REQ>(handle, EngineHandleKind::request); }

void ENG_release_transaction_handles(TransactionRecord* transaction) {
    // The step to next is taken after the handle is ended, so the blob records and their links
    // must still be in place here; the caller frees them afterwards.
    for (BlobHandle* blob = transaction->blobs; blob; blob = blob->next)
        ENG_handle_release_object(EngineHandleKind::blob, blob);
    ENG_handle_release_object(EngineHandleKind::transaction, transaction);
}

// Ends handles only and leaves both lists linked: drop calls this first, then frees the requests
// and transactions it finds through the same lists.
void ENG_release_object_handles(AttachmentRecord* attachment) {
    for (TransactionRecord* transaction = attachment->transactions; transaction; transaction = transaction->next)
        ENG_release_transaction_handles(transaction);
    for (KEX_REQ* request = attachment->requests; request; request = request->next_request)
        ENG_handle_release_object(EngineHandleKind::request, request);
}

}  // namespace Kolvane
