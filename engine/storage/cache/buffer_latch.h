// buffer_latch.h: the latches of page buffers (shared, I/O, exclusive and
// I/O under exclusive), their grant rules and waits, the dropping of every
// latch of a thread after an error, and exclusive use of a database.
#pragma once

// A buffer's latch state lives in its PageBuffer (page_cache.h).  All latch
// state is changed by the thread inside the engine scheduler; a wait leaves
// the scheduler.  Waiters for I/O go to the head of the buffer's queue, the
// others to its tail; an exclusive waiter blocks those queued behind it.
//
// Latches order the threads that leave the scheduler in the middle of a
// transfer:
//   shared                 a fetch below level 6 (several holders)
//   exclusive              a fetch at level 6
//   I/O                    a read or write of the page in progress
//   I/O under exclusive    taken by the mark, so that no one writes the
//                          page while its bytes change
//
// Every error raised in the layer first drops all latches of the thread
// (PCACHE_install_error_hooks puts PCACHE_drop_thread_latches into
// engine_errors), so a failed request never leaves a buffer latched.  A page
// still marked when its latches are dropped is bugcheck 268.

#include <cstdint>

#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

inline constexpr int LATCH_NONE = 0;
inline constexpr int LATCH_SHARED = 1;
inline constexpr int LATCH_IO = 2;
inline constexpr int LATCH_EXCLUSIVE = 3;
inline constexpr int LATCH_IO_UNDER_EXCLUSIVE = 4;

// Longest wait of a latch request with wait 1, in seconds.
inline constexpr int kLatchWaitSeconds = 120;

// The answer of a latch request.
enum class LatchResult {
    granted,
    not_granted,  // no waiting, or the time ran out
    other_page,   // the buffer holds another page than asked (nothing held)
};

// Latches buffer for page_number in mode.  wait 1 that runs out posts
// `deadlock`.
LatchResult PCACHE_latch_buffer(EngineContext* context, PageBuffer* buffer, int mode, int32_t page_number, int wait);

void PCACHE_release_latch(EngineContext* context, PageBuffer* buffer, bool downgrade, bool release_io);

// LatchGuard: one latch the thread holds on a buffer, given back
// (PCACHE_release_latch, no downgrade) when the scope is left.  It adopts a
// latch already granted; release_io gives back the I/O part only (the
// exclusive owner's own I/O grant).  Leaving the scope by exception gives
// back only a latch the thread still holds (a raised error has dropped them
// all already) and keeps quiet about a failure.  hand_over() passes the
// latch on (to a window, say): the guard forgets it.
class LatchGuard {
public:
    explicit LatchGuard(EngineContext* context);
    LatchGuard(EngineContext* context, PageBuffer* buffer, bool release_io = false);
    LatchGuard(const LatchGuard&) = delete;
    LatchGuard& operator=(const LatchGuard&) = delete;
    ~LatchGuard() noexcept(false);

    bool held() const { return buffer_ != nullptr; }
    // Takes charge of a latch just granted on buffer (one held before is
    // given back first).
    void adopt(PageBuffer* buffer, bool release_io = false);
    void release();
    PageBuffer* hand_over();

private:
    EngineContext* context_;
    PageBuffer* buffer_ = nullptr;
    bool release_io_ = false;
    int unwinding_;
};

// Releases every latch the thread holds on the buffers of its database.
void PCACHE_drop_thread_latches();
// The same, then raises the thread's status vector.
[[noreturn]] void PCACHE_drop_latches_and_raise();

// Installs the latch-dropping and dirty-clearing hooks into engine_errors.
void PCACHE_install_error_hooks();

// Exclusive use of the database by the context's attachment: level 5
// protected write or 6 exclusive; wait 1 for ever, 0 once, negative n: n
// seconds (rounds of one second).  Without a database lock (database_lock
// null) PCACHE_get_exclusive answers false.
bool PCACHE_get_exclusive(EngineContext* context, int level, int wait);
bool PCACHE_wait_exclusive_attachment(EngineContext* context, int level, int wait);
void PCACHE_end_exclusive(EngineContext* context);

// Blocking routine of the database lock (argument: the DatabaseRecord), for
// the attach to give the lock: another process wants the database.  A shared
// lock is left as it is; a bugchecked database goes to shared write at once;
// otherwise, unless exclusive use is in progress (then PCACHE_end_exclusive
// answers later), the database's locks become real lock-manager locks and
// the lock goes down to protected write (from exclusive), shared read (a
// shared-read attach) or shared write.  First the shutdown request the
// lock's data carries is applied (ENGSVC_apply_shutdown_data); a database
// that it shuts has dropped its locks, and nothing more is done.
int PCACHE_database_lock_blocking(void* database);

// What the blocking routine above runs (inside the engine, in its context)
// right before the database's locks become real: the cache writes the pages
// it changed while alone (PCACHE_share_pages, page_lock.h), installed by
// PCACHE_create.  A failure raises; the lock then stays as it was.
using PcacheShareRoutine = void (*)(EngineContext* context);
void PCACHE_install_share_routine(PcacheShareRoutine routine);

// Latch requests of this process that had to wait, since it started
// (benchmarks print differences of two readings).
uint64_t PCACHE_latch_wait_count();

// Grants of the calling context on a buffer, for tests and assertions.
int PCACHE_latch_grants_of(const PageBuffer* buffer, const EngineContext* context);

// Whether context holds any latch on buffer: PCACHE_latch_grants_of() > 0,
// answered at the first grant found (a reader's is mostly the first slot).
bool PCACHE_latch_held_by(const PageBuffer* buffer, const EngineContext* context);

}  // namespace Kolvane
