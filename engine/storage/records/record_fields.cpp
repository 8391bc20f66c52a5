// record_fields.cpp: one field of a stored record by its format and null
// bits.
#include "engine/storage/records/record_fields.h"

#include "engine/data/values/conversions.h"

namespace Kolvane {

namespace {

char g_blank = ' ';

// Eight fields share a byte, lowest bit first: field 10 is bit 2 of byte 1, and a set bit means
// null. The caller checks field_id against the format's count beforehand.
bool null_bit(const RecordBuffer* record, uint16_t field_id) {
    return (record->data()[field_id >> 3] >> (field_id & 7)) & 1;
}

}  // namespace

bool REC_read_field(const RecordBuffer* record, uint16_t field_id, ValueDescriptor* value) {
    const RecordFormat* format = record ? record->format : nullptr;
    if (!format || !format->fields || field_id >= format->count || !format->fields[field_id].dtype) {
        *value = CONV_describe_text(DT_CHAR, CS_ASCII, 1, &g_blank);
        value->flags |= DESC_NULL;
        return false;
    }
    *value = format->fields[field_id];
    // In a format the address is an offset from the start of the record, not a pointer, so it is
    // added to data() here.
    value->address = const_cast<uint8_t*>(record->data()) +
                     reinterpret_cast<uintptr_t>(format->fields[field_id].address);
    if (null_bit(record, field_id)) {
        value->flags |= DESC_NULL;
        return false;
    }
    value->flags &= ~DESC_NULL;
    return true;
}

}  // namespace Kolvane
