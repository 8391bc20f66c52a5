// charset_text.h: what the engine does with text through the character-set
// cache: conversion between character sets, moves into text targets,
// collated comparison, index keys, upper case, space padding, and the
// installation of these routines beneath the value conversions.
#pragma once

// Errors go through the caller's ConversionErrors (inside the engine its
// routine throws; a returning routine makes the operation stop and return
// what it has, 0 for a length):
//   - a result that does not fit, unless only space characters of the
//     source set are lost: `arith_except` (string truncation);
//   - a character with no form in the target set, malformed input, or
//     OCTETS text offered to another set: `arith_except` +
//     `transliteration_failed`;
//   - an unknown character set or text type: `arith_except` +
//     `text_subtype` with its number.

#include <cstddef>
#include <cstdint>

#include "engine/data/intl/intl_objects.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Installs this level's routines beneath the value conversions
// (CONV_install_charset_routines); idempotent.  The engine calls it once at
// start-up; CSET_initialize calls it too.
void CSET_install_charset_routines();

// Called when a database is initialised: installs the routines (the cache
// itself is made on first use).
void CSET_initialize(DatabaseRecord* database);

// Converts source_length bytes of set from into set to.  A target of NONE
// or OCTETS takes the bytes as they are.  With a null destination: the
// bytes the result may need.  Other sets convert directly or through
// UNICODE_UCS2 (a work area from the current pool).  -> the bytes written.
size_t CSET_transliterate(uint16_t to, uint8_t* destination, size_t destination_length, uint16_t from,
                          const uint8_t* source, size_t source_length, const ConversionErrors& errors);

// Moves a text value (or any value, first read as text) into a text
// target: bytes copied when the sets are equal or the target's is NONE or
// OCTETS, else converted; CHAR padded with the target set's space
// character, CSTRING terminated, VARCHAR counted.
void CSET_move_text(const ValueDescriptor& target, const ValueDescriptor& source, const ConversionErrors& errors);

// Orders two text values by the collation of the greater text type id (as
// unsigned 16-bit numbers); a value of another character set is first
// converted into that one's set, whatever its length.  -1, 0 or 1.
int CSET_compare_text(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors);

// The next character of a text as a 16-bit code: *text and *remaining move
// past it.  A text that holds no complete character gives 0 and changes
// nothing.  *cached holds the text type's collation (looked up when null;
// an unknown text type posts `text_subtype` through the engine).
uint16_t CSET_next_char(const CollationObject** cached, uint16_t text_type, const uint8_t** text, size_t* remaining);

// Index key types of text segments: 1 NONE, 3 OCTETS, 4 UNICODE_FSS, and
// kIndexKeyTextBase + n the text type n.
inline constexpr uint16_t kIndexKeyNone = 1;
inline constexpr uint16_t kIndexKeyOctets = 3;
inline constexpr uint16_t kIndexKeyFss = 4;
inline constexpr uint16_t kIndexKeyTextBase = 32831;
// The longest text key.
inline constexpr size_t kMaxTextKeyLength = 256;

// Bytes of the key of a text of length bytes: the length for text types up
// to 4, else the collation's key_length; then cut to kMaxTextKeyLength and
// raised to length when below it.
size_t CSET_index_key_length(uint16_t key_type, size_t length);

// Writes the key of value (read as text of the key type's text type, at most
// kMaxTextKeyLength bytes) into key's buffer (at most key.length bytes):
// text types 0 to 3 their bytes without trailing pads (NUL for OCTETS, blank
// otherwise), other text types their collation's string_to_key.  -> the key
// length.  Errors through the engine.
size_t CSET_make_index_key(uint16_t key_type, const ValueDescriptor& value, const ValueDescriptor& key,
                           uint16_t key_flag);

// Upper-cases a text value's bytes in place: OCTETS unchanged; NONE, ASCII
// and UNICODE_FSS the letters a to z; other text types their collation's
// upper_string.  Not a text value: nothing.
void CSET_upper_value(const ValueDescriptor& value);
uint16_t CSET_upper_char(uint16_t text_type, uint16_t character);

// Whether bytes offset to length of text are all copies of the set's space
// character (for a space of several bytes, the bytes cycle through it).  An
// unknown set is read with a blank.
bool CSET_is_space_tail(uint16_t charset_id, const uint8_t* text, size_t length, size_t offset);
// Fills the buffer with copies of the set's space character, the last one
// cut at the end when it does not fit.
void CSET_pad_spaces(uint16_t charset_id, uint8_t* buffer, size_t length);
void CSET_pad_value(const ValueDescriptor& value, uint8_t* buffer, size_t length);

}  // namespace Kolvane
