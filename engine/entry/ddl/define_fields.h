// define_fields.h: the define verbs of columns, SQL columns, domains and
// array dimensions, and the one reader and store of RDB$FIELDS rows that
// they share with the verbs of procedure parameters and function arguments.
#pragma once

// A field row is described clause by clause into a DynFieldRow and stored
// once by DYN_store_field_row; every value not given stays null.  The type
// clauses (DYN_read_field_type_clause) are the same in every verb that
// describes a field:
//   70 type        a type of fixed size also sets its length (below); a
//                  later 71 overrides it
//   71 length  72 scale  73 sub-type  74 segment length  86 precision
//   172 character length  203 character set
// Default lengths by type: 7 -> 2; 8, 10, 12, 13 -> 4; 9, 11, 16, 27, 35,
// 261 -> 8.  Text types take their length from 71 alone.
//
// A row without a type, or of a type without a default length and no 71,
// is refused with DDL message 2: deferred work could give it no format.
//
// The verbs (each reads up to and including its end byte; a code a verb
// does not read as a clause is a nested verb, run before the verb's own
// rows are stored):
//   6   vtd__dyn_def_global_fld  a domain; an empty name is generated "RDB$n"
//   7   vtd__dyn_def_local_fld   a column of a domain (by default the domain
//                                of the column's name); a computed column
//                                gets a generated domain of its own
//   10  vtd__dyn_def_sql_fld     an SQL column, always with a generated
//                                domain of its own
//   140 vtd__dyn_def_dimension   one dimension of an array domain
// A column without a position goes after the relation's highest committed
// position (none: the position stays null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

// The RDB$FIELDS row of a domain being defined.  Absent values (nullopt,
// a null blob id) are stored as null.
struct DynFieldRow {
    std::string name;
    std::optional<int32_t> type;
    std::optional<int32_t> length;
    std::optional<int32_t> scale;
    std::optional<int32_t> sub_type;
    std::optional<int32_t> segment_length;
    std::optional<int32_t> precision;  // stored from on-disk structure 10.0 on, dropped below
    std::optional<int32_t> character_length;
    std::optional<int32_t> character_set;
    std::optional<int32_t> collation;
    std::optional<int32_t> dimensions;
    std::optional<int32_t> null_flag;
    std::optional<int32_t> system_flag;
    std::optional<std::string> query_name;
    std::optional<std::string> edit_string;
    BlobId query_header;
    BlobId validation_blr;
    BlobId validation_source;
    BlobId computed_blr;
    BlobId computed_source;
    BlobId default_value;
    BlobId default_source;
    BlobId missing_value;
    BlobId description;
};

// The length a type has without a length clause; nullopt for text types.
std::optional<int32_t> DYN_default_field_length(int32_t type);

// When code (already read) is one of the type clauses above, reads its value
// into row and answers true; otherwise reads nothing and answers false.
// default_lengths: whether 70 sets the type's default length (function
// arguments take none).
bool DYN_read_field_type_clause(DynCursor& cursor, uint8_t code, DynFieldRow& row, bool default_lengths = true);

// Stores row into RDB$FIELDS in the verb's transaction.  A row without a
// type or length is DDL message 2; a failed store is DDL message failure
// with the cause.
void DYN_store_field_row(const DdlVerbContext& verb, const DynFieldRow& row, uint16_t failure);

// The domain of a view's column: the RDB$FIELD_SOURCE of base_column in the
// relation that the view's context view_context names (read in the verb's
// transaction).  Not found, or a failed lookup: DDL message 80.
std::string DYN_view_base_source(const DdlVerbContext& verb, std::string_view view, int32_t view_context,
                                 std::string_view base_column);

// The verb handlers (rows of ddl_verbs.def).
void DYN_create_domain(const DdlVerbContext& verb, uint8_t code);
void DYN_create_column(const DdlVerbContext& verb, uint8_t code);
void DYN_create_sql_column(const DdlVerbContext& verb, uint8_t code);
void DYN_create_dimension(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
