// garbage_collector.cpp: the garbage collector thread of a database.

#include "engine/storage/changes/garbage_collector.h"

#include <algorithm>
#include <exception>
#include <new>

#include "common/errors/server_log.h"
#include "common/threads/scheduler.h"
#include "common/threads/sync_event.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_sweep.h"

namespace Kolvane {

namespace {

// A background thread per database clears record garbage in passes for as long as DBB_gc_running
// stays set. The starter spawns it and waits on gc_start; the thread sets the flag, signals, and
// alternates between passes and waits on gc_wakeup; the stopper clears the flag, wakes it and
// waits on gc_end. The flags in the database record are the shared state: they are changed while
// the engine is held, and the engine is left around each event wait. Attachment flags decide
// whether an attachment notifies the thread or collects for itself.
constexpr int16_t kCollectorQuantum = 10;
// Ten seconds, in microseconds. It bounds the idle wait, the wait during write errors and the
// starter's wait; the stopper waits without a limit.
constexpr int64_t kCollectorWaitMicroseconds = 10 * 1000 * 1000;
constexpr int kCollectorPriority = 3;

const uint8_t kCollectorTpb[] = {qel_tpb_version1, qel_tpb_read, qel_tpb_read_committed, qel_tpb_record_version,
                                 qel_tpb_ignore_limbo};

struct Collector {
    DatabaseRecord* database = nullptr;
    TransactionRecord* transaction = nullptr;
};

bool stopped(EngineContext* context) { return !(context->database->flags & DBB_gc_running); }

// Handed to the sweep as a callback, so the transaction starts at the first request and is then
// kept across passes until the thread ends.
TransactionRecord* collector_transaction(EngineContext* context, void* argument) {
    auto* collector = static_cast<Collector*>(argument);
    DatabaseRecord* database = collector->database;
    if (!collector->transaction) {
        collector->transaction = TRN_start(context, sizeof kCollectorTpb, kCollectorTpb);
    } else {
        // The maximum keeps both marks from moving back: with 120 here, a database value of 100
        // leaves 120, and 150 raises it to 150.
        collector->transaction->oldest = std::max(collector->transaction->oldest, database->oldest_interesting);
        collector->transaction->oldest_snapshot =
            std::max(collector->transaction->oldest_snapshot, database->oldest_snapshot);
    }
    return collector->transaction;
}

// An attachment with no bit of from is left alone, so one that was never enrolled does not gain a
// collecting role here.
void switch_attachments(DatabaseRecord* database, uint32_t from, uint32_t to) {
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
        if (attachment->flags & from)
            attachment->flags = (attachment->flags & ~from) | to;
}

// The engine is left for the wait so that other threads can enter and change the flags. The wait's
// result is dropped, so a caller must look at the flags again.
void wait_outside(SyncEvent* event, int32_t value, int64_t microseconds) {
    EngineLeaveGuard leave;
    SyncEvent* events[] = {event};
    SYNC_event_wait_many(1, events, &value, microseconds);
}

// While a page write fails nobody collects in the background.
void sit_out_write_errors(DatabaseRecord* database) {
    if (!(database->flags & DBB_write_error))
        return;
    switch_attachments(database, ATT_notify_gc, ATT_gc_self);
    // A stop request ends this loop too, so the thread can finish while writes still fail.
    while ((database->flags & DBB_write_error) && (database->flags & DBB_gc_running)) {
        const int32_t value = SYNC_event_reset(&database->gc_wakeup);
        wait_outside(&database->gc_wakeup, value, kCollectorWaitMicroseconds);
    }
    switch_attachments(database, ATT_gc_self, ATT_notify_gc);
}

void collect(EngineContext* context, Collector* collector) {
    DatabaseRecord* database = context->database;
    while (database->flags & DBB_gc_running) {
        // The event value is taken before the pass: a signal that comes during the pass ends the
        // later wait at once instead of being lost.
        const int32_t value = SYNC_event_reset(&database->gc_wakeup);
        database->flags |= DBB_gc_active;
        sit_out_write_errors(database);
        // True means the sweep may have more to do: the engine is yielded and the next pass
        // follows without a wait.
        if (REC_collect_noted_garbage(context, collector_transaction, collector, stopped)) {
            ENGSVC_reschedule_point(context, kCollectorQuantum, true);
            SCH_yield_engine();
            continue;
        }
        database->flags &= ~DBB_gc_pending;
        database->flags &= ~DBB_gc_active;
        wait_outside(&database->gc_wakeup, value, kCollectorWaitMicroseconds);
    }
}

}  // namespace

int REC_garbage_collector_thread(void* argument) {
    auto* database = static_cast<DatabaseRecord*>(argument);
    SCH_acquire_engine();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineContext context{};
    for (InUseList& list : context.in_use)
        INUSE_reset(&list);
    THR_push_context(&context);
    context.kind = THREAD_CONTEXT_ENGINE;
    // Comes from the permanent pool and is released by hand at the end of the thread, after the
    // context that points to it is popped.
    auto* attachment = new (database->permanent_pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord();
    attachment->database = database;
    attachment->flags = ATT_gc_attachment;
    attachment->database_file_name = database->file_name;
    context.database = database;
    context.attachment = attachment;
    context.default_pool = database->permanent_pool;
    context.status_vector = status;
    context.quantum = kCollectorQuantum;
    const char* name = database->file_name ? database->file_name->text() : nullptr;
    const bool lock_owner = database->lock_owner != 0;
    bool registered = false;
    Collector collector{database, nullptr};
    try {
        if (lock_owner) {
            LCK_init(&context, kLckOwnerAttachment);
            // Set only after LCK_init returns, so LCK_fini below runs only for a registered owner.
            registered = true;
        }
        database->gc_attachment = attachment;
        // The flag goes up before the signal, because the starter tests it once it wakes.
        database->flags |= DBB_gc_running;
        SYNC_event_signal(&database->gc_start);
        collect(&context, &collector);
    } catch (const std::exception&) {
        vtd__write_log_status(name, status);
        PCACHE_drop_thread_latches();
    }
    if (collector.transaction) {
        // The commit has its own handler, so a failure here still lets the lock owner, flags and
        // events be dealt with below.
        try {
            TRN_commit(&context, collector.transaction, false);
        } catch (const std::exception&) {
            vtd__write_log_status(name, status);
            PCACHE_drop_thread_latches();
        }
    }
    if (registered) {
        try {
            LCK_fini(&context, kLckOwnerAttachment);
        } catch (const std::exception&) {
            vtd__write_log_status(name, status);
        }
    }
    database->gc_attachment = nullptr;
    database->flags &= ~(DBB_gc_running | DBB_gc_active | DBB_gc_pending);
    THR_pop_context();
    BlockPool::release(attachment);
    // Signalled again for a thread that failed before its first signal; the starter then wakes at
    // once and finds the running flag clear.
    SYNC_event_signal(&database->gc_start);
    SYNC_event_signal(&database->gc_end);
    SCH_release_engine();
    return 0;
}

void REC_start_garbage_collector(EngineContext* context) {
    DatabaseRecord* database = context->database;
    if (database->flags & (DBB_read_only | DBB_read_only_file))
        return;
    if (!(database->flags & DBB_gc_running)) {
        for (SyncEvent* event : {&database->gc_start, &database->gc_end, &database->gc_wakeup})
            if (!event->handle)
                SYNC_event_init_local(event, 0);
        // Reset before the spawn, so that even a signal sent before the wait begins is seen.
        const int32_t value = SYNC_event_reset(&database->gc_start);
        if (THR_spawn(REC_garbage_collector_thread, database, kCollectorPriority, 0, nullptr) != 0)
            ERRS_raise_bugcheck_text("cannot start thread");
        wait_outside(&database->gc_start, value, kCollectorWaitMicroseconds);
    }
    AttachmentRecord* attachment = context->attachment;
    if (!(database->flags & DBB_gc_running) || !attachment || (attachment->flags & (ATT_no_gc | ATT_backup)))
        return;
    // While page writes fail, a new attachment starts in the role that the collector gives the
    // others for that time.
    attachment->flags |= (database->flags & DBB_write_error) ? ATT_gc_self : ATT_notify_gc;
}

void REC_stop_garbage_collector(EngineContext* context) {
    DatabaseRecord* database = context->database;
    if (database->flags & DBB_gc_running) {
        // Taken before the flag is cleared and the thread woken, so its end signal cannot be
        // missed.
        const int32_t value = SYNC_event_reset(&database->gc_end);
        database->flags &= ~DBB_gc_running;
        SYNC_event_signal(&database->gc_wakeup);
        {
            EngineLeaveGuard leave;
            SyncEvent* events[] = {&database->gc_end};
            SYNC_event_wait_many(1, events, &value, -1);
        }
        // The thread signalled its end and then left the engine, which is
        // ours again: it touches the events no more.
    }
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
        attachment->flags &= ~(ATT_notify_gc | ATT_gc_self);
    for (SyncEvent* event : {&database->gc_start, &database->gc_end, &database->gc_wakeup})
        if (event->handle && !(database->flags & DBB_gc_running))
            SYNC_event_close(event);
}

}  // namespace Kolvane
