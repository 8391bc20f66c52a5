// compiler_pass1.h: the compiler's first pass (top-down rewriting: defaults,
// validations, computed fields, access items, resources) and tree copying.
#pragma once

#include <cstdint>

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Rewrites a node and its sub-nodes.  -> the node to keep in its place.
TreeNode* CMP_pass1(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                    uint8_t view_stream, bool validation);

}  // namespace Kolvane
