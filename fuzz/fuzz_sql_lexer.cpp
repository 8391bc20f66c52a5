// fuzz_sql_lexer.cpp: SQL text comes from the client; cutting any bytes into
// tokens, in every client dialect and parser version, must end at the end
// of the text or with a posted error, never read outside the text, and
// never take more tokens than the text has bytes.
//
// Input: byte 0 picks the client dialect (bits 0-1: 0 to 3) and the parser
// version (bit 2: 1 or 2); the rest is the statement text.
#include <cstddef>
#include <cstdint>
#include <vector>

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
    const int dialect = data[0] & 0x3;
    const int version = (data[0] & 0x4) ? 2 : 1;
    // Exact size: no slack after the text to over-read into.
    const std::vector<char> text(data + 1, data + size);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SqlCallContext call(status);
    BlockPool* pool = ALLD_new_pool();
    call.get()->default_pool = pool;
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    bool sensitive = false;
    try {
        size_t tokens = 0;
        for (;;) {
            const int32_t token = lex_next_token(&state, dialect, dialect, version, &sensitive);
            if (state.position < text.data() || state.position > text.data() + text.size())
                __builtin_trap();  // read position outside the text
            if (token == SQL_token_code(SqlToken::TOK_END_OF_TEXT))
                break;
            if (++tokens > text.size())
                __builtin_trap();  // a token that took no byte
            if (state.string && state.string->view().data()[state.string->length] != '\0')
                __builtin_trap();
        }
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    ALLD_delete_pool(pool);
    return 0;
}
