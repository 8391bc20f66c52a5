// parser.h: the SQL parser: the tokens of one statement (lexer.h) turned
// into its syntax tree of node_kinds.def nodes, built in the statement's pool.
#pragma once

// The parser keeps its whole state in the call (the LALR stacks on the
// caller's stack, the scratch state in an SqlParser record of its own), so
// any number of threads parse statements at once.  Actions only build
// trees: nothing here reads the catalogue or writes BLR.

#include <cstdint>

namespace Kolvane {

struct SqlLexState;
struct SqlNode;

// The deepest the parser's stacks go; a statement that needs more is a
// syntax error at the token being read.
inline constexpr int kSqlParserStackDepth = 2048;

// What the caller passes to one parse.
struct SqlParseOptions {
    int client_dialect = 3;
    int database_dialect = 3;
    int parser_version = 2;
};

// What one parse gives back besides its tree.
struct SqlParseResult {
    SqlNode* root = nullptr;
    // Set when the statement holds double-quoted text or the DATE type.
    bool dialect_sensitive = false;
};

// Parses the statement state was readied for (SQLP_init_lexer), in the
// current SqlContext's default pool.  Returns 0 with the root; a syntax,
// dialect or value error is posted as an SQL error and thrown
// (status_exception): "Unexpected end of command" when the text ends
// early, "Token unknown - line %ld, char %ld" with the token's text
// otherwise (a stack deeper than kSqlParserStackDepth included).
// Warnings are added to the vector and the parse goes on.
int SQLP_parse(SqlLexState* state, const SqlParseOptions& options, SqlParseResult* result);

// The debug level the last DEBUG n statement set (n; 0 until one did), and
// the parser's trace level (n's high byte when n is above 255, else 0).
int SQLP_debug_level();
int SQLP_trace_level();

}  // namespace Kolvane
