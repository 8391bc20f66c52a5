// builtin_collations_test.cpp: the built-in text types: descriptions, the
// pad-space comparison, case, widening, and the property that index keys
// sort as the collation compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/data/values/data_types.h"
#include "tests/engine/data/intl/intl_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

int compare(const CollationObject& type, const std::string& a, const std::string& b) {
    return type.compare(a.size(), bytes_of(a), b.size(), bytes_of(b));
}

std::string key_of(const CollationObject& type, const std::string& text, size_t capacity = 300) {
    std::vector<uint8_t> key(capacity + 8, 0xA5);
    const size_t length = type.string_to_key(text.size(), bytes_of(text), capacity, key.data(), 0);
    EXPECT_LE(length, capacity);
    EXPECT_EQ(key[capacity], 0xA5);
    return std::string(reinterpret_cast<const char*>(key.data()), length);
}

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

TEST(BuiltinCollations, DescriptionsOfTheFourTextTypes) {
    IntlPool pool;
    struct Row {
        uint16_t id;
        const char* name;
        uint8_t bytes;
    };
    for (const Row& row : {Row{0, "C", 1}, Row{1, "C.OCTETS", 1}, Row{2, "C.ASCII", 1}, Row{3, "C.UNICODE_FSS", 3}}) {
        CollationObject* type = pool.text_type(row.id);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->id, row.id);
        EXPECT_STREQ(type->name, row.name);
        EXPECT_EQ(type->charset_id, row.id);
        EXPECT_EQ(type->attribute, 0);
        EXPECT_EQ(type->bytes_per_char, row.bytes);
        EXPECT_EQ(type->key_length(17), 17u);
    }
    for (uint16_t unknown : {4, 8, 127, 256, 257, 0x0102})
        EXPECT_EQ(INTL_builtin_texttype_maker(unknown), nullptr) << unknown;
}

TEST(BuiltinCollations, PadSpaceComparison) {
    IntlPool pool;
    const CollationObject& ascii = *pool.text_type(CS_ASCII);
    const CollationObject& octets = *pool.text_type(CS_OCTETS);
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    struct Case {
        const CollationObject* type;
        std::string a, b;
        int expected;
    };
    const Case cases[] = {
        {&ascii, "ab", "ab  ", 0},
        {&ascii, "ab  ", "ab", 0},
        {&ascii, "", "   ", 0},
        {&ascii, "ab", "abc", -1},
        {&ascii, "abc", "ab ", 1},
        {&ascii, "ab", "ab\t", 1},  // a tab is below the pad
        {&ascii, "ab\t", "ab", -1},
        {&ascii, "a\xE9", "az", 1},  // bytes unsigned
        {&ascii, "Ab", "ab", -1},    // case counts
        {&octets, "ab", std::string("ab\0", 3), 0},
        {&octets, "ab", "ab ", -1},
        {&octets, "ab ", "ab", 1},
        {&fss, "\xC3\xA9", "\xC3\xA9  ", 0},
        {&fss, "z", "\xC3\xA9", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compare(*c.type, c.a, c.b), c.expected)
            << c.type->name << ": " << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
}

TEST(BuiltinCollations, CaseAndWidening) {
    IntlPool pool;
    const CollationObject& none = *pool.text_type(CS_NONE);
    const CollationObject& octets = *pool.text_type(CS_OCTETS);
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    EXPECT_EQ(none.lower_char('Z'), 'z');
    EXPECT_EQ(none.upper_char('z'), 'Z');
    EXPECT_EQ(none.upper_char(0xE9), 0xE9);  // only ASCII letters
    EXPECT_EQ(none.upper_char('@'), '@');
    EXPECT_EQ(none.lower_char('['), '[');
    EXPECT_EQ(octets.upper_char('a'), 'a');
    EXPECT_EQ(octets.lower_char('A'), 'A');
    EXPECT_EQ(fss.upper_char(0x00E9), 0x00E9);
    EXPECT_EQ(fss.upper_char('q'), 'Q');

    uint8_t text[] = {'m', 'i', 'x', 'E', 'd', '1', 0xE9};
    EXPECT_EQ(none.upper_string(sizeof text, text, 4, text), 4u);  // in place, at most the destination
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), sizeof text), "MIXEd1\xE9");
    uint8_t copy[3];
    EXPECT_EQ(octets.upper_string(3, bytes_of("abc"), 3, copy), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy), 3), "abc");

    // Byte widening never fails but for room; FSS decodes.
    EXPECT_EQ(run_conversion([&](uint8_t* d, size_t dl, const uint8_t* s, size_t sl, ConvertResult* e,
                                 size_t* c) { return none.to_wide(d, dl, s, sl, e, c); },
                             "a\xE9", 4)
                  .bytes,
              wide({'a', 0xE9}));
    const Converted fss_wide = run_conversion([&](uint8_t* d, size_t dl, const uint8_t* s, size_t sl, ConvertResult* e,
                                                  size_t* c) { return fss.to_wide(d, dl, s, sl, e, c); },
                                              "a\xE2\x82\xAC\xC0\x80", 8);
    EXPECT_EQ(fss_wide.bytes, wide({'a', 0x20AC}));
    EXPECT_EQ(fss_wide.error, "malformed");

    uint16_t code = 0;
    EXPECT_EQ(none.char_to_wide(&code, bytes_of("\xE9z"), 2), 1);
    EXPECT_EQ(code, 0xE9);
    EXPECT_EQ(none.char_to_wide(&code, nullptr, 0), -1);
    EXPECT_EQ(fss.char_to_wide(&code, bytes_of("\xE2\x82\xAC!"), 4), 3);
    EXPECT_EQ(code, 0x20AC);
    code = 7;
    EXPECT_EQ(fss.char_to_wide(&code, bytes_of("\xE2\x82"), 2), -1);
    EXPECT_EQ(fss.char_to_wide(&code, bytes_of("\xF0\x9F\x98\x80"), 4), -1);
    EXPECT_EQ(code, 7);
}

