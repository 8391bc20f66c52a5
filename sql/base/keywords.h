// keywords.h: the SQL grammar's token codes (tokens.def), the keyword table
// (keywords.def) and its loading into the symbol table, where the lexer
// finds keywords by name and parser version.
#pragma once

// The table is constant data: 240 keyword rows and 19 punctuation rows in
// table order, then a row whose text is null.  Its keyword symbols live in
// the permanent pool from the layer's start to its stop; each one's object
// is an SqlString of its text, which the lexer hands the parser as the
// token's value (so a keyword can also serve as a name).

#include <cstddef>
#include <cstdint>
#include <span>

namespace Kolvane {

// Token codes other than single characters, which are their byte's value
// (0 to 255).
enum class SqlToken : int32_t {
    TOK_END_OF_TEXT = -1,
    TOK_ERROR = 256,  // the grammar's error token
#define KO_SQL_TOKEN(code, name) TOK_##name = code,
#include "sql/base/tokens.def"
#undef KO_SQL_TOKEN
};

inline constexpr int32_t SQL_token_code(SqlToken token) { return static_cast<int32_t>(token); }

// The parser versions a keyword row can ask for.
inline constexpr int32_t kSqlParserVersion1 = 1;
inline constexpr int32_t kSqlParserVersion2 = 2;

// One row of the keyword table.
struct SqlKeywordRow {
    int32_t token;     // SqlToken code; several texts share one
    const char* text;  // upper case; null in the end row
    int32_t version;   // the text is a keyword for parser versions >= this
};

// The first row of the table; the rows run to the one whose text is null.
const SqlKeywordRow* KEYWORD_table();

// The rows without the end row.
std::span<const SqlKeywordRow> KEYWORD_rows();

// Whether text (NUL-terminated) is the text of a row, compared
// case-sensitively ("SELECT" is, "select" is not).  Null is not.
bool KEYWORD_stringIsAToken(const char* text);

// The name of a token code: "SELECT" for a keyword (its first text),
// "FLOAT_NUMBER" for a literal class, "" for any other code.
const char* KEYWORD_token_name(int32_t token);

// Inserts one keyword symbol per row (no owner, the row's text as its
// name, the token, the minimum parser version, an SqlString of the text as
// its object) into the symbol table, in the permanent pool.  Runs once per
// start of the layer, after the table is made and inside the context the
// start runs in.  Throws std::bad_alloc.
void SQLP_register_keywords();

}  // namespace Kolvane
