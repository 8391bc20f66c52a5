// database_list.cpp: the databases lock, the list of open databases and the
// making of a database record with its pools, caches and system
// transaction.

#include "engine/entry/attach/database_list.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/intl/plugin_manager.h"
#include "engine/entry/security/security_database.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// Block type of a DatabaseRecord in its permanent pool.
constexpr int16_t kDatabaseBlockType = 2;

std::mutex g_databases_mutex;
// The databases counted for the security database's store (under the
// databases lock).
std::set<const DatabaseRecord*> g_counted;
thread_local bool t_databases_held = false;
// Databases counted (positive) or uncounted (negative) for the security
// database's store while this thread held the databases lock: applied once
// it lets the lock go, because a login holds the store's mutex while its
// attach of the security database waits for the databases lock.
thread_local int t_pending_counts = 0;
DatabaseRecord* g_databases = nullptr;

// Takes the mutex, leaving the scheduler around the wait when the thread
// holds it.  -> whether this call took it (false: the thread held it).
bool take_databases_lock() {
    if (t_databases_held)
        return false;
    if (SCH_thread_holds_engine()) {
        EngineLeaveGuard leave;
        g_databases_mutex.lock();
    } else {
        g_databases_mutex.lock();
    }
    t_databases_held = true;
    return true;
}

void give_databases_lock() {
    t_databases_held = false;
    g_databases_mutex.unlock();
    const int pending = t_pending_counts;
    t_pending_counts = 0;
    for (int i = 0; i < pending; ++i)
        SECDB_retain();
    for (int i = 0; i > pending; --i)
        SECDB_release();
}

bool usable(const DatabaseRecord* database) { return !(database->flags & (DBB_bugchecked | DBB_closing)); }

// The refusal of a create over a database this process has open.
void post_database_open_here(const char* file_name) {
    ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word("CreateFile (create)"), STATUS_ARG_STRING,
                                   STATUS_word(file_name), STATUS_ARG_CODE, qel_io_create_err, STATUS_ARG_CODE,
                                   qel_obj_in_use, STATUS_ARG_STRING, STATUS_word(file_name)});
}

// A new record, linked at the head of the list, with its pools, sections,
// system transaction and character-set support.  On failure nothing is
// left linked and its pools are gone.
DatabaseRecord* make_database(EngineContext* context) {
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* first = EPOOL_create_first_pool(&usage, &peak);
    auto drop_pool = make_scope_guard([&] { EPOOL_delete_pool(nullptr, first); });
    // The record's hot counters sit on cache lines of their own: the block
    // is aligned to them (it goes only with its pool).
    constexpr size_t kAlign = alignof(DatabaseRecord);
    void* block = first->allocate(sizeof(DatabaseRecord) + kAlign - 1, kDatabaseBlockType);
    void* memory = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~(kAlign - 1));
    auto* database = new (memory) DatabaseRecord();
    database->permanent_pool = first;
    database->current_memory = usage;
    database->peak_memory = peak;

    DatabaseRecord* const saved_database = context->database;
    BlockPool* const saved_pool = context->default_pool;
    context->database = database;
    auto undo = make_scope_guard([&] {
        ENG_unlink_database(database);
        for (BlockPool** pool = database->pools.end; pool != database->pools.first;) {
            --pool;
            if (*pool != first)
                EPOOL_delete_pool(nullptr, *pool);
        }
        database->~DatabaseRecord();
        context->database = saved_database;
        context->default_pool = saved_pool;
    });
    EPOOL_setup_database_pools(context);
    database->next = g_databases;
    g_databases = database;
    THR_critsec_init(&database->flush_section);
    THR_critsec_init(&database->request_cache_section);
    THR_critsec_init(&database->metadata_mutex.section);
    database->sweep_interval = 20000;
    TRN_init_system_transaction(context);
    CSET_initialize(database);
    undo.dismiss();
    drop_pool.dismiss();
    return database;
}

}  // namespace

DatabasesLockGuard::DatabasesLockGuard() { held_ = take_databases_lock(); }

DatabasesLockGuard::~DatabasesLockGuard() {
    if (held_)
        give_databases_lock();
}

void DatabasesLockGuard::release() {
    if (held_) {
        give_databases_lock();
        held_ = false;
    }
}

void DatabasesLockGuard::retake() {
    if (!held_)
        held_ = take_databases_lock();
}

DatabasesLockRelease::DatabasesLockRelease(DatabasesLockGuard& guard) : guard_(guard) {
    released_ = guard.held();
    guard.release();
}

DatabasesLockRelease::~DatabasesLockRelease() {
    if (released_)
        guard_.retake();
}

bool ENG_databases_lock_held() { return t_databases_held; }

DatabaseRecord* ENG_first_database() { return g_databases; }

DatabaseRecord* ENG_find_database_by_name(std::string_view name) {
    for (DatabaseRecord* database = g_databases; database; database = database->next)
        if (usable(database) && database->file_name && database->file_name->view() == name)
            return database;
    return nullptr;
}

DatabaseRecord* ENG_find_database_by_identity(const plat::FileIdentity& identity) {
    for (DatabaseRecord* database = g_databases; database; database = database->next)
        if (usable(database) && database->file && database->file->identity == identity)
            return database;
    return nullptr;
}

DatabaseRecord* ENG_init_database(EngineContext* context, QEL_STATUS* status, const char* file_name, bool reuse) {
    // Once per process (each is idempotent): threads and the plug-ins.
    THR_init_threading();
    PLUGIN_load_all();
    QEL_STATUS* const saved_status = context->status_vector;
    context->status_vector = status;
    auto restore = make_scope_guard([&] { context->status_vector = saved_status; });
    try {
        if (DatabaseRecord* open = ENG_find_database_by_name(file_name)) {
            if (reuse)
                return open;
            post_database_open_here(file_name);
        }
        return make_database(context);
    } catch (const status_exception&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        STATUS_build(status, qel_virmemexh);
        return nullptr;
    }
}

void ENG_count_database(DatabaseRecord* database) {
    if (g_counted.insert(database).second)
        ++t_pending_counts;
}

void ENG_uncount_database(DatabaseRecord* database) {
    if (g_counted.erase(database))
        --t_pending_counts;
}

void ENG_unlink_database(DatabaseRecord* database) {
    for (DatabaseRecord** link = &g_databases; *link; link = &(*link)->next) {
        if (*link == database) {
            *link = database->next;
            database->next = nullptr;
            return;
        }
    }
}

}  // namespace Kolvane
