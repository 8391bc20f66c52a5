// records.h: the records the SQL layer keeps between calls (one
// SqlDatabase per API database handle, one SqlStatement per statement, the
// open-cursor registrations, messages and parameters), and the routines
// that start and stop the layer and make and free them.
#pragma once

// Process-wide state: the started flag, the database list (newest first,
// under the database-list lock), the open-cursor list (newest first, under
// the cursor lock), the statement table and, through the other base
// modules, the pools and the symbol table.  The layer starts with the first
// statement call (find_sql_database) and stops when its last SqlDatabase
// goes (cleanup_database) or at process exit.
//
// Locks, in the only order they are taken: the engine scheduler, then the
// database-list lock.  The list lock, the cursor lock, the statement
// table's lock and the symbol lock are leaves: taken inside the scheduler,
// never held across an API call or a wait for the scheduler.
//
// Statement handles: the dispatcher keeps a 32-bit value per statement,
// never the record's address.  A value is (generation << 20) | index in the
// layer's statement table; dropping a statement bumps its slot's
// generation, so a value used after its statement was dropped (freed
// twice, or after its database went) is refused with "invalid statement
// handle" and never reaches freed memory.

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"

namespace Kolvane {

class BlockPool;
class SqlStringArea;
struct SqlNode;
struct SqlString;
struct SqlSymbol;
struct SqlRelation;
struct SqlProcedure;
struct SqlFunction;
struct SqlStatement;
struct SqlParameter;

// What the semantic pass decided a statement is.
enum class SqlStatementType : int32_t {
    STMT_SELECT = 0,
    STMT_SELECT_FOR_UPDATE = 1,
    STMT_INSERT = 2,
    STMT_DELETE = 3,
    STMT_UPDATE = 4,
    STMT_UPDATE_CURSOR = 5,  // positioned UPDATE
    STMT_DELETE_CURSOR = 6,  // positioned DELETE
    STMT_COMMIT = 7,
    STMT_ROLLBACK = 8,
    STMT_DDL = 9,
    STMT_EMBEDDED_SELECT = 10,  // made by execute from a SELECT with input message type -1
    STMT_START_TRANSACTION = 11,
    STMT_GET_SEGMENT = 12,
    STMT_PUT_SEGMENT = 13,
    STMT_EXECUTE_PROCEDURE = 14,
    STMT_COMMIT_RETAINING = 15,
    STMT_SET_GENERATOR = 16,
    STMT_SAVEPOINT = 17,
};

// The value statement information item 21 reports for a type code (0 for a
// code that is no type).
int32_t SQL_reported_statement_type(int32_t code);

// SqlStatement flags.
inline constexpr uint16_t SQL_STMT_CURSOR_OPEN = 0x1;
inline constexpr uint16_t SQL_STMT_PREPARED = 0x4;
inline constexpr uint16_t SQL_STMT_EMBEDDED_CURSOR = 0x8;
inline constexpr uint16_t SQL_STMT_ORPHAN = 0x40;  // its parent statement was released
inline constexpr uint16_t SQL_STMT_NO_BATCH = 0x100;
inline constexpr uint16_t SQL_STMT_BLR_V4 = 0x400;
inline constexpr uint16_t SQL_STMT_BLR_V5 = 0x800;
inline constexpr uint16_t SQL_STMT_END_OF_ROWS = 0x1000;  // the open cursor's fetch reached its end

// SqlDatabase flags.
inline constexpr uint16_t SQL_DB_NO_ARRAY_DIMENSIONS = 0x1;  // a lookup of them failed once
inline constexpr uint16_t SQL_DB_OLD_STRUCTURE = 0x2;        // on-disk structure older than version 8
inline constexpr uint16_t SQL_DB_NO_CHARSET = 0x4;           // no default character set (looked up once)
inline constexpr uint16_t SQL_DB_READ_ONLY = 0x8;

inline constexpr int kSqlCatalogueRequests = 16;
inline constexpr int16_t kSqlNoAttachmentCharset = 127;  // item 101 not answered

// Block type 5, in a pool of its own: the record, its catalogue cache and
// their symbols live in it and go with it.
struct SqlDatabase {
    SqlDatabase* next;  // in the database list
    SqlProcedure* procedures;
    SqlRelation* relations;
    SqlFunction* functions;
    BlockPool* pool;
    qel_db_handle handle;                            // the API database handle value
    qel_req_handle requests[kSqlCatalogueRequests];  // compiled on first use, kept until the database goes
    SqlString* default_charset;                      // cached by the catalogue lookup
    int16_t base_level;                              // second byte of database information item 13
    uint16_t flags;                                  // SQL_DB_*
    int16_t dialect;                                 // database information item 62
    int16_t charset;                                 // item 101; 127 when not answered
};

// Block type 15 in the permanent pool: a cursor open under a transaction.
struct SqlOpenCursor {
    SqlOpenCursor* next;
    SqlStatement* statement;
    qel_tr_handle transaction;  // the value the statement ran under
};

// Block type 10 in the statement's pool.
struct SqlMessage {
    SqlParameter* parameters;  // newest first
    SqlParameter* first;       // first in creation order (each links to the next made)
    uint8_t* buffer;           // laid out by BLR generation
    uint16_t number;           // 0 the send message, 1 the receive message
    uint16_t length;
    uint16_t parameter_count;  // the next parameter number
    uint16_t index_count;      // the highest SQLDA index given out
};

// Block type 2 in the statement's pool.
struct SqlParameter {
    SqlMessage* message;
    SqlParameter* next;          // older
    SqlParameter* next_ordered;  // the one made after it
    SqlParameter* null_indicator;
    void* references[3];  // kept by the semantic pass and BLR generation
    SqlString* field_name;
    SqlString* relation_name;
    SqlString* owner_name;
    SqlString* alias_name;
    ValueDescriptor internal;  // address points into the message buffer
    ValueDescriptor client;    // address is the offset in the client's message
    uint16_t number;           // within the message
    uint16_t index;            // SQLDA index, 1-based; 0 when not described
};

// In the statement's pool: what a GET SEGMENT or PUT SEGMENT statement needs.
struct SqlBlobStatement {
    SqlParameter* blob_id;
    SqlParameter* segment;  // its null indicator carries the segment length
    SqlNode* from_sub_type;
    SqlNode* to_sub_type;
    SqlMessage* open_in;
    SqlMessage* open_out;
    SqlMessage* segment_message;
};

// A column of a relation or a parameter of a procedure (block type 7).
inline constexpr uint8_t SQL_FIELD_COMPUTED = 0x1;
inline constexpr uint8_t SQL_FIELD_NULLABLE = 0x10;
struct SqlField {
    SqlField* next;
    SqlRelation* relation;
    SqlProcedure* procedure;
    void* references[2];  // kept by the semantic pass
    uint8_t flags;        // SQL_FIELD_*
    int16_t id;
    uint16_t dtype;
    uint16_t length;
    uint16_t element_dtype;  // arrays: one element's type and length
    uint16_t element_length;
    int16_t scale;
    int16_t sub_type;
    int16_t character_length;
    int16_t segment_length;
    int16_t dimensions;
    int16_t charset_id;
    int16_t collation_id;
    SqlString* name;
};

// Block type 4, zeroed, in a pool of its own: everything it owns lives there.
struct SqlStatement {
    SqlStatement* parent;      // the cursor a positioned UPDATE or DELETE depends on
    SqlStatement* sibling;     // next dependant of the same parent
    SqlStatement* dependants;  // first statement that depends on this one
    BlockPool* pool;
    void* semantic_words[2];
    SqlSymbol* cursor_symbol;  // type cursor, removed when the statement is released
    SqlDatabase* database;
    qel_tr_handle transaction;   // the caller's, copied at prepare and each execute
    SqlOpenCursor* open_cursor;  // while the cursor is open
    SqlNode* ddl_node;
    SqlBlobStatement* blob;
    uint32_t request;  // the engine request, or the open blob of a blob statement
    SqlString* blr;    // 980 bytes that BLR generation fills
    uint32_t blr_position;
    uint32_t blr_end;
    SqlMessage* send;
    SqlMessage* receive;  // number 1
    SqlParameter* end_of_rows;
    SqlParameter* dbkey;
    SqlParameter* record_version;
    SqlParameter* parent_dbkey;
    SqlParameter* parent_record_version;
    SqlRelation* relation_defined;
    SqlProcedure* procedure_defined;
    uint32_t inserts, deletes, updates, selects;
    int32_t type;    // SqlStatementType
    uint16_t flags;  // SQL_STMT_*
    uint16_t client_dialect;
    uint32_t handle;         // its value in the statement table
    SqlStringArea* strings;  // texts of its failed calls, until the next one
};

// ---- the layer and its databases ----

// Starts the layer when it is not started (pools, symbol table, keywords,
// DSQL_shutdown registered at process exit).  With null only that, -> null;
// else the SqlDatabase of the handle value, made on its first use: its
// cleanup registered with the dispatcher, its dialect, structure version,
// read-only state and character set read by one database information call
// (when that fails the record keeps flag 0x2, dialect 0, character set 0).
// Runs inside the current SqlContext.  Throws std::bad_alloc.
SqlDatabase* find_sql_database(qel_db_handle* database);

// The database cleanup find_sql_database registers: unlinks the handle's
// SqlDatabase, drops its symbols, releases the statements still made on it,
// deletes its pool, and stops the layer when it was the last.  The
// catalogue's kept requests are not released: the dispatcher frees every
// request of the database before it runs the cleanups, and releasing the
// old values again could end a request that took one of them since.  A
// non-zero argument is a misuse: Kolvane::fatal_exception "Illegal call
// to cleanup_database".
void cleanup_database(qel_db_handle* database, void* argument);

// Stops the layer (a stopped one is left alone): forgets the database and
// open-cursor lists without visiting them, refuses every statement handle,
// frees the symbol table and stops the pools.  The argument is unused (the
// process-exit form).
void DSQL_shutdown(void* argument = nullptr);

bool DSQL_layer_started();
int DSQL_database_count();

// The first SqlDatabase for whose API handle value match answers true,
// looked for under the database-list lock (match must not take it or call
// the API), or null.
SqlDatabase* DSQL_find_database_where(bool (*match)(qel_db_handle handle, const void* argument),
                                      const void* argument);

// ---- statements ----

// A new statement on the database: its own pool, a zeroed record, its
// string area, a value in the statement table.  The context's default pool
// becomes the statement's.  Throws std::bad_alloc.
SqlStatement* DSQL_new_statement(SqlDatabase* database);

// The statement of a value, or null for a value that is not (or no
// longer) a statement's.
SqlStatement* DSQL_find_statement(uint32_t handle);

// Makes the statement the one the current call works on: the context
// allocates in its pool and keeps the texts of a failure in its area.
void DSQL_use_statement(SqlStatement* statement);

// Drops the statement of the value (release_statement at top level).  A
// value that names no statement (dropped already, never made):
// {dsql_error, sqlerr -901, dsql_stmt_handle} is posted and thrown.
void DSQL_drop_statement(uint32_t handle);

// Releases a statement: its dependants become orphans (flag 0x40, their
// requests and cursors gone, their records and handles kept), its cursor
// ends, its cursor symbol goes, its engine request is released; at top level
// it also leaves its parent's list, its handle is refused from now on and its
// pool goes with the record.
void release_statement(SqlStatement* statement, bool top_level);

// Closes the statement's cursor: the blob is closed or the request unwound
// (results ignored), flags 0x1 and 0x8 cleared, its registration unlinked
// and released.
void end_cursor(SqlStatement* statement);

// Registers the statement's cursor as open under the transaction value
// (flag 0x1, 0x8 for an embedded select) and has the transaction's end close
// it (close_cursors_of_transaction).
void DSQL_open_cursor(SqlStatement* statement, qel_tr_handle* transaction);

// The transaction cleanup: closes every cursor open under the ending
// transaction.  Runs outside the scheduler and enters it around each
// close.
void close_cursors_of_transaction(qel_tr_handle transaction, void* argument);

// Open cursors registered now.
int DSQL_open_cursor_count();

}  // namespace Kolvane
