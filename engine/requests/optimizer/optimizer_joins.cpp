// optimizer_joins.cpp: conjuncts, equality derivation, the cost of a stream
// and the search for the join order of a selection's base streams.
#include "engine/requests/optimizer/optimizer_joins.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/optimizer/index_matching.h"
#include "engine/requests/optimizer/record_sources.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/data_page.h"

namespace Kolvane {

namespace {

// Turns a boolean into a flat list of conjuncts, widens that list through equalities between
// fields, and picks by estimated cost the order in which base streams are joined. The join search
// is a depth-first trial of orders: each stream tried is made active, priced from the conjuncts
// and indices usable at that point, and undone again before the next. All of it shares the work
// area: stream states, conjunct flags and positions carry the search, and the best order left in
// the positions becomes a river. Streams that no index links to that order are searched again in
// another round, giving another river.
constexpr double kLeastCardinality = 10.0;
// Stands in for an index selectivity that is not strictly between 0 and 1.
constexpr float kUnknownSelectivity = 0.01f;
constexpr double kPartialKeyPenalty = 10.0;
// A flat charge for each usable index, added to the rows expected, so that an index does not look
// free on a small relation.
constexpr double kIndexCost = 30.0;
constexpr double kEqualityWeight = 3.0;
constexpr double kConjunctFactor = 0.3;
// Pruning by cost starts beyond this many placed streams, that is from the fifth one; shorter
// orders are all followed.
constexpr uint16_t kPruneFromPosition = 4;
// At this limit an equality between two unknown fields opens no new class, but fields can still
// join the classes already there.
constexpr size_t kMaxEquivalenceClasses = 1024;

// ---- conjuncts ----

const ValueDescriptor* literal_descriptor(const TreeNode* node) {
    // Only text literals pass. With anything else, such as a parameter, the text is not known
    // while optimizing and no prefix can be taken from it.
    if (!node || node->kind != node_literal)
        return nullptr;
    const auto* descriptor = node->descriptor();
    if (descriptor->dtype != DT_CHAR && descriptor->dtype != DT_VARCHAR)
        return nullptr;
    return descriptor;
}

// A VARCHAR starts with a two-byte count that its descriptor length includes. The count is
// therefore held to the length less 2: a descriptor length of 12 yields at most 10 characters,
// whatever the count says.
std::string literal_text(const ValueDescriptor& descriptor) {
    const char* text = reinterpret_cast<const char*>(descriptor.address);
    size_t length = descriptor.length;
    if (descriptor.dtype == DT_VARCHAR) {
        uint16_t count = 0;
        std::memcpy(&count, text, 2);
        text += 2;
        length = std::min<size_t>(count, length >= 2 ? length - 2 : 0);
    }
    return std::string(text, length);
}

// The node is allocated with room for the descriptor and the characters behind it, and the
// descriptor points into the node itself. The text thus lives as long as the node and does not
// depend on the string passed in.
TreeNode* text_literal(OptimizerWork* work, const std::string& text, int16_t sub_type) {
    TreeNode* node = BLRP_make_node_with_room(work->context, sizeof(ValueDescriptor) + text.size());
    node->kind = node_literal;
    auto* descriptor = node->descriptor();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(descriptor) + sizeof(ValueDescriptor);
    if (!text.empty())
        std::memcpy(bytes, text.data(), text.size());
    *descriptor = CONV_describe_text(DT_CHAR, sub_type, static_cast<uint16_t>(text.size()), bytes);
    node->impure_offset = CMP_reserve_nothing(work->scratch);
    return node;
}

// The fixed prefix of a LIKE pattern: up to the first unescaped wildcard,
// escape characters removed.  -> false when the pattern begins with one.
bool like_prefix(const std::string& pattern, const std::string* escape, std::string* prefix) {
    // An empty escape string counts as no escape at all. With '!' as escape, 'AB!%C%' gives the
    // prefix 'AB%C'; without an escape, 'AB_D' gives 'AB'. Characters are appended, so the caller
    // passes an empty prefix.
    const bool escaped = escape && !escape->empty();
    const char escape_char = escaped ? (*escape)[0] : '\0';
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (escaped && c == escape_char) {
            // An escape character at the very end has nothing to escape; the prefix simply ends
            // before it.
            if (++i >= pattern.size())
                break;
            prefix->push_back(pattern[i]);
            continue;
        }
        if (c == '%' || c == '_')
            break;
        prefix->push_back(c);
    }
    return !prefix->empty();
}

// The caller's flags are kept and the comparison flag added, so both halves of a split BETWEEN
// carry the flags of the original node.
TreeNode* comparison(OptimizerWork* work, int32_t kind, TreeNode* left, TreeNode* right, uint8_t flags) {
    TreeNode* node = OPTZ_make_node(work, kind, {left, right});
    node->flags = static_cast<uint8_t>(flags | kNodeComparison);
    return node;
}

// ---- equality classes ----

using EquivalenceClass = std::vector<TreeNode*>;

// Members are compared as expressions, not by pointer, because the same field may appear as a
// different node in each conjunct. Gives -1 when no class holds the field.
int class_of(const std::vector<EquivalenceClass>& classes, const TreeNode* field) {
    for (size_t c = 0; c < classes.size(); ++c)
        for (const TreeNode* member : classes[c])
            if (OPTZ_same_expression(member, field))
                return static_cast<int>(c);
    return -1;
}

bool field_equality(const TreeNode* node) {
    return node->kind == node_eql && node->count >= 2 && node->node(0) && node->node(1) &&
           node->node(0)->kind == node_field && node->node(1)->kind == node_field;
}

bool conjunct_exists(const std::vector<TreeNode*>& conjuncts, int32_t kind, const TreeNode* a, const TreeNode* b) {
    for (const TreeNode* node : conjuncts) {
        if (node->kind != kind || node->count < 2)
            continue;
        if ((OPTZ_same_expression(node->node(0), a) && OPTZ_same_expression(node->node(1), b)) ||
            (OPTZ_same_expression(node->node(0), b) && OPTZ_same_expression(node->node(1), a)))
            return true;
    }
    return false;
}

// The comparisons that may be carried from one field to its equals. BETWEEN needs no entry because
// decomposing has already split it; STARTING has none, so a prefix derived from a LIKE stays with
// its own field.
bool distributable(int32_t kind) {
    switch (kind) {
    case node_eql:
    case node_gtr:
    case node_geq:
    case node_leq:
    case node_lss:
    case node_matching:
    case node_containing:
    case node_like:
        return true;
    default:
        return false;
    }
}

bool constant_operand(const TreeNode* node) {
    return node && (node->kind == node_literal || node->kind == node_variable || node->kind == node_parameter);
}

// ---- join order ----

void set_active(OptimizerWork* work, uint8_t stream, bool active) {
    ScratchSlot* slot = OPTZ_slot(work, stream);
    if (active)
        slot->stream_flags |= kStreamActive;
    else
        slot->stream_flags &= static_cast<uint16_t>(~kStreamActive);
}

// The streams active now.
StreamSet active_streams(const OptimizerWork* work) {
    StreamSet active;
    const ParseScratch* scratch = work->scratch;
    for (uint32_t s = 0; s < scratch->slot_count && s < kOptzMaxStreams; ++s)
        if (scratch->slots[s].stream_flags & kStreamActive)
            active.set(s);
    return active;
}

// True while the conjunct names a stream that is not active yet: a.x = b.y must wait until both a
// and b are active. A conjunct that names no stream never waits.
bool depends_on_inactive(const ConjunctEntry& conjunct, const StreamSet& active) {
    return (conjunct.streams & ~active).any();
}

// Estimates rows as the bytes of all data pages divided by the record length: 100 pages of 4096
// bytes with records of 128 give 3200. Under a plan, or without a relation, the estimate is 0 and
// the cost routine falls back to its floor.
void estimate_cardinality(OptimizerWork* work, uint8_t stream) {
    ScratchSlot* slot = OPTZ_slot(work, stream);
    StreamState& state = work->streams[stream];
    if (work->rse->node(kRsePlan) || !slot->relation) {
        state.cardinality = 0;
        return;
    }
    const float pages = static_cast<float>(DPG_count_data_pages(work->context, slot->relation));
    const float page_size = static_cast<float>(work->context->database->page_size);
    const RecordFormat* format = CMP_stream_format(work->context, work->scratch, stream);
    const float length = format && format->length ? static_cast<float>(format->length) : 1.0f;
    state.cardinality = pages * page_size / length;
}

// Records for each stream s which other streams t have an index usable once s is active. The
// relation is directed, since an index on t says nothing about reading s from t. Each activation
// is undone at once, so that no third stream of the list affects the answer.
void find_relationships(OptimizerWork* work, const std::vector<uint8_t>& streams) {
    for (uint8_t s : streams) {
        work->streams[s].relationships.clear();
        set_active(work, s, true);
        for (uint8_t t : streams) {
            if (t == s)
                continue;
            set_active(work, t, true);
            bool unique = false;
            if (OPTZ_indexed_relationship(work, t, &unique))
                work->streams[s].relationships.push_back({t, unique});
            set_active(work, t, false);
        }
        set_active(work, s, false);
    }
}

class JoinSearch {
public:
    // Both lists are kept by reference or pointer and must outlive the search.
    JoinSearch(OptimizerWork* work, const std::vector<uint8_t>& remaining, const std::vector<uint8_t>* plan)
        : work_(work), remaining_(remaining), plan_(plan) {}

