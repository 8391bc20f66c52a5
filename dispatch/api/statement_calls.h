// statement_calls.h: the SQL statement calls of the public API (declared in
// qvapi.h: qel_dsql_*), the handles they make, and the table through which
// the SQL layer of this process serves the statements that the engine in
// process declines.
#pragma once

// A statement handle is {type 5, the database's implementation, parent =
// the database}, on the database's statement list.  At allocate the
// database's implementation is offered the statement first; when it has no
// statement entry or answers 335544375 (unavailable, as the engine in
// process does) the SQL layer makes it and the handle carries
// kHandleSqlStatement: every later call on it goes straight to the layer,
// with the caller's own database and transaction variables (the layer
// works through the public API).  An implementation's entries get the
// implementation handles instead.
//
// The SQL layer stands above the dispatcher, so it installs its routines
// here (DISP_install_sql_layer) when its library is in the program; with
// none installed a declined statement answers unavailable.
//
// The descriptor forms keep, per statement, the layer's conversion state
// (made by the first descriptor-form prepare, replaced by each later one,
// freed with the handle); it is opaque here.

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

struct DispatchSqlLayer {
    QEL_STATUS (*allocate)(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement);
    QEL_STATUS(*prepare)
    (QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t length, const char* text,
     uint16_t dialect, uint16_t item_length, const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);
    QEL_STATUS(*execute)
    (QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t in_blr_length,
     const uint8_t* in_blr, uint16_t in_message_type, uint16_t in_message_length, const uint8_t* in_message,
     uint16_t out_blr_length, const uint8_t* out_blr, uint16_t out_message_type, uint16_t out_message_length,
     uint8_t* out_message);
    QEL_STATUS(*execute_immediate)
    (QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, uint16_t length, const char* text,
     uint16_t dialect, uint16_t in_blr_length, const uint8_t* in_blr, uint16_t in_message_type,
     uint16_t in_message_length, const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
     uint16_t out_message_type, uint16_t out_message_length, uint8_t* out_message);
    QEL_STATUS(*fetch)
    (QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_type,
     uint16_t message_length, uint8_t* message);
    QEL_STATUS(*insert)
    (QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_type,
     uint16_t message_length, const uint8_t* message);
    QEL_STATUS (*free)(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t option);
    QEL_STATUS (*set_cursor)(QEL_STATUS* status, qel_stmt_handle* statement, const char* name, uint16_t type);
    QEL_STATUS(*statement_info)
    (QEL_STATUS* status, qel_stmt_handle* statement, uint16_t item_length, const uint8_t* items, uint16_t buffer_length,
     uint8_t* buffer);

    // CREATE DATABASE without a database: -> 1 when the text is one (the
    // vector says whether it was carried out, *database holds the new
    // handle, *consumed whether nothing is left to run), 0 when it is not.
    int (*create_database)(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, uint16_t length,
                           const char* text, bool* consumed, uint16_t dialect);

    // Descriptor conversion: a new zeroed state holding the dialect (null
    // when memory is exhausted), its release, the move of an area into one
    // half (clause 0 output, 1 input) or of the output half into its area
    // (message_length null), the half's BLR and message, and an area filled
    // from a describe reply (*last_index: the variable to ask again from,
    // 0 when the reply held all).
    void* (*new_descriptor_state)(int16_t dialect);
    void (*free_descriptor_state)(void* state);
    QEL_STATUS(*move_sqlda)
    (QEL_STATUS* status, void* state, uint16_t* blr_length, uint16_t* message_type, uint16_t* message_length,
     int dialect, void* area, int clause);
    void (*descriptor_half)(void* state, int clause, const uint8_t** blr, uint8_t** message);
    QEL_STATUS(*fill_sqlda)
    (QEL_STATUS* status, int dialect, const uint8_t* reply, size_t reply_length, void* area, uint16_t* last_index);

    // EXECUTE STATEMENT from inside the engine: one text run in the engine
    // attachment's and transaction's API handles, and the API database
    // handle of an engine attachment (0 with 335544324 when none).
    QEL_STATUS(*execute_statement_text)
    (QEL_STATUS* status, uint32_t attachment, uint32_t transaction, const char* text, uint16_t length);
    uint32_t (*find_api_database)(QEL_STATUS* status, uint32_t attachment);
};

// Installs the layer's routines (null members: not served).  Called once
// by the layer's start, before its first statement; a test may install its
// own and put the former back.  -> the former table.
DispatchSqlLayer DISP_install_sql_layer(const DispatchSqlLayer& layer);

// The routines in use (every member null before an install).
const DispatchSqlLayer& DISP_sql_layer();

// The reply buffer a describe needs for the area: 172 bytes per variable
// the area has room for (sqln of an XSQLDA when the dialect, or a dialect
// of 10 or more divided by ten, is at least 1, else of an SQLDA) plus 32,
// at most 65500; 32 without an area.
uint32_t DISP_size_sqlda_buffer(const void* area, uint16_t dialect);

// Frees the statement handles of an ended database's list (first: the
// list's head): each conversion state, each recorded variable set to 0.
// The statements themselves went with the database (the SQL layer's with
// its cleanup of the database).  Inside the scheduler.
void DISP_free_database_statements(uint32_t first);

// ---- shared by the statement calls' modules ----

// Option bit of free: drop the statement (bit 1 closes its cursor).
inline constexpr uint16_t kDispatchDropStatement = 2;
// The largest describe reply buffer.
inline constexpr uint32_t kDispatchSqldaBufferLimit = 65500;

// The statement's conversion state (null when none), inside the scheduler.
void* DISP_statement_state(uint32_t statement);

// Frees the statement's conversion state and makes a new zeroed one with
// the dialect (enters the scheduler).  -> 0; 335544430 when memory is
// exhausted (the statement then has none), 335544485 for a statement gone.
QEL_STATUS DISP_replace_statement_state(QEL_STATUS* status, uint32_t statement, int16_t dialect);

// What a statement run by an implementation did to the transaction, inside
// the scheduler: none given and one made (own) gets a new handle stored in
// the variable; one given and ended (own 0) is forgotten (its cleanups
// run outside the scheduler) and the variable set to 0.  Exhausted memory
// leaves 335544430 in status.
void DISP_statement_transaction_effect(uint32_t database, qel_tr_handle* transaction, bool given, uint32_t own,
                                       QEL_STATUS* status);

}  // namespace Kolvane
