// engine_context.cpp: entering and leaving an engine context, the
// reschedule point with its shutdown and cancel tests, and the installation
// of the entry layer's services (waits, deferred work) for the storage layer.
#include "engine/entry/context/engine_context.h"

#include <algorithm>

#include "common/threads/priority_thread.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/context/wait_queue.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"

namespace Kolvane {

namespace {

void leave_section(void* object) { THR_critsec_leave(static_cast<CriticalSection*>(object)); }

}  // namespace

void ENG_enter_context(EngineContext* context) {
    for (InUseList& list : context->in_use)
        INUSE_reset(&list);
    context->status_vector = nullptr;
    context->status_strings.reset();
    THR_push_context(context);
    context->kind = THREAD_CONTEXT_ENGINE;
}

void ENG_leave_context() {
    EngineContext* context = ENG_current_context();
    if (!context)
        return;
    INUSE_release_all(&context->in_use[ENG_list_critical_sections], &leave_section);
    INUSE_release_all(&context->in_use[ENG_list_sync_objects], nullptr);
    // Nothing is released for the third list, but its chunks go back.
    INUSE_release_all(&context->in_use[ENG_list_other], nullptr);
    THR_pop_context();
}

bool ENG_reschedule_point(EngineContext* context, int16_t new_quantum, bool raise) {
    if (context->inhibit_count)
        return false;

    if (context->flags & ENG_context_sleep) {
        SCH_release_engine();
        THR_yield_slice();
        SCH_acquire_engine();
    } else {
        SCH_yield_engine();
    }

    QEL_STATUS code = 0;
    if (AttachmentRecord* attachment = context->attachment) {
        DatabaseRecord* database = context->database ? context->database : attachment->database;
        const bool request_marked =
            context->request && (context->request->flags & (REQ_flag_uncancellable | REQ_flag_system));
        const bool system_transaction =
            context->transaction && database && context->transaction == database->system_transaction;
        if (database && (database->state & DBB_state_shut) && (attachment->flags & ATT_shut)) {
            code = qel_shutdown;
        } else if (!request_marked && !system_transaction) {
            // Another thread may raise, disable or enable cancel meanwhile:
            // the raise is taken off only while it is still raised and not
            // disabled, and only once.
            uint32_t cancel = attachment->cancel_flags.load(std::memory_order_acquire);
            while ((cancel & ATT_cancel_raised) && !(cancel & ATT_cancel_disabled)) {
                if (attachment->cancel_flags.compare_exchange_weak(cancel, cancel & ~ATT_cancel_raised,
                                                                   std::memory_order_acq_rel)) {
                    code = qel_cancelled;
                    break;
                }
            }
        }
    }
    if (code) {
        if (raise)
            ERRS_post_error(code);  // drops the thread's page latches first
        QEL_STATUS* vector = context->status_vector ? context->status_vector : ERRS_status_vector();
        vector[0] = STATUS_ARG_CODE;
        vector[1] = code;
        vector[2] = STATUS_ARG_END;
        return true;
    }

    if (context->quantum < 1) {
        int quantum = new_quantum;
        if (!quantum) {
            quantum = kDefaultQuantum;
            if (THR_is_boosted())
                quantum *= THR_priority_boost();
        }
        context->quantum = static_cast<int16_t>(std::min(quantum, static_cast<int>(INT16_MAX)));
    }
    return false;
}

void ENG_install_engine_services() {
    // Services of the levels above (security, shutdown) stay as installed.
    EngineServices services = ENGSVC_installed();
    services.reschedule_point = &ENG_reschedule_point;
    services.wait_on_queue = &ENG_wait_on_queue;
    services.wake_queue = &ENG_wake_queue;
    services.run_deferred_work = &DEFER_run_work;
    services.run_post_commit_work = &DEFER_run_post_commit_work;
    services.drop_savepoint_work = &DEFER_drop_savepoint_work;
    services.merge_savepoint_work = &DEFER_merge_savepoint_work;
    ENGSVC_install(&services);
}

}  // namespace Kolvane
