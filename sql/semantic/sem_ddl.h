// sem_ddl.h: the semantic pass inside data definition: the relation and
// procedure being defined, the OLD and NEW streams of triggers and CHECK
// constraints, and the expressions and bodies a definition stores as BLR.
#pragma once

// DDL generation calls these while it writes one definition, before it
// writes the embedded BLR of what they resolved.  Each entry that resolves
// a body or an expression starts from an empty context stack (counter,
// scope level, loops and handlers back at 0), sets the statement's
// ddl_node to the definition it resolves and leaves it set (BLR written
// for a definition names relations and fields instead of using ids, and
// the catalogue lookups then see relations made earlier in the same
// transaction), and leaves the contexts it made on the stack, so that the
// caller can list them (a view's base relations).  Errors are those of
// the pass, posted and thrown; a node of another kind than an entry takes
// is an internal error.
//
// The variables of a body (node_variable) carry four numbers:
//   [0] 0 input parameter, 1 output parameter, 2 local variable
//   [1] the variable's number: inputs and outputs from 0 in their lists;
//       a procedure's locals after its outputs, a trigger's from 0
//   [2] the message of a parameter: 0 inputs, 1 outputs
//   [3] the parameter's field in its message (2 x its number; the null
//       indicator is the field after it)

#include <cstdint>
#include <string_view>

#include "sql/semantic/sem_pass.h"

namespace Kolvane {

// Trigger firing types as the catalogue stores them; 0 stands for a body
// whose type is not known here (ALTER TRIGGER without one): both streams.
inline constexpr int16_t kSemTriggerBeforeInsert = 1;
inline constexpr int16_t kSemTriggerAfterInsert = 2;
inline constexpr int16_t kSemTriggerBeforeDelete = 5;
inline constexpr int16_t kSemTriggerAfterDelete = 6;

// Context numbers of the two streams of a trigger body.
inline constexpr uint16_t kSemOldContext = 0;
inline constexpr uint16_t kSemNewContext = 1;

// Empties the statement's context stacks and its list of body cursors, and
// sets the context counter, scope level, loop counter and handler depth
// back to 0.
void SEM_reset_contexts(SqlStatement* statement);

// The relation a CREATE TABLE, CREATE VIEW or ALTER TABLE defines, made in
// the statement's pool and set as statement->relation_defined.  Without
// existing it is new (SQL_REL_NEW, no columns); with existing (ALTER
// TABLE: the cached relation) its columns are copied, so that the columns
// the statement adds never reach the cache other statements read.
SqlRelation* SEM_define_relation(SqlStatement* statement, std::string_view name, const SqlRelation* existing);

// Adds a column (a copy of field, whose type DDL generation has completed,
// a domain's included) at the end of the relation being defined; -> the
// copy.  No relation being defined: internal error.
SqlField* SEM_define_column(SqlStatement* statement, const SqlField* field);

// The procedure a CREATE, ALTER, RECREATE or CREATE OR ALTER PROCEDURE
// defines, with its name, input and output parameters and their counts,
// set as statement->procedure_defined: a body that selects from the
// procedure itself reads these parameters, not the catalogue's.
SqlProcedure* SEM_define_procedure(SqlStatement* statement, SqlNode* definition);

// Pushes the streams of a trigger of the type on relation: OLD (context 0)
// unless it fires on insert, NEW (context 1) unless it fires on delete; a
// missing one's number is skipped.
void SEM_trigger_contexts(SqlStatement* statement, SqlRelation* relation, int16_t trigger_type);

// The resolved body of a procedure definition: its name conflicts checked
// (dsql_var_conflict), the procedure being defined made, the body resolved
// with the procedure flag.
SqlNode* SEM_procedure_body(SqlStatement* statement, SqlNode* definition);

// The resolved initial value (DEFAULT or "=") of a local variable (its
// node_column_definition) of the procedure or trigger whose body the
// statement resolves, after SEM_procedure_body or SEM_trigger_body: a
// value of the body (its variables by name, a trigger's OLD and NEW); null
// when it has none.  A trigger's resolved body holds its locals resolved
// the same way.
SqlNode* SEM_local_default(SqlStatement* statement, SqlNode* local);

// The resolved body of a trigger definition (CREATE, ALTER, CREATE OR
// ALTER) on relation, or with null on the table the definition names (the
// relation being defined, else the catalogue's: "Table unknown" when there
// is none; "Trigger unknown" for a definition that names none), with OLD
// and NEW made for its firing type: the one it gives, else stored_type
// (an ALTER TRIGGER's, from the catalogue; 0 when not known: both).
SqlNode* SEM_trigger_body(SqlStatement* statement, SqlNode* definition, SqlRelation* relation, int16_t stored_type = 0);

// The resolved condition of a CHECK constraint (node_check_constraint) of
// relation (null: the relation being defined), over OLD and NEW: a column
// named in it without qualifier is NEW's (the first stream that has it,
// never an ambiguity).
SqlNode* SEM_check_condition(SqlStatement* statement, SqlNode* check, SqlRelation* relation);

// The resolved condition of a domain's CHECK: VALUE takes the type of
// domain (the field a CREATE DOMAIN describes, or the domain an ALTER
// DOMAIN changes, as the catalogue holds it).
SqlNode* SEM_domain_check(SqlStatement* statement, SqlNode* condition, const SqlField* domain);

// The resolved default value of a column, domain or local variable (a
// constant, NULL, USER, a current date or time); null for null.
SqlNode* SEM_default_value(SqlStatement* statement, SqlNode* value);

// The resolved expression of a COMPUTED BY column (its
// node_column_definition) over the relation being defined, as context 0.
// A value that is or reads a BLOB or an array is refused
// (dsql_no_blob_array); a column without a declared type takes the
// expression's.
SqlNode* SEM_computed_value(SqlStatement* statement, SqlNode* column_definition);

// The streams of the before-update trigger that keeps a view's WITH CHECK
// OPTION: OLD and NEW of the view being defined (contexts 0 and 1) and its
// base table under the alias TEMP (context 2), the view its ddl_node; ->
// TEMP's context.  Conditions over them then resolve with SEM_expression.
SqlQueryContext* SEM_view_check_contexts(SqlStatement* statement, SqlNode* view, SqlRelation* base);

// The resolved query of a CREATE VIEW or RECREATE VIEW (its select
// expression), as a node_rse; the contexts over its relations stay on the
// stack (most recent first).
SqlNode* SEM_view_query(SqlStatement* statement, SqlNode* view);

}  // namespace Kolvane
