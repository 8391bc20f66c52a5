// index_matching.cpp: conjuncts matched to index segments, index ranking,
// inversions, navigation, plan control and the retrieval of one stream.
//
// The retrieval of a stream (OPTZ_make_retrieval) looks at the conjuncts
// from the first to the own count with the inner flag, to the total count
// otherwise, and only past the own ones with the outer flag (outer wins
// when both are set):
//   1. the stream becomes active; with both a sort and a project pending only
//      the project is considered;
//   2. every index not excluded by the plan (or named for navigation) has
//      the conjuncts matched to its segments; STARTING WITH and IS NULL
//      conjuncts add their own retrievals; the first index that can deliver
//      the pending order is walked (navigation) instead of scored; the
//      others are scored;
//   3. the scored indices, in order and thinned by selectivity, each add an
//      index retrieval to the inversion, and the conjuncts that bound their
//      leading segments count as computed by an index;
//   4. in outer mode the own conjuncts that apply are handed back as the
//      outer boolean;
//   5. every remaining conjunct that can be computed offers a db-key or OR
//      inversion and joins the stream's boolean;
//   6. the source: navigational, indexed over the inversion, or sequential,
//      wrapped in the boolean; the cardinality estimate goes on the
//      outermost source.
#include "engine/requests/optimizer/index_matching.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/optimizer/record_sources.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/index_key.h"

