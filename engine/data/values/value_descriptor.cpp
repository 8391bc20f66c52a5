// value_descriptor.cpp: field type codes into descriptors, text widths and
// printed names of descriptors.
#include "engine/data/values/value_descriptor.h"

#include <algorithm>
#include <cstring>

namespace Kolvane {

namespace {

// The data type each field type code stands for.
constexpr struct {
    FieldTypeCode code;
    uint8_t dtype;
} kFieldTypes[] = {
    {FieldTypeCode::Smallint, DT_SMALLINT},   {FieldTypeCode::Integer, DT_INTEGER},
    {FieldTypeCode::Quad, DT_QUAD},           {FieldTypeCode::Float, DT_FLOAT},
    {FieldTypeCode::Double, DT_DOUBLE},       {FieldTypeCode::DoubleAlternative, DT_DOUBLE},
    {FieldTypeCode::Date, DT_DATE},           {FieldTypeCode::Time, DT_TIME},
    {FieldTypeCode::Timestamp, DT_TIMESTAMP}, {FieldTypeCode::Bigint, DT_BIGINT},
    {FieldTypeCode::Char, DT_CHAR},           {FieldTypeCode::Varchar, DT_VARCHAR},
    {FieldTypeCode::Cstring, DT_CSTRING},     {FieldTypeCode::Blob, DT_BLOB},
};

// DT_NULL for a number that stands for no type.
uint8_t dtype_of(FieldTypeCode type) {
    for (const auto& field_type : kFieldTypes)
        if (field_type.code == type)
            return field_type.dtype;
    return DT_NULL;
}

}  // namespace

void CONV_desc_from_type(ValueDescriptor* descriptor, FieldTypeCode type, int scale, uint16_t length, int sub_type,
                         int charset, int collation) {
    ValueDescriptor& d = *descriptor;
    d.dtype = dtype_of(type);
    d.scale = static_cast<int8_t>(scale);
    d.length = length;
    d.sub_type = static_cast<int16_t>(sub_type);
    d.flags = 0;
    d.address = nullptr;
    // A type of fixed length (a BLOB: its id) takes that length whatever
    // the caller gave.
    if (const uint16_t fixed = CONV_fixed_length_of_type(d.dtype))
        d.length = fixed;
    if (d.dtype == DT_VARCHAR) {
        // A prefix that would wrap the 16-bit length gives the widest field
        // instead of a tiny one.
        d.length = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{length} + 2, UINT16_MAX));
    }
    if (CONV_is_text_type(d.dtype))
        d.sub_type = CONV_make_text_type(charset, collation);
    else if (d.dtype == DT_BLOB && sub_type == 1)
        d.scale = static_cast<int8_t>(charset);
}

uint16_t CONV_text_length(const ValueDescriptor& d) {
    switch (d.dtype) {
    case DT_CHAR:
        return d.length;
    case DT_CSTRING:
        return d.length ? static_cast<uint16_t>(d.length - 1) : 0;
    case DT_VARCHAR:
        return d.length >= 2 ? static_cast<uint16_t>(d.length - 2) : 0;
    default:
        break;
    }
    int width = CONV_text_length_of_type(d.dtype);
    if (d.scale < 0)
        width += 1;
    else if (d.scale > 0)
        width += d.scale;
    return static_cast<uint16_t>(width);
}

void CONV_copy_type_name(const ValueDescriptor& d, char* buffer, size_t size) {
    if (!size)
        return;
    const char* name = CONV_type_name(d.dtype);
    const size_t n = std::min(std::strlen(name), size - 1);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
}

uint16_t CONV_charset_of(const ValueDescriptor& d) {
    if (CONV_is_text_type(d.dtype))
        return CONV_text_type_charset(d.sub_type);
    if (d.dtype == DT_BLOB && d.sub_type == 1)
        return static_cast<uint8_t>(d.scale);
    return CS_NONE;
}

}  // namespace Kolvane
