// lock_table.h: the lock table, the shared region in which the lock manager
// keeps every owner, lock and request, byte for byte, so that every process
// that maps it (the server, the lock printer) reads the same layout.
//
// All numbers are little-endian and fixed-width.  Every reference between
// blocks is a 32-bit offset from the start of the region (0 = none), so the
// region may be mapped at different addresses and may grow.  Byte 0 of every
// block is its type: 1 header, 3 request, 4 lock, 5 history entry, 7 secondary
// header, 8 owner, 0 a free block kept on the free queue of its kind.
//
// OffsetQueue, 8 bytes: a queue head or a member's link.  An empty head
// points at itself in both words; a member is found from its link by
// subtracting the link's position in the member's block.
//   | offset | size | field                          |
//   |--------|------|--------------------------------|
//   |      0 |    4 | forward: offset of next link   |
//   |      4 |    4 | backward: offset of prior link |
//
// LockHeader, at offset 0; 260 bytes of fields, the hash slots behind them,
// then 8 reserved bytes, so the first block begins at 268 + 8 x slots.
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 1                                                |
//   |      1 |    1 | version 114                                           |
//   |      2 |    2 | not used                                              |
//   |      4 |    4 | offset of the secondary header                        |
//   |      8 |    4 | active owner: the owner holding the table mutex, 0    |
//   |        |      | none, -1 while initialising or creating an owner      |
//   |     12 |    8 | queue of all owners                                   |
//   |     20 |    8 | free owner blocks                                     |
//   |     28 |    8 | free lock blocks                                      |
//   |     36 |    8 | free request blocks                                   |
//   |     44 |    4 | length of the region                                  |
//   |     48 |    4 | used: bytes carved from the start of the region       |
//   |     52 |    2 | number of hash slots (101..2048)                      |
//   |     54 |    2 | flags: bit 0 grant order                              |
//   |     56 |    8 | not used                                              |
//   |     64 |    4 | history ring: the next (oldest) entry                 |
//   |     68 |    4 | process counter: one per process that maps the table  |
//   |     72 |    4 | not used                                              |
//   |     76 |    4 | deadlock scan interval, seconds                       |
//   |     80 |    4 | acquire spins                                         |
//   |     84 |   40 | counters: acquires, acquire blocks, acquire retries,  |
//   |        |      | retry successes, enqueues, converts, downgrades,      |
//   |        |      | dequeues, data reads, data writes (4 bytes each)      |
//   |    124 |    4 | data queries                                          |
//   |    128 |   28 | operations per series: 7 counters (index 1..6 the     |
//   |        |      | series, 0 for series 0 and every series above 6)      |
//   |    156 |   36 | waits, rejects, timeouts, blocking routines           |
//   |        |      | delivered, direct signals (0), indirect signals (0),  |
//   |        |      | wake-ups, deadlock scans, deadlocks (4 bytes each)    |
//   |    192 |   12 | not used                                              |
//   |    204 |   56 | series data queues: 7 heads, series 0..6              |
//   |    260 | 8 x n| hash slots: one queue head per slot of lock blocks    |
//
// LockSecondaryHeader, 60 bytes: the event-log ring, the intent words of
// the one queue operation under way (see LOCK_repair_queue) and the lock
// being changed (whose counts the next taker of an abandoned table makes
// again from its requests).
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 7                                                |
//   |      1 |    3 | 0                                                     |
//   |      4 |    4 | event-log ring: the next (oldest) entry               |
//   |      8 |    4 | remove node: link being removed, 0 when none          |
//   |     12 |    4 | insert queue: head being inserted into, 0 when none   |
//   |     16 |    4 | insert prior: that head's backward word before it     |
//   |     20 |    4 | lock being changed: the lock whose requests, counts   |
//   |        |      | or state the holder is changing, 0 when none          |
//   |     24 |   36 | not used                                              |
//
// LockOwner, 72 bytes.
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 8                                                |
//   |      1 |    1 | owner type: 1 process, 2 database, 3 attachment       |
//   |      2 |    2 | use count: registrations not yet released             |
//   |      4 |    4 | owner id (unique with the owner type)                 |
//   |      8 |    4 | delivery flags: 0x10 blocking routines being delivered|
//   |     12 |    4 | not used                                              |
//   |     16 |    8 | link in the header's owner queue                      |
//   |     24 |    8 | its requests (links lrq_own_requests)                 |
//   |     32 |    8 | its requests whose blocking routine is due            |
//   |        |      | (links lrq_own_blocks)                                |
//   |     40 |    4 | pending request: the request it waits for, 0 none     |
//   |     44 |    4 | process id of the owning process                      |
//   |     48 |    4 | user id (0)                                           |
//   |     52 |    8 | not used                                              |
//   |     60 |    4 | wake-up event of the owning process: a token, read    |
//   |        |      | only inside that process                              |
//   |     64 |    2 | waiting: 1 while it sleeps on its wake-up event       |
//   |     66 |    2 | flags: LOCK_OWNER_*                                   |
//   |     68 |    2 | blockers signalled for the current wait               |
//   |     70 |    2 | not used                                              |
//
// LockBlock, 54 bytes and the key; allocated as 56 + key length rounded up
// to 4 (the key space, fixed when the block is first carved).
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 4                                                |
//   |      1 |    1 | state: highest mode granted                           |
//   |      2 |    1 | key space                                             |
//   |      3 |    1 | key length                                            |
//   |      4 |    8 | its requests in arrival order (links lrq_lbl_requests)|
//   |     12 |    8 | link in its hash slot's chain                         |
//   |     20 |    8 | link in its series data queue (data != 0, a parent,   |
//   |        |      | series 0..6)                                          |
//   |     28 |    4 | data                                                  |
//   |     32 |    4 | parent lock, 0 none                                   |
//   |     36 |    1 | series                                                |
//   |     37 |    1 | flags (0)                                             |
//   |     38 |    2 | pending: its waiting requests                         |
//   |     40 |   14 | granted counts: 7 x u16, modes 0..6                   |
//   |     54 |    n | key bytes                                             |
//
// LockRequest, 48 bytes.
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 3                                                |
//   |      1 |    1 | flags: LOCK_REQUEST_*                                 |
//   |      2 |    1 | requested mode                                        |
//   |      3 |    1 | state: granted mode, 0 while nothing is granted       |
//   |      4 |    4 | owner                                                 |
//   |      8 |    4 | lock                                                  |
//   |     12 |    4 | data to store into the lock at grant (0: leave it)    |
//   |     16 |    8 | link lrq_own_requests                                 |
//   |     24 |    8 | link lrq_lbl_requests (also the free-queue link)      |
//   |     32 |    8 | link lrq_own_blocks                                   |
//   |     40 |    4 | blocking routine: a token of the owning process, 0    |
//   |     44 |    4 | argument of the blocking routine: a token, 0 for null |
//
// LockHistoryEntry, 20 bytes; two rings of 256 linked in a circle through
// their next words: the history (anchor at header 64) and the event log
// (anchor at secondary header 4).  An anchor names the oldest entry, which
// the next record overwrites.
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | type 5                                                |
//   |      1 |    1 | operation (LOCK_HISTORY_OPS)                          |
//   |      2 |    2 | not used                                              |
//   |      4 |    4 | next entry                                            |
//   |      8 |    4 | owner (or -1)                                         |
//   |     12 |    4 | lock                                                  |
//   |     16 |    4 | request                                               |
//
// Invariants: every queue is circular and consistent in both directions
// whenever the table mutex is free; at most one queue operation is under way
// at a time (the mutex holder's), and its intent words name it, so a taker of
// an abandoned mutex can finish or undo it (LOCK_repair_queue); the lock
// being changed is named too, and its counts are made again.  A lock block
// is on exactly one hash chain; a request of a lock is on its lock's queue
// and its owner's queue, and on its owner's blocking queue exactly when flag
// 0x01 is set; a request without a lock (flag 0x40) is only on its owner's
// blocking queue.  Blocks are never given back to the region, only put on the
// free queue of their kind with type 0: owners linked through their owner
// link, locks through their hash link, requests through lrq_lbl_requests.
// Mode 0 holds nothing: granted count 0 stays 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Kolvane {

