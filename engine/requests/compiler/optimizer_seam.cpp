// optimizer_seam.cpp: the installed optimizer routine, its stand-in, and the
// compiler's call of it for one record selection.
#include "engine/requests/compiler/optimizer_seam.h"

#include <atomic>

#include "engine/requests/compiler/impure_layout.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// Impure space of the sources the stand-in builds.
constexpr uint32_t kSequentialImpureSize = 8;
// The larger impure size must go with the external_file kind: CMP_sequential_optimizer picks both
// from the same `external` flag.
constexpr uint32_t kExternalImpureSize = 16;  // flags, a count and the 64-bit file position
constexpr uint32_t kBooleanImpureSize = 16;
constexpr uint32_t kCrossImpureSize = 8;

std::atomic<CMP_optimizer_routine> installed{nullptr};

[[noreturn]] void not_supported(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

// Accepts null and answers false, so the caller needs no check of its own before it reads
// arguments.
bool is_selection(const TreeNode* node) { return node && (node->kind == node_rse || node->kind == node_stream); }

}  // namespace

CMP_optimizer_routine CMP_set_optimizer(CMP_optimizer_routine routine) {
    CMP_optimizer_routine before = installed.exchange(routine);
    return before ? before : &CMP_sequential_optimizer;
}

// Builds the source tree from the inside out: one source per relation, then the cross over them,
// then the boolean on top. Impure space is reserved in the same order.
StreamBlock* CMP_sequential_optimizer(EngineContext* context, ParseScratch* scratch, TreeNode* rse,
                                      StackNode* inherited_conjuncts) {
    if (!is_selection(rse))
        not_supported("record selection of this form before the optimizer");
    if (inherited_conjuncts)
        not_supported("inherited conjuncts before the optimizer");
    const auto count = static_cast<int>(rse->number(kRseCount));
    if (count < 1 || rse->number(kRseJoinType) != 0)
        not_supported("outer join or empty record selection before the optimizer");
    if (rse->node(kRseSort) || rse->node(kRseProject) || rse->node(kRseFirst) || rse->node(kRseSkip))
        not_supported("sort, project, first or skip before the optimizer");
    if (rse->node(kRsePlan))
        not_supported("explicit plan before the optimizer");
    // Every source is checked before the first block is made, so a refused selection has reserved
    // no impure space.
    for (int i = 0; i < count; ++i) {
        const TreeNode* source = rse->node(kRseStreams + i);
        if (!source || source->kind != node_relation)
            not_supported("record source other than a relation before the optimizer");
    }

    StreamBlock* result = nullptr;
    // A cross is needed only for two or more relations. Three relations give a cross with three
    // arguments; a single relation's source becomes the result itself.
    if (count > 1) {
        result = CMP_make_stream_block(context, StreamKind::cross, static_cast<uint16_t>(count));
        result->count = static_cast<uint16_t>(count);
    }
    for (int i = 0; i < count; ++i) {
        const auto stream = static_cast<uint32_t>(rse->node(kRseStreams + i)->number(0));
        // A relation kept in an external file is read from the file.
        RelationBlock* relation = CMP_stream_slot(context, scratch, stream)->relation;
        const bool external = relation && relation->external_file;
        StreamBlock* sequential =
            CMP_make_stream_block(context, external ? StreamKind::external_file : StreamKind::sequential, 0);
        sequential->stream = static_cast<uint8_t>(stream);
        sequential->relation = relation;
        sequential->alias = CMP_stream_alias_path(context, scratch, stream);
        // The offset is rounded to the record alignment, and the space grows the scratch record's
        // impure total, from which the request is later sized.
        sequential->impure_offset = CMP_reserve_aligned(scratch, external ? kExternalImpureSize : kSequentialImpureSize,
                                                        kImpureRecordAlignment);
        if (result)
            result->arguments[i].source = sequential;
        else
            result = sequential;
    }
    if (count > 1)
        result->impure_offset = CMP_reserve_aligned(scratch, kCrossImpureSize, kImpureRecordAlignment);
    // The filter goes outside the cross, so its condition can refer to streams of every relation.
    // The filtered source hangs on `next`, the condition on argument 0.
    if (TreeNode* boolean = rse->node(kRseBoolean)) {
        StreamBlock* filtered = result;
        result = CMP_make_stream_block(context, StreamKind::boolean, 1);
        result->count = 1;
        result->next = filtered;
        result->arguments[0].node = boolean;
        result->impure_offset = CMP_reserve_aligned(scratch, kBooleanImpureSize, kImpureRecordAlignment);
    }
    // The flag goes on the outermost source, which is the boolean if there is one, otherwise the
    // cross or the lone relation source.
    if (rse->number(kRseFlags) & kRseFlagLock)
        result->flags |= kSourceLock;
    return result;
}

StreamBlock* CMP_optimize_rse(EngineContext* context, ParseScratch* scratch, TreeNode* rse) {
    // The routine is loaded once into a local, so the null test and the call use the same value.
    CMP_optimizer_routine routine = installed.load();
    if (!routine)
        routine = &CMP_sequential_optimizer;
    StreamBlock* source = routine(context, scratch, rse, nullptr);
    if (rse->flags & kNodeSingular)
        source->flags |= kSourceSingular;
    const auto count = static_cast<uint32_t>(rse->number(kRseCount));
    // Streams are switched off only after the routine has returned, so they keep their active flag
    // while it works. Direct sources of other kinds, such as a nested selection, are passed over
    // here.
    for (uint32_t i = 0; i < count; ++i) {
        const TreeNode* sub = rse->node(kRseStreams + static_cast<int>(i));
        if (!sub)
            continue;
        // Stream 0 is a valid number, so -1 marks a source without a stream of its own.
        int stream = -1;
        if (sub->kind == node_relation || sub->kind == node_aggregate)
            stream = static_cast<int>(sub->number(0));
        else if (sub->kind == node_procedure)
            stream = static_cast<int>(sub->number(2));
        if (stream >= 0)
            CMP_stream_slot(context, scratch, static_cast<uint32_t>(stream))->stream_flags &= ~kStreamActive;
    }
    // CMP_build_request later empties this stack into the request's loop_sources, the last pushed
    // first.
    EPOOL_stack_push(source, &scratch->loop_sources);
    return source;
}

}  // namespace Kolvane
