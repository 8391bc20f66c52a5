// compiler_pass1.cpp: the compiler's first pass.
#include "engine/requests/compiler/compiler_pass1.h"

namespace Kolvane {

// Placeholder until the pass is written: keeps the tree as parsed.
TreeNode* CMP_pass1(EngineContext*, ParseScratch*, TreeNode* node, RelationBlock*, uint8_t, bool) {
    return node;
}

}  // namespace Kolvane
