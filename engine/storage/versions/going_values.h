// going_values.h: what goes with a record version that nobody can see any
// more: the index entries and blobs of its values that no staying version
// still has.
#pragma once

// The one place every removal of versions calls (backout, purge, expunge
// and chain deletion in record_garbage.h, versions replaced for good in
// undo_log.h).  Blobs: BLOB_collect_garbage.  Index entries: the index
// level removes the keys of going values here once indices exist; the
// call joins this routine and no other.

#include <cstdint>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// going, staying: stacks of materialised RecordBuffer* (null: empty).
// prior_page: the page the going versions were deleted from (or replaced
// on); what is removed here reaches the disk after it.
void REC_remove_going_values(EngineContext* context, RelationBlock* relation, StackNode* going, StackNode* staying,
                             int32_t prior_page);

}  // namespace Kolvane
