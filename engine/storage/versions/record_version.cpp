// record_version.cpp: choosing the version of a record a transaction sees,
// reading records by number and in order, and the duplicate check of a
// unique index.

#include "engine/storage/versions/record_version.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/version_data.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"

namespace Kolvane {

namespace {

int primary_level(const RecordAccess* access) {
    return (access->access_flags & RAF_FOR_UPDATE) ? kPcacheLevelWrite : kPcacheLevelRead;
}

void release(EngineContext* context, RecordAccess* access) { PCACHE_release_page(context, &access->window); }

// Fetches the record again from its number (its primary version); the
// image a differences version would apply to is forgotten.
bool refetch(EngineContext* context, RecordAccess* access) {
    access->prior = nullptr;
    return DPG_get_record(context, access, primary_level(access));
}

// The state of the writer of the version at hand (its page held).  The
// number comes from disk: one below 0 or above the next transaction the
// database has given out names no transaction, and is damage.
[[gnu::always_inline]] inline TransactionState writer_state(EngineContext* context, TransactionRecord* transaction,
                                                           RecordAccess* access) {
    if (access->transaction < 0 || access->transaction > context->database->next_transaction) {
        const int32_t page = access->page;
        release(context, access);
        PAGE_raise_damaged(page, PageDamage::version_transaction);
    }
    // Most versions a read meets were written by a transaction that ended
    // committed before the reader's oldest interesting one, or by the writer
    // of the version before, already seen committed by this reader:
    // TRN_state_of's answers, taken without the call while nothing is
    // precommitted.
    if (REC_writer_known_committed(context->database, transaction, access))
        return TS_COMMITTED;
    const int32_t writer = access->transaction;
    const TransactionState state = TRN_state_of(context, transaction, writer);
    if (state == TS_COMMITTED) {
        access->committed_writer = writer;
        access->committed_reader = transaction->number;
    }
    return state;
}

// The state of the version's writer as the transaction must see it; a stale
// primary version whose writer has ended is taken as dead.
TransactionState version_state(EngineContext* context, TransactionRecord* transaction, RecordAccess* access) {
    TransactionState state = writer_state(context, transaction, access);
    if ((access->flags & RECF_STALE) && !(access->flags & RECF_OLD_VERSION) &&
        (state == TS_DEAD || state == TS_COMMITTED))
        state = TS_DEAD;
    return state;
}

enum class Step { moved, restart, gone };

// Moves access (page held) to its back version.  When the version at hand
// has its back version stored as differences, its own image is materialised
// first (it is the base the differences apply to) and the version looked at
// again: a change means the record is fetched afresh (restart) or is gone.
Step step_back(EngineContext* context, RecordAccess* access, BlockPool* pool) {
    if (access->flags & RECF_DIFFERENCES) {
        const RecordAccess seen = *access;
        REC_read_version_data(context, access, pool);
        RecordBuffer* const image = access->prior;
        if (!DPG_fetch_record_at(context, access, kPcacheLevelRead))
            return refetch(context, access) ? Step::restart : Step::gone;
        if (access->transaction != seen.transaction || access->back_page != seen.back_page ||
            access->back_line != seen.back_line) {
            release(context, access);
            return refetch(context, access) ? Step::restart : Step::gone;
        }
        access->prior = image;
    } else {
        access->prior = nullptr;
    }
    // The back version may lie on a page another thread holds while it waits
    // for this one: wait a second at most, then start from the record again.
    if (!DPG_fetch_back_version(context, access, kPcacheLevelRead, -1))
        return refetch(context, access) ? Step::restart : Step::gone;
    return Step::moved;
}

}  // namespace

// ---------------------------------------------------------------------------
// Choosing the visible version

namespace {

// What one look at the version at hand decides.
enum class Verdict {
    visible,    // the version is the one to read (page held)
    invisible,  // no version is visible (page released)
    again,      // the record was read afresh: judge it again
    step_back,  // pass over it to its back version
    go_on,      // nothing decided yet: the next look decides
};

// One choice: the record access and the transaction looking at it.
struct Chooser {
    EngineContext* context;
    RecordAccess* access;
    TransactionRecord* transaction;
    BlockPool* pool;
    uint32_t attachment_flags;
    bool read_committed_waits;
    bool ignore_limbo;
    TransactionState state;
    // The versions passed since the record was last read from its number:
    // back pointers come from disk, and one that leads back is a loop.
    ChainWalk walk{};

    void start_walk() {
        walk = ChainWalk{};
        walk.step(access->page, access->line);
    }

