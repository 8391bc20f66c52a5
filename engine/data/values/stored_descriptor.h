// stored_descriptor.h: the 12-byte form in which a descriptor's fields lie in
// stored record formats, array descriptions and format blobs, and its
// conversion to and from a ValueDescriptor.
#pragma once

// Layout (little-endian, whatever the machine):
//
//   offset  size  field
//   0       1     data type (DataType); 0 for a column id without a column
//   1       1     scale (signed)
//   2       2     length in bytes
//   4       2     sub-type (signed: text type, or blob sub-type)
//   6       2     flags (0 in stored formats)
//   8       4     offset of the value in its record (0: none)
//
// The in-memory ValueDescriptor holds an address where this form holds an
// offset; CONV_descriptor_from_stored adds the offset to a base address.

#include <cstddef>
#include <cstdint>

#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

inline constexpr size_t kStoredDescriptorSize = 12;

struct StoredDescriptor {
    uint8_t dtype = 0;
    int8_t scale = 0;
    uint16_t length = 0;
    int16_t sub_type = 0;
    uint16_t flags = 0;
    uint32_t offset = 0;
};
static_assert(sizeof(StoredDescriptor) == kStoredDescriptorSize);

// Writes the 12 bytes of stored; reads them back.
void CONV_encode_descriptor(const StoredDescriptor& stored, uint8_t* bytes);
StoredDescriptor CONV_decode_descriptor(const uint8_t* bytes);

// The stored form of descriptor with the given offset, and the descriptor of
// a stored form whose value lies at base + offset (base may be null: the
// address is then the offset itself, as record formats keep it).
StoredDescriptor CONV_stored_from_descriptor(const ValueDescriptor& descriptor, uint32_t offset);
ValueDescriptor CONV_descriptor_from_stored(const StoredDescriptor& stored, uint8_t* base);

}  // namespace Kolvane
