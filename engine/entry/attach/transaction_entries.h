// transaction_entries.h: the engine entries that start, prepare, commit,
// roll back and reconnect transactions, and the walks over the chain of
// transactions one multi-database start makes.
#pragma once

// A transaction handle names the last transaction of its chain (each
// TransactionRecord::chain links to the one started before it, in another
// attachment).  Every entry takes the caller's status vector (null: a local
// one) and returns its primary code; an entry that ends the transaction
// sets the caller's variable to 0 on success only, ending the handle and
// those of the transaction's blobs.
//
// Two-phase commit: a chain of more than one transaction is prepared, each
// member in its own attachment's check, before any member commits.  A
// prepare given a description stores it as the transaction's limbo row;
// the commit or rollback of a transaction with such a row (or one
// reconnected) records its outcome there.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "qvapi.h"

namespace Kolvane {

// One database of a multi-database start.
struct TransactionStartItem {
    const EngineHandle* attachment = nullptr;  // the attachment's handle variable
    uint16_t tpb_length = 0;
    const uint8_t* tpb = nullptr;
};

// Starts one transaction in each attachment of items, linked as one chain;
// *transaction (which must be 0, else bad_trans_handle) gets the last one.
// Every attachment is checked before anything starts (bad_db_handle); a
// failed start rolls back those already started and returns its error.
QEL_STATUS ENG_start_multiple(QEL_STATUS* status, EngineHandle* transaction, uint16_t count,
                              const TransactionStartItem* items);

// ENG_start_multiple with count triples (const EngineHandle* attachment,
// int tpb_length, const uint8_t* tpb) as variable arguments.  A count
// outside 1..kEngMaxStartDatabases is bad_tpb_form.
inline constexpr int kEngMaxStartDatabases = 16;
QEL_STATUS ENG_start_transaction(QEL_STATUS* status, EngineHandle* transaction, int count, ...);

// Commit (the variable becomes 0) and commit retaining of the chain.
QEL_STATUS ENG_commit_transaction(QEL_STATUS* status, EngineHandle* transaction);
QEL_STATUS ENG_commit_retaining(QEL_STATUS* status, EngineHandle* transaction);

// The first phase of a two-phase commit of the chain, with the caller's
// description of the transaction (length 0: none).
QEL_STATUS ENG_prepare_transaction(QEL_STATUS* status, EngineHandle* transaction, uint16_t message_length,
                                   const uint8_t* message);

// Rollback (the variable becomes 0) and rollback retaining of the chain.
// A member that fails keeps its error in status; the others are still
// rolled back and the call fails with the first error.
QEL_STATUS ENG_rollback_transaction(QEL_STATUS* status, EngineHandle* transaction);
QEL_STATUS ENG_rollback_retaining(QEL_STATUS* status, EngineHandle* transaction);

// Reconnects the attachment to the limbo transaction whose number id holds
// (1 to 4 bytes, little-endian); *transaction must be 0 (else
// bad_trans_handle) and gets its handle.
QEL_STATUS ENG_reconnect_transaction(QEL_STATUS* status, EngineHandle attachment, EngineHandle* transaction,
                                     uint16_t length, const uint8_t* id);

// The walks over a chain, each member inside its own attachment's check.
// End: prepares a chain of more than one not yet prepared member first,
// then commits each (retaining or not); the first failure stops it.
enum class TransactionEnd : uint8_t { release, retain };
QEL_STATUS ENG_end_transaction(QEL_STATUS* status, TransactionRecord* transaction, TransactionEnd end);
QEL_STATUS ENG_prepare_chain(QEL_STATUS* status, TransactionRecord* transaction, uint16_t message_length,
                             const uint8_t* message);
QEL_STATUS ENG_rollback_chain(QEL_STATUS* status, TransactionRecord* transaction, TransactionEnd end);

}  // namespace Kolvane
