// page_cache.cpp: the buffers of a database's page cache, the hash table and
// LRU queue, fetch, new page, hand-off, mark and release, and the cache
// writer thread.  Lookups and the dirty tree are in page_buffer.cpp,
// latches in buffer_latch.cpp, writing pages out in cache_writer.cpp.

#include "engine/storage/cache/page_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/memory/prefetch.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_lock.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

namespace {

PageCacheControl* cache_of(EngineContext* context) {
    DatabaseRecord* database = context ? context->database : nullptr;
    return database ? database->page_cache : nullptr;
}

// The processor's cache line: the step of a prefetch over a page.
constexpr uint32_t kProcessorLine = kPcacheProcessorLine;

uint16_t free_minimum_for(uint32_t count) { return static_cast<uint16_t>(count < 512 ? count / 4 : 128); }

// Page memory for count buffers, each page aligned on the page size.  The
// pages share one chunk, except in builds with KO_CACHE_PAGE_ALLOCATIONS
// (the fuzz build), where each page is an allocation of its own, so that a
// sanitizer reports a read or write that runs off one page.
#ifdef KO_CACHE_PAGE_ALLOCATIONS
constexpr bool kPagePerAllocation = true;
#else
constexpr bool kPagePerAllocation = false;
#endif

void add_buffers(PageCacheControl* cache, uint32_t count) {
    const size_t page_size = cache->database->page_size;
    uint8_t* chunk = nullptr;
    if (!kPagePerAllocation) {
        chunk = static_cast<uint8_t*>(std::aligned_alloc(page_size, page_size * count));
        if (!chunk)
            throw std::bad_alloc();
        cache->chunks.push_back(chunk);
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto buffer = std::make_unique<PageBuffer>();
        buffer->database = cache->database;
        if (kPagePerAllocation) {
            auto* own = static_cast<uint8_t*>(std::aligned_alloc(page_size, page_size));
            if (!own)
                throw std::bad_alloc();
            cache->chunks.push_back(own);
            buffer->page = own;
        } else {
            buffer->page = chunk + i * page_size;
        }
        cache->empty_queue.insert_before(&buffer->chain);
        cache->buffers.push_back(std::move(buffer));
    }
    cache->buffer_count = static_cast<uint32_t>(cache->buffers.size());
}

// Hangs every valid buffer on the chains of the current count.
void rehash(PageCacheControl* cache) {
    auto heads = std::make_unique<CacheQueue[]>(cache->buffer_count);
    for (auto& buffer : cache->buffers) {
        if (buffer->page_number < 0)
            continue;
        buffer->chain.unlink();
        heads[static_cast<uint32_t>(buffer->page_number) % cache->buffer_count].insert_after(&buffer->chain);
    }
    cache->chains = heads.get();
    cache->chain_storage.clear();
    cache->chain_storage.push_back(std::move(heads));
}

void free_expanded(PageBuffer* buffer) {
    std::free(buffer->expanded_index);
    buffer->expanded_index = nullptr;
}

// Puts buffer at the front of the LRU queue and stamps it with the move.
void move_to_front(PageCacheControl* cache, PageBuffer* buffer) {
    buffer->lru.unlink();
    cache->lru_queue.insert_after(&buffer->lru);
    if (++cache->lru_moves == 0)
        cache->lru_moves = 1;  // 0 stamps a buffer never moved to the front
    buffer->fetch_stamp = cache->lru_moves;
}

// A fetched buffer goes to the front of the LRU queue unless it is already
// among its front quarter: only moves reorder the queue, so at most
// (moves since its own) buffers stand before it.  The order among the
// recently used never chooses a victim, and every move writes the links of
// two other buffers, which a read of a page not used lately pays for in
// cache misses.
void fetched(DatabaseRecord* database, PageCacheControl* cache, PageBuffer* buffer) {
    ++database->page_fetches;
    if (buffer->fetch_stamp && cache->lru_moves - buffer->fetch_stamp < cache->buffer_count / 4)
        return;
    move_to_front(cache, buffer);
}

// Whether a buffer may be written out to free it: not marked, and no page
// it must follow (directly or further) is marked.  A search deeper than the
// relation limit counts as not writable.
bool writable(const PageBuffer* buffer, int depth) {
    if (buffer->flags & BUF_MARKED)
        return false;
    if (depth > kPcachePrecedenceSearchLimit)
        return false;
    for (const CacheQueue* link = buffer->precedents.next; link != &buffer->precedents; link = link->next) {
        const auto* relation = static_cast<const PrecedenceBlock*>(link->owner);
        if (relation->flags & kPreVoid)
            continue;
        if (!writable(relation->before, depth + 1))
            return false;
    }
    return true;
}

void drop_relations(PageCacheControl* cache, CacheQueue* queue, bool followers) {
    while (!queue->empty()) {
        auto* relation = static_cast<PrecedenceBlock*>(queue->next->owner);
        relation->before_link.unlink();
        relation->after_link.unlink();
        relation->flags = 0;
        relation->before = relation->after = nullptr;
        cache->free_precedence.push_back(relation);
    }
    (void)followers;
}

// Waits (outside the scheduler) for some buffer to be let go, with the
// writer woken.  -> false when the bound ran out.
bool wait_for_free_buffer(PageCacheControl* cache, int64_t* waited_ms) {
    PCACHE_wake_writer(cache);
    SyncEvent* event = &cache->buffer_released;
    ++cache->buffer_waiters;
    const int32_t value = SYNC_event_reset(event);
    {
        auto uncount = make_scope_guard([cache] { --cache->buffer_waiters; });
        EngineLeaveGuard leave;
        SYNC_event_wait_many(1, &event, &value, 100 * 1000);
    }
    *waited_ms += 100;
    return *waited_ms < int64_t{cache->buffer_wait_seconds} * 1000;
}

}  // namespace

