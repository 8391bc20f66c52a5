// modify_fields.h: the verbs that change domains and a column's type, with
// the rules of which types a stored value may move to (a column's other
// attributes, name and position: modify_columns.h).
#pragma once

// The verbs (each reads up to and including its end byte):
//   13  vtd__dyn_mod_global_fld        a domain (89 not found, 87 failure)
//   216 vtd__dyn_alter_sql_field_type  a column's type, through its
//                                      generated domain or a new one
//                                      (96 not found, 95 failure); its
//                                      table is the enclosing verb's, or
//                                      the one a vtd__dyn_rel_name names
// A type change names the type (70) and the length (71) in either order:
// the length of a text type is its declared length whichever comes first.
// A third of the clauses 70 and 71 in one verb is DDL message 5.  A type
// given without a length writes the fixed length of that type.  A length,
// scale or character set without a type is checked as a change within the
// field's own type, so a text never shrinks below the values it holds.
//
// A renamed column or domain and a changed type rewrite the index rows on
// the columns concerned, so that commit rebuilds those indices.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/data/values/value_descriptor.h"
#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// What the type rules look at of a field: its descriptor, its type code
// and its name (the object named in a refusal).  A domain with dimensions
// is described as a BLOB (261).
struct DynFieldDescription {
    ValueDescriptor descriptor;
    int32_t type = 0;
    std::string name;
};

// The refusals of a type change (DDL messages).
inline constexpr uint16_t kDdlTypeToBlob = 207;    // to or from a blob or an array
inline constexpr uint16_t kDdlTypeTooShort = 208;  // the old values do not fit the new text length
inline constexpr uint16_t kDdlTypeRefused = 209;   // between numbers or dates that do not convert
inline constexpr uint16_t kDdlTextToNumber = 210;  // from text to a number or a date

// 0 when a value of the old field converts to the new one, else the DDL
// message of the refusal (207 to 210, or 95 for types the rules know
// nothing of).
uint16_t DYN_check_type_change(const DynFieldDescription& old_field, const DynFieldDescription& new_field);
// Raises the refusal code of DYN_check_type_change with its arguments
// (named after the old field).
[[noreturn]] void DYN_raise_type_change_error(const DynFieldDescription& old_field,
                                              const DynFieldDescription& new_field, uint16_t code);

// The description of domain from its RDB$FIELDS row (read in the verb's
// transaction) -> false when there is no such domain.
bool DYN_read_domain_description(const DdlVerbContext& verb, std::string_view domain, DynFieldDescription* out);

// The verb handlers (rows of ddl_verbs.def).
void DYN_alter_domain(const DdlVerbContext& verb, uint8_t code);
void DYN_change_column_type(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
