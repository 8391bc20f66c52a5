// array_description.cpp: the byte form of an array description, written and
// read field by field (little-endian whatever the machine).
#include "engine/storage/blobs/array_description.h"

#include <algorithm>

namespace Kolvane {

namespace {

// Converts an ArrayDescription to its little-endian bytes and back, one field at a time, so
// neither the machine's byte order nor its alignment matters. Both directions place dimension i at
// 16 + 24 x i and leave the 12 descriptor bytes to the CONV routines. Neither judges the values:
// the encoder only bounds its loop and the decoder only stops where the bytes end, so a caller has
// to check what it decoded.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Goes through unsigned so that a negative value is split by its bit pattern: -2 is written as FE
// FF FF FF.
void put32(uint8_t* p, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The high half is widened to 32 unsigned bits before the shift; as a plain int, a half of 0x8000
// or more would be shifted into the sign bit.
int32_t get32(const uint8_t* p) { return static_cast<int32_t>(get16(p) | (uint32_t{get16(p + 2)} << 16)); }

}  // namespace

uint16_t ARRAY_encode_description(const ArrayDescription& description, uint8_t* bytes) {
    // Keeps the loop inside dimension[]: a count of 0 still writes one dimension and returns 40.
    const int dimensions = std::clamp<int>(description.dimensions, 1, kArrayMaxDimensions);
    bytes[0] = description.version;
    bytes[1] = description.dimensions;
    put16(bytes + 2, description.struct_count);
    put16(bytes + 4, description.element_length);
    put16(bytes + 6, description.length);
    put32(bytes + 8, description.count);
    put32(bytes + 12, description.total_length);
    for (int i = 0; i < dimensions; ++i) {
        const ArrayDimension& dimension = description.dimension[i];
        uint8_t* at = bytes + kArrayHeadLength + kArrayDimensionLength * i;
        CONV_encode_descriptor(dimension.descriptor, at);
        put32(at + kStoredDescriptorSize, dimension.stride);
        put32(at + kStoredDescriptorSize + 4, dimension.lower);
        put32(at + kStoredDescriptorSize + 8, dimension.upper);
    }
    return ARRAY_description_length(dimensions);
}

ArrayDescription ARRAY_decode_description(const uint8_t* bytes, size_t length) {
    ArrayDescription description{};
    // Too short for the head: the result is all zero, and its length of 0 tells the caller that
    // nothing was read.
    if (length < kArrayHeadLength)
        return description;
    description.version = bytes[0];
    description.dimensions = bytes[1];
    description.struct_count = get16(bytes + 2);
    description.element_length = get16(bytes + 4);
    description.length = get16(bytes + 6);
    description.count = get32(bytes + 8);
    description.total_length = get32(bytes + 12);
    // The smaller of both lengths rules: a head that says 64 (two dimensions) over 40 supplied
    // bytes yields dimension 0 only, since dimension 1 would end at 64.
    const size_t held = std::min<size_t>(length, description.length);
    for (int i = 0; i < kArrayMaxDimensions; ++i) {
        const size_t at = kArrayHeadLength + kArrayDimensionLength * static_cast<size_t>(i);
        if (at + kArrayDimensionLength > held)
            break;
        ArrayDimension& dimension = description.dimension[i];
        dimension.descriptor = CONV_decode_descriptor(bytes + at);
        dimension.stride = get32(bytes + at + kStoredDescriptorSize);
        dimension.lower = get32(bytes + at + kStoredDescriptorSize + 4);
        dimension.upper = get32(bytes + at + kStoredDescriptorSize + 8);
    }
    return description;
}

}  // namespace Kolvane
