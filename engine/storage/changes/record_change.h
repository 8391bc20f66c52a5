// record_change.h: changing records (REC_store, REC_modify, REC_erase) and
// taking a record for the transaction without changing it
// (REC_lock_current_version), with the steps they share.
#pragma once

// A change never overwrites a version another transaction may still need.
// Store writes a new primary version.  Modify and erase first store the
// version being replaced as a back version (REC_prepare_update: whole, or as
// the differences that turn the new data back into the old when that string
// is shorter than the old data and than kSqzMaxDifferenceLength, 1024,
// and the new version replaces the old one without a split; the new version
// then carries RECF_DIFFERENCES), then write the new version or
// a deleted stub over the record's primary position (REC_replace_record) and
// delete the fragments of what was there.  A version that is already the
// transaction's own is replaced in place (REC_update_in_place) and an undo
// image keeps its former data; a differences back version based on it is
// first stored again whole, since its base is about to change.
// REC_lock_current_version makes the newest version the transaction's own
// with its data unchanged (the copy behind it is a differences string that
// keeps every byte).
//
// Before the primary position is rewritten, the writer of its newest
// version decides:
//   writer             what the change does
//   committed, self    goes on when the record is still as the back version
//                      was made from, else makes the back version again
//   active, limbo      waits with every page released (a no-wait transaction
//                      does not wait), then fetches the record again
//   committed after    deadlock + update_conflict: a writer met after the
//   the wait           wait, or one that committed after a read-committed
//                      transaction read the record
//   committed erase    deadlock + update_conflict for a modify or erase
//                      (every isolation; read committed meets it after
//                      waiting for the eraser or with a record read before
//                      the erase); a lock finds the record gone
//   limbo after wait   deadlock + trainlim
//   dead               backed out first
//
// Invariants:
//   1. The back version is stored before the primary position is rewritten,
//      and it is pushed on the precedence list that the primary page is
//      written after: no page on disk points at a version not yet there.
//      The pages of the blob records the new data's fields took (the record
//      buffer's precedence list) go on the same list, so no record on disk
//      names a blob whose record is not there yet.
//   2. Before the primary position changes, its newest version is
//      committed or the transaction's own; a writer still active is waited
//      for with every page released, and the record is fetched again after
//      the wait.
//   3. A change that fails leaves its stored back version deleted again;
//      the record keeps its former newest version.
//   4. Every change sets TRF_WRITTEN first and, under a savepoint with a
//      running statement (verb count above 0), is posted to its undo log.
//   5. Every change first claims the relation for writing
//      (RLK_claim_relation); the system transaction claims nothing.
//
// Failures: deadlock + update_conflict for a lost race (at once for a
// no-wait transaction), deadlock + trainlim for a writer in limbo, the
// claim's errors (read_only_trans, lock_conflict, deadlock); bugchecks 186
// (record missing where it must exist), 291 (back version missing).  A
// record erased under a change is a lost race, never a bugcheck: no
// sequence of client calls stops the database.
//
// Changes to the catalogue's relations pass their refusals and privilege
// checks and post their deferred work first (system_rows.h).
//
// Not yet: the removal of index entries of discarded versions (their seam
// is going_values.h).
//
// The accesses: `current` is the record as the caller read it (REC_get with
// a pool: position, header fields and record buffer of the version seen,
// no page held).  `new_access` holds the new data in its record buffer
// (format set: the format of the new version; else the relation's current).
// Nothing is held when a routine returns.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/records/record_access.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Answers of REC_prepare_update.
enum class UpdatePrepared {
    ready,     // the back version is stored and the record held for writing
    conflict,  // another transaction's change stands in the way
    gone,      // the record is gone
};

// Operations of the system-relation side effects.
inline constexpr int kRecOperationStore = 1;
inline constexpr int kRecOperationModify = 2;
inline constexpr int kRecOperationErase = 3;

// Stores new_access's record as a new primary version of its relation;
// new_access gets its number and position.
void REC_store(EngineContext* context, RecordAccess* new_access, TransactionRecord* transaction);

// Replaces current's record by new_access's data.  Afterwards current
// describes the new primary version (its record buffer still holds the old
// data).
void REC_modify(EngineContext* context, RecordAccess* current, RecordAccess* new_access,
                TransactionRecord* transaction);

// Deletes current's record (a deleted stub becomes its newest version).
void REC_erase(EngineContext* context, RecordAccess* current, TransactionRecord* transaction);

// Makes the transaction the writer of the record's newest version without
// changing its data (the former version stays as a back version).  False
// when the record is gone.
bool REC_lock_current_version(EngineContext* context, RecordAccess* access, TransactionRecord* transaction);

// ---- inside the layer ----

// Stores the back version of current (seen: the writer of the version the
// caller read) and positions current on the record's primary version with
// its page held for writing.  new_access: the new data (the back version
// may then be its differences, and new_access gets RECF_DIFFERENCES, unless
// the page shows that the new version will be split); null
// for an erase.  same_data: the back version keeps every byte (a lock).
// back gets the stored back version's position.  -> UpdatePrepared::ready
// (page held, back version's page pushed on *precedence),
// UpdatePrepared::conflict or UpdatePrepared::gone (nothing held, the back version
// deleted again).
UpdatePrepared REC_prepare_update(EngineContext* context, TransactionRecord* transaction, int32_t seen,
                                  RecordAccess* current, RecordAccess* back, RecordAccess* new_access,
                                  StackNode** precedence, bool same_data);

// access is positioned on the primary version (page held for writing) and
// carries the new header (transaction, format, flags, back pointer) and
// image (address, length): writes it there and deletes the fragments of
// the version that was there.  Released afterwards.
void REC_replace_record(EngineContext* context, RecordAccess* access, StackNode** precedence,
                        TransactionRecord* transaction);

// The newest version of current's record is the transaction's own:
// replaces its data by new_access's in place (a differences back version
// based on it is first stored again whole).
void REC_update_in_place(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                         RecordAccess* new_access);

// current carries RAF_REFETCH (an inner change of the record happened):
// fetches it again, chooses and materialises the visible version and clears
// the flag.  Fails with deadlock + update_conflict when no version is
// visible, or, for a read-committed transaction, when its writer is not the
// one seen before.
void REC_refetch_for_change(EngineContext* context, RecordAccess* current, TransactionRecord* transaction);

}  // namespace Kolvane