// ---- the cache ----

void PCACHE_create(EngineContext* context, uint32_t* count, bool start_writer) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PCACHE_install_error_hooks();
    PCACHE_install_share_routine(&PCACHE_share_pages);
    uint32_t wanted = database->page_buffers ? database->page_buffers : *count;
    if (wanted < kPcacheMinBuffers)
        wanted = kPcacheMinBuffers;
    if (wanted > kPcacheMaxBuffers)
        wanted = kPcacheMaxBuffers;
    *count = wanted;

    auto* cache = new PageCacheControl;
    cache->database = database;
    SYNC_event_init_local(&cache->buffer_released, 0);
    try {
        add_buffers(cache, wanted);
    } catch (const std::bad_alloc&) {
        delete cache;
        ERRS_post_error(qel_cache_too_small);
    }
    cache->free_minimum = free_minimum_for(cache->buffer_count);
    rehash(cache);
    database->page_cache = cache;
    // Unless the database lock is held exclusively the database's locks are
    // real lock-manager locks from now on.
    if (database->database_lock && database->database_lock->physical != 6)
        database->state |= DBB_state_locks_real;

    if (!start_writer || (database->flags & (DBB_read_only | DBB_read_only_file)))
        return;
    SYNC_event_init_local(&database->writer_start, 0);
    SYNC_event_init_local(&database->writer_end, 0);
    SyncEvent* started = &database->writer_start;
    const int32_t value = SYNC_event_reset(started);
    if (THR_spawn(PCACHE_cache_writer_thread, database, 1, 0, nullptr) != 0)
        ERRS_raise_text("cannot start thread");
    EngineLeaveGuard leave;
    SYNC_event_wait_many(1, &started, &value, 5 * 1000 * 1000);
}

void PCACHE_grow(EngineContext* context, uint32_t count) {
    PageCacheControl* cache = cache_of(PCACHE_context(context));
    if (!cache || cache->buffer_count >= count || count > cache->max_buffers)
        return;
    add_buffers(cache, count - cache->buffer_count);
    cache->free_minimum = free_minimum_for(cache->buffer_count);
    rehash(cache);
}

namespace {

// The buffer the writer should write next: a buffer nobody uses that is not
// on disk, among the least recently used (up to free_minimum clean ones
// seen); none left clears CACHE_WRITE_PENDING.
PageBuffer* buffer_for_writer(PageCacheControl* cache) {
    uint32_t clean = 0;
    for (CacheQueue* link = cache->lru_queue.prior; link != &cache->lru_queue; link = link->prior) {
        auto* buffer = static_cast<PageBuffer*>(link->owner);
        if (buffer->use_count || (buffer->flags & BUF_REPLACING))
            continue;
        if (buffer->flags & BUF_NOT_ON_DISK)
            return buffer;
        if (++clean >= cache->free_minimum)
            break;
    }
    cache->flags &= ~CACHE_WRITE_PENDING;
    return nullptr;
}

// The least recently used buffer still flagged for the checkpoint.
PageBuffer* buffer_for_checkpoint(PageCacheControl* cache) {
    for (CacheQueue* link = cache->lru_queue.prior; link != &cache->lru_queue; link = link->prior) {
        auto* buffer = static_cast<PageBuffer*>(link->owner);
        if (buffer->flags & BUF_CHECKPOINT)
            return buffer;
    }
    return nullptr;
}

// Takes a buffer off the empty queue for page_number (hashed when it is a
// page), latched in latch_mode.
PageBuffer* take_empty_buffer(EngineContext* context, PageCacheControl* cache, int32_t page_number, int latch_mode) {
    auto* buffer = static_cast<PageBuffer*>(cache->empty_queue.next->owner);
    buffer->chain.unlink();
    if (page_number >= 0)
        PCACHE_hash_buffer(cache, buffer, page_number);
    move_to_front(cache, buffer);
    ++context->database->page_fetches;
    buffer->page_number = page_number;
    buffer->flags = BUF_MUST_READ;
    buffer->scan_count = 0;
    if (buffer->use_count < 0)
        ERRS_raise_bugcheck(301);
    if (latch_mode != LATCH_NONE)
        PCACHE_latch_buffer(context, buffer, latch_mode, page_number, 1);
    return buffer;
}

// The least recently used buffer that nobody uses and that can be written
// out, or null.  Dirty buffers are passed over on the first pass while the
// allowance (free_minimum - 1) lasts; each one seen asks the writer to
// write.
PageBuffer* choose_victim(PageCacheControl* cache) {
    int dirty_allowance = cache->free_minimum > 0 ? cache->free_minimum - 1 : 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (CacheQueue* link = cache->lru_queue.prior; link != &cache->lru_queue; link = link->prior) {
            auto* buffer = static_cast<PageBuffer*>(link->owner);
            if (buffer->use_count || (buffer->flags & (BUF_REPLACING | BUF_MARKED)) || !writable(buffer, 0))
                continue;
            if (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) {
                cache->flags |= CACHE_WRITE_PENDING;
                PCACHE_wake_writer(cache);
                if (pass == 0 && dirty_allowance > 0) {
                    --dirty_allowance;
                    continue;
                }
            }
            return buffer;
        }
    }
    return nullptr;
}

