// value_descriptor.h: ValueDescriptor, the record that says what type a value
// has and where its bytes are; the field type codes of the catalogue and of
// BLR messages and their translation into descriptors; text widths.
#pragma once

// A ValueDescriptor holds a pointer, so it lives in memory only and its size
// follows the pointer width.  Forms that carry a descriptor's fields in a
// file or on the wire have their own fixed-width layout
// (stored_descriptor.h) and are converted field by field.
//
// A descriptor never owns the bytes it describes: whoever built it does.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/data/values/data_types.h"

namespace Kolvane {

// flags
inline constexpr uint16_t DESC_NULL = 0x1;  // the value is null; its bytes mean nothing
// Set by callers beside sub-type 127 on text whose character set is the
// attachment's; the conversions resolve 127 whether or not it is set.
inline constexpr uint16_t DESC_ATTACHMENT_CHARSET = 0x2;

struct ValueDescriptor {
    uint8_t dtype = DT_NULL;     // DataType
    int8_t scale = 0;            // value = stored integer × 10^scale; text BLOB: its character set
    uint16_t length = 0;         // bytes; VARCHAR counts its prefix, CSTRING its NUL
    int16_t sub_type = 0;        // text: character set | collation << 8; BLOB: blob sub-type
    uint16_t flags = 0;          // DESC_*
    uint8_t* address = nullptr;  // first byte (in a record format: the offset in the record)
};

// Field type codes of the catalogue's field definitions and of the fields of
// BLR messages.  Any other number is a valid argument of CONV_desc_from_type
// and gives DT_NULL.
enum class FieldTypeCode : uint16_t {
    Smallint = 7,
    Integer = 8,
    Quad = 9,
    Float = 10,
    Double = 11,
    Date = 12,
    Time = 13,
    Char = 14,
    Bigint = 16,
    DoubleAlternative = 27,
    Timestamp = 35,
    Varchar = 37,
    Cstring = 40,
    Blob = 261,
};

// Fills descriptor from a field type: scale, length and sub_type are first
// set from the arguments, flags and address cleared; then the type decides
// dtype and overrides length (fixed types; VARCHAR: length + 2, cut to
// 65535), sub_type (text: charset + 256 × collation) or scale (a BLOB of
// sub-type 1: its character set).
void CONV_desc_from_type(ValueDescriptor* descriptor, FieldTypeCode type, int scale, uint16_t length, int sub_type,
                         int charset, int collation);

// Characters needed to show the value as text: CHAR length, CSTRING
// length − 1, VARCHAR length − 2 (0 when the length leaves no room); any
// other type its text width, plus 1 for a negative scale (the point), plus
// the scale when it is positive (the appended zeros).
uint16_t CONV_text_length(const ValueDescriptor& descriptor);

// Copies the printed name of the descriptor's type into buffer (size bytes),
// always NUL-terminated, cut to size − 1 characters; nothing when size is 0.
void CONV_copy_type_name(const ValueDescriptor& descriptor, char* buffer, size_t size);

// ---- text types ----

inline uint16_t CONV_text_type_charset(int text_type) { return static_cast<uint16_t>(text_type & 0xFF); }
inline uint16_t CONV_text_type_collation(int text_type) { return static_cast<uint16_t>((text_type >> 8) & 0xFF); }
inline int16_t CONV_make_text_type(int charset, int collation) {
    return static_cast<int16_t>(static_cast<uint16_t>((charset & 0xFF) | ((collation & 0xFF) << 8)));
}

// The character set of a descriptor: the low byte of a text value's
// sub_type, a text blob's scale, CS_NONE for everything else.
uint16_t CONV_charset_of(const ValueDescriptor& descriptor);

// ---- the bytes of fixed-length values (any alignment) ----

template <class T>
inline T CONV_load(const uint8_t* address) {
    T value;
    std::memcpy(&value, address, sizeof value);
    return value;
}
template <class T>
inline void CONV_store(uint8_t* address, T value) {
    std::memcpy(address, &value, sizeof value);
}

// The value of a SMALLINT, INTEGER or BIGINT descriptor, its scale aside
// -> false (value untouched) for any other type.
inline bool CONV_load_whole(const ValueDescriptor& v, int64_t* value) {
    switch (v.dtype) {
    case DT_SMALLINT: *value = CONV_load<int16_t>(v.address); return true;
    case DT_INTEGER: *value = CONV_load<int32_t>(v.address); return true;
    case DT_BIGINT: *value = CONV_load<int64_t>(v.address); return true;
    default: return false;
    }
}

// ---- builders (the temporaries of every layer) ----

inline ValueDescriptor CONV_describe(uint8_t dtype, uint16_t length, void* address, int8_t scale = 0,
                                     int16_t sub_type = 0) {
    ValueDescriptor d;
    d.dtype = dtype;
    d.scale = scale;
    d.length = length;
    d.sub_type = sub_type;
    d.address = static_cast<uint8_t*>(address);
    return d;
}

inline ValueDescriptor CONV_describe_text(uint8_t dtype, int16_t text_type, uint16_t length, void* address) {
    return CONV_describe(dtype, length, address, 0, text_type);
}

}  // namespace Kolvane
