// attach_database.cpp: the attach entry, which opens a database or joins
// one open here, with the login, the administrative items and their
// checks; and the detach entry.

#include "engine/entry/attach/attach_database.h"

#include <cstring>
#include <vector>

#include "common/config/file_names.h"
#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "engine/data/intl/charset_text.h"
#include "engine/entry/attach/attach_steps.h"
#include "engine/entry/attach/attachment_release.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/entry/attach/shutdown.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/security/security_database.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/garbage_collector.h"
#include "engine/storage/changes/sweep.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/validation/validation.h"

namespace Kolvane {

namespace {

QEL_STATUS text(const char* value) { return STATUS_word(value); }

// Log flags a database must not carry to be opened without a log.
constexpr uint32_t kLogInUse = kLogRecoveryRequired | kLogAdded | kLogRecoveryInProgress | kLogPartialRecovery;

// Refuses a database whose log page says a write-ahead log is in use, was
// added or needs recovery; nothing of the file is written.
void check_log_page(DatabaseRecord* database) {
    std::vector<uint8_t> page(database->page_size);
    DBIO_read_page(database->file, database, kLogPage, page.data());
    const auto* log = reinterpret_cast<const LogControlPage*>(page.data());
    if (!(log->log_flags & kLogNoWal) || (log->log_flags & kLogInUse))
        ATT_refuse_log("the database uses a write-ahead log, which this server cannot open");
}

// The login of the items that act while the file opens (21, 23, 56): only
// SYSDBA or an internal attach may send them, known before the owner is.
void check_open_items(AttachCall& call) {
    if (call.internal || !ENG_dpb_open_admin_items(call.options))
        return;
    char name[kUserNameBytes] = {};
    int32_t user_id = 0, group_id = 0, node = 0;
    if (!call.options.user_name)
        ERRS_post_error(qel_login);
    SECDB_verify_user(call.options.user_name, call.options.password, call.options.password_enc, name, &user_id,
                      &group_id, &node);
    if (std::strcmp(name, "SYSDBA") != 0)
        ERRS_post_error(qel_adm_task_denied);
}

// The first attach of the file: opens it, reads its first pages, builds
// the in-memory system relations and the page cache, attaches shadows.
void open_database(AttachCall& call) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    database->file_name = CountedString::place(
        database->permanent_pool->allocate(CountedString::bytes_for(call.expanded.size()), 0), call.expanded);
    LCK_init(context, kLckOwnerDatabase);
    database->flags |= DBB_owner_registered;
    ATT_build_system_relations(context);
    UDF_initialize();
    DBIO_open_file(database, call.expanded.c_str(), 0);
    ATT_take_database_lock(context, database);
    SHUTD_check_pending(context, database);
    PGSP_load_header(database, call.expanded.c_str());
    check_log_page(database);
    SYSMETA_fit_to_ods(context);
    PGSP_compute_constants(database);
    if (call.options.set_page_buffers)
        database->page_buffers = static_cast<uint32_t>(call.options.page_buffers);
    ATT_create_page_cache(context, call.options);
    PGSP_open_continuation_files(context, 0);
    DPG_scan_pages(context);
    SHADOW_attach(context, call.options.activate_shadow != 0, call.options.delete_shadow, nullptr);
}

// Everything after the login up to the administrative work.
void attach_checks(AttachCall& call) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    if (call.security_file) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (!call.alias &&
            !ENG_check_database_access(call.expanded.c_str(), local, call.internal || ATT_is_sysdba(call)))
            ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, text("Database Access denied"), STATUS_ARG_STRING,
                                           text("Database Access denied")});
        SECDB_check_attach(call.expanded.c_str(), call.attachment->user_identity, call.internal);
    }
    ATT_check_admin_items(call);
    if ((call.attachment->flags & (ATT_backup | ATT_maintenance | ATT_statistics)) && !call.internal &&
        !ATT_is_sysdba_or_owner(call))
        ERRS_post_error(qel_adm_task_denied);
    PGSP_assign_attachment_id(context);
    ATT_shutdown_or_online(call);
    if (!call.options.security_attach) {
        DatabasesLockRelease unlocked(*call.lock);
        PCACHE_wait_exclusive_attachment(context, 0, 1);
    }
    if (call.attachment->flags & ATT_shut)
        ERRS_post_error(qel_shutdown, {STATUS_ARG_STRING, text(call.given_name.c_str())});
    if (database->state & (DBB_state_pending_attach | DBB_state_pending_txn))
        ERRS_post_error(qel_shutinprog, {STATUS_ARG_STRING, text(call.given_name.c_str())});
    if ((database->state & DBB_state_shut) && !ATT_is_sysdba_or_owner(call))
        ERRS_post_error(qel_shutdown, {STATUS_ARG_STRING, text(call.given_name.c_str())});
    ENG_set_attachment_charset(context, call.attachment, call.options);
}