static_assert(std::endian::native == std::endian::little,
              "the lock table is little-endian and read in place");

inline constexpr uint8_t LOCK_TABLE_VERSION = 114;
inline constexpr const char* LOCK_TABLE_FILE = "%s.lck";
inline constexpr uint32_t LOCK_TABLE_GROWTH = 32768;
inline constexpr int LOCK_MIN_HASH_SLOTS = 101;
inline constexpr int LOCK_MAX_HASH_SLOTS = 2048;
inline constexpr int LOCK_HISTORY_RING = 256;

// Block types.
enum LockBlockType : uint8_t {
    LOCK_TYPE_FREE = 0,
    LOCK_TYPE_HEADER = 1,
    LOCK_TYPE_REQUEST = 3,
    LOCK_TYPE_LOCK = 4,
    LOCK_TYPE_HISTORY = 5,
    LOCK_TYPE_SECONDARY = 7,
    LOCK_TYPE_OWNER = 8
};

enum LOCK_MODE : uint8_t {
    LOCK_MODE_NONE = 0,
    LOCK_MODE_NULL = 1,
    LOCK_MODE_SHARED_READ = 2,
    LOCK_MODE_PROTECTED_READ = 3,
    LOCK_MODE_SHARED_WRITE = 4,
    LOCK_MODE_PROTECTED_WRITE = 5,
    LOCK_MODE_EXCLUSIVE = 6
};
inline constexpr int LOCK_MODE_COUNT = 7;

