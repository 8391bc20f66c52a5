// fss_utf.cpp: decoding and encoding of UNICODE_FSS characters.
#include "engine/data/intl/fss_utf.h"

#include <iterator>

namespace Kolvane {

namespace {

// Turns bytes into 16-bit characters and back, with one row table driving both directions: row n
// describes sequences of n + 1 bytes. Decoding tries the rows from shortest to longest, adding one
// continuation byte per row until the first byte's mask matches. Encoding picks its row from the
// size of the character. Nothing is kept between calls.
struct FssRow {
    uint8_t first_mask;
    uint8_t first_value;
    uint8_t shift;
    uint32_t largest;
    uint32_t smallest;
};

constexpr FssRow kRows[] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
};

constexpr uint8_t kContinuationMask = 0xC0;
constexpr uint8_t kContinuationValue = 0x80;
constexpr uint8_t kContinuationBits = 0x3F;

}  // namespace

// On failure *code keeps its old value, so test the returned length before using it.
size_t FSS_decode_char(const uint8_t* text, size_t length, uint16_t* code, ConvertResult* error) {
    if (!length) {
        *error = ConvertResult::malformed;
        return 0;
    }
    const uint8_t first = text[0];
    uint32_t value = first;
    for (size_t row = 0; row < std::size(kRows); ++row) {
        const size_t bytes = row + 1;
        if (row > 0) {
            if (bytes > length)
                break;  // cut off by the end
            const uint8_t next = text[row];
            if ((next & kContinuationMask) != kContinuationValue)
                break;
            value = (value << 6) | (next & kContinuationBits);
        }
        if ((first & kRows[row].first_mask) != kRows[row].first_value)
            continue;
        // The marker bits of the first byte were shifted up with the value and are cut off here:
        // E2 82 AC builds 0xE2, 0x3882, 0xE20AC, and the mask 0xFFFF leaves 0x20AC.
        value &= kRows[row].largest;
        if (value < kRows[row].smallest)
            break;  // overlong
        if (value > 0xFFFF) {
            *error = ConvertResult::unmappable;
            return 0;
        }
        *code = static_cast<uint16_t>(value);
        *error = ConvertResult::ok;
        return bytes;
    }
    *error = ConvertResult::malformed;
    return 0;
}

size_t FSS_encoded_length(uint16_t character) {
    if (character <= kRows[0].largest)
        return 1;
    if (character <= kRows[1].largest)
        return 2;
    return 3;
}

size_t FSS_encode_char(uint16_t character, uint8_t* out) {
    const size_t bytes = FSS_encoded_length(character);
    const FssRow& row = kRows[bytes - 1];
    // 0x20AC takes the third row: 0xE0 | 2 gives E2, then shifts of 6 and 0 give 82 and AC.
    out[0] = static_cast<uint8_t>(row.first_value | (character >> row.shift));
    for (size_t i = 1; i < bytes; ++i) {
        const unsigned shift = static_cast<unsigned>(6 * (bytes - 1 - i));
        out[i] = static_cast<uint8_t>(kContinuationValue | ((character >> shift) & kContinuationBits));
    }
    return bytes;
}

}  // namespace Kolvane
