// transaction_inventory.cpp: finding, extending, reading and writing the
// transaction inventory pages, the precommitted numbers, the state cache
// kept per database, and the lock probe helpers of transaction_internal.h.
#include "engine/storage/transactions/transaction_inventory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/errors/exceptions.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction_internal.h"

namespace Kolvane {

// ---- shared with the transaction modules (transaction_internal.h) ----

void trn_clear_status() {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = STATUS_ARG_CODE;
    vector[1] = 0;
    vector[2] = STATUS_ARG_END;
}

void trn_init_probe(EngineLock* lock, DatabaseRecord* database, int32_t number) {
    lock->type = LKT_TRANSACTION;
    lock->key_length = sizeof(int32_t);
    lock->parent = database->database_lock;
    lock->database = database;
    LCK_set_key(lock, number);
}


namespace {

BlockPool* permanent_pool(DatabaseRecord* database) {
    return database->permanent_pool ? database->permanent_pool : MEM_default_pool();
}

// Writes page_number now when the cache still holds it dirty, after every
// page it must follow; a failure raises.  A page no longer in the cache was
// written when its buffer was taken for another page.
void write_page_now(EngineContext* context, int32_t page_number, bool forced) {
    PageCacheControl* cache = context->database->page_cache;
    PageBuffer* buffer = PCACHE_find_buffer(cache, page_number);
    if (!buffer)
        return;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (PCACHE_write_buffer(context, buffer, page_number, forced, status, true) == BufferWrite::failed) {
        std::memcpy(ERRS_status_vector(), status, sizeof status);
        ERRS_rethrow();
    }
}

// Puts the previous states of the unsynced numbers from first on into
// states (the states of first, first + 1, ... up to count of them).
void hide_unsynced(const TransactionInventory* control, uint8_t* states, int32_t first, int32_t count) {
    for (uint32_t i = 0; i < control->unsynced_count; ++i) {
        const UnsyncedState& pending = control->unsynced[i];
        if (pending.number >= first && pending.number - first < count)
            TIP_put_bits(states, pending.number - first, pending.previous);
    }
}

int hidden_state(const TransactionInventory* control, int32_t number, int state) {
    for (uint32_t i = 0; i < control->unsynced_count; ++i) {
        if (control->unsynced[i].number == number)
            return control->unsynced[i].previous;
    }
    return state;
}

void forget_unsynced(TransactionInventory* control, int32_t number) {
    for (uint32_t i = 0; i < control->unsynced_count; ++i) {
        if (control->unsynced[i].number == number) {
            control->unsynced[i] = control->unsynced[--control->unsynced_count];
            return;
        }
    }
}

// Puts the previous state back on the page (which stays dirty with it) when
// the new one could not be made durable.
void restore_state(EngineContext* context, PageWindow* window, int32_t position, int previous) {
    PCACHE_mark_page(context, window);
    TIP_put_bits(TIP_states(reinterpret_cast<TransactionStatePage*>(window->page)), position, previous);
    PCACHE_release_page(context, window);
}

// The page in window (held for writing, marked, the new state of number at
// position set) is made durable before anyone else may take the new state
// from it.  The page is handed to the host unsynced and released; until the
// group flush that covers it is done, readers of the page take the previous
// state (hide_unsynced), while other ends put their own states on it and
// share the flush.  When the page cannot go that way (it must still follow
// a page not on disk, or too many states wait) the thread keeps its
// exclusive latch through a write-through write.  Either way the window is
// released on return.  A failure puts the previous state back (the page
// stays dirty with it) and raises: the state never was, in memory or on
// disk.
void write_state_now(EngineContext* context, PageWindow* window, int32_t number, int32_t position, int previous) {
    TransactionInventory* control = TIP_control(context->database);
    PCACHE_unmark_page(context, window);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    UnsyncedWrite write;
    if (control->unsynced_count < kTipUnsyncedSlots &&
        !PCACHE_write_unsynced(context, window->buffer, window->page_number, status, &write)) {
        restore_state(context, window, position, previous);
        PCACHE_raise_status(status);
    }
    if (!write.buffer) {
        if (PCACHE_write_buffer(context, window->buffer, window->page_number, true, status, true) ==
            BufferWrite::failed) {
            restore_state(context, window, position, previous);
            PCACHE_raise_status(status);
        }
        PCACHE_release_page(context, window);
        return;
    }
    control->unsynced[control->unsynced_count++] = {number, previous};
    const int32_t page_number = window->page_number;
    PCACHE_release_page(context, window);
    const bool synced = PCACHE_sync_writes(context, write.ticket, status, true);
    forget_unsynced(control, number);
    if (synced) {
        PCACHE_unsynced_done(context, write);
        return;
    }
    window->page_number = page_number;
    PCACHE_fetch_page(context, window, kPcacheLevelWrite, PT_TX_INVENTORY);
    restore_state(context, window, position, previous);
    PCACHE_raise_status(status);
}

// The leader of a flush writes a commit's state (TipStateEnd): only when it
// can without waiting for anything, since no flush starts before it is done
// (a holder of the page's latch may be waiting for one).
bool leader_write_state(EngineContext* context, PcacheCommitEnd* base, UnsyncedWrite* write) {
    auto* end = static_cast<TipStateEnd*>(base);
    DatabaseRecord* database = context->database;
    TransactionInventory* control = TIP_control(database);
    // A header on disk that does not count the number must go first.
    if (control->unsynced_count >= kTipUnsyncedSlots || database->highest_next_written < end->number)
        return false;
    const int32_t per_page = TIP_per_page(context);
    const auto sequence = static_cast<uint32_t>(end->number / per_page);
    const int32_t page_number = DPG_page_vector_get(database->inventory_pages, sequence);
    const PageBuffer* buffer = page_number ? PCACHE_find_buffer(database->page_cache, page_number) : nullptr;
    if (!buffer || buffer->exclusive_owner || buffer->io_owner ||
        (buffer->flags & (BUF_MARKED | BUF_MUST_READ | BUF_WRITE_ERROR)))
        return false;
    try {
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = page_number;
        auto* page = reinterpret_cast<TransactionStatePage*>(
            window_guard.fetch(kPcacheLevelWrite, PT_TX_INVENTORY, kPcacheChecksumTyped, 0));
        if (!page)
            return false;
        TSC_refresh_page(context, page, sequence);
        const int32_t position = end->number % per_page;
        const int previous = TIP_get_bits(TIP_states(page), position);
        PCACHE_mark_page(context, &window);
        TIP_put_bits(TIP_states(page), position, end->state);
        PCACHE_unmark_page(context, &window);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const bool handed = PCACHE_write_unsynced(context, window.buffer, page_number, status, write);
        if (!handed || !write->buffer) {
            // A failed write fails the commit, as its own would.
            restore_state(context, &window, position, previous);
            if (!handed) {
                end->failed = true;
                std::memcpy(end->failure, status, sizeof status);
            }
            return false;
        }
        control->unsynced[control->unsynced_count++] = {end->number, previous};
        end->previous = previous;
        window_guard.release();
        return true;
    } catch (const status_exception&) {
        trn_clear_status();
        return false;
    }
}

// The committer, back from the flush of the state the leader wrote.
void finish_leader_state(EngineContext* context, PcacheCommitEnd* base, const QEL_STATUS* failure) {
    auto* end = static_cast<TipStateEnd*>(base);
    TransactionInventory* control = TIP_control(context->database);
    if (!failure) {
        forget_unsynced(control, end->number);
        PCACHE_unsynced_done(context, end->state_write);
        end->written = true;
        return;
    }
    end->failed = true;
    std::memcpy(end->failure, failure, sizeof end->failure);
    // The previous state goes back before readers may take the page's.
    try {
        PageWindow window;
        window.page_number = end->state_write.page_number;
        PCACHE_fetch_page(context, &window, kPcacheLevelWrite, PT_TX_INVENTORY);
        restore_state(context, &window, end->number % TIP_per_page(context), end->previous);
        forget_unsynced(control, end->number);
    } catch (const status_exception&) {
        // The slot stays, and with it the previous state for every reader.
        trn_clear_status();
    }
}

TransactionStateBlock* find_block(TransactionInventory* control, int32_t number, int32_t per_page) {
    for (TransactionStateBlock* block = control->cache; block; block = block->next) {
        if (number >= block->base && number < block->base + per_page)
            return block;
        if (block->base > number)
            break;
    }
    return nullptr;
}

// The state of number in the cache block that covers it; false when no
// block does.
bool block_state(TransactionInventory* control, int32_t number, int32_t per_page, TransactionState* state) {
    const TransactionStateBlock* block = find_block(control, number, per_page);
    if (!block)
        return false;
    *state = static_cast<TransactionState>(TIP_get_bits(block->states, number - block->base));
    return true;
}

TransactionStateBlock* last_block(TransactionInventory* control) {
    TransactionStateBlock* block = control->cache;
    while (block && block->next)
        block = block->next;
    return block;
}

// The next transaction the cache must reach: the header's, or the in-memory
// one of a read-only database when that is further.
int32_t next_transaction(EngineContext* context, int32_t* oldest, int32_t* on_pages) {
    DatabaseRecord* database = context->database;
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = kHeaderPage;
    auto* header = reinterpret_cast<const HeaderPage*>(window_guard.fetch(kPcacheLevelRead, PT_HEADER));
    *oldest = header->oldest_interesting;
    *on_pages = header->next_transaction;
    window_guard.release();
    return std::max(*on_pages, database->next_transaction);
}

}  // namespace

TransactionInventory* TIP_control(DatabaseRecord* database) {
    if (!database->transaction_inventory) {
        void* memory = permanent_pool(database)->allocate(sizeof(TransactionInventory), kTipControlType);
        database->transaction_inventory = new (memory) TransactionInventory();
    }
    return database->transaction_inventory;
}

int32_t TIP_per_page(EngineContext* context) {
    DatabaseRecord* database = context->database;
    if (!database->page_space)
        PGSP_compute_constants(database);
    return database->page_space->transactions_per_page;
}

// ---- inventory pages ----

int32_t TIP_page_number(EngineContext* context, uint32_t sequence) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (int32_t page = DPG_page_vector_get(database->inventory_pages, sequence))
        return page;
    DPG_scan_pages(context);
    if (int32_t page = DPG_page_vector_get(database->inventory_pages, sequence))
        return page;
    // Follow the chain from the last page known.
    while (true) {
        const PageNumberVector* vector = database->inventory_pages;
        if (!vector || vector->count == 0)
            ERRS_raise_bugcheck(165);
        const uint32_t last = vector->count - 1;
        const int32_t last_page = DPG_page_vector_get(vector, last);
        if (!last_page)
            ERRS_raise_bugcheck(165);
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = last_page;
        auto* page = reinterpret_cast<TransactionStatePage*>(window_guard.fetch(kPcacheLevelRead, PT_TX_INVENTORY));
        const int32_t next = static_cast<int32_t>(page->next_page);
        window_guard.release();
        if (next <= 0)
            ERRS_raise_bugcheck(165);
        // The link comes from disk: a page already listed would be read as
        // the states of other numbers.
        for (uint32_t index = 0; index < vector->count; ++index)
            if (vector->pages[index] == next)
                PAGE_raise_damaged(last_page, PageDamage::chain_loop);
        window = PageWindow{};
        window.page_number = next;
        window_guard.fetch(kPcacheLevelRead, PT_TX_INVENTORY);
        window_guard.release();
        DPG_store_page_row(context, 0, kDpgRowInventoryPage, static_cast<int32_t>(last + 1), next);
        database->inventory_pages =
            DPG_page_vector_put(permanent_pool(database), database->inventory_pages, last + 1, next);
        if (last + 1 == sequence)
            return next;
        if (last + 1 > sequence)
            ERRS_raise_bugcheck(165);
    }
}

