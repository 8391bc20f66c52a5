// interpreter.cpp: the statement interpreter: the walk over a request's
// tree without recursion, the statements it runs itself (lists, loops,
// conditions, labels, blocks with error handlers, savepoints, generators).
#include "engine/requests/executor/executor.h"

// The walk: every node is entered with the request's operation and answers
// the next node to visit, having set the operation for it.  Going down is
// REQ_EVALUATE, coming back to the parent REQ_RETURN.  An error thrown by a
// node turns the walk into REQ_UNWIND at that node, which climbs through
// the parents until a block whose handler matches (the handler's statement
// then runs in the same walk), or the top, where the error is thrown on.
// A node_leave climbs the same way, with REQF_LEAVE set, until its label.
//
// A block (node_block) keeps a BlockState at its impure offset: the number
// of the savepoint that frames it (or, while a handler runs, the one that
// frames the handler) and whether a handler is running.  Savepoints:
//   - an error undoes the newest savepoint (verb count raised) at once;
//   - a block undoes the savepoints newer than its own before it tries its
//     handlers; a matching handler runs under a savepoint of its own, and
//     on its return every savepoint from the block's on is released (the
//     changes join the enclosing savepoint); no match undoes the block's
//     savepoint too and the error climbs on;
//   - a walk that ends with an error undoes every savepoint it started.
// Nothing of this applies to the system transaction, which keeps no
// savepoints.

#include <atomic>
#include <cstring>
#include <string>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/numbers.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/execute_statement.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/savepoint.h"

namespace Kolvane {

namespace {

constexpr int32_t kNoStatementKind = 110;  // an empty statement
constexpr int16_t kExeQuantum = 100;       // work steps between reschedule points
constexpr uint32_t kBlockHandlerRunning = 0x1;
constexpr uint32_t kBlockWasInHandler = 0x2;

// The impure state of a node_block.
struct BlockState {
    int32_t savepoint;  // the savepoint that frames the block or its running handler
    uint32_t flags;     // kBlock*
};
static_assert(sizeof(BlockState) == kBlockStateSize);

// One walk of EXE_looper.
struct Walk {
    Walk(EngineContext* context_, KEX_REQ* request_, TransactionRecord* transaction_, bool system_,
         int32_t entry_savepoint_)
        : context(context_),
          request(request_),
          transaction(transaction_),
          system(system_),
          entry_savepoint(entry_savepoint_) {}

