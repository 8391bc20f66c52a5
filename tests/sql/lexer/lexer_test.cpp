// lexer_test.cpp: the SQL lexer over the table of texts and tokens in
// tests/sql/data/lexer_tokens.txt, the position the parser's nodes take,
// and two threads cutting statements at once.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane {
namespace {

using test::cut_into_tokens;
using test::SqlLayerScope;

struct LexCase {
    int line;  // in the data file
    int dialect;
    int version;
    std::string text;
    std::string tokens;
};

// {N*c}: N times the byte c.
std::string expand_repeats(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const size_t star = in.find('*', i);
        const size_t close = in.find('}', i);
        if (in[i] == '{' && star != std::string::npos && close == star + 2 && star > i + 1) {
            out.append(std::stoul(in.substr(i + 1, star - i - 1)), in[star + 1]);
            i = close;
        } else {
            out += in[i];
        }
    }
    return out;
}

// \n \r \t \\ \{ \xHH, then {N*c}.
std::string unescape(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        const char c = in[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < in.size()) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == '{') {
            out += "\\{";  // kept for expand_repeats to pass over
        } else {
            out += c;
        }
    }
    std::string expanded;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '{') {
            expanded += '\x01';  // a brace that is text, not a repeat
            ++i;
        } else {
            expanded += out[i];
        }
    }
    expanded = expand_repeats(expanded);
    for (char& c : expanded) {
        if (c == '\x01')
            c = '{';
    }
    return expanded;
}

std::vector<LexCase> read_cases() {
    std::ifstream file(std::string(KO_TEST_SOURCE_DIR) + "/tests/sql/data/lexer_tokens.txt");
    EXPECT_TRUE(file.is_open());
    std::vector<LexCase> cases;
    std::string row;
    for (int line = 1; std::getline(file, row); ++line) {
        if (row.empty() || row[0] == '#')
            continue;
        const size_t first = row.find(" | ");
        const size_t second = row.find(" | ", first + 3);
        const size_t last = row.rfind(" | ");
        if (first == std::string::npos || second == std::string::npos || last <= second) {
            ADD_FAILURE() << "lexer_tokens.txt line " << line << " is not dialect | version | text | tokens";
            continue;
        }
        cases.push_back({line, std::stoi(row.substr(0, first)), std::stoi(row.substr(first + 3, second - first - 3)),
                         unescape(row.substr(second + 3, last - second - 3)), expand_repeats(row.substr(last + 3))});
    }
    return cases;
}

TEST(SqlLexer, CutsEveryTextOfTheTableIntoItsTokens) {
    const std::vector<LexCase> cases = read_cases();
    ASSERT_GT(cases.size(), 50u);
    SqlLayerScope layer;
    for (const LexCase& c : cases) {
        SCOPED_TRACE("lexer_tokens.txt line " + std::to_string(c.line));
        EXPECT_EQ(cut_into_tokens(layer, c.text, c.dialect, c.version), c.tokens);
    }
}

// The parser gives its nodes the position of the last float, 64-bit or
// scaled literal or plain name; keywords, integers, texts, quoted names and
// introducers leave it where it was.
TEST(SqlLexer, NodesTakeThePositionOfTheLastNameOrWideNumber) {
    SqlLayerScope layer;
    const std::string text = "alpha select 1 'x' \"q\" _A 2.5\n  beta 7";
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 21);
    EXPECT_EQ(state.charset, 21);
    EXPECT_EQ(state.next_parameter, 1);
    EXPECT_EQ(state.positioned.at, text.data());

    struct Step {
        int32_t token;
        size_t positioned_at;  // offset of the last positioned token after it
        uint32_t line;
    };
    const Step steps[] = {
        {SQL_token_code(SqlToken::TOK_SYMBOL), 0, 1},     {SQL_token_code(SqlToken::TOK_SELECT), 0, 1},
        {SQL_token_code(SqlToken::TOK_NUMBER), 0, 1},     {SQL_token_code(SqlToken::TOK_STRING), 0, 1},
        {SQL_token_code(SqlToken::TOK_SYMBOL), 0, 1},     {SQL_token_code(SqlToken::TOK_INTRODUCER), 0, 1},
        {SQL_token_code(SqlToken::TOK_SCALEDINT), 26, 1}, {SQL_token_code(SqlToken::TOK_SYMBOL), 32, 2},
        {SQL_token_code(SqlToken::TOK_NUMBER), 32, 2},    {SQL_token_code(SqlToken::TOK_END_OF_TEXT), 32, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("token at offset " + std::to_string(state.position - text.data()));
        ASSERT_EQ(lex_next_token(&state, 3, 3, 2, nullptr), step.token);
        EXPECT_EQ(state.positioned.at - text.data(), static_cast<ptrdiff_t>(step.positioned_at));
        EXPECT_EQ(state.positioned.line, step.line);
    }
    EXPECT_EQ(state.positioned.column(), 3u);
}

// A keyword's value is its row's text from the symbol table, the same
// string each time, whatever case the statement wrote it in.
TEST(SqlLexer, KeywordValueIsTheKeywordsOwnText) {
    SqlLayerScope layer;
    const std::string text = "Select SELECT <>";
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    ASSERT_EQ(lex_next_token(&state, 3, 3, 2, nullptr), SQL_token_code(SqlToken::TOK_SELECT));
    SqlString* first = state.string;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->view(), "SELECT");
    ASSERT_EQ(lex_next_token(&state, 3, 3, 2, nullptr), SQL_token_code(SqlToken::TOK_SELECT));
    EXPECT_EQ(state.string, first);
    ASSERT_EQ(lex_next_token(&state, 3, 3, 2, nullptr), SQL_token_code(SqlToken::TOK_NEQ));
    EXPECT_EQ(state.string->view(), "<>");
}

// Each statement keeps its own state: two threads cutting different texts
// at once each get exactly their own tokens.
TEST(SqlLexer, TwoThreadsCutStatementsAtOnce) {
    SqlLayerScope layer;
    const std::string texts[2] = {"select a, 'it''s', 1.5 from t where x <> 2147483648",
                                  "insert into \"Q\" values (_ISO8859_1 'v', 42) -- done"};
    std::string expected[2];
    for (int i = 0; i < 2; ++i)
        expected[i] = cut_into_tokens(layer, texts[i], 3, 2);

    std::string seen[2];
    auto work = [&](int which) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SqlCallContext call(status);
        BlockPool* pool = ALLD_new_pool();
        call.get()->default_pool = pool;
        for (int round = 0; round < 500; ++round) {
            seen[which] = cut_into_tokens(status, texts[which], 3, 2);
            if (seen[which] != expected[which])
                break;
        }
        ALLD_delete_pool(pool);
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(seen[0], expected[0]);
    EXPECT_EQ(seen[1], expected[1]);
    EXPECT_NE(expected[0].find("SCALEDINT[1.5]"), std::string::npos);
    EXPECT_NE(expected[1].find("QUOTED_SYMBOL[Q]"), std::string::npos);
}

}  // namespace
}  // namespace Kolvane
