// sleuth_patterns.h: the SLEUTH pattern language (character classes,
// repetition, case switches) behind the BLR verb matching2: the check of a
// text against a merged pattern, and the merge that expands a pattern
// through a definition list; each in a narrow, a wide and a multibyte form.
#pragma once

// A merged pattern, read left to right (flags bit 0 set: compare without
// case, characters passed through the text type's upper_char):
//   @x      x as a literal (x not 0)
//   x       a character that is not special ($ % * + - ? @ [ ~): itself
//   ?       any one character
//   [...]   a class up to the next "]" ("[]" is empty; no "]" at all never
//           matches): a leading ~ negates it; members "@x" (x), "a-b" (a to
//           b, both included) or a single character; the first member that
//           holds the character decides.  Case folding applies to the text
//           character only.
//   E*      a literal, "?" or a class followed by "*": any number of them
//   +s -s   (s or S) compare with case / without case from here on; "+" or
//           "-" before any other character consumes it and does nothing
//   other special characters are skipped
// In the wide forms a character of 256 or above is never special.
//
// The check compiles the pattern into its elements once and then runs them
// as a set of live positions over the text (the positions that the text so
// far can have reached), so it takes time bounded by the product of the
// lengths and a fixed amount of stack for any pattern; the elements take
// one heap block of the pattern's length.
//
// The merge (control string "(X=def,Y=def)rest"): up to the first ")",
// "(" is skipped, "c=" starts the definition of c, running to the next ","
// or ")" not preceded by "@" (in the wide form a character of 256 or above
// defines entry 0), "@" copies the next control character (or "@" itself at
// the end), anything else is copied.  Then each pattern character is
// replaced by its definition (when that ends in "@" the next pattern
// character follows it unchanged), a special character without definition
// gets "@" in front unless the output ends in "@" already, others are
// copied.  The control string after its ")" is appended.  -> the bytes
// written.  Nothing is ever written past output_length: a merged pattern
// that does not fit posts `arith_except`.

#include <cstddef>
#include <cstdint>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

// Bit 0 of the SLEUTH flags: compare without case.
inline constexpr uint16_t kSleuthCaseInsensitive = 0x1;

bool INTL_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                       const uint8_t* merged, size_t merged_length);
bool INTL_wide_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                            const uint8_t* merged, size_t merged_length);
// The text is widened first; the merged pattern is already wide (the wide
// merge's output).
bool INTL_mb_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                          const uint8_t* merged, size_t merged_length);

size_t INTL_sleuth_merge(const CollationObject& type, const uint8_t* pattern, size_t pattern_length,
                         const uint8_t* control, size_t control_length, uint8_t* output, size_t output_length);
size_t INTL_wide_sleuth_merge(const CollationObject& type, const uint8_t* pattern, size_t pattern_length,
                              const uint8_t* control, size_t control_length, uint8_t* output, size_t output_length);
// Both operands are widened first; the output is wide.
size_t INTL_mb_sleuth_merge(const CollationObject& type, const uint8_t* pattern, size_t pattern_length,
                            const uint8_t* control, size_t control_length, uint8_t* output, size_t output_length);

}  // namespace Kolvane
