// procedure_calls.cpp: a stored procedure run as a statement, and EXECUTE
// STATEMENT handing a text to the SQL layer.
#include <atomic>
#include <cstring>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/procedure_seam.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/transactions/savepoint.h"

// A procedure call: the caller's input assignments fill its input message;
// an instance of the procedure's request runs in the caller's transaction
// with the procedure's pool current, takes message 0 and gives message 1;
// the savepoints it left behind are released into the caller's; its output
// assignments then move message 1 into the caller's targets.  The instance
// is unwound and given back on every path.
//
// EXECUTE STATEMENT: the text (at most kExeSqlTextLength bytes; a longer
// one is refused, never cut) goes to the routine the SQL layer installs,
// at most kExeSqlMaxNesting levels deep per transaction.

namespace Kolvane {

namespace {

std::atomic<ExeSqlRoutine> g_sql_routine{nullptr};

// Block type of the scratch buffers here.
constexpr int16_t kExeScratchType = 65;

KEX_REQ* running_request(EngineContext* context) { return static_cast<KEX_REQ*>(context->request); }

void run_assignments(EngineContext* context, TreeNode* list) {
    if (!list)
        return;
    if (list->kind == node_assignment) {
        EXE_assignment(context, list);
        return;
    }
    for (int i = 0; i < list->count; ++i)
        if (list->node(i))
            EXE_assignment(context, list->node(i));
}

uint32_t message_length(const TreeNode* message) {
    const auto* format = message ? static_cast<const RecordFormat*>(message->arguments[1].object) : nullptr;
    return format ? format->length : 0;
}

int32_t newest_savepoint_number(const TransactionRecord* transaction) {
    return transaction->savepoints ? transaction->savepoints->number : 0;
}

}  // namespace

void EXE_exec_procedure(EngineContext* context, TreeNode* node) {
    KEX_REQ* caller = running_request(context);
    TransactionRecord* transaction = caller->transaction;
    run_assignments(context, node->node(0));

    auto* procedure = static_cast<ProcedureBlock*>(node->arguments[4].object);
    const ProcedureUseSeam* seam = CMP_procedure_seam();
    KEX_REQ* body = procedure && seam ? *seam->fields(procedure).request : nullptr;
    if (!body)
        ERRS_post_error(qel_wish_list,
                        {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word("procedure has no request")});
    KEX_REQ* instance = EXE_find_request(context, body, false);
    instance->start_time = caller->start_time;

    EngineRequestHead* saved_request = context->request;
    BlockPool* saved_pool = context->default_pool;
    auto give_back = make_scope_guard([&] {
        context->request = saved_request;
        context->default_pool = saved_pool;
        EXE_unwind(context, instance);
        context->request = saved_request;
        instance->attachment = nullptr;
        instance->flags &= ~(kRequestInUse | REQF_OWN_SAVEPOINTS);
        instance->start_time = 0;
    });

    TreeNode* in_message = node->node(1);
    TreeNode* out_message = node->node(3);
    TreeNode* body_out = CMP_find_message(instance->top_node, 1);
    const uint32_t out_length = message_length(body_out);
    const int32_t savepoint_at_call = newest_savepoint_number(transaction);
    {
        context->default_pool = instance->pool;
        EXE_start(context, instance, transaction);
        if (in_message)
            EXE_send(context, instance, 0, message_length(in_message), caller->impure_at(in_message->impure_offset));
        if (out_message) {
            EXE_receive(context, instance, 1, out_length, caller->impure_at(out_message->impure_offset));
        } else if (body_out) {
            std::vector<uint8_t> scratch(out_length);
            EXE_receive(context, instance, 1, out_length, scratch.data());
        }
        context->request = saved_request;
        context->default_pool = saved_pool;
    }
    while (transaction->savepoints && transaction->savepoints->number > savepoint_at_call) {
        transaction->savepoints->verb_count = 0;
        REC_undo_savepoint(context, transaction);
    }
    EXE_unwind(context, instance);
    context->request = saved_request;
    run_assignments(context, node->node(2));
    give_back.dismiss();
    instance->attachment = nullptr;
    instance->flags &= ~(kRequestInUse | REQF_OWN_SAVEPOINTS);
    instance->start_time = 0;
}

void EXE_install_sql_routine(ExeSqlRoutine routine) { g_sql_routine.store(routine); }

uint32_t EXE_statement_text(EngineContext* context, TreeNode* value_node, uint8_t* buffer) {
    KEX_REQ* request = running_request(context);
    const ValueDescriptor* value = EVAL_value(context, value_node);
    if (!value || (request->flags & REQ_NULL))
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("Callback Argument")});
    // One byte more than a text may have: a text that fills it is too long.
    const uint8_t* text = nullptr;
    const size_t length = CONV_get_string(*value, &text, buffer, kExeSqlTextLength + 1);
    if (length > kExeSqlTextLength)
        ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                      STATUS_word("EXECUTE STATEMENT text is longer than 1024 bytes")});
    if (text != buffer && length)
        std::memmove(buffer, text, length);
    buffer[length] = 0;
    return static_cast<uint32_t>(length);
}

void EXE_exec_sql(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = running_request(context);
    TransactionRecord* transaction = request->transaction;
    auto* buffer = static_cast<uint8_t*>(transaction->pool->allocate(kExeSqlTextLength + 1, kExeScratchType));
    auto free_buffer = make_scope_guard([&] { BlockPool::release(buffer); });
    const uint32_t length = EXE_statement_text(context, node->node(0), buffer);

    if (transaction->statement_nesting >= kExeSqlMaxNesting)
        ERRS_post_error(qel_req_max_clones_exceeded);
    const ExeSqlRoutine routine = g_sql_routine.load();
    if (!routine)
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                        STATUS_word("EXECUTE STATEMENT needs the SQL layer")});
    ++transaction->statement_nesting;
    auto lower = make_scope_guard([&] { --transaction->statement_nesting; });
    routine(context, request, reinterpret_cast<const char*>(buffer), length);
}

}  // namespace Kolvane
