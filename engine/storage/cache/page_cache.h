// page_cache.h: the page cache of one database: creating it, buffers
// replaced in least-recently-used order, fetch, new page, hand-off, mark and
// release through the caller's PageWindow, and the cache writer thread.
#pragma once

// Calling order for a reader: set window.page_number (flags 0), fetch at
// level kPcacheLevelRead, read the page, release.  For a change: fetch at
// kPcacheLevelWrite, PCACHE_write_after for every page that must reach the
// disk first (cache_writer.h), PCACHE_mark_page, change the bytes, release.
// A page is marked before its bytes change; write order is recorded before
// the mark (only a new page may be ordered after it is marked).
//
// Every routine runs inside the engine scheduler and leaves it around each
// file read and write and each latch wait.  Every error raised from here
// first drops all latches the thread holds (the hook installed into
// engine_errors), so a failed call never leaves a buffer latched.
//
// Buffers hold whole pages; the page images are the database file's own
// (page_header.h), the cache keeps no format of its own on disk.  The cache
// always holds plain images: the file layer encrypts and decrypts for a
// database that has a key (database_file.h).
//
// Finding and replacing: a buffer is found by page number through chain
// n % count and replaced in least-recently-used order; a buffer is chosen
// for replacement only when neither it nor any page it must follow is
// marked.  When every buffer is in use the cache grows by kPcacheGrowStep
// (75) buffers, up to max_buffers (65535).  When it cannot grow, a fetch
// leaves the scheduler and waits, with the writer woken, for some buffer to
// be let go (buffer_released); after buffer_wait_seconds (120) it fails with
// `cache_too_small` instead of spinning.

// The cache writer (the end of this module): one thread (priority code 1) per database that is not
// read-only, sleeping on writer_wakeup; it is woken when a dirty buffer
// reaches the LRU end (CACHE_WRITE_PENDING) and writes such buffers forced.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

// Builds the cache of the context's database with *count buffers (the
// header's page-buffers value when non-zero; clamped to 50..65535 and
// written back) and starts the cache writer unless the database is read-only
// or start_writer is false.  Raises `cache_too_small` when fewer than 50
// buffers can be had, "cannot start thread" when the writer cannot start.
void PCACHE_create(EngineContext* context, uint32_t* count, bool start_writer = true);

// Fetches window->page_number at level (3 read, 6 change), latch wait (1
// wait, 0 no wait, negative n: at most n seconds).  page_type 0 accepts any
// page; another type found raises `db_corrupt`, `page_type_err`, `badpagtyp`.
// -> the page, or null when the latch could not be had without waiting (the
// window stays empty).
uint8_t* PCACHE_fetch_page(EngineContext* context, PageWindow* window, int level, uint8_t page_type,
                           int checksum_mode = kPcacheChecksumTyped, int latch_wait = 1, bool through_shadows = true);

// The answer of PCACHE_fetch_lock.
enum class FetchLock {
    must_read,  // the window holds the buffer; the page must be read into it
    valid,      // the window holds the buffer with the page in it
    refused,    // the latch could not be had (the window is not filled)
};

FetchLock PCACHE_fetch_lock(EngineContext* context, PageWindow* window, int level, int latch_wait, uint8_t page_type);

// Reads the window's page into its buffer and checks it.
void PCACHE_read_page(EngineContext* context, PageWindow* window, int checksum_mode, bool through_shadows);

// Fetches new_page into the window and then releases the old one; null when
// the new page could not be had (the old one is released and the window
// left empty).
uint8_t* PCACHE_handoff_page(EngineContext* context, PageWindow* window, int32_t new_page, int level,
                             uint8_t page_type, int latch_wait = 1, bool release_to_end = false);

// A zeroed, marked page that is not read from disk; null when wait is false
// and the buffer could not be had at once.
uint8_t* PCACHE_new_page(EngineContext* context, PageWindow* window, bool wait = true);

