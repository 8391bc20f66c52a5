// ddl_entry.h: the engine entry of data definition: one DYN string run in
// the caller's transaction, committed at once under autocommit.
#pragma once

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Runs the DYN string in the transaction (of another database:
// segstr_wrong_db).  A transaction started with autocommit whose records
// changed is committed retaining afterwards; when that commit fails the
// transaction is rolled back retaining and the commit's error returned.
QEL_STATUS ENG_ddl(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, uint16_t length,
                   const uint8_t* dyn);

}  // namespace Kolvane
