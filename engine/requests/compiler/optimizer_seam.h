// optimizer_seam.h: how the compiler reaches the optimizer, which stands
// above it: an installable routine for a record selection, with a minimal
// stand-in (relations read in storage order) until one is installed.
#pragma once

// The optimizer installs its entry with CMP_set_optimizer when its module
// is initialised; CMP_optimize_rse, called by the second pass for every FOR
// loop and statistical or existential expression, calls whatever routine is
// installed.
//
// The stand-in (CMP_sequential_optimizer) compiles a selection of relation
// streams, optionally filtered by a boolean: a sequential source per
// relation, several of them crossed in the order written, the whole
// wrapped in a boolean source when there is one.  Anything else (outer
// joins, unions, aggregates, procedures, nested selections, sort, project,
// first, skip, plan) is refused with `wish_list` and a text naming what is
// missing.

#include "engine/requests/compiler/stream_block.h"

namespace Kolvane {

struct StackNode;

// The optimizer's entry: (context, scratch, node_rse, conjuncts inherited
// from the enclosing selection or null) -> the record source.
using CMP_optimizer_routine = StreamBlock* (*)(EngineContext* context, ParseScratch* scratch, TreeNode* rse,
                                               StackNode* inherited_conjuncts);

// Installs routine (null: the stand-in again).  -> the routine that was
// installed before.  Meant for start-up and tests, not while requests are
// compiled.
CMP_optimizer_routine CMP_set_optimizer(CMP_optimizer_routine routine);

// The stand-in described above.
StreamBlock* CMP_sequential_optimizer(EngineContext* context, ParseScratch* scratch, TreeNode* rse,
                                      StackNode* inherited_conjuncts);

// Optimizes a selection with no inherited conjuncts; a selection made by
// blr_singular gives its source kSourceSingular; the streams of its direct
// sources (relation and aggregate: argument 0; procedure: argument 2) are
// made inactive; the source is pushed on the scratch record's loop sources.
// -> the source.
StreamBlock* CMP_optimize_rse(EngineContext* context, ParseScratch* scratch, TreeNode* rse);

}  // namespace Kolvane
