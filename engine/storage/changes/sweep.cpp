// sweep.cpp: the sweep and the sweep thread.

#include "engine/storage/changes/sweep.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "common/errors/server_log.h"
#include "common/memory/scope_guard.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/record_sweep.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

constexpr int kSweepPriority = 5;

const uint8_t kSweepTpb[] = {qel_tpb_version1, qel_tpb_read, qel_tpb_read_committed, qel_tpb_record_version};

// Stored with release and loaded with acquire, so whatever the installer wrote before installing
// the routine is visible to the sweep thread that calls it. It stays null until a routine is
// installed.
std::atomic<SweepAttachRoutine> sweep_attach{nullptr};

// The sweep lock of the context's attachment, held while the object lives.
class SweepLock {
public:
    // Builds the lock block without requesting the lock; that happens in take(). Hanging it below
    // the database's own lock ties the fixed key 0 to this one database.
    explicit SweepLock(EngineContext* context) : context_(context) {
        DatabaseRecord* database = context->database;
        lock_ = LCK_allocate(database->permanent_pool, LKT_SWEEP, sizeof(int32_t));
        LCK_set_key(lock_, 0);
        lock_->parent = database->database_lock;
        lock_->database = database;
    }
    SweepLock(const SweepLock&) = delete;
    SweepLock& operator=(const SweepLock&) = delete;
    ~SweepLock() {
        // An object whose take() was refused or not called has no request to drop, but its block
        // still goes back to the pool.
        if (lock_->request_id)
            LCK_drop(context_, lock_);
        BlockPool::release(lock_);
    }
    bool take(bool wait) { return LCK_take(context_, lock_, LOCK_MODE_EXCLUSIVE, wait ? 1 : 0); }

private:
    EngineContext* context_;
    EngineLock* lock_;
};

// The first transaction in limbo from the transaction's oldest below its
// top, or its top.
int32_t first_limbo(EngineContext* context, TransactionRecord* transaction) {
    // Starts at 1 even when the oldest is 0 and stops short of the top: with oldest 0 and top 5 it
    // looks at 1 to 4, and returns 5 when none is in limbo. An empty range returns the top at
    // once.
    for (int32_t number = std::max(transaction->oldest, 1); number < transaction->top; ++number)
        if (TRN_fetch_state(context, number) == TS_LIMBO)
            return number;
    return transaction->top;
}

void raise_oldest(EngineContext* context, TransactionRecord* transaction, int32_t snapshot) {
    const int32_t limbo = first_limbo(context, transaction);
    // The cleaned pages must reach the disk before the header moves on. In the other order, a
    // crash in between could leave versions on disk from transactions that the header already
    // counts as settled.
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk | kPcacheWriteOutsideTree, 0);
    PageGuard header_guard(context, 0);
    auto* header = reinterpret_cast<HeaderPage*>(header_guard.fetch(kPcacheLevelWrite, PT_HEADER));
    // With a header value of 50 and a snapshot of 100, a first limbo transaction of 80 gives 80,
    // while one of 120 gives 99. A header already at 99 is left alone and its page is not marked.
    if (header->oldest_interesting < snapshot - 1) {
        PCACHE_mark_page(context, header_guard.window());
        header->oldest_interesting = std::min(limbo, snapshot - 1);
        // The copy in memory takes the larger value, so it does not move backwards here.
        context->database->oldest_interesting =
            std::max(context->database->oldest_interesting, header->oldest_interesting);
        // journal a header change (kind 110) here once journaling exists
    }
    header_guard.release();
}

int sweep_thread(void* argument) {
    auto* name = static_cast<std::string*>(argument);
    // The thread owns the string passed to it. Copying and freeing it first means that no return
    // below can leak it.
    const std::string file_name = *name;
    delete name;
    // Loaded once, so the pointer tested is the pointer called even if another routine is
    // installed meanwhile.
    const SweepAttachRoutine routine = sweep_attach.load(std::memory_order_acquire);
    if (!routine) {
        vtd__write_log("Database: %s\n\tcannot sweep: no sweep attachment is installed", file_name.c_str());
        return 0;
    }
    routine(file_name.c_str());
    return 0;
}

}  // namespace

void TRN_install_sweep_attach(SweepAttachRoutine routine) { sweep_attach.store(routine, std::memory_order_release); }

bool TRN_sweep(EngineContext* context, TransactionRecord* transaction) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (database->flags & DBB_read_only)
        return false;
    if (database->flags & DBB_sweep_running)
        return true;
    SweepLock lock(context);
    if (!lock.take(transaction == nullptr))
        return true;
    database->flags |= DBB_sweep_running;
    const bool untracked = context->cache_untracked_changes;
    context->cache_untracked_changes = true;
    // Guards run in reverse order of declaration: after a failure the sweep's own transaction is
    // ended first, then the flag and the context's setting are put back, and the lock is dropped
    // last.
    auto clear = make_scope_guard([&] {
        database->flags &= ~DBB_sweep_running;
        context->cache_untracked_changes = untracked;
    });
    // Stays null when the caller passed a transaction, so neither commit below touches the
    // caller's.
    TransactionRecord* own = nullptr;
    if (!transaction)
        transaction = own = TRN_start(context, sizeof kSweepTpb, kSweepTpb);
    // A failure below still commits the sweep's own transaction (it only
    // read); the error is raised after it.
    auto end_own = make_scope_guard([&] {
        if (!own)
            return;
        // This runs while another exception may be unwinding the stack; an error that escaped here
        // would terminate the process.
        try {
            TRN_commit(context, own, false);
        } catch (const std::exception&) {
            // The error that stopped the sweep is the one reported.
        }
    });
    // Read before the relations are swept, so the header is later raised against the bound that
    // held at the start.
    const int32_t snapshot = transaction->oldest_snapshot;
    if (context->attachment)
        context->attachment->flags &= ~ATT_notify_gc;
    // A sweep that did not read every relation to its end leaves the header alone, yet the
    // function still returns true.
    if (REC_sweep_relations(context, transaction))
        raise_oldest(context, transaction, snapshot);
    // Dismissed before the commit, so a commit that fails is not tried a second time and its error
    // reaches the caller.
    end_own.dismiss();
    if (own)
        TRN_commit(context, own, false);
    return true;
}

bool TRN_start_sweep_thread(EngineContext* context, DatabaseRecord* database) {
    context = PCACHE_context(context);
    if ((database->flags & DBB_sweep_running) || (database->state & DBB_state_shut))
        return false;
    {
        // Just a probe: the lock is given back at the closing brace, because the sweep the thread
        // brings about has to take it for itself.
        SweepLock lock(context);
        if (!lock.take(false))
            return false;
    }
    const char* file_name = database->file_name ? database->file_name->text() : "";
    std::string* name = nullptr;
    try {
        // On the heap because the thread may outlive this call. Ownership passes to sweep_thread
        // once the spawn succeeds; if it fails, the string is deleted here.
        name = new std::string(file_name);
    } catch (const std::bad_alloc&) {
        vtd__write_log("Database: %s\n\tcannot start sweep thread, Out of Memory", file_name);
        return false;
    }
    if (THR_spawn(sweep_thread, name, kSweepPriority, 0, nullptr) != 0) {
        vtd__write_log("Database: %s\n\tcannot start sweep thread", file_name);
        delete name;
        return false;
    }
    return true;
}

void TRN_install_sweep_starter() { TRN_set_sweep_starter(&TRN_start_sweep_thread); }

}  // namespace Kolvane
