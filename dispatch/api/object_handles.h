// object_handles.h: what the request, blob, slice, event and statement
// calls share: the routine types of their slots, the database's lists of
// request and blob handles, and the member of a transaction chain on a
// database.
#pragma once

// A request or blob handle names its database as parent and sits on that
// database's list (requests or blobs), pushed at the front; ending it
// unlinks it by searching from the head.  Lists are read and changed only
// inside the engine scheduler.
//
// The routines have the C signatures of the engine's entries for their
// slots, with 32-bit handles; a loadable image exports routines of these
// types.  A blob or array id crosses as the engine's BlobId, which has the
// layout of the API's QEL_QUAD (the high word first).

#include <cstdint>

#include "common/ipc/event_manager.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "qvapi.h"

namespace Kolvane {

struct BlobId;

using DispatchCompileEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t* request,
                                            uint16_t blr_length, const uint8_t* blr);
using DispatchStartRequestEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint32_t transaction,
                                                 uint16_t level);
using DispatchStartAndSendEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint32_t transaction,
                                                 uint16_t message, uint16_t length, const void* data, uint16_t level);
using DispatchSendEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint16_t message, uint16_t length,
                                         const void* data, uint16_t level);
using DispatchReceiveEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint16_t message, uint16_t length,
                                            void* buffer, uint16_t level);
using DispatchUnwindEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint16_t level);
using DispatchRequestInfoEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t request, uint16_t level,
                                                uint16_t items_length, const uint8_t* items, uint16_t buffer_length,
                                                uint8_t* buffer);
using DispatchTransactEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                             uint16_t blr_length, const uint8_t* blr, uint16_t in_length,
                                             const uint8_t* in, uint16_t out_length, uint8_t* out);
// Open and create without a parameter block (slots 11 and 6), and with one
// (slots 30 and 31).
using DispatchOpenBlobEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                             uint32_t* blob, const BlobId* id);
using DispatchCreateBlobEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                               uint32_t* blob, BlobId* id);
using DispatchOpenBlob2Entry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                              uint32_t* blob, const BlobId* id, uint16_t bpb_length,
                                              const uint8_t* bpb);
using DispatchCreateBlob2Entry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                                uint32_t* blob, BlobId* id, uint16_t bpb_length, const uint8_t* bpb);
using DispatchGetSegmentEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t blob, uint16_t* length,
                                               uint16_t buffer_length, uint8_t* buffer);
using DispatchPutSegmentEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t blob, uint16_t length,
                                               const uint8_t* bytes);
using DispatchSeekBlobEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t blob, int16_t mode, int32_t offset,
                                             int32_t* position);
using DispatchBlobInfoEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t blob, uint16_t items_length,
                                             const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);
using DispatchGetSliceEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction,
                                             const BlobId* id, uint16_t sdl_length, const uint8_t* sdl,
                                             uint16_t parameter_length, const uint8_t* parameters,
                                             uint32_t slice_length, uint8_t* slice, uint32_t* returned);
using DispatchPutSliceEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction, BlobId* id,
                                             uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length,
                                             const uint8_t* parameters, uint32_t slice_length, const uint8_t* slice);
using DispatchQueEventsEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t* id, uint16_t length,
                                              const uint8_t* events, EventDeliveryRoutine routine, void* argument);
using DispatchCancelEventsEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, const uint32_t* id);

