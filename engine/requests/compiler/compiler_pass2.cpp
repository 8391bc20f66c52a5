// compiler_pass2.cpp: the compiler's second pass over a request tree.
#include "engine/requests/compiler/compiler_pass2.h"

#include <string>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/compiler/plan_binding.h"
#include "engine/requests/compiler/stream_formats.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

namespace {

// Slots of the record source in the nodes that own one.
constexpr int kLoopSourceSlot = 3;
// Existential nodes keep the record source in slot 1, right behind the selection in slot 0. The
// other owners, node_for included, keep it in slot 3.
constexpr int kExistentialSourceSlot = 1;

// What a node keeps at its impure offset.
enum class ImpureSpace { none, value, value_with_count, descriptor, state16, word32, bytes };

// What the work functions ask for and reserve() turns into a size and an alignment. The bytes
// member counts only with ImpureSpace::bytes; a default Reservation asks for no space.
struct Reservation {
    ImpureSpace space = ImpureSpace::none;
    uint32_t bytes = 0;  // ImpureSpace::bytes: the size (8-byte aligned)
};

// These kinds differ from the other selection owners in two ways: the slot of their record source,
// and that they reserve a value only when flagged kNodeInvariant.
bool is_existential(int32_t kind) {
    switch (kind) {
    case node_unique:
    case node_any:
    case node_ansi_any:
    case node_exists:
    case node_ansi_all:
        return true;
    default:
        return false;
    }
}

// The kinds that own a record selection and get a record source.  The
// version-5 average and total over a selection are compiled as the others.
bool owns_selection(int32_t kind) {
    switch (kind) {
    case node_average:
    case node_count:
    case node_from:
    case node_maximum:
    case node_minimum:
    case node_total:
    case node_average2:
    case node_total2:
        return true;
    default:
        return is_existential(kind);
    }
}

// check_comparison() uses this to decide which operands get kNodeDateCompare.
bool is_date(int dtype) { return dtype == DT_DATE || dtype == DT_TIME || dtype == DT_TIMESTAMP; }

// Walks the tree in place and holds no state of its own beyond the two pointers. Everything
// learned goes into the nodes, the stream slots and the scratch record, so each entry point can
// build a fresh SecondPass.
class SecondPass {
public:
    SecondPass(EngineContext* context, ParseScratch* scratch) : context_(context), scratch_(scratch) {}

    // Order for one node: before_sub_nodes(), the sub-nodes, finish(), then the record source if
    // the node owns a selection. The result is the node itself, or null for null.
    TreeNode* walk(TreeNode* node, TreeNode* parent);
    // Selections come in here and not through walk(), which returns node_rse and node_stream
    // untouched.
    void walk_rse(TreeNode* rse);

private:
    ScratchSlot* slot(intptr_t stream) { return CMP_stream_slot(context_, scratch_, static_cast<uint32_t>(stream)); }
    // Stores the result back in the slot and makes the node the parent. An empty slot stays null,
    // so callers can pass optional slots without testing them.
    TreeNode* walk_child(TreeNode* node, int index) {
        node->node(index) = walk(node->node(index), node);
        return node->node(index);
    }
    ValueDescriptor descriptor_of(TreeNode* node) {
        ValueDescriptor d;
        CMP_get_descriptor(context_, scratch_, node, &d);
        return d;
    }

    bool before_sub_nodes(TreeNode* node);
    void walk_union(TreeNode* node);
    void finish(TreeNode* node);
    Reservation work_by_kind(TreeNode* node);
    Reservation value_work(TreeNode* node);
    Reservation statement_work(TreeNode* node);
    void reserve(TreeNode* node, const Reservation& reservation);
    void note_field(TreeNode* node);
    void note_modified_stream(intptr_t stream);
    void check_comparison(TreeNode* node);
    void refuse_view_dbkey(TreeNode* node);
    void check_plan_covers_sources(TreeNode* rse);

