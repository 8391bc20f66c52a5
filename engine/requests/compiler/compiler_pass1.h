// compiler_pass1.h: the compiler's first pass (top-down rewriting: defaults,
// validations, computed fields, access items, resources) and tree copying.
#pragma once

// Pass 1 walks a parsed tree from the top and returns the node to keep in
// place of each one it is given:
//   - every relation and procedure a record selection reads, and the
//     relation a store writes, becomes a resource of the request; every
//     column read or written, every table updated and every procedure run
//     becomes an access item (kAccess* masks, see compiler_scratch.h);
//   - a store of a relation gets the relation's default values assigned in
//     front of its statement and the relation's validations as its
//     validation list; a modify gets the validations;
//   - a computed field is replaced by its expression, copied onto the
//     field's stream;
//   - a record selection nested as a record source without clauses of its
//     own is flattened into its parent; a sub-query that reads a stream of
//     an enclosing record selection is marked variant (kNodeVariant);
//   - streams read inside statistical expressions and aggregates are
//     flagged kStreamNoDbkey;
//   - a view read by a record selection is expanded: its stream gets a
//     stream map and the view's definition is copied onto new streams
//     through it (as one record source when the definition projects,
//     sorts or limits its rows or the reader joins; else its sources join
//     the reader's and its boolean is added to the reader's); its fields
//     become their base fields' (or computed) expressions on those streams
//     and its db-key the concatenation of its base streams' keys;
//   - a store, modify or erase of a view over one table (one relation, no
//     sort, projection, first or skip; a boolean is allowed) is carried to
//     the table, level by level through nested views.  Without triggers of
//     the view the statement itself moves to the base stream; a store into
//     a view with store triggers keeps the view's store (which fills the
//     view's record for its triggers) and carries the base table's store,
//     fed from the view's record, as its sub-statement (kStoreSubStore).
//     The relation that finally receives the record adds its validations
//     and defaults.
//     A modify through a view with modify triggers likewise keeps the
//     view's modify, which first builds the view's old and new records
//     from the base streams (kModifyViewAssignments), and carries the
//     base table's modify as kModifySubModify.  A view that its triggers
//     alone update (no single base table) keeps the change and the
//     assignments that build its records.
//     An erase through a view with erase triggers keeps the view's erase
//     on a new stream of the view whose record is built first
//     (kEraseViewAssignments) and carries the base table's erase as
//     kEraseSubErase.
// A modify or erase of a view stream that was not read through the view's
// expansion (a trigger's OLD or NEW of a view) cannot be carried and is
// refused (`wish_list`).
//
// Errors: an assignment to anything but a parameter, a variable or a stored
// field is `read_only_field`; updating a stream that is not a table
// (procedure, union, aggregate) is `read_only_rel`; updating a view that
// maps onto no single table and has no trigger for the operation is
// `read_only_view` with the view's name; a view field with neither a base
// field nor an expression is `no_field_access`; nesting beyond
// kPass1MaxNesting (a computed field that refers to itself) is `imp_exc`.
// Errors leave the scratch record half rewritten: the caller discards the
// compilation.  Nodes come from the context's default pool.

#include <cstdint>

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

inline constexpr int kPass1MaxNesting = 1024;

// Argument slots of the update statements as pass 1 leaves them.
inline constexpr int kStoreStatement = 0;
inline constexpr int kStoreSecondStatement = 1;
inline constexpr int kStoreSubStore = 2;      // the store carried to a view's base table
inline constexpr int kStoreValidation = 3;
inline constexpr int kStoreRelation = 4;      // the record source stored into (not a sub-node)
inline constexpr int kModifyStatement = 0;
inline constexpr int kModifySubModify = 1;
inline constexpr int kModifyValidation = 2;
inline constexpr int kModifyViewAssignments = 3;  // a view's records built from its base streams
inline constexpr int kModifyOldStream = 4;
inline constexpr int kModifyNewStream = 5;
inline constexpr int kEraseViewAssignments = 0;  // a view's record built from its base streams
inline constexpr int kEraseSubErase = 1;
inline constexpr int kEraseStream = 2;
// node_assignment: the missing values of the target (walked, count 3) and of the source.
inline constexpr int kAssignmentTargetMissing = 2;
inline constexpr int kAssignmentSourceMissing = 3;
// node_validate: the expression, the field it checks.
inline constexpr int kValidateExpression = 0;
inline constexpr int kValidateField = 1;
// node_exec_proc: the parser's BlrProcedure.
inline constexpr int kExecProcProcedure = 5;
// node_relation: the view through which the relation is read (pass 1).
inline constexpr int kRelationView = 2;

// What the metadata cache leaves on a view's RelationBlock for this pass:
// view_rse, the record selection parsed from the view's BLR bound to the
// view (context 0 the view itself, each view context a stream of that
// parse); per field, base_field (a node_field of the view context's stream
// in that parse) or computed; the view's record format (a store into a view
// with triggers builds the view's record in it); its trigger lists.

// Rewrites a node and its sub-nodes.  -> the node to keep in its place.
TreeNode* CMP_pass1(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                    uint8_t view_stream, bool validation);

// Copies a tree.  Literals and variables are shared; parameters are shared
// with remap, else copied.  Fields take their stream through the map; a
// field flagged kNodeFieldValue on stream 0 id 0 becomes field
// field_position - 1 when a position is given; with remap a view field
// takes its base field's id.  Record sources (relations, procedures,
// unions, aggregates) take the next free stream, which the map records at
// the copied stream; without a map that is bugcheck 221 (callers inside the
// compiler always give one).  The plan of a record selection is shared.
TreeNode* CMP_copy_tree(EngineContext* context, ParseScratch* scratch, TreeNode* node, uint8_t* map,
                        uint16_t field_position, bool remap);

// A zeroed kStreamMapSize-byte map for the stream, kept in its slot; byte 0
// is the stream itself.  -> the map.
uint8_t* CMP_new_stream_map(EngineContext* context, ParseScratch* scratch, uint32_t stream);

// The validations of a relation stored or modified through the stream: for
// each field in id order, its own and then its domain's expression, each a
// node_validate of (the expression copied onto the stream, the field).
// -> a node_list, or null when the relation has none.
TreeNode* CMP_make_validation(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                              uint32_t stream);

// The default values of a store through the stream: one assignment of the
// default copied onto the stream to the field, per field that has one, in
// id order, followed by the statement.  -> the node_list, or the statement
// unchanged when no field has a default.
TreeNode* CMP_make_defaults(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                            uint32_t stream, TreeNode* statement);

}  // namespace Kolvane
