// transaction.cpp: starting transactions (TPB, numbering from the header
// page, the transaction lock, the oldest active and snapshot scan), the
// states one transaction sees of another, waiting for a transaction, and
// the clean-up of transactions that died without a trace.
#include "engine/storage/transactions/transaction.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "common/memory/scope_guard.h"
#include "common/errors/exceptions.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/blobs/blob_writers.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction_internal.h"
#include "engine/storage/transactions/transaction_inventory.h"

namespace Kolvane {

// ---- shared with transaction_end.cpp (transaction_internal.h) ----

void trn_post_two(QEL_STATUS first, std::initializer_list<QEL_STATUS> first_arguments, QEL_STATUS second,
                  std::initializer_list<QEL_STATUS> second_arguments) {
    QEL_STATUS* vector = ERRS_status_vector();
    STATUS_build(vector, first, first_arguments);
    STATUS_append(vector, second, second_arguments);
    ERRS_rethrow();
}

const char* trn_message_text(uint16_t facility, int number, char* buffer, size_t size) {
    buffer[0] = '\0';
    if (vtd__find_message(nullptr, facility, static_cast<uint16_t>(number), static_cast<uint16_t>(size), buffer,
                          nullptr) <= 0)
        std::snprintf(buffer, size, "message %d of facility %u", number, facility);
    return buffer;
}

EngineLock* trn_make_lock(EngineContext* context, TransactionRecord* transaction, int32_t number) {
    DatabaseRecord* database = context->database;
    BlockPool* pool = transaction->pool ? transaction->pool : database->permanent_pool;
    EngineLock* lock = LCK_allocate(pool, LKT_TRANSACTION, sizeof(int32_t));
    LCK_set_key(lock, number);
    lock->parent = database->database_lock;
    lock->database = database;
    lock->object = transaction;
    return lock;
}

void trn_drop_reservations(EngineContext* context, TransactionRecord* transaction, bool keep_levels) {
    for (uint32_t id = 0; id < transaction->relation_lock_count; ++id) {
        EngineLock* lock = transaction->relation_locks ? transaction->relation_locks[id] : nullptr;
        if (!lock || !lock->request_id)
            continue;
        const uint8_t level = lock->logical;
        LCK_drop(context, lock);
        if (keep_levels)
            lock->logical = level;
    }
}

namespace {

// The reservation a header with next number n records: n + 100, or the last
// number of n's inventory page when n + 101 lies beyond it, so that every
// number the header counts has its inventory page.
int32_t reservation_for(int32_t n, int32_t per_page) {
    if ((n + 101) / per_page == n / per_page)
        return n + 100;
    return per_page * (n / per_page + 1) - 1;
}

bool header_reserved(const DatabaseRecord* database, int32_t on_page) {
    const PageCacheControl* cache = database->page_cache;
    return cache && cache->header_reservation != 0 && on_page == cache->header_reservation &&
           !(database->state & DBB_state_locks_real);
}

}  // namespace

int32_t trn_next_given(DatabaseRecord* database, int32_t on_page) {
    return header_reserved(database, on_page) ? database->next_transaction : on_page;
}

int32_t TRN_bump_header(EngineContext* context, PageWindow* window, int32_t* oldest, int32_t* active_start,
                        int32_t* snapshot) {
    DatabaseRecord* database = context->database;
    window->page_number = kHeaderPage;
    auto* header = reinterpret_cast<HeaderPage*>(PCACHE_fetch_page(context, window, kPcacheLevelWrite, PT_HEADER));
    const int32_t on_page = header->next_transaction;
    if (on_page) {
        if (header->oldest_active > on_page)
            ERRS_raise_bugcheck(266);
        if (header->oldest_interesting > on_page)
            ERRS_raise_bugcheck(267);
    }
    // The header may count numbers ahead of those given out (a reservation
    // this process put there); the database then knows the real next.  With
    // another process at the database the header counts exactly: the
    // reserved numbers left are given up (they read active, then dead, as
    // the numbers of a crash do).
    PageCacheControl* cache = database->page_cache;
    const bool shared = (database->state & DBB_state_locks_real) != 0;
    const bool reserved = header_reserved(database, on_page);
    const int32_t next = trn_next_given(database, on_page);
    const int32_t new_next = next + 1;
    const int32_t per_page = TIP_per_page(context);
    if (new_next == 1 || new_next % per_page == 0) {
        const int32_t page = TIP_extend(context, static_cast<uint32_t>(new_next / per_page), window);
        // Numbers on the new page are recorded only once the page exists.
        PCACHE_write_after(context, window, page);
    }
    int32_t counted = new_next;
    cache->header_reservation = 0;
    if (!shared) {
        counted = reserved && new_next <= on_page ? on_page : reservation_for(new_next, per_page);
        cache->header_reservation = counted;
    }
    // The page changes only when the reservation moves on; the oldest
    // numbers are then raised on it too.  Until then the page's may lag
    // the database's: lower ones only make a crash's restart look at more
    // transactions.  The oldest numbers rest on states read from inventory
    // pages in the cache, which a committing transaction may not have
    // written yet: the header goes to the disk after those pages, so that
    // no crash leaves it counting an unfinished transaction as committed.
    if (counted != on_page) {
        const int32_t raised_to = std::max(database->oldest_active, database->oldest_interesting);
        const int32_t raised_from = std::min(header->oldest_active, header->oldest_interesting);
        if (raised_to > header->oldest_active || raised_to > header->oldest_interesting) {
            for (int32_t sequence = std::max(raised_from, 0) / per_page; sequence <= raised_to / per_page;
                 ++sequence)
                PCACHE_write_after(context, window, TIP_page_number(context, static_cast<uint32_t>(sequence)));
        }
        PCACHE_mark_page(context, window);
        header->next_transaction = counted;
        header->oldest_active = std::max(header->oldest_active, database->oldest_active);
        header->oldest_interesting = std::max(header->oldest_interesting, database->oldest_interesting);
        header->oldest_snapshot = std::max(header->oldest_snapshot, database->oldest_snapshot);
    }
    database->next_transaction = new_next;
    // With journaling on, the bumped-transaction bound and a header change of
    // kind 110 are recorded here; no journal exists yet.
    *oldest = std::max(header->oldest_interesting, database->oldest_interesting);
    *active_start = std::max({header->oldest_active, database->oldest_active, *oldest});
    *snapshot = std::max(header->oldest_snapshot, database->oldest_snapshot);
    return new_next;
}

void TRN_link_to_attachment(TransactionRecord* transaction, AttachmentRecord* attachment) {
    transaction->attachment = attachment;
    if (!attachment)
        return;
    transaction->next = attachment->transactions;
    attachment->transactions = transaction;
}

void trn_unlink_from_attachment(TransactionRecord* transaction) {
    AttachmentRecord* attachment = transaction->attachment;
    if (!attachment)
        return;
    for (TransactionRecord** link = &attachment->transactions; *link; link = &(*link)->next) {
        if (*link == transaction) {
            *link = transaction->next;
            break;
        }
    }
    transaction->next = nullptr;
}

// The state of number in the transaction's view at its start (vector or
// state cache), for the scans of the start.
TransactionState trn_view_state(EngineContext* context, const TransactionRecord* transaction, int32_t number) {
    if (transaction->flags & TRF_READ_COMMITTED)
        return TSC_get_state(context, number);
    return TRN_state_in_vector(transaction, number);
}

void trn_store_view_state(EngineContext* context, TransactionRecord* transaction, int32_t number, int state) {
    if (number > transaction->top)
        return;
    if (transaction->flags & TRF_READ_COMMITTED) {
        TSC_set_state(context, number, state);
        return;
    }
    const int32_t base = transaction->oldest & ~3;
    if (transaction->states && number >= base)
        TIP_put_bits(transaction->states, number - base, state);
}

// ---- TPB ----

namespace {

std::string_view trimmed(const char* text, size_t length) {
    while (length && (text[length - 1] == ' ' || text[length - 1] == '\0'))
        --length;
    return {text, length};
}

RelationBlock* find_relation(DatabaseRecord* database, std::string_view name) {
    const RelationVector* vector = database->relations;
    if (!vector)
        return nullptr;
    for (uint32_t id = 0; id < vector->count; ++id) {
        RelationBlock* relation = vector->relations[id];
        if (!relation || (relation->flags & REL_deleted) || !relation->name)
            continue;
        if (trimmed(relation->name, relation->name_length) == name)
            return relation;
    }
    return nullptr;
}

[[noreturn]] void bad_form() { ERRS_post_error(qel_bad_tpb_form); }

// The count byte of a counted TPB item; a TPB that ends first is malformed.
uint8_t tpb_count(const uint8_t*& p, const uint8_t* end) {
    if (p >= end)
        bad_form();
    return *p++;
}

// The next count bytes of the TPB, passed over; a TPB that ends first is
// malformed.  -> where they start.
const uint8_t* tpb_take(const uint8_t*& p, const uint8_t* end, size_t count) {
    if (static_cast<size_t>(end - p) < count)
        bad_form();
    const uint8_t* start = p;
    p += count;
    return start;
}

}  // namespace

void TRN_reserve_relation(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                          uint8_t level) {
    // The metadata cache loads the relation's definition here once it
    // exists; views would pass the level on to their base relations.
    EngineLock* lock = RLK_transaction_lock_for(context, transaction, relation->id);
    if (level > lock->logical)
        lock->logical = level;
}

void TRN_parse_tpb(EngineContext* context, TransactionRecord* transaction, uint32_t length, const uint8_t* tpb) {
    if (length == 0)
        return;
    if (!tpb)
        bad_form();
    const uint8_t* p = tpb;
    const uint8_t* const end = tpb + length;
    const uint8_t version = *p++;
    if (version != qel_tpb_version1 && version != qel_tpb_version3)
        trn_post_two(qel_bad_tpb_form, {}, qel_wrotpbver, {});
    uint32_t& flags = transaction->flags;
    while (p < end) {
        const uint8_t item = *p++;
        switch (item) {
        case qel_tpb_consistency:
            flags |= TRF_CONSISTENCY;
            break;
        case qel_tpb_concurrency:
            flags &= ~(TRF_CONSISTENCY | TRF_READ_COMMITTED);
            break;
        case qel_tpb_shared:
        case qel_tpb_protected:
        case qel_tpb_exclusive:
        case qel_tpb_wait:
            break;
        case qel_tpb_nowait:
            flags |= TRF_NOWAIT;
            break;
        case qel_tpb_read:
            flags |= TRF_READ_ONLY;
            break;
        case qel_tpb_write:
            flags &= ~TRF_READ_ONLY;
            break;
        case qel_tpb_lock_read:
        case qel_tpb_lock_write: {
            const uint8_t name_length = tpb_count(p, end);
            if (name_length > kTrnMaxReservationName) {
                char text[128];
                trn_message_text(kTrnDdlFacility, kTrnNameTooLongMessage, text, sizeof text);
                const char* saved = ERRS_save_cstring(text);
                trn_post_two(qel_bad_tpb_content, {}, qel_random, {STATUS_ARG_STRING, STATUS_word(saved)});
            }
            const std::string_view name =
                trimmed(reinterpret_cast<const char*>(tpb_take(p, end, name_length)), name_length);
            uint8_t level = item == qel_tpb_lock_read ? LOCK_MODE_NONE : LOCK_MODE_SHARED_WRITE;
            if (p < end && (*p == qel_tpb_shared || *p == qel_tpb_protected || *p == qel_tpb_exclusive)) {
                const uint8_t kind = *p++;
                if (kind != qel_tpb_shared)
                    level = item == qel_tpb_lock_read ? LOCK_MODE_PROTECTED_READ : LOCK_MODE_EXCLUSIVE;
            }
            RelationBlock* relation = find_relation(context->database, name);
            if (!relation) {
                const char* saved = ERRS_save_string(name.data(), name.size());
                trn_post_two(qel_bad_tpb_content, {}, qel_relnotdef, {STATUS_ARG_STRING, STATUS_word(saved)});
            }
            TRN_reserve_relation(context, transaction, relation, level);
            break;
        }
        case qel_tpb_skip_12:
        case qel_tpb_skip_13:
            tpb_take(p, end, tpb_count(p, end));
            break;
        case qel_tpb_ignore_limbo:
            flags |= TRF_IGNORE_LIMBO;
            break;
        case qel_tpb_read_committed:
            flags |= TRF_READ_COMMITTED;
            flags &= ~TRF_CONSISTENCY;
            break;
        case qel_tpb_autocommit:
            flags |= TRF_AUTOCOMMIT;
            break;
        case qel_tpb_record_version:
            flags |= TRF_RECORD_VERSION;
            break;
        case qel_tpb_no_record_version:
            flags &= ~TRF_RECORD_VERSION;
            break;
        case qel_tpb_restart_requests:
            flags |= TRF_RESTART_REQUESTS;
            break;
        case qel_tpb_no_auto_undo:
            flags |= TRF_NO_AUTO_UNDO;
            break;
        default:
            bad_form();
        }
    }

    // Take the reservations at their levels; a refusal gives back the ones
    // taken so far (their levels stay recorded).
    const int16_t wait = (flags & TRF_NOWAIT) ? 0 : 1;
    for (uint32_t id = 0; id < transaction->relation_lock_count; ++id) {
        EngineLock* lock = transaction->relation_locks ? transaction->relation_locks[id] : nullptr;
        if (!lock || lock->logical == LOCK_MODE_NONE)
            continue;
        if (!LCK_take(context, lock, lock->logical, wait)) {
            const uint8_t level = lock->logical;
            trn_drop_reservations(context, transaction, true);
            lock->logical = level;
            trn_clear_status();
            ERRS_post_error(wait ? qel_deadlock : qel_lock_conflict);
        }
    }
}

TransactionState TRN_state_in_vector(const TransactionRecord* transaction, int32_t number) {
    const int32_t base = transaction->oldest & ~3;
    if (!transaction->states || number > transaction->top)
        return TS_ACTIVE;
    if (number < base)
        return TS_COMMITTED;
    return static_cast<TransactionState>(TIP_get_bits(transaction->states, number - base));
}

// ---- start ----

namespace {

// A failed start leaves nothing behind: reservations, lock, the
// precommitted slot, the link to the attachment and the pool go.
void abandon_start(EngineContext* context, TransactionRecord* transaction, bool linked) {
    trn_drop_reservations(context, transaction, false);
    if (transaction->lock && transaction->lock->request_id)
        LCK_drop(context, transaction->lock);
    if (transaction->flags & TRF_PRECOMMITTED)
        TRN_swap_precommitted(context->database, transaction->number, 0);
    if (linked)
        trn_unlink_from_attachment(transaction);
    EPOOL_delete_pool(context, transaction->pool);
}

// The numbers a start takes from the header page (or, read-only, from the
// database): the new number, the oldest interesting, where the scan for the
// oldest active begins, and the oldest snapshot seen last.
struct StartNumbers {
    int32_t number = 0;
    int32_t oldest = 0;
    int32_t active_start = 0;
    int32_t previous_snapshot = 0;
};

void refuse_during_shutdown(DatabaseRecord* database, AttachmentRecord* attachment) {
    if ((database->state & (DBB_state_shut | DBB_state_pending_txn | DBB_state_pending_forced)) &&
        !(attachment && (attachment->flags & ATT_shutdown_manager))) {
        const CountedString* name = database->file_name;
        const std::string_view text = ENG_counted_view(name);
        ERRS_post_error(qel_shutinprog, {STATUS_ARG_COUNTED, static_cast<QEL_STATUS>(std::min<size_t>(text.size(), 255)),
                                         STATUS_word(text.data())});
    }
}

// Gives the transaction its number (the header page stays held in header
// when it was changed) and the room for the states it sees.
StartNumbers take_number(EngineContext* context, TransactionRecord* transaction, PageWindow* header) {
    DatabaseRecord* database = context->database;
    StartNumbers numbers;
    if (database->flags & DBB_read_only) {
        numbers.number = ++database->next_transaction;
        numbers.oldest = database->oldest_interesting;
        numbers.active_start = std::max(database->oldest_active, numbers.oldest);
        numbers.previous_snapshot = database->oldest_snapshot;
    } else {
        numbers.number =
            TRN_bump_header(context, header, &numbers.oldest, &numbers.active_start, &numbers.previous_snapshot);
    }
    transaction->number = transaction->top = numbers.number;
    transaction->oldest = numbers.oldest;
    if (!(transaction->flags & TRF_READ_COMMITTED)) {
        const size_t bytes = static_cast<size_t>((numbers.number - (numbers.oldest & ~3)) / 4 + 1);
        transaction->states = static_cast<uint8_t*>(transaction->pool->allocate(bytes, kTrnRecordType));
        std::memset(transaction->states, 0, bytes);
    }
    return numbers;
}

// Oldest active and oldest snapshot of the new transaction.
void find_oldest_active(EngineContext* context, TransactionRecord* transaction, const StartNumbers& numbers) {
    DatabaseRecord* database = context->database;
    const int32_t number = numbers.number;
    const int32_t active_start = numbers.active_start;
    const int32_t previous_snapshot = numbers.previous_snapshot;
    int32_t candidate = number;
    int32_t stop = number;
    bool clean_up = number % 100 == 0;
    for (int32_t other = active_start; other < number; ++other) {
        if (trn_view_state(context, transaction, other) != TS_ACTIVE)
            continue;
        EngineLock probe;
        trn_init_probe(&probe, database, other);
        const int32_t data = LCK_peek_data(&probe);
        if (data) {
            candidate = data;
            stop = other;
            break;
        }
        if (clean_up) {
            // A leftover active state: it becomes dead; the scan goes on.
            if (TRN_wait_for(context, transaction, other, false) == TS_COMMITTED)
                clean_up = false;
            continue;
        }
        candidate = other;
        stop = other;
        break;
    }
    transaction->oldest_active = stop;
    // The lock carries the oldest active before the lowest of all locks is
    // asked for: its provisional value (the scan's start) would hold every
    // snapshot one transaction back, and a record changed by one
    // transaction after another would keep all its back versions.
    if (transaction->lock->data != transaction->oldest_active)
        LCK_put_data(transaction->lock, transaction->oldest_active);
    int32_t snapshot = std::min(number, candidate);
    if (snapshot != previous_snapshot && database->database_lock && database->database_lock->request_id) {
        const int32_t lowest = LCK_query_series(database->database_lock, LKT_TRANSACTION, LOCK_AGGREGATE_MIN);
        if (lowest && lowest < snapshot)
            snapshot = lowest;
    }
    transaction->oldest_snapshot = snapshot;
}

// Oldest interesting: the first number not known to be committed.  The
// database's oldest numbers move up to the transaction's.  -> that first
// number.
int32_t advance_database_oldest(EngineContext* context, TransactionRecord* transaction, int32_t oldest) {
    DatabaseRecord* database = context->database;
    const int32_t number = transaction->number;
    int32_t first_open = oldest;
    while (first_open < number) {
        if (!TRN_swap_precommitted(database, first_open, first_open) &&
            trn_view_state(context, transaction, first_open) != TS_COMMITTED)
            break;
        ++first_open;
    }
    database->oldest_interesting = std::max(database->oldest_interesting, first_open - 1);
    database->oldest_active = std::max(database->oldest_active, transaction->oldest_active);
    database->oldest_snapshot = std::max(database->oldest_snapshot, transaction->oldest_snapshot);
    return first_open;
}

// The changes level's sweep thread start (TRN_set_sweep_starter).
std::atomic<SweepStarterRoutine> sweep_starter{nullptr};

void start_sweep(EngineContext* context, DatabaseRecord* database) {
    if (const SweepStarterRoutine starter = sweep_starter.load(std::memory_order_acquire))
        starter(context, database);
}

}  // namespace

TransactionRecord* TRN_start(EngineContext* context, uint32_t tpb_length, const uint8_t* tpb) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    AttachmentRecord* attachment = context->attachment;

