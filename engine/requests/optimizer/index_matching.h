// index_matching.h: how the optimizer finds one stream's records: matching
// conjuncts to index segments, ranking indices, the inversion (a tree of
// index retrievals and db-key lookups), navigation along one index, plan
// control, and the retrieval record source of a stream.
#pragma once

// Matching works on the work area's segment slots: slot i holds, for
// segment i of the index under test, a lower bound, an upper bound and the
// conjunct that gave them; callers clear them before each index.
//
// Scores rank the indices a conjunct set can use: 4096 per leading bound
// segment matched by an equality, 64 per leading bound segment, plus the
// index's segment count; 0 when the first segment has no bound.  An index
// whose selectivity is more than ten times the best kept one is left out of
// an inversion (unless it is unique, or the plan names it).

#include <cstdint>

#include "engine/requests/optimizer/optimizer_work.h"

namespace Kolvane {

// Reads the stream's index descriptions (its relation's, through the index
// root page), orders them by selectivity without a plan, and marks them
// against the stream's plan item.
void OPTZ_read_indices(OptimizerWork* work, uint8_t stream);

// Plan control over the indices read for the stream: with a plan item that
// reads the relation in storage order every index is excluded (0x01); one
// that names indices leaves those and excludes the rest; a navigational one
// marks its index for navigation (0x02) and excludes all (the walk is not a
// retrieval).  A named index the stream's relation lacks is `index_unused`
// with its name.  Without a plan item nothing changes.
void OPTZ_mark_plan_indices(OptimizerWork* work, uint8_t stream);

// Clears the first count segment slots.
void OPTZ_clear_segments(OptimizerWork* work, uint16_t count);

// Matches one conjunct against the index's segments (the slots keep the
// bounds found).  -> the number of segment matches.
int OPTZ_match_index(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, const IndexDescription& index);

// A node_or matches when both sides match; anything else when
// OPTZ_match_index finds a match.  On failure the first segment's bounds
// are cleared.
bool OPTZ_match_or(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, const IndexDescription& index);

// The score of the segment slots for index (see above).
uint32_t OPTZ_index_score(const OptimizerWork* work, const IndexDescription& index);

// Orders a stream's index descriptions by selectivity (at most
// kMaxIndexSlots; descending indices replace an equal ascending one only
// when clearly better).
void OPTZ_sort_indices(std::vector<IndexDescription>* indices);

// The first index of the stream (not excluded by the plan) that some unused
// conjunct computable from the active streams binds through its first
// segment.  -> whether there is one; *unique when such an index is unique.
bool OPTZ_indexed_relationship(OptimizerWork* work, uint8_t stream, bool* unique);

// The retrieval of one stream: see the header comment of index_matching.cpp.
// sort and project point at the pending sort and project (either may be
// null, and a consumed one is set to null); boolean receives, in outer
// mode, the own conjuncts that apply to this stream.
StreamBlock* OPTZ_make_retrieval(OptimizerWork* work, uint8_t stream, TreeNode** sort, TreeNode** project,
                                 bool outer, bool inner, TreeNode** boolean);

// After a selection is optimized: every index the stream's plan item names
// must have been used as named, else `index_unused` with its name.
void OPTZ_check_plan_indices(OptimizerWork* work, uint8_t stream);

}  // namespace Kolvane
