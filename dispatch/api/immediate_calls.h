// immediate_calls.h: execute immediate through the dispatcher in its
// message forms (declared in qvapi.h: qel_dsql_execute_immediate_msg and
// qel_dsql_execute_immediate2_msg), CREATE DATABASE without a database
// included.
#pragma once

// A text is first offered to the SQL layer's CREATE DATABASE pre-parser.
// One it carried out gets a transaction on the new database, the clauses
// it left run in that transaction, and a commit; when any of those fails
// the transaction is rolled back, the new database dropped and the
// caller's database variable set to 0, and the error (its texts kept past
// the drop) is the answer.  Any other text goes to the database's
// implementation, and to the SQL layer when that declines it.

#include <cstddef>

#include "qvapi.h"

namespace Kolvane {

// Copies the texts the vector's string arguments point at into storage of
// the calling thread that outlives the call (at most 249 bytes in all; a
// text that does not fit whole is replaced by "<unknown>"), until that
// thread's next call of this routine.
void DISP_keep_error_strings(QEL_STATUS* status);

// The commit that ends a CREATE DATABASE; a test installs one that fails.
// Null puts back qel_commit_transaction.  -> the one replaced.
using DispatchCommitCall = QEL_LONG (*)(QEL_STATUS* status, qel_tr_handle* transaction);
DispatchCommitCall DISP_install_create_database_commit(DispatchCommitCall call);

inline constexpr size_t kDispatchKeptErrorBytes = 249;

}  // namespace Kolvane