// Marks the fetched page as changed by the context's transaction.  The
// common mark, of a page held for change and already among the dirty ones,
// is inline; the rest is PCACHE_mark_page_general's.
inline void PCACHE_mark_page(EngineContext* context, PageWindow* window, bool system = false);
void PCACHE_mark_page_general(EngineContext* context, PageWindow* window, bool system);
void PCACHE_mark_and_write_on_release(EngineContext* context, PageWindow* window);
void PCACHE_set_write_on_release(EngineContext* context, PageWindow* window);
// Releases the window's page; the window is emptied.  The common release,
// the thread's only shared grant of an unmarked page that nobody waits for
// outside the scans that steer the LRU order, is inline; the rest is
// PCACHE_release_page_general's.
inline void PCACHE_release_page(EngineContext* context, PageWindow* window, bool release_to_end = false);
void PCACHE_release_page_general(EngineContext* context, PageWindow* window, bool release_to_end);
void PCACHE_unmark_page(EngineContext* context, PageWindow* window);
// Releases a page its holder fetched for change and marked.  Inline when
// nothing is to be written at the release and nobody waits for the buffer
// or for a free one, outside the scans that steer the LRU order; the rest
// is PCACHE_release_page_general's.
inline void PCACHE_release_changed_page(EngineContext* context, PageWindow* window);

// A latched buffer for page_number, or for the special numbers an unlatched
// one; null when the latch could not be had without waiting.
PageBuffer* PCACHE_get_buffer(EngineContext* context, int32_t page_number, int latch_mode, int latch_wait);

uint32_t PCACHE_page_sequence(const PageWindow* window);

// The check every page number read from a page passes before it is used (a
// pointer page's slot or link, a back version's or fragment's page, a blob's
// page list): the number must name a page the database holds, 1 .. its last
// page (the file chain's pages and those made since; the file is measured
// again before a number is refused), so that no special buffer number
// (negative) and no page beyond the file is ever fetched from what a page
// says.  Damage is `db_corrupt` naming the holder's page; the holder's page
// (null: none, the number itself is named) is released first.  -> value.
int32_t PCACHE_stored_page(EngineContext* context, int64_t value, PageWindow* holder);

// The image page_number holds now, for a look before the page is reused:
// its buffer's when the cache holds it read in, else the file's, read into
// scratch (page size bytes).  Null when the file does not reach the page
// (it was never written).  Nothing is latched, marked or counted; a failed
// read raises its I/O error.
const uint8_t* PCACHE_peek_page(EngineContext* context, int32_t page_number, uint8_t* scratch);

// Whether page_number's buffer is in the cache with its page read in and its
// change sequence still `sequence` (as PCACHE_page_sequence gave it): every
// read of the page into a buffer and every mark moves the sequence, so then
// the page is byte for byte what it was.  Fetches nothing.
bool PCACHE_page_unchanged(EngineContext* context, int32_t page_number, uint32_t sequence);

// Starts loading the first line of a page in the cache and the line at
// `offset` into it into the processor's cache, ahead of a fetch that will
// read both; nothing is latched or changed, and a page not in the cache is
// passed over.
void PCACHE_prefetch_page(EngineContext* context, int32_t page_number, uint32_t offset);

// Starts loading every line of a page in the cache into the processor's
// cache, ahead of a walk that will read the whole page (a scan reaching it
// soon); like PCACHE_prefetch_page it latches, changes and counts nothing.
void PCACHE_prefetch_whole_page(EngineContext* context, int32_t page_number);

// The size of the processor's cache line that pages are loaded ahead by.
inline constexpr uint32_t kPcacheProcessorLine = 64;

// The image of a page in the cache, for loading it ahead (nothing latched:
// only a prefetch may touch it), or null when no buffer holds it.
const uint8_t* PCACHE_cached_image(EngineContext* context, int32_t page_number);

// Fetches page_number into window for reading when its buffer still holds
// it at change sequence `sequence` and the latch is had without waiting
// (one lookup for both).  `known`, when given, is the buffer that held the
// page when the sequence was taken: it is checked, not trusted, and spares
// the lookup while it still holds the page.  -> the page, or null with
// nothing held.
// The common case (a known buffer nobody holds, of a database used alone,
// a plain window, the buffer among the front of the LRU order) is inline;
// PCACHE_fetch_unchanged_general answers every other.
inline uint8_t* PCACHE_fetch_unchanged(EngineContext* context, PageWindow* window, int32_t page_number,
                                       uint32_t sequence, uint8_t page_type, const PageBuffer* known = nullptr);
