// blob_garbage.h: removing the blobs that only going record versions refer
// to, measured against the versions that stay.
#pragma once

// A record version that goes (backed out, purged, expunged, or replaced in
// place for good) takes its blobs with it unless a version that stays holds
// the same id in the same field.  The blob fields of a version are found
// through its record format's field descriptors (RecordFormat::fields); a
// format without them has none.

#include <cstdint>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// going and staying: stacks of RecordBuffer* (materialised versions; a null
// list is empty).  For each going version and each of its blob and array
// fields that is not null: the same id in a later going version is marked
// null there (so that it is deleted once); a staying version with the same
// id in that field keeps the blob; otherwise it is deleted
// (BLOB_delete_by_id), its record written after prior_page.
void BLOB_collect_garbage(EngineContext* context, StackNode* going, StackNode* staying, int32_t prior_page,
                          RelationBlock* relation);

// Whether record's format has a blob or array field that is not null
// (nothing else can go with the record's data).
bool BLOB_record_has_blobs(const RecordBuffer* record);

}  // namespace Kolvane