    // The record read afresh after a wait; its writer's state taken again.
    Verdict refetched() {
        if (!refetch(context, access))
            return Verdict::invisible;
        start_walk();
        state = version_state(context, transaction, access);
        return Verdict::again;
    }

    // A writer in limbo is waited for with the page released; the record is
    // read again after it.
    Verdict wait_for_limbo() {
        if (state != TS_LIMBO || ignore_limbo)
            return Verdict::go_on;
        const int32_t writer = access->transaction;
        release(context, access);
        state = TRN_wait_for(context, transaction, writer, true);
        if (state == TS_ACTIVE)
            state = TS_LIMBO;
        if (!refetch(context, access))
            return Verdict::invisible;
        if (access->transaction != writer) {
            state = version_state(context, transaction, access);
            return Verdict::again;
        }
        return Verdict::go_on;
    }

    // A read-committed transaction that waits sees the writer's end first.
    Verdict read_committed_wait() {
        if (!read_committed_waits)
            return Verdict::go_on;
        if (state == TS_LIMBO) {
            release(context, access);
            TRN_wait_for(context, transaction, access->transaction, true);
            if (!refetch(context, access))
                return Verdict::invisible;
            state = writer_state(context, transaction, access);
            if (state == TS_ACTIVE) {
                if (!ignore_limbo) {
                    release(context, access);
                    QEL_STATUS* vector = ERRS_status_vector();
                    STATUS_build(vector, qel_deadlock);
                    STATUS_append(vector, qel_trainlim);
                    ERRS_rethrow();
                }
                state = TS_LIMBO;
            }
        } else if (state == TS_ACTIVE && !(access->flags & RECF_STALE)) {
            release(context, access);
            state = TRN_wait_for(context, transaction, access->transaction, true);
            if (state == TS_ACTIVE)
                ERRS_post_error(qel_deadlock);
            return refetched();
        }
        return Verdict::go_on;
    }

    // A dead or precommitted writer's version: backed out unless garbage is
    // only noted or the version is an old or stale one (passed over then).
    Verdict dead_version() {
        if (!(access->flags & RECF_OLD_VERSION) && (attachment_flags & ATT_notify_gc))
            REC_note_garbage(context, access);
        if ((attachment_flags & (ATT_no_gc | ATT_notify_gc)) || (access->flags & (RECF_OLD_VERSION | RECF_STALE)))
            return Verdict::step_back;
        release(context, access);
        REC_backout(context, access, transaction);
        return refetched();
    }

    // A committed writer's version: visible unless deleted; back versions
    // every running transaction sees past are purged first.
    Verdict committed_version() {
        if (access->flags & RECF_DELETED) {
            if (access->transaction < transaction->oldest_snapshot && !(attachment_flags & ATT_no_gc) &&
                !(access->flags & RECF_OLD_VERSION)) {
                if (attachment_flags & ATT_notify_gc) {
                    REC_note_garbage(context, access);
                    release(context, access);
                } else {
                    release(context, access);
                    REC_expunge(context, access, transaction, 0);
                }
                return Verdict::invisible;
            }
            release(context, access);
            return Verdict::invisible;
        }
        if (access->transaction >= transaction->oldest_snapshot || !access->back_page ||
            (access->flags & RECF_OLD_VERSION) || (attachment_flags & ATT_no_gc))
            return Verdict::visible;
        if (attachment_flags & ATT_notify_gc) {
            REC_note_garbage(context, access);
            return Verdict::visible;
        }
        // Its back versions are garbage: purge them and read it again.
        if (!REC_purge(context, access))
            return Verdict::invisible;
        return refetched();
    }

    // The version judged by its writer's state.
    Verdict judge() {
        switch (state) {
        case TS_LIMBO:
            if (!ignore_limbo) {
                release(context, access);
                ERRS_post_error(qel_rec_in_limbo, {STATUS_ARG_NUMBER, access->transaction});
            }
            return Verdict::step_back;  // passed over like an uncommitted version
        case TS_ACTIVE:
            return Verdict::step_back;
        case TS_DEAD:
        case TS_PRECOMMITTED:
            return dead_version();
        case TS_COMMITTED:
            return committed_version();
        case TS_SELF:
            if (access->flags & RECF_DELETED) {
                release(context, access);
                return Verdict::invisible;
            }
            return Verdict::visible;
        default:
            release(context, access);
            ERRS_raise_bugcheck(184);
        }
    }

