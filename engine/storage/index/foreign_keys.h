// foreign_keys.h: the judgement of records met under an equal key (the
// duplicate check of unique indices and of foreign keys) and the partner
// checks of foreign keys: a stored foreign key must find its primary or
// unique row, and a referenced row must not go while a foreign key refers
// to it.
#pragma once

// Partner check of a record against the index at the other end of a
// pairing: the record's values of its own index's segments are made into a
// key of the partner index (the partner's key types and direction), every
// partner entry equal to it is retrieved, and each candidate is judged as
// the transaction sees it (IDXM_find_duplicate).  A candidate whose writer
// is still running and that a no-wait transaction cannot wait for counts
// the way that refuses the change: as present while a referenced row is
// changed, as absent while a foreign key looks for its row.
//
// A key with a null segment refers to nothing: a foreign key holding one
// is stored unchecked, and a row whose old key held one is never
// referenced.

#include <cstdint>

#include "engine/shared/base/number_bitmap.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// How a candidate is judged when its writer's fate cannot be learnt.
enum class Undecided { counts, does_not_count };

// Whether one of the candidates (record numbers of candidate_relation met
// under the record's key) is a record the transaction must treat as
// holding the same values: the candidate's fields by candidate_description
// against the record's by record_description.  The record itself is
// skipped when both are of one relation.  A candidate erased by a
// transaction still running counts.
bool IDXM_find_duplicate(EngineContext* context, RecordAccess* record, const IndexDescription& record_description,
                         RelationBlock* candidate_relation, const IndexDescription& candidate_description,
                         NumberBitmap* candidates, TransactionRecord* transaction, Undecided undecided);

// A foreign-key index: whether record (of the index's relation) finds its
// primary or unique row.  -> ok (found, or a null segment), foreign_key (no
// row, or the pairing is not known), a key failure (conversion_error with
// the error pending).
IndexResult IDXM_check_foreign_key(EngineContext* context, RecordAccess* record, const IndexDescription& description,
                                   TransactionRecord* transaction);

// The same check of one record version against a known partner (the
// build's per-version check); record may be a bare buffer.
IndexResult IDXM_check_partner_row(EngineContext* context, RelationBlock* relation, RecordBuffer* record,
                                   int32_t number, const IndexDescription& description, RelationBlock* partner,
                                   uint8_t partner_index, TransactionRecord* transaction);

// A primary or unique index: whether a foreign key still refers to the
// values record holds in it.  -> ok, or foreign_key with *relation and
// *index_id naming the referring index; a key failure as above.
IndexResult IDXM_check_referring_keys(EngineContext* context, RecordAccess* record,
                                      const IndexDescription& description, TransactionRecord* transaction,
                                      RelationBlock** relation, uint8_t* index_id);

// Whether the relation has a primary or unique index that a foreign key
// refers to (its lists read again first when they are stale).
bool IDXM_is_referenced(EngineContext* context, RelationBlock* relation);

}  // namespace Kolvane
