// page_buffer.h: the records of a database's page cache (PageBuffer, the
// caller's PageWindow, PageCacheControl, write-order and latch-wait blocks)
// and the lookups the latch, writer and fetch modules share: the buffer of a
// page number, the dirty tree, waking the writer, clearing dirty marks.
#pragma once

// The cache's modules stand on this one, bottom to top: buffer_latch.h
// (latches), cache_writer.h (write order and writes), page_cache.h (fetch,
// replacement, the writer thread).  Buffers hold whole pages in the
// database file's own images (page_header.h); nothing here is on disk.
//
// The dirty tree holds every buffer whose page must still be written,
// ordered by page number, so that flushes write in page order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/threads/sync_event.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/pages/database_file.h"

namespace Kolvane {

struct EngineLock;
struct PageBuffer;
struct PcacheCommitEnd;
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
inline constexpr uint16_t BUF_BLOCKING = 0x0800;  // another process wants the page lock (page_lock.h)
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
// Page numbers below this are looked up in the direct table (8 bytes each).
inline constexpr uint32_t kPcacheDirectPages = 1u << 20;

// One write-order relation: `after` may be written only after `before`.
struct PrecedenceBlock {
    PageBuffer* before = nullptr;
    PageBuffer* after = nullptr;
    CacheQueue before_link{this};  // in before->followers
    CacheQueue after_link{this};   // in after->precedents
    uint32_t flags = 0;            // kPreVoid
    // The first change sequence after the relation was recorded: an image
    // of before that holds it or a later one satisfies the relation (one
    // handed over earlier does not); so does before being clean when after
    // is written.
    uint32_t before_sequence = 0;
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

// What a shared fetch and its release of a page write lies in the first
// cache line (flags, use count, the first shared slot); the other fields
// that they touch share one more line and are only read on that path.  Threads take the engine in
// turns on different cores, and a line written at one thread's turn must
// move to the next thread's core before it is read there: one line per
// buffer is what a point read of a page not used lately pays for.
struct alignas(64) PageBuffer {
    // The page number beside the hash chain link: a lookup that walks the
    // chain reads one cache line of each buffer it passes.
    int32_t page_number = -1;
    uint16_t flags = 0;
    int16_t use_count = 0;
    CacheQueue chain{this};          // hash chain, or the empty queue
    uint8_t* page = nullptr;         // one page, aligned on the page size
    // Latch state (the first shared slot ends the first line).
    EngineContext* exclusive_owner = nullptr;
    EngineContext* io_owner = nullptr;
    EngineContext* shared_owners[kPcacheSharedSlots] = {};
    CacheQueue lru{this};  // LRU queue
    uint16_t journal_length = 0;
    // What every fetch reads besides the first line shares one line: a
    // fetch of a page not used lately loads two lines of its buffer.
    alignas(64) CacheQueue waiters;
    void* expanded_index = nullptr;  // owned; freed with free_expanded
    uint32_t fetch_stamp = 0;        // the cache's LRU move count at its last move to the front (0: none)
    uint32_t sequence = 0;           // moves at every read into the buffer and every mark
    int16_t scan_count = 0;
    DatabaseRecord* database = nullptr;
    // The last image handed to the host: its change sequence and its place
    // among the unsynced writes (0: written through, on disk when written).
    uint32_t written_sequence = 0;
    uint64_t written_ticket = 0;
    // The newest change sequence known to be on disk.
    uint32_t durable_sequence = 0;
    uint32_t transaction_mask = 0;
    int32_t highest_transaction = 0;
    // Dirty tree.
    PageBuffer* lower = nullptr;
    PageBuffer* higher = nullptr;
    PageBuffer* parent = nullptr;
    bool in_tree = false;
    // The commit flush's walk of the write order that last visited this
    // buffer (PageCacheControl::flush_walks).
    uint32_t flush_walk = 0;
    // Write order.
    CacheQueue followers;   // pages written after this one
    CacheQueue precedents;  // pages written before this one
    // The page lock while another process shares the database (page_lock.h);
    // null until first taken.
    EngineLock* page_lock = nullptr;
};
static_assert(offsetof(PageBuffer, shared_owners) + sizeof(EngineContext*) == 64,
              "a shared latch of an unlatched buffer writes its first cache line only");
static_assert(offsetof(PageBuffer, waiters) / 64 == (offsetof(PageBuffer, database) + sizeof(DatabaseRecord*) - 1) / 64,
              "the fields a fetch only reads share one cache line");

// A caller's handle of one fetched page.
struct PageWindow {
    int32_t page_number = 0;
    uint8_t* page = nullptr;
    void* expanded_index = nullptr;
    PageBuffer* buffer = nullptr;
    int16_t scan_number = 0;
    uint16_t flags = 0;
};

// A thread waiting for a group flush, on a word of its own: the thread that
// wakes it takes it off the list under the flush's lock and then sets the
// word, so that a flush's end wakes only the waiters it concerns.
struct FlushWaiter {
    std::atomic<uint32_t> woken{0};
    uint64_t wanted = 0;  // the ticket it waits for (0: any change)
    // The commit it waits to see ended by a flush's leader (listed or being
    // ended), or null: only the leader's decision on it wakes it.
    const PcacheCommitEnd* end = nullptr;
    FlushWaiter* next = nullptr;
    FlushWaiter* prior = nullptr;
};

// The group flush of a cache's unsynced writes.  Every unsynced page write
// takes the next ticket (issued, inside the engine, once the host has the
// image).  One flush runs at a time, outside the engine; a thread whose
// write it does not cover waits for it to end, and the first of those
// waiting then leads the next one for every write covered so far.  The
// fields below issued are kept under lock, a leaf lock: taken inside the
// engine or outside it, never held while entering the engine, across a
// host call or any wait.
struct GroupFlush {
    uint64_t issued = 0;  // tickets given out (inside the engine)
    std::mutex lock;
    // The threads waiting, in the order they came (first: the oldest).
    FlushWaiter* first_waiter = nullptr;
    FlushWaiter* last_waiter = nullptr;
    // What the next flush goes through, and the tickets it covers: taken
    // inside the engine by each thread before it waits, so that every write
    // up to covered went to a file among files.
    std::vector<DbioFlushTarget> files;
    uint64_t covered = 0;
    bool running = false;
    bool gathering = false;              // a thread inside the engine is about to lead one
    // Commits whose state the leader of their pages' flush may write, and
    // whether a leader is at that now (inside the engine; no flush starts
    // before it is done).
    std::vector<PcacheCommitEnd*> ends;
    bool ending = false;
    uint64_t target = 0;                 // the running flush's covered
    std::atomic<uint64_t> synced{0};     // every write up to it is on disk
    // A flush failed: no later one is trusted (the files are failed for
    // good), and every write after synced answers its error.
    bool failed = false;
    QEL_STATUS failure[QEL_STATUS_LENGTH] = {};
    int32_t waiting = 0;                 // threads waiting for a flush to end
    int64_t last_end_ns = 0;             // when the last flush ended (figures)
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
    uint32_t lru_moves = 0;  // moves to the LRU front so far (the buffers' fetch stamps)
    int32_t checkpoint_count = 0;
    // Walks of the write order a commit flush has made: a buffer whose
    // flush_walk equals it was seen in the current walk.
    uint32_t flush_walks = 0;
    // Pages 0 .. page_limit - 1 are known to exist: those of the file chain
    // when it was last measured and every page made through the cache.  A
    // page number read from a page is checked against it (PCACHE_stored_page);
    // the file is measured only before a number above it is refused, so a
    // walk over pages made since the file was opened costs one compare a
    // page.
    uint32_t page_limit = 0;
    std::vector<std::unique_ptr<CacheQueue[]>> chain_storage;  // the current chain heads
    CacheQueue* chains = nullptr;
    // The buffer of every page number below its size (none: null), beside
    // the chains: a lookup of such a page reads one word of a dense table
    // instead of a chain head.  It grows to cover each page a buffer takes
    // up to kPcacheDirectPages; pages above it, or all pages past a growth
    // that failed, are found through the chains alone.
    // Each entry names the buffer's page memory too, so that a prefetch
    // loads the buffer and its page side by side rather than one after the
    // other.
    struct DirectEntry {
        PageBuffer* buffer = nullptr;
        uint8_t* page = nullptr;
    };
    std::vector<DirectEntry> direct;
    bool direct_stopped = false;
    std::vector<std::unique_ptr<PageBuffer>> buffers;
    std::vector<uint8_t*> chunks;  // page memory chunks (freed at shutdown)
    std::vector<PrecedenceBlock*> all_precedence;
    std::vector<LatchWait*> all_waits;
    // Signalled when a buffer's last user lets it go while a fetch waits
    // for any buffer to become free (buffer_waiters of them).  The count
    // goes up before the waiter takes the event's value and down after its
    // wait, both inside the engine, as every release is: a release with
    // no waiter counted has nobody to wake and signals nothing
    // (PCACHE_signal_buffer_released).
    SyncEvent buffer_released{};
    int32_t buffer_waiters = 0;
    // Ceiling of the buffer count (kPcacheMaxBuffers; tests lower it) and
    // the bound of a fetch that waits for a free buffer.
    uint32_t max_buffers = kPcacheMaxBuffers;
    int32_t buffer_wait_seconds = 120;
    // Group flush of unsynced writes (cache_writer.h).
    GroupFlush group_flush;
    // The next transaction the header page counts while it is ahead of the
    // numbers given out (0: the header counts exactly).  Numbers up to it
    // may be used without the header reaching the disk first; after a
    // crash those not used read active, then dead.  Set by the transaction
    // start; PCACHE_shutdown puts the real next back.
    int32_t header_reservation = 0;
    // The writer's own context and attachment.
    AttachmentRecord writer_attachment{};
    QEL_STATUS writer_status[QEL_STATUS_LENGTH] = {};
    bool writer_failed = false;
};

// ---- used by the cache modules ----

// The context to use: the given one, else the thread's engine context.
inline EngineContext* PCACHE_context(EngineContext* context) { return context ? context : ENG_current_context(); }
PageBuffer* PCACHE_find_buffer(PageCacheControl* cache, int32_t page_number);
// Hangs a buffer that now holds page_number on its chain and in the direct
// table; takes it off both.
void PCACHE_hash_buffer(PageCacheControl* cache, PageBuffer* buffer, int32_t page_number);
void PCACHE_unhash_buffer(PageCacheControl* cache, PageBuffer* buffer);
void PCACHE_dirty_insert(PageCacheControl* cache, PageBuffer* buffer);
void PCACHE_dirty_remove(PageCacheControl* cache, PageBuffer* buffer);
// The buffer of the dirty tree with the lowest page number above page
// (page -1: the lowest of all), or null.
PageBuffer* PCACHE_dirty_next(PageCacheControl* cache, int32_t page);
// Wakes the writer when it runs and sleeps.
void PCACHE_wake_writer(PageCacheControl* cache);
// Signals buffer_released when a fetch waits for a free buffer.
void PCACHE_signal_buffer_released(PageCacheControl* cache);

// Clears BUF_DIRTY and BUF_NOT_ON_DISK of every buffer (after a bugcheck).
void PCACHE_clear_dirty_marks(DatabaseRecord* database);

}  // namespace Kolvane
