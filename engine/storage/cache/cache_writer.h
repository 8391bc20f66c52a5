// cache_writer.h: careful write order between page buffers, writing one
// buffer after the pages it depends on, the physical page write, and the
// flushes of commit and shutdown with the operating-system flush policy.
#pragma once

// Careful write order: a page that refers to another page reaches the disk
// only after it.  PCACHE_write_after(window of B, A) before B is marked
// records "A before B" (a PrecedenceBlock) when A is dirty in the cache;
// B then waits for an image of A that holds a change made after the call
// (the caller may change A next), or for A to be clean.  Ordering B after
// A again renews the relation for A's newest change.
// Writing B, whatever the cause (replacement, commit flush, the writer,
// shutdown), first writes A and whatever A must follow, one leaf at a time,
// holding B's I/O latch only while B itself is written.  A relation that
// would close a cycle writes a page at once instead; a relation search
// longer than kPcachePrecedenceSearchLimit (100) blocks writes the page
// being depended on at once, so recording order never costs more than a
// bounded walk.
//
// Flushes: a commit walks the dirty tree in page order and writes the pages
// whose transaction mask has the committing transaction's bit, the system
// transaction's pages and pages with no mask.  The operating-system flush
// follows MaxUnflushedWrites / MaxUnflushedWriteTime and is never issued for
// write-through files.  Nothing is written for a bugchecked database
// (ERRS_database_bugchecked is checked before every write): such a write
// fails with the bugcheck's error, so no flush or commit reports success
// for pages that never reach the disk.
//
// Failures: a failed write leaves the page dirty with BUF_WRITE_ERROR, sets
// DBB_write_error and is raised to the caller; while DBB_write_error is set
// the writer only waits, in 10-second steps, until a later successful write
// clears it.  Shutdown tries every page (see PCACHE_shutdown).
//
#include <cstdint>
#include <vector>

#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

// Modes of PCACHE_write_dirty.
inline constexpr int kPcacheWriteAllNotOnDisk = 0x01;
inline constexpr int kPcacheWriteShutdown = 0x02;
inline constexpr int kPcacheWriteCommit = 0x04;
inline constexpr int kPcacheWriteOutsideTree = 0x08;
inline constexpr int kPcacheWriteSystem = 0x10;

// Longest relation search.
inline constexpr int kPcachePrecedenceSearchLimit = 100;

// Records that the window's page is written only after page (0: nothing;
// negative: after the header page that records transaction -page).
void PCACHE_write_after(EngineContext* context, PageWindow* window, int32_t page);

// The answer of PCACHE_write_buffer.
enum class BufferWrite {
    done,             // written, or nothing to write
    precedents_only,  // the pages before it written, not itself (write_this_page false)
    failed,           // status filled
};

BufferWrite PCACHE_write_buffer(EngineContext* context, PageBuffer* buffer, int32_t page_number, bool forced,
                                QEL_STATUS* status, bool write_this_page);

// The physical write of one buffer; false with status filled on failure.
bool PCACHE_write_page(EngineContext* context, PageBuffer* buffer, bool forced, QEL_STATUS* status,
                       bool from_shadow_layer);

// ---- group flush ----
//
// A page image handed to the host without waiting for the disk is an
// unsynced write.  It takes a ticket; PCACHE_sync_writes makes every write
// up to a ticket durable with one flush of the files (group commit).  One
// flush runs at a time, outside the engine: a thread whose write the
// running flush covers waits for it; one whose write it does not cover
// joins the next, which the thread that led the running one leads at once
// when it ends (up to a few in a row, then the first of those waiting),
// for every write handed over until then.  A thread that
// finds no flush running or waiting to start leads one itself, after the
// threads then ready for the engine have had their turn (they join it).
// Waiters leave the engine; the engine is entered again after the wait,
// spinning for it only about as long as a wake-up takes.
// The flush goes through a descriptor of each file that only flushes
// (DBIO_flush_targets), so that it hears of every write-back failure.  A
// flush that fails fails every write it did not already make durable: each
// waiter gets its error, and no later flush is trusted (the files are
// failed for good).  Until then the buffer stays dirty, and the pages that must
// follow it stay unwritten; PCACHE_unsynced_done then drops the relations
// that the image satisfies (those asking for a change it holds) and
// makes the buffer clean when it has not changed since.  The I/O latch is
// held only while the image is handed over, so other threads may change
// the page while its flush runs.  A page written through while an image of
// it still waits for its flush waits for that flush first (and fails with
// its error): the image may hold changes, such as commits' states, that a
// failing flush must keep off the disk.

