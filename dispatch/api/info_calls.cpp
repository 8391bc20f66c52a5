// info_calls.cpp: request and blob information through the dispatcher.
#include "dispatch/api/info_calls.h"

#include "dispatch/api/object_handles.h"

using namespace Kolvane;

QEL_LONG qel_request_info(QEL_STATUS* status, qel_req_handle* request, uint16_t level, uint16_t item_length,
                          const char* items, uint16_t buffer_length, char* buffer) {
    return DISP_on_handle(status, request, DispatchKind::request, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto info = DISP_entry<DispatchSlot::vtd_request_info>(handle->implementation);
        return info ? info(vector, handle->implementation_handle, level, items ? item_length : 0,
                           reinterpret_cast<const uint8_t*>(items), buffer ? buffer_length : 0,
                           reinterpret_cast<uint8_t*>(buffer))
                    : DISP_unavailable(vector);
    });
}

QEL_LONG qel_blob_info(QEL_STATUS* status, qel_blob_handle* blob, uint16_t item_length, const char* items,
                       uint16_t buffer_length, char* buffer) {
    return DISP_on_handle(status, blob, DispatchKind::blob, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto info = DISP_entry<DispatchSlot::vtd_blob_info>(handle->implementation);
        if (info)
            info(vector, handle->implementation_handle, items ? item_length : 0,
                 reinterpret_cast<const uint8_t*>(items), buffer ? buffer_length : 0,
                 reinterpret_cast<uint8_t*>(buffer));
        else
            DISP_unavailable(vector);
        return vector[1];
    });
}
