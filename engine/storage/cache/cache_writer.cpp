// cache_writer.cpp: write order between buffers (precedence blocks), writing
// a buffer after the pages it must follow, the physical page write, and the
// commit and shutdown flushes with the operating-system flush policy.

#include "engine/storage/cache/cache_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/memory/scope_guard.h"
#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "platform/thread.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

namespace {

std::atomic<PCACHE_write_hook_routine> write_hook{nullptr};
std::atomic<const PcacheShadowRoutines*> shadow_routines{nullptr};

PrecedenceBlock* take_precedence(PageCacheControl* cache) {
    if (!cache->free_precedence.empty()) {
        PrecedenceBlock* block = cache->free_precedence.back();
        cache->free_precedence.pop_back();
        return block;
    }
    auto* block = new PrecedenceBlock;
    cache->all_precedence.push_back(block);
    return block;
}

void free_precedence(PageCacheControl* cache, PrecedenceBlock* block) {
    block->before_link.unlink();
    block->after_link.unlink();
    block->before = block->after = nullptr;
    block->flags = 0;
    cache->free_precedence.push_back(block);
}

// Drops the relations of the pages that must follow buffer.
void drop_followers(PageCacheControl* cache, PageBuffer* buffer) {
    while (!buffer->followers.empty())
        free_precedence(cache, static_cast<PrecedenceBlock*>(buffer->followers.next->owner));
}

// Whether change sequence a is at or after b (the counter may wrap).
bool at_or_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Drops the relations of the pages that must follow buffer that an image
// of it holding change sequence `sequence` satisfies: those recorded up to
// it.  Later ones wait for a newer image.
void drop_followers_through(PageCacheControl* cache, PageBuffer* buffer, uint32_t sequence) {
    CacheQueue* link = buffer->followers.next;
    while (link != &buffer->followers) {
        auto* relation = static_cast<PrecedenceBlock*>(link->owner);
        link = link->next;
        if ((relation->flags & kPreVoid) || at_or_after(sequence, relation->before_sequence))
            free_precedence(cache, relation);
    }
}

// Whether target is among the pages from must follow, directly or through
// other relations.
enum class Precedence { found, not_found, too_deep };

Precedence search_precedents(PageBuffer* from, PageBuffer* target, int* visited) {
    for (CacheQueue* link = from->precedents.next; link != &from->precedents; link = link->next) {
        auto* relation = static_cast<PrecedenceBlock*>(link->owner);
        if (relation->flags & kPreVoid)
            continue;
        if (++*visited > kPcachePrecedenceSearchLimit)
            return Precedence::too_deep;
        if (relation->before == target)
            return Precedence::found;
        const Precedence found = search_precedents(relation->before, target, visited);
        if (found != Precedence::not_found)
            return found;
    }
    return Precedence::not_found;
}

// The relation that orders after behind before directly (not void), or
// null.  Each relation is linked into both before's followers and after's
// precedents, so the two lists are walked side by side and the walk ends
// with the shorter one: a pointer page that many new data pages precede
// meets each new one with no followers yet.
PrecedenceBlock* direct_relation(PageBuffer* before, PageBuffer* after) {
    CacheQueue* precedent = after->precedents.next;
    CacheQueue* follower = before->followers.next;
    while (precedent != &after->precedents && follower != &before->followers) {
        auto* relation = static_cast<PrecedenceBlock*>(precedent->owner);
        if (relation->before == before && !(relation->flags & kPreVoid))
            return relation;
        relation = static_cast<PrecedenceBlock*>(follower->owner);
        if (relation->after == after && !(relation->flags & kPreVoid))
            return relation;
        precedent = precedent->next;
        follower = follower->next;
    }
    return nullptr;
}

void write_now(EngineContext* context, PageBuffer* buffer) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (PCACHE_write_buffer(context, buffer, buffer->page_number, false, status, true) == BufferWrite::failed)
        PCACHE_raise_status(status);
}

std::atomic<uint64_t> flush_calls{0};

// The running sums behind PCACHE_flush_figures.
struct FlushCounters {
    std::atomic<uint64_t> group_flushes{0};
    std::atomic<uint64_t> flush_ns{0};
    std::atomic<uint64_t> idle_ns{0};
    std::atomic<uint64_t> waits{0};
    std::atomic<uint64_t> commit_flushes{0};
    std::atomic<uint64_t> commit_levels{0};
    std::atomic<uint64_t> header_levels{0};
    std::atomic<uint64_t> page_writes{0};
    std::atomic<uint64_t> leader_ends{0};
    std::atomic<uint64_t> wakes{0};
    std::atomic<uint64_t> wake_ns{0};
    std::atomic<uint64_t> returns{0};
    std::atomic<uint64_t> return_ns{0};
    std::atomic<uint64_t> leader_entries{0};
    std::atomic<uint64_t> leader_entry_ns{0};
    std::atomic<uint64_t> leader_work_ns{0};
    std::atomic<uint64_t> flushes_past_ends{0};
};
FlushCounters counters;

void count(std::atomic<uint64_t>& counter, uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }

}  // namespace

