// engine_lock.h: the engine's only road to the lock manager: EngineLock
// blocks and their owners; taking, converting, lowering and dropping them;
// in-process waits between attachments and groups of compatible locks.
#pragma once

// Results: true = done; false = not granted because of `deadlock`,
// `lock_conflict` or `lock_timeout`, the code left in the thread's status
// vector ({1, code, 0}) for the caller to post or ignore.  Any other failure
// of the lock manager is thrown (ERRS_rethrow, with its texts saved in the
// thread's string area); a `lockmanerr` first marks the database
// bugchecked (DBB_bugchecked).  Misuse of the interface (unknown owner kind
// or lock type) is LCK_fatal_error, which posts `db_corrupt`.
//
// The context argument may be null: the thread's engine context is taken.
// Every call records the context's attachment in the block (its last user).
// The wait argument is the lock manager's: 0 no wait, positive wait, negative
// at most that many seconds.
//
// Owners (all ids are 32 bits, never an address):
//   | kind | owner       | owner id                                   | handle         |
//   |------|-------------|--------------------------------------------|----------------|
//   |    1 | process     | the process id                             | one per process|
//   |    2 | database    | a number unique in this process (from 1)   | database record|
//   |    3 | attachment  | the attachment id; when 0 or already used  | attachment     |
//   |      |             | by another attachment of this process, a   | record         |
//   |      |             | number of this process from 0x40000000 on  |                |
// (the lock manager purges a registration of this process under the same
// id and type, so two live owners of one process never share an id).
//
// Blocking routines: the block's routine and object go to the lock manager,
// which keeps them as tokens of this process in the table and releases the
// tokens when the request goes (LCK_drop, a refused take, LCK_step_down to
// nothing).  The lock manager calls a routine on the thread that found the
// conflict (inside the scheduler when that thread was), or on its watcher
// thread outside the scheduler when the conflict came from another process;
// routines take care of their own engine context.
//
// In-process waits (the queued routines): before going to the lock manager
// with a wait, a thread looks through the queued-lock lists of every
// attachment of the lock's database for a block last used by another
// attachment, of the same type, parent request and key, whose logical level
// is incompatible with the wanted one; it waits in that block's queue
// (ENGSVC_wait_on_queue) until the block is dropped or lowered, and looks
// again.  A wait that would close a chain of attachments waiting for each
// other returns false with `deadlock` at once.
//
// In-process compatible groups: blocks with a compatibility owner, used by
// one attachment, with the same type, parent request and key, share one lock
// manager request.  The attachment's table (19 chains, made on first use
// from the database's permanent pool) holds each group's first block; the
// others hang from it through next_in_group.  The group's request carries
// the group's own blocking routine (which calls every member's routine,
// inside the scheduler) with the group's first block as its argument; when
// that block leaves, the argument moves to the new first block.  The request
// is held at the highest level any member wants and lowered when a member
// leaves; it is released with the last member.
//
// All routines run inside the engine scheduler (the lock manager leaves it
// while it sleeps).  The lists, the tables and the queues are only touched
// there; the group's blocking routine and a wake from the lock manager's
// watcher thread enter the scheduler first.
//
// Invariants:
//   1. A block is held exactly when its request id is set; logical is the
//      level the block wants, physical the level the lock manager holds.
//   2. A block is in at most one queued-lock list and in at most one group.
//   3. The in-process waits belong to the entry layer and are reached only
//      through engine_services.h; without an installed wait, a queued take
//      that meets a blocking block is refused with `deadlock` rather than
//      wait for a wake nobody could send.

#include <cstddef>
#include <cstdint>

#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Lock types (the lock manager's series) and the owner each is taken under.
enum EngineLockType : int32_t {
    LKT_DATABASE = 1,             // key: file id (12 bytes); database
    LKT_RELATION = 2,             // attachment
    LKT_PAGE_BUFFER = 3,          // key: page number; database
    LKT_TRANSACTION = 4,          // attachment
    LKT_RELATION_EXISTENCE = 5,   // database
    LKT_INDEX_EXISTENCE = 6,      // key: relation id x 1000 + index id; database
    LKT_ATTACHMENT = 7,           // attachment
    LKT_SHADOW = 8,               // key: shadow count; database
    LKT_SWEEP = 9,                // attachment
    LKT_INDEX_BLOCK = 12,         // database
    LKT_PROCEDURE_EXISTENCE = 15, // database
    LKT_SHADOW_UPDATE = 17        // attachment
};
inline constexpr int32_t LKT_first = 1;
inline constexpr int32_t LKT_last = 17;

// Owner kinds of LCK_init and LCK_fini (the lock manager's owner types).
inline constexpr int kLckOwnerProcess = LOCK_OWNER_PROCESS;
inline constexpr int kLckOwnerDatabase = LOCK_OWNER_DATABASE;
inline constexpr int kLckOwnerAttachment = LOCK_OWNER_ATTACHMENT;

// Pool block type of an EngineLock.
inline constexpr int16_t kLckBlockType = 6;
// Key bytes held inside the block; longer keys need a longer allocation.
inline constexpr uint16_t kLckInlineKey = 4;
// Chains of an attachment's table of compatible groups.
inline constexpr int kLckCompatibleChains = ATT_compatible_lock_chains;
// First owner id handed to an attachment whose own id is 0 or in use.
inline constexpr int32_t kLckSpareOwnerIds = 0x40000000;

