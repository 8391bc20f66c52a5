// transaction.h: the TRN_ routines that start transactions, parse their
// parameter blocks and answer for the states of transaction numbers; the
// record itself is engine/shared/objects/transaction_record.h.
#pragma once

// Life of a transaction (the routine that makes each step):
//
//   TRN_start --> active --TRN_prepare--> limbo --TRN_commit--> committed
//                   |   \--TRN_commit-----------------------> committed
//                   +--TRN_rollback--+-- limbo too ----------> committed (all undone) or dead
//   TRN_reconnect --> limbo (a prepared transaction of an earlier attachment)
//   retaining ends (TRN_commit / TRN_rollback with retaining): the old number
//   gets its end state, the record goes on under a new number.
// The ends (commit, prepare, rollback, reconnect, release) undo or keep
// what the transaction changed, so they stand above the record changes:
// engine/storage/changes/transaction_end.h.
//
// Numbers come from the header page's next transaction; each number's
// 2-bit state (TS_ACTIVE .. TS_COMMITTED) lives on an inventory page
// (transaction_inventory.h).  A snapshot transaction copies the states from
// (oldest interesting & ~3) to its number into its own vector at start; a
// read-committed one asks the database's state cache.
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
//   8. The header page counts every number given out; while this process
//      is alone at the database it counts a reservation ahead of them (up
//      to 100 numbers, never past the inventory page of the last one), and
//      changes only when the reservation moves on, taking the raised oldest
//      numbers with it; the database record keeps the real next number
//      (trn_next_given).  A page that holds a number (a record, a state)
//      reaches the disk only under a header that counts it, so after a
//      crash no number on disk is given out again; the reserved numbers
//      not used read active and are turned dead like any leftover.
//
// A start that finds a sweep due (sweep interval set, more than it between
// the oldest interesting transaction and the oldest snapshot, the oldest
// interesting one not in limbo) calls the sweep starter the changes level
// installs (TRN_set_sweep_starter, done by TRN_install_sweep_starter of
// sweep.h); without one it starts nothing.
//
// Requests: the relations and procedures that the requests started in a
// transaction use are held by it until it is released
// (TRN_note_resources), and a released transaction is cleared from every
// request that names it.  Both belong to the request layer, which installs
// the routines (TRN_set_request_routines); without them nothing is held
// and nothing cleared.
//
// Not yet: RDB$TRANSACTIONS rows for limbo transactions, and write-ahead
// log and journal records.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct RelationBlock;         // engine/shared/objects/metadata_records.h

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

// ---- starting ----

// Starts a transaction in context's attachment with the TPB (length 0:
// concurrency, wait, read-write).  Fails with shutinprog, bad_tpb_form
// (+ wrotpbver), bad_tpb_content (+ random or relnotdef), deadlock or
// lock_conflict; a failed start leaves nothing behind (pool, locks).
TransactionRecord* TRN_start(EngineContext* context, uint32_t tpb_length, const uint8_t* tpb);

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

// Called when a request starts in transaction: adds each relation and
// procedure of the request's resource list the transaction does not hold
// yet to the transaction's resources, counting one existence use of the
// relation or one use of the procedure (through the installed routine;
// none: nothing is held).  The system transaction holds nothing.
void TRN_note_resources(EngineContext* context, TransactionRecord* transaction, const ResourceItem* resources);

// The request layer's part of a transaction's life.
struct TransactionRequestRoutines {
    // Adds the resources of the list the transaction does not hold yet,
    // each counted once.
    void (*note_resources)(EngineContext* context, TransactionRecord* transaction, const ResourceItem* resources);
    // At the release: gives every held use back and clears the
    // transaction from the requests of its attachment.
    void (*release)(EngineContext* context, TransactionRecord* transaction);
    // At the start of a TRF_RESTART_REQUESTS transaction: every request
    // (and instance) of its attachment that is running in another
    // transaction is unwound there and started again in this one.  Errors
    // are thrown and fail the start.
    void (*restart)(EngineContext* context, TransactionRecord* transaction) = nullptr;
};
// Installs the routines (copied; null: none).
void TRN_set_request_routines(const TransactionRequestRoutines* routines);
// Runs the installed release routine (the transaction's release calls it).
void TRN_release_requests(EngineContext* context, TransactionRecord* transaction);
// Runs the installed restart routine (TRN_start calls it for a transaction
// with TRF_RESTART_REQUESTS; without a routine no request can be running).
void TRN_restart_requests(EngineContext* context, TransactionRecord* transaction);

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

// The routine a start calls when a sweep is due (the sweep thread's
// start, which answers whether a thread started and logs its failures).
using SweepStarterRoutine = bool (*)(EngineContext* context, DatabaseRecord* database);
void TRN_set_sweep_starter(SweepStarterRoutine routine);  // null: none

}  // namespace Kolvane
