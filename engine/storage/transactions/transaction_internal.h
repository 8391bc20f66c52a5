// transaction_internal.h: helpers shared by the transaction modules:
// transaction.cpp (start and states), transaction_inventory.cpp (inventory
// pages, state cache) and, one level up, changes/transaction_end.cpp
// (commit, prepare, rollback, reconnect, release).  Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

// Makes the thread's vector {1, 0, 0} (a refused lock's code is not kept).
void trn_clear_status();

// Posts first with its arguments followed by second (texts must already
// live in the thread's string area) and throws.
[[noreturn]] void trn_post_two(QEL_STATUS first, std::initializer_list<QEL_STATUS> first_arguments,
                               QEL_STATUS second, std::initializer_list<QEL_STATUS> second_arguments);

// The text of a numbered message, or a stand-in naming it.
const char* trn_message_text(uint16_t facility, int number, char* buffer, size_t size);

// A transaction lock block (LKT_TRANSACTION, key number, under the database
// lock) from the transaction's pool.
EngineLock* trn_make_lock(EngineContext* context, TransactionRecord* transaction, int32_t number);

// Sets up a caller-owned block for the lock of transaction number (same
// series, key and parent as trn_make_lock's), for a probe of its data or a
// take that asks whether the transaction still runs.
void trn_init_probe(EngineLock* lock, DatabaseRecord* database, int32_t number);

// Drops every held reservation lock (keep_levels: their wanted level stays
// recorded).
void trn_drop_reservations(EngineContext* context, TransactionRecord* transaction, bool keep_levels);

// The next transaction number given out, from the header's (on_page): the
// database's own when the header counts a reservation ahead of it.
int32_t trn_next_given(DatabaseRecord* database, int32_t on_page);

// Fetches the header page for writing into window and gives out the next
// number (making its inventory page when it is the first of a page); the
// page stays fetched.  -> the number; oldest, active_start and snapshot
// from the header.
int32_t TRN_bump_header(EngineContext* context, PageWindow* window, int32_t* oldest, int32_t* active_start,
                        int32_t* snapshot);

void TRN_link_to_attachment(TransactionRecord* transaction, AttachmentRecord* attachment);
void trn_unlink_from_attachment(TransactionRecord* transaction);

// The view of number that the transaction took at its start.
TransactionState trn_view_state(EngineContext* context, const TransactionRecord* transaction, int32_t number);
void trn_store_view_state(EngineContext* context, TransactionRecord* transaction, int32_t number, int state);

}  // namespace Kolvane
