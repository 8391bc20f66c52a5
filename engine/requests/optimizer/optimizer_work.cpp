// optimizer_work.cpp: the optimizer's work area, stream dependencies and
// computability of expressions, and the nodes the optimizer makes.
#include "engine/requests/optimizer/optimizer_work.h"

#include <cstring>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/impure_layout.h"

namespace Kolvane {

namespace {

bool is_selection(const TreeNode* node) { return node && (node->kind == node_rse || node->kind == node_stream); }

// Sub-query kinds whose argument 0 is a selection.
bool owns_selection(int32_t kind) {
    // OPTZ_computable and OPTZ_stream_dependencies both rely on this list. A kind left out of it
    // is walked as a plain operand list, so its other arguments would be judged without the
    // streams of the selection being active.
    switch (kind) {
    case node_average:
    case node_average2:
    case node_count:
    case node_from:
    case node_maximum:
    case node_minimum:
    case node_total:
    case node_total2:
    case node_any:
    case node_ansi_any:
    case node_ansi_all:
    case node_exists:
    case node_unique:
        return true;
    default:
        return false;
    }
}

// The streams a selection's sources open, its nested selections' included.
void collect_streams(const TreeNode* rse, std::vector<uint8_t>* streams) {
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        const TreeNode* source = rse->node(kRseStreams + i);
        if (!source)
            continue;
        switch (source->kind) {
        case node_relation:
        // An aggregate or union contributes only the stream it delivers; the streams its members
        // read stay hidden from the enclosing selection.
        case node_aggregate:
        case node_union:
            streams->push_back(static_cast<uint8_t>(source->number(0)));
            break;
        case node_procedure:
            streams->push_back(static_cast<uint8_t>(source->number(2)));
            break;
        case node_rse:
        case node_stream:
            collect_streams(source, streams);
            break;
        default:
            break;
        }
    }
}

// Marks the streams of a selection active (or not) and returns the flags
// they had, so that they can be put back.
class ActiveWhileJudged {
public:
    // Every stream is activated here, before any clause is judged. Numbers beyond the slot table
    // are passed over and leave no entry in saved_.
    ActiveWhileJudged(ParseScratch* scratch, const TreeNode* rse) : scratch_(scratch) {
        collect_streams(rse, &streams_);
        for (uint8_t stream : streams_) {
            if (stream >= scratch_->slot_count)
                continue;
            saved_.push_back(scratch_->slots[stream].stream_flags);
            scratch_->slots[stream].stream_flags |= kStreamActive;
        }
    }
    // Walks the streams in the same order and with the same range test as the constructor, which
    // keeps n paired with saved_. With streams 2, 9, 4 and a slot_count of 5, saved_ holds the
    // flags of 2 and 4, and 9 must not advance n.
    ~ActiveWhileJudged() {
        size_t n = 0;
        for (uint8_t stream : streams_)
            if (stream < scratch_->slot_count)
                scratch_->slots[stream].stream_flags = saved_[n++];
    }
    // A copy would write the saved flags back a second time, at a moment when others may have
    // changed them.
    ActiveWhileJudged(const ActiveWhileJudged&) = delete;
    ActiveWhileJudged& operator=(const ActiveWhileJudged&) = delete;

private:
    ParseScratch* scratch_;
    std::vector<uint8_t> streams_;
    // Whole flag words, not just the active bit: a stream that was already active before the
    // judgement must still be active after it.
    std::vector<uint16_t> saved_;
};

bool stream_available(ParseScratch* scratch, intptr_t stream, int excluded, bool index_use) {
    // The exclusion comes before the flags, so an excluded stream is unavailable even while
    // active. A value that is no stream number, such as -1, excludes nothing.
    if (stream == excluded)
        return false;
    if (stream < 0 || static_cast<uint32_t>(stream) >= scratch->slot_count)
        return false;
    const uint16_t flags = scratch->slots[stream].stream_flags;
    if (flags & kStreamActive)
        return true;
    // A stream that is joined but not active counts only when the caller asks on behalf of an
    // index.
    return index_use && (flags & kStreamJoined);
}

bool computable_rse(ParseScratch* scratch, TreeNode* rse, int stream, bool index_use);

// Looks at the first count arguments only and skips the null ones. A node whose count is 0, such
// as node_index_retrieval, is therefore computable whatever its argument slots hold.
bool computable_children(ParseScratch* scratch, TreeNode* node, int stream, bool index_use) {
    for (int i = 0; i < node->count; ++i)
        if (node->node(i) && !OPTZ_computable(scratch, node->node(i), stream, index_use))
            return false;
    return true;
}

bool computable_source(ParseScratch* scratch, TreeNode* source, int stream, bool index_use) {
    switch (source->kind) {
    case node_rse:
    case node_stream:
        return computable_rse(scratch, source, stream, index_use);
    case node_aggregate:
        return computable_rse(scratch, source->node(1), stream, index_use) &&
               (!source->node(2) || OPTZ_computable(scratch, source->node(2), stream, index_use)) &&
               (!source->node(3) || OPTZ_computable(scratch, source->node(3), stream, index_use));
    case node_union: {
        TreeNode* members = source->node(1);
        for (int i = 0; members && i < members->length; ++i) {
            TreeNode* member = members->node(i);
            if (!member)
                continue;
            const bool ok = is_selection(member) ? computable_rse(scratch, member, stream, index_use)
                                                 : OPTZ_computable(scratch, member, stream, index_use);
            if (!ok)
                return false;
        }
        return true;
    }
    // One procedure among the sources makes the whole selection not computable, whatever its
    // inputs are.
    case node_procedure:
        return false;
    // A plain relation lands here: it has no operands to judge, and computable_rse has already
    // made its stream active.
    default:
        return true;
    }
}

bool computable_rse(ParseScratch* scratch, TreeNode* rse, int stream, bool index_use) {
    if (!rse)
        return true;
    // The clauses below name the selection's own streams, so these must be active first. For a
    // selection over stream 4 with the boolean 4.x = 1.x, the answer then turns on stream 1 alone.
    // The flags go back on every return path.
    ActiveWhileJudged active(scratch, rse);
    for (int slot : {kRseFirst, kRseSkip, kRseBoolean, kRseSort, kRseProject})
        if (rse->node(slot) && !OPTZ_computable(scratch, rse->node(slot), stream, index_use))
            return false;
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        TreeNode* source = rse->node(kRseStreams + i);
        if (source && !computable_source(scratch, source, stream, index_use))
            return false;
    }
    return true;
}

