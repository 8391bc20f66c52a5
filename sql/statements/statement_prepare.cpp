// statement_prepare.cpp: preparing one statement's text.
#include "sql/statements/statement_prepare.h"

#include <cstring>

#include "common/errors/exceptions.h"
#include "qvapi.h"
#include "sql/base/api_calls.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/generate/blr_blobs.h"
#include "sql/generate/blr_request.h"
#include "sql/generate/blr_statements.h"
#include "sql/generate/blr_writer.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/semantic/sem_pass.h"

namespace Kolvane {

namespace {

using Type = SqlStatementType;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

SqlMessage* new_message(uint16_t number) {
    auto* message = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
    message->number = number;
    return message;
}

// Warnings the parse and the passes left: {18, code, arguments...} from
// word 2 up to the vector's end.
struct KeptWarnings {
    QEL_STATUS words[QEL_STATUS_LENGTH] = {};
    size_t count = 0;
};

// The number of words of the clusters from index on, up to the end word.
size_t clusters_length(const QEL_STATUS* vector, size_t index) {
    size_t at = index;
    while (at < QEL_STATUS_LENGTH && vector[at] != STATUS_ARG_END) {
        const size_t step = vector[at] == STATUS_ARG_COUNTED ? 3 : 2;
        if (at + step > QEL_STATUS_LENGTH - 1)
            break;
        at += step;
    }
    return at - index;
}

KeptWarnings keep_warnings(const QEL_STATUS* vector) {
    KeptWarnings kept;
    if (vector[0] == 1 && vector[1] == 0 && vector[2] == STATUS_ARG_WARNING) {
        kept.count = clusters_length(vector, 2);
        std::memcpy(kept.words, vector + 2, kept.count * sizeof(QEL_STATUS));
    }
    return kept;
}

// Puts the warnings after the clusters the vector holds now, when they fit
// with the end word.
void append_warnings(QEL_STATUS* vector, const KeptWarnings& kept) {
    if (!kept.count)
        return;
    const size_t end = 2 + clusters_length(vector, 2);
    if (end + kept.count + 1 > QEL_STATUS_LENGTH)
        return;
    std::memcpy(vector + end, kept.words, kept.count * sizeof(QEL_STATUS));
    vector[end + kept.count] = STATUS_ARG_END;
}

// Compiles the request written into the statement's BLR buffer; the
// buffer goes whatever the answer.
void compile_request(SqlStatement* statement) {
    QEL_STATUS* status = SQL_context()->status;
    const KeptWarnings warnings = keep_warnings(status);
    const std::span<const uint8_t> blr = BLR_finish_buffer(statement);
    // The call takes a 16-bit length: a longer request is refused, never
    // sent cut.
    if (blr.size() > UINT16_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    qel_db_handle database = statement->database->handle;
    QEL_LONG code = 0;
    {
        SqlOutsideEngine outside;
        code = qel_compile_request(status, &database, &statement->request, static_cast<uint16_t>(blr.size()),
                                   reinterpret_cast<const char*>(blr.data()));
    }
    BLR_close_buffer(statement);
    if (code)
        rethrow_status();
    append_warnings(status, warnings);
}

bool keeps_blr(Type type) {
    return type == Type::STMT_DDL || type == Type::STMT_START_TRANSACTION || type == Type::STMT_EXECUTE_PROCEDURE;
}

}  // namespace

uint32_t DSQL_cut_terminator(const char* text, uint32_t length) {
    uint32_t end = length;
    while (end > 0 && is_blank(text[end - 1]))
        --end;
    return end > 0 && text[end - 1] == ';' ? end - 1 : length;
}

SqlNode* prepare_text(SqlStatement* statement, uint32_t length, const char* text, uint16_t client_dialect,
                      uint16_t parser_version) {
    if (client_dialect > 3)
        DSQL_post_sql_error(-901, qel_wish_list);
    if (!text)
        DSQL_post_sql_error(-104, qel_command_end_err);
    if (length == 0)
        length = static_cast<uint32_t>(std::strlen(text));
    length = DSQL_cut_terminator(text, length);

    SqlDatabase* database = statement->database;
    SqlLexState state;
    SQLP_init_lexer(&state, text, length, static_cast<uint16_t>(database->charset));
    SqlParseOptions options;
    options.client_dialect = client_dialect;
    options.database_dialect = database->dialect;
    options.parser_version = parser_version;
    SqlParseResult parsed;
    if (SQLP_parse(&state, options, &parsed) || !parsed.root)
        DSQL_post_sql_error(-104, qel_command_end_err);

    statement->send = new_message(0);
    statement->receive = new_message(1);
    statement->flags &= static_cast<uint16_t>(~(SQL_STMT_CURSOR_OPEN | SQL_STMT_EMBEDDED_CURSOR));
    statement->type = static_cast<int32_t>(Type::STMT_SELECT);
    SqlNode* tree = SEM_statement(statement, parsed.root, false);
    if (!tree)
        return parsed.root;
    const auto type = static_cast<Type>(statement->type);
    if (type == Type::STMT_DDL && parsed.dialect_sensitive && client_dialect != database->dialect)
        DSQL_post_sql_error(-817, qel_ddl_not_allowed_by_db_sql_dial, {STATUS_ARG_NUMBER, database->dialect});

    switch (type) {
    case Type::STMT_COMMIT:
    case Type::STMT_ROLLBACK:
    case Type::STMT_COMMIT_RETAINING:
        return parsed.root;
    case Type::STMT_GET_SEGMENT:
    case Type::STMT_PUT_SEGMENT:
        BLR_lay_out_blob_messages(statement);
        return parsed.root;
    case Type::STMT_DDL:
        // Every definition becomes its DYN string.  A CREATE DATABASE
        // prepared by the client is refused by the caller with its own
        // error; run at once in the database just made, its string adds
        // the clauses the file was not made with (secondary files).
        break;
    default:
        break;
    }

    // The buffer lives in the statement's pool: it goes with the statement
    // whatever happens, and the types that run from it keep it.
    BLR_open_buffer(statement, statement->pool);
    if (type == Type::STMT_START_TRANSACTION) {
        BLR_emit_transaction_options(statement, tree);
        BLR_finish_buffer(statement);
        return parsed.root;
    }
    statement->flags |= client_dialect < 2 ? SQL_STMT_BLR_V4 : SQL_STMT_BLR_V5;
    BLR_emit_request(statement, tree);
    if (keeps_blr(type)) {
        BLR_finish_buffer(statement);
        return parsed.root;
    }
    compile_request(statement);
    return parsed.root;
}

}  // namespace Kolvane
