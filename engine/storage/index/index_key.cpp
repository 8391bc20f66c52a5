// index_key.cpp: encoding values as index keys: numbers and dates in
// sign-flipped big-endian form, texts through their collation (blank-padded
// ones in the blank-safe form), compound keys with their group markers.
#include "engine/storage/index/index_key.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/data/intl/charset_text.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/numbers.h"
#include "engine/data/values/text_bytes.h"

namespace Kolvane {

namespace {

constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kEscape = 0x1E;   // leads the two-byte symbols
constexpr uint8_t kEndMark = 0x1F;  // end of a blank-padded text
constexpr uint8_t kBlankBeforeLow = 0x02;

void put_big_endian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

size_t trim_zeros(const uint8_t* bytes, size_t length) {
    while (length > 1 && bytes[length - 1] == 0)
        --length;
    return length;
}

// 8 bytes of a double in key form.
void put_double(uint8_t* out, double value) {
    if (value == 0.0)
        value = 0.0;  // -0.0 equals 0.0 and gets its key
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_big_endian(out, bits, 8);
    if (value < 0.0) {
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<uint8_t>(~out[i]);
    } else {
        out[0] ^= 0x80;
    }
}

// The key of a whole number as a double (exact for every 32-bit one),
// written as put_double and trim_zeros would, with the byte order and the
// trailing zeros taken by whole words.  -> its length (1..8).
uint16_t whole_number_key(int32_t number, uint8_t* out) {
    const double value = number;  // never -0.0
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits = number < 0 ? ~bits : bits ^ (uint64_t{1} << 63);
    static_assert(std::endian::native == std::endian::little, "the key's bytes are swapped from a little-endian word");
    const uint64_t big = __builtin_bswap64(bits);
    std::memcpy(out, &big, sizeof big);
    // bits is never 0: its top byte is 0x80 or more, or, for a negative
    // number, the complement of an exponent below 0x7FF.
    return static_cast<uint16_t>(8 - __builtin_ctzll(bits) / 8);
}

// A whole number of 16 or 32 bits at scale 0, read without the conversion.
bool plain_whole_number(const ValueDescriptor& value, int32_t* number) {
    if (value.scale != 0)
        return false;
    if (value.dtype == DT_INTEGER)
        *number = CONV_load<int32_t>(value.address);
    else if (value.dtype == DT_SMALLINT)
        *number = CONV_load<int16_t>(value.address);
    else
        return false;
    return true;
}

size_t text_length_of(const ValueDescriptor& value) {
    if (value.dtype == DT_VARCHAR)
        return value.length >= 2 ? value.length - 2u : 0u;
    if (CONV_is_text_type(value.dtype))
        return value.length;
    return value.length;
}

// Bytes a text segment's key is written up to: one past the longest stored
// key, so that a longer text is seen as too long (a compound key holds
// every segment's bytes and more) and nothing is written past the room.
constexpr size_t kSegmentKeyRoom = kMaxStoredKey + 1;
static_assert(kSegmentKeyRoom <= kKeyBufferSize && kMaxTextKeyLength <= kMaxValueKey);

// Writes text (trailing blanks already dropped) in blank-safe form into
// out, at most kSegmentKeyRoom bytes: a text whose form is longer is cut
// there, its key then being too long.
size_t blank_safe(const uint8_t* text, size_t length, uint8_t* out, bool partial) {
    size_t n = 0;
    auto put = [&](uint8_t byte) {
        if (n < kSegmentKeyRoom)
            out[n++] = byte;
    };
    for (size_t i = 0; i < length && n < kSegmentKeyRoom;) {
        const uint8_t byte = text[i];
        if (byte == kBlank) {
            size_t end = i;
            while (end < length && text[end] == kBlank)
                ++end;
            const bool before_low = end < length && text[end] < kBlank;
            for (; i < end; ++i) {
                if (before_low) {
                    put(kEscape);
                    put(kBlankBeforeLow);
                } else {
                    put(kBlank);
                }
            }
            continue;
        }
        if (byte == kEscape || byte == kEndMark) {
            put(kEscape);
            put(static_cast<uint8_t>(byte - kEscape));
        } else {
            put(byte);
        }
        ++i;
    }
    if (!partial)
        put(kEndMark);
    return n;
}

size_t without_trailing(const uint8_t* text, size_t length, uint8_t pad) {
    while (length && text[length - 1] == pad)
        --length;
    return length;
}

// The text bytes of a value for a plain or bytes key into text, trailing
// pads dropped before the text is cut to kMaxValueKey bytes: a cut text
// gives a key longer than any stored one, and its first bytes still order
// it against stored keys.
size_t plain_text(const ValueDescriptor& value, uint8_t pad, uint8_t* text) {
    int16_t text_type = 0;
    const uint8_t* address = nullptr;
    uint8_t scratch[kMaxTextKeyLength + 2];
    size_t length = CONV_as_text(value, &text_type, &address, scratch, sizeof scratch);
    length = std::min(without_trailing(address, length, pad), kMaxValueKey);
    if (length)
        std::memcpy(text, address, length);
    return length;
}

// A text value keyed through its character set's plain bytes whose text,
// without trailing blanks, is longer than the text key the set writes
// (which cuts before it drops blanks): its first bytes into text -> their
// count, else 0.
size_t long_plain_text(const ValueDescriptor& value, uint16_t key_type, uint8_t* text) {
    if (!CONV_is_text_type(value.dtype) || !BTX_blank_padded_key_type(key_type))
        return 0;
    const TextBytes bytes = CONV_text_bytes(value);
    if (without_trailing(bytes.data, bytes.length, kBlank) <= kMaxTextKeyLength)
        return 0;
    const size_t length = std::min(bytes.length, kMaxValueKey);
    std::memcpy(text, bytes.data, length);
    return length;
}

void encode_string(const ValueDescriptor& value, IndexKey* key, uint16_t key_type, bool partial) {
    const uint8_t pad = key_type == KT_STRING ? kBlank : 0x00;
    const bool blank_safe_form = BTX_blank_padded_key_type(key_type);
    const uint8_t strip = blank_safe_form ? kBlank : pad;
    uint8_t text[kMaxValueKey];
    size_t length = 0;
    if (key_type == KT_STRING || key_type == KT_BYTES) {
        length = plain_text(value, strip, text);
    } else if (!(length = long_plain_text(value, key_type, text))) {
        ValueDescriptor target;
        target.dtype = DT_CHAR;
        target.length = static_cast<uint16_t>(kMaxTextKeyLength);
        target.address = text;
        length = without_trailing(text, CSET_make_index_key(key_type, value, target, partial ? 1 : 0), strip);
    }
    if (blank_safe_form) {
        // An empty STARTING WITH prefix stays empty: every key begins with it.
        key->length = static_cast<uint16_t>(blank_safe(text, length, key->data, partial));
        return;
    }
    if (length == 0)
        text[length++] = pad;
    length = std::min(length, kSegmentKeyRoom);
    std::memcpy(key->data, text, length);
    key->length = static_cast<uint16_t>(length);
}

void encode_number(const ValueDescriptor& value, IndexKey* key, uint16_t key_type) {
    uint8_t* out = key->data;
    size_t length = 8;
    switch (key_type) {
    case KT_DATE:
        put_big_endian(out, static_cast<uint32_t>(CONV_as_date(value)) ^ 0x80000000u, 4);
        length = 4;
        break;
    case KT_TIME:
        put_big_endian(out, CONV_as_time(value) ^ 0x80000000u, 4);
        length = 4;
        break;
    case KT_TIMESTAMP: {
        const QEL_TIMESTAMP stamp = CONV_as_timestamp(value);
        const int64_t ticks = int64_t{stamp.timestamp_date} * 864000000 + stamp.timestamp_time;
        put_big_endian(out, static_cast<uint64_t>(ticks) ^ (uint64_t{1} << 63), 8);
        break;
    }
    case KT_INT64: {
        const Int64KeyParts parts = BTX_int64_key(CONV_as_int64(value, value.scale), value.scale);
        put_double(out, parts.part);
        put_big_endian(out + 8, static_cast<uint16_t>(parts.remainder) ^ 0x8000u, 2);
        length = 10;
        break;
    }
    case KT_TIMESTAMP_DAYS:
        put_double(out, CONV_as_day_count(value));
        break;
    default:
        // A whole number at scale 0 is its own double (the conversion's
        // answer, without its call).
        if (int32_t number; plain_whole_number(value, &number)) {
            key->length = whole_number_key(number, out);
            return;
        }
        put_double(out, value.dtype == DT_TIMESTAMP ? CONV_as_day_count(value) : CONV_as_double(value));
        break;
    }
    key->length = static_cast<uint16_t>(trim_zeros(out, length));
}

constexpr uint64_t kScaleLimits[] = {
    922337203685470000ull,
    92233720368547000ull,
    9223372036854700ull,
    922337203685470ull,
    92233720368548ull,
    9223372036855ull,
    922337203686ull,
    92233720369ull,
    9223372035ull,
    922337204ull,
    92233721ull,
    9223373ull,
    922338ull,
    92234ull,
    9224ull,
    923ull,
    93ull,
    10ull,
    1ull,
};

}  // namespace

bool BTX_blank_padded_key_type(uint16_t key_type) {
    return key_type == KT_STRING || key_type == KT_METADATA || key_type == kKeyTypeTextBase + 0 ||
           key_type == kKeyTypeTextBase + 2 || key_type == kKeyTypeTextBase + 3;
}

Int64KeyParts BTX_int64_key(int64_t q, int scale) {
    const uint64_t u = q < 0 ? 0 - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
    int64_t factor = 0;  // zero reaches the last row: factor 0, change 0
    int change = 0;
    int64_t power = 1;
    for (int n = 0; n < static_cast<int>(std::size(kScaleLimits)); ++n, power *= (n < 19 ? 10 : 1)) {
        if (u >= kScaleLimits[n]) {
            factor = power;
            change = n;
            break;
        }
    }
    const int64_t scaled = q * factor;
    const int new_scale = scale - change;
    double divisor = 1.0;
    for (int i = 0; i < (new_scale < 0 ? -new_scale : new_scale); ++i)
        divisor *= 10.0;
    const double whole = static_cast<double>(scaled / 10000);
    const double part = new_scale < 0 ? whole / divisor : whole * divisor;
    return {part, static_cast<int16_t>(scaled % 10000)};
}

void BTX_encode_value(const ValueDescriptor& value, IndexKey* key, uint16_t key_type, bool is_null, bool descending,
                      bool partial) {
    if (is_null) {
        size_t width = BTX_fixed_key_width(key_type);
        if (BTX_string_key_type(key_type)) {
            width = text_length_of(value);
            if (key_type >= 64)
                width = CSET_index_key_length(key_type, width);
        }
        width = std::min(std::max<size_t>(width, 1), kMaxValueKey);
        std::memset(key->data, descending ? 0x00 : 0xFF, width);
        key->length = static_cast<uint16_t>(width);
        return;
    }
    if (BTX_string_key_type(key_type))
        encode_string(value, key, key_type, partial);
    else
        encode_number(value, key, key_type);
}

KeyResult BTX_make_key(const IndexDescription& description, uint16_t count, const ValueDescriptor* const* values,
                       IndexKey* key, bool partial, int* null_state) {
    const bool descending = description.flags & IDXF_DESCENDING;
    int nulls = 0;
    if (description.segment_count == 1 && count == 1) {
        const ValueDescriptor* value = values[0];
        const bool is_null = !value || (value->flags & DESC_NULL);
        // The probe of a join on whole numbers: its key written at once.
        if (int32_t number;
            !is_null && description.segments[0].key_type == KT_NUMERIC && plain_whole_number(*value, &number)) {
            key->length = whole_number_key(number, key->data);
            if (null_state)
                *null_state = 0;
            if (descending)
                BTX_complement_key(key);
            return KeyResult::ok;
        }
        const ValueDescriptor empty{};
        nulls = is_null;
        BTX_encode_value(value ? *value : empty, key, description.segments[0].key_type, is_null, descending, partial);
    } else {
        key->length = 0;
        IndexKey segment;
        for (uint16_t s = 0; s < count; ++s) {
            const ValueDescriptor empty{};
            const ValueDescriptor* value = values[s];
            const bool is_null = !value || (value->flags & DESC_NULL);
            nulls += is_null;
            BTX_encode_value(value ? *value : empty, &segment, description.segments[s].key_type, is_null, descending,
                             partial && s + 1 == count);
            const auto marker = static_cast<uint8_t>(description.segment_count - s);
            const bool last = s + 1 == count;
            for (size_t at = 0; at < segment.length; at += 4) {
                if (key->length + 5u > sizeof key->data)
                    break;
                key->data[key->length++] = marker;
                const size_t take = std::min<size_t>(4, segment.length - at);
                std::memcpy(key->data + key->length, segment.data + at, take);
                key->length = static_cast<uint16_t>(key->length + take);
                if (take < 4 && !last) {
                    std::memset(key->data + key->length, 0, 4 - take);
                    key->length = static_cast<uint16_t>(key->length + 4 - take);
                }
            }
        }
    }
    if (null_state)
        *null_state = !(description.flags & IDXF_UNIQUE) || nulls == 0 ? 0 : (nulls == count ? 2 : 1);
    if (key->length > kMaxStoredKey)
        return KeyResult::too_big;
    if (descending)
        BTX_complement_key(key);
    return KeyResult::ok;
}

void BTX_complement_key(IndexKey* key) {
    for (size_t i = 0; i < key->length; ++i)
        key->data[i] = static_cast<uint8_t>(~key->data[i]);
}

size_t BTX_common_prefix(const IndexKey& key, const uint8_t* bytes, size_t length) {
    const size_t limit = std::min<size_t>(key.length, length);
    size_t n = 0;
    while (n < limit && key.data[n] == bytes[n])
        ++n;
    return n;
}

void BTX_copy_key(const IndexKey& from, IndexKey* to) {
    to->length = from.length;
    std::memcpy(to->data, from.data, from.length);
}

int BTX_compare_keys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length, bool descending) {
    const int order = std::memcmp(a, b, std::min(a_length, b_length));
    if (order)
        return order;
    const int by_length = a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
    return descending ? -by_length : by_length;
}

bool BTX_string_key_type(uint16_t key_type) {
    return key_type == KT_STRING || key_type == KT_BYTES || key_type == KT_METADATA || key_type >= 64;
}

uint16_t BTX_fixed_key_width(uint16_t key_type) {
    switch (key_type) {
    case KT_DATE:
    case KT_TIME:
        return 4;
    case KT_INT64:
        return 10;
    default:
        return 8;
    }
}

}  // namespace Kolvane