TransactionStatePage* TIP_fetch_page(EngineContext* context, PageWindow* window, uint32_t sequence, int level) {
    context = PCACHE_context(context);
    window->page_number = TIP_page_number(context, sequence);
    auto* page = reinterpret_cast<TransactionStatePage*>(
        PCACHE_fetch_page(context, window, level, PT_TX_INVENTORY));
    TSC_refresh_page(context, page, sequence);
    return page;
}

int32_t TIP_extend(EngineContext* context, uint32_t sequence, PageWindow* header_window) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;

    PageWindow previous;
    PageGuard previous_guard(context, &previous);
    if (sequence > 0)
        TIP_fetch_page(context, &previous, sequence - 1, kPcacheLevelWrite);

    PageWindow fresh;
    PageGuard fresh_guard(context, &fresh);
    PGSP_take_free_page(context, &fresh);
    reinterpret_cast<PageHeader*>(fresh.page)->page_type = PT_TX_INVENTORY;
    const int32_t page_number = fresh.page_number;
    fresh_guard.release();
    // The page reaches the disk before anything that refers to it.
    write_page_now(context, page_number, true);

    if (sequence > 0) {
        PCACHE_write_after(context, &previous, page_number);
        PCACHE_mark_page(context, &previous);
        reinterpret_cast<TransactionStatePage*>(previous.page)->next_page = static_cast<uint32_t>(page_number);
        // With a write-ahead log, a change record of kind 118 {118, 0, 0,
        // new page} is journalled here; no log exists yet.
        const int32_t previous_page = previous.page_number;
        previous_guard.release();
        write_page_now(context, previous_page, true);
    }

    database->inventory_pages =
        DPG_page_vector_put(permanent_pool(database), database->inventory_pages, sequence, page_number);
    const int32_t row_page =
        DPG_store_page_row(context, 0, kDpgRowInventoryPage, static_cast<int32_t>(sequence), page_number);
    // The header that counts transactions on the new page must not reach the
    // disk before the row that finds the page (the first inventory page has
    // no chain to be found through).
    if (header_window)
        PCACHE_write_after(context, header_window, row_page);

    // A cache reaching the new page gets its block at once.
    TransactionInventory* control = TIP_control(database);
    const int32_t per_page = TIP_per_page(context);
    if (control->cache) {
        const int32_t base = static_cast<int32_t>(sequence) * per_page;
        TransactionStateBlock* last = last_block(control);
        if (last->base < base) {
            for (int32_t next_base = last->base + per_page; next_base <= base; next_base += per_page) {
                TransactionStateBlock* block = TSC_new_block(context, next_base);
                block->filled = true;  // a fresh page reads all active
                last->next = block;
                last = block;
            }
        }
    }
    return page_number;
}