void PCACHE_raise_status(const QEL_STATUS* status) {
    std::memcpy(ERRS_status_vector(), status, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    PCACHE_drop_latches_and_raise();
    ERRS_rethrow();
}

void PCACHE_set_write_hook(PCACHE_write_hook_routine hook) { write_hook.store(hook); }

void PCACHE_install_shadow_routines(const PcacheShadowRoutines* routines) { shadow_routines.store(routines); }

const PcacheShadowRoutines* PCACHE_shadow_routines() { return shadow_routines.load(); }

uint64_t PCACHE_flush_count_for_tests() { return flush_calls.load(); }

PcacheFlushFigures PCACHE_flush_figures() {
    PcacheFlushFigures figures;
    figures.group_flushes = counters.group_flushes.load();
    figures.flush_ns = counters.flush_ns.load();
    figures.idle_ns = counters.idle_ns.load();
    figures.waits = counters.waits.load();
    figures.commit_flushes = counters.commit_flushes.load();
    figures.commit_levels = counters.commit_levels.load();
    figures.header_levels = counters.header_levels.load();
    figures.page_writes = counters.page_writes.load();
    figures.leader_ends = counters.leader_ends.load();
    figures.wakes = counters.wakes.load();
    figures.wake_ns = counters.wake_ns.load();
    figures.returns = counters.returns.load();
    figures.return_ns = counters.return_ns.load();
    figures.leader_entries = counters.leader_entries.load();
    figures.leader_entry_ns = counters.leader_entry_ns.load();
    figures.leader_work_ns = counters.leader_work_ns.load();
    figures.flushes_past_ends = counters.flushes_past_ends.load();
    return figures;
}

void PCACHE_write_after(EngineContext* context, PageWindow* window, int32_t page) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    if (page == 0)
        return;
    if (page < 0) {
        if (database->highest_next_written >= -page)
            return;
        page = 0;
    }
    PageBuffer* after = window->buffer;
    PageBuffer* before = PCACHE_find_buffer(cache, page);
    if (!before || !(before->flags & BUF_DIRTY) || before == after)
        return;
    if ((after->flags & BUF_MARKED) && !(after->flags & BUF_NEW))
        ERRS_raise_bugcheck(212);

    // Only an image holding a change made from now on satisfies the
    // relation: the caller may change `before` after this call, and an
    // image of it handed to the host already (its flush still to come)
    // lacks that change.
    const uint32_t first_change = database->change_sequence + 1;
    // A relation between the two already there is renewed: it was made
    // for an older state of `before`, and an image of that state must not
    // release `after` now.  One found only through other pages is not
    // enough for the same reason; a direct one is added.
    if (PrecedenceBlock* relation = direct_relation(before, after)) {
        relation->before_sequence = first_change;
        return;
    }
    if (!before->followers.empty()) {
        int visited = 0;
        const Precedence found = search_precedents(after, before, &visited);
        if (found == Precedence::too_deep) {
            write_now(context, before);
            return;
        }
    }
    if (!after->followers.empty()) {
        int visited = 0;
        if (search_precedents(before, after, &visited) != Precedence::not_found)
            write_now(context, after);
    }
    PrecedenceBlock* block = take_precedence(cache);
    block->before = before;
    block->after = after;
    block->flags = 0;
    block->before_sequence = first_change;
    before->followers.insert_after(&block->before_link);
    after->precedents.insert_after(&block->after_link);
}

BufferWrite PCACHE_write_buffer(EngineContext* context, PageBuffer* buffer, int32_t page_number, bool forced,
                                QEL_STATUS* status, bool write_this_page) {
    context = PCACHE_context(context);
    PageCacheControl* cache = context->database->page_cache;

    // The caller may already hold the I/O latch (its own marked new page);
    // the exclusive owner's I/O grant is given back as the I/O part only.
    LatchGuard io_latch(context);
    auto latch = [&]() -> bool {
        if (buffer->io_owner == context)
            return buffer->page_number == page_number;
        const bool as_exclusive = buffer->exclusive_owner == context;
        if (PCACHE_latch_buffer(context, buffer, LATCH_IO, page_number, 1) != LatchResult::granted)
            return false;
        io_latch.adopt(buffer, as_exclusive);
        return true;
    };
    auto unlatch = [&] { io_latch.release(); };

    if (!latch())
        return BufferWrite::done;
    const bool own_mark = (buffer->flags & BUF_MARKED) && !io_latch.held();
    if ((buffer->flags & BUF_MARKED) && !(buffer->flags & BUF_NEW))
        ERRS_raise_bugcheck(217);
    auto needs_write = [&] {
        return (buffer->flags & BUF_DIRTY) || (forced && (buffer->flags & BUF_NOT_ON_DISK));
    };
    if (!needs_write()) {
        drop_followers(cache, buffer);
        unlatch();
        return BufferWrite::done;
    }
    while (!buffer->precedents.empty()) {
        auto* relation = static_cast<PrecedenceBlock*>(buffer->precedents.next->owner);
        if (relation->flags & kPreVoid) {
            free_precedence(cache, relation);
            continue;
        }
        PageBuffer* before = relation->before;
        unlatch();
        const BufferWrite result = PCACHE_write_buffer(context, before, before->page_number, forced, status, false);
        if (result == BufferWrite::failed)
            return BufferWrite::failed;
        if (!write_this_page)
            return BufferWrite::precedents_only;
        if (!latch())
            return BufferWrite::done;
    }
    bool failed = false;
    if (needs_write() && (!(buffer->flags & BUF_MARKED) || own_mark)) {
        if (PCACHE_write_page(context, buffer, forced, status, false))
            drop_followers(cache, buffer);
        else
            failed = true;
    } else if (!(buffer->flags & BUF_MARKED)) {
        drop_followers(cache, buffer);
    }
    unlatch();
    if (failed)
        return BufferWrite::failed;
    return write_this_page ? BufferWrite::done : BufferWrite::precedents_only;
}

