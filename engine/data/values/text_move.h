// text_move.h: moving text into text targets: between character sets
// through the character-set level, or as bytes with the padding and
// truncation rule; and the move of printed ASCII text (numbers, dates) into
// any text target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

// Moves the text value source into the text target.  Character set 127 is
// resolved first (inside the engine).  When the two character sets differ,
// the target's is not NONE and neither is OCTETS or 127, the text is
// transliterated: inside the engine by the character-set level (the whole
// move), outside it `arith_except`.  Otherwise the bytes are stored by
// CONV_store_text.
void CONV_move_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);

// Moves length bytes of ASCII text (a printed number or date) into the text
// target as a CHAR in ASCII moves inside the engine (an OCTETS CHAR is
// NUL-padded, other sets transliterate).  Outside the engine, where no
// character set can be converted, the bytes are stored as they are: ASCII
// is spelt alike in the sets a client converts into.
void CONV_move_ascii(const char* text, size_t length, const ValueDescriptor& target, const ConversionErrors& errors);

// Brings a text value into a temporary text target of the ASCII set for
// reading (numbers, dates): transliterated inside the engine, its bytes as
// they are outside it (the reader then refuses what is not ASCII).
void CONV_text_to_ascii(const ValueDescriptor& source, const ValueDescriptor& temporary,
                        const ConversionErrors& errors);

}  // namespace Kolvane