    // Every remaining stream is tried as the outermost one, starting from no cost and a single
    // row, so the first stream is priced as read once.
    void run() {
        work_->best_count = 0;
        work_->best_cost = 0;
        for (uint8_t stream : remaining_)
            try_stream(stream, 0, 0.0, 1.0);
    }

private:
    bool placed(uint8_t stream) const { return work_->streams[stream].placed; }

    bool related(uint8_t from, uint8_t to, bool unique_only) const {
        for (const IndexedRelationship& r : work_->streams[from].relationships)
            if (r.stream == to && (!unique_only || r.unique))
                return true;
        return false;
    }

    void try_stream(uint8_t x, uint16_t n, double cost, double cardinality) {
        // With a plan, only the stream the plan has at this position is accepted. The test comes
        // before any state is changed, so a refusal has nothing to undo.
        if (plan_ && (n >= plan_->size() || (*plan_)[n] != x))
            return;
        set_active(work_, x, true);
        // Pricing a stream marks conjuncts as used, and deeper levels mark more. The flags are
        // saved here and put back at the end so that the next order tried sees the conjuncts as
        // this one found them.
        std::vector<uint16_t> saved_flags(work_->total_count);
        for (uint16_t i = 0; i < work_->total_count; ++i)
            saved_flags[i] = work_->conjuncts[i].flags;
        std::vector<bool> saved_placed;
        for (uint8_t s : remaining_)
            saved_placed.push_back(placed(s));

        work_->positions[n].stream = x;
        double stream_cost = 0, stream_cardinality = 0;
        // The stream must already be active here, or its own conjuncts would be left out of the
        // estimate.
        OPTZ_estimate_cost(work_, x, &stream_cost, &stream_cardinality);
        // The new stream is read once for each row produced so far: after a first stream costing
        // 100 and giving 50 rows, a second costing 31 brings the total to 100 + 50 * 31 = 1650.
        const double new_cost = cost + cardinality * stream_cost;
        const double new_cardinality = cardinality * stream_cardinality;
        ++work_->orders_examined;
        // A longer order beats a shorter one whatever its cost, since streams left out need a
        // further river. Cost decides only between orders of equal length, and on a tie the one
        // found first stays.
        if (n + 1 > work_->best_count || (n + 1 == work_->best_count && new_cost < work_->best_cost)) {
            work_->best_count = static_cast<uint16_t>(n + 1);
            work_->best_cost = new_cost;
            for (uint16_t i = 0; i <= n; ++i)
                work_->positions[i].best_stream = work_->positions[i].stream;
        }
        work_->streams[x].placed = true;
        bool deeper = true;
        // From the fifth stream on, an order is extended only if it is cheaper than the lowest
        // cost noted at this position, where 0 means none noted yet. This bounds the number of
        // orders tried but compares cost alone, not the rows produced. A plan is never pruned.
        if (n + 1 > kPruneFromPosition) {
            double& lowest = work_->positions[n].lowest_cost;
            if (lowest != 0 && lowest <= new_cost && !plan_)
                deeper = false;
            else
                lowest = new_cost;
        }
        if (deeper)
            extend(x, n, new_cost, new_cardinality);

        // Undoes everything this trial changed, deeper trials included, so that the caller's loop
        // can go on to its next candidate.
        set_active(work_, x, false);
        for (uint16_t i = 0; i < work_->total_count; ++i)
            work_->conjuncts[i].flags = saved_flags[i];
        for (size_t i = 0; i < remaining_.size(); ++i)
            work_->streams[remaining_[i]].placed = saved_placed[i];
    }