namespace {

// The shadow routines when the database has shadows, else null.
const PcacheShadowRoutines* shadows_of(const DatabaseRecord* database) {
    return database->shadows ? shadow_routines.load() : nullptr;
}

// One transfer of the buffer's page to chain (through: write-through with
// forced writes, outside the scheduler; otherwise unsynced, which only
// copies the page into the host's cache and stays in the scheduler, so
// that the buffer's I/O latch is given back without waiting for a turn of
// the engine).
bool transfer_page(DatabaseRecord* database, DatabaseFile* chain, PageBuffer* buffer, QEL_STATUS* status,
                   bool through) {
    std::optional<EngineLeaveGuard> leave;
    if (through)
        leave.emplace();
    PCACHE_write_hook_routine hook = write_hook.load();
    const auto page_number = static_cast<uint32_t>(buffer->page_number);
    if (hook && !hook(database, page_number))
        return DBIO_io_error("WriteFile", chain, qel_io_write_err, EIO, status);
    if (through)
        return DBIO_write_page(chain, database, page_number, buffer->page, status);
    return DBIO_write_page_unsynced(chain, database, page_number, buffer->page, status);
}

// The physical part of a page write: the header checks, the generation, the
// checksum and the transfer (through: write-through with forced writes;
// otherwise unsynced, on disk after the next flush), then the copies to the
// shadows.  A failed transfer lets the shadow level switch the database to
// a shadow and is retried on the chain it then runs on.  A failure flags
// the buffer and the database and fills status.
bool put_page(EngineContext* context, PageBuffer* buffer, QEL_STATUS* status, bool through,
              bool from_shadow_layer) {
    DatabaseRecord* database = context->database;
    auto* header = reinterpret_cast<PageHeader*>(buffer->page);
    if (buffer->page_number == 0) {
        const auto* header_page = reinterpret_cast<const HeaderPage*>(buffer->page);
        if (header_page->next_transaction) {
            if (header_page->next_transaction < header_page->oldest_active)
                ERRS_raise_bugcheck(266);
            if (header_page->next_transaction < header_page->oldest_interesting)
                ERRS_raise_bugcheck(267);
        }
    }
    // A bugchecked database writes nothing more, and says so: the page stays
    // dirty and the caller gets the bugcheck's error (the writer then pauses
    // on the write-error flag).
    if (ERRS_database_bugchecked(database)) {
        buffer->flags |= BUF_WRITE_ERROR;
        database->flags |= DBB_write_error;
        return ERRS_bugchecked_status(database, status);
    }
    ++header->generation;
    ++database->page_writes;
    if (buffer->page_number < 0)
        return true;
    PCACHE_store_checksum(buffer->page, database->page_size, database->ods_major);
    // The I/O latch keeps the bytes as they are until the transfers are done.
    const uint32_t image = buffer->sequence;
    int retries = 0;
    for (;;) {
        DatabaseFile* chain = database->file;
        if (transfer_page(database, chain, buffer, status, through))
            break;
        const PcacheShadowRoutines* shadows = shadows_of(database);
        if (!shadows || !shadows->switch_on_error(context, chain, from_shadow_layer) ||
            (database->file == chain && ++retries >= kPcacheShadowRetries)) {
            buffer->flags |= BUF_WRITE_ERROR;
            database->flags |= DBB_write_error;
            return false;
        }
    }
    if (const PcacheShadowRoutines* shadows = shadows_of(database);
        shadows && !shadows->write_to_shadows(context, buffer, status, from_shadow_layer)) {
        buffer->flags |= BUF_WRITE_ERROR;
        database->flags |= DBB_write_error;
        return false;
    }
    // A ticket is taken once the host has the image, so that a flush that
    // starts later covers it.
    buffer->written_sequence = image;
    buffer->written_ticket = through ? 0 : ++database->page_cache->group_flush.issued;
    return true;
}

// The page is on disk: the buffer is clean and leaves the dirty tree.
void page_on_disk(DatabaseRecord* database, PageBuffer* buffer) {
    PageCacheControl* cache = database->page_cache;
    if (buffer->page_number == 0)
        database->highest_next_written = reinterpret_cast<const HeaderPage*>(buffer->page)->next_transaction;
    if (buffer->flags & BUF_CHECKPOINT)
        --cache->checkpoint_count;
    buffer->flags &= ~(BUF_NOT_ON_DISK | BUF_CHECKPOINT);
    buffer->transaction_mask = 0;
    buffer->highest_transaction = 0;
    buffer->written_sequence = buffer->durable_sequence = buffer->sequence;
    buffer->written_ticket = 0;
    PCACHE_dirty_remove(cache, buffer);
    buffer->flags &= ~(BUF_DIRTY | BUF_WRITE_ON_RELEASE | BUF_SYSTEM);
    if (buffer->flags & BUF_WRITE_ERROR) {
        buffer->flags &= ~BUF_WRITE_ERROR;
        database->flags &= ~DBB_write_error;
    }
}

}  // namespace

bool PCACHE_write_page(EngineContext* context, PageBuffer* buffer, bool forced, QEL_STATUS* status,
                       bool from_shadow_layer) {
    (void)forced;
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    // An earlier image of this page handed to the host unsynced may hold
    // changes whose owners still wait for its flush (a commit's state on an
    // inventory page, hidden from readers until then).  Written through now,
    // those changes would be on disk whatever that flush answers, and one
    // that fails must leave them off it: the write waits for the flush and
    // fails with its error.
    if (buffer->written_ticket && !PCACHE_sync_writes(context, buffer->written_ticket, status)) {
        buffer->flags |= BUF_WRITE_ERROR;
        database->flags |= DBB_write_error;
        return false;
    }
    if (!put_page(context, buffer, status, true, from_shadow_layer))
        return false;
    page_on_disk(database, buffer);
    return true;
}

