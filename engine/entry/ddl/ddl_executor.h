// ddl_executor.h: the executor of DYN definition strings, which stores,
// changes and erases catalogue rows inside the caller's transaction.
#pragma once

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Runs the DYN string (length bytes) in transaction; errors are posted
// (thrown) into the context's vector.
void DYN_ddl(EngineContext* context, TransactionRecord* transaction, uint16_t length, const uint8_t* dyn);

}  // namespace Kolvane
