// btree_free.h: freeing every page of an index tree, level by level from
// the root, when an index is dropped or a bulk load fails.
#pragma once

// Each level is walked from its leftmost page along the right siblings; the
// level below starts at the first child of the level's first page.  Every
// page is fetched for writing with the large-scan hint, released to the
// cache's cold end and freed, each free recorded only after the page freed
// before it (the first after prior) has been written.  A page that is not a
// tree page of the relation and index ends the walk quietly: what a damaged
// tree still holds is left allocated, never freed twice.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

void BTX_free_tree_pages(EngineContext* context, uint16_t relation_id, uint8_t index_id, int32_t root, int32_t prior);

}  // namespace Kolvane
