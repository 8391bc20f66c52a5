// xdr: the XDR stream every remote-protocol value travels through, the
// in-memory stream over a caller's buffer, and the primitive routines the
// packet codec and the message encoders are built from.
//
// Wire form: every value is a whole number of 4-byte big-endian units.
//
//   value            units  form
//   long, enum       1      the 32-bit value as is
//   short            1      sign-extended to 32 bits; decode keeps the low 16
//   u_short          1      zero-extended; decode keeps the low 16
//   float            1      the IEEE single pattern
//   double, hyper    2      the 64-bit pattern, high half first
//   opaque(n)        n/4^   n bytes, then 0-3 zero bytes to a multiple of 4
//   string(max)      1+n/4^ length unit, the bytes, zero padding; length <= max
//
// Every routine answers true on success.  A refused unit leaves the stream
// where it was before that unit, so a caller may report the failure and the
// bytes consumed so far are still those of whole units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kolvane {

// What a stream does with the values handed to the primitives.
enum class XdrDirection : int32_t {
    encode = 0,  // values are written
    decode = 1,  // values are read
    free = 2,    // storage an earlier decode allocated is released
};
inline constexpr XdrDirection XDR_ENCODE = XdrDirection::encode;
inline constexpr XdrDirection XDR_DECODE = XdrDirection::decode;
inline constexpr XdrDirection XDR_FREE = XdrDirection::free;

// The most bytes one decoded value may make the codec allocate when the
// stream's own ceiling is left at 0: strings, byte runs and arrays whose
// length or count came from the peer.  A peer's length above it fails the
// value before anything is allocated.
inline constexpr uint32_t kXdrDefaultAllocationLimit = 16u * 1024 * 1024;

// The longest text xdr_wrapstring accepts.
inline constexpr uint32_t kXdrWrapStringMaximum = 65535;

struct XdrStream;

// The operations a stream is built from, in this order.  The in-memory
// stream's are below; a connection's streams supply their own in the same
// shape.  Lengths are byte counts; positions are offsets from the base.
struct XdrOperations {
    bool (*get_long)(XdrStream* stream, int32_t* value);
    bool (*put_long)(XdrStream* stream, const int32_t* value);
    bool (*get_bytes)(XdrStream* stream, void* destination, uint32_t length);
    bool (*put_bytes)(XdrStream* stream, const void* source, uint32_t length);
    uint32_t (*get_position)(const XdrStream* stream);
    bool (*set_position)(XdrStream* stream, uint32_t offset);
    // Points at the `length` contiguous bytes at the position, or null when
    // fewer remain; the position does not move.
    uint8_t* (*inline_bytes)(XdrStream* stream, uint32_t length);
    void (*destroy)(XdrStream* stream);
};

// One direction of a connection, or one in-memory buffer.
struct XdrStream {
    XdrDirection direction = XdrDirection::encode;
    const XdrOperations* operations = nullptr;
    void* owner = nullptr;        // the port a connection's stream belongs to; else null
    uint8_t* position = nullptr;  // next byte to read or write
    uint8_t* base = nullptr;      // start of the buffer
    int32_t remaining = 0;        // bytes between position and the end of data (decode) or buffer (encode)
    // Ceiling on one allocation a decoded length asks for; 0 means
    // kXdrDefaultAllocationLimit.
    uint32_t allocation_limit = 0;
};

// The allocation ceiling in force for the stream.
uint32_t XDR_allocation_limit(const XdrStream* stream);

// Makes `stream` an in-memory stream over `size` bytes at `buffer` in the
// given direction.  The caller keeps the buffer, which must outlive the
// stream.  Always succeeds.
bool xdrmem_create(XdrStream* stream, void* buffer, uint32_t size, XdrDirection direction);

// Bytes written (encode) or read (decode) since the stream was made.
uint32_t XDR_position(const XdrStream* stream);

// The primitives.  Each switches on the stream's direction; in XDR_FREE
// they do nothing and succeed unless they own storage.
bool xdr_long(XdrStream* stream, int32_t* value);
bool xdr_enum(XdrStream* stream, int32_t* value);
bool xdr_short(XdrStream* stream, int16_t* value);
bool xdr_u_short(XdrStream* stream, uint16_t* value);
bool xdr_float(XdrStream* stream, float* value);
bool xdr_double(XdrStream* stream, double* value);
bool xdr_hyper(XdrStream* stream, int64_t* value);

// `length` bytes and their padding: encode writes zero bytes, decode reads
// the padding and drops it.
bool xdr_opaque(XdrStream* stream, void* bytes, uint32_t length);

// A counted text of at most `maximum` bytes.  Encode refuses a longer text.
// Decode refuses a length above `maximum` (or above the allocation ceiling
// when it must allocate), allocates maximum + 1 bytes with new[] when
// *text is null (else writes into *text, which must hold maximum + 1),
// and ends the text with a NUL.  Free releases an allocated text with
// delete[] and nulls the pointer.
bool xdr_string(XdrStream* stream, char** text, uint32_t maximum);
bool xdr_wrapstring(XdrStream* stream, char** text);

// Padding bytes after a run of `length` bytes.
constexpr uint32_t XDR_padding(uint32_t length) { return (4 - length % 4) % 4; }

}  // namespace Kolvane
