// compiler_pass2.cpp: the compiler's second pass.
#include "engine/requests/compiler/compiler_pass2.h"

namespace Kolvane {

// Placeholder until the pass is written: reserves nothing.
TreeNode* CMP_pass2(EngineContext*, ParseScratch*, TreeNode* node, TreeNode*) {
    return node;
}

}  // namespace Kolvane