    void extend(uint8_t x, uint16_t n, double cost, double cardinality) {
        std::vector<uint8_t> candidates;
        auto gather = [&](auto&& accept) {
            for (uint8_t s : remaining_)
                if (!placed(s) && accept(s) &&
                    std::find(candidates.begin(), candidates.end(), s) == candidates.end())
                    candidates.push_back(s);
        };
        // Candidates come in three grades: streams reached from x by a unique index, then by any
        // index, then by an index from any stream already placed. A weaker grade is used only when
        // the stronger ones gave nothing, which keeps the search narrow. With a plan all grades
        // are gathered, because the planned stream may be in any of them. If none qualifies, the
        // order ends here.
        gather([&](uint8_t s) { return related(x, s, true); });
        if (candidates.empty() || plan_)
            gather([&](uint8_t s) { return related(x, s, false); });
        if (candidates.empty() || plan_)
            gather([&](uint8_t s) {
                for (uint8_t p : remaining_)
                    if (placed(p) && related(p, s, false))
                        return true;
                return false;
            });
        for (uint8_t s : candidates)
            try_stream(s, static_cast<uint16_t>(n + 1), cost, cardinality);
    }

    OptimizerWork* work_;
    const std::vector<uint8_t>& remaining_;
    const std::vector<uint8_t>* plan_;
};

// Step G: a river of the best count of streams.
void form_river(OptimizerWork* work, std::vector<uint8_t>* remaining, TreeNode** sort, TreeNode** project) {
    // The count may be less than the streams remaining; the others stay in the list for the next
    // round.
    const uint16_t count = work->best_count;
    const bool takes_all = count == remaining->size();
    River river;
    std::vector<StreamBlock*> sources;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t stream = work->positions[i].best_stream;
        river.streams.push_back(stream);
        // The pending sort and project are offered only to the outermost stream, and only when the
        // river takes every stream still remaining; the others get none.
        const bool ordered = i == 0 && takes_all;
        sources.push_back(OPTZ_make_retrieval(work, stream, ordered ? sort : nullptr, ordered ? project : nullptr,
                                              false, false, nullptr));
    }
    river.source = OPTZ_make_cross_of(work, sources);
    for (uint8_t stream : river.streams) {
        ScratchSlot* slot = OPTZ_slot(work, stream);
        slot->stream_flags = static_cast<uint16_t>((slot->stream_flags | kStreamJoined) & ~kStreamActive);
        // The search draws its streams from this same list, so each one is found; erasing one that
        // is absent would be undefined.
        remaining->erase(std::find(remaining->begin(), remaining->end(), stream));
    }
    work->rivers.push_back(std::move(river));
}

