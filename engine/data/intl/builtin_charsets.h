// builtin_charsets.h: the character sets the engine knows without any
// external library (NONE, BINARY, ASCII, UNICODE_FSS, UNICODE_UCS2), their
// converters to and from UNICODE_UCS2, and the three direct converters.
#pragma once

// Built-in character sets:
//   id  name            bytes (min, max)  space      to / from UNICODE_UCS2
//   0   "NONE"          1, 1              blank      a byte of 0x80 or above, a character of
//                                                    256 or above: unmappable
//   1   "BINARY"        1, 1              zero byte  each pair of bytes exchanged
//   2   "ASCII"         1, 1              blank      a byte of 0x80 or above: malformed; a
//                                                    character of 128 or above: unmappable
//   3   "UNICODE_FSS"   1, 3              blank      FSS-UTF (fss_utf.h)
//   8   "UNICODE_UCS2"  2, 2              U+0020     none
// Direct converters ("DIRECT"): ASCII to UNICODE_FSS, UNICODE_FSS to ASCII,
// UNICODE_FSS to NONE: bytes below 0x80 copied, a byte of 0x80 or above
// unmappable; with no destination the source length.
//
// Space a conversion may need (a null destination): a single-byte set to
// UNICODE_UCS2 twice the length; UNICODE_UCS2 to NONE (length + 1) / 2, to
// ASCII length / 2, to UNICODE_FSS ((length + 1) / 2) × 3; UNICODE_FSS to
// UNICODE_UCS2 twice the length; BINARY the length itself.
//
// BINARY of odd length: the pairs are exchanged and the last byte is copied
// as it is, so every destination byte is written and the whole source
// consumed.  A UNICODE_UCS2 source of odd length ends in half a character,
// which is malformed.

#include <cstdint>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

// The maker of a built-in character set (0, 1, 2, 3 or 8), else null.
CharsetMaker INTL_builtin_charset_maker(uint16_t charset_id);

// The maker of a built-in direct converter: (2, 3), (3, 2) and (3, 0);
// null for any other pair.
ConverterMaker INTL_builtin_converter_maker(uint16_t from, uint16_t to);

// The routine of a conversion in the form ConverterObject::convert has.
using ConvertRoutine = size_t (*)(uint8_t* destination, size_t destination_length, const uint8_t* source,
                                  size_t source_length, ConvertResult* error, size_t* consumed);

// A converter around a routine (the built-in ones).
class RoutineConverter final : public ConverterObject {
public:
    RoutineConverter(uint16_t from_set, uint16_t to_set, ConvertRoutine routine)
        : ConverterObject(0, "DIRECT", from_set, to_set), routine_(routine) {}
    size_t convert(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) const override {
        return routine_(destination, destination_length, source, source_length, error, consumed);
    }

private:
    ConvertRoutine routine_;
};

// The conversion routines of the built-in sets, for the text types that
// widen text the same way.
size_t INTL_widen_bytes(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                        ConvertResult* error, size_t* consumed);
size_t INTL_fss_to_ucs2(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                        ConvertResult* error, size_t* consumed);

}  // namespace Kolvane
