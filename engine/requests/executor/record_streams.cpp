// record_streams.cpp: the record sources of the stand-in optimizer opened,
// fetched and closed.
#include "engine/requests/executor/record_streams.h"

#include "engine/requests/executor/evaluator.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

namespace {

// Run state such as kRsbOpen and kRsbFirst is kept in the request's storage at the source's
// offset, not in the StreamBlock, so every function here needs the request to find it.
SourceImpure* impure_of(KEX_REQ* request, StreamBlock* source) {
    return reinterpret_cast<SourceImpure*>(request->impure_at(source->impure_offset));
}

// Being noreturn, it lets fetch end in its default case without returning a value.
[[noreturn]] void kind_not_supported(const StreamBlock* source) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                    STATUS_word(source->kind == StreamKind::aggregate ? "aggregate record source"
                                                                                      : "record source of this kind")});
}

// Declared ahead because filters and joins fetch from their sub-sources through it, and it
// dispatches back to them.
bool fetch(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction);

// ---- sequential scan ----

void open_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    RecordAccess* access = request->record_access(source->stream);
    access->relation = source->relation;
    // -1 stands for "before the first record"; a fetch of the current row tests for it.
    access->number = -1;
    if (request->transaction)
        RLK_claim_relation(context, request->transaction, source->relation, false, true);
}

bool fetch_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    RecordAccess* access = request->record_access(source->stream);
    // The position does not move here: the answer is only whether an earlier fetch left a record
    // in the access.
    if (direction == FetchDirection::current)
        return access->number >= 0 && access->record;
    const uint16_t flags = direction == FetchDirection::prior ? kRecScanBackward : 0;
    return REC_next(context, access, source->stream, request->transaction, request->pool, flags);
}

// ---- boolean filter ----

// Whether an AND's first operand holds for the row (true when the boolean
// is no AND).
bool first_conjunct_holds(EngineContext* context, TreeNode* boolean) {
    return boolean->kind != node_and || EVAL_boolean(context, boolean->node(0));
}

// Quantified ANY under a NOT: a row whose comparison is unknown ends the
// search as a found row would, so that NOT ANY is never true over it.
bool fetch_any_not_quantified(EngineContext* context, KEX_REQ* request, StreamBlock* source, TreeNode* boolean) {
    while (fetch(context, request, source->next, FetchDirection::next)) {
        if (EVAL_boolean(context, boolean))
            return true;
        // The whole AND was not true, but REQ_NULL alone does not tell which operand was unknown.
        // The first operand is therefore tested by itself: a row that fails it is outside the
        // searched set and must not end the search.
        if (boolean->kind == node_and) {
            if (!EVAL_boolean(context, boolean->node(0)))
                continue;
            // The truth value is dropped on purpose; the call is made for the REQ_NULL it leaves
            // behind for the second operand.
            EVAL_boolean(context, boolean->node(1));
            if (request->flags & REQ_NULL)
                return true;
        } else if (request->flags & REQ_NULL) {
            return true;
        }
    }
    return false;
}

// Quantified ALL: a row comes exactly when no row of the source is a
// counterexample (boolean false, and under a NOT not unknown).
bool fetch_all(EngineContext* context, KEX_REQ* request, StreamBlock* source, TreeNode* boolean, bool negated) {
    while (fetch(context, request, source->next, FetchDirection::next)) {
        if (EVAL_boolean(context, boolean))
            continue;
        // Saved because first_conjunct_holds may evaluate again and overwrite REQ_NULL, while the
        // caller needs the flag of the full comparison.
        const uint32_t null = request->flags & REQ_NULL;
        if (negated && null)
            continue;
        // The row's own condition must hold; an unknown comparison leaves
        // the answer unknown.
        if (first_conjunct_holds(context, boolean)) {
            // With 5 > ALL over the rows 1 and null, row 1 passes, the null row gives false with
            // REQ_NULL set, and the result is unknown rather than false. Under a NOT the null row
            // is skipped above and the result is true.
            request->flags = (request->flags & ~REQ_NULL) | null;
            return false;
        }
    }
    // Reached when the source runs out without a counterexample, so an empty source also gives
    // true. The flag may be left over from a skipped row and would turn that answer into unknown.
    request->flags &= ~REQ_NULL;
    return true;
}

bool fetch_boolean(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    TreeNode* boolean = source->arguments[0].node;
    if (request->flags & REQ_ANY) {
        // The quantifier bits are taken off before any row is fetched, so that a filter further
        // down, or one inside the condition, does not take them for its own. A plain ANY then uses
        // the ordinary loop below.
        request->flags &= ~REQ_ANY;
        if (request->flags & REQ_NOT_QUANTIFIED) {
            request->flags &= ~REQ_NOT_QUANTIFIED;
            return fetch_any_not_quantified(context, request, source, boolean);
        }
    } else if (request->flags & REQ_ALL) {
        // Must be read before the next statement clears the bit.
        const bool negated = request->flags & REQ_NOT_QUANTIFIED;
        request->flags &= ~(REQ_ALL | REQ_NOT_QUANTIFIED);
        return fetch_all(context, request, source, boolean, negated);
    }
    // Remembers an unknown from any rejected row, since evaluating a later row can overwrite
    // REQ_NULL.
    bool unknown = false;
    while (fetch(context, request, source->next, direction)) {
        if (EVAL_boolean(context, boolean))
            return true;
        if (request->flags & REQ_NULL)
            unknown = true;
        // Fetching the current row again would deliver the same row, so going round the loop would
        // never end.
        if (direction == FetchDirection::current)
            return false;
    }
    // For 2 = ANY over the rows null and 1, the last comparison is plainly false, yet the answer
    // is unknown because of the first.
    if (unknown)
        request->flags |= REQ_NULL;
    return false;
}