    EngineContext* context_;
    ParseScratch* scratch_;
};

// ---------------------------------------------------------------------------
// The walk

TreeNode* SecondPass::walk(TreeNode* node, TreeNode* parent) {
    // Optional sub-nodes are often absent; null is passed through and reserves nothing.
    if (!node)
        return nullptr;
    // A null parent leaves the link as it is, which lets CMP_clone_expression() walk a tree that
    // has no parent yet.
    if (parent)
        node->parent = parent;
    // False stops here for selections and unions: they get no impure offset from finish() and no
    // record source.
    if (!before_sub_nodes(node))
        return node;

    uint16_t saved_old = 0, saved_new = 0;
    // The old stream (slot 4) and the new stream (slot 5) of a modify count as active only while
    // its sub-nodes are walked.
    if (node->kind == node_modify) {
        ScratchSlot* old_slot = slot(node->number(4));
        saved_old = old_slot->stream_flags;
        old_slot->stream_flags |= kStreamActive;
        ScratchSlot* new_slot = slot(node->number(5));
        saved_new = new_slot->stream_flags;
        new_slot->stream_flags |= kStreamActive;
    }
    // Only slots below count are walked here. Slots beyond it, such as an assignment's slot 3, are
    // left to finish().
    for (int i = 0; i < node->count; ++i)
        walk_child(node, i);
    // The whole flag word is put back, not just kStreamActive. This must come before finish(),
    // because note_modified_stream() sets kStreamUpdated on the old stream there and a later
    // restore would wipe it out.
    if (node->kind == node_modify) {
        slot(node->number(4))->stream_flags = saved_old;
        slot(node->number(5))->stream_flags = saved_new;
    }

    finish(node);

    // Runs last, when the selection's streams and fields have been noted and the owner has its
    // impure offset. The kind test is safe after finish(), which renames only node_list.
    if (node->kind == node_for || owns_selection(node->kind)) {
        const int source_slot = is_existential(node->kind) ? kExistentialSourceSlot : kLoopSourceSlot;
        if (node->length <= source_slot || !node->node(0))
            ERRS_raise_bugcheck_text("a selection's node has no slot for its record source");
        // Slot 0 keeps the selection; the record source goes beside it. With source slot 3 the
        // node needs a length of at least 4, so a length of 3 raises the bugcheck above.
        node->object(source_slot) = CMP_optimize_rse(context_, scratch_, node->node(0));
    }
    return node;
}

// What comes before the sub-nodes.  -> false when the node is done.
bool SecondPass::before_sub_nodes(TreeNode* node) {
    // Does the work that must precede the sub-nodes: walking selections, setting flags that the
    // sub-nodes read, and recording invariants.
    switch (node->kind) {
    case node_for:
        // The selection is walked here directly. When the sub-node loop then reaches it in slot 0,
        // walk() returns at once, so it is not processed twice.
        walk_rse(node->node(0));
        return true;
    case node_rse:
    case node_stream:
        // A selection is walked through its owner only.
        return false;
    case node_sort:
        // The flag has to be set before the keys are walked: value_work() reads it on a node_field
        // to choose value_with_count over a plain descriptor.
        for (int i = 0; i < node->count; ++i)
            if (node->node(i))
                node->node(i)->flags |= kNodeSortKey;
        return true;
    // walk_union() handles every member itself, so the generic sub-node loop is skipped.
    case node_union:
        walk_union(node);
        return false;
    default:
        break;
    }
    if (owns_selection(node->kind)) {
        TreeNode* rse = node->node(0);
        // The parser takes any verb where a unique's selection stands.
        if (!rse || (rse->kind != node_rse && rse->kind != node_stream))
            ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                            STATUS_word("a record selection is expected here")});
        // A selection without kNodeVariant reads no stream of an enclosing selection, so its owner
        // is recorded as invariant. The flag must be set before finish(), where an existential
        // node reserves room for a value only if it sees it.
        if (!(rse->flags & kNodeVariant)) {
            node->flags |= kNodeInvariant;
            EPOOL_stack_push(node, &scratch_->invariants);
        }
        // Must come before the owner's remaining sub-nodes, so that the selection's streams are
        // already active when expressions over them are walked.
        walk_rse(rse);
    }
    return true;
}