// No buffer could be replaced: grows the cache when it may, else waits
// outside the scheduler (bounded) for a buffer to be let go.
void make_room(EngineContext* context, PageCacheControl* cache, int64_t* waited_ms) {
    if (cache->buffer_count < cache->max_buffers) {
        const uint32_t grown = cache->buffer_count + kPcacheGrowStep;
        PCACHE_grow(context, grown < cache->max_buffers ? grown : cache->max_buffers);
        return;
    }
    if (!wait_for_free_buffer(cache, waited_ms))
        ERRS_post_error(qel_cache_too_small);
}

// Writes the victim out when it must be and puts it on the empty queue.
// -> false when another thread holds it (nothing done).  A failed write
// raises the write's error, the victim left as it was.
bool empty_victim(EngineContext* context, PageCacheControl* cache, PageBuffer* victim) {
    if (PCACHE_latch_buffer(context, victim, LATCH_EXCLUSIVE, victim->page_number, 0) != LatchResult::granted)
        return false;
    LatchGuard victim_latch(context, victim);
    move_to_front(cache, victim);
    victim->flags |= BUF_REPLACING;
    if (victim->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (PCACHE_write_buffer(context, victim, victim->page_number, true, status, true) == BufferWrite::failed) {
            victim->flags &= ~BUF_REPLACING;
            victim_latch.release();
            std::memcpy(context->status_vector ? context->status_vector : ERRS_status_vector(), status, sizeof status);
            PCACHE_drop_latches_and_raise();
        }
    }
    PCACHE_dirty_remove(cache, victim);
    PCACHE_drop_page_lock(context, victim);
    free_expanded(victim);
    drop_relations(cache, &victim->followers, true);
    drop_relations(cache, &victim->precedents, false);
    PCACHE_unhash_buffer(cache, victim);
    victim->lru.unlink();
    victim->fetch_stamp = 0;
    cache->empty_queue.insert_after(&victim->chain);
    victim->flags &= ~(BUF_REPLACING | BUF_DIRTY | BUF_NOT_ON_DISK);
    // Waiters granted now see another page number and start over.
    victim->page_number = -1;
    victim_latch.release();
    return true;
}

// Only the thread that holds the engine runs cache code: the cache's
// queues, chains and latch state have no lock of their own.  Checked in
// debug builds wherever a thread starts on a page.
void assert_engine_held() {
#ifndef NDEBUG
    if (!SCH_thread_holds_engine()) {
        std::fputs("page cache used by a thread that does not hold the engine\n", stderr);
        std::abort();
    }
#endif
}

}  // namespace

PageBuffer* PCACHE_get_buffer(EngineContext* context, int32_t page_number, int latch_mode, int latch_wait) {
    assert_engine_held();
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    int64_t waited_ms = 0;

    if (page_number == kPcacheWriterBuffer)
        return buffer_for_writer(cache);
    if (page_number == kPcacheCheckpointBuffer)
        return buffer_for_checkpoint(cache);

    for (;;) {
        if (page_number >= 0) {
            if (PageBuffer* buffer = PCACHE_find_buffer(cache, page_number)) {
                // The page's first line is wanted by every fetch: its load
                // runs beside the latch work, which writes the buffer's
                // first line.
                prefetch_for_write(buffer);
                __builtin_prefetch(buffer->page);
                const LatchResult result = PCACHE_latch_buffer(context, buffer, latch_mode, page_number, latch_wait);
                if (result == LatchResult::not_granted)
                    return nullptr;
                if (result == LatchResult::other_page)
                    continue;  // reused for another page while we waited
                buffer->flags &= ~BUF_NEW;
                fetched(database, cache, buffer);
                return buffer;
            }
        }
        if (!cache->empty_queue.empty())
            return take_empty_buffer(context, cache, page_number, latch_mode);
        if (cache->lru_queue.empty())
            ERRS_raise_bugcheck(213);
        // Replace the least recently used buffer that can be written; the
        // freed buffer is taken from the empty queue on the next round.
        if (PageBuffer* victim = choose_victim(cache))
            empty_victim(context, cache, victim);
        else
            make_room(context, cache, &waited_ms);
    }
}

// ---- fetch ----

