// dispatch_calls.cpp: status vectors of the public calls and the scheduler
// bracket around an implementation's entry.
#include "dispatch/handles/dispatch_calls.h"

#include <algorithm>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "platform/thread.h"

namespace Kolvane {

DispatchStatus::DispatchStatus(QEL_STATUS* caller) : local_{}, vector_(caller ? caller : local_) {
    vector_[0] = STATUS_ARG_CODE;
    vector_[1] = 0;
    vector_[2] = STATUS_ARG_END;
}

namespace {

// The scheduler serves only threads it knows; a program's own threads call
// the API without having been started through it.
void know_thread() {
    if (!THR_find_scheduler_record())
        THR_register_thread(plat::current_thread(), plat::current_thread_id(), 0);
}

}  // namespace

DispatchEntry::DispatchEntry() : entered_(!SCH_thread_holds_engine()) {
    if (entered_) {
        know_thread();
        SCH_acquire_engine();
    }
}

void DispatchEntry::leave() {
    if (entered_)
        SCH_release_engine();
    entered_ = false;
}

QEL_STATUS DispatchEntry::leave_and_return(const QEL_STATUS* status) {
    leave();
    return DISP_return_code(status);
}

void DISP_enter() {
    know_thread();
    SCH_acquire_engine();
}

void DISP_leave() { SCH_release_engine(); }

QEL_STATUS DISP_leave_and_return(const QEL_STATUS* status) {
    DISP_leave();
    return DISP_return_code(status);
}

QEL_STATUS DISP_post_code(QEL_STATUS* status, QEL_STATUS code) {
    QEL_STATUS local[QEL_STATUS_LENGTH];
    if (!status)
        status = local;
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
    return code;
}

void DISP_keep_warnings(QEL_STATUS* status) {
    status[0] = STATUS_ARG_CODE;
    status[1] = 0;
    if (status[2] != STATUS_ARG_WARNING)
        status[2] = STATUS_ARG_END;
}

void FirstErrorVector::succeeded() {
    if (kept_)
        std::copy(scratch_, scratch_ + QEL_STATUS_LENGTH, caller_);
}

}  // namespace Kolvane
