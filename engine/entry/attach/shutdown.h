// shutdown.h: shutting a database down and bringing it back online, across
// every process that has it open: the request word in the database lock's
// data, the waiting attempts, and what a shut database does to the other
// attachments.
#pragma once

// The request word (the database lock's data, s32): low 16 bits the flags,
// high 16 bits the delay in seconds.  Flags: 0x2 refuse new attachments,
// 0x4 refuse new transactions, 0x8 forced (attachments are shut when the
// delay runs out), 0x1 the maintenance tool's cache flag (no action of its
// own).  A word of 0 means online.  Each process applies the word to its
// own DatabaseRecord: at the next open of the database
// (SHUTD_check_pending), and in the database lock's blocking routine
// through the services table (ENGSVC_apply_shutdown_data), whenever
// another process asks for the lock after changing the word.
//
// Every routine requires the engine scheduler held and an engine context
// whose database is the one named; the shutting attachment is the
// context's.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

inline constexpr uint16_t kShutAttachments = 0x2;
inline constexpr uint16_t kShutTransactions = 0x4;
inline constexpr uint16_t kShutForced = 0x8;
inline constexpr uint16_t kShutCacheFlag = 0x1;

// Seconds of one waiting attempt (for the database at protected write).
inline constexpr int kShutAttemptSeconds = 5;

// Shuts the context's database (flags non-zero) or brings it online
// (flags 0).  -> true when done; false when the attachment's user is
// neither SYSDBA nor owner (nothing changed), or with the error in the
// context's vector (a non-forced shutdown whose delay ran out while the
// database was in use: shutfail, the database online again).
// The call's own use of the database does not block the shutdown: the use
// count is lowered for its duration and the attachment is exempt
// (ATT_shutdown_manager); both are as before on every way out, errors
// included.  The delay counts down signed, kShutAttemptSeconds a round.
bool SHUTD_shutdown_database(EngineContext* context, uint16_t flags, int delay);

// Applies the word the database lock holds when the database is opened.
void SHUTD_check_pending(EngineContext* context, DatabaseRecord* database);

// Applies the word -> true when the database was shut now (forced, delay
// 0).  A word of 0 clears the shut and pending states and ATT_online_reset
// of every attachment.
bool SHUTD_apply_lock_data(EngineContext* context, DatabaseRecord* database);

// Writes the word and tries for the database -> true when the request is
// complete: shut now when the database can be had at protected write
// within one attempt; a forced request with delay 0 shuts here first and
// then asks for the database at protected write for one attempt, so that
// the blocking routine of every other process that holds it applies the
// word; a transaction shutdown is complete when no transaction is active.
bool SHUTD_post_request(EngineContext* context, DatabaseRecord* database, uint16_t flags, int delay);

// Shuts the database now -> true when shut; false (after a second's sleep
// outside the scheduler) while calls of other attachments are inside it.
bool SHUTD_shut_now(EngineContext* context, DatabaseRecord* database);

// Installs SHUTD_apply_lock_data in the services table (engine start-up).
void SHUTD_install_lock_data_service();

// Tests only: the seconds of one attempt (0: kShutAttemptSeconds again).
void SHUTD_set_attempt_seconds_for_tests(int seconds);

}  // namespace Kolvane
