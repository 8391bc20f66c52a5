// entry_checks.h: what every engine entry does around its work: the checks
// that turn a caller's handle into a validated record (or the counted
// context of a call that checks for itself), the common exits that lower
// the database's use count and leave the context, the checked frame that
// joins them, a request's instance by level, and the cancel of another
// thread's running call.
#pragma once

// The shape of every entry:
//
//   QEL_STATUS ENG_something(QEL_STATUS* status, EngineHandle handle, ...) {
//       EngineContext context{};
//       ENG_enter_context(&context);
//       if (const QEL_STATUS code = ENG_check_attachment(&context, handle, status))
//           return code;                       // context already left
//       try {
//           ... the work, errors posted with ERRS_post_error ...
//       } catch (const status_exception&) {
//           return ENG_return_failure(&context);
//       }
//       return ENG_return_success(&context);
//   }
//
// A handle check that fails never throws: the code is in the caller's
// vector, the context is left, and the use count is as before the call.

#include <cstdint>

#include "common/errors/exceptions.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct KEX_REQ;

// The text of the refusal of a bugchecked database.
inline constexpr const char* kEngBugcheckRefusal = "can't continue after bugcheck";

// The caller's vector, or local when the caller passed none.
inline QEL_STATUS* ENG_status_or(QEL_STATUS* status, QEL_STATUS* local) { return status ? status : local; }

// The handle of an attachment record (0 for null).
inline EngineHandle ENG_attachment_handle(const AttachmentRecord* attachment) {
    return attachment ? attachment->handle : 0;
}

// Requires: context is the thread's current engine context, entered by the
// caller; status is the caller's vector (not null).
// -> 0 with the context set up for the call: its database and attachment
// those of the handle, no transaction, request or default pool, quantum
// 100, inhibit 0, its flags only ENG_context_counted, status as its vector
// (made {1, 0, 0}), and the database's use count one higher.  Otherwise the code, in status,
// with the context left:
//   - not a live attachment handle, or an attachment without a database:
//     bad_db_handle, the use count untouched;
//   - a bugchecked database: bug_check "can't continue after bugcheck";
//   - a shut attachment, or a shut database while the user is neither
//     SYSDBA nor owner: shutdown with the attachment's file name;
//   - a raised, not disabled cancel: cancelled, the raise cleared (one call
//     fails, the next goes on).
// These three lower the use count again (ENG_return_failure).
QEL_STATUS ENG_check_attachment(EngineContext* context, EngineHandle handle, QEL_STATUS* status);

// Sets context up for a call on attachment that makes checks of its own
// (detach, drop): its database and attachment, the database's permanent
// pool as default pool, status as its vector, the default quantum, and
// the database's use count one higher (ENG_context_counted added).
void ENG_enter_attachment_call(EngineContext* context, AttachmentRecord* attachment, QEL_STATUS* status);

// Requires: a context that passed ENG_check_attachment.  -> the member of
// the handle's multi-database chain (TransactionRecord::chain) that belongs
// to the context's attachment, which becomes the context's transaction.
// Posts (throws) bad_trans_handle for a handle that is not a live
// transaction, else code (req_wrong_db for requests, segstr_wrong_db for
// blobs, slices and DDL) when no member of the chain belongs here.
TransactionRecord* ENG_check_transaction(EngineContext* context, EngineHandle handle, QEL_STATUS code);

// Leaves context when one is given (without touching any use count), sets
// status to {1, code, 0} -> code.
QEL_STATUS ENG_set_handle_error(QEL_STATUS* status, QEL_STATUS code, EngineContext* context);

// The exits of a call that passed its checks; each lowers the database's
// use count (once, when ENG_context_counted is set) and leaves the context.
// Success keeps a vector of {1, 0, 0}, {1, 0, 1, ...} or {1, 0, 18, ...}
// (nothing, or warnings) and makes anything else {1, 0, 0} -> its word 1.
// Failure returns the vector's word 1 as the work left it.
QEL_STATUS ENG_return_success(EngineContext* context);
QEL_STATUS ENG_return_failure(EngineContext* context);

// Lowers the use count for context when it was raised (and only then).
void ENG_release_use(EngineContext* context);

// The shape above around work(context): a context checked for attachment
// (a check that fails returns its code, nothing run); a status_exception
// thrown by work leaves through ENG_return_failure -> the entry's code.
// The scheduler stays as the caller holds it.
template <typename Work>
QEL_STATUS ENG_run_in_checked_context(QEL_STATUS* status, EngineHandle attachment, Work work) {
    EngineContext context{};
    ENG_enter_context(&context);
    if (const QEL_STATUS code = ENG_check_attachment(&context, attachment, status))
        return code;
    try {
        work(&context);
    } catch (const status_exception&) {
        return ENG_return_failure(&context);
    }
    return ENG_return_success(&context);
}

// The instance of request for level (0: the request itself); posts req_sync
// when the request has no instance there.
KEX_REQ* ENG_request_level(KEX_REQ* request, uint16_t level);

// Options of ENG_cancel_operation.
enum class CancelOption : int {
    disable = 1,  // sets cancel-disabled
    enable = 2,   // clears it
    raise = 3,    // raises cancel
};

// Sets or clears the attachment's cancel flags from any thread, without an
// engine context and outside the scheduler; the flags are acted upon at the
// attachment's next handle check or reschedule point.  The handle is
// resolved under the handle table's lock, so an attachment that ends at the
// same time gives success or bad_db_handle, never a touch of freed memory.
// An option outside 1-3 does nothing.  status may be null.  -> 0, or
// bad_db_handle.
QEL_STATUS ENG_cancel_operation(QEL_STATUS* status, EngineHandle attachment, int option);

}  // namespace Kolvane
