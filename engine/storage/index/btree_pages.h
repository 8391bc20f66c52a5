// btree_pages.h: what insertion, removal and the tree walks share above the
// node level: the insertion request, fetching a tree page of one index
// through the cache with its identity checked, and a page's fill state.
#pragma once

// A tree page fetched here is held to the index it is reached for: type 7
// (the cache's check), the relation and index id of the request and the
// level the walk expects.  A page that is not is damage: corruption 204
// (kBtxCorruption), raised after the window is released.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

// An entry to add or remove.  On a leaf the number is a record number; on a
// higher level a child page, and sibling is the page that followed the page
// that split (its right sibling before the split): among equal keys the new
// pointer goes directly in front of that page's pointer.  duplicates
// collects, for a unique index, the record numbers of the live entries with
// an equal key (the caller owns and frees the bitmap).
struct IndexInsertion {
    int32_t number = 0;
    int32_t sibling = 0;
    IndexDescription* description = nullptr;
    RelationBlock* relation = nullptr;
    const IndexKey* key = nullptr;
    NumberBitmap* duplicates = nullptr;
};

// Whether the insertion's index keeps its keys in descending order.
inline bool BTX_descending(const IndexInsertion* insertion) {
    return (insertion->description->flags & IDXF_DESCENDING) != 0;
}

// Where a page stands after a node left it.
enum class NodeFill {
    NF_EMPTY,            // the first node is an end marker
    NF_SINGLE,           // one entry
    NF_BELOW_THRESHOLD,  // length below page size / 4
    NF_ABOVE_THRESHOLD,  // anything else; also: nothing more to do
};

// The guard's window moved to the right sibling of page, for reading; a
// page without one is damage (corruption 204).
IndexTreePage* BTX_guard_right_sibling(PageGuard* guard, const IndexTreePage* page);

// One step of a descent from the branch page in window: walks right while
// the insertion's key lies beyond the page, then hands the window over to
// the child the key belongs under (for writing with write_child, else for
// reading).  -> the branch page the child was reached from.
int32_t BTX_descend_to_child(EngineContext* context, PageWindow* window, IndexTreePage* page,
                             const IndexInsertion* insertion, bool write_child);

// Level wanted of BTX_fetch_tree_page when any level will do.
inline constexpr int kBtreeAnyLevel = -1;

// Fetches page into window at lock level and checks that it belongs to the
// relation and index and lies at level (kBtreeAnyLevel: any).
IndexTreePage* BTX_fetch_tree_page(EngineContext* context, PageWindow* window, int32_t page, int lock_level,
                                   uint16_t relation_id, uint8_t index_id, int level);

// Hands window over to page the same way (the page held before is released
// once the new one is had).
IndexTreePage* BTX_handoff_tree_page(EngineContext* context, PageWindow* window, int32_t page, int lock_level,
                                     uint16_t relation_id, uint8_t index_id, int level);

// The root page of index id in the index root page held in window;
// corruption 204 when the slot holds no tree.
int32_t BTX_tree_root(const PageWindow* root_window, uint8_t index_id);

// The fill state of a page.
NodeFill BTX_node_fill(const IndexTreePage* page, uint32_t page_size);

// Whether node, whose full key is in key_bytes (key_length bytes), has
// exactly key.
bool BTX_same_key(const uint8_t* key_bytes, uint16_t key_length, const IndexKey* key);

// Counts the thread's quantum down and visits the scheduler when it runs out
// (a cancel or shutdown raises).
void BTX_count_quantum(EngineContext* context);

}  // namespace Kolvane
