// event_entries.cpp: the event entries.
#include "engine/entry/attach/event_entries.h"

#include <algorithm>

#include "common/errors/status_vector.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"

namespace Kolvane {

namespace {

// Hands the event manager's error on as the call's, arguments and all.
[[noreturn]] void post_manager_error(EngineContext* context, const QEL_STATUS* manager) {
    // A failure that left no code in manager[1] would read as success if copied, so a general
    // error is posted instead.
    if (!manager[1])
        ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word("event manager failure")});
    // ERRS_rethrow takes no arguments, so the error must be in the context's vector before it is
    // called.
    std::copy(manager, manager + QEL_STATUS_LENGTH, context->status_vector);
    ERRS_rethrow();
}

}  // namespace

QEL_STATUS ENG_que_events(QEL_STATUS* status, EngineHandle attachment, uint32_t* id, uint16_t length,
                          const uint8_t* events, EventDeliveryRoutine routine, void* argument) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        AttachmentRecord* record = context->attachment;
        // The event manager reports into a vector of its own; its error is
        // posted as the call's.
        QEL_STATUS manager[QEL_STATUS_LENGTH] = {};
        // The session is opened by the first call that needs it and kept in the attachment for
        // later ones. A failed open leaves the field 0, so the next call tries again.
        if (!record->event_session) {
            record->event_session = EVT_open_session(manager);
            if (!record->event_session)
                post_manager_error(context, manager);
        }
        const EngineLock* lock = context->database->database_lock;
        // Without a database lock the key length is 0 and the interest is queued with no key bytes
        // counted.
        const uint32_t key_length = lock ? lock->key_length : 0;
        const char* key = lock ? reinterpret_cast<const char*>(lock->key()) : "";
        const uint32_t queued =
            EVT_queue_interest(manager, record->event_session, key_length, key, length, events, routine, argument);
        // An id of 0 means failure, which is why ENG_cancel_events can take 0 as nothing to
        // cancel.
        if (!queued)
            post_manager_error(context, manager);
        if (id)
            *id = queued;
    });
}

QEL_STATUS ENG_cancel_events(QEL_STATUS* status, EngineHandle attachment, const uint32_t* id) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return ENG_run_checked(status, attachment, [&](EngineContext*) {
        // A null id or an id of 0 never reaches the event manager, though the attachment is still
        // checked first.
        if (id && *id)
            EVT_cancel_interest(*id);
    });
}

void ENG_close_event_session(AttachmentRecord* attachment) {
    if (!attachment->event_session)
        return;
    EVT_close_session(attachment->event_session);
    // Zeroing the field makes a second close do nothing and stops the closed session from being
    // used again.
    attachment->event_session = 0;
}

}  // namespace Kolvane
