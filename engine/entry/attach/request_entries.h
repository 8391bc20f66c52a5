// request_entries.h: the engine entries of compiled requests: compile,
// start, send, receive, unwind and release, the one-shot transact request,
// and the autocommit and warning steps that follow a request's run.
#pragma once

// Every entry takes the caller's status vector (null: a local one).  A
// request handle that is not a live request is bad_req_handle before any
// context is entered; then the request's attachment is checked as every
// entry checks one.  level 0 is the request itself, any other its instance
// of that recursion level (none there: req_sync).
//
// After a start, send or receive: a transaction started with autocommit
// whose records changed is committed retaining (unless an EXECUTE
// STATEMENT runs inside it), and a warning posted for the request is
// handed to the caller as the call's status (its primary code 0).

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "qvapi.h"

namespace Kolvane {

struct KEX_REQ;

// Compiles BLR into a request of the attachment; *request must be 0 (else
// bad_req_handle) and gets the handle.  A failed compile leaves nothing.
QEL_STATUS ENG_compile_request(QEL_STATUS* status, EngineHandle attachment, EngineHandle* request, uint16_t blr_length,
                               const uint8_t* blr);

// Unwinds the request's instance for level and starts it in transaction
// (a transaction of another database: req_wrong_db); start and send then
// hands it message of length bytes.
QEL_STATUS ENG_start_request(QEL_STATUS* status, EngineHandle request, EngineHandle transaction, uint16_t level);
QEL_STATUS ENG_start_and_send(QEL_STATUS* status, EngineHandle request, EngineHandle transaction, uint16_t message,
                              uint16_t length, const void* data, uint16_t level);

// Hands message to, or takes it from, the request's instance for level.
QEL_STATUS ENG_send(QEL_STATUS* status, EngineHandle request, uint16_t message, uint16_t length, const void* data,
                    uint16_t level);
QEL_STATUS ENG_receive(QEL_STATUS* status, EngineHandle request, uint16_t message, uint16_t length, void* buffer,
                       uint16_t level);

// Frees the request with its instances; *request becomes 0.
QEL_STATUS ENG_release_request(QEL_STATUS* status, EngineHandle* request);

// Stops the instance for level.  The request's attachment must be live
// (else bad_db_handle); no use is counted and no cancel or shutdown is
// tested, so an unwind always reaches a request that a cancel stopped.
QEL_STATUS ENG_unwind_request(QEL_STATUS* status, EngineHandle request, uint16_t level);

// Compiles blr, runs it once in transaction and frees it: message 0 takes
// input (in_length must be its length, 0: no input), message 1 gives the
// output (out_length must be its length, 0 without one).  The input is in
// message 0 before the request starts; a request that then stops to
// receive it is handed it there (a request waiting for another message
// fails with req_sync).  A length that differs is port_len with both
// lengths.  Nothing of the request is left
// afterwards, whatever the outcome.
QEL_STATUS ENG_transact_request(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction,
                                uint16_t blr_length, const uint8_t* blr, uint16_t in_length, const uint8_t* in,
                                uint16_t out_length, uint8_t* out);

// The autocommit step: a transaction with TRF_AUTOCOMMIT_DUE and no
// statement running inside it has the flag cleared and is committed
// retaining.  Throws what the commit posts.
void ENG_commit_if_autocommit(EngineContext* context, TransactionRecord* transaction);

// The warning step -> whether the request carried a warning (its flag is
// cleared; the context's vector holds the warning).
bool ENG_take_request_warning(KEX_REQ* request);

}  // namespace Kolvane