struct UnsyncedWrite {
    PageBuffer* buffer = nullptr;  // null: nothing was handed over
    int32_t page_number = 0;
    uint32_t sequence = 0;         // the buffer's change sequence in the image
    uint64_t ticket = 0;           // 0: written through, on disk already
    int32_t next_transaction = 0;  // the header page's, for page 0
};

// Hands the current image of a dirty buffer to the host (or finds it
// handed already).  Nothing is done (write->buffer null) when the buffer
// holds another page, is clean or marked, or must still follow a page not
// yet on disk.  The caller may hold the buffer exclusively.  -> false with
// status filled when the write failed.
bool PCACHE_write_unsynced(EngineContext* context, PageBuffer* buffer, int32_t page_number, QEL_STATUS* status,
                           UnsyncedWrite* write);

// Returns once every unsynced write up to ticket is on disk.  -> false with
// status filled when the flush failed (the file is then failed for good).
// latch_free: the caller holds no page latch, so that, leading a flush, it
// may end the commits waiting for it (PcacheCommitEnd).
bool PCACHE_sync_writes(EngineContext* context, uint64_t ticket, QEL_STATUS* status, bool latch_free = false);

// Threads now waiting for a group flush of the database to end (tests).
int32_t PCACHE_flush_waiters(DatabaseRecord* database);

// Commits now listed for the leader of their pages' flush to end (tests;
// see PcacheCommitEnd).
int32_t PCACHE_listed_commit_ends(DatabaseRecord* database);

// An unsynced write is on disk (PCACHE_sync_writes said so).
void PCACHE_unsynced_done(EngineContext* context, const UnsyncedWrite& write);

// ---- the end of a commit, written by a flush's leader ----
//
// A commit flush whose last level of pages goes to the disk, with only the
// commit's state left to write after it, may leave that state to whoever
// leads the flush: once the flush ends, that thread takes the engine once
// for every commit so registered, makes its level's pages clean
// (PCACHE_unsynced_done), sees that none of its selected pages is still
// needed, and calls write_state, which puts the state on its page and
// hands the page over unsynced; it then leads the next flush, which carries
// those states.  The committing thread sleeps through both flushes and,
// back in the engine, calls finish_state with the answer of the state's
// flush.  A commit the leader does not end (a page still needed, the state
// not handed over, a leader that holds a latch or its pages' flush failed)
// comes back once its pages are durable, as any other, and writes its state
// itself.  A failed flush fails the commits whose states it carried.
struct PcacheFlushPage {
    PageBuffer* buffer;
    int32_t page_number;
    uint32_t sequence;  // the buffer's change sequence when it was selected
};

struct PcacheCommitEnd {
    // Inside the engine, by the leader in its own context: puts the state on
    // its page and hands the page over unsynced (*write).  -> false when
    // nothing was handed over (the page and the state are as they were).
    bool (*write_state)(EngineContext* context, PcacheCommitEnd* end, UnsyncedWrite* write) = nullptr;
    // Inside the engine, by the committing thread once the state's flush
    // answered: failure null, the state is on disk; else that flush's
    // status (the state must be taken back).
    void (*finish_state)(EngineContext* context, PcacheCommitEnd* end, const QEL_STATUS* failure) = nullptr;
    // The page the state goes on (0: not known).  Selected itself (it holds
    // other changes), it needs no flush before the state: the state's image
    // carries them, once the pages that page must follow are on disk.
    int32_t state_page = 0;

    // Kept by the cache.
    enum class Phase : uint8_t { idle, listed, ending, taken, declined };
    Phase phase = Phase::idle;        // under the group flush's lock once listed
    uint64_t pages_ticket = 0;
    const std::vector<UnsyncedWrite>* level = nullptr;
    const std::vector<PcacheFlushPage>* selected = nullptr;
    UnsyncedWrite state_write;        // taken: the state's page image
};

// Writes dirty buffers by mode (transaction 0: none), then flushes the files
// by the unflushed-writes policy.  A failure raises.  end (a commit flush of
// a write-through database): the commit's state, which the leader of its
// last level's flush may write (above); end->phase says whether it did.
void PCACHE_write_dirty(EngineContext* context, int mode, int32_t transaction, PcacheCommitEnd* end = nullptr);

