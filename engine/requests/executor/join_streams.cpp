// join_streams.cpp: the cross join and the outer join record sources.
#include "engine/requests/executor/join_streams.h"

#include <new>

#include "engine/requests/executor/evaluator.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

// Outer join argument slots.
constexpr int kOuterSource = 0;
constexpr int kInnerSource = 1;
constexpr int kOuterCondition = 2;
constexpr int kInnerStreams = 3;
// A stack of StreamBlock pointers, unlike slots 3 and 6, whose stacks carry stream numbers.
constexpr int kInnerSubSources = 4;
constexpr int kJoinCondition = 5;
constexpr int kOuterStreams = 6;

// A slot past the end of the arguments reads as null, here and in the two accessors below, so a
// shorter argument list is valid: a missing condition holds, and a missing kOuterStreams list
// means no second phase.
StreamBlock* sub_source(StreamBlock* source, int slot) {
    return slot < source->argument_count ? source->arguments[slot].source : nullptr;
}
TreeNode* node_at(StreamBlock* source, int slot) {
    return slot < source->argument_count ? source->arguments[slot].node : nullptr;
}
StackNode* stack_at(StreamBlock* source, int slot) {
    return slot < source->argument_count ? static_cast<StackNode*>(source->arguments[slot].object) : nullptr;
}

// A condition that is absent holds.
bool holds(EngineContext* context, TreeNode* condition) { return !condition || EVAL_boolean(context, condition); }

void null_streams(EngineContext* context, KEX_REQ* request, StackNode* streams) {
    // The stream number is stored in the object pointer itself, which must not be dereferenced; a
    // null object is stream 0.
    for (StackNode* node = streams; node; node = node->next)
        RSE_null_stream(context, request, static_cast<uint32_t>(reinterpret_cast<intptr_t>(node->object)));
}

// ---- cross join ----

// Moves sub-source i on; when it is exhausted, the one before it moves and
// i starts again.
bool advance_cross(EngineContext* context, KEX_REQ* request, StreamBlock* source, int i, const StreamSteps& steps) {
    StreamBlock* sub = source->arguments[i].source;
    // Loops because the reopened sub-source may be empty for the new row before it. With i = 1 and
    // rows a1, a2 in sub-source 0, where sub-source 1 has nothing for a1: it is closed, sub-source
    // 0 moves to a2, and it is opened and fetched again.
    for (;;) {
        if (steps.fetch(context, request, sub, FetchDirection::next))
            return true;
        steps.close(context, sub);
        if (i == 0 || !advance_cross(context, request, source, i - 1, steps))
            return false;
        // Opened only after the earlier sub-sources stand on their new row.
        steps.open(context, sub);
    }
}

// ---- full join, second phase ----

// The inner rows no outer row partners, each with the outer streams nulled.
bool fetch_unmatched_inner(EngineContext* context, KEX_REQ* request, StreamBlock* source, uint32_t flags,
                           const StreamSteps& steps) {
    StreamBlock* outer = sub_source(source, kOuterSource);
    StreamBlock* inner = sub_source(source, kInnerSource);
    // A filter directly over the inner source holds conditions on both
    // sides: its rows are read unfiltered and its boolean is part of the
    // partner test.
    TreeNode* skipped = nullptr;
    StreamBlock* reader = inner;
    if (inner->kind == StreamKind::boolean) {
        skipped = inner->arguments[0].node;
        reader = inner->next;
    }
    TreeNode* outer_condition = node_at(source, kOuterCondition);
    TreeNode* join_condition = node_at(source, kJoinCondition);
    while (steps.fetch(context, request, reader, FetchDirection::next)) {
        bool partnered = false;
        // Set once an outer row has passed the outer condition. If none has, no inner row can have
        // a partner, and the outer scan is skipped.
        if (flags & kRsbOuterRowRead) {
            // The outer source is read from its start for each inner row, up to the first partner:
            // 10 inner and 20 outer rows take up to 200 tests.
            steps.open(context, outer);
            while (!partnered && steps.fetch(context, request, outer, FetchDirection::next))
                partnered = holds(context, outer_condition) && holds(context, join_condition) &&
                            holds(context, skipped);
            steps.close(context, outer);
        }
        if (!partnered) {
            // The scan left its last outer row in these streams, so they are nulled before the row
            // is delivered.
            null_streams(context, request, stack_at(source, kOuterStreams));
            return true;
        }
    }
    return false;
}

}  // namespace