// ---- cross join ----

// Moves sub-source i on; when it is exhausted, the one before it moves and
// i starts again.
bool advance_cross(EngineContext* context, KEX_REQ* request, StreamBlock* source, int i) {
    StreamBlock* sub = source->arguments[i].source;
    // Loops because a reopened sub-source may have no row for the new row before it; the earlier
    // one then has to move again.
    for (;;) {
        if (fetch(context, request, sub, FetchDirection::next))
            return true;
        // The order is close, move the earlier source, reopen, so that this one restarts against
        // the new earlier row. With A1, A2 and B1, B2 the rows come as A1B1, A1B2, A2B1, A2B2.
        RSE_close(context, sub);
        // At the end every sub-source down to 0 stays closed, so another call finds no row either.
        if (i == 0 || !advance_cross(context, request, source, i - 1))
            return false;
        RSE_open(context, sub);
    }
}

bool fetch_cross(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    SourceImpure* impure = impure_of(request, source);
    const int count = source->count;
    // The sub-sources are opened at the first fetch, in order, each after the one before it has a
    // row.
    if (impure->flags & kRsbFirst) {
        impure->flags &= ~kRsbFirst;
        for (int i = 0; i < count; ++i) {
            RSE_open(context, source->arguments[i].source);
            if (!fetch(context, request, source->arguments[i].source, FetchDirection::next))
                return false;
        }
        return true;
    }
    if (source->flags & kSourceCrossFirst) {
        // The first sub-source moves fastest: each later one moves when the
        // ones before it are exhausted.
        for (int i = 0; i < count; ++i) {
            StreamBlock* sub = source->arguments[i].source;
            if (fetch(context, request, sub, FetchDirection::next))
                return true;
            if (i + 1 == count)
                return false;
            // Wraps round to its first row before the next sub-source moves: A1B1, A2B1, A1B2,
            // A2B2.
            RSE_close(context, sub);
            RSE_open(context, sub);
            if (!fetch(context, request, sub, FetchDirection::next))
                return false;
        }
        return false;
    }
    return advance_cross(context, request, source, count - 1);
}

bool fetch(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    if ((request->flags & REQ_flag_aborted) || !request->transaction)
        return false;
    SourceImpure* impure = impure_of(request, source);
    // This covers sub-sources as well, so a join may fetch from one that it has closed.
    if (!(impure->flags & kRsbOpen))
        return false;
    switch (source->kind) {
    case StreamKind::sequential:
        return fetch_sequential(context, request, source, direction);
    case StreamKind::boolean:
        return fetch_boolean(context, request, source, direction);
    case StreamKind::cross:
        return fetch_cross(context, request, source);
    default:
        kind_not_supported(source);
    }
}

}  // namespace

void RSE_open(EngineContext* context, StreamBlock* source) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    SourceImpure* impure = impure_of(request, source);
    // Assigned rather than added, so reopening discards the earlier state and a cross join starts
    // over.
    impure->flags = kRsbOpen | kRsbFirst;
    switch (source->kind) {
    case StreamKind::sequential:
        open_sequential(context, request, source);
        break;
    case StreamKind::boolean:
        RSE_open(context, source->next);
        break;
    case StreamKind::cross:
        break;
    default:
        // The open mark is removed before the error is raised, so a later RSE_close passes over
        // this source.
        impure->flags = 0;
        kind_not_supported(source);
    }
}

bool RSE_get_record(EngineContext* context, StreamBlock* source, FetchDirection direction) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    // Sub-sources are fetched through fetch and not through this function, so the flag is handled
    // once per outer call; a nested call made meanwhile sees it clear and leaves it clear.
    const uint32_t counting = request->flags & REQ_flag_row_count;
    request->flags &= ~REQ_flag_row_count;
    const bool row = fetch(context, request, source, direction);
    if (counting) {
        request->flags |= REQ_flag_row_count;
    }
    return row;
}

void RSE_close(EngineContext* context, StreamBlock* source) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    SourceImpure* impure = impure_of(request, source);
    // Lets a cross join close all its sub-sources without knowing which were opened or have
    // already been closed.
    if (!(impure->flags & kRsbOpen))
        return;
    impure->flags = 0;
    switch (source->kind) {
    case StreamKind::boolean:
        RSE_close(context, source->next);
        break;
    case StreamKind::cross:
        for (int i = 0; i < source->count; ++i)
            RSE_close(context, source->arguments[i].source);
        break;
    // A sequential scan needs only its open mark cleared; its record access is reset at the next
    // open.
    default:
        break;
    }
}

}  // namespace Kolvane
