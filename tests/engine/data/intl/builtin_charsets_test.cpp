// builtin_charsets_test.cpp: the built-in character sets and converters:
// their descriptions, the error table of every converter, the space a
// conversion asks for, FSS-UTF over every 16-bit character, and random
// round trips between ASCII, UNICODE_FSS and UNICODE_UCS2.
#include <gtest/gtest.h>

#include <random>

#include "engine/data/intl/fss_utf.h"
#include "engine/data/values/data_types.h"
#include "tests/engine/data/intl/intl_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The converter for a pair of built-in sets, as the cache would pick it.
const ConverterObject* pick(const IntlPool& pool, uint16_t from, uint16_t to) {
    if (to == CS_UNICODE_UCS2)
        return pool.charset(from)->to_ucs2;
    if (from == CS_UNICODE_UCS2)
        return pool.charset(to)->from_ucs2;
    return pool.direct(from, to);
}

}  // namespace

TEST(BuiltinCharsets, DescriptionsOfTheFiveSets) {
    IntlPool pool;
    struct Row {
        uint16_t id;
        const char* name;
        uint8_t min, max, space_length;
        std::string space;
        bool converters;
    };
    const Row rows[] = {
        {CS_NONE, "NONE", 1, 1, 1, " ", true},
        {CS_BINARY, "BINARY", 1, 1, 1, std::string(1, '\0'), true},
        {CS_ASCII, "ASCII", 1, 1, 1, " ", true},
        {CS_UNICODE_FSS, "UNICODE_FSS", 1, 3, 1, " ", true},  // 3, as its text type says
        {CS_UNICODE_UCS2, "UNICODE_UCS2", 2, 2, 2, wide({0x20}), false},
    };
    for (const Row& row : rows) {
        CharsetObject* charset = pool.charset(row.id);
        ASSERT_NE(charset, nullptr) << row.name;
        EXPECT_EQ(charset->id, row.id);
        EXPECT_STREQ(charset->name, row.name);
        EXPECT_EQ(charset->min_bytes_per_char, row.min);
        EXPECT_EQ(charset->max_bytes_per_char, row.max);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(charset->space), charset->space_length), row.space);
        EXPECT_EQ(charset->to_ucs2 != nullptr, row.converters);
        EXPECT_EQ(charset->from_ucs2 != nullptr, row.converters);
        if (row.converters) {
            EXPECT_EQ(charset->to_ucs2->from, row.id);
            EXPECT_EQ(charset->to_ucs2->to, CS_UNICODE_UCS2);
            EXPECT_EQ(charset->from_ucs2->from, CS_UNICODE_UCS2);
            EXPECT_EQ(charset->from_ucs2->to, row.id);
            EXPECT_STREQ(charset->to_ucs2->name, "DIRECT");
        }
        delete charset;  // and its converters, back to the pool
    }
    EXPECT_EQ(pool.text_type(CS_UNICODE_FSS)->bytes_per_char, kFssMaxBytes);
    for (uint16_t unknown : {4, 5, 7, 9, 127, 255, 256, 259})
        EXPECT_EQ(INTL_builtin_charset_maker(unknown), nullptr) << unknown;
}

TEST(BuiltinCharsets, DirectConvertersExistForThreePairsOnly) {
    IntlPool pool;
    for (uint16_t from : {0, 1, 2, 3, 8}) {
        for (uint16_t to : {0, 1, 2, 3, 8}) {
            const bool expected = (from == 2 && to == 3) || (from == 3 && to == 2) || (from == 3 && to == 0);
            ConverterObject* converter = pool.direct(from, to);
            EXPECT_EQ(converter != nullptr, expected) << from << " -> " << to;
            if (converter) {
                EXPECT_EQ(converter->from, from);
                EXPECT_EQ(converter->to, to);
                EXPECT_STREQ(converter->name, "DIRECT");
                EXPECT_EQ(converter->id, 0);
            }
        }
    }
}

