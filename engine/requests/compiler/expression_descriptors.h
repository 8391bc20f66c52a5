// expression_descriptors.h: the value descriptor of a compiled expression
// (its type, scale, length and character set) under the version-4 and
// version-5 rules.
#pragma once

// The rules follow the node's kind, not the request's version: the parser
// gives the arithmetic, total, average and generator verbs of version-5 BLR
// the kinds that end in 2 and those of version 4 the plain kinds, and a
// tree parsed from BLR of the other version (a view's, a trigger's) keeps
// its own kinds, which are also what the evaluator goes by.
//
// What the descriptor answers:
//   - a descriptor of its own result type, address null; type 0 (DT_NULL)
//     when the type is not known before the request runs;
//   - lengths are counted in full width and checked: a text of more than
//     kLongestText bytes is `imp_exc` with `blktoobig`, never a length cut
//     to 16 bits; a scale that leaves the signed byte is `imp_exc`;
//   - types that cannot be combined are `datype_notsup`, date arithmetic
//     that means nothing is `expression_eval_err`, arithmetic on QUAD values
//     engine message kQuadArithmeticMessage, an element of a field that is
//     not an array engine message kNotAnArrayMessage;
//   - a field of a stream that has no record format yet is
//     `stream_not_defined`.  No request, however malformed, reaches a
//     bugcheck through here.
//
// Marks left on the node for the evaluator: the kNode*Arithmetic flags in
// TreeNode::flags, and for an exact numeric result of arithmetic or of a
// total (INTEGER, BIGINT) the result's scale in TreeNode::compiler_flags
// (read it with CMP_node_scale).

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Node flags set on the node described (beside the parser's flags).
inline constexpr uint8_t kNodeQuadArithmetic = 0x2;    // the result is QUAD
inline constexpr uint8_t kNodeDoubleArithmetic = 0x4;  // computed in double precision
inline constexpr uint8_t kNodeDateArithmetic = 0x8;    // an operand or the result is a date, time or timestamp

// The longest text a descriptor describes, and the longest piece a blob
// substring may give.
inline constexpr uint32_t kLongestText = 65535;
inline constexpr int32_t kLongestBlobSubstring = 32765;

// Engine messages (facility 15) posted with ERRS_raise_message.
inline constexpr int kNotAnArrayMessage = 223;
inline constexpr int kQuadArithmeticMessage = 224;

// The part number of EXTRACT that gives seconds (in ten-thousandths).
inline constexpr intptr_t kExtractSecond = 5;

// Fills the descriptor of the expression node (address null) and marks the
// node as above; posts an error for types that cannot be combined.  The
// operands are described first, depth first (the parser bounds the depth).
// A null node is type 0.
void CMP_get_descriptor(EngineContext* context, ParseScratch* scratch, TreeNode* node, ValueDescriptor* descriptor);

// The scale CMP_get_descriptor left on an exact arithmetic or total node.
inline int8_t CMP_node_scale(const TreeNode* node) { return static_cast<int8_t>(node->compiler_flags); }

}  // namespace Kolvane
