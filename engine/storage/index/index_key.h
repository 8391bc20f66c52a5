// index_key.h: index keys: byte strings built from values so that comparing
// two keys byte by byte (unsigned, a proper prefix first) gives the order of
// the values; the key types of segments, compound keys and their helpers.
#pragma once

// Encoding of one value, by the segment's key type:
//   KT_NUMERIC 0 (and 9..63), KT_TIMESTAMP_DAYS 2: IEEE double big-endian (a
//     timestamp as its count of days); negative: every bit complemented,
//     else the sign bit set; -0.0 is encoded as 0.0.
//   KT_DATE 5: signed 32-bit day number, KT_TIME 6: unsigned 32-bit time,
//   KT_TIMESTAMP 7: signed 64-bit date * 864,000,000 + time: big-endian with
//     the top bit flipped, so negative dates sort in date order too.
//   KT_INT64 8: 8-byte double part as KT_NUMERIC, then the 16-bit remainder
//     big-endian with its top bit flipped (BTX_int64_key).
//   Numeric keys lose their trailing 0x00 bytes (one byte stays).
//   KT_STRING 1: the text bytes; KT_BYTES 3: the text bytes, pad 0x00;
//   KT_METADATA 4 and text type n (kIndexKeyTextBase + n): the collation key.
//   Trailing pad bytes are removed.
//
// Texts whose comparison reads the shorter one as padded with blanks
// (KT_STRING, KT_METADATA and the text types C, C.ASCII, C.UNICODE_FSS)
// take a blank-safe form, since a text that goes on with a byte below the
// blank compares below the shorter one while a plain key would sort it
// after.  After the trailing blanks are dropped, each byte becomes one or two
// key bytes and an end mark follows:
//   byte 0x00..0x1D   -> itself            byte 0x1E -> 1E 00, 0x1F -> 1E 01
//   blank before a byte below the blank    -> 1E 02
//   end of the text                        -> 1F
//   blank before a byte above the blank    -> 20
//   byte 0x21..0xFF   -> itself
// The code is prefix-free and its symbols sort as the padded comparison
// orders bytes against an endless run of blanks, so key order is the order
// of the values.  A search key for STARTING WITH omits the end mark.
//
// Compound keys: each segment's bytes in groups of 4, each group led by a
// marker (segment count - position: the first segment carries the count,
// the last 1); a group that ends a segment other than the last is filled
// with 0x00.  A key of one segment has no markers.  In a descending index
// the whole key is complemented and a key that is a proper prefix of
// another sorts after it.  Null values give N bytes of 0xFF (after
// the complement of a descending index), N the value's key width.

#include <cstddef>
#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

enum KeyType : uint16_t {
    KT_NUMERIC = 0,
    KT_STRING = 1,
    KT_TIMESTAMP_DAYS = 2,
    KT_BYTES = 3,
    KT_METADATA = 4,
    KT_DATE = 5,
    KT_TIME = 6,
    KT_TIMESTAMP = 7,
    KT_INT64 = 8,
};
inline constexpr uint16_t kKeyTypeTextBase = 0x803F;  // + text type

// The longest key a tree stores; a key of kMaxStoredKey + 1 or more bytes
// is refused (keytoobig).
inline constexpr size_t kMaxStoredKey = 255;
// Bytes of one value's text taken at most.
inline constexpr size_t kMaxValueKey = 512;
// Room of a key being built: one value at its widest in blank-safe form,
// with its markers.
inline constexpr size_t kKeyBufferSize = 2 * kMaxValueKey * 5 / 4 + 16;

struct IndexKey {
    uint16_t length = 0;
    uint8_t data[kKeyBufferSize];
};

enum class KeyResult { ok, too_big };

// Encodes one value as a key of key_type into key (no markers, no
// complement).  value is read only when is_null is false; partial makes a
// STARTING WITH search key.  Conversion errors are posted and thrown.
// A text's key stops at kMaxStoredKey + 1 bytes, which no stored key
// reaches: the key is then too long, its first bytes still ordering it.
// Trailing pads are dropped before a long text is cut to kMaxValueKey.
// A null value in a descending index is encoded as 0x00 bytes, which the
// final complement turns into 0xFF: stored null keys are 0xFF in both.
void BTX_encode_value(const ValueDescriptor& value, IndexKey* key, uint16_t key_type, bool is_null, bool descending,
                      bool partial);

// The key of count values (the first count segments of description; null
// pointers and values flagged DESC_NULL are null).  partial applies to the
// last value.  -> too_big when the key has more than kMaxStoredKey bytes
// (the key stays as built).  *null_state (when asked): 0 no null segment,
// 2 all null, 1 some, counted only for unique indices.
KeyResult BTX_make_key(const IndexDescription& description, uint16_t count, const ValueDescriptor* const* values,
                       IndexKey* key, bool partial, int* null_state = nullptr);

// The 64-bit key parts of q at scale.
struct Int64KeyParts {
    double part;
    int16_t remainder;
};
Int64KeyParts BTX_int64_key(int64_t q, int scale);

// True for the key types whose values are texts (plain, bytes, metadata
// names, collated).
bool BTX_string_key_type(uint16_t key_type);

// The key width of a value of a fixed-width key type (dates and times 4,
// 64-bit integers 10, doubles 8).
uint16_t BTX_fixed_key_width(uint16_t key_type);

// True for the key types whose texts are kept in the blank-safe form.
bool BTX_blank_padded_key_type(uint16_t key_type);

void BTX_complement_key(IndexKey* key);
size_t BTX_common_prefix(const IndexKey& key, const uint8_t* bytes, size_t length);
void BTX_copy_key(const IndexKey& from, IndexKey* to);
// Order of two stored keys: byte by byte, unsigned; then a proper prefix
// first, or, in a descending index, last.  -> negative, 0 or positive.
int BTX_compare_keys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length, bool descending = false);

inline int32_t BTX_get_long(const uint8_t* bytes) {
    return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                                uint32_t{bytes[3]} << 24);
}
inline void BTX_put_long(int32_t number, uint8_t* bytes) {
    const auto value = static_cast<uint32_t>(number);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace Kolvane
