// attach_steps.cpp: the steps attach and create share: the attachment, the
// database lock, the first pages, the login and its checks, the header
// settings and the failure path.

#include "engine/entry/attach/attach_steps.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "common/config/directories.h"
#include "common/config/file_names.h"
#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "engine/entry/attach/attachment_release.h"
#include "engine/entry/attach/shutdown.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/security/user_identity.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

// Block type of an AttachmentRecord in the database's permanent pool.
constexpr int16_t kAttachmentBlockType = 35;
// Key of the database lock: the primary file's identity.
constexpr uint16_t kDatabaseLockKey = sizeof(plat::FileIdentity);

// Texts of failed attaches and creates: the attachment whose area held
// them is gone when the caller reads the vector.
thread_local StatusStringArea t_failure_strings;

QEL_STATUS text(const char* value) { return STATUS_word(value); }

CountedString* counted_copy(BlockPool* pool, const char* value) {
    const size_t length = std::strlen(value);
    return CountedString::place(pool->allocate(CountedString::bytes_for(length), 0), {value, length});
}

// Whether a journal name stays below the working tree: relative and
// without a ".." step.
bool journal_name_local(const char* name) {
    if (!*name || name[0] == '/')
        return false;
    for (const char* step = name; step; step = std::strchr(step, '/')) {
        if (*step == '/')
            ++step;
        if (step[0] == '.' && step[1] == '.' && (step[2] == '/' || step[2] == '\0'))
            return false;
    }
    return true;
}

// A dump file must be a local name allowed by DatabaseAccess and must not
// exist yet.
void check_dump_name(const char* name) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (FNAME_is_remote_name(name, false) || !ENG_check_database_access(name, local))
        ERRS_post_error(qel_io_error,
                        {STATUS_ARG_STRING, text("CreateFile (create)"), STATUS_ARG_STRING, text(name), STATUS_ARG_CODE,
                         qel_io_create_err, STATUS_ARG_STRING, text("Database Access denied")});
    struct stat existing {};
    if (::stat(FNAME_expand_path(name).c_str(), &existing) == 0)
        ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, text("CreateFile (create)"), STATUS_ARG_STRING, text(name),
                                       STATUS_ARG_CODE, qel_io_create_err, STATUS_ARG_UNIX, EEXIST});
}

}  // namespace

std::string ATT_name_text(uint16_t length, const char* name) {
    if (!name)
        return {};
    return length ? std::string(name, length) : std::string(name);
}

void ATT_name_call(AttachCall& call, QEL_STATUS* status, bool internal, uint16_t file_length, const char* file_name,
                   const char* expanded_name) {
    call.status = status;
    call.internal = internal;
    call.given_name = ATT_name_text(file_length, file_name);
    call.expanded = expanded_name && *expanded_name ? expanded_name : FNAME_expand_path(call.given_name);
}

void ATT_refuse_log(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, text(what)});
}

void ATT_begin_body(AttachCall& call, uint16_t dpb_length, const uint8_t* dpb) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    database->flags |= DBB_attach_in_progress;
    context->database = database;
    context->default_pool = database->permanent_pool;
    context->quantum = kDefaultQuantum;
    ENG_parse_dpb(dpb, dpb_length, call.strings, sizeof call.strings, &call.options);
}

void ATT_check_named_items(AttachCall& call) {
    const AttachOptions& options = call.options;
    if (options.security_attach && !(call.internal && call.security_file && !call.create))
        ERRS_post_error(qel_bad_dpb_content);
    for (uint16_t i = 0; i < options.old_file_count; ++i)
        check_dump_name(options.old_files[i]);
    if (options.journal && !journal_name_local(options.journal))
        ERRS_post_error(qel_bad_dpb_content, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                              text("journal name outside the working directory")});
}

void ATT_refuse_log_items(const AttachCall& call) {
    const AttachOptions& options = call.options;
    if (options.given[qel_dpb_enable_journal] || options.given[qel_dpb_disable_journal] ||
        options.given[qel_dpb_begin_log] || options.given[qel_dpb_quit_log] || options.given[qel_dpb_wal_backup_dir])
        ATT_refuse_log("journaling is not supported");
    if (options.given[qel_dpb_online_dump] || options.old_file_count)
        ATT_refuse_log("online dump is not supported");
    if (options.given[qel_dpb_drop_wal_file] || options.given[qel_dpb_disable_wal])
        ATT_refuse_log("write-ahead log is not supported");
}

