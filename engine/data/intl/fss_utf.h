// fss_utf.h: the File System Safe UCS Transformation Format, which
// UNICODE_FSS text is written in: one character decoded from its bytes, one
// 16-bit character encoded into them.
#pragma once

// The six rows of the format, by the length of a sequence:
//   bytes  first-byte mask  first-byte value  shift  largest     smallest
//   1      0x80             0x00               0     0x7F        0
//   2      0xE0             0xC0               6     0x7FF       0x80
//   3      0xF0             0xE0              12     0xFFFF      0x800
//   4      0xF8             0xF0              18     0x1FFFFF    0x10000
//   5      0xFC             0xF8              24     0x3FFFFFF   0x200000
//   6      0xFE             0xFC              30     0x7FFFFFFF  0x4000000
// Every byte after the first is a continuation byte, 0x80 to 0xBF, with six
// bits of the value.  A value below its row's smallest is an overlong form
// and malformed.  The engine's characters are 16 bits: a sequence of four or
// more bytes (a value above U+FFFF) is refused, never cut to 16 bits, so no
// character takes more than three bytes.

#include <cstddef>
#include <cstdint>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

// The most bytes one UNICODE_FSS character takes.
inline constexpr uint8_t kFssMaxBytes = 3;

// Decodes the first character of text (length bytes).  -> the bytes it
// takes with its value in *code, or 0 with *error malformed (a bad first or
// continuation byte, an overlong form, a sequence cut off by the end) or
// unmappable (a well-formed value above U+FFFF).  length 0 is malformed.
size_t FSS_decode_char(const uint8_t* text, size_t length, uint16_t* code, ConvertResult* error);

// Bytes the encoding of character takes (1 to 3).
size_t FSS_encoded_length(uint16_t character);

// Writes the encoding of character into out (room for FSS_encoded_length
// bytes); -> the bytes written.
size_t FSS_encode_char(uint16_t character, uint8_t* out);

}  // namespace Kolvane
