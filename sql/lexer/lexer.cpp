// lexer.cpp: cutting one statement's text into tokens: blanks and comments,
// introducers, quoted texts, numbers by dialect, names and keywords,
// punctuation, and the positions the parser and its errors report.
#include "sql/lexer/lexer.h"

#include <array>
#include <string>

#include "common/errors/status_vector.h"
#include "qvapi.h"
#include "sql/base/keywords.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/base/symbols.h"

namespace Kolvane {
namespace {

// Character classes, one flag byte per byte value; bytes 0x80 to 0xFF have
// none, so outside quoted text they are single characters.
enum CharClass : uint8_t {
    // Braces count as letters here, so they may begin a name as well as continue one.
    kIdentifierStart = 0x01,  // A-Z a-z { }
    kDigit = 0x02,            // 0-9
    kIdentifierChar = 0x04,   // A-Z a-z 0-9 $ _ { }
    kQuote = 0x08,            // ' "
    kBlank = 0x10,            // tab, line feed, carriage return, space
    kHexDigit = 0x20,         // 0-9 A-F a-f
    kIntroducer = 0x40,       // _
};

// Fills the table at compile time. A byte may carry several flags: an underscore continues a name
// but cannot start one, so "A_B" is one name while "_AB" goes to introducer(). A dollar sign also
// only continues a name; at the start of a token it falls through to punctuation().
constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[c] |= kIdentifierStart | kIdentifierChar;
    for (int c = 'a'; c <= 'z'; ++c)
        classes[c] |= kIdentifierStart | kIdentifierChar;
    for (int c = '0'; c <= '9'; ++c)
        classes[c] |= kDigit | kIdentifierChar | kHexDigit;
    for (int c = 'A'; c <= 'F'; ++c)
        classes[c] |= kHexDigit;
    for (int c = 'a'; c <= 'f'; ++c)
        classes[c] |= kHexDigit;
    classes['{'] |= kIdentifierStart | kIdentifierChar;
    classes['}'] |= kIdentifierStart | kIdentifierChar;
    classes['$'] |= kIdentifierChar;
    classes['_'] |= kIdentifierChar | kIntroducer;
    classes['\''] |= kQuote;
    classes['"'] |= kQuote;
    classes['\t'] |= kBlank;
    classes['\n'] |= kBlank;
    classes['\r'] |= kBlank;
    classes[' '] |= kBlank;
    return classes;
}

constexpr std::array<uint8_t, 256> kClasses = make_classes();

// The cast to unsigned char keeps the index within 0 to 255; where char is signed, a byte of 0x80
// or more would otherwise index before the table.
bool has_class(char c, uint8_t flags) { return (kClasses[static_cast<unsigned char>(c)] & flags) != 0; }

// Changes ASCII letters only, whatever the locale, so bytes of 0x80 and above pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Accumulated magnitudes stay at most 9223372036854775808.
constexpr uint64_t kLimitTenth = 922337203685477580ULL;
// The last digit may be 8, not 7, so that the magnitude of the lowest 64-bit integer still scans;
// its minus sign is a token of its own, and the lexer never sees the two together.
constexpr int kLimitLastDigit = 8;
constexpr uint64_t kMaxInteger = 2147483647ULL;

constexpr int kDialectWithWarnings = 2;
constexpr int kDialectQuotedNames = 3;

[[noreturn]] void token_too_long() { DSQL_post_sql_error(-104, qel_token_too_long); }

int32_t code(SqlToken token) { return SQL_token_code(token); }

// The identifier that starts at first, in capitals, and where it ends
// (*after); one longer than a name may be is refused.
std::string upper_identifier(const char* first, const char* end, const char** after) {
    const char* p = first;
    while (p < end && has_class(*p, kIdentifierChar))
        ++p;
    const size_t length = static_cast<size_t>(p - first);
    // Measured before the copy is made: 255 bytes pass, 256 are refused.
    if (length > kSqlMaxName)
        token_too_long();
    std::string name(first, length);
    for (char& c : name)
        c = upper(c);
    *after = p;
    return name;
}

// Lives for a single token. Whatever must last until the next call is kept in the SqlLexState it
// refers to, so nothing is lost when the object goes.
class Lexer {
public:
    Lexer(SqlLexState& state, int client_dialect, int parser_version, bool* dialect_sensitive)
        : s_(state), dialect_(client_dialect), version_(parser_version), sensitive_(dialect_sensitive) {}

    int32_t next();

private:
    bool skip_blanks_and_comments();
    // Takes the address of the byte after the line feed, which makes that byte column 1 of the new
    // line.
    void new_line(const char* after) {
        ++s_.line;
        s_.line_start = after;
    }
    int32_t introducer();
    int32_t quoted(char quote);
    int32_t number();
    int32_t name();
    int32_t punctuation();
    // Copies the start that next() recorded before it chose a scanner, so this also works after
    // position has moved past the token.
    void mark_positioned() { s_.positioned = s_.token; }

