// api_calls.h: the public API routines the SQL layer calls, behind one
// table so that every call leaves the engine scheduler around itself and
// the calls whose results are ignored (closing, unwinding, releasing) are
// counted.
#pragma once

// Each SQL_api_* routine leaves the scheduler when the thread holds it,
// makes the call, and enters again (the layer never calls the API from
// inside the scheduler).  The table starts with the public API's routines;
// a test installs its own around its calls.
//
// Ignored results: release_statement, end_cursor and the cursor close of a
// transaction's end make their calls with a local vector and go on
// whatever the answer; each failed one adds one to its counter, so that a
// run can see how many were lost.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Called while a transaction ends, outside the scheduler, with the value
// the handle had.
using SqlTransactionCleanup = qel_tr_cleanup_routine;

struct SqlApiCalls {
    QEL_LONG (*database_info)
    (QEL_STATUS* status, qel_db_handle* database, int16_t item_length, const char* items, int16_t buffer_length,
     char* buffer);
    QEL_LONG (*register_database_cleanup)
    (QEL_STATUS* status, qel_db_handle* database, qel_db_cleanup_routine routine, void* argument);
    QEL_LONG (*register_transaction_cleanup)
    (QEL_STATUS* status, qel_tr_handle* transaction, SqlTransactionCleanup routine, void* argument);
    QEL_LONG (*release_request)(QEL_STATUS* status, qel_req_handle* request);
    QEL_LONG (*unwind_request)(QEL_STATUS* status, qel_req_handle* request, uint16_t level);
    QEL_LONG (*close_blob)(QEL_STATUS* status, qel_blob_handle* blob);
};

// The routines in use.
const SqlApiCalls& SQL_api();

// Replaces the table (null entries keep the routine in use) and returns
// the one it replaced.  Installed before the layer's first call, or by a
// test around its own calls.
SqlApiCalls SQL_install_api(const SqlApiCalls& calls);

// The calls, each outside the scheduler.
QEL_LONG SQL_api_database_info(QEL_STATUS* status, qel_db_handle* database, int16_t item_length, const char* items,
                               int16_t buffer_length, char* buffer);
QEL_LONG SQL_api_register_database_cleanup(QEL_STATUS* status, qel_db_handle* database, qel_db_cleanup_routine routine,
                                           void* argument);
QEL_LONG SQL_api_register_transaction_cleanup(QEL_STATUS* status, qel_tr_handle* transaction,
                                              SqlTransactionCleanup routine, void* argument);

// Calls whose result is ignored: made with a local vector, a failure only
// counted.
enum class SqlIgnoredCall { release_request, unwind_request, close_blob };
void SQL_api_release_request_ignoring(qel_req_handle* request);
void SQL_api_unwind_request_ignoring(qel_req_handle* request, uint16_t level);
void SQL_api_close_blob_ignoring(qel_blob_handle* blob);

// Failed calls of that kind whose result was ignored, since the process
// started.
uint64_t SQL_ignored_failures(SqlIgnoredCall call);

// Leaves the scheduler for the guard's life when the thread holds it.
class SqlOutsideEngine {
public:
    SqlOutsideEngine();
    ~SqlOutsideEngine();
    SqlOutsideEngine(const SqlOutsideEngine&) = delete;
    SqlOutsideEngine& operator=(const SqlOutsideEngine&) = delete;

private:
    bool left_;
};

}  // namespace Kolvane
