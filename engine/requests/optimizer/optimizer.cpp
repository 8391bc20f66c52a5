// optimizer.cpp: OPTZ_compile and the record sources that need it again
// (unions, aggregates, outer joins), with procedures beside them.
#include "engine/requests/optimizer/optimizer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/optimizer/index_matching.h"
#include "engine/requests/optimizer/optimizer_joins.h"
#include "engine/requests/optimizer/record_sources.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/cache/page_cache.h"

namespace Kolvane {

namespace {

// Sizes handed to CMP_reserve_aligned when the matching stream block is built; the offset it
// returns becomes the block's impure_offset.
constexpr uint32_t kUnionImpureSize = 8;
constexpr uint32_t kAggregateImpureSize = 8;
constexpr uint32_t kOuterJoinImpureSize = 8;
constexpr uint32_t kProcedureImpureSize = 12;
// Argument slots of an outer join block: 0 preserved source, 1 optional source, 2 boolean for the
// preserved side, 3 and 4 the optional side's streams and sources, 5 a zero, 6 the preserved
// side's streams, filled for a full join.
constexpr uint16_t kOuterJoinArguments = 7;

// A null node counts as no selection, so callers may pass an empty slot directly.
bool is_selection(const TreeNode* node) { return node && (node->kind == node_rse || node->kind == node_stream); }

// An active stream is one whose fields conjuncts may use while a retrieval is being planned. The
// flag sits in the stream's scratch slot, so a caller that sets it for a nested compile has to
// clear it again.
void set_active(OptimizerWork* work, uint8_t stream, bool active) {
    ScratchSlot* slot = OPTZ_slot(work, stream);
    if (active)
        slot->stream_flags |= kStreamActive;
    else
        slot->stream_flags &= static_cast<uint16_t>(~kStreamActive);
}

// Marks the river's streams as joined and inactive, then hands the river to the work area. A river
// whose streams must be visible to later retrievals has to be reactivated by the caller, as
// OPTZ_compile does with its remembered streams.
void finish_river(OptimizerWork* work, River river) {
    for (uint8_t stream : river.streams) {
        ScratchSlot* slot = OPTZ_slot(work, stream);
        slot->stream_flags = static_cast<uint16_t>((slot->stream_flags | kStreamJoined) & ~kStreamActive);
    }
    // The move empties the local river, so the loop over its streams has to come first.
    work->rivers.push_back(std::move(river));
}

// ---- step A: sort and project simplification ----

// The source an aggregate's map gives a field of the aggregate's stream,
// or null.
TreeNode* mapped_source(const TreeNode* aggregate, const TreeNode* key) {
    // Slot 3 of the aggregate is its map: assignments with the source expression in slot 0 and the
    // target field in slot 1. A key that is no plain field of the aggregate's own stream has no
    // entry there and gives null.
    TreeNode* map = aggregate->node(3);
    if (!map || !key || key->kind != node_field || key->number(0) != aggregate->number(0))
        return nullptr;
    for (int i = 0; i < map->count; ++i) {
        TreeNode* assignment = map->node(i);
        if (assignment && assignment->node(1) && assignment->node(1)->number(1) == key->number(1))
            return assignment->node(0);
    }
    return nullptr;
}

// A grouping with room for directions and null placement.
TreeNode* directed_copy(OptimizerWork* work, TreeNode* sort) {
    // length is the room in the node and count the number of keys. A full grouping has three runs
    // of count slots: keys, descending flags, null placement. With 2 keys, slots 0-1 are keys, 2-3
    // directions and 4-5 null placement. A node that is already wide enough is returned itself, so
    // the caller may be holding the original and not a copy.
    if (sort->length >= 3 * sort->count)
        return sort;
    const int count = sort->count;
    TreeNode* copy = BLRP_make_node(work->context, 3 * count);
    copy->kind = node_sort;
    copy->count = static_cast<uint16_t>(count);
    copy->impure_offset = sort->impure_offset;
    copy->parent = sort->parent;
    for (int i = 0; i < count; ++i)
        copy->node(i) = sort->node(i);
    return copy;
}

// Gives 0 (ascending) when the node has no room for directions. With 2 keys, a length of 2 gives
// 0, while a length of 4 or more reads slot 2 + i.
intptr_t descending_of(const TreeNode* sort, int i) {
    return sort->length >= 2 * sort->count ? sort->number(sort->count + i) : 0;
}
// Null placement is the third run of slots: with 2 keys it is read from slot 4 + i, and only if
// the length is at least 6; otherwise it is 0.
intptr_t nulls_of(const TreeNode* sort, int i) {
    return sort->length >= 3 * sort->count ? sort->number(2 * sort->count + i) : 0;
}

// Position of the first grouping key equal to source, or -1. A null source also gives -1, so the
// result of mapped_source can be passed in unchecked.
int grouping_key_of(TreeNode* grouping, TreeNode* source) {
    for (int g = 0; g < grouping->count; ++g)
        if (source && OPTZ_same_expression(grouping->node(g), source))
            return g;
    return -1;
}

// Tries to let the grouping of a lone aggregate do the work of the project and sort above it. Keys
// above name the aggregate's output fields, so each goes through mapped_source before it is
// compared with the grouping keys. The rewritten grouping stays in slot 2 of the aggregate, where
// OPTZ_make_aggregate picks it up as the sort of its input; this therefore has to run before the
// aggregate's source is built.
void simplify_over_grouping(OptimizerWork* work, TreeNode* rse) {
    TreeNode* aggregate = rse->node(kRseStreams);
    TreeNode* grouping = aggregate->node(2);
    if (!grouping || !grouping->count)
        return;
    if (TreeNode* project = rse->node(kRseProject)) {
        bool covered = project->count == grouping->count;
        for (int i = 0; covered && i < project->count; ++i)
            covered = grouping_key_of(grouping, mapped_source(aggregate, project->node(i))) >= 0;
        if (covered) {
            // The directions go to slots count + g, which a plain grouping lacks, so it is widened
            // first and stored back in the aggregate at once.
            grouping = aggregate->node(2) = directed_copy(work, grouping);
            for (int i = 0; i < project->count; ++i) {
                const int g = grouping_key_of(grouping, mapped_source(aggregate, project->node(i)));
                grouping->number(grouping->count + g) = descending_of(project, i);
            }
            rse->node(kRseProject) = nullptr;
        }
    }
    TreeNode* sort = rse->node(kRseSort);
    // A project that is still there needs its own sort, so the grouping's order would not last. A
    // sort with more keys than the grouping cannot be paired one to one with it.
    if (rse->node(kRseProject) || !sort || sort->count > grouping->count)
        return;
    std::vector<int> order;
    for (int i = 0; i < sort->count; ++i) {
        const int g = grouping_key_of(grouping, mapped_source(aggregate, sort->node(i)));
        // A sort key that is no grouping key, or one that repeats an earlier key, ends the attempt
        // before the grouping's keys have been moved; the sort then stays in the selection.
        if (g < 0 || std::find(order.begin(), order.end(), g) != order.end())
            return;
        order.push_back(g);
    }
    // The grouping takes the sort's order; its other keys follow.
    TreeNode* reordered = directed_copy(work, grouping);
    // directed_copy returns the same node when it was wide enough. The loops below read grouping
    // while they write reordered, so writing in place would overwrite keys not yet moved.
    if (reordered == grouping) {
        reordered = BLRP_make_node(work->context, 3 * grouping->count);
        reordered->kind = node_sort;
        reordered->count = grouping->count;
        reordered->impure_offset = grouping->impure_offset;
    }
    // Grouping keys the sort does not mention still have to separate the groups, so they follow in
    // their old order. With grouping (a, b, c) and sort (c descending, a), order is [2, 0] and
    // rest is [1]; the new grouping is (c, a, b), with the descending flags in slots 3 to 5
    // starting 1, 0.
    std::vector<int> rest;
    for (int g = 0; g < grouping->count; ++g)
        if (std::find(order.begin(), order.end(), g) == order.end())
            rest.push_back(g);
    const int count = grouping->count;
    int slot = 0;
    for (size_t i = 0; i < order.size(); ++i, ++slot) {
        reordered->node(slot) = grouping->node(order[i]);
        reordered->number(count + slot) = descending_of(sort, static_cast<int>(i));
        reordered->number(2 * count + slot) = nulls_of(sort, static_cast<int>(i));
    }
    for (int g : rest) {
        reordered->node(slot) = grouping->node(g);
        reordered->number(count + slot) = descending_of(grouping, g);
        reordered->number(2 * count + slot) = nulls_of(grouping, g);
        ++slot;
    }
    aggregate->node(2) = reordered;
    // With the sort slot cleared, OPTZ_compile adds no second sort above the aggregate.
    rse->node(kRseSort) = nullptr;
}

// Folds the sort into the project where it can, so that one sort both removes duplicates and gives
// the wanted order. It changes the selection itself, and OPTZ_compile reads the sort and project
// slots only afterwards.
void simplify_sort_and_project(OptimizerWork* work, TreeNode* rse) {
    if (rse->number(kRseCount) == 1 && rse->node(kRseStreams) && rse->node(kRseStreams)->kind == node_aggregate)
        simplify_over_grouping(work, rse);
    TreeNode* sort = rse->node(kRseSort);
    TreeNode* project = rse->node(kRseProject);
    // Sort keys are paired with different project keys, which is impossible when the project has
    // fewer of them. This also ends the work when the grouping step has already removed one of the
    // two.
    if (!sort || !project || project->count < sort->count)
        return;
    std::vector<int> positions;
    for (int i = 0; i < sort->count; ++i) {
        const TreeNode* key = sort->node(i);
        if (!key || key->kind != node_field)
            return;
        int found = -1;
        for (int p = 0; p < project->count && found < 0; ++p)
            if (OPTZ_same_expression(project->node(p), key))
                found = p;
        // A sort key missing from the project, or one that pairs with a project key already taken,
        // leaves both nodes as they were.
        if (found < 0 || std::find(positions.begin(), positions.end(), found) != positions.end())
            return;
        positions.push_back(found);
    }
    const int count = project->count;
    // A fresh node, because the project's keys are picked out of order and must stay readable
    // until the last one is copied.
    TreeNode* reordered = BLRP_make_node(work->context, 3 * count);
    reordered->kind = node_sort;
    reordered->count = static_cast<uint16_t>(count);
    reordered->impure_offset = project->impure_offset;
    int slot = 0;
    // Sort keys come first and bring the sort's directions with them. For project (a, b, c) and
    // sort (c descending), positions is [2] and the result is (c, a, b) with slot 3 set to 1.
    for (size_t i = 0; i < positions.size(); ++i, ++slot) {
        reordered->node(slot) = project->node(positions[i]);
        reordered->number(count + slot) = descending_of(sort, static_cast<int>(i));
        reordered->number(2 * count + slot) = nulls_of(sort, static_cast<int>(i));
    }
    // The remaining project keys do not affect the requested order, but they are still needed to
    // tell duplicates apart; they keep their own directions.
    for (int p = 0; p < count; ++p)
        if (std::find(positions.begin(), positions.end(), p) == positions.end()) {
            reordered->node(slot) = project->node(p);
            reordered->number(count + slot) = descending_of(project, p);
            reordered->number(2 * count + slot) = nulls_of(project, p);
            ++slot;
        }
    rse->node(kRseProject) = reordered;
    rse->node(kRseSort) = nullptr;
}

// ---- sources built at once ----

void relation_streams_inside(const TreeNode* rse, std::vector<uint8_t>* streams);

// Slot 1 of a union holds pairs of selection and map, hence the step of two. The i + 1 bound
// ignores a last slot without a partner.
void relation_streams_of_union(const TreeNode* node, std::vector<uint8_t>* streams) {
    const TreeNode* members = node->node(1);
    for (int i = 0; members && i + 1 < members->length; i += 2)
        if (is_selection(members->node(i)))
            relation_streams_inside(members->node(i), streams);
}

// Lists the streams of stored relations, going down through nested selections and, by way of
// relation_streams_of_union, through union members. Aggregates and procedures are not entered and
// add nothing.
void relation_streams_inside(const TreeNode* rse, std::vector<uint8_t>* streams) {
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        const TreeNode* source = rse->node(kRseStreams + i);
        if (!source)
            continue;
        if (source->kind == node_relation)
            streams->push_back(static_cast<uint8_t>(source->number(0)));
        else if (is_selection(source))
            relation_streams_inside(source, streams);
        else if (source->kind == node_union)
            relation_streams_of_union(source, streams);
    }
}

}  // namespace

