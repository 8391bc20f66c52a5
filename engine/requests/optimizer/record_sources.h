// record_sources.h: the record sources the optimizer builds that stand on
// their own (boolean, first, skip, cross, sequential, indexed, navigational)
// and the sort-merge of rivers joined by equalities.
#pragma once

// Impure space each kind reserves (bytes, on the impure records' alignment):
//   boolean, cross, sequential, union, aggregate, outer join         8
//   first, skip, indexed                                             16
//   sort (a flags word, a spare word and the sort's handle)          8 + pointer
//   procedure                                                        12
//   merge of n rivers                                                48 n + 56
//   navigational, key length L                                       112 + ((2 L + 47) & ~3)
// In a selection whose work area carries kWorkNavigationSpace, every
// sequential and indexed source reserves the navigational size for L = 256
// plus 4 bytes, and a navigational source uses L = 256.
//
// A navigational source keeps in argument 2 the key length L (the index's
// longest key rounded up to 4) and in argument 3 the offset of its bound
// keys within its impure space ((2 L + 47) & ~3).

#include <cstdint>
#include <vector>

#include "engine/requests/compiler/stream_block.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

struct OptimizerWork;
struct ConjunctEntry;

inline constexpr uint32_t kNavigationalBaseSize = 112;
inline constexpr uint32_t kNavigationalWideKey = 256;

// The impure bytes of a navigational source with key length L, and the
// offset of its bound keys.
inline uint32_t OPTZ_navigational_keys_offset(uint32_t key_length) { return (2 * key_length + 47) & ~3u; }
inline uint32_t OPTZ_navigational_size(uint32_t key_length) {
    return kNavigationalBaseSize + OPTZ_navigational_keys_offset(key_length);
}

// A boolean source over source (boolean null: source itself).
StreamBlock* OPTZ_make_boolean(OptimizerWork* work, StreamBlock* source, TreeNode* boolean);

// ANDs every own conjunct not yet used (marking them used) into a boolean
// source over source, when there is one.
StreamBlock* OPTZ_residual_boolean(OptimizerWork* work, StreamBlock* source);

StreamBlock* OPTZ_make_first(OptimizerWork* work, StreamBlock* source, TreeNode* value);
StreamBlock* OPTZ_make_skip(OptimizerWork* work, StreamBlock* source, TreeNode* value);

// One river gives its own source; more a cross over every river's source in
// the order they were formed.  The rivers are taken off the stack.
StreamBlock* OPTZ_make_cross(OptimizerWork* work);

// A cross of the given sub-sources, outermost first.
StreamBlock* OPTZ_make_cross_of(OptimizerWork* work, const std::vector<StreamBlock*>& sources);

// A sequential source over the stream's relation.
StreamBlock* OPTZ_make_sequential(OptimizerWork* work, uint8_t stream);
// An indexed source over the stream's relation filtered by inversion.
StreamBlock* OPTZ_make_indexed(OptimizerWork* work, uint8_t stream, TreeNode* inversion);
// A navigational source walking the index of retrieval (a
// node_index_retrieval whose bounds start and stop the walk), further
// filtered by inversion (null: none).
StreamBlock* OPTZ_make_navigational(OptimizerWork* work, uint8_t stream, const IndexDescription& description,
                                    TreeNode* retrieval, TreeNode* inversion);

// Joins rivers of the stack by sort-merge over equalities between their
// fields.  -> whether a merge was formed (the stack then holds the merged
// river at its bottom).  More than kOptzMaxEntries rivers: optimizer_blk_exc.
bool OPTZ_form_merge(OptimizerWork* work);

// Whether a conjunct is computable now, the stream flags as they stand.
bool OPTZ_conjunct_computable(OptimizerWork* work, const ConjunctEntry& conjunct, bool index_use);

}  // namespace Kolvane