bool PCACHE_write_unsynced(EngineContext* context, PageBuffer* buffer, int32_t page_number, QEL_STATUS* status,
                           UnsyncedWrite* write) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    *write = UnsyncedWrite{};
    if (buffer->io_owner == context || buffer->page_number != page_number)
        return true;
    const bool as_exclusive = buffer->exclusive_owner == context;
    if (PCACHE_latch_buffer(context, buffer, LATCH_IO, page_number, 1) != LatchResult::granted)
        return true;
    LatchGuard io_latch(context, buffer, as_exclusive);
    if (!(buffer->flags & BUF_DIRTY) || (buffer->flags & BUF_MARKED) || buffer->journal_length)
        return true;
    for (CacheQueue* link = buffer->precedents.next; link != &buffer->precedents;) {
        auto* relation = static_cast<PrecedenceBlock*>(link->owner);
        link = link->next;
        if (relation->flags & kPreVoid)
            free_precedence(database->page_cache, relation);
        else if (relation->before->flags & BUF_DIRTY)
            return true;
    }
    // An image of this very state handed over already needs only its flush.
    if (buffer->written_sequence != buffer->sequence || buffer->written_ticket == 0) {
        if (!put_page(context, buffer, status, false, false))
            return false;
    }
    write->buffer = buffer;
    write->page_number = page_number;
    write->sequence = buffer->written_sequence;
    write->ticket = buffer->written_ticket;
    if (page_number == 0)
        write->next_transaction = reinterpret_cast<const HeaderPage*>(buffer->page)->next_transaction;
    io_latch.release();
    return true;
}

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes what the next flush goes through and covers, inside the engine:
// every write issued so far went to a file of the chain as it is now.
// -> false with status filled when a flush descriptor cannot be opened.
bool take_flush_files(DatabaseRecord* database, GroupFlush* flush, QEL_STATUS* status) {
    std::vector<DbioFlushTarget> files;
    try {
        DBIO_flush_targets(database->file, &files);
    } catch (const status_exception&) {
        std::memcpy(status, ERRS_status_vector(), sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
        return false;
    }
    std::lock_guard<std::mutex> held(flush->lock);
    if (!flush->failed) {
        flush->files = std::move(files);
        flush->covered = flush->issued;
    }
    return true;
}

// The calling thread's place on a flush's list of waiters.
thread_local FlushWaiter own_waiter;

void unlink_waiter(GroupFlush* flush, FlushWaiter* waiter) {
    (waiter->prior ? waiter->prior->next : flush->first_waiter) = waiter->next;
    (waiter->next ? waiter->next->prior : flush->last_waiter) = waiter->prior;
    waiter->next = waiter->prior = nullptr;
}

// Takes a waiter off the list and wakes it; lock held.  The word is set
// after the waiter is off the list, and the waiter does not return before
// it sees the word set.
void wake_waiter(GroupFlush* flush, FlushWaiter* waiter) {
    unlink_waiter(flush, waiter);
    waiter->woken.store(1, std::memory_order_release);
    plat::wake_word(&waiter->woken, false);
}

// Waits for a flush to end or the flush's state to change (wanted: the
// ticket the caller waits for, 0 when any change concerns it), lock held on
// entry and on return.  A wake that a flush's end made counts the time
// from that end.
void wait_for_end(GroupFlush* flush, std::unique_lock<std::mutex>* held, uint64_t wanted,
                  const PcacheCommitEnd* end = nullptr) {
    FlushWaiter* waiter = &own_waiter;
    waiter->wanted = wanted;
    waiter->end = end;
    waiter->woken.store(0, std::memory_order_relaxed);
    waiter->prior = flush->last_waiter;
    waiter->next = nullptr;
    (flush->last_waiter ? flush->last_waiter->next : flush->first_waiter) = waiter;
    flush->last_waiter = waiter;
    const int64_t last_end = flush->last_end_ns;
    ++flush->waiting;
    held->unlock();
    while (waiter->woken.load(std::memory_order_acquire) == 0)
        plat::wait_on_word(&waiter->woken, 0);
    held->lock();
    --flush->waiting;
    if (flush->last_end_ns != last_end) {
        count(counters.wakes);
        count(counters.wake_ns, static_cast<uint64_t>(std::max<int64_t>(steady_ns() - flush->last_end_ns, 0)));
    }
}

// Wakes every waiter (all), or those that the flush's state now concerns:
// the writes they wait for are durable, or any change concerns them, but
// for those waiting on a leader's decision on their commit (see
// wake_listed_commits and resolve_commit_waiters).  Lock held.
void wake_flush_waiters(GroupFlush* flush, bool all) {
    const uint64_t synced = flush->synced.load(std::memory_order_relaxed);
    for (FlushWaiter* waiter = flush->first_waiter; waiter;) {
        FlushWaiter* const next = waiter->next;
        if (all || (!waiter->end && (waiter->wanted == 0 || waiter->wanted <= synced)))
            wake_waiter(flush, waiter);
        waiter = next;
    }
}

// Wakes the owners of listed commits whose pages are durable: the leader
// leaves them to come back by themselves.  Lock held.
void wake_listed_commits(GroupFlush* flush) {
    const uint64_t synced = flush->synced.load(std::memory_order_relaxed);
    for (FlushWaiter* waiter = flush->first_waiter; waiter;) {
        FlushWaiter* const next = waiter->next;
        if (waiter->end && waiter->end->phase == PcacheCommitEnd::Phase::listed &&
            waiter->end->pages_ticket <= synced)
            wake_waiter(flush, waiter);
        waiter = next;
    }
}

// After a leader's decision on the commits ended: the owner of one whose
// state it wrote sleeps on until that state's flush ends; the owner of one
// it declined comes back now.  Lock held.
void resolve_commit_waiters(GroupFlush* flush, const std::vector<PcacheCommitEnd*>& ended) {
    for (FlushWaiter* waiter = flush->first_waiter; waiter;) {
        FlushWaiter* const next = waiter->next;
        if (waiter->end && std::find(ended.begin(), ended.end(), waiter->end) != ended.end()) {
            if (waiter->end->phase == PcacheCommitEnd::Phase::taken) {
                waiter->wanted = waiter->end->state_write.ticket;
                waiter->end = nullptr;
            } else {
                wake_waiter(flush, waiter);
            }
        }
        waiter = next;
    }
}

// Wakes the first waiter whose writes still wait for a flush, to lead one;
// lock held.
void wake_flush_leader(GroupFlush* flush) {
    const uint64_t synced = flush->synced.load(std::memory_order_relaxed);
    for (FlushWaiter* waiter = flush->first_waiter; waiter; waiter = waiter->next) {
        if (waiter->wanted > synced) {
            wake_waiter(flush, waiter);
            return;
        }
    }
}

// Leads one flush, lock held on entry and on return (left for the host
// call): every write up to the covered tickets is durable on success; a
// failure is kept for every write not yet durable.
void lead_flush(GroupFlush* flush, std::unique_lock<std::mutex>* held) {
    const std::vector<DbioFlushTarget> files = flush->files;
    flush->running = true;
    flush->target = flush->covered;
    const uint64_t target = flush->target;
    const int64_t start = steady_ns();
    if (flush->last_end_ns && start > flush->last_end_ns)
        count(counters.idle_ns, static_cast<uint64_t>(start - flush->last_end_ns));
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    held->unlock();
    flush_calls.fetch_add(1);
    count(counters.group_flushes);
    const bool ok = DBIO_flush_now(files, status);
    const int64_t end = steady_ns();
    count(counters.flush_ns, static_cast<uint64_t>(end - start));
    held->lock();
    flush->running = false;
    flush->last_end_ns = end;
    if (ok && !flush->failed) {
        if (target > flush->synced.load(std::memory_order_relaxed))
            flush->synced.store(target, std::memory_order_release);
    } else if (!flush->failed) {
        flush->failed = true;
        std::memcpy(flush->failure, status, sizeof status);
    }
    // The waiters this end concerns: those it made durable and those that
    // wait for any change; all of them after a failure.
    wake_flush_waiters(flush, flush->failed);
}

// Rounds of the engine's ring a thread about to lead a flush lets pass
// first, each a turn for every thread then ready.
constexpr int kGatherRounds = 0;

// Flushes a thread whose own writes are durable may still lead, one after
// the other, for writes handed over while its last one ran.
constexpr int kChainedFlushes = 4;

// How long a thread coming back into the engine from a flush spins for it
// before it sleeps (nanoseconds): about a wake-up, not the common bound.
// A flush releases its waiters together, and each of them then waits for
// the turns of the others, which end commits and start new ones; spinning
// all through them, as long as the engine moves, they kept the processors
// from the very threads they waited for: on six processors the disk then
// stood idle for about 100 us before each flush.  Past the bound they
// sleep and the hand-over wakes them.
constexpr int64_t kReturnSpinNs = 20000;

// Whether the calling thread, inside the engine, leads the next flush: none
// runs or gathers and its writes up to ticket are not durable yet.  It then
// gathers (the others wait for it) until it flies.
bool gather_flush(GroupFlush* flush, uint64_t ticket) {
    if (!SCH_thread_holds_engine())
        return false;
    std::lock_guard<std::mutex> held(flush->lock);
    if (flush->running || flush->gathering || flush->ending || flush->failed ||
        flush->synced.load(std::memory_order_relaxed) >= ticket)
        return false;
    flush->gathering = true;
    return true;
}

bool still_needed(const PcacheFlushPage& page) {
    const PageBuffer* buffer = page.buffer;
    return buffer->page_number == page.page_number && (buffer->flags & BUF_DIRTY) &&
           !at_or_after(buffer->durable_sequence, page.sequence);
}

// Inside the engine, for commits whose pages' flush has just ended: their
// levels are made clean first (one commit's pages may be in another's
// level), then each whose selected pages are all on disk (but the state's
// own, which goes with the state) gets its state written and handed over.
// -> whether any state was.
bool end_commits(EngineContext* context, const std::vector<PcacheCommitEnd*>& ends,
                 std::vector<PcacheCommitEnd::Phase>* phases) {
    for (const PcacheCommitEnd* end : ends) {
        for (const UnsyncedWrite& write : *end->level)
            PCACHE_unsynced_done(context, write);
    }
    bool any = false;
    for (size_t i = 0; i < ends.size(); ++i) {
        PcacheCommitEnd* end = ends[i];
        const auto needed = [end](const PcacheFlushPage& page) {
            return page.page_number != end->state_page && still_needed(page);
        };
        if (std::none_of(end->selected->begin(), end->selected->end(), needed) &&
            end->write_state(context, end, &end->state_write)) {
            (*phases)[i] = PcacheCommitEnd::Phase::taken;
            any = true;
            count(counters.leader_ends);
        }
    }
    return any;
}

// PCACHE_sync_writes, for a commit flush's level when end is given: the
// commit is listed for the leader of the flush that makes its pages durable
// to end it, and the thread then waits for its state's flush as well.
bool sync_commit_writes(EngineContext* context, uint64_t ticket, QEL_STATUS* status, bool latch_free,
                        PcacheCommitEnd* end) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    GroupFlush* flush = &database->page_cache->group_flush;
    if (flush->synced.load(std::memory_order_acquire) >= ticket)
        return true;
    count(counters.waits);
    if (!take_flush_files(database, flush, status))
        return false;
    if (gather_flush(flush, ticket)) {
        // The threads ready for the engine have their turn first: those
        // that are ending transactions hand their pages over and join the
        // flush this thread is about to lead.
        for (int round = 0; round < kGatherRounds && SCH_yield_engine(); ++round) {
        }
        const bool taken = take_flush_files(database, flush, status);
        std::lock_guard<std::mutex> held(flush->lock);
        flush->gathering = false;
        // Those that came to wait meanwhile look again: one of them leads
        // when this thread does not (its writes may be durable already).
        wake_flush_waiters(flush, true);
        if (!taken)
            return false;
    }
    // The engine is left for the wait and for a flush this thread leads;
    // the lock is let go before the engine is entered again, with the
    // short spin of a thread coming back from the disk.
    bool synced = false;
    bool led = false;
    using Phase = PcacheCommitEnd::Phase;
    const bool in_engine = SCH_thread_holds_engine();
    if (!in_engine)
        end = nullptr;
    {
        std::optional<EngineSpinBound> return_spin;
        std::optional<EngineLeaveGuard> outside;
        if (in_engine)
            outside.emplace();
        std::unique_lock<std::mutex> held(flush->lock);
        if (end) {
            end->phase = Phase::listed;
            end->pages_ticket = ticket;
            flush->ends.push_back(end);
        }
        // Leads one flush.  Once it ends, the commits it made durable are
        // ended by this thread, which enters the engine for them (no other
        // flush starts before their states are handed over).  When writes
        // handed over meanwhile wait and another thread holds the engine,
        // so that this one would first wait for its turn, their flush
        // starts at once instead, and those commits come back by
        // themselves.
        std::vector<PcacheCommitEnd*> ending;
        std::vector<Phase> phases;
        auto lead = [&] {
            lead_flush(flush, &held);
            const uint64_t now_synced = flush->synced.load(std::memory_order_relaxed);
            if (!latch_free || !in_engine || flush->failed || flush->gathering || flush->ending) {
                wake_listed_commits(flush);
                return;
            }
            auto& ends = flush->ends;
            if (flush->covered > now_synced && SCH_engine_holder() != nullptr) {
                if (std::any_of(ends.begin(), ends.end(),
                                [now_synced](const PcacheCommitEnd* e) { return e->pages_ticket <= now_synced; }))
                    count(counters.flushes_past_ends);
                wake_listed_commits(flush);
                return;
            }
            ending.clear();
            for (size_t i = 0; i < ends.size();) {
                if (ends[i]->pages_ticket <= now_synced) {
                    ends[i]->phase = Phase::ending;
                    ending.push_back(ends[i]);
                    ends[i] = ends.back();
                    ends.pop_back();
                } else {
                    ++i;
                }
            }
            if (ending.empty())
                return;
            flush->ending = true;
            held.unlock();
            const int64_t entry = steady_ns();
            outside.reset();
            const int64_t entered = steady_ns();
            count(counters.leader_entries);
            count(counters.leader_entry_ns, static_cast<uint64_t>(entered - entry));
            QEL_STATUS files_status[QEL_STATUS_LENGTH] = {};
            // Those not ended come back by themselves (their pages are
            // durable); write_state raises nothing, and no flush may wait
            // on a leader that left by an error.
            phases.assign(ending.size(), Phase::declined);
            try {
                end_commits(context, ending, &phases);
            } catch (...) {
                std::memcpy(ERRS_status_vector(), files_status, sizeof files_status);
            }
            // The states handed over go with the next flush.
            const bool files = take_flush_files(database, flush, files_status);
            count(counters.leader_work_ns, static_cast<uint64_t>(steady_ns() - entered));
            outside.emplace();
            held.lock();
            flush->ending = false;
            for (size_t i = 0; i < ending.size(); ++i)
                ending[i]->phase = phases[i];
            if (!files && !flush->failed) {
                flush->failed = true;
                std::memcpy(flush->failure, files_status, sizeof files_status);
            }
            if (flush->failed)
                wake_flush_waiters(flush, true);
            else
                resolve_commit_waiters(flush, ending);
        };
        int chained = 0;
        for (;;) {
            const uint64_t now_synced = flush->synced.load(std::memory_order_relaxed);
            if (end) {
                // A commit no leader took up comes back once its pages are
                // durable (or their flush failed); one being ended waits.
                if (end->phase == Phase::listed && (now_synced >= ticket || flush->failed)) {
                    auto& ends = flush->ends;
                    ends.erase(std::find(ends.begin(), ends.end(), end));
                    end->phase = Phase::declined;
                }
                if (end->phase == Phase::ending) {
                    wait_for_end(flush, &held, 0, end);
                    continue;
                }
            }
            const uint64_t wanted = end && end->phase == Phase::taken ? end->state_write.ticket : ticket;
            if (now_synced >= wanted) {
                synced = true;
                // Writes handed over while the flush this thread led ran
                // wait for the next one: the thread, awake already, leads
                // it at once instead of leaving the disk idle until one of
                // those waiters wakes.
                if (led && chained < kChainedFlushes && !flush->failed && !flush->running && !flush->gathering &&
                    !flush->ending && flush->waiting > 0 && flush->covered > now_synced) {
                    ++chained;
                    lead();
                    continue;
                }
                break;
            }
            if (flush->failed) {
                std::memcpy(status, flush->failure, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
                // Taken, the commit's pages are on disk: the failure is its
                // state's.
                synced = end && end->phase == Phase::taken;
                break;
            }
            if (!flush->running && !flush->gathering && !flush->ending) {
                led = true;
                lead();
            } else {
                wait_for_end(flush, &held, wanted, end && end->phase == Phase::listed ? end : nullptr);
            }
        }
        // A flush to lead that this thread leaves to the others goes to the
        // first of those waiting for one.
        if (!flush->running && !flush->gathering && !flush->ending && flush->covered > flush->synced.load())
            wake_flush_leader(flush);
        held.unlock();
        if (outside) {
            return_spin.emplace(kReturnSpinNs);
            const int64_t back = steady_ns();
            outside.reset();
            count(counters.returns);
            count(counters.return_ns, static_cast<uint64_t>(steady_ns() - back));
        }
    }
    if (end && end->phase == Phase::taken) {
        const bool state_synced = flush->synced.load(std::memory_order_acquire) >= end->state_write.ticket;
        if (!state_synced)
            database->flags |= DBB_write_error;
        end->finish_state(context, end, state_synced ? nullptr : status);
    }
    if (!synced)
        database->flags |= DBB_write_error;
    return synced;
}

}  // namespace

