// request_lifecycle.cpp: starting a request, the message exchange with its
// caller, resuming and unwinding it, the choice of a free instance, and the
// request layer's part of a transaction's resources and release.
#include "engine/requests/executor/executor.h"

// The exchange is a small state machine over RequestRunTime::operation
// with REQF_STALLED set whenever the request waits for its caller:
//
//   inactive --EXE_start--> running --node_receive/select--> REQ_RECEIVE
//                              |    --node_send----------> REQ_SEND
//                              |    --node_stall---------> stalled
//   REQ_RECEIVE --EXE_send (number, length match)--> running (REQ_PROCEED)
//   REQ_SEND --EXE_receive (number, length match)--> running (REQ_PROCEED)
//   stalled --EXE_receive--> running (REQ_SYNC), then as REQ_SEND
//   running --top node returns--> inactive
//   any active state --error / EXE_unwind--> inactive, streams closed
//
// Invariants:
//   1. A message is copied only when its number is the one the request
//      waits at and the caller's length equals the message format's length
//      exactly (else `req_sync` / `port_len`): no copy ever reads or writes
//      past either buffer.
//   2. Every run (start or resume) outside the system transaction happens
//      under a savepoint of its own; when the run leaves it unused (no
//      statement under it) and it is still the newest, it is released, so
//      the request's changes join the savepoint below.  A request judged at
//      its first start to change nothing (judge_savepoint_use) runs under
//      none: there is nothing to release or undo, and each run ends with
//      the budget check that the release of an empty savepoint makes.
//   3. A run that fails leaves the request inactive with every record
//      stream of the request closed (KEX_REQ::loop_sources).

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/thread_support.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/requests/executor/builtin_operations.h"
#include "engine/requests/executor/execute_statement.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/executor/statistics.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/array_slice.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckWrongBlock = 147;
constexpr int kBugcheckWrongMessage = 167;

// The flags a start keeps; it adds kRequestRowCount and REQF_ACTIVE.
constexpr uint32_t kStartKeptFlags =
    kRequestVersion4 | kRequestIgnoreAccess | kRequestSystemTrigger | kRequestInUse | kRequestInternal;
constexpr uint32_t kRequestRowCount = REQ_flag_row_count;  // 0x800

bool is_system(const EngineContext* context, const TransactionRecord* transaction) {
    return !transaction || (transaction->flags & TRF_SYSTEM) ||
           (context->database && transaction == context->database->system_transaction);
}

// ---- the routines other modules call back (installed at the first start) ----

RequestInformation request_information(EngineContext*, KEX_REQ* request) {
    RequestInformation information;
    if (!request)
        return information;
    const RequestRunTime& run = request->run_time;
    if (run.error_kind == kConditionStatusCode)
        information.error_code = run.error_value;
    if (run.error_kind == kConditionSqlCode)
        information.sql_code = run.error_value;
    information.row_count = run.records_affected;
    information.trigger_action = run.trigger_action;
    return information;
}

void note_transaction_resources(EngineContext* context, TransactionRecord* transaction,
                                const ResourceItem* resources) {
    for (const ResourceItem* item = resources; item; item = item->next) {
        if (item->kind != ResourceKind::relation && item->kind != ResourceKind::procedure)
            continue;
        bool held = false;
        for (const ResourceItem* have = transaction->resources; have && !held; have = have->next)
            held = have->kind == item->kind && have->id == item->id;
        if (held)
            continue;
        if (item->kind == ResourceKind::relation) {
            if (!item->relation || !META_hold_relation(context, item->relation))
                continue;
        } else {
            if (!item->procedure)
                continue;
            CMP_add_procedure_use(item->procedure);
        }
        void* memory = transaction->pool->allocate(sizeof(ResourceItem), kResourceItemType);
        auto* copy = new (memory) ResourceItem{};
        copy->kind = item->kind;
        copy->id = item->id;
        copy->relation = item->relation;
        copy->procedure = item->procedure;
        copy->next = transaction->resources;
        transaction->resources = copy;
    }
}

// A request still running in a transaction that goes away is unwound
// first: its streams and savepoints must not outlive the transaction.
// The transaction has ended: what the request did in it is settled, so
// the unwind undoes nothing (the request no longer names the transaction).
void forget_in(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction) {
    if (request->transaction != transaction)
        return;
    request->transaction = nullptr;
    request->run_time.first_savepoint = 0;
    if (request->flags & REQF_ACTIVE)
        EXE_unwind(context, request);
}

