// builtin_collations.cpp: the built-in text types.
#include "engine/data/intl/builtin_collations.h"

#include <algorithm>
#include <cstring>

#include "engine/data/intl/builtin_charsets.h"
#include "engine/data/intl/fss_utf.h"
#include "engine/data/intl/sleuth_patterns.h"
#include "engine/data/intl/string_predicates.h"
#include "engine/data/values/data_types.h"

namespace Kolvane {

namespace {

// Provides the built-in text types through one collation class driven by a constant table: each
// row gives the pad byte, the case rule and the width of a text type. The lookup at the end turns
// a text type number into a maker, which builds a collation in the caller's pool, bound to its
// row. Keys, comparison and upper-casing of strings work on single bytes whatever the width.
// Widening to 16 bits and the predicates branch on the width instead. A collation keeps no state
// of its own beyond the reference to its row.
enum class CaseRule : uint8_t { ascii_letters, unchanged };
// Selects the decoding to 16-bit characters and the family of predicate routines; keys and
// comparison do not look at it.
enum class Width : uint8_t { single_byte, fss };

struct TextTypeRow {
    uint16_t id;
    const char* name;
    // Stripped from the end of keys, and assumed by compare after the end of the shorter text.
    uint8_t pad;
    CaseRule case_rule;
    Width width;
};

// The position of a row matters: make_text_type takes it as its index, and the switch in
// INTL_builtin_texttype_maker pairs each id with that position. A row inserted in the middle
// shifts the ones behind it.
const TextTypeRow kTextTypes[] = {
    {CS_NONE, "C", ' ', CaseRule::ascii_letters, Width::single_byte},
    {CS_BINARY, "C.OCTETS", 0, CaseRule::unchanged, Width::single_byte},
    {CS_ASCII, "C.ASCII", ' ', CaseRule::ascii_letters, Width::single_byte},
    {CS_UNICODE_FSS, "C.UNICODE_FSS", ' ', CaseRule::ascii_letters, Width::fss},
};

class BuiltinCollation final : public CollationObject {
public:
    // The id is passed twice because a built-in text type has the same number as its character
    // set.
    explicit BuiltinCollation(const TextTypeRow& row)
        : CollationObject(row.id, row.name, row.id, row.width == Width::fss ? kFssMaxBytes : 1), row_(row) {}

    // The text length is enough, since string_to_key only copies and shortens.
    size_t key_length(size_t length) const override { return length; }

    size_t string_to_key(size_t source_length, const uint8_t* source, size_t key_capacity, uint8_t* key,
                         uint16_t) const override {
        size_t length = std::min(source_length, key_capacity);
        // Stripping follows the cut to the capacity, so pads that the cut brings to the end go
        // too: "ab cd" with capacity 3 becomes "ab ", then "ab", and 2 is returned. A text of pads
        // alone gives an empty key.
        while (length && source[length - 1] == row_.pad)
            --length;
        if (length)
            std::memmove(key, source, length);
        return length;
    }

    // Returns -1, 0 or 1. With a blank as pad, "ab" against "ab" plus a tab (9) has two equal
    // bytes in common; the tab is below 32 and belongs to the second text, so -sign gives 1 and
    // the longer text sorts first.
    int compare(size_t length1, const uint8_t* text1, size_t length2, const uint8_t* text2) const override {
        const size_t common = std::min(length1, length2);
        if (common) {
            const int order = std::memcmp(text1, text2, common);
            if (order)
                return order < 0 ? -1 : 1;
        }
        // With equal lengths the choice of text does not matter, because the loop below does not
        // run.
        const uint8_t* rest = length1 > length2 ? text1 : text2;
        const size_t longer = std::max(length1, length2);
        const int sign = length1 > length2 ? 1 : -1;
        for (size_t i = common; i < longer; ++i)
            if (rest[i] != row_.pad)
                return rest[i] > row_.pad ? sign : -sign;
        return 0;
    }

    // Only the 26 ASCII letters change ('a', 97, becomes 65); any other 16-bit character comes
    // back as it is.
    uint16_t upper_char(uint16_t c) const override {
        return row_.case_rule == CaseRule::ascii_letters && c >= 'a' && c <= 'z' ? static_cast<uint16_t>(c - 32) : c;
    }
    uint16_t lower_char(uint16_t c) const override {
        return row_.case_rule == CaseRule::ascii_letters && c >= 'A' && c <= 'Z' ? static_cast<uint16_t>(c + 32) : c;
    }