FetchLock PCACHE_fetch_lock(EngineContext* context, PageWindow* window, int level, int latch_wait, uint8_t page_type) {
    (void)page_type;
    context = PCACHE_context(context);
    // The negative numbers name special buffers (any free one, the writer's,
    // a checkpoint's), never a page: one reaching a fetch came from damage.
    if (window->page_number < 0) [[unlikely]]
        PAGE_raise_damaged(window->page_number, PageDamage::page_link);
    // Another process changed the shadow set: bring it up to date first.
    if (context->database->state & DBB_state_shadow_refresh) {
        if (const PcacheShadowRoutines* shadows = PCACHE_shadow_routines())
            shadows->refresh(context);
    }
    // A page whose lock must be taken first is latched exclusively: it may
    // have to be read again, which no other thread may see half done.
    const bool locking = PCACHE_page_lock_missing(context, window->page_number, level);
    const int mode = level >= kPcacheLevelWrite || locking ? LATCH_EXCLUSIVE : LATCH_SHARED;
    PageBuffer* buffer = PCACHE_get_buffer(context, window->page_number, mode, latch_wait);
    if (!buffer)
        return FetchLock::refused;
    if (mode == LATCH_SHARED && PCACHE_page_lock_missing(context, window->page_number, level)) {
        // Its lock went while the latch was waited for: start over exclusively.
        PCACHE_release_latch(context, buffer, false, false);
        buffer = PCACHE_get_buffer(context, window->page_number, LATCH_EXCLUSIVE, latch_wait);
        if (!buffer)
            return FetchLock::refused;
    }
    switch (PCACHE_lock_page(context, buffer, level, latch_wait)) {
    case PageLock::refused:
        PCACHE_release_latch(context, buffer, false, false);
        return FetchLock::refused;
    case PageLock::taken:
        // What the buffer holds may be older than the disk, unless it is
        // this process's own change, which kept its lock until written.
        if (!(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)))
            buffer->flags |= BUF_MUST_READ;
        break;
    case PageLock::held:
    case PageLock::not_needed:
        break;
    }
    if (level >= kPcacheLevelWrite)
        buffer->flags |= BUF_WRITE_FETCH;
    if (level > kPcacheLevelRead)
        free_expanded(buffer);
    window->buffer = buffer;
    window->page = buffer->page;
    window->expanded_index = buffer->expanded_index;
    return (buffer->flags & BUF_MUST_READ) ? FetchLock::must_read : FetchLock::valid;
}

void PCACHE_read_page(EngineContext* context, PageWindow* window, int checksum_mode, bool through_shadows) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageBuffer* buffer = window->buffer;
    ++database->page_reads;
    buffer->sequence = ++database->change_sequence;
    // What is read is what the disk holds.
    buffer->written_sequence = buffer->durable_sequence = buffer->sequence;
    buffer->written_ticket = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    int retries = 0;
    for (;;) {
        DatabaseFile* chain = database->file;
        bool done;
        {
            EngineLeaveGuard leave;
            done = DBIO_read_page(chain, database, static_cast<uint32_t>(window->page_number), buffer->page, status);
        }
        if (done)
            break;
        // A failing file: the shadow level may switch the database to a
        // shadow; a read the switch does not move to another chain counts
        // as a retry, and the last one gives up.
        const PcacheShadowRoutines* shadows = database->shadows ? PCACHE_shadow_routines() : nullptr;
        const bool damage = status[1] == qel_db_corrupt;
        if (!through_shadows || !shadows || damage || !shadows->switch_on_error(context, chain, false)) {
            std::memcpy(ERRS_status_vector(), status, sizeof status);
            PCACHE_drop_latches_and_raise();
        }
        if (database->file == chain && ++retries >= kPcacheShadowRetries) {
            std::fputs("IO error loop Unwind to avoid a hang\n", stderr);
            std::memcpy(ERRS_status_vector(), status, sizeof status);
            PCACHE_drop_latches_and_raise();
        }
    }
    const auto* header = reinterpret_cast<const PageHeader*>(buffer->page);
    if (checksum_mode == kPcacheChecksumAlways || (checksum_mode == kPcacheChecksumTyped && header->page_type)) {
        const uint16_t sum = PCACHE_page_checksum(buffer->page, database->page_size, database->ods_major);
        if (sum != header->checksum && !(database->flags & DBB_damaged_tolerated))
            ERRS_post_error(qel_db_corrupt, {STATUS_ARG_CODE, qel_bad_checksum, STATUS_ARG_CODE, qel_badpage,
                                             STATUS_ARG_NUMBER, window->page_number});
    }
    buffer->flags &= ~BUF_MUST_READ;
    window->page = buffer->page;
}

namespace {

void apply_scan_state(PageWindow* window, bool just_read) {
    PageBuffer* buffer = window->buffer;
    if (window->flags & WIN_LARGE_SCAN) {
        if (just_read || buffer->scan_count < 0)
            buffer->scan_count = window->scan_number;
    } else if (window->flags & WIN_GARBAGE_SCAN) {
        if (just_read)
            buffer->scan_count = -1;
        if (buffer->flags & BUF_GARBAGE)
            window->flags |= WIN_GARBAGE_SEEN;
    } else if (!(window->flags & WIN_KEEP_SCAN_STATE)) {
        // Written only when it changes: the scan count lies on a line that
        // a plain fetch only reads.
        if (buffer->scan_count)
            buffer->scan_count = 0;
        buffer->flags &= ~BUF_GARBAGE;
    } else if (just_read) {
        buffer->scan_count = -1;
    }
}

void check_type(PageWindow* window, uint8_t page_type) {
    const uint8_t found = reinterpret_cast<const PageHeader*>(window->page)->page_type;
    if (page_type && found != page_type)
        ERRS_post_error(qel_db_corrupt,
                        {STATUS_ARG_CODE, qel_page_type_err, STATUS_ARG_CODE, qel_badpagtyp, STATUS_ARG_NUMBER,
                         window->page_number, STATUS_ARG_NUMBER, page_type, STATUS_ARG_NUMBER, found});
}

// A page just read from disk is checked by its own type before anyone reads
// its fields; a damaged one is refused, and read again at the next fetch.
void check_page_read(EngineContext* context, PageWindow* window) {
    const PageDamage damage = PAGE_check_image(window->page, context->database->page_size, window->page_number);
    if (damage == PageDamage::none)
        return;
    window->buffer->flags |= BUF_MUST_READ;
    PAGE_raise_damaged(window->page_number, damage);
}

}  // namespace

