// data_types.h: the data type codes every value carries, the character set
// ids the conversions treat specially, and the per-type facts (printed name,
// text width, fixed length, alignment) shared by every layer.
#pragma once

#include <cstdint>

namespace Kolvane {

// Data type codes (the dtype of a ValueDescriptor, also stored in record
// formats and sort keys: the numbers never change).
enum DataType : uint8_t {
    DT_NULL = 0,
    DT_CHAR = 1,        // fixed-length text, blank-padded (NUL-padded for OCTETS)
    DT_CSTRING = 2,     // NUL-terminated text within length bytes
    DT_VARCHAR = 3,     // u16 little-endian count, then the text
    DT_4 = 4,           // not used
    DT_5 = 5,           // not used
    DT_PACKED = 6,      // not used
    DT_BYTE = 7,        // not used
    DT_SMALLINT = 8,    // signed 16-bit, scaled
    DT_INTEGER = 9,     // signed 32-bit, scaled
    DT_QUAD = 10,       // legacy 64-bit quantity (QuadValue); also blob and array ids
    DT_FLOAT = 11,      // IEEE single
    DT_DOUBLE = 12,     // IEEE double
    DT_D_FLOAT = 13,    // not used
    DT_DATE = 14,       // QEL_DATE
    DT_TIME = 15,       // QEL_TIME
    DT_TIMESTAMP = 16,  // QEL_TIMESTAMP
    DT_BLOB = 17,       // blob id
    DT_ARRAY = 18,      // array id
    DT_BIGINT = 19,     // signed 64-bit, scaled
};

// The highest defined data type code; codes above it are "<unknown>".
inline constexpr int kHighestDataType = DT_BIGINT;

// Character set ids (the low byte of a text type).
inline constexpr uint16_t CS_NONE = 0;
inline constexpr uint16_t CS_OCTETS = 1;  // raw bytes: never transliterated, NUL-padded
inline constexpr uint16_t CS_ASCII = 2;
inline constexpr uint16_t CS_UNICODE_FSS = 3;
inline constexpr uint16_t CS_ATTACHMENT = 127;  // the character set of the current attachment

// The legacy 64-bit quantity as it lies in records and messages: the low
// word first.  Blob and array ids have the same form.
//   offset 0, 4 bytes: low word (unsigned)
//   offset 4, 4 bytes: high word (signed)
struct QuadValue {
    uint32_t low = 0;
    int32_t high = 0;
};
static_assert(sizeof(QuadValue) == 8);

inline int64_t CONV_quad_to_int64(QuadValue quad) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(quad.high)) << 32) | quad.low);
}
inline QuadValue CONV_int64_to_quad(int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    return QuadValue{static_cast<uint32_t>(bits), static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))};
}

// Printed name of a data type ("DOUBLE PRECISION"); "<unknown>" above
// kHighestDataType.  Never null; the texts are static.
const char* CONV_type_name(int dtype);

// Characters a value of the type takes as text: 0 for the text types (their
// width is their descriptor's length), the unused types and codes above
// kHighestDataType.
uint16_t CONV_text_length_of_type(int dtype);

// Bytes a value of the type takes when the type fixes them (SMALLINT 2 ...
// BIGINT 8, BYTE 1); 0 for text types, DT_NULL and unknown codes.
uint16_t CONV_fixed_length_of_type(int dtype);

// Alignment of a stored value of the type: VARCHAR and SMALLINT 2, PACKED
// and BYTE 1, DOUBLE, D_FLOAT and BIGINT 8, the other numeric, date and blob
// types 4; CHAR, CSTRING and unknown codes 1 (not aligned).
uint16_t CONV_alignment_of_type(int dtype);

inline bool CONV_is_text_type(int dtype) { return dtype >= DT_CHAR && dtype <= DT_VARCHAR; }
inline bool CONV_is_exact_type(int dtype) {
    return dtype == DT_SMALLINT || dtype == DT_INTEGER || dtype == DT_QUAD || dtype == DT_BIGINT;
}
inline bool CONV_is_date_type(int dtype) { return dtype >= DT_DATE && dtype <= DT_TIMESTAMP; }
// Whole and floating numbers, dates and times: values of a fixed length
// that read nothing beyond their bytes (QUAD, an id as often as a number,
// is not one of them).
inline bool CONV_is_plain_type(int dtype) {
    return dtype == DT_SMALLINT || dtype == DT_INTEGER || dtype == DT_BIGINT || dtype == DT_FLOAT ||
           dtype == DT_DOUBLE || CONV_is_date_type(dtype);
}
// Of those, the types whose equal values always have equal bytes (not the
// floating ones: 0 and -0 are equal).
inline bool CONV_equal_as_bytes(int dtype) {
    return CONV_is_plain_type(dtype) && dtype != DT_FLOAT && dtype != DT_DOUBLE;
}

}  // namespace Kolvane
