// shadow_switch.cpp: page writes to the shadows, the shadow lock and its
// blocking routine, the update claim, dropping failed shadows, activating
// a conditional one, the copy of the database into new shadows and the
// switch to a shadow on an I/O error.
#include "engine/storage/shadows/shadow_switch.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/blocking_context.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

constexpr uint8_t kLevelShared = LOCK_MODE_SHARED_READ;
constexpr uint8_t kLevelExclusive = LOCK_MODE_EXCLUSIVE;
constexpr int32_t kUpdateLockKey = -1;

// Whether the database's locks go to the lock manager; without one the
// locks of this module live in memory.
bool real_locks(const DatabaseRecord* database) {
    return database->lock_owner != 0;
}

int32_t key_of(const EngineLock* lock) {
    int32_t key = 0;
    std::memcpy(&key, lock->key(), sizeof key);
    return key;
}

bool take_lock(EngineContext* context, EngineLock* lock, uint8_t level, int32_t key, int16_t wait) {
    LCK_set_key(lock, key);
    if (!real_locks(context->database)) {
        lock->logical = lock->physical = level;
        return true;
    }
    return LCK_take(context, lock, level, wait);
}

void drop_lock(EngineContext* context, EngineLock* lock) {
    if (!real_locks(context->database)) {
        lock->logical = lock->physical = 0;
        lock->data = 0;
        return;
    }
    LCK_drop(context, lock);
}

int32_t data_of(EngineContext* context, EngineLock* lock) {
    return real_locks(context->database) ? LCK_peek_data(lock) : lock->data;
}

void put_data(EngineContext* context, EngineLock* lock, int32_t data) {
    if (real_locks(context->database))
        LCK_put_data(lock, data);
    else
        lock->data = data;
}

bool held_shared(const DatabaseRecord* database) {
    return database->shadow_lock && database->shadow_lock->physical == kLevelShared;
}

EngineLock* make_shadow_lock(DatabaseRecord* database) {
    if (!database->shadow_lock) {
        BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
        EngineLock* lock = LCK_allocate(pool, LKT_SHADOW, sizeof(int32_t));
        lock->parent = database->database_lock;
        lock->database = database;
        lock->object = database;
        lock->blocking_routine = &SHADOW_lock_blocking;
        database->shadow_lock = lock;
    }
    return database->shadow_lock;
}

int32_t header_shadow_count(EngineContext* context) {
    PageGuard header(context, 0);
    const auto* page = reinterpret_cast<const HeaderPage*>(header.fetch(kPcacheLevelRead, PT_HEADER));
    const int32_t count = page->shadow_count;
    header.release();
    return count;
}

// Databases of this process whose shadow set is being changed, for those
// without a lock manager.
std::mutex local_updates_lock;
std::set<const DatabaseRecord*> local_updates;

// The shadow-update lock, held for the guard's life once taken.
class UpdateLock {
public:
    explicit UpdateLock(EngineContext* context) : context_(context) {}
    ~UpdateLock() { release(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // Takes it at level without waiting; -> granted.
    bool take(uint8_t level) {
        release();
        DatabaseRecord* database = context_->database;
        if (!real_locks(database)) {
            std::lock_guard<std::mutex> hold(local_updates_lock);
            if (local_updates.count(database))
                return false;
            if (level == kLevelExclusive)
                local_updates.insert(database);
            held_ = level;
            return true;
        }
        if (!lock_) {
            BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
            lock_ = LCK_allocate(pool, LKT_SHADOW_UPDATE, sizeof(int32_t));
            lock_->parent = database->database_lock;
            lock_->database = database;
            LCK_set_key(lock_, kUpdateLockKey);
        }
        if (!LCK_take(context_, lock_, level, 0))
            return false;
        held_ = level;
        return true;
    }
    void release() {
        DatabaseRecord* database = context_->database;
        if (held_ && !real_locks(database)) {
            std::lock_guard<std::mutex> hold(local_updates_lock);
            if (held_ == kLevelExclusive)
                local_updates.erase(database);
        } else if (held_ && lock_) {
            LCK_drop(context_, lock_);
        }
        held_ = 0;
        if (lock_) {
            BlockPool::release(lock_);
            lock_ = nullptr;
        }
    }

private:
    EngineContext* context_;
    EngineLock* lock_ = nullptr;
    uint8_t held_ = 0;
};

// The first complete usable shadow, or null.
ShadowBlock* complete_shadow(DatabaseRecord* database) {
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if ((shadow->flags & SHADOW_COMPLETE) && SHADOW_usable(shadow))
            return shadow;
    }
    return nullptr;
}

// The database runs on the shadow's chain from now on.  Its own chain is
// kept open (retired) until the shadows are closed: a thread may still be
// in a transfer on it outside the scheduler.
bool switch_to_shadow(DatabaseRecord* database) {
    ShadowBlock* shadow = complete_shadow(database);
    if (!shadow)
        return false;
    shadow->retired_chain = database->file;
    database->file = shadow->file;
    shadow->flags |= SHADOW_IN_USE;
    return true;
}

// A conditional shadow was made real: bump the count, copy the database
// into it, and make the request start over on the new set.
[[noreturn]] void fill_activated(EngineContext* context) {
    SHADOW_bump_count(context);
    PCACHE_drop_thread_latches();
    SHADOW_copy_pages(context);
    ERRS_post_error(qel_deadlock);
}

}  // namespace

