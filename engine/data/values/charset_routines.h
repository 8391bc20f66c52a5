// charset_routines.h: the seam between the values and the character-set
// level above them: a table of routines that level installs for moving text
// between character sets, converting bytes and collating, with the plain
// routines for NONE, OCTETS, ASCII (and 7-bit UNICODE_FSS) built in.
#pragma once

// The values never include the character-set level; it installs its table
// once at start-up (CONV_install_charset_routines) and every conversion
// that needs a character set or a collation calls through the table.
// Until then (and in programs without that level) the plain routines below
// answer: they know NONE, OCTETS, ASCII and UNICODE_FSS text of 7-bit
// bytes only, and order texts by bytes.

#include <cstddef>
#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

struct CharsetRoutines {
    // Moves the text of source into the text target when their character
    // sets differ (both resolved; neither OCTETS nor 127; the target's not
    // NONE), with the truncation rule of CONV_store_text: bytes that do not
    // fit must be blanks.  A character that has no form in the target's set
    // is `transliteration_failed`.
    void (*transliterate)(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);
    // Converts length bytes of source_charset into target_charset; with a
    // null target, the bytes the result needs (an upper bound).  -> bytes
    // written.  A result longer than target_length is `arith_except`.
    size_t (*convert_bytes)(uint16_t target_charset, uint8_t* target, size_t target_length, uint16_t source_charset,
                            const uint8_t* source, size_t length, const ConversionErrors& errors);
    // Orders two text values (CHAR, CSTRING or VARCHAR) by the collation of
    // their text types: -1, 0 or 1.
    int (*compare_text)(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors);
};

// Installs the character-set level's routines (null: the plain ones again).
// The table must outlive every conversion; installed once, before the
// engine serves requests.
void CONV_install_charset_routines(const CharsetRoutines* routines);
const CharsetRoutines& CONV_charset_routines();
// The plain routines, for the character-set level to fall back on.
const CharsetRoutines& CONV_plain_charset_routines();

}  // namespace Kolvane
