// expression_descriptors.cpp: descriptors of compiled expressions.
#include "engine/requests/compiler/expression_descriptors.h"

namespace Kolvane {

// Placeholder until the rules are written: an empty descriptor.
void CMP_get_descriptor(EngineContext*, ParseScratch*, TreeNode*, ValueDescriptor* descriptor) {
    *descriptor = ValueDescriptor{};
}

}  // namespace Kolvane
