// optimizer_nodes.h: the node kinds the optimizer makes without a verb of
// their own (inversions, the MIN and MAX that read one record, the key of a
// DISTINCT aggregate).
#pragma once

// Layouts (all keep a NumberBitmap pointer at their impure offset but the
// last three):
//   node_index_retrieval  object(0) the IndexRetrieval; count 0; its impure
//                         space is an IndexRetrievalImpure (the bitmap
//                         pointer first, then the hint of its last probe)
//   node_bit_and          node(0), node(1): bitmaps intersected
//   node_bit_or           node(0), node(1): bitmaps united
//   node_bit_dbkey        node(0) the db-key value; number(1) the stream,
//                         number(2) the position of its part in a
//                         concatenated db-key
//   node_agg_max_indexed, node_agg_min_indexed: as node_agg_max and
//                         node_agg_min; the first record delivered answers
//   node_distinct_key     room for a ValueDescriptor then a
//                         SortKeyDescription; a 32-bit impure slot
// The evaluator reads the same numbers; it declares them on its own, so
// this header is for the optimizer's files and its tests.

#include <cstdint>

namespace Kolvane {

inline constexpr int32_t node_index_retrieval = 32;
inline constexpr int32_t node_bit_and = 33;
inline constexpr int32_t node_bit_or = 34;
inline constexpr int32_t node_bit_dbkey = 35;
inline constexpr int32_t node_agg_max_indexed = 74;
inline constexpr int32_t node_agg_min_indexed = 76;
inline constexpr int32_t node_distinct_key = 83;

}  // namespace Kolvane
