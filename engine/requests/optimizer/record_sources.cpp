// record_sources.cpp: the self-standing record sources and the sort-merge
// of rivers.
#include "engine/requests/optimizer/record_sources.h"

#include <algorithm>

#include "engine/requests/compiler/external_source.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/optimizer/optimizer_work.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/btree_tree.h"

namespace Kolvane {

namespace {

// Bytes of impure space that the makers below reserve for their sources. CMP_reserve_aligned
// places each reservation on the alignment of impure records.
constexpr uint32_t kBooleanImpureSize = 16;
constexpr uint32_t kCrossImpureSize = 8;
constexpr uint32_t kFirstImpureSize = 16;
constexpr uint32_t kSequentialImpureSize = 8;
constexpr uint32_t kIndexedImpureSize = 24;
// A merge reserves one part per river and one fixed part: three rivers take 48 * 3 + 56 = 200
// bytes.
constexpr uint32_t kMergeImpurePerRiver = 48;
constexpr uint32_t kMergeImpureBase = 56;
constexpr uint32_t kWideSourceExtra = 4;

uint32_t reserve(OptimizerWork* work, uint32_t size) {
    return CMP_reserve_aligned(work->scratch, size, kImpureRecordAlignment);
}

// The space of a sequential or indexed source.
uint32_t retrieval_space(OptimizerWork* work, uint32_t own) {
    // With kWorkNavigationSpace set, the source's own size is ignored and the space for the widest
    // navigational key is taken: 112 + ((2 * 256 + 47) & ~3) = 668, plus 4, gives 672 bytes.
    if (work->flags & kWorkNavigationSpace)
        return OPTZ_navigational_size(kNavigationalWideKey) + kWideSourceExtra;
    return own;
}

// Common start of the sequential, indexed and navigational makers: a block tied to its stream,
// relation and alias. It reserves no impure space, so each caller must set impure_offset itself.
StreamBlock* make_retrieval_block(OptimizerWork* work, StreamKind kind, uint8_t stream, uint16_t arguments) {
    StreamBlock* block = CMP_make_stream_block(work->context, kind, arguments);
    block->stream = stream;
    block->relation = OPTZ_slot(work, stream)->relation;
    block->alias = CMP_stream_alias_path(work->context, work->scratch, stream);
    return block;
}

// Builds the one-argument sources (boolean, first, skip): the source they read from goes in next
// and their expression in argument 0. The wrapped source was built earlier, so its impure space is
// already reserved.
StreamBlock* make_wrapper(OptimizerWork* work, StreamKind kind, StreamBlock* source, TreeNode* value,
                          uint32_t space) {
    StreamBlock* block = CMP_make_stream_block(work->context, kind, 1);
    block->count = 1;
    block->next = source;
    block->arguments[0].node = value;
    block->impure_offset = reserve(work, space);
    return block;
}

// Equivalence rows of join keys: one column per river.
using MergeRow = std::vector<TreeNode*>;

// Position in the river stack of the river holding the field's stream, 0 being the bottom. Gives
// -1 when no river holds it, in which case merge_rows passes over the equality.
int river_of(const OptimizerWork* work, const TreeNode* field) {
    const auto stream = static_cast<uint8_t>(field->number(0));
    for (size_t r = 0; r < work->rivers.size(); ++r) {
        const auto& streams = work->rivers[r].streams;
        if (std::find(streams.begin(), streams.end(), stream) != streams.end())
            return static_cast<int>(r);
    }
    return -1;
}

// Groups the unused field-to-field equalities between different rivers into rows of fields that
// must be equal. With A.x, B.y and C.z in rivers 0, 1 and 2, A.x = B.y starts the row [x, y,
// null], and B.y = C.z finds y in column 1 and completes it to [x, y, z]. No conjunct is marked
// used here.
std::vector<MergeRow> merge_rows(OptimizerWork* work) {
    const size_t rivers = work->rivers.size();
    std::vector<MergeRow> rows;
    for (uint16_t i = 0; i < work->total_count; ++i) {
        const ConjunctEntry& conjunct = work->conjuncts[i];
        TreeNode* node = conjunct.node;
        // A conjunct already applied elsewhere must not drive a merge, and only equalities can.
        if ((conjunct.flags & kConjunctUsed) || node->kind != node_eql)
            continue;
        TreeNode* left = node->node(0);
        TreeNode* right = node->node(1);
        // Both sides must be plain fields: an equality such as A.x = B.y + 1 forms no row and is
        // left to be tested as a boolean.
        if (!left || !right || left->kind != node_field || right->kind != node_field)
            continue;
        const int a = river_of(work, left);
        const int b = river_of(work, right);
        // An equality inside one river cannot join two of them, and one that names a stream
        // outside the rivers has no column to go in.
        if (a < 0 || b < 0 || a == b)
            continue;
        // The first row that shares either side takes the equality; rows are not fused with each
        // other afterwards. A field replaced in its column by a later one loses nothing, since its
        // equality is still an unused conjunct and can be tested above the merge.
        MergeRow* row = nullptr;
        for (MergeRow& candidate : rows)
            if ((candidate[a] && OPTZ_same_expression(candidate[a], left)) ||
                (candidate[b] && OPTZ_same_expression(candidate[b], right))) {
                row = &candidate;
                break;
            }
        if (!row) {
            rows.emplace_back(rivers, nullptr);
            // This pointer is good only until the next emplace_back, which may move the rows; it
            // is used within this turn of the loop.
            row = &rows.back();
        }
        (*row)[a] = left;
        (*row)[b] = right;
    }
    return rows;
}

// The number of rivers a row links. It is at least 2 for a row of merge_rows, as each equality
// fills two different columns.
size_t filled(const MergeRow& row) {
    return static_cast<size_t>(std::count_if(row.begin(), row.end(), [](TreeNode* n) { return n != nullptr; }));
}

// Makes a node_sort over the keys in three groups of count slots: the expressions, then the slots
// that plan_key reads as descending, then those it reads as nulls first. Only the first group is
// written here; the other two stay as the node maker leaves them.
TreeNode* key_sort(OptimizerWork* work, const std::vector<TreeNode*>& keys) {
    const int count = static_cast<int>(keys.size());
    TreeNode* sort = BLRP_make_node(work->context, 3 * count);
    sort->kind = node_sort;
    sort->count = static_cast<uint16_t>(count);
    for (int i = 0; i < count; ++i)
        sort->node(i) = keys[static_cast<size_t>(i)];
    sort->impure_offset = CMP_reserve_nothing(work->scratch);
    return sort;
}

// The sort of a river of a merge: its map says so, and its text keys are
// padded with blanks even under OCTETS, as the comparison of values reads
// a shorter text, so that the river comes in the comparison's order (with
// zero bytes, "ab" would sort before "ab\x01", which compares below it).
void mark_merge_sort(StreamBlock* sorted) {
    auto* map = static_cast<SortMap*>(sorted->arguments[0].object);
    map->flags |= kSortMapMergeKeys;
    for (uint16_t k = 0; k < map->key_count; ++k)
        map->keys[k].flags &= static_cast<uint8_t>(~SKD_pad_with_nul);
}

// Switches kStreamActive for a list of streams. OPTZ_form_merge uses it in a pair, on and then
// off, around its test of which conjuncts can be computed.
void set_active(OptimizerWork* work, const std::vector<uint8_t>& streams, bool active) {
    for (uint8_t stream : streams) {
        ScratchSlot* slot = OPTZ_slot(work, stream);
        if (active)
            slot->stream_flags |= kStreamActive;
        else
            slot->stream_flags &= static_cast<uint16_t>(~kStreamActive);
    }
}

}  // namespace

// Passes -1 as the stream, so no stream is ruled out and only the availability of the streams
// counts.
bool OPTZ_conjunct_computable(OptimizerWork* work, const ConjunctEntry& conjunct, bool index_use) {
    return OPTZ_computable(work->scratch, conjunct.node, -1, index_use);
}

StreamBlock* OPTZ_make_boolean(OptimizerWork* work, StreamBlock* source, TreeNode* boolean) {
    if (!boolean)
        return source;
    return make_wrapper(work, StreamKind::boolean, source, boolean, kBooleanImpureSize);
}

// Uses up the selection's own conjuncts only (the first own_count entries); entries from there up
// to total_count are left untouched. With nothing left to test, the source comes back unwrapped.
StreamBlock* OPTZ_residual_boolean(OptimizerWork* work, StreamBlock* source) {
    TreeNode* boolean = nullptr;
    for (uint16_t i = 0; i < work->own_count; ++i) {
        ConjunctEntry& conjunct = work->conjuncts[i];
        if (conjunct.flags & kConjunctUsed)
            continue;
        boolean = OPTZ_boolean_and(work, boolean, conjunct.node);
        // Marked at once, so that a later pass over the conjuncts does not test the same one
        // again.
        conjunct.flags |= kConjunctUsed;
    }
    return OPTZ_make_boolean(work, source, boolean);
}

StreamBlock* OPTZ_make_first(OptimizerWork* work, StreamBlock* source, TreeNode* value) {
    return make_wrapper(work, StreamKind::first, source, value, kFirstImpureSize);
}

StreamBlock* OPTZ_make_skip(OptimizerWork* work, StreamBlock* source, TreeNode* value) {
    return make_wrapper(work, StreamKind::skip, source, value, kFirstImpureSize);
}

// The list must not be empty, since its front is read. A single source is returned as it is,
// without a cross around it.
StreamBlock* OPTZ_make_cross_of(OptimizerWork* work, const std::vector<StreamBlock*>& sources) {
    if (sources.size() == 1)
        return sources.front();
    StreamBlock* cross = CMP_make_stream_block(work->context, StreamKind::cross, static_cast<uint16_t>(sources.size()));
    cross->count = static_cast<uint16_t>(sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        cross->arguments[i].source = sources[i];
    // Only the outermost source passes the distinct-keys flag on to the cross; the flags of the
    // inner ones are not looked at.
    if (sources.front() && (sources.front()->flags & kSourceDistinctKeys))
        cross->flags |= kSourceDistinctKeys;
    cross->impure_offset = reserve(work, kCrossImpureSize);
    return cross;
}

// Empties the river stack in every case and returns null when there was no river. The sources keep
// stack order, bottom first, so after OPTZ_form_merge the merged river becomes the outermost.
StreamBlock* OPTZ_make_cross(OptimizerWork* work) {
    std::vector<StreamBlock*> sources;
    for (const River& river : work->rivers)
        sources.push_back(river.source);
    work->rivers.clear();
    if (sources.empty())
        return nullptr;
    return OPTZ_make_cross_of(work, sources);
}

StreamBlock* OPTZ_make_sequential(OptimizerWork* work, uint8_t stream) {
    // The rows of a relation kept in an external file are read from it.
    if (OPTZ_slot(work, stream)->relation && OPTZ_slot(work, stream)->relation->external_file)
        return EXTF_make_stream(work->context, work->scratch, stream);
    StreamBlock* block = make_retrieval_block(work, StreamKind::sequential, stream, 0);
    block->impure_offset = reserve(work, retrieval_space(work, kSequentialImpureSize));
    return block;
}

StreamBlock* OPTZ_make_indexed(OptimizerWork* work, uint8_t stream, TreeNode* inversion) {
    StreamBlock* block = make_retrieval_block(work, StreamKind::indexed, stream, 1);
    block->count = 1;
    block->arguments[0].node = inversion;
    block->impure_offset = reserve(work, retrieval_space(work, kIndexedImpureSize));
    return block;
}

StreamBlock* OPTZ_make_navigational(OptimizerWork* work, uint8_t stream, const IndexDescription& description,
                                    TreeNode* retrieval, TreeNode* inversion) {
    StreamBlock* block = make_retrieval_block(work, StreamKind::navigational, stream, 4);
    uint32_t key_length = kNavigationalWideKey;
    // The real key room is used only when the relation is known and no navigation space is asked
    // for. A key room of 10 is rounded up to 12, the bound keys then start at (24 + 47) & ~3 = 68,
    // and the source reserves 112 + 68 = 180 bytes.
    if (!(work->flags & kWorkNavigationSpace) && block->relation)
        key_length = (BTX_key_room(block->relation, description) + 3) & ~3u;
    block->arguments[0].node = retrieval;
    block->arguments[1].node = inversion;
    block->arguments[2].number = key_length;
    block->arguments[3].number = OPTZ_navigational_keys_offset(key_length);
    block->impure_offset = reserve(work, OPTZ_navigational_size(key_length));
    return block;
}

// Merges one group of rivers per call. Each success replaces two or more rivers by one, so calling
// it until it returns false comes to an end. When no equality links two rivers it returns false
// and leaves the stack and the conjuncts unchanged.
bool OPTZ_form_merge(OptimizerWork* work) {
    if (work->rivers.size() > kOptzMaxEntries)
        ERRS_post_error(qel_optimizer_blk_exc);
    const std::vector<MergeRow> rows = merge_rows(work);
    if (rows.empty())
        return false;
    // The row linking the most rivers decides which ones are merged; on a tie the earliest row
    // wins, as the comparison is strict.
    size_t best = 0;
    for (size_t r = 1; r < rows.size(); ++r)
        if (filled(rows[r]) > filled(rows[best]))
            best = r;
    std::vector<const MergeRow*> taken{&rows[best]};
    for (size_t r = best + 1; r < rows.size(); ++r) {
        bool within = true;
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (rows[r][c] && !rows[best][c])
                within = false;
        if (within)
            taken.push_back(&rows[r]);
    }

    // The merged rivers, the most recently formed first.
    std::vector<size_t> merged;
    for (size_t c = work->rivers.size(); c-- > 0;)
        if (rows[best][c])
            merged.push_back(c);
    // Each merged river takes two arguments, its sorted source at 2 * i and its sort node at 2 * i
    // + 1, while count holds the number of rivers, not of arguments.
    StreamBlock* merge =
        CMP_make_stream_block(work->context, StreamKind::merge, static_cast<uint16_t>(2 * merged.size()));
    merge->count = static_cast<uint16_t>(merged.size());
    River joined;
    for (size_t i = 0; i < merged.size(); ++i) {
        const River& river = work->rivers[merged[i]];
        std::vector<TreeNode*> keys;
        for (const MergeRow* row : taken)
            if ((*row)[merged[i]])
                keys.push_back((*row)[merged[i]]);
        TreeNode* sort = key_sort(work, keys);
        // The river is sorted with no extra streams and without projection. The map must exist
        // before mark_merge_sort can change its flags.
        StreamBlock* sorted = OPTZ_make_sort(work, river.streams, {}, river.source, sort, false);
        mark_merge_sort(sorted);
        merge->arguments[2 * i].source = sorted;
        merge->arguments[2 * i + 1].node = sort;
        joined.streams.insert(joined.streams.end(), river.streams.begin(), river.streams.end());
    }
    merge->impure_offset =
        reserve(work, kMergeImpurePerRiver * static_cast<uint32_t>(merged.size()) + kMergeImpureBase);

    // The stack again: the merged river at the bottom, then the others as
    // they come off the old stack.
    std::vector<River> rebuilt;
    // With rivers 0 to 3 on the stack and 1 and 3 merged, the new stack is the merged river, then
    // 2, then 0.
    rebuilt.push_back(joined);
    for (size_t c = work->rivers.size(); c-- > 0;)
        if (!rows[best][c])
            rebuilt.push_back(work->rivers[c]);

    // The joined streams count as active only while the conjuncts are judged. Without this,
    // conjuncts over fields of several merged rivers would not be found computable here.
    set_active(work, joined.streams, true);
    TreeNode* boolean = nullptr;
    // Runs to total_count, beyond the selection's own conjuncts. The equalities behind the merge
    // are still unused at this point, so they too are tested again on the joined rows and marked
    // used.
    for (uint16_t i = 0; i < work->total_count; ++i) {
        ConjunctEntry& conjunct = work->conjuncts[i];
        if ((conjunct.flags & kConjunctUsed) || !OPTZ_conjunct_computable(work, conjunct, false))
            continue;
        boolean = OPTZ_boolean_and(work, boolean, conjunct.node);
        conjunct.flags |= kConjunctUsed;
    }
    set_active(work, joined.streams, false);
    // The boolean goes above the merge, because its conjuncts may need fields from more than one
    // river. With no conjunct the merge itself is the source.
    rebuilt.front().source = OPTZ_make_boolean(work, merge, boolean);
    work->rivers = std::move(rebuilt);
    return true;
}

}  // namespace Kolvane
