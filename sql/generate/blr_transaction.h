// blr_transaction.h: the transaction parameter block a SET TRANSACTION
// statement starts its transaction with, written into the statement's BLR
// buffer in place of BLR (BLR_emit_transaction_options, blr_statements.h).
#pragma once

// The block: its version byte, then one item per option, from the last
// option written to the first.  No options: an empty block (the defaults).
// RESERVING gives each table a lock item, the table's counted name and its
// lock level.

#include <cstdint>

namespace Kolvane {

// Items of a transaction parameter block (the engine's codes).
enum class TpbItem : uint8_t {
    version1 = 1,
    consistency = 1,  // SNAPSHOT TABLE STABILITY
    concurrency = 2,  // SNAPSHOT
    shared = 3,
    protected_ = 4,
    wait = 6,
    nowait = 7,
    read = 8,
    write = 9,
    lock_read = 10,
    lock_write = 11,
    read_committed = 15,
    record_version = 17,
    no_record_version = 18,
};

// Choices the parser keeps in the flags of the option nodes.
inline constexpr uint16_t kTpbReadOnly = 1;        // node_access_mode
inline constexpr uint16_t kTpbNoWait = 2;          // node_wait_mode (1: WAIT)
inline constexpr uint16_t kTpbSnapshot = 1;        // node_isolation
inline constexpr uint16_t kTpbTableStability = 2;  //
inline constexpr uint16_t kTpbReadCommitted = 4;   //
inline constexpr uint16_t kTpbRecordVersion = 1;   // node_version_option (2: NO RECORD_VERSION)
inline constexpr uint16_t kTpbLockShared = 1;      // node_lock_mode
inline constexpr uint16_t kTpbLockProtected = 2;   //
inline constexpr uint16_t kTpbLockWrite = 8;       // (4: READ)

}  // namespace Kolvane