void ATT_make_attachment(AttachCall& call) {
    DatabaseRecord* database = call.database;
    // The security database holds the store's own attachment: it is never
    // one of the other databases the store counts.
    if (call.security_file || call.options.security_attach)
        database->flags |= DBB_security_database;
    else
        ENG_count_database(database);
    BlockPool* pool = database->permanent_pool;
    auto* attachment = new (pool->allocate(sizeof(AttachmentRecord), kAttachmentBlockType)) AttachmentRecord();
    attachment->database = database;
    attachment->next = database->attachments;
    database->attachments = attachment;
    call.attachment = attachment;
    call.context.attachment = attachment;
    database->flags &= ~DBB_attach_in_progress;
    if (database->system_transaction)
        database->system_transaction->attachment = attachment;
    attachment->database_file_name = counted_copy(pool, call.given_name.c_str());
    const AttachOptions& options = call.options;
    if (options.lc_messages)
        (void)counted_copy(pool, options.lc_messages);
    if (options.working_directory)
        attachment->working_directory = counted_copy(pool, options.working_directory);
    if (options.kbup_attach)
        attachment->flags |= ATT_backup;
    if (call.create)
        return;
    if (options.no_gc)
        attachment->flags |= ATT_no_gc;
    if (options.koanalyze_attach)
        attachment->flags |= ATT_statistics;
    if (options.korepair_attach)
        attachment->flags |= ATT_maintenance;
}

bool ATT_is_sysdba(const AttachCall& call) { return call.attachment && (call.attachment->user_flags & USR_sysdba); }

bool ATT_is_sysdba_or_owner(const AttachCall& call) {
    return call.attachment && (call.attachment->user_flags & (USR_sysdba | USR_owner));
}

void ATT_take_database_lock(EngineContext* context, DatabaseRecord* database) {
    EngineLock* lock = LCK_allocate(database->permanent_pool, LKT_DATABASE, kDatabaseLockKey);
    std::memcpy(lock->key(), &database->file->identity, kDatabaseLockKey);
    lock->database = database;
    lock->object = database;
    lock->blocking_routine = PCACHE_database_lock_blocking;
    lock->owner_handle = LCK_get_owner_handle(context, LKT_DATABASE);
    database->database_lock = lock;
    database->flags |= DBB_exclusive_pending;
    if (LCK_take(context, lock, LOCK_MODE_EXCLUSIVE, 0)) {
        database->flags &= ~DBB_exclusive_pending;
        return;
    }
    database->flags &= ~DBB_exclusive_pending;
    STATUS_build(context->status_vector, 0);
    if (!LCK_take(context, lock, LOCK_MODE_SHARED_WRITE, 1))
        ERRS_rethrow();
}

void ATT_build_system_relations(EngineContext* context) { SYSMETA_build_system_relations(context); }

void ATT_create_page_cache(EngineContext* context, const AttachOptions& options) {
    DatabaseRecord* database = context->database;
    uint32_t count = database->page_buffers ? database->page_buffers : static_cast<uint32_t>(options.buffers);
    if (count < kMinDatabaseBuffers)
        count = kMinDatabaseBuffers;
    PCACHE_create(context, &count);
}

void ATT_identify(AttachCall& call) {
    LoginRequest login;
    login.create = call.create;
    login.internal = call.internal;
    login.user_name = call.options.user_name;
    login.password = call.options.password;
    login.hashed_password = call.options.password_enc;
    char role[kDpbRoleBytes] = {};
    if (call.options.role_name) {
        ENG_normalize_role_name(call.options.role_name, call.options.sql_dialect, ENG_database_dialect(call.database),
                                role, sizeof role);
        login.role_name = role;
    }
    DatabasesLockRelease unlocked(*call.lock);
    SECCL_identify_user(&call.context, login);
}

void ATT_check_admin_items(const AttachCall& call) {
    if (!call.internal && !ATT_is_sysdba_or_owner(call) && ENG_dpb_admin_items(call.options))
        ERRS_post_error(qel_adm_task_denied);
    ATT_refuse_log_items(call);
    // What the block asks of the database, now that the user may ask it.
    if (call.options.damaged_pages)
        call.database->flags |= DBB_damaged_tolerated;
    if (call.options.security_attach)
        call.database->flags |= DBB_security_database;
}

