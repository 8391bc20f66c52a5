// going_values.cpp: the index entries and blobs of going record versions.

#include "engine/storage/versions/going_values.h"

#include <atomic>

#include "engine/storage/blobs/blob_garbage.h"

namespace Kolvane {

namespace {
std::atomic<GoingKeysRoutine> going_keys{nullptr};
}  // namespace

void REC_install_going_keys(GoingKeysRoutine routine) { going_keys.store(routine, std::memory_order_release); }

void REC_remove_going_values(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                             StackNode* staying, int32_t prior_page) {
    if (!going)
        return;
    if (const GoingKeysRoutine keys = going_keys.load(std::memory_order_acquire))
        keys(context, relation, number, going, staying);
    BLOB_collect_garbage(context, going, staying, prior_page, relation);
}

}  // namespace Kolvane