bool PCACHE_sync_writes(EngineContext* context, uint64_t ticket, QEL_STATUS* status, bool latch_free) {
    return sync_commit_writes(context, ticket, status, latch_free, nullptr);
}

int32_t PCACHE_flush_waiters(DatabaseRecord* database) {
    GroupFlush* flush = &database->page_cache->group_flush;
    std::lock_guard<std::mutex> held(flush->lock);
    return flush->waiting;
}

int32_t PCACHE_listed_commit_ends(DatabaseRecord* database) {
    GroupFlush* flush = &database->page_cache->group_flush;
    std::lock_guard<std::mutex> held(flush->lock);
    return static_cast<int32_t>(flush->ends.size());
}

void PCACHE_unsynced_done(EngineContext* context, const UnsyncedWrite& write) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageBuffer* buffer = write.buffer;
    // A buffer taken for another page meanwhile was written through first.
    if (!buffer || buffer->page_number != write.page_number)
        return;
    if (write.page_number == 0 && write.next_transaction > database->highest_next_written)
        database->highest_next_written = write.next_transaction;
    if (!at_or_after(buffer->durable_sequence, write.sequence))
        buffer->durable_sequence = write.sequence;
    drop_followers_through(database->page_cache, buffer, write.sequence);
    if ((buffer->flags & BUF_DIRTY) && buffer->sequence == write.sequence && !(buffer->flags & BUF_MARKED))
        page_on_disk(database, buffer);
}