    // Moves to the back version; none is invisible.
    Verdict step() {
        if (!access->back_page) {
            release(context, access);
            return Verdict::invisible;
        }
        const int32_t from = access->page;
        if (access->back_page < 0) {
            release(context, access);
            PAGE_raise_damaged(from, PageDamage::back_version);
        }
        walk.step(access->back_page, access->back_line);
        const Step stepped = step_back(context, access, pool);
        if (stepped == Step::gone)
            return Verdict::invisible;
        if (stepped == Step::restart)
            start_walk();
        state = version_state(context, transaction, access);
        return Verdict::again;
    }
};

// The versions of a record judged one after another until one is visible
// or none is (every case but the common one of REC_choose_version); out of
// line, so that the common case does not set up the chooser.
[[gnu::noinline]] bool choose_among_versions(EngineContext* context, RecordAccess* access,
                                             TransactionRecord* transaction, BlockPool* pool, bool wait,
                                             TransactionState state) {
    const uint32_t attachment_flags = context->attachment ? context->attachment->flags : 0;
    Chooser chooser{context,
                    access,
                    transaction,
                    pool,
                    attachment_flags,
                    (transaction->flags & TRF_READ_COMMITTED) && (!(transaction->flags & TRF_RECORD_VERSION) || wait),
                    (transaction->flags & TRF_IGNORE_LIMBO) != 0,
                    state};
    chooser.start_walk();
    while (!(access->flags & RECF_DAMAGED)) {
        Verdict verdict = chooser.wait_for_limbo();
        if (verdict == Verdict::go_on)
            verdict = chooser.read_committed_wait();
        if (verdict == Verdict::go_on)
            verdict = chooser.judge();
        if (verdict == Verdict::step_back)
            verdict = chooser.step();
        if (verdict == Verdict::visible)
            return true;
        if (verdict == Verdict::invisible)
            return false;
    }
    release(context, access);
    return false;
}

// The common case of REC_choose_version: the primary version at hand is
// the one the transaction sees, with nothing to wait for or clean up.
// Otherwise false with *state the writer's state for the chooser.
[[gnu::always_inline]] inline bool primary_is_visible(EngineContext* context, RecordAccess* access,
                                                      TransactionRecord* transaction, TransactionState* state) {
    access->prior = nullptr;  // a primary version is never a differences version
    *state = writer_state(context, transaction, access);
    if ((access->flags & RECF_STALE) && (*state == TS_DEAD || *state == TS_COMMITTED)) {
        *state = TS_DEAD;
        access->flags &= static_cast<uint16_t>(~RECF_STALE);
    }
    return (*state == TS_COMMITTED || *state == TS_SELF) && !(access->flags & (RECF_DELETED | RECF_DAMAGED)) &&
           (!access->back_page || access->transaction >= transaction->oldest_snapshot);
}

// REC_choose_version; inline into the reads, which ask it at every record.
[[gnu::always_inline]] inline bool choose_version(EngineContext* context, RecordAccess* access,
                                                  TransactionRecord* transaction, BlockPool* pool, bool wait) {
    TransactionState state;
    if (primary_is_visible(context, access, transaction, &state))
        return true;
    return choose_among_versions(context, access, transaction, pool, wait, state);
}

}  // namespace

bool REC_choose_version(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
                        BlockPool* pool, bool wait) {
    (void)stream;
    return choose_version(context, access, transaction, pool, wait);
}

// ---------------------------------------------------------------------------
// Reading

bool REC_get(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
             BlockPool* pool) {
    (void)stream;
    if (!refetch(context, access))
        return false;
    if (!choose_version(context, access, transaction, pool, false))
        return false;
    if (pool)
        REC_read_version_data(context, access, pool);
    REC_count_operation(context, kRecCountIndexedRead, access->relation, false);
    return true;
}

bool REC_next(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
              BlockPool* pool, uint16_t scan_flags) {
    (void)stream;
    if (scan_flags & kRecScanGarbage)
        access->window.flags |= WIN_GARBAGE_SCAN;
    if (scan_flags & kRecScanLarge)
        access->window.flags |= WIN_LARGE_SCAN;
    const bool backward = scan_flags & kRecScanBackward;
    const int level = primary_level(access);
    const bool keep = (scan_flags & kRecScanKeepPage) && !backward && pool && level == kPcacheLevelRead;
    // A page kept from the record before is walked on while it is held.
    bool on_held_page = false;
    access->access_flags &= static_cast<uint16_t>(~RAF_PREFIX);
    if (access->access_flags & RAF_PAGE_KEPT) {
        access->access_flags &= static_cast<uint16_t>(~RAF_PAGE_KEPT);
        on_held_page = keep ? DPG_next_on_held_page(context, access) : (release(context, access), false);
    }
    for (;;) {
        access->prior = nullptr;
        if (!on_held_page && !DPG_next_record(context, access, level, backward, false))
            return false;
        on_held_page = false;
        TransactionState state;
        if (primary_is_visible(context, access, transaction, &state)) {
            if (keep && REC_read_version_prefix(context, access, pool)) {
                access->access_flags |= RAF_PAGE_KEPT;
                REC_count_operation(context, kRecCountSequentialRead, access->relation, false);
                return true;
            }
            break;
        }
        if (choose_among_versions(context, access, transaction, pool, false, state))
            break;
    }
    if (pool)
        REC_read_version_data(context, access, pool);
    REC_count_operation(context, kRecCountSequentialRead, access->relation, false);
    return true;
}

bool REC_next_after_held_line(EngineContext* context, RecordAccess* access, TransactionRecord* transaction,
                              BlockPool* pool, uint16_t scan_flags) {
    TransactionState state;
    if (primary_is_visible(context, access, transaction, &state)) {
        if (REC_read_version_prefix(context, access, pool)) {
            access->access_flags |= RAF_PAGE_KEPT;
            REC_count_operation(context, kRecCountSequentialRead, access->relation, false);
            return true;
        }
    } else if (!choose_among_versions(context, access, transaction, pool, false, state)) {
        // Nothing visible (nothing held): the walk goes on from this record.
        return REC_next(context, access, 0, transaction, pool, scan_flags);
    }
    REC_read_version_data(context, access, pool);
    REC_count_operation(context, kRecCountSequentialRead, access->relation, false);
    return true;
}

void REC_release_kept_page(EngineContext* context, RecordAccess* access) {
    if (!(access->access_flags & RAF_PAGE_KEPT))
        return;
    access->access_flags &= static_cast<uint16_t>(~RAF_PAGE_KEPT);
    PageBuffer* buffer = access->window.buffer;
    if (buffer && PCACHE_latch_held_by(buffer, PCACHE_context(context)))
        release(context, access);
    else
        access->window.buffer = nullptr;
}

// ---------------------------------------------------------------------------
// The duplicate check of unique indices

bool REC_check_duplicate(EngineContext* context, RecordAccess* access, TransactionRecord* transaction,
                         BlockPool* pool, bool flag) {
    const uint32_t attachment_flags = context->attachment ? context->attachment->flags : 0;
    for (;;) {
        access->prior = nullptr;
        if (!DPG_get_record(context, access, kPcacheLevelRead))
            return false;
        const bool deleted = access->flags & RECF_DELETED;
        if (deleted)
            release(context, access);
        else
            REC_read_version_data(context, access, pool);
        if (access->transaction == transaction->number)
            return !deleted;

        if (access->transaction < 0 || access->transaction > context->database->next_transaction)
            PAGE_raise_damaged(access->page, PageDamage::version_transaction);
        TransactionState state = (transaction->flags & TRF_READ_COMMITTED)
                                     ? TSC_get_current_state(context, access->transaction)
                                     : TRN_state_of(context, transaction, access->transaction);
        const bool stale = access->flags & RECF_STALE;
        if (stale && state == TS_COMMITTED)
            state = TS_DEAD;

        if (state == TS_ACTIVE || state == TS_LIMBO) {
            const int32_t writer = access->transaction;
            state = TRN_wait_for(context, transaction, writer, !stale);
            if (stale && state == TS_ACTIVE) {
                rec_sleep_outside_engine(100);
                continue;
            }
            if (state == TS_ACTIVE)
                return !flag;
            if (state == TS_LIMBO)
                return !flag;  // undecided until the limbo transaction is resolved
            if (state == TS_COMMITTED) {
                access->prior = nullptr;
                if (!DPG_get_record(context, access, kPcacheLevelRead))
                    return false;
                if (access->transaction != writer) {
                    release(context, access);
                    continue;
                }
                if (access->flags & RECF_DELETED) {
                    release(context, access);
                    return false;
                }
                REC_read_version_data(context, access, pool);
                return true;
            }
            if (state != TS_DEAD)
                ERRS_raise_bugcheck(184);
        }

        switch (state) {
        case TS_COMMITTED:
        case TS_SELF:
            return !deleted;
        case TS_DEAD:
            if (attachment_flags & ATT_no_gc)
                return !flag;
            REC_backout(context, access, transaction);
            continue;
        case TS_PRECOMMITTED:
            rec_sleep_outside_engine(100);
            continue;
        default:
            ERRS_raise_bugcheck(184);
        }
    }
}

}  // namespace Kolvane