// Writes every page, stops the writer, closes the files and frees the
// cache.  Every page that cannot be written is logged with its number and
// file and the writes go on; the first failure is then raised.
void PCACHE_shutdown(EngineContext* context);

// Test hook, called right before every physical page write of this
// process (with the scheduler left, except for unsynced writes); returning false makes the write fail as an
// `io_error` (the hook may also end the process).  Null: none.
using PCACHE_write_hook_routine = bool (*)(DatabaseRecord* database, uint32_t page_number);
void PCACHE_set_write_hook(PCACHE_write_hook_routine hook);

// ---- the shadow level's routines ----
//
// Shadow files stand above the cache: the shadow level installs these when
// a database first gets a shadow, and the cache (and page space) call them
// only while the database has one (DatabaseRecord::shadows).  All are
// called inside the engine scheduler.
struct PcacheShadowRoutines {
    // Writes the buffer's page (checksum stored) to every shadow after the
    // database write.  -> false with status filled when a manual shadow
    // failed; a failed automatic shadow is flagged and dropped later.
    bool (*write_to_shadows)(EngineContext* context, PageBuffer* buffer, QEL_STATUS* status, bool from_blocking);
    // The database's chain `failed` failed a read or write.  -> true when
    // the caller may retry (the database may now run on another chain).
    bool (*switch_on_error)(EngineContext* context, DatabaseFile* failed, bool from_blocking);
    // End of every PCACHE_write_dirty: drops failed and deleted shadows.
    void (*drop_unavailable)(EngineContext* context);
    // A fetch found DBB_state_shadow_refresh: reloads the shadow set.
    void (*refresh)(EngineContext* context);
    // The flush policy's flush: the files of the first shadow.
    void (*flush_first)(EngineContext* context);
    // Shutdown: closes every shadow's files.
    void (*close_all)(EngineContext* context);
    // The first file of shadow `number` (null: no such shadow).
    DatabaseFile* (*chain_of)(DatabaseRecord* database, int number);
    // Forced writes switched: every shadow file follows.
    void (*set_forced_writes)(EngineContext* context, bool on);
};

// Installs routines (kept, not copied; null uninstalls).
void PCACHE_install_shadow_routines(const PcacheShadowRoutines* routines);
// The routines installed, or null.
const PcacheShadowRoutines* PCACHE_shadow_routines();

// Reads and writes of the database's chain that fail are retried through
// the shadow level this many times while the chain stays the same.
inline constexpr int kPcacheShadowRetries = 4;

// Copies status into the thread's vector, drops the thread's latches and
// raises it (a write that failed with status filled).
[[noreturn]] void PCACHE_raise_status(const QEL_STATUS* status);

// How often the files were flushed to the disk by the flush policy.
uint64_t PCACHE_flush_count_for_tests();

// Figures of this process's group flushes and commit flushes, summed since
// it started (benchmarks print differences of two readings).
struct PcacheFlushFigures {
    uint64_t group_flushes = 0;  // flushes of unsynced writes
    uint64_t flush_ns = 0;       // time the host took for them
    uint64_t idle_ns = 0;        // time between two of them with none running
    uint64_t waits = 0;          // waits for unsynced writes to reach the disk
    uint64_t commit_flushes = 0; // commit flushes of write-through databases
    uint64_t commit_levels = 0;  // levels of the write order they wrote
    uint64_t header_levels = 0;  // of those, levels that held the header page
    uint64_t page_writes = 0;    // pages they then wrote through one at a time
    uint64_t leader_ends = 0;    // commits' states written by the leader of their pages' flush
    // The way back from a flush: waiters woken by a flush's end and the time
    // from that end to their wake; their way back into the engine (from
    // the wake, or from their own flush's end, to holding it); a leader's
    // way in to end commits and the time it then held the engine for them.
    uint64_t wakes = 0;
    uint64_t wake_ns = 0;
    uint64_t returns = 0;
    uint64_t return_ns = 0;
    uint64_t leader_entries = 0;
    uint64_t leader_entry_ns = 0;
    uint64_t leader_work_ns = 0;
    // Flushes' ends that left the commits they made durable to come back by
    // themselves: writes waited and another thread held the engine.
    uint64_t flushes_past_ends = 0;
};
PcacheFlushFigures PCACHE_flush_figures();

}  // namespace Kolvane
