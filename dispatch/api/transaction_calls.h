// transaction_calls.h: starting, committing and rolling back a transaction
// on one database (declared in qvapi.h: qel_start_transaction,
// qel_commit_transaction, qel_rollback_transaction).
#pragma once

// A transaction handle names its database as its parent; transactions are
// not listed under the database, and its detach does not touch them (the
// implementation refuses a detach with open transactions).  Transactions
// over several databases are not served yet: a count other than 1 answers
// unavailable.

#include "qvapi.h"
