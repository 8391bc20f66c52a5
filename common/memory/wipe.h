// wipe.h: MEM_wipe, which overwrites a secret (a password, a hash, a
// message holding one) so that it does not outlive its use; the writes go
// through a volatile pointer so the compiler cannot drop them as dead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kolvane {

inline void MEM_wipe(void* bytes, size_t length) {
    volatile auto* cursor = static_cast<volatile uint8_t*>(bytes);
    while (length--)
        *cursor++ = 0;
}

}  // namespace Kolvane
