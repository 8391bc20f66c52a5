// record_sources.cpp: the entry points of record_streams.h: the common
// fetch (quantum, aborted requests, singular probes), row counting and
// locking, and the filters, FIRST / SKIP, unions and aggregates; the
// relation retrievals, joins and procedures are modules of their own.
//
// The entry points live apart from their header because the aggregate
// source computes its groups with the statistics module, which itself
// reads sub-streams through record_streams.h: the interface stays below
// both, the implementation above both.
#include "engine/requests/executor/record_streams.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/external_streams.h"
#include "engine/requests/executor/join_streams.h"
#include "engine/requests/executor/merge_streams.h"
#include "engine/requests/executor/procedure_stream.h"
#include "engine/requests/executor/retrieval_streams.h"
#include "engine/requests/executor/sort_streams.h"
#include "engine/requests/executor/statistics.h"
#include "engine/requests/external/external_tables.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckBadSourceKind = 166;
constexpr int kBugcheckSavedRecordTooLong = 284;
// The external-table kinds.
constexpr uint32_t kExternalFirst = static_cast<uint32_t>(StreamKind::external_file);
constexpr uint32_t kExternalLast = 15;

template <typename T>
T* impure_as(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<T*>(request->impure_at(source->impure_offset));
}

[[noreturn]] void kind_refused(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

// Kinds other tasks build, and kinds that do not exist.
[[noreturn]] void kind_not_supported(const StreamBlock* source) {
    const auto kind = static_cast<uint32_t>(source->kind);
    if (kind >= kExternalFirst && kind <= kExternalLast)
        kind_refused("external table record source");
    ERRS_raise_bugcheck(kBugcheckBadSourceKind);
}

bool fetch(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction);
[[gnu::always_inline]] inline bool fetch_keeping_page(EngineContext* context, KEX_REQ* request, StreamBlock* scan);

const StreamSteps kSteps{&RSE_open, &fetch, &RSE_close, &fetch_keeping_page};

// ---- the streams below a source ----

// The streams whose current records a row of source consists of; with
// relations_only, those of the relation retrievals (the ones a lock
// reaches).
void collect_streams(const StreamBlock* source, bool relations_only, std::vector<uint32_t>* streams) {
    if (!source)
        return;
    switch (source->kind) {
    case StreamKind::sequential:
    case StreamKind::external_file:
    case StreamKind::indexed:
    case StreamKind::navigational:
        streams->push_back(source->stream);
        return;
    case StreamKind::union_members:
    case StreamKind::aggregate:
    case StreamKind::procedure:
        if (!relations_only)
            streams->push_back(source->stream);
        return;
    case StreamKind::boolean:
    case StreamKind::first:
    case StreamKind::skip:
    case StreamKind::sort:
        collect_streams(source->next, relations_only, streams);
        return;
    case StreamKind::merge:
        for (int i = 0; i < source->count; ++i)
            collect_streams(source->arguments[2 * i].source, relations_only, streams);
        return;
    case StreamKind::cross:
        for (int i = 0; i < source->count; ++i)
            collect_streams(source->arguments[i].source, relations_only, streams);
        return;
    case StreamKind::outer_join:
        collect_streams(source->arguments[0].source, relations_only, streams);
        collect_streams(source->arguments[1].source, relations_only, streams);
        return;
    default:
        return;
    }
}

// ---- singular sources ----

struct SavedRecord {
    uint32_t stream = 0;
    RecordAccess access;
    bool has_record = false;
    RecordFormat* format = nullptr;
    std::vector<uint8_t> data;
};

std::vector<SavedRecord> save_records(KEX_REQ* request, const StreamBlock* source) {
    std::vector<uint32_t> streams;
    collect_streams(source, false, &streams);
    std::vector<SavedRecord> saved(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        const RecordAccess* access = request->record_access(streams[i]);
        saved[i].stream = streams[i];
        saved[i].access = *access;
        if (access->record) {
            saved[i].has_record = true;
            saved[i].format = access->record->format;
            saved[i].data.assign(access->record->data(), access->record->data() + access->record->capacity);
        }
    }
    return saved;
}

void restore_records(KEX_REQ* request, const std::vector<SavedRecord>& saved) {
    for (const SavedRecord& copy : saved) {
        RecordAccess* access = request->record_access(copy.stream);
        RecordBuffer* record = access->record;
        *access = copy.access;
        access->record = record;
        access->prior = nullptr;
        if (!copy.has_record)
            continue;
        if (!record || copy.data.size() > record->capacity)
            ERRS_raise_bugcheck(kBugcheckSavedRecordTooLong);
        std::memcpy(record->data(), copy.data.data(), copy.data.size());
        record->format = copy.format;
    }
}

// The first row of a singular source has been fetched: a second one is an
// error; otherwise the first row stands and the source is at end.
void probe_singular(EngineContext* context, KEX_REQ* request, StreamBlock* source, uint32_t* flags) {
    const std::vector<SavedRecord> saved = save_records(request, source);
    *flags |= kRsbSingularProbe;
    auto clear = make_scope_guard([&] { *flags &= ~kRsbSingularProbe; });
    if (fetch(context, request, source, FetchDirection::next))
        ERRS_post_error(qel_sing_select_err);
    restore_records(request, saved);
    *flags |= kRsbSingularEnd;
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
        if (boolean->kind == node_and) {
            if (!EVAL_boolean(context, boolean->node(0)))
                continue;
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
        const uint32_t null = request->flags & REQ_NULL;
        if (negated && null)
            continue;
        // The row's own condition must hold; an unknown comparison leaves
        // the answer unknown.
        if (first_conjunct_holds(context, boolean)) {
            request->flags = (request->flags & ~REQ_NULL) | null;
            return false;
        }
    }
    request->flags &= ~REQ_NULL;
    return true;
}

bool fetch_boolean_on_page(EngineContext* context, KEX_REQ* request, StreamBlock* source);

// The boolean source's plans, made at the first fetch that needs them.
BooleanPlans* plans_of(KEX_REQ* request, StreamBlock* source) {
    auto* impure = impure_as<BooleanImpure>(request, source);
    if (!impure->plans) {
        void* memory = request->pool->allocate(sizeof(BooleanPlans), kStreamBlockType);
        impure->plans = new (memory) BooleanPlans();
    }
    return impure->plans;
}

// The boolean's whole-number plan; null when the boolean has none.
WholeBooleanPlan* whole_plan(KEX_REQ* request, StreamBlock* source) {
    WholeBooleanPlan* plan = &plans_of(request, source)->whole;
    if (plan->state == kWholeUnprepared)
        EVAL_prepare_whole_boolean(request, source->arguments[0].node, plan);
    return plan->state == kWholeReady ? plan : nullptr;
}

[[gnu::noinline]] bool fetch_boolean(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    TreeNode* boolean = source->arguments[0].node;
    if (direction == FetchDirection::next && (*RSE_flags_of(request, source) & kRsbBooleanOnPage) &&
        !(request->flags & (REQ_ANY | REQ_ALL)))
        return fetch_boolean_on_page(context, request, source);
    if (request->flags & REQ_ANY) {
        request->flags &= ~REQ_ANY;
        if (request->flags & REQ_NOT_QUANTIFIED) {
            request->flags &= ~REQ_NOT_QUANTIFIED;
            return fetch_any_not_quantified(context, request, source, boolean);
        }
    } else if (request->flags & REQ_ALL) {
        const bool negated = request->flags & REQ_NOT_QUANTIFIED;
        request->flags &= ~(REQ_ALL | REQ_NOT_QUANTIFIED);
        return fetch_all(context, request, source, boolean, negated);
    }
    bool unknown = false;
    WholeBooleanPlan* plan = whole_plan(request, source);
    while (fetch(context, request, source->next, direction)) {
        bool holds = false;
        if (!plan || !EVAL_whole_boolean(request, plan, &holds))
            holds = EVAL_boolean(context, boolean);
        if (holds)
            return true;
        if (request->flags & REQ_NULL)
            unknown = true;
        if (direction == FetchDirection::current)
            return false;
    }
    if (unknown)
        request->flags |= REQ_NULL;
    return false;
}

// ---- FIRST and SKIP ----

// The count of a FIRST or SKIP: its value as a 64-bit integer at scale 0;
// below 0 (or null) is the kind's error.
int64_t count_of(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    const QEL_STATUS error = source->kind == StreamKind::first ? qel_bad_limit_param : qel_bad_skip_param;
    const ValueDescriptor* value = EVAL_value(context, source->arguments[0].node);
    if ((request->flags & REQ_NULL) || !value)
        ERRS_post_error(error);
    int64_t count = 0;
    CONV_move_value(*value, CONV_describe(DT_BIGINT, 8, &count));
    if (count < 0)
        ERRS_post_error(error);
    return count;
}

void open_counted(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    const int64_t count = count_of(context, request, source);
    // SKIP n keeps n + 1: the row after the last one passed over.
    impure_as<CountImpure>(request, source)->count =
        source->kind == StreamKind::skip ? (count == INT64_MAX ? count : count + 1) : count;
    RSE_open(context, source->next);
}

[[gnu::noinline]] bool fetch_first(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    int64_t& count = impure_as<CountImpure>(request, source)->count;
    switch (direction) {
    case FetchDirection::next:
        if (count <= 0 || !fetch(context, request, source->next, direction))
            return false;
        --count;
        return true;
    case FetchDirection::prior:
        if (!fetch(context, request, source->next, direction))
            return false;
        ++count;
        return true;
    case FetchDirection::current:
        return fetch(context, request, source->next, direction);
    }
    return false;
}

[[gnu::noinline]] bool fetch_skip(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    int64_t& count = impure_as<CountImpure>(request, source)->count;
    if (direction == FetchDirection::next) {
        while (count > 1) {
            --count;
            if (!fetch(context, request, source->next, FetchDirection::next))
                return false;
        }
    }
    return fetch(context, request, source->next, direction);
}

// ---- union ----

// Arguments: count = 2 x members of (source, node_map), then the number k
// of relation streams inside the union and k stream numbers.
void open_union(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    auto* impure = impure_as<UnionImpure>(request, source);
    impure->branch = 0;
    RecordAccess* access = request->record_access(source->stream);
    if (source->format)
        REC_make_record_buffer(context, access, source->format, request->pool);
    if (source->count < source->argument_count) {
        const intptr_t streams = source->arguments[source->count].number;
        for (intptr_t i = 0; i < streams && source->count + 1 + i < source->argument_count; ++i)
            request->record_access(static_cast<uint32_t>(source->arguments[source->count + 1 + i].number))->number =
                -1;
    }
    if (source->count >= 2)
        RSE_open(context, source->arguments[0].source);
}

// Fills the union's record from the member's map.
void run_map(EngineContext* context, TreeNode* map) {
    if (!map)
        return;
    for (int i = 0; i < map->count; ++i) {
        TreeNode* assignment = map->node(i);
        if (assignment)
            EVAL_assign(context, assignment->node(0), assignment->node(1));
    }
}

[[gnu::noinline]] bool fetch_union(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    auto* impure = impure_as<UnionImpure>(request, source);
    while (impure->branch + 1 < source->count) {
        StreamBlock* member = source->arguments[impure->branch].source;
        if (fetch(context, request, member, FetchDirection::next)) {
            run_map(context, source->arguments[impure->branch + 1].node);
            return true;
        }
        RSE_close(context, member);
        impure->branch += 2;
        if (impure->branch + 1 < source->count)
            RSE_open(context, source->arguments[impure->branch].source);
    }
    return false;
}

void close_union(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    const uint32_t branch = impure_as<UnionImpure>(request, source)->branch;
    if (branch + 1 < source->count)
        RSE_close(context, source->arguments[branch].source);
}

// ---- aggregate ----

void open_aggregate(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    impure_as<AggregateImpure>(request, source)->state = static_cast<uint16_t>(AggregateState::first);
    if (source->format)
        REC_make_record_buffer(context, request->record_access(source->stream), source->format, request->pool);
}

[[gnu::noinline]] bool fetch_aggregate(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    auto* impure = impure_as<AggregateImpure>(request, source);
    const auto state = static_cast<AggregateState>(impure->state);
    if (state == AggregateState::at_end)
        return false;
    const AggregateResult result = EVAL_aggregate(context, source, source->arguments[0].node, state);
    impure->state = static_cast<uint16_t>(result == AggregateResult::more ? AggregateState::row_at_hand
                                                                          : AggregateState::at_end);
    return result != AggregateResult::no_group;
}

// ---- the common fetch ----

bool fetch_kind(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    switch (source->kind) {
    case StreamKind::sequential:
        return RSE_fetch_sequential(context, request, source, direction);
    case StreamKind::external_file:
        return EXTF_fetch_stream(context, request, source, direction, &RSE_external_missing_value);
    case StreamKind::indexed:
        return RSE_fetch_indexed(context, request, source, direction);
    case StreamKind::navigational:
        return RSE_fetch_navigational(context, request, source, direction);
    case StreamKind::boolean:
        return fetch_boolean(context, request, source, direction);
    case StreamKind::first:
        return fetch_first(context, request, source, direction);
    case StreamKind::skip:
        return fetch_skip(context, request, source, direction);
    case StreamKind::cross:
        return RSE_fetch_cross(context, request, source, kSteps);
    case StreamKind::outer_join:
        return RSE_fetch_outer_join(context, request, source, kSteps);
    case StreamKind::union_members:
        return fetch_union(context, request, source);
    case StreamKind::aggregate:
        return fetch_aggregate(context, request, source);
    case StreamKind::procedure:
        return RSE_fetch_procedure(context, request, source);
    case StreamKind::sort:
        return RSE_fetch_sort(context, request, source);
    case StreamKind::merge:
        return RSE_fetch_merge(context, request, source);
    default:
        kind_not_supported(source);
    }
}

// One step of the thread's quantum; when it is spent the engine may go to
// another thread, and cancellation or shutdown is raised here.
void count_quantum(EngineContext* context) {
    if (context->quantum > SHRT_MIN)
        --context->quantum;
    if (context->quantum < 0 && !context->inhibit_count)
        ENGSVC_reschedule_point(context, 0, true);
}

bool fetch(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    count_quantum(context);
    if ((request->flags & REQ_flag_aborted) || !request->transaction)
        return false;
    uint32_t* flags = RSE_flags_of(request, source);
    if (!(*flags & kRsbOpen) || (*flags & kRsbSingularEnd))
        return false;
    if (!fetch_kind(context, request, source, direction))
        return false;
    if ((source->flags & kSourceSingular) && !(*flags & kRsbSingularProbe))
        probe_singular(context, request, source, flags);
    return true;
}

// One fetch of a plain sequential scan that may keep the record's page
// held (StreamSteps::fetch_keeping_page): fetch() with the kept page
// released before a reschedule point may give the engine up, and when an
// aborted request or a closed scan ends the loop.
// Inline into the boolean's loop on the page, which takes it per record.
[[gnu::always_inline]] inline bool fetch_keeping_page(EngineContext* context, KEX_REQ* request, StreamBlock* scan) {
    RecordAccess* access = request->record_access(scan->stream);
    const uint32_t* scan_flags = RSE_flags_of(request, scan);
    // count_quantum, with the kept page released first when the spent
    // quantum reaches a reschedule point; without one installed the point
    // does nothing, and is not called.
    if (context->quantum <= 0 && !context->inhibit_count && ENGSVC_reschedule_point_installed()) [[unlikely]] {
        REC_release_kept_page(context, access);
        count_quantum(context);
    } else if (context->quantum > SHRT_MIN) {
        --context->quantum;
    }
    if ((request->flags & REQ_flag_aborted) || !request->transaction || !(*scan_flags & kRsbOpen) ||
        (*scan_flags & kRsbSingularEnd)) {
        REC_release_kept_page(context, access);
        return false;
    }
    return RSE_next_sequential(context, request, scan, kRecScanKeepPage);
}

// Whether a boolean source is one fetch_boolean_on_page serves: a boolean
// that reads only values at hand of a sequential scan's record (nothing
// that fetches a page, waits or gives the engine up).
bool boolean_on_page(const StreamBlock* source) {
    const StreamBlock* scan = source->next;
    return source->count >= 1 && scan && scan->kind == StreamKind::sequential && !(scan->flags & kSourceSingular) &&
           EVAL_reads_values_only(source->arguments[0].node, scan->stream, nullptr);
}

// Lets a scan's versions be read in part (RecordAccess::prefix_length)
// only while the boolean's loop on the page runs.
struct PrefixReads {
    RecordAccess* access;
    explicit PrefixReads(RecordAccess* reading) : access(reading) {}
    PrefixReads(const PrefixReads&) = delete;
    PrefixReads& operator=(const PrefixReads&) = delete;
    ~PrefixReads() {
        access->prefix_format = nullptr;
        access->prefix_length = 0;
    }
};

// A boolean over a sequential scan that reads only values at hand
// (kRsbBooleanOnPage) is tested with the record's data page still held, so
// that a record it rejects is followed by the next one of the same page
// with no release and fetch in between.  Each record is one fetch of the
// scan as fetch() makes it (the quantum spent, an aborted request or a
// closed scan ending the loop).  The page is released before the row is
// delivered, before the quantum's end reaches a reschedule point, on any
// error, and before a record whose format lacks a field the boolean reads
// is tested (the field's default may fetch pages).
bool fetch_boolean_on_page(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    StreamBlock* scan = source->next;
    TreeNode* boolean = source->arguments[0].node;
    RecordAccess* access = request->record_access(scan->stream);
    auto* impure = impure_as<SourceImpure>(request, source);
    bool unknown = false;
    // A comparison of a field with a literal of its form is answered from
    // the record's bytes; the test is prepared again for another format.
    // A record of that format is read only as far as the test's field
    // (the prefix) while it lies on the kept page, and whole once kept.
    BooleanPlans* plans = plans_of(request, source);
    FieldLiteralTest& test = plans->test;
    const RecordFormat*& tested = plans->tested;
    PrefixReads prefix_reads{access};
    if (tested) {
        access->prefix_format = tested;
        access->prefix_length = EVAL_field_test_prefix(test);
    }
    try {
        for (;;) {
            if (!fetch_keeping_page(context, request, scan))
                break;
            const RecordBuffer* record = access->record;
            if (record && record->format != tested) {
                tested = record->format;
                EVAL_prepare_field_test(boolean, scan->stream, tested, &test);
                access->prefix_format = tested;
                access->prefix_length = EVAL_field_test_prefix(test);
            }
            if (record && test.width) {
                if (EVAL_field_test(request, test, record)) {
                    REC_complete_version(context, access);
                    REC_release_kept_page(context, access);
                    return true;
                }
                if (request->flags & REQ_NULL)
                    unknown = true;
                continue;
            }
            // The answer for a format holds for every record of it.
            const uint32_t format_mark = access->format_number + 1u;
            if (impure->spare != format_mark) {
                if (EVAL_reads_values_only(boolean, scan->stream, access->record))
                    impure->spare = format_mark;
                else
                    REC_release_kept_page(context, access);
            }
            if (EVAL_boolean(context, boolean)) {
                REC_release_kept_page(context, access);
                return true;
            }
            if (request->flags & REQ_NULL)
                unknown = true;
        }
    } catch (...) {
        REC_release_kept_page(context, access);
        throw;
    }
    if (unknown)
        request->flags |= REQ_NULL;
    return false;
}

// ---- locking the rows of a source with kSourceLock ----

// -> false when a record of the row went before it could be locked.
bool lock_row(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    std::vector<uint32_t> streams;
    collect_streams(source, true, &streams);
    for (uint32_t stream : streams) {
        RecordAccess* access = request->record_access(stream);
        RelationBlock* relation = access->relation;
        // A stream an outer join nulled has no record in the row.
        if (!relation || relation->view_rse || access->number < 0 || !access->record || !access->record->format)
            continue;
        RLK_claim_relation(context, request->transaction, relation, true, true);
        if (!REC_lock_current_version(context, access, request->transaction))
            return false;
    }
    return true;
}

}  // namespace