void release_transaction_requests(EngineContext* context, TransactionRecord* transaction) {
    const ResourceItem* items = transaction->resources;
    transaction->resources = nullptr;
    for (const ResourceItem* item = items; item; item = item->next) {
        if (item->kind == ResourceKind::relation)
            META_release_relation(context, item->relation);
        else
            CMP_drop_procedure_use(context, item->procedure);
    }
    AttachmentRecord* attachment = transaction->attachment;
    for (KEX_REQ* request = attachment ? attachment->requests : nullptr; request; request = request->next_request) {
        forget_in(context, request, transaction);
        if (const RequestVector<KEX_REQ>* instances = request->instances)
            for (uint32_t level = 1; level < instances->count; ++level)
                if (instances->items[level])
                    forget_in(context, instances->items[level], transaction);
    }
}

// A request running in another transaction is unwound there (undoing
// what its savepoints hold) and started afresh in transaction.  One that
// has finished, or was never started, stays as it is: starting it again
// would run its statements a second time.
void restart_in(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction) {
    if (!(request->flags & REQF_ACTIVE) || !request->transaction || request->transaction == transaction)
        return;
    EXE_unwind(context, request);
    EXE_start(context, request, transaction);
}

void restart_attachment_requests(EngineContext* context, TransactionRecord* transaction) {
    AttachmentRecord* attachment = transaction->attachment;
    for (KEX_REQ* request = attachment ? attachment->requests : nullptr; request; request = request->next_request) {
        restart_in(context, request, transaction);
        if (const RequestVector<KEX_REQ>* instances = request->instances)
            for (uint32_t level = 1; level < instances->count; ++level)
                if (instances->items[level])
                    restart_in(context, instances->items[level], transaction);
    }
}

// The executor's routines go into the modules below it once, at the first
// start, instead of through static initializers that a static library may
// drop.
void install_executor_routines() {
    static std::once_flag once;
    std::call_once(once, [] {
        EVAL_install_statistics();
        EXE_install_request_information(&request_information);
        CMP_install_unwind_routine(&EXE_unwind);
        static const TransactionRequestRoutines kRoutines{&note_transaction_resources, &release_transaction_requests,
                                                          &restart_attachment_requests};
        TRN_set_request_routines(&kRoutines);
    });
}

// Runs a clean-up step while an error may be on its way: a failure of the
// step does not travel, and the status vector keeps what it held before.
template <typename Step>
void keeping_status(Step step) {
    QEL_STATUS saved[QEL_STATUS_LENGTH];
    std::memcpy(saved, ERRS_status_vector(), sizeof saved);
    try {
        step();
    } catch (const status_exception&) {
        std::memcpy(ERRS_status_vector(), saved, sizeof saved);
    }
}

// ---- requests that change nothing ----

// Whether a request's tree can change nothing a savepoint would record: its
// statements only exchange messages, loop over record streams, branch and
// assign (to messages and variables, which no savepoint keeps), and its
// expressions only read.  A record selection inside is not looked into:
// the request's sources are judged apart, and a procedure anywhere is
// among its resources.  A kind not listed, or a tree deeper than the walk
// goes, keeps the savepoints.
constexpr int kDeepestJudgedNode = 200;
constexpr int32_t kNoStatementKind = 110;  // an empty statement

