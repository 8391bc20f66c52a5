// create_database.cpp: the create entry: a new database file with its first
// pages and catalogue, owned by the creating user, refused over a file that
// exists (unless SYSDBA asks to overwrite one nobody uses) and over a
// database open here.

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "common/config/file_names.h"
#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/attach_steps.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/requests/catalogue/catalogue_population.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/garbage_collector.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

QEL_STATUS text(const char* value) { return STATUS_word(value); }

constexpr uint16_t kDefaultPageSize = 4096;
constexpr uint16_t kMinPageSize = 1024;
constexpr uint16_t kMaxPageSize = 16384;

// 0: the default; else the largest power of two from 1024 to 16384 that
// does not exceed the value.
uint16_t page_size_of(uint16_t asked) {
    if (!asked)
        return kDefaultPageSize;
    uint16_t size = kMinPageSize;
    while (size < kMaxPageSize && size * 2 <= asked)
        size = static_cast<uint16_t>(size * 2);
    return size;
}

// 0 or 1: a dialect 1 database; 3: dialect 3; anything else is refused.
int dialect_of(AttachCall& call) {
    const uint16_t dialect = call.options.sql_dialect;
    if (!call.options.dialect_invalid && (dialect == 0 || dialect == 1))
        return 1;
    if (!call.options.dialect_invalid && dialect == 3)
        return 3;
    ERRS_post_error(qel_database_create_failed, {STATUS_ARG_STRING, text(call.given_name.c_str()), STATUS_ARG_CODE,
                                                 qel_inv_dialect_specified, STATUS_ARG_NUMBER, dialect, STATUS_ARG_CODE,
                                                 qel_valid_db_dialects, STATUS_ARG_STRING, text("1 and 3")});
}

[[noreturn]] void post_in_use(const AttachCall& call) {
    ERRS_post_error(qel_lock_timeout,
                    {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, text(call.given_name.c_str())});
}

// Overwriting an existing file: SYSDBA only, never a file a database of
// this process has open (by identity: any name or hard link of it), and
// only once the database lock on its identity is had exclusively (no other
// process has it open).  -> the lock, held; the file is not touched yet.
EngineLock* claim_existing_file(AttachCall& call) {
    if (!call.options.overwrite)
        return nullptr;
    struct stat existing {};
    if (::stat(call.expanded.c_str(), &existing) != 0)
        return nullptr;
    if (!ATT_is_sysdba(call))
        ERRS_post_error(qel_adm_task_denied);
    plat::OsError error{};
    const int fd = plat::open_file(call.expanded.c_str(), plat::FileAccess{.write = false}, &error);
    if (fd < 0)
        post_in_use(call);
    plat::FileIdentity identity{};
    const bool known = plat::file_identity(fd, &identity, &error);
    plat::close_file(fd, &error);
    if (!known || ENG_find_database_by_identity(identity))
        post_in_use(call);
    DatabaseRecord* database = call.database;
    EngineLock* lock = LCK_allocate(database->permanent_pool, LKT_DATABASE, sizeof identity);
    std::memcpy(lock->key(), &identity, sizeof identity);
    lock->database = database;
    lock->object = database;
    lock->blocking_routine = PCACHE_database_lock_blocking;
    lock->owner_handle = LCK_get_owner_handle(&call.context, LKT_DATABASE);
    database->database_lock = lock;
    if (!LCK_take(&call.context, lock, LOCK_MODE_EXCLUSIVE, 0)) {
        STATUS_build(call.status, 0);  // the conflict is told as the file in use
        post_in_use(call);
    }
    return lock;
}

// The file and pages 0 to 2 as a new database has them, read back as an
// attach reads them; then the page cache.
void create_file(AttachCall& call, int dialect) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    const EngineLock* claimed = claim_existing_file(call);
    DBIO_create_file(database, call.expanded.c_str(), 0, claimed != nullptr);
    if (!claimed)
        ATT_take_database_lock(context, database);
    const QEL_TIMESTAMP now = PGSP_now();
    std::vector<uint8_t> page(database->page_size);
    for (uint32_t number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
        PGSP_initial_page_image(number, page.data(), database->page_size, dialect, now);
        DBIO_write_page(database->file, database, number, page.data());
    }
    PGSP_load_header(database, call.expanded.c_str());
    SYSMETA_fit_to_ods(context);
    PGSP_compute_constants(database);
    if (call.options.set_page_buffers)
        database->page_buffers = static_cast<uint32_t>(call.options.page_buffers);
    ATT_create_page_cache(context, call.options);
    DPG_create_relation_pages(context, DPG_relation(context, 0));
}

