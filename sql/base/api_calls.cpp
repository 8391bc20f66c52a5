// api_calls.cpp: the table of public API routines the SQL layer calls, the
// scheduler bracket around each call, and the counters of ignored failures.
#include "sql/base/api_calls.h"

#include <atomic>

#include "common/threads/scheduler.h"

namespace Kolvane {

namespace {

// Read by every thread, replaced only before the layer's first call or by a
// test between its own calls.
SqlApiCalls api = {qel_database_info,
                   qel_register_database_cleanup,
                   qel_register_transaction_cleanup,
                   qel_release_request,
                   qel_unwind_request,
                   qel_close_blob};

// Indexed by the value of SqlIgnoredCall, so a new enumerator needs another slot. The counters
// start at zero.
std::atomic<uint64_t> ignored[3];

// Any nonzero code counts as a failure. Relaxed order is enough because the counters guard no
// other data; only the additions must not be lost.
void count(SqlIgnoredCall call, QEL_LONG code) {
    if (code)
        ignored[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
}

template <typename T>
void take(T& slot, T routine) {
    if (routine)
        slot = routine;
}

}  // namespace

// What the thread held is remembered, so the destructor enters again only if this guard left. A
// guard made by a thread that does not hold the scheduler does nothing at either end.
SqlOutsideEngine::SqlOutsideEngine() : left_(SCH_thread_holds_engine()) {
    if (left_)
        SCH_release_engine();
}

SqlOutsideEngine::~SqlOutsideEngine() {
    if (left_)
        SCH_acquire_engine();
}

// The reference is to the live table, so a later SQL_install_api shows through it.
const SqlApiCalls& SQL_api() { return api; }

SqlApiCalls SQL_install_api(const SqlApiCalls& calls) {
    // Copied before any slot changes. The table starts full and take never stores null, so the
    // copy is complete, and installing it again restores every routine, even after a partial
    // replacement.
    const SqlApiCalls before = api;
    take(api.database_info, calls.database_info);
    take(api.register_database_cleanup, calls.register_database_cleanup);
    take(api.register_transaction_cleanup, calls.register_transaction_cleanup);
    take(api.release_request, calls.release_request);
    take(api.unwind_request, calls.unwind_request);
    take(api.close_blob, calls.close_blob);
    return before;
}

QEL_LONG SQL_api_database_info(QEL_STATUS* status, qel_db_handle* database, int16_t item_length, const char* items,
                               int16_t buffer_length, char* buffer) {
    // The guard lives until the return value has been computed, so the scheduler is entered again
    // only after the API routine has finished.
    SqlOutsideEngine outside;
    return api.database_info(status, database, item_length, items, buffer_length, buffer);
}

QEL_LONG SQL_api_register_database_cleanup(QEL_STATUS* status, qel_db_handle* database, qel_db_cleanup_routine routine,
                                           void* argument) {
    SqlOutsideEngine outside;
    return api.register_database_cleanup(status, database, routine, argument);
}

QEL_LONG SQL_api_register_transaction_cleanup(QEL_STATUS* status, qel_tr_handle* transaction,
                                              SqlTransactionCleanup routine, void* argument) {
    SqlOutsideEngine outside;
    return api.register_transaction_cleanup(status, transaction, routine, argument);
}

void SQL_api_release_request_ignoring(qel_req_handle* request) {
    // The failure's details go into this vector and are dropped with it, so an error the caller is
    // already reporting is not overwritten.
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SqlOutsideEngine outside;
    // The counting also happens before the guard ends, outside the scheduler, which the atomic
    // counter allows.
    count(SqlIgnoredCall::release_request, api.release_request(local, request));
}

void SQL_api_unwind_request_ignoring(qel_req_handle* request, uint16_t level) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SqlOutsideEngine outside;
    count(SqlIgnoredCall::unwind_request, api.unwind_request(local, request, level));
}

void SQL_api_close_blob_ignoring(qel_blob_handle* blob) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SqlOutsideEngine outside;
    count(SqlIgnoredCall::close_blob, api.close_blob(local, blob));
}

uint64_t SQL_ignored_failures(SqlIgnoredCall call) {
    return ignored[static_cast<int>(call)].load(std::memory_order_relaxed);
}

}  // namespace Kolvane