namespace {

TransactionState read_state(EngineContext* context, int32_t number, int level) {
    const int32_t per_page = TIP_per_page(context);
    PageWindow window;
    PageGuard window_guard(context, &window);
    auto* page = TIP_fetch_page(context, &window, static_cast<uint32_t>(number / per_page), level);
    const int state = hidden_state(TIP_control(context->database), number, TIP_get_bits(TIP_states(page), number % per_page));
    window_guard.release();
    return static_cast<TransactionState>(state);
}

}  // namespace

TransactionState TIP_read_state(EngineContext* context, int32_t number) {
    return read_state(PCACHE_context(context), number, kPcacheLevelRead);
}

TransactionState TIP_read_state_for_update(EngineContext* context, int32_t number) {
    return read_state(PCACHE_context(context), number, kPcacheLevelWrite);
}

void TIP_copy_states(EngineContext* context, uint8_t* target, int32_t first, int32_t last) {
    context = PCACHE_context(context);
    if (last < first)
        return;
    const int32_t per_page = TIP_per_page(context);
    // Whole bytes from first rounded down to a multiple of 4 (T is one too),
    // so that every state up to last is taken.
    const int32_t start = first & ~3;
    const int32_t first_sequence = start / per_page;
    const int32_t last_sequence = last / per_page;
    PageWindow window;
    PageGuard window_guard(context, &window);
    size_t written = 0;
    for (int32_t sequence = first_sequence; sequence <= last_sequence; ++sequence) {
        TransactionStatePage* page;
        if (sequence == first_sequence) {
            page = TIP_fetch_page(context, &window, static_cast<uint32_t>(sequence), kPcacheLevelRead);
        } else {
            // The previous page stays latched until the next one is had.
            const int32_t number = TIP_page_number(context, static_cast<uint32_t>(sequence));
            page = reinterpret_cast<TransactionStatePage*>(
                window_guard.handoff(number, kPcacheLevelRead, PT_TX_INVENTORY));
            if (!page)
                ERRS_raise_bugcheck(165);
            TSC_refresh_page(context, page, static_cast<uint32_t>(sequence));
        }
        const int32_t base = sequence * per_page;
        const int32_t from = std::max(start, base) - base;
        const int32_t to = std::min(last, base + per_page - 1) - base;
        const size_t bytes = static_cast<size_t>((to - from) / 4 + 1);
        if (target) {
            std::memcpy(target + written, TIP_states(page) + from / 4, bytes);
            hide_unsynced(TIP_control(context->database), target + written, base + from, static_cast<int32_t>(bytes * 4));
        }
        written += bytes;
    }
    window_guard.release();
}

