// going_values.h: what goes with a record version that nobody can see any
// more: the index entries and blobs of its values that no staying version
// still has.
#pragma once

// The one place every removal of versions calls (backout, purge, expunge
// and chain deletion in record_garbage.h, versions replaced for good in
// undo_log.h).  Blobs: BLOB_collect_garbage.  Index entries: the routine
// the index level installs (REC_install_going_keys), which removes the keys
// of going versions that no staying version shares.

#include <cstdint>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// going, staying: stacks of materialised RecordBuffer* (null: empty).
// prior_page: the page the going versions were deleted from (or replaced
// on); what is removed here reaches the disk after it.
// number: the record the versions belong to.
void REC_remove_going_values(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                             StackNode* staying, int32_t prior_page);

// Removes the index keys of going versions of record number that no
// staying version has (installed by the index level; null uninstalls).
using GoingKeysRoutine = void (*)(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                                  StackNode* staying);
void REC_install_going_keys(GoingKeysRoutine routine);

// Whether staying keeps everything that going's values hold: the same blob
// id in each blob or array field where going has one, and an equal key in
// every index of the relation (through the routine the index level
// installs with REC_install_kept_keys).  True means that no index entry or
// blob goes with going while staying stays, so a walk gathering the staying
// versions may stop there.  Without an installed key routine the answer is
// false while a going-keys routine is installed (keys cannot be judged),
// and rests on the blobs alone when neither is.
bool REC_going_kept_by(EngineContext* context, RelationBlock* relation, const RecordBuffer* going,
                       const RecordBuffer* staying);

// Whether staying makes every index key going makes (installed by the
// index level next to its going-keys routine; null uninstalls).
using KeptKeysRoutine = bool (*)(EngineContext* context, RelationBlock* relation, const RecordBuffer* going,
                                 const RecordBuffer* staying);
void REC_install_kept_keys(KeptKeysRoutine routine);

}  // namespace Kolvane