TEST(BuiltinCharsets, ConverterErrorTable) {
    IntlPool pool;
    struct Case {
        uint16_t from, to;
        std::string source;
        size_t room;
        std::string written;
        const char* error;
        size_t consumed;
    };
    const Case cases[] = {
        // NONE takes bytes below 0x80 and characters below 256.
        {CS_NONE, CS_UNICODE_UCS2, "a\xE9", 8, wide("a"), "unmappable", 1},
        {CS_UNICODE_UCS2, CS_NONE, wide({0xE9}), 4, "\xE9", "ok", 2},
        {CS_UNICODE_UCS2, CS_NONE, wide({'a', 0x100}), 4, "a", "unmappable", 2},
        // ASCII: a high byte is malformed, a high character unmappable.
        {CS_ASCII, CS_UNICODE_UCS2, "\xE9", 4, "", "malformed", 0},
        {CS_UNICODE_UCS2, CS_ASCII, wide({0xE9}), 4, "", "unmappable", 0},
        {CS_UNICODE_UCS2, CS_ASCII, wide("a") + "b", 4, "a", "malformed", 2},  // half a character at the end
        // BINARY exchanges the bytes of each pair: 12 34 lies in memory as 34 12,
        // the bytes read as a big-endian character.
        {CS_BINARY, CS_UNICODE_UCS2, "\x12\x34", 4, "\x34\x12", "ok", 2},
        {CS_UNICODE_UCS2, CS_BINARY, "\x34\x12", 4, "\x12\x34", "ok", 2},
        {CS_BINARY, CS_UNICODE_UCS2, "\x12\x34\x56", 3, "\x34\x12\x56", "ok", 3},  // odd: last byte kept
        {CS_BINARY, CS_UNICODE_UCS2, "\x12\x34\x56\x78", 3, "\x34\x12", "short", 2},
        // FSS-UTF.
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xE2\x82\xAC", 4, wide({0x20AC}), "ok", 3},
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xC3\xA9z", 4, wide({0xE9, 'z'}), "ok", 3},
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xC0\x80", 4, "", "malformed", 0},          // overlong zero
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xE0\x80\xAF", 4, "", "malformed", 0},      // overlong slash
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "a\xE2\x82", 8, wide("a"), "malformed", 1},  // cut off
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\x80", 4, "", "malformed", 0},              // stray continuation
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xC3z", 4, "", "malformed", 0},             // missing continuation
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xFF", 4, "", "malformed", 0},
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xF0\x9F\x98\x80", 8, "", "unmappable", 0},  // U+1F600: refused
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, "\xFC\x84\x80\x80\x80\x80", 8, "", "unmappable", 0},
        {CS_UNICODE_UCS2, CS_UNICODE_FSS, wide({0x20AC}), 2, "", "short", 0},  // needs 3 bytes
        {CS_UNICODE_UCS2, CS_UNICODE_FSS, wide({'a', 0x20AC}), 3, "a", "short", 2},
        {CS_UNICODE_UCS2, CS_UNICODE_FSS, wide({0x7FF, 0xFFFF}), 5, "\xDF\xBF\xEF\xBF\xBF", "ok", 4},
        // Short destinations stop between characters.
        {CS_NONE, CS_UNICODE_UCS2, "abc", 5, wide("ab"), "short", 2},
        {CS_UNICODE_UCS2, CS_NONE, wide("abc"), 2, "ab", "short", 4},
        // Direct converters: 7-bit bytes only.
        {CS_ASCII, CS_UNICODE_FSS, "ab\x80", 8, "ab", "unmappable", 2},
        {CS_UNICODE_FSS, CS_ASCII, "abc", 2, "ab", "short", 2},
        {CS_UNICODE_FSS, CS_NONE, "\xC3\xA9", 4, "", "unmappable", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " of " << testing::PrintToString(c.source));
        const ConverterObject* converter = pick(pool, c.from, c.to);
        ASSERT_NE(converter, nullptr);
        const Converted got = run_converter(*converter, c.source, c.room);
        EXPECT_EQ(got.bytes, c.written);
        EXPECT_STREQ(got.error.c_str(), c.error);
        EXPECT_EQ(got.consumed, c.consumed);
    }
}