bool PCACHE_write_to_shadows(EngineContext* context, ShadowBlock* only, PageBuffer* buffer, QEL_STATUS* status,
                             bool store_checksum, bool from_blocking) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    const int32_t page_number = buffer->page_number;
    // Pinned inside the scheduler: the files stay open while the writes run
    // outside it, whatever other threads do to the list meanwhile.
    std::vector<ShadowPin> targets;
    for (ShadowBlock* shadow = only ? only : database->shadows; shadow; shadow = only ? nullptr : shadow->next) {
        const bool header_only = (shadow->flags & SHADOW_CONDITIONAL) &&
                                 !(shadow->flags & (SHADOW_DELETE | SHADOW_UNAVAILABLE | SHADOW_IN_USE));
        if (SHADOW_usable(shadow) || (header_only && page_number == 0))
            targets.emplace_back(shadow);
    }
    if (targets.empty())
        return true;
    if (page_number != 0 && store_checksum)
        PCACHE_store_checksum(buffer->page, database->page_size, database->ods_major);
    std::vector<uint8_t> header(page_number == 0 ? database->page_size : 0);
    bool result = true;
    bool activated = false;
    for (ShadowPin& shadow : targets) {
        const uint8_t* source = buffer->page;
        if (page_number == 0) {
            SHADOW_build_header(database, shadow.get(), buffer->page, header.data());
            source = header.data();
        }
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (DBIO_write_page(shadow->file, database, static_cast<uint32_t>(page_number), source, local))
            continue;
        if (shadow->flags & SHADOW_MANUAL) {
            if (result && status)
                std::memcpy(status, local, sizeof local);
            result = false;
            continue;
        }
        shadow->flags |= SHADOW_UNAVAILABLE;
        if (!from_blocking && !activated && SHADOW_activate_conditional(context) && SHADOW_claim_update(context, 0))
            activated = true;
    }
    targets.clear();
    if (activated)
        fill_activated(context);
    return result;
}

bool SHADOW_activate_conditional(EngineContext* context) {
    DatabaseRecord* database = context->database;
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (SHADOW_usable(shadow))
            return false;
    }
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (!(shadow->flags & SHADOW_CONDITIONAL) ||
            (shadow->flags & (SHADOW_DELETE | SHADOW_UNAVAILABLE | SHADOW_IN_USE)))
            continue;
        shadow->flags &= ~SHADOW_CONDITIONAL;
        vtd__write_log("conditional shadow %d %s activated for database %s", shadow->number, shadow->file->name,
                       SHADOW_database_name(database));
        const uint16_t file_flags = (shadow->flags & SHADOW_MANUAL) ? kShadowFileActive | kShadowFileManual
                                                                    : kShadowFileActive;
        if (auto store = SHADOW_catalogue().store_shadow_file_flags)
            store(context, shadow->number, file_flags);
        return true;
    }
    return false;
}