// Compatibility of a requested mode (first index) with a held mode.
extern const bool LOCK_COMPATIBILITY[LOCK_MODE_COUNT][LOCK_MODE_COUNT];
inline bool LOCK_compatible(unsigned requested, unsigned held) {
    return requested < LOCK_MODE_COUNT && held < LOCK_MODE_COUNT && LOCK_COMPATIBILITY[requested][held];
}

// Lock series: the kind of a lock's key (the engine's lock types).
enum LOCK_SERIES : uint8_t {
    LOCK_SERIES_MISCELLANEOUS = 0,
    LOCK_SERIES_DATABASE = 1,
    LOCK_SERIES_RELATION = 2,
    LOCK_SERIES_PAGE = 3,
    LOCK_SERIES_TRANSACTION = 4,
    LOCK_SERIES_RELATION_EXISTENCE = 5,
    LOCK_SERIES_INDEX_EXISTENCE = 6
};
inline constexpr int LOCK_SERIES_COUNT = 7;
// The per-series counter a series counts in: 1..6 themselves, all others 0.
inline unsigned LOCK_series_index(unsigned series) { return series < LOCK_SERIES_COUNT ? series : 0; }
// "database", "relation", "page", "transaction", "relation existence",
// "index existence", and "miscellaneous" for 0 and every higher series.
const char* LOCK_series_label(unsigned series);

enum LOCK_HISTORY_OPS : uint8_t {
    LOCK_HIS_NA = 0,
    LOCK_HIS_ENQ = 1,
    LOCK_HIS_DEQ = 2,
    LOCK_HIS_CONVERT = 3,
    LOCK_HIS_SIGNAL = 4,
    LOCK_HIS_POST = 5,
    LOCK_HIS_WAIT = 6,
    LOCK_HIS_DEL_PROC = 7,
    LOCK_HIS_DEL_LOCK = 8,
    LOCK_HIS_DEL_REQ = 9,
    LOCK_HIS_DENY = 10,
    LOCK_HIS_GRANT = 11,
    LOCK_HIS_LEAVE = 12,
    LOCK_HIS_SCAN = 13,
    LOCK_HIS_DEAD = 14,
    LOCK_HIS_ENTER = 15,
    LOCK_HIS_BUG = 16,
    LOCK_HIS_ACTIVE = 17,
    LOCK_HIS_CLEANUP = 18,
    LOCK_HIS_DEL_OWNER = 19
};
inline constexpr int LOCK_HISTORY_OP_COUNT = 20;
// The printer's name of an operation ("n/a", "ENQ", ... "DEL_OWNER"); "n/a"
// for a code outside the list.
const char* LOCK_history_op_name(unsigned op);

