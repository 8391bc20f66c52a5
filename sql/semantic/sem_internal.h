// sem_internal.h: what the files of the semantic pass share: name texts,
// node-kind questions, common errors (sem_internal.cpp) and the resolvers
// one file hands another.  Only the pass's own files include it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/semantic/sem_pass.h"

namespace Kolvane::sem {

// ---- Texts, kinds and errors (sem_internal.cpp)

// The position text that ends "not found" errors.
std::string position_text(const SqlNode* node);

// A name without its trailing blanks (empty for null).
std::string_view trimmed(const SqlString* text);

// The name of a context's relation or procedure (empty for neither).
std::string_view context_name(const SqlQueryContext* context);

// Plain, ANY and ALL comparisons.
bool is_comparison(SqlNodeKind kind);

// The plain comparison of a comparison kind (= for = ANY and = ALL).
SqlNodeKind plain_comparison(SqlNodeKind kind);

// The aggregate functions.
bool is_aggregate(SqlNodeKind kind);

// Whether the tree holds an aggregate function of its own query level.
bool holds_aggregate(const SqlNode* node);

// Pops the context stack back to mark.
void pop_contexts_to(SemCompileState* state, SqlStack mark);

[[noreturn]] void unsupported_construct();
[[noreturn]] void invalid_column_reference();
[[noreturn]] void invalid_command();
[[noreturn]] void token_unknown(const char* text);

// ---- Names (sem_names.cpp)

// The "column unknown" error for qualifier.name at node's position.
[[noreturn]] void column_unknown(std::string_view qualifier, std::string_view name, const SqlNode* node);

// Refuses a context variable outside the bodies it may stand in.
void check_context_variable(SqlStatement* statement, const SqlNode* node);

// DB_KEY: of the stream the qualifier names, or of the only stream.
SqlNode* resolve_dbkey(SqlStatement* statement, const SqlNode* node);

// A dialect 1 client cannot see the types dialect 3 brought.
void check_dialect_type(const SqlStatement* statement, const SqlField* field);

// The column of a relation or the output of a procedure, or null.
SqlField* find_column(const SqlQueryContext* context, std::string_view name);

// The variable named in a list of node_column_definition, or null.
SqlField* find_declared(const SqlNode* list, std::string_view name, int16_t* position);

// ---- Expressions (sem_expressions.cpp)

// A copy of node whose node children are resolved in order.
SqlNode* resolve_children(SqlStatement* statement, SqlNode* node, bool procedure);

// Types the operands that are (or hold) parameters from the others: the
// left operand is tried as the model first.
void type_parameters(SqlNode* node);

// Gives a node_parameter the type (made nullable) and its message
// parameter the same type, scale, length and sub-type; a model node, when
// given, is kept as the parameter's second reference.
void set_parameter_type(SqlNode* node, const ValueDescriptor& type, SqlNode* model);

// ---- Character sets and collations (sem_charsets.cpp)

// A text literal with an introducer: a copy typed with its character set,
// or with the collation named when it stands under COLLATE; any other
// constant is returned as it is.  Unknown names are refused.
SqlNode* resolve_literal(SqlStatement* statement, SqlNode* node, const SqlString* collation_name);

// value COLLATE name: the value resolved (a literal with the collation
// pending), then cast to its own text type with the collation, which must
// be of the value's character set.  A value that is no text is refused.
SqlNode* resolve_collate(SqlStatement* statement, SqlNode* node, bool procedure);

// A resolved value cast to the collation of the name (the cast placed at
// position's line and column), with the checks of COLLATE.
SqlNode* cast_to_collation(SqlStatement* statement, const SqlString* collation_name, SqlNode* value,
                           const SqlNode* position);

// A copy of a CAST target with its character set completed: the declared
// one, ISO8859_1 for a NATIONAL type, else the database's default; the
// length then counts bytes.  CHARACTER SET on a type that is no text (or a
// blob of another sub-type than text) is refused.
SqlField* complete_cast_type(SqlStatement* statement, const SqlField* target);

// ---- Cursors (sem_cursors.cpp)

// A cursor a FOR SELECT ... AS CURSOR declares, on the compile state's
// cursor stack while its loop body is resolved.
struct SemCursor {
    const SqlString* name;
    SqlNode* query;  // the loop's resolved node_rse
};

// UPDATE or DELETE ... WHERE CURRENT OF inside a body: node_modify_current
// (cursor stream, target, assignments) or node_erase_current (cursor
// stream) over the one stream of the named loop cursor's query that reads
// the table.
SqlNode* resolve_positioned_in_body(SqlStatement* statement, SqlNode* node, const SqlString* cursor);

// The query of a client's positioned UPDATE or DELETE on target: the
// statement becomes a dependant of the cursor's statement, which must be
// a SELECT FOR UPDATE of the table, and finds the cursor's row by its
// DB_KEY (and record version) sent in two parameters of its own.
SqlNode* cursor_query(SqlStatement* statement, SqlQueryContext* target, const SqlString* cursor);

// ---- Statements (sem_statements.cpp)

// A column of the target of INSERT or UPDATE: qualified only by the
// target's name or alias.
SqlNode* target_column(SqlQueryContext* target, const SqlNode* name);

// A new node_context_ref of the context.
SqlNode* context_reference(SqlQueryContext* context);

// The SET list of an UPDATE: each value resolved, each target a column of
// the target stream, a "?" value typed from its column.
SqlNode* resolve_assignments(SqlStatement* statement, SqlQueryContext* target, const SqlNode* written);

// Under an error handler a statement that changes data runs inside a
// savepoint of its own, so a handled error undoes only its work.
SqlNode* under_savepoint(const SemCompileState* state, SqlNode* resolved);

// ---- Procedure and trigger bodies (sem_psql.cpp)

// A procedure's local variables may not reuse the name of a parameter.
void check_variable_names(const SqlNode* definition);

// A statement list of a body: assignments through the expression pass.
SqlNode* resolve_statement_list(SqlStatement* statement, SqlNode* list, bool procedure);

// A BEGIN ... END block, with its error handlers.
SqlNode* resolve_block(SqlStatement* statement, SqlNode* node, bool procedure);

// The statements only procedure and trigger bodies hold.
SqlNode* resolve_body_statement(SqlStatement* statement, SqlNode* node, bool procedure);

// ---- Data definition and blob statements (sem_ddl.cpp, sem_blobs.cpp)

// VALUE, typed as the domain whose CHECK is resolved (untyped elsewhere).
SqlNode* resolve_domain_value(SqlStatement* statement, SqlNode* node);

// GET SEGMENT and PUT SEGMENT: the blob column, its messages and the
// statement's SqlBlobStatement.
SqlNode* resolve_blob_statement(SqlStatement* statement, SqlNode* node);

}  // namespace Kolvane::sem
