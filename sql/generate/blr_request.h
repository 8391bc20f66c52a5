// blr_request.h: the whole engine request of a prepared statement: the
// version byte, the declarations of its two messages and its statement,
// framed by `begin` ... `end` and the end-of-command byte.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// Writes the request of a resolved statement of any type but SET
// TRANSACTION (BLR_emit_transaction_options) into the statement's BLR
// buffer (BLR_open_buffer first); data definition is its DYN string
// (DDL_emit).  Version byte 4 with the
// statement's flag SQL_STMT_BLR_V4, else 5.  A SAVEPOINT is its one
// statement without `begin` or messages.  Messages without parameters are
// dropped from the statement (send or receive null).
void BLR_emit_request(SqlStatement* statement, SqlNode* tree);

}  // namespace Kolvane
