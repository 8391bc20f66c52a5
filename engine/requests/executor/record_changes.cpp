// record_changes.cpp: the statements that store, modify and erase records,
// the triggers around them, validation, procedure calls and EXECUTE
// STATEMENT.
#include "engine/requests/executor/executor.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

[[noreturn]] void not_built(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

}  // namespace

TreeNode* EXE_store_node(EngineContext*, TreeNode*, int) { not_built("store"); }
TreeNode* EXE_modify_node(EngineContext*, TreeNode*, int) { not_built("modify"); }
TreeNode* EXE_erase_node(EngineContext*, TreeNode*, int) { not_built("erase"); }
KEX_REQ* EXE_execute_triggers(EngineContext*, TriggerList*, RecordAccess*, RecordAccess*, int) { return nullptr; }
void EXE_trigger_failure(EngineContext*, KEX_REQ*) { not_built("trigger failure"); }
void EXE_validate(EngineContext*, TreeNode*) {}
void EXE_cleanup_record(EngineContext*, RecordAccess*) {}
void EXE_exec_procedure(EngineContext*, TreeNode*) { not_built("procedure call"); }
void EXE_install_sql_routine(ExeSqlRoutine) {}
void EXE_exec_sql(EngineContext*, TreeNode*) { not_built("EXECUTE STATEMENT"); }

}  // namespace Kolvane