#ifndef NDEBUG
void PCACHE_assert_engine_held() { assert_engine_held(); }
#endif

uint8_t* PCACHE_fetch_page(EngineContext* context, PageWindow* window, int level, uint8_t page_type,
                           int checksum_mode, int latch_wait, bool through_shadows) {
    context = PCACHE_context(context);
    const FetchLock lock = PCACHE_fetch_lock(context, window, level, latch_wait, page_type);
    if (lock == FetchLock::refused)
        return nullptr;
    if (lock == FetchLock::must_read)
        PCACHE_read_page(context, window, checksum_mode, through_shadows);
    apply_scan_state(window, lock == FetchLock::must_read);
    check_type(window, page_type);
    if (lock == FetchLock::must_read)
        check_page_read(context, window);
    return window->page;
}

uint8_t* PCACHE_fetch_unchanged_general(EngineContext* context, PageWindow* window, int32_t page_number,
                                        uint32_t sequence, uint8_t page_type, const PageBuffer* known) {
    assert_engine_held();
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    // Buffers live as long as their cache: one that still holds the page in
    // this database is its buffer.
    PageBuffer* buffer = known && known->database == database && known->page_number == page_number
                             ? const_cast<PageBuffer*>(known)
                             : PCACHE_find_buffer(cache, page_number);
    if (!buffer || (buffer->flags & BUF_MUST_READ) || buffer->sequence != sequence ||
        PCACHE_buffer_lock_missing(context, buffer, kPcacheLevelRead))
        return nullptr;
    if (buffer->use_count == 0) {
        // Nobody holds it: the grant of an unlatched buffer, taken here.
        buffer->use_count = 1;
        buffer->shared_owners[0] = context;
    } else if (PCACHE_latch_buffer(context, buffer, LATCH_SHARED, page_number, 0) != LatchResult::granted) {
        return nullptr;
    }
    buffer->flags &= ~BUF_NEW;
    fetched(database, cache, buffer);
    window->page_number = page_number;
    window->buffer = buffer;
    window->page = buffer->page;
    window->expanded_index = buffer->expanded_index;
    apply_scan_state(window, false);
    check_type(window, page_type);
    return window->page;
}

uint8_t* PCACHE_handoff_page(EngineContext* context, PageWindow* window, int32_t new_page, int level,
                             uint8_t page_type, int latch_wait, bool release_to_end) {
    context = PCACHE_context(context);
    PCACHE_unmark_page(context, window);
    if (window->page_number == new_page) {
        if (level == kPcacheLevelRead) {
            if (window->buffer->exclusive_owner == context)
                PCACHE_release_latch(context, window->buffer, true, false);
            // The page is one of another type when a page named itself.
            check_type(window, page_type);
            return window->page;
        }
        // A page held for reading cannot be had for change by its holder:
        // the exclusive latch would wait for the holder's own shared one.
        if (window->buffer->exclusive_owner != context) {
            PCACHE_release_page(context, window, release_to_end);
            PAGE_raise_damaged(new_page, PageDamage::page_link);
        }
    }
    PageWindow old = *window;
    window->page_number = new_page;
    window->buffer = nullptr;
    const FetchLock lock = PCACHE_fetch_lock(context, window, level, latch_wait, page_type);
    if (lock == FetchLock::refused) {
        *window = old;
        PCACHE_release_page(context, window, release_to_end);
        return nullptr;
    }
    PCACHE_release_page(context, &old, release_to_end);
    if (lock == FetchLock::must_read)
        PCACHE_read_page(context, window, kPcacheChecksumAlways, true);
    apply_scan_state(window, lock == FetchLock::must_read);
    check_type(window, page_type);
    if (lock == FetchLock::must_read)
        check_page_read(context, window);
    return window->page;
}

uint8_t* PCACHE_new_page(EngineContext* context, PageWindow* window, bool wait) {
    context = PCACHE_context(context);
    PageCacheControl* cache = context->database->page_cache;
    PageBuffer* buffer = PCACHE_get_buffer(context, window->page_number, LATCH_EXCLUSIVE, wait ? 1 : 0);
    if (!buffer)
        return nullptr;
    LatchGuard latch(context, buffer);
    // The page is new to every process, but another may hold its lock from
    // an earlier life of the page number: it must give the page up first.
    if (PCACHE_lock_page(context, buffer, kPcacheLevelWrite, wait ? 1 : 0) == PageLock::refused)
        return nullptr;
    if (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) {
        if (!wait)
            return nullptr;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (PCACHE_write_buffer(context, buffer, window->page_number, false, status, true) == BufferWrite::failed) {
            std::memcpy(ERRS_status_vector(), status, sizeof status);
            PCACHE_drop_latches_and_raise();
        }
    } else if (!buffer->followers.empty()) {
        drop_relations(cache, &buffer->followers, true);
    }
    buffer->flags = BUF_WRITE_FETCH | BUF_NEW | (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK));
    buffer->scan_count = 0;
    std::memset(buffer->page, 0, context->database->page_size);
    if (static_cast<uint32_t>(window->page_number) >= cache->page_limit)
        cache->page_limit = static_cast<uint32_t>(window->page_number) + 1;
    window->buffer = latch.hand_over();
    window->page = buffer->page;
    window->expanded_index = nullptr;
    window->flags = 0;
    PCACHE_mark_page(context, window);
    return window->page;
}