// Header flags.
inline constexpr uint16_t LOCK_HEADER_GRANT_ORDER = 0x0001;

// Owner delivery flags (own_ast_flags).
inline constexpr uint32_t LOCK_OWNER_DELIVERING = 0x10;

// Owner flags (own_flags).
inline constexpr uint16_t LOCK_OWNER_SCANNED = 0x0002;
inline constexpr uint16_t LOCK_OWNER_SIGNAL = 0x0008;
inline constexpr uint16_t LOCK_OWNER_WAKEUP = 0x0020;
inline constexpr uint16_t LOCK_OWNER_NO_BLOCKERS = 0x0100;

// Owner types.
inline constexpr uint8_t LOCK_OWNER_PROCESS = 1;
inline constexpr uint8_t LOCK_OWNER_DATABASE = 2;
inline constexpr uint8_t LOCK_OWNER_ATTACHMENT = 3;

// Request flags (lrq_flags).
inline constexpr uint8_t LOCK_REQUEST_BLOCKING = 0x01;
inline constexpr uint8_t LOCK_REQUEST_PENDING = 0x02;
inline constexpr uint8_t LOCK_REQUEST_REJECTED = 0x08;
inline constexpr uint8_t LOCK_REQUEST_DEADLOCK = 0x20;  // on the path of the current walk
inline constexpr uint8_t LOCK_REQUEST_FREE_AFTER = 0x40;
inline constexpr uint8_t LOCK_REQUEST_CHECKED = 0x80;

struct OffsetQueue {
    uint32_t srq_forward;
    uint32_t srq_backward;
};

struct LockHeader {
    uint8_t lhb_type;
    uint8_t lhb_version;
    uint16_t lhb_unused1;
    uint32_t lhb_secondary;
    int32_t lhb_active_owner;
    OffsetQueue lhb_owners;
    OffsetQueue lhb_free_owners;
    OffsetQueue lhb_free_locks;
    OffsetQueue lhb_free_requests;
    uint32_t lhb_length;
    uint32_t lhb_used;
    uint16_t lhb_hash_slots;
    uint16_t lhb_flags;
    uint32_t lhb_unused2;
    uint32_t lhb_unused3;
    uint32_t lhb_history;
    uint32_t lhb_process_count;
    uint32_t lhb_unused4;
    uint32_t lhb_scan_interval;
    uint32_t lhb_acquire_spins;
    uint32_t lhb_acquires;
    uint32_t lhb_acquire_blocks;
    uint32_t lhb_acquire_retries;
    uint32_t lhb_retry_success;
    uint32_t lhb_enqs;
    uint32_t lhb_converts;
    uint32_t lhb_downgrades;
    uint32_t lhb_deqs;
    uint32_t lhb_read_data;
    uint32_t lhb_write_data;
    uint32_t lhb_query_data;
    uint32_t lhb_operations[LOCK_SERIES_COUNT];
    uint32_t lhb_waits;
    uint32_t lhb_denies;
    uint32_t lhb_timeouts;
    uint32_t lhb_blocks;
    uint32_t lhb_direct_sigs;
    uint32_t lhb_indirect_sigs;
    uint32_t lhb_wakeups;
    uint32_t lhb_scans;
    uint32_t lhb_deadlocks;
    uint32_t lhb_unused5[3];
    OffsetQueue lhb_data[LOCK_SERIES_COUNT];
    // The hash slots follow at offset 260.
};

struct LockSecondaryHeader {
    uint8_t shb_type;
    uint8_t shb_flags;
    uint16_t shb_unused1;
    uint32_t shb_history;
    uint32_t shb_remove_node;
    uint32_t shb_insert_queue;
    uint32_t shb_insert_prior;
    uint32_t shb_lock_change;
    uint32_t shb_unused2[9];
};

