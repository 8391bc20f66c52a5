// index_maintenance.h: keeping a relation's indices in step with its
// records: the keys of stored and modified records with the checks of
// unique indices, and the key checks of modify and erase.
#pragma once

// A key goes into the tree first (BTX_insert_key); for a unique index the
// tree answers with the record numbers of every entry that has an equal
// key, on the leaf and on the right siblings the run of equal keys goes on
// to.  Each of those records is then judged as the transaction sees it:
//
//   candidate                          judged
//   the record itself                  skipped
//   gone, dead, or deleted (committed) skipped
//   deleted by a transaction still     a duplicate (its erase may still be
//   running                            undone)
//   alive, some indexed field null on  no duplicate
//   one side only, a field unequal,
//   or every field null on both sides
//   alive, every indexed field equal   a duplicate
//
// A writer still running is waited for as the record-version layer does
// (a no-wait transaction does not wait and counts the record).  The entry
// of a refused key stays in the tree: the statement that made it is undone
// and its record backed out, and the duplicate check skips entries whose
// record is gone, as garbage collection removes them later.
//
// Failures come back as an IndexResult with the relation and the index id
// that failed in the out arguments; the caller reports it
// (ERRS_report_index_error).  Errors of page fetches and of waits are
// thrown.  Nothing is held when a routine returns.

#include <cstdint>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// The results under their usual names.
inline constexpr IndexResult IDXR_OK = IndexResult::ok;
inline constexpr IndexResult IDXR_DUPLICATE = IndexResult::duplicate;
inline constexpr IndexResult IDXR_KEY_TOO_BIG = IndexResult::key_too_big;
inline constexpr IndexResult IDXR_CONVERSION = IndexResult::conversion_error;
inline constexpr IndexResult IDXR_FOREIGN_KEY = IndexResult::foreign_key;

// Adds the key of the stored record (record->number, record->record) to
// every index of its relation, checking unique indices.  On failure
// *relation and *index_id name the index that refused it; the keys of the
// indices before it stay.
IndexResult IDXM_insert_keys(EngineContext* context, RecordAccess* record, TransactionRecord* transaction,
                             RelationBlock** relation, uint8_t* index_id);

// For every index, the key of the new version goes in (with the checks)
// when it differs from the old version's; the old key stays until the old
// version is collected.
IndexResult IDXM_update_keys(EngineContext* context, RecordAccess* old_record, RecordAccess* new_record,
                             TransactionRecord* transaction, RelationBlock** relation, uint8_t* index_id);

// The checks of foreign keys that refer to a modified or erased record
// (foreign_keys.h).  Nothing is checked unless a foreign key refers to the
// relation (its pairings read again first when stale).  A modify is
// checked for every primary or unique index whose key changed, against the
// old values; an erase for every primary or unique index.  IDXR_FOREIGN_KEY
// names the referring index in the out arguments; a key that cannot be
// built names the checked index.  Foreign keys of the relation itself are
// checked when their keys go in (IDXM_insert_keys, IDXM_update_keys): a key
// with no null segment must find its row, else IDXR_FOREIGN_KEY names the
// foreign-key index.
IndexResult IDXM_check_modify(EngineContext* context, RecordAccess* old_record, RecordAccess* new_record,
                              TransactionRecord* transaction, RelationBlock** relation, uint8_t* index_id);
IndexResult IDXM_check_erase(EngineContext* context, RecordAccess* record, TransactionRecord* transaction,
                             RelationBlock** relation, uint8_t* index_id);

// Removes from every index of record->relation the entry (key, record->number)
// of each going version (stacks of RecordBuffer*, null: empty) unless a
// staying version has an equal key.  A version whose key cannot be built
// made no entry and is passed over.  Errors of page fetches are thrown.
void IDXM_remove_stale_keys(EngineContext* context, RecordAccess* record, StackNode* going, StackNode* staying);

// Makes the removal of record versions (garbage collection, undo) call
// IDXM_remove_stale_keys.
void IDXM_install_stale_key_removal();

}  // namespace Kolvane