// Makes the stream's record one without a format, allocating a buffer first if the stream has none
// yet.
void RSE_null_stream(EngineContext* context, KEX_REQ* request, uint32_t stream) {
    RecordAccess* access = request->record_access(stream);
    if (!access->record) {
        RelationBlock* relation = access->relation;
        RecordFormat* format = nullptr;
        if (relation) {
            format = relation->current_format;
            // Format number 0, one at or past format_count, or an empty entry falls back to the
            // relation's current format.
            if (access->format_number && access->format_number < relation->format_count &&
                relation->formats[access->format_number])
                format = relation->formats[access->format_number];
        }
        if (format) {
            REC_make_record_buffer(context, access, format, request->pool);
        } else {
            // With no relation or no format there is no record length to go by, so only the
            // buffer's fixed part is allocated.
            void* memory = request->pool->allocate(kRecBufferOverhead, kRecBufferType);
            access->record = new (memory) RecordBuffer();
        }
    }
    access->record->format = nullptr;
}

bool RSE_fetch_cross(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    uint32_t* flags = RSE_flags_of(request, source);
    const int count = source->count;
    if (count < 1)
        return false;
    if (*flags & kRsbFirst) {
        *flags &= ~kRsbFirst;
        // Each sub-source is opened once those before it have a row; an empty one makes
        // advance_cross move the earlier ones on.
        for (int i = 0; i < count; ++i) {
            steps.open(context, source->arguments[i].source);
            if (!advance_cross(context, request, source, i, steps))
                return false;
        }
        return true;
    }
    // With kSourceCrossFirst only sub-source 0 moves and the others keep their current record;
    // otherwise the last one moves fastest.
    return advance_cross(context, request, source, (source->flags & kSourceCrossFirst) ? 0 : count - 1, steps);
}

void RSE_close_cross(EngineContext* context, StreamBlock* source, const StreamSteps& steps) {
    for (int i = 0; i < source->count; ++i)
        steps.close(context, source->arguments[i].source);
}

void RSE_open_outer_join(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    uint32_t* flags = RSE_flags_of(request, source);
    *flags = (*flags & ~(kRsbFirst | kRsbOuterPartner | kRsbOuterRowRead | kRsbOuterSecondPhase)) | kRsbOuterNeedRow;
    // Gives these sub-sources buffers in their own format before any row is read, so
    // RSE_null_stream finds a record there.
    for (StackNode* node = stack_at(source, kInnerSubSources); node; node = node->next) {
        auto* sub = static_cast<StreamBlock*>(node->object);
        if (sub && sub->format)
            REC_make_record_buffer(context, request->record_access(sub->stream), sub->format, request->pool);
    }
    // The inner source is left unopened: the fetch opens it for each outer row that passes the
    // outer condition.
    steps.open(context, sub_source(source, kOuterSource));
}

// Delivers one row per call and keeps its place in the flags. With outer rows 1 and 2, where only
// 1 has partners a and b, the calls give (1, a), (1, b), (2, null).
bool RSE_fetch_outer_join(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    uint32_t* flags = RSE_flags_of(request, source);
    StreamBlock* outer = sub_source(source, kOuterSource);
    StreamBlock* inner = sub_source(source, kInnerSource);
    if (!(*flags & kRsbOuterSecondPhase)) {
        for (;;) {
            if (*flags & kRsbOuterNeedRow) {
                if (!steps.fetch(context, request, outer, FetchDirection::next))
                    break;
                // The inner source is not opened for such a row, and kRsbOuterNeedRow stays set,
                // so the next call reads another outer row.
                if (!holds(context, node_at(source, kOuterCondition))) {
                    null_streams(context, request, stack_at(source, kInnerStreams));
                    return true;
                }
                *flags = (*flags & ~(kRsbOuterPartner | kRsbOuterNeedRow)) | kRsbOuterRowRead;
                steps.open(context, inner);
            }
            // A call with kRsbOuterNeedRow clear resumes here, on the same outer row.
            while (steps.fetch(context, request, inner, FetchDirection::next)) {
                if (holds(context, node_at(source, kJoinCondition))) {
                    *flags |= kRsbOuterPartner;
                    return true;
                }
            }
            steps.close(context, inner);
            *flags |= kRsbOuterNeedRow;
            // An outer row that had a partner was already delivered, so the loop goes straight to
            // the next one.
            if (!(*flags & kRsbOuterPartner)) {
                null_streams(context, request, stack_at(source, kInnerStreams));
                return true;
            }
        }
        if (!stack_at(source, kOuterStreams))
            return false;
        // The second phase swaps the roles: the inner source is read through once and the outer
        // one is reopened for each of its rows.
        steps.close(context, outer);
        *flags |= kRsbOuterSecondPhase;
        steps.open(context, inner);
    }
    return fetch_unmatched_inner(context, request, source, *flags, steps);
}

void RSE_close_outer_join(EngineContext* context, StreamBlock* source, const StreamSteps& steps) {
    // Both are closed whatever the phase, so the inner one may already be closed or never have
    // been opened.
    steps.close(context, sub_source(source, kOuterSource));
    steps.close(context, sub_source(source, kInnerSource));
}

}  // namespace Kolvane