    EngineContext* context;
    KEX_REQ* request;
    TransactionRecord* transaction;
    bool system;              // no savepoints: the system transaction, or a request that changes nothing
    int32_t entry_savepoint;  // the newest savepoint's number at entry (0: none)
    bool error = false;       // an error is being unwound
    // That error, thrown again at the end; written by start_unwinding
    // before anything reads it (a walk that meets no error never touches
    // it, so it is not cleared on every resume).
    QEL_STATUS error_status[QEL_STATUS_LENGTH];
};

int32_t& operation(KEX_REQ* request) { return request->run_time.operation; }

// Back to the parent with REQ_RETURN.
TreeNode* up(KEX_REQ* request, TreeNode* node) {
    operation(request) = REQ_RETURN;
    return node->parent;
}
// To the parent with the operation unchanged.
TreeNode* pass(TreeNode* node) { return node->parent; }
// Down into child with REQ_EVALUATE; without a child, back up.
TreeNode* down(KEX_REQ* request, TreeNode* node, TreeNode* child) {
    if (!child)
        return up(request, node);
    operation(request) = REQ_EVALUATE;
    return child;
}

[[noreturn]] void refused(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

// ---- savepoints ----

// Runs an undo or release.  A failure there goes on as it is: the storage
// layer has flagged the transaction-level savepoint, so the transaction can
// only end dead, and the database stays usable.
template <typename Step>
void guarded(EngineContext*, Step step) {
    step();
}

// Pops the newest savepoint: undone (rollback) or handed to the one below.
void pop_savepoint(EngineContext* context, TransactionRecord* transaction, bool rollback) {
    Savepoint* newest = transaction->savepoints;
    if (!newest)
        return;
    if (rollback)
        ++newest->verb_count;
    else
        newest->verb_count = 0;
    REC_undo_savepoint(context, transaction);
}

// Pops every savepoint numbered from `number` on; the transaction-level
// savepoint always stays.
void pop_savepoints_from(Walk& walk, int32_t number, bool rollback) {
    if (walk.system)
        return;
    TransactionRecord* transaction = walk.transaction;
    guarded(walk.context, [&] {
        while (transaction->savepoints && transaction->savepoints->number >= number &&
               !(transaction->savepoints->flags & SPF_TRANSACTION))
            pop_savepoint(walk.context, transaction, rollback);
    });
}

int32_t start_savepoint(Walk& walk) {
    return walk.system ? 0 : REC_start_savepoint(walk.context, walk.transaction)->number;
}

void set_user_name(Savepoint* savepoint, const CountedString* name) {
    savepoint->flags |= SPF_USER;
    const size_t length = name->length < kRecSavepointNameLength ? name->length : kRecSavepointNameLength;
    std::memcpy(savepoint->name, name->text(), length);
    savepoint->name[length] = '\0';
}

bool has_name(const Savepoint* savepoint, const CountedString* name) {
    const size_t length = name->length < kRecSavepointNameLength ? name->length : kRecSavepointNameLength;
    return std::strlen(savepoint->name) == length && std::memcmp(savepoint->name, name->text(), length) == 0;
}

// node_rollback_to_savepoint: undoes everything back to the named user
// savepoint and makes it again.
void rollback_to_savepoint(Walk& walk, TreeNode* node) {
    const auto* name = static_cast<const CountedString*>(node->object(0));
    if (walk.system || !name)
        return;
    TransactionRecord* transaction = walk.transaction;
    Savepoint* target = nullptr;
    for (Savepoint* savepoint = transaction->savepoints ? transaction->savepoints->next : nullptr;
         savepoint && (savepoint->flags & SPF_USER) && !target; savepoint = savepoint->next)
        if (has_name(savepoint, name))
            target = savepoint;
    if (!target)
        ERRS_post_error(qel_invalid_savepoint, {STATUS_ARG_STRING, STATUS_word(std::string(name->view()).c_str())});
    const int32_t number = target->number;
    pop_savepoints_from(walk, number, true);
    set_user_name(REC_start_savepoint(walk.context, transaction), name);
}

// ---- statements ----

TreeNode* run_list(KEX_REQ* request, TreeNode* node) {
    auto* next = reinterpret_cast<uint16_t*>(request->impure_at(node->impure_offset));
    switch (operation(request)) {
    case REQ_EVALUATE:
        *next = 0;
        [[fallthrough]];
    case REQ_RETURN:
    case REQ_SYNC:
        if (*next < node->count)
            return down(request, node, node->node((*next)++));
        return up(request, node);
    default:
        return pass(node);
    }
}

TreeNode* run_for(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    auto* source = node->length > 3 ? static_cast<StreamBlock*>(node->object(3)) : nullptr;
    if (!source)
        refused("FOR without a record source");
    TreeNode* stall = node->count > 2 ? node->node(2) : nullptr;
    switch (operation(request)) {
    case REQ_EVALUATE:
        request->run_time.records_affected = 0;
        RSE_open(context, source);
        [[fallthrough]];
    case REQ_RETURN:
        if (stall)
            return down(request, node, stall);
        [[fallthrough]];
    case REQ_SYNC:
        if (RSE_get_record(context, source))
            return down(request, node, node->node(1));
        RSE_close(context, source);
        return up(request, node);
    case REQ_UNWIND:
        RSE_close(context, source);
        return pass(node);
    default:
        return pass(node);
    }
}

// EXECUTE STATEMENT ... INTO: without a loop statement (node 1) one row is
// read into the targets; with one, the statement runs once per row.  The
// cursor is closed at the end of the rows and on every unwind through it.
TreeNode* run_execute_into(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    TreeNode* loop = node->node(1);
    switch (operation(request)) {
    case REQ_EVALUATE:
        EXS_open(context, node, node->count - 2, !loop);
        if (!loop) {
            EXS_fetch(context, node);
            EXS_close(context, node);
            return up(request, node);
        }
        [[fallthrough]];
    case REQ_RETURN:
        if (loop && EXS_fetch(context, node))
            return down(request, node, loop);
        EXS_close(context, node);
        return up(request, node);
    case REQ_UNWIND:
        EXS_close(context, node);
        return pass(node);
    default:
        return pass(node);
    }
}

TreeNode* run_if(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (operation(request) != REQ_EVALUATE)
        return pass(node);
    if (EVAL_boolean(context, node->node(0)))
        return down(request, node, node->node(1));
    if (node->count > 2 && node->node(2))
        return down(request, node, node->node(2));
    return up(request, node);
}

TreeNode* run_declare(KEX_REQ* request, TreeNode* node) {
    if (operation(request) != REQ_EVALUATE)
        return pass(node);
    auto* variable = reinterpret_cast<ImpureValue*>(request->impure_at(node->impure_offset));
    variable->descriptor = *node->descriptor(1);
    variable->descriptor.address = reinterpret_cast<uint8_t*>(variable) + sizeof(ImpureValue);
    variable->descriptor.flags = 0;
    return up(request, node);
}

TreeNode* run_set_generator(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (operation(request) != REQ_EVALUATE)
        return pass(node);
    const ValueDescriptor* value = EVAL_value(context, node->node(0));
    if ((request->flags & REQ_NULL) || !value)
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("NULL")});
    DPG_generator_value(context, static_cast<int32_t>(node->number(1)), true, CONV_as_int64(*value, 0));
    return up(request, node);
}

std::atomic<ExeEventPoster> g_event_poster{nullptr};

// POST_EVENT: the event (and its argument) wait on the transaction until
// it commits.  A null event name posts nothing.
TreeNode* run_post(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (operation(request) != REQ_EVALUATE)
        return pass(node);
    const ExeEventPoster poster = g_event_poster.load();
    if (!poster)
        refused("POST_EVENT");
    const ValueDescriptor* event = EVAL_value(context, node->node(0));
    if (!(request->flags & REQ_NULL) && event) {
        const ValueDescriptor* argument = nullptr;
        if (node->length > 1 && node->node(1)) {
            argument = EVAL_value(context, node->node(1));
            if (request->flags & REQ_NULL)
                argument = nullptr;
        }
        poster(context, request->transaction, *event, argument);
    }
    if (request->transaction->flags & TRF_AUTOCOMMIT)
        request->transaction->flags |= TRF_AUTOCOMMIT_DUE;
    return up(request, node);
}

TreeNode* run_abort(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (operation(request) != REQ_EVALUATE)
        return pass(node);
    const auto* conditions = static_cast<const ConditionList*>(node->object(0));
    if (conditions && conditions->count > 0)
        EXE_raise(context, node, node->length > 1 ? node->node(1) : nullptr);
    // A re-raise: the error being handled, if any.
    if (request->run_time.error_kind)
        EXE_raise(context, nullptr, nullptr);
    return up(request, node);
}

// ---- blocks and handlers ----

BlockState* block_state(KEX_REQ* request, TreeNode* block) {
    return reinterpret_cast<BlockState*>(request->impure_at(block->impure_offset));
}

// The block left by its statement or its handler (REQ_RETURN).
void end_handler(KEX_REQ* request, BlockState* state) {
    if (!(state->flags & kBlockHandlerRunning))
        return;
    if (!(state->flags & kBlockWasInHandler))
        request->flags &= ~REQF_IN_HANDLER;
    state->flags = 0;
}

// The list of a block's handlers, or null: the list is checked for what
// it is before its entries are read (each entry is checked in its turn by
// EXE_handler_matches).  A list of no entries may have become a list of
// assignments in the second pass.
TreeNode* handler_list(TreeNode* block) {
    TreeNode* list = block->length > 1 && block->count > 1 ? block->node(1) : nullptr;
    if (!list || (list->kind != node_list && list->kind != node_assignment_list))
        return nullptr;
    return list;
}

TreeNode* run_block(Walk& walk, TreeNode* node) {
    KEX_REQ* request = walk.request;
    BlockState* state = block_state(request, node);
    switch (operation(request)) {
    case REQ_EVALUATE:
        state->flags = 0;
        state->savepoint = start_savepoint(walk);
        return down(request, node, node->node(0));
    case REQ_RETURN:
        end_handler(request, state);
        pop_savepoints_from(walk, state->savepoint, false);
        return up(request, node);
    case REQ_UNWIND:
        break;
    default:
        return pass(node);
    }
    if (request->flags & REQF_LEAVE) {
        // Leaving the block is ordinary flow: its changes stay.
        end_handler(request, state);
        pop_savepoints_from(walk, state->savepoint, false);
        return pass(node);
    }
    if (state->flags & kBlockHandlerRunning) {
        // The handler failed itself: it goes on as the block's error.
        end_handler(request, state);
        pop_savepoints_from(walk, state->savepoint, true);
        return pass(node);
    }
    pop_savepoints_from(walk, state->savepoint + 1, true);
    TreeNode* handlers = handler_list(node);
    for (int i = 0; handlers && i < handlers->count; ++i) {
        TreeNode* handler = handlers->node(i);
        if (!EXE_handler_matches(walk.context, handler, request))
            continue;
        state->flags = kBlockHandlerRunning | ((request->flags & REQF_IN_HANDLER) ? kBlockWasInHandler : 0u);
        request->flags |= REQF_IN_HANDLER;
        walk.error = false;
        // The block's own savepoint went with the error; the handler gets one.
        pop_savepoints_from(walk, state->savepoint, false);
        state->savepoint = start_savepoint(walk);
        return down(request, handler, handler->node(0));
    }
    pop_savepoints_from(walk, state->savepoint, true);
    return pass(node);
}

// A handler's statement returned (or failed): back to its block, two
// levels up (the handler list, then the block).  An error handler that
// stands anywhere else is a statement that does nothing: its own statement
// runs only for a block that catches an error.
TreeNode* run_error_handler(KEX_REQ* request, TreeNode* node) {
    TreeNode* block = node->parent ? node->parent->parent : nullptr;
    if (!block || block->kind != node_block || handler_list(block) != node->parent)
        return operation(request) == REQ_UNWIND ? pass(node) : up(request, node);
    if (operation(request) == REQ_RETURN) {
        request->run_time.error_kind = 0;
        request->run_time.error_value = 0;
    }
    if (operation(request) == REQ_EVALUATE)
        operation(request) = REQ_RETURN;
    return block;
}

TreeNode* run_label(KEX_REQ* request, TreeNode* node) {
    switch (operation(request)) {
    case REQ_EVALUATE:
        return down(request, node, node->node(0));
    case REQ_UNWIND:
        if ((request->flags & REQF_LEAVE) && request->run_time.label == node->number(1)) {
            request->flags &= ~REQF_LEAVE;
            return up(request, node);
        }
        return pass(node);
    default:
        return pass(node);
    }
}

// ---- the dispatch ----

TreeNode* step(Walk& walk, TreeNode* node) {
    EngineContext* context = walk.context;
    KEX_REQ* request = walk.request;
    const int32_t op = operation(request);
    switch (node->kind) {
    case node_assignment_list:
        if (op != REQ_EVALUATE)
            return pass(node);
        EXE_assignment_list(context, node);
        return up(request, node);
    case node_assignment:
        if (op != REQ_EVALUATE)
            return pass(node);
        EXE_assignment(context, node);
        return up(request, node);
    case node_declare:
        return run_declare(request, node);
    case node_erase:
        return EXE_erase_node(context, node, 0);
    case node_modify:
        return EXE_modify_node(context, node, 0);
    case node_store:
        return EXE_store_node(context, node, 0);
    case node_name_savepoint:
        if (op != REQ_EVALUATE)
            return pass(node);
        if (!walk.system && walk.transaction->savepoints && node->object(0))
            set_user_name(walk.transaction->savepoints, static_cast<const CountedString*>(node->object(0)));
        return up(request, node);
    case node_rollback_to_savepoint:
        if (op != REQ_EVALUATE)
            return pass(node);
        rollback_to_savepoint(walk, node);
        return up(request, node);
    case node_for:
        return run_for(context, request, node);
    case node_handler:
        if (op == REQ_EVALUATE)
            return down(request, node, node->node(0));
        if (op == REQ_UNWIND && request->run_time.label == 0 && !(request->flags & REQF_LEAVE))
            return up(request, node);
        return pass(node);
    case node_if:
        return run_if(context, request, node);
    case node_label:
        return run_label(request, node);
    case node_leave:
        request->flags |= REQF_LEAVE;
        request->run_time.label = static_cast<int32_t>(node->number(0));
        operation(request) = REQ_UNWIND;
        return node->parent;
    case node_list:
        return run_list(request, node);
    case node_loop:
        if (op == REQ_EVALUATE || op == REQ_RETURN)
            return down(request, node, node->node(0));
        return pass(node);
    case node_message:
        return op == REQ_EVALUATE ? up(request, node) : pass(node);
    case node_receive:
        return EXE_receive_node(context, node);
    case node_select:
        return EXE_select_node(context, node);
    case node_send:
        return EXE_send_node(context, node);
    case node_stall:
        return EXE_stall_node(context, node);
    case node_post:
        return run_post(context, request, node);
    case node_exec_proc:
        if (op != REQ_EVALUATE)
            return pass(node);
        EXE_exec_procedure(context, node);
        return up(request, node);
    case node_block:
        return run_block(walk, node);
    case node_error_handler:
        return run_error_handler(request, node);
    case node_abort:
        return run_abort(context, request, node);
    case kNoStatementKind:
        return op == REQ_UNWIND ? pass(node) : up(request, node);
    case node_start_savepoint:
        if (op != REQ_EVALUATE)
            return pass(node);
        start_savepoint(walk);
        return up(request, node);
    case node_end_savepoint:
        if (op != REQ_EVALUATE && op != REQ_UNWIND)
            return pass(node);
        if (!walk.system && walk.transaction->savepoints &&
            !(walk.transaction->savepoints->flags & SPF_TRANSACTION))
            guarded(context, [&] { pop_savepoint(context, walk.transaction, walk.error); });
        return op == REQ_EVALUATE ? up(request, node) : pass(node);
    case node_set_generator:
    case node_set_generator2:
        return run_set_generator(context, request, node);
    case node_execute_varchar:
        if (op != REQ_EVALUATE)
            return pass(node);
        EXE_exec_sql(context, node);
        return up(request, node);
    case node_execute_text_into:
        return run_execute_into(context, request, node);
    default:
        refused("statement of this kind");
    }
}

// One step of the thread's quantum; at its end the engine is offered to
// other threads (and a cancel or shutdown is thrown from there).
void count_quantum(EngineContext* context) {
    if (context->quantum > 0)
        --context->quantum;
    if (context->quantum > 0 || context->inhibit_count)
        return;
    ENGSVC_reschedule_point(context, 0, true);
    if (context->quantum <= 0)
        context->quantum = kExeQuantum;
}

// The row cycle of a loop whose body sends each row: resumed at the send
// (REQ_PROCEED) under a node_for without a stall, whose statement fills
// the message with assignments.  The cycle takes the steps the walk would
// take one by one: back to the loop, the next record, down into the send
// and its assignments (each entered with REQ_EVALUATE counts a step of the
// quantum), and the suspension at the send; or, at the end of the records,
// the loop's close and the way up.  node follows each step before it is
// taken, so an error is unwound from the node the walk would have been
// at.  -> false (nothing done) for any other shape.
bool send_next_row(EngineContext* context, KEX_REQ* request, TreeNode*& node) {
    TreeNode* send = node;
    TreeNode* loop = send->parent;
    TreeNode* fill = send->node(0);
    if (!loop || loop->kind != node_for || loop->count < 2 || loop->node(1) != send ||
        (loop->count > 2 && loop->node(2)) || loop->length <= 3 || !loop->object(3) || !fill ||
        fill->parent != send || (fill->kind != node_assignment_list && fill->kind != node_assignment))
        return false;
    auto* source = static_cast<StreamBlock*>(loop->object(3));
    // The send goes up to its loop, which fetches.
    operation(request) = REQ_RETURN;
    node = loop;
    if (!RSE_get_record(context, source)) {
        RSE_close(context, source);
        node = up(request, loop);
        return true;
    }
    operation(request) = REQ_EVALUATE;
    node = send;
    if (request->flags & REQF_STALLED)
        return true;
    count_quantum(context);
    node = fill;
    count_quantum(context);
    if (fill->kind == node_assignment_list)
        EXE_assignment_list(context, fill);
    else
        EXE_assignment(context, fill);
    operation(request) = REQ_RETURN;
    node = send;
    if (request->flags & REQF_STALLED)
        return true;
    node = EXE_send_node(context, send);
    return true;
}

// A node failed: its statement's savepoint is undone and the walk unwinds
// from the node.
void start_unwinding(Walk& walk) {
    std::memcpy(walk.error_status, ERRS_status_vector(), sizeof walk.error_status);
    TransactionRecord* transaction = walk.transaction;
    if (!walk.system && transaction->savepoints && !(transaction->savepoints->flags & SPF_TRANSACTION))
        guarded(walk.context, [&] { pop_savepoint(walk.context, transaction, true); });
    operation(walk.request) = REQ_UNWIND;
    walk.request->run_time.label = 0;
    walk.request->flags &= ~REQF_LEAVE;
    walk.error = true;
}

// A second error while one is unwound (or any error of a bugchecked
// database) ends the walk at once: the savepoints it started are undone,
// as far as that still works, and the error goes on.
void abandon(Walk& walk) {
    try {
        pop_savepoints_from(walk, walk.entry_savepoint, true);
    } catch (const status_exception&) {
        // The undo failed too (the database is bugchecked now); the error
        // that ended the walk is the one reported.
    }
}

}  // namespace