bool changes_nothing(const TreeNode* node, int depth) {
    if (!node)
        return true;
    if (depth > kDeepestJudgedNode)
        return false;
    switch (node->kind) {
    // record selections and their parts
    case node_rse:
    case node_stream:
    case node_relation:
    case node_union:
    case node_aggregate:
    case node_sort:
    case node_map:
    case node_merge:
    case node_join:
    case node_navigational:
    case node_indices:
    case node_retrieve:
    case node_index:
        return true;
    // statements
    case node_assignment_list:
    case node_assignment:
    case node_declare:
    case node_for:
    case node_if:
    case node_label:
    case node_leave:
    case node_list:
    case node_loop:
    case node_message:
    case node_receive:
    case node_select:
    case node_send:
    case node_stall:
    case node_abort:
    case kNoStatementKind:
    // values and conditions
    case node_add: case node_parameter: case node_variable: case node_average: case node_concatenate:
    case node_count: case node_dbkey: case node_divide: case node_field: case node_from:
    case node_literal: case node_maximum: case node_minimum: case node_multiply: case node_negate:
    case node_function: case node_user_name: case node_gen_id: case node_upcase: case node_null:
    case node_substring: case node_subtract: case node_total: case node_value_if: case node_eql:
    case node_neq: case node_geq: case node_gtr: case node_lss: case node_leq: case node_matching:
    case node_matching2: case node_like: case node_containing: case node_missing: case node_between:
    case node_starting: case node_unique: case node_any: case node_and: case node_or: case node_not:
    case node_agg_count: case node_agg_max: case node_agg_min: case node_agg_total: case node_agg_average:
    case node_agg_count2: case node_agg_count_distinct: case node_agg_total_distinct:
    case node_agg_average_distinct: case node_cast: case node_ansi_any: case node_exists:
    case node_record_version: case node_ansi_all: case node_extract: case node_current_date:
    case node_current_time: case node_current_timestamp: case node_add2: case node_subtract2:
    case node_multiply2: case node_divide2: case node_agg_total2: case node_agg_average2:
    case node_agg_total_distinct2: case node_agg_average_distinct2: case node_average2: case node_gen_id2:
    case node_total2: case node_current_role: case node_internal_info:
        break;
    default:
        return false;
    }
    for (int i = 0; i < node->count; ++i)
        if (!changes_nothing(node->node(i), depth + 1))
            return false;
    return true;
}

// Judges once whether the request's runs need savepoints of their own: not
// when it calls no procedure, locks no rows and its tree changes nothing.
void judge_savepoint_use(KEX_REQ* request) {
    if (request->run_time.savepoint_use != kSavepointUseUnjudged)
        return;
    bool none = changes_nothing(request->top_node, 0);
    for (const ResourceItem* item = request->resources; none && item; item = item->next)
        none = item->kind != ResourceKind::procedure;
    const RequestVector<StreamBlock>* sources = request->loop_sources;
    for (uint32_t i = 0; none && sources && i < sources->count; ++i)
        if (const StreamBlock* source = sources->items[i])
            none = !(source->flags & kSourceLock) && source->kind != StreamKind::procedure;
    request->run_time.savepoint_use = none ? kSavepointUseNone : kSavepointUseRuns;
}

// ---- savepoints of a run ----

// Starts the savepoint a run works under; -> its number (0: none).
int32_t start_run_savepoint(EngineContext* context, TransactionRecord* transaction) {
    if (is_system(context, transaction))
        return 0;
    return REC_start_savepoint(context, transaction)->number;
}

// Releases the run's savepoint when it is still the newest, no statement
// runs under it and it was not named by the user.
void end_run_savepoint(EngineContext* context, TransactionRecord* transaction, int32_t number) {
    if (!number || !transaction || is_system(context, transaction))
        return;
    Savepoint* newest = transaction->savepoints;
    if (!newest || newest->number != number || newest->verb_count != 0 ||
        (newest->flags & (SPF_USER | SPF_TRANSACTION)))
        return;
    REC_undo_savepoint(context, transaction);
}

// A request stopped while it waits inside a block leaves the savepoints of
// that block (and of its run) on the transaction's stack: they are undone,
// from the top down to the first one it made, stopping at a savepoint that
// is not its own (a user's, the transaction's).
void undo_left_savepoints(EngineContext* context, KEX_REQ* request) {
    TransactionRecord* transaction = request->transaction;
    const int32_t first = request->run_time.first_savepoint;
    request->run_time.first_savepoint = 0;
    if (!first || is_system(context, transaction))
        return;
    while (Savepoint* newest = transaction->savepoints) {
        if (newest->number < first || (newest->flags & (SPF_USER | SPF_TRANSACTION)))
            break;
        ++newest->verb_count;
        REC_undo_savepoint(context, transaction);
    }
}

// After a run: the run's savepoint goes when it is still the newest and
// unused; a request that has ended also releases what its earlier runs
// left below the blocks it waited in (their changes join the savepoint
// below), down to its first savepoint, stopping at a user's savepoint.
void finish_run(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction, int32_t savepoint) {
    end_run_savepoint(context, transaction, savepoint);
    const int32_t first = request->run_time.first_savepoint;
    if ((request->flags & (REQF_ACTIVE | REQF_OWN_SAVEPOINTS)) || !first || !transaction ||
        is_system(context, transaction))
        return;
    request->run_time.first_savepoint = 0;
    while (Savepoint* newest = transaction->savepoints) {
        if (newest->number < first || newest->verb_count != 0 || (newest->flags & (SPF_USER | SPF_TRANSACTION)))
            break;
        REC_undo_savepoint(context, transaction);
    }
}