PcacheCommitEnd* TIP_ready_state_end(EngineContext* context, TransactionRecord* transaction, int32_t number,
                                     int state, TipStateEnd* end) {
    context = PCACHE_context(context);
    if ((context->database->flags & DBB_read_only) ||
        (transaction && transaction->number == number && (transaction->flags & TRF_PRECOMMITTED)))
        return nullptr;
    end->write_state = leader_write_state;
    end->finish_state = finish_leader_state;
    end->number = number;
    end->state = state;
    end->state_page = DPG_page_vector_get(context->database->inventory_pages,
                                          static_cast<uint32_t>(number / TIP_per_page(context)));
    return end;
}

void TIP_set_state(EngineContext* context, TransactionRecord* transaction, int32_t number, int state,
                   bool durable, TipStateEnd* end) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (transaction && transaction->number == number && (transaction->flags & TRF_PRECOMMITTED))
        return;
    TransactionInventory* control = TIP_control(database);
    if (durable && end && end->number == number && (end->phase == PcacheCommitEnd::Phase::taken || end->failed)) {
        if (end->failed)
            PCACHE_raise_status(end->failure);
        if (control->cache)
            TSC_set_state(context, number, state);
        return;
    }
    if (database->flags & DBB_read_only) {
        // The pages of a read-only database are never written: the cache is
        // where its transactions' states live.
        TSC_ensure(context, number);
        TSC_set_state(context, number, state);
        return;
    }
    const int32_t per_page = TIP_per_page(context);
    const int32_t position = number % per_page;
    PageWindow window;
    PageGuard window_guard(context, &window);
    auto* page = TIP_fetch_page(context, &window, static_cast<uint32_t>(number / per_page), kPcacheLevelWrite);
    const int previous = TIP_get_bits(TIP_states(page), position);
    // A state on disk for a number the header on disk does not count yet
    // would be taken by the transaction that gets the number again after a
    // crash (a committed state making its changes visible).
    PCACHE_write_after(context, &window, -number);
    PCACHE_mark_page(context, &window);
    TIP_put_bits(TIP_states(page), position, state);
    // With a write-ahead log, a committed state is journalled here (change
    // kind 103) and reported to the journal; no log exists yet.
    if (durable)
        write_state_now(context, &window, number, position, previous);
    if (control->cache)
        TSC_set_state(context, number, state);
    window_guard.release();
}

