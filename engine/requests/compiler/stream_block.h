// stream_block.h: StreamBlock, the record source a record selection is
// compiled into (one node of the tree the record streams open, fetch and
// close), its kinds and flags, and the routine that makes one.
#pragma once

// The compiler stores the record source of every FOR loop and statistical
// or existential expression in its node and keeps the list of them in the
// request; the optimizer builds them; the executor runs them.  So the block
// sits at the compiler's level, the lowest of the three.
//
// A StreamBlock lives in the compilation's pool (block type
// kStreamBlockType), is zeroed when made and is never freed on its own.
// Its argument slots follow the fixed fields, as many as the kind needs:
//
//   kind          count  arguments
//   boolean       1      0 the boolean expression (next: the source filtered)
//   cross         n      0..n-1 the sub-sources, outermost first
//   first, skip   1      0 the value expression (next: the source read)
//   indexed       1      0 the inversion
//   merge         n      n pairs (sort source of the river, node_sort of its keys)
//   sequential    0      none
//   sort          0      0 the sort map (next: the source read)
//   union_members 2m     per member (source, node_map), then k, then k stream numbers
//   aggregate     0      0 the node_aggregate (next: the source of its selection)
//   navigational  0      0 the index retrieval, 1 a further inversion or null
//   outer_join    2      0 preserved side, 1 optional side, 2 outer boolean,
//                        3 optional streams, 4 optional sub-sources, 5 zero,
//                        6 preserved streams of a full join
//   procedure     0      0 the input argument list, 1 the input message
//
// impure_offset is the source's place in the request's impure area, counted
// from the start of the request block like every node's.

#include <cstdint>

#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

inline constexpr int16_t kStreamBlockType = 18;

enum class StreamKind : uint32_t {
    boolean = 0,
    cross = 1,
    first = 3,
    skip = 4,
    indexed = 5,
    merge = 6,
    sequential = 9,
    sort = 10,
    union_members = 11,
    aggregate = 12,
    external_file = 13,
    navigational = 16,
    outer_join = 18,
    procedure = 19,
};

// StreamBlock flags.
inline constexpr uint16_t kSourceSingular = 0x1;      // the selection came from blr_singular
inline constexpr uint16_t kSourceDistinctKeys = 0x8;  // read by the navigational scan
inline constexpr uint16_t kSourceLock = 0x10;         // outermost source of a selection with rse_lock

// One argument slot.
union StreamArgument {
    struct StreamBlock* source;
    TreeNode* node;
    intptr_t number;
    void* object;
};
static_assert(sizeof(StreamArgument) == sizeof(void*));

struct StreamBlock {
    StreamKind kind;
    uint8_t stream;  // relation, procedure, union and aggregate sources
    uint16_t count;  // sub-sources or argument pairs, as the kind says
    uint16_t flags;  // kSource*
    uint32_t impure_offset;
    float cardinality;              // the optimizer's estimate (retrievals)
    StreamBlock* next;              // the source this one reads from
    RelationBlock* relation;        // retrievals
    CountedString* alias;           // alias path, or null
    const BlrProcedure* procedure;  // procedure sources
    RecordFormat* format;           // union and aggregate sources
    uint16_t argument_count;        // slots below
    StreamArgument arguments[1];
};

// A zeroed record source of kind with argument_count slots, from the
// context's default pool.
StreamBlock* CMP_make_stream_block(EngineContext* context, StreamKind kind, uint16_t argument_count);

// The alias path of a stream: its alias (or its relation's name), preceded
// by the aliases (or relation names) of the views it was reached through,
// outermost first, separated by single blanks; null when the stream has
// neither alias nor view.  Made in the context's default pool.
CountedString* CMP_stream_alias_path(EngineContext* context, ParseScratch* scratch, uint32_t stream);

}  // namespace Kolvane