    refuse_during_shutdown(database, attachment);

    BlockPool* pool = EPOOL_create_pool(context);
    auto* transaction = new (pool->allocate(sizeof(TransactionRecord), kTrnRecordType)) TransactionRecord();
    transaction->pool = pool;
    transaction->attachment = attachment;
    // A failed start gives back all it took; the header page it holds is let
    // go first (a raised error has dropped it already).
    bool linked = false;
    auto abandon = make_scope_guard([&] { abandon_start(context, transaction, linked); });
    PageWindow header;
    PageGuard header_guard(context, &header);
    TRN_parse_tpb(context, transaction, tpb_length, tpb);

    const StartNumbers numbers = take_number(context, transaction, &header);
    const int32_t number = numbers.number;
    const int32_t oldest = numbers.oldest;

    // The lock: nobody sees the number before it is held.
    transaction->lock = trn_make_lock(context, transaction, number);
    transaction->lock->data = numbers.active_start;
    if (!LCK_take(context, transaction->lock, LOCK_MODE_EXCLUSIVE, 1)) {
        header_guard.release();
        trn_clear_status();
        ERRS_post_error(qel_lock_conflict);
    }
    TRN_link_to_attachment(transaction, attachment);
    linked = true;
    header_guard.release();

    if (database->flags & DBB_read_only)
        transaction->flags |= TRF_READ_ONLY | TRF_PRECOMMITTED;

