// anchor_rows.h: the rows of the anchor workloads, the same for every
// system measured: an integer key, an integer and a 24-character text, in
// relation 128 of a database of 4 KB pages.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kolvane::bench {

inline constexpr uint16_t kAnchorRelation = 128;
inline constexpr uint16_t kAnchorRowLength = 36;  // the null bitmap, then the three fields
inline constexpr uint32_t kAnchorIdOffset = 4;
inline constexpr uint32_t kAnchorValueOffset = 8;
inline constexpr uint32_t kAnchorTextOffset = 12;
inline constexpr uint16_t kAnchorTextLength = 24;
inline constexpr uint32_t kAnchorPageSize = 4096;

// The integer column of row id: (id * 2654435761) % 1000000.
inline int32_t anchor_value(long id) {
    return static_cast<int32_t>((static_cast<int64_t>(id) * 2654435761LL) % 1000000);
}

// Fills kAnchorRowLength bytes with row id: no nulls, the key, the
// integer and the key as 24 decimal digits.
inline void fill_anchor_row(uint8_t* data, long id) {
    std::memset(data, 0, kAnchorRowLength);
    const int32_t key = static_cast<int32_t>(id);
    const int32_t value = anchor_value(id);
    std::memcpy(data + kAnchorIdOffset, &key, sizeof key);
    std::memcpy(data + kAnchorValueOffset, &value, sizeof value);
    char text[kAnchorTextLength + 1];
    snprintf(text, sizeof text, "%024ld", id);
    std::memcpy(data + kAnchorTextOffset, text, kAnchorTextLength);
}

}  // namespace Kolvane::bench
