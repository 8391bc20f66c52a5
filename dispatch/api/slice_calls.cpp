// slice_calls.cpp: reading and writing array slices through the
// dispatcher.
#include "dispatch/api/slice_calls.h"

#include <algorithm>

#include "dispatch/api/object_handles.h"
#include "engine/entry/engine_entries.h"

namespace Kolvane {

namespace {

// A slice buffer's length as the caller gave it: none without a buffer or
// for a negative length.
uint32_t slice_room(const void* slice, QEL_LONG length) {
    return slice && length > 0 ? static_cast<uint32_t>(length) : 0;
}

BlobId engine_id(const QEL_QUAD& id) { return BlobId{static_cast<uint32_t>(id.quad_high), id.quad_low}; }

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_get_slice(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* array_id,
                       uint16_t sdl_length, const unsigned char* sdl, uint16_t parameter_length,
                       const unsigned char* parameters, QEL_LONG slice_length, void* slice, QEL_LONG* returned_length) {
    return DISP_on_database_and_member(
        status, database, transaction, [&](QEL_STATUS* vector, const DispatchHandle* handle, uint32_t own) {
            auto get = DISP_entry<DispatchSlot::vtd_get_slice>(handle->implementation);
            const BlobId id = array_id ? engine_id(*array_id) : BlobId{};
            const uint32_t room = slice_room(slice, slice_length);
            uint32_t moved = 0;
            const QEL_STATUS code = get ? get(vector, handle->implementation_handle, own, array_id ? &id : nullptr,
                                              sdl ? sdl_length : 0, sdl, parameters ? parameter_length : 0, parameters,
                                              room, static_cast<uint8_t*>(slice), &moved)
                                        : DISP_unavailable(vector);
            if (!code && returned_length)
                *returned_length = static_cast<QEL_LONG>(std::min(moved, room));
            return code;
        });
}

QEL_LONG qel_put_slice(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* array_id,
                       uint16_t sdl_length, const unsigned char* sdl, uint16_t parameter_length,
                       const unsigned char* parameters, QEL_LONG slice_length, const void* slice) {
    return DISP_on_database_and_member(
        status, database, transaction, [&](QEL_STATUS* vector, const DispatchHandle* handle, uint32_t own) {
            auto put = DISP_entry<DispatchSlot::vtd_put_slice>(handle->implementation);
            BlobId id = array_id ? engine_id(*array_id) : BlobId{};
            const QEL_STATUS code = put ? put(vector, handle->implementation_handle, own, array_id ? &id : nullptr,
                                              sdl ? sdl_length : 0, sdl, parameters ? parameter_length : 0, parameters,
                                              slice_room(slice, slice_length), static_cast<const uint8_t*>(slice))
                                        : DISP_unavailable(vector);
            if (!code && array_id) {
                array_id->quad_high = static_cast<QEL_LONG>(id.relation_id);
                array_id->quad_low = id.number;
            }
            return code;
        });
}
