// transaction.h: the transaction record, its flags and the states a
// transaction can be in; the TRN_ routines that start, end and query
// transactions.
#pragma once

// Life of a transaction (the routine that makes each step):
//
//   TRN_start --> active --TRN_prepare--> limbo --TRN_commit--> committed
//                   |   \--TRN_commit-----------------------> committed
//                   +--TRN_rollback--+-- limbo too ----------> committed (all undone) or dead
//   TRN_reconnect --> limbo (a prepared transaction of an earlier attachment)
//   retaining ends (TRN_commit / TRN_rollback with retaining): the old number
//   gets its end state, the record goes on under a new number.
//
// Numbers come from the header page's next transaction; each number's
// 2-bit state (TS_ACTIVE .. TS_COMMITTED) lives on an inventory page
// (transaction_inventory.h).  A snapshot transaction copies the states from
// (oldest interesting & ~3) to its number into its own vector at start; a
// read-committed one asks the database's state cache.
//
// Commit, in order (transaction_end.cpp): deferred work of the entry layer
// (ENGSVC_run_deferred_work; an error fails the commit) -> the
// transaction's dirty pages written (PCACHE_write_dirty) -> state committed
// set on the inventory page and that page written at once (TIP_set_state,
// durable) -> post-commit work -> lock released -> record and pool freed.
// A rollback undoes through the savepoints while together they measure
// less than kRecSavepointBudgetLimit (500); then nothing of it remains
// and its state becomes committed.  Otherwise, or when an undo fails, the
// savepoints are released without undoing and the state becomes dead.
//
// Invariants:
//   1. A running transaction holds its lock (LKT_TRANSACTION, key = its
//      number) exclusively; an active state whose lock is free belongs to a
//      transaction that died without a trace.  Only TRN_wait_for, the scan
//      of TRN_start (at numbers that are multiples of 100) and
//      TRN_cleanup_dead turn it into dead.
//   2. The header page is held for writing from numbering until the new
//      transaction's lock is granted, so numbers are handed out in order and
//      nobody sees a number before it is locked.
//   3. A commit or prepare returns only after the inventory page holding the
//      new state is on disk, written after the transaction's own pages (and
//      write-through when the database has forced writes): a commit that
//      returned survives a crash of the process, and with forced writes one
//      of the machine.
//   4. The lock data word of a transaction is the oldest active transaction
//      at its start; the lowest of these across the database is the oldest
//      snapshot.
//   5. A transaction's state vector covers (oldest & ~3) .. top; numbers
//      above top started later and read active; read-committed transactions
//      have no vector and ask the state cache.
//   6. On a read-only database no page is written: numbers come from
//      memory, every transaction is read-only and precommitted, and states
//      live only in the state cache.
//   7. A savepoint stack that is not empty when the transaction ends ends
//      with the transaction-level savepoint (savepoint.h; bugcheck 287).
//
// Not yet: RDB$TRANSACTIONS rows for limbo transactions, the sweep thread a
// start may call for, the requests, blobs and arrays a release must clear,
// and write-ahead log and journal records.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct NumberBitmap;          // number_bitmap.h
struct Savepoint;             // savepoint.h
struct UpdateNestingList;     // relation_lock.h
struct DeferredWork;          // deferred work of the entry layer
struct RelationBlock;         // engine/requests/metadata_records.h
struct ResourceItem;          // a relation or procedure a request uses
struct BlobHandle;            // an open blob
struct ArraySlice;            // an array in use

// States on an inventory page (0 to 3) and two that exist only as answers.
enum TransactionState : int {
    TS_ACTIVE = 0,
    TS_LIMBO = 1,
    TS_DEAD = 2,
    TS_COMMITTED = 3,
    TS_SELF = 4,
    TS_PRECOMMITTED = 5,
};