// Reads the plan's leaves from left to right, through nested joins and merges, into a flat list of
// stream numbers. Other node kinds add nothing.
void plan_order(const TreeNode* plan, std::vector<uint8_t>* order) {
    if (!plan)
        return;
    if (plan->kind == node_retrieve) {
        const TreeNode* relation = plan->node(0);
        if (relation)
            order->push_back(static_cast<uint8_t>(relation->number(0)));
        return;
    }
    if (plan->kind == node_join || plan->kind == node_merge)
        for (int i = 0; i < plan->count; ++i)
            plan_order(plan->node(i), order);
}

}  // namespace

// Conjuncts are appended from left to right, and nothing already in the list is touched. A boolean
// that is not an AND, a BETWEEN or a LIKE, an OR for instance, goes in whole.
void OPTZ_decompose(OptimizerWork* work, TreeNode* boolean, std::vector<TreeNode*>* conjuncts) {
    if (!boolean)
        return;
    switch (boolean->kind) {
    case node_and:
        OPTZ_decompose(work, boolean->node(0), conjuncts);
        OPTZ_decompose(work, boolean->node(1), conjuncts);
        return;
    case node_between: {
        TreeNode* value = boolean->node(0);
        if (value && value->kind == node_from)
            ERRS_post_error(qel_optimizer_between_err);
        conjuncts->push_back(comparison(work, node_geq, value, boolean->node(1), boolean->flags));
        // The value now stands in two comparisons, so the second gets a clone of its own. x
        // BETWEEN 1 AND 5 becomes x >= 1 and x <= 5.
        TreeNode* copy = CMP_clone_expression(work->context, work->scratch, value);
        conjuncts->push_back(comparison(work, node_leq, copy, boolean->node(2), boolean->flags));
        return;
    }
    case node_like: {
        // The LIKE itself stays in the list, as the prefix only narrows the rows: 'AB%C' adds
        // STARTING 'AB', but the final C is still tested by the LIKE.
        conjuncts->push_back(boolean);
        const ValueDescriptor* pattern = boolean->count >= 2 ? literal_descriptor(boolean->node(1)) : nullptr;
        if (!pattern)
            return;
        std::string escape;
        if (boolean->count >= 3 && boolean->node(2)) {
            const ValueDescriptor* escape_descriptor = literal_descriptor(boolean->node(2));
            // With an escape known only at run time, the wildcards cannot be told from escaped
            // characters, so no prefix is derived.
            if (!escape_descriptor)
                return;
            escape = literal_text(*escape_descriptor);
        }
        std::string prefix;
        if (!like_prefix(literal_text(*pattern), boolean->count >= 3 && boolean->node(2) ? &escape : nullptr,
                         &prefix))
            return;
        TreeNode* starting = OPTZ_make_node(work, node_starting, {boolean->node(0),
                                                                   text_literal(work, prefix, pattern->sub_type)});
        conjuncts->push_back(starting);
        return;
    }
    default:
        conjuncts->push_back(boolean);
        return;
    }
}

