// database_calls.cpp: attach, create, detach, drop, database information,
// DDL, cancel and cleanup registration through the dispatcher.
#include "dispatch/api/database_calls.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dispatch/api/database_names.h"
#include "dispatch/api/object_handles.h"
#include "dispatch/api/statement_calls.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/drop_database.h"

namespace Kolvane {

namespace {

// Routes the calls that concern a whole database to the implementation that serves it. Attach and
// create share make_database, which offers the name to the enabled implementations and wraps the
// winner's own handle in a dispatcher handle. Detach, drop and purge share end_database, which
// lets the implementation finish first and frees the dispatcher's records only after that. A
// DispatchEntry spans the work inside the scheduler; a handle checked before it is looked up again
// within it. Cleanup routines and an image's own DDL routine run after the entry has been left.
enum class MakeKind { attach, create };
enum class EndKind { detach, drop, purge };

// Negative lengths become 0 here, since a plain cast would turn -1 into 65535.
uint16_t length_of(int16_t length) { return length > 0 ? static_cast<uint16_t>(length) : 0; }

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A copy of the expanded name in memory that outlives the call, or null.
char* copy_name(const char* name) {
    const size_t size = std::strlen(name) + 1;
    // The exception must not leave this function: hand_out still has to undo the attach or create,
    // and null tells it to.
    try {
        auto* copy = static_cast<char*>(vtd__alloc(size));
        std::memcpy(copy, name, size);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Gives back what implementation n made when its handle cannot be had.
void give_back(MakeKind kind, uint16_t n, uint32_t made) {
    // The outcome of the undo goes into a scratch vector, so that it can't replace the
    // out-of-memory error the caller is about to get.
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    // An attach is undone by a detach, which leaves the existing database in place. A create is
    // undone by a drop, because the caller was never given the database it made.
    if (kind == MakeKind::attach) {
        if (auto detach = DISP_entry<DispatchSlot::vtd_detach_database>(n))
            detach(scratch, &made);
    } else if (auto drop = DISP_entry<DispatchSlot::qel_drop_database>(n)) {
        drop(scratch, &made);
    }
}

// One implementation's attach or create into vector -> its code.
QEL_STATUS offer(MakeKind kind, uint16_t n, QEL_STATUS* vector, const DatabaseName& name, uint16_t dpb_length,
                 const uint8_t* dpb, uint32_t* made) {
    // A missing entry is answered as unavailable, so the loop in make_database treats it like any
    // other refusal and goes on to the next implementation.
    if (kind == MakeKind::attach) {
        auto attach = DISP_entry<DispatchSlot::vtd_attach_database>(n);
        return attach ? attach(vector, name.name_length, name.name, made, dpb_length, dpb, name.expanded)
                      : DISP_unavailable(vector);
    }
    auto create = DISP_entry<DispatchSlot::vtd_create_database>(n);
    return create ? create(vector, name.name_length, name.name, made, dpb_length, dpb, 0, name.expanded)
                  : DISP_unavailable(vector);
}

// The handle of what implementation n made (inside the scheduler).
QEL_STATUS hand_out(MakeKind kind, uint16_t n, uint32_t made, DatabaseName& name, QEL_STATUS* status,
                    qel_db_handle* variable) {
    // Once the file exists its canonical path may differ from the one
    // computed before (a link made by the create).
    if (kind == MakeKind::create)
        DISP_expand_again(name.name, name.expanded);
    const uint32_t value = DISP_new_handle(n, DispatchKind::database);
    // Without a handle the name is not copied, so both failures meet in the one branch below.
    char* copy = value ? copy_name(name.expanded) : nullptr;
    if (!copy) {
        DISP_free_handle(value);
        give_back(kind, n, made);
        *variable = 0;
        return DISP_post_code(status, qel_virmemexh);
    }
    // The record takes the heap copy because name itself is a local of make_database and ends with
    // that call.
    DispatchHandle* handle = DISP_handle(value, DispatchKind::database);
    handle->implementation_handle = made;
    handle->name = copy;
    *variable = value;
    DISP_keep_warnings(status);
    return 0;
}

QEL_LONG make_database(MakeKind kind, QEL_STATUS* caller, int16_t name_length, const char* text,
                       qel_db_handle* variable, int16_t dpb_length, const char* dpb) {
    DispatchStatus status(caller);
    // A variable that is not 0 may still hold a live handle, and writing the new one over it would
    // lose that.
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_db_handle);
    DatabaseName name;
    if (const NameCheck check = DISP_read_name(name_length, text, &name); check != NameCheck::ok)
        return DISP_post_name_error(status, check);
    // A negative length would be read as a length near 64 KB.
    if (dpb_length < 0 || (dpb_length > 0 && !dpb))
        return DISP_post_code(status, qel_bad_dpb_form);
    if (DISP_shutting_down())
        return DISP_post_code(status, qel_shutwarn);

    // This point is reached only with usable arguments, so a malformed call is refused without
    // starting an implementation.
    DISP_start_implementations();
    DispatchEntry entry;
    if (const NameCheck check = DISP_expand_name(&name); check != NameCheck::ok) {
        entry.leave();
        return DISP_post_name_error(status, check);
    }
    // Each attempt writes into the vector that next() hands out, and answered() learns its code
    // before the following attempt. Keep the order next, answered, succeeded.
    FirstErrorVector vectors(status);
    for (uint16_t n = 0; n < kImplementations; ++n) {
        if (!DISP_implementation_enabled(n))
            continue;
        // Reset in each round, so that nothing a failed attempt left here is taken for the next
        // one's handle.
        uint32_t made = 0;
        const QEL_STATUS code = offer(kind, n, vectors.next(), name, length_of(dpb_length), bytes_of(dpb), &made);
        vectors.answered(code);
        if (code == 0) {
            vectors.succeeded();
            // The loop ends here even when hand_out fails: the implementation did accept the name
            // and its work has been given back, so no other one is tried.
            const QEL_STATUS result = hand_out(kind, n, made, name, status, variable);
            entry.leave();
            return result;
        }
    }
    // No implementation enabled: nothing answered at all.
    if (!status.code())
        DISP_unavailable(status);
    return entry.leave_and_return(status);
}

// Frees the handles of one of a database's lists, clearing the variables
// their makers recorded.
void free_list(uint32_t first, DispatchKind kind) {
    // The step count bounds the walk: a list that loops back on itself ends after kHandleCapacity
    // handles at the latest.
    for (uint32_t value = first, steps = 0; value && steps < kHandleCapacity; ++steps) {
        // A value that is no longer a handle of the expected kind ends the walk, because its next
        // link can't be followed.
        DispatchHandle* handle = DISP_handle(value, kind);
        if (!handle)
            return;
        // The link has to be read before the handle is freed below.
        const uint32_t next = handle->next;
        if (handle->handle_variable)
            *handle->handle_variable = 0;
        DISP_free_handle(value);
        value = next;
    }
}

QEL_LONG end_database(EndKind kind, QEL_STATUS* caller, qel_db_handle* variable) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    // This first check refuses a bad handle without entering the scheduler. It is repeated inside
    // because another thread may end the database while this one waits to enter.
    if (!DISP_handle(value, DispatchKind::database))
        return DISP_post_code(status, qel_bad_db_handle);
    DispatchEntry entry;
    DispatchHandle* database = DISP_handle(value, DispatchKind::database);
    if (!database)
        return DISP_post_code(status, qel_bad_db_handle);
    const uint16_t n = database->implementation;
    // The implementation gets the address of this copy. What it writes there doesn't reach the
    // record, which must stay usable when the end is refused.
    uint32_t own = database->implementation_handle;
    QEL_STATUS code = 0;
    // Only the engine implementation has a purge; for the others a purge falls through to the
    // detach branch. A drop always takes the last branch.
    if (kind == EndKind::purge && n == kEngineImplementation) {
        code = ENG_purge_database(status, &own);
    } else if (kind != EndKind::drop) {
        auto detach = DISP_entry<DispatchSlot::vtd_detach_database>(n);
        code = detach ? detach(status, &own) : DISP_unavailable(status);
    } else {
        auto drop = DISP_entry<DispatchSlot::qel_drop_database>(n);
        code = drop ? drop(status, &own) : DISP_unavailable(status);
    }
    // A drop that completed with errors has still ended the database, so the handle must go too.
    // The caller gets that code back from the last return, although the variable is then 0.
    const bool ended = code == 0 || (kind == EndKind::drop && code == qel_drdb_completed_with_errs);
    if (!ended)
        return entry.leave_and_return(status);

    // The implementation may have left the scheduler: look the handle up
    // again rather than trust the record read before.
    CleanupNode* cleanups = nullptr;
    if ((database = DISP_handle(value, DispatchKind::database))) {
        free_list(database->requests, DispatchKind::request);
        free_list(database->blobs, DispatchKind::blob);
        DISP_free_database_statements(database->statements);
        // The cleanup list is taken off the record before the handle is freed, because it is run
        // only after the scheduler has been left.
        cleanups = database->cleanups;
        database->cleanups = nullptr;
        DISP_free_handle(value);
    }
    entry.leave();
    // The variable is cleared after the routines return, so they are handed the caller's variable
    // before this function sets it to 0.
    DISP_run_cleanups(cleanups, variable);
    *variable = 0;
    return code;
}

}  // namespace

QEL_STATUS DISP_purge_database(QEL_STATUS* status, qel_db_handle* database) {
    return static_cast<QEL_STATUS>(end_database(EndKind::purge, status, database));
}

QEL_STATUS DISP_purge_all_attachments() {
    // The flag goes up before the scheduler is entered, so a make_database call that starts from
    // here on is refused with qel_shutwarn while the engine is being purged.
    DISP_set_shutting_down(true);
    DispatchEntry entry;
    const QEL_STATUS code = ENG_purge_all_attachments();
    entry.leave();
    return code;
}

void* DISP_describe_attachments(void* buffer, uint16_t buffer_length, uint16_t mode, uint16_t* attachments,
                                uint16_t* databases) {
    return ENG_describe_attachments(buffer, buffer_length, mode, attachments, databases);
}

void DISP_run_cleanups(CleanupNode* cleanups, qel_db_handle* variable) {
    while (cleanups) {
        // The link is saved first, since the node is freed before the loop moves on.
        CleanupNode* next = cleanups->next;
        // A node without a routine is just freed.
        if (cleanups->routine)
            cleanups->routine(variable, cleanups->argument);
        vtd__dealloc(cleanups);
        cleanups = next;
    }
}

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_attach_database(QEL_STATUS* status, int16_t name_length, const char* name, qel_db_handle* database,
                             int16_t dpb_length, const char* dpb) {
    return static_cast<QEL_LONG>(make_database(MakeKind::attach, status, name_length, name, database, dpb_length, dpb));
}

// The last argument is accepted and ignored.
QEL_LONG qel_create_database(QEL_STATUS* status, int16_t name_length, const char* name, qel_db_handle* database,
                             int16_t dpb_length, const char* dpb, int16_t) {
    return static_cast<QEL_LONG>(make_database(MakeKind::create, status, name_length, name, database, dpb_length, dpb));
}

QEL_LONG qel_detach_database(QEL_STATUS* status, qel_db_handle* database) {
    return static_cast<QEL_LONG>(end_database(EndKind::detach, status, database));
}

QEL_LONG qel_drop_database(QEL_STATUS* status, qel_db_handle* database) {
    return static_cast<QEL_LONG>(end_database(EndKind::drop, status, database));
}

QEL_LONG qel_database_info(QEL_STATUS* caller, qel_db_handle* variable, int16_t item_length, const char* items,
                           int16_t buffer_length, char* buffer) {
    return DISP_on_handle(caller, variable, DispatchKind::database, [&](QEL_STATUS* status, DispatchHandle* database) {
        auto info = DISP_entry<DispatchSlot::vtd_database_info>(database->implementation);
        // Missing texts count as empty: nothing is read from or written to null.
        return info ? info(status, database->implementation_handle, items ? length_of(item_length) : 0, bytes_of(items),
                           buffer ? length_of(buffer_length) : 0, reinterpret_cast<uint8_t*>(buffer))
                    : DISP_unavailable(status);
    });
}

QEL_LONG qel_ddl(QEL_STATUS* caller, qel_db_handle* database_variable, qel_tr_handle* transaction_variable,
                 int16_t length, const char* dyn) {
    DispatchStatus status(caller);
    const uint32_t value = database_variable ? *database_variable : 0;
    if (!DISP_handle(value, DispatchKind::database))
        return DISP_post_code(status, qel_bad_db_handle);
    const uint32_t chain = transaction_variable ? *transaction_variable : 0;
    if (!DISP_handle(chain, DispatchKind::transaction))
        return DISP_post_code(status, qel_bad_trans_handle);
    // A null text counts as length 0, whatever length the caller gave.
    const uint16_t dyn_length = dyn ? length_of(length) : 0;

    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(value, DispatchKind::database);
    // The caller's transaction may span several databases, so the part that belongs to this
    // database is looked up. The implementation knows only its own part, and there may be none,
    // hence the check below.
    const DispatchHandle* transaction = DISP_handle(DISP_find_sub_transaction(value, chain), DispatchKind::transaction);
    if (!database)
        return DISP_post_code(status, qel_bad_db_handle);
    if (!transaction)
        return DISP_post_code(status, qel_bad_trans_handle);
    const uint16_t n = database->implementation;
    if (auto ddl = DISP_entry<DispatchSlot::vtd_ddl>(n)) {
        // Success and every failure except qel_unavailable are final. Only qel_unavailable goes on
        // to the image's own routine, just as a missing entry does.
        const QEL_STATUS code =
            ddl(status, database->implementation_handle, transaction->implementation_handle, dyn_length, bytes_of(dyn));
        if (!code)
            return 0;
        if (code != qel_unavailable)
            return static_cast<QEL_LONG>(entry.leave_and_return(status));
    }
    // An image may serve DDL through a routine of its own, which gets the
    // caller's handle variables and runs outside the scheduler.
    auto own = reinterpret_cast<DispatchImageDdl>(DISP_image_symbol(n, "DYN_ddl"));
    // From here on the database and transaction records must not be used, as they were looked up
    // inside the scheduler. What follows needs only n's routine and the caller's variables.
    entry.leave();
    // Posted before the test for a routine, so the caller's vector already agrees with the
    // qel_unavailable returned when there is none.
    DISP_unavailable(status);
    if (!own)
        return qel_unavailable;
    // The routine's result only tells success from failure; the code returned below is taken from
    // the status vector.
    if (!own(status, database_variable, transaction_variable, static_cast<int16_t>(dyn_length), dyn))
        return 0;
    return static_cast<QEL_LONG>(DISP_return_code(status));
}

QEL_LONG qel_cancel_operation(QEL_STATUS* caller, qel_db_handle* variable, uint16_t option) {
    return DISP_on_handle(caller, variable, DispatchKind::database, [&](QEL_STATUS* status, DispatchHandle* database) {
        auto cancel = DISP_entry<DispatchSlot::vtd_cancel_operation>(database->implementation);
        return cancel ? cancel(status, database->implementation_handle, option) : DISP_unavailable(status);
    });
}

QEL_LONG qel_register_database_cleanup(QEL_STATUS* caller, qel_db_handle* variable, qel_db_cleanup_routine routine,
                                       void* argument) {
    return DISP_on_handle(caller, variable, DispatchKind::database, [&](QEL_STATUS* status, DispatchHandle* database) {
        // The routine is only recorded here. end_database takes the list off the handle and has it
        // run once the database has ended; a failed push is reported as lack of memory.
        return DISP_push_cleanup(database, routine, argument) ? QEL_STATUS{0} : DISP_post_code(status, qel_virmemexh);
    });
}
