// service_entries.cpp: the service entries over the services manager.
#include "engine/entry/services/service_entries.h"

#include <cstring>
#include <new>

#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "common/threads/scheduler.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/services/service_query.h"
#include "engine/entry/services/service_table.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

ServiceSession* session_of(const EngineHandle* handle) {
    return handle ? ENG_handle_object<ServiceSession>(*handle, EngineHandleKind::service) : nullptr;
}

// Leaves the engine for its lifetime when the calling thread holds it (the
// dispatcher calls inside it): a service thread enters the engine while
// the client's start or query waits for it.
class OutsideEngine {
public:
    OutsideEngine() : left_(SCH_thread_holds_engine()) {
        if (left_)
            SCH_release_engine();
    }
    ~OutsideEngine() {
        if (left_)
            SCH_acquire_engine();
    }
    OutsideEngine(const OutsideEngine&) = delete;
    OutsideEngine& operator=(const OutsideEngine&) = delete;

private:
    bool left_;
};

// Runs work outside the engine, with the thread's own vector as the one errors are posted
// into (the manager's calls make no engine context of their own), and
// hands the result to the caller's status.
template <typename Work>
QEL_STATUS run_manager_call(QEL_STATUS* status, Work work) {
    OutsideEngine outside;
    QEL_STATUS* posted = ERRS_status_vector();
    STATUS_build(posted, 0);
    try {
        work();
    } catch (const status_exception&) {
        std::memcpy(status, posted, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
        return status[1];
    } catch (const std::bad_alloc&) {
        STATUS_build(status, qel_virmemexh);
        return qel_virmemexh;
    }
    STATUS_build(status, 0);
    return 0;
}

// An error of the session's service thread, answered once: its texts are
// copied into the thread's area, the session's vector cleared.
QEL_STATUS take_service_error(ServiceSession* session, QEL_STATUS* status) {
    std::lock_guard lock(SVC_lock());
    if (session->status[1] == 0)
        return 0;
    std::memcpy(status, session->status, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status[i] != STATUS_ARG_END; i += 2)
        if (status[i] == STATUS_ARG_STRING)
            status[i + 1] = STATUS_word(ERRS_save_cstring(reinterpret_cast<const char*>(status[i + 1])));
    STATUS_build(session->status, 0);
    return status[1];
}

}  // namespace

QEL_STATUS ENG_service_attach(QEL_STATUS* status, uint16_t name_length, const char* name, EngineHandle* handle,
                              uint16_t spb_length, const uint8_t* spb) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (!handle || *handle)
        return refuse(status, qel_bad_svc_handle);
    if (!name)
        return refuse(status, qel_service_att_err);
    ServiceSession* session = nullptr;
    const QEL_STATUS code =
        run_manager_call(status, [&] { session = SVC_connect(name_length, name, spb_length, spb); });
    if (code)
        return code;
    *handle = ENG_handle_make(EngineHandleKind::service, session);
    if (!*handle) {
        SVC_disconnect(session);
        return refuse(status, qel_virmemexh);
    }
    return 0;
}

QEL_STATUS ENG_service_detach(QEL_STATUS* status, EngineHandle* handle) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    ServiceSession* session = session_of(handle);
    if (!session)
        return refuse(status, qel_bad_svc_handle);
    ENG_handle_release(*handle, EngineHandleKind::service);
    *handle = 0;
    return run_manager_call(status, [&] { SVC_disconnect(session); });
}

QEL_STATUS ENG_service_query(QEL_STATUS* status, EngineHandle* handle, uint32_t*, uint16_t send_length,
                             const uint8_t* send_items, uint16_t receive_length, const uint8_t* receive_items,
                             uint16_t buffer_length, uint8_t* buffer) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    ServiceSession* session = session_of(handle);
    if (!session)
        return refuse(status, qel_bad_svc_handle);
    if ((receive_length && !receive_items) || (buffer_length && !buffer) || (send_length && !send_items))
        return refuse(status, qel_bad_spb_form);
    if (const QEL_STATUS code = run_manager_call(status, [&] {
            SVC_query(session, send_length, send_items, receive_length, receive_items, buffer_length, buffer);
        }))
        return code;
    return take_service_error(session, status);
}

QEL_STATUS ENG_service_start(QEL_STATUS* status, EngineHandle* handle, uint32_t*, uint16_t spb_length,
                             const uint8_t* spb) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    ServiceSession* session = session_of(handle);
    if (!session)
        return refuse(status, qel_bad_svc_handle);
    if (spb_length && !spb)
        return refuse(status, qel_bad_spb_form);
    return run_manager_call(status, [&] { SVC_launch(session, spb_length, spb); });
}

void ENG_ignore_path_setting(const char*) {}

}  // namespace Kolvane
