// blr_bytes.h: the byte strings the executor's tests write BLR with: a
// byte vector that concatenates, counted names, 16-bit words and 32-bit
// integer literals.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

using Bytes = std::vector<uint8_t>;
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes name_bytes(std::string_view text) {
    Bytes b{static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
inline Bytes word_bytes(int value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}
inline Bytes int_literal(int32_t value) {
    Bytes b{blr_literal, blr_long, 0};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    return b;
}

}  // namespace Kolvane::test
