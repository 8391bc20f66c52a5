// page_cache.h: the page cache of one database: page buffers found by page
// number through a hash table and replaced in least-recently-used order,
// the caller's PageWindow, and fetch, new page, hand-off, mark and release.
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

#include <cstdint>
#include <memory>
#include <vector>

#include "common/threads/sync_event.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct PageBuffer;
struct PageCacheControl;

// An intrusive circular queue link; an empty head points at itself.
struct CacheQueue {
    CacheQueue* next = this;
    CacheQueue* prior = this;
    void* owner = nullptr;  // the record the link lives in (null for a head)

    bool empty() const { return next == this; }
    bool linked() const { return next != this; }
    void unlink() {
        next->prior = prior;
        prior->next = next;
        next = prior = this;
    }
    // Inserts item right after this link (at the head of a queue).
    void insert_after(CacheQueue* item) {
        item->next = next;
        item->prior = this;
        next->prior = item;
        next = item;
    }
    // Inserts item right before this link (at the tail of a queue).
    void insert_before(CacheQueue* item) { prior->insert_after(item); }
    CacheQueue(const CacheQueue&) = delete;
    CacheQueue& operator=(const CacheQueue&) = delete;
    CacheQueue() = default;
    explicit CacheQueue(void* o) : owner(o) {}
};

// Buffer flags.
inline constexpr uint16_t BUF_DIRTY = 0x0001;
inline constexpr uint16_t BUF_GARBAGE = 0x0002;
inline constexpr uint16_t BUF_WRITE_FETCH = 0x0004;
inline constexpr uint16_t BUF_MARKED = 0x0008;
inline constexpr uint16_t BUF_WRITE_ON_RELEASE = 0x0010;
inline constexpr uint16_t BUF_NEW = 0x0020;
inline constexpr uint16_t BUF_JOURNAL = 0x0040;
inline constexpr uint16_t BUF_SYSTEM = 0x0080;
inline constexpr uint16_t BUF_WRITE_ERROR = 0x0100;
inline constexpr uint16_t BUF_MUST_READ = 0x0200;
inline constexpr uint16_t BUF_REPLACING = 0x0400;
inline constexpr uint16_t BUF_NOT_ON_DISK = 0x1000;
inline constexpr uint16_t BUF_CHECKPOINT = 0x2000;

// Cache flags.
inline constexpr uint16_t CACHE_WRITER_RUNNING = 0x02;
inline constexpr uint16_t CACHE_CHECKPOINT = 0x04;
inline constexpr uint16_t CACHE_WRITER_AWAKE = 0x08;
inline constexpr uint16_t CACHE_WRITE_PENDING = 0x40;

// Window flags.
inline constexpr uint16_t WIN_LARGE_SCAN = 0x1;
inline constexpr uint16_t WIN_KEEP_SCAN_STATE = 0x2;
inline constexpr uint16_t WIN_GARBAGE_SCAN = 0x4;
inline constexpr uint16_t WIN_GARBAGE_SEEN = 0x8;

// Lock levels of a fetch.
inline constexpr int kPcacheLevelRead = 3;
inline constexpr int kPcacheLevelWrite = 6;

// Checksum modes of a read.
inline constexpr int kPcacheChecksumNone = 0;
inline constexpr int kPcacheChecksumAlways = 1;
inline constexpr int kPcacheChecksumTyped = 2;  // only when the type byte is non-zero

// Special page numbers of PCACHE_get_buffer.
inline constexpr int32_t kPcacheAnyFreeBuffer = -1;
inline constexpr int32_t kPcacheWriterBuffer = -3;
inline constexpr int32_t kPcacheCheckpointBuffer = -4;

// Cache sizes.
inline constexpr uint32_t kPcacheMinBuffers = 50;
inline constexpr uint32_t kPcacheMaxBuffers = 65535;
inline constexpr uint32_t kPcacheGrowStep = 75;
inline constexpr int kPcacheSharedSlots = 20;

// One write-order relation: `after` may be written only after `before`.
struct PrecedenceBlock {
    PageBuffer* before = nullptr;
    PageBuffer* after = nullptr;
    CacheQueue before_link{this};  // in before->followers
    CacheQueue after_link{this};   // in after->precedents
    uint32_t flags = 0;            // kPreVoid
};
inline constexpr uint32_t kPreVoid = 0x1;

// One thread waiting for a buffer latch.
struct LatchWait {
    CacheQueue link{this};
    EngineContext* thread = nullptr;
    int mode = 0;
    SyncEvent event{};
    uint8_t flags = 0;  // kLwtWaiting
};
inline constexpr uint8_t kLwtWaiting = 0x1;

