// record_images.h: the byte images the record tests store: a pattern that
// differs between seeds in a few bytes only, and bytes that do not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kolvane::test {

// A record image of length bytes: every seventh byte is seed, the rest
// count up slowly, so two seeds differ in a seventh of the bytes.
inline std::vector<uint8_t> pattern_image(uint16_t length, uint8_t seed) {
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; ++i)
        image[i] = static_cast<uint8_t>((i % 7 == 0) ? seed : i / 7);
    return image;
}

// Bytes that compress to nothing shorter: no two neighbours are equal, so
// n bytes compress to n + ceil(n / 127).
inline std::vector<uint8_t> literal_bytes(size_t length, uint8_t seed = 11) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + seed);
    return bytes;
}

}  // namespace Kolvane::test