void RSE_open(EngineContext* context, StreamBlock* source) {
    KEX_REQ* request = EVAL_running_request(context);
    context = context ? context : ENG_current_context();
    uint32_t* flags = RSE_flags_of(request, source);
    // Reopening starts from scratch: what the source holds goes first.
    if (*flags & kRsbOpen)
        RSE_close(context, source);
    *flags = kRsbOpen | kRsbFirst;
    auto not_open = make_scope_guard([&] { *flags = 0; });
    switch (source->kind) {
    case StreamKind::sequential:
        RSE_open_sequential(context, request, source);
        break;
    case StreamKind::external_file:
        EXTF_open_stream(context, request, source);
        break;
    case StreamKind::indexed:
        RSE_open_indexed(context, request, source);
        break;
    case StreamKind::navigational:
        RSE_open_navigational(context, request, source);
        break;
    case StreamKind::boolean:
        RSE_open(context, source->next);
        impure_as<SourceImpure>(request, source)->spare = 0;
        if (boolean_on_page(source))
            *flags |= kRsbBooleanOnPage;
        break;
    case StreamKind::first:
    case StreamKind::skip:
        open_counted(context, request, source);
        break;
    case StreamKind::cross:
        break;
    case StreamKind::outer_join:
        RSE_open_outer_join(context, request, source, kSteps);
        break;
    case StreamKind::union_members:
        open_union(context, request, source);
        break;
    case StreamKind::aggregate:
        open_aggregate(context, request, source);
        break;
    case StreamKind::procedure:
        RSE_open_procedure(context, request, source);
        break;
    case StreamKind::sort:
        RSE_open_sort(context, request, source, kSteps);
        break;
    case StreamKind::merge:
        RSE_open_merge(context, request, source, kSteps);
        break;
    default:
        kind_not_supported(source);
    }
    not_open.dismiss();
}

