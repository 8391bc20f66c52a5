// blr_bytes.h: the few routines that build BLR and DYN strings byte by
// byte (codes, little-endian 16-bit words, names with a one-byte length,
// texts with a two-byte length), shared by the small requests the engine
// and the API compose for themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace Kolvane {

using BlrBytes = std::vector<uint8_t>;

inline void BLR_append(BlrBytes& bytes, std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }

inline void BLR_append_word(BlrBytes& bytes, size_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// A name as BLR writes it: one length byte, then the name.
inline void BLR_append_name(BlrBytes& bytes, std::string_view name) {
    bytes.push_back(static_cast<uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
}

// A text as DYN writes it: a 16-bit length, then the text.
inline void BLR_append_string(BlrBytes& bytes, std::string_view text) {
    BLR_append_word(bytes, text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
}

}  // namespace Kolvane