TEST(BuiltinCollations, KeysDropTrailingPadsAndKeepCase) {
    IntlPool pool;
    const CollationObject& ascii = *pool.text_type(CS_ASCII);
    const CollationObject& octets = *pool.text_type(CS_OCTETS);
    EXPECT_EQ(key_of(ascii, "Ab c  "), "Ab c");
    EXPECT_EQ(key_of(ascii, "    "), "");
    EXPECT_EQ(key_of(ascii, "abcdef", 4), "abcd");
    EXPECT_EQ(key_of(ascii, "abc   x", 5), "abc");  // cut first, then the pads go
    EXPECT_EQ(key_of(octets, std::string("ab \0\0", 5)), "ab ");
}

// Keys compare as bytes, a key that is a prefix of another first: that
// order must be the collation's.  The texts are drawn from the pad, the
// bytes above it and a few letters, so that runs of pads inside and at the
// end are common; bytes below the pad of a blank-padded type are the one
// place where the two orders part (builtin_collations.h says how).
TEST(BuiltinCollations, IndexKeysSortAsTheCollationCompares) {
    IntlPool pool;
    std::mt19937 random(7);
    for (uint16_t id : {CS_NONE, CS_OCTETS, CS_ASCII, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        const uint8_t pad = id == CS_OCTETS ? 0 : ' ';
        auto draw = [&] {
            std::string text(random() % 8, '\0');
            for (char& c : text) {
                const unsigned pick = random() % 6;
                c = static_cast<char>(pick < 2 ? pad : pick < 4 ? 'a' + pick : pad + 1 + random() % (255 - pad));
            }
            return text;
        };
        for (int round = 0; round < 4000; ++round) {
            const std::string a = draw(), b = draw();
            const std::string key_a = key_of(type, a), key_b = key_of(type, b);
            EXPECT_EQ(sign(key_a.compare(key_b)), compare(type, a, b))
                << type.name << ": " << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
        }
    }
}
