// record_fields.h: reading one field of a stored record by its record
// format and null bits, the storage layer's own reader (index keys,
// foreign-key checks).
#pragma once

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// Field field_id of record: *value becomes the format's descriptor of the
// field with its address inside the record -> true; false when the null
// bit of the field is set (the descriptor then carries DESC_NULL), and
// false with a one-blank null text when the record has no format, the
// format has no such field (a field added after the record was stored) or
// the field's type is not known.  Nothing is raised.
bool REC_read_field(const RecordBuffer* record, uint16_t field_id, ValueDescriptor* value);

}  // namespace Kolvane