    SqlLexState& s_;
    const int dialect_;
    const int version_;
    bool* const sensitive_;
};

// Classifies the token by its first byte, and by a second one for a leading point, then hands over
// to one scanner. Each scanner leaves position on the first byte it did not consume, where the
// next call begins.
int32_t Lexer::next() {
    // Cleared first, so a token without a value does not show the value of the one before it.
    s_.integer = 0;
    s_.string = nullptr;
    const bool more = skip_blanks_and_comments();
    // Recorded after the blanks are skipped and before any scanner runs, so an error thrown while
    // scanning still finds the token's own line and column.
    s_.token = {s_.position, s_.line, s_.line_start};
    if (!more)
        return code(SqlToken::TOK_END_OF_TEXT);
    const char c = *s_.position;
    if (has_class(c, kIntroducer))
        return introducer();
    if (has_class(c, kQuote))
        return quoted(c);
    // A point starts a number only with a digit right behind it: ".5" is a number, while the point
    // in "T.C" is punctuation.
    if (has_class(c, kDigit) || (c == '.' && s_.position + 1 < s_.end && has_class(s_.position[1], kDigit)))
        return number();
    if (has_class(c, kIdentifierStart))
        return name();
    return punctuation();
}

// Moves past blanks, line feeds and comments; false at the end of the text
// (an unclosed comment runs to it).
bool Lexer::skip_blanks_and_comments() {
    // A reference, so every step moves the state itself and each return leaves position where the
    // scan stopped.
    const char*& p = s_.position;
    while (p < s_.end) {
        const char c = *p;
        // Must come before the kBlank test: a line feed is also a blank, and taken there it would
        // not be counted as a line.
        if (c == '\n') {
            ++p;
            new_line(p);
        } else if (c == '-' && p + 1 < s_.end && p[1] == '-') {
            p += 2;
            // Stops on the line feed without consuming it, so the outer loop counts the line.
            while (p < s_.end && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < s_.end && p[1] == '*') {
            p += 2;
            for (;;) {
                if (p >= s_.end)
                    return false;
                if (*p == '*' && p + 1 < s_.end && p[1] == '/') {
                    p += 2;
                    break;
                }
                if (*p == '\n')
                    new_line(p + 1);
                ++p;
            }
        } else if (has_class(c, kBlank)) {
            ++p;
        } else {
            return true;
        }
    }
    return false;
}

int32_t Lexer::introducer() {
    const char* after = nullptr;
    // Starts one byte further on, leaving the underscore out of the name. The name is not looked
    // up here, and positioned is left alone.
    const std::string name = upper_identifier(s_.position + 1, s_.end, &after);
    s_.string = SQLSTR_from_bytes(name.data(), name.size());
    s_.position = after;
    return code(SqlToken::TOK_INTRODUCER);
}

// A quoted text up to the same quote not doubled.  Line feeds inside are
// counted as lines, so the tokens after a text of several lines report the
// lines they are on.
int32_t Lexer::quoted(char quote) {
    const char* p = s_.position + 1;
    // Line counting works on local copies, which reach the state only once the closing quote is
    // found.
    uint32_t line = s_.line;
    const char* line_start = s_.line_start;
    std::string text;
    for (;;) {
        if (p >= s_.end) {
            s_.position = s_.end;
            return code(SqlToken::TOK_END_OF_TEXT);
        }
        if (*p == quote) {
            if (p + 1 < s_.end && p[1] == quote) {
                // Steps over both quotes, so that p[-1] below is the second one and exactly one is
                // appended: 'it''s' yields it's.
                p += 2;
            } else {
                ++p;
                break;
            }
        } else {
            if (*p == '\n') {
                ++line;
                line_start = p + 1;
            }
            ++p;
        }
        // Tested before the byte is appended, so a text of exactly kSqlMaxLiteral bytes passes and
        // the next byte is refused.
        if (text.size() == kSqlMaxLiteral)
            token_too_long();
        text += p[-1];
    }
    s_.position = p;
    s_.line = line;
    s_.line_start = line_start;
    if (quote == '"') {
        // Set before the dialect check that may throw, so the caller learns of the double quotes
        // even when the statement fails.
        if (sensitive_)
            *sensitive_ = true;
        if (dialect_ == kDialectWithWarnings)
            DSQL_post_sql_error(-104, qel_invalid_string_constant);
        // Dialects 0 and 1 skip this branch and treat double-quoted text as a string literal. From
        // dialect 3 it is a name, held to the shorter name limit and kept in its written case.
        if (dialect_ >= kDialectQuotedNames) {
            if (text.size() > kSqlMaxName)
                token_too_long();
            s_.string = SQLSTR_new(text.data(), text.size(), kSqlStringQuoted);
            return code(SqlToken::TOK_SYMBOL);
        }
    }
    s_.string = SQLSTR_from_bytes(text.data(), text.size());
    return code(SqlToken::TOK_STRING);
}

// Scans digits, at most one point and an exponent, then picks the token by size, form and dialect.
// Any other byte ends the number, so "12AB" gives 12 and then the name AB.
int32_t Lexer::number() {
    const char* const first = s_.position;
    const char* p = first;
    uint64_t value = 0;
    bool point = false;
    bool exponent = false;
    bool digits = false;
    bool malformed = false;
    while (p < s_.end && !malformed) {
        const char c = *p;
        if (has_class(c, kDigit)) {
            const int digit = c - '0';
            // Tested before multiplying, so value cannot wrap. With value at 922337203685477580, a
            // digit 8 is accepted and a 9 is not. Digits after the point count too: 1.5
            // accumulates 15.
            if (value > kLimitTenth || (value == kLimitTenth && digit > kLimitLastDigit)) {
                malformed = true;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(digit);
            digits = true;
            ++p;
        } else if (c == '.') {
            // A second point finds point already true and ends the loop as malformed, so "1.2.3"
            // comes back as the character 1.
            malformed = point;
            point = true;
            ++p;
        } else if ((c == 'E' || c == 'e') && digits) {
            ++p;
            if (p < s_.end && (*p == '+' || *p == '-'))
                ++p;
            if (p >= s_.end || !has_class(*p, kDigit)) {
                malformed = true;
                break;
            }
            // Exponent digits are passed over without being added to value, so the magnitude limit
            // does not apply to them: 1E999 is still a float token.
            while (p < s_.end && has_class(*p, kDigit))
                ++p;
            exponent = true;
            break;
        } else {
            break;
        }
    }
    if (malformed) {
        // Not a number: its first byte alone, which no rule of the grammar takes.
        s_.position = first + 1;
        return static_cast<unsigned char>(*first);
    }
    s_.position = p;
    // The only outcome that fills integer. It leaves positioned untouched, unlike the literals
    // below.
    if (!exponent && !point && value <= kMaxInteger) {
        s_.integer = static_cast<int32_t>(value);
        return code(SqlToken::TOK_NUMBER);
    }
    s_.string = SQLSTR_from_bytes(first, static_cast<size_t>(p - first));
    mark_positioned();
    if (exponent)
        return code(SqlToken::TOK_FLOAT_NUMBER);
    if (dialect_ == kDialectWithWarnings) {
        DSQL_post_warning(qel_dsql_warning_number_ambiguous, {STATUS_ARG_STRING, STATUS_word(s_.string->text)});
        DSQL_post_warning(qel_dsql_warning_number_ambiguous1);
    }
    // For example, 3000000000 is a float literal in dialect 1 and a 64-bit literal in dialect 3;
    // 1.50 is a float and a scaled literal respectively.
    if (dialect_ < kDialectWithWarnings)
        return code(SqlToken::TOK_FLOAT_NUMBER);
    return code(point ? SqlToken::TOK_SCALEDINT : SqlToken::TOK_NUMBER64BIT);
}

int32_t Lexer::name() {
    const char* after = nullptr;
    const std::string name = upper_identifier(s_.position, s_.end, &after);
    s_.position = after;
    // The lookup uses the upper-cased name, so keywords match in any case. Double-quoted names
    // never come through here, which is how a keyword can be used as a name in dialect 3. A
    // keyword leaves positioned as it was.
    if (SqlSymbol* keyword = HSHD_find_symbol(nullptr, name.data(), name.size(), SqlSymbolType::keyword, version_)) {
        s_.string = static_cast<SqlString*>(keyword->object);
        return keyword->keyword_token;
    }
    s_.string = SQLSTR_from_bytes(name.data(), name.size());
    mark_positioned();
    return code(SqlToken::TOK_SYMBOL);
}

// A two-character row of the keyword table, else the byte itself (the
// one-character rows are never returned as their table tokens).
int32_t Lexer::punctuation() {
    const char* const first = s_.position;
    // The pair is looked up only when a second byte exists, so the last byte of the text never
    // causes a read past the end.
    if (first + 1 < s_.end) {
        if (SqlSymbol* pair = HSHD_find_symbol(nullptr, first, 2, SqlSymbolType::keyword, version_)) {
            s_.position = first + 2;
            s_.string = static_cast<SqlString*>(pair->object);
            return pair->keyword_token;
        }
    }
    s_.position = first + 1;
    // The cast keeps the result within 0 to 255. As a signed char, byte 0xFF would become -1 and
    // look like the end of the text.
    return static_cast<unsigned char>(*first);
}

}  // namespace

void SQLP_init_lexer(SqlLexState* state, const char* text, size_t length, uint16_t charset) {
    *state = SqlLexState{};
    state->start = text;
    state->position = text;
    state->end = text + length;
    state->line = 1;
    state->line_start = text;
    state->token = {text, 1, text};
    state->positioned = {text, 1, text};
    state->charset = charset;
    state->next_parameter = 1;
}

int32_t lex_next_token(SqlLexState* state, int client_dialect, int /*database_dialect*/, int parser_version,
                       bool* dialect_sensitive) {
    // Expects a state readied by SQLP_init_lexer; successive calls walk the text because position
    // stays in the state.
    return Lexer(*state, client_dialect, parser_version, dialect_sensitive).next();
}

}  // namespace Kolvane
