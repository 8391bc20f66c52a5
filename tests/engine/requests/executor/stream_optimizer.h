// stream_optimizer.h: a test optimizer that builds, from a compiled
// selection, the record sources the record streams' tests drive: FIRST and
// SKIP over a scan, unions, outer joins, and index retrievals and walks
// over an index the test made.
#pragma once

// Installed for one compilation with StreamOptimizer::Use (a guard):
//
//   StreamOptimizer::Use use(plan);   // plan: how a relation is read
//   compile(blr);
//
// A selection of one node_union becomes a union source over the stand-in
// optimizer's sources of its members.  A selection of two relations with a
// left or full join type becomes an outer join: outer = the first
// relation's scan, inner = a boolean (the join condition) over the
// second's.  A selection of one relation is read as the plan says
// (sequentially, through the plan's retrieval as an indexed source, or
// walking it as a navigational source), under its boolean; FIRST and SKIP
// wrap whatever was built (SKIP inside FIRST).  Anything else goes to the
// stand-in.

#include <cstdint>

#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/index/btree_retrieval.h"

namespace Kolvane::test {

enum class ReadBy { scan, index, walk };

struct StreamPlan {
    ReadBy read = ReadBy::scan;
    IndexRetrieval* retrieval = nullptr;  // for index and walk
    // An outer join whose condition is an AND tests its first operand on
    // the outer row alone.
    bool split_join_condition = false;
    // An inner join of two relations becomes a cross whose second source
    // is filtered by the join condition.
    bool push_join_condition = false;
    // When set, the first selection compiled also reserves room for a
    // procedure source made by hand, and its offset goes here.
    uint32_t* spare_offset = nullptr;
};

class StreamOptimizer {
public:
    class Use {
    public:
        explicit Use(const StreamPlan& plan) : before_(CMP_set_optimizer(&StreamOptimizer::optimize)) {
            plan_ = plan;
        }
        ~Use() {
            CMP_set_optimizer(before_);
            plan_ = {};
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        CMP_optimizer_routine before_;
    };

    static StreamBlock* optimize(EngineContext* context, ParseScratch* scratch, TreeNode* rse, StackNode* inherited) {
        if (plan_.spare_offset && !*plan_.spare_offset)
            *plan_.spare_offset = reserve(scratch, kProcedureImpureSize);
        const auto count = rse->number(kRseCount);
        TreeNode* first_stream = count >= 1 ? rse->node(kRseStreams) : nullptr;
        StreamBlock* source = nullptr;
        if (count == 1 && first_stream && first_stream->kind == node_union)
            source = make_union(context, scratch, first_stream);
        else if (count == 2 && rse->number(kRseJoinType) != blr_inner)
            source = make_outer_join(context, scratch, rse);
        else if (count == 2 && plan_.push_join_condition)
            source = make_pushed_cross(context, scratch, rse);
        else if (count == 1 && first_stream && first_stream->kind == node_relation)
            source = make_retrieval(context, scratch, rse, first_stream);
        else
            return CMP_sequential_optimizer(context, scratch, rse, inherited);
        if (TreeNode* skip = rse->node(kRseSkip))
            source = make_counted(context, scratch, StreamKind::skip, skip, source);
        if (TreeNode* first = rse->node(kRseFirst))
            source = make_counted(context, scratch, StreamKind::first, first, source);
        if (rse->number(kRseFlags) & kRseFlagLock)
            source->flags |= kSourceLock;
        return source;
    }

private:
    static uint32_t reserve(ParseScratch* scratch, uint32_t size) {
        return CMP_reserve_aligned(scratch, size, kImpureRecordAlignment);
    }

    static StreamBlock* make_scan(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
        StreamBlock* scan = CMP_make_stream_block(context, StreamKind::sequential, 0);
        scan->stream = static_cast<uint8_t>(stream);
        scan->relation = CMP_stream_slot(context, scratch, stream)->relation;
        scan->impure_offset = reserve(scratch, sizeof(SourceImpure));
        return scan;
    }

    static StreamBlock* make_boolean(EngineContext* context, ParseScratch* scratch, StreamBlock* next,
                                     TreeNode* boolean) {
        if (!boolean)
            return next;
        StreamBlock* filter = CMP_make_stream_block(context, StreamKind::boolean, 1);
        filter->count = 1;
        filter->next = next;
        filter->arguments[0].node = boolean;
        filter->impure_offset = reserve(scratch, sizeof(BooleanImpure));
        return filter;
    }

