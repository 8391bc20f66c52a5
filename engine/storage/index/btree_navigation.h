// btree_navigation.h: the navigational index scan: a relation's records in
// index order, one per fetch, keeping its place in the tree between fetches
// while other work changes the pages.
#pragma once

// Keeping the place: after each record the scan saves its leaf page, the
// node's offset, the record number, the page buffer's change sequence and
// the node's full key.  The next fetch takes the saved node again when the
// page is unchanged; otherwise it walks the saved page (and its right
// siblings, where a split moved keys) to the saved key and stands on the
// first node not below it.  Records already returned are kept in a bitmap,
// so entries moved or added around the place are neither lost nor
// returned twice.  One leaf is held, for reading, only while nodes are
// examined: it is let go before every record fetch.
//
// States: NAVF_FIRST (set by the caller at every open) -> the first fetch
// descends to the first leaf (NAVF_AT_START until a record is fetched) ->
// positioned -> NAVF_AT_END at the end of the level or beyond the upper
// bound, which every further fetch returns until the next open.
//
// Only forward fetches are built.  A backward step needs the full keys and
// lengths of the nodes before the current one (an expanded copy of the
// page), which nothing builds; a backward fetch is refused.

#include <cstdint>

#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// State flags.
inline constexpr uint32_t NAVF_FIRST = 0x0001;     // start afresh
inline constexpr uint32_t NAVF_BACKWARD = 0x0010;  // the last step went backward
inline constexpr uint32_t NAVF_AT_START = 0x0400;
inline constexpr uint32_t NAVF_AT_END = 0x0800;
inline constexpr uint32_t NAVF_REFRESH = 0x2000;      // take the node at the position instead of stepping
inline constexpr uint32_t NAVF_KEY_CHANGED = 0x8000;  // the current node's key differs from the last one taken

// Directions of a fetch.
enum class NavigationDirection { forward = 0, backward = 1 };

// What the optimizer sets up for one navigational stream.
struct NavigationStream {
    IndexRetrieval* retrieval = nullptr;
    TreeNode* condition = nullptr;             // a second condition as a record bitmap, or null
    uint32_t open_count = 0;                   // changed at every open of the stream
    bool distinct_keys = false;                // only the first record of each key value
    TransactionRecord* transaction = nullptr;  // whose versions are read
    BlockPool* pool = nullptr;                 // records are materialised in it
};

// The scan's place between fetches (the request's per-execution state).
struct NavigationState {
    uint32_t flags = NAVF_FIRST;
    int32_t expanded_offset = -1;  // in an expanded copy of the page: never built
    int32_t record_number = 0;
    int32_t page = 0;         // the current leaf, 0 = no position
    uint32_t sequence = 0;    // of the page's buffer when the position was saved
    uint32_t open_count = 0;  // the stream's when the position was saved
    NumberBitmap* condition_bitmap = nullptr;
    NumberBitmap* returned = nullptr;  // records returned in this direction
    uint16_t node_offset = 0;
    IndexKey lower;  // the bounds, built at the first fetch
    IndexKey upper;
    IndexDescription description;  // the index's, as its slot holds it
    uint16_t key_length = 0;       // the current node's full key
    uint8_t key[kBtreeKeyBuffer] = {};
};

// Positions access (its relation set) on the next record in index order:
// true with the record materialised in the stream's pool, false at the end.
// A backward direction is refused with `random`.
bool INAV_fetch(EngineContext* context, const NavigationStream& stream, NavigationState* state, RecordAccess* access,
                NavigationDirection direction);

// Empties the returned-records bitmap and evaluates the stream's second
// condition, if any, into the state's bitmap.
void INAV_reset(EngineContext* context, const NavigationStream& stream, NavigationState* state);

// Frees the state's bitmaps.
void INAV_release(NavigationState* state);

// A node's full key against a bound -> -1, 0 or +1: the key order, where a
// key that goes on beyond a shorter bound counts as equal to it when the
// bound ends a whole segment (PARTIAL) or is a STARTING WITH prefix of a
// text segment.
int INAV_compare_keys(const IndexDescription& description, const uint8_t* key, uint16_t length, const IndexKey& bound,
                      uint16_t flags);

}  // namespace Kolvane