TEST(BuiltinCharsets, SpaceAskedForWithoutDestination) {
    IntlPool pool;
    struct Case {
        uint16_t from, to;
        size_t length, needed;
    };
    const Case cases[] = {
        {CS_NONE, CS_UNICODE_UCS2, 5, 10},        {CS_ASCII, CS_UNICODE_UCS2, 5, 10},
        {CS_UNICODE_FSS, CS_UNICODE_UCS2, 5, 10}, {CS_UNICODE_UCS2, CS_NONE, 5, 3},
        {CS_UNICODE_UCS2, CS_ASCII, 5, 2},        {CS_UNICODE_UCS2, CS_UNICODE_FSS, 5, 9},
        {CS_UNICODE_UCS2, CS_UNICODE_FSS, 4, 6},  {CS_BINARY, CS_UNICODE_UCS2, 5, 5},
        {CS_UNICODE_UCS2, CS_BINARY, 5, 5},       {CS_ASCII, CS_UNICODE_FSS, 7, 7},
    };
    for (const Case& c : cases) {
        ConvertResult error = ConvertResult::malformed;
        size_t consumed = 99;
        // The source is never read: a null one is fine.
        EXPECT_EQ(pick(pool, c.from, c.to)->convert(nullptr, 0, nullptr, c.length, &error, &consumed), c.needed)
            << c.from << " -> " << c.to;
        EXPECT_EQ(error, ConvertResult::ok);
        EXPECT_EQ(consumed, 0u);
    }
}

TEST(FssUtf, EveryCharacterEncodesAndDecodesBack) {
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        uint8_t bytes[3];
        const size_t length = FSS_encode_char(static_cast<uint16_t>(c), bytes);
        ASSERT_EQ(length, FSS_encoded_length(static_cast<uint16_t>(c)));
        ASSERT_EQ(length, c < 0x80 ? 1u : c < 0x800 ? 2u : 3u);
        uint16_t decoded = 0;
        ConvertResult error;
        ASSERT_EQ(FSS_decode_char(bytes, length, &decoded, &error), length) << c;
        ASSERT_EQ(decoded, c);
        ASSERT_EQ(FSS_decode_char(bytes, length - 1, &decoded, &error), 0u);  // cut off
        ASSERT_EQ(error, ConvertResult::malformed);
    }
}

TEST(BuiltinCharsets, RandomRoundTripsBetweenAsciiFssAndUcs2) {
    IntlPool pool;
    std::mt19937 random(20240611);
    const ConverterObject& ascii_to_wide = *pick(pool, CS_ASCII, CS_UNICODE_UCS2);
    const ConverterObject& wide_to_fss = *pick(pool, CS_UNICODE_UCS2, CS_UNICODE_FSS);
    const ConverterObject& fss_to_wide = *pick(pool, CS_UNICODE_FSS, CS_UNICODE_UCS2);
    const ConverterObject& wide_to_ascii = *pick(pool, CS_UNICODE_UCS2, CS_ASCII);
    const ConverterObject& fss_to_ascii = *pick(pool, CS_UNICODE_FSS, CS_ASCII);
    const ConverterObject& ascii_to_fss = *pick(pool, CS_ASCII, CS_UNICODE_FSS);

    // Each step into a destination of exactly the size it asked for.
    auto step = [](const ConverterObject& converter, const std::string& source) {
        ConvertResult error;
        size_t consumed;
        const size_t needed = converter.convert(nullptr, 0, nullptr, source.size(), &error, &consumed);
        const Converted got = run_converter(converter, source, needed);
        EXPECT_EQ(got.error, "ok");
        EXPECT_EQ(got.consumed, source.size());
        return got.bytes;
    };
    for (int round = 0; round < 300; ++round) {
        std::string ascii(random() % 60, '\0');
        for (char& c : ascii)
            c = static_cast<char>(random() % 128);
        const std::string wide_text = step(ascii_to_wide, ascii);
        const std::string fss = step(wide_to_fss, wide_text);
        EXPECT_EQ(fss, ascii);  // 7-bit text is spelt alike
        EXPECT_EQ(step(fss_to_wide, fss), wide_text);
        EXPECT_EQ(step(wide_to_ascii, wide_text), ascii);
        EXPECT_EQ(step(fss_to_ascii, fss), ascii);
        EXPECT_EQ(step(ascii_to_fss, ascii), fss);

        // Any 16-bit text survives UNICODE_FSS.
        std::vector<uint16_t> characters(random() % 40);
        std::string any;
        for (uint16_t& c : characters) {
            c = static_cast<uint16_t>(random());
            any += wide({c});
        }
        EXPECT_EQ(step(fss_to_wide, step(wide_to_fss, any)), any);
    }
}
