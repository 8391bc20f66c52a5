// shutdown.cpp: the shutdown request word, its local application, the
// waiting attempts of the shutting attachment and the header mark.
#include "engine/entry/attach/shutdown.h"

#include <atomic>
#include <cassert>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

constexpr uint32_t kPendingStates = DBB_state_pending_attach | DBB_state_pending_txn | DBB_state_pending_forced;
std::atomic<int> g_attempt_seconds{0};

int attempt_seconds() {
    const int seconds = g_attempt_seconds.load();
    return seconds > 0 ? seconds : kShutAttemptSeconds;
}

int32_t request_word(uint16_t flags, int delay) {
    const auto seconds = static_cast<uint16_t>(delay < 0 ? 0 : delay > UINT16_MAX ? UINT16_MAX : delay);
    return static_cast<int32_t>(static_cast<uint32_t>(seconds) << 16 | flags);
}

// Sets or clears the shut mark of the header (written at once).
void mark_header(EngineContext* context, bool shut) {
    PageWindow window;
    PageGuard guard(context, &window);
    window.page_number = 0;
    auto* header = reinterpret_cast<HeaderPage*>(guard.fetch(kPcacheLevelWrite, PT_HEADER));
    PCACHE_mark_and_write_on_release(context, &window);
    if (shut)
        header->flags |= HDR_SHUTDOWN;
    else
        header->flags &= static_cast<uint16_t>(~HDR_SHUTDOWN);
    guard.release();
}

// A non-forced shutdown that could not be had: the database goes online
// again and the call fails.
[[noreturn]] void give_up(EngineContext* context, DatabaseRecord* database) {
    SHUTD_post_request(context, database, 0, 0);
    SHUTD_apply_lock_data(context, database);
    ERRS_post_error(qel_shutfail);
}

void drop_lock(EngineContext* context, EngineLock* lock) {
    if (lock && lock->request_id)
        LCK_drop(context, lock);
}

// The waiting attempts (flags non-zero) -> whether the last one succeeded.
bool wait_for_shutdown(EngineContext* context, DatabaseRecord* database, uint16_t flags, int delay) {
    const bool forced_kind = !(flags & (kShutAttachments | kShutTransactions));
    bool done = SHUTD_post_request(context, database, flags, delay);
    SHUTD_apply_lock_data(context, database);
    int remaining = delay;
    while (!done) {
        if (remaining < 0) {
            if (forced_kind)
                break;
            give_up(context, database);
        }
        done = SHUTD_post_request(context, database, flags, remaining);
        remaining -= attempt_seconds();
        // Another process brought the database online meanwhile.
        if (!done && !(database->state & kPendingStates) && !(forced_kind && remaining < 0))
            give_up(context, database);
    }
    return done;
}

}  // namespace

bool SHUTD_apply_lock_data(EngineContext* context, DatabaseRecord* database) {
    if (!database->database_lock)
        return false;
    const auto word = static_cast<uint32_t>(LCK_peek_data(database->database_lock));
    const auto flags = static_cast<uint16_t>(word & 0xffff);
    const auto delay = static_cast<uint16_t>(word >> 16);
    if (!word) {
        database->shutdown_delay = 0;
        database->state &= ~(DBB_state_shut | kPendingStates);
        for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
            attachment->flags &= ~ATT_online_reset;
        return false;
    }
    if ((flags & kShutForced) && delay == 0)
        return SHUTD_shut_now(context, database);
    if (flags & kShutAttachments)
        database->state |= DBB_state_pending_attach;
    if (flags & kShutForced)
        database->state |= DBB_state_pending_forced;
    if (flags & kShutTransactions)
        database->state |= DBB_state_pending_txn;
    database->shutdown_delay = delay;
    return false;
}

void SHUTD_check_pending(EngineContext* context, DatabaseRecord* database) { SHUTD_apply_lock_data(context, database); }

