// transaction_calls.cpp: transactions on one database through the
// dispatcher.
#include "dispatch/api/transaction_calls.h"

#include <cstdarg>

#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"

namespace Kolvane {

namespace {

enum class TransactionEnd { commit, rollback };

// The start of a transaction on one database (inside the scheduler).
QEL_STATUS start_one(QEL_STATUS* status, qel_tr_handle* variable, uint32_t database_value, int tpb_length,
                     const char* tpb) {
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_post_code(status, qel_bad_db_handle);
    const uint16_t n = database->implementation;
    uint32_t own_database = database->implementation_handle;
    uint32_t made = 0;
    auto start = DISP_entry<DispatchSlot::vtd_start_transaction>(n);
    const QEL_STATUS code =
        start ? start(status, &made, 1, &own_database, tpb_length, reinterpret_cast<const uint8_t*>(tpb))
              : DISP_unavailable(status);
    if (code)
        return DISP_return_code(status);
    const uint32_t value = DISP_new_handle(n, DispatchKind::transaction);
    if (!value) {
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        if (auto rollback = DISP_entry<DispatchSlot::vtd_rollback_transaction>(n))
            rollback(scratch, &made);
        *variable = 0;
        return DISP_post_code(status, qel_virmemexh);
    }
    DispatchHandle* transaction = DISP_handle(value, DispatchKind::transaction);
    transaction->implementation_handle = made;
    transaction->parent = database_value;
    *variable = value;
    DISP_keep_warnings(status);
    return 0;
}

QEL_LONG end_transaction(TransactionEnd end, QEL_STATUS* caller, qel_tr_handle* variable) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!DISP_handle(value, DispatchKind::transaction))
        return DISP_post_code(status, qel_bad_trans_handle);
    DispatchEntry entry;
    const DispatchHandle* transaction = DISP_handle(value, DispatchKind::transaction);
    if (!transaction)
        return DISP_post_code(status, qel_bad_trans_handle);
    const uint16_t n = transaction->implementation;
    uint32_t own = transaction->implementation_handle;
    auto routine = end == TransactionEnd::commit ? DISP_entry<DispatchSlot::vtd_commit_transaction>(n)
                                                 : DISP_entry<DispatchSlot::vtd_rollback_transaction>(n);
    const QEL_STATUS code = routine ? routine(status, &own) : DISP_unavailable(status);
    if (code)
        return static_cast<QEL_LONG>(entry.leave_and_return(status));
    DISP_free_handle(value);
    entry.leave();
    *variable = 0;
    return 0;
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_start_transaction(QEL_STATUS* caller, qel_tr_handle* variable, int count, ...) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_trans_handle);
    if (count < 1)
        return DISP_post_code(status, qel_bad_tpb_form);
    if (count > 1)
        return DISP_post_code(status, qel_unavailable);
    va_list arguments;
    va_start(arguments, count);
    qel_db_handle* database = va_arg(arguments, qel_db_handle*);
    const int tpb_length = va_arg(arguments, int);
    const char* tpb = va_arg(arguments, const char*);
    va_end(arguments);
    const uint32_t database_value = database ? *database : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_post_code(status, qel_bad_db_handle);
    if (tpb_length < 0 || (tpb_length > 0 && !tpb))
        return DISP_post_code(status, qel_bad_tpb_form);
    DispatchEntry entry;
    return static_cast<QEL_LONG>(start_one(status, variable, database_value, tpb_length, tpb));
}

QEL_LONG qel_commit_transaction(QEL_STATUS* status, qel_tr_handle* transaction) {
    return end_transaction(TransactionEnd::commit, status, transaction);
}

QEL_LONG qel_rollback_transaction(QEL_STATUS* status, qel_tr_handle* transaction) {
    return end_transaction(TransactionEnd::rollback, status, transaction);
}

QEL_LONG qel_start_multiple(QEL_STATUS* status, qel_tr_handle*, int16_t, const QEL_TEB*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_commit_retaining(QEL_STATUS* status, qel_tr_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_rollback_retaining(QEL_STATUS* status, qel_tr_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_prepare_transaction(QEL_STATUS* status, qel_tr_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_prepare_transaction_msg(QEL_STATUS* status, qel_tr_handle*, uint16_t, const char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_reconnect_transaction(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, uint16_t, const char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_transaction_info(QEL_STATUS* status, qel_tr_handle*, uint16_t, const char*, uint16_t, char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}

QEL_LONG qel_register_transaction_cleanup(QEL_STATUS* status, qel_tr_handle*, qel_tr_cleanup_routine, void*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