// TransactionRecord flags.
inline constexpr uint32_t TRF_SYSTEM = 0x1;
inline constexpr uint32_t TRF_PREPARED = 0x4;
inline constexpr uint32_t TRF_RECONNECTED = 0x8;
// Restricted to the relations it reserved; no operation of the system sets it yet.
inline constexpr uint32_t TRF_RESERVED_ONLY = 0x10;
inline constexpr uint32_t TRF_CONSISTENCY = 0x20;
inline constexpr uint32_t TRF_WRITTEN = 0x80;
inline constexpr uint32_t TRF_READ_ONLY = 0x100;
inline constexpr uint32_t TRF_NOWAIT = 0x200;
inline constexpr uint32_t TRF_LIMBO_RECORDED = 0x400;
inline constexpr uint32_t TRF_IGNORE_LIMBO = 0x800;
inline constexpr uint32_t TRF_LOG_DEFINED = 0x4000;
inline constexpr uint32_t TRF_LOG_DROPPED = 0x8000;
inline constexpr uint32_t TRF_READ_COMMITTED = 0x10000;
inline constexpr uint32_t TRF_AUTOCOMMIT = 0x20000;
inline constexpr uint32_t TRF_AUTOCOMMIT_DUE = 0x40000;
inline constexpr uint32_t TRF_RECORD_VERSION = 0x80000;
inline constexpr uint32_t TRF_RESTART_REQUESTS = 0x100000;
inline constexpr uint32_t TRF_NO_AUTO_UNDO = 0x200000;
inline constexpr uint32_t TRF_PRECOMMITTED = 0x800000;

// Block type of a transaction record.
inline constexpr int16_t kTrnRecordType = 13;

struct TransactionRecord {
    AttachmentRecord* attachment = nullptr;
    int32_t number = 0;             // changes at each retaining end
    int32_t top = 0;                // the number received at start
    int32_t oldest = 0;             // oldest interesting at start
    int32_t oldest_active = 0;
    int32_t oldest_snapshot = 0;
    TransactionRecord* next = nullptr;  // next transaction of the attachment
    BlockPool* pool = nullptr;      // the transaction's own pool
    BlobHandle* blobs = nullptr;
    ArraySlice* arrays = nullptr;
    EngineLock* lock = nullptr;     // LKT_TRANSACTION, key = number
    EngineLock** relation_locks = nullptr;  // reservation locks by relation id
    uint32_t relation_lock_count = 0;
    NumberBitmap* commit_retaining = nullptr;  // former numbers, committed for it
    Savepoint* savepoints = nullptr;
    Savepoint* free_savepoints = nullptr;
    int32_t savepoint_number = 0;   // last savepoint number given
    uint32_t flags = 0;             // TRF_*
    DeferredWork* deferred_work = nullptr;
    ResourceItem* resources = nullptr;
    UpdateNestingList* nesting = nullptr;
    uint8_t use_count = 0;
    uint8_t statement_nesting = 0;
    // States from (oldest & ~3) to number, 4 a byte, lowest in the low bits;
    // null for read-committed transactions.
    uint8_t* states = nullptr;
};

// TPB items.
inline constexpr uint8_t qel_tpb_version1 = 1;
inline constexpr uint8_t qel_tpb_version3 = 3;
inline constexpr uint8_t qel_tpb_consistency = 1;
inline constexpr uint8_t qel_tpb_concurrency = 2;
inline constexpr uint8_t qel_tpb_shared = 3;
inline constexpr uint8_t qel_tpb_protected = 4;
inline constexpr uint8_t qel_tpb_exclusive = 5;
inline constexpr uint8_t qel_tpb_wait = 6;
inline constexpr uint8_t qel_tpb_nowait = 7;
inline constexpr uint8_t qel_tpb_read = 8;
inline constexpr uint8_t qel_tpb_write = 9;
inline constexpr uint8_t qel_tpb_lock_read = 10;
inline constexpr uint8_t qel_tpb_lock_write = 11;
inline constexpr uint8_t qel_tpb_skip_12 = 12;
inline constexpr uint8_t qel_tpb_skip_13 = 13;
inline constexpr uint8_t qel_tpb_ignore_limbo = 14;
inline constexpr uint8_t qel_tpb_read_committed = 15;
inline constexpr uint8_t qel_tpb_autocommit = 16;
inline constexpr uint8_t qel_tpb_record_version = 17;
inline constexpr uint8_t qel_tpb_no_record_version = 18;
inline constexpr uint8_t qel_tpb_restart_requests = 19;
inline constexpr uint8_t qel_tpb_no_auto_undo = 20;

