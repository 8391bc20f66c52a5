// optimizer_joins.h: the boolean of a selection broken into conjuncts,
// conjuncts derived from equalities, and the join order of its base
// streams chosen by cost, formed into rivers.
#pragma once

// Cost model (per stream, given the streams already active): k is the
// stream's cardinality estimate (at least 10); every index whose first
// segment gets a bound multiplies the selectivity S by its own (0.01 when
// unknown), ten times worse when not every segment is bound by an equality,
// 1 / k for a unique index bound completely; the cost is k S + 30 per
// usable index, or k without one.  The conjuncts that apply now are used up
// by the estimate: with q equalities and r others, of which m were matched
// by indices, g = r + 3 (q - m) and the cardinality becomes k times S, or
// 0.3 / g when that is smaller (at least 1 unless unique).
//
// The search tries every remaining stream first, then extends an order only
// through indexed relationships (a unique one excludes the others), and from
// the fifth position on abandons an order that costs more than one of the
// same length seen before.  The longest order found, cheapest among those,
// becomes a river; streams it could not reach start the next one.

#include <cstdint>
#include <vector>

#include "engine/requests/optimizer/optimizer_work.h"

namespace Kolvane {

// Appends the conjuncts of boolean to conjuncts: ANDs split, BETWEEN as two
// comparisons, a LIKE with a literal prefix accompanied by a STARTING WITH.
// A BETWEEN over a singleton sub-query value is `optimizer_between_err`.
void OPTZ_decompose(OptimizerWork* work, TreeNode* boolean, std::vector<TreeNode*>* conjuncts);

// Adds the conjuncts that follow from the equalities between fields among
// conjuncts (appended to it).  -> the number added.
uint16_t OPTZ_distribute_equalities(OptimizerWork* work, std::vector<TreeNode*>* conjuncts);

// The cost and cardinality of reading stream given the active streams; the
// conjuncts that apply are marked used.
void OPTZ_estimate_cost(OptimizerWork* work, uint8_t stream, double* cost, double* cardinality);

// Orders the base streams into rivers pushed on the work area's stack; the
// first retrieval of a river that takes every remaining stream receives the
// pending sort and project (consumed when navigation delivers them).
void OPTZ_find_join_order(OptimizerWork* work, const std::vector<uint8_t>& base_streams, TreeNode** sort,
                          TreeNode** project);

}  // namespace Kolvane
