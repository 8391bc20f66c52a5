// request_entries.cpp: the request entries.
#include "engine/entry/attach/request_entries.h"

#include <cstring>

#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/changes/transaction_end.h"

namespace Kolvane {

namespace {

// Runs compiled requests for callers that hold only handles: compile, start, send, receive,
// unwind, release, and a one-call form that does it all. Entries working on an existing request
// mostly go through run_on_request, which resolves the handle, checks the attachment, runs the
// work and then does the autocommit and warning steps. Compile and transact have no request yet
// and go through ENG_run_checked with an attachment handle. A compiled request is owned by a scope
// guard until a handle owns it. Errors thrown by the work inside run_on_request become the
// returned status.
QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

// Runs work(context, request) -> the instance it ran (null: nothing to
// follow up) in a context checked for the request's attachment, then the
// autocommit and warning steps on that instance.
template <typename Work>
QEL_STATUS run_on_request(QEL_STATUS* status, EngineHandle handle, bool follow_up, Work work) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // Taken before the handle is resolved and, being declared before the context, destroyed after
    // it, so the hold spans the lookup, the work and every return path.
    EngineHoldGuard scheduler;
    KEX_REQ* request = ENG_request_of(handle);
    if (!request)
        return refuse(status, qel_bad_req_handle);
    EngineContext context{};
    ENG_enter_context(&context);
    // The attachment comes from the request, not from the caller, so a request can only run in the
    // attachment it belongs to.
    if (const QEL_STATUS code = ENG_check_attachment(&context, ENG_attachment_handle(request->attachment), status))
        return code;
    try {
        KEX_REQ* instance = work(&context, request);
        if (follow_up && instance) {
            // The commit comes before the warning is looked at. A warning leaves through the
            // failure return although the work was done and any due autocommit has already run, so
            // a non-zero status here does not mean that nothing happened.
            if (instance->transaction)
                ENG_commit_if_autocommit(&context, instance->transaction);
            if (ENG_take_request_warning(instance))
                return ENG_return_failure(&context);
        }
    } catch (const status_exception&) {
        return ENG_return_failure(&context);
    }
    return ENG_return_success(&context);
}

// The length of a message's format (0: no message).
uint32_t message_length(const TreeNode* message) {
    // The format sits in the node's second argument. A missing message and a missing format both
    // count as length 0, which the length checks in ENG_transact_request rely on.
    const auto* format = message ? static_cast<const RecordFormat*>(message->arguments[1].object) : nullptr;
    return format ? format->length : 0;
}

// Unwinds and starts the instance for level in the transaction of handle.
KEX_REQ* start_instance(EngineContext* context, KEX_REQ* request, EngineHandle transaction_handle, uint16_t level) {
    // The transaction is checked first, so a bad handle posts before the instance is touched and a
    // run in progress survives it. The unwind then ends any earlier run, so that the start begins
    // afresh. Level 0 is the request itself.
    TransactionRecord* transaction = ENG_check_transaction(context, transaction_handle, qel_req_wrong_db);
    KEX_REQ* instance = level ? CMP_instance_for_level(context, request, level, true) : request;
    EXE_unwind(context, instance);
    EXE_start(context, instance, transaction);
    return instance;
}

}  // namespace

void ENG_commit_if_autocommit(EngineContext* context, TransactionRecord* transaction) {
    // While a statement is nested the flag stays set, so the commit is put off to a later call
    // made once the nesting is back to 0.
    if (!(transaction->flags & TRF_AUTOCOMMIT_DUE) || transaction->statement_nesting)
        return;
    // Cleared before the commit, so a commit that throws is not tried again by the next call on
    // this transaction.
    transaction->flags &= ~TRF_AUTOCOMMIT_DUE;
    TRN_commit(context, transaction, true);
}

bool ENG_take_request_warning(KEX_REQ* request) {
    if (!(request->flags & REQ_flag_warning))
        return false;
    // Taking the warning clears it, so each one is reported once.
    request->flags &= ~REQ_flag_warning;
    return true;
}

QEL_STATUS ENG_compile_request(QEL_STATUS* status, EngineHandle attachment, EngineHandle* request, uint16_t blr_length,
                               const uint8_t* blr) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // The handle variable must hold 0 on entry; otherwise a live handle would be overwritten and
    // its request could no longer be released through it.
    if (!request || *request)
        return refuse(status, qel_bad_req_handle);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        KEX_REQ* compiled = CMP_compile2(context, blr, blr_length, false);
        // Attaching the request or making the handle can fail after the compile. The guard then
        // frees the request, and it is dismissed only once a handle exists to own it.
        auto free_it = make_scope_guard([&] { CMP_free_request(context, compiled); });
        CMP_attach_request(context, compiled);
        const EngineHandle made = ENG_handle_make_owned(EngineHandleKind::request, compiled, context->attachment->handle);
        if (!made)
            ERRS_post_error(qel_virmemexh);
        free_it.dismiss();
        *request = made;
    });
}

QEL_STATUS ENG_start_request(QEL_STATUS* status, EngineHandle request, EngineHandle transaction, uint16_t level) {
    return run_on_request(status, request, true, [&](EngineContext* context, KEX_REQ* compiled) {
        return start_instance(context, compiled, transaction, level);
    });
}

QEL_STATUS ENG_start_and_send(QEL_STATUS* status, EngineHandle request, EngineHandle transaction, uint16_t message,
                              uint16_t length, const void* data, uint16_t level) {
    return run_on_request(status, request, true, [&](EngineContext* context, KEX_REQ* compiled) {
        // Start and send share one pass through run_on_request, so a due autocommit waits until
        // the message has been sent and cannot fall between the two steps.
        KEX_REQ* instance = start_instance(context, compiled, transaction, level);
        EXE_send(context, instance, message, length, data);
        return instance;
    });
}

