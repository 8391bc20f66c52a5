// modify_columns.h: the verb that changes a column's attributes, name and
// position, and what the column and domain verbs do to a column: rewrite
// its indices, move it, refuse a rename others rely on.
#pragma once

// 14 vtd__dyn_mod_local_fld: the column name, then every clause is read
// (50 relation, 53 description, 54 class, 55 flag, 75 query header, 76 edit
// string, 83 query name, 92 position, 215 new name; others are nested
// verbs); then the row changes once (96 not found, 95 failure).  A rename
// is refused while a view column is built on the column or something
// depends on it (206) and when the relation has a column of the new name
// (205); the column's index segments follow it.  A new position moves the
// column and renumbers the relation's columns 0, 1, 2 ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// The column row a modify verb works on.
struct DynColumnFacts {
    std::string source;  // the domain
    std::optional<int32_t> position;
    bool system = false;  // RDB$SYSTEM_FLAG 1
};

// The column of relation (read in the verb's transaction), if it exists.
std::optional<DynColumnFacts> DYN_read_column(const DdlVerbContext& verb, std::string_view relation,
                                              std::string_view column);
// The same for a verb that changes it: not found is DDL message 96, a
// column of the catalogue's own is refused (DDL message 95, no_priv).
DynColumnFacts DYN_find_user_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column);

// For every index of relation with a segment on column: the segment takes
// new_name and the index row is written back, so that commit rebuilds the
// index.  new_name equal to column rebuilds only.
void DYN_rebuild_column_indices(const DdlVerbContext& verb, std::string_view relation, std::string_view column,
                                std::string_view new_name);

// Repositions column to new_position (beyond the relation's highest
// position: to the highest), shifting the columns between, and then
// numbers the relation's columns 0, 1, 2 ... in their order; columns
// without a position go last.  A column without one (old_position is then
// not read) moves as if it came after all the others.
void DYN_move_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column,
                     int32_t new_position, int32_t old_position);

// DDL message 206 (column, relation, the other object) when a view column
// is built on the column with its domain, or when RDB$DEPENDENCIES names
// an object that depends on the column.
void DYN_check_view_column_use(const DdlVerbContext& verb, std::string_view relation, std::string_view column);
void DYN_check_column_dependencies(const DdlVerbContext& verb, std::string_view relation, std::string_view column);

// The verb handler (a row of ddl_verbs.def).
void DYN_alter_column(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