void close_streams(EngineContext* context, KEX_REQ* request) {
    const RequestVector<StreamBlock>* sources = request->loop_sources;
    for (uint32_t i = 0; sources && i < sources->count; ++i)
        if (StreamBlock* source = sources->items[i])
            RSE_close(context, source);
}

// Runs the interpreter from node; a failure that leaves the request active
// (an error while it was already unwinding one) unwinds it before the
// error goes on.
void run(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    try {
        EXE_looper(context, request, node);
    } catch (const status_exception&) {
        if (request->flags & REQF_ACTIVE)
            EXE_unwind(context, request);
        throw;
    }
}

// A run of a request that changes nothing, under no savepoint of its own.
// It ends, on every way out, as the release of an empty savepoint would:
// with the budget check of the transaction-level savepoint below (a
// failure of that check during an error leaves the error to go on).
// The check costs a call only when the newest savepoint is the
// transaction's and holds changes.
bool budget_to_check(const EngineContext* context, const TransactionRecord* transaction) {
    const Savepoint* newest = transaction ? transaction->savepoints : nullptr;
    return newest && (newest->flags & SPF_TRANSACTION) && newest->actions && !is_system(context, transaction);
}

void run_without_savepoint(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    TransactionRecord* transaction = request->transaction;
    try {
        run(context, request, node);
    } catch (const status_exception&) {
        if (budget_to_check(context, transaction))
            keeping_status([&] { REC_check_transaction_budget(context, transaction); });
        throw;
    }
    if (budget_to_check(context, transaction))
        REC_check_transaction_budget(context, transaction);
}

[[noreturn]] void out_of_step() { ERRS_post_error(qel_req_sync); }

const RecordFormat* message_format(const TreeNode* message) {
    return static_cast<const RecordFormat*>(message->arguments[1].object);
}

uint32_t message_length(const TreeNode* message) {
    const RecordFormat* format = message_format(message);
    return format ? format->length : 0;
}

void check_length(const TreeNode* message, uint32_t length) {
    const uint32_t expected = message_length(message);
    if (length != expected)
        ERRS_post_error(qel_port_len, {STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(length), STATUS_ARG_NUMBER,
                                       static_cast<QEL_STATUS>(expected)});
}

uint16_t message_number(const TreeNode* message) { return static_cast<uint16_t>(message->number(0)); }

// Swaps the transaction's savepoint list with the request's own.
void swap_savepoints(KEX_REQ* request) {
    TransactionRecord* transaction = request->transaction;
    Savepoint* own = request->run_time.own_savepoints;
    request->run_time.own_savepoints = transaction->savepoints;
    transaction->savepoints = own;
}

void receive_message(EngineContext* context, KEX_REQ* request, uint16_t number, uint32_t length, void* buffer) {
    RequestRunTime& run_time = request->run_time;
    if (run_time.message && run_time.message->kind == node_stall && (request->flags & REQF_STALLED))
        EXE_execute(context, request, request->transaction, REQ_SYNC);
    if (!(request->flags & REQF_ACTIVE) || run_time.operation != REQ_SEND || !run_time.message ||
        run_time.message->kind != node_message || message_number(run_time.message) != number)
        out_of_step();
    TreeNode* message = run_time.message;
    check_length(message, length);
    if (length)
        std::memcpy(buffer, request->impure_at(message->impure_offset), length);
    EXE_execute(context, request, request->transaction, REQ_PROCEED);
}

}  // namespace

void EXE_install_routines() { install_executor_routines(); }

