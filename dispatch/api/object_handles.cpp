// object_handles.cpp: the lists of request and blob handles under a
// database, the chain member on a database, and the check that the
// engine's entries have the types these slots are called through.
#include "dispatch/api/object_handles.h"

#include <cstddef>
#include <type_traits>

#include "engine/entry/engine_entries.h"

namespace Kolvane {

namespace {

template <EngineSlot engine, DispatchSlot dispatch>
constexpr bool same_type() {
    return std::is_same_v<typename EngineSlotRoutine<engine>::type, typename DispatchSlotRoutine<dispatch>::type>;
}

static_assert(same_type<EngineSlot::vtd_compile_request, DispatchSlot::vtd_compile_request>());
static_assert(same_type<EngineSlot::vtd_start_request, DispatchSlot::vtd_start_request>());
static_assert(same_type<EngineSlot::vtd_start_and_send, DispatchSlot::vtd_start_and_send>());
static_assert(same_type<EngineSlot::vtd_send, DispatchSlot::vtd_send>());
static_assert(same_type<EngineSlot::vtd_receive, DispatchSlot::vtd_receive>());
static_assert(same_type<EngineSlot::vtd_unwind_request, DispatchSlot::vtd_unwind_request>());
static_assert(same_type<EngineSlot::vtd_release_request, DispatchSlot::vtd_release_request>());
static_assert(same_type<EngineSlot::vtd_request_info, DispatchSlot::vtd_request_info>());
static_assert(same_type<EngineSlot::qel_transact_request, DispatchSlot::qel_transact_request>());
static_assert(same_type<EngineSlot::vtd_open_blob2, DispatchSlot::vtd_open_blob2>());
static_assert(same_type<EngineSlot::vtd_create_blob2, DispatchSlot::vtd_create_blob2>());
static_assert(same_type<EngineSlot::vtd_get_segment, DispatchSlot::vtd_get_segment>());
static_assert(same_type<EngineSlot::vtd_put_segment, DispatchSlot::vtd_put_segment>());
static_assert(same_type<EngineSlot::vtd_seek_blob, DispatchSlot::vtd_seek_blob>());
static_assert(same_type<EngineSlot::vtd_blob_info, DispatchSlot::vtd_blob_info>());
static_assert(same_type<EngineSlot::vtd_close_blob, DispatchSlot::vtd_close_blob>());
static_assert(same_type<EngineSlot::vtd_cancel_blob, DispatchSlot::vtd_cancel_blob>());
static_assert(same_type<EngineSlot::vtd_get_slice, DispatchSlot::vtd_get_slice>());
static_assert(same_type<EngineSlot::vtd_put_slice, DispatchSlot::vtd_put_slice>());
static_assert(same_type<EngineSlot::vtd_que_events, DispatchSlot::vtd_que_events>());
static_assert(same_type<EngineSlot::vtd_cancel_events, DispatchSlot::vtd_cancel_events>());
static_assert(std::is_same_v<qel_event_callback, EventDeliveryRoutine>);

// A blob id is handed over in the caller's own QEL_QUAD.
static_assert(sizeof(BlobId) == sizeof(QEL_QUAD));
static_assert(offsetof(BlobId, relation_id) == offsetof(QEL_QUAD, quad_high));
static_assert(offsetof(BlobId, number) == offsetof(QEL_QUAD, quad_low));

}  // namespace

uint32_t* DISP_list_of(DispatchHandle* database, DispatchKind kind) {
    if (kind == DispatchKind::statement)
        return &database->statements;
    return kind == DispatchKind::request ? &database->requests : &database->blobs;
}

void DISP_push_on_list(DispatchHandle* database, uint32_t value, DispatchHandle* handle) {
    uint32_t* head = DISP_list_of(database, handle->type);
    handle->next = *head;
    *head = value;
}

void DISP_unlink_from_list(DispatchHandle* database, uint32_t value, DispatchHandle* handle) {
    uint32_t* link = DISP_list_of(database, handle->type);
    // Every step lands on a live handle of the list's kind, and the list
    // holds fewer handles than the table.
    for (uint32_t steps = 0; *link && steps < kHandleCapacity; ++steps) {
        if (*link == value) {
            *link = handle->next;
            handle->next = 0;
            return;
        }
        DispatchHandle* on_list = DISP_handle(*link, handle->type);
        if (!on_list)
            return;
        link = &on_list->next;
    }
}

void DISP_free_listed_handle(uint32_t value, DispatchKind kind) {
    if (DispatchHandle* ended = DISP_handle(value, kind)) {
        if (DispatchHandle* database = DISP_handle(ended->parent, DispatchKind::database))
            DISP_unlink_from_list(database, value, ended);
        DISP_free_handle(value);
    }
}

const DispatchHandle* DISP_member_on(uint32_t database, uint32_t chain) {
    return DISP_handle(DISP_find_sub_transaction(database, chain), DispatchKind::transaction);
}

}  // namespace Kolvane
