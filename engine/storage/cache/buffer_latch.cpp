// buffer_latch.cpp: grant rules, waits and release of page-buffer latches,
// dropping all latches of a thread after an error, and exclusive use of a
// database by one attachment.

#include "engine/storage/cache/buffer_latch.h"

#include <atomic>
#include <exception>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/objects/in_use_list.h"

namespace Kolvane {

namespace {

// Gives the lowest empty slot, or -1 when all are taken. record_grant uses the result as an index
// untested, so a shared grant may be recorded only after this was seen to be 0 or more.
int free_slot(const PageBuffer* buffer) {
    for (int i = 0; i < kPcacheSharedSlots; ++i)
        if (!buffer->shared_owners[i])
            return i;
    return -1;
}

bool holds_shared(const PageBuffer* buffer, const EngineContext* context) {
    for (EngineContext* owner : buffer->shared_owners)
        if (owner == context)
            return true;
    return false;
}

// Empties one slot even when the thread holds several, because each shared grant has its own slot
// and its own place in use_count. The caller adjusts use_count.
bool clear_shared(PageBuffer* buffer, const EngineContext* context) {
    for (EngineContext*& owner : buffer->shared_owners)
        if (owner == context) {
            owner = nullptr;
            return true;
        }
    return false;
}

// Whether mode can be granted to context now.
bool grantable(const PageBuffer* buffer, const EngineContext* context, int mode) {
    // A new reader lines up behind existing waiters, so a stream of readers cannot keep an
    // exclusive request waiting. A thread that already holds the buffer shared is let past: the
    // waiter ahead may be waiting for that very grant, and both would stand still.
    switch (mode) {
        case LATCH_SHARED:
            if ((buffer->flags & BUF_MUST_READ) || free_slot(buffer) < 0)
                return false;
            // The queue and the I/O owner before the slots: with nobody
            // waiting the slots past the first are not looked at.
            return buffer->exclusive_owner == context ||
                   (!buffer->exclusive_owner &&
                    (buffer->waiters.empty() || buffer->io_owner || holds_shared(buffer, context)));
        case LATCH_IO:
            return !(buffer->flags & BUF_MUST_READ) && !buffer->io_owner;
        case LATCH_EXCLUSIVE:
            // The owner may take the latch again. A thread with only a shared grant is not
            // upgraded, because its own grant keeps use_count above 0.
            return buffer->use_count == 0 || buffer->exclusive_owner == context;
        case LATCH_IO_UNDER_EXCLUSIVE:
            return !buffer->io_owner || buffer->io_owner == context;
        default:
            return true;
    }
}

// use_count covers shared slots, repeated exclusive grants and the I/O owner, but not an I/O latch
// held by the exclusive owner. PCACHE_release_latch and drop_latches_of subtract by the same rule,
// so a change here must be made there too.
void record_grant(PageBuffer* buffer, EngineContext* context, int mode) {
    switch (mode) {
        case LATCH_SHARED:
            buffer->shared_owners[free_slot(buffer)] = context;
            ++buffer->use_count;
            break;
        case LATCH_IO:
            // An I/O grant of the exclusive owner is not counted.
            if (buffer->exclusive_owner != context)
                ++buffer->use_count;
            buffer->io_owner = context;
            break;
        case LATCH_EXCLUSIVE:
            buffer->exclusive_owner = context;
            ++buffer->use_count;
            break;
        case LATCH_IO_UNDER_EXCLUSIVE:
            buffer->io_owner = context;
            break;
        default:
            break;
    }
}

LatchWait* take_wait_block(PageCacheControl* cache) {
    // A used block keeps its event, which is set up just once. The emptiness test must come first,
    // since the head of an empty queue has no wait block behind it. New blocks are also entered in
    // all_waits, because their link moves between the waiter and free queues.
    if (!cache->free_waits.empty()) {
        auto* block = static_cast<LatchWait*>(cache->free_waits.next->owner);
        block->link.unlink();
        return block;
    }
    auto* block = new LatchWait;
    SYNC_event_init_local(&block->event, 0);
    cache->all_waits.push_back(block);
    return block;
}

// Goes from the front and records each grant at once, so the next waiter is judged against the new
// state. Example: use_count 0 and the queue I/O, shared, exclusive, shared. The I/O grant makes
// the count 1, the shared one 2, the exclusive request fails and ends the walk, and the last
// reader stays queued behind it.
void wake_waiters(PageBuffer* buffer) {
    CacheQueue* link = buffer->waiters.next;
    while (link != &buffer->waiters) {
        auto* waiter = static_cast<LatchWait*>(link->owner);
        // Read before the unlink below, which takes link out of this queue.
        CacheQueue* next = link->next;
        bool grant = false;
        bool stop = false;
        switch (waiter->mode) {
            case LATCH_SHARED:
                grant = !buffer->exclusive_owner && free_slot(buffer) >= 0;
                break;
            case LATCH_IO:
                grant = !buffer->io_owner;
                break;
            case LATCH_IO_UNDER_EXCLUSIVE:
                // This mode is asked for by the exclusive owner, who keeps that latch while it
                // waits, so another owner here means the buffer's state is broken.
                if (buffer->exclusive_owner != waiter->thread)
                    ERRS_raise_bugcheck(298);
                grant = !buffer->io_owner;
                break;
            case LATCH_EXCLUSIVE:
                grant = buffer->use_count == 0;
                // Ends the walk either way: once granted, the buffer is taken; if refused, those
                // behind must not overtake it.
                stop = true;
                break;
            default:
                grant = true;
                break;
        }
        if (grant) {
            // The latch is recorded for the waiter before it runs, so no other thread can slip in
            // between. The flag is cleared before the signal because the waiter trusts the flag
            // and not the event.
            record_grant(buffer, waiter->thread, waiter->mode);
            waiter->flags &= ~kLwtWaiting;
            link->unlink();
            SYNC_event_signal(&waiter->event);
            // While the page still has to be read, one grant per walk is enough; the others are
            // looked at again at the next release.
            if (buffer->flags & BUF_MUST_READ)
                stop = true;
        }
        if (stop)
            break;
        link = next;
    }
}

// Behind PCACHE_latch_wait_count.
std::atomic<uint64_t> latch_waits{0};

}  // namespace

// Counts requests that had to queue, whether or not they were granted later. Relaxed order is
// enough, as no other data depends on the number.
uint64_t PCACHE_latch_wait_count() { return latch_waits.load(std::memory_order_relaxed); }

// The caller names the page it expects, because the buffer may have been given to another one;
// this is tested at the start and again after a wait. With wait 0 a busy buffer gives not_granted
// at once, a positive wait lasts kLatchWaitSeconds, and a negative one its absolute value in
// seconds.
LatchResult PCACHE_latch_buffer(EngineContext* context, PageBuffer* buffer, int mode, int32_t page_number, int wait) {
    context = PCACHE_context(context);
    if (buffer->page_number != page_number)
        return LatchResult::other_page;
    // An unused buffer has no owners and needs no grant test, so slot 0 is free for a reader.
    // LATCH_NONE succeeds without being counted, and an I/O latch under an exclusive one cannot be
    // valid here since nobody holds the buffer.
    if (buffer->use_count == 0) {
        if (mode == LATCH_IO_UNDER_EXCLUSIVE)
            ERRS_raise_bugcheck(295);
        if (mode != LATCH_NONE) {
            buffer->use_count = 1;
            if (mode == LATCH_SHARED)
                buffer->shared_owners[0] = context;
            else if (mode == LATCH_IO)
                buffer->io_owner = context;
            else
                buffer->exclusive_owner = context;
        }
        return LatchResult::granted;
    }
    if (mode == LATCH_IO_UNDER_EXCLUSIVE && buffer->exclusive_owner != context)
        ERRS_raise_bugcheck(295);
    if (grantable(buffer, context, mode)) {
        record_grant(buffer, context, mode);
        return LatchResult::granted;
    }
    if (wait == 0)
        return LatchResult::not_granted;

    latch_waits.fetch_add(1, std::memory_order_relaxed);
    PageCacheControl* cache = context->database->page_cache;
    LatchWait* block = take_wait_block(cache);
    block->thread = context;
    block->mode = mode;
    block->flags = kLwtWaiting;
    // I/O requests go to the front of the queue, where wake_waiters starts, and the others to its
    // end, so those are served in order of arrival.
    if (mode == LATCH_IO || mode == LATCH_IO_UNDER_EXCLUSIVE)
        buffer->waiters.insert_after(&block->link);
    else
        buffer->waiters.insert_before(&block->link);
    // Microseconds: a wait of -5 gives 5 x 1000 x 1000 = 5,000,000. The 64-bit type is set before
    // multiplying so that long waits do not overflow.
    const int64_t timeout_us = int64_t{wait > 0 ? kLatchWaitSeconds : -wait} * 1000 * 1000;
    SyncEvent* event = &block->event;
    while (block->flags & kLwtWaiting) {
        // The reset must come before the second look at the flag. A signal wiped out by the reset
        // was sent after the flag was cleared, so the test sees that grant and the thread does not
        // sleep through it.
        const int32_t value = SYNC_event_reset(event);
        if (!(block->flags & kLwtWaiting))
            break;
        int result;
        {
            // The engine is left for the sleep alone, so that the latch holder can run and
            // release. The inner braces bring this thread back in before it reads the block again.
            EngineLeaveGuard leave;
            result = SYNC_event_wait_many(1, &event, &value, timeout_us);
        }
        if (result == SYNC_wait_timed_out)
            break;
    }
    // The flag decides, not the wait's result: a grant can arrive after the time-out but before
    // the thread is back in the engine. Treating that as a failure would leave a latch nobody
    // releases.
    const bool still_waiting = block->flags & kLwtWaiting;
    // After a grant wake_waiters has already taken the block out of the queue; after a time-out it
    // is still there and must leave before it can be reused.
    block->link.unlink();
    cache->free_waits.insert_after(&block->link);
    if (still_waiting) {
        // Only wait 1 turns the time-out into an error; with a negative wait the caller gets
        // not_granted and decides for itself.
        if (wait == 1)
            ERRS_post_error(qel_deadlock);
        return LatchResult::not_granted;
    }
    // The buffer may have changed pages during the wait. The latch just granted is for the wrong
    // page and has to be given back; for an I/O latch under an exclusive one only the I/O part
    // goes, as the exclusive latch was held before the call.
    if (buffer->page_number != page_number) {
        PCACHE_release_latch(context, buffer, false, mode == LATCH_IO_UNDER_EXCLUSIVE);
        return LatchResult::other_page;
    }
    return LatchResult::granted;
}

// Gives back one grant per call. release_io drops just the I/O latch held under an exclusive one,
// and downgrade turns exclusive into shared; neither changes use_count, since the first was never
// counted and the second only changes its kind. Waiters are looked at after each of these changes.
void PCACHE_release_latch(EngineContext* context, PageBuffer* buffer, bool downgrade, bool release_io) {
    context = PCACHE_context(context);
    if (release_io) {
        if (buffer->io_owner != context || buffer->exclusive_owner != context)
            ERRS_raise_bugcheck(294);
        buffer->io_owner = nullptr;
    } else if (downgrade) {
        if (buffer->io_owner == context)
            ERRS_raise_bugcheck(296);
        if (buffer->exclusive_owner == context) {
            buffer->exclusive_owner = nullptr;
            buffer->shared_owners[free_slot(buffer) < 0 ? 0 : free_slot(buffer)] = context;
        }
    } else if (buffer->exclusive_owner == context) {
        // The count before the release tells what is left. Example: exclusive makes 1, another
        // thread's I/O latch makes 2; on release held is 2, so the remaining grant is the I/O one
        // and exclusive ownership ends.
        const int16_t held = buffer->use_count--;
        if (buffer->use_count == 0) {
            buffer->exclusive_owner = nullptr;
            buffer->io_owner = nullptr;
            for (EngineContext*& owner : buffer->shared_owners)
                owner = nullptr;
        } else if (buffer->io_owner) {
            if (buffer->io_owner == context) {
                if (!(buffer->flags & BUF_MARKED))
                    buffer->io_owner = nullptr;
            } else if (held == 2) {
                buffer->exclusive_owner = nullptr;
            }
        } else {
            // Grants remain and none is for I/O, so the owner had latched more than once. A shared
            // slot of its own goes first; if there is none, this was a repeated exclusive grant.
            // Either way it stays exclusive owner until the count reaches 0.
            clear_shared(buffer, context);
        }
    } else {
        // While a page is marked as changed, only its exclusive owner may release a latch on it.
        if (buffer->flags & BUF_MARKED)
            ERRS_raise_bugcheck(297);
        // A thread with both kinds gives up the I/O latch first and the shared one at its next
        // call. Having neither is a bugcheck, raised before the count is touched.
        if (buffer->io_owner == context)
            buffer->io_owner = nullptr;
        else if (!clear_shared(buffer, context))
            ERRS_raise_bugcheck(300);
        --buffer->use_count;
    }
    if (!buffer->waiters.empty())
        wake_waiters(buffer);
}

// ---- LatchGuard ----

LatchGuard::LatchGuard(EngineContext* context)
    : context_(PCACHE_context(context)), unwinding_(std::uncaught_exceptions()) {}

// The number of exceptions in flight is kept so that the destructor can tell a normal exit from
// unwinding, even for a guard built while an earlier exception is already unwinding.
LatchGuard::LatchGuard(EngineContext* context, PageBuffer* buffer, bool release_io)
    : context_(PCACHE_context(context)),
      buffer_(buffer),
      release_io_(release_io),
      unwinding_(std::uncaught_exceptions()) {}

// On a normal exit a bugcheck from the release must reach the caller, hence noexcept(false).
// During unwinding a second exception would end the process, so there it is swallowed.
LatchGuard::~LatchGuard() noexcept(false) {
    if (!buffer_)
        return;
    if (std::uncaught_exceptions() <= unwinding_) {
        release();
        return;
    }
    PageBuffer* buffer = hand_over();
    // Error handling may already have dropped the thread's latches through
    // PCACHE_drop_thread_latches; releasing again would raise a bugcheck or give back a grant that
    // is gone.
    if (!PCACHE_latch_grants_of(buffer, context_))
        return;
    try {
        PCACHE_release_latch(context_, buffer, false, release_io_);
    } catch (...) {
        // the error already in flight is the one reported
    }
}

void LatchGuard::adopt(PageBuffer* buffer, bool release_io) {
    // The old latch goes first, while release_io_ still describes it. If that release throws, the
    // new buffer is not adopted and remains the caller's to release.
    release();
    buffer_ = buffer;
    release_io_ = release_io;
}

void LatchGuard::release() {
    // The guard is emptied before the release, so if the release throws, the destructor does not
    // try the same latch again.
    if (PageBuffer* buffer = hand_over())
        PCACHE_release_latch(context_, buffer, false, release_io_);
}

// After this the caller must release the latch; the guard does nothing more for it. Null means it
// held none.
PageBuffer* LatchGuard::hand_over() {
    PageBuffer* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
}

// Counts owner entries, which is not the thread's share of use_count: an exclusive owner with an
// I/O latch under it gives 2 here but counts once there, and an exclusive latch taken twice gives
// 1.
int PCACHE_latch_grants_of(const PageBuffer* buffer, const EngineContext* context) {
    int grants = 0;
    if (buffer->exclusive_owner == context)
        ++grants;
    if (buffer->io_owner == context)
        ++grants;
    for (EngineContext* owner : buffer->shared_owners)
        if (owner == context)
            ++grants;
    return grants;
}

bool PCACHE_latch_held_by(const PageBuffer* buffer, const EngineContext* context) {
    if (buffer->exclusive_owner == context || buffer->io_owner == context)
        return true;
    for (const EngineContext* owner : buffer->shared_owners)
        if (owner == context)
            return true;
    return false;
}

namespace {

// Goes through the whole cache, since a thread keeps no list of its latches here. A context
// without a database or page cache has nothing to drop.
void drop_latches_of(EngineContext* context) {
    DatabaseRecord* database = context ? context->database : nullptr;
    PageCacheControl* cache = database ? database->page_cache : nullptr;
    if (!cache)
        return;
    bool marked_left = false;
    for (auto& owned : cache->buffers) {
        PageBuffer* buffer = owned.get();
        if (!buffer->use_count)
            continue;
        // I/O ownership must be settled before exclusive ownership is cleared, because the
        // comparison decides whether it was counted. With both held use_count is 1: the I/O part
        // takes nothing off and the exclusive part brings it to 0. In the other order it would
        // fall to -1.
        if (buffer->io_owner == context) {
            buffer->io_owner = nullptr;
            if (buffer->exclusive_owner != context)
                --buffer->use_count;
        }
        if (buffer->exclusive_owner == context) {
            const bool marked = buffer->flags & BUF_MARKED;
            buffer->flags &= ~(BUF_WRITE_FETCH | BUF_WRITE_ON_RELEASE | BUF_NEW | BUF_MARKED);
            // Marking then erring leaves a half-changed page: the database
            // is stopped (page 2, the log page, is rebuilt at attach).
            buffer->exclusive_owner = nullptr;
            --buffer->use_count;
            if (marked && buffer->page_number != 2)
                marked_left = true;
        }
        for (EngineContext*& owner : buffer->shared_owners)
            if (owner == context) {
                owner = nullptr;
                --buffer->use_count;
            }
        if (buffer->use_count < 0)
            buffer->use_count = 0;
        wake_waiters(buffer);
        if (buffer->use_count == 0)
            PCACHE_signal_buffer_released(cache);
    }
    // Raised after the loop, so that every buffer has been released and its waiters woken before
    // the exception leaves.
    if (marked_left)
        ERRS_raise_bugcheck(268);
}

void drop_hook(EngineContext* context) { drop_latches_of(context); }

}  // namespace

void PCACHE_drop_thread_latches() { drop_latches_of(ENG_current_context()); }

// If a marked page was left behind, the drop itself raises a bugcheck, and that error is reported
// instead of the one being handled.
void PCACHE_drop_latches_and_raise() {
    PCACHE_drop_thread_latches();
    ERRS_rethrow();
}

void PCACHE_install_error_hooks() { ERRS_set_page_cache_hooks(drop_hook, PCACHE_clear_dirty_marks); }

// ---- exclusive use of a database ----

bool PCACHE_wait_exclusive_attachment(EngineContext* context, int level, int wait) {
    // Looks at the attachment list once a second. With level 0 it waits until no other attachment
    // has or seeks exclusive use and takes nothing itself; otherwise it waits to be the only
    // attachment not shut and then sets ATT_exclusive.
    context = PCACHE_context(context);
    AttachmentRecord* attachment = context->attachment;
    DatabaseRecord* database = context->database;
    if (attachment->flags & ATT_exclusive)
        return true;
    attachment->flags |= level ? ATT_exclusive_pending : ATT_exclusive_wait;
    // The requester moves to the head because a scan with a level decides on the first other live
    // attachment. Example: A is pending at the head and B asks. The list becomes B, A, and B meets
    // A first and gives up, so the two do not wait for each other.
    if (level && database->attachments != attachment) {
        for (AttachmentRecord** link = &database->attachments; *link; link = &(*link)->next)
            if (*link == attachment) {
                *link = attachment->next;
                break;
            }
        attachment->next = database->attachments;
        database->attachments = attachment;
    }
    // A wait of -5 gives five looks with four sleeps between them, wait 1 gives 2^30 looks, and 0
    // a single look without sleeping.
    const int64_t rounds = wait < 0 ? -int64_t{wait} : wait == 1 ? (int64_t{1} << 30) : 1;
    for (int64_t round = 0; round < rounds; ++round) {
        if (attachment->flags & ATT_shut)
            break;
        bool blocked = false;
        for (AttachmentRecord* other = database->attachments; other; other = other->next) {
            if (other == attachment || (other->flags & ATT_shut))
                continue;
            if (level) {
                if (!(other->flags & ATT_exclusive_pending)) {
                    blocked = true;
                    break;
                }
                // The pending mark is withdrawn before giving up, or it would go on blocking the
                // other requester and later ones.
                attachment->flags &= ~ATT_exclusive_pending;
                if (wait == 1)
                    ERRS_post_error(qel_deadlock);
                return false;
            }
            if (other->flags & (ATT_exclusive | ATT_exclusive_pending)) {
                blocked = true;
                break;
            }
        }
        if (!blocked) {
            attachment->flags &= ~(ATT_exclusive_wait | ATT_exclusive_pending);
            if (level)
                attachment->flags |= ATT_exclusive;
            return true;
        }
        if (round + 1 < rounds) {
            {
                // Sleeping outside the engine lets other attachments finish and leave. The list
                // may change meanwhile, so the next round starts again from its head.
                EngineLeaveGuard leave;
                THR_sleep_ms(1000);
            }
            if ((attachment->cancel_flags.load(std::memory_order_acquire) & ATT_cancel_raised) &&
                ENGSVC_reschedule_point(context, context->quantum, false)) {
                // The marks are cleared before the error is thrown, as a cancelled request left
                // pending would hold up other attachments.
                attachment->flags &= ~(ATT_exclusive_wait | ATT_exclusive_pending);
                ERRS_rethrow();
            }
        }
    }
    attachment->flags &= ~(ATT_exclusive_wait | ATT_exclusive_pending);
    return false;
}

// Two stages: first the attachments in this database's own list, then the database lock, which
// keeps out other processes. Without a database lock the answer is false.
bool PCACHE_get_exclusive(EngineContext* context, int level, int wait) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (!PCACHE_wait_exclusive_attachment(context, level, wait))
        return false;
    EngineLock* lock = database->database_lock;
    if (!lock)
        return false;
    // Set before the lock is raised, so that PCACHE_database_lock_blocking does not lower it for
    // another process meanwhile. After success it stays set until PCACHE_end_exclusive.
    database->flags |= DBB_exclusive_pending;
    // Protected write is enough when more than shared write is held.
    if (level == 5 && lock->physical > 4)
        return true;
    if (level == 6 && lock->physical == 6)
        return true;
    const int16_t lock_wait = static_cast<int16_t>(wait == 1 ? 1 : wait < 0 ? wait : 0);
    if (LCK_set_level(context, lock, static_cast<uint8_t>(level), lock_wait))
        return true;
    if (wait == 1)
        ERRS_post_error(qel_deadlock);
    database->flags &= ~DBB_exclusive_pending;
    return false;
}