namespace {

bool selected_for(const PageBuffer* buffer, int mode, int32_t transaction) {
    if (transaction)
        return (buffer->transaction_mask & (1u << (static_cast<uint32_t>(transaction) % 32))) ||
               (buffer->flags & BUF_SYSTEM) || buffer->transaction_mask == 0;
    if (mode & kPcacheWriteCommit)
        return true;
    return (buffer->flags & BUF_SYSTEM) || buffer->transaction_mask == 0;
}

void flush_by_policy(EngineContext* context) {
    DatabaseRecord* database = context->database;
    if (!database->file || (database->file->flags & FILE_FORCED_WRITE))
        return;
    const int32_t count = CONF_read_max_unflushed_writes();
    const int32_t seconds = CONF_read_max_unflushed_write_time();
    if (count < 0 && seconds < 0)
        return;
    bool flush = false;
    THR_critsec_enter(&database->flush_section);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (database->last_flush_time == 0)
        database->last_flush_time = now;
    if ((count >= 0 && database->unflushed_writes >= count) ||
        (seconds >= 0 && now - database->last_flush_time > seconds)) {
        flush = true;
        database->unflushed_writes = 0;
        database->last_flush_time = now;
    } else {
        ++database->unflushed_writes;
    }
    THR_critsec_leave(&database->flush_section);
    if (flush) {
        flush_calls.fetch_add(1);
        {
            EngineLeaveGuard leave;
            DBIO_flush_files(database->file);
        }
        if (const PcacheShadowRoutines* shadows = shadows_of(database))
            shadows->flush_first(context);
    }
}

}  // namespace