// Gathers fields linked by equalities into classes, then adds what follows from them: a = b and b
// = c add a = c, and a > 5 then adds b > 5 and c > 5. Conjuncts already present are not added
// again, so the call can be repeated after the list has grown. Gives the number added.
uint16_t OPTZ_distribute_equalities(OptimizerWork* work, std::vector<TreeNode*>* conjuncts) {
    std::vector<EquivalenceClass> classes;
    for (TreeNode* node : *conjuncts) {
        if (!field_equality(node))
            continue;
        TreeNode* a = node->node(0);
        TreeNode* b = node->node(1);
        const int ca = class_of(classes, a);
        const int cb = class_of(classes, b);
        if (ca < 0 && cb < 0) {
            if (classes.size() < kMaxEquivalenceClasses)
                classes.push_back({a, b});
        } else if (ca >= 0 && cb < 0) {
            classes[static_cast<size_t>(ca)].push_back(b);
        } else if (cb >= 0 && ca < 0) {
            classes[static_cast<size_t>(cb)].push_back(a);
        } else if (ca != cb) {
            // This equality links two classes, which become one. The members go to the class with
            // the lower index and the higher one is erased, so the index of the class that is kept
            // does not shift.
            EquivalenceClass& keep = classes[static_cast<size_t>(std::min(ca, cb))];
            EquivalenceClass& gone = classes[static_cast<size_t>(std::max(ca, cb))];
            keep.insert(keep.end(), gone.begin(), gone.end());
            classes.erase(classes.begin() + std::max(ca, cb));
        }
    }
    const size_t before = conjuncts->size();
    for (const EquivalenceClass& members : classes) {
        // A class of two came from an equality that is already in the list.
        if (members.size() <= 2)
            continue;
        for (size_t i = 0; i < members.size(); ++i)
            for (size_t j = i + 1; j < members.size(); ++j)
                if (!conjunct_exists(*conjuncts, node_eql, members[i], members[j]))
                    conjuncts->push_back(comparison(work, node_eql, members[i], members[j], 0));
    }
    // The bound is fixed before the loop, so conjuncts derived below are not scanned themselves.
    // Access is by index because appending may move the vector's storage.
    const size_t scanned = conjuncts->size();
    for (size_t n = 0; n < scanned; ++n) {
        TreeNode* node = (*conjuncts)[n];
        if (!distributable(node->kind) || node->count < 2)
            continue;
        // Which operand is the field: 0 for a > 5, 1 for 5 < a. The copy keeps the field on the
        // same side, so the operator needs no reversal.
        int side = -1;
        if (node->node(0) && node->node(0)->kind == node_field && constant_operand(node->node(1)))
            side = 0;
        else if (node->node(1) && node->node(1)->kind == node_field && constant_operand(node->node(0)))
            side = 1;
        if (side < 0)
            continue;
        const int c = class_of(classes, node->node(side));
        if (c < 0)
            continue;
        for (TreeNode* member : classes[static_cast<size_t>(c)]) {
            if (OPTZ_same_expression(member, node->node(side)))
                continue;
            TreeNode* left = side == 0 ? member : node->node(0);
            TreeNode* right = side == 1 ? member : node->node(1);
            if (conjunct_exists(*conjuncts, node->kind, left, right))
                continue;
            // All argument slots are copied, including a third operand such as a LIKE's escape,
            // and only the field is replaced. The other operands are shared with the original
            // node, not cloned.
            TreeNode* copy = BLRP_make_node(work->context, node->length);
            std::memcpy(copy->arguments, node->arguments, sizeof(NodeArgument) * node->length);
            copy->kind = node->kind;
            copy->flags = node->flags;
            copy->count = node->count;
            copy->node(side) = member;
            copy->impure_offset = CMP_reserve_nothing(work->scratch);
            conjuncts->push_back(copy);
        }
    }
    return static_cast<uint16_t>(conjuncts->size() - before);
}