    // States as they stand at the start.
    if (transaction->flags & TRF_READ_COMMITTED)
        TSC_ensure(context, number);
    else if (database->flags & DBB_read_only)
        TSC_copy_states(context, transaction->states, oldest, number);
    else
        TIP_copy_states(context, transaction->states, oldest, number);

    find_oldest_active(context, transaction, numbers);

    const int32_t first_open = advance_database_oldest(context, transaction, oldest);

    // Sweep trigger: the garbage left below the oldest snapshot is due
    // for a sweep.
    const bool sweep_due = database->sweep_interval != 0 &&
                           transaction->oldest_snapshot - oldest > database->sweep_interval &&
                           trn_view_state(context, transaction, first_open) != TS_LIMBO;

    if (!(transaction->flags & (TRF_SYSTEM | TRF_NO_AUTO_UNDO)))
        REC_start_savepoint(context, transaction)->flags |= SPF_TRANSACTION;

    // The attachment's running requests move into this transaction.  When
    // one fails to start again, those already moved are unwound and their
    // uses given back before the transaction is abandoned, so no request
    // names a transaction that is gone.
    if (transaction->flags & TRF_RESTART_REQUESTS) {
        auto unbind = make_scope_guard([&] { TRN_release_requests(context, transaction); });
        TRN_restart_requests(context, transaction);
        unbind.dismiss();
    }