namespace {

// A selected page of a commit flush: its buffer, the page and the change
// sequence it held then.  The commit needs that image on disk, not the
// changes others make meanwhile.
using FlushPage = PcacheFlushPage;

// Whether the writes up to ticket hold an image of every selected page
// still needed but the state's own: after their flush only the commit's
// state is left.
bool rest_handed_over(const std::vector<FlushPage>& selected, uint64_t ticket, int32_t state_page) {
    for (const FlushPage& page : selected) {
        if (page.page_number == state_page || !still_needed(page))
            continue;
        const PageBuffer* buffer = page.buffer;
        if (buffer->written_ticket == 0 || buffer->written_ticket > ticket ||
            !at_or_after(buffer->written_sequence, page.sequence))
            return false;
    }
    return true;
}

// The number of a new walk of the write order; when the count wraps, every
// buffer's mark is cleared so that none looks seen by the new walk.
uint32_t next_flush_walk(PageCacheControl* cache) {
    if (++cache->flush_walks == 0) {
        for (auto& buffer : cache->buffers)
            buffer->flush_walk = 0;
        cache->flush_walks = 1;
    }
    return cache->flush_walks;
}

// Adds to ready the dirty pages, reachable from buffer through the pages it
// must follow, that follow no dirty page themselves: a level of the write
// order, which may reach the disk in any order among themselves.
void find_ready(PageBuffer* buffer, uint32_t walk, std::vector<PageBuffer*>* ready) {
    if (!(buffer->flags & BUF_DIRTY) || buffer->flush_walk == walk)
        return;
    buffer->flush_walk = walk;
    bool follows_dirty = false;
    for (CacheQueue* link = buffer->precedents.next; link != &buffer->precedents; link = link->next) {
        auto* relation = static_cast<PrecedenceBlock*>(link->owner);
        if ((relation->flags & kPreVoid) || !(relation->before->flags & BUF_DIRTY))
            continue;
        follows_dirty = true;
        find_ready(relation->before, walk, ready);
    }
    if (!follows_dirty && !(buffer->flags & BUF_MARKED) && buffer->journal_length == 0)
        ready->push_back(buffer);
}

// Writes one level: every ready page is handed to the host unsynced (its
// I/O latch held only for that), then one group flush makes them durable,
// and only then are they clean and released from the pages that must
// follow them: no page that follows one of them is written before it is on
// disk.  -> the pages written; a failure leaves them dirty and raises.
// When the level holds the last of the selected pages, the commit's end
// goes with its flush (PcacheCommitEnd).
size_t write_level(EngineContext* context, const std::vector<PageBuffer*>& ready,
                   const std::vector<FlushPage>& selected, PcacheCommitEnd* end) {
    DatabaseRecord* database = context->database;
    std::vector<UnsyncedWrite> level;
    level.reserve(ready.size());
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    uint64_t ticket = 0;
    for (PageBuffer* buffer : ready) {
        UnsyncedWrite write;
        if (!PCACHE_write_unsynced(context, buffer, buffer->page_number, status, &write))
            PCACHE_raise_status(status);
        if (!write.buffer)
            continue;
        if (write.ticket > ticket)
            ticket = write.ticket;
        level.push_back(write);
    }
    if (level.empty())
        return 0;
    PcacheCommitEnd* last = nullptr;
    if (end && end->phase == PcacheCommitEnd::Phase::idle && rest_handed_over(selected, ticket, end->state_page)) {
        end->level = &level;
        end->selected = &selected;
        last = end;
    }
    if (!sync_commit_writes(context, ticket, status, true, last)) {
        // The pages of a level that fails stay dirty and flagged, as after a
        // failed write-through write.
        for (const UnsyncedWrite& write : level) {
            if (write.buffer->page_number == write.page_number)
                write.buffer->flags |= BUF_WRITE_ERROR;
        }
        database->flags |= DBB_write_error;
        PCACHE_raise_status(status);
    }
    for (const UnsyncedWrite& write : level)
        PCACHE_unsynced_done(context, write);
    return level.size();
}

// Rounds of levels a commit flush makes before it writes what is left
// page by page: others may keep adding relations to the pages it waits for.
constexpr int kLevelRounds = 16;

// A commit flush of a write-through database: instead of one synchronous
// write per page, one group flush per level of the write order.  -> the
// pages selected; those still not on disk (marked, or kept back by new
// relations) are for the page-by-page walk after it.
std::vector<FlushPage> write_levels(EngineContext* context, int mode, int32_t transaction, PcacheCommitEnd* end) {
    PageCacheControl* cache = context->database->page_cache;
    std::vector<FlushPage> selected;
    int32_t last = -1;
    while (PageBuffer* buffer = PCACHE_dirty_next(cache, last)) {
        last = buffer->page_number;
        if ((buffer->flags & BUF_DIRTY) && !buffer->journal_length && selected_for(buffer, mode, transaction))
            selected.push_back({buffer, buffer->page_number, buffer->sequence});
    }
    std::vector<PageBuffer*> ready;
    for (int round = 0; round < kLevelRounds; ++round) {
        ready.clear();
        const uint32_t walk = next_flush_walk(cache);
        for (const FlushPage& page : selected) {
            if (still_needed(page))
                find_ready(page.buffer, walk, &ready);
        }
        if (ready.empty())
            break;
        const bool header = std::find_if(ready.begin(), ready.end(),
                                         [](const PageBuffer* b) { return b->page_number == 0; }) != ready.end();
        if (write_level(context, ready, selected, end) == 0)
            break;
        count(counters.commit_levels);
        if (header)
            count(counters.header_levels);
    }
    return selected;
}

}  // namespace