uint8_t* PCACHE_fetch_unchanged_general(EngineContext* context, PageWindow* window, int32_t page_number,
                                        uint32_t sequence, uint8_t page_type, const PageBuffer* known);

// The page the caller changed last, fetched again for change (level 6)
// without a latch wait while nothing has touched it since: `known` held it
// at change sequence `sequence` (taken after the caller's mark).  Only the
// plain case, answered inline as the general fetch answers it: a buffer
// nobody holds, of a database used alone with no shadow refresh due, a
// plain window, the buffer among the front of the LRU order, no expanded
// form to free, the expected type.  -> the page, or null with nothing done
// (the caller takes the general fetch).  The engine is never left.
inline uint8_t* PCACHE_fetch_kept_for_change(EngineContext* context, PageWindow* window, int32_t page_number,
                                             uint32_t sequence, uint8_t page_type, const PageBuffer* known);

#ifndef NDEBUG
// Aborts when the calling thread does not hold the engine.
void PCACHE_assert_engine_held();
#endif

// Whether other processes share the database, so that its buffers are
// trusted only under their page locks (page_lock.h).
inline bool PCACHE_database_shared(const DatabaseRecord* database) {
    return (database->state & DBB_state_locks_real) && database->database_lock && database->permanent_pool;
}

// Whether a buffer a caller kept is as it left it and may be taken again
// without the general fetch: still this database's page at the change
// sequence the caller saw, unheld, needing no read, in no scan's care, near
// the front of the LRU order (so that the fetch need not move it), of a
// database used alone, and asked for through a plain window.
inline bool PCACHE_kept_buffer_untouched(const DatabaseRecord* database, const PageBuffer* buffer,
                                         const PageWindow* window, int32_t page_number, uint32_t sequence) {
    const PageCacheControl* const cache = database->page_cache;
    return buffer && buffer->database == database && buffer->page_number == page_number && buffer->use_count == 0 &&
           buffer->sequence == sequence && !(buffer->flags & (BUF_MUST_READ | BUF_GARBAGE)) && !buffer->scan_count &&
           !(window->flags & (WIN_LARGE_SCAN | WIN_GARBAGE_SCAN | WIN_KEEP_SCAN_STATE)) && buffer->fetch_stamp &&
           cache->lru_moves - buffer->fetch_stamp < cache->buffer_count / 4 && !PCACHE_database_shared(database);
}

inline uint8_t* PCACHE_fetch_unchanged(EngineContext* context, PageWindow* window, int32_t page_number,
                                       uint32_t sequence, uint8_t page_type, const PageBuffer* known) {
#ifndef NDEBUG
    PCACHE_assert_engine_held();
#endif
    EngineContext* const owner = PCACHE_context(context);
    DatabaseRecord* const database = owner->database;
    auto* const buffer = const_cast<PageBuffer*>(known);
    // As the general fetch takes it: the grant of an unlatched buffer, a
    // plain window's scan state (which such a buffer already has) and no
    // move in the LRU order; a page of another type goes the general way,
    // which reports it.
    if (PCACHE_kept_buffer_untouched(database, buffer, window, page_number, sequence) &&
        (!page_type || reinterpret_cast<const PageHeader*>(buffer->page)->page_type == page_type)) {
        buffer->use_count = 1;
        buffer->shared_owners[0] = owner;
        buffer->flags &= ~BUF_NEW;
        ++database->page_fetches;
        window->page_number = page_number;
        window->buffer = buffer;
        window->page = buffer->page;
        window->expanded_index = buffer->expanded_index;
        return window->page;
    }
    return PCACHE_fetch_unchanged_general(context, window, page_number, sequence, page_type, known);
}

