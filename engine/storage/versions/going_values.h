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

}  // namespace Kolvane