// Members come in pairs: a selection, then the map that turns its record into the union's. With a
// length of 4 the pairs are (0, 1) and (2, 3).
void SecondPass::walk_union(TreeNode* node) {
    // Every member's map is applied to the format in this one slot, so the union's format is built
    // up across all its members.
    ScratchSlot* union_slot = slot(node->number(0));
    TreeNode* members = node->node(1);
    if (!members)
        return;
    // The list of members is not passed through walk(), so its parent link is set by hand and it
    // reserves no impure space.
    members->parent = node;
    for (int i = 0; i + 1 < members->length; i += 2) {
        TreeNode* rse = members->node(i);
        if (rse)
            rse->parent = members;
        // The selection goes before its map, because the map's expressions read the streams that
        // the selection makes active. A null selection is ignored.
        walk_rse(rse);
        TreeNode* map = walk_child(members, i + 1);
        if (map)
            CMP_format_from_map(context_, scratch_, map, &union_slot->format);
    }
}

// Walks first and skip, then the sources, then the boolean, sort and projection, and last the
// plan. It reserves nothing for the selection itself and makes no record source; walk() does that
// for the owner.
void SecondPass::walk_rse(TreeNode* rse) {
    if (!rse)
        return;
    // First and skip are walked before this selection's own sources are marked active.
    walk_child(rse, kRseFirst);
    walk_child(rse, kRseSkip);
    // The count is kept in the selection as a number, and the sources follow from slot kRseStreams
    // on.
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        TreeNode* source = rse->node(kRseStreams + i);
        if (!source)
            continue;
        switch (source->kind) {
        case node_relation:
        case node_aggregate:
            // A source's stream becomes active before the source is walked, and stays active for
            // the later sources and clauses. Nothing in this function clears the flag.
            slot(source->number(0))->stream_flags |= kStreamActive;
            break;
        case node_procedure:
            // A procedure keeps its stream in slot 2, not in slot 0 as a relation or an aggregate
            // does.
            slot(source->number(2))->stream_flags |= kStreamActive;
            break;
        case node_rse:
        case node_stream:
            // A nested selection is entered directly, since walk() would return it untouched. That
            // also means its parent link has to be set here, and the continue skips walk_child().
            source->parent = rse;
            walk_rse(source);
            continue;
        default:
            break;
        }
        walk_child(rse, kRseStreams + i);
    }
    // These clauses may read any of the sources, so they wait until all the sources are active.
    walk_child(rse, kRseBoolean);
    walk_child(rse, kRseSort);
    walk_child(rse, kRseProject);
    // Binding comes first because the check reads the plan_item of each stream slot. A selection
    // without a plan is not checked.
    if (TreeNode* plan = rse->node(kRsePlan)) {
        CMP_bind_plan(context_, scratch_, plan);
        check_plan_covers_sources(rse);
    }
}

