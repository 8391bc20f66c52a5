// catalog.h: the SQL layer's catalogue lookups (relations, columns,
// procedures, functions, domains, character sets, collations; for data
// definition defaults, keys, triggers, types, dimensions), read with small
// BLR requests through the public API, and the per-database cache of what
// they found.
#pragma once

// Every lookup takes the statement first: its database (the cache and the
// compiled requests live in the SqlDatabase) and its transaction (the
// requests run in it).  Requests are compiled on a database's first use and
// kept in SqlDatabase::requests until the database goes.
//
// Not found and failed are different answers: a name the catalogue does not
// hold gives null (or false); a failed catalogue request (a lock conflict,
// an I/O error, a dead transaction) is thrown with the request's own status
// (status_exception through DSQL_rethrow), never read as "not found".
//
// Key names go into 32-byte NUL-terminated fields; a name of more than 31
// bytes can name no catalogue object and matches nothing (it is never cut
// to a prefix that might).
//
// Cache: relations, procedures and functions found are kept in the
// database's pool with a symbol of the database; character sets and
// collations likewise.  A relation being created in the statement's own
// transaction (no id yet) is found only while a view, trigger, procedure or
// check constraint is compiled, in the statement's pool, and never cached.
// CATALOG_forget_* marks a cached object dropped (here and in every other
// database's cache of the same name), so the next lookup reads the
// catalogue again.  The cached lookups are serialised by a process-wide
// reentrant catalogue lock, taken outside the engine scheduler.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"
#include "sql/base/records.h"

