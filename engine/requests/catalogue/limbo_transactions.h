// limbo_transactions.h: the RDB$TRANSACTIONS rows of prepared
// multi-database transactions: stored at prepare with their description,
// given their outcome at commit or rollback, and listed for recovery; and
// the RDB$LOG_FILES rows the log of those transactions' database uses.
#pragma once

// RDB$TRANSACTION_STATE: 1 limbo, 2 committed, 3 rolled back.  The rows
// are written in the database's system transaction, so a row stored at
// prepare stays whatever becomes of the transaction it describes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

enum class LimboState : int16_t { limbo = 1, committed = 2, rolled_back = 3 };

// Stores {transaction number, limbo, a new blob holding the description}
// and marks the transaction TRF_LIMBO_RECORDED.
void META_record_limbo_transaction(EngineContext* context, TransactionRecord* transaction,
                                   std::span<const uint8_t> description);

// The transaction's end: a commit of a transaction whose row was stored
// here at prepare erases the row; otherwise the row's state becomes
// committed or rolled back.  No row: nothing.
void META_store_transaction_state(EngineContext* context, TransactionRecord* transaction, bool committed);

struct LimboTransaction {
    int32_t number = 0;
    std::vector<uint8_t> description;  // the stored description blob
};
// The rows in the given state (limbo unless said), in transaction order.
std::vector<LimboTransaction> META_limbo_transactions(EngineContext* context, LimboState state = LimboState::limbo);

// One RDB$LOG_FILES row.
inline constexpr int32_t kLogFileOverflow = 8;  // RDB$FILE_FLAGS: the overflow log
struct LogFileRow {
    int32_t flags = 0;
    int32_t partitions = 0;
    int32_t length = 0;
    int32_t sequence = 0;
    std::string name;
};
struct LogFileList {
    std::vector<LogFileRow> files;  // in sequence order, the overflow log not among them
    bool has_overflow = false;
    LogFileRow overflow;            // the last row, when it carries kLogFileOverflow
};
LogFileList META_read_log_files(EngineContext* context);

}  // namespace Kolvane