struct LockOwner {
    uint8_t own_type;
    uint8_t own_owner_type;
    uint16_t own_count;
    int32_t own_owner_id;
    uint32_t own_ast_flags;
    uint32_t own_unused1;
    OffsetQueue own_lhb_owners;
    OffsetQueue own_requests;
    OffsetQueue own_blocks;
    uint32_t own_pending_request;
    uint32_t own_process_id;
    uint32_t own_process_uid;
    uint32_t own_unused2[2];
    uint32_t own_wakeup;
    uint16_t own_waiting;
    uint16_t own_flags;
    uint16_t own_blockers;
    uint16_t own_unused3;
};

struct LockBlock {
    uint8_t lbl_type;
    uint8_t lbl_state;
    uint8_t lbl_size;
    uint8_t lbl_length;
    OffsetQueue lbl_requests;
    OffsetQueue lbl_lhb_hash;
    OffsetQueue lbl_lhb_data;
    int32_t lbl_data;
    uint32_t lbl_parent;
    uint8_t lbl_series;
    uint8_t lbl_flags;
    uint16_t lbl_pending_lrq_count;
    uint16_t lbl_counts[LOCK_MODE_COUNT];
    uint8_t lbl_key[2];  // the key begins here and runs into the key space
};

struct LockRequest {
    uint8_t lrq_type;
    uint8_t lrq_flags;
    uint8_t lrq_requested;
    uint8_t lrq_state;
    uint32_t lrq_owner;
    uint32_t lrq_lock;
    int32_t lrq_data;
    OffsetQueue lrq_own_requests;
    OffsetQueue lrq_lbl_requests;
    OffsetQueue lrq_own_blocks;
    uint32_t lrq_ast_routine;
    uint32_t lrq_ast_argument;
};

struct LockHistoryEntry {
    uint8_t his_type;
    uint8_t his_operation;
    uint16_t his_unused;
    uint32_t his_next;
    int32_t his_process;
    uint32_t his_lock;
    uint32_t his_request;
};

// Where the hash slots begin, and the bytes reserved behind them.
inline constexpr uint32_t LOCK_HASH_SLOTS_OFFSET = 260;
inline constexpr uint32_t LOCK_HEADER_RESERVED = 8;
// The first block of a table with this many slots.
inline constexpr uint32_t LOCK_first_block(unsigned slots) {
    return LOCK_HASH_SLOTS_OFFSET + 8 * slots + LOCK_HEADER_RESERVED;
}
inline constexpr uint32_t LOCK_KEY_OFFSET = 54;
// The longest key: its space, rounded up to 4, must fit the one-byte key
// space field.
inline constexpr unsigned LOCK_MAX_KEY_LENGTH = 252;
inline constexpr uint32_t LOCK_key_space(unsigned key_length) { return (key_length + 3) & ~3u; }
// Bytes carved for a lock block of that key space.
inline constexpr uint32_t LOCK_lock_block_size(unsigned key_space) { return 56 + key_space; }

static_assert(sizeof(OffsetQueue) == 8);
static_assert(offsetof(OffsetQueue, srq_forward) == 0 && offsetof(OffsetQueue, srq_backward) == 4);

