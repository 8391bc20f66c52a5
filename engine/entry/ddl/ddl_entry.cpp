// ddl_entry.cpp: the DDL entry.
#include "engine/entry/ddl/ddl_entry.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/entry/ddl/ddl_executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/transaction_end.h"

namespace Kolvane {

QEL_STATUS ENG_ddl(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, uint16_t length,
                   const uint8_t* dyn) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        // The transaction is checked before the string runs, so a handle that fails the check has
        // changed nothing.
        TransactionRecord* record = ENG_check_transaction(context, transaction, qel_segstr_wrong_db);
        DYN_ddl(context, record, length, dyn);
        // The flag is tested only after DYN_ddl has returned. A string that fails throws past this
        // point and neither commits nor rolls back here.
        if (!(record->flags & TRF_AUTOCOMMIT_DUE))
            return;
        // Cleared before the commit, so the retained transaction does not carry the mark into its
        // next call, even when the commit throws.
        record->flags &= ~TRF_AUTOCOMMIT_DUE;
        // A failed commit rolls the transaction back retaining; the
        // commit's error stays the call's (the rollback's is dropped).
        auto roll_back = make_scope_guard([&] {
            // TRN_rollback may overwrite the vector while the commit's exception is still
            // unwinding, hence the copy taken before it and put back after it.
            QEL_STATUS saved[QEL_STATUS_LENGTH];
            std::copy(status, status + QEL_STATUS_LENGTH, saved);
            try {
                TRN_rollback(context, record, true);
            } catch (const status_exception&) {
            }
            std::copy(saved, saved + QEL_STATUS_LENGTH, status);
        });
        TRN_commit(context, record, true);
        roll_back.dismiss();
    });
}

}  // namespace Kolvane
