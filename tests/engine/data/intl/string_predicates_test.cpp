// string_predicates_test.cpp: CONTAINING, LIKE and MATCHES: the Part's
// cases under each built-in text type, the escape errors, agreement with a
// plain reference matcher on random patterns (fixed seed), the narrow, wide
// and multibyte forms agreeing, and patterns that would take exponential
// time to a backtracking matcher.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/errors/exceptions.h"
#include "engine/data/intl/string_predicates.h"
#include "engine/data/values/data_types.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/data/intl/intl_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

bool like(const CollationObject& type, const std::string& text, const std::string& pattern, uint16_t escape = 0) {
    return type.like(bytes_of(text), text.size(), bytes_of(pattern), pattern.size(), escape);
}
bool matches(const CollationObject& type, const std::string& text, const std::string& pattern) {
    return type.matches(bytes_of(text), text.size(), bytes_of(pattern), pattern.size());
}
bool contains(const CollationObject& type, const std::string& text, const std::string& pattern) {
    return type.contains(bytes_of(text), text.size(), bytes_of(pattern), pattern.size());
}

// Whole-text wildcard matching by a table over (text position, pattern
// position): the meaning, written the plain way.  Patterns here use no
// escape.
bool reference_match(const std::string& text, const std::string& pattern, char any_run, char any_one) {
    const size_t n = text.size(), m = pattern.size();
    std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
    ok[n][m] = 1;
    for (size_t p = m; p-- > 0;)
        ok[n][p] = pattern[p] == any_run && ok[n][p + 1];
    for (size_t t = n; t-- > 0;) {
        for (size_t p = m; p-- > 0;) {
            if (pattern[p] == any_run)
                ok[t][p] = ok[t][p + 1] || ok[t + 1][p];
            else
                ok[t][p] = (pattern[p] == any_one || pattern[p] == text[t]) && ok[t + 1][p + 1];
        }
    }
    return ok[0][0];
}

}  // namespace

