// page_lock.cpp: page locks of the buffers while another process shares the
// database: taking them at fetch, giving way to another process (the page
// written first), and the turn from a database used alone to a shared one.
#include "engine/storage/cache/page_lock.h"

#include <exception>

#include "common/ipc/lock_table.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"

namespace Kolvane {

namespace {

bool shared_database(const DatabaseRecord* database) {
    return (database->state & DBB_state_locks_real) && database->database_lock && database->permanent_pool;
}

// The buffer's lock block, made on first use; it lives as long as the
// database's permanent pool and is keyed again for each page it is taken
// for.
EngineLock* lock_of(DatabaseRecord* database, PageBuffer* buffer) {
    if (!buffer->page_lock) {
        EngineLock* lock = LCK_allocate(database->permanent_pool, LKT_PAGE_BUFFER, sizeof(int32_t));
        lock->database = database;
        lock->parent = database->database_lock;
        lock->object = buffer;
        lock->blocking_routine = PCACHE_page_lock_blocking;
        buffer->page_lock = lock;
    }
    return buffer->page_lock;
}

// Writes the buffer (after the pages it must follow) and lowers its lock
// to what the other process's request admits.  A page that could not be
// written keeps its lock: the failure goes to the server log, and the
// other process waits rather than read an older page.
void give_way(EngineContext* context, PageBuffer* buffer) {
    EngineLock* lock = buffer->page_lock;
    if (!lock || !lock->request_id || buffer->page_number < 0) {
        buffer->flags &= ~BUF_BLOCKING;
        return;
    }
    if (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (PCACHE_write_buffer(context, buffer, buffer->page_number, true, status, true) == BufferWrite::failed) {
            DatabaseRecord* database = context->database;
            vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, status);
            return;
        }
        if (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK))
            return;  // changed again meanwhile: its next release answers
    }
    buffer->flags &= ~BUF_BLOCKING;
    LCK_step_down(context, lock);
    if (!lock->request_id)
        buffer->flags |= BUF_MUST_READ;
}

uint8_t wanted_level(int level) { return level >= kPcacheLevelWrite ? LOCK_MODE_EXCLUSIVE : LOCK_MODE_PROTECTED_READ; }

}  // namespace

PageLock PCACHE_lock_page(EngineContext* context, PageBuffer* buffer, int level, int lock_wait) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (buffer->page_number < 0 || !shared_database(database))
        return PageLock::not_needed;
    const uint8_t wanted = wanted_level(level);
    EngineLock* lock = lock_of(database, buffer);
    const bool had = lock->request_id != 0;
    if (had && lock->physical >= wanted)
        return PageLock::held;
    const int16_t wait = static_cast<int16_t>(lock_wait == 1 ? 1 : lock_wait < 0 ? lock_wait : 0);
    bool granted;
    if (had) {
        granted = LCK_set_level(context, lock, wanted, wait);
    } else {
        LCK_set_key(lock, buffer->page_number);
        granted = LCK_take(context, lock, wanted, wait);
    }
    if (!granted) {
        if (wait == 0)
            return PageLock::refused;
        // The lock layer left the reason (deadlock, time-out) in the vector.
        ERRS_rethrow();
    }
    return had ? PageLock::held : PageLock::taken;
}

namespace {

// Whether the buffer (null: none holds the page) lacks the page's lock at level.
bool lock_below(const PageBuffer* buffer, int level) {
    const EngineLock* lock = buffer ? buffer->page_lock : nullptr;
    return !lock || !lock->request_id || lock->physical < wanted_level(level);
}

}  // namespace

bool PCACHE_page_lock_missing(EngineContext* context, int32_t page_number, int level) {
    DatabaseRecord* database = PCACHE_context(context)->database;
    if (page_number < 0 || !shared_database(database))
        return false;
    return lock_below(PCACHE_find_buffer(database->page_cache, page_number), level);
}

bool PCACHE_buffer_lock_missing(EngineContext* context, const PageBuffer* buffer, int level) {
    if (buffer->page_number < 0 || !shared_database(PCACHE_context(context)->database))
        return false;
    return lock_below(buffer, level);
}

void PCACHE_drop_page_lock(EngineContext* context, PageBuffer* buffer) {
    buffer->flags &= ~BUF_BLOCKING;
    if (buffer->page_lock && buffer->page_lock->request_id)
        LCK_drop(PCACHE_context(context), buffer->page_lock);
}

void PCACHE_release_blocked_page(EngineContext* context, PageBuffer* buffer) {
    if ((buffer->flags & BUF_BLOCKING) && buffer->use_count == 0)
        give_way(PCACHE_context(context), buffer);
}

int PCACHE_page_lock_blocking(void* argument) {
    auto* buffer = static_cast<PageBuffer*>(argument);
    // Like every blocking routine this one may come on the lock manager's
    // watcher thread: it enters the engine before it looks at the buffer.
    const bool entered = !SCH_thread_holds_engine();
    if (entered)
        SCH_acquire_engine();
    DatabaseRecord* database = buffer->database;
    if (database && buffer->page_lock && buffer->page_lock->request_id) {
        EngineContext context{};
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        for (InUseList& list : context.in_use)
            INUSE_reset(&list);
        context.database = database;
        context.default_pool = database->permanent_pool;
        context.status_vector = status;
        THR_push_context(&context);
        context.kind = THREAD_CONTEXT_ENGINE;
        try {
            if (buffer->use_count)
                buffer->flags |= BUF_BLOCKING;  // answered by the last release
            else
                give_way(&context, buffer);
        } catch (const std::exception&) {
            vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, status);
        }
        THR_pop_context();
    }
    if (entered)
        SCH_release_engine();
    return 0;
}

void PCACHE_share_pages(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (!database->page_cache || (database->state & DBB_state_locks_real))
        return;
    // Every changed page the other process could read goes to disk now; the
    // buffers hold no lock, so each is read again at its next fetch.
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
    for (const auto& held : database->page_cache->buffers) {
        PageBuffer* buffer = held.get();
        if (buffer->page_number >= 0 && !buffer->use_count && !(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)))
            buffer->flags |= BUF_MUST_READ;
    }
}

}  // namespace Kolvane
