// conversions.h: the one move of a value between any two descriptors, and
// the getters that give a value as a date, a day count or text in the form
// a caller needs.  The numeric getters are numbers.h; text and numbers are
// number_text.h; dates date_time.h; ordering comparison.h.
#pragma once

// Every routine comes in two forms: one with the caller's ConversionErrors
// (the SQL and remote layers pass their own, with in_engine false) and the
// engine form, which posts through ERRS_post_error and throws.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"

namespace Kolvane {

// Whether a move from s to t is a plain copy of s's bytes: one data type,
// scale and length, and for text one character set.
inline bool CONV_same_form(const ValueDescriptor& s, const ValueDescriptor& t) {
    if (s.dtype != t.dtype || s.scale != t.scale || s.length != t.length)
        return false;
    return !CONV_is_text_type(s.dtype) || CONV_text_type_charset(s.sub_type) == CONV_text_type_charset(t.sub_type);
}

// Copies length bytes of a value: the common lengths as fixed-size copies,
// which compile to single moves.  The two places may overlap.
inline void CONV_copy_value_bytes(void* to, const void* from, size_t length) {
    switch (length) {
    case 2:
        std::memmove(to, from, 2);
        break;
    case 4:
        std::memmove(to, from, 4);
        break;
    case 8:
        std::memmove(to, from, 8);
        break;
    default:
        if (length)
            std::memmove(to, from, length);
        break;
    }
}

// Copies a value's bytes into a place of the same form (CONV_same_form).
inline void CONV_copy_same_form(const ValueDescriptor& source, const ValueDescriptor& target) {
    if (source.address != target.address)
        CONV_copy_value_bytes(target.address, source.address, source.length);
}

// Converts the value of source and stores it into target's bytes.
//   Same dtype, scale and length (text: same character set byte): the bytes
//   are copied.  Otherwise by the target's type:
//   text      <- text: text move; exact and floating numbers, dates: their
//                printed forms; BLOB, ARRAY and others `convert_error`
//   SMALLINT  <- CONV_as_long at its scale, outside 16 bits `arith_except`
//                (the target then holds the cut value)
//   INTEGER, BIGINT <- CONV_as_long / CONV_as_int64 at its scale
//   QUAD      <- BLOB or ARRAY id copied; else CONV_as_quad
//   FLOAT     <- CONV_as_double, magnitude above 3.4e38 `arith_except`
//   DOUBLE    <- CONV_as_double
//   DATE, TIME, TIMESTAMP <- text or a date type (date_time.h); else
//                `convert_error`
//   BLOB, ARRAY <- QUAD or the same type: the id copied; anything else
//                `wish_list` + `blobnotsup` "move"
//   any other target: `badblk` (after `blobnotsup` for BLOB and ARRAY)
void CONV_move_value_cb(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);
void CONV_move_value(const ValueDescriptor& source, const ValueDescriptor& target);

// The value as a date, time or timestamp: a value of that type as it is,
// anything else moved into a temporary of that type.
QEL_DATE CONV_as_date(const ValueDescriptor& value, const ConversionErrors& errors);
QEL_TIME CONV_as_time(const ValueDescriptor& value, const ConversionErrors& errors);
QEL_TIMESTAMP CONV_as_timestamp(const ValueDescriptor& value, const ConversionErrors& errors);
QEL_DATE CONV_as_date(const ValueDescriptor& value);
QEL_TIME CONV_as_time(const ValueDescriptor& value);
QEL_TIMESTAMP CONV_as_timestamp(const ValueDescriptor& value);

// The value as a count of days: DATE its day number, TIME its ticks /
// 864,000,000, TIMESTAMP both; anything else first moved into a TIMESTAMP.
double CONV_as_day_count(const ValueDescriptor& value, const ConversionErrors& errors);
double CONV_as_day_count(const ValueDescriptor& value);

// The text of a value: a text value gives its own bytes (not copied) and
// its text type; any other is moved into buffer (size bytes, at most 65535
// used) as a VARCHAR in ASCII, address pointing behind its count.
// -> the length.
size_t CONV_get_text(const ValueDescriptor& value, int16_t* text_type, const uint8_t** address, uint8_t* buffer,
                     size_t size, const ConversionErrors& errors);
size_t CONV_as_text(const ValueDescriptor& value, int16_t* text_type, const uint8_t** address, uint8_t* buffer,
                    size_t size);

// The same in a wanted text type: a text value of exactly that text type in
// place, anything else moved into buffer as a VARCHAR of that text type.
size_t CONV_get_text_in_type(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                             size_t size, const ConversionErrors& errors);
size_t CONV_to_text_buffer(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                           size_t size);

// The value's text copied into buffer, cut to size − 1 bytes and
// NUL-terminated (a value of another type is printed first, as
// CONV_get_text prints it).  Nothing when size is 0.
void CONV_as_cstring(const ValueDescriptor& value, char* buffer, size_t size, const ConversionErrors& errors);
void CONV_as_cstring(const ValueDescriptor& value, char* buffer, size_t size);

// The value as bytes: a null value (DESC_NULL) gives a null address and 0;
// text its own bytes, cut to size; anything else its text in buffer as
// CONV_get_text gives it.  -> the length.
size_t CONV_get_string(const ValueDescriptor& value, const uint8_t** address, uint8_t* buffer, size_t size,
                       const ConversionErrors& errors);
size_t CONV_get_string(const ValueDescriptor& value, const uint8_t** address, uint8_t* buffer, size_t size);

}  // namespace Kolvane
