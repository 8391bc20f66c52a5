// anchor_rows.h: the rows of the anchor workloads, the same for every
// system measured: an integer key, an integer and a 24-character text, in
// relation 128 of a database of 4 KB pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kolvane::bench {

inline constexpr uint16_t kAnchorRelation = 128;
inline constexpr uint16_t kAnchorRowLength = 36;  // the null bitmap, then the three fields
inline constexpr uint32_t kAnchorIdOffset = 4;
inline constexpr uint32_t kAnchorValueOffset = 8;
inline constexpr uint32_t kAnchorTextOffset = 12;
inline constexpr uint16_t kAnchorTextLength = 24;
inline constexpr uint32_t kAnchorPageSize = 4096;

}  // namespace Kolvane::bench