void PCACHE_write_dirty(EngineContext* context, int mode, int32_t transaction, PcacheCommitEnd* end) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

    if ((mode & (kPcacheWriteCommit | kPcacheWriteSystem)) && database->file &&
        (database->file->flags & FILE_FORCED_WRITE)) {
        // Only the images the flush selected: what others change while it
        // waits for the disk is theirs to write.
        count(counters.commit_flushes);
        // The leader of a flush writes no state for a database with shadows:
        // its copies are the committer's to make.
        if (shadows_of(database))
            end = nullptr;
        for (const FlushPage& page : write_levels(context, mode, transaction, end)) {
            if (!still_needed(page))
                continue;
            count(counters.page_writes);
            if (PCACHE_write_buffer(context, page.buffer, page.page_number, false, status, true) ==
                BufferWrite::failed)
                PCACHE_raise_status(status);
        }
    } else if (mode & (kPcacheWriteCommit | kPcacheWriteSystem)) {
        int32_t last = -1;
        while (PageBuffer* buffer = PCACHE_dirty_next(cache, last)) {
            last = buffer->page_number;
            if (!(buffer->flags & BUF_DIRTY)) {
                PCACHE_dirty_remove(cache, buffer);
                continue;
            }
            if (buffer->journal_length || !selected_for(buffer, mode, transaction))
                continue;
            if (PCACHE_write_buffer(context, buffer, buffer->page_number, false, status, true) == BufferWrite::failed)
                PCACHE_raise_status(status);
        }
    } else {
        for (size_t i = 0; i < cache->buffers.size(); ++i) {
            PageBuffer* buffer = cache->buffers[i].get();
            if (buffer->journal_length || buffer->page_number < 0)
                continue;
            if (!(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) && !(mode & kPcacheWriteShutdown))
                continue;
            LatchGuard latch(context);
            if (mode & kPcacheWriteShutdown) {
                if (PCACHE_latch_buffer(context, buffer, LATCH_EXCLUSIVE, buffer->page_number, 1) !=
                    LatchResult::granted)
                    ERRS_raise_bugcheck(302);
                latch.adopt(buffer);
                if (buffer->use_count > 1)
                    ERRS_raise_bugcheck(210);
            }
            if ((buffer->flags & BUF_NOT_ON_DISK) &&
                ((mode & kPcacheWriteAllNotOnDisk) || ((mode & kPcacheWriteOutsideTree) && !buffer->in_tree))) {
                if (PCACHE_write_buffer(context, buffer, buffer->page_number, mode & kPcacheWriteShutdown, status,
                                        true) == BufferWrite::failed)
                    PCACHE_raise_status(status);
            }
            latch.release();
        }
    }
    flush_by_policy(context);
    if (const PcacheShadowRoutines* shadows = shadows_of(database))
        shadows->drop_unavailable(context);
}

namespace {

// At a clean close the header counts the numbers given out, not the
// reservation ahead of them (PageCacheControl::header_reservation): the
// page gets the database's next transaction back and is written with the
// rest.  Another process at the database may have read the reservation,
// so it then stays (its numbers are given up).
void give_back_reservation(EngineContext* context) {
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    const int32_t reservation = cache->header_reservation;
    cache->header_reservation = 0;
    if (!reservation || (database->state & DBB_state_locks_real) || (database->flags & DBB_read_only))
        return;
    PageBuffer* buffer = PCACHE_find_buffer(cache, static_cast<int32_t>(kHeaderPage));
    if (!buffer || (buffer->flags & BUF_MUST_READ))
        return;
    if (PCACHE_latch_buffer(context, buffer, LATCH_EXCLUSIVE, static_cast<int32_t>(kHeaderPage), 1) != LatchResult::granted)
        return;
    LatchGuard latch(context, buffer);
    auto* header = reinterpret_cast<HeaderPage*>(buffer->page);
    const int32_t next = database->next_transaction;
    if (header->next_transaction != reservation || next >= reservation || next < header->oldest_active ||
        next < header->oldest_interesting || next < header->oldest_snapshot)
        return;
    header->next_transaction = next;
    buffer->sequence = ++database->change_sequence;
    buffer->flags |= BUF_DIRTY | BUF_NOT_ON_DISK | BUF_SYSTEM;
    PCACHE_dirty_insert(cache, buffer);
}

}  // namespace

void PCACHE_shutdown(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    PageCacheControl* cache = database->page_cache;
    if (!cache)
        return;
    QEL_STATUS first_failure[QEL_STATUS_LENGTH] = {};
    bool failed = false;
    if (!ERRS_database_bugchecked(database)) {
        give_back_reservation(context);
        // Every page is written; one that cannot be is logged and the others
        // still get their chance.
        for (size_t i = 0; i < cache->buffers.size(); ++i) {
            PageBuffer* buffer = cache->buffers[i].get();
            if (buffer->journal_length || buffer->page_number < 0 ||
                !(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)))
                continue;
            if (PCACHE_latch_buffer(context, buffer, LATCH_EXCLUSIVE, buffer->page_number, 1) != LatchResult::granted)
                ERRS_raise_bugcheck(302);
            LatchGuard latch(context, buffer);
            if (buffer->use_count > 1)
                ERRS_raise_bugcheck(210);
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            if (PCACHE_write_buffer(context, buffer, buffer->page_number, true, status, true) == BufferWrite::failed) {
                vtd__write_log("Database: %s\n\tpage %d could not be written to %s at shutdown",
                               database->file_name ? database->file_name->text() : "", buffer->page_number,
                               database->file ? database->file->name : "");
                vtd__write_log_status(database->file_name ? database->file_name->text() : nullptr, status);
                if (!failed)
                    std::memcpy(first_failure, status, sizeof status);
                failed = true;
            }
            latch.release();
        }
    }
    if (cache->flags & CACHE_WRITER_RUNNING) {
        SyncEvent* ended = &database->writer_end;
        const int32_t value = SYNC_event_reset(ended);
        cache->flags &= ~CACHE_WRITER_RUNNING;
        SYNC_event_signal(&database->writer_wakeup);
        EngineLeaveGuard leave;
        SYNC_event_wait_many(1, &ended, &value, 0);
    }
    // The pages are written: their locks go (the blocks stay in the pool).
    for (auto& buffer : cache->buffers) {
        if (buffer->page_lock && buffer->page_lock->request_id)
            LCK_drop(context, buffer->page_lock);
    }
    DBIO_close_files(database->file);
    if (const PcacheShadowRoutines* shadows = shadows_of(database))
        shadows->close_all(context);
    for (auto& buffer : cache->buffers)
        std::free(buffer->expanded_index);
    for (uint8_t* chunk : cache->chunks)
        std::free(chunk);
    for (PrecedenceBlock* block : cache->all_precedence)
        delete block;
    for (LatchWait* block : cache->all_waits) {
        SYNC_event_close(&block->event);
        delete block;
    }
    SYNC_event_close(&cache->buffer_released);
    SYNC_event_close(&database->writer_start);
    SYNC_event_close(&database->writer_end);
    database->page_cache = nullptr;
    delete cache;
    if (failed) {
        std::memcpy(ERRS_status_vector(), first_failure, sizeof first_failure);
        ERRS_rethrow();
    }
}

}  // namespace Kolvane