bool RSE_get_record(EngineContext* context, StreamBlock* source, FetchDirection direction) {
    KEX_REQ* request = EVAL_running_request(context);
    context = context ? context : ENG_current_context();
    const uint32_t counting = request->flags & REQ_flag_row_count;
    request->flags &= ~REQ_flag_row_count;
    auto restore = make_scope_guard([&] { request->flags |= counting; });
    bool row = fetch(context, request, source, direction);
    if (source->flags & kSourceLock) {
        while (row && !lock_row(context, request, source))
            row = fetch(context, request, source, FetchDirection::next);
    }
    if (row && counting)
        ++request->run_time.records_selected;
    return row;
}

void RSE_close(EngineContext* context, StreamBlock* source) {
    KEX_REQ* request = EVAL_running_request(context);
    context = context ? context : ENG_current_context();
    uint32_t* flags = RSE_flags_of(request, source);
    if (!(*flags & kRsbOpen))
        return;
    *flags = 0;
    switch (source->kind) {
    case StreamKind::sequential:
        RSE_close_sequential(request, source);
        break;
    case StreamKind::external_file:
        EXTF_close_stream(source);
        break;
    case StreamKind::navigational:
        RSE_close_navigational(request, source);
        break;
    case StreamKind::boolean:
    case StreamKind::first:
    case StreamKind::skip:
    case StreamKind::aggregate:
        RSE_close(context, source->next);
        break;
    case StreamKind::cross:
        RSE_close_cross(context, source, kSteps);
        break;
    case StreamKind::outer_join:
        RSE_close_outer_join(context, source, kSteps);
        break;
    case StreamKind::union_members: {
        close_union(context, request, source);
        break;
    }
    case StreamKind::procedure:
        RSE_close_procedure(context, request, source);
        break;
    case StreamKind::sort:
        RSE_close_sort(context, request, source, kSteps);
        break;
    case StreamKind::merge:
        RSE_close_merge(context, request, source, kSteps);
        break;
    default:
        break;
    }
}

bool RSE_external_missing_value(EngineContext*, const FieldBlock* field, ValueDescriptor* value) {
    const TreeNode* node = field ? field->missing_value : nullptr;
    if (!node || node->kind != node_literal)
        return false;
    *value = *node->descriptor();
    return true;
}

}  // namespace Kolvane
