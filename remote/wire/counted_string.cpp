// counted_string: counted strings, runs of longs and quads through an XDR
// stream, with the storage rules that keep a peer's lengths inside the
// buffers they fill.
#include "remote/wire/counted_string.h"

#include <cstring>
#include <new>

namespace Kolvane {

namespace {

// Carries counted strings, runs of longs and quads in both directions and decides who owns the
// bytes a string points at. A decode reads the length first, then has storage chosen or refused
// for it, and only then takes the bytes. Nonzero `allocated` is the sole mark of ownership:
// storage without it is never freed here. Failures after the length unit put the stream back at
// the value's start.
void release_owned(CountedString* string) {
    if (string->allocated != 0) {
        delete[] string->address;
        string->address = nullptr;
        string->allocated = 0;
        string->capacity = 0;
    }
}

// Makes room for `length` received bytes: storage as the string's rules
// say, or false (nothing written) when the length exceeds what the string
// points at or the stream's allocation ceiling.
bool reserve(XdrStream* stream, CountedString* string, uint16_t length) {
    if (length == 0) {
        return true;
    }
    // Only owned storage can be replaced. With 8 owned bytes and 12 received, the 8 are freed and
    // 12 allocated below; a caller's buffer of 8 skips both steps and fails the capacity test at
    // the end.
    if (string->allocated != 0 && string->allocated < length) {
        release_owned(string);
    }
    if (string->address == nullptr) {
        if (length > XDR_allocation_limit(stream)) {
            return false;
        }
        string->address = new (std::nothrow) uint8_t[length];
        if (string->address == nullptr) {
            return false;
        }
        string->allocated = length;
        string->capacity = length;
        return true;
    }
    return length <= string->capacity;
}

bool fail_at(XdrStream* stream, uint32_t start) {
    stream->operations->set_position(stream, start);
    return false;
}

}  // namespace

void CSTR_point(CountedString* string, const void* data, uint16_t length) {
    // Owned storage is freed before the new address is taken, so `data` must not point into it.
    release_owned(string);
    string->address = static_cast<uint8_t*>(const_cast<void*>(data));  // encoded only, never written
    string->capacity = length;
    string->length = length;
}

void CSTR_buffer(CountedString* string, void* buffer, uint32_t capacity) {
    release_owned(string);
    string->address = static_cast<uint8_t*>(buffer);
    // A null buffer leaves the string without storage, so a later decode allocates its own.
    string->capacity = buffer != nullptr ? capacity : 0;
    string->length = 0;
}

void CSTR_release(CountedString* string) {
    release_owned(string);
    *string = CountedString{};
}

bool CSTR_equal(const CountedString& left, const CountedString& right) {
    // Empty strings may have a null address, so memcmp is not reached for them.
    return left.length == right.length &&
           (left.length == 0 || std::memcmp(left.address, right.address, left.length) == 0);
}

bool xdr_cstring(XdrStream* stream, CountedString* string) {
    const uint32_t start = XDR_position(stream);
    switch (stream->direction) {
    case XdrDirection::encode: {
        if (string->length != 0 && string->address == nullptr) {
            return false;
        }
        // The cast only changes how the 16 bits are read: a length of 40,000 travels as -25,536,
        // and the decode's cast back gives 40,000 again.
        int16_t unit = static_cast<int16_t>(string->length);
        if (!xdr_short(stream, &unit) || !xdr_opaque(stream, string->address, string->length)) {
            return fail_at(stream, start);
        }
        return true;
    }
    case XdrDirection::decode: {
        int16_t unit = 0;
        if (!xdr_short(stream, &unit)) {
            return false;
        }
        const uint16_t length = static_cast<uint16_t>(unit);
        string->length = 0;  // what the string holds stays inside its storage until the bytes are in
        if (!reserve(stream, string, length) || !xdr_opaque(stream, string->address, length)) {
            return fail_at(stream, start);
        }
        string->length = length;
        return true;
    }
    case XdrDirection::free:
        CSTR_release(string);
        return true;
    }
    return false;
}

bool xdr_longs(XdrStream* stream, CountedString* string) {
    const uint32_t start = XDR_position(stream);
    if (stream->direction == XdrDirection::free) {
        CSTR_release(string);
        return true;
    }
    const bool encode = stream->direction == XdrDirection::encode;
    if (!encode && stream->direction != XdrDirection::decode) {
        return false;
    }
    if (encode && (string->length % 4 != 0 || (string->length != 0 && string->address == nullptr))) {
        return false;
    }
    int16_t unit = static_cast<int16_t>(string->length);
    if (!xdr_short(stream, &unit)) {
        return false;
    }
    const uint16_t length = static_cast<uint16_t>(unit);
    if (!encode) {
        // Stays 0 until every long is in, so a failed decode never leaves a length over
        // half-filled storage.
        string->length = 0;
    }
    if (!encode && (length % 4 != 0 || !reserve(stream, string, length))) {
        return fail_at(stream, start);
    }
    // The largest 16-bit multiple of 4 is 65,532, so `offset` stops there and cannot wrap to 0.
    for (uint16_t offset = 0; offset < length; offset += 4) {
        int32_t value = 0;
        if (encode) {
            // Copied through a local because the string's bytes need not be aligned for a 32-bit
            // access.
            std::memcpy(&value, string->address + offset, sizeof value);
        }
        if (!xdr_long(stream, &value)) {
            return fail_at(stream, start);
        }
        if (!encode) {
            std::memcpy(string->address + offset, &value, sizeof value);
        }
    }
    if (!encode) {
        string->length = length;
    }
    return true;
}

bool xdr_quad(XdrStream* stream, QEL_QUAD* quad) {
    const uint32_t start = XDR_position(stream);
    int32_t high = quad->quad_high;
    int32_t low = static_cast<int32_t>(quad->quad_low);
    if (!xdr_long(stream, &high) || !xdr_long(stream, &low)) {
        return fail_at(stream, start);
    }
    // The quad is written only once both halves are read, so a failure on the second leaves it
    // unchanged.
    if (stream->direction == XdrDirection::decode) {
        quad->quad_high = high;
        quad->quad_low = static_cast<QEL_ULONG>(low);
    }
    return true;
}

}  // namespace Kolvane
