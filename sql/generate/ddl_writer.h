// ddl_writer.h: data definition into DYN: the entry of a statement's DYN
// string, the writing primitives its generators use, BLR embedded in DYN,
// the column type clauses, and running the string with qel_ddl.
#pragma once

// A data definition statement is written once at preparation into the
// statement's BLR buffer (the same append-and-grow buffer as BLR, through
// blr_writer) and sent at every execution.  The generator of each
// statement node kind is one row of ddl_kinds.def.  Errors are posted
// (DSQL_post_sql_error) and thrown; the partly written string goes with
// the statement's pool.

#include <cstdint>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

struct SqlField;
struct SqlNode;
struct SqlStatement;
struct SqlString;

// ---- entry and execution ----

// Writes the DYN string of a data definition statement into the
// statement's BLR buffer (BLR_open_buffer first): the version byte, the
// statement's verbs (by its node kind), the end byte.  A read-only
// database fails with read_only_database and no SQL code; a node kind
// without a generator writes nothing between the two bytes.
void DDL_emit(SqlStatement* statement, SqlNode* tree);

// Sends the DYN string written at preparation to the engine (qel_ddl
// outside the scheduler) in the statement's transaction, then, whatever
// the answer, forgets the cached objects the statement changes (its
// ddl_node, which DDL_emit leaves at the statement's tree); a failure is
// thrown with the engine's status.
void DDL_execute(SqlStatement* statement);

// ---- writing primitives ----

// The code alone.
void DDL_append_code(SqlStatement* statement, uint8_t code);

// The code, a 2-byte length and the bytes (a null string: length 0).
// With code 0 a BLR counted name instead: a 1-byte length and the bytes.
// A value longer than its length field holds is refused (-904 imp_exc).
void DDL_append_string(SqlStatement* statement, uint8_t code, std::string_view text);
void DDL_append_string(SqlStatement* statement, uint8_t code, const SqlString* text);

// The code, the length 2 and the value as 2 bytes; a value that 2
// unsigned bytes do not hold (a negative scale) as DDL_append_long.
void DDL_append_number(SqlStatement* statement, uint8_t code, int32_t value);

// The code, the length 4 and the value as 4 bytes.
void DDL_append_long(SqlStatement* statement, uint8_t code, int32_t value);

// vtd__dyn_file_start and vtd__dyn_file_length with a long number.
void DDL_append_file_start(SqlStatement* statement, int32_t start);
void DDL_append_file_length(SqlStatement* statement, int32_t length);

// Embedded BLR: DDL_begin_blr writes the code, room for the 2-byte length
// and the BLR version byte (4 with the statement's flag SQL_STMT_BLR_V4,
// else 5), and answers where the length goes; the caller writes the BLR;
// DDL_end_blr writes blr_eoc and patches the length (the bytes from the
// version byte up to and including blr_eoc).  A value past 65,535 bytes is
// refused (-904 imp_exc).
uint32_t DDL_begin_blr(SqlStatement* statement, uint8_t code);
void DDL_end_blr(SqlStatement* statement, uint32_t length_offset);

// Embedded BLR of one resolved value: code, then the value (null writes
// blr_null).
void DDL_append_value_blr(SqlStatement* statement, uint8_t code, SqlNode* value);

// ---- column data types ----

// Completes the character set, collation and byte length of a text type
// or text blob (and a blob's sub-type given by name) from the names the
// parser kept, the database's default character set and, with inherit
// (ALTER column TYPE), the column of the same name in the relation being
// defined.  A character set or collation on any other type is refused.
void DDL_resolve_character_set(SqlStatement* statement, SqlField* field, const SqlString* collation, bool inherit);

// The type clauses of a field.  routine_argument: 1 for procedure
// parameters and external function arguments (no segment length, no
// collation), 0 for everything else.
void DDL_emit_type_clauses(SqlStatement* statement, const SqlField* field, int routine_argument);

// The array dimensions of a column or domain declared with bounds: the
// count, then each dimension's bounds.  More than 16 dimensions: -604
// dsql_max_arr_dim_exceeded; a lower bound not below its upper one: -604
// dsql_arr_range_error.  A field without bounds writes nothing.
void DDL_emit_array_dimensions(SqlStatement* statement, const SqlField* field);

// ---- shared by the generators ----

// Writes the verbs of one definition node by its row of ddl_kinds.def (a
// CHECK constraint inside a table, the CREATE inside a RECREATE); a kind
// without a row writes nothing.
void DDL_emit_definition(SqlStatement* statement, SqlNode* node);

// A node's string slot as a name ("" for an empty slot).
std::string_view DDL_name(const SqlNode* node, size_t index);

// A node's number slot, which the grammar keeps as a node holding the
// number or as the integer itself -> false (value unset) for neither.
bool DDL_number_slot(const SqlNode* node, size_t index, int32_t* value);

// The generator of a node kind that is not built here: -901 wish_list.
[[noreturn]] void DDL_not_built(SqlStatement* statement, SqlNode* node);

// The generator of each row of ddl_kinds.def: the DYN verbs of a statement
// node of its kind, written between the string's version and end bytes.
#define KO_DDL_KIND(kind, routine, forget) void routine(SqlStatement* statement, SqlNode* node);
#include "sql/generate/ddl_kinds.def"
#undef KO_DDL_KIND

}  // namespace Kolvane
