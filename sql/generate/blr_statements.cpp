// blr_statements.cpp: one statement node of a resolved tree, procedure
// rows and the SET TRANSACTION parameter block.
#include "sql/generate/blr_statements.h"

#include "common/errors/status_vector.h"
#include "sql/base/sql_errors.h"
#include "sql/generate/blr_queries.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

// Dispatches on the node's kind and calls itself for lists, so nested blocks come out as nested
// begin and end pairs. A null node is treated as node_null and reaches the default branch instead
// of being dereferenced.
void BLR_emit_statement(SqlStatement* statement, SqlNode* node) {
    switch (node ? node->kind : SqlNodeKind::node_null) {
    case SqlNodeKind::node_list:
        // The pair is written even for an empty list, so a list is always one statement and can
        // serve as the body of a loop.
        BLR_append_verb(statement, blr_begin);
        for (const SqlChild& child : node->slots())
            BLR_emit_statement(statement, child.as_node());
        BLR_append_verb(statement, blr_end);
        return;
    case SqlNodeKind::node_assignment:
        BLR_emit_assignment(statement, node);
        return;
    case SqlNodeKind::node_store:
        BLR_emit_store(statement, node);
        return;
    case SqlNodeKind::node_modify:
        BLR_emit_modify(statement, node);
        return;
    case SqlNodeKind::node_erase:
        BLR_emit_erase(statement, node);
        return;
    case SqlNodeKind::node_erase_current:
        BLR_emit_erase_current(statement, node);
        return;
    case SqlNodeKind::node_modify_current:
        BLR_emit_modify_current(statement, node);
        return;
    default:
        // The procedure writer gets each kind not handled above and returns false for one it does
        // not know, which ends in error -901.
        if (!BLR_emit_procedure_statement(statement, node))
            DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err});
    }
}

// BLR_emit_suspend: blr_procedures.cpp; BLR_emit_transaction_options:
// blr_transaction.cpp.

}  // namespace Kolvane