TransactionState TRN_fetch_state(EngineContext* context, int32_t number) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    TransactionInventory* control = TIP_control(database);
    if (control->cache)
        return TSC_get_state(context, number);
    if (TRN_swap_precommitted(database, number, number))
        return TS_PRECOMMITTED;
    return TIP_read_state(context, number);
}

bool TRN_swap_precommitted(DatabaseRecord* database, int32_t old_number, int32_t new_number) {
    TransactionInventory* control = TIP_control(database);
    if (old_number) {
        for (uint32_t i = 0; i < control->precommitted_count; ++i) {
            if (control->precommitted[i] == old_number) {
                control->precommitted[i] = new_number;
                if (!new_number)
                    --control->precommitted_live;
                return new_number != 0;
            }
        }
    }
    if (new_number == old_number || new_number == 0)
        return false;
    for (uint32_t i = 0; i < control->precommitted_count; ++i) {
        if (control->precommitted[i] == 0) {
            control->precommitted[i] = new_number;
            ++control->precommitted_live;
            return true;
        }
    }
    // Grown by one slot.
    const uint32_t count = control->precommitted_count + 1;
    auto* slots = static_cast<int32_t*>(permanent_pool(database)->allocate(sizeof(int32_t) * count, kTipControlType));
    if (control->precommitted_count)
        std::memcpy(slots, control->precommitted, sizeof(int32_t) * control->precommitted_count);
    slots[count - 1] = new_number;
    BlockPool::release(control->precommitted);
    control->precommitted = slots;
    control->precommitted_count = count;
    ++control->precommitted_live;
    return true;
}

