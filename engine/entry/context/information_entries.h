// information_entries.h: the engine entries of the information calls on a
// database, a request, a transaction and a blob: the handle checks around
// the INFO_ replies.
#pragma once

// Each entry takes the caller's status vector (null: a local one), the
// object's handle, the item list and the reply buffer, and follows the
// shape of every entry (entry_checks.h): enter a context, check the handles
// (a wrong or stale one gets its kind's code: bad_db_handle,
// bad_req_handle, bad_trans_handle, bad_segstr_handle), answer inside a
// handler, leave through the common exits.  A reply cut short is still a
// success (item 2 tells the caller to ask with a larger buffer).
// Requires: called outside any engine context of the thread's own work.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

QEL_STATUS ENG_database_info(QEL_STATUS* status, EngineHandle attachment, uint16_t items_length, const uint8_t* items,
                             uint16_t buffer_length, uint8_t* buffer);

// level: 0 the request itself, else its instance of that recursion level
// (a request without one there: req_sync).
QEL_STATUS ENG_request_info(QEL_STATUS* status, EngineHandle request, uint16_t level, uint16_t items_length,
                            const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);

QEL_STATUS ENG_transaction_info(QEL_STATUS* status, EngineHandle transaction, uint16_t items_length,
                                const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);

QEL_STATUS ENG_blob_info(QEL_STATUS* status, EngineHandle blob, uint16_t items_length, const uint8_t* items,
                         uint16_t buffer_length, uint8_t* buffer);

}  // namespace Kolvane
