// sql_entries.cpp: the SQL layer's statement entry points.
#include "sql/statements/sql_entries.h"

#include <cstring>
#include <new>
#include <string>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/api_calls.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/status_strings.h"
#include "sql/base/symbols.h"
#include "sql/statements/message_blr.h"
#include "sql/statements/statement_info.h"
#include "sql/statements/statement_prepare.h"
#include "sql/statements/statement_run.h"

namespace Kolvane {

namespace {

using Type = SqlStatementType;

// The longest cursor name kept.
constexpr size_t kCursorNameLimit = 131;

// Runs an entry's work inside its context: the work's answer, or word 1
// of the vector once a failure was posted.
template <class Work>
QEL_STATUS run_entry(QEL_STATUS* status, Work work) {
    SqlCallContext call(status);
    QEL_STATUS* vector = call.get()->status;
    SQL_clean_status(vector);
    try {
        return work();
    } catch (const status_exception&) {
        return call.fail();
    } catch (const std::bad_alloc&) {
        vector[0] = 1;
        vector[1] = qel_virmemexh;
        vector[2] = STATUS_ARG_END;
        return qel_virmemexh;
    }
}

// A statement made for one call goes when the call fails, taking its
// string area with it: the texts of the failure being thrown move first to
// the area that outlives the call (and later posts go there too).
void keep_failure_texts_in(SqlStringArea* area) {
    SqlContext* context = SQL_context();
    area->keep(context->status);
    context->strings = area;
}

// The statement a variable names, made the call's own.
SqlStatement* statement_of(const qel_stmt_handle* variable) {
    SqlStatement* statement = variable ? DSQL_find_statement(*variable) : nullptr;
    if (!statement)
        DSQL_post_sql_error(-901, qel_dsql_stmt_handle);
    DSQL_use_statement(statement);
    return statement;
}

bool is_type(const SqlStatement* statement, Type type) { return statement->type == static_cast<int32_t>(type); }

// Types whose execute opens a cursor (a SELECT only without an output
// message).
bool opens_cursor(const SqlStatement* statement, uint16_t out_length) {
    return (is_type(statement, Type::STMT_SELECT) && out_length == 0) ||
           is_type(statement, Type::STMT_SELECT_FOR_UPDATE) || is_type(statement, Type::STMT_EMBEDDED_SELECT) ||
           is_type(statement, Type::STMT_GET_SEGMENT) || is_type(statement, Type::STMT_PUT_SEGMENT);
}

bool has_cursor_type(const SqlStatement* statement) {
    return is_type(statement, Type::STMT_SELECT) || is_type(statement, Type::STMT_SELECT_FOR_UPDATE) ||
           is_type(statement, Type::STMT_EMBEDDED_SELECT) || is_type(statement, Type::STMT_GET_SEGMENT) ||
           is_type(statement, Type::STMT_PUT_SEGMENT);
}

void require_prepared(const SqlStatement* statement) {
    if (!(statement->flags & SQL_STMT_PREPARED))
        DSQL_post_sql_error(-901, qel_unprepared_stmt);
}

QEL_STATUS execute_work(qel_tr_handle* transaction, qel_stmt_handle* variable, uint16_t in_message_type,
                        const SqlClientMessages& messages) {
    SqlStatement* statement = statement_of(variable);
    require_prepared(statement);
    statement->transaction = transaction ? *transaction : 0;
    if (in_message_type == 0xFFFF && is_type(statement, Type::STMT_SELECT))
        statement->type = static_cast<int32_t>(Type::STMT_EMBEDDED_SELECT);
    if ((!transaction || !*transaction) && !is_type(statement, Type::STMT_START_TRANSACTION))
        DSQL_post_sql_error(-901, qel_bad_trans_handle);
    if (has_cursor_type(statement) && (statement->flags & SQL_STMT_CURSOR_OPEN))
        DSQL_post_sql_error(-502, qel_dsql_cursor_open_err);
    const bool singleton = is_type(statement, Type::STMT_SELECT) && messages.out_length != 0;
    QEL_STATUS result = 0;
    if (!is_type(statement, Type::STMT_EMBEDDED_SELECT))
        result = run_statement(statement, transaction, messages, singleton);
    if (opens_cursor(statement, messages.out_length)) {
        statement->flags &= static_cast<uint16_t>(~SQL_STMT_END_OF_ROWS);
        DSQL_open_cursor(statement, &statement->transaction);
    }
    return result ? result : succeed();
}

// A cursor name as the caller wrote it: between double quotes as written
// (a doubled quote standing for one), else up to the first blank,
// upper-cased; at most kCursorNameLimit characters.
std::string cursor_name_of(const char* written) {
    std::string name;
    if (!written)
        return name;
    if (written[0] == '"') {
        for (const char* at = written + 1; *at && name.size() < kCursorNameLimit; ++at) {
            if (*at == '"') {
                if (at[1] != '"')
                    break;
                ++at;
            }
            name += *at;
        }
        return name;
    }
    for (const char* at = written; *at && *at != ' ' && name.size() < kCursorNameLimit; ++at)
        name += (*at >= 'a' && *at <= 'z') ? static_cast<char>(*at - 'a' + 'A') : *at;
    return name;
}

}  // namespace

SqlDialect DSQL_split_dialect(uint16_t argument) {
    if (argument >= 10)
        return {static_cast<uint16_t>(argument / 10), static_cast<uint16_t>(argument % 10)};
    return {argument, 2};
}

QEL_STATUS DSQL_allocate_sql_statement(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* variable) {
    return run_entry(status, [&] {
        SqlDatabase* record = find_sql_database(database);
        SqlStatement* statement = DSQL_new_statement(record);
        *variable = statement->handle;
        return succeed();
    });
}

QEL_STATUS DSQL_prepare_sql(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* variable, uint16_t length,
                            const char* text, uint16_t dialect, uint16_t item_length, const uint8_t* items,
                            uint16_t buffer_length, uint8_t* buffer) {
    return run_entry(status, [&] {
        SqlStatement* old = variable ? DSQL_find_statement(*variable) : nullptr;
        if (!old || !old->database)
            DSQL_post_sql_error(-901, qel_bad_req_handle);
        DSQL_use_statement(old);
        if (old->flags & SQL_STMT_CURSOR_OPEN)
            DSQL_post_sql_error(-519, qel_dsql_open_cursor_request);
        const SqlDialect split = DSQL_split_dialect(dialect);
        SqlStatement* statement = DSQL_new_statement(old->database);
        DSQL_use_statement(statement);
        auto release = make_scope_guard([&] {
            DSQL_use_statement(old);
            keep_failure_texts_in(old->strings);
            release_statement(statement, true);
        });
        statement->transaction = transaction ? *transaction : 0;
        statement->client_dialect = split.client_dialect;
        const SqlNode* root = prepare_text(statement, length, text, split.client_dialect, split.parser_version);
        if (is_type(statement, Type::STMT_DDL) && root && root->kind == SqlNodeKind::node_define_database)
            DSQL_post_sql_error(-530, qel_dsql_crdb_prepare_err);
        statement->flags |= SQL_STMT_PREPARED;
        release.dismiss();
        release_statement(old, true);
        DSQL_use_statement(statement);
        *variable = statement->handle;
        statement_info(statement, items ? item_length : 0, items, buffer ? buffer_length : 0, buffer);
        return succeed();
    });
}

QEL_STATUS DSQL_execute_sql(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* variable,
                            uint16_t in_blr_length, const uint8_t* in_blr, uint16_t in_message_type,
                            uint16_t in_message_length, const uint8_t* in_message, uint16_t out_blr_length,
                            const uint8_t* out_blr, uint16_t, uint16_t out_message_length, uint8_t* out_message) {
    const SqlClientMessages messages{in_blr_length,  in_blr,  in_message_length,  in_message,
                                     out_blr_length, out_blr, out_message_length, out_message};
    return run_entry(status, [&] { return execute_work(transaction, variable, in_message_type, messages); });
}

QEL_STATUS DSQL_execute_immediate_masked(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                         uint16_t length, const char* text, SqlDialect dialect, uint16_t in_blr_length,
                                         const uint8_t* in_blr, uint16_t in_message_length, const uint8_t* in_message,
                                         uint16_t out_blr_length, const uint8_t* out_blr, uint16_t out_message_length,
                                         uint8_t* out_message, uint32_t allowed_types) {
    const SqlClientMessages messages{in_blr_length,  in_blr,  in_message_length,  in_message,
                                     out_blr_length, out_blr, out_message_length, out_message};
    return run_entry(status, [&] {
        SqlDatabase* record = find_sql_database(database);
        SqlStatement* statement = DSQL_new_statement(record);
        DSQL_use_statement(statement);
        auto release = make_scope_guard([&] {
            keep_failure_texts_in(SQL_thread_string_area());
            release_statement(statement, true);
        });
        statement->transaction = transaction ? *transaction : 0;
        statement->client_dialect = dialect.client_dialect;
        prepare_text(statement, length, text, dialect.client_dialect, dialect.parser_version);
        const auto type = static_cast<uint32_t>(statement->type);
        if (type >= 32 || !(allowed_types & (1u << type)))
            DSQL_post_sql_error(-901, qel_wish_list);
        const QEL_STATUS result = run_statement(statement, transaction, messages, false);
        return result ? result : succeed();
    });
}

QEL_STATUS DSQL_execute_sql_immediate(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                      uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                      const uint8_t* in_blr, uint16_t, uint16_t in_message_length,
                                      const uint8_t* in_message, uint16_t out_blr_length, const uint8_t* out_blr,
                                      uint16_t, uint16_t out_message_length, uint8_t* out_message) {
    return DSQL_execute_immediate_masked(status, database, transaction, length, text, DSQL_split_dialect(dialect),
                                         in_blr_length, in_blr, in_message_length, in_message, out_blr_length, out_blr,
                                         out_message_length, out_message, kSqlAllStatementTypes);
}

QEL_STATUS DSQL_fetch_sql(QEL_STATUS* status, qel_stmt_handle* variable, uint16_t blr_length, const uint8_t* blr,
                          uint16_t, uint16_t message_length, uint8_t* message) {
    return run_entry(status, [&]() -> QEL_STATUS {
        SqlStatement* statement = statement_of(variable);
        const bool cursor_type = has_cursor_type(statement) && !is_type(statement, Type::STMT_PUT_SEGMENT);
        if (cursor_type && !(statement->flags & SQL_STMT_CURSOR_OPEN))
            DSQL_post_sql_error(-504, qel_dsql_cursor_err);
        if (is_type(statement, Type::STMT_GET_SEGMENT))
            return fetch_segment(statement, blr_length, blr, message_length, message);
        SqlMessage* receive = statement->receive;
        if (!receive || !statement->request)
            DSQL_post_sql_error(-504, qel_dsql_cursor_err);
        if (blr_length)
            check_message_blr(blr_length, blr, message_length, receive);
        // The end stays the answer: the finished request is not asked again.
        if (statement->flags & SQL_STMT_END_OF_ROWS) {
            succeed();
            return 100;
        }
        QEL_LONG code = 0;
        {
            SqlOutsideEngine outside;
            code = qel_receive(SQL_context()->status, &statement->request, receive->number, receive->length,
                               receive->buffer, 0);
        }
        if (code)
            rethrow_status();
        if (statement->end_of_rows && CONV_load<int16_t>(statement->end_of_rows->internal.address) == 0) {
            statement->flags |= SQL_STMT_END_OF_ROWS;
            succeed();
            return 100;
        }
        move_message_values(nullptr, receive, 0, nullptr, message_length, message);
        return succeed();
    });
}

QEL_STATUS DSQL_insert_sql(QEL_STATUS* status, qel_stmt_handle* variable, uint16_t blr_length, const uint8_t* blr,
                           uint16_t, uint16_t message_length, const uint8_t* message) {
    return run_entry(status, [&] {
        SqlStatement* statement = statement_of(variable);
        if (is_type(statement, Type::STMT_PUT_SEGMENT) && !(statement->flags & SQL_STMT_CURSOR_OPEN))
            DSQL_post_sql_error(-504, qel_dsql_cursor_err);
        if (blr_length && statement->receive)
            check_message_blr(blr_length, blr, message_length, statement->receive);
        if (is_type(statement, Type::STMT_PUT_SEGMENT))
            insert_segment(statement, 0, nullptr, message_length, message);
        return succeed();
    });
}

QEL_STATUS DSQL_free_sql_statement(QEL_STATUS* status, qel_stmt_handle* variable, uint16_t option) {
    return run_entry(status, [&] {
        SqlStatement* statement = statement_of(variable);
        if (option & kSqlFreeDrop) {
            release_statement(statement, true);
            *variable = 0;
        } else if (option & kSqlFreeClose) {
            if (!(statement->flags & SQL_STMT_CURSOR_OPEN))
                DSQL_post_sql_error(-501, qel_dsql_cursor_close_err);
            end_cursor(statement);
        }
        return succeed();
    });
}

QEL_STATUS DSQL_set_sql_cursor(QEL_STATUS* status, qel_stmt_handle* variable, const char* cursor_name, uint16_t) {
    return run_entry(status, [&] {
        SqlStatement* statement = statement_of(variable);
        const std::string name = cursor_name_of(cursor_name);
        if (name.empty())
            DSQL_post_sql_error(-502, qel_dsql_decl_err);
        const SqlSymbol* found =
            HSHD_find_symbol(statement->database, name.data(), name.size(), SqlSymbolType::cursor, 0);
        if (found && found == statement->cursor_symbol)
            return succeed();
        if (found || statement->cursor_symbol)
            DSQL_post_sql_error(-502, qel_dsql_decl_err);
        statement->cursor_symbol =
            SYMBOL_new(statement->database, name.data(), name.size(), SqlSymbolType::cursor, statement);
        return succeed();
    });
}

QEL_STATUS DSQL_declare_sql_cursor(QEL_STATUS* status, qel_stmt_handle* statement, const char* cursor_name,
                                   uint16_t type) {
    return DSQL_set_sql_cursor(status, statement, cursor_name, type);
}

QEL_STATUS DSQL_sql_statement_info(QEL_STATUS* status, qel_stmt_handle* variable, uint16_t item_length,
                                   const uint8_t* items, uint16_t buffer_length, uint8_t* buffer) {
    return run_entry(status, [&] {
        SqlStatement* statement = statement_of(variable);
        statement_info(statement, items ? item_length : 0, items, buffer ? buffer_length : 0, buffer);
        return succeed();
    });
}

}  // namespace Kolvane
