// xdr: the in-memory stream's operations and the primitives over any
// stream's operations.  Network order is built byte by byte, so the host's
// own order never shows on the wire.
#include "remote/wire/xdr.h"

#include <cstring>
#include <new>

namespace Kolvane {

namespace {

// At most three of these bytes are ever written, since XDR_padding yields 0 to 3.
constexpr uint8_t kZeroPadding[4] = {0, 0, 0, 0};

// Each byte is widened to unsigned before its shift; as a promoted int, a first byte of 0x80 or
// more would be shifted into the sign bit. Bytes 01 02 03 04 give 0x01020304.
uint32_t load_big_endian(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

void store_big_endian(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// The sign test must come first: a negative count cast to unsigned would become huge and let any
// length through.
bool has_room(const XdrStream* stream, uint32_t length) {
    return stream->remaining >= 0 && length <= static_cast<uint32_t>(stream->remaining);
}

// Callers check has_room first, so length is at most remaining; the cast to int32_t cannot
// overflow and remaining cannot drop below zero.
void advance(XdrStream* stream, uint32_t length) {
    stream->position += length;
    stream->remaining -= static_cast<int32_t>(length);
}

bool mem_get_long(XdrStream* stream, int32_t* value) {
    if (!has_room(stream, 4)) {
        return false;
    }
    *value = static_cast<int32_t>(load_big_endian(stream->position));
    advance(stream, 4);
    return true;
}

bool mem_put_long(XdrStream* stream, const int32_t* value) {
    if (!has_room(stream, 4)) {
        return false;
    }
    store_big_endian(stream->position, static_cast<uint32_t>(*value));
    advance(stream, 4);
    return true;
}

bool mem_get_bytes(XdrStream* stream, void* destination, uint32_t length) {
    if (!has_room(stream, length)) {
        return false;
    }
    // An empty run may come with a null pointer, as when xdr_string encodes a null text, and
    // memcpy must not be given one even for zero bytes.
    if (length != 0) {
        std::memcpy(destination, stream->position, length);
    }
    advance(stream, length);
    return true;
}

bool mem_put_bytes(XdrStream* stream, const void* source, uint32_t length) {
    if (!has_room(stream, length)) {
        return false;
    }
    if (length != 0) {
        std::memcpy(stream->position, source, length);
    }
    advance(stream, length);
    return true;
}

uint32_t mem_get_position(const XdrStream* stream) { return static_cast<uint32_t>(stream->position - stream->base); }

bool mem_set_position(XdrStream* stream, uint32_t offset) {
    // Position plus remaining is the same wherever the stream stands, so the end needs no field of
    // its own. At offset 8 with 12 remaining the end is 20: moving to 4 leaves 16 remaining,
    // moving to 20 leaves 0, and 24 is refused with nothing changed.
    const uint32_t end = mem_get_position(stream) + static_cast<uint32_t>(stream->remaining);
    if (offset > end) {
        return false;
    }
    stream->position = stream->base + offset;
    stream->remaining = static_cast<int32_t>(end - offset);
    return true;
}

// Room is checked but nothing is consumed, so a caller that uses the bytes has to move the
// position itself.
uint8_t* mem_inline(XdrStream* stream, uint32_t length) {
    return has_room(stream, length) ? stream->position : nullptr;
}

// The buffer belongs to the caller, so there is nothing to release.
void mem_destroy(XdrStream*) {}

// The entries are matched by place, so their order must follow the members of XdrOperations.
constexpr XdrOperations kMemoryOperations = {
    mem_get_long,     mem_put_long,     mem_get_bytes, mem_put_bytes,
    mem_get_position, mem_set_position, mem_inline,    mem_destroy,
};

// Two units, high half first, for the 64-bit patterns.
bool xdr_64(XdrStream* stream, uint64_t* value) {
    switch (stream->direction) {
    case XdrDirection::encode: {
        const int32_t high = static_cast<int32_t>(static_cast<uint32_t>(*value >> 32));
        const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(*value));
        const uint32_t start = stream->operations->get_position(stream);
        if (stream->operations->put_long(stream, &high) && stream->operations->put_long(stream, &low)) {
            return true;
        }
        // The high half may already be written when the low half is refused; going back keeps half
        // a value from counting as sent.
        stream->operations->set_position(stream, start);
        return false;
    }
    case XdrDirection::decode: {
        int32_t high = 0;
        int32_t low = 0;
        const uint32_t start = stream->operations->get_position(stream);
        // Both halves are read before the value is assembled, so a failure leaves *value
        // untouched. The low half goes through uint32_t because a negative int32_t would
        // sign-extend and overwrite the high half with ones.
        if (stream->operations->get_long(stream, &high) && stream->operations->get_long(stream, &low)) {
            *value = uint64_t{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low);
            return true;
        }
        stream->operations->set_position(stream, start);
        return false;
    }
    case XdrDirection::free:
        return true;
    }
    // Reached only when direction holds none of the three enumerators.
    return false;
}

}  // namespace

uint32_t XDR_allocation_limit(const XdrStream* stream) {
    return stream->allocation_limit != 0 ? stream->allocation_limit : kXdrDefaultAllocationLimit;
}

// allocation_limit is not set here, so a ceiling the caller gave the stream earlier stays in
// force. A size above INT32_MAX is cut to it, because remaining is signed.
bool xdrmem_create(XdrStream* stream, void* buffer, uint32_t size, XdrDirection direction) {
    stream->direction = direction;
    stream->operations = &kMemoryOperations;
    stream->owner = nullptr;
    stream->base = static_cast<uint8_t*>(buffer);
    stream->position = stream->base;
    stream->remaining = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
    return true;
}

uint32_t XDR_position(const XdrStream* stream) { return stream->operations->get_position(stream); }

bool xdr_long(XdrStream* stream, int32_t* value) {
    switch (stream->direction) {
    case XdrDirection::encode:
        return stream->operations->put_long(stream, value);
    case XdrDirection::decode:
        return stream->operations->get_long(stream, value);
    case XdrDirection::free:
        return true;
    }
    return false;
}

bool xdr_enum(XdrStream* stream, int32_t* value) { return xdr_long(stream, value); }

bool xdr_short(XdrStream* stream, int16_t* value) {
    // The value is read only when encoding; a decode target need not be initialized yet. Encoding
    // -2 sends FF FF FF FE, and decoding keeps FFFE, which is -2 again.
    int32_t unit = stream->direction == XdrDirection::encode ? int32_t{*value} : 0;
    if (!xdr_long(stream, &unit)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        *value = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(unit)));
    }
    return true;
}