template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_compile_request> {
    using type = DispatchCompileEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_start_request> {
    using type = DispatchStartRequestEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_start_and_send> {
    using type = DispatchStartAndSendEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_send> {
    using type = DispatchSendEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_receive> {
    using type = DispatchReceiveEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_unwind_request> {
    using type = DispatchUnwindEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_release_request> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_request_info> {
    using type = DispatchRequestInfoEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_transact_request> {
    using type = DispatchTransactEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_open_blob> {
    using type = DispatchOpenBlobEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_create_blob> {
    using type = DispatchCreateBlobEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_open_blob2> {
    using type = DispatchOpenBlob2Entry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_create_blob2> {
    using type = DispatchCreateBlob2Entry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_get_segment> {
    using type = DispatchGetSegmentEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_put_segment> {
    using type = DispatchPutSegmentEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_seek_blob> {
    using type = DispatchSeekBlobEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_blob_info> {
    using type = DispatchBlobInfoEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_close_blob> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_cancel_blob> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_get_slice> {
    using type = DispatchGetSliceEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_put_slice> {
    using type = DispatchPutSliceEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_que_events> {
    using type = DispatchQueEventsEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_cancel_events> {
    using type = DispatchCancelEventsEntry;
};

// The routine types of the statement slots (implementation handles; the
// execute immediate slots take the database's and the transaction's).
using DsqlAllocateEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t* statement);
using DsqlPrepareEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement, uint16_t length,
                                        const char* text, uint16_t dialect, uint16_t item_length, const uint8_t* items,
                                        uint16_t buffer_length, uint8_t* buffer);
using DsqlExecute2Entry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement,
                                         uint16_t in_blr_length, const uint8_t* in_blr, uint16_t in_type,
                                         uint16_t in_length, const uint8_t* in_message, uint16_t out_blr_length,
                                         const uint8_t* out_blr, uint16_t out_type, uint16_t out_length,
                                         uint8_t* out_message);
using DsqlExecuteEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement,
                                        uint16_t in_blr_length, const uint8_t* in_blr, uint16_t in_type,
                                        uint16_t in_length, const uint8_t* in_message);
using DsqlImmediate2Entry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* database, uint32_t* transaction,
                                           uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                           const uint8_t* in_blr, uint16_t in_type, uint16_t in_length,
                                           const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
                                           uint16_t out_type, uint16_t out_length, uint8_t* out_message);
using DsqlImmediateEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* database, uint32_t* transaction,
                                          uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                          const uint8_t* in_blr, uint16_t in_type, uint16_t in_length,
                                          const uint8_t* in_message);
using DsqlFetchEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* statement, uint16_t blr_length, const uint8_t* blr,
                                      uint16_t type, uint16_t length, uint8_t* message);
using DsqlInsertEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* statement, uint16_t blr_length, const uint8_t* blr,
                                       uint16_t type, uint16_t length, const uint8_t* message);
using DsqlFreeEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* statement, uint16_t option);
using DsqlCursorEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* statement, const char* name, uint16_t type);
using DsqlInfoEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* statement, uint16_t item_length,
                                     const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);

template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_allocate_statement> {
    using type = DsqlAllocateEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_prepare> {
    using type = DsqlPrepareEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_execute2> {
    using type = DsqlExecute2Entry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_execute> {
    using type = DsqlExecuteEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_execute_immediate2> {
    using type = DsqlImmediate2Entry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_execute_immediate> {
    using type = DsqlImmediateEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_fetch> {
    using type = DsqlFetchEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_insert> {
    using type = DsqlInsertEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_free_statement> {
    using type = DsqlFreeEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_set_cursor> {
    using type = DsqlCursorEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_dsql_sql_info> {
    using type = DsqlInfoEntry;
};

// The list of a database that holds handles of that kind (requests, blobs or
// statements).
uint32_t* DISP_list_of(DispatchHandle* database, DispatchKind kind);

// Pushes the handle at the front of its database's list.
void DISP_push_on_list(DispatchHandle* database, uint32_t value, DispatchHandle* handle);

// Unlinks the handle from its database's list (searching from the head);
// a handle not on the list is left alone.
void DISP_unlink_from_list(DispatchHandle* database, uint32_t value, DispatchHandle* handle);

// Ends the handle of value once its implementation ended the object: the
// handle is found again by its value (the call may have left the
// scheduler, and a handle whose database ended is gone already), unlinked
// from its database's list and freed.
void DISP_free_listed_handle(uint32_t value, DispatchKind kind);

// The transaction record of the chain's member on the database, or null
// when the chain has none (the call then answers bad_trans_handle).
const DispatchHandle* DISP_member_on(uint32_t database, uint32_t chain);

// A status-vector code as the API returns it.
inline QEL_LONG DISP_api_code(QEL_STATUS code) { return static_cast<QEL_LONG>(code); }

// A call on one handle: checks that the caller's variable names a live
// handle of the kind (else the kind's code) before entering the scheduler,
// looks it up again inside, and runs call(status, handle) there.  A
// non-zero answer leaves with the vector's primary code; 0 is success.
template <class Call>
QEL_LONG DISP_on_handle(QEL_STATUS* caller, const uint32_t* variable, DispatchKind kind, Call call) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!DISP_handle(value, kind))
        return DISP_api_code(DISP_post_code(status, DISP_kind_code(kind)));
    DispatchEntry entry;
    DispatchHandle* handle = DISP_handle(value, kind);
    if (!handle)
        return DISP_api_code(DISP_post_code(status, DISP_kind_code(kind)));
    if (call(status.get(), handle))
        return DISP_api_code(entry.leave_and_return(status));
    return 0;
}

// A call on a database and a transaction chain: the database handle, then
// the chain's head, are checked before entering the scheduler; inside, the
// chain's member on the database must exist (else bad_trans_handle), and
// call(status, database, the member's own handle) runs.
template <class Call>
QEL_LONG DISP_on_database_and_member(QEL_STATUS* caller, const qel_db_handle* database_variable,
                                     const qel_tr_handle* transaction_variable, Call call) {
    DispatchStatus status(caller);
    const uint32_t database_value = database_variable ? *database_variable : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    const uint32_t chain = transaction_variable ? *transaction_variable : 0;
    if (!DISP_handle(chain, DispatchKind::transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    const DispatchHandle* transaction = DISP_member_on(database_value, chain);
    if (!transaction)
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    if (call(status.get(), database, transaction->implementation_handle))
        return DISP_api_code(entry.leave_and_return(status));
    return 0;
}

}  // namespace Kolvane
