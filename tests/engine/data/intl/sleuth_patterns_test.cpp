// sleuth_patterns_test.cpp: the SLEUTH check and merge: the Part's cases,
// classes, repetition and case switches, agreement with a literal
// backtracking reading of the language on random small patterns (fixed
// seed), the wide and multibyte forms, a merge that never writes past its
// buffer, and repetition that would be exponential to a backtracking check.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/errors/exceptions.h"
#include "engine/data/intl/sleuth_patterns.h"
#include "engine/data/intl/string_predicates.h"
#include "engine/data/values/data_types.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/data/intl/intl_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The pattern in merged must already be in the form the type compares. That is single bytes for
// CS_NONE, while the CS_UNICODE_FSS cases widen the pattern and call matching2_check directly.
bool check(const CollationObject& type, const std::string& text, const std::string& merged, uint16_t flags = 0) {
    return type.matching2_check(flags, bytes_of(text), text.size(), bytes_of(merged), merged.size());
}

// Merges into a buffer of exactly room bytes backed by eight guard bytes. Both room and the
// returned length count bytes, not characters, so for a type with wide output two characters come
// back as a four-byte string.
std::string merge(const CollationObject& type, const std::string& pattern, const std::string& control,
                  size_t room = 256) {
    std::vector<uint8_t> out(room + 8, 0xA5);
    const size_t length =
        type.matching2_merge(bytes_of(pattern), pattern.size(), bytes_of(control), control.size(), out.data(), room);
    for (size_t i = room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "merged past the buffer";
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// "]" is not in this list, so outside a class it is an ordinary literal: "[x]]" is the class "x"
// followed by "]", and matches "x]".
bool special(char c) { return std::string("$%*+-?@[~").find(c) != std::string::npos; }

// The language read literally, with backtracking (fine for small inputs).
class Reference {
public:
    Reference(const CollationObject& type, const std::string& text, const std::string& pattern)
        : type_(type), text_(text), pattern_(pattern) {}
    // A match must cover the text from its first character to its last. The flag only sets the
    // starting case mode, which "+s" and "-s" in the pattern can still change.
    bool run(bool fold) const { return match(0, 0, fold); }

private:
    bool equal(char a, char b, bool fold) const {
        return fold ? type_.upper_char(uint8_t(a)) == type_.upper_char(uint8_t(b)) : a == b;
    }
    // Decides whether one text character belongs to the members in [begin, end), the part between
    // the brackets. Only the text character is folded: with folding, "b" becomes "B" and falls in
    // "A-C" but not in "a-c". The first member that fits settles the answer, and a range whose low
    // end is above its high end fits nothing. With no members left the answer is negated itself,
    // so "[]" accepts nothing and "[~]" accepts any character.
    bool in_class(size_t begin, size_t end, char raw, bool fold) const {
        const uint16_t c = fold ? type_.upper_char(uint8_t(raw)) : uint8_t(raw);
        bool negated = begin < end && pattern_[begin] == '~';
        size_t q = begin + (negated ? 1 : 0);
        while (q < end) {
            // Held as unsigned bytes so that characters above 0x7F compare as 128 to 255, even
            // where plain char is signed.
            uint8_t low = pattern_[q], high = low;
            // A quoted member stands alone and cannot start a range. An "@" that is the last
            // character before the bracket fails this test and counts as the member "@".
            if (pattern_[q] == '@' && q + 1 < end) {
                low = high = pattern_[q + 1];
                q += 2;
            } else if (q + 2 < end && pattern_[q + 1] == '-') {
                high = pattern_[q + 2];
                q += 3;
            } else {
                ++q;
            }
            if (c >= low && c <= high)
                return !negated;
        }
        return negated;
    }
    // One element (literal, ?, class) at text position t, repeated when
    // followed by "*", then the rest of the pattern from p.
    template <class One>
    bool element(size_t t, size_t p, bool fold, One one) const {
        if (p < pattern_.size() && pattern_[p] == '*') {
            // Tries the rest of the pattern first with no repetition, then after each further
            // character taken. For "aaab" against "a*ab" the rest "ab" fails at positions 0 and 1
            // and fits at 2. The loop ends at the latest when t reaches the end of the text.
            for (++p;; ++t) {
                if (match(t, p, fold))
                    return true;
                if (t == text_.size() || !one(text_[t]))
                    return false;
            }
        }
        return t < text_.size() && one(text_[t]) && match(t + 1, p, fold);
    }
    // Matches the text from t against the pattern from p. Skipped characters and case switches
    // stay in this loop, while the first real element hands over to element, which calls back here
    // for what follows it. Because fold is passed by value, a switch met on a failed attempt does
    // not leak into the next one.
    bool match(size_t t, size_t p, bool fold) const {
        while (p < pattern_.size()) {
            char c = pattern_[p++];
            // A quoted character leaves the chain here and goes straight to the literal comparison
            // below, so special is not asked about it. An "@" at the end of the pattern has
            // nothing to quote and is skipped as a special.
            if (c == '@' && p < pattern_.size() && pattern_[p] != 0) {
                c = pattern_[p++];
            } else if (c == '?') {
                return element(t, p, fold, [](char) { return true; });
            } else if (c == '[') {
                // The search ignores quoting, so "[@]]" is a class holding "@" followed by a
                // literal "]".
                const size_t close = pattern_.find(']', p);
                if (close == std::string::npos)
                    return false;
                const size_t begin = p;
                return element(t, close + 1, fold, [&](char x) { return in_class(begin, close, x, fold); });
            } else if (c == '+' || c == '-') {
                // The character after the sign is consumed whatever it is, so "a+xb" reads as
                // "ab". A sign at the very end has no effect.
                if (p < pattern_.size()) {
                    if (pattern_[p] == 's' || pattern_[p] == 'S')
                        fold = c == '-';
                    ++p;
                }
                continue;
            } else if (special(c)) {
                // This also drops a "*" that follows no element, including the second one in
                // "a**", since element consumes just one.
                continue;
            }
            return element(t, p, fold, [&](char x) { return equal(c, x, fold); });
        }
        return t == text_.size();
    }

    // The strings are held by reference, so the caller's text and pattern must outlive this
    // object.
    const CollationObject& type_;
    const std::string& text_;
    const std::string& pattern_;
};

}  // namespace

TEST(SleuthPatterns, CheckCases) {
    IntlPool pool;
    struct Case {
        std::string text, merged;
        uint16_t flags;
        bool expected;
    };
    const Case cases[] = {
        {"abcd", "[a-c]*d", 0, true},
        {"b", "[~a-c]", 0, false},
        {"x", "[~a-c]", 0, true},
        {"a", "-sA", 0, true},  // case-insensitive from here
        {"a", "A", 0, false},
        {"a", "A", kSleuthCaseInsensitive, true},
        {"a", "+sA", kSleuthCaseInsensitive, false},
        {"*", "@*", 0, true},
        {"a", "@*", 0, false},
        {"", "?*", 0, true},
        {"abc", "?*", 0, true},
        {"abc", "a?*c", 0, true},
        {"ab", "?", 0, false},
        {"", "a*", 0, true},
        {"aaab", "a*b", 0, true},
        {"aaab", "a*ab", 0, true},  // repetition gives back what the rest needs
        {"x", "[]x", 0, false},     // an empty class matches nothing
        {"a", "[abc", 0, false},    // an unclosed class never matches
        {"-", "[@-]", 0, true},
        {"]", "[x]]", 0, false},  // the class ends at the first "]"
        {"x]", "[x]]", 0, true},
        {"b", "[A-C]", kSleuthCaseInsensitive, true},   // the text character folds
        {"B", "[a-c]", kSleuthCaseInsensitive, false},  // the members do not
        {"ab", "a$%~b", 0, true},                       // other specials are skipped
        {"ab", "a+xb", 0, true},                        // "+" and any other character: nothing
        {"a", "a-", 0, true},
    };
    // The text stays the same bytes for both types, while CS_UNICODE_FSS takes its pattern as
    // 16-bit characters.
    for (uint16_t id : {CS_NONE, CS_UNICODE_FSS}) {
        const CollationObject& type = *pool.text_type(id);
        for (const Case& c : cases) {
            if (id == CS_UNICODE_FSS) {
                const std::string wide_merged = wide(c.merged);
                EXPECT_EQ(type.matching2_check(c.flags, bytes_of(c.text), c.text.size(), bytes_of(wide_merged),
                                               wide_merged.size()),
                          c.expected)
                    << type.name << ": " << c.text << " vs " << c.merged;
            } else {
                EXPECT_EQ(check(type, c.text, c.merged, c.flags), c.expected)
                    << type.name << ": " << c.text << " vs " << c.merged;
            }
        }
    }
}

TEST(SleuthPatterns, WideCharactersAboveTheTableAreNeverSpecial) {
    IntlPool pool;
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    const std::string merged = wide({0x20AC, '*'});  // the euro sign, repeated
    // Each euro sign is three bytes in the text but one pattern character, so six bytes are two
    // repetitions.
    EXPECT_TRUE(fss.matching2_check(0, bytes_of("\xE2\x82\xAC\xE2\x82\xAC"), 6, bytes_of(merged), merged.size()));
    EXPECT_TRUE(fss.matching2_check(0, bytes_of(""), 0, bytes_of(merged), merged.size()));
    const std::string class_pattern = wide({'[', 0x100, '-', 0x2FFF, ']'});
    EXPECT_TRUE(fss.matching2_check(0, bytes_of("\xE2\x82\xAC"), 3, bytes_of(class_pattern), class_pattern.size()));
    EXPECT_FALSE(fss.matching2_check(0, bytes_of("e"), 1, bytes_of(class_pattern), class_pattern.size()));
}

TEST(SleuthPatterns, RandomPatternsAgreeWithTheBacktrackingReading) {
    IntlPool pool;
    const CollationObject& none = *pool.text_type(CS_NONE);
    // The fixed seed makes a failing round repeatable. Texts have at most 6 characters and
    // patterns at most 7, which keeps the backtracking cheap.
    std::mt19937 random(1234);
    const char alphabet[] = "abAB?*[]~-@+s";
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 7, 'a'), pattern(random() % 8, 'a');
        for (char& c : text)
            c = "abAB-"[random() % 5];
        for (char& c : pattern)
            c = alphabet[random() % (sizeof alphabet - 1)];
        for (uint16_t flags : {0, 1}) {
            const bool expected = Reference(none, text, pattern).run(flags & 1);
            ASSERT_EQ(check(none, text, pattern, flags), expected)
                << "'" << text << "' against '" << pattern << "' flags " << flags;
            // Here the text is widened as well as the pattern, and both sizes are in bytes.
            const std::string wide_text = wide(text), wide_pattern = wide(pattern);
            ASSERT_EQ(INTL_wide_sleuth_check(none, flags, bytes_of(wide_text), wide_text.size(), bytes_of(wide_pattern),
                                             wide_pattern.size()),
                      expected);
        }
    }
}