TreeNode* EXE_looper(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (!request->transaction)
        ERRS_post_error(qel_req_no_trans);
    if (!node)
        ERRS_post_error(qel_req_sync);
    // The walk runs in the request's transaction; whoever called it (an
    // entry point, or a request whose step ran this one, such as a catalogue
    // read in the system transaction) gets its own back on every exit.
    EngineRequestHead* caller_request = context->request;
    BlockPool* caller_pool = context->default_pool;
    TransactionRecord* caller_transaction = context->transaction;
    auto restore = make_scope_guard([&] {
        context->request = caller_request;
        context->default_pool = caller_pool;
        context->transaction = caller_transaction;
    });
    context->request = request;
    context->default_pool = request->pool;
    context->transaction = request->transaction;

    // A request that changes nothing runs under no savepoint of its own, so
    // the walk has none to undo: those below belong to its caller.
    TransactionRecord* transaction = request->transaction;
    Walk walk(context, request, transaction,
              EXE_runs_without_savepoint(request) || (transaction->flags & TRF_SYSTEM) ||
                  transaction == context->database->system_transaction,
              transaction->savepoints ? transaction->savepoints->number : 0);
    request->run_time.records_affected = 0;

    while (node && !(request->flags & REQF_STALLED)) {
        try {
            const int32_t op = operation(request);
            if (op == REQ_EVALUATE)
                count_quantum(context);
            else if (op == REQ_PROCEED && node->kind == node_send && send_next_row(context, request, node))
                continue;
            node = step(walk, node);
        } catch (const status_exception&) {
            if (walk.error || ERRS_database_bugchecked(context->database)) {
                abandon(walk);
                throw;
            }
            try {
                start_unwinding(walk);
            } catch (const status_exception&) {
                // The failed statement's undo failed too: the walk ends
                // with the statement's error, its other savepoints undone
                // as far as that still works.
                abandon(walk);
                std::memcpy(ERRS_status_vector(), walk.error_status, sizeof walk.error_status);
                ERRS_rethrow();
            }
        }
    }

    if (!node) {
        request->flags &= ~(REQF_ACTIVE | kRequestReserved);
        request->start_time = 0;
        EXE_release_request_objects(context, request);
    }
    request->run_time.next_node = node;
    restore.dismiss();
    context->request = caller_request;
    context->default_pool = caller_pool;
    // The undo below still works in the request's transaction.
    auto give_back = make_scope_guard([&] { context->transaction = caller_transaction; });
    if (walk.error) {
        pop_savepoints_from(walk, walk.entry_savepoint, true);
        std::memcpy(ERRS_status_vector(), walk.error_status, sizeof walk.error_status);
        ERRS_rethrow();
    }
    if (request->flags & REQF_UNWOUND)
        ERRS_post_error(qel_req_sync);
    return node;
}

void EXE_install_event_poster(ExeEventPoster poster) { g_event_poster.store(poster); }

}  // namespace Kolvane
