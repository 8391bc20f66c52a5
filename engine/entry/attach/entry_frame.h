// entry_frame.h: what the engine entries of transactions, requests, blobs,
// events and services share: the checked frame around their work, the
// request check, and ending the handles of objects that go away.
#pragma once

// An object the engine hands out (transaction, request, blob) has one
// handle in the handle table (engine_handles.h), made under its
// attachment's handle, so that the end of the attachment ends them all.
// Whoever frees such an object before that ends its handle first, so that
// a later call with the old value is refused with its kind's code and
// never reaches freed memory: the entries here for what they end
// themselves, and drop and purge-all for what an attachment still holds
// (ENG_release_object_handles).

#include <cstdint>
#include <utility>

#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "qvapi.h"

namespace Kolvane {

struct KEX_REQ;
struct BlobHandle;

// Runs work(context) in a context checked for attachment
// (ENG_run_in_checked_context) with the scheduler held around it
// (EngineHoldGuard) -> the entry's code.
template <typename Work>
QEL_STATUS ENG_run_checked(QEL_STATUS* status, EngineHandle attachment, Work work) {
    EngineHoldGuard scheduler;
    return ENG_run_in_checked_context(status, attachment, std::move(work));
}

// The request of handle when it is a live request handle, else null.
KEX_REQ* ENG_request_of(EngineHandle handle);

// Ends the handles of transaction's blobs and of transaction itself (the
// transaction is about to be freed or was just freed: nothing is read but
// its blob list, which must still be valid when read_blobs is set).
void ENG_release_transaction_handles(TransactionRecord* transaction);

// Ends the handles of everything attachment holds: its transactions with
// their blobs, and its requests.  Called before the attachment's objects
// are freed (detach, drop, purge).
void ENG_release_object_handles(AttachmentRecord* attachment);

}  // namespace Kolvane