bool SHUTD_post_request(EngineContext* context, DatabaseRecord* database, uint16_t flags, int delay) {
    LCK_put_data(database->database_lock, request_word(flags, delay));
    if (flags && (flags & kShutForced) && delay <= 0) {
        // Shut here first: the attachments of this process no longer stand
        // in the way of the database lock, and asking for it makes every
        // other process's blocking routine apply the word.
        if (!SHUTD_shut_now(context, database))
            return false;
        if (database->database_lock && database->database_lock->request_id)
            PCACHE_get_exclusive(context, 5, -attempt_seconds());
        return true;
    }
    if (flags && PCACHE_get_exclusive(context, 5, -attempt_seconds()))
        return SHUTD_shut_now(context, database);
    return (flags & kShutTransactions) && !TRN_any_active(context);
}

bool SHUTD_shut_now(EngineContext* context, DatabaseRecord* database) {
    database->state |= DBB_state_shut;
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
        if (!(attachment->flags & ATT_shutdown_manager))
            attachment->flags |= ATT_shut;
    if (database->use_count) {
        // Calls of the shut attachments are still inside: they fail at their
        // next check or reschedule point.
        EngineLeaveGuard leave;
        THR_sleep_ms(1000);
        return false;
    }
    bool exempt = false;
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next) {
        if (attachment->flags & ATT_shutdown_manager) {
            exempt = true;
            continue;
        }
        drop_lock(context, attachment->attachment_lock);
        RLK_release_attachment_locks(context, attachment);
        TRN_release_attachment_locks(context, attachment);
    }
    RLK_release_all_relation_locks(context, database);
    CMP_release_database_locks(context);
    if (exempt)
        return true;
    PCACHE_clear_dirty_marks(database);
    drop_lock(context, database->shadow_lock);
    drop_lock(context, database->database_lock);
    database->state |= DBB_state_shut_released;
    return true;
}

bool SHUTD_shutdown_database(EngineContext* context, uint16_t flags, int delay) {
    assert(SCH_thread_holds_engine() && context->attachment && context->database);
    AttachmentRecord* attachment = context->attachment;
    DatabaseRecord* database = context->database;
    if (!(attachment->user_flags & (USR_sysdba | USR_owner)))
        return false;
    // The call's own use and the exempt mark come back on every way out:
    // a count left lowered would wrap at the next exit and make every later
    // shutdown wait for ever.
    const uint32_t exempt_before = attachment->flags & ATT_shutdown_manager;
    const bool lowered = database->use_count > 0;
    attachment->flags |= ATT_shutdown_manager;
    if (lowered)
        --database->use_count;
    auto restore = make_scope_guard([&] {
        attachment->flags = (attachment->flags & ~ATT_shutdown_manager) | exempt_before;
        if (lowered)
            ++database->use_count;
    });
    try {
        if (!flags) {
            mark_header(context, false);
            if (SHUTD_post_request(context, database, 0, 0))
                PCACHE_end_exclusive(context);
            SHUTD_apply_lock_data(context, database);
            return true;
        }
        const bool done = wait_for_shutdown(context, database, flags, delay);
        database->state |= DBB_state_shut;
        if ((flags & kShutTransactions) || !done) {
            // The rest is shut as forced.
            const uint16_t forced = (flags & kShutTransactions) ? kShutForced : (flags | kShutForced);
            while (!SHUTD_post_request(context, database, forced, 0)) {
            }
        }
        database->state &= ~kPendingStates;
        mark_header(context, true);
        PCACHE_end_exclusive(context);
        return true;
    } catch (const status_exception&) {
        return false;
    }
}

void SHUTD_install_lock_data_service() {
    EngineServices services = ENGSVC_installed();
    services.apply_shutdown_data = &SHUTD_apply_lock_data;
    ENGSVC_install(&services);
}

void SHUTD_set_attempt_seconds_for_tests(int seconds) { g_attempt_seconds.store(seconds); }

}  // namespace Kolvane
