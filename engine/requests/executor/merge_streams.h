// merge_streams.h: the merge join record source: two or more sort sources
// joined on equal keys, every combination of the records of one equal-key
// group of each delivered in turn.
#pragma once

// The source (StreamBlock kind merge): count n; arguments 2 i and 2 i + 1
// are the sort source of river i and the node_sort of its join keys (key k
// of every river is compared with key k of the others).
//
// Open: every sort source is opened (each reads all its rows into its
// sort); the join's run state (merge_streams.cpp) is made over them.
//
// Fetch: the merge machinery of the sort layer (sort_merge.h) forms the
// groups and steps through their combinations; each record it hands over
// is mapped into its streams as the sort source maps its own records.
// Keys compare through their expressions (CONV_compare_values), a null key
// below any value; the same comparison decides which records of a river
// make one equal-key group, so texts that differ only in trailing blanks
// (or are equal under their collation) fall into one group.  A record
// whose join key is null never joins: it is passed over while groups are
// formed, so NULL = NULL is no match, as an equality of two nulls is never
// true.
//
// Groups larger than one 64 KB block spill into a scratch file (never named
// on disk once made) through a work space; the file goes when the join is
// closed.  Close: the sort sources are closed and the run state freed.

#include "engine/requests/executor/stream_state.h"

namespace Kolvane {

void RSE_open_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);
bool RSE_fetch_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source);
void RSE_close_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);

// Tests: whether river i of an open merge has spilled to a scratch file.
bool RSE_merge_spilled(KEX_REQ* request, const StreamBlock* source, size_t river);

}  // namespace Kolvane