TEST(StringPredicates, ContainingFoldsCaseUnlessOctets) {
    IntlPool pool;
    struct Case {
        uint16_t type;
        std::string text, pattern;
        bool expected;
    };
    const Case cases[] = {
        {CS_ASCII, "xxABCxx", "abc", true},
        {CS_NONE, "xxABCxx", "abc", true},
        {CS_OCTETS, "xxABCxx", "abc", false},
        {CS_OCTETS, "xxabcxx", "abc", true},
        {CS_UNICODE_FSS, "\xC3\xA9tABC", "abc", true},
        {CS_UNICODE_FSS, "\xC3\xA9t", "\xC3\x89", false},  // only ASCII letters fold
        {CS_ASCII, "abc", "", true},
        {CS_ASCII, "", "", true},
        {CS_ASCII, "", "a", false},
        {CS_ASCII, "ab", "abc", false},
        {CS_ASCII, "aab", "ab", true},
        {CS_ASCII, "abab", "bab", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contains(*pool.text_type(c.type), c.text, c.pattern), c.expected)
            << c.type << ": " << c.pattern << " in " << c.text;
}

TEST(StringPredicates, LikeCases) {
    IntlPool pool;
    struct Case {
        std::string text, pattern;
        uint16_t escape;
        bool expected;
    };
    const Case cases[] = {
        {"abc", "a%", 0, true},       {"abc", "a_", 0, false},
        {"abc", "a__", 0, true},      {"ab", "A%", 0, false},  // no folding
        {"", "%", 0, true},           {"", "", 0, true},
        {"", "_", 0, false},          {"a", "", 0, false},
        {"abc", "%c", 0, true},       {"abc", "%b", 0, false},
        {"abcbc", "a%bc", 0, true},   {"a%", "a\\%", '\\', true},  // the escaped wildcard is itself
        {"ab", "a\\%", '\\', false},  {"a_", "a\\_", '\\', true},
        {"ab", "a\\_", '\\', false},  {"a\\", "a\\\\", '\\', true},
        {"a%b", "%\\%%", '\\', true}, {"ab", "%\\%%", '\\', false},
        {"a%", "a%%", '%', true},  // the escape may be a wildcard itself
        {"ab", "a%%", '%', false},    {"a_", "a%_", '%', true},
    };
    for (uint16_t id : {CS_NONE, CS_ASCII, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        for (const Case& c : cases)
            EXPECT_EQ(like(type, c.text, c.pattern, c.escape), c.expected)
                << type.name << ": '" << c.text << "' LIKE '" << c.pattern << "'";
    }
    // Multibyte: "_" is one character however many bytes it takes.
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    EXPECT_TRUE(like(fss, "\xE2\x82\xAC", "_"));
    EXPECT_FALSE(like(*pool.text_type(CS_ASCII), "\xE2\x82\xAC", "_"));
    EXPECT_TRUE(like(fss, "a\xC3\xA9", "a\xC3\xA9"));
}

TEST(StringPredicates, EachEscapeErrorIsReportedWhateverTheText) {
    IntlPool pool;
    for (uint16_t id : {CS_NONE, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        for (const char* pattern : {"a\\", "\\", "a\\b", "\\x%", "%%\\a", "_\\\\\\"}) {
            // Also where the text fails before the bad escape is reached.
            for (const char* text : {"a", "zzz", ""})
                EXPECT_EQ(posted([&] { like(type, text, pattern, '\\'); }), qel_like_escape_invalid)
                    << type.name << ": " << pattern << " over '" << text << "'";
        }
        EXPECT_EQ(posted([&] { like(type, "a\\", "a\\", 0); }), 0);  // no escape: "\" is a character
    }
}

TEST(StringPredicates, MatchesCases) {
    IntlPool pool;
    struct Case {
        std::string text, pattern;
        bool expected;
    };
    const Case cases[] = {
        {"abc", "a*", true}, {"", "*", true},      {"abc", "?b?", true}, {"abc", "?b", false},
        {"ab", "A*", false}, {"a*", "a*", true},   {"abc", "***", true}, {"", "?", false},
        {"abc", "*c", true}, {"abc", "*b*", true}, {"a%c", "a%c", true}, {"abc", "a%c", false},
    };
    for (uint16_t id : {CS_OCTETS, CS_ASCII, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        for (const Case& c : cases)
            EXPECT_EQ(matches(type, c.text, c.pattern), c.expected)
                << type.name << ": '" << c.text << "' MATCHES '" << c.pattern << "'";
    }
}

TEST(StringPredicates, RandomPatternsAgreeWithTheReferenceInEveryForm) {
    IntlPool pool;
    const CollationObject& ascii = *pool.text_type(CS_ASCII);
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    std::mt19937 random(42);
    const char alphabet[] = "ab%_*?";
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 9, 'a'), pattern(random() % 7, 'a');
        for (char& c : text)
            c = "ab"[random() % 2];
        for (char& c : pattern)
            c = alphabet[random() % 6];
        const bool expected_like = reference_match(text, pattern, '%', '_');
        const bool expected_matches = reference_match(text, pattern, '*', '?');
        ASSERT_EQ(like(ascii, text, pattern), expected_like) << text << " LIKE " << pattern;
        ASSERT_EQ(matches(ascii, text, pattern), expected_matches) << text << " MATCHES " << pattern;
        ASSERT_EQ(like(fss, text, pattern), expected_like);
        ASSERT_EQ(matches(fss, text, pattern), expected_matches);
        const std::string wide_text = wide(text), wide_pattern = wide(pattern);
        ASSERT_EQ(INTL_wide_like(ascii, bytes_of(wide_text), wide_text.size(), bytes_of(wide_pattern),
                                 wide_pattern.size(), 0),
                  expected_like);
        ASSERT_EQ(INTL_wide_matches(ascii, bytes_of(wide_text), wide_text.size(), bytes_of(wide_pattern),
                                    wide_pattern.size()),
                  expected_matches);
        const bool expected_contains = text.find(pattern) != std::string::npos;
        ASSERT_EQ(contains(ascii, text, pattern), expected_contains);
        ASSERT_EQ(INTL_wide_contains(ascii, bytes_of(wide_text), wide_text.size(), bytes_of(wide_pattern),
                                     wide_pattern.size()),
                  expected_contains);
    }
}

TEST(StringPredicates, LongOperandsWidenIntoAPoolBlock) {
    IntlPool pool;
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "\xC3\xA9";  // 300 characters, 600 wide bytes
    text += "end";
    EXPECT_TRUE(like(fss, text, "%end"));
    EXPECT_TRUE(like(fss, text, std::string(303, '_')));
    EXPECT_FALSE(like(fss, text, std::string(302, '_')));
    EXPECT_TRUE(contains(fss, text,
                         "\xC3\xA9"
                         "END"));
    EXPECT_TRUE(matches(fss, text, "*\xC3\xA9?nd"));
}

// Patterns a backtracking matcher takes exponential time over: each
// finishes here in one pass per run wildcard (the timeout of the test is the
// bound; the time itself is measured by string_predicates_bench).
TEST(StringPredicates, PathologicalPatternsFinish) {
    IntlPool pool;
    std::string like_pattern, matches_pattern;
    for (int i = 0; i < 40; ++i) {
        like_pattern += "%a";
        matches_pattern += "*a";
    }
    like_pattern += "b";
    matches_pattern += "b";
    const std::string text(20000, 'a');
    for (uint16_t id : {CS_ASCII, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        EXPECT_FALSE(like(type, text, like_pattern));
        EXPECT_TRUE(like(type, text + "b", like_pattern));
        EXPECT_FALSE(matches(type, text, matches_pattern));
        EXPECT_FALSE(contains(type, text, std::string(5000, 'a') + "b"));
    }
}
