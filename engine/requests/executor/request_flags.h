// request_flags.h: the bits of a running request's flag word that the
// evaluator and the operations it calls set and test while a value or a
// truth value is being produced.
#pragma once

// They share KEX_REQ::flags with the compiler's kRequest* bits
// (compiled_request.h) and the storage layer's REQ_flag_* bits; none of
// them overlaps another.

#include <cstdint>

#include "engine/requests/compiler/compiled_request.h"

namespace Kolvane {

inline constexpr uint32_t REQ_NULL = 0x10;               // the value just produced is null
inline constexpr uint32_t REQ_ANY = 0x2000;              // the sub-stream of a quantified ANY
inline constexpr uint32_t REQ_SAME_TX = 0x4000;          // the record version just produced is the request's own
inline constexpr uint32_t REQ_ALL = 0x8000;              // the sub-stream of a quantified ALL
inline constexpr uint32_t REQ_NOT_QUANTIFIED = 0x10000;  // a NOT stands directly over ANY or ALL
inline constexpr uint32_t REQ_NULL_ALT = 0x200000;       // a second null indication, accepted by MISSING
inline constexpr uint32_t REQ_BLR_V4 = REQ_flag_blr_v4;  // compiled from BLR version 4

static_assert(((REQ_NULL | REQ_ANY | REQ_SAME_TX | REQ_ALL | REQ_NOT_QUANTIFIED | REQ_NULL_ALT) &
               (kRequestActive | kRequestInUse | kRequestInternal | kRequestSystemTrigger | kRequestReserved |
                kRequestIgnoreAccess | kRequestVersion4 | REQ_flag_aborted | REQ_flag_warning | REQ_flag_row_count)) == 0,
              "request flag bits overlap");

}  // namespace Kolvane
