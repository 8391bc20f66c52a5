// builtin_charsets.cpp: the built-in character sets and their converters.
#include "engine/data/intl/builtin_charsets.h"

#include <cstring>

#include "common/memory/scope_guard.h"
#include "engine/data/intl/fss_utf.h"
#include "engine/data/values/data_types.h"

namespace Kolvane {

namespace {

constexpr uint8_t kBlank[] = {' '};
constexpr uint8_t kZeroByte[] = {0};
constexpr uint16_t kWideBlankValue = 0x0020;
// The 16-bit blank in the machine's byte order.
const uint16_t kWideBlank = kWideBlankValue;

inline void store_wide(uint8_t* out, uint16_t character) { std::memcpy(out, &character, 2); }
inline uint16_t load_wide(const uint8_t* in) {
    uint16_t character;
    std::memcpy(&character, in, 2);
    return character;
}

// The end of a conversion: source left over with no other error is a short
// destination.
size_t finish(size_t written, size_t used, size_t source_length, ConvertResult result, ConvertResult* error,
              size_t* consumed) {
    if (result == ConvertResult::ok && used < source_length)
        result = ConvertResult::short_target;
    *error = result;
    *consumed = used;
    return written;
}

size_t measured(size_t needed, ConvertResult* error, size_t* consumed) {
    *error = ConvertResult::ok;
    *consumed = 0;
    return needed;
}

// Single bytes to 16-bit characters; refuse(byte) gives the error for a
// byte the set cannot carry, ok for one it can.
template <ConvertResult (*refuse)(uint8_t)>
size_t bytes_to_ucs2(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                     ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured(source_length * 2, error, consumed);
    size_t used = 0, written = 0;
    ConvertResult result = ConvertResult::ok;
    while (used < source_length && written + 2 <= destination_length) {
        result = refuse(source[used]);
        if (result != ConvertResult::ok)
            break;
        store_wide(destination + written, source[used]);
        ++used;
        written += 2;
    }
    return finish(written, used, source_length, result, error, consumed);
}

// 16-bit characters to single bytes below limit; others are unmappable.
template <uint16_t limit>
size_t ucs2_to_bytes(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                     ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured(limit == 256 ? (source_length + 1) / 2 : source_length / 2, error, consumed);
    size_t used = 0, written = 0;
    ConvertResult result = ConvertResult::ok;
    while (used + 2 <= source_length && written < destination_length) {
        const uint16_t character = load_wide(source + used);
        if (character >= limit) {
            result = ConvertResult::unmappable;
            break;
        }
        destination[written++] = static_cast<uint8_t>(character);
        used += 2;
    }
    if (result == ConvertResult::ok && used + 1 == source_length)
        result = ConvertResult::malformed;  // half a character at the end
    return finish(written, used, source_length, result, error, consumed);
}

ConvertResult any_byte(uint8_t) { return ConvertResult::ok; }
ConvertResult none_byte(uint8_t byte) { return byte >= 0x80 ? ConvertResult::unmappable : ConvertResult::ok; }
ConvertResult ascii_byte(uint8_t byte) { return byte >= 0x80 ? ConvertResult::malformed : ConvertResult::ok; }

// Exchanges the bytes of each pair; an odd last byte is copied.
size_t swap_pairs(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                  ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured(source_length, error, consumed);
    size_t used = 0;
    while (used + 2 <= source_length && used + 2 <= destination_length) {
        const uint8_t first = source[used];
        destination[used] = source[used + 1];
        destination[used + 1] = first;
        used += 2;
    }
    if (used + 1 == source_length && used < destination_length) {
        destination[used] = source[used];
        ++used;
    }
    return finish(used, used, source_length, ConvertResult::ok, error, consumed);
}

size_t ucs2_to_fss(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured((source_length + 1) / 2 * kFssMaxBytes, error, consumed);
    size_t used = 0, written = 0;
    ConvertResult result = ConvertResult::ok;
    while (used + 2 <= source_length) {
        const uint16_t character = load_wide(source + used);
        if (written + FSS_encoded_length(character) > destination_length)
            break;
        written += FSS_encode_char(character, destination + written);
        used += 2;
    }
    if (used + 1 == source_length)
        result = ConvertResult::malformed;
    return finish(written, used, source_length, result, error, consumed);
}

// Bytes below 0x80 copied; others unmappable.
size_t seven_bit_copy(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                      ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured(source_length, error, consumed);
    size_t used = 0;
    ConvertResult result = ConvertResult::ok;
    while (used < source_length && used < destination_length) {
        if (source[used] >= 0x80) {
            result = ConvertResult::unmappable;
            break;
        }
        destination[used] = source[used];
        ++used;
    }
    return finish(used, used, source_length, result, error, consumed);
}

struct BuiltinCharset {
    uint16_t id;
    const char* name;
    uint8_t min_bytes;
    uint8_t max_bytes;
    uint8_t space_length;
    const uint8_t* space;
    ConvertRoutine to_ucs2;
    ConvertRoutine from_ucs2;
};

const BuiltinCharset kCharsets[] = {
    {CS_NONE, "NONE", 1, 1, 1, kBlank, bytes_to_ucs2<none_byte>, ucs2_to_bytes<256>},
    {CS_BINARY, "BINARY", 1, 1, 1, kZeroByte, swap_pairs, swap_pairs},
    {CS_ASCII, "ASCII", 1, 1, 1, kBlank, bytes_to_ucs2<ascii_byte>, ucs2_to_bytes<128>},
    {CS_UNICODE_FSS, "UNICODE_FSS", 1, kFssMaxBytes, 1, kBlank, INTL_fss_to_ucs2, ucs2_to_fss},
    {CS_UNICODE_UCS2, "UNICODE_UCS2", 2, 2, 2, reinterpret_cast<const uint8_t*>(&kWideBlank), nullptr, nullptr},
};

template <size_t index>
CharsetObject* make_charset(BlockPool* pool, uint16_t) {
    const BuiltinCharset& row = kCharsets[index];
    auto* charset = new (pool)
        CharsetObject(row.id, row.name, row.min_bytes, row.max_bytes, row.space_length, row.space);
    // A converter that cannot be made takes the character set with it.
    auto undo = make_scope_guard([charset] { delete charset; });
    if (row.to_ucs2)
        charset->to_ucs2 = new (pool) RoutineConverter(row.id, CS_UNICODE_UCS2, row.to_ucs2);
    if (row.from_ucs2)
        charset->from_ucs2 = new (pool) RoutineConverter(CS_UNICODE_UCS2, row.id, row.from_ucs2);
    undo.dismiss();
    return charset;
}

template <uint16_t from, uint16_t to>
ConverterObject* make_direct(BlockPool* pool, uint16_t, uint16_t) {
    return new (pool) RoutineConverter(from, to, seven_bit_copy);
}

}  // namespace

size_t INTL_widen_bytes(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                        ConvertResult* error, size_t* consumed) {
    return bytes_to_ucs2<any_byte>(destination, destination_length, source, source_length, error, consumed);
}

size_t INTL_fss_to_ucs2(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                        ConvertResult* error, size_t* consumed) {
    if (!destination)
        return measured(source_length * 2, error, consumed);
    size_t used = 0, written = 0;
    ConvertResult result = ConvertResult::ok;
    while (used < source_length && written + 2 <= destination_length) {
        uint16_t character = 0;
        const size_t bytes = FSS_decode_char(source + used, source_length - used, &character, &result);
        if (!bytes)
            break;
        store_wide(destination + written, character);
        used += bytes;
        written += 2;
    }
    return finish(written, used, source_length, result, error, consumed);
}

CharsetMaker INTL_builtin_charset_maker(uint16_t charset_id) {
    switch (charset_id) {
    case CS_NONE:
        return make_charset<0>;
    case CS_BINARY:
        return make_charset<1>;
    case CS_ASCII:
        return make_charset<2>;
    case CS_UNICODE_FSS:
        return make_charset<3>;
    case CS_UNICODE_UCS2:
        return make_charset<4>;
    default:
        return nullptr;
    }
}

ConverterMaker INTL_builtin_converter_maker(uint16_t from, uint16_t to) {
    if (from == CS_ASCII && to == CS_UNICODE_FSS)
        return make_direct<CS_ASCII, CS_UNICODE_FSS>;
    if (from == CS_UNICODE_FSS && to == CS_ASCII)
        return make_direct<CS_UNICODE_FSS, CS_ASCII>;
    if (from == CS_UNICODE_FSS && to == CS_NONE)
        return make_direct<CS_UNICODE_FSS, CS_NONE>;
    return nullptr;
}

}  // namespace Kolvane