// Only relations directly in this selection need a plan item. Procedures, unions, aggregates and
// nested selections are passed over; a nested selection with a plan of its own is checked when it
// is walked.
void SecondPass::check_plan_covers_sources(TreeNode* rse) {
    const auto count = static_cast<int>(rse->number(kRseCount));
    for (int i = 0; i < count; ++i) {
        TreeNode* source = rse->node(kRseStreams + i);
        if (!source || source->kind != node_relation || slot(source->number(0))->plan_item)
            continue;
        // The relation block is used only for its name in the error; without a block or a name the
        // error carries an empty one.
        const auto* relation = static_cast<const RelationBlock*>(source->object(1));
        const std::string name = relation && relation->name ? std::string(relation->name, relation->name_length)
                                                            : std::string();
        ERRS_post_error(qel_no_stream_plan, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    }
}

// ---------------------------------------------------------------------------
// After the sub-nodes: the impure space and the work of each kind

void SecondPass::finish(TreeNode* node) {
    // Gives the node its impure offset. Kinds with slots that the sub-node loop does not cover
    // walk them here, after taking their own offset.
    switch (node->kind) {
    // Kinds that walk more of the tree after taking their offset.
    case node_assignment:
        node->impure_offset = CMP_reserve_nothing(scratch_);
        // The source field's missing value, kept beside the operands.
        if (node->length > 3)
            walk_child(node, 3);
        return;
    case node_parameter:
        // A flag parameter that already has an offset is left alone, so one that is reached twice
        // keeps its first descriptor and is not given a second.
        reserve(node, work_by_kind(node));
        // The null-flag parameters hang off the node without being its
        // sub-nodes; an assignment sets them as targets of their own, so
        // each needs its own descriptor too.
        for (int i = 0; i < 2; ++i)
            if (TreeNode* flag = node->node(i); flag && flag->kind == node_parameter && !flag->impure_offset)
                reserve(flag, {ImpureSpace::descriptor});
        return;
    case node_abort:
        node->impure_offset = CMP_reserve_nothing(scratch_);
        // The length is tested, not the count, because slot 1 may lie beyond the counted sub-nodes
        // or be absent.
        if (node->length > 1)
            walk_child(node, 1);
        return;
    // The selection is walked first so that its streams are active, then the map and slot 2. The
    // format is derived last, from the map that walk_child() returned. An aggregate is not in
    // owns_selection(), so walk() makes no record source for it.
    case node_aggregate: {
        node->impure_offset = CMP_reserve_nothing(scratch_);
        TreeNode* rse = node->node(1);
        if (rse)
            rse->parent = node;
        walk_rse(rse);
        TreeNode* map = walk_child(node, 3);
        walk_child(node, 2);
        if (map)
            CMP_format_from_map(context_, scratch_, map, &slot(node->number(0))->format);
        return;
    }
    default:
        reserve(node, work_by_kind(node));
    }
}

// Records that hold values or descriptors, and raw byte areas, use kImpureRecordAlignment; the
// small state words use 4. A reservation of none still goes through with size 0, so the node's
// offset is assigned in every case.
void SecondPass::reserve(TreeNode* node, const Reservation& reservation) {
    uint32_t size = 0;
    uint32_t alignment = 4;
    switch (reservation.space) {
    case ImpureSpace::none:
        break;
    case ImpureSpace::value:
        size = sizeof(ImpureValue);
        alignment = kImpureRecordAlignment;
        break;
    case ImpureSpace::value_with_count:
        size = sizeof(ImpureValueWithCount);
        alignment = kImpureRecordAlignment;
        break;
    case ImpureSpace::descriptor:
        size = sizeof(ValueDescriptor);
        alignment = kImpureRecordAlignment;
        break;
    case ImpureSpace::state16:
        size = sizeof(uint16_t);
        break;
    case ImpureSpace::word32:
        size = sizeof(uint32_t);
        break;
    case ImpureSpace::bytes:
        size = reservation.bytes;
        alignment = kImpureRecordAlignment;
        break;
    }
    node->impure_offset = CMP_reserve_aligned(scratch_, size, alignment);
}

// Kinds not listed here, statements among them, fall through to value_work(), whose default
// reserves nothing.
Reservation SecondPass::work_by_kind(TreeNode* node) {
    switch (node->kind) {
    case node_declare:
    case node_erase:
    case node_list:
    case node_store:
    case node_message:
    case node_modify:
    case node_block:
    case node_execute_text_into:
        return statement_work(node);
    default:
        return value_work(node);
    }
}

// Besides naming the space, this marks updated streams and may turn a node_list into a
// node_assignment_list.
Reservation SecondPass::statement_work(TreeNode* node) {
    switch (node->kind) {
    // The variable's data is counted in behind its ImpureValue: a declared length of 20 reserves
    // sizeof(ImpureValue) + 20 bytes.
    case node_declare: {
        const auto* declared = node->descriptor(1);
        return {ImpureSpace::bytes, static_cast<uint32_t>(sizeof(ImpureValue) + declared->length)};
    }
    // Slot 2 is the erased stream (kEraseStream).
    case node_erase:
        slot(node->number(2))->stream_flags |= kStreamUpdated;
        return {ImpureSpace::state16};
    case node_list: {
        // A null member or one of another kind makes this a plain list. An empty list passes the
        // test, since the loop never runs.
        bool assignments = true;
        for (int i = 0; i < node->count && assignments; ++i)
            assignments = node->node(i) && node->node(i)->kind == node_assignment;
        if (!assignments)
            return {ImpureSpace::state16};
        // The kind changes for good, so code that looks for lists after this pass must accept both
        // kinds, as find_message() does.
        node->kind = node_assignment_list;
        // A list with members holds its plan of plain moves (EXE_assignment_list).
        if (!node->count)
            return {ImpureSpace::state16};
        return {ImpureSpace::bytes, static_cast<uint32_t>(sizeof(void*))};
    }
    case node_store:
        return {ImpureSpace::state16};
    case node_message: {
        const auto* format = static_cast<const RecordFormat*>(node->object(1));
        // A message without format (a procedure being dropped is loaded) has no buffer.
        if (!format)
            return {};
        // Rounds the buffer up to an even size: a length of 13 gives 14, and 14 stays 14.
        return {ImpureSpace::bytes, (format->length + 1u) & ~1u};
    }
    case node_modify:
        // Slot 4 is the stream of the record being replaced. walk() has already restored its
        // flags, so the mark made here lasts.
        note_modified_stream(node->number(4));
        return {ImpureSpace::state16};
    case node_block:
        return {ImpureSpace::bytes, kBlockStateSize};
    case node_execute_text_into:
        return {ImpureSpace::bytes, kExecuteTextStateSize};
    default:
        return {};
    }
}

// Runs after the sub-nodes were walked. Setting count to 0 in the aggregate and statistical kinds
// hides their sub-nodes from later loops over count, but the slots stay filled: walk() still reads
// the selection from slot 0 afterwards.
Reservation SecondPass::value_work(TreeNode* node) {
    switch (node->kind) {
    case node_add:
    case node_concatenate:
    case node_dbkey:
    case node_divide:
    case node_multiply:
    case node_negate:
    case node_function:
    case node_index:
    case node_user_name:
    case node_gen_id:
    case node_prot_mask:
    case node_upcase:
    case node_lock_state:
    case node_null:
    case node_substring:
    case node_subtract:
    case node_cast:
    case node_record_version:
    case node_extract:
    case node_current_date:
    case node_current_time:
    case node_current_timestamp:
    case node_add2:
    case node_subtract2:
    case node_multiply2:
    case node_divide2:
    case node_gen_id2:
    case node_current_role:
    case node_internal_info:
        descriptor_of(node);
        return {ImpureSpace::value};
    case node_average:
    case node_agg_average:
    case node_agg_average_distinct:
        node->flags |= kNodeDoubleArithmetic;  // a version-4 average is computed in double precision
        node->count = 0;
        return {ImpureSpace::value_with_count};
    case node_count:
    case node_from:
    case node_maximum:
    case node_minimum:
    case node_agg_count:
    case node_agg_max:
    case node_agg_min:
    case node_agg_count2:
    case node_agg_count_distinct:
        node->count = 0;
        return {ImpureSpace::value_with_count};
    // Totals need no counter beside the value, unlike the averages, counts, maxima and minima.
    case node_total:
    case node_total2:
    case node_agg_total:
    case node_agg_total_distinct:
    case node_agg_total2:
    case node_agg_total_distinct2:
        descriptor_of(node);
        node->count = 0;
        return {ImpureSpace::value};
    case node_average2:
    case node_agg_average2:
    case node_agg_average_distinct2:
        descriptor_of(node);
        node->count = 0;
        return {ImpureSpace::value_with_count};
    case node_field:
        // Each field read is noted on its stream. The kNodeSortKey flag, set by the enclosing
        // node_sort before the walk came here, selects the larger record.
        note_field(node);
        return {(node->flags & kNodeSortKey) ? ImpureSpace::value_with_count : ImpureSpace::descriptor};
    case node_parameter:
        return {ImpureSpace::descriptor};
    case node_eql:
    case node_neq:
    case node_geq:
    case node_gtr:
    case node_lss:
    case node_leq:
    case node_matching:
    case node_containing:
    case node_starting:
    case node_matching2:
    case node_like:
    case node_between:
        check_comparison(node);
        return {};
    // The db-key test comes first, so an unusable view key is reported before its descriptor is
    // asked for.
    case node_missing:
        refuse_view_dbkey(node->node(0));
        descriptor_of(node->node(0));
        return {};
    case node_unique:
    case node_any:
    case node_ansi_any:
    case node_exists:
    case node_ansi_all:
        // Only an invariant existential has a result to keep between evaluations; a variant one
        // depends on an enclosing stream and reserves no space.
        return {(node->flags & kNodeInvariant) ? ImpureSpace::value : ImpureSpace::none};
    default:
        return {};
    }
}

// Adds the field to the set of fields read from its stream. Ids below 0 or above INT32_MAX do not
// fit the bitmap's index and are skipped.
void SecondPass::note_field(TreeNode* node) {
    const intptr_t id = node->number(1);
    if (id < 0 || id > INT32_MAX)
        return;
    BITMAP_add(context_, &slot(node->number(0))->referenced_fields, static_cast<int32_t>(id));
}

// The record a modify replaces is written back whole: every field of its
// format counts as referenced.
void SecondPass::note_modified_stream(intptr_t stream) {
    ScratchSlot* old_slot = slot(stream);
    old_slot->stream_flags |= kStreamUpdated;
    // Without a format the loop below does not run. Ids whose dtype is DT_NULL are skipped: with 4
    // fields of which id 2 is DT_NULL, ids 0, 1 and 3 are added.
    const RecordFormat* format = CMP_stream_format(context_, scratch_, static_cast<uint32_t>(stream));
    for (uint16_t id = 0; format && id < format->count; ++id)
        if (format->fields[id].dtype != DT_NULL)
            BITMAP_add(context_, &old_slot->referenced_fields, id);
}

// An operand that is the db-key of a view that cannot be used.
void SecondPass::refuse_view_dbkey(TreeNode* operand) {
    // Null is accepted, so callers can pass operands that may be missing.
    if (operand && (operand->flags & kNodeViewDbkey))
        ERRS_post_error(qel_bad_dbkey);
}

// Refuses unusable view db-keys among the operands and marks operands that are compared as dates.
// A comparison with fewer than two operands gets only the db-key check.
void SecondPass::check_comparison(TreeNode* node) {
    TreeNode* first = node->node(0);
    TreeNode* second = node->count > 1 ? node->node(1) : nullptr;
    // The count matters because the third operand may be absent: a node_like with two operands
    // goes straight to the common checks below.
    if (node->count > 2 && (node->kind == node_matching2 || node->kind == node_like || node->kind == node_between)) {
        refuse_view_dbkey(node->node(2));
        if (first && is_date(descriptor_of(first).dtype)) {
            first->flags |= kNodeDateCompare;
            if (second)
                second->flags |= kNodeDateCompare;
        }
    }
    refuse_view_dbkey(first);
    refuse_view_dbkey(second);
    if (!first || !second)
        return;
    // The operand opposite the date is the one flagged: comparing a DT_DATE field with a text
    // literal flags the literal. If both are dates, only the second is flagged here.
    if (is_date(descriptor_of(first).dtype))
        second->flags |= kNodeDateCompare;
    else if (is_date(descriptor_of(second).dtype))
        first->flags |= kNodeDateCompare;
}

}  // namespace

