// blr_values.cpp: values, booleans, literals, sub-queries and selections.
#include "sql/generate/blr_values.h"

#include "common/errors/status_vector.h"
#include "sql/base/sql_errors.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

void BLR_emit_value(SqlStatement* statement, SqlNode* node) {
    (void)statement;
    (void)node;
    DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_expression_eval_err});
}

void BLR_emit_selection(SqlStatement* statement, SqlNode* rse) { BLR_emit_value(statement, rse); }

void BLR_emit_context(SqlStatement* statement, const SqlQueryContext* context) {
    (void)context;
    BLR_emit_value(statement, nullptr);
}

}  // namespace Kolvane
