// keywords_test.cpp: every row of the keyword table reaches the lexer with
// its token from its minimum parser version on, the synonyms share tokens,
// and the table answers whether a text is one of its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane {
namespace {

using test::SqlLayerScope;

// The texts that are keywords only from parser version 2 on.
const std::set<std::string> kVersion2 = {
    "BIGINT",
    "BREAK",
    "CASE",
    "COALESCE",
    "COLUMN",
    "CURRENT_CONNECTION",
    "CURRENT_DATE",
    "CURRENT_ROLE",
    "CURRENT_TIME",
    "CURRENT_TIMESTAMP",
    "CURRENT_TRANSACTION",
    "CURRENT_USER",
    "DAY",
    "DELETING",
    "DESCRIPTOR",
    "EXTRACT",
    "FIRST",
    "HOUR",
    "INSERTING",
    "LAST",
    "LEAVE",
    "LOCK",
    "MINUTE",
    "MONTH",
    "NULLIF",
    "NULLS",
    "RECREATE",
    "ROW_COUNT",
    "SAVEPOINT",
    "SECOND",
    "SKIP",
    "STATEMENT",
    "SUBSTRING",
    "TIME",
    "TIMESTAMP",
    "TYPE",
    "UPDATING",
    "USING",
    "WEEKDAY",
    "YEAR",
    "YEARDAY",
};

// Each group of texts shares one token; every other row has a token of its own.
const std::vector<std::set<std::string>> kSynonyms = {
    {"ASC", "ASCENDING"},   {"DESC", "DESCENDING"},   {"DATABASE", "SCHEMA"}, {"RESERV", "RESERVING"},
    {"STARTING", "STARTS"}, {"!=", "<>", "^=", "~="}, {"!<", "^<", "~<"},     {"!>", "^>", "~>"},
};

// The one token text gives when it is lexed alone, in lower case for a
// name, at the parser version.
int32_t lex_alone(const std::string& text, int version) {
    std::string written = text;
    for (char& c : written)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SqlLexState state;
    SQLP_init_lexer(&state, written.data(), written.size(), 0);
    const int32_t token = lex_next_token(&state, 3, 3, version, nullptr);
    EXPECT_EQ(lex_next_token(&state, 3, 3, version, nullptr), SQL_token_code(SqlToken::TOK_END_OF_TEXT)) << text;
    return token;
}

TEST(SqlKeywords, TableHasItsRowsAndEndsWithANullText) {
    size_t names = 0;
    size_t punctuation = 0;
    for (const SqlKeywordRow& row : KEYWORD_rows())
        (std::isalpha(static_cast<unsigned char>(row.text[0])) ? names : punctuation) += 1;
    EXPECT_EQ(names, 240u);
    EXPECT_EQ(punctuation, 19u);
    EXPECT_EQ(KEYWORD_table()[KEYWORD_rows().size()].text, nullptr);
    EXPECT_EQ(KEYWORD_table(), KEYWORD_rows().data());
}

// Every row: a name is a keyword from its minimum version on and a plain
// name below it; a two-character text is its token; a one-character text
// comes back as the character itself.
TEST(SqlKeywords, EveryRowIsReachableFromItsMinimumVersion) {
    SqlLayerScope layer;
    std::set<std::string> seen_version2;
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        SCOPED_TRACE(row.text);
        const std::string text = row.text;
        EXPECT_EQ(row.version, kVersion2.count(text) ? 2 : 1);
        if (row.version == 2)
            seen_version2.insert(text);
        if (text.size() == 1) {
            EXPECT_EQ(lex_alone(text, 2), static_cast<unsigned char>(text[0]));
            continue;
        }
        EXPECT_EQ(lex_alone(text, row.version), row.token);
        EXPECT_EQ(lex_alone(text, 3), row.token);
        if (row.version == 2) {
            EXPECT_EQ(lex_alone(text, 1), SQL_token_code(SqlToken::TOK_SYMBOL));
        }
        const SqlSymbol* symbol = HSHD_find_symbol(nullptr, row.text, text.size(), SqlSymbolType::keyword, row.version);
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->keyword_token, row.token);
        EXPECT_EQ(symbol->keyword_version, row.version);
        EXPECT_EQ(symbol->database, nullptr);
        EXPECT_EQ(static_cast<const SqlString*>(symbol->object)->view(), text);
    }
    EXPECT_EQ(seen_version2, kVersion2);
}

TEST(SqlKeywords, SynonymsShareOneTokenAndNoOtherRowsDo) {
    std::map<int32_t, std::set<std::string>> by_token;
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        EXPECT_GE(row.token, 257) << row.text;
        by_token[row.token].insert(row.text);
    }
    size_t shared = 0;
    for (const auto& [token, texts] : by_token) {
        if (texts.size() == 1)
            continue;
        ++shared;
        EXPECT_NE(std::find(kSynonyms.begin(), kSynonyms.end(), texts), kSynonyms.end()) << *texts.begin();
    }
    EXPECT_EQ(shared, kSynonyms.size());
    // The codes of the literal classes are nobody's keyword.
    for (SqlToken literal :
         {SqlToken::TOK_FLOAT_NUMBER, SqlToken::TOK_NUMBER, SqlToken::TOK_SYMBOL, SqlToken::TOK_STRING,
          SqlToken::TOK_INTRODUCER, SqlToken::TOK_NUMBER64BIT, SqlToken::TOK_SCALEDINT})
        EXPECT_EQ(by_token.count(SQL_token_code(literal)), 0u) << KEYWORD_token_name(SQL_token_code(literal));
}

TEST(SqlKeywords, TellsWhetherATextIsARow) {
    struct Case {
        const char* text;
        bool row;
    };
    const Case cases[] = {
        {"SELECT", true}, {"select", false}, {"SELEC", false}, {"SELECTS", false},   {"<>", true},     {"~>", true},
        {"(", true},      {"<<", false},     {"", false},      {"RDB$DB_KEY", true}, {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KEYWORD_stringIsAToken(c.text), c.row) << (c.text ? c.text : "null");
    EXPECT_STREQ(KEYWORD_token_name(SQL_token_code(SqlToken::TOK_NEQ)), "!=");
    EXPECT_STREQ(KEYWORD_token_name(SQL_token_code(SqlToken::TOK_SCALEDINT)), "SCALEDINT");
    EXPECT_STREQ(KEYWORD_token_name(40), "");
}

}  // namespace
}  // namespace Kolvane
