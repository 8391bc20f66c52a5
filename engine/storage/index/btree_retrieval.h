// btree_retrieval.h: index retrievals (a lower and an upper bound over the
// leading segments of one index) turned into record bitmaps: the bound
// keys, the descent to the first leaf, and the leaf scan against the upper
// key.
#pragma once

// A retrieval may return records outside its exact bounds (an equality on
// the first segments of a compound key also takes keys whose segment only
// begins with the value): the caller checks its condition on every record
// fetched.  Scans hold one leaf at a time for reading, handing it over to
// the right sibling; since pages may split between two fetches every walk
// follows right siblings, so a split never hides an entry.

#include <cstdint>

#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/btree_page_format.h"

namespace Kolvane {

// Retrieval flags.
inline constexpr uint16_t IRF_PARTIAL = 0x01;     // not every segment is bound
inline constexpr uint16_t IRF_STARTING = 0x02;    // the last bound value is a STARTING WITH prefix
inline constexpr uint16_t IRF_EQUALITY = 0x04;    // the bounds come from equalities
inline constexpr uint16_t IRF_DESCENDING = 0x10;  // the index is descending
// The flags a leaf scan reads.
inline constexpr uint16_t kIrfScanFlags = IRF_PARTIAL | IRF_STARTING | IRF_EQUALITY | IRF_DESCENDING;

// Message number raised when a retrieval names an index slot not in use.
inline constexpr int kBtxIndexMissing = 260;

// One retrieval, as the optimizer builds it.
struct IndexRetrieval {
    IndexDescription description;  // of the index (room for every segment)
    uint16_t index_id = 0;
    uint16_t flags = 0;  // IRF_
    RelationBlock* relation = nullptr;
    uint16_t lower_count = 0;       // lower-bound values
    uint16_t upper_count = 0;       // upper-bound values
    IndexKey* given_key = nullptr;  // when set: both bounds, instead of the values
    // Value expressions: the lower bound's from 0, the upper bound's from
    // description.segment_count on.
    TreeNode* values[2 * kMaxIndexSegments] = {};

    bool has_lower() const { return given_key || lower_count; }
    bool has_upper() const { return given_key || upper_count; }
};

// Where the last evaluation of one retrieval began: the pages its descent
// went through, the relation's index root page first and the leaf last,
// each with its buffer's change sequence then (PCACHE_page_sequence).  The
// next evaluation with a lower bound starts on that leaf, without the
// descent, when every page of the path is still unchanged in the cache and
// the leaf's first entry is below the new lower key: an unchanged index
// root page means no index of the relation was made or dropped, unchanged
// pages above the leaf still link it into the tree (unlinking a page
// changes its parent or its left sibling), and as the level is in key order
// the first entry not below the key is then found from that leaf exactly as
// from the one a descent would reach.  Anything else takes the descent and
// keeps its path.  Zeroed: nothing kept.
// The leaf's first key and the key of its end-of-page marker (its right
// sibling's first key) are kept too, so that a key outside them is sent to
// the descent before the leaf is fetched.  The end key is taken only when
// the leaf has its search aid; without it the hint serves only a search
// from the node below (which meets the end-of-page marker when the key lies
// beyond the leaf, and then descends).
// The node the last evaluation's search found on that leaf is kept with its
// full key (offset 0: none); while the leaf is unchanged that offset is
// still the node's, and a search for a key above it starts there rather
// than at the leaf's first node or search aid sample.
inline constexpr uint32_t kBtxProbePath = 10;  // the index root page and up to 9 levels
struct IndexProbeHint {
    const DatabaseRecord* database = nullptr;  // whose pages; null: nothing kept
    bool descending = false;                   // the index's, as its slot held it
    bool end_known = false;                    // end_key and last_leaf were taken
    bool last_leaf = false;                    // the leaf ends the level (no end key)
    uint8_t depth = 0;                         // pages kept
    int32_t pages[kBtxProbePath] = {};
    uint32_t sequences[kBtxProbePath] = {};
    uint16_t first_length = 0;
    uint16_t end_length = 0;
    uint8_t first_key[kMaxStoredKey + 1] = {};
    uint8_t end_key[kMaxStoredKey + 1] = {};
    uint16_t found_offset = 0;
    uint16_t found_length = 0;
    uint8_t found_key[kMaxStoredKey + 1] = {};
};

// The impure space of a request's index retrieval node: its bitmap (first,
// so that the space reads as the bitmap pointer every bitmap node keeps)
// and the hint its evaluations leave for the next.
struct IndexRetrievalImpure {
    NumberBitmap* bitmap;
    IndexProbeHint hint;
};

// Sets in *bitmap (emptied first) the record number of every leaf entry in
// the retrieval's range.  Errors of evaluating the bound values pass through.
// hint, when given, is the retrieval's own (see IndexProbeHint): the range is
// the same with it and without.
void BTX_evaluate_range(EngineContext* context, const IndexRetrieval& retrieval, NumberBitmap** bitmap,
                        IndexProbeHint* hint = nullptr);

// Builds the bound keys (into lower and upper, for the bounds the
// retrieval has) and descends to the leaf where a forward scan (backwards
// false) or a backward scan begins: the page comes back fetched for reading
// in window, *description is the index's as its slot holds it.  Raises
// message kBtxIndexMissing when the slot is not in use.
IndexTreePage* BTX_find_leaf_page(EngineContext* context, const IndexRetrieval& retrieval, PageWindow* window,
                                  IndexDescription* description, IndexKey* lower, IndexKey* upper, bool backwards);

// Scans page from node against the upper key, setting the record numbers
// of the entries within it; matched: the bytes the node before shares with
// the key.  -> true when the page's end-of-page marker was reached (go on at
// the right sibling's first node with matched 0), false when the scan is
// over.  upper's buffer may be padded beyond its length (the length stays).
bool BTX_scan_leaf(EngineContext* context, const IndexTreePage* page, const IndexNodeHeader* node,
                   NumberBitmap** bitmap, uint16_t matched, IndexKey* upper, uint16_t flags);

}  // namespace Kolvane
