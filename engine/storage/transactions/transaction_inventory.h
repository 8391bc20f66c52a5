// transaction_inventory.h: the transaction inventory pages (2 bits of state
// per transaction ever started, in number order) and the per-database state
// cache that read-committed transactions and read-only databases read.
#pragma once

// TransactionStatePage (page type 3; little-endian):
//   offset  size             field
//     0     16               PageHeader, type PT_TX_INVENTORY
//    16      4               u32 next_page: the next inventory page, 0 on the last
//    20     page size - 20   states: transaction n of the page in byte
//                            20 + (n mod T) / 4, bits 2 * (n mod 4) and the one
//                            above (TransactionState 0 to 3)
//
// T = transactions per page = 4 * (page size - 20): 4016 for 1024-byte pages,
// 16304 for 4096-byte pages.  Transaction n lives on the page of sequence
// n / T; sequence 0 holds 0 .. T - 1.  A fresh page reads all active (0).
//
// Where the pages are: database->inventory_pages (PageNumberVector, by
// sequence), filled from the RDB$PAGES rows of type 3 and extended by
// following next_page.  The page of sequence s is made (TIP_extend) by the
// transaction whose number makes the header's next transaction s * T (or 1
// for s = 0), before the header page recording that number may be written.
//
// State cache (TransactionInventory::cache): blocks {next, base (a multiple
// of T), T / 4 bytes laid out as a page's state area}, sorted by base, one
// per page from the page of the database's oldest transaction up to the page
// of the next transaction.  Invariants:
//   - a block is dropped only when its last transaction lies below the
//     database's oldest transaction (base + T <= oldest); the block holding
//     the oldest transaction stays;
//   - on a writable database every block equals its page once the page has
//     passed through TIP_fetch_page; states are set on the page and in the
//     cache together;
//   - on a read-only database the pages never change: states written by its
//     transactions live only in the cache, and a block is copied from its
//     page only when it is made.
// A number below the first block reads committed, one beyond the last block
// active.
//
// Copies of state ranges (TIP_copy_states, TSC_copy_states) start at a
// multiple of 4 and take every state up to the last one asked for, across
// page boundaries.
//
// Durability: TIP_set_state with durable = true returns only after the page
// is on disk (written through the cache, after every page it must follow).
// The page stays latched exclusively through that write and the state cache
// takes the new state only after it, so no transaction learns the state
// before it is on disk; a failed write puts the previous state back on the
// page (which stays dirty) and raises, leaving the state as it was in
// memory and, once the page is written, on disk.

#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

#pragma pack(push, 1)
struct TransactionStatePage {
    PageHeader page;
    uint32_t next_page;
    // The states follow at kTipStatesOffset.
};
#pragma pack(pop)

static_assert(sizeof(TransactionStatePage) == 20);
static_assert(offsetof(TransactionStatePage, page) == 0);
static_assert(offsetof(TransactionStatePage, next_page) == 16);

inline constexpr size_t kTipStatesOffset = 20;

inline uint8_t* TIP_states(TransactionStatePage* page) { return reinterpret_cast<uint8_t*>(page) + kTipStatesOffset; }

// Transactions per inventory page for a page size.
constexpr int32_t TIP_transactions_per_page(uint32_t page_size) {
    return static_cast<int32_t>(4 * (page_size - kTipStatesOffset));
}

// The 2-bit state of position (counted from a multiple of 4) in a state area.
inline int TIP_get_bits(const uint8_t* states, int64_t position) {
    return (states[position >> 2] >> (2 * (position & 3))) & 3;
}
inline void TIP_put_bits(uint8_t* states, int64_t position, int state) {
    const int shift = static_cast<int>(2 * (position & 3));
    uint8_t& byte = states[position >> 2];
    byte = static_cast<uint8_t>((byte & ~(3 << shift)) | ((state & 3) << shift));
}

// Block types.
inline constexpr int16_t kTscBlockType = 60;
inline constexpr int16_t kTipControlType = 61;

// One block of the state cache.
struct TransactionStateBlock {
    TransactionStateBlock* next;
    int32_t base;      // first transaction of the block, a multiple of T
    bool filled;       // its page's states were copied in
    uint8_t states[1]; // T / 4 bytes
};

// The database's transaction bookkeeping that the header page does not
// keep: the state cache and the precommitted numbers.  Made on first use in
// the database's permanent pool (database->transaction_inventory).
// A state written on its page and handed to the host, its flush not yet
// done: until it is, every reader of the page takes the previous state.
struct UnsyncedState {
    int32_t number;
    int32_t previous;
};
inline constexpr uint32_t kTipUnsyncedSlots = 64;

struct TransactionInventory {
    TransactionStateBlock* cache = nullptr;  // null: no cache loaded yet
    int32_t* precommitted = nullptr;         // 0 marks a free slot
    uint32_t precommitted_count = 0;
    uint32_t precommitted_live = 0;          // slots holding a number
    UnsyncedState unsynced[kTipUnsyncedSlots] = {};
    uint32_t unsynced_count = 0;
};

// The database's control block (made when missing).
TransactionInventory* TIP_control(DatabaseRecord* database);
// T for the context's database.
int32_t TIP_per_page(EngineContext* context);

// ---- inventory pages ----

