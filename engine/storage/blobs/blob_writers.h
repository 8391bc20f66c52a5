// blob_writers.h: who wrote the stored blobs whose commit some transaction
// may not see yet, kept per database, and the answer whether a reader may
// see a stored blob by the state of the transaction that stored it.
#pragma once

// A blob record (StoredBlobHeader) carries no transaction number: where a
// record version has its writer, a blob record has its lead page.  A stored
// blob takes its writer from the record version that takes its id, and a
// reader that found the id in a version it sees may read the blob; an id
// given from outside (guessed, forged) must be held against the writer
// itself.  So the database keeps, in memory, for every blob record stored
// while this process runs, the number of the transaction that stored it:
//
//   BlobWriterList (DatabaseRecord::blob_writers, made on first use in the
//   database's permanent pool)
//     -> BlobWriterSet {writer number, relation id, record numbers}, one per
//        writer and relation, newest first.
//
// Invariants:
//   1. A blob record number is in at most one set of its relation: noting a
//      writer takes the number out of every other set first (a record slot
//      freed by a deleted blob is taken again by a later one).
//   2. A set goes once its writer is committed and below the database's
//      oldest snapshot: every running transaction then started after that
//      commit and sees it, as the purge of back versions below the oldest
//      snapshot relies on too.  A set of a dead or limbo writer stays until
//      the blobs it lists are deleted (garbage collection, undo); an empty
//      set goes at once.
//   3. No set: the blob was stored before this process opened the database
//      (its writer committed then, or died before the crash that ended that
//      process and its record waits for the garbage collector), or by the
//      system transaction (number 0, committed for everyone).
//
// The states come from the transactions level, which stands above this one
// and installs its routines at its first start (BLOB_install_writer_states).
// Until then nobody can have stored a blob through a transaction, so every
// set is one of a transaction the reader cannot ask about: only the
// reader's own number is visible.
//
// Everything runs inside the engine scheduler, one thread at a time.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct BlobWriterList;  // blob_writers.cpp

// Block type of the list and its sets.
inline constexpr int16_t kBlobWriterSetType = 66;

// The transactions level's answers (TRN_state_of, TRN_fetch_state).
struct BlobWriterStates {
    // The state of number as reader must see it.
    TransactionState (*state_of)(EngineContext* context, TransactionRecord* reader, int32_t number) = nullptr;
    // The state of number now, as the inventory holds it.
    TransactionState (*current_state)(EngineContext* context, int32_t number) = nullptr;
};

// Installs the routines (copied; null uninstalls them).
void BLOB_install_writer_states(const BlobWriterStates* states);

// Notes that writer stored blob record number of relation_id (nothing for
// the system transaction).  Sets whose writers every transaction now sees
// committed are let go first.  std::bad_alloc leaves the number unnoted and
// is raised: the caller must not hand out the blob's id.
void BLOB_note_writer(EngineContext* context, const TransactionRecord* writer, uint16_t relation_id, int32_t number);

// Forgets the writer of blob record number of relation_id: the record was
// deleted.
void BLOB_forget_writer(EngineContext* context, uint16_t relation_id, int32_t number);

// Whether reader may read blob record number of relation_id: no writer is
// noted for it, or reader sees its writer as itself or committed.  A
// writer in limbo, active, or dead is not seen.
bool BLOB_writer_visible(EngineContext* context, TransactionRecord* reader, uint16_t relation_id, int32_t number);

// The sets the database's list holds now: one per writer and relation of
// the blobs some transaction may not see committed yet.
uint32_t BLOB_writer_set_count(const DatabaseRecord* database);

}  // namespace Kolvane
