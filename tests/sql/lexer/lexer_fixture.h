// lexer_fixture.h: an SQL call context over a started layer (pools, symbol
// table, keywords) and a statement pool, and the lexer's tokens of a text
// written as one line the tests compare with their tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "qvapi.h"
#include "sql/base/keywords.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/base/symbols.h"
#include "sql/lexer/lexer.h"

namespace Kolvane::test {

// The layer as its first statement call leaves it, for the object's life:
// started (pools, symbol table, keywords) and a statement pool as the
// context's default pool.  The layer is stopped at the end, which deletes
// every pool, also when a test fails.  The configuration's defaults serve.
class SqlLayerScope {
public:
    SqlLayerScope() {
        find_sql_database(nullptr);
        call_.get()->default_pool = ALLD_new_pool();
    }
    ~SqlLayerScope() { DSQL_shutdown(); }
    SqlLayerScope(const SqlLayerScope&) = delete;
    SqlLayerScope& operator=(const SqlLayerScope&) = delete;

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

private:
    static bool optional_configuration() {
        CONF_set_file_optional(true);
        return true;
    }

    bool configured_ = optional_configuration();  // before the context reads it
    SqlCallContext call_{status};
};

// The name of a status code ("token_too_long"), else its number.
inline std::string status_code_name(QEL_STATUS code) {
#define KO_CODE(facility, number, name, sqlcode, text) \
    if (code == qel_##name)                            \
        return #name;
#include "qvapi_codes.def"
#undef KO_CODE
    return std::to_string(code);
}

// Bytes shown in a token line: printable ASCII as it is but for the
// characters the line itself uses, the rest as \xHH.
inline std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}' || c == '|') {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The clusters of a status vector after its primary code: codes by name,
// numbers and strings as they are, separated by blanks.
inline std::string status_clusters(const QEL_STATUS* vector) {
    std::string out;
    for (size_t i = 0; i + 1 < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END; i += 2) {
        if (i == 0)
            continue;  // dsql_error or the {1, 0} of a vector of warnings only
        std::string part;
        switch (vector[i]) {
        case STATUS_ARG_CODE:
        case STATUS_ARG_WARNING:
            part = status_code_name(vector[i + 1]);
            break;
        case STATUS_ARG_NUMBER:
            part = std::to_string(vector[i + 1]);
            break;
        case STATUS_ARG_STRING:
            part = escaped(reinterpret_cast<const char*>(vector[i + 1]));
            break;
        case STATUS_ARG_COUNTED:
            part = escaped({reinterpret_cast<const char*>(vector[i + 2]), static_cast<size_t>(vector[i + 1])});
            ++i;
            break;
        default:
            part = "?" + std::to_string(vector[i]);
            break;
        }
        if (part.empty() && vector[i] == STATUS_ARG_CODE && vector[i + 1] == 0)
            continue;
        if (!out.empty())
            out += ' ';
        out += part;
    }
    return out;
}

// One token as a line shows it: its name, its value in brackets, and where
// it starts as @line:column.
//   keyword or punctuation   the token's first text      SELECT  !=
//   identifier               SYMBOL[NAME]  QUOTED_SYMBOL[name]
//   literals                 NUMBER[1]  STRING[it's]  FLOAT_NUMBER[1.5E3] ...
//   single character         'c' (or '\xHH')
//   end of text              END
inline std::string token_text(int32_t token, const SqlLexState& state) {
    std::string out;
    const std::string_view value = state.string ? state.string->view() : std::string_view{};
    if (token == SQL_token_code(SqlToken::TOK_END_OF_TEXT)) {
        out = "END";
    } else if (token >= 0 && token <= 255) {
        out = "'" + escaped(std::string(1, static_cast<char>(token))) + "'";
    } else if (token == SQL_token_code(SqlToken::TOK_NUMBER)) {
        out = "NUMBER[" + std::to_string(state.integer) + "]";
    } else if (token == SQL_token_code(SqlToken::TOK_SYMBOL) && state.string && state.string->tag == kSqlStringQuoted) {
        out = "QUOTED_SYMBOL[" + escaped(value) + "]";
    } else {
        out = KEYWORD_token_name(token);
        if (out.empty())
            out = "token " + std::to_string(token);
        const bool literal =
            token == SQL_token_code(SqlToken::TOK_SYMBOL) || token == SQL_token_code(SqlToken::TOK_STRING) ||
            token == SQL_token_code(SqlToken::TOK_INTRODUCER) || token == SQL_token_code(SqlToken::TOK_FLOAT_NUMBER) ||
            token == SQL_token_code(SqlToken::TOK_NUMBER64BIT) || token == SQL_token_code(SqlToken::TOK_SCALEDINT);
        if (literal)
            out += "[" + escaped(value) + "]";
    }
    out += "@" + std::to_string(state.token.line) + ":" + std::to_string(state.token.column());
    return out;
}

// Every token of text up to the end (or the error) as one line:
//   tokens, blank-separated; "ERROR[clusters]" in place of the token that
//   failed; " WARN[clusters]" when warnings were posted; " SENSITIVE" when
//   the dialect-sensitive flag was set.  status is the current context's
//   vector; it is cleared first.
inline std::string cut_into_tokens(QEL_STATUS* status, std::string_view text, int dialect, int version) {
    for (size_t i = 0; i < QEL_STATUS_LENGTH; ++i)
        status[i] = 0;
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    bool sensitive = false;
    std::string out;
    // Every token but the end takes at least one byte.
    for (size_t round = 0; round <= text.size() + 1; ++round) {
        if (!out.empty())
            out += ' ';
        int32_t token = 0;
        try {
            token = lex_next_token(&state, dialect, dialect, version, &sensitive);
        } catch (const status_exception&) {
            out += "ERROR[" + status_clusters(status) + "]";
            break;
        }
        out += token_text(token, state);
        if (token == SQL_token_code(SqlToken::TOK_END_OF_TEXT)) {
            if (status[0] == 1 && status[2] != STATUS_ARG_END)
                out += " WARN[" + status_clusters(status) + "]";
            break;
        }
    }
    if (sensitive)
        out += " SENSITIVE";
    return out;
}

inline std::string cut_into_tokens(SqlLayerScope& layer, std::string_view text, int dialect, int version) {
    return cut_into_tokens(layer.status, text, dialect, version);
}

}  // namespace Kolvane::test
