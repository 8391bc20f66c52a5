// service_calls.cpp: services-manager sessions through the dispatcher.
#include "dispatch/api/service_calls.h"

#include <cstring>
#include <string>

#include "dispatch/api/database_calls.h"
#include "dispatch/api/object_handles.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "engine/entry/services/service_session.h"

namespace Kolvane {

namespace {

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The service name: counted (its trailing blanks dropped, never its first
// byte) or NUL-terminated (as it stands).
std::string service_name(uint16_t length, const char* name) {
    if (length == 0)
        return std::string(name);
    std::string text(name, length);
    while (text.size() > 1 && text.back() == ' ')
        text.pop_back();
    return text;
}

QEL_STATUS post_no_name(QEL_STATUS* status) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_service_att_err;
    status[2] = STATUS_ARG_CODE;
    status[3] = qel_svc_name_missing;
    status[4] = STATUS_ARG_END;
    return qel_service_att_err;
}

// The services manager in this process takes the server off line through
// the dispatcher's shutting-down flag.
void set_offline(bool offline) { DISP_set_shutting_down(offline); }

// The session's handle record -> null when the value names none.
DispatchHandle* session(uint32_t value) { return DISP_handle(value, DispatchKind::service); }

// Gives the implementation's session back when no handle can be had.
void give_back(uint16_t n, uint32_t made) {
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    if (auto detach = DISP_entry<DispatchSlot::qel_service_detach>(n))
        detach(scratch, &made);
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_service_attach(QEL_STATUS* caller, uint16_t name_length, const char* name, qel_svc_handle* variable,
                            uint16_t spb_length, const char* spb) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_svc_handle);
    if (!name)
        return post_no_name(status);
    if (spb_length > 0 && !spb)
        return DISP_post_code(status, qel_bad_spb_form);
    if (DISP_shutting_down())
        return DISP_post_code(status, qel_shutwarn);
    const std::string text = service_name(name_length, name);
    SVC_set_offline_routine(&set_offline);
    DISP_start_implementations();
    DispatchEntry entry;
    FirstErrorVector vectors(status);
    for (uint16_t n = 0; n < kImplementations; ++n) {
        if (!DISP_implementation_enabled(n))
            continue;
        auto attach = DISP_entry<DispatchSlot::qel_service_attach>(n);
        uint32_t made = 0;
        QEL_STATUS* vector = vectors.next();
        const QEL_STATUS code =
            attach ? attach(vector, static_cast<uint16_t>(text.size()), text.c_str(), &made, spb_length, bytes_of(spb))
                   : DISP_unavailable(vector);
        vectors.answered(code);
        if (code != 0)
            continue;
        vectors.succeeded();
        const uint32_t value = DISP_new_handle(n, DispatchKind::service);
        if (!value) {
            give_back(n, made);
            *variable = 0;
            entry.leave();
            return DISP_post_code(status, qel_virmemexh);
        }
        session(value)->implementation_handle = made;
        *variable = value;
        DISP_keep_warnings(status);
        return 0;
    }
    if (!status.code())
        DISP_unavailable(status);
    if (status.code() == qel_unavailable)
        DISP_post_code(status, qel_service_att_err);
    return entry.leave_and_return(status);
}

QEL_LONG qel_service_detach(QEL_STATUS* caller, qel_svc_handle* variable) {
    const uint32_t value = variable ? *variable : 0;
    // The handle ends, and its cleanups run outside the scheduler, only
    // after the implementation's session ended.
    bool detached = false;
    CleanupNode* cleanups = nullptr;
    const QEL_LONG code =
        DISP_on_handle(caller, variable, DispatchKind::service, [&](QEL_STATUS* status, DispatchHandle* handle) {
            uint32_t own = handle->implementation_handle;
            auto detach = DISP_entry<DispatchSlot::qel_service_detach>(handle->implementation);
            if ((detach ? detach(status, &own) : DISP_unavailable(status)) != 0)
                return true;
            detached = true;
            if ((handle = session(value))) {
                cleanups = handle->cleanups;
                handle->cleanups = nullptr;
                DISP_free_handle(value);
            }
            return false;
        });
    if (!detached)
        return code;
    DISP_run_cleanups(cleanups, variable);
    *variable = 0;
    return 0;
}

QEL_LONG qel_service_query(QEL_STATUS* caller, qel_svc_handle* variable, QEL_LONG* /*reserved*/, uint16_t send_length,
                           const char* send_items, uint16_t request_length, const char* request_items,
                           uint16_t buffer_length, char* buffer) {
    return DISP_on_handle(caller, variable, DispatchKind::service, [&](QEL_STATUS* status, DispatchHandle* handle) {
        uint32_t own = handle->implementation_handle;
        uint32_t reserved = 0;
        auto query = DISP_entry<DispatchSlot::qel_service_query>(handle->implementation);
        // Missing item lists count as empty; no buffer takes no answer.
        return query ? query(status, &own, &reserved, send_items ? send_length : 0, bytes_of(send_items),
                             request_items ? request_length : 0, bytes_of(request_items), buffer ? buffer_length : 0,
                             reinterpret_cast<uint8_t*>(buffer))
                     : DISP_unavailable(status);
    });
}

QEL_LONG qel_service_start(QEL_STATUS* caller, qel_svc_handle* variable, QEL_LONG* /*reserved*/, uint16_t spb_length,
                           const char* spb) {
    // A parameter block missing for its length is refused before the
    // scheduler is entered (a bad session handle is reported first).
    if (spb_length > 0 && !spb && session(variable ? *variable : 0))
        return DISP_post_code(DispatchStatus(caller), qel_bad_spb_form);
    return DISP_on_handle(caller, variable, DispatchKind::service, [&](QEL_STATUS* status, DispatchHandle* handle) {
        uint32_t own = handle->implementation_handle;
        uint32_t reserved = 0;
        auto start = DISP_entry<DispatchSlot::qel_service_start>(handle->implementation);
        return start ? start(status, &own, &reserved, spb_length, bytes_of(spb)) : DISP_unavailable(status);
    });
}

namespace Kolvane {

void DISP_set_service_shutdown(void (*routine)(void* argument), void* argument) {
    SVC_set_shutdown_callback(routine, argument);
}

}  // namespace Kolvane
