// client_entries: the remote client's routines for the database as a
// whole, transactions and compiled requests, with the argument lists of the
// dispatcher's slots (handles are the client's 32-bit values), and those
// of SQL statements and service sessions.
#pragma once

#include <cstdint>

#include "common/ipc/event_manager.h"
#include "qvapi.h"

namespace Kolvane {

struct BlobId;

// ---- databases ----
// Detach: a server gone away (network_error) still frees everything, logs
// that uncommitted work may be lost and succeeds; any other error keeps the
// attachment.
QEL_STATUS REM_detach_database(QEL_STATUS* status, uint32_t* handle);
// Drop: protocol 8 or later (else wish_list, unavailable); 335544667 still
// ends the attachment.
QEL_STATUS REM_drop_database(QEL_STATUS* status, uint32_t* handle);
// The server's answer with this connection's entries added to items 4, 11,
// 12 and 13, within buffer_length bytes (a truncation item ends a full one).
QEL_STATUS REM_database_info(QEL_STATUS* status, uint32_t database, uint16_t items_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer);
QEL_STATUS REM_ddl(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint16_t length, const uint8_t* dyn);
QEL_STATUS REM_transact_request(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint16_t blr_length,
                                const uint8_t* blr, uint16_t in_length, const uint8_t* in, uint16_t out_length,
                                uint8_t* out);

// ---- transactions ----
// Triples (const uint32_t* database, int tpb_length, const uint8_t* tpb);
// the dispatcher gives one.
QEL_STATUS REM_start_transaction(QEL_STATUS* status, uint32_t* transaction, int count, ...);
QEL_STATUS REM_reconnect_transaction(QEL_STATUS* status, uint32_t database, uint32_t* transaction, uint16_t length,
                                     const uint8_t* id);
QEL_STATUS REM_prepare_transaction(QEL_STATUS* status, uint32_t* transaction, uint16_t message_length,
                                   const uint8_t* message);
QEL_STATUS REM_commit_transaction(QEL_STATUS* status, uint32_t* transaction);
QEL_STATUS REM_rollback_transaction(QEL_STATUS* status, uint32_t* transaction);
QEL_STATUS REM_commit_retaining(QEL_STATUS* status, uint32_t* transaction);
QEL_STATUS REM_rollback_retaining(QEL_STATUS* status, uint32_t* transaction);
QEL_STATUS REM_transaction_info(QEL_STATUS* status, uint32_t transaction, uint16_t items_length, const uint8_t* items,
                                uint16_t buffer_length, uint8_t* buffer);

// ---- requests ----
QEL_STATUS REM_compile_request(QEL_STATUS* status, uint32_t database, uint32_t* request, uint16_t blr_length,
                               const uint8_t* blr);
QEL_STATUS REM_start_request(QEL_STATUS* status, uint32_t request, uint32_t transaction, uint16_t level);
QEL_STATUS REM_start_and_send(QEL_STATUS* status, uint32_t request, uint32_t transaction, uint16_t message,
                              uint16_t length, const void* data, uint16_t level);
QEL_STATUS REM_send(QEL_STATUS* status, uint32_t request, uint16_t message, uint16_t length, const void* data,
                    uint16_t level);
// Messages come in batches; buffered ones are handed over without an
// exchange, and an error that ended a batch comes after its rows, once.
QEL_STATUS REM_receive(QEL_STATUS* status, uint32_t request, uint16_t message, uint16_t length, void* buffer,
                       uint16_t level);
QEL_STATUS REM_release_request(QEL_STATUS* status, uint32_t* request);
QEL_STATUS REM_unwind_request(QEL_STATUS* status, uint32_t request, uint16_t level);
QEL_STATUS REM_request_info(QEL_STATUS* status, uint32_t request, uint16_t level, uint16_t items_length,
                            const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);

// ---- blobs ----
// Segments travel in batches through a buffer per blob: a reader gets up
// to a buffer's worth per exchange, a writer sends when the buffer is full
// or at close.
QEL_STATUS REM_create_blob2(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint32_t* blob, BlobId* id,
                            uint16_t bpb_length, const uint8_t* bpb);
QEL_STATUS REM_open_blob2(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint32_t* blob,
                          const BlobId* id, uint16_t bpb_length, const uint8_t* bpb);
// -> 0, segment (the segment goes on) or segstr_eof.
QEL_STATUS REM_get_segment(QEL_STATUS* status, uint32_t blob, uint16_t* length, uint16_t buffer_length,
                           uint8_t* buffer);
QEL_STATUS REM_put_segment(QEL_STATUS* status, uint32_t blob, uint16_t length, const uint8_t* bytes);
QEL_STATUS REM_close_blob(QEL_STATUS* status, uint32_t* blob);
QEL_STATUS REM_cancel_blob(QEL_STATUS* status, uint32_t* blob);
// Mode 1 (from the current position) counts from what the caller was
// handed, not from where the server's reads ahead have got to.
QEL_STATUS REM_seek_blob(QEL_STATUS* status, uint32_t blob, int16_t mode, int32_t offset, int32_t* result);
QEL_STATUS REM_blob_info(QEL_STATUS* status, uint32_t blob, uint16_t items_length, const uint8_t* items,
                         uint16_t buffer_length, uint8_t* buffer);

// ---- array slices ----
// The answer is decoded straight into the caller's slice, never past
// slice_length bytes.
QEL_STATUS REM_get_slice(QEL_STATUS* status, uint32_t database, uint32_t transaction, const BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, uint8_t* slice, uint32_t* returned);
QEL_STATUS REM_put_slice(QEL_STATUS* status, uint32_t database, uint32_t transaction, BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, const uint8_t* slice);

// ---- events ----
// The first call opens the connection's event channel and its thread.  The
// routine is called once: with the updated block when the event comes, with
// a zero length when it is cancelled or the channel is lost.
QEL_STATUS REM_que_events(QEL_STATUS* status, uint32_t database, uint32_t* id, uint16_t length,
                          const uint8_t* events, EventDeliveryRoutine routine, void* argument);
// An id that is no longer queued (delivered, cancelled) is success without
// an exchange.
QEL_STATUS REM_cancel_events(QEL_STATUS* status, uint32_t database, const uint32_t* id);
// The body of a channel's thread.
int REM_event_thread(void* argument);

// ---- SQL statements ----
// Protocol 7 or later: an older server answers wish_list (unavailable),
// and the dispatcher's own SQL layer serves the statement instead.
QEL_STATUS REM_dsql_allocate_statement(QEL_STATUS* status, uint32_t database, uint32_t* statement);
QEL_STATUS REM_dsql_prepare(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement, uint16_t length,
                            const char* text, uint16_t dialect, uint16_t item_length, const uint8_t* items,
                            uint16_t buffer_length, uint8_t* buffer);
// A statement that began a transaction gives the caller its handle; one
// that ended the given transaction clears it.  An output message needs
// protocol 8.
QEL_STATUS REM_dsql_execute2(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement, uint16_t in_blr_length,
                             const uint8_t* in_blr, uint16_t in_type, uint16_t in_length, const uint8_t* in_message,
                             uint16_t out_blr_length, const uint8_t* out_blr, uint16_t out_type, uint16_t out_length,
                             uint8_t* out_message);
QEL_STATUS REM_dsql_execute(QEL_STATUS* status, uint32_t* transaction, uint32_t* statement, uint16_t in_blr_length,
                            const uint8_t* in_blr, uint16_t in_type, uint16_t in_length, const uint8_t* in_message);
// Messages need protocol 8, and 10 with a dialect above 1.
QEL_STATUS REM_dsql_execute_immediate2(QEL_STATUS* status, uint32_t* database, uint32_t* transaction,
                                       uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                       const uint8_t* in_blr, uint16_t in_type, uint16_t in_length,
                                       const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
                                       uint16_t out_type, uint16_t out_length, uint8_t* out_message);
QEL_STATUS REM_dsql_execute_immediate(QEL_STATUS* status, uint32_t* database, uint32_t* transaction,
                                      uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                      const uint8_t* in_blr, uint16_t in_type, uint16_t in_length,
                                      const uint8_t* in_message);
// -> 0 with a row, 100 at the end of the rows, or an error code.
QEL_STATUS REM_dsql_fetch(QEL_STATUS* status, uint32_t* statement, uint16_t blr_length, const uint8_t* blr,
                          uint16_t type, uint16_t length, uint8_t* message);
QEL_STATUS REM_dsql_insert(QEL_STATUS* status, uint32_t* statement, uint16_t blr_length, const uint8_t* blr,
                           uint16_t type, uint16_t length, const uint8_t* message);
QEL_STATUS REM_dsql_set_cursor(QEL_STATUS* status, uint32_t* statement, const char* name, uint16_t type);
QEL_STATUS REM_dsql_sql_info(QEL_STATUS* status, uint32_t* statement, uint16_t item_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer);
// A drop ends the handle; a close keeps the statement prepared.
QEL_STATUS REM_dsql_free_statement(QEL_STATUS* status, uint32_t* statement, uint16_t option);

// ---- services ----
// Protocol 8 or later; a handle that is no service session answers
// bad_svc_handle.  A detach the server does not answer keeps the handle.
QEL_STATUS REM_service_detach(QEL_STATUS* status, uint32_t* service);
QEL_STATUS REM_service_query(QEL_STATUS* status, uint32_t* service, uint32_t* reserved, uint16_t send_length,
                             const uint8_t* send_items, uint16_t receive_length, const uint8_t* receive_items,
                             uint16_t buffer_length, uint8_t* buffer);
QEL_STATUS REM_service_start(QEL_STATUS* status, uint32_t* service, uint32_t* reserved, uint16_t spb_length,
                             const uint8_t* spb);

}  // namespace Kolvane
