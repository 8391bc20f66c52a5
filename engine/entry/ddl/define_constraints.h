// define_constraints.h: the constraint verb (vtd__dyn_rel_constraint):
// primary keys, unique keys and foreign keys over an index, CHECK
// constraints over triggers, NOT NULL constraints over a catalogue row.
#pragma once

// A constraint is its name (empty: "INTEG_" and a number), then one kind
// byte:
//   vtd__dyn_def_primary_key, _foreign_key, _unique   an index definition
//        (define_indices.h) whose one end byte also ends the constraint
//   vtd__dyn_def_trigger   CHECK: the first trigger verb (this byte is its
//        verb byte) and any further ones, each linked to the constraint,
//        then vtd__dyn_end
//   vtd__dyn_fld_not_null  NOT NULL of the enclosing verb's column, then
//        vtd__dyn_end
// Rows: RDB$RELATION_CONSTRAINTS (with the index of a key), RDB$CHECK_-
// CONSTRAINTS (a trigger, or for NOT NULL the column), RDB$REF_CONSTRAINTS
// for a foreign key (the unique key it refers to, its update and delete
// rules).  A foreign key needs the references right on the referenced
// table and on each column of its key.  A primary key's columns must be
// NOT NULL on the column or its domain; a key may not name a column twice,
// nor have the columns of another primary or unique key of the table.

#include <cstdint>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// Handler of vtd__dyn_rel_constraint.
void DYN_create_constraint(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
