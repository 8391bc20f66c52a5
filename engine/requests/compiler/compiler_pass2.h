// compiler_pass2.h: the compiler's second pass (bottom-up: plans, the
// optimizer's record sources, formats of unions and aggregates, referenced
// fields, invariants and every node's place in the impure area).
#pragma once

// What the pass leaves in the tree, for the executor:
//   - every node walked has its parent (null at the root) and its impure
//     offset; the space at that offset is given in impure_layout.h:
//       impure value             arithmetic and function values, db-keys, casts,
//                                extract, current date/time/role, gen_id, internal
//                                info, totals; existential kinds when invariant
//       impure value with count  averages, counts, from, maximum, minimum, the
//                                counting and version-5 averaging aggregates,
//                                and a field that is a sort key
//       descriptor               other fields, parameters
//       16-bit state             node_list, an empty node_assignment_list,
//                                node_store, node_modify
//       a pointer                node_assignment_list (its plan, EXE_assignment_list)
//       block state              node_block
//       message buffer           node_message
//       declared variable        node_declare
//       cursor                   node_execute_text_into
//     other nodes have an offset and no space of their own;
//   - node_for and the statistical kinds hold their record source in slot
//     3, the existential kinds (unique, any, ansi_any, exists, ansi_all) in
//     slot 1; the statistical and aggregate kinds have count 0 afterwards;
//   - a node_list whose members are all assignments is a node_assignment_list;
//   - invariant statistical and existential nodes carry kNodeInvariant and
//     are on the scratch record's invariants stack; every record source made
//     is on its loop sources stack (innermost loops first);
//   - union and aggregate streams have their formats, every stream the
//     bitmap of the field ids it references, modified and erased streams
//     kStreamUpdated.
// Errors abort the compilation: `bad_dbkey` for an unusable view db-key in a
// comparison, the plan errors (plan_binding.h, and `no_stream_plan` for a
// relation of a planned selection that the plan does not name), the
// descriptors' errors, the optimizer's, and engine message 226 for an
// impure area over its limit.
//
// External functions stay bound as the parser resolved them: binding an
// overload to the argument types waits for the external-function module.

#include <cstdint>

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Kind of a node_list turned into a list of assignments.
inline constexpr int32_t node_assignment_list = 0;

// Node flags of the second pass (TreeNode::flags; beside those of
// compiler_scratch.h and of the descriptors, expression_descriptors.h).
inline constexpr uint8_t kNodeDateCompare = 0x8;  // comparison operand: compared as a date
inline constexpr uint8_t kNodeSortKey = 0x10;     // key of a sort, project or grouping
inline constexpr uint8_t kNodeInvariant = 0x80;   // computed once per execution

// Walks a node and its sub-nodes, setting the node's parent when one is
// given.  -> the node to keep in its place.
TreeNode* CMP_pass2(EngineContext* context, ParseScratch* scratch, TreeNode* node, TreeNode* parent);

// A copy of an expression for a conjunct the optimizer makes, through the
// second pass (its own impure space): a node_parameter is returned as it
// is, any other node is copied without a stream map (CMP_copy_tree).
TreeNode* CMP_clone_expression(EngineContext* context, ParseScratch* scratch, TreeNode* node);

// Walks a record selection: first and skip values; its sources (the
// streams of relations, aggregates and procedures made active); boolean,
// sort and project; then binds its plan, when it has one.
void CMP_pass2_rse(EngineContext* context, ParseScratch* scratch, TreeNode* rse);

// The node_message of that number among the top statements of a request
// tree (messages are declared at the head of its outer lists, which this
// pass may have made assignment lists); null when there is none.
TreeNode* CMP_find_message(TreeNode* top, intptr_t number);

}  // namespace Kolvane