static_assert(sizeof(LockHeader) == LOCK_HASH_SLOTS_OFFSET);
static_assert(offsetof(LockHeader, lhb_type) == 0);
static_assert(offsetof(LockHeader, lhb_version) == 1);
static_assert(offsetof(LockHeader, lhb_unused1) == 2);
static_assert(offsetof(LockHeader, lhb_secondary) == 4);
static_assert(offsetof(LockHeader, lhb_active_owner) == 8);
static_assert(offsetof(LockHeader, lhb_owners) == 12);
static_assert(offsetof(LockHeader, lhb_free_owners) == 20);
static_assert(offsetof(LockHeader, lhb_free_locks) == 28);
static_assert(offsetof(LockHeader, lhb_free_requests) == 36);
static_assert(offsetof(LockHeader, lhb_length) == 44);
static_assert(offsetof(LockHeader, lhb_used) == 48);
static_assert(offsetof(LockHeader, lhb_hash_slots) == 52);
static_assert(offsetof(LockHeader, lhb_flags) == 54);
static_assert(offsetof(LockHeader, lhb_unused2) == 56);
static_assert(offsetof(LockHeader, lhb_unused3) == 60);
static_assert(offsetof(LockHeader, lhb_history) == 64);
static_assert(offsetof(LockHeader, lhb_process_count) == 68);
static_assert(offsetof(LockHeader, lhb_unused4) == 72);
static_assert(offsetof(LockHeader, lhb_scan_interval) == 76);
static_assert(offsetof(LockHeader, lhb_acquire_spins) == 80);
static_assert(offsetof(LockHeader, lhb_acquires) == 84);
static_assert(offsetof(LockHeader, lhb_acquire_blocks) == 88);
static_assert(offsetof(LockHeader, lhb_acquire_retries) == 92);
static_assert(offsetof(LockHeader, lhb_retry_success) == 96);
static_assert(offsetof(LockHeader, lhb_enqs) == 100);
static_assert(offsetof(LockHeader, lhb_converts) == 104);
static_assert(offsetof(LockHeader, lhb_downgrades) == 108);
static_assert(offsetof(LockHeader, lhb_deqs) == 112);
static_assert(offsetof(LockHeader, lhb_read_data) == 116);
static_assert(offsetof(LockHeader, lhb_write_data) == 120);
static_assert(offsetof(LockHeader, lhb_query_data) == 124);
static_assert(offsetof(LockHeader, lhb_operations) == 128);
static_assert(offsetof(LockHeader, lhb_waits) == 156);
static_assert(offsetof(LockHeader, lhb_denies) == 160);
static_assert(offsetof(LockHeader, lhb_timeouts) == 164);
static_assert(offsetof(LockHeader, lhb_blocks) == 168);
static_assert(offsetof(LockHeader, lhb_direct_sigs) == 172);
static_assert(offsetof(LockHeader, lhb_indirect_sigs) == 176);
static_assert(offsetof(LockHeader, lhb_wakeups) == 180);
static_assert(offsetof(LockHeader, lhb_scans) == 184);
static_assert(offsetof(LockHeader, lhb_deadlocks) == 188);
static_assert(offsetof(LockHeader, lhb_unused5) == 192);
static_assert(offsetof(LockHeader, lhb_data) == 204);

static_assert(sizeof(LockSecondaryHeader) == 60);
static_assert(offsetof(LockSecondaryHeader, shb_type) == 0);
static_assert(offsetof(LockSecondaryHeader, shb_flags) == 1);
static_assert(offsetof(LockSecondaryHeader, shb_unused1) == 2);
static_assert(offsetof(LockSecondaryHeader, shb_history) == 4);
static_assert(offsetof(LockSecondaryHeader, shb_remove_node) == 8);
static_assert(offsetof(LockSecondaryHeader, shb_insert_queue) == 12);
static_assert(offsetof(LockSecondaryHeader, shb_insert_prior) == 16);
static_assert(offsetof(LockSecondaryHeader, shb_lock_change) == 20);
static_assert(offsetof(LockSecondaryHeader, shb_unused2) == 24);

static_assert(sizeof(LockOwner) == 72);
static_assert(offsetof(LockOwner, own_type) == 0);
static_assert(offsetof(LockOwner, own_owner_type) == 1);
static_assert(offsetof(LockOwner, own_count) == 2);
static_assert(offsetof(LockOwner, own_owner_id) == 4);
static_assert(offsetof(LockOwner, own_ast_flags) == 8);
static_assert(offsetof(LockOwner, own_unused1) == 12);
static_assert(offsetof(LockOwner, own_lhb_owners) == 16);
static_assert(offsetof(LockOwner, own_requests) == 24);
static_assert(offsetof(LockOwner, own_blocks) == 32);
static_assert(offsetof(LockOwner, own_pending_request) == 40);
static_assert(offsetof(LockOwner, own_process_id) == 44);
static_assert(offsetof(LockOwner, own_process_uid) == 48);
static_assert(offsetof(LockOwner, own_unused2) == 52);
static_assert(offsetof(LockOwner, own_wakeup) == 60);
static_assert(offsetof(LockOwner, own_waiting) == 64);
static_assert(offsetof(LockOwner, own_flags) == 66);
static_assert(offsetof(LockOwner, own_blockers) == 68);
static_assert(offsetof(LockOwner, own_unused3) == 70);

