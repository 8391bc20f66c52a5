// fuzz_sql_parser.cpp: SQL text comes from the client; parsing any bytes,
// in every client and database dialect and parser version, must end with
// a tree or a posted error, never crash, leak or read outside the text,
// and every tree must print.
//
// Input: byte 0 picks the client dialect (bits 0-1: 0 to 3), the database
// dialect (bit 3: 1 or 3) and the parser version (bit 2: 1 or 2); the rest
// is the statement text.  Seeds: the golden files' statements.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "qvapi.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"

using namespace Kolvane;

namespace {

QEL_STATUS g_start_status[QEL_STATUS_LENGTH];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The layer stays started for the whole run, as in a server.
    CONF_set_file_optional(true);
    SqlCallContext call(g_start_status);
    find_sql_database(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    SqlParseOptions options;
    options.client_dialect = data[0] & 0x3;
    options.parser_version = (data[0] & 0x4) ? 2 : 1;
    options.database_dialect = (data[0] & 0x8) ? 1 : 3;
    // Exact size: no slack after the text to over-read into.
    const std::vector<char> text(data + 1, data + size);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SqlCallContext call(status);
    BlockPool* pool = ALLD_new_pool();
    call.get()->default_pool = pool;
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    SqlParseResult result;
    try {
        SQLP_parse(&state, options, &result);
        if (!result.root)
            __builtin_trap();  // accepted without a tree
        if (SQLNODE_print(result.root).empty())
            __builtin_trap();
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    ALLD_delete_pool(pool);
    return 0;
}
