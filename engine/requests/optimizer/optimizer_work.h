// optimizer_work.h: the optimizer's work area for one record selection
// (conjunct slots, index-segment slots, join positions, per-stream state,
// rivers), and the judgements every later step makes over expressions:
// which streams an expression refers to and whether it can be computed.
#pragma once

// One OptimizerWork lives for one call of OPTZ_compile and is freed when it
// returns, on every path.  Its entry tables are fixed in size (kOptzMaxEntries
// conjuncts, segments and positions), so that the join-order search never
// allocates.  Stream state (the relation's index descriptions, the
// cardinality estimate, indexed relationships) is kept here by stream
// number: a stream belongs to exactly one selection, so nested calls never
// share it.

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/optimizer/optimizer_nodes.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

inline constexpr uint16_t kOptzMaxEntries = 1024;
inline constexpr int kOptzMaxStreams = 256;
inline constexpr int16_t kIndexRetrievalType = 27;

// The node_rse slot that holds the ordering a MIN or MAX aggregate wants
// (a one-key node_sort), beside the parser's slots.
inline constexpr int kRseAggregateOrder = 9;

// Conjunct flags.
inline constexpr uint16_t kConjunctUsed = 0x1;
inline constexpr uint16_t kConjunctIndexed = 0x4;  // computed by an index retrieval

// Run-time flags of an IndexDescription while the optimizer holds it.
inline constexpr uint8_t kIndexPlanExcluded = 0x01;
inline constexpr uint8_t kIndexPlanNavigate = 0x02;
inline constexpr uint8_t kIndexUsed = 0x04;
inline constexpr uint8_t kIndexNavigated = 0x08;
inline constexpr uint8_t kIndexUsedMissing = 0x10;
inline constexpr uint8_t kIndexUsedStarting = 0x20;
inline constexpr uint8_t kIndexInInversion = 0x40;
inline constexpr uint8_t kIndexPicked = 0x80;

// Work-area flags.
inline constexpr uint16_t kWorkNavigationSpace = 0x1;  // sources reserve navigational space

using StreamSet = std::bitset<kOptzMaxStreams>;

struct ConjunctEntry {
    TreeNode* node = nullptr;
    StreamSet streams;  // streams its fields and db-keys refer to
    uint16_t flags = 0; // kConjunct*
};

struct SegmentEntry {
    TreeNode* lower = nullptr;
    TreeNode* upper = nullptr;
    TreeNode* match = nullptr;
};

struct PositionEntry {
    uint8_t stream = 0;       // placed at this position in the order under test
    uint8_t best_stream = 0;  // placed here by the best order found
    double lowest_cost = 0;   // lowest cost seen for this many + 1 positions
};

// Stream s reaches this stream through one of its indices.
struct IndexedRelationship {
    uint8_t stream = 0;
    bool unique = false;
};

struct StreamState {
    std::vector<IndexDescription> indices;  // sorted by selectivity once read
    float cardinality = 0;
    std::vector<IndexedRelationship> relationships;
    bool placed = false;     // in the order under test
    bool unique = false;     // its last cost estimate bound a unique index fully
};

// A group of streams joined in one order, and the source that yields it.
struct River {
    StreamBlock* source = nullptr;
    std::vector<uint8_t> streams;
};

struct OptimizerWork {
    EngineContext* context = nullptr;
    ParseScratch* scratch = nullptr;
    TreeNode* rse = nullptr;
    uint32_t orders_examined = 0;
    double best_cost = 0;
    uint16_t best_count = 0;
    uint16_t own_count = 0;
    uint16_t total_count = 0;
    uint16_t flags = 0;  // kWork*
    ConjunctEntry conjuncts[kOptzMaxEntries];
    SegmentEntry segments[kOptzMaxEntries];
    PositionEntry positions[kOptzMaxEntries];
    StreamState streams[kOptzMaxStreams];
    std::vector<River> rivers;  // a stack: the back is the top
};

// A zeroed work area for one selection.
std::unique_ptr<OptimizerWork> OPTZ_make_work(EngineContext* context, ParseScratch* scratch, TreeNode* rse);

// The scratch slot of a stream (grown when needed).
ScratchSlot* OPTZ_slot(OptimizerWork* work, uint32_t stream);

// Adds every stream that a node_field or node_dbkey inside the expression
// refers to; the streams of a sub-query's own sources are taken out again
// once its sub-expressions are visited; a node_procedure is not entered.
void OPTZ_stream_dependencies(const TreeNode* node, StreamSet* streams);

// True when the expression does not refer to stream (-1: none) and every
// stream it refers to is available: active, or with index_use active or in
// a finished river.  A node_procedure never is; a sub-query's own streams
// count as active while it is judged.
bool OPTZ_computable(ParseScratch* scratch, TreeNode* node, int stream, bool index_use);

// The streams of a selection's sources (relations, aggregates, procedures,
// unions and, through nested selections, theirs), in order.
void OPTZ_selection_streams(const TreeNode* rse, std::vector<uint8_t>* streams);

// Node makers: a node of kind with operands (count = operands), its impure
// offset taken with nothing reserved.
TreeNode* OPTZ_make_node(OptimizerWork* work, int32_t kind, std::initializer_list<TreeNode*> operands);
// A bitmap node of kind over two bitmaps, with its bitmap pointer reserved;
// either side null gives the other.
TreeNode* OPTZ_bitmap_and(OptimizerWork* work, TreeNode* left, TreeNode* right);
TreeNode* OPTZ_bitmap_or(OptimizerWork* work, TreeNode* left, TreeNode* right);
// node_and of two booleans; either side null gives the other.
TreeNode* OPTZ_boolean_and(OptimizerWork* work, TreeNode* left, TreeNode* right);
// Reserves the bitmap pointer of a bitmap node.
uint32_t OPTZ_reserve_bitmap(OptimizerWork* work);

// Whether two expressions are the same: the same node, or fields of the
// same stream and field id.
bool OPTZ_same_expression(const TreeNode* a, const TreeNode* b);

}  // namespace Kolvane
