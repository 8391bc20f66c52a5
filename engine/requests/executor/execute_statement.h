// execute_statement.h: EXECUTE STATEMENT ... INTO: a text run through the
// public API in the request's attachment and transaction, its rows read into
// the node's targets one at a time.
#pragma once

// The executor stands below the dispatcher, so the dispatcher installs the
// API calls used here (EXE_install_statement_api); without them the node is
// refused with `wish_list`.  Every call is made with the scheduler left and
// the transaction's statement_nesting raised around it; an open refuses a
// transaction already 50 deep (`req_max_clones_exceeded`).
//
// Each node keeps its cursor in its impure area (ExsCursor): the API
// handles, a descriptor area with one variable per target and the data
// buffer its variables point into.  The transaction handle is a real entry
// of the dispatcher's table, made at open and freed at close.  A request
// with an open cursor carries REQF_EXS_OPEN so that its unwind closes it.

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"

namespace Kolvane {

struct EngineContext;
struct TransactionRecord;
struct AttachmentRecord;

// A request with at least one EXECUTE STATEMENT cursor opened since its
// start (the unwind closes what is still open).
inline constexpr uint32_t REQF_EXS_OPEN = 0x800000;

// The public API as the dispatcher gives it to the executor.
struct ExeStatementApi {
    // The API database handle whose implementation handle is the
    // attachment; 0 with the reason in status when there is none.  This and
    // the transaction calls are made inside the scheduler.
    uint32_t (*find_database)(QEL_STATUS* status, AttachmentRecord* attachment);
    // A new registered transaction handle standing for the engine's
    // transaction under the API database; 0 with the reason in status.
    uint32_t (*open_transaction)(QEL_STATUS* status, uint32_t database, TransactionRecord* transaction);
    // Frees a handle open_transaction made (the engine's transaction goes on).
    void (*close_transaction)(uint32_t transaction);
    QEL_LONG (*allocate)(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement);
    QEL_LONG (*prepare)
    (QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t length, const char* text,
     uint16_t dialect, void* area);
    QEL_LONG (*describe)(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area);
    QEL_LONG (*execute)
    (QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t dialect, void* in_area);
    QEL_LONG (*fetch)(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* out_area);
    QEL_LONG (*free)(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t option);
};

// Installs the calls (null: none; EXECUTE STATEMENT ... INTO is refused).
void EXE_install_statement_api(const ExeStatementApi* api);
const ExeStatementApi* EXE_statement_api();

// The cursor in a node_execute_text_into's impure area (zero: closed).
struct ExsCursor {
    uint32_t database;     // the API database handle
    uint32_t transaction;  // the registered transaction handle
    uint32_t statement;    // 0 when no statement is open
    uint32_t single;       // the node wants one row
    XSQLDA* area;          // one variable per target
    uint8_t* buffer;       // the variables' data and indicators
};
static_assert(sizeof(ExsCursor) <= 6 * sizeof(void*));

// Prepares and runs the node's text (node(0)) with one output variable per
// target.  A text without columns: `wish_list`; columns and targets
// differing in number: `wronumarg`.
void EXS_open(EngineContext* context, TreeNode* node, int targets, bool single);

// The next row into the node's targets (node(2)...) -> true when one was
// assigned.  A single-row cursor checks that no second row follows
// (`sing_select_err`) and then closes, answering false.
bool EXS_fetch(EngineContext* context, TreeNode* node);

// Drops an open statement and frees the cursor's handle and buffers.
// Never throws: a failure of the drop is not reported (unwinds call it).
void EXS_close(EngineContext* context, TreeNode* node);

// Makes the vector an API call left the thread's (its texts saved where
// the thread's errors keep theirs) and throws it.
[[noreturn]] void EXS_throw_api_status(const QEL_STATUS* status);

// Closes every cursor still open in the request (its unwind).
void EXS_close_request(EngineContext* context, KEX_REQ* request);

// Moves one column (its SQL type, scale, length, data and indicator as the
// API left them) into a target descriptor, whose type must match.  Text is
// copied up to the shorter of the two and a CHAR target padded, a VARCHAR
// target given the copied length; exact numbers of another scale are
// rescaled in integers (`arith_except` on overflow, truncated when the
// scale drops).  -> false when the column is null (nothing moved).
bool EXS_move_column(const ExtendedSqlVariable& column, const ValueDescriptor& target);

}  // namespace Kolvane
