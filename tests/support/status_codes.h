// status_codes.h: the status codes a status vector carries, in order, for
// tests that check a whole chain of errors at once.
#pragma once

#include <cstddef>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

// The codes of vector (primary first), stepping over every argument.
inline std::vector<QEL_STATUS> status_codes(const QEL_STATUS* vector) {
    std::vector<QEL_STATUS> found;
    for (size_t i = 0; i + 1 < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END; i += 2) {
        if (vector[i] == STATUS_ARG_CODE)
            found.push_back(vector[i + 1]);
        if (vector[i] == STATUS_ARG_COUNTED)
            ++i;
    }
    return found;
}

}  // namespace Kolvane::test