// ---- the state cache ----

TransactionStateBlock* TSC_new_block(EngineContext* context, int32_t base) {
    context = PCACHE_context(context);
    const int32_t per_page = TIP_per_page(context);
    const size_t bytes = offsetof(TransactionStateBlock, states) + static_cast<size_t>(per_page / 4);
    auto* block =
        static_cast<TransactionStateBlock*>(permanent_pool(context->database)->allocate(bytes, kTscBlockType));
    std::memset(block, 0, bytes);
    block->base = base;
    return block;
}

void TSC_refresh_page(EngineContext* context, const TransactionStatePage* page, uint32_t sequence) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    TransactionInventory* control = TIP_control(database);
    const int32_t per_page = TIP_per_page(context);
    // Blocks wholly below the oldest transaction are no longer asked for.
    while (control->cache && control->cache->next &&
           control->cache->base + per_page <= database->oldest_interesting) {
        TransactionStateBlock* gone = control->cache;
        control->cache = gone->next;
        BlockPool::release(gone);
    }
    const int32_t base = static_cast<int32_t>(sequence) * per_page;
    TransactionStateBlock* block = find_block(control, base, per_page);
    if (!block || block->base != base)
        return;
    if ((database->flags & DBB_read_only) && block->filled)
        return;
    std::memcpy(block->states, reinterpret_cast<const uint8_t*>(page) + kTipStatesOffset,
                static_cast<size_t>(per_page / 4));
    hide_unsynced(control, block->states, base, per_page);
    block->filled = true;
}

void TSC_load_pages(EngineContext* context, TransactionStateBlock* after, int32_t first) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    TransactionInventory* control = TIP_control(database);
    const int32_t per_page = TIP_per_page(context);
    int32_t oldest = 0;
    int32_t on_pages = 0;
    const int32_t next = next_transaction(context, &oldest, &on_pages);
    const int32_t start = (std::max(first, oldest) / per_page) * per_page;
    TransactionStateBlock* tail = after;
    TransactionStateBlock* rest = after ? after->next : nullptr;
    if (!after) {
        rest = nullptr;
        control->cache = nullptr;
    }
    for (int32_t base = start; base <= next; base += per_page) {
        if (after && base <= after->base)
            continue;
        TransactionStateBlock* block = TSC_new_block(context, base);
        if (tail)
            tail->next = block;
        else
            control->cache = block;
        tail = block;
    }
    if (tail)
        tail->next = rest;
    // Fill them from the pages that exist (a read-only database may have
    // numbered transactions beyond its last page: those read active; with
    // no transaction numbered yet there is no page at all).
    for (int32_t base = start; on_pages > 0 && base <= on_pages; base += per_page) {
        TransactionStateBlock* block = find_block(control, base, per_page);
        if (!block || block->filled)
            continue;
        PageWindow window;
        PageGuard window_guard(context, &window);
        TIP_fetch_page(context, &window, static_cast<uint32_t>(base / per_page), kPcacheLevelRead);
        window_guard.release();
    }
}

