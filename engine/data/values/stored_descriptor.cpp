// stored_descriptor.cpp: byte-by-byte encoding of the stored descriptor form.
#include "engine/data/values/stored_descriptor.h"

namespace Kolvane {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (uint32_t{get16(p + 2)} << 16); }

}  // namespace

void CONV_encode_descriptor(const StoredDescriptor& s, uint8_t* bytes) {
    bytes[0] = s.dtype;
    bytes[1] = static_cast<uint8_t>(s.scale);
    put16(bytes + 2, s.length);
    put16(bytes + 4, static_cast<uint16_t>(s.sub_type));
    put16(bytes + 6, s.flags);
    put32(bytes + 8, s.offset);
}

StoredDescriptor CONV_decode_descriptor(const uint8_t* bytes) {
    StoredDescriptor s;
    s.dtype = bytes[0];
    s.scale = static_cast<int8_t>(bytes[1]);
    s.length = get16(bytes + 2);
    s.sub_type = static_cast<int16_t>(get16(bytes + 4));
    s.flags = get16(bytes + 6);
    s.offset = get32(bytes + 8);
    return s;
}

StoredDescriptor CONV_stored_from_descriptor(const ValueDescriptor& d, uint32_t offset) {
    StoredDescriptor s;
    s.dtype = d.dtype;
    s.scale = d.scale;
    s.length = d.length;
    s.sub_type = d.sub_type;
    s.flags = d.flags;
    s.offset = offset;
    return s;
}

ValueDescriptor CONV_descriptor_from_stored(const StoredDescriptor& s, uint8_t* base) {
    ValueDescriptor d;
    d.dtype = s.dtype;
    d.scale = s.scale;
    d.length = s.length;
    d.sub_type = s.sub_type;
    d.flags = s.flags;
    d.address = base ? base + s.offset : reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(s.offset));
    return d;
}

}  // namespace Kolvane
