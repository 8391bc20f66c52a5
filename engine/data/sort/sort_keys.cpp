// sort_keys.cpp: in-place conversion of key fields into sort form and back.
#include "engine/data/sort/sort_keys.h"

#include <cstring>

namespace Kolvane {

namespace {

constexpr uint32_t kSign32 = 0x80000000u;
constexpr uint64_t kSign64 = uint64_t{1} << 63;

uint32_t round_up4(uint32_t length) { return (length + 3) & ~3u; }

uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}
void store32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }
uint64_t load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}
void store64(uint8_t* p, uint64_t value) { std::memcpy(p, &value, 8); }

void reverse_groups(uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 4)
        store32(p + i, __builtin_bswap32(load32(p + i)));
}

void complement(uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(~p[i]);
}

void exchange_words(uint8_t* p) {
    const uint64_t value = load64(p);
    store64(p, (value << 32) | (value >> 32));
}

uint16_t load16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, 2);
    return value;
}
void store16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, 2); }

// Float keys: -> whether the value is negative (and so not complemented for
// a descending key).
bool float_to_sort_form(const SortKeyDescription& key, uint8_t* p) {
    bool negative;
    if (key.type == SortKeyType::float32) {
        uint32_t w = load32(p);
        negative = (w & kSign32) != 0;
        w = negative ? ~w : (w | kSign32);
        store32(p, w);
    } else {
        uint64_t v = load64(p);
        negative = (v & kSign64) != 0;
        v = negative ? ~v : (v | kSign64);
        store64(p, v);
        exchange_words(p);
    }
    return negative;
}

void float_to_caller_form(const SortKeyDescription& key, uint8_t* p) {
    const bool descending = (key.flags & SKD_descending) != 0;
    if (key.type == SortKeyType::float32) {
        uint32_t w = load32(p);
        const bool sign = (w & kSign32) != 0;
        if (descending)
            w = sign ? w : (~w & ~kSign32);
        else
            w = sign ? (w & ~kSign32) : ~w;
        store32(p, w);
    } else {
        exchange_words(p);
        uint64_t v = load64(p);
        const bool sign = (v & kSign64) != 0;
        if (descending)
            v = sign ? v : (~v & ~kSign64);
        else
            v = sign ? (v & ~kSign64) : ~v;
        store64(p, v);
    }
}

void text_to_sort_form(const SortKeyDescription& key, uint8_t* record, uint8_t* p, uint32_t n,
                       SortKeyDirection direction) {
    const uint8_t pad = (key.flags & SKD_pad_with_nul) ? 0 : ' ';
    uint8_t* save = record + key.save_offset;
    if (key.type == SortKeyType::varying) {
        if (direction == SortKeyDirection::to_sort_form) {
            uint16_t length = load16(p);
            if (length > key.length - 2)
                length = static_cast<uint16_t>(key.length - 2);
            store16(save, length);
            std::memset(p + 2 + length, pad, n - 2 - length);
        }
        store16(p, 0);
    } else if (key.type == SortKeyType::cstring) {
        if (direction == SortKeyDirection::to_sort_form) {
            const uint16_t length = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(p), key.length));
            store16(save, length);
            std::memset(p + length, pad, n - length);
        } else {
            const uint16_t length = load16(save);
            if (length < n)
                p[length] = pad;
        }
    }
    reverse_groups(p, n);
}

void text_to_caller_form(const SortKeyDescription& key, uint8_t* record, uint8_t* p, uint32_t n) {
    reverse_groups(p, n);
    const uint16_t length = load16(record + key.save_offset);
    if (key.type == SortKeyType::varying)
        store16(p, length);
    else if (key.type == SortKeyType::cstring && length < n)
        p[length] = 0;
}