namespace Kolvane {

namespace {

// Relations with ids up to this one are never walked in key order.
constexpr uint16_t kHighestUnnavigatedRelation = 16;
constexpr uint32_t kScoreEquality = 4096;
constexpr uint32_t kScoreBound = 64;
constexpr float kWorseSelectivityFactor = 10.0f;
constexpr float kOrSelectivityFactor = 2000.0f;
constexpr float kDescendingSelectivityMargin = 0.00001f;
// index_starting takes key types from this value up as text, besides the string, bytes and
// metadata types it names.
constexpr uint16_t kTextKeyTypeFirst = 64;

StreamState& state(OptimizerWork* work, uint8_t stream) { return work->streams[stream]; }

bool has_plan_item(OptimizerWork* work, uint8_t stream) { return OPTZ_slot(work, stream)->plan_item != nullptr; }

// A field node carries its stream in number 0 and its field id in number 1. A null node is simply
// no field, so callers may pass an operand unchecked.
bool is_stream_field(const TreeNode* node, uint8_t stream) {
    return node && node->kind == node_field && node->number(0) == stream;
}

// Used mostly as a yes or no: without a bound on segment 0 an index has no key prefix to search
// by, so the callers leave it out whatever its later segments hold.
TreeNode* first_segment_bound(const OptimizerWork* work) {
    return work->segments[0].lower ? work->segments[0].lower : work->segments[0].upper;
}

// Leading segments with a bound.
uint16_t leading_bound(const OptimizerWork* work, const IndexDescription& index) {
    // Counting stops at the first segment with neither bound, since a key can be built only from
    // an unbroken prefix. Bounds on segments 0 and 2 of three give 1.
    uint16_t n = 0;
    while (n < index.segment_count && (work->segments[n].lower || work->segments[n].upper))
        ++n;
    return n;
}

std::string index_name(OptimizerWork* work, uint8_t stream, uint16_t id) {
    const RelationBlock* relation = OPTZ_slot(work, stream)->relation;
    return META_index_name_by_id(work->context, relation ? relation->id : 0, id);
}

// Callers rely on this not returning: OPTZ_mark_plan_indices uses its index pointer right after
// the null test that leads here.
[[noreturn]] void index_unused(const std::string& name) {
    ERRS_post_error(qel_index_unused, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
}

// The descriptor's bytes are taken as they stand, from the address for the whole length, so the
// node has to be a literal holding plain text with no length word in front.
std::string literal_text(const TreeNode* literal) {
    const auto* descriptor = literal->descriptor();
    return std::string(reinterpret_cast<const char*>(descriptor->address), descriptor->length);
}

// A negative result means not found. Without a resolver no name can be looked up, and the plan
// marking then reports the named index as unusable.
int index_id_by_name(OptimizerWork* work, uint8_t stream, const TreeNode* literal) {
    const ScratchSlot* slot = OPTZ_slot(work, stream);
    const BlrNameResolver* resolver = work->scratch->resolver;
    if (!resolver)
        return -1;
    return resolver->find_index(work->context, slot->relation, literal_text(literal));
}

// The pointer leads into the stream's vector, so it holds only until that vector is sorted or read
// again.
IndexDescription* index_by_id(OptimizerWork* work, uint8_t stream, int id) {
    for (IndexDescription& index : state(work, stream).indices)
        if (index.id == id)
            return &index;
    return nullptr;
}

// ---- retrieval nodes ----

TreeNode* index_node(OptimizerWork* work, uint8_t stream, const IndexDescription& index, IndexRetrieval** made) {
    void* memory = work->context->default_pool->allocate(sizeof(IndexRetrieval), kIndexRetrievalType);
    auto* retrieval = new (memory) IndexRetrieval;
    // The node gets its own copy of the description. Runtime flags set on the stream's index after
    // this point do not reach the copy.
    retrieval->description = index;
    retrieval->index_id = index.id;
    retrieval->relation = OPTZ_slot(work, stream)->relation;
    // Records the index among the request's resources together with the node that depends on it,
    // so a retrieval built by another route must do the same.
    CMP_note_resource(work->context, &work->scratch->resources, retrieval->relation, ResourceKind::index, index.id);
    TreeNode* node = BLRP_make_node(work->context, 1);
    node->kind = node_index_retrieval;
    // The single argument is an object, not a child node. A count of 0 keeps code that walks the
    // children by count from taking it for one.
    node->count = 0;
    node->object(0) = retrieval;
    node->impure_offset =
        CMP_reserve_aligned(work->scratch, sizeof(IndexRetrievalImpure), alignof(IndexRetrievalImpure));
    *made = retrieval;
    return node;
}

// Works from whatever work->segments holds, so the caller must have cleared and matched the
// segments for this same index just before. With a = 5 and b > 3 on an index (a, b), the lower
// bounds are 5, 3 and the upper bound is 5 alone: counts 2 and 1, partial and not an equality.
TreeNode* make_index_retrieval(OptimizerWork* work, uint8_t stream, IndexDescription* index) {
    IndexRetrieval* retrieval = nullptr;
    TreeNode* node = index_node(work, stream, *index, &retrieval);
    const uint16_t segments = index->segment_count;
    TreeNode* lower[kMaxIndexSegments] = {};
    TreeNode* upper[kMaxIndexSegments] = {};
    uint16_t lower_count = 0, upper_count = 0;
    // Lower and upper bounds are counted apart, each up to its own first gap, because the two ends
    // of a range may cover a different number of segments.
    while (lower_count < segments && work->segments[lower_count].lower) {
        lower[lower_count] = work->segments[lower_count].lower;
        ++lower_count;
    }
    while (upper_count < segments && work->segments[upper_count].upper) {
        upper[upper_count] = work->segments[upper_count].upper;
        ++upper_count;
    }
    // Keys of a descending index run from high to low, so the two ends of the range change places:
    // for d < 10 the value 10 is an upper bound on d but the start of the scan. The counts must be
    // swapped with the arrays.
    if (index->flags & IDXF_DESCENDING) {
        std::swap(lower, upper);
        std::swap(lower_count, upper_count);
        retrieval->flags |= IRF_DESCENDING;
    }
    // The values array has two halves: lower bounds start at slot 0 and upper bounds at slot
    // segment_count, whatever the number of lower bounds. With three segments the first upper
    // bound is in slot 3.
    for (uint16_t i = 0; i < lower_count; ++i)
        retrieval->values[i] = lower[i];
    for (uint16_t i = 0; i < upper_count; ++i)
        retrieval->values[segments + i] = upper[i];
    retrieval->lower_count = lower_count;
    retrieval->upper_count = upper_count;
    bool equality = lower_count == upper_count;
    // Equality is judged by node identity, not by value. An equality conjunct puts one node in
    // both bounds and passes; a >= 5 and a <= 5 bring two nodes and stay a range, even though the
    // values agree.
    for (uint16_t i = 0; equality && i < lower_count; ++i)
        equality = lower[i] == upper[i];
    if (equality)
        retrieval->flags |= IRF_EQUALITY;
    if (upper_count < segments)
        retrieval->flags |= IRF_PARTIAL;
    // OPTZ_check_plan_indices looks for this flag to see that an index the plan asked for was
    // really used.
    index->runtime_flags |= kIndexUsed;
    return node;
}

TreeNode* make_null(OptimizerWork* work) {
    TreeNode* node = BLRP_make_node(work->context, 0);
    node->kind = node_null;
    node->count = 0;
    // The null is evaluated like another value node, so it needs room for a value in the request's
    // impure area.
    node->impure_offset = CMP_reserve_aligned(work->scratch, sizeof(ImpureValue), kImpureRecordAlignment);
    return node;
}

// Builds a retrieval on the first segment alone, with one value as both the start and the end of
// the range. It does not set kIndexUsed; index_starting and index_missing record the use under
// flags of their own.
TreeNode* single_value_retrieval(OptimizerWork* work, uint8_t stream, IndexDescription* index, TreeNode* value) {
    IndexRetrieval* retrieval = nullptr;
    TreeNode* node = index_node(work, stream, *index, &retrieval);
    retrieval->lower_count = retrieval->upper_count = 1;
    retrieval->values[0] = value;
    // The upper bounds begin at slot segment_count, the same layout that make_index_retrieval
    // fills.
    retrieval->values[index->segment_count] = value;
    retrieval->flags = IRF_STARTING;
    if (index->segment_count > 1)
        retrieval->flags |= IRF_PARTIAL;
    return node;
}

TreeNode* index_missing(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, IndexDescription* index) {
    if (conjunct->kind != node_missing)
        return nullptr;
    const TreeNode* field = conjunct->node(0);
    // Only the leading segment will do. On an index (a, b), b IS NULL has no bound on a to start
    // from and gets no retrieval.
    if (!is_stream_field(field, stream) || field->number(1) != index->segments[0].field_id)
        return nullptr;
    TreeNode* node = single_value_retrieval(work, stream, index, make_null(work));
    // Both bounds are the same null: kept as two nodes would be no better.
    index->runtime_flags |= kIndexUsedMissing;
    return node;
}

// A varying literal counts its two-byte length word in its length, so 2 means no text there while
// 0 means none for a fixed one. Expressions that are not literals answer false, as their length is
// not known here.
bool empty_literal(const TreeNode* node) {
    if (!node || node->kind != node_literal)
        return false;
    const auto* descriptor = node->descriptor();
    return (descriptor->dtype == DT_CHAR && descriptor->length == 0) ||
           (descriptor->dtype == DT_VARCHAR && descriptor->length == 2);
}

TreeNode* index_starting(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, IndexDescription* index) {
    if (conjunct->kind != node_starting || conjunct->count < 2)
        return nullptr;
    TreeNode* field = conjunct->node(0);
    TreeNode* value = conjunct->node(1);
    if (!is_stream_field(field, stream)) {
        std::swap(field, value);
        if (!is_stream_field(field, stream))
            return nullptr;
    }
    if (field->number(1) != index->segments[0].field_id)
        return nullptr;
    // STARTING WITH needs keys whose order follows the text from its first character. In a numeric
    // key the values sharing a prefix do not lie together: 1, 10 and 100 have 2 and 20 among them.
    const uint16_t key_type = index->segments[0].key_type;
    if (key_type != KT_STRING && key_type != KT_BYTES && key_type != KT_METADATA && key_type < kTextKeyTypeFirst)
        return nullptr;
    // An empty prefix is true for every text, so a retrieval by it would narrow nothing.
    if (!OPTZ_computable(work->scratch, value, stream, true) || empty_literal(value))
        return nullptr;
    TreeNode* node = single_value_retrieval(work, stream, index, value);
    index->runtime_flags |= kIndexUsedStarting;
    return node;
}

// The position of the stream's db-key inside value (a node_dbkey or a
// concatenation of them), or -1.
int dbkey_position(const TreeNode* value, uint8_t stream, int* before) {
    if (!value)
        return -1;
    if (value->kind == node_dbkey) {
        if (value->number(0) == stream)
            return *before;
        // The counter is shared by the whole recursion and steps past db-keys of other streams.
        // For a concatenation of the db-keys of streams 2, 5 and 3, stream 3 is found at position
        // 2.
        ++*before;
        return -1;
    }
    if (value->kind == node_concatenate) {
        for (int i = 0; i < value->count; ++i) {
            const int found = dbkey_position(value->node(i), stream, before);
            if (found >= 0)
                return found;
        }
    }
    return -1;
}

TreeNode* dbkey_retrieval(OptimizerWork* work, uint8_t stream, TreeNode* conjunct) {
    if (conjunct->kind != node_eql || conjunct->count < 2)
        return nullptr;
    // Either side of the equality may hold the db-key. A side that fails goes on to the other one
    // instead of giving up, so both ways of writing the comparison are served.
    for (int side = 0; side < 2; ++side) {
        TreeNode* key = conjunct->node(side);
        TreeNode* value = conjunct->node(1 - side);
        if (!key || (key->kind != node_dbkey && key->kind != node_concatenate))
            continue;
        if (!OPTZ_computable(work->scratch, value, stream, true))
            continue;
        int before = 0;
        const int position = dbkey_position(key, stream, &before);
        if (position < 0)
            continue;
        TreeNode* node = BLRP_make_node(work->context, 3);
        node->kind = node_bit_dbkey;
        // Just the value is a child node. Arguments 1 and 2 hold plain numbers, the stream and the
        // position of its key within the value, and stay outside the count.
        node->count = 1;
        node->node(0) = value;
        node->number(1) = stream;
        node->number(2) = position;
        node->impure_offset = OPTZ_reserve_bitmap(work);
        return node;
    }
    return nullptr;
}

// ---- ranking ----

struct Scored {
    // Points into the stream's index vector, which must not grow or be sorted while scores are
    // held.
    IndexDescription* index;
    uint32_t score;
};

// Picks the highest remaining score on each pass. The comparison is strict, so a tie goes to the
// index that stands earlier in the list, which without a plan is the one OPTZ_sort_indices put
// first. A score of zero is not picked.
std::vector<IndexDescription*> order_indices(OptimizerWork* work, uint8_t stream, std::vector<Scored> scored) {
    const bool plan = has_plan_item(work, stream);
    std::vector<IndexDescription*> kept;
    float previous = 1.0f;
    std::vector<bool> taken(scored.size(), false);
    for (;;) {
        int best = -1;
        for (size_t i = 0; i < scored.size(); ++i)
            if (!taken[i] && scored[i].score &&
                (best < 0 || scored[i].score > scored[static_cast<size_t>(best)].score))
                best = static_cast<int>(i);
        if (best < 0)
            break;
        taken[static_cast<size_t>(best)] = true;
        IndexDescription* index = scored[static_cast<size_t>(best)].index;
        const float selectivity = index->selectivity;
        // An index much worse than the one before it costs more to read than it saves. After a
        // selectivity of 0.001, one of 0.02 is above 10 * 0.001 and is dropped. Unique indices,
        // indices with a selectivity of 0 and indices chosen by a plan are kept regardless.
        const bool dropped = !plan && selectivity != 0 && !(index->flags & IDXF_UNIQUE) &&
                             selectivity > kWorseSelectivityFactor * previous;
        if (!dropped)
            kept.push_back(index);
        // The next index is compared with this one whether it was kept or dropped. A selectivity
        // of 0 leaves the measure as it was, since ten times zero would drop nearly everything
        // after it.
        if (!plan && selectivity != 0)
            previous = selectivity;
    }
    return kept;
}

// ---- matching ----

int match_comparison(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, const IndexDescription& index) {
    TreeNode* field = conjunct->node(0);
    TreeNode* value = conjunct->node(1);
    bool reversed = false;
    if (!is_stream_field(field, stream)) {
        // The operands of BETWEEN have fixed roles, so it cannot be turned round as a two-sided
        // comparison can.
        if (conjunct->kind == node_between)
            return 0;
        std::swap(field, value);
        reversed = true;
        if (!is_stream_field(field, stream))
            return 0;
    }
    // The value is needed before the stream is read, to build the key, so it must be computable
    // apart from this stream.
    if (!OPTZ_computable(work->scratch, value, stream, true))
        return 0;
    TreeNode* upper_value = nullptr;
    if (conjunct->kind == node_between) {
        if (conjunct->count < 3 || !OPTZ_computable(work->scratch, conjunct->node(2), stream, true))
            return 0;
        upper_value = conjunct->node(2);
    }
    int matches = 0;
    for (uint16_t i = 0; i < index.segment_count; ++i) {
        if (index.segments[i].field_id != field->number(1))
            continue;
        // Counts the segments on the conjunct's field, even where no bound is set below. A caller
        // that needs a bound must look at the segments as well as at the result.
        ++matches;
        SegmentEntry& segment = work->segments[i];
        // An equality already pins the segment and is not replaced. With a = 5 matched first, a >
        // 3 leaves both bounds at 5; in the other order the equality overwrites the range.
        if (segment.match && segment.match->kind == node_eql)
            break;
        switch (conjunct->kind) {
        case node_eql:
            segment.lower = segment.upper = value;
            break;
        // With the operands reversed the bound changes ends: 10 > a limits a from above, so 10
        // becomes the upper bound. Strict and inclusive comparisons set the same bound; the
        // stream's boolean, which receives the conjunct too, removes the records equal to the
        // limit.
        case node_geq:
        case node_gtr:
            (reversed ? segment.upper : segment.lower) = value;
            break;
        case node_lss:
        case node_leq:
            (reversed ? segment.lower : segment.upper) = value;
            break;
        case node_between:
            segment.lower = value;
            segment.upper = upper_value;
            break;
        default:
            continue;
        }
        // Records the comparison itself, not an AND around it, and must go with the bounds, as
        // scoring and the equality test above depend on it.
        segment.match = conjunct;
    }
    return matches;
}

bool is_starting_or_missing(const TreeNode* node) { return node->kind == node_starting || node->kind == node_missing; }

// The conjunct range of a retrieval.
struct ConjunctRange {
    // Half open: end is one past the last conjunct. With 3 own conjuncts of 5, outer mode covers 3
    // and 4, inner mode 0 to 2, and neither flag 0 to 4.
    uint16_t first;
    uint16_t end;
};

ConjunctRange range_of(const OptimizerWork* work, bool outer, bool inner) {
    if (outer)
        return {work->own_count, work->total_count};
    if (inner)
        return {0, work->own_count};
    return {0, work->total_count};
}

// A conjunct that already bounds a chosen index is not offered to the next one. As the indices
// come best first, the better index claims it.
bool usable_conjunct(OptimizerWork* work, const ConjunctEntry& conjunct, bool index_use) {
    return !(conjunct.flags & (kConjunctUsed | kConjunctIndexed)) &&
           OPTZ_computable(work->scratch, conjunct.node, -1, index_use);
}

// Can the pending ordering be delivered by walking index?  -> the
// navigational source, or null.
StreamBlock* try_navigation(OptimizerWork* work, uint8_t stream, TreeNode** order, IndexDescription* index,
                            bool distinct) {
    TreeNode* sort = *order;
    const RelationBlock* relation = OPTZ_slot(work, stream)->relation;
    // The sort keys have to be a leading run of the index's segments, so an ordering with more
    // keys than the index has segments cannot come from it.
    if (!sort || sort->count > index->segment_count || !relation || relation->id <= kHighestUnnavigatedRelation)
        return nullptr;
    if ((index->runtime_flags & kIndexPlanExcluded) && !(index->runtime_flags & kIndexPlanNavigate))
        return nullptr;
    const bool descending = index->flags & IDXF_DESCENDING;
    const int count = sort->count;
    for (int i = 0; i < count; ++i) {
        const TreeNode* key = sort->node(i);
        if (!is_stream_field(key, stream) || key->number(1) != index->segments[i].field_id)
            return nullptr;
        // A sort node holds its keys, then one descending flag per key, then one nulls-first flag
        // per key. For two keys these are slots 0-1, 2-3 and 4-5. A node too short for a group
        // counts as ascending, or as not asking for nulls first.
        const bool key_descending = sort->length >= 2 * count && sort->number(count + i) != 0;
        const bool nulls_first = sort->length >= 3 * count && sort->number(2 * count + i) != 0;
        // The walk goes one way through the whole index, so every key must share the index's
        // direction; a mix of ascending and descending keys is left to a sort.
        if (nulls_first || key_descending != descending)
            return nullptr;
    }
    *order = nullptr;
    // order points at the caller's own sort or project, so clearing it above reports the ordering
    // as delivered. It also keeps index_inversion from trying to walk a second index.
    index->runtime_flags |= kIndexNavigated;
    // make_index_retrieval sets kIndexUsed. Without putting the old state back,
    // OPTZ_check_plan_indices would take the walk for the retrieval that a plan asked for.
    const uint8_t used_before = index->runtime_flags & kIndexUsed;
    // Uses the segments index_inversion has just matched for this index, so the conjuncts' bounds
    // also limit the stretch of index that is walked.
    TreeNode* walk = make_index_retrieval(work, stream, index);
    // Walking an index is not a retrieval by it.
    index->runtime_flags = static_cast<uint8_t>((index->runtime_flags & ~kIndexUsed) | used_before);
    StreamBlock* source = OPTZ_make_navigational(work, stream, *index, walk, nullptr);
    if (distinct)
        source->flags |= kSourceDistinctKeys;
    return source;
}

TreeNode* or_inversion(OptimizerWork* work, uint8_t stream, TreeNode* conjunct);

// Steps 2 and 3 of the retrieval: the inversion from the indices.
TreeNode* index_inversion(OptimizerWork* work, uint8_t stream, ConjunctRange range, bool index_use,
                          TreeNode** order, bool distinct, StreamBlock** navigation) {
    // Works in two passes because choosing needs the scores of all candidates: the first matches
    // and scores each index, the second matches the chosen ones again, best first, and builds
    // their retrievals. The segments are one shared scratch array, so neither pass can keep its
    // bounds for later.
    std::vector<IndexDescription>& indices = state(work, stream).indices;
    TreeNode* inversion = nullptr;
    std::vector<Scored> scored;
    for (IndexDescription& index : indices) {
        if ((index.runtime_flags & kIndexPlanExcluded) && !(index.runtime_flags & kIndexPlanNavigate))
            continue;
        // Bounds left from the index before would be read as bounds on this one's segments.
        OPTZ_clear_segments(work, index.segment_count);
        for (uint16_t i = range.first; i < range.end; ++i)
            if (usable_conjunct(work, work->conjuncts[i], index_use))
                OPTZ_match_index(work, stream, work->conjuncts[i].node, index);
        for (uint16_t i = range.first; i < range.end; ++i) {
            ConjunctEntry& conjunct = work->conjuncts[i];
            // An index named by the plan just for navigation carries the excluded flag as well. It
            // came past the first test so that it can be walked, but it may not add a retrieval
            // here.
            if ((conjunct.flags & kConjunctIndexed) || !is_starting_or_missing(conjunct.node) ||
                (index.runtime_flags & kIndexPlanExcluded))
                continue;
            TreeNode* node = index_starting(work, stream, conjunct.node, &index);
            if (!node)
                node = index_missing(work, stream, conjunct.node, &index);
            inversion = OPTZ_bitmap_and(work, inversion, node);
        }
        // Navigation is tried before scoring, and success skips the scoring, so the walked index
        // does not also become a scored retrieval of the same stream.
        if (!*navigation && order && *order) {
            *navigation = try_navigation(work, stream, order, &index, distinct);
            if (*navigation)
                continue;
        }
        if (first_segment_bound(work))
            scored.push_back({&index, OPTZ_index_score(work, index)});
    }
    const bool plan = has_plan_item(work, stream);
    for (IndexDescription* index : order_indices(work, stream, scored)) {
        if (index->runtime_flags & kIndexPlanExcluded)
            continue;
        OPTZ_clear_segments(work, index->segment_count);
        std::vector<std::pair<uint16_t, uint16_t>> bound;  // conjunct, lowest segment it bound
        for (uint16_t i = range.first; i < range.end; ++i) {
            if (!usable_conjunct(work, work->conjuncts[i], index_use))
                continue;
            // The snapshot shows what this one conjunct changed. The match count cannot tell,
            // since a conjunct also matches a segment that an equality already holds.
            SegmentEntry before[kMaxIndexSegments];
            std::copy(work->segments, work->segments + index->segment_count, before);
            if (!OPTZ_match_index(work, stream, work->conjuncts[i].node, *index))
                continue;
            for (uint16_t s = 0; s < index->segment_count; ++s)
                if (work->segments[s].lower != before[s].lower || work->segments[s].upper != before[s].upper) {
                    // The lowest segment is enough: if that one lies beyond the unbroken prefix,
                    // so do the higher ones.
                    bound.emplace_back(i, s);
                    break;
                }
        }
        if (!first_segment_bound(work))
            continue;
        // Only conjuncts within the leading run are really served by the key. On (a, b, c) with a
        // = 1 and c = 3 the run is 1, so the first conjunct is marked and the second stays free
        // for another index.
        const uint16_t leading = leading_bound(work, *index);
        for (const auto& [conjunct, segment] : bound)
            if (segment < leading)
                work->conjuncts[conjunct].flags |= kConjunctIndexed;
        // Under a plan, the conjunct recorded as the match of a leading segment is marked too. It
        // is found by node identity, so a comparison inside an AND conjunct is not found this way.
        if (plan)
            for (uint16_t s = 0; s < leading; ++s)
                for (uint16_t i = range.first; i < range.end; ++i)
                    if (work->conjuncts[i].node == work->segments[s].match)
                        work->conjuncts[i].flags |= kConjunctIndexed;
        inversion = OPTZ_bitmap_and(work, inversion, make_index_retrieval(work, stream, index));
        // or_inversion measures its own candidates against the indices marked here, so this pass
        // has to come before the OR conjuncts are handled.
        index->runtime_flags |= kIndexInInversion;
    }
    return inversion;
}

TreeNode* or_inversion(OptimizerWork* work, uint8_t stream, TreeNode* conjunct) {
    if (conjunct->kind == node_or) {
        TreeNode* left = or_inversion(work, stream, conjunct->node(0));
        TreeNode* right = or_inversion(work, stream, conjunct->node(1));
        // Both branches must have an inversion. With an index on a alone, a = 1 OR b = 2 gives
        // null, because a bitmap from the left branch would lose the records that satisfy just the
        // right one.
        if (!left || !right)
            return nullptr;
        return OPTZ_bitmap_or(work, left, right);
    }
    std::vector<IndexDescription>& indices = state(work, stream).indices;
    TreeNode* inversion = nullptr;
    std::vector<Scored> scored;
    // Becomes the best selectivity among the indices already in the inversion that this conjunct
    // matches too. While there is none it stays at 1 and found stays false.
    float smallest = 1.0f;
    bool found = false;
    // One STARTING WITH and one IS NULL retrieval per branch suffice; a second index led by the
    // same field would find the same records again.
    bool starting_done = false, missing_done = false;
    for (IndexDescription& index : indices) {
        OPTZ_clear_segments(work, index.segment_count);
        const bool excluded = index.runtime_flags & kIndexPlanExcluded;
        const int matches = OPTZ_match_index(work, stream, conjunct, index);
        if (matches && !excluded && first_segment_bound(work))
            scored.push_back({&index, OPTZ_index_score(work, index)});
        // This test comes before the excluded one, so that an index in the inversion counts as the
        // measure independently of the plan flags.
        if (matches && (index.runtime_flags & kIndexInInversion)) {
            smallest = std::min(smallest, index.selectivity);
            found = true;
        }
        if (excluded)
            continue;
        if (!starting_done)
            if (TreeNode* node = index_starting(work, stream, conjunct, &index)) {
                inversion = OPTZ_bitmap_and(work, inversion, node);
                starting_done = true;
            }
        if (!missing_done)
            if (TreeNode* node = index_missing(work, stream, conjunct, &index)) {
                inversion = OPTZ_bitmap_and(work, inversion, node);
                missing_done = true;
            }
    }
    const bool plan = has_plan_item(work, stream);
    bool first = true;
    for (IndexDescription* index : order_indices(work, stream, scored)) {
        if (index->runtime_flags & kIndexPlanExcluded)
            continue;
        // With the best selectivity in the inversion at 0.0001 the limit is 2000 * 0.0001 = 0.2,
        // and an index at 0.3 is refused as adding too little. With none found the limit is 2000.
        const bool close = index->selectivity < kOrSelectivityFactor * smallest;
        // The first index gets in under a plan or when it is close. A further one needs a matching
        // index in the inversion as well as being close, so without such an index the branch takes
        // one scored index at most.
        const bool admitted = first ? (plan || ((first || found) && close)) : (found && close);
        if (!admitted)
            continue;
        first = false;
        // The scoring loop left the segments as its last index had them, so they are matched
        // afresh for this one.
        OPTZ_clear_segments(work, index->segment_count);
        OPTZ_match_index(work, stream, conjunct, *index);
        if (first_segment_bound(work))
            inversion = OPTZ_bitmap_and(work, inversion, make_index_retrieval(work, stream, index));
    }
    // The db-key is the last resort, tried when no index gave this branch anything.
    if (!inversion)
        inversion = dbkey_retrieval(work, stream, conjunct);
    return inversion;
}

// A plan item that says how its stream is read.
bool has_access(const TreeNode* item) { return item && item->node(1); }

}  // namespace

// Must run before an index is matched, with at least that index's segment count. Matching merely
// adds to what the segments hold, which is how several conjuncts build up one key.
void OPTZ_clear_segments(OptimizerWork* work, uint16_t count) {
    for (uint16_t i = 0; i < count && i < kOptzMaxEntries; ++i)
        work->segments[i] = SegmentEntry{};
}

// Adds the bounds of one conjunct to the segments and returns how many segments its fields
// matched. Conjuncts with fewer than two operands, and null ones, match nothing.
int OPTZ_match_index(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, const IndexDescription& index) {
    if (!conjunct || conjunct->count < 2)
        return 0;
    // Both sides write to the same segments, so a >= 1 AND a <= 9 ends as one range from 1 to 9
    // and counts 2 matches.
    if (conjunct->kind == node_and)
        return OPTZ_match_index(work, stream, conjunct->node(0), index) +
               OPTZ_match_index(work, stream, conjunct->node(1), index);
    return match_comparison(work, stream, conjunct, index);
}

bool OPTZ_match_or(OptimizerWork* work, uint8_t stream, TreeNode* conjunct, const IndexDescription& index) {
    bool matched;
    // An OR matches when both of its branches do. For an index on a alone, a = 1 OR a = 2 matches
    // and a = 1 OR b = 2 does not.
    if (conjunct->kind == node_or)
        matched = OPTZ_match_or(work, stream, conjunct->node(0), index) &&
                  OPTZ_match_or(work, stream, conjunct->node(1), index);
    else
        matched = OPTZ_match_index(work, stream, conjunct, index) > 0;
    if (!matched) {
        // The match goes with the bounds: a stale equality match would
        // keep a later conjunct from binding the segment again.
        work->segments[0] = SegmentEntry{};
    }
    return matched;
}

uint32_t OPTZ_index_score(const OptimizerWork* work, const IndexDescription& index) {
    // Zero is the score that order_indices passes over, so an index without a bound on its first
    // segment cannot be chosen.
    if (!first_segment_bound(work))
        return 0;
    const uint16_t leading = leading_bound(work, index);
    uint32_t equalities = 0;
    for (uint16_t i = 0; i < leading; ++i)
        if (work->segments[i].match && work->segments[i].match->kind == node_eql)
            ++equalities;
    // Equalities weigh most, then the length of the bound prefix, then the number of segments to
    // break ties. With a = 5 and b > 3 on (a, b): 4096 * 1 + 64 * 2 + 2 = 4226; with a > 5 alone:
    // 0 + 64 + 2 = 66.
    return kScoreEquality * equalities + kScoreBound * leading + index.segment_count;
}

// A selection sort, lowest selectivity first. kIndexPicked marks the entries already taken while
// the passes run and is cleared again before the list is stored. Pointers to entries taken before
// the call are no longer good after it.
void OPTZ_sort_indices(std::vector<IndexDescription>* indices) {
    const size_t count = std::min<size_t>(indices->size(), kMaxIndexSlots);
    std::vector<IndexDescription> sorted;
    for (size_t pass = 0; pass < count; ++pass) {
        IndexDescription* best = nullptr;
        float best_selectivity = 1.0f;
        for (size_t i = 0; i < count; ++i) {
            IndexDescription& index = (*indices)[i];
            if (index.runtime_flags & kIndexPicked)
                continue;
            if (index.selectivity > best_selectivity)
                continue;
            // A descending index does not displace one of nearly the same selectivity: with 0.01
            // already the best, a descending index at 0.009995 lies within the 0.00001 margin and
            // is passed over.
            if (best && (index.flags & IDXF_DESCENDING) &&
                std::fabs(best->selectivity - index.selectivity) <= kDescendingSelectivityMargin)
                continue;
            best = &index;
            best_selectivity = index.selectivity;
        }
        // The search above starts from 1, so it finds nothing once only selectivities above 1 are
        // left. Taking the first entry not yet picked gives every pass an index, which the lines
        // below depend on.
        if (!best)
            for (size_t i = 0; i < count && !best; ++i)
                if (!((*indices)[i].runtime_flags & kIndexPicked))
                    best = &(*indices)[i];
        best->runtime_flags |= kIndexPicked;
        sorted.push_back(*best);
    }
    // The copies were made after the mark was set, so it has to be removed from them.
    for (IndexDescription& index : sorted)
        index.runtime_flags &= static_cast<uint8_t>(~kIndexPicked);
    // Entries past the slot limit took no part in the sort and follow in their old order, so none
    // is lost.
    for (size_t i = count; i < indices->size(); ++i)
        sorted.push_back((*indices)[i]);
    *indices = std::move(sorted);
}

void OPTZ_read_indices(OptimizerWork* work, uint8_t stream) {
    ScratchSlot* slot = OPTZ_slot(work, stream);
    StreamState& stream_state = state(work, stream);
    // Cleared before the relation test, so a stream without a relation ends with an empty list and
    // not with one from an earlier call.
    stream_state.indices.clear();
    if (!slot->relation)
        return;
    IndexDescription descriptions[kMaxIndexSlots];
    const uint16_t count = BTX_index_descriptions(work->context, slot->relation, descriptions);
    stream_state.indices.assign(descriptions, descriptions + count);
    // Old use and plan marks must go before the plan is applied below, or the plan check would
    // judge by them.
    for (IndexDescription& index : stream_state.indices)
        index.runtime_flags = 0;
    // With a plan item the order stays as the storage layer gave it, since selectivity is not what
    // chooses the indices then.
    if (!slot->plan_item && stream_state.indices.size() >= 2)
        OPTZ_sort_indices(&stream_state.indices);
    OPTZ_mark_plan_indices(work, stream);
}

void OPTZ_mark_plan_indices(OptimizerWork* work, uint8_t stream) {
    TreeNode* item = OPTZ_slot(work, stream)->plan_item;
    if (!has_access(item))
        return;
    TreeNode* access = item->node(1);
    // Starts by shutting out every index and then admits those the plan names. An access of
    // another kind names none, so all of them stay shut out.
    for (IndexDescription& index : state(work, stream).indices)
        index.runtime_flags |= kIndexPlanExcluded;
    if (access->kind == node_indices || access->kind == node_navigational) {
        for (int i = 0; i < access->count; ++i) {
            const int id = index_id_by_name(work, stream, access->node(i));
            IndexDescription* index = id >= 0 ? index_by_id(work, stream, id) : nullptr;
            // A name that cannot be resolved and an index that is not in this stream's list end
            // the same way, with an error that gives the name as the plan wrote it.
            if (!index)
                index_unused(literal_text(access->node(i)));
            // A retrieval index loses the excluded flag. A navigation index keeps it and gains the
            // navigate flag, which lets it be walked but not used for a retrieval.
            if (access->kind == node_indices)
                index->runtime_flags &= static_cast<uint8_t>(~kIndexPlanExcluded);
            else
                index->runtime_flags |= kIndexPlanNavigate;
        }
    }
}

// Has to run after the stream's retrieval is made, because it compares what the plan asked for
// with the use flags set along the way.
void OPTZ_check_plan_indices(OptimizerWork* work, uint8_t stream) {
    const TreeNode* item = OPTZ_slot(work, stream)->plan_item;
    if (!item)
        return;
    const TreeNode* access = item->node(1);
    const bool names_indices = access && (access->kind == node_indices || access->kind == node_navigational);
    const std::vector<IndexDescription>& indices = state(work, stream).indices;
    // With no indices on the stream the loop below has nothing to look at, so a plan that names
    // one is refused here by its first name.
    if (indices.empty() && names_indices && access->count)
        index_unused(literal_text(access->node(0)));
    for (const IndexDescription& index : indices) {
        const uint8_t flags = index.runtime_flags;
        const bool retrieval_ok = (flags & kIndexPlanExcluded) || (flags & kIndexUsed);
        const bool navigation_ok = !(flags & kIndexPlanNavigate) || (flags & kIndexNavigated);
        // A STARTING WITH or IS NULL retrieval does not set kIndexUsed, so its own flag is
        // accepted here as proof that the index served.
        if ((retrieval_ok && navigation_ok) || (flags & (kIndexUsedMissing | kIndexUsedStarting)))
            continue;
        std::string name = index_name(work, stream, index.id);
        // The id stands in when no name is found, so that the error still points to an index.
        if (name.empty())
            name = std::to_string(index.id);
        index_unused(name);
    }
}

// A trial match only: it overwrites the segments but builds no retrieval and sets no flag on a
// conjunct or an index. The retrieval made later therefore starts with its conjuncts still free.
bool OPTZ_indexed_relationship(OptimizerWork* work, uint8_t stream, bool* unique) {
    bool found = false;
    *unique = false;
    for (IndexDescription& index : state(work, stream).indices) {
        if (index.runtime_flags & kIndexPlanExcluded)
            continue;
        OPTZ_clear_segments(work, index.segment_count);
        for (uint16_t i = 0; i < work->total_count; ++i) {
            ConjunctEntry& conjunct = work->conjuncts[i];
            if ((conjunct.flags & kConjunctUsed) || !OPTZ_computable(work->scratch, conjunct.node, -1, false))
                continue;
            OPTZ_match_or(work, stream, conjunct.node, index);
        }
        if (!first_segment_bound(work))
            continue;
        found = true;
        if (index.flags & IDXF_UNIQUE) {
            *unique = true;
            // Nothing further along the list can change the two answers once both are true.
            break;
        }
    }
    return found;
}

StreamBlock* OPTZ_make_retrieval(OptimizerWork* work, uint8_t stream, TreeNode** sort, TreeNode** project,
                                 bool outer, bool inner, TreeNode** boolean_out) {
    ScratchSlot* slot = OPTZ_slot(work, stream);
    slot->stream_flags |= kStreamActive;
    if (outer)
        inner = false;
    const bool index_use = outer || inner;
    const ConjunctRange range = range_of(work, outer, inner);
    // A pending project goes before the sort, and order keeps the address of the caller's pointer
    // so that navigation can clear the right one. distinct follows from which of the two was
    // taken.
    TreeNode** order = project && *project ? project : sort;
    const bool distinct = order && order == project;

    StreamBlock* navigation = nullptr;
    TreeNode* inversion = nullptr;
    // An empty conjunct range is still worth the call when an ordering is pending, as an index may
    // be walked for its order alone.
    if (range.end > range.first || (order && *order))
        inversion = index_inversion(work, stream, range, index_use, order, distinct, &navigation);

    if (outer && boolean_out) {
        // In outer mode the main range starts after the own conjuncts, so they would otherwise be
        // tested nowhere here. With 3 own of 5, conjuncts 0 to 2 go to the caller and 3 and 4 to
        // this stream.
        for (uint16_t i = 0; i < work->own_count; ++i) {
            ConjunctEntry& conjunct = work->conjuncts[i];
            if ((conjunct.flags & kConjunctUsed) || !OPTZ_computable(work->scratch, conjunct.node, -1, false))
                continue;
            *boolean_out = OPTZ_boolean_and(work, *boolean_out, conjunct.node);
            conjunct.flags |= kConjunctUsed;
        }
    }

    TreeNode* boolean = nullptr;
    bool residual = false;
    for (uint16_t i = range.first; i < range.end; ++i) {
        ConjunctEntry& conjunct = work->conjuncts[i];
        if (conjunct.flags & kConjunctUsed)
            continue;
        // A conjunct that cannot be computed yet keeps its flags clear and so stays available to a
        // later retrieval.
        if (!OPTZ_computable(work->scratch, conjunct.node, -1, index_use))
            continue;
        inversion = OPTZ_bitmap_and(work, inversion, dbkey_retrieval(work, stream, conjunct.node));
        if (conjunct.node->kind == node_or)
            inversion = OPTZ_bitmap_and(work, inversion, or_inversion(work, stream, conjunct.node));
        // A conjunct joins the boolean even if an index serves it. Index bounds can be wider than
        // the condition, as for a > 3 where the range includes 3, so the record itself is still
        // tested.
        boolean = OPTZ_boolean_and(work, boolean, conjunct.node);
        // Keeps later retrievals that share these conjuncts from testing this one again.
        conjunct.flags |= kConjunctUsed;
        // Notes that a condition is left which no index bound covers. This is judged only when
        // neither the outer nor the inner flag is set.
        if (!index_use && !(conjunct.flags & kConjunctIndexed))
            residual = true;
    }
    if (residual)
        slot->stream_flags |= kStreamResidualBoolean;

    StreamBlock* source;
    if (navigation) {
        source = navigation;
        // A walked index takes precedence and the inversion becomes its second argument, beside
        // the walk in the first. It may be null, when no other index or db-key applies.
        source->arguments[1].node = inversion;
    } else if (inversion) {
        source = OPTZ_make_indexed(work, stream, inversion);
    } else {
        source = OPTZ_make_sequential(work, stream);
        // Without an inversion or a walk the whole boolean is left to be tested per record, in
        // every mode.
        if (boolean)
            slot->stream_flags |= kStreamResidualBoolean;
    }
    source = OPTZ_make_boolean(work, source, boolean);
    // Set after the boolean is wrapped round the source; set earlier, the estimate would stay on
    // the inner source.
    source->cardinality = state(work, stream).cardinality;
    return source;
}

}  // namespace Kolvane
