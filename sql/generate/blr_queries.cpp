// blr_queries.cpp: the selection request and the data statements.
#include "sql/generate/blr_queries.h"

#include "common/errors/status_vector.h"
#include "sql/base/sql_errors.h"
#include "sql/generate/blr_messages.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

namespace {

[[noreturn]] void not_supported() { DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err}); }

}  // namespace

void BLR_emit_selection_request(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_assignment(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_assignments(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_store(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_modify(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_erase(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_erase_current(SqlStatement*, SqlNode*) { not_supported(); }
void BLR_emit_modify_current(SqlStatement*, SqlNode*) { not_supported(); }

}  // namespace Kolvane