    if ((transaction->flags & TRF_READ_ONLY) && (transaction->flags & TRF_READ_COMMITTED)) {
        TIP_set_state(context, nullptr, number, TS_COMMITTED);
        LCK_drop(context, transaction->lock);
        BlockPool::release(transaction->lock);
        transaction->lock = nullptr;
        transaction->flags |= TRF_PRECOMMITTED;
    }
    if (transaction->flags & TRF_PRECOMMITTED)
        TRN_swap_precommitted(database, 0, number);
    if (sweep_due)
        start_sweep(context, database);
    // A stored blob opens only for a reader that sees its writer; the
    // blobs level below asks these routines (installed before any
    // transaction can store a blob).
    const BlobWriterStates blob_states{&TRN_state_of, &TRN_fetch_state};
    BLOB_install_writer_states(&blob_states);
    abandon.dismiss();
    return transaction;
}

void TRN_set_sweep_starter(SweepStarterRoutine routine) { sweep_starter.store(routine, std::memory_order_release); }

namespace {

// The request layer's routines (TRN_set_request_routines); each read and
// written atomically, so that a late install is seen by the next call.
std::atomic<void (*)(EngineContext*, TransactionRecord*, const ResourceItem*)> note_resources_routine{nullptr};
std::atomic<void (*)(EngineContext*, TransactionRecord*)> release_requests_routine{nullptr};
std::atomic<void (*)(EngineContext*, TransactionRecord*)> restart_requests_routine{nullptr};

}  // namespace

