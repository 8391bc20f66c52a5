// blr_request.cpp: the frame of a statement's request.
#include "sql/generate/blr_request.h"

#include "sql/base/records.h"
#include "sql/generate/blr_messages.h"
#include "sql/generate/blr_queries.h"
#include "sql/generate/blr_statements.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

void BLR_emit_request(SqlStatement* statement, SqlNode* tree) {
    BLR_append_byte(statement, (statement->flags & SQL_STMT_BLR_V4) ? blr_version4 : blr_version5);
    BLR_append_verb(statement, blr_begin);
    BLR_emit_statement(statement, tree);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_eoc);
}

}  // namespace Kolvane