// ---- mark and release ----

void PCACHE_mark_page_general(EngineContext* context, PageWindow* window, bool system) {
    assert_engine_held();
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    ++database->page_marks;
    PageBuffer* buffer = window->buffer;
    if (!buffer || buffer->page_number != window->page_number)
        ERRS_raise_bugcheck(147);
    if (!(buffer->flags & BUF_WRITE_FETCH))
        ERRS_raise_bugcheck(208);
    if (PCACHE_latch_buffer(context, buffer, LATCH_IO_UNDER_EXCLUSIVE, window->page_number, 1) != LatchResult::granted)
        ERRS_raise_bugcheck(302);
    PCACHE_stamp_change(context, buffer, system);
    if (!context->cache_untracked_changes || (buffer->flags & BUF_SYSTEM))
        PCACHE_dirty_insert(database->page_cache, buffer);
    buffer->flags |= BUF_DIRTY | BUF_MARKED | BUF_NOT_ON_DISK;
}

void PCACHE_mark_and_write_on_release(EngineContext* context, PageWindow* window) {
    context = PCACHE_context(context);
    PageBuffer* buffer = window->buffer;
    if (!buffer || buffer->page_number != window->page_number)
        ERRS_raise_bugcheck(147);
    if (!(buffer->flags & BUF_WRITE_FETCH))
        ERRS_raise_bugcheck(208);
    buffer->flags |= BUF_DIRTY | BUF_WRITE_ON_RELEASE;
    PCACHE_mark_page(context, window);
}

void PCACHE_set_write_on_release(EngineContext* context, PageWindow* window) {
    context = PCACHE_context(context);
    PageBuffer* buffer = window->buffer;
    if (!buffer || !(buffer->flags & BUF_MARKED))
        ERRS_raise_bugcheck(208);
    buffer->flags |= BUF_DIRTY | BUF_WRITE_ON_RELEASE;
}

void PCACHE_unmark_page(EngineContext* context, PageWindow* window) {
    context = PCACHE_context(context);
    PageBuffer* buffer = window->buffer;
    if (!buffer || buffer->use_count != 1 || !(buffer->flags & BUF_MARKED))
        return;
    buffer->flags &= ~BUF_MARKED;
    PCACHE_release_latch(context, buffer, false, true);
}

void PCACHE_release_page_general(EngineContext* context, PageWindow* window, bool release_to_end) {
    assert_engine_held();
    context = PCACHE_context(context);
    PageCacheControl* cache = context->database->page_cache;
    PageBuffer* buffer = window->buffer;
    if (!buffer || buffer->page_number != window->page_number)
        ERRS_raise_bugcheck(147);
    if (buffer->expanded_index != window->expanded_index)
        buffer->expanded_index = window->expanded_index;  // on a line a plain release only reads
    if ((window->flags & WIN_LARGE_SCAN) && (window->flags & WIN_GARBAGE_SEEN)) {
        buffer->flags |= BUF_GARBAGE;
        window->flags &= ~WIN_GARBAGE_SEEN;
    }
    if (buffer->use_count == 1) {
        const bool marked = buffer->flags & BUF_MARKED;
        buffer->flags &= ~(BUF_WRITE_FETCH | BUF_MARKED | BUF_NEW);
        if (marked)
            PCACHE_release_latch(context, buffer, false, true);
        if (buffer->flags & BUF_WRITE_ON_RELEASE) {
            PCACHE_release_latch(context, buffer, true, false);
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            if (PCACHE_write_buffer(context, buffer, window->page_number, false, status, true) == BufferWrite::failed) {
                PCACHE_dirty_insert(cache, buffer);
                std::memcpy(ERRS_status_vector(), status, sizeof status);
                PCACHE_drop_latches_and_raise();
            }
        }
        bool to_end = false;
        if (release_to_end) {
            if ((window->flags & WIN_LARGE_SCAN) && buffer->scan_count > 0) {
                if (--buffer->scan_count == 0 && !(buffer->flags & BUF_GARBAGE))
                    to_end = true;
            } else if ((window->flags & WIN_GARBAGE_SCAN) && (buffer->flags & BUF_GARBAGE) &&
                       buffer->scan_count == 0) {
                buffer->flags &= ~BUF_GARBAGE;
                to_end = true;
            }
        }
        if (to_end) {
            buffer->lru.unlink();
            cache->lru_queue.insert_before(&buffer->lru);
            buffer->fetch_stamp = 0;
            if (buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) {
                cache->flags |= CACHE_WRITE_PENDING;
                PCACHE_wake_writer(cache);
            }
        }
    }
    PCACHE_release_latch(context, buffer, false, false);
    if (buffer->use_count < 0)
        ERRS_raise_bugcheck(209);
    window->buffer = nullptr;
    if (buffer->use_count == 0) {
        PCACHE_signal_buffer_released(cache);
        PCACHE_release_blocked_page(context, buffer);
    }
}

