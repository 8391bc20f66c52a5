// engine_statements.cpp: the executor's EXECUTE STATEMENT calls served by
// the public API and the SQL layer, and the transaction handles they use.
#include "dispatch/api/engine_statements.h"

#include <mutex>

#include "dispatch/api/statement_calls.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/requests/executor/execute_statement.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

namespace {

// Connects the engine's EXECUTE STATEMENT to the public API and the SQL layer.
// DISP_install_engine_statements gives the executor a table of calls and a routine for text
// without results. Through the table the executor finds the API database of an attachment, wraps
// the running engine transaction in a dispatcher handle, and then uses the ordinary statement
// calls. The wrapper has to be freed with DISP_free_engine_transaction. Failures are posted to the
// status vector along with a 0 handle, or thrown into the request by run_text.
QEL_STATUS post(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
    return code;
}

EngineHandle transaction_handle(TransactionRecord* transaction) {
    // A null transaction gives 0, which DISP_engine_transaction refuses with qel_bad_trans_handle.
    return transaction ? ENG_handle_find(EngineHandleKind::transaction, transaction) : 0;
}

uint32_t find_database(QEL_STATUS* status, AttachmentRecord* attachment) {
    const auto find = DISP_sql_layer().find_api_database;
    // A missing layer routine, a null attachment and an attachment without a handle all look the
    // same to the executor: a bad database handle.
    if (!find || !attachment || !attachment->handle) {
        post(status, qel_bad_db_handle);
        return 0;
    }
    return find(status, attachment->handle);
}

uint32_t open_transaction(QEL_STATUS* status, uint32_t database, TransactionRecord* transaction) {
    return DISP_engine_transaction(status, database, transaction_handle(transaction));
}

// EXECUTE STATEMENT without results: the layer runs the text in the
// request's attachment and transaction; its failure is the request's.
void run_text(EngineContext*, KEX_REQ* request, const char* text, uint32_t length) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const auto execute = DISP_sql_layer().execute_statement_text;
    const EngineHandle attachment = request->attachment ? request->attachment->handle : 0;
    // Without a routine in the SQL layer the statement fails with qel_wish_list. Only a call that
    // returns 0 leaves early; both kinds of failure reach the throw at the end.
    if (!execute)
        post(status, qel_wish_list);
    else if (!execute(status, attachment, transaction_handle(request->transaction), text,
                      static_cast<uint16_t>(length)))
        return;
    EXS_throw_api_status(status);
}

// The entries are matched by position, so their order must follow the members of ExeStatementApi.
// The table is static because the executor is given its address.
const ExeStatementApi kApi{&find_database,
                           &open_transaction,
                           &DISP_free_engine_transaction,
                           &qel_dsql_allocate_statement,
                           &qel_dsql_prepare,
                           &qel_dsql_describe_output,
                           &qel_dsql_execute,
                           &qel_dsql_fetch,
                           &qel_dsql_free_statement};

}  // namespace

uint32_t DISP_engine_transaction(QEL_STATUS* status, uint32_t database, uint32_t engine_transaction) {
    const DispatchHandle* owner = DISP_handle(database, DispatchKind::database);
    if (!owner) {
        post(status, qel_bad_db_handle);
        return 0;
    }
    if (!engine_transaction) {
        post(status, qel_bad_trans_handle);
        return 0;
    }
    // Copied out before the new handle is made, so that owner is not used after the handle table
    // has changed.
    const uint16_t implementation = owner->implementation;
    const uint32_t value = DISP_new_handle(implementation, DispatchKind::transaction);
    DispatchHandle* made = value ? DISP_handle(value, DispatchKind::transaction) : nullptr;
    if (!made) {
        post(status, qel_virmemexh);
        return 0;
    }
    // No transaction is started: the new handle refers to the one the engine already runs, and
    // parent ties it to its database.
    made->implementation_handle = engine_transaction;
    made->parent = database;
    return value;
}

void DISP_free_engine_transaction(uint32_t transaction) {
    // Only the dispatcher's handle is freed; the engine's transaction is neither committed nor
    // rolled back. A value that is not a transaction handle is ignored.
    if (DISP_handle(transaction, DispatchKind::transaction))
        DISP_free_handle(transaction);
}

void DISP_install_engine_statements() {
    static std::once_flag once;
    // Repeated or concurrent calls install the table and the routine once.
    std::call_once(once, [] {
        EXE_install_statement_api(&kApi);
        EXE_install_sql_routine(&run_text);
    });
}

}  // namespace Kolvane
