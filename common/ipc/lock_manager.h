// lock_manager.h: the lock manager: named locks in seven modes granted to
// owners, shared by every process that maps the lock table (lock_table.h),
// with waits, deadlock scans, blocking routines and per-lock data.
#pragma once

// Ids: an owner handle, a lock id and a request id are offsets into the
// table (int32_t, 0 = none).  Locks are named by (parent lock, series, key);
// a request is granted, made to wait, or denied.
//
// Wait argument (16-bit signed): 0 = do not wait; positive = wait without a
// time limit (deadlock scans still run every DeadlockTimeout seconds);
// negative = wait at most that many seconds.
//
// Failures:
// - denied: {1, deadlock, 0} after a positive wait (chosen as a deadlock
//   victim), {1, lock_conflict, 0} without waiting, {1, lock_timeout, 0}
//   after a negative wait;
// - out of room: {1, random, 2, "lock manager out of room", 0};
// - an id that is not a request of the table (0 is allowed where "or 0" is
//   said, -1 never), a request whose lock word is not a lock, an owner handle
//   that is not a live owner of the table, a key longer than 252 bytes:
//   {1, lockmanerr, 1, random, 2, "invalid lock id (N)" / "invalid lock (N)" /
//   "invalid lock owner (N)" / "invalid lock key length (N)" / "invalid lock
//   mode (N)", 0} (the text is the thread's own and stays valid until its
//   fourth next such error), with a line
//   "Fatal lock manager error: ..., errno: ..." in the server log.  Entries
//   without a status vector log it and return false / 0.
// - failures of the table itself (the mutex, the mapping): logged as above;
//   the first one of the process that has a status vector is returned there
//   (this thread's hold on the table released first), any other ends the
//   process with exit code 1.  A table too small to be formatted ends it
//   with exit code 2.
//
// Processes: every process that maps the table runs a watcher thread on its
// wake-up event (process signal 1100).  An owner of another process that
// holds a wanted lock is asked to give way by setting its signal flag and
// posting 1100 to its process, whose watcher runs the owner's due blocking
// routines.  An owner of another process is purged (its locks released) only
// once that process is dead; a live owner's locks are never dropped.
//
// Blocking routines run with the table released, on the thread that found
// the conflict when the blocker's owner is of this process, else on the
// watcher thread of the owner's process (outside the engine scheduler); they
// may call the lock manager.  Routines and arguments are kept in the table as
// tokens of this process (platform/token.h).
//
// Threads: every entry may be called from any thread; a thread that waits
// leaves the engine scheduler around its sleep when it holds it.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/ipc/lock_table.h"
#include "qvapi.h"

