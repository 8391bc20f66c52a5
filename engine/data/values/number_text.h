// number_text.h: numbers as text and text as numbers: the scan of numeric
// text, text to exact numbers and to doubles, exact and floating numbers
// printed into text targets, the classification of numeric literals, and
// the powers of ten.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

// Numeric text is read from a 50-byte VARCHAR in ASCII: at most this many
// characters (a longer text whose extra characters are not all blanks is
// `arith_except` before any parsing).
inline constexpr size_t kNumberTextLength = 48;

// Text (CHAR, CSTRING, VARCHAR) as an exact number: the signed value and
// the scale of its digits (minus the digits after the point, plus the
// exponent).  wide: the limit is that of BIGINT, else that of INTEGER.
//   ',' and ' ' are ignored anywhere in the mantissa; one sign before any
//   digit or point; one point; 'E' or 'e' starts the exponent (optional
//   sign, blanks ignored, digits; 3276 or more is `arith_except`).  A
//   magnitude that passes the limit is `arith_except`; any other character,
//   a second point, no digit, an exponent without digits: `convert_error`
//   quoting the text.
// -> false (value and scale 0) when an error routine returned.
bool CONV_text_to_exact(const ValueDescriptor& text, bool wide, int64_t* value, int* scale,
                        const ConversionErrors& errors);

// Text as a double by the same scan (no limit on the mantissa); a final
// power of ten beyond ±308 or a result beyond the range of doubles is
// `arith_except`.  -> 0 when an error routine returned.
double CONV_text_to_double(const ValueDescriptor& text, const ConversionErrors& errors);

// 10^n for 0 <= n <= 308: 10^(n mod 32) × 10^(32 × (n div 32)) from two
// tables of exact values.
double CONV_power_of_ten(int n);

// Prints a SMALLINT, INTEGER or BIGINT into a text target: '-' and the
// magnitude, at least 1 − scale digits for a negative scale (0.05), scale
// zeros appended for a positive one.  The text must fit (CHAR length,
// CSTRING length − 1, VARCHAR length − 2), else `convert_error` quoting it;
// CHAR is blank-padded (also for OCTETS).  A QUAD is `badblk`.
void CONV_exact_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);

// Prints a FLOAT or DOUBLE into a text target with the C library's "%g"
// (precision 16 for DOUBLE, 8 for FLOAT; a DOUBLE of negative scale tries
// "%f" with its decimals first) in the target's width (at most 23),
// lowering the precision at most twice while the text is too wide; a
// precision below 2 is `arith_except`.  The leading blank of a value >= 0 is
// dropped; the text then moves as a CHAR in ASCII.
void CONV_float_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);

// Classifies a numeric literal of length bytes (scanned as exact text):
// DT_INTEGER when the value fits 32 bits, DT_BIGINT when it fits 64, and
// DT_DOUBLE when it has an exponent or more digits than BIGINT holds.  The
// value (int32_t, int64_t or double) is stored at value (8 bytes of room);
// scale gets minus the digits after the point (not set for DOUBLE).
// -> the data type, or DT_NULL when an error routine returned.
int CONV_text_from_literal(const char* text, size_t length, int* scale, uint8_t* value, const ConversionErrors& errors);
inline int CONV_numeric_text(const char* text, size_t length, int* scale, uint8_t* value,
                             const ConversionErrors& errors) {
    return CONV_text_from_literal(text, length, scale, value, errors);
}

}  // namespace Kolvane