void PCACHE_end_exclusive(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    // Must be cleared before the repost below, or the blocking routine would find exclusive use
    // still in progress and leave the request pending again.
    database->flags &= ~DBB_exclusive_pending;
    if (context->attachment)
        context->attachment->flags &= ~ATT_exclusive;
    // A request of another process that arrived meanwhile is answered now.
    if ((database->state & DBB_state_blocking) && database->database_lock)
        LCK_repost_ast(database->database_lock);
}

namespace {
// Atomic because the blocking routine that reads it may run on the lock manager's thread.
std::atomic<PcacheShareRoutine> share_routine{nullptr};
}  // namespace

void PCACHE_install_share_routine(PcacheShareRoutine routine) { share_routine = routine; }

// Called when another process wants the database lock; lowers it so that both can share.
// DBB_state_blocking marks a request not yet answered and stays set when exclusive use is in
// progress, which is how PCACHE_end_exclusive knows to repost. The result is 0 on each path.
int PCACHE_database_lock_blocking(void* argument) {
    auto* database = static_cast<DatabaseRecord*>(argument);
    EngineLock* lock = database ? database->database_lock : nullptr;
    if (!lock)
        return 0;
    // The routine may come on the lock manager's watcher thread, outside the
    // engine: it enters for the changes and leaves again.  The lock's
    // request is read inside, where the engine's threads change it.
    const bool entered = !SCH_thread_holds_engine();
    if (entered)
        SCH_acquire_engine();
    if (!lock->request_id) {
        if (entered)
            SCH_release_engine();
        return 0;
    }
    // The thread may have no context of its own, so a temporary one on the stack serves the lock
    // and error calls. It is popped before the routine returns, also after an exception.
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    for (InUseList& list : context.in_use)
        INUSE_reset(&list);
    context.database = database;
    context.default_pool = database->permanent_pool;
    context.status_vector = status;
    THR_push_context(&context);
    context.kind = THREAD_CONTEXT_ENGINE;
    database->state |= DBB_state_blocking;
    try {
        // Another process may have changed the shutdown request the lock
        // carries; a database shut now has let its locks go.
        ENGSVC_apply_shutdown_data(&context, database);
        // Tested a second time because applying the shutdown data may have released the lock; then
        // there is nothing to lower.
        if (!lock->request_id) {
            database->state &= ~DBB_state_blocking;
        } else if (lock->physical == 2 || lock->physical == 4) {
            // Already shared: the request stays pending.
        } else if (ERRS_database_bugchecked(database)) {
            LCK_set_level(&context, lock, 4, 0);
            database->state &= ~DBB_state_blocking;
        } else if (!(database->flags & DBB_exclusive_pending)) {
            // Read once, so that the test and the call use the same pointer. The share routine
            // runs before the lock is lowered, while other processes are still kept out, and is
            // skipped once DBB_state_locks_real is set.
            const PcacheShareRoutine share = share_routine.load();
            if (share && !(database->state & DBB_state_locks_real))
                share(&context);
            database->state |= DBB_state_locks_real;
            // From 6 the lock goes down just one step, to 5, which still leaves this process the
            // stronger access. A later call that finds 5 goes on to 2 with DBB_shared_read, or to
            // 4 without it.
            const uint8_t level = lock->physical == 6 ? 5 : (database->flags & DBB_shared_read) ? 2 : 4;
            LCK_set_level(&context, lock, level, 1);
            database->state &= ~DBB_state_blocking;
        }
        // With exclusive use in progress the request waits for
        // PCACHE_end_exclusive.
    } catch (const std::exception&) {
        // A callback has no caller to take the error, so it goes to the log, and control continues
        // to the clean-up below instead of leaving with the engine held.
        vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, status);
    }
    THR_pop_context();
    if (entered)
        SCH_release_engine();
    return 0;
}

}  // namespace Kolvane