void key_to_sort_form(const SortKeyDescription& key, uint8_t* record, SortKeyDirection direction) {
    uint8_t* p = record + key.offset;
    const uint32_t n = round_up4(key.length);
    bool complement_it = (key.flags & SKD_descending) != 0;
    switch (key.type) {
    case SortKeyType::signed32:
    case SortKeyType::timestamp:
    case SortKeyType::sql_date:
    case SortKeyType::sql_time:
    case SortKeyType::sql_timestamp:
        p[3] ^= 0x80;
        break;
    case SortKeyType::signed16:
        p[1] ^= 0x80;
        break;
    case SortKeyType::text:
    case SortKeyType::bytes:
        reverse_groups(p, n);
        break;
    case SortKeyType::varying:
    case SortKeyType::cstring:
        text_to_sort_form(key, record, p, n, direction);
        break;
    case SortKeyType::float32:
    case SortKeyType::float64:
        // A negative value's complement and the descending complement
        // cancel: its bytes stay as they are.
        if (float_to_sort_form(key, p) && complement_it) {
            complement(p, n);
            complement_it = false;
        }
        break;
    case SortKeyType::quad:
    case SortKeyType::int64:
        p[7] ^= 0x80;
        exchange_words(p);
        break;
    default:
        break;
    }
    if (complement_it)
        complement(p, n);
}

void key_to_caller_form(const SortKeyDescription& key, uint8_t* record) {
    uint8_t* p = record + key.offset;
    const uint32_t n = round_up4(key.length);
    if (key.type == SortKeyType::float32 || key.type == SortKeyType::float64) {
        float_to_caller_form(key, p);
        return;
    }
    if (key.flags & SKD_descending)
        complement(p, n);
    switch (key.type) {
    case SortKeyType::signed32:
    case SortKeyType::timestamp:
    case SortKeyType::sql_date:
    case SortKeyType::sql_time:
    case SortKeyType::sql_timestamp:
        p[3] ^= 0x80;
        break;
    case SortKeyType::signed16:
        p[1] ^= 0x80;
        break;
    case SortKeyType::text:
    case SortKeyType::bytes:
        reverse_groups(p, n);
        break;
    case SortKeyType::varying:
    case SortKeyType::cstring:
        text_to_caller_form(key, record, p, n);
        break;
    case SortKeyType::quad:
    case SortKeyType::int64:
        exchange_words(p);
        p[7] ^= 0x80;
        break;
    default:
        break;
    }
}

uint32_t fixed_length(SortKeyType type) {
    switch (type) {
    case SortKeyType::signed32:
    case SortKeyType::unsigned32:
    case SortKeyType::float32:
    case SortKeyType::sql_date:
    case SortKeyType::sql_time:
        return 4;
    case SortKeyType::float64:
    case SortKeyType::quad:
    case SortKeyType::int64:
    case SortKeyType::timestamp:
    case SortKeyType::sql_timestamp:
        return 8;
    case SortKeyType::signed16:
    case SortKeyType::unsigned16:
        return 2;
    default:
        return 0;
    }
}

}  // namespace

uint32_t SORTER_key_words(const SortKeyDescription* keys, uint16_t count) {
    if (count == 0)
        return 0;
    const SortKeyDescription& last = keys[count - 1];
    return (uint32_t{last.offset} + last.length + 3) / 4;
}

bool SORTER_keys_valid(const SortKeyDescription* keys, uint16_t count, uint16_t record_length) {
    const uint32_t record_words = (uint32_t{record_length} + 3) / 4;
    uint32_t end = 0;  // the first byte after the previous key's n bytes
    for (uint16_t i = 0; i < count; ++i) {
        const SortKeyDescription& key = keys[i];
        const uint32_t n = round_up4(key.length);
        if (key.offset % 4 != 0 || key.offset < end || key.length == 0 || key.offset + n > record_words * 4)
            return false;
        if (const uint32_t fixed = fixed_length(key.type); fixed != 0 && key.length < fixed)
            return false;
        const bool keeps_length = key.type == SortKeyType::varying || key.type == SortKeyType::cstring;
        if (keeps_length) {
            const uint32_t save = key.save_offset;
            if (save + 2u > record_length || (save < key.offset + n && save + 2u > key.offset))
                return false;
            if (key.type == SortKeyType::varying && key.length < 2)
                return false;
        }
        end = key.offset + n;
    }
    return true;
}

void SORTER_convert_key(const SortKeyDescription* keys, uint16_t count, uint8_t* record, SortKeyDirection direction) {
    for (uint16_t i = 0; i < count; ++i) {
        if (direction == SortKeyDirection::to_caller_form)
            key_to_caller_form(keys[i], record);
        else
            key_to_sort_form(keys[i], record, direction);
    }
}

}  // namespace Kolvane