// Compiles the members and lays the block out as source and map pairs, then the number of relation
// streams, then those streams. Two members over three relations need 2 * 2 + 1 + 3 = 8 arguments:
// sources in 0 and 2, maps in 1 and 3, the number 3 in slot 4 and the streams in 5 to 7.
StreamBlock* OPTZ_make_union(OptimizerWork* work, TreeNode* node) {
    const TreeNode* members = node->node(1);
    const int member_count = members ? members->length / 2 : 0;
    std::vector<uint8_t> streams;
    // The streams are gathered before the block is made because its argument count is fixed then.
    relation_streams_of_union(node, &streams);
    const auto arguments = static_cast<uint16_t>(2 * member_count + 1 + streams.size());
    StreamBlock* block = CMP_make_stream_block(work->context, StreamKind::union_members, arguments);
    const auto stream = static_cast<uint8_t>(node->number(0));
    block->stream = stream;
    block->count = static_cast<uint16_t>(2 * member_count);
    block->format = OPTZ_slot(work, stream)->format;
    for (int i = 0; i < member_count; ++i) {
        TreeNode* rse = members->node(2 * i);
        // Members are compiled without inherited conjuncts, so conditions from outside the union
        // are not applied inside its members.
        block->arguments[2 * i].source = OPTZ_compile(work->context, work->scratch, rse, nullptr);
        block->arguments[2 * i + 1].node = members->node(2 * i + 1);
    }
    block->arguments[2 * member_count].number = static_cast<intptr_t>(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        block->arguments[2 * member_count + 1 + i].number = streams[i];
    block->impure_offset = CMP_reserve_aligned(work->scratch, kUnionImpureSize, kImpureRecordAlignment);
    return block;
}

namespace {

bool distinct_aggregate(int32_t kind) {
    return kind == node_agg_count_distinct || kind == node_agg_total_distinct || kind == node_agg_average_distinct ||
           kind == node_agg_total_distinct2 || kind == node_agg_average_distinct2;
}

// The key a DISTINCT aggregate sorts its values by: the operand's
// descriptor and its key description, behind a 32-bit impure slot.
TreeNode* distinct_key(OptimizerWork* work, TreeNode* operand) {
    // One node holds both parts, so its room is the sum of the two structures: the descriptor
    // first and the key description right behind it.
    TreeNode* node = BLRP_make_node_with_room(work->context, sizeof(ValueDescriptor) + sizeof(SortKeyDescription));
    node->kind = node_distinct_key;
    auto* descriptor = node->descriptor();
    CMP_get_descriptor(work->context, work->scratch, operand, descriptor);
    // A varying string counts its 2-byte length prefix in its length, and the key covers just the
    // characters: a length of 12 becomes a fixed string of 10.
    if (descriptor->dtype == DT_VARCHAR) {
        descriptor->dtype = DT_CHAR;
        descriptor->length = static_cast<uint16_t>(descriptor->length - 2);
    } else if (descriptor->dtype == DT_CSTRING) {
        // Here the length includes the closing zero byte, so 11 becomes 10.
        descriptor->dtype = DT_CHAR;
        descriptor->length = static_cast<uint16_t>(descriptor->length - 1);
    }
    auto* key = reinterpret_cast<SortKeyDescription*>(reinterpret_cast<uint8_t*>(descriptor) + sizeof(ValueDescriptor));
    // Read after the string types have been turned into DT_CHAR, so that key type and length
    // describe the same form of the value.
    key->type = OPTZ_sort_key_type(descriptor->dtype);
    key->flags = 0;
    key->length = descriptor->length;
    key->offset = 0;
    key->save_offset = 0;
    node->impure_offset = CMP_reserve_aligned(work->scratch, sizeof(uint32_t), 4);
    return node;
}

}  // namespace

StreamBlock* OPTZ_make_aggregate(OptimizerWork* work, TreeNode* node) {
    TreeNode* rse = node->node(1);
    TreeNode* map = node->node(3);
    // The grouping becomes the sort of the aggregate's input, which brings the rows of a group
    // together. It replaces whatever the input selection had in its sort slot.
    rse->node(kRseSort) = node->node(2);
    TreeNode* single = map && map->count == 1 && map->node(0) ? map->node(0)->node(0) : nullptr;
    const bool extreme = single && (single->kind == node_agg_min || single->kind == node_agg_max);
    if (extreme) {
        // A lone MIN or MAX can be answered from the first row if the input arrives in the
        // operand's order. The request is a one-key sort node: slot 0 the operand, slot 1 set to 1
        // for MAX, which needs descending order. It goes in its own slot, because OPTZ_compile may
        // drop it where it would drop no real sort.
        TreeNode* order = BLRP_make_node(work->context, 3);
        order->kind = node_sort;
        order->count = 1;
        order->node(0) = single->node(0);
        order->number(1) = single->kind == node_agg_max;
        order->impure_offset = CMP_reserve_nothing(work->scratch);
        rse->node(kRseAggregateOrder) = order;
    }
    StreamBlock* source = OPTZ_compile(work->context, work->scratch, rse, nullptr);
    // OPTZ_compile clears the order slot when the input does not arrive in that order. The test
    // therefore has to follow the compile, and a node still present is what permits the indexed
    // form of the aggregate.
    if (extreme && rse->node(kRseAggregateOrder))
        single->kind = single->kind == node_agg_min ? node_agg_min_indexed : node_agg_max_indexed;
    for (int i = 0; map && i < map->count; ++i) {
        TreeNode* assignment = map->node(i);
        TreeNode* aggregate = assignment ? assignment->node(0) : nullptr;
        if (!aggregate || !distinct_aggregate(aggregate->kind))
            continue;
        // The sort key goes in slot 1, which a one-operand node lacks. A wider node takes its
        // place, and the map's assignment is pointed at it so that the map does not keep the
        // narrow one.
        if (aggregate->length < 2) {
            TreeNode* wider = BLRP_make_node(work->context, 2);
            wider->kind = aggregate->kind;
            wider->flags = aggregate->flags;
            wider->compiler_flags = aggregate->compiler_flags;
            wider->impure_offset = aggregate->impure_offset;
            wider->parent = aggregate->parent;
            wider->node(0) = aggregate->node(0);
            assignment->node(0) = aggregate = wider;
        }
        aggregate->node(1) = distinct_key(work, aggregate->node(0));
        aggregate->count = 2;
    }
    StreamBlock* block = CMP_make_stream_block(work->context, StreamKind::aggregate, 1);
    const auto stream = static_cast<uint8_t>(node->number(0));
    block->stream = stream;
    block->format = OPTZ_slot(work, stream)->format;
    block->next = source;
    block->arguments[0].node = node;
    block->impure_offset = CMP_reserve_aligned(work->scratch, kAggregateImpureSize, kImpureRecordAlignment);
    return block;
}

// The stream number of a procedure node is in number 2, where relations, unions and aggregates
// have it in number 0. The procedure is looked up by id through the resolver; without a resolver
// or a match, the one recorded in the stream's slot is used.
StreamBlock* OPTZ_make_procedure(OptimizerWork* work, TreeNode* node) {
    StreamBlock* block = CMP_make_stream_block(work->context, StreamKind::procedure, 2);
    const auto stream = static_cast<uint8_t>(node->number(2));
    block->stream = stream;
    const BlrNameResolver* resolver = work->scratch->resolver;
    block->procedure = resolver ? resolver->find_procedure_by_id(work->context, static_cast<uint16_t>(node->number(3)))
                                : nullptr;
    if (!block->procedure)
        block->procedure = OPTZ_slot(work, stream)->procedure;
    block->arguments[0].node = node->node(0);
    block->arguments[1].node = node->node(1);
    block->impure_offset = CMP_reserve_aligned(work->scratch, kProcedureImpureSize, kImpureRecordAlignment);
    return block;
}

namespace {

// ---- outer joins ----

void optional_side_contents(StreamBlock* source, StackNode** streams, StackNode** sources) {
    // take_river can come back without a source, and such a side contributes nothing.
    if (!source)
        return;
    // Walks the finished source tree down to the blocks that deliver records. The streams stack
    // carries stream numbers cast to pointers, so its entries must be cast back and not followed.
    switch (source->kind) {
    case StreamKind::sequential:
    case StreamKind::indexed:
    case StreamKind::navigational:
    case StreamKind::external_file:
    case StreamKind::procedure:
        EPOOL_stack_push(reinterpret_cast<void*>(uintptr_t{source->stream}), streams);
        return;
    // These deliver records in a stream of their own, so that stream is listed together with the
    // block itself, and the walk does not go below them.
    case StreamKind::union_members:
    case StreamKind::aggregate:
        EPOOL_stack_push(reinterpret_cast<void*>(uintptr_t{source->stream}), streams);
        EPOOL_stack_push(source, sources);
        return;
    case StreamKind::cross:
        for (uint16_t i = 0; i < source->count; ++i)
            optional_side_contents(source->arguments[i].source, streams, sources);
        return;
    // A merge uses two arguments per input with the source in the even one, unlike a cross, whose
    // arguments are the sources themselves.
    case StreamKind::merge:
        for (uint16_t i = 0; i < source->count; ++i)
            optional_side_contents(source->arguments[2 * i].source, streams, sources);
        return;
    case StreamKind::outer_join:
        optional_side_contents(source->arguments[0].source, streams, sources);
        optional_side_contents(source->arguments[1].source, streams, sources);
        return;
    // Other kinds wrap a single source, such as a boolean, and have no stream to add.
    default:
        optional_side_contents(source->next, streams, sources);
        return;
    }
}

// The streams one source of a selection opens.
void source_streams(const TreeNode* source, std::vector<uint8_t>* streams) {
    if (!source)
        return;
    // An aggregate or union counts as its own stream here, not as the relations beneath it, which
    // is where this differs from relation_streams_inside.
    if (source->kind == node_procedure)
        streams->push_back(static_cast<uint8_t>(source->number(2)));
    else if (is_selection(source))
        OPTZ_selection_streams(source, streams);
    else if (source->kind == node_relation || source->kind == node_aggregate || source->kind == node_union)
        streams->push_back(static_cast<uint8_t>(source->number(0)));
}

// The river already formed for a side that is not a base relation.
StreamBlock* take_river(OptimizerWork* work, const TreeNode* side) {
    std::vector<uint8_t> streams;
    source_streams(side, &streams);
    // The first stream is enough to identify the river, since set_up_sources puts a side's streams
    // together in one river. The source pointer is taken before the erase, which invalidates the
    // iterator. No match gives null.
    for (auto river = work->rivers.begin(); river != work->rivers.end(); ++river)
        if (!streams.empty() && std::find(river->streams.begin(), river->streams.end(), streams.front()) !=
                                    river->streams.end()) {
            StreamBlock* source = river->source;
            work->rivers.erase(river);
            return source;
        }
    return nullptr;
}

StreamBlock* side_source(OptimizerWork* work, TreeNode* side, TreeNode** sort, TreeNode** project, bool outer,
                         bool inner, TreeNode** boolean) {
    // A river is already built, so it can take over neither sort nor project, and boolean keeps
    // the value the caller gave it.
    if (side->kind != node_relation)
        return take_river(work, side);
    return OPTZ_make_retrieval(work, static_cast<uint8_t>(side->number(0)), sort, project, outer, inner, boolean);
}

}  // namespace

// Builds the preserved side first, then the optional one, and joins them in a block. Sort and
// project are offered to the preserved side alone; whatever it does not consume is left for
// OPTZ_compile to apply above the join.
StreamBlock* OPTZ_make_outer_join(OptimizerWork* work, TreeNode* rse, TreeNode** sort, TreeNode** project) {
    const intptr_t type = rse->number(kRseJoinType);
    // A left join preserves source 0. Right and full joins both take source 1 as the preserved
    // side and source 0 as the optional one.
    const int preserved_index = type == blr_left ? 0 : 1;
    TreeNode* preserved = rse->node(kRseStreams + preserved_index);
    TreeNode* optional = rse->node(kRseStreams + 1 - preserved_index);
    TreeNode* outer_boolean = nullptr;
    StreamBlock* preserved_source = side_source(work, preserved, sort, project, true, false, &outer_boolean);
    StreamBlock* optional_source = nullptr;
    // In a full join the rows of both sides must survive, so the second side is also retrieved in
    // outer mode. The conjuncts it hands back in own are placed over its source.
    if (type == blr_full) {
        TreeNode* own = nullptr;
        optional_source = side_source(work, optional, nullptr, nullptr, true, true, &own);
        optional_source = OPTZ_make_boolean(work, optional_source, own);
    } else {
        optional_source = side_source(work, optional, nullptr, nullptr, false, true, nullptr);
    }
    // Leftover conjuncts go on the optional source, below the join. Above it they would drop
    // preserved rows that found no partner.
    optional_source = OPTZ_residual_boolean(work, optional_source);

    StreamBlock* block = CMP_make_stream_block(work->context, StreamKind::outer_join, kOuterJoinArguments);
    block->count = 2;
    block->arguments[0].source = preserved_source;
    block->arguments[1].source = optional_source;
    block->arguments[2].node = outer_boolean;
    StackNode* streams = nullptr;
    StackNode* sources = nullptr;
    optional_side_contents(optional_source, &streams, &sources);
    block->arguments[3].object = streams;
    block->arguments[4].object = sources;
    block->arguments[5].number = 0;
    // A full join also returns optional rows without a partner, so the preserved side's streams
    // are listed too. Its union and aggregate sources are collected but not kept.
    if (type == blr_full) {
        StackNode* preserved_streams = nullptr;
        StackNode* ignored = nullptr;
        optional_side_contents(preserved_source, &preserved_streams, &ignored);
        block->arguments[6].object = preserved_streams;
    }
    block->impure_offset = CMP_reserve_aligned(work->scratch, kOuterJoinImpureSize, kImpureRecordAlignment);
    return block;
}

namespace {

// ---- the steps of OPTZ_compile ----

struct SourceSetUp {
    // Relations in source order, for which no source has been built yet.
    std::vector<uint8_t> base_streams;
    // River streams that OPTZ_compile makes active while it plans the retrievals and makes
    // inactive at the end.
    std::vector<uint8_t> remembered;
};

// Whether the selection's own conjuncts may be passed down into source index. For an inner join
// that holds for any source, for a left join for source 1, for a right join for source 0, and for
// a full join for none, since filtering a preserved side early would lose rows that must appear.
bool optional_side(intptr_t join_type, int index) {
    return join_type == blr_inner || (join_type == blr_left && index == 1) || (join_type == blr_right && index == 0);
}

// Builds a new stack and leaves the inherited one unchanged for its other users. With inherited X,
// Y and own A, B, the pushes run X, Y, A, B, so B ends on top.
StackNode* conjunct_stack(const std::vector<TreeNode*>& own, StackNode* inherited) {
    StackNode* stack = nullptr;
    for (StackNode* node = inherited; node; node = node->next)
        EPOOL_stack_push(node->object, &stack);
    for (TreeNode* conjunct : own)
        EPOOL_stack_push(conjunct, &stack);
    return stack;
}

// Relations are just recorded, with their indices read if something could use them; other sources
// are built now and become rivers. Nested selections recurse into OPTZ_compile.
SourceSetUp set_up_sources(OptimizerWork* work, TreeNode* rse, const std::vector<TreeNode*>& own,
                           StackNode* inherited, bool need_indices) {
    SourceSetUp result;
    const intptr_t join_type = rse->number(kRseJoinType);
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        TreeNode* source = rse->node(kRseStreams + i);
        if (!source)
            continue;
        River river;
        switch (source->kind) {
        case node_relation: {
            const auto stream = static_cast<uint8_t>(source->number(0));
            result.base_streams.push_back(stream);
            if (need_indices)
                OPTZ_read_indices(work, stream);
            // A relation has no river yet, so this goes on to the next source and skips
            // finish_river below.
            continue;
        }
        case node_union:
            river.source = OPTZ_make_union(work, source);
            river.streams.push_back(static_cast<uint8_t>(source->number(0)));
            break;
        case node_aggregate:
            river.source = OPTZ_make_aggregate(work, source);
            river.streams.push_back(static_cast<uint8_t>(source->number(0)));
            break;
        case node_procedure:
            river.source = OPTZ_make_procedure(work, source);
            river.streams.push_back(static_cast<uint8_t>(source->number(2)));
            break;
        case node_rse:
        case node_stream: {
            if (optional_side(join_type, i)) {
                std::vector<uint8_t> before;
                // While the optional side of a left join is compiled, the streams before it are
                // active, so conjuncts that compare the two sides can already be used inside. For
                // A left join (B join C), A's stream is active while B and C are planned, and
                // inactive again afterwards.
                if (join_type == blr_left) {
                    for (int p = 0; p < i; ++p)
                        source_streams(rse->node(kRseStreams + p), &before);
                    for (uint8_t stream : before)
                        set_active(work, stream, true);
                }
                StackNode* passed = conjunct_stack(own, inherited);
                river.source = OPTZ_compile(work->context, work->scratch, source, passed);
                for (uint8_t stream : before)
                    set_active(work, stream, false);
            } else {
                // A preserved selection gets the inherited conjuncts but not this selection's own,
                // which decide about partners and not about which rows survive.
                river.source = OPTZ_compile(work->context, work->scratch, source, inherited);
            }
            OPTZ_selection_streams(source, &river.streams);
            break;
        }
        default:
            continue;
        }
        // An outer join remembers the streams of its preserved side alone. This has to come before
        // finish_river, which moves the river away.
        if (join_type == blr_inner || !optional_side(join_type, i))
            result.remembered.insert(result.remembered.end(), river.streams.begin(), river.streams.end());
        finish_river(work, std::move(river));
    }
    return result;
}

// Asks for a larger page cache when many relations are joined, in proportion to their number but
// within the configured limit.
void grow_cache(OptimizerWork* work, size_t base_streams) {
    if (base_streams <= kOptzCacheGrowthStreams)
        return;
    const uint32_t wanted = static_cast<uint32_t>(base_streams) * kOptzBuffersPerStream;
    const int32_t limit = CONF_read_max_join_cache_pages();
    // A negative limit would turn into a huge unsigned number, so zero and below both give a cap
    // of 0.
    const uint32_t cap = limit > 0 ? static_cast<uint32_t>(limit) : 0;
    PCACHE_grow(work->context, std::min(wanted, cap));
}

// Fills the conjunct table in a fixed order: own conjuncts, equalities derived with the help of
// inherited ones, then the inherited ones. With 2 own, 1 derived and 1 inherited, entries 0 and 1
// are own, 2 is derived and 3 inherited; own_count is 2 and total_count 4.
void load_conjuncts(OptimizerWork* work, std::vector<TreeNode*> own, StackNode* inherited) {
    const size_t own_count = own.size();
    std::vector<TreeNode*> inherited_list;
    for (StackNode* node = inherited; node; node = node->next)
        inherited_list.push_back(static_cast<TreeNode*>(node->object));
    std::vector<TreeNode*> all = own;
    if (!inherited_list.empty()) {
        std::vector<TreeNode*> with_inherited = own;
        with_inherited.insert(with_inherited.end(), inherited_list.begin(), inherited_list.end());
        const size_t before = with_inherited.size();
        OPTZ_distribute_equalities(work, &with_inherited);
        // New equalities are appended at the end, so those past the old size are the derived ones.
        // The own list was already distributed in OPTZ_compile.
        all.insert(all.end(), with_inherited.begin() + static_cast<std::ptrdiff_t>(before), with_inherited.end());
        all.insert(all.end(), inherited_list.begin(), inherited_list.end());
    }
    // Checked before the counts are narrowed to 16 bits and before the table is written.
    if (all.size() > kOptzMaxEntries)
        ERRS_post_error(qel_optimizer_blk_exc);
    work->own_count = static_cast<uint16_t>(own_count);
    work->total_count = static_cast<uint16_t>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        work->conjuncts[i].node = all[i];
        work->conjuncts[i].flags = 0;
        OPTZ_stream_dependencies(all[i], &work->conjuncts[i].streams);
    }
}

