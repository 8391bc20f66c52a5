// service_entries.cpp: the service entries over the seam of the services
// manager.
#include "engine/entry/attach/service_entries.h"

#include "engine/entry/attach/entry_frame.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

// The seam: what the services manager answers while it is absent.
QEL_STATUS service_unavailable(QEL_STATUS* status) { return refuse(status, qel_unavailable); }

// A live session handle -> 0, else bad_svc_handle in status.
QEL_STATUS check_session(QEL_STATUS* status, const EngineHandle* handle) {
    if (!handle || !ENG_handle_lookup(*handle, EngineHandleKind::service))
        return refuse(status, qel_bad_svc_handle);
    return 0;
}

}  // namespace

QEL_STATUS ENG_service_attach(QEL_STATUS* status, uint16_t, const char*, EngineHandle* handle, uint16_t,
                              const uint8_t*) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (!handle || *handle)
        return refuse(status, qel_bad_svc_handle);
    return service_unavailable(status);
}

QEL_STATUS ENG_service_detach(QEL_STATUS* status, EngineHandle* handle) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (const QEL_STATUS code = check_session(status, handle))
        return code;
    return service_unavailable(status);
}

QEL_STATUS ENG_service_query(QEL_STATUS* status, EngineHandle* handle, uint32_t*, uint16_t, const uint8_t*, uint16_t,
                             const uint8_t*, uint16_t, uint8_t*) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (const QEL_STATUS code = check_session(status, handle))
        return code;
    return service_unavailable(status);
}

QEL_STATUS ENG_service_start(QEL_STATUS* status, EngineHandle* handle, uint32_t*, uint16_t, const uint8_t*) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (const QEL_STATUS code = check_session(status, handle))
        return code;
    return service_unavailable(status);
}

void ENG_ignore_path_setting(const char*) {}

}  // namespace Kolvane
