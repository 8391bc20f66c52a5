// message_statements.cpp: the statements at which a request meets its
// caller: receiving a message (alone or as one of a select), sending one,
// and stalling in a loop until the caller asks for the next message.
#include "engine/requests/executor/executor.h"

// Each suspends the walk by setting REQF_STALLED and answering its own
// node, after noting in RequestRunTime::message what it waits at; the
// exchange routines (request_lifecycle.cpp) resume the walk at that node
// with REQ_PROCEED (or REQ_SYNC for a stall).  An error or a leave passing
// through them climbs on unchanged.

#include "engine/requests/executor/evaluator.h"

namespace Kolvane {

namespace {

int32_t& operation(KEX_REQ* request) { return request->run_time.operation; }

TreeNode* up(KEX_REQ* request, TreeNode* node) {
    operation(request) = REQ_RETURN;
    return node->parent;
}

TreeNode* suspend(KEX_REQ* request, TreeNode* node, TreeNode* message, RequestOperation waiting) {
    operation(request) = waiting;
    request->run_time.message = message;
    request->flags |= REQF_STALLED;
    return node;
}

}  // namespace

TreeNode* EXE_receive_node(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_running_request(context);
    switch (operation(request)) {
    case REQ_EVALUATE:
        return suspend(request, node, node->node(1), REQ_RECEIVE);
    case REQ_PROCEED:
        if (!node->node(0))
            return up(request, node);
        operation(request) = REQ_EVALUATE;
        return node->node(0);
    case REQ_UNWIND:
        return node->parent;
    default:
        return up(request, node);
    }
}

TreeNode* EXE_select_node(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_running_request(context);
    switch (operation(request)) {
    case REQ_EVALUATE:
        return suspend(request, node, node, REQ_RECEIVE);
    case REQ_UNWIND:
        return node->parent;
    default:
        return up(request, node);
    }
}

TreeNode* EXE_send_node(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_running_request(context);
    switch (operation(request)) {
    case REQ_EVALUATE:
        if (node->node(0)) {
            operation(request) = REQ_EVALUATE;
            return node->node(0);
        }
        [[fallthrough]];
    case REQ_RETURN:
        return suspend(request, node, node->node(1), REQ_SEND);
    case REQ_PROCEED:
        return up(request, node);
    case REQ_UNWIND:
        return node->parent;
    default:
        return up(request, node);
    }
}

TreeNode* EXE_stall_node(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_running_request(context);
    switch (operation(request)) {
    case REQ_PROCEED:
        return up(request, node);
    case REQ_SYNC:
    case REQ_UNWIND:
        return node->parent;
    default:
        operation(request) = REQ_RETURN;
        request->run_time.message = node;
        request->flags |= REQF_STALLED;
        return node;
    }
}

}  // namespace Kolvane