namespace Kolvane {

// A blocking routine: called with its argument when another owner wants the
// lock.  The result is not used.
using LockBlockingRoutine = int (*)(void* argument);

// The wake-up signal number of lock owners.
inline constexpr int LOCK_wakeup_signal = 1100;

// Aggregates of LOCK_aggregate_data.
enum LockAggregate : int {
    LOCK_AGGREGATE_MIN = 1,
    LOCK_AGGREGATE_MAX = 2,
    LOCK_AGGREGATE_COUNT = 3,
    LOCK_AGGREGATE_SUM = 4,
    LOCK_AGGREGATE_AVERAGE = 5,
    LOCK_AGGREGATE_ANY = 6
};

// Registers an owner.  When *owner_handle is set, counts its use up and
// succeeds.  Otherwise maps the table when this process has not yet (the
// first mapping formats a new table and starts the watcher thread), and with
// create makes the owner (purging a leftover owner of the same id and type
// that belongs to this process or to a dead one) and stores its handle.
// -> 0 success, 1 failure (status set).
int LOCK_register_owner(QEL_STATUS* status, bool create, int32_t owner_id, uint8_t owner_type,
                        int32_t* owner_handle);

// Counts the owner's use down; at zero, for an owner of this process, purges
// it (every request released, its blocking queue emptied, the block freed)
// and clears the handle.
void LOCK_release_owner(QEL_STATUS* status, int32_t* owner_handle);

// Takes a lock: releases `prior_request` first (when not 0), finds or makes
// the lock (parent = the lock of `parent_request`, or none), and grants the
// request, waits for it, or denies it.  `data` is stored into the lock when
// the request is granted (0 leaves it).  -> the request id, or 0 with the
// status set.
int32_t LOCK_enqueue(int32_t prior_request, int32_t parent_request, uint8_t series, const uint8_t* key,
                     unsigned key_length, uint8_t mode, LockBlockingRoutine routine, void* argument, int32_t data,
                     int16_t wait, QEL_STATUS* status, int32_t owner_handle);

// Converts a request to another mode (up or down) with a new routine and
// argument.  -> true when granted; false when the owner is gone (use count
// 0) or the conversion is denied (status set; the request keeps its mode).
bool LOCK_change_level(int32_t request, uint8_t mode, int16_t wait, LockBlockingRoutine routine, void* argument,
                       QEL_STATUS* status);

// Lowers a request to the highest mode compatible with what the lock's
// waiting requests want; at mode 1 or below it is released.  -> the mode
// held afterwards, 0 when released (or the owner is gone).  A lower mode that
// the other holders do not admit (shared write beside shared write, lowered
// to protected read) leaves the request as it was.
uint8_t LOCK_lower_level(int32_t request, QEL_STATUS* status);

// Releases a request.  -> true; false when its owner is gone.
bool LOCK_deq(int32_t request);

// The data of the request's lock.
int32_t LOCK_fetch_data(int32_t request);

// The data of the lock named by (parent request's lock, series, key); 0 when
// no such lock exists.
int32_t LOCK_fetch_data_by_key(int32_t parent_request, uint8_t series, const uint8_t* key, unsigned key_length,
                               int32_t owner_handle);

// Sets the data of the request's lock.  -> data.
int32_t LOCK_store_data(int32_t request, int32_t data);

// Over the locks of `series` whose parent is the lock of `parent_request`
// and whose data is not 0: LockAggregate (5: integer average, 0 when none;
// 6: 1 when any exists).  0 for a null parent, a series above 6, or an
// aggregate outside 1..6.
int32_t LOCK_aggregate_data(int32_t parent_request, uint8_t series, int aggregate);

// Runs routine(argument) through the owner's blocking queue at once (with
// the table released).  Only for owners of this process; others are left
// alone.
void LOCK_queue_owner_ast(LockBlockingRoutine routine, void* argument, int32_t owner_handle);

// -> true; does nothing.
bool LOCK_no_action();

// Stops the watcher thread and unmaps the table (the exit cleanup does it
// too).  Owners of this process stay in the table; the process's next
// registration maps it again and reads the settings anew.  No other thread
// may be inside the lock manager.
void LOCK_unmap_table();

// ---- for tests and the lock printer's checks ----

// The table as this process maps it (null when not mapped), and its mapped
// length.  Read it only while no other thread of the process changes it.
void* LOCK_table_base_for_tests();
uint32_t LOCK_mapped_length_for_tests();

// A copy of the table's header taken under the table mutex, for counters
// that other threads (this process's watcher among them) change at any
// moment; all zeros when the table is not mapped.  The copy's own taking
// counts in lhb_acquires.
LockHeader LOCK_header_copy_for_tests();

// Runs work while holding the table mutex, as any taker of the table does,
// so that a test changing the table by hand races with no other thread
// (this process's watcher takes the table at any moment).  Work must not
// call the lock manager.  -> false when the table is not mapped or could
// not be taken (work not run).
bool LOCK_hold_table_for_tests(const std::function<void()>& work);

// Takes the table (repairing what an ended holder left, as every taker
// does) and checks it with LOCK_check_table.  -> true when it is sound; else
// false with the fault in problem (size bytes).  False with "not mapped"
// when this process has not mapped the table.
bool LOCK_validate_table(char* problem, size_t size);

}  // namespace Kolvane