void create_body(AttachCall& call, uint16_t dpb_length, const uint8_t* dpb) {
    EngineContext* context = &call.context;
    DatabaseRecord* database = call.database;
    ATT_begin_body(call, dpb_length, dpb);
    if (call.options.sql_dialect == kDpbDialectNotGiven && !call.options.dialect_invalid)
        call.options.sql_dialect = 0;
    if (FNAME_is_remote_name(call.expanded.c_str(), false))
        ERRS_post_error(qel_unavailable);
    ATT_check_named_items(call);
    ATT_make_attachment(call);
    const int dialect = dialect_of(call);
    database->page_size = page_size_of(call.options.page_size);
    LCK_init(context, kLckOwnerAttachment);
    call.attachment->flags |= ATT_owner_registered;
    LCK_init(context, kLckOwnerDatabase);
    database->flags |= DBB_owner_registered;
    ATT_build_system_relations(context);
    UDF_initialize();
    ATT_identify(call);
    ATT_check_admin_items(call);
    char expanded[KO_PATH_LENGTH] = {};
    if (!DBIO_expand_file_name(call.expanded.c_str(), 0, expanded))
        ERRS_post_error(qel_bad_db_format, {STATUS_ARG_STRING, text(call.given_name.c_str())});
    call.expanded = expanded;
    QEL_STATUS refusal[QEL_STATUS_LENGTH] = {};
    if (!ENG_check_database_access(expanded, refusal, call.internal || ATT_is_sysdba(call)))
        ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, text("Database Access denied"), STATUS_ARG_STRING,
                                       text("Database Access denied")});
    create_file(call, dialect);
    database->file_name = CountedString::place(
        database->permanent_pool->allocate(CountedString::bytes_for(call.expanded.size()), 0), call.expanded);
    PGSP_assign_attachment_id(context);
    if (call.options.set_no_reserve)
        PGSP_switch_no_reserve(context, call.options.no_reserve != 0);
    const char* owner = call.attachment->user_name ? call.attachment->user_name->text() : "";
    SYSMETA_populate_catalog(context, owner, call.options.create_charset ? call.options.create_charset : "");
    // The catalogue's rows are stored under the system transaction, which
    // posts no work itself; what the population queued on it runs now, as
    // a commit's work would.  No format work is queued for the system
    // relations: they keep their compiled-in formats (format 0), and a
    // rebuilt format 1 would not be found when the next attach reads them.
    DEFER_run_system_work(context);
    ATT_shutdown_or_online(call);
    call.options.set_no_reserve = 0;
    call.options.given.reset(qel_dpb_set_db_sql_dialect);
    ATT_apply_header_settings(call);
    SHADOW_attach(context, false, 0, nullptr);
    REC_start_garbage_collector(context);
    PCACHE_end_exclusive(context);
    ENG_set_attachment_charset(context, call.attachment, call.options);
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk | kPcacheWriteShutdown, 0);
}

}  // namespace

QEL_STATUS ENG_create_database(QEL_STATUS* status, uint16_t file_length, const char* file_name, EngineHandle* handle,
                               uint16_t dpb_length, const uint8_t* dpb, int16_t database_type,
                               const char* expanded_name) {
    (void)database_type;
    const bool internal = ENG_take_internal_mark();
    STATUS_build(status, 0);
    if (*handle)
        return ENG_set_handle_error(status, qel_bad_db_handle, nullptr);

    AttachCall call;
    ATT_name_call(call, status, internal, file_length, file_name, expanded_name);
    call.create = true;

    EngineHoldGuard engine;

    ENG_enter_context(&call.context);
    call.context.status_vector = status;
    return ATT_run(call, handle, false, &create_body, dpb_length, dpb);
}

}  // namespace Kolvane