inline void PCACHE_release_page(EngineContext* context, PageWindow* window, bool release_to_end) {
#ifndef NDEBUG
    PCACHE_assert_engine_held();
#endif
    EngineContext* const owner = PCACHE_context(context);
    PageBuffer* const buffer = window->buffer;
    // Nothing to write, to wake or to hand to another process: the grant is
    // given back as the general path gives it.
    if (buffer && buffer->page_number == window->page_number && buffer->use_count == 1 &&
        buffer->shared_owners[0] == owner && !buffer->exclusive_owner && !buffer->io_owner &&
        !(buffer->flags & (BUF_MARKED | BUF_WRITE_ON_RELEASE | BUF_BLOCKING)) && buffer->waiters.empty() &&
        !(window->flags & (WIN_LARGE_SCAN | WIN_GARBAGE_SCAN)) && owner->database->page_cache->buffer_waiters <= 0) {
        if (buffer->expanded_index != window->expanded_index)
            buffer->expanded_index = window->expanded_index;
        buffer->flags &= ~(BUF_WRITE_FETCH | BUF_NEW);
        buffer->shared_owners[0] = nullptr;
        buffer->use_count = 0;
        window->buffer = nullptr;
        return;
    }
    PCACHE_release_page_general(context, window, release_to_end);
}

// A mark's stamp on a buffer: the database's next change sequence, and
// who changed it: the context's transaction (its bit in the buffer's mask
// and the highest number seen), or the system when it has none or the
// change is the system's.
inline void PCACHE_stamp_change(EngineContext* owner, PageBuffer* buffer, bool system) {
    buffer->sequence = ++owner->database->change_sequence;
    const int32_t transaction = owner->cache_transaction_number;
    if (!transaction) {
        buffer->flags |= BUF_SYSTEM;
    } else if (!owner->cache_untracked_changes) {
        buffer->transaction_mask |= 1u << (static_cast<uint32_t>(transaction) % 32);
        if (transaction > buffer->highest_transaction)
            buffer->highest_transaction = transaction;
    }
    if (system)
        buffer->flags |= BUF_SYSTEM;
}

inline void PCACHE_mark_page(EngineContext* context, PageWindow* window, bool system) {
#ifndef NDEBUG
    PCACHE_assert_engine_held();
#endif
    EngineContext* const owner = PCACHE_context(context);
    PageBuffer* const buffer = window->buffer;
    // The I/O latch under the holder's exclusive grant, the change sequence
    // and the transaction's mark, as the general mark takes them when the
    // buffer is in the dirty tree already.
    if (buffer && buffer->page_number == window->page_number && (buffer->flags & BUF_WRITE_FETCH) &&
        buffer->use_count > 0 && buffer->exclusive_owner == owner && (!buffer->io_owner || buffer->io_owner == owner) &&
        buffer->in_tree) {
        DatabaseRecord* const database = owner->database;
        ++database->page_marks;
        buffer->io_owner = owner;
        PCACHE_stamp_change(owner, buffer, system);
        buffer->flags |= BUF_DIRTY | BUF_MARKED | BUF_NOT_ON_DISK;
        return;
    }
    PCACHE_mark_page_general(context, window, system);
}

inline uint8_t* PCACHE_fetch_kept_for_change(EngineContext* context, PageWindow* window, int32_t page_number,
                                             uint32_t sequence, uint8_t page_type, const PageBuffer* known) {
#ifndef NDEBUG
    PCACHE_assert_engine_held();
#endif
    EngineContext* const owner = PCACHE_context(context);
    DatabaseRecord* const database = owner->database;
    auto* const buffer = const_cast<PageBuffer*>(known);
    // The exclusive grant of an unlatched buffer; a plain window's scan
    // state (which such a buffer already has), no move in the LRU order and
    // no page lock to take, as the general fetch at level 6 would leave it.
    if (PCACHE_kept_buffer_untouched(database, buffer, window, page_number, sequence) && !buffer->expanded_index &&
        !(database->state & DBB_state_shadow_refresh) &&
        reinterpret_cast<const PageHeader*>(buffer->page)->page_type == page_type) {
        buffer->use_count = 1;
        buffer->exclusive_owner = owner;
        buffer->flags = static_cast<uint16_t>((buffer->flags | BUF_WRITE_FETCH) & ~BUF_NEW);
        ++database->page_fetches;
        window->page_number = page_number;
        window->buffer = buffer;
        window->page = buffer->page;
        window->expanded_index = nullptr;
        return window->page;
    }
    return nullptr;
}