// Longest relation name a reservation may carry (bytes).
inline constexpr int kTrnMaxReservationName = 31;
// Facility and messages of the texts the routines post.
inline constexpr uint16_t kTrnDdlFacility = 8;
inline constexpr int kTrnNameTooLongMessage = 159;
inline constexpr int kTrnStateMessageActive = 262;  // 263 committed, 264 dead, 265 other

// ---- starting and ending ----

// Starts a transaction in context's attachment with the TPB (length 0:
// concurrency, wait, read-write).  Fails with shutinprog, bad_tpb_form
// (+ wrotpbver), bad_tpb_content (+ random or relnotdef), deadlock or
// lock_conflict; a failed start leaves nothing behind (pool, locks).
TransactionRecord* TRN_start(EngineContext* context, uint32_t tpb_length, const uint8_t* tpb);

// Commits (retaining: the record goes on under a new number).  Returns only
// after the committed state is on disk.  Without retaining the record is
// released.
void TRN_commit(EngineContext* context, TransactionRecord* transaction, bool retaining);

// First phase of a two-phase commit: state limbo on disk, TRF_PREPARED.
void TRN_prepare(EngineContext* context, TransactionRecord* transaction, uint32_t description_length,
                 const uint8_t* description);

// Rolls back: committed when every change could be undone, else dead.  A
// failed undo is not reported (the transaction becomes dead).
void TRN_rollback(EngineContext* context, TransactionRecord* transaction, bool retaining);

// Reconnects to a limbo transaction whose number is the little-endian
// integer of message (1 to 4 bytes).  read_only_database; no_recon + tra_state
// when the number is not in limbo; bad_tpb_form for a length outside 1..4.
TransactionRecord* TRN_reconnect(EngineContext* context, const uint8_t* message, uint32_t length);

// Frees the transaction and everything it holds (its pool last).
void TRN_release(EngineContext* context, TransactionRecord* transaction);

// ---- states ----

// The state of number as transaction must see it (precommitted, self,
// committed below its oldest or for the system transaction, the state cache
// for read committed, its former numbers, later numbers active, else its
// vector).
TransactionState TRN_state_of(EngineContext* context, TransactionRecord* transaction, int32_t number);

// The state after waiting (wait) for number's lock; an active state whose
// lock is free becomes dead on the inventory page.
TransactionState TRN_wait_for(EngineContext* context, TransactionRecord* transaction, int32_t number, bool wait);

// At the first attachment of a writable database with no transactions:
// every active state from the oldest active to next becomes dead.
void TRN_cleanup_dead(EngineContext* context);

// The database's system transaction (number 0, TRF_SYSTEM | TRF_IGNORE_LIMBO),
// in its permanent pool; made once.
TransactionRecord* TRN_init_system_transaction(EngineContext* context);

// Whether any transaction lock exists under the database lock.
bool TRN_any_active(EngineContext* context);

// Releases the reservations and the lock of every transaction of attachment.
void TRN_release_attachment_locks(EngineContext* context, AttachmentRecord* attachment);

// ---- inside the layer ----

// Parses the TPB into transaction (flags, reservation levels) and takes the
// reservation locks.
void TRN_parse_tpb(EngineContext* context, TransactionRecord* transaction, uint32_t length, const uint8_t* tpb);
// Records level as the wanted level of the transaction's lock block for the
// relation (the highest wins).
void TRN_reserve_relation(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                          uint8_t level);
// The transaction's state vector entry (the 2 bits of number).
TransactionState TRN_state_in_vector(const TransactionRecord* transaction, int32_t number);

}  // namespace Kolvane
