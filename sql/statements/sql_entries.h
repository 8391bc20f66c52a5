// sql_entries.h: the entry points through which the dispatcher has the SQL
// layer serve a statement of the engine in this process: allocate,
// prepare, execute, execute immediate, fetch, insert, free, cursor names
// and statement information, all in their message forms.
#pragma once

// Each entry returns the primary code of the caller's status vector, 0 on
// success, and runs inside SqlCallContext.  The handles are the caller's
// own variables (database, transaction), because the layer works through
// the public API itself; a statement variable holds the statement's value
// in the layer's statement table.  Fetch also answers 100 (no more rows)
// and 101 (a segment longer than the buffer) as its results.
//
// The dialect argument of prepare and execute immediate: a value of 10 or
// more is the client dialect times 10 plus the parser version; a value
// below 10 is the client dialect alone, with parser version 2.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

struct SqlStatement;

// The client dialect and parser version a dialect argument carries.
struct SqlDialect {
    uint16_t client_dialect;
    uint16_t parser_version;
};
SqlDialect DSQL_split_dialect(uint16_t argument);

// A new statement on the database; *statement receives its value.
QEL_STATUS DSQL_allocate_sql_statement(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement);

// Prepares the text (length 0: NUL-terminated; a last non-blank ";" is
// cut) into a new statement that replaces the old one on success; on a
// failure the old statement stays as it was.  Then answers the items into
// buffer (statement_info).  A CREATE DATABASE text: -530.  An open cursor:
// -519.
QEL_STATUS DSQL_prepare_sql(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t length,
                            const char* text, uint16_t dialect, uint16_t item_length, const uint8_t* items,
                            uint16_t buffer_length, uint8_t* buffer);

// Runs the prepared statement in the caller's transaction.  A SELECT with
// an output message is a singleton (two rows: 335544652, none: 335544374)
// and opens no cursor; without one it opens the cursor.  COMMIT and
// ROLLBACK clear *transaction; SET TRANSACTION stores the new one there.
// An input message type of -1 makes the statement an embedded select.
QEL_STATUS DSQL_execute_sql(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                            uint16_t in_blr_length, const uint8_t* in_blr, uint16_t in_message_type,
                            uint16_t in_message_length, const uint8_t* in_message, uint16_t out_blr_length,
                            const uint8_t* out_blr, uint16_t out_message_type, uint16_t out_message_length,
                            uint8_t* out_message);

// Prepares, runs and frees one statement of any type.
QEL_STATUS DSQL_execute_sql_immediate(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                      uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                      const uint8_t* in_blr, uint16_t in_message_type, uint16_t in_message_length,
                                      const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
                                      uint16_t out_message_type, uint16_t out_message_length, uint8_t* out_message);

// The statement types, as bits (1 << type), that execute immediate allows.
inline constexpr uint32_t kSqlAllStatementTypes = 0xFFFFFFFFu;
// What EXECUTE STATEMENT runs: INSERT, DELETE, UPDATE, DDL, EXECUTE
// PROCEDURE, SET GENERATOR.
inline constexpr uint32_t kSqlExecuteStatementTypes = 0x1421C;

// Execute immediate with only the types of the mask allowed (another type:
// -901 wish_list): the work of DSQL_execute_sql_immediate, and of EXECUTE
// STATEMENT with its own mask.  The client dialect comes split already.
QEL_STATUS DSQL_execute_immediate_masked(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                         uint16_t length, const char* text, SqlDialect dialect, uint16_t in_blr_length,
                                         const uint8_t* in_blr, uint16_t in_message_length, const uint8_t* in_message,
                                         uint16_t out_blr_length, const uint8_t* out_blr, uint16_t out_message_length,
                                         uint8_t* out_message, uint32_t allowed_types);

// The next row of the open cursor into the caller's message -> 0, 100 at
// the end (the cursor stays open), 101 for a GET SEGMENT segment longer
// than the buffer.  No open cursor: -504.
QEL_STATUS DSQL_fetch_sql(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr,
                          uint16_t message_type, uint16_t message_length, uint8_t* message);

// One segment of a PUT SEGMENT statement's open blob.
QEL_STATUS DSQL_insert_sql(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr,
                           uint16_t message_type, uint16_t message_length, const uint8_t* message);

// Option bit 0x2 drops the statement and clears the variable; bit 0x1
// closes its cursor (a closed one: -501).
inline constexpr uint16_t kSqlFreeClose = 0x1;
inline constexpr uint16_t kSqlFreeDrop = 0x2;
QEL_STATUS DSQL_free_sql_statement(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t option);

// Names the statement's cursor (the type is not used).  A name another
// statement of the database holds, an empty one, or a second name: -502.
QEL_STATUS DSQL_set_sql_cursor(QEL_STATUS* status, qel_stmt_handle* statement, const char* cursor_name, uint16_t type);
// The same, under the second name older callers know.
QEL_STATUS DSQL_declare_sql_cursor(QEL_STATUS* status, qel_stmt_handle* statement, const char* cursor_name,
                                   uint16_t type);

// The statement information reply for the items.
QEL_STATUS DSQL_sql_statement_info(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t item_length,
                                   const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);

}  // namespace Kolvane