QEL_STATUS ENG_send(QEL_STATUS* status, EngineHandle request, uint16_t message, uint16_t length, const void* data,
                    uint16_t level) {
    return run_on_request(status, request, true, [&](EngineContext* context, KEX_REQ* compiled) {
        KEX_REQ* instance = ENG_request_level(compiled, level);
        // No transaction handle is passed to this entry; the work continues in the transaction the
        // instance was started in.
        context->transaction = instance->transaction;
        EXE_send(context, instance, message, length, data);
        return instance;
    });
}

QEL_STATUS ENG_receive(QEL_STATUS* status, EngineHandle request, uint16_t message, uint16_t length, void* buffer,
                       uint16_t level) {
    return run_on_request(status, request, true, [&](EngineContext* context, KEX_REQ* compiled) {
        KEX_REQ* instance = ENG_request_level(compiled, level);
        context->transaction = instance->transaction;
        // The buffer is filled before the follow-up steps, so a failing autocommit or a pending
        // warning can return an error status with the data already delivered.
        EXE_receive(context, instance, message, length, buffer);
        return instance;
    });
}

QEL_STATUS ENG_release_request(QEL_STATUS* status, EngineHandle* request) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    // A null pointer is treated as handle 0 and left to the handle check to refuse; the reset
    // after success depends on that refusal.
    const EngineHandle handle = request ? *request : 0;
    const QEL_STATUS code = run_on_request(status, handle, false, [&](EngineContext* context, KEX_REQ* compiled) {
        // The handle goes first, so that it never names freed memory. The null return and the
        // false follow_up keep run_on_request from touching the request afterwards.
        ENG_handle_release(handle, EngineHandleKind::request);
        CMP_free_request(context, compiled);
        return static_cast<KEX_REQ*>(nullptr);
    });
    // The caller's handle is zeroed only on success; after a failure it keeps its value.
    if (!code)
        *request = 0;
    return code;
}

QEL_STATUS ENG_unwind_request(QEL_STATUS* status, EngineHandle request_handle, uint16_t level) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    EngineHoldGuard scheduler;
    KEX_REQ* request = ENG_request_of(request_handle);
    if (!request)
        return refuse(status, qel_bad_req_handle);
    // Unwinding does not use run_on_request: it only requires that the attachment handle resolves
    // and has a database, and it runs neither the autocommit nor the warning step.
    AttachmentRecord* attachment =
        ENG_handle_object<AttachmentRecord>(ENG_attachment_handle(request->attachment), EngineHandleKind::attachment);
    if (!attachment || !attachment->database)
        return refuse(status, qel_bad_db_handle);
    EngineContext context{};
    ENG_enter_context(&context);
    // Filled in by hand because ENG_check_attachment is not called here. The status vector must be
    // in place before the try block, as ENG_return_failure gets nothing but the context.
    context.database = attachment->database;
    context.attachment = attachment;
    context.status_vector = status;
    STATUS_build(status, 0);
    try {
        KEX_REQ* instance = ENG_request_level(request, level);
        context.transaction = instance->transaction;
        EXE_unwind(&context, instance);
    } catch (const status_exception&) {
        return ENG_return_failure(&context);
    }
    return ENG_return_success(&context);
}

QEL_STATUS ENG_transact_request(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction,
                                uint16_t blr_length, const uint8_t* blr, uint16_t in_length, const uint8_t* in,
                                uint16_t out_length, uint8_t* out) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        TransactionRecord* record = ENG_check_transaction(context, transaction, qel_req_wrong_db);
        // Compiled in a pool of its own with its access demanded; a failure
        // on the way leaves nothing.
        KEX_REQ* request = CMP_compile2(context, blr, blr_length, false);
        // Never dismissed: the request lives for this call only and is freed on success as well as
        // on failure, after the last use of its message buffers.
        auto free_it = make_scope_guard([&] { CMP_free_request(context, request); });
        const TreeNode* in_message = CMP_find_message(request->top_node, 0);
        const TreeNode* out_message = CMP_find_message(request->top_node, 1);
        const uint32_t expected_in = message_length(in_message);
        // Input may be left out altogether, but if given it must match exactly: 8 bytes for a
        // 12-byte message post port_len with 8 and 12. A non-zero length that passes also proves
        // in_message is not null, which the copy below needs.
        if (in_length && in_length != expected_in)
            ERRS_post_error(qel_port_len,
                            {STATUS_ARG_NUMBER, in_length, STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(expected_in)});
        if (in_length)
            std::memcpy(request->impure_at(in_message->impure_offset), in, in_length);
        EXE_start(context, request, record);
        // A request that opens by receiving its input stops there; it is
        // handed the input the call brought and runs on to its output.
        if (in_length && (request->flags & REQF_ACTIVE) && request->run_time.operation == REQ_RECEIVE)
            EXE_send(context, request, 0, in_length, in);
        // Unlike the input, a length of 0 is refused when the request has an output message. The
        // check runs after the request has executed but before the autocommit, so a mismatch posts
        // without committing.
        const uint32_t expected_out = message_length(out_message);
        if (out_length != expected_out)
            ERRS_post_error(qel_port_len,
                            {STATUS_ARG_NUMBER, out_length, STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(expected_out)});
        if (out_length)
            std::memcpy(out, request->impure_at(out_message->impure_offset), out_length);
        // Comes last, so the output has been copied and every length check passed before anything
        // is committed.
        ENG_commit_if_autocommit(context, record);
    });
}

}  // namespace Kolvane