void dependencies_of_rse(const TreeNode* rse, StreamSet* streams);

void dependencies_of_source(const TreeNode* source, StreamSet* streams) {
    switch (source->kind) {
    case node_rse:
    case node_stream:
        dependencies_of_rse(source, streams);
        break;
    case node_aggregate:
        if (source->node(1))
            dependencies_of_rse(source->node(1), streams);
        for (int i : {2, 3})
            if (source->node(i))
                OPTZ_stream_dependencies(source->node(i), streams);
        break;
    case node_union: {
        const TreeNode* members = source->node(1);
        for (int i = 0; members && i < members->length; ++i) {
            const TreeNode* member = members->node(i);
            if (member && is_selection(member))
                dependencies_of_rse(member, streams);
            else if (member)
                OPTZ_stream_dependencies(member, streams);
        }
        break;
    }
    default:
        break;
    }
}

void dependencies_of_rse(const TreeNode* rse, StreamSet* streams) {
    for (int slot : {kRseFirst, kRseSkip, kRseBoolean, kRseSort, kRseProject})
        if (rse->node(slot))
            OPTZ_stream_dependencies(rse->node(slot), streams);
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i)
        if (const TreeNode* source = rse->node(kRseStreams + i))
            dependencies_of_source(source, streams);
    // The selection's own streams are taken out last, since the clauses and sources walked above
    // may have set them. A boolean 4.x = 1.x over stream 4 sets 4 and 1 and leaves 1.
    std::vector<uint8_t> own;
    collect_streams(rse, &own);
    for (uint8_t stream : own)
        streams->reset(stream);
}

// Compares the descriptions first, then the raw bytes. Equal numbers stored with a different type
// or scale count as different literals.
bool same_literal(const TreeNode* a, const TreeNode* b) {
    const auto* da = a->descriptor();
    const auto* db = b->descriptor();
    if (da->dtype != db->dtype || da->length != db->length || da->scale != db->scale || da->sub_type != db->sub_type)
        return false;
    // Without an address there are no bytes to compare, so the two match only when both lack one.
    if (!da->address || !db->address)
        return da->address == db->address;
    return std::memcmp(da->address, db->address, da->length) == 0;
}

}  // namespace

std::unique_ptr<OptimizerWork> OPTZ_make_work(EngineContext* context, ParseScratch* scratch, TreeNode* rse) {
    auto work = std::make_unique<OptimizerWork>();
    work->context = context;
    work->scratch = scratch;
    work->rse = rse;
    return work;
}

ScratchSlot* OPTZ_slot(OptimizerWork* work, uint32_t stream) {
    return CMP_stream_slot(work->context, work->scratch, stream);
}

// Adds to the set and does not clear it first, so one set can gather the dependencies of several
// expressions; a caller that wants those of one expression starts with an empty set.
void OPTZ_stream_dependencies(const TreeNode* node, StreamSet* streams) {
    if (!node)
        return;
    switch (node->kind) {
    case node_field:
    case node_dbkey:
        if (node->number(0) >= 0 && node->number(0) < kOptzMaxStreams)
            streams->set(static_cast<size_t>(node->number(0)));
        return;
    case node_procedure:
        return;
    case node_rse:
    case node_stream:
        dependencies_of_rse(node, streams);
        return;
    case node_aggregate:
    case node_union:
        dependencies_of_source(node, streams);
        return;
    default:
        break;
    }
    if (owns_selection(node->kind)) {
        const TreeNode* rse = node->node(0);
        // Gathered apart from the caller's set, so that the resets below cannot clear a bit the
        // caller already had. For a sub-query over stream 5 with the value 5.a and the boolean 5.b
        // = 2.b, inner holds 5 and 2, then loses 5, and only 2 is passed on.
        StreamSet inner;
        for (int i = 1; i < node->count; ++i)
            OPTZ_stream_dependencies(node->node(i), &inner);
        if (rse && is_selection(rse)) {
            dependencies_of_rse(rse, &inner);
            std::vector<uint8_t> own;
            collect_streams(rse, &own);
            for (uint8_t stream : own)
                inner.reset(stream);
        }
        *streams |= inner;
        return;
    }
    for (int i = 0; i < node->count; ++i)
        OPTZ_stream_dependencies(node->node(i), streams);
}