// Prices reading the stream with the streams active now, and marks the conjuncts it applies as
// used so that later streams do not count them again; the caller restores the flags. For 1000
// rows, one equality and no index, the cost is 1000 and the cardinality 1000 * 0.3 / 3 = 100.
void OPTZ_estimate_cost(OptimizerWork* work, uint8_t stream, double* cost, double* cardinality) {
    StreamState& state = work->streams[stream];
    const StreamSet active = active_streams(work);
    const double k = std::max<double>(state.cardinality, kLeastCardinality);
    double selectivity = 1.0;
    int usable = 0;
    int matched = 0;
    state.unique = false;
    for (const IndexDescription& index : state.indices) {
        OPTZ_clear_segments(work, index.segment_count);
        int matches = 0;
        for (uint16_t i = 0; i < work->total_count; ++i) {
            const ConjunctEntry& conjunct = work->conjuncts[i];
            if (!(conjunct.flags & kConjunctUsed) && !depends_on_inactive(conjunct, active))
                matches += OPTZ_match_index(work, stream, conjunct.node, index);
        }
        // Without a bound on its first segment the index cannot narrow the scan, and it adds
        // neither cost nor selectivity.
        if (!work->segments[0].lower && !work->segments[0].upper)
            continue;
        ++usable;
        int equal = 0;
        // Counts the leading segments bound by equality, recognised by the same node standing as
        // lower and upper bound. The first gap or range ends the count.
        while (equal < index.segment_count && work->segments[equal].lower &&
               work->segments[equal].lower == work->segments[equal].upper)
            ++equal;
        double s = index.selectivity;
        // Written with negations so that a NaN is replaced as well.
        if (!(s > 0) || !(s < 1))
            s = kUnknownSelectivity;
        if (equal < index.segment_count)
            s *= kPartialKeyPenalty;
        // A unique index with its whole key given finds at most one row, so the selectivity is set
        // to one row in k. With k = 1000 and no other index the cost is 1000 * 0.001 + 30 = 31.
        if (equal == index.segment_count && (index.flags & IDXF_UNIQUE)) {
            state.unique = true;
            s = 1.0 / k;
        }
        selectivity *= s;
        matched += std::max(equal, matches);
    }
    *cost = usable > 0 ? k * selectivity + kIndexCost * usable : k;
    int equalities = 0, others = 0;
    for (uint16_t i = 0; i < work->total_count; ++i) {
        ConjunctEntry& conjunct = work->conjuncts[i];
        if ((conjunct.flags & kConjunctUsed) || depends_on_inactive(conjunct, active))
            continue;
        if (conjunct.node->kind == node_eql)
            ++equalities;
        else
            ++others;
        conjunct.flags |= kConjunctUsed;
    }
    // Equalities the indices already account for are taken off, so they do not reduce the rows
    // twice. The result can be zero or negative, and then the index selectivity alone is used.
    const double g = others + kEqualityWeight * (equalities - matched);
    double factor = selectivity;
    if (g > 0)
        factor = std::min(kConjunctFactor / g, selectivity);
    *cardinality = k * factor;
    // Only a unique lookup may expect less than one row; otherwise a fraction would make every
    // stream placed after this one look too cheap.
    if (!state.unique)
        *cardinality = std::max(*cardinality, 1.0);
}