struct EngineLock {
    EngineLock* parent = nullptr;          // its request is the lock manager parent (null: none)
    EngineLock* next = nullptr;            // attachment's list of queued locks
    EngineLock* prior = nullptr;
    EngineLock* next_hash = nullptr;       // chain of the attachment's compatible table
    EngineLock* next_in_group = nullptr;   // next block of the same compatible group
    DatabaseRecord* database = nullptr;
    void* object = nullptr;                // argument of the blocking routine
    void* compatible_owner = nullptr;      // set: an in-process compatible lock
    void* compatible_owner2 = nullptr;
    AttachmentRecord* attachment = nullptr;  // last user, set by every call
    // The attachment whose queued-lock list holds the block (null: in none),
    // so that it can be unlinked whoever used it last.
    AttachmentRecord* queued_in = nullptr;
    EngineWaitQueue waiting;               // threads of other attachments waiting for it
    LockBlockingRoutine blocking_routine = nullptr;  // null: none
    int32_t request_id = 0;                // lock manager request, 0 when not held
    int32_t* owner_handle = nullptr;       // the owner handle it is taken under
    uint16_t key_length = 0;
    uint8_t logical = 0;                   // level this block wants (LOCK_MODE)
    uint8_t physical = 0;                  // level held in the lock manager
    int32_t data = 0;
    int32_t type = 0;                      // EngineLockType
    uint8_t key_start[kLckInlineKey] = {};  // first key bytes; see key()

    // The key bytes: key_length of them, kLckInlineKey inside the block and
    // the rest in the longer allocation behind it (LCK_allocate).
    uint8_t* key() { return reinterpret_cast<uint8_t*>(this) + offsetof(EngineLock, key_start); }
    const uint8_t* key() const { return reinterpret_cast<const uint8_t*>(this) + offsetof(EngineLock, key_start); }
};

// Bytes an EngineLock with a key of key_length bytes takes.
inline size_t LCK_block_size(uint16_t key_length) {
    return sizeof(EngineLock) + (key_length > kLckInlineKey ? key_length - kLckInlineKey : 0);
}

// A fresh block (block type 6) from pool with room for key_length key bytes
// and key_length set.  Released with BlockPool::release once dropped.
EngineLock* LCK_allocate(BlockPool* pool, int32_t type, uint16_t key_length);

// Sets a 4-byte key (a number, in the machine's byte order).
void LCK_set_key(EngineLock* lock, int32_t value);

// ---- owners ----

// Registers (creates) the owner of the kind under its handle, or counts the
// use of a registered one up.  -> 0.  Unknown kind: "Invalid lock owner type
// in LCK_init ()".
int LCK_init(EngineContext* context, int owner_kind);

// Counts the owner's use down; at 0 the lock manager purges it (every lock
// it holds is released) and the handle becomes 0.  Unknown kind: "Invalid
// lock owner type in LCK_fini ()".
void LCK_fini(EngineContext* context, int owner_kind);

// The owner handle a lock of the type is taken under: the attachment's for
// types 2, 4, 7, 9, 10, 14 and 17, the database's for the others of 1..17.
// Outside 1..17: "Invalid lock type in LCK_get_owner_handle ()".
int32_t* LCK_get_owner_handle(EngineContext* context, int32_t lock_type);

// ---- taking, converting, lowering, dropping ----

// Takes the lock at level (a held block's request is released first).  The
// block's earlier waiters are woken and it leaves any queued-lock list.
bool LCK_take(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait);

// LCK_take, but with a wait and the scheduler enabled, first waits inside the
// process for blocks of other attachments, then tries without waiting, then
// (status reset) with the caller's wait; a block taken so goes to the head
// of the attachment's queued-lock list.  Otherwise exactly LCK_take.
bool LCK_take_queued(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait);

// Converts a held lock to level (for a compatible lock through its group).
// A refused conversion keeps what the block held.
bool LCK_set_level(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait);

// LCK_set_level after waiting inside the process, as LCK_take_queued.
bool LCK_set_level_queued(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait);

// While no other process has asked for the database lock (DBB_state_locks_real
// clear): records level as the logical level and returns true.  Otherwise
// converts without waiting (LCK_set_level_if_shared) or takes
// (LCK_take_if_shared).
bool LCK_set_level_if_shared(EngineContext* context, EngineLock* lock, uint8_t level);
bool LCK_take_if_shared(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait);

// When the logical level is set and differs from the physical one, takes the
// lock at the logical level, waiting; a refusal is bugcheck 159.
void LCK_ensure_level(EngineContext* context, EngineLock* lock);

// When held, lowers the physical level to the highest level the other
// requests admit (for a compatible lock: the highest level its group's
// members want); the logical level follows.  At level 0 the request is gone
// and data and request id are 0.  Waiters in the block's queue are woken to
// look again.  -> true.
bool LCK_step_down(EngineContext* context, EngineLock* lock);

// Releases the lock when held, clears levels, data and request id, takes it
// off its queued-lock list and wakes every thread in its queue.
void LCK_drop(EngineContext* context, EngineLock* lock);

// ---- data ----

// The data of the lock of this block's key under the parent's request,
// without holding it (0 when no such lock exists).
int32_t LCK_peek_data(EngineLock* lock);
// Sets the data of the held lock and of the block.
void LCK_put_data(EngineLock* lock, int32_t data);
// LOCK_aggregate_data over the locks of series whose parent is this lock.
int32_t LCK_query_series(EngineLock* lock, uint8_t series, int aggregate);

// Runs the block's blocking routine again: at once for a compatible lock,
// else through the lock manager's queue of the block's owner.
void LCK_repost_ast(EngineLock* lock);

// Writes "Fatal lock interface error: <text>" to the server log and posts
// `db_corrupt` with the text.
[[noreturn]] void LCK_fatal_error(const char* text);

// ---- for tests ----

// The first block of the compatible group the block belongs to, found in
// the table of its last attachment (null when it is in none).
EngineLock* LCK_group_of_for_tests(const EngineLock* lock);

}  // namespace Kolvane