void EXE_start(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction) {
    install_executor_routines();
    if (!request)
        ERRS_raise_bugcheck(kBugcheckWrongBlock);
    if (!transaction)
        ERRS_post_error(qel_req_no_trans);
    if (request->flags & REQF_ACTIVE)
        ERRS_post_error(qel_req_sync, {STATUS_ARG_CODE, qel_reqinuse});
    if (transaction->flags & TRF_PREPARED)
        ERRS_post_error(qel_req_no_trans);

    TRN_note_resources(context, transaction, request->resources);

    RequestRunTime& run_time = request->run_time;
    request->transaction = transaction;
    run_time.operation = REQ_EVALUATE;
    request->flags = (request->flags & kStartKeptFlags) | kRequestRowCount | REQF_ACTIVE;
    run_time.records_selected = 0;
    run_time.records_inserted = 0;
    run_time.records_updated = 0;
    run_time.records_deleted = 0;
    run_time.records_affected = 0;
    run_time.first_relation_flags = 0;
    run_time.first_store_view = nullptr;
    run_time.first_modify_view = nullptr;
    run_time.first_erase_view = nullptr;
    run_time.message = nullptr;
    run_time.label = 0;
    run_time.error_kind = 0;
    run_time.error_value = 0;
    if (run_time.error_text) {
        BlockPool::release(run_time.error_text);
        run_time.error_text = nullptr;
    }
    if (!request->start_time)
        request->start_time = static_cast<int64_t>(time(nullptr));
    // Invariant values are computed once per execution.
    if (const RequestVector<TreeNode>* invariants = request->invariants)
        for (uint32_t i = 0; i < invariants->count; ++i)
            if (TreeNode* node = invariants->items[i])
                reinterpret_cast<ImpureValue*>(request->impure_at(node->impure_offset))->flags &=
                    static_cast<uint16_t>(~(kImpureValueCached | kImpureValueCachedNull));

    judge_savepoint_use(request);
    if (EXE_runs_without_savepoint(request)) {
        run_time.first_savepoint = 0;
        run_without_savepoint(context, request, request->top_node);
        return;
    }
    const int32_t savepoint = start_run_savepoint(context, transaction);
    run_time.first_savepoint = savepoint;
    run(context, request, request->top_node);
    finish_run(context, request, transaction, savepoint);
}

void EXE_send(EngineContext* context, KEX_REQ* request, uint16_t message, uint32_t length, const void* data) {
    RequestRunTime& run_time = request->run_time;
    if (!(request->flags & REQF_ACTIVE) || run_time.operation != REQ_RECEIVE || !run_time.message)
        out_of_step();
    TreeNode* waiting = run_time.message;
    TreeNode* chosen = nullptr;  // the receive of a select that takes the message
    if (waiting->kind == node_select) {
        for (int i = 0; i < waiting->count && !chosen; ++i) {
            TreeNode* receive = waiting->node(i);
            if (receive && receive->node(1) && message_number(receive->node(1)) == message)
                chosen = receive;
        }
        if (!chosen)
            out_of_step();
        waiting = chosen->node(1);
    } else if (waiting->kind != node_message) {
        ERRS_raise_bugcheck(kBugcheckWrongMessage);
    }
    if (message_number(waiting) != message)
        out_of_step();
    check_length(waiting, length);
    if (length)
        std::memcpy(request->impure_at(waiting->impure_offset), data, length);
    if (chosen)
        run_time.next_node = chosen;
    run_time.message = waiting;
    EXE_execute(context, request, request->transaction, REQ_PROCEED);
}

void EXE_receive(EngineContext* context, KEX_REQ* request, uint16_t message, uint32_t length, void* buffer) {
    if (!(request->flags & REQF_ACTIVE))
        out_of_step();
    TransactionRecord* transaction = request->transaction;
    const bool own = (request->flags & REQF_OWN_SAVEPOINTS) && transaction;
    if (!own) {
        receive_message(context, request, message, length, buffer);
        return;
    }
    swap_savepoints(request);
    if (!transaction->savepoints)
        REC_start_savepoint(context, transaction);
    try {
        receive_message(context, request, message, length, buffer);
    } catch (const status_exception&) {
        if (request->transaction == transaction) {
            swap_savepoints(request);
            EXE_return_savepoints(request);
        }
        throw;
    }
    swap_savepoints(request);
    REC_undo_savepoint_list(context, transaction, &request->run_time.own_savepoints);
}

