// entry_checks.cpp: the handle checks of the engine entries (and the
// counted context of the calls that check for themselves), their common
// exits, a request's instance by level, and cancel.
#include "engine/entry/context/entry_checks.h"

#include <cassert>

#include "common/errors/status_vector.h"
#include "engine/entry/context/engine_context.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Fails a call whose use was already counted.
QEL_STATUS fail_counted(EngineContext* context, QEL_STATUS* status, QEL_STATUS code,
                        std::initializer_list<QEL_STATUS> arguments = {}) {
    STATUS_build(status, code, arguments);
    return ENG_return_failure(context);
}

// Takes a raised, not disabled cancel off the word -> whether it did.
bool take_cancel(AttachmentRecord* attachment) {
    uint32_t flags = attachment->cancel_flags.load(std::memory_order_acquire);
    while ((flags & ATT_cancel_raised) && !(flags & ATT_cancel_disabled)) {
        if (attachment->cancel_flags.compare_exchange_weak(flags, flags & ~ATT_cancel_raised,
                                                           std::memory_order_acq_rel))
            return true;
    }
    return false;
}

}  // namespace

QEL_STATUS ENG_check_attachment(EngineContext* context, EngineHandle handle, QEL_STATUS* status) {
    assert(context == ENG_current_context() && "the caller enters the context first");
    AttachmentRecord* attachment = ENG_handle_object<AttachmentRecord>(handle, EngineHandleKind::attachment);
    if (!attachment || !attachment->database)
        return ENG_set_handle_error(status, qel_bad_db_handle, context);

    DatabaseRecord* database = attachment->database;
    context->database = database;
    context->attachment = attachment;
    context->transaction = nullptr;
    context->request = nullptr;
    context->default_pool = nullptr;
    context->quantum = kDefaultQuantum;
    context->inhibit_count = 0;
    context->flags = ENG_context_counted;
    context->status_vector = status;
    ++database->use_count;

    if (database->flags & DBB_bugchecked)
        return fail_counted(context, status, qel_bug_check, {STATUS_ARG_STRING, STATUS_word(kEngBugcheckRefusal)});
    const bool privileged = attachment->user_flags & (USR_sysdba | USR_owner);
    if ((attachment->flags & ATT_shut) || ((database->state & DBB_state_shut) && !privileged)) {
        // Counted strings of the records carry a NUL after their text.
        const CountedString* name = attachment->database_file_name;
        return fail_counted(context, status, qel_shutdown, {STATUS_ARG_STRING, STATUS_word(name ? name->text() : "")});
    }
    if (take_cancel(attachment))
        return fail_counted(context, status, qel_cancelled);
    // What an earlier call left in the caller's vector is no part of this
    // one: errors posted by the work start from a clean vector.
    STATUS_build(status, 0);
    return 0;
}

void ENG_enter_attachment_call(EngineContext* context, AttachmentRecord* attachment, QEL_STATUS* status) {
    DatabaseRecord* database = attachment->database;
    context->database = database;
    context->attachment = attachment;
    context->default_pool = database->permanent_pool;
    context->status_vector = status;
    context->quantum = kDefaultQuantum;
    context->flags |= ENG_context_counted;
    ++database->use_count;
}

TransactionRecord* ENG_check_transaction(EngineContext* context, EngineHandle handle, QEL_STATUS code) {
    assert(context->attachment && "the attachment is checked first");
    TransactionRecord* transaction = ENG_handle_object<TransactionRecord>(handle, EngineHandleKind::transaction);
    if (!transaction)
        ERRS_post_error(qel_bad_trans_handle);
    for (TransactionRecord* member = transaction; member; member = member->chain) {
        if (member->attachment == context->attachment) {
            context->transaction = member;
            return member;
        }
    }
    ERRS_post_error(code);
}

QEL_STATUS ENG_set_handle_error(QEL_STATUS* status, QEL_STATUS code, EngineContext* context) {
    if (context)
        ENG_leave_context();
    STATUS_build(status, code);
    return code;
}

KEX_REQ* ENG_request_level(KEX_REQ* request, uint16_t level) {
    if (!level)
        return request;
    RequestVector<KEX_REQ>* instances = request->instances;
    if (!instances || level >= instances->count || !instances->items[level])
        ERRS_post_error(qel_req_sync);
    return instances->items[level];
}

void ENG_release_use(EngineContext* context) {
    if (!(context->flags & ENG_context_counted))
        return;
    context->flags &= ~ENG_context_counted;
    if (context->database && context->database->use_count)
        --context->database->use_count;
}

QEL_STATUS ENG_return_success(EngineContext* context) {
    ENG_release_use(context);
    QEL_STATUS* status = context->status_vector;
    if (status) {
        const bool clean =
            status[0] == STATUS_ARG_CODE && status[1] == 0 &&
            (status[2] == STATUS_ARG_END || status[2] == STATUS_ARG_CODE || status[2] == STATUS_ARG_WARNING);
        if (!clean)
            STATUS_build(status, 0);
    }
    ENG_leave_context();
    return status ? status[1] : 0;
}

QEL_STATUS ENG_return_failure(EngineContext* context) {
    ENG_release_use(context);
    QEL_STATUS* status = context->status_vector;
    ENG_leave_context();
    return status ? status[1] : 0;
}

QEL_STATUS ENG_cancel_operation(QEL_STATUS* status, EngineHandle attachment, int option) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!status)
        status = local;
    struct Visit {
        int option;
        bool usable = false;
    } visit{option};
    ENG_handle_visit(
        attachment, EngineHandleKind::attachment,
        [](void* object, void* argument) {
            auto* record = static_cast<AttachmentRecord*>(object);
            auto* v = static_cast<Visit*>(argument);
            if (!record->database)
                return;
            v->usable = true;
            switch (static_cast<CancelOption>(v->option)) {
            case CancelOption::disable:
                record->cancel_flags.fetch_or(ATT_cancel_disabled, std::memory_order_acq_rel);
                break;
            case CancelOption::enable:
                record->cancel_flags.fetch_and(~ATT_cancel_disabled, std::memory_order_acq_rel);
                break;
            case CancelOption::raise:
                record->cancel_flags.fetch_or(ATT_cancel_raised, std::memory_order_acq_rel);
                break;
            }
        },
        &visit);
    if (!visit.usable)
        return ENG_set_handle_error(status, qel_bad_db_handle, nullptr);
    STATUS_build(status, 0);
    return 0;
}

}  // namespace Kolvane