namespace Kolvane {

struct SqlNode;
struct SqlString;
struct SqlSymbol;
struct SqlStatement;

// The longest name a catalogue field holds (32-byte fields with their NUL).
inline constexpr size_t kSqlCatalogNameLength = 31;

// SqlRelation flags.
inline constexpr uint16_t SQL_REL_NEW = 0x1;      // being created in this transaction: no id, not cached
inline constexpr uint16_t SQL_REL_DROPPED = 0x2;  // forgotten: the next lookup reads the catalogue
inline constexpr uint16_t SQL_REL_VIEW = 0x4;

// Block type 6.
struct SqlRelation {
    SqlRelation* next;  // in the database's list
    SqlSymbol* symbol;  // null for a new relation
    SqlField* fields;   // in column position order
    SqlString* name;
    SqlString* owner;
    int16_t id;
    int16_t dbkey_length;  // 8 when the catalogue says 0
    uint16_t flags;        // SQL_REL_*
};

// SqlProcedure, SqlFunction flag.
inline constexpr uint16_t SQL_OBJECT_DROPPED = 0x2;

// Block type 20.
struct SqlProcedure {
    SqlProcedure* next;
    SqlSymbol* symbol;
    SqlField* inputs;   // ascending parameter number
    SqlField* outputs;  // ascending parameter number
    SqlString* name;
    SqlString* owner;
    uint16_t input_count;
    uint16_t output_count;
    int16_t id;
    uint16_t flags;  // SQL_OBJECT_DROPPED
};

// Block type 17: an external function.
struct SqlFunction {
    SqlFunction* next;
    SqlSymbol* symbol;
    int16_t return_dtype;
    int16_t return_scale;
    int16_t return_sub_type;
    uint16_t return_length;
    int16_t return_charset;
    // node_list of one node_constant per argument other than the return
    // value, in position order; each node's descriptor is the argument's
    // type (nullable for an argument passed by descriptor).
    SqlNode* arguments;
    uint16_t flags;  // SQL_OBJECT_DROPPED
    SqlString* name;
};

enum class SqlIntlKind : uint16_t { collation = 1, character_set = 2 };

// Block type 21: a character set (with its default collation) or a collation.
struct SqlIntlSymbol {
    SqlSymbol* symbol;
    SqlIntlKind kind;
    uint16_t flags;
    uint16_t text_type;  // collation id * 256 + character set id
    uint16_t charset_id;
    uint16_t collation_id;
    uint16_t bytes_per_character;  // 1 when the catalogue says NULL
    SqlString* name;
};

// A default read by CATALOG_column_default or CATALOG_domain_default: its
// BLR, or without a default the two bytes {BLR version, 76}.
struct SqlDefaultBlr {
    bool has_default;
    uint16_t length;  // bytes written into the caller's buffer (NUL not counted)
};

// ---- cached lookups ----

// The relation (table or view) of the name with its columns, or null when
// the catalogue has no such relation.  A failed request is thrown.
SqlRelation* CATALOG_relation(SqlStatement* statement, std::string_view name);

// The procedure with its input and output parameters, or null.
SqlProcedure* CATALOG_procedure(SqlStatement* statement, std::string_view name);

// The external function with its return type and arguments, or null.
SqlFunction* CATALOG_function(SqlStatement* statement, std::string_view name);

// The collation of the name, or null.
SqlIntlSymbol* CATALOG_collation(SqlStatement* statement, std::string_view name);

// The character set of the name or alias (RDB$TYPES) with its default
// collation, or null.
SqlIntlSymbol* CATALOG_character_set(SqlStatement* statement, std::string_view name);

// ---- uncached lookups ----

// Fills field from the domain of the name (type, length, scale, sub-type,
// character length, segment length, character set, collation, computed);
// -> false when there is no such domain.
bool CATALOG_domain(SqlStatement* statement, SqlField* field, std::string_view name);

// Bytes per character of the character set id: 0 when there is none, 1
// when the catalogue leaves it NULL.
uint16_t CATALOG_bytes_per_character(SqlStatement* statement, int16_t charset_id);

// The database's default character set name (cached in the SqlDatabase),
// or null when it has none.
SqlString* CATALOG_default_character_set(SqlStatement* statement);

// The relation a view's stream of the name (relation or context name)
// reads, searched down nested views from request level level; or null.
SqlRelation* CATALOG_view_relation(SqlStatement* statement, std::string_view view, std::string_view name,
                                   uint16_t level);

// ---- lookups of data definition ----

// The default of the column (its own, else its domain's) as BLR into
// buffer (size bytes, NUL-terminated); without one (or without such a
// column) has_default is false and the buffer holds {BLR version, 76}, the
// version 5 when the database's dialect is above 1, else 4.  A failed
// request or blob call is thrown; a default that does not fit the buffer
// is refused (sqlerr -204, dsql_datatype_err, imp_exc), never cut.
SqlDefaultBlr CATALOG_column_default(SqlStatement* statement, std::string_view relation, std::string_view column,
                                     uint8_t* buffer, uint16_t size);

// The default of the domain, as CATALOG_column_default.
SqlDefaultBlr CATALOG_domain_default(SqlStatement* statement, std::string_view domain, uint8_t* buffer, uint16_t size);

// The columns of the relation's primary key in key order, as a node_list of
// node_field_name {-, name} nodes in the statement's pool; null when the
// relation has no primary key.
SqlNode* CATALOG_primary_key(SqlStatement* statement, std::string_view relation);

// The relation of the trigger (empty for a trigger on none) with its type
// in *type, in the statement's pool; null when there is no such trigger.
SqlString* CATALOG_trigger_relation(SqlStatement* statement, std::string_view trigger, int16_t* type);

// The value RDB$TYPES gives the type name for the field name (as
// "RDB$FIELD_TYPE") in *value; -> false when it gives none.
bool CATALOG_type_value(SqlStatement* statement, std::string_view type_name, std::string_view field_name,
                        int16_t* value);

// Makes field an array when the domain has dimensions: its data type and
// length become the element's, the field DT_ARRAY of length 8 with the
// count.  A catalogue without the dimensions column (the request does not
// compile) gives the database SQL_DB_NO_ARRAY_DIMENSIONS, and the lookup is
// not tried for it again; a request that fails otherwise is thrown.
void CATALOG_array_dimensions(SqlStatement* statement, std::string_view domain, SqlField* field);

// ---- forgetting ----

// Marks the cached object of the name dropped in the statement's database
// and (relations and procedures) in every other database's cache.
void CATALOG_forget_relation(SqlStatement* statement, std::string_view name);
void CATALOG_forget_procedure(SqlStatement* statement, std::string_view name);
void CATALOG_forget_function(SqlStatement* statement, std::string_view name);

// Cuts the trailing blanks of a name read from the catalogue: -> its length.
size_t CATALOG_trim_name(const char* name, size_t length);

// The data type and length of a catalogue field type (RDB$FIELD_TYPE) into
// field: dtype and length (CHAR keeps length, VARCHAR gets + 2, BLOB 8).
void CATALOG_set_field_type(SqlField* field, int16_t field_type, uint16_t length);

// ---- replaceable routines ----

// The lookups the semantic pass calls, as a table, so that a test of the
// pass can install doubles.  CATALOG_relation and the rest call through it.
struct SqlCatalogLookups {
    SqlRelation* (*relation)(SqlStatement* statement, std::string_view name);
    SqlProcedure* (*procedure)(SqlStatement* statement, std::string_view name);
    SqlFunction* (*function)(SqlStatement* statement, std::string_view name);
    SqlIntlSymbol* (*collation)(SqlStatement* statement, std::string_view name);
    SqlIntlSymbol* (*character_set)(SqlStatement* statement, std::string_view name);
    bool (*domain)(SqlStatement* statement, SqlField* field, std::string_view name);
};

// The lookups reading the catalogue.
SqlCatalogLookups CATALOG_catalogue_lookups();

// Replaces the table (null entries keep the routine in use) and returns the
// one it replaced.
SqlCatalogLookups CATALOG_install_lookups(const SqlCatalogLookups& lookups);

// The public API routines the catalogue requests use (each called outside
// the scheduler), so that a test can make one fail.
struct SqlCatalogApi {
    QEL_LONG(*compile_request)
    (QEL_STATUS* status, qel_db_handle* database, qel_req_handle* request, uint16_t blr_length, const char* blr);
    QEL_LONG(*start_and_send)
    (QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction, uint16_t message_type, uint16_t length,
     const void* message, uint16_t level);
    QEL_LONG (*start_request)(QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction, uint16_t level);
    QEL_LONG(*receive)
    (QEL_STATUS* status, qel_req_handle* request, uint16_t message_type, uint16_t length, void* message,
     uint16_t level);
    QEL_LONG (*release_request)(QEL_STATUS* status, qel_req_handle* request);
    // The blob calls of the default lookups.
    QEL_LONG(*open_blob2)
    (QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob, QEL_QUAD* blob_id,
     uint16_t bpb_length, const unsigned char* bpb);
    QEL_LONG(*get_segment)
    (QEL_STATUS* status, qel_blob_handle* blob, uint16_t* actual_length, uint16_t buffer_length, char* buffer);
    QEL_LONG (*close_blob)(QEL_STATUS* status, qel_blob_handle* blob);
};

// Replaces the API table (null entries keep the routine in use), -> the old.
SqlCatalogApi CATALOG_install_api(const SqlCatalogApi& api);

// Catalogue requests started since the process started (each start of a
// lookup's request counts one): a cached lookup does not add to it.
uint64_t CATALOG_requests_started();

}  // namespace Kolvane
