// index_builds.h: making a new index from the records a relation holds
// (through the sort and the bulk load), dropping one or all of a
// relation's indices, and recounting an index's selectivity.
#pragma once

// A build reads every record in record-number order and every version of
// each, older versions first, since other attachments keep working while it
// runs and each version a transaction may still see needs its entry.  One
// sort record goes in per distinct (key, record number); the tree is then
// loaded bottom-up from the sorted records (btree_load.h).
//
// Foreign-key indices: every version whose key has no null segment must
// find the row it refers to in the referenced index (as the build's
// transaction, or the system transaction, sees it); one that does not
// ends the build with foreign_key naming the index being built and its
// constraint.
//
// Unique indices: two current versions with equal keys are a duplicate and
// the build fails with no_dup and the index name.  Keys whose segments are
// all null never count, and the keys of older versions never count either.
//
// What a failure leaves: nothing.  The slot reserved for the build is freed
// again, the sort is ended, the versions read are freed and the relation's
// scan counter is lowered on every path, error or cancel.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

// Bugcheck of a built key longer than the build's key length.
inline constexpr int kBuildKeyOverflow = 174;
// Bugcheck of a foreign-key index whose referenced index is not known.
inline constexpr int kBuildPartnerMissing = 173;
// An index whose key bound (BTX_max_key_size) reaches this is not built.
inline constexpr uint32_t kBuildKeyLimit = 256;

// Builds the index of description (segments and IDXF_ flags) over every
// record of relation.  *index_id (when given) gets the slot; *selectivity
// the new tree's.  With a transaction the slot is noted as its build and
// garbage met on the way is collected.  Errors: no_meta_update with max_idx
// or index_root_page_full (no slot), with keytoobig (a key bound too long
// for an index); imp_exc with keytoobig for a record whose key is longer
// than kMaxStoredKey; foreign_key for a foreign key without its row, bugcheck 173
// when the index it refers to is not known (key_partners.h); no_dup for a
// duplicate in a unique index; a conversion error of a key; a cancel.
void IDXM_build_index(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                      const char* index_name, uint8_t* index_id, TransactionRecord* transaction, float* selectivity);

// Signals the index (index_blocks.h: every attachment lets go of what it
// keeps for it), then frees slot index_id of the relation's index root page
// and its tree.
void IDXM_drop_index(EngineContext* context, RelationBlock* relation, uint8_t index_id);

// Frees every slot below the slot count and the trees under them.
void IDXM_drop_all_indices(EngineContext* context, RelationBlock* relation);

// Recounts the selectivity of index_id (1 / distinct keys) and stores it.
float IDXM_selectivity(EngineContext* context, RelationBlock* relation, uint8_t index_id);

}  // namespace Kolvane
