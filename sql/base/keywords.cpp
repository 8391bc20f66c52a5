// keywords.cpp: the keyword table as constant data, the names of token
// codes, and the loading of the keyword symbols into the symbol table.
#include "sql/base/keywords.h"

#include <cstring>

#include "common/memory/scope_guard.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/base/symbols.h"

namespace Kolvane {
namespace {

constexpr SqlKeywordRow kKeywordTable[] = {
#define KO_SQL_KEYWORD(token, text, version) {SQL_token_code(SqlToken::TOK_##token), text, version},
#include "sql/base/keywords.def"
#undef KO_SQL_KEYWORD
    {0, nullptr, 0},
};

constexpr size_t kKeywordRows = sizeof(kKeywordTable) / sizeof(kKeywordTable[0]) - 1;
static_assert(kKeywordRows == 259, "240 keywords and 19 punctuation rows");

struct TokenName {
    int32_t token;
    const char* name;
};

constexpr TokenName kLiteralNames[] = {
    {SQL_token_code(SqlToken::TOK_FLOAT_NUMBER), "FLOAT_NUMBER"},
    {SQL_token_code(SqlToken::TOK_NUMBER), "NUMBER"},
    {SQL_token_code(SqlToken::TOK_SYMBOL), "SYMBOL"},
    {SQL_token_code(SqlToken::TOK_STRING), "STRING"},
    {SQL_token_code(SqlToken::TOK_INTRODUCER), "INTRODUCER"},
    {SQL_token_code(SqlToken::TOK_NUMBER64BIT), "NUMBER64BIT"},
    {SQL_token_code(SqlToken::TOK_SCALEDINT), "SCALEDINT"},
};

}  // namespace

const SqlKeywordRow* KEYWORD_table() { return kKeywordTable; }

std::span<const SqlKeywordRow> KEYWORD_rows() { return {kKeywordTable, kKeywordRows}; }

bool KEYWORD_stringIsAToken(const char* text) {
    if (!text)
        return false;
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        if (std::strcmp(row.text, text) == 0)
            return true;
    }
    return false;
}

const char* KEYWORD_token_name(int32_t token) {
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        if (row.token == token)
            return row.text;
    }
    for (const TokenName& literal : kLiteralNames) {
        if (literal.token == token)
            return literal.name;
    }
    return "";
}

void SQLP_register_keywords() {
    // The texts the symbols carry must live as long as the symbols, in the
    // permanent pool, whatever pool the starting call allocates in.
    SqlContext* context = SQL_context();
    BlockPool* const caller_pool = context->default_pool;
    auto restore = make_scope_guard([&] { context->default_pool = caller_pool; });
    context->default_pool = ALLD_permanent_pool();
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        const size_t length = std::strlen(row.text);
        SqlString* text = SQLSTR_from_bytes(row.text, length);
        SYMBOL_new_keyword(row.text, length, row.token, row.version, text);
    }
}

}  // namespace Kolvane