void EXE_unwind(EngineContext* context, KEX_REQ* request) {
    if (!request)
        return;
    if (request->flags & REQF_ACTIVE) {
        // The streams are closed with the request and its pool current.
        EngineRequestHead* caller_request = context->request;
        BlockPool* caller_pool = context->default_pool;
        auto restore = make_scope_guard([&] {
            context->request = caller_request;
            context->default_pool = caller_pool;
        });
        context->request = request;
        context->default_pool = request->pool;
        close_streams(context, request);
        EXS_close_request(context, request);
        EXE_release_request_objects(context, request);
        if (!(request->flags & REQF_OWN_SAVEPOINTS)) {
            // Unwinding is a clean-up (destructors and guards call it while
            // an error is on its way): an undo that fails here does not
            // travel.  The storage layer has flagged the transaction, whose
            // rollback then ends it dead; the status vector keeps what it
            // held before.
            keeping_status([&] { undo_left_savepoints(context, request); });
        }
    }
    if (request->flags & REQF_OWN_SAVEPOINTS)
        EXE_return_savepoints(request);
    request->start_time = 0;
    request->flags &= ~(REQF_ACTIVE | REQF_OWN_SAVEPOINTS | kRequestReserved);
    request->flags |= REQF_STALLED | REQF_UNWOUND;
}

KEX_REQ* EXE_find_request(EngineContext* context, KEX_REQ* request, bool validate) {
    install_executor_routines();
    AttachmentRecord* attachment = context->attachment;
    CriticalSection* section = &context->database->request_cache_section;
    THR_critsec_enter(section);
    auto leave = make_scope_guard([&] { THR_critsec_leave(section); });

    KEX_REQ* chosen = nullptr;
    if (!(request->flags & kRequestInUse)) {
        chosen = request;
    } else {
        // Executions of this attachment already running, the new one counted.
        int running = request->attachment == attachment ? 2 : 1;
        KEX_REQ* other_free = nullptr;
        const RequestVector<KEX_REQ>* instances = request->instances;
        uint32_t next_level = 1;
        for (uint32_t level = 1; instances && level < instances->count; ++level) {
            KEX_REQ* instance = instances->items[level];
            if (!instance)
                continue;
            next_level = level + 1;
            if (!(instance->flags & kRequestInUse)) {
                if (instance->attachment == attachment && !chosen)
                    chosen = instance;
                else if (!other_free)
                    other_free = instance;
            } else if (instance->attachment == attachment) {
                ++running;
            }
        }
        if (running > kExeMaxClones) {
            leave.dismiss();
            THR_critsec_leave(section);
            ERRS_post_error(qel_req_max_clones_exceeded);
        }
        if (!chosen)
            chosen = other_free;
        if (!chosen)
            chosen = CMP_instance_for_level(context, request, static_cast<uint16_t>(next_level), validate);
    }
    chosen->attachment = attachment;
    chosen->flags |= kRequestInUse;
    return chosen;
}

void EXE_execute(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction,
                 RequestOperation operation) {
    if (transaction)
        request->transaction = transaction;
    request->flags &= ~REQF_STALLED;
    if (EXE_runs_without_savepoint(request)) {
        request->run_time.operation = operation;
        run_without_savepoint(context, request, request->run_time.next_node);
        return;
    }
    const bool own = request->flags & REQF_OWN_SAVEPOINTS;
    const int32_t savepoint = own ? 0 : start_run_savepoint(context, request->transaction);
    request->run_time.operation = operation;
    run(context, request, request->run_time.next_node);
    if (!own)
        finish_run(context, request, request->transaction, savepoint);
}

void EXE_release_request_objects(EngineContext* context, KEX_REQ* request) {
    TransactionRecord* transaction = request->transaction;
    if (!transaction)
        return;
    for (BlobHandle* blob = transaction->blobs; blob;) {
        BlobHandle* next = blob->next;
        if (blob->request == request)
            BLOB_cancel(context, blob);
        blob = next;
    }
    for (ArraySlice* array = transaction->arrays; array;) {
        ArraySlice* next = array->next;
        if (array->request == request)
            BLOB_free_array(array);
        array = next;
    }
}

void EXE_return_savepoints(KEX_REQ* request) {
    Savepoint* list = request->run_time.own_savepoints;
    request->run_time.own_savepoints = nullptr;
    TransactionRecord* transaction = request->transaction;
    if (!transaction)
        return;  // they live in the transaction's pool and went with it
    while (list) {
        Savepoint* next = list->next;
        list->next = transaction->free_savepoints;
        transaction->free_savepoints = list;
        list = next;
    }
}

}  // namespace Kolvane