// Looks through booleans placed on top, so a filtered merge is still recognized.
bool is_merge(const StreamBlock* source) {
    while (source && source->kind == StreamKind::boolean)
        source = source->next;
    return source && source->kind == StreamKind::merge;
}

void merge_while_possible(OptimizerWork* work) {
    while (work->rivers.size() > 1 && OPTZ_form_merge(work)) {
    }
}

// Merges the existing rivers, adds the base relations in the chosen order, merges again and
// crosses what is left. The sort is offered to the retrievals only when there were no rivers
// beforehand.
StreamBlock* join_rivers(OptimizerWork* work, const std::vector<uint8_t>& base_streams, TreeNode** sort,
                         TreeNode** project) {
    TreeNode* set_aside = nullptr;
    const bool rivers_before = !work->rivers.empty();
    if (rivers_before) {
        set_aside = *sort;
        *sort = nullptr;
        merge_while_possible(work);
    } else {
        // A retrieval may consume the sort by walking an index in its order. The node is kept here
        // in case a later merge destroys that order.
        set_aside = *sort;
    }
    OPTZ_find_join_order(work, base_streams, sort, project);
    merge_while_possible(work);
    StreamBlock* result = OPTZ_make_cross(work);
    // Rivers built earlier, or a merge, mean the result does not arrive in the requested order, so
    // the sort is put back for OPTZ_compile to apply.
    if (rivers_before || is_merge(result))
        *sort = set_aside;
    return OPTZ_residual_boolean(work, result);
}

}  // namespace

