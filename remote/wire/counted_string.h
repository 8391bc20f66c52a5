// counted_string: the counted strings packets carry, and the codec's own
// routines over them: a counted string, a run of longs and a quad.
//
//   value     wire form
//   cstring   length as one short unit, the bytes, zero padding to 4
//   longs     byte length as one short unit (a multiple of 4), then
//             length / 4 long units
//   quad      two long units, the high word first
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

// A string of a packet.  `address` points at `capacity` bytes: storage the
// string owns (`allocated` bytes, made by a decode) or storage it does not
// own (`allocated` 0: a caller's buffer to decode into, or data to encode).
// A decode never writes more than `capacity` bytes: a received length above
// it fails the value, never a silent cut.  `length` bytes are meaningful.
struct CountedString {
    uint16_t length = 0;
    uint16_t allocated = 0;
    uint32_t capacity = 0;
    uint8_t* address = nullptr;
};

// Points the string at `length` bytes of the caller's to be encoded; the
// string does not own them and they must outlive the encode.  Releases any
// storage the string owned.
void CSTR_point(CountedString* string, const void* data, uint16_t length);

// Points the string at a caller's buffer of `capacity` bytes for a decode to
// fill (length 0); the string does not own it.  Releases owned storage.
void CSTR_buffer(CountedString* string, void* buffer, uint32_t capacity);

// Releases owned storage and clears the string (pointer, sizes, length),
// whether it owned its storage or not.
void CSTR_release(CountedString* string);

// Same length and same bytes.
bool CSTR_equal(const CountedString& left, const CountedString& right);

// Encode: the length unit, the bytes, the padding (fails when a nonzero
// length has no address).  Decode: owned storage smaller than the received
// length is released; a string without storage gets exactly the length
// (owned); storage already there (owned and large enough, or the caller's)
// is used when the length fits its capacity and the value fails otherwise.
// A length of 0 reads no bytes and keeps the pointer.  Free: CSTR_release.
// A failure leaves the stream where it was before the length unit.
bool xdr_cstring(XdrStream* stream, CountedString* string);

// The string as a run of host-order 32-bit values.  The byte length must
// be a multiple of 4 in either direction; storage as for xdr_cstring.
bool xdr_longs(XdrStream* stream, CountedString* string);

// An 8-byte id: two long units, the high word first.
bool xdr_quad(XdrStream* stream, QEL_QUAD* quad);

}  // namespace Kolvane