    static StreamBlock* make_counted(EngineContext* context, ParseScratch* scratch, StreamKind kind, TreeNode* value,
                                     StreamBlock* next) {
        StreamBlock* counted = CMP_make_stream_block(context, kind, 1);
        counted->count = 1;
        counted->next = next;
        counted->arguments[0].node = value;
        counted->impure_offset = reserve(scratch, sizeof(CountImpure));
        return counted;
    }

    static StreamBlock* make_retrieval(EngineContext* context, ParseScratch* scratch, TreeNode* rse,
                                       TreeNode* relation) {
        const auto stream = static_cast<uint32_t>(relation->number(0));
        StreamBlock* source = nullptr;
        if (plan_.read == ReadBy::scan || !plan_.retrieval) {
            source = make_scan(context, scratch, stream);
        } else {
            TreeNode* node = BLRP_make_node(context, 1);
            node->kind = node_index_retrieval;
            node->count = 0;
            node->arguments[0].object = plan_.retrieval;
            node->impure_offset = reserve(scratch, sizeof(IndexRetrievalImpure));
            const bool walk = plan_.read == ReadBy::walk;
            source = CMP_make_stream_block(context, walk ? StreamKind::navigational : StreamKind::indexed, walk ? 2 : 1);
            source->count = 1;
            source->stream = static_cast<uint8_t>(stream);
            source->relation = CMP_stream_slot(context, scratch, stream)->relation;
            source->arguments[0].node = node;
            source->impure_offset = reserve(scratch, walk ? sizeof(NavigationImpure) : sizeof(IndexedImpure));
        }
        return make_boolean(context, scratch, source, rse->node(kRseBoolean));
    }

    static StreamBlock* make_union(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
        TreeNode* members = node->node(1);
        const int pairs = members ? members->length : 0;
        const int streams = pairs / 2;
        StreamBlock* source =
            CMP_make_stream_block(context, StreamKind::union_members, static_cast<uint16_t>(pairs + 1 + streams));
        source->count = static_cast<uint16_t>(pairs);
        source->stream = static_cast<uint8_t>(node->number(0));
        source->format = CMP_stream_format(context, scratch, source->stream);
        source->arguments[pairs].number = streams;
        for (int i = 0; i + 1 < pairs; i += 2) {
            TreeNode* member = members->node(i);
            source->arguments[i].source = CMP_sequential_optimizer(context, scratch, member, nullptr);
            source->arguments[i + 1].node = members->node(i + 1);
            source->arguments[pairs + 1 + i / 2].number = member->node(kRseStreams)->number(0);
        }
        source->impure_offset = reserve(scratch, sizeof(UnionImpure));
        return source;
    }

    static void push_stream(intptr_t stream, StackNode** stack) {
        EPOOL_stack_push(reinterpret_cast<void*>(stream), stack);
    }

    static StreamBlock* make_outer_join(EngineContext* context, ParseScratch* scratch, TreeNode* rse) {
        const auto outer_stream = static_cast<uint32_t>(rse->node(kRseStreams)->number(0));
        const auto inner_stream = static_cast<uint32_t>(rse->node(kRseStreams + 1)->number(0));
        StreamBlock* source = CMP_make_stream_block(context, StreamKind::outer_join, 7);
        source->count = 2;
        TreeNode* condition = rse->node(kRseBoolean);
        if (plan_.split_join_condition && condition && condition->kind == node_and) {
            source->arguments[2].node = condition->node(0);
            condition = condition->node(1);
        }
        source->arguments[0].source = make_scan(context, scratch, outer_stream);
        source->arguments[1].source =
            make_boolean(context, scratch, make_scan(context, scratch, inner_stream), condition);
        StackNode* inner = nullptr;
        push_stream(inner_stream, &inner);
        source->arguments[3].object = inner;
        if (rse->number(kRseJoinType) == blr_full) {
            StackNode* outer = nullptr;
            push_stream(outer_stream, &outer);
            source->arguments[6].object = outer;
        }
        source->impure_offset = reserve(scratch, sizeof(SourceImpure));
        return source;
    }

    static StreamBlock* make_pushed_cross(EngineContext* context, ParseScratch* scratch, TreeNode* rse) {
        StreamBlock* source = CMP_make_stream_block(context, StreamKind::cross, 2);
        source->count = 2;
        source->arguments[0].source =
            make_scan(context, scratch, static_cast<uint32_t>(rse->node(kRseStreams)->number(0)));
        source->arguments[1].source =
            make_boolean(context, scratch,
                         make_scan(context, scratch, static_cast<uint32_t>(rse->node(kRseStreams + 1)->number(0))),
                         rse->node(kRseBoolean));
        source->impure_offset = reserve(scratch, sizeof(SourceImpure));
        return source;
    }

    static inline StreamPlan plan_{};
};

}  // namespace Kolvane::test
