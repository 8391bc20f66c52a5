// compiler_pass2.h: the compiler's second pass (bottom-up: plans, the
// optimizer's record sources, formats of unions and aggregates, referenced
// fields, invariants and every node's place in the impure area).
#pragma once

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Walks a node and its sub-nodes, setting the node's parent when one is
// given.  -> the node to keep in its place.
TreeNode* CMP_pass2(EngineContext* context, ParseScratch* scratch, TreeNode* node, TreeNode* parent);

}  // namespace Kolvane
