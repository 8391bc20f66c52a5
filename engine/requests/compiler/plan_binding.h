// plan_binding.h: binding the items of an explicit plan to the streams of
// the record selection, through the views that were expanded into it.
#pragma once

// A plan item (node_retrieve) names a relation through a node_relation whose
// stream is that of the context the plan names, and optionally an alias
// text of blank-separated words.  A base relation's stream is taken as it
// is.  A stream whose view was expanded is searched through its stream map:
// a first word naming the view (its relation name or the stream's alias) is
// skipped; a plan naming the view itself takes the view's only base stream;
// remaining words pick streams of the map by alias or relation name, level
// by level through nested views; without words left, the map's stream of
// the item's relation is taken.
//
// The chosen stream is written into the item's node_relation and the item
// into the stream's slot (ScratchSlot::plan_item).  Errors, each with the
// relation's name: `view_alias` (the view has more than one base stream),
// `stream_not_found` (no stream matches, or the stream has no relation),
// `duplicate_base_table` (two streams of the map read the relation),
// `stream_twice` (the stream already has a plan item).

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Binds every node_retrieve of the plan tree (node_merge and node_join hold
// lists of items).
void CMP_bind_plan(EngineContext* context, ParseScratch* scratch, TreeNode* plan);

}  // namespace Kolvane