void TSC_ensure(EngineContext* context, int32_t number) {
    context = PCACHE_context(context);
    TransactionInventory* control = TIP_control(context->database);
    if (!control->cache) {
        TSC_load_pages(context, nullptr, 0);
        return;
    }
    TransactionStateBlock* last = last_block(control);
    if (number >= last->base + TIP_per_page(context))
        TSC_load_pages(context, last, last->base + TIP_per_page(context));
}

namespace {

// What the state cache holds of number (context already the cache's), the
// cache loaded first when there is none: precommitted when it is among the
// precommitted numbers, committed below the cache's first block, else the
// bits of the block that covers it.  false: no block covers it.
bool cached_state(EngineContext* context, int32_t number, TransactionState* state) {
    DatabaseRecord* database = context->database;
    TransactionInventory* control = TIP_control(database);
    if (!control->cache)
        TSC_ensure(context, number);
    *state = TS_PRECOMMITTED;
    if (TRN_swap_precommitted(database, number, number))
        return true;
    *state = TS_COMMITTED;
    if (!control->cache || number < control->cache->base)
        return true;
    return block_state(control, number, TIP_per_page(context), state);
}

}  // namespace

TransactionState TSC_get_state(EngineContext* context, int32_t number) {
    context = PCACHE_context(context);
    TransactionState state;
    return cached_state(context, number, &state) ? state : TS_ACTIVE;
}

TransactionState TSC_extend_and_get(EngineContext* context, int32_t number) {
    context = PCACHE_context(context);
    TSC_ensure(context, number);
    TransactionState state;
    return block_state(TIP_control(context->database), number, TIP_per_page(context), &state) ? state : TS_ACTIVE;
}

TransactionState TSC_get_current_state(EngineContext* context, int32_t number) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    TransactionState state;
    if (!cached_state(context, number, &state))
        state = TSC_extend_and_get(context, number);
    if (state == TS_PRECOMMITTED || state == TS_COMMITTED || state == TS_DEAD)
        return state;
    // Active or limbo: a transaction that still runs holds its lock.
    EngineLock lock;
    trn_init_probe(&lock, database, number);
    const bool granted = LCK_take(context, &lock, LOCK_MODE_PROTECTED_READ, 0);
    trn_clear_status();
    if (!granted)
        return TS_ACTIVE;
    LCK_drop(context, &lock);
    if (database->flags & DBB_read_only)
        return state;  // its pages hold nothing newer than the cache
    // Read from the page itself; the block is left as it is.
    const int32_t per_page = TIP_per_page(context);
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = TIP_page_number(context, static_cast<uint32_t>(number / per_page));
    auto* page = reinterpret_cast<TransactionStatePage*>(window_guard.fetch(kPcacheLevelRead, PT_TX_INVENTORY));
    const int bits = hidden_state(TIP_control(database), number, TIP_get_bits(TIP_states(page), number % per_page));
    window_guard.release();
    return static_cast<TransactionState>(bits);
}

void TSC_set_state(EngineContext* context, int32_t number, int state) {
    context = PCACHE_context(context);
    TransactionInventory* control = TIP_control(context->database);
    if (TransactionStateBlock* block = find_block(control, number, TIP_per_page(context)))
        TIP_put_bits(block->states, number - block->base, state);
}

void TSC_copy_states(EngineContext* context, uint8_t* target, int32_t first, int32_t last) {
    context = PCACHE_context(context);
    TSC_ensure(context, last);
    const int32_t start = first & ~3;
    for (int32_t number = start; number <= last; ++number) {
        int state = TSC_get_state(context, number);
        if (state == TS_PRECOMMITTED)
            state = TS_COMMITTED;
        TIP_put_bits(target, number - start, state);
    }
}

}  // namespace Kolvane