void TRN_note_resources(EngineContext* context, TransactionRecord* transaction, const ResourceItem* resources) {
    if (!transaction || !resources || (transaction->flags & TRF_SYSTEM))
        return;
    if (const auto routine = note_resources_routine.load(std::memory_order_acquire))
        routine(context, transaction, resources);
}

void TRN_set_request_routines(const TransactionRequestRoutines* routines) {
    note_resources_routine.store(routines ? routines->note_resources : nullptr, std::memory_order_release);
    release_requests_routine.store(routines ? routines->release : nullptr, std::memory_order_release);
    restart_requests_routine.store(routines ? routines->restart : nullptr, std::memory_order_release);
}

void TRN_restart_requests(EngineContext* context, TransactionRecord* transaction) {
    if (const auto routine = restart_requests_routine.load(std::memory_order_acquire))
        routine(context, transaction);
}

void TRN_release_requests(EngineContext* context, TransactionRecord* transaction) {
    if (const auto routine = release_requests_routine.load(std::memory_order_acquire))
        routine(context, transaction);
}

// ---- states ----

TransactionState TRN_state_of(EngineContext* context, TransactionRecord* transaction, int32_t number) {
    context = PCACHE_context(context);
    if (TRN_swap_precommitted(context->database, number, number))
        return TS_PRECOMMITTED;
    if (number == transaction->number)
        return TS_SELF;
    if (number == 0 || number < transaction->oldest)
        return TS_COMMITTED;
    if (transaction->flags & TRF_SYSTEM)
        return TS_COMMITTED;
    if (transaction->flags & TRF_READ_COMMITTED)
        return TSC_get_current_state(context, number);
    if (transaction->commit_retaining && BITMAP_contains(transaction->commit_retaining, number))
        return TS_COMMITTED;
    if (number > transaction->top)
        return TS_ACTIVE;
    return TRN_state_in_vector(transaction, number);
}