bool xdr_u_short(XdrStream* stream, uint16_t* value) {
    // Widening through uint32_t keeps the upper half zero: 65535 travels as 00 00 FF FF, not as
    // -1.
    int32_t unit = stream->direction == XdrDirection::encode ? static_cast<int32_t>(uint32_t{*value}) : 0;
    if (!xdr_long(stream, &unit)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        *value = static_cast<uint16_t>(static_cast<uint32_t>(unit));
    }
    return true;
}

bool xdr_float(XdrStream* stream, float* value) {
    static_assert(sizeof(float) == sizeof(int32_t));
    int32_t unit = 0;
    if (stream->direction == XdrDirection::encode) {
        // The bit pattern is copied, not converted, so 1.0f travels as 3F 80 00 00.
        std::memcpy(&unit, value, sizeof unit);
    }
    if (!xdr_long(stream, &unit)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        std::memcpy(value, &unit, sizeof unit);
    }
    return true;
}

bool xdr_double(XdrStream* stream, double* value) {
    static_assert(sizeof(double) == sizeof(uint64_t));
    uint64_t pattern = 0;
    if (stream->direction == XdrDirection::encode) {
        std::memcpy(&pattern, value, sizeof pattern);
    }
    if (!xdr_64(stream, &pattern)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        std::memcpy(value, &pattern, sizeof pattern);
    }
    return true;
}

