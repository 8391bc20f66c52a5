// execute_statement_text.cpp: EXECUTE STATEMENT texts of the engine run as
// execute immediate, and the lookup of an attachment's API database handle.
#include "sql/statements/execute_statement_text.h"

#include <cctype>

#include "common/memory/scope_guard.h"
#include "dispatch/api/engine_statements.h"
#include "dispatch/api/statement_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "sql/base/records.h"
#include "sql/statements/sql_entries.h"

namespace Kolvane {

namespace {

QEL_STATUS post(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
    return code;
}

// The database handles of the engine in this process whose implementation
// handle is the attachment.
bool of_attachment(qel_db_handle handle, const void* argument) {
    const DispatchHandle* database = DISP_handle(handle, DispatchKind::database);
    return database && database->implementation == kEngineImplementation &&
           database->implementation_handle == *static_cast<const uint32_t*>(argument);
}

bool begins_with(const char* text, size_t length, const char* word) {
    size_t at = 0;
    for (; *word; ++word) {
        while (at < length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
        if (at >= length || std::tolower(static_cast<unsigned char>(text[at])) != *word)
            return false;
        ++at;
    }
    return true;
}

// The keep symbol ko_sql asks the linker for, so the install below runs.
struct InstallAtStart {
    InstallAtStart() { DSQL_install_execute_statement(); }
};
const InstallAtStart install_at_start;

}  // namespace

uint32_t DSQL_execute_statement_mask(const char* text, size_t length) {
    if (!text)
        return kSqlExecuteStatementTypes;
    if (begins_with(text, length, "createdatabase") || begins_with(text, length, "createschema"))
        return 0;
    return kSqlExecuteStatementTypes;
}

uint32_t DSQL_find_api_database(QEL_STATUS* status, uint32_t attachment) {
    if (SqlDatabase* database = DSQL_find_database_where(&of_attachment, &attachment))
        return database->handle;
    post(status, qel_bad_db_handle);
    return 0;
}

QEL_STATUS DSQL_execute_statement_text(QEL_STATUS* status, uint32_t attachment, uint32_t transaction, const char* text,
                                       uint16_t length) {
    SqlDatabase* record = DSQL_find_database_where(&of_attachment, &attachment);
    if (!record)
        return post(status, qel_bad_db_handle);
    qel_db_handle database = record->handle;
    // A real handle of the table, so that every API call the statement
    // makes finds it; freed on every way out.
    qel_tr_handle handle = DISP_engine_transaction(status, database, transaction);
    if (!handle)
        return status[1];
    auto free_handle = make_scope_guard([&] { DISP_free_engine_transaction(handle); });
    const uint16_t dialect = record->dialect > 0 ? static_cast<uint16_t>(record->dialect) : 3;
    return DSQL_execute_immediate_masked(status, &database, &handle, length, text, DSQL_split_dialect(dialect), 0,
                                         nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                         DSQL_execute_statement_mask(text, length));
}

void DSQL_install_execute_statement() {
    DispatchSqlLayer layer = DISP_sql_layer();
    layer.execute_statement_text = &DSQL_execute_statement_text;
    layer.find_api_database = &DSQL_find_api_database;
    DISP_install_sql_layer(layer);
    DISP_install_engine_statements();
}

}  // namespace Kolvane

// Asked for by ko_sql's users, so that the linker keeps this module.
extern "C" const int kolvane_execute_statement_linked = 1;