// The page number of sequence: from the vector, else after reloading the
// page lists, else by following next_page from the last known page (each
// page found is recorded in RDB$PAGES and the vector).  A chain that ends
// first, or no vector at all, is bugcheck 165.
int32_t TIP_page_number(EngineContext* context, uint32_t sequence);

// Fetches the page of sequence into window at level (type 3 expected) and
// refreshes its cache block.
TransactionStatePage* TIP_fetch_page(EngineContext* context, PageWindow* window, uint32_t sequence, int level);

// Makes the inventory page of a new sequence (all states active), links it
// from page sequence - 1 and records it; the caller holds the header page
// for writing in header_window and must record the header's write after the
// page returned.  -> the new page number.
int32_t TIP_extend(EngineContext* context, uint32_t sequence, PageWindow* header_window);

TransactionState TIP_read_state(EngineContext* context, int32_t number);
// The same with the page fetched for writing (reconnect).
TransactionState TIP_read_state_for_update(EngineContext* context, int32_t number);

// Copies the states of first .. last (both included) into target, whose
// byte 0 holds first rounded down to a multiple of 4; target null only
// refreshes the cache blocks of the pages passed.
void TIP_copy_states(EngineContext* context, uint8_t* target, int32_t first, int32_t last);

// Sets the state of number.  Nothing for transaction's own number when it
// is precommitted; a read-only database changes only the cache; otherwise
// page and cache.  durable: the page is written (after what it must follow)
// before the call returns; a write failure raises and leaves the previous
// state in place.
// end: made ready by TIP_ready_state_end and passed to the commit flush of
// the transaction's pages before this call; when the leader of that flush
// wrote the state, only what is left is done here (the state cache, or the
// failure of the state's flush raised).
struct TipStateEnd;
void TIP_set_state(EngineContext* context, TransactionRecord* transaction, int32_t number, int state,
                   bool durable = false, TipStateEnd* end = nullptr);

// A durable state that the thread leading the flush of the transaction's
// last level of pages may write for it (PcacheCommitEnd): put on its page
// under the rule of the unsynced states (readers take the previous one
// until its flush is done) and handed over for the next flush.  The leader
// leaves it to the committer when the page is latched, the header page on
// disk does not count the number yet, or every unsynced slot is taken.
struct TipStateEnd : PcacheCommitEnd {
    int32_t number = 0;
    int state = 0;
    int previous = 0;  // the state on the page before the leader wrote it
    bool written = false;  // the state is on disk, its slot forgotten
    // The leader's write of the state, or its flush, failed: the previous
    // state is back and the commit fails with failure.
    bool failed = false;
    QEL_STATUS failure[QEL_STATUS_LENGTH] = {};
};

// Makes end ready for the durable state of number -> end, or null when the
// state cannot be written that way (a read-only database, a precommitted
// transaction's own number).
PcacheCommitEnd* TIP_ready_state_end(EngineContext* context, TransactionRecord* transaction, int32_t number,
                                     int state, TipStateEnd* end);

// The current state of number: the cache when the database has one, else
// the precommitted vector, else the inventory page.
TransactionState TRN_fetch_state(EngineContext* context, int32_t number);

// Precommitted vector: replaces the first slot equal to old by new and ->
// new != 0; old absent: false when new is old or 0, else new goes to the
// first free slot (or a new one) and -> true.  Testing is swap(n, n),
// adding swap(0, n), removing swap(n, 0).
bool TRN_swap_precommitted(DatabaseRecord* database, int32_t old_number, int32_t new_number);

// Whether any transaction is precommitted now: while none is, a state
// question needs no look at the precommitted numbers.
inline bool TRN_any_precommitted(const DatabaseRecord* database) {
    const TransactionInventory* control = database->transaction_inventory;
    return control && control->precommitted_live;
}

// ---- the state cache ----

TransactionState TSC_get_state(EngineContext* context, int32_t number);
// As TSC_get_state, but loads blocks for a number beyond the cache, and an
// active or limbo answer is checked against the transaction's lock: free
// lock -> the state on the inventory page (the cache is left as it is).
TransactionState TSC_get_current_state(EngineContext* context, int32_t number);
void TSC_set_state(EngineContext* context, int32_t number, int state);
// Loads the cache (from the oldest transaction) when there is none, or more
// blocks when number lies at or beyond the end of the last block.
void TSC_ensure(EngineContext* context, int32_t number);
// Drops the head blocks below the database's oldest transaction, then
// copies page (of sequence) into its block (on a read-only database only
// into a block not yet filled).
void TSC_refresh_page(EngineContext* context, const TransactionStatePage* page, uint32_t sequence);
// Makes blocks from max(first, oldest) rounded down to a page up to the
// page of the next transaction, linked after `after` (null: as the list),
// and fills them from the pages.
void TSC_load_pages(EngineContext* context, TransactionStateBlock* after, int32_t first);
TransactionStateBlock* TSC_new_block(EngineContext* context, int32_t base);
TransactionState TSC_extend_and_get(EngineContext* context, int32_t number);
// Copies the cached states of first .. last into target (laid out as for
// TIP_copy_states); numbers outside the cache as TSC_get_state reads them.
void TSC_copy_states(EngineContext* context, uint8_t* target, int32_t first, int32_t last);

}  // namespace Kolvane