    // Going byte by byte also suits FSS-UTF, where the bytes of longer characters are 0x80 or
    // above and so are not letters. Source and destination may be the same buffer, as each byte is
    // read before it is written. A short destination cuts the result without an error.
    size_t upper_string(size_t source_length, const uint8_t* source, size_t destination_length,
                        uint8_t* destination) const override {
        const size_t length = std::min(source_length, destination_length);
        for (size_t i = 0; i < length; ++i)
            destination[i] = static_cast<uint8_t>(upper_char(source[i]));
        return length;
    }

    size_t to_wide(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) const override {
        if (row_.width == Width::fss)
            return INTL_fss_to_ucs2(destination, destination_length, source, source_length, error, consumed);
        return INTL_widen_bytes(destination, destination_length, source, source_length, error, consumed);
    }

    bool contains(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                  size_t pattern_length) const override {
        return multibyte() ? INTL_mb_contains(*this, value, value_length, pattern, pattern_length)
                           : INTL_text_contains(*this, value, value_length, pattern, pattern_length);
    }
    bool like(const uint8_t* value, size_t value_length, const uint8_t* pattern, size_t pattern_length,
              uint16_t escape) const override {
        return multibyte() ? INTL_mb_like(*this, value, value_length, pattern, pattern_length, escape)
                           : INTL_text_like(*this, value, value_length, pattern, pattern_length, escape);
    }
    bool matches(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                 size_t pattern_length) const override {
        return multibyte() ? INTL_mb_matches(*this, value, value_length, pattern, pattern_length)
                           : INTL_text_matches(*this, value, value_length, pattern, pattern_length);
    }
    bool matching2_check(uint16_t flags, const uint8_t* value, size_t value_length, const uint8_t* merged,
                         size_t merged_length) const override {
        return multibyte() ? INTL_mb_sleuth_check(*this, flags, value, value_length, merged, merged_length)
                           : INTL_sleuth_check(*this, flags, value, value_length, merged, merged_length);
    }
    size_t matching2_merge(const uint8_t* pattern, size_t pattern_length, const uint8_t* control, size_t control_length,
                           uint8_t* output, size_t output_length) const override {
        return multibyte()
                   ? INTL_mb_sleuth_merge(*this, pattern, pattern_length, control, control_length, output,
                                          output_length)
                   : INTL_sleuth_merge(*this, pattern, pattern_length, control, control_length, output, output_length);
    }

    // Returns the number of bytes used, or -1 when no character can be read; *code is then left
    // unchanged.
    int char_to_wide(uint16_t* code, const uint8_t* text, size_t remaining) const override {
        if (row_.width == Width::single_byte) {
            if (!remaining)
                return -1;
            *code = text[0];
            return 1;
        }
        ConvertResult error;
        uint16_t decoded = 0;
        const size_t bytes = FSS_decode_char(text, remaining, &decoded, &error);
        if (!bytes)
            return -1;
        *code = decoded;
        return static_cast<int>(bytes);
    }

private:
    bool multibyte() const { return row_.width == Width::fss; }

    // Refers to kTextTypes, which has static storage, so the row outlives the collation.
    const TextTypeRow& row_;
};

// One function per row, so that the row is fixed by the function itself; the text type argument is
// therefore ignored.
template <size_t index>
CollationObject* make_text_type(BlockPool* pool, uint16_t) {
    return new (pool) BuiltinCollation(kTextTypes[index]);
}

}  // namespace

// Compares all 16 bits, so a type with a collation number in its high byte, such as 258 (set 2,
// collation 1), gets null here.
CollationMaker INTL_builtin_texttype_maker(uint16_t text_type) {
    switch (text_type) {
    case CS_NONE:
        return make_text_type<0>;
    case CS_BINARY:
        return make_text_type<1>;
    case CS_ASCII:
        return make_text_type<2>;
    case CS_UNICODE_FSS:
        return make_text_type<3>;
    default:
        return nullptr;
    }
}

}  // namespace Kolvane
