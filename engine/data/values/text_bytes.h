// text_bytes.h: the bytes of text values (CHAR, CSTRING, VARCHAR), the room
// of text targets, the plain store of bytes into a text target with its
// padding and truncation rule, and the resolution of character set 127.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

// The text of a text value.  CHAR: all length bytes; CSTRING: up to its NUL,
// at most length − 1; VARCHAR: its u16 count, at most length − 2.  Any other
// type (or a length that leaves no room): empty.
struct TextBytes {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
TextBytes CONV_text_bytes(const ValueDescriptor& text);

// Bytes of text a target holds: CHAR length, CSTRING length − 1, VARCHAR
// length − 2 (0 when the length leaves no room, or not a text type).
size_t CONV_text_room(const ValueDescriptor& target);

// Stores length bytes into the text target: at most its room; CHAR is
// padded with blanks (NUL bytes when the target's character set is OCTETS),
// CSTRING ends with a NUL, VARCHAR gets its count.  Bytes that did not fit
// must all be blanks, else `arith_except`, the target holding the part that
// fitted.
void CONV_store_text(const uint8_t* bytes, size_t length, const ValueDescriptor& target,
                     const ConversionErrors& errors);

// Orders two texts by their bytes (unsigned), the shorter taken as padded
// with blanks: trailing blanks never matter, and a byte below the blank
// after the common prefix makes the longer text the lower.  -1, 0 or 1.
int CONV_compare_text_bytes(TextBytes a, TextBytes b);

// Character set 127 replaced by the current attachment's (NONE when the
// thread has no engine attachment), only when the conversion runs inside
// the engine; outside it, 127 stays.
uint16_t CONV_resolve_charset(uint16_t charset, const ConversionErrors& errors);
// The same on a text type: its character set byte resolved, the collation
// kept.
int16_t CONV_resolve_text_type(int16_t text_type, const ConversionErrors& errors);

// The u16 little-endian count of a VARCHAR.
inline uint16_t CONV_varchar_count(const uint8_t* address) {
    return static_cast<uint16_t>(address[0] | (address[1] << 8));
}
inline void CONV_set_varchar_count(uint8_t* address, size_t count) {
    address[0] = static_cast<uint8_t>(count);
    address[1] = static_cast<uint8_t>(count >> 8);
}

}  // namespace Kolvane
