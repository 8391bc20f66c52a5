// client_entries: the remote client's routines for the database as a
// whole, transactions and compiled requests, with the argument lists of the
// dispatcher's slots (handles are the client's 32-bit values).
#pragma once

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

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

}  // namespace Kolvane