// Validation, header settings, the collector, the sweep.
void attach_work(AttachCall& call) {
    EngineContext* context = &call.context;
    const AttachOptions& options = call.options;
    if (options.verify) {
        bool exclusive = false;
        {
            DatabasesLockRelease unlocked(*call.lock);
            exclusive = PCACHE_get_exclusive(context, LOCK_MODE_PROTECTED_WRITE, 1);
        }
        if (!exclusive)
            ERRS_post_error(qel_bad_dpb_content, {STATUS_ARG_CODE, qel_cant_validate});
        REC_stop_garbage_collector(context);
        bool valid = false;
        {
            DatabasesLockRelease unlocked(*call.lock);
            valid = VALID_check_database(context, options.verify);
        }
        if (!valid)
            ERRS_rethrow();
    }
    ATT_apply_header_settings(call);
    REC_start_garbage_collector(context);
    PCACHE_end_exclusive(context);
    if (options.security_attach)
        call.attachment->flags |= ATT_security_db;
    if (options.sweep & 0x2) {
        bool swept = false;
        {
            DatabasesLockRelease unlocked(*call.lock);
            swept = TRN_sweep(context, nullptr);
        }
        if (!swept && call.status[1])
            ERRS_rethrow();
    }
    if (options.given[qel_dpb_dbkey_scope] && options.dbkey_scope)
        call.attachment->dbkey_transaction = TRN_start(context, 0, nullptr);
}

void attach_body(AttachCall& call, uint16_t dpb_length, const uint8_t* dpb) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    ATT_begin_body(call, dpb_length, dpb);
    if (FNAME_is_remote_name(call.expanded.c_str(), false))
        ERRS_post_error(qel_unavailable);
    ATT_check_named_items(call);
    ATT_make_attachment(call);
    LCK_init(context, kLckOwnerAttachment);
    call.attachment->flags |= ATT_owner_registered;
    const bool opening = !database->file_name;
    check_open_items(call);
    if (opening) {
        open_database(call);
    } else if (call.options.disable_wal) {
        ERRS_post_error(qel_lock_timeout,
                        {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, text(call.given_name.c_str())});
    }
    if (database->flags & DBB_read_only)
        call.attachment->flags |= ATT_no_gc;
    if (!database->page_buffers)
        PCACHE_grow(context, static_cast<uint32_t>(call.options.buffers));
    if (opening && !call.options.verify && PCACHE_get_exclusive(context, LOCK_MODE_PROTECTED_WRITE, 0))
        TRN_cleanup_dead(context);
    if (call.options.dialect_invalid)
        ERRS_post_error(qel_inv_client_dialect_specified,
                        {STATUS_ARG_NUMBER, call.options.sql_dialect, STATUS_ARG_CODE, qel_valid_client_dialects,
                         STATUS_ARG_STRING, text("1, or 3")});
    ATT_identify(call);
    attach_checks(call);
    attach_work(call);
}

}  // namespace

QEL_STATUS ENG_attach_database(QEL_STATUS* status, uint16_t file_length, const char* file_name, EngineHandle* handle,
                               uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name) {
    const bool internal = ENG_take_internal_mark();
    STATUS_build(status, 0);
    if (*handle)
        return ENG_set_handle_error(status, qel_bad_db_handle, nullptr);

    AttachCall call;
    ATT_name_call(call, status, internal, file_length, file_name, expanded_name);
    char alias[KO_PATH_LENGTH] = {};
    if (FNAME_resolve_alias(call.given_name.c_str(), alias)) {
        call.alias = true;
        call.expanded = FNAME_expand_path(alias);
    }
    call.security_file = ENG_is_security_database(call.expanded.c_str());

    EngineHoldGuard engine;

    ENG_enter_context(&call.context);
    call.context.status_vector = status;
    if (!call.alias && !call.security_file && !ENG_check_database_access(call.expanded.c_str(), status)) {
        ENG_leave_context();
        return status[1];
    }
    return ATT_run(call, handle, true, &attach_body, dpb_length, dpb);
}

namespace {

// Detach (no force: open transactions refuse) and the shutdown's purge
// (force: they are rolled back).
QEL_STATUS end_attachment(QEL_STATUS* status, EngineHandle* handle, PurgeForce force) {
    EngineHoldGuard engine;

    EngineContext context{};
    ENG_enter_context(&context);
    auto* attachment = ENG_handle_object<AttachmentRecord>(*handle, EngineHandleKind::attachment);
    if (!attachment || !attachment->database)
        return ENG_set_handle_error(status, qel_bad_db_handle, &context);
    STATUS_build(status, 0);
    DatabasesLockGuard lock;
    DatabaseRecord* database = attachment->database;
    const bool closing = database->attachments == attachment && !attachment->next &&
                         !(database->flags & DBB_attach_in_progress);
    if (closing)
        database->flags |= DBB_closing;
    ENG_enter_attachment_call(&context, attachment, status);
    const uint32_t cancel_before = attachment->cancel_flags.fetch_or(ATT_cancel_disabled);
    try {
        ENG_purge_attachment(&context, status, attachment, force);
    } catch (const status_exception&) {
        if (closing)
            database->flags &= ~DBB_closing;
        if (!(cancel_before & ATT_cancel_disabled))
            attachment->cancel_flags.fetch_and(~ATT_cancel_disabled);
        lock.release();
        return ENG_return_failure(&context);
    }
    *handle = 0;
    // A database that keeps other attachments (or an attach in progress)
    // stays open, and the use this call counted goes back to it; the last
    // attachment's end released the database with its count.
    if (!closing)
        ENG_release_use(&context);
    lock.release();
    context.flags &= ~ENG_context_counted;
    context.database = nullptr;
    context.attachment = nullptr;
    return ENG_return_success(&context);
}

}  // namespace

QEL_STATUS ENG_detach_database(QEL_STATUS* status, EngineHandle* handle) {
    return end_attachment(status, handle, PurgeForce::no);
}

QEL_STATUS ENG_purge_database(QEL_STATUS* status, EngineHandle* handle) {
    return end_attachment(status, handle, PurgeForce::yes);
}

}  // namespace Kolvane