void ATT_apply_header_settings(AttachCall& call) {
    EngineContext* context = &call.context;
    const AttachOptions& options = call.options;
    if (options.given[qel_dpb_set_db_sql_dialect])
        PGSP_switch_dialect(context, options.set_db_sql_dialect);
    if (options.sweep_interval != -1) {
        PGSP_store_sweep_interval(context, options.sweep_interval);
        call.database->sweep_interval = options.sweep_interval;
    }
    if (options.set_force_write)
        PGSP_switch_forced_writes(context, options.force_write);
    if (options.set_no_reserve)
        PGSP_switch_no_reserve(context, options.no_reserve != 0);
    if (options.set_page_buffers)
        PGSP_store_page_buffers(context, static_cast<uint32_t>(options.page_buffers));
    if (options.set_read_only) {
        bool exclusive = false;
        {
            DatabasesLockRelease unlocked(*call.lock);
            exclusive = PCACHE_get_exclusive(context, LOCK_MODE_EXCLUSIVE, 1);
        }
        if (!exclusive)
            ERRS_post_error(qel_lock_timeout,
                            {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, text(call.given_name.c_str())});
        PGSP_switch_read_only(context, options.read_only != 0);
    }
}

void ATT_shutdown_or_online(AttachCall& call) {
    const AttachOptions& options = call.options;
    if (!options.shutdown && !options.given[51])
        return;
    bool done = false;
    {
        DatabasesLockRelease unlocked(*call.lock);
        done = SHUTD_shutdown_database(&call.context, options.shutdown, options.shutdown_delay);
    }
    if (done)
        return;
    if (call.status[1])
        ERRS_rethrow();
    ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, text("shutdown or online"), STATUS_ARG_STRING, text("database"),
                                  STATUS_ARG_STRING, text(call.given_name.c_str())});
}

void ATT_keep_texts(QEL_STATUS* status) { ERRS_export_strings(status, &t_failure_strings); }

QEL_STATUS ATT_fail(AttachCall& call) {
    EngineContext* context = &call.context;
    // The texts may lie in the attachment about to go.
    ERRS_export_strings(call.status, &t_failure_strings);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    context->status_vector = local;
    // The use this call counted goes back while the database is still known:
    // a database that keeps other attachments must not stay counted busy.
    ENG_release_use(context);
    if (DatabaseRecord* database = call.database) {
        database->flags &= ~DBB_attach_in_progress;
        if (call.attachment) {
            context->attachment = call.attachment;
            try {
                while (call.attachment->requests)
                    CMP_free_request(context, call.attachment->requests);
            } catch (const status_exception&) {
            }
            ENG_release_attachment_resources(context, call.attachment);
            SECCL_release_identity(call.attachment);
        }
        if (!database->attachments) {
            ENG_release_database(context, database, ReleaseDatabasePools::free);
        } else if (call.attachment) {
            call.attachment->~AttachmentRecord();
            BlockPool::release(call.attachment);
        }
        call.attachment = nullptr;
        call.database = nullptr;
        context->attachment = nullptr;
        context->database = nullptr;
    }
    context->status_vector = call.status;
    call.lock->release();
    return ENG_return_failure(context);
}

QEL_STATUS ATT_succeed(AttachCall& call, EngineHandle* handle) {
    const EngineHandle made = ENG_handle_make(EngineHandleKind::attachment, call.attachment);
    if (!made)
        ERRS_post_error(qel_virmemexh);
    call.attachment->handle = made;
    call.lock->release();
    *handle = made;
    return ENG_return_success(&call.context);
}

QEL_STATUS ATT_run(AttachCall& call, EngineHandle* handle, bool reuse,
                   void (*body)(AttachCall&, uint16_t, const uint8_t*), uint16_t dpb_length, const uint8_t* dpb) {
    QEL_STATUS* status = call.status;
    DatabasesLockGuard lock;
    call.lock = &lock;
    call.database = ENG_init_database(&call.context, status, call.expanded.c_str(), reuse);
    if (!call.database) {
        lock.release();
        ATT_keep_texts(status);
        ENG_leave_context();
        return status[1];
    }
    call.context.status_vector = status;
    call.context.flags |= ENG_context_counted;
    ++call.database->use_count;
    try {
        body(call, dpb_length, dpb);
        return ATT_succeed(call, handle);
    } catch (const status_exception&) {
    } catch (const std::bad_alloc&) {
        STATUS_build(status, qel_virmemexh);
    }
    return ATT_fail(call);
}

}  // namespace Kolvane
