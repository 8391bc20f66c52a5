// value_descriptor.cpp: field type codes into descriptors, text widths and
// printed names of descriptors.
#include "engine/data/values/value_descriptor.h"

#include <algorithm>
#include <cstring>

namespace Kolvane {

void CONV_desc_from_type(ValueDescriptor* descriptor, FieldTypeCode type, int scale, uint16_t length, int sub_type,
                         int charset, int collation) {
    ValueDescriptor& d = *descriptor;
    d.scale = static_cast<int8_t>(scale);
    d.length = length;
    d.sub_type = static_cast<int16_t>(sub_type);
    d.flags = 0;
    d.address = nullptr;
    switch (type) {
    case FieldTypeCode::Smallint:
        d.dtype = DT_SMALLINT;
        d.length = 2;
        break;
    case FieldTypeCode::Integer:
        d.dtype = DT_INTEGER;
        d.length = 4;
        break;
    case FieldTypeCode::Quad:
        d.dtype = DT_QUAD;
        d.length = 8;
        break;
    case FieldTypeCode::Float:
        d.dtype = DT_FLOAT;
        d.length = 4;
        break;
    case FieldTypeCode::Double:
    case FieldTypeCode::DoubleAlternative:
        d.dtype = DT_DOUBLE;
        d.length = 8;
        break;
    case FieldTypeCode::Date:
        d.dtype = DT_DATE;
        d.length = 4;
        break;
    case FieldTypeCode::Time:
        d.dtype = DT_TIME;
        d.length = 4;
        break;
    case FieldTypeCode::Timestamp:
        d.dtype = DT_TIMESTAMP;
        d.length = 8;
        break;
    case FieldTypeCode::Bigint:
        d.dtype = DT_BIGINT;
        d.length = 8;
        break;
    case FieldTypeCode::Char:
        d.dtype = DT_CHAR;
        d.sub_type = CONV_make_text_type(charset, collation);
        break;
    case FieldTypeCode::Varchar:
        d.dtype = DT_VARCHAR;
        // A prefix that would wrap the 16-bit length gives the widest field
        // instead of a tiny one.
        d.length = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{length} + 2, UINT16_MAX));
        d.sub_type = CONV_make_text_type(charset, collation);
        break;
    case FieldTypeCode::Cstring:
        d.dtype = DT_CSTRING;
        d.sub_type = CONV_make_text_type(charset, collation);
        break;
    case FieldTypeCode::Blob:
        d.dtype = DT_BLOB;
        d.length = 8;
        if (sub_type == 1)
            d.scale = static_cast<int8_t>(charset);
        break;
    default:
        d.dtype = DT_NULL;
        break;
    }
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
