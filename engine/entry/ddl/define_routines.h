// define_routines.h: the define verbs of stored procedures and their
// parameters, external functions and their arguments, and blob filters.
#pragma once

// Each verb reads its name (cut after its last non-blank; empty: 212) and
// clauses up to its end byte, runs the nested verbs it takes and stores
// one row in the verb's transaction:
//   procedure (164)  named like a table: 132, like a procedure: 135.  53
//                    description, 54 security class, 55 system flag, 69 SQL
//                    protection, 167 inputs, 168 outputs, 169 source, 170
//                    BLR; other codes are nested verbs with the procedure as
//                    their name (its parameters).  RDB$PROCEDURES (its id and
//                    owner come from the catalogue's store trigger); failure
//                    134.  With SQL protection not 0 the current user gets
//                    "X" on it (user kind 8, object kind 5, grant option
//                    null, the user as grantor); failure 25.
//   parameter (135)  the procedure from 166 or the enclosing verb; 53, 55,
//                    the type clauses of a field, 90 domain, 138 number, 139
//                    type (0 input, 1 output), 173 collation; other codes are
//                    nested verbs.  Without 90 a domain "RDB$n" is stored
//                    from the type clauses (length 0 when none gives one).
//                    RDB$PROCEDURE_PARAMETERS; failure of either store 136.
//   function (25)    53 description, 83 query name, 147 module (255 bytes),
//                    148 entry point, 149 return argument (above 10: 10);
//                    other codes are nested verbs with the function as their
//                    name (its arguments, stored before the function row).
//                    RDB$FUNCTIONS; failure 10.
//   argument (27)    the position (above 10: 12); the function from 145 or
//                    the enclosing verb; 70, 71, 72, 73, 86, 203 (no default
//                    lengths), 151 mechanism, 172 character length (read and
//                    dropped below on-disk structure 10.0).
//                    RDB$FUNCTION_ARGUMENTS; failure 12.
//   filter (26)      53, 147, 148, 152 input sub-type, 153 output sub-type.
//                    RDB$FILTERS; failure 7.
// Codes a verb without nested verbs does not read are DDL message 2.  Who
// may define functions, arguments and filters is the record layer's check.

#include <cstdint>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// The highest argument position of an external function.
inline constexpr uint32_t kDynMaxArgumentPosition = 10;

// The verb table's handlers.
void DYN_create_procedure(const DdlVerbContext& verb, uint8_t code);
void DYN_create_parameter(const DdlVerbContext& verb, uint8_t code);
void DYN_create_function(const DdlVerbContext& verb, uint8_t code);
void DYN_create_function_arg(const DdlVerbContext& verb, uint8_t code);
void DYN_create_filter(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