uint32_t PCACHE_page_sequence(const PageWindow* window) { return window->buffer ? window->buffer->sequence : 0; }

int32_t PCACHE_stored_page(EngineContext* context, int64_t value, PageWindow* holder) {
    PageCacheControl* cache = context->database->page_cache;
    if (value > 0 && value < cache->page_limit) [[likely]]
        return static_cast<int32_t>(value);
    if (value > 0 && value < kPageNumberLimit) {
        // The file's pages, measured: the first look at a page below its
        // end, or damage (the file may also have grown past what was
        // measured by pages written outside the cache).
        DatabaseRecord* database = context->database;
        const uint64_t pages = DBIO_logical_page_count(database);
        if (pages > cache->page_limit)
            cache->page_limit = static_cast<uint32_t>(std::min<uint64_t>(pages, kPageNumberLimit));
        if (value < cache->page_limit || PCACHE_find_buffer(cache, static_cast<int32_t>(value)))
            return static_cast<int32_t>(value);
    }
    const int32_t named = holder ? holder->page_number : static_cast<int32_t>(value);
    if (holder && holder->buffer)
        PCACHE_release_page(context, holder);
    PAGE_raise_damaged(named, PageDamage::page_link);
}

const uint8_t* PCACHE_peek_page(EngineContext* context, int32_t page_number, uint8_t* scratch) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (const PageBuffer* buffer = PCACHE_find_buffer(database->page_cache, page_number))
        if (!(buffer->flags & BUF_MUST_READ))
            return buffer->page;
    // A page past the file's end was never written: no read (which would
    // leave the scheduler) for the pages a growing file hands out.
    if (static_cast<uint64_t>(page_number) >= DBIO_logical_page_count(database))
        return nullptr;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (DBIO_read_page(database->file, database, static_cast<uint32_t>(page_number), scratch, status))
        return scratch;
    if (status[1] == qel_db_corrupt)
        return nullptr;  // the file ends before the page
    std::memcpy(ERRS_status_vector(), status, sizeof status);
    PCACHE_drop_latches_and_raise();
}

bool PCACHE_page_unchanged(EngineContext* context, int32_t page_number, uint32_t sequence) {
    context = PCACHE_context(context);
    const PageBuffer* buffer = PCACHE_find_buffer(context->database->page_cache, page_number);
    return buffer && !(buffer->flags & BUF_MUST_READ) && buffer->sequence == sequence;
}

void PCACHE_prefetch_page(EngineContext* context, int32_t page_number, uint32_t offset) {
    context = PCACHE_context(context);
    PageCacheControl* cache = context->database->page_cache;
    if (offset >= context->database->page_size || page_number < 0)
        return;
    // Through the direct table the buffer's first line and the page's lines
    // load side by side: nothing waits for the buffer to learn the page.
    if (static_cast<uint32_t>(page_number) < cache->direct.size()) {
        const PageCacheControl::DirectEntry& entry = cache->direct[static_cast<uint32_t>(page_number)];
        if (!entry.buffer)
            return;
        prefetch_for_write(entry.buffer);  // the fetch's latch writes it
        __builtin_prefetch(entry.page);
        __builtin_prefetch(entry.page + offset);
        return;
    }
    const PageBuffer* buffer = PCACHE_find_buffer(cache, page_number);
    if (!buffer || !buffer->page)
        return;
    __builtin_prefetch(buffer->page);
    __builtin_prefetch(buffer->page + offset);
}

const uint8_t* PCACHE_cached_image(EngineContext* context, int32_t page_number) {
    context = PCACHE_context(context);
    PageCacheControl* cache = context->database->page_cache;
    if (page_number < 0)
        return nullptr;
    if (static_cast<uint32_t>(page_number) < cache->direct.size())
        return cache->direct[static_cast<uint32_t>(page_number)].page;
    const PageBuffer* buffer = PCACHE_find_buffer(cache, page_number);
    return buffer ? buffer->page : nullptr;
}

void PCACHE_prefetch_whole_page(EngineContext* context, int32_t page_number) {
    const uint8_t* page = PCACHE_cached_image(context, page_number);
    if (!page)
        return;
    const uint32_t page_size = PCACHE_context(context)->database->page_size;
    for (uint32_t offset = 0; offset < page_size; offset += kProcessorLine)
        __builtin_prefetch(page + offset);
}

// ---- PageGuard ----

PageGuard::PageGuard(EngineContext* context, int32_t page_number)
    : context_(PCACHE_context(context)), window_(&own_), unwinding_(std::uncaught_exceptions()) {
    own_.page_number = page_number;
}

PageGuard::PageGuard(EngineContext* context, PageWindow* window)
    : context_(PCACHE_context(context)), window_(window), unwinding_(std::uncaught_exceptions()) {}