// Changes stream flags in the scratch while it judges nested selections and puts them back before
// returning, so the scratch must not be shared with another judgement at the same time.
bool OPTZ_computable(ParseScratch* scratch, TreeNode* node, int stream, bool index_use) {
    if (!node)
        return true;
    switch (node->kind) {
    case node_field:
    case node_dbkey:
    case node_record_version:
        return stream_available(scratch, node->number(0), stream, index_use);
    case node_procedure:
        return false;
    case node_rse:
    case node_stream:
        return computable_rse(scratch, node, stream, index_use);
    case node_aggregate:
    case node_union:
        return computable_source(scratch, node, stream, index_use);
    default:
        break;
    }
    if (owns_selection(node->kind)) {
        TreeNode* rse = node->node(0);
        if (!is_selection(rse))
            return computable_children(scratch, node, stream, index_use);
        // computable_rse restores the flags when it returns, yet the remaining arguments, such as
        // the value of the sub-query, name the same streams. This outer guard keeps them active
        // until both calls are done.
        ActiveWhileJudged active(scratch, rse);
        return computable_rse(scratch, rse, stream, index_use) &&
               computable_children(scratch, node, stream, index_use);
    }
    return computable_children(scratch, node, stream, index_use);
}

void OPTZ_selection_streams(const TreeNode* rse, std::vector<uint8_t>* streams) { collect_streams(rse, streams); }

TreeNode* OPTZ_make_node(OptimizerWork* work, int32_t kind, std::initializer_list<TreeNode*> operands) {
    TreeNode* node = BLRP_make_node(work->context, static_cast<int>(operands.size()));
    node->kind = kind;
    int i = 0;
    for (TreeNode* operand : operands)
        node->node(i++) = operand;
    // The node starts without run-time space of its own. A kind that keeps state there must get
    // its offset afterwards, as the bitmap nodes below do.
    node->impure_offset = CMP_reserve_nothing(work->scratch);
    return node;
}

uint32_t OPTZ_reserve_bitmap(OptimizerWork* work) {
    return CMP_reserve_aligned(work->scratch, sizeof(void*), alignof(void*));
}

// A null side means no operand so far, so a caller can start from null and fold its bitmaps in one
// by one. Two nulls give null, and no node is made unless both sides exist.
TreeNode* OPTZ_bitmap_and(OptimizerWork* work, TreeNode* left, TreeNode* right) {
    if (!left)
        return right;
    if (!right)
        return left;
    TreeNode* node = OPTZ_make_node(work, node_bit_and, {left, right});
    // Each bitmap node gets a pointer slot to itself, so that nested nodes do not overwrite each
    // other's result.
    node->impure_offset = OPTZ_reserve_bitmap(work);
    return node;
}

// Null is again a missing operand, not a bitmap of every record. Where one branch of an OR has no
// index, the caller must give up the whole OR: the result here would be the other branch alone and
// would lose records.
TreeNode* OPTZ_bitmap_or(OptimizerWork* work, TreeNode* left, TreeNode* right) {
    if (!left)
        return right;
    if (!right)
        return left;
    TreeNode* node = OPTZ_make_node(work, node_bit_or, {left, right});
    node->impure_offset = OPTZ_reserve_bitmap(work);
    return node;
}

// Starting from null, folding in a, b and c gives and(and(a, b), c).
TreeNode* OPTZ_boolean_and(OptimizerWork* work, TreeNode* left, TreeNode* right) {
    if (!left)
        return right;
    if (!right)
        return left;
    return OPTZ_make_node(work, node_and, {left, right});
}

// A true answer can be relied on; false only means that sameness was not shown. Two separately
// built copies of a + 1 compare as different because compound kinds fall to the default, while a
// shared node or two nulls match at once.
bool OPTZ_same_expression(const TreeNode* a, const TreeNode* b) {
    if (a == b)
        return true;
    if (!a || !b || a->kind != b->kind)
        return false;
    switch (a->kind) {
    case node_field:
        return a->number(0) == b->number(0) && a->number(1) == b->number(1);
    case node_dbkey:
        return a->number(0) == b->number(0);
    case node_parameter:
        // Here node(2) is compared by pointer, so equal numbers under two different nodes do not
        // match.
        return a->node(2) == b->node(2) && a->number(3) == b->number(3);
    case node_variable:
        return a->number(0) == b->number(0);
    case node_literal:
        return same_literal(a, b);
    default:
        return false;
    }
}

}  // namespace Kolvane
