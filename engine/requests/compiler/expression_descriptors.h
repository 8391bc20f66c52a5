// expression_descriptors.h: the value descriptor of a compiled expression
// (its type, scale, length and character set) under the version-4 and
// version-5 rules.
#pragma once

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Fills the descriptor of the expression node; posts an error for types
// that cannot be combined.
void CMP_get_descriptor(EngineContext* context, ParseScratch* scratch, TreeNode* node, ValueDescriptor* descriptor);

}  // namespace Kolvane