PageGuard::~PageGuard() noexcept(false) {
    if (!held())
        return;
    if (std::uncaught_exceptions() <= unwinding_) {
        release();
        return;
    }
    // Unwinding: the error raised has normally dropped this thread's latches
    // already; only a page still latched by the thread is let go here.
    PageBuffer* buffer = window_->buffer;
    if (buffer->page_number != window_->page_number || !PCACHE_latch_grants_of(buffer, context_)) {
        window_->buffer = nullptr;
        return;
    }
    try {
        PCACHE_release_page(context_, window_);
    } catch (...) {
        window_->buffer = nullptr;  // the error already in flight is the one reported
    }
}

uint8_t* PageGuard::fetch(int level, uint8_t page_type, int checksum_mode, int latch_wait, bool through_shadows) {
    return PCACHE_fetch_page(context_, window_, level, page_type, checksum_mode, latch_wait, through_shadows);
}

uint8_t* PageGuard::handoff(int32_t new_page, int level, uint8_t page_type, int latch_wait, bool release_to_end) {
    return PCACHE_handoff_page(context_, window_, new_page, level, page_type, latch_wait, release_to_end);
}

uint8_t* PageGuard::new_page(bool wait) { return PCACHE_new_page(context_, window_, wait); }

void PageGuard::release(bool release_to_end) {
    if (held())
        PCACHE_release_page(context_, window_, release_to_end);
}

PageWindow PageGuard::hand_over() {
    const PageWindow taken = *window_;
    if (window_ == &own_)
        own_ = PageWindow{};
    else
        window_ = &own_;  // empty: the caller's window is no longer watched
    return taken;
}

// ---- the cache writer thread ----

bool PCACHE_write_one_pending(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    if ((database->flags & DBB_read_only) || !(cache->flags & CACHE_WRITE_PENDING))
        return false;
    PageBuffer* buffer = PCACHE_get_buffer(context, kPcacheWriterBuffer, LATCH_NONE, 0);
    if (!buffer)
        return false;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (PCACHE_write_buffer(context, buffer, buffer->page_number, true, status, true) == BufferWrite::failed)
        PCACHE_raise_status(status);
    return true;
}

int PCACHE_cache_writer_thread(void* argument) {
    auto* database = static_cast<DatabaseRecord*>(argument);
    SCH_acquire_engine();
    PageCacheControl* cache = database->page_cache;
    EngineContext context{};
    for (InUseList& list : context.in_use)
        INUSE_reset(&list);
    THR_push_context(&context);
    context.kind = THREAD_CONTEXT_ENGINE;
    cache->writer_attachment.database = database;
    cache->writer_attachment.lock_owner = database->lock_owner;
    cache->writer_attachment.database_file_name = database->file_name;
    context.database = database;
    context.attachment = &cache->writer_attachment;
    context.default_pool = database->cache_pool;
    context.status_vector = cache->writer_status;
    context.quantum = 100;
    SYNC_event_init_local(&database->writer_wakeup, 0);
    // With locks in use (the database has its lock owner) the writer is an
    // attachment-kind lock owner of its own.
    const bool lock_owner = database->lock_owner != 0;
    if (lock_owner) {
        try {
            LCK_init(&context, kLckOwnerAttachment);
        } catch (const std::exception&) {
            vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, cache->writer_status);
            SYNC_event_close(&database->writer_wakeup);
            THR_pop_context();
            SYNC_event_signal(&database->writer_start);
            SCH_release_engine();
            return 0;
        }
    }
    cache->flags |= CACHE_WRITER_RUNNING;
    SYNC_event_signal(&database->writer_start);

    SyncEvent* wakeup = &database->writer_wakeup;
    try {
        while (cache->flags & CACHE_WRITER_RUNNING) {
            const int32_t value = SYNC_event_reset(wakeup);
            const uint16_t seen = cache->flags;
            cache->flags |= CACHE_WRITER_AWAKE;
            if (database->flags & DBB_write_error) {
                // Paused until a later successful write clears the error.
                cache->flags &= ~CACHE_WRITER_AWAKE;
                EngineLeaveGuard leave;
                SYNC_event_wait_many(1, &wakeup, &value, 10 * 1000 * 1000);
                continue;
            }
            if (seen & CACHE_WRITE_PENDING) {
                if (PageBuffer* buffer = PCACHE_get_buffer(&context, kPcacheWriterBuffer, LATCH_NONE, 0)) {
                    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
                    if (PCACHE_write_buffer(&context, buffer, buffer->page_number, true, status, true) ==
                        BufferWrite::failed)
                        vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, status);
                }
            }
            if (cache->flags & CACHE_WRITE_PENDING) {
                SCH_yield_engine();
            } else {
                cache->flags &= ~CACHE_WRITER_AWAKE;
                EngineLeaveGuard leave;
                SYNC_event_wait_many(1, &wakeup, &value, 10 * 1000 * 1000);
            }
        }
    } catch (const std::exception&) {
        vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, cache->writer_status);
        cache->writer_failed = true;
        PCACHE_drop_thread_latches();
    }
    cache->flags &= ~(CACHE_WRITER_RUNNING | CACHE_WRITER_AWAKE);
    if (lock_owner) {
        try {
            LCK_fini(&context, kLckOwnerAttachment);
        } catch (const std::exception&) {
            vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, cache->writer_status);
        }
    }
    THR_pop_context();
    SYNC_event_close(wakeup);
    SYNC_event_signal(&database->writer_end);
    SCH_release_engine();
    return 0;
}

}  // namespace Kolvane