TEST(SleuthPatterns, MergeExpandsDefinitionsAndQuotesSpecials) {
    IntlPool pool;
    const CollationObject& none = *pool.text_type(CS_NONE);
    struct Case {
        std::string pattern, control, expected;
    };
    const Case cases[] = {
        {"X?", "(X=abc)", "abc@?"},  // the Part's case: the "?" is quoted
        {"X*Y", "(X=[a-c],Y=d)", "[a-c]@*d"},
        {"a*", "()", "a@*"},
        {"a@*", "()", "a@@*"},           // no second "@" after one
        {"XZ", "(X=ab@", "ab@Z"},        // a definition ending in "@" takes the next character
        {"XZ", "(X=ab@)", "ab@)Z"},      // "@)" does not end it
        {"X", "(X=a@,b)", "a@,b"},       // "@," does not end a definition
        {"p", "(-s,)rest", "-s,prest"},  // control text is copied, and the rest appended
        {"q", "(@))", ")q"},             // "@" copies the next control character
        {"abc", "", "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(merge(none, c.pattern, c.control), c.expected) << c.pattern << " with " << c.control;

    // Merged, then checked.
    const std::string merged = merge(none, "X*", "(X=[0-9])");
    EXPECT_TRUE(check(none, "7*", merged));
    EXPECT_FALSE(check(none, "77", merged));
}

TEST(SleuthPatterns, MergeNeverWritesPastItsBuffer) {
    IntlPool pool;
    const CollationObject& none = *pool.text_type(CS_NONE);
    const std::string control = "(X=" + std::string(100, 'x') + ")";
    // Four expansions of 100 characters need exactly 400 bytes, so 399 must raise the error and
    // 400 must succeed.
    EXPECT_EQ(posted([&] { merge(none, "XXXX", control, 399); }), qel_arith_except);
    EXPECT_EQ(merge(none, "XXXX", control, 400), std::string(400, 'x'));
    EXPECT_EQ(posted([&] { merge(none, "????", "()", 7); }), qel_arith_except);
    // Wide output: room counts bytes, two per character.
    const CollationObject& fss = *pool.text_type(CS_UNICODE_FSS);
    EXPECT_EQ(posted([&] { merge(fss, "ab", "()", 3); }), qel_arith_except);
    // The two-byte character is looked up as one name, and the "?" from its definition goes out
    // unquoted, so the result is two wide characters in 4 bytes.
    EXPECT_EQ(merge(fss, "a\xC3\xA9", "(\xC3\xA9=?)", 4), wide({'a', '?'}));
}

TEST(SleuthPatterns, RepetitionThatWouldBeExponentialFinishes) {
    IntlPool pool;
    const CollationObject& none = *pool.text_type(CS_NONE);
    std::string merged;
    // This gives 180 repeated elements, each able to take any run of "a", including none. Without
    // a final "b" in the text, a backtracking check would try every way of sharing 5000 characters
    // among them before failing.
    for (int i = 0; i < 60; ++i)
        merged += "a*?*[a-z]*";
    merged += "b";
    const std::string text(5000, 'a');
    EXPECT_FALSE(check(none, text, merged));
    EXPECT_TRUE(check(none, text + "b", merged));
}
