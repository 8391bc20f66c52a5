// page_lock.h: the page locks that keep the caches of several processes at
// one database coherent: a buffer's lock is taken before its page is used,
// and given up (the page written first) when another process asks for it.
#pragma once

// Each buffer owns one EngineLock of type LKT_PAGE_BUFFER, keyed by the page
// number it holds, under the database lock, with the database's owner and
// PCACHE_page_lock_blocking as its blocking routine.  The locks are taken
// only while another process shares the database (DBB_state_locks_real);
// alone, the database lock held exclusively covers every page.
//
// Levels: a read fetch holds protected read (3), a change exclusive (6).
// A lock once taken is kept after the release, so that the next fetch of
// the page costs nothing while no other process wants it.
//
// The rule the cache rests on: a buffer's image is trusted only while its
// lock is held.  A fetch that finds the lock not held (never taken, or given
// up to another process) takes it and reads the page again; a buffer the
// process changed is never clean without its lock, because the lock is
// given up only after the page is on disk.
//
// Giving way (the blocking routine, on the lock manager's thread or on the
// thread that found the conflict): a buffer nobody uses is written with the
// pages it must follow, then its lock goes down to what the other request
// admits (protected read: the image stays good; nothing: it must be read
// again, BUF_MUST_READ, so that no look at the cached image trusts it).  A buffer in use is flagged BUF_BLOCKING and gives way when its
// last user releases it.  A write that fails there keeps the lock (the
// other process waits rather than read a page older than ours) and logs the
// failure.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

// The answer of PCACHE_lock_page.
enum class PageLock {
    held,       // the lock was held already: the image is good
    taken,      // taken now: the image must be read again (unless dirty)
    refused,    // not granted without waiting (lock_wait 0); status set
    not_needed  // the process is alone at the database (or no such lock)
};

// Takes buffer's page lock at the fetch level (kPcacheLevelRead or
// kPcacheLevelWrite) when another process shares the database; lock_wait 1
// waits (a deadlock raises `deadlock`), 0 does not, negative n waits n
// seconds.  A refusal with waiting raises; without, it answers refused.
PageLock PCACHE_lock_page(EngineContext* context, PageBuffer* buffer, int level, int lock_wait);

// Whether a fetch of page_number at level must take the page's lock first
// (another process shares the database and the buffer, if any, does not
// hold the lock at that level).  Looks only; latches nothing.
bool PCACHE_page_lock_missing(EngineContext* context, int32_t page_number, int level);
// The same for the buffer that holds the page, without looking it up.
bool PCACHE_buffer_lock_missing(EngineContext* context, const PageBuffer* buffer, int level);

// Gives buffer's lock up (it must be written or clean): before the buffer
// takes another page and when the cache goes.
void PCACHE_drop_page_lock(EngineContext* context, PageBuffer* buffer);

// Called when the last user lets buffer go: a request of another process
// that came meanwhile (BUF_BLOCKING) is answered now.
void PCACHE_release_blocked_page(EngineContext* context, PageBuffer* buffer);

// The blocking routine of a page lock (argument: the PageBuffer).
int PCACHE_page_lock_blocking(void* buffer);

// The process stops being alone at the database: every changed page goes
// to disk before another process may read it, and from now on each buffer
// is trusted only under its lock.  Called from the database lock's
// blocking routine before the lock goes down.
void PCACHE_share_pages(EngineContext* context);

}  // namespace Kolvane