bool xdr_hyper(XdrStream* stream, int64_t* value) {
    uint64_t pattern = static_cast<uint64_t>(*value);
    if (!xdr_64(stream, &pattern)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        *value = static_cast<int64_t>(pattern);
    }
    return true;
}

// A run of 5 bytes takes 3 of padding, 8 on the wire. The bytes and the padding are two
// operations, so the start is kept to undo the first if the second fails. A failed decode may
// already have overwritten the caller's bytes; only the stream goes back.
bool xdr_opaque(XdrStream* stream, void* bytes, uint32_t length) {
    const uint32_t pad = XDR_padding(length);
    const uint32_t start = stream->operations->get_position(stream);
    switch (stream->direction) {
    case XdrDirection::encode:
        if (stream->operations->put_bytes(stream, bytes, length) &&
            stream->operations->put_bytes(stream, kZeroPadding, pad)) {
            return true;
        }
        break;
    case XdrDirection::decode: {
        uint8_t scratch[4];
        if (stream->operations->get_bytes(stream, bytes, length) &&
            stream->operations->get_bytes(stream, scratch, pad)) {
            return true;
        }
        break;
    }
    case XdrDirection::free:
        return true;
    default:
        return false;
    }
    stream->operations->set_position(stream, start);
    return false;
}

bool xdr_string(XdrStream* stream, char** text, uint32_t maximum) {
    switch (stream->direction) {
    case XdrDirection::encode: {
        const size_t length = *text != nullptr ? std::strlen(*text) : 0;
        // The length unit is a signed 32-bit value, so INT32_MAX bounds the text even when maximum
        // is larger.
        if (length > maximum || length > INT32_MAX) {
            return false;
        }
        int32_t unit = static_cast<int32_t>(length);
        // xdr_opaque goes back only to its own start, after the length unit; this earlier position
        // also takes back the length.
        const uint32_t start = stream->operations->get_position(stream);
        if (xdr_long(stream, &unit) && xdr_opaque(stream, *text, static_cast<uint32_t>(length))) {
            return true;
        }
        stream->operations->set_position(stream, start);
        return false;
    }
    case XdrDirection::decode: {
        const uint32_t start = stream->operations->get_position(stream);
        int32_t unit = 0;
        if (!xdr_long(stream, &unit)) {
            return false;
        }
        const uint32_t length = static_cast<uint32_t>(unit);
        // The storage is sized by maximum, not by the length received, so the ceiling is tested
        // against maximum. With >= the terminator is counted too: under a ceiling of 1024, a
        // maximum of 1023 allocates exactly 1024 bytes, while 1024 is refused even for a short
        // text.
        const bool allocate = *text == nullptr;
        // The length must fit the caller's bound, and the storage it needs
        // the ceiling, before anything is made or copied.
        if (unit < 0 || length > maximum || (allocate && maximum >= XDR_allocation_limit(stream))) {
            stream->operations->set_position(stream, start);
            return false;
        }
        char* target = allocate ? new (std::nothrow) char[size_t{maximum} + 1] : *text;
        if (target == nullptr || !xdr_opaque(stream, target, length)) {
            // Only storage made here is deleted; a buffer the caller supplied stays the caller's.
            // *text is assigned after success alone, so a failed allocating decode leaves it null.
            if (allocate) {
                delete[] target;
            }
            stream->operations->set_position(stream, start);
            return false;
        }
        // length is at most maximum, so the terminator falls within the maximum + 1 bytes.
        target[length] = '\0';
        *text = target;
        return true;
    }
    case XdrDirection::free:
        // The text must come from new[], as a decode with a null *text makes it. Deleting null
        // does nothing, so freeing twice through the same pointer is harmless.
        delete[] * text;
        *text = nullptr;
        return true;
    }
    return false;
}

bool xdr_wrapstring(XdrStream* stream, char** text) { return xdr_string(stream, text, kXdrWrapStringMaximum); }

}  // namespace Kolvane
