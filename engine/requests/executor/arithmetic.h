// arithmetic.h: addition, subtraction, multiplication and division of both
// arithmetic generations (version-4 requests keep the 32-bit rules, version-5
// requests the checked 64-bit ones), date and time arithmetic, negation and
// the running totals of aggregates.
#pragma once

// Calling form (every routine here):
//   - the caller has evaluated the operands; none of them is null (a null
//     operand makes the result null, which the caller decides without
//     calling);
//   - the result is written into `impure`, the node's working storage: its
//     descriptor is set to the result type and points into the 8-byte
//     inline area; the routine returns &impure->descriptor;
//   - an operand may be impure->descriptor itself (the evaluator holds the
//     first operand there): every operand is read before the result is
//     written;
//   - the generation, the exactness and the scale come from the node: its
//     kind (the version-5 kinds end in 2), the kNode*Arithmetic flags and
//     CMP_node_scale, as the compiler left them;
//   - errors are thrown (status_exception): arith_except for division by
//     zero and lost places, exception_integer_overflow for 64-bit overflow,
//     badblk for QUAD arithmetic, expression_eval_err for date arithmetic
//     the types do not allow (with date_range_exceeded for results outside
//     years 1 to 9999).  A node of an unexpected kind is bugcheck 232.

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/impure_layout.h"

namespace Kolvane {

// Which rules an addition follows.
enum class ArithmeticGeneration : uint8_t { Version4, Version5 };

// Any of the eight arithmetic kinds (node_add, node_subtract,
// node_multiply, node_divide and their version-5 kinds): first op second.
ValueDescriptor* EXE_arithmetic(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                const ValueDescriptor* first, const ValueDescriptor* second, ImpureValue* impure);

// The same, one operation each (node_add / node_add2 ...); the node's kind
// picks the generation.  Another kind is bugcheck 232.
ValueDescriptor* EXE_add(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                         const ValueDescriptor* second, ImpureValue* impure);
ValueDescriptor* EXE_subtract(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                              const ValueDescriptor* second, ImpureValue* impure);
ValueDescriptor* EXE_multiply(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                              const ValueDescriptor* second, ImpureValue* impure);
ValueDescriptor* EXE_divide(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                            const ValueDescriptor* second, ImpureValue* impure);

// A running total: adds value to the total held in `total` (INTEGER,
// BIGINT or DOUBLE, as the caller started it) with the adder of the
// generation, using the node's flags and scale (the total or average node
// of a statistic or an aggregate).  A DOUBLE total is added to in double
// precision.  -> &total->descriptor.
ValueDescriptor* EXE_add_to_total(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                  const ValueDescriptor* value, ImpureValue* total,
                                  ArithmeticGeneration generation);

// node_negate: SMALLINT, INTEGER and BIGINT change sign (their most
// negative values are exception_integer_overflow), FLOAT and DOUBLE change
// sign, QUAD is badblk, anything else is taken as a DOUBLE and negated.
ValueDescriptor* EXE_negate(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* value,
                            ImpureValue* impure);

}  // namespace Kolvane