struct PageBuffer {
    DatabaseRecord* database = nullptr;
    CacheQueue chain{this};   // hash chain, or the empty queue
    CacheQueue lru{this};     // LRU queue
    uint8_t* page = nullptr;  // one page, aligned on the page size
    void* expanded_index = nullptr;  // owned; freed with free_expanded
    int32_t page_number = -1;
    uint32_t fetch_stamp = 0;
    uint32_t sequence = 0;
    uint32_t transaction_mask = 0;
    int32_t highest_transaction = 0;
    // Dirty tree.
    PageBuffer* lower = nullptr;
    PageBuffer* higher = nullptr;
    PageBuffer* parent = nullptr;
    bool in_tree = false;
    // Write order.
    CacheQueue followers;   // pages written after this one
    CacheQueue precedents;  // pages written before this one
    // Latch state.
    CacheQueue waiters;
    EngineContext* exclusive_owner = nullptr;
    EngineContext* io_owner = nullptr;
    EngineContext* shared_owners[kPcacheSharedSlots] = {};
    int16_t use_count = 0;
    uint16_t flags = 0;
    uint16_t journal_length = 0;
    int16_t scan_count = 0;
};

// A caller's handle of one fetched page.
struct PageWindow {
    int32_t page_number = 0;
    uint8_t* page = nullptr;
    void* expanded_index = nullptr;
    PageBuffer* buffer = nullptr;
    int16_t scan_number = 0;
    uint16_t flags = 0;
};

// The cache of one database, owned through database->page_cache (made by
// PCACHE_create, destroyed by PCACHE_shutdown).
struct PageCacheControl {
    DatabaseRecord* database = nullptr;
    CacheQueue lru_queue;    // front (next) = most recently fetched
    CacheQueue empty_queue;  // buffers holding no page
    PageBuffer* dirty_root = nullptr;
    std::vector<PrecedenceBlock*> free_precedence;
    CacheQueue free_waits;   // LatchWait blocks for reuse
    uint16_t flags = 0;
    uint16_t free_minimum = 0;
    uint32_t buffer_count = 0;
    int32_t checkpoint_count = 0;
    std::vector<std::unique_ptr<CacheQueue[]>> chain_storage;  // the current chain heads
    CacheQueue* chains = nullptr;
    std::vector<std::unique_ptr<PageBuffer>> buffers;
    std::vector<uint8_t*> chunks;  // page memory chunks (freed at shutdown)
    std::vector<PrecedenceBlock*> all_precedence;
    std::vector<LatchWait*> all_waits;
    // Signalled whenever a buffer's last user lets it go, for a fetch
    // waiting for any buffer to become free.
    SyncEvent buffer_released{};
    // Ceiling of the buffer count (kPcacheMaxBuffers; tests lower it) and
    // the bound of a fetch that waits for a free buffer.
    uint32_t max_buffers = kPcacheMaxBuffers;
    int32_t buffer_wait_seconds = 120;
    // The writer's own context and attachment.
    AttachmentRecord writer_attachment{};
    QEL_STATUS writer_status[QEL_STATUS_LENGTH] = {};
    bool writer_failed = false;
};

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

void PCACHE_mark_page(EngineContext* context, PageWindow* window, bool system = false);
void PCACHE_mark_and_write_on_release(EngineContext* context, PageWindow* window);
void PCACHE_set_write_on_release(EngineContext* context, PageWindow* window);
void PCACHE_release_page(EngineContext* context, PageWindow* window, bool release_to_end = false);
void PCACHE_unmark_page(EngineContext* context, PageWindow* window);

// A latched buffer for page_number, or for the special numbers an unlatched
// one; null when the latch could not be had without waiting.
PageBuffer* PCACHE_get_buffer(EngineContext* context, int32_t page_number, int latch_mode, int latch_wait);

uint32_t PCACHE_page_sequence(const PageWindow* window);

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

// Clears BUF_DIRTY and BUF_NOT_ON_DISK of every buffer (after a bugcheck).
void PCACHE_clear_dirty_marks(DatabaseRecord* database);

// ---- used by the latch and writer modules ----

// The context to use: the given one, else the thread's engine context.
EngineContext* PCACHE_context(EngineContext* context);
PageBuffer* PCACHE_find_buffer(PageCacheControl* cache, int32_t page_number);
void PCACHE_dirty_insert(PageCacheControl* cache, PageBuffer* buffer);
void PCACHE_dirty_remove(PageCacheControl* cache, PageBuffer* buffer);
// The buffer of the dirty tree with the lowest page number above page
// (page -1: the lowest of all), or null.
PageBuffer* PCACHE_dirty_next(PageCacheControl* cache, int32_t page);
// Wakes the writer when it runs and sleeps.
void PCACHE_wake_writer(PageCacheControl* cache);

}  // namespace Kolvane
