// join_streams.h: the joining record sources: the cross join's odometer
// over its sub-sources and the outer join (left, and full with its second
// phase), with the nulling of the streams of a side without a partner.
#pragma once

// Cross join (count n, arguments 0..n-1 the sub-sources, outermost first):
// the first fetch opens and advances each sub-source in turn; advancing
// sub-source i fetches from it and, when it is exhausted, closes it,
// advances sub-source i - 1 and opens i again; sub-source 0 exhausted ends
// the join.  Later fetches advance the last sub-source, or the first one
// alone when the cross has kSourceCrossFirst.
//
// Outer join, arguments:
//   0 the outer (preserved) source      4 StackNode* of the union and
//   1 the inner (optional) source         aggregate sources of the inner
//   2 condition on the outer row alone    side (they get record buffers)
//     (or null)                         5 join condition (or null)
//   3 StackNode* of the inner side's    6 StackNode* of the outer side's
//     stream numbers                      stream numbers: a full join
// Stack objects that hold stream numbers hold them as integers
// (reinterpret_cast<void*>(intptr_t{stream})).
//
// First phase: every outer row comes with each inner row that meets the
// join condition; an outer row without such a row (or whose outer
// condition is false) comes once with the inner streams nulled.  A full
// join then reads the inner source again: each inner row that no outer row
// partners (outer condition, join condition and the boolean of a filter
// standing directly over the inner source, all true) comes once with the
// outer streams nulled.
//
// A nulled stream keeps (or gets) a record buffer whose format is set
// aside, so that every field of it reads as null; the next real record
// puts the format back.

#include "engine/requests/executor/stream_state.h"

namespace Kolvane {

bool RSE_fetch_cross(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);
void RSE_close_cross(EngineContext* context, StreamBlock* source, const StreamSteps& steps);

void RSE_open_outer_join(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);
bool RSE_fetch_outer_join(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);
void RSE_close_outer_join(EngineContext* context, StreamBlock* source, const StreamSteps& steps);

// Makes every field of stream read as null until its next real record.
void RSE_null_stream(EngineContext* context, KEX_REQ* request, uint32_t stream);

}  // namespace Kolvane
