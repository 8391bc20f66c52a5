// optimizer.h: the optimizer's entry: one record selection compiled into a
// tree of record sources, and the installation of that entry as the
// compiler's optimizer.
#pragma once

// OPTZ_compile, for one node_rse:
//   1. sort and project simplified (a project or sort a grouping already
//      delivers is dropped; a sort whose fields the project has reorders
//      the project and is dropped);
//   2. the boolean broken into conjuncts, equalities distributed;
//   3. each source set up: relations become base streams (their indices
//      read), unions, aggregates and procedures are built at once, nested
//      selections are optimized with the conjuncts they may use; each of
//      those becomes a river;
//   4. a join of more than five base streams grows the page cache, at most
//      to the MaxJoinCachePages setting;
//   5. inherited conjuncts appended, equalities distributed again over all;
//   6. an outer join built as such; otherwise rivers merged where equalities
//      join them, the base streams ordered by cost into rivers, merged again,
//      the rest crossed, and the conjuncts still unused wrapped around;
//   7. a pending project, then a pending sort, become sort sources; skip
//      and first wrap the result.
// What the call leaves: the record source tree (in the compilation's pool),
// the index resources noted on the scratch record, the impure space of
// every source, and the selection's sort, project and aggregate-ordering
// slots as far as steps 1 and the aggregate ordering cleared them.  On
// error nothing else is kept (the work area and the index descriptions read
// go with it).

#include "engine/requests/compiler/optimizer_seam.h"

namespace Kolvane {

struct OptimizerWork;
struct StackNode;

// Buffers per base stream a join of more than kOptzCacheGrowthStreams
// streams asks of the page cache.
inline constexpr uint32_t kOptzBuffersPerStream = 15;
inline constexpr uint32_t kOptzCacheGrowthStreams = 5;

StreamBlock* OPTZ_compile(EngineContext* context, ParseScratch* scratch, TreeNode* rse, StackNode* inherited);

// The sources of a selection's members that are not base relations, built
// when the selection's sources are set up; each becomes a river.
// A union of its members' selections, each optimized on its own (no
// conjuncts inherited), with the relation streams found inside them.
StreamBlock* OPTZ_make_union(OptimizerWork* work, TreeNode* node);
// An aggregate over its selection, optimized with the grouping as its sort
// (a lone MIN or MAX asks for index order and, given it, reads one record);
// DISTINCT aggregates get their distinct keys.
StreamBlock* OPTZ_make_aggregate(OptimizerWork* work, TreeNode* node);
// The rows of a selectable procedure, by its id.
StreamBlock* OPTZ_make_procedure(OptimizerWork* work, TreeNode* node);

// An outer join of a selection's two sides: the preserved side retrieved in
// outer mode with the pending sort and project (its own join conditions
// become the outer boolean), the optional side in inner mode; a side that
// is not a base relation takes the river already formed for it.
StreamBlock* OPTZ_make_outer_join(OptimizerWork* work, TreeNode* rse, TreeNode** sort, TreeNode** project);

// Installs OPTZ_compile as the compiler's optimizer (engine start-up and
// tests).  -> the routine installed before.
CMP_optimizer_routine OPTZ_install();

}  // namespace Kolvane