static_assert(sizeof(LockBlock) == 56);
static_assert(offsetof(LockBlock, lbl_type) == 0);
static_assert(offsetof(LockBlock, lbl_state) == 1);
static_assert(offsetof(LockBlock, lbl_size) == 2);
static_assert(offsetof(LockBlock, lbl_length) == 3);
static_assert(offsetof(LockBlock, lbl_requests) == 4);
static_assert(offsetof(LockBlock, lbl_lhb_hash) == 12);
static_assert(offsetof(LockBlock, lbl_lhb_data) == 20);
static_assert(offsetof(LockBlock, lbl_data) == 28);
static_assert(offsetof(LockBlock, lbl_parent) == 32);
static_assert(offsetof(LockBlock, lbl_series) == 36);
static_assert(offsetof(LockBlock, lbl_flags) == 37);
static_assert(offsetof(LockBlock, lbl_pending_lrq_count) == 38);
static_assert(offsetof(LockBlock, lbl_counts) == 40);
static_assert(offsetof(LockBlock, lbl_key) == LOCK_KEY_OFFSET);

static_assert(sizeof(LockRequest) == 48);
static_assert(offsetof(LockRequest, lrq_type) == 0);
static_assert(offsetof(LockRequest, lrq_flags) == 1);
static_assert(offsetof(LockRequest, lrq_requested) == 2);
static_assert(offsetof(LockRequest, lrq_state) == 3);
static_assert(offsetof(LockRequest, lrq_owner) == 4);
static_assert(offsetof(LockRequest, lrq_lock) == 8);
static_assert(offsetof(LockRequest, lrq_data) == 12);
static_assert(offsetof(LockRequest, lrq_own_requests) == 16);
static_assert(offsetof(LockRequest, lrq_lbl_requests) == 24);
static_assert(offsetof(LockRequest, lrq_own_blocks) == 32);
static_assert(offsetof(LockRequest, lrq_ast_routine) == 40);
static_assert(offsetof(LockRequest, lrq_ast_argument) == 44);

static_assert(sizeof(LockHistoryEntry) == 20);
static_assert(offsetof(LockHistoryEntry, his_type) == 0);
static_assert(offsetof(LockHistoryEntry, his_operation) == 1);
static_assert(offsetof(LockHistoryEntry, his_unused) == 2);
static_assert(offsetof(LockHistoryEntry, his_next) == 4);
static_assert(offsetof(LockHistoryEntry, his_process) == 8);
static_assert(offsetof(LockHistoryEntry, his_lock) == 12);
static_assert(offsetof(LockHistoryEntry, his_request) == 16);

// A block at an offset of the table mapped at base.
template <typename T>
inline T* LOCK_at(void* base, uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}
inline uint32_t LOCK_offset_of(const void* base, const void* block) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(block) - static_cast<const uint8_t*>(base));
}
inline LockHeader* LOCK_header(void* base) { return static_cast<LockHeader*>(base); }
// The head of hash slot i.
inline OffsetQueue* LOCK_hash_slot(void* base, unsigned slot) {
    return LOCK_at<OffsetQueue>(base, LOCK_HASH_SLOTS_OFFSET + 8 * slot);
}
inline uint8_t* LOCK_key_of(LockBlock* lock) { return reinterpret_cast<uint8_t*>(lock) + LOCK_KEY_OFFSET; }