TransactionState TRN_wait_for(EngineContext* context, TransactionRecord* transaction, int32_t number, bool wait) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    EngineLock lock;
    trn_init_probe(&lock, database, number);
    const int16_t lock_wait = (wait && !(transaction->flags & TRF_NOWAIT)) ? 1 : 0;
    if (!LCK_take(context, &lock, LOCK_MODE_PROTECTED_READ, lock_wait)) {
        trn_clear_status();
        return TS_ACTIVE;
    }
    LCK_drop(context, &lock);

    TransactionState state = TRN_fetch_state(context, number);
    if (wait && state == TS_COMMITTED)
        return state;
    if (state == TS_PRECOMMITTED)
        return state;
    if (state == TS_ACTIVE) {
        // Its lock was free: it ended without a trace.
        TIP_set_state(context, nullptr, number, TS_DEAD);
        state = TS_DEAD;
    }
    trn_store_view_state(context, transaction, number, state);
    return state;
}

void TRN_cleanup_dead(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (database->flags & DBB_read_only)
        return;
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
        if (attachment->transactions)
            return;
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = kHeaderPage;
    auto* header = reinterpret_cast<const HeaderPage*>(window_guard.fetch(kPcacheLevelRead, PT_HEADER));
    // Transaction 0 is the system transaction, never a leftover.
    const int32_t oldest_active = std::max(header->oldest_active, 1);
    const int32_t next = header->next_transaction;
    window_guard.release();
    if (next == 0 || oldest_active > next)
        return;
    const int32_t per_page = TIP_per_page(context);
    const int32_t first_sequence = oldest_active / per_page;
    const int32_t last_sequence = next / per_page;
    for (int32_t sequence = first_sequence; sequence <= last_sequence; ++sequence) {
        PageWindow page_window;
        PageGuard page_window_guard(context, &page_window);
        auto* page = TIP_fetch_page(context, &page_window, static_cast<uint32_t>(sequence), kPcacheLevelWrite);
        const int32_t from = sequence == first_sequence ? oldest_active % per_page : 0;
        const int32_t to = sequence == last_sequence ? next % per_page : per_page - 1;
        bool marked = false;
        for (int32_t position = from; position <= to; ++position) {
            if (TIP_get_bits(TIP_states(page), position) != TS_ACTIVE)
                continue;
            if (!marked)
                PCACHE_mark_page(context, &page_window);
            marked = true;
            TIP_put_bits(TIP_states(page), position, TS_DEAD);
            TSC_set_state(context, sequence * per_page + position, TS_DEAD);
        }
        page_window_guard.release();
    }
}

TransactionRecord* TRN_init_system_transaction(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (database->system_transaction)
        return database->system_transaction;
    BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
    auto* transaction = new (pool->allocate(sizeof(TransactionRecord), kTrnRecordType)) TransactionRecord();
    transaction->flags = TRF_SYSTEM | TRF_IGNORE_LIMBO;
    transaction->number = 0;
    transaction->attachment = context->attachment;
    database->system_transaction = transaction;
    return transaction;
}

bool TRN_any_active(EngineContext* context) {
    context = PCACHE_context(context);
    EngineLock* database_lock = context->database->database_lock;
    if (!database_lock || !database_lock->request_id)
        return false;
    return LCK_query_series(database_lock, LKT_TRANSACTION, LOCK_AGGREGATE_ANY) != 0;
}

void TRN_release_attachment_locks(EngineContext* context, AttachmentRecord* attachment) {
    context = PCACHE_context(context);
    for (TransactionRecord* transaction = attachment->transactions; transaction; transaction = transaction->next) {
        trn_drop_reservations(context, transaction, false);
        if (transaction->lock && transaction->lock->request_id) {
            ++transaction->use_count;
            LCK_drop(context, transaction->lock);
            --transaction->use_count;
        }
    }
}

}  // namespace Kolvane
