// impure_layout.cpp: aligned reservations in a request's impure area.
#include "engine/requests/compiler/impure_layout.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

uint32_t CMP_reserve_aligned(ParseScratch* scratch, uint32_t size, uint32_t alignment) {
    if (!scratch)
        return 0;
    if (alignment < 4)
        alignment = 4;
    // Rounded up in 64 bits, so neither sum can wrap: 13 with alignment 8 gives 20 and, masked,
    // 16.
    const uint64_t start = (uint64_t{scratch->impure} + alignment - 1) & ~uint64_t{alignment - 1};
    if (start + size > kImpureAreaLimit)
        ERRS_raise_message(kImpureAreaLimitMessage);
    // Moved only after the limit test; the call below then reserves from the aligned start.
    scratch->impure = static_cast<uint32_t>(start);
    return CMP_reserve_impure(scratch, size);
}

}  // namespace Kolvane