void SHADOW_copy_pages(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    vtd__write_log("conditional shadow dumped for database %s", SHADOW_database_name(database));
    auto wanted = [](const ShadowBlock* shadow) {
        return !(shadow->flags & SHADOW_COMPLETE) && SHADOW_usable(shadow);
    };
    const int32_t last = PGSP_last_used_page(context);
    for (int32_t page_number = 1; page_number <= last; ++page_number) {
        PageWindow window;
        window.page_number = page_number;
        window.flags = WIN_LARGE_SCAN;
        window.scan_number = 1;
        PageGuard page(context, &window);
        page.fetch(kPcacheLevelRead, 0, kPcacheChecksumNone);
        for (ShadowBlock* shadow = database->shadows; shadow;) {
            ShadowPin pin(shadow);
            if (wanted(shadow)) {
                QEL_STATUS status[QEL_STATUS_LENGTH] = {};
                if (!PCACHE_write_to_shadows(context, shadow, window.buffer, status, true, false)) {
                    page.release();
                    PCACHE_raise_status(status);
                }
            }
            shadow = shadow->next;
        }
        page.release(true);
    }
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (SHADOW_usable(shadow))
            shadow->flags |= SHADOW_COMPLETE;
    }
}

void SHADOW_drop_unavailable(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    const ShadowCatalogue catalogue = SHADOW_catalogue();
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (!(shadow->flags & SHADOW_UNAVAILABLE) || (shadow->flags & SHADOW_DELETE))
            continue;
        shadow->flags |= SHADOW_DELETE;
        if (catalogue.erase_shadow_rows)
            catalogue.erase_shadow_rows(context, shadow->number);
        vtd__write_log("shadow %s deleted from database %s due to unavailability on write", shadow->file->name,
                       SHADOW_database_name(database));
    }
    for (ShadowBlock* shadow = database->shadows; shadow;) {
        ShadowBlock* next = shadow->next;
        if (shadow->flags & SHADOW_DELETE)
            SHADOW_delete(context, shadow);
        shadow = next;
    }
    if (SHADOW_activate_conditional(context) && SHADOW_claim_update(context, 0)) {
        UpdateLock update(context);
        if (update.take(kLevelExclusive)) {
            SHADOW_bump_count(context);
            SHADOW_copy_pages(context);
        }
    }
}

bool SHADOW_claim_update(EngineContext* context, int32_t mark) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (!held_shared(database))
        return false;
    EngineLock* lock = database->shadow_lock;
    if (mark == 0)
        return data_of(context, lock) == 0;
    if (data_of(context, lock) != 0)
        return false;
    // Two processes may both have seen 0: the one whose id is read back
    // owns the update.
    int32_t own = context->attachment && context->attachment->lock_owner_id ? context->attachment->lock_owner_id
                                                                           : database->lock_owner_id;
    if (own == 0)
        own = 1;
    put_data(context, lock, own);
    if (data_of(context, lock) != own)
        return false;
    put_data(context, lock, mark);
    return true;
}

void SHADOW_bump_count(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageGuard header_page(context, 0);
    auto* header = reinterpret_cast<HeaderPage*>(header_page.fetch(kPcacheLevelWrite, PT_HEADER));
    PCACHE_mark_and_write_on_release(context, header_page.window());
    EngineLock* lock = make_shadow_lock(database);
    if (held_shared(database)) {
        if (key_of(lock) != header->shadow_count)
            ERRS_raise_bugcheck(162);
        if (real_locks(database))
            LCK_set_level(context, lock, kLevelExclusive, 1);
    } else if (!take_lock(context, lock, kLevelExclusive, header->shadow_count, 1)) {
        ERRS_rethrow();
    }
    drop_lock(context, lock);
    ++header->shadow_count;
    if (!take_lock(context, lock, kLevelShared, header->shadow_count, 1))
        ERRS_rethrow();
    header_page.release();
}

void SHADOW_hold_lock(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (held_shared(database))
        return;
    EngineLock* lock = make_shadow_lock(database);
    if (!take_lock(context, lock, kLevelShared, header_shadow_count(context), 1))
        ERRS_rethrow();
}

void SHADOW_refresh(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    database->state &= ~DBB_state_shadow_refresh;
    SHADOW_hold_lock(context);
    if (auto load = SHADOW_catalogue().load_shadows)
        load(context, 0);
}

