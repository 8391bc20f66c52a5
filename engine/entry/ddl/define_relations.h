// define_relations.h: the define verbs of tables and views and of a view's
// base relations, and the check that a new relation or procedure takes a
// name no relation or procedure has.
#pragma once

// 9 vtd__dyn_def_rel and 12 vtd__dyn_def_view run one handler: a view is
// a relation with a view BLR.  Its nested verbs (columns, view relations,
// constraints, triggers) run inside it, with the relation as their context,
// before its RDB$RELATIONS row is stored; after an SQL column (verb 10) the
// column's name is the field context of the verbs that follow it.
//
// The new relation's owner (RDB$OWNER_NAME) is written by the catalogue's
// store trigger on RDB$RELATIONS, the one writer of it for every store:
// the current user, a-z upper-cased, the name grant and revoke match.
//
// With SQL protection (clause 69 not 0) the owner gets the five privileges
// S, I, U, D and R with grant option, and the owner of an SQL view must
// hold the select right on every base relation that another user owns.
//
// 45 vtd__dyn_view_relation stores one RDB$VIEW_RELATIONS row of the view
// that encloses it: base relation, context number and context name.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// An RDB$RELATIONS row of that name is DDL message 132, an RDB$PROCEDURES
// row 135 (argument of both: the name).  A failed lookup is DDL message 24,
// or 134 when a procedure is being defined (is_procedure), with the cause.
void DYN_check_unique_name(const DdlVerbContext& verb, std::string_view name, bool is_procedure);

// The name of the SQL column a nested verb at the cursor defines, read from
// a copy of the cursor; empty when the verb is another.  The verbs after
// an SQL column (its NOT NULL constraint) take it as their field.
std::string DYN_sql_column_ahead(const DynCursor& cursor);

// The verb handlers (rows of ddl_verbs.def).
void DYN_create_relation(const DdlVerbContext& verb, uint8_t code);
void DYN_create_view_relation(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
