// parser.cpp: one statement's parse: the per-call parser state around the
// generated grammar, and the debug level DEBUG n sets.
#include "sql/parser/parser.h"

#include <atomic>

#include "common/memory/scope_guard.h"
#include "qvapi.h"
#include "sql/base/sql_errors.h"
#include "sql/parser/parser_support.h"

namespace Kolvane {

namespace {

std::atomic<int> g_debug_level{0};

}  // namespace

void SQLP_set_debug(int64_t level) { g_debug_level.store(static_cast<int>(level)); }

int SQLP_debug_level() { return g_debug_level.load(); }

int SQLP_trace_level() {
    const int level = g_debug_level.load();
    return level > 255 ? (level >> 8) & 0xFF : 0;
}

int SQLP_parse(SqlLexState* state, const SqlParseOptions& options, SqlParseResult* result) {
    SqlParser parser;
    parser.lex = state;
    parser.client_dialect = options.client_dialect;
    parser.database_dialect = options.database_dialect;
    parser.parser_version = options.parser_version;
    result->root = nullptr;
    result->dialect_sensitive = false;
    // The flag is the caller's also when the parse fails.
    auto report = make_scope_guard([&] { result->dialect_sensitive = parser.dialect_sensitive; });
    if (SQLP_run_grammar(&parser) != 0 || !parser.root)
        DSQL_post_sql_error(-104, qel_command_end_err);
    result->root = parser.root;
    return 0;
}

}  // namespace Kolvane