StreamBlock* OPTZ_compile(EngineContext* context, ParseScratch* scratch, TreeNode* rse, StackNode* inherited) {
    if (!is_selection(rse))
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                        STATUS_word("a record selection is expected here")});
    std::unique_ptr<OptimizerWork> work = OPTZ_make_work(context, scratch, rse);
    if (rse->flags & kWorkNavigationSpace)
        work->flags |= kWorkNavigationSpace;
    OptimizerWork* w = work.get();

    // Comes first because it may clear or replace the sort and project slots and reorder an
    // aggregate's grouping, all of which are read below.
    simplify_sort_and_project(w, rse);
    std::vector<TreeNode*> own;
    OPTZ_decompose(w, rse->node(kRseBoolean), &own);
    OPTZ_distribute_equalities(w, &own);
    std::vector<uint8_t> all_streams;
    OPTZ_selection_streams(rse, &all_streams);
    // The selection starts with its streams inactive; set_up_sources and the remembered list then
    // activate just those that may be used.
    for (uint8_t stream : all_streams)
        set_active(w, stream, false);

    // A sort or project of no keys orders nothing.
    TreeNode* sort = rse->node(kRseSort) && rse->node(kRseSort)->count ? rse->node(kRseSort) : nullptr;
    TreeNode* project = rse->node(kRseProject) && rse->node(kRseProject)->count ? rse->node(kRseProject) : nullptr;
    TreeNode* aggregate_order = rse->node(kRseAggregateOrder);
    // Without a conjunct or a wanted order no index can help, so reading the index descriptions is
    // skipped.
    const bool need_indices = !own.empty() || sort || project || aggregate_order || inherited;
    const SourceSetUp sources = set_up_sources(w, rse, own, inherited, need_indices);
    grow_cache(w, sources.base_streams.size());
    load_conjuncts(w, own, inherited);

    // The order wanted for MIN or MAX stands in as the sort only when there is no real sort or
    // project. Otherwise the local pointer is cleared to record that it was not offered.
    if (aggregate_order && !sort && !project)
        sort = aggregate_order;
    else
        aggregate_order = nullptr;
    for (uint8_t stream : sources.remembered)
        set_active(w, stream, true);

    StreamBlock* result = rse->number(kRseJoinType) != blr_inner
                              ? OPTZ_make_outer_join(w, rse, &sort, &project)
                              : join_rivers(w, sources.base_streams, &sort, &project);
    // A sort still pending means no retrieval took over the order. The node is then cleared, which
    // tells OPTZ_make_aggregate to read all rows, and the sort is dropped because sorting for one
    // extreme value is not worthwhile. If an index gave the order, sort is already null and the
    // node stays.
    if (rse->node(kRseAggregateOrder) && (!aggregate_order || sort)) {
        rse->node(kRseAggregateOrder) = nullptr;
        if (aggregate_order)
            sort = nullptr;
    }
    // Whether a named index was used is known only after the retrievals have been chosen.
    for (uint8_t stream : sources.base_streams)
        OPTZ_check_plan_indices(w, stream);

    std::vector<uint8_t> extra;
    relation_streams_inside(rse, &extra);
    // Duplicates are removed before the final sort, so the requested order is the last one
    // applied.
    if (project)
        result = OPTZ_make_sort(w, all_streams, extra, result, project, true);
    if (sort)
        result = OPTZ_make_sort(w, all_streams, extra, result, sort, false);
    // Skip lies beneath first, so skipped rows do not count towards the limit: skip 10 with first
    // 5 gives rows 11 to 15. Both lie above the sorts and so work on the final order.
    if (TreeNode* skip = rse->node(kRseSkip))
        result = OPTZ_make_skip(w, result, skip);
    if (TreeNode* first = rse->node(kRseFirst))
        result = OPTZ_make_first(w, result, first);
    // The lock flag goes on the outermost block, so it is set after the wrapping above.
    if (rse->number(kRseFlags) & kRseFlagLock)
        result->flags |= kSourceLock;
    // Streams of nested selections were made active for the base streams'
    // retrievals only.
    for (uint8_t stream : sources.remembered)
        set_active(w, stream, false);
    return result;
}

// Registers OPTZ_compile with the request compiler and passes on what CMP_set_optimizer returns.
CMP_optimizer_routine OPTZ_install() { return CMP_set_optimizer(&OPTZ_compile); }

}  // namespace Kolvane
