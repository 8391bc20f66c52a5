// going_values.cpp: the index entries and blobs of going record versions.

#include "engine/storage/versions/going_values.h"

#include "engine/storage/blobs/blob_garbage.h"

namespace Kolvane {

void REC_remove_going_values(EngineContext* context, RelationBlock* relation, StackNode* going, StackNode* staying,
                             int32_t prior_page) {
    if (!going)
        return;
    // Index entries of the going values are removed here once indices exist.
    BLOB_collect_garbage(context, going, staying, prior_page, relation);
}

}  // namespace Kolvane
