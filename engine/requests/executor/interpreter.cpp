// interpreter.cpp: the statement interpreter: the walk over a request's
// tree, assignments, message statements, blocks and error handlers.
#include "engine/requests/executor/executor.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

[[noreturn]] void not_built(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

}  // namespace

TreeNode* EXE_looper(EngineContext*, KEX_REQ*, TreeNode*) { not_built("EXE_looper"); }
void EXE_assignment(EngineContext*, TreeNode*) { not_built("EXE_assignment"); }
TreeNode* EXE_receive_node(EngineContext*, TreeNode*) { not_built("EXE_receive_node"); }
TreeNode* EXE_select_node(EngineContext*, TreeNode*) { not_built("EXE_select_node"); }
TreeNode* EXE_send_node(EngineContext*, TreeNode*) { not_built("EXE_send_node"); }
TreeNode* EXE_stall_node(EngineContext*, TreeNode*) { not_built("EXE_stall_node"); }
void EXE_raise(EngineContext*, TreeNode*, TreeNode*) { not_built("EXE_raise"); }
bool EXE_handler_matches(EngineContext*, TreeNode*, KEX_REQ*) { not_built("EXE_handler_matches"); }

}  // namespace Kolvane
