// sort_keys.h: the key descriptions of a sort and the conversion of key
// fields, in place, into a form in which records compare correctly as a run
// of unsigned 32-bit words (and back into the caller's form).
#pragma once

// Layout rules the conversion relies on: each key field starts on a 4-byte
// boundary of the record and owns its n = length rounded up to 4 bytes (the
// bytes up to n belong to no other field); the key area runs from the
// record's start to the end of the last key, in words.  Records are
// zero-filled before the caller fills them, so bytes no field writes never
// decide an order.
//
// Conversion into sort form, per type (n as above; words are read in the
// host's little-endian order):
//   signed32, timestamp, sql_date, sql_time, sql_timestamp: the sign bit of
//                       the first 32-bit word is inverted
//   signed16:           the sign bit of the 16-bit value is inverted
//   text, bytes:        the bytes of every 4-byte group are reversed
//   varying:            the 2-byte count goes to the save slot, the bytes
//                       after the text up to n become the pad character,
//                       the count becomes 0; then as text
//   cstring:            the length goes to the save slot, the bytes from the
//                       terminator up to n become the pad; then as text
//   float32:            sign clear: set it; sign set: all bytes complemented
//   float64:            the same on the 64-bit value, then its words exchanged
//   quad, int64:        the sign bit of the 64-bit value inverted, then its
//                       two words exchanged (so that the high word decides)
//   anything else:      no conversion (unsigned words as they stand)
// A descending key is complemented over its n bytes afterwards, except a
// negative float32 or float64, whose two complements cancel.  The pad is a
// blank, or NUL with SKD_pad_with_nul.
#include <cstdint>

namespace Kolvane {

enum class SortKeyType : uint8_t {
    unconverted = 0,
    signed32 = 1,
    unsigned32 = 2,
    signed16 = 3,
    unsigned16 = 4,
    text = 5,
    float32 = 6,
    float64 = 7,
    quad = 8,
    timestamp = 9,
    bytes = 10,
    unsigned_words = 11,
    varying = 12,
    cstring = 13,
    sql_date = 14,
    sql_time = 15,
    sql_timestamp = 16,
    int64 = 17,
};

// flags
inline constexpr uint8_t SKD_descending = 1;
inline constexpr uint8_t SKD_pad_with_nul = 4;

// One key field (8 bytes, as the optimizer lays sort maps out).
struct SortKeyDescription {
    SortKeyType type;
    uint8_t flags;
    uint16_t length;       // bytes of the field (a varying field includes its count)
    uint16_t offset;       // of the field in the record
    uint16_t save_offset;  // of a 2-byte slot that keeps a varying or cstring key's length
};
static_assert(sizeof(SortKeyDescription) == 8);

// Which conversion SORTER_convert_key makes.
enum class SortKeyDirection : uint8_t {
    to_sort_form,        // while records are collected: lengths are measured and saved
    to_sort_form_again,  // once reading: the saved lengths are kept
    to_caller_form,
};

// The key area in 32-bit words: (last offset + last length + 3) / 4.
uint32_t SORTER_key_words(const SortKeyDescription* keys, uint16_t count);

// Whether the keys follow the layout rules within a record of record_length
// bytes (aligned, inside the record, save slots inside the record).
bool SORTER_keys_valid(const SortKeyDescription* keys, uint16_t count, uint16_t record_length);

// Converts every key field of record in place.
void SORTER_convert_key(const SortKeyDescription* keys, uint16_t count, uint8_t* record, SortKeyDirection direction);

}  // namespace Kolvane
