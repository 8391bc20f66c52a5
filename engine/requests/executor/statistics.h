// statistics.h: the statistical functions of a request over a sub-stream
// (COUNT, MAXIMUM, MINIMUM, TOTAL, AVERAGE, FROM) and the groups of an
// aggregate record source (COUNT, MAX, MIN, SUM and AVG, DISTINCT or not).
#pragma once

// Sums and averages use the running totals of arithmetic.h: the version-4
// ones start from INTEGER 0 (averages of an aggregate from DOUBLE 0), the
// version-5 ones from BIGINT 0 at the node's scale, checked for overflow.
// Nulls are skipped by every function but the row count.
//
// A statistical node keeps its result in its impure value (with a count,
// impure_layout.h); an invariant node (kNodeInvariant) computes it once
// per execution of the request and then answers the held result.  An
// aggregate item's running value lives in its node's impure value while
// one group is computed; what a group needs beyond that (counters,
// distinct values) lives only for the one call that computes the group.

#include <cstdint>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/compiler/stream_block.h"

namespace Kolvane {

// Where an aggregate source stands when asked for its next group.
enum class AggregateState : uint16_t {
    open = 0,         // the sub-stream must be opened and its first row fetched
    row_at_hand = 1,  // the row that ended the previous group starts this one
    at_end = 2,       // the sub-stream is exhausted
    first = 3,        // as open: the source was just opened
};

// What one call gave.
enum class AggregateResult : uint16_t {
    no_group = 0,  // nothing: the sub-stream had no row and there are group expressions, or it was at end
    more = 1,      // a group; the next row is at hand and starts the next group
    last = 2,      // a group; nothing follows it
};

// The value of a statistical node (node_average, node_average2,
// node_count, node_count_values, node_from, node_maximum, node_minimum,
// node_total, node_total2) over the record source in its slot 3; null (REQ_NULL) for
// MAXIMUM, MINIMUM and AVERAGE without a non-null value; TOTAL over no
// value is 0 (the version-5 TOTAL too: a BIGINT at the node's scale).  FROM without a
// row and without a default is `from_no_match`.
ValueDescriptor* EVAL_statistic(EngineContext* context, TreeNode* node, ImpureValue* impure);

// UNIQUE (exactly one row), ANY (a row: never unknown), and the quantified
// ANY and ALL (REQ_ANY, REQ_ALL for the sub-stream's boolean; unknown as
// the sub-stream leaves it) over the record source in the node's slot 1;
// invariant nodes answer their first result again.
bool EVAL_existential(EngineContext* context, TreeNode* node);

// Installs the two functions above as the evaluator's sub-stream routines
// (EVAL_install_sub_stream_routines); the executor calls it at its first
// start, so that no program depends on a static initializer being linked.
void EVAL_install_statistics();

// Computes one group of the aggregate source (its node_aggregate: stream,
// selection, grouping, map; its sub-source: source->next) into the
// aggregate stream's record, which the caller has made.
AggregateResult EVAL_aggregate(EngineContext* context, StreamBlock* source, TreeNode* node, AggregateState state);

}  // namespace Kolvane