inline void PCACHE_release_changed_page(EngineContext* context, PageWindow* window) {
#ifndef NDEBUG
    PCACHE_assert_engine_held();
#endif
    EngineContext* const owner = PCACHE_context(context);
    PageBuffer* const buffer = window->buffer;
    // The holder's exclusive grant and the I/O latch its mark took, given
    // back as the general path gives them when nothing else is due.
    if (buffer && buffer->page_number == window->page_number && buffer->use_count == 1 &&
        buffer->exclusive_owner == owner && buffer->io_owner == owner && (buffer->flags & BUF_MARKED) &&
        !(buffer->flags & (BUF_WRITE_ON_RELEASE | BUF_BLOCKING)) && buffer->waiters.empty() &&
        !(window->flags & (WIN_LARGE_SCAN | WIN_GARBAGE_SCAN)) && owner->database->page_cache->buffer_waiters <= 0) {
        if (buffer->expanded_index != window->expanded_index)
            buffer->expanded_index = window->expanded_index;
        buffer->flags = static_cast<uint16_t>(buffer->flags & ~(BUF_WRITE_FETCH | BUF_MARKED | BUF_NEW));
        buffer->io_owner = nullptr;
        buffer->exclusive_owner = nullptr;
        buffer->use_count = 0;
        window->buffer = nullptr;
        return;
    }
    PCACHE_release_page_general(context, window, false);
}

// PageGuard: the owner of one fetched window for the length of a scope.
// It watches a PageWindow (its own, or one the caller keeps, such as a record
// access's) and releases the page the window still holds when the scope is
// left, by return or by exception.  The window's buffer says whether a page
// is held, so the PCACHE_ routines above may still be called on the window
// directly: a page they release is not released again.
//
//   PageGuard header(context, 0);
//   auto* page = header.fetch(kPcacheLevelRead, PT_HEADER);
//   ... read the page ...
//   header.release();              // or leave the scope
//
// release() raises what PCACHE_release_page raises.  Leaving the scope
// normally releases the same way (an error raised there still reaches the
// caller).  Leaving it by exception releases only a page whose latch the
// thread still holds (a raised error has dropped them all already) and
// keeps quiet about a failure, the first error being the one that counts.
// hand_over() passes the page on: the guard forgets it, and whoever takes
// the window releases it.
class PageGuard {
public:
    // Guards an own window for page_number (flags 0); nothing is fetched.
    PageGuard(EngineContext* context, int32_t page_number);
    // Guards the caller's window, held already or not.
    PageGuard(EngineContext* context, PageWindow* window);
    PageGuard(const PageGuard&) = delete;
    PageGuard& operator=(const PageGuard&) = delete;
    ~PageGuard() noexcept(false);

    PageWindow* window() const { return window_; }
    PageWindow* operator->() const { return window_; }
    uint8_t* page() const { return window_->page; }
    bool held() const { return window_->buffer != nullptr; }

    // PCACHE_fetch_page, PCACHE_handoff_page and PCACHE_new_page on the
    // window; the answers are theirs.
    uint8_t* fetch(int level, uint8_t page_type, int checksum_mode = kPcacheChecksumTyped, int latch_wait = 1,
                   bool through_shadows = true);
    uint8_t* handoff(int32_t new_page, int level, uint8_t page_type, int latch_wait = 1, bool release_to_end = false);
    uint8_t* new_page(bool wait = true);
    // Releases the page when one is held.
    void release(bool release_to_end = false);
    // The page stays held and is no longer the guard's to release: -> the
    // window as it is (a guard of the caller's window stops watching it).
    PageWindow hand_over();

private:
    EngineContext* context_;
    PageWindow own_{};
    PageWindow* window_;
    int unwinding_;  // exceptions in flight when the guard was made
};

// Enlarges the cache to count buffers (nothing when it has that many or
// count is above the ceiling).
void PCACHE_grow(EngineContext* context, uint32_t count);

// ---- the cache writer thread ----

// Writes one buffer the writer should write; true when one was written.
bool PCACHE_write_one_pending(EngineContext* context);

// Body of the writer thread (argument: the DatabaseRecord).
int PCACHE_cache_writer_thread(void* database);

}  // namespace Kolvane
