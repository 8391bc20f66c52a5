// lexer.h: the SQL lexer: the text of one statement cut into the tokens the
// parser reads, with the line and column every token starts at.
#pragma once

// Each statement has its own SqlLexState (the preparing call owns it), so
// any number of threads may cut statements at once; the only shared data
// is the keyword symbols, read under the symbol table's lock.
//
// Tokens (codes in sql/base/keywords.h):
//   keyword or two-character punctuation  its token; value: the keyword's text
//   identifier           TOK_SYMBOL: the name upper-cased, or as written
//                        when double-quoted in client dialect 3 and up
//                        (tag kSqlStringQuoted)
//   string literal       TOK_STRING: the text between the quotes, a doubled
//                        quote standing for one
//   introducer           TOK_INTRODUCER: "_NAME" gives NAME upper-cased
//   integer literal      TOK_NUMBER: the value (no string)
//   float literal        TOK_FLOAT_NUMBER: the text as written
//   64-bit literal       TOK_NUMBER64BIT: the digits as written
//   scaled literal       TOK_SCALEDINT: the text as written
//   any other byte       the byte's value, 0 to 255 (no value)
//   end of the text      -1, also inside a comment or a quoted text
//
// Numbers by client dialect: an integer above 2147483647 or a number with a
// point is a float literal in dialects 0 and 1, a 64-bit or scaled literal
// in 2 and up (2 also posts two warnings that the meaning changed).  A
// number with exponent digits is a float literal in every dialect.  A
// magnitude above 9223372036854775808, a second point, or an exponent
// without digits makes no number: its first byte comes back as a single
// character, which the grammar refuses.
//
// Failures are SQL errors (sqlerr -104) thrown from the current
// SqlContext; the statement is then not prepared and the state is not
// used again:
//   token_too_long           an identifier, quoted identifier or
//                            introducer of 256 or more bytes, or a string
//                            literal of more than kSqlMaxLiteral bytes
//   invalid_string_constant  double-quoted text in client dialect 2
// Values are SqlStrings in the context's default pool (a keyword's value is
// its symbol's string in the permanent pool).

#include <cstddef>
#include <cstdint>

namespace Kolvane {

struct SqlString;

// The longest name (identifier, quoted identifier, introducer): 255 bytes.
inline constexpr size_t kSqlMaxName = 255;
// The longest string literal: what the 16-bit length of a value descriptor
// holds.
inline constexpr size_t kSqlMaxLiteral = 65535;

// Where a token starts.  Lines count from 1; the column is the byte offset
// from the line's start plus 1.
struct SqlLexPosition {
    const char* at = nullptr;
    uint32_t line = 1;
    const char* line_start = nullptr;

    uint32_t column() const { return static_cast<uint32_t>(at - line_start) + 1; }
};

struct SqlLexState {
    const char* start = nullptr;     // the statement text
    const char* position = nullptr;  // the next byte to read
    const char* end = nullptr;       // start + length
    uint32_t line = 1;               // line of position
    const char* line_start = nullptr;
    // Start of the token last returned (for -1: the end of the text).
    SqlLexPosition token;
    // The last float, 64-bit or scaled literal, or unquoted identifier that
    // is not a keyword: the parser gives the nodes it makes this position.
    SqlLexPosition positioned;
    // The value of the token last returned.
    int32_t integer = 0;
    SqlString* string = nullptr;
    uint16_t charset = 0;        // the attachment's character set
    int32_t next_parameter = 1;  // the number the next "?" gets
};

// Readies state for a statement of length bytes at text (not copied: the
// text must outlive the state's use): position at the start, line 1, the
// last positioned token at the start, parameter counter 1.
void SQLP_init_lexer(SqlLexState* state, const char* text, size_t length, uint16_t charset);

// Reads the next token, leaves its start in state->token and its value in
// state->integer or state->string, and returns its code.  dialect_sensitive
// (may be null) is set to true once double-quoted text is read, whatever
// the dialect.  The database dialect is the parser's; the lexer reads only
// the client dialect and the parser version (keywords of version 2 are
// names for parser version 1).
int32_t lex_next_token(SqlLexState* state, int client_dialect, int database_dialect, int parser_version,
                       bool* dialect_sensitive);

}  // namespace Kolvane