void OPTZ_find_join_order(OptimizerWork* work, const std::vector<uint8_t>& base_streams, TreeNode** sort,
                          TreeNode** project) {
    if (base_streams.empty())
        return;
    // A single stream has no order to search, so no estimates are made and it is offered the
    // pending sort and project directly.
    if (base_streams.size() == 1) {
        River river;
        river.streams = base_streams;
        river.source = OPTZ_make_retrieval(work, base_streams.front(), sort, project, false, false, nullptr);
        ScratchSlot* slot = OPTZ_slot(work, base_streams.front());
        slot->stream_flags = static_cast<uint16_t>((slot->stream_flags | kStreamJoined) & ~kStreamActive);
        work->rivers.push_back(std::move(river));
        return;
    }
    for (uint8_t stream : base_streams)
        estimate_cardinality(work, stream);
    find_relationships(work, base_streams);

    std::vector<uint8_t> remaining = base_streams;
    std::vector<uint8_t> plan;
    if (work->rse->node(kRsePlan)) {
        plan_order(work->rse->node(kRsePlan), &plan);
        // The order of the plan, limited to these streams.
        std::vector<uint8_t> ordered;
        // Plan streams that are not among these base streams are dropped, and base streams the
        // plan does not name follow at the end: plan 3, 1, 7 over streams 1, 2, 3 gives 3, 1, 2.
        for (uint8_t stream : plan)
            if (std::find(remaining.begin(), remaining.end(), stream) != remaining.end())
                ordered.push_back(stream);
        for (uint8_t stream : remaining)
            if (std::find(ordered.begin(), ordered.end(), stream) == ordered.end())
                ordered.push_back(stream);
        remaining = ordered;
    }
    // Each round takes at least one stream out of the list, so the loop ends.
    while (!remaining.empty()) {
        std::vector<uint8_t> snapshot = remaining;
        if (!plan.empty()) {
            // The list is already in plan order, and removing a river's streams keeps that order,
            // so what is left serves as the plan for the next round.
            JoinSearch search(work, snapshot, &snapshot);
            search.run();
        } else {
            JoinSearch search(work, snapshot, nullptr);
            search.run();
        }
        if (work->best_count == 0) {
            // Nothing could be placed: the first remaining stream alone.
            work->best_count = 1;
            work->positions[0].best_stream = remaining.front();
        }
        form_river(work, &remaining, sort, project);
    }
}

}  // namespace Kolvane