int SHADOW_lock_blocking(void* argument) {
    auto* database = static_cast<DatabaseRecord*>(argument);
    BlockingRoutineContext blocking;
    EngineContext* context =
        blocking.enter(database, database->shadow_lock ? database->shadow_lock->attachment : nullptr);
    if (!held_shared(database))
        return 0;
    try {
        database->state |= DBB_state_shadow_refresh;
        if (data_of(context, database->shadow_lock) & kShadowSwitchMark)
            switch_to_shadow(database);
        drop_lock(context, database->shadow_lock);
    } catch (const status_exception&) {
        vtd__write_log_status(SHADOW_database_name(database), context->status_vector);
    }
    return 0;
}

bool SHADOW_switch_on_error(EngineContext* context, DatabaseFile* failed, bool from_blocking) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (failed != database->file)
        return true;
    {
        UpdateLock update(context);
        if (update.take(kLevelExclusive) && failed == database->file &&
            SHADOW_claim_update(context, kShadowSwitchMark)) {
            EngineLock* lock = database->shadow_lock;
            if (!switch_to_shadow(database)) {
                put_data(context, lock, 0);
                return false;
            }
            const bool activated = !from_blocking && SHADOW_activate_conditional(context);
            if (activated)
                put_data(context, lock, kShadowActivatedMark);
            SHADOW_bump_count(context);
            put_data(context, lock, 0);
            // The lock is taken again, with the set reloaded, at the next
            // fetch.
            drop_lock(context, lock);
            database->state |= DBB_state_shadow_refresh;
            update.release();
            if (activated) {
                PCACHE_drop_thread_latches();
                SHADOW_copy_pages(context);
                ERRS_post_error(qel_deadlock);
            }
            return true;
        }
    }
    // Another process switches: wait until its update is over, the set
    // changed, or the lock is gone.
    for (;;) {
        UpdateLock update(context);
        if (update.take(kLevelShared))
            return true;
        if ((database->state & DBB_state_shadow_refresh) || failed != database->file || !held_shared(database))
            return true;
        EngineLeaveGuard leave;
        THR_sleep_ms(10);
    }
}

void SHADOW_rewrite_header(EngineContext* context) {
    context = PCACHE_context(context);
    PageGuard header(context, 0);
    header.fetch(kPcacheLevelWrite, PT_HEADER);
    PCACHE_mark_and_write_on_release(context, header.window());
    header.release();
}

namespace {

bool hook_write(EngineContext* context, PageBuffer* buffer, QEL_STATUS* status, bool from_blocking) {
    return PCACHE_write_to_shadows(context, nullptr, buffer, status, false, from_blocking);
}

void hook_flush_first(EngineContext* context) {
    DatabaseRecord* database = context->database;
    ShadowBlock* first = database->shadows;
    while (first && (first->flags & SHADOW_IN_USE))
        first = first->next;
    if (!first || !SHADOW_usable(first))
        return;
    ShadowPin pin(first);
    try {
        DBIO_flush_files(pin->file);
    } catch (const status_exception&) {
        if (pin->flags & SHADOW_MANUAL)
            throw;
        pin->flags |= SHADOW_UNAVAILABLE;  // dropped at the end of this write
        SHADOW_clear_status();
    }
}

DatabaseFile* hook_chain_of(DatabaseRecord* database, int number) {
    ShadowBlock* shadow = SHADOW_find(database, number, false);
    return shadow ? shadow->file : nullptr;
}

void hook_forced_writes(EngineContext* context, bool on) {
    for (ShadowBlock* shadow = context->database->shadows; shadow; shadow = shadow->next) {
        if (shadow->flags & SHADOW_IN_USE)
            continue;
        for (DatabaseFile* file = shadow->file; file; file = file->next)
            DBIO_set_forced_writes(file, on);
    }
}

constexpr PcacheShadowRoutines kCacheRoutines{
    &hook_write,          &SHADOW_switch_on_error, &SHADOW_drop_unavailable, &SHADOW_refresh,
    &hook_flush_first,    &SHADOW_close_all,       &hook_chain_of,           &hook_forced_writes,
};

}  // namespace

void SHADOW_install_cache_routines() { PCACHE_install_shadow_routines(&kCacheRoutines); }

}  // namespace Kolvane