// The hash slot of a key: the key bytes written in turn into a 4-byte
// little-endian word, byte i at position i mod 4 (later bytes overwrite
// earlier ones), the word modulo the number of slots.
uint32_t LOCK_hash_word(const uint8_t* key, unsigned length);
inline uint32_t LOCK_hash(const uint8_t* key, unsigned length, unsigned slots) {
    return LOCK_hash_word(key, length) % slots;
}

// LockHashSlots brought into 101..2048.
int LOCK_clamp_hash_slots(int slots);

// ---- queues ----
// Offsets name links (the OffsetQueue inside a block, or a head).  Every
// change records its intent in the secondary header (when the table has one)
// and clears it when done, so that LOCK_repair_queue can complete it.

// An empty queue: the head points at itself.
void LOCK_queue_init(void* base, uint32_t head);
bool LOCK_queue_empty(void* base, uint32_t head);
// Links node at the tail of the queue at head (that is, just before head;
// with a member's link as head the node goes in front of that member).
void LOCK_queue_insert(void* base, uint32_t head, uint32_t node);
// Unlinks node; it is left pointing at itself.
void LOCK_queue_remove(void* base, uint32_t node);
// Completes the queue operation that an ended holder of the mutex left:
// a removal is finished; an insertion is undone (the head's backward word
// and the prior's forward word get back their values from before it).  Both
// intent words are cleared.  -> true when there was something to repair.
bool LOCK_repair_queue(void* base);

// A routine the lock table's own queue operations (LOCK_queue_insert and
// LOCK_queue_remove) call at their start and at their end, for tests that
// end a holder between any two of its queue operations; null (the default)
// for none.
using LockQueueHook = void (*)();
void LOCK_set_queue_hook_for_tests(LockQueueHook hook);

// The same operations for any table laid out with OffsetQueue links (the
// event table too): its intent words are three consecutive u32 {remove node,
// insert queue, insert prior} at offset `intent` of the table, 0 when it has
// none.  The forms above use the lock table's secondary header.
void LOCK_queue_insert_with(void* base, uint32_t intent, uint32_t head, uint32_t node);
void LOCK_queue_remove_with(void* base, uint32_t intent, uint32_t node);
bool LOCK_repair_queue_with(void* base, uint32_t intent);

// The block whose link at `link_position` is the link at `link`.
template <typename T>
inline T* LOCK_member(void* base, uint32_t link, size_t link_position) {
    return LOCK_at<T>(base, link - static_cast<uint32_t>(link_position));
}

// ---- the table ----
// Carves size bytes (rounded up to 4) from the used end when they fit in the
// header's length.  -> the block's offset, 0 when it does not fit.
uint32_t LOCK_carve(void* base, uint32_t size);

struct LockTableSettings {
    int hash_slots = LOCK_MIN_HASH_SLOTS;  // already clamped
    bool grant_order = true;
    uint32_t scan_interval = 10;
    uint32_t acquire_spins = 0;
};

// Formats a new table of `length` bytes mapped at base: the header (its 268
// + 8 x slots bytes zeroed and set), the queue heads and hash slots empty,
// then the secondary header and the two rings of 256 history entries; the
// active owner word is left at 0.  -> false when the length is too small
// (the table is then not usable).
bool LOCK_format_table(void* base, uint32_t length, const LockTableSettings& settings);

// Records an operation in the history ring, or (event_log) in the event log.
void LOCK_record(void* base, bool event_log, uint8_t operation, int32_t owner, uint32_t lock, uint32_t request);

// Checks the structure of the table mapped at base (read with the table
// held): every queue (owners, the free queues, hash chains, data queues, each
// owner's requests and blocking requests, each lock's requests) is circular
// and consistent in both directions, with every member a block of the right
// type inside the used part of the table; a request on a lock's queue names
// that lock and a live owner on whose queue it is; a lock's granted counts,
// pending count and state match its requests; no queue operation is under
// way.  -> true when sound; else false with the first fault described in
// problem (size bytes, may be null).
bool LOCK_check_table(void* base, char* problem, size_t size);

}  // namespace Kolvane