// Returns the node it was given, changed in place, or null for null.
TreeNode* CMP_pass2(EngineContext* context, ParseScratch* scratch, TreeNode* node, TreeNode* parent) {
    return SecondPass(context, scratch).walk(node, parent);
}

// Gives an expression a second instance with impure space of its own. Null and a top-level
// parameter are returned as they are, so the caller then shares that node with the original.
TreeNode* CMP_clone_expression(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    if (!node || node->kind == node_parameter)
        return node;
    // No stream map is passed, so the expression must not contain a record source: CMP_copy_tree()
    // raises bugcheck 221 for one.
    TreeNode* copy = CMP_copy_tree(context, scratch, node, nullptr, 0, false);
    return CMP_pass2(context, scratch, copy, nullptr);
}

// For a selection that has no owner node. CMP_pass2() would return it untouched, and no record
// source is built here either, so that is left to the caller.
void CMP_pass2_rse(EngineContext* context, ParseScratch* scratch, TreeNode* rse) {
    SecondPass(context, scratch).walk_rse(rse);
}

namespace {

// Searches depth first and returns the first match. The top is depth 0 and depth 2 is the last one
// looked at, so a message in a list within a list is found, but one nested a level deeper is not.
TreeNode* find_message(TreeNode* node, intptr_t number, int depth) {
    if (!node || depth > 2)
        return nullptr;
    if (node->kind == node_message)
        return node->number(0) == number ? node : nullptr;
    // Only lists are searched; a message inside a block, a loop or another statement is not found.
    // The second kind is an assignment list, which an empty node_list also becomes in pass 2.
    if (node->kind != node_list && node->kind != node_assignment_list)
        return nullptr;
    for (int i = 0; i < node->count; ++i)
        if (TreeNode* found = find_message(node->node(i), number, depth + 1))
            return found;
    return nullptr;
}

}  // namespace

TreeNode* CMP_find_message(TreeNode* top, intptr_t number) { return find_message(top, number, 0); }

}  // namespace Kolvane
