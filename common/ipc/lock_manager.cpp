// lock_manager.cpp: the lock manager over the shared lock table: mapping and
// formatting the table, the table mutex with the repair of an abandoned
// holder's queue operation, owners, enqueue and conversion, grants, waits and
// deadlock scans, blocking routines (here and through other processes'
// watcher threads), and lock data.
//
// Invariants:
//  1. Every change of the table is made holding the table mutex, and every
//     pointer into the table is taken after the last acquire or allocation
//     (both may move the view); offsets are what survives a release.
//  2. The active owner word names the acting owner while the mutex is held
//     and is 0 otherwise; finding it set (or the mutex abandoned) on acquire
//     means the last holder died: its one queue operation is repaired and
//     the counts of the lock it was changing are made again from the lock's
//     requests.  Every other step is ordered so that what a holder ended
//     between two steps leaves is found and finished by the purge of its
//     owner: a request leaves its lock before its owner, and a lock is
//     hashed only once its first request is on it.
//  3. A waiter takes its wake-up generation while it holds the table, before
//     anything that may let the table go, and checks its own request after
//     every wake: the event is the process's, shared by all its waiters.
//  4. Tokens (routines, arguments) are looked up and released only by the
//     process whose owner made them; another process's owners are signalled
//     (flag and signal 1100), never run here.
//  5. An owner of another process is purged only when that process is dead.
// Transitions of a request: enqueue -> granted | pending (wait_for_grant)
// -> granted (grant, by whoever releases or lowers) | rejected (deadlock
// victim or time-out, then released by its own thread) -> released
// (release_request, by LOCK_deq, a downgrade to 1, or a purge).
#include "common/ipc/lock_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/config/config.h"
#include "common/config/host_process.h"
#include "common/errors/server_log.h"
#include "common/errors/status_vector.h"
#include "common/process/cleanups.h"
#include "common/process/named_mutex.h"
#include "common/process/process_signals.h"
#include "common/process/shared_region.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/token.h"

namespace Kolvane {

namespace {

using Clock = std::chrono::steady_clock;

// Links of the blocks, as offsets within their blocks.
constexpr uint32_t kOwnerLink = offsetof(LockOwner, own_lhb_owners);
constexpr uint32_t kOwnerRequests = offsetof(LockOwner, own_requests);
constexpr uint32_t kOwnerBlocks = offsetof(LockOwner, own_blocks);
constexpr uint32_t kRequestOwnLink = offsetof(LockRequest, lrq_own_requests);
constexpr uint32_t kRequestLockLink = offsetof(LockRequest, lrq_lbl_requests);
constexpr uint32_t kRequestBlockLink = offsetof(LockRequest, lrq_own_blocks);
constexpr uint32_t kLockRequests = offsetof(LockBlock, lbl_requests);
constexpr uint32_t kLockHashLink = offsetof(LockBlock, lbl_lhb_hash);
constexpr uint32_t kLockDataLink = offsetof(LockBlock, lbl_lhb_data);
constexpr uint32_t kHeaderOwners = offsetof(LockHeader, lhb_owners);
constexpr uint32_t kHeaderFreeOwners = offsetof(LockHeader, lhb_free_owners);
constexpr uint32_t kHeaderFreeLocks = offsetof(LockHeader, lhb_free_locks);
constexpr uint32_t kHeaderFreeRequests = offsetof(LockHeader, lhb_free_requests);
constexpr uint32_t kHeaderData = offsetof(LockHeader, lhb_data);

// The process's view of the lock manager.  base and length change only under
// the table mutex (the holder follows or makes growth), so every pointer into
// the table is taken afresh after each acquire and after each allocation.
struct ManagerState {
    std::mutex map_lock;  // mapping and unmapping
    std::atomic<bool> mapped{false};
    SharedRegion region;
    NamedMutex mutex;
    uint8_t* base = nullptr;
    uint32_t length = 0;
    uint32_t pid = 0;
    int32_t mem_size = 262144;
    LockTableSettings table_settings;
    uint32_t spins = 0;
    bool grant_order = true;
    uint32_t local_owner_id = 0;         // the process counter value taken at mapping
    plat::SyncObject* wakeup = nullptr;  // this process's signal-1100 event
    plat::Token wakeup_token = plat::kNullToken;
    plat::ThreadHandle watcher;
    std::atomic<bool> watcher_stop{false};
    std::atomic<bool> fatal_reported{false};
    bool mutex_failed = false;
};

ManagerState& state() {
    // Never destroyed: exit cleanups and late threads may still reach it.
    static ManagerState* instance = new ManagerState;
    return *instance;
}

thread_local bool t_holding = false;
thread_local int32_t t_acting = 0;
thread_local char t_texts[4][128];
thread_local int t_text_next = 0;
char g_fatal_text[128];

uint8_t* B() { return state().base; }
LockHeader* H() { return LOCK_header(state().base); }
template <typename T>
T* at(uint32_t offset) {
    return LOCK_at<T>(state().base, offset);
}
OffsetQueue* link_at(uint32_t offset) { return at<OffsetQueue>(offset); }

// ---- errors ----

constexpr const char* kOutOfRoomText = "lock manager out of room";

void set_lockmanerr(QEL_STATUS* status, const char* text) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_lockmanerr;
    status[2] = STATUS_ARG_CODE;
    status[3] = qel_random;
    status[4] = STATUS_ARG_STRING;
    status[5] = STATUS_word(text);
    status[6] = STATUS_ARG_END;
}

void set_out_of_room(QEL_STATUS* status) {
    if (!status)
        return;
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_random;
    status[2] = STATUS_ARG_STRING;
    status[3] = STATUS_word(kOutOfRoomText);
    status[4] = STATUS_ARG_END;
}

void set_denied(QEL_STATUS* status, int16_t wait) {
    if (!status)
        return;
    status[0] = STATUS_ARG_CODE;
    status[1] = wait > 0 ? qel_deadlock : wait == 0 ? qel_lock_conflict : qel_lock_timeout;
    status[2] = STATUS_ARG_END;
}

void unlock_table();

// A bad id or argument from the caller: logged, and reported in the status
// when there is one; the process goes on.
void caller_error(QEL_STATUS* status, const char* format, long value) {
    const int error = errno;
    char* text = t_texts[t_text_next];
    t_text_next = (t_text_next + 1) % 4;
    std::snprintf(text, sizeof t_texts[0], format, value);
    vtd__write_log("Fatal lock manager error: %s, errno: %d", text, error);
    if (status)
        set_lockmanerr(status, text);
}

// A failure of the table itself.  The first one of the process that comes
// with a status vector is returned there (this thread's hold released
// first); any other ends the process.
void table_fatal(QEL_STATUS* status, const char* text) {
    const int error = errno;
    vtd__write_log("Fatal lock manager error: %s, errno: %d", text, error);
    std::fprintf(stderr, "Fatal lock manager error: %s, errno: %d\n", text, error);
    std::fflush(stderr);
    if (status && !state().fatal_reported.exchange(true)) {
        std::snprintf(g_fatal_text, sizeof g_fatal_text, "%s", text);
        if (t_holding)
            unlock_table();
        set_lockmanerr(status, g_fatal_text);
        return;
    }
    plat::process::exit(1);
}

// ---- validation ----

bool block_ok(int64_t offset, size_t size, uint8_t type) {
    LockHeader* header = H();
    if (offset <= 0 || offset % 4 != 0 || offset < LOCK_first_block(header->lhb_hash_slots) ||
        static_cast<uint64_t>(offset) + size > header->lhb_used)
        return false;
    return *at<uint8_t>(static_cast<uint32_t>(offset)) == type;
}

bool owner_ok(int64_t offset) { return block_ok(offset, sizeof(LockOwner), LOCK_TYPE_OWNER); }
bool lock_ok(int64_t offset) { return block_ok(offset, sizeof(LockBlock), LOCK_TYPE_LOCK); }
bool request_ok(int64_t offset) { return block_ok(offset, sizeof(LockRequest), LOCK_TYPE_REQUEST); }

// A request id from a caller: a request of a lock.
bool checked_request(int32_t id, QEL_STATUS* status) {
    if (!request_ok(id)) {
        caller_error(status, "invalid lock id (%ld)", id);
        return false;
    }
    const uint32_t lock = at<LockRequest>(static_cast<uint32_t>(id))->lrq_lock;
    if (!lock_ok(lock)) {
        caller_error(status, "invalid lock (%ld)", static_cast<long>(lock));
        return false;
    }
    return true;
}

// ---- the table mutex ----

void recount_lock(uint32_t lock_offset);
void grant_waiters(uint32_t lock_offset);
void settle_lock(uint32_t lock_offset);

uint32_t* lock_change_word() {
    const uint32_t second = H()->lhb_secondary;
    return second ? &at<LockSecondaryHeader>(second)->shb_lock_change : nullptr;
}

// Names the lock whose requests, counts or state the holder is about to
// change; a taker of the table after a holder that ended makes its counts
// again (see repair_lock_change).  Cleared when the table is let go.
void lock_changing(uint32_t lock_offset) {
    if (uint32_t* word = lock_change_word())
        *word = lock_offset;
}

// The lock an ended holder was changing, settled: freed when it was left
// without requests (a release cut short before the lock went), otherwise
// its counts made again from its requests and its waiters granted.
void repair_lock_change() {
    uint32_t* word = lock_change_word();
    if (!word || !*word)
        return;
    const uint32_t lock_offset = *word;
    if (lock_ok(lock_offset))
        settle_lock(lock_offset);
    *lock_change_word() = 0;
}

void unlock_table() {
    ManagerState& s = state();
    if (s.base) {
        if (uint32_t* word = lock_change_word())
            *word = 0;
        H()->lhb_active_owner = 0;
    }
    t_holding = false;
    if (SYNC_named_mutex_unlock(&s.mutex) != 0)
        table_fatal(nullptr, "semop failed (release)");
}

// Takes the table for the acting owner (-1 when there is none).  -> false
// with the status set when the mutex fails (a fatal error) or this process
// cannot follow the table's growth (out of room); the table is not held then.
bool acquire_table(int32_t acting, QEL_STATUS* status) {
    ManagerState& s = state();
    bool obtained = SYNC_named_mutex_try_lock(&s.mutex) == 0;
    const bool blocked = !obtained;
    bool spin_success = false;
    for (uint32_t attempt = 1; !obtained && attempt < s.spins; ++attempt) {
        obtained = SYNC_named_mutex_try_lock(&s.mutex) == 0;
        spin_success = obtained;
    }
    if (!obtained && SYNC_named_mutex_lock(&s.mutex) != 0) {
        table_fatal(status, "semop failed (acquire)");
        return false;
    }
    t_holding = true;
    const bool abandoned = s.mutex.abandoned;

    // Another process grew the table: follow it before reading past our view.
    const uint32_t length = H()->lhb_length;
    if (length > s.length) {
        QEL_STATUS local[QEL_STATUS_LENGTH];
        void* view = SYNC_remap_shared_file(local, &s.region, length, false);
        if (!view) {
            t_holding = false;
            SYNC_named_mutex_unlock(&s.mutex);
            set_out_of_room(status);
            return false;
        }
        s.base = static_cast<uint8_t*>(view);
        s.length = length;
    }

    LockHeader* header = H();
    ++header->lhb_acquires;
    if (blocked) {
        ++header->lhb_acquire_blocks;
        ++header->lhb_acquire_retries;
    }
    if (spin_success)
        ++header->lhb_retry_success;
    const int32_t prior = header->lhb_active_owner;
    header->lhb_active_owner = acting;
    t_acting = acting;
    if (prior != 0 || abandoned) {
        // The previous holder ended without releasing: finish or undo the
        // queue operation it left.
        LOCK_record(B(), true, LOCK_HIS_ACTIVE, prior, 0, 0);
        LOCK_repair_queue(B());
        repair_lock_change();
    }
    return true;
}

// Acquires, trying again while this process cannot follow the table's growth
// (for the steps that must take the table back, as after a blocking routine).
void acquire_table_again(int32_t acting) {
    while (!acquire_table(acting, nullptr))
        plat::sleep_ms(100);
}

void set_acting(int32_t owner) {
    H()->lhb_active_owner = owner;
    t_acting = owner;
}

void release_table() {
    LockHeader* header = H();
    if (header->lhb_active_owner != t_acting)
        table_fatal(nullptr, "release when not owner");
    if (header->lhb_active_owner == 0)
        table_fatal(nullptr, "release when not active");
    unlock_table();
}

// The lock table's routines for its holds (process/named_mutex.h).
struct LockTableMutex {
    static bool acquire(int32_t acting, QEL_STATUS* status) { return acquire_table(acting, status); }
    static void acquire_again(int32_t acting) { acquire_table_again(acting); }
    static bool holding() { return t_holding; }
    static void release() { release_table(); }
};
using TableHold = TableMutexHold<LockTableMutex>;

// ---- allocation ----

uint32_t allocate(uint32_t size, QEL_STATUS* status) {
    ManagerState& s = state();
    uint32_t offset = LOCK_carve(B(), size);
    if (offset)
        return offset;
    const uint64_t grown = static_cast<uint64_t>(H()->lhb_length) + LOCK_TABLE_GROWTH;
    QEL_STATUS local[QEL_STATUS_LENGTH];
    void* view = grown <= UINT32_MAX ? SYNC_remap_shared_file(local, &s.region, static_cast<int64_t>(grown), true)
                                     : nullptr;
    if (!view) {
        set_out_of_room(status);
        return 0;
    }
    s.base = static_cast<uint8_t*>(view);
    s.length = static_cast<uint32_t>(grown);
    H()->lhb_length = static_cast<uint32_t>(grown);
    offset = LOCK_carve(B(), size);
    if (!offset)
        set_out_of_room(status);
    return offset;
}

// The first block of the free list at head (linked at link) or, when the
// list is empty, a new one of size bytes -> 0 (status set) when the table
// has no room left.
uint32_t reuse_or_allocate(uint32_t head, uint32_t link, uint32_t size, QEL_STATUS* status) {
    if (LOCK_queue_empty(B(), head))
        return allocate(size, status);
    const uint32_t first = link_at(head)->srq_forward;
    LOCK_queue_remove(B(), first);
    return first - link;
}

uint32_t allocate_request(QEL_STATUS* status) {
    const uint32_t offset = reuse_or_allocate(kHeaderFreeRequests, kRequestLockLink, sizeof(LockRequest), status);
    if (!offset)
        return 0;
    LockRequest* request = at<LockRequest>(offset);
    std::memset(request, 0, sizeof *request);
    request->lrq_type = LOCK_TYPE_REQUEST;
    LOCK_queue_init(B(), offset + kRequestOwnLink);
    LOCK_queue_init(B(), offset + kRequestLockLink);
    LOCK_queue_init(B(), offset + kRequestBlockLink);
    return offset;
}

uint32_t allocate_lock(unsigned key_space, QEL_STATUS* status) {
    uint32_t offset = 0;
    for (uint32_t link = link_at(kHeaderFreeLocks)->srq_forward; link != kHeaderFreeLocks;
         link = link_at(link)->srq_forward) {
        if (LOCK_member<LockBlock>(B(), link, kLockHashLink)->lbl_size == key_space) {
            LOCK_queue_remove(B(), link);
            offset = link - kLockHashLink;
            break;
        }
    }
    if (!offset && !(offset = allocate(LOCK_lock_block_size(key_space), status)))
        return 0;
    LockBlock* lock = at<LockBlock>(offset);
    std::memset(lock, 0, LOCK_lock_block_size(key_space));
    lock->lbl_type = LOCK_TYPE_LOCK;
    lock->lbl_size = static_cast<uint8_t>(key_space);
    LOCK_queue_init(B(), offset + kLockRequests);
    LOCK_queue_init(B(), offset + kLockHashLink);
    LOCK_queue_init(B(), offset + kLockDataLink);
    return offset;
}

uint32_t allocate_owner(QEL_STATUS* status) {
    const uint32_t offset = reuse_or_allocate(kHeaderFreeOwners, kOwnerLink, sizeof(LockOwner), status);
    if (!offset)
        return 0;
    LockOwner* owner = at<LockOwner>(offset);
    std::memset(owner, 0, sizeof *owner);
    LOCK_queue_init(B(), offset + kOwnerLink);
    LOCK_queue_init(B(), offset + kOwnerRequests);
    LOCK_queue_init(B(), offset + kOwnerBlocks);
    return offset;
}

// Whether an owner block belongs to this process (its tokens are ours).
bool owner_is_ours(uint32_t owner) { return at<LockOwner>(owner)->own_process_id == state().pid; }

void release_tokens(LockRequest* request, bool ours) {
    if (ours) {
        plat::token_release(request->lrq_ast_routine);
        plat::token_release(request->lrq_ast_argument);
    }
    request->lrq_ast_routine = plat::kNullToken;
    request->lrq_ast_argument = plat::kNullToken;
}

void set_routine(uint32_t request_offset, LockBlockingRoutine routine, void* argument) {
    LockRequest* request = at<LockRequest>(request_offset);
    release_tokens(request, owner_is_ours(request->lrq_owner));
    if (routine) {
        request->lrq_ast_routine = plat::token_register_routine(routine);
        request->lrq_ast_argument = plat::token_register(argument);
    }
}

// Puts a request on the free queue; its tokens are released when they are
// this process's.
void free_request(uint32_t offset) {
    LockRequest* request = at<LockRequest>(offset);
    release_tokens(request, owner_ok(request->lrq_owner) && owner_is_ours(request->lrq_owner));
    request->lrq_type = LOCK_TYPE_FREE;
    request->lrq_flags = 0;
    request->lrq_owner = 0;
    request->lrq_lock = 0;
    LOCK_queue_insert(B(), kHeaderFreeRequests, offset + kRequestLockLink);
}

// ---- locks and their data ----

uint32_t find_lock(uint32_t parent, uint8_t series, const uint8_t* key, unsigned length) {
    const uint32_t head = LOCK_HASH_SLOTS_OFFSET + 8 * LOCK_hash(key, length, H()->lhb_hash_slots);
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        LockBlock* lock = LOCK_member<LockBlock>(B(), link, kLockHashLink);
        if (lock->lbl_parent == parent && lock->lbl_series == series && lock->lbl_length == length &&
            (length == 0 || std::memcmp(LOCK_key_of(lock), key, length) == 0))
            return link - kLockHashLink;
    }
    return 0;
}

bool in_data_queue(uint32_t lock) {
    const uint32_t link = lock + kLockDataLink;
    return link_at(link)->srq_forward != link;
}

void data_queue_remove(uint32_t lock) {
    if (in_data_queue(lock))
        LOCK_queue_remove(B(), lock + kLockDataLink);
}

// Into its series data queue, before the first lock of the same parent whose
// data is not below its own, else at the end.
void data_queue_insert(uint32_t lock_offset) {
    LockBlock* lock = at<LockBlock>(lock_offset);
    if (lock->lbl_data == 0 || lock->lbl_parent == 0 || lock->lbl_series >= LOCK_SERIES_COUNT)
        return;
    const uint32_t head = kHeaderData + 8 * lock->lbl_series;
    uint32_t before = head;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        LockBlock* other = LOCK_member<LockBlock>(B(), link, kLockDataLink);
        if (other->lbl_parent == lock->lbl_parent && other->lbl_data >= lock->lbl_data) {
            before = link;
            break;
        }
    }
    LOCK_queue_insert(B(), before, lock_offset + kLockDataLink);
}

void set_lock_data(uint32_t lock, int32_t data) {
    data_queue_remove(lock);
    at<LockBlock>(lock)->lbl_data = data;
    data_queue_insert(lock);
}

// The highest mode granted on the lock, leaving out one grant of `except`
// (0: none).  Mode 0 holds nothing and is not counted.
uint8_t highest_mode(const LockBlock* lock, unsigned except) {
    for (unsigned mode = LOCK_MODE_EXCLUSIVE; mode > LOCK_MODE_NONE; --mode) {
        const unsigned count = lock->lbl_counts[mode] - (mode == except ? 1u : 0u);
        if (count > 0)
            return static_cast<uint8_t>(mode);
    }
    return LOCK_MODE_NONE;
}

uint8_t state_without(uint32_t lock, uint32_t request) {
    return highest_mode(at<LockBlock>(lock), at<LockRequest>(request)->lrq_state);
}

void series_count(uint32_t lock) { ++H()->lhb_operations[LOCK_series_index(at<LockBlock>(lock)->lbl_series)]; }

// ---- waking and granting ----

void post_wakeup(uint32_t pid) {
    ManagerState& s = state();
    if (pid == s.pid) {
        plat::OsError error;
        plat::set_event(s.wakeup, &error);
        return;
    }
    SYNC_post_process_signal(pid, LOCK_wakeup_signal, nullptr);
}

void wake_owner(uint32_t owner_offset) {
    if (!owner_ok(owner_offset))
        return;
    LockOwner* owner = at<LockOwner>(owner_offset);
    if (!owner->own_waiting || (owner->own_flags & LOCK_OWNER_WAKEUP))
        return;
    owner->own_flags |= LOCK_OWNER_WAKEUP;
    ++H()->lhb_wakeups;
    post_wakeup(owner->own_process_id);
}

void grant(uint32_t request_offset, uint32_t lock_offset) {
    lock_changing(lock_offset);
    LockRequest* request = at<LockRequest>(request_offset);
    LockBlock* lock = at<LockBlock>(lock_offset);
    LOCK_record(B(), false, LOCK_HIS_GRANT, static_cast<int32_t>(request->lrq_owner), lock_offset, request_offset);
    if (request->lrq_state)  // a conversion: the old grant leaves
        --lock->lbl_counts[request->lrq_state];
    if (request->lrq_requested)
        ++lock->lbl_counts[request->lrq_requested];
    request->lrq_state = request->lrq_requested;
    if (request->lrq_data) {
        set_lock_data(lock_offset, request->lrq_data);
        request->lrq_data = 0;
    }
    lock->lbl_state = highest_mode(lock, 0);
    if (request->lrq_flags & LOCK_REQUEST_PENDING) {
        request->lrq_flags &= static_cast<uint8_t>(~LOCK_REQUEST_PENDING);
        if (lock->lbl_pending_lrq_count)
            --lock->lbl_pending_lrq_count;
    }
    wake_owner(request->lrq_owner);
}

void grant_waiters(uint32_t lock_offset) {
    const bool grant_order = state().grant_order;
    const uint32_t head = lock_offset + kLockRequests;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const uint32_t request_offset = link - kRequestLockLink;
        LockRequest* request = at<LockRequest>(request_offset);
        if (!(request->lrq_flags & LOCK_REQUEST_PENDING))
            continue;
        if (LOCK_compatible(request->lrq_requested, state_without(lock_offset, request_offset))) {
            grant(request_offset, lock_offset);
        } else {
            wake_owner(request->lrq_owner);
            if (grant_order)
                break;
        }
    }
}

// Sets the lock's granted counts, pending count and state from the requests
// on its queue, which is what they count.
void recount_lock(uint32_t lock_offset) {
    LockBlock* lock = at<LockBlock>(lock_offset);
    uint16_t counts[LOCK_MODE_COUNT] = {};
    uint16_t pending = 0;
    const uint32_t head = lock_offset + kLockRequests;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const LockRequest* request = LOCK_member<LockRequest>(B(), link, kRequestLockLink);
        if (request->lrq_state > LOCK_MODE_NONE && request->lrq_state < LOCK_MODE_COUNT)
            ++counts[request->lrq_state];
        if (request->lrq_flags & LOCK_REQUEST_PENDING)
            ++pending;
    }
    std::memcpy(lock->lbl_counts, counts, sizeof counts);
    lock->lbl_pending_lrq_count = pending;
    lock->lbl_state = highest_mode(lock, 0);
}

bool linked(uint32_t link) { return link_at(link)->srq_forward != link; }

// A lock whose requests just changed: freed when none is left (off its
// hash chain and data queue, onto the free list), otherwise counted again
// and its waiters granted what they now may have.  Safe to do again, so it
// also finishes the change of a holder that ended part way.
void settle_lock(uint32_t lock_offset) {
    if (LOCK_queue_empty(B(), lock_offset + kLockRequests)) {
        LOCK_queue_remove(B(), lock_offset + kLockHashLink);
        data_queue_remove(lock_offset);
        LockBlock* lock = at<LockBlock>(lock_offset);
        lock->lbl_type = LOCK_TYPE_FREE;
        lock->lbl_data = 0;
        lock->lbl_parent = 0;
        LOCK_queue_insert(B(), kHeaderFreeLocks, lock_offset + kLockHashLink);
    } else {
        recount_lock(lock_offset);
        grant_waiters(lock_offset);
    }
}

// Unlinks a request from its lock and owner and frees it; a lock left
// without requests is freed, otherwise its waiters are granted.  The steps
// run in an order that a holder ended at any point leaves the request on its
// owner's queue until its lock no longer knows it, and each step may be done
// again: purging the ended holder's owner releases the request anew and
// finishes the work.  A request that never reached a lock (its holder ended
// inside an enqueue) has no lock steps.
void release_request(uint32_t request_offset) {
    LockRequest* request = at<LockRequest>(request_offset);
    const uint32_t lock_offset = request->lrq_lock;
    const uint32_t owner_offset = request->lrq_owner;
    if (lock_ok(lock_offset))
        lock_changing(lock_offset);
    if (linked(request_offset + kRequestLockLink))
        LOCK_queue_remove(B(), request_offset + kRequestLockLink);
    if (lock_ok(lock_offset)) {
        settle_lock(lock_offset);
    }
    if (owner_ok(owner_offset) && at<LockOwner>(owner_offset)->own_pending_request == request_offset)
        at<LockOwner>(owner_offset)->own_pending_request = 0;
    if (linked(request_offset + kRequestBlockLink))
        LOCK_queue_remove(B(), request_offset + kRequestBlockLink);
    LOCK_queue_remove(B(), request_offset + kRequestOwnLink);
    free_request(request_offset);
}

// ---- owners ----

void purge_owner(uint32_t owner_offset) {
    LOCK_record(B(), true, LOCK_HIS_DEL_OWNER, static_cast<int32_t>(owner_offset), 0, 0);
    while (!LOCK_queue_empty(B(), owner_offset + kOwnerRequests))
        release_request(link_at(owner_offset + kOwnerRequests)->srq_forward - kRequestOwnLink);
    while (!LOCK_queue_empty(B(), owner_offset + kOwnerBlocks)) {
        const uint32_t link = link_at(owner_offset + kOwnerBlocks)->srq_forward;
        LOCK_queue_remove(B(), link);
        free_request(link - kRequestBlockLink);
    }
    LOCK_queue_remove(B(), owner_offset + kOwnerLink);
    LockOwner* owner = at<LockOwner>(owner_offset);
    owner->own_type = LOCK_TYPE_FREE;
    owner->own_owner_type = 0;
    owner->own_count = 0;
    owner->own_owner_id = 0;
    owner->own_process_id = 0;
    owner->own_flags = 0;
    owner->own_ast_flags = 0;
    owner->own_pending_request = 0;
    owner->own_waiting = 0;
    LOCK_queue_insert(B(), kHeaderFreeOwners, owner_offset + kOwnerLink);
}

// Whether the process of an owner block has ended.  This process is never
// dead; a process we may not signal still counts as alive.
bool owner_process_dead(uint32_t owner_offset) {
    const uint32_t pid = at<LockOwner>(owner_offset)->own_process_id;
    return pid != state().pid && !HOST_process_exists(pid);
}

// Purges the owners of processes that have ended.
void purge_dead_owners() {
    std::vector<uint32_t> alive;
    uint32_t link = link_at(kHeaderOwners)->srq_forward;
    while (link != kHeaderOwners) {
        const uint32_t next = link_at(link)->srq_forward;
        const uint32_t owner = link - kOwnerLink;
        const uint32_t pid = at<LockOwner>(owner)->own_process_id;
        if (pid != state().pid && std::find(alive.begin(), alive.end(), pid) == alive.end()) {
            if (HOST_process_exists(pid))
                alive.push_back(pid);
            else
                purge_owner(owner);
        }
        link = next;
    }
}

// ---- blocking routines ----

// Runs the owner's due blocking routines, the table released around each
// call.  acting: the waiting owner whose blockers these are (0: none).
void deliver(TableHold& hold, uint32_t owner_offset, uint32_t acting) {
    while (owner_ok(owner_offset) && at<LockOwner>(owner_offset)->own_count > 0 &&
           !LOCK_queue_empty(B(), owner_offset + kOwnerBlocks)) {
        const uint32_t link = link_at(owner_offset + kOwnerBlocks)->srq_forward;
        const uint32_t request_offset = link - kRequestBlockLink;
        LOCK_queue_remove(B(), link);
        LockRequest* request = at<LockRequest>(request_offset);
        const uint8_t flags = request->lrq_flags;
        request->lrq_flags &= static_cast<uint8_t>(~LOCK_REQUEST_BLOCKING);
        if (flags & LOCK_REQUEST_BLOCKING) {
            ++H()->lhb_blocks;
            LOCK_record(B(), false, LOCK_HIS_POST, static_cast<int32_t>(owner_offset), request->lrq_lock,
                        request_offset);
        }
        auto routine = plat::token_lookup_routine<LockBlockingRoutine>(request->lrq_ast_routine);
        void* argument = plat::token_lookup(request->lrq_ast_argument);
        if (flags & LOCK_REQUEST_FREE_AFTER)
            free_request(request_offset);
        if (routine) {
            const int32_t keep = t_acting;
            hold.release();
            routine(argument);
            hold.acquire_again(keep);
        }
        if ((flags & LOCK_REQUEST_BLOCKING) && acting && owner_ok(acting)) {
            LockOwner* waiter = at<LockOwner>(acting);
            if (waiter->own_blockers && --waiter->own_blockers == 0)
                waiter->own_flags |= LOCK_OWNER_NO_BLOCKERS;
        }
    }
    if (owner_ok(owner_offset))
        at<LockOwner>(owner_offset)->own_ast_flags &= ~LOCK_OWNER_DELIVERING;
}

// Asks an owner to run its due blocking routines: at once when it is of this
// process, else through its process's watcher (signal flag and signal 1100).
void signal_owner(TableHold& hold, uint32_t owner_offset, uint32_t acting) {
    LockOwner* owner = at<LockOwner>(owner_offset);
    if (owner->own_ast_flags & LOCK_OWNER_DELIVERING)
        return;
    owner->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_SIGNAL);
    owner->own_ast_flags |= LOCK_OWNER_DELIVERING;
    if (!owner_is_ours(owner_offset)) {
        owner->own_ast_flags &= ~LOCK_OWNER_DELIVERING;
        owner->own_flags |= LOCK_OWNER_SIGNAL;
        if (SYNC_post_process_signal(owner->own_process_id, LOCK_wakeup_signal, nullptr) != 0 &&
            owner_process_dead(owner_offset))
            purge_owner(owner_offset);
        return;
    }
    deliver(hold, owner_offset, acting);
}

// Puts the blocking requests of the waiting request on their owners'
// blocking queues and signals those owners; the owners of ended processes
// that hold an incompatible grant are purged on the way.  Stores the number
// of blocking requests (those with a routine) as the waiter's blockers.
void ask_blockers(TableHold& hold, uint32_t waiter, uint32_t request_offset) {
    std::vector<uint32_t> owners;
    uint16_t count = 0;
restart:
    owners.clear();
    count = 0;
    {
        LockRequest* request = at<LockRequest>(request_offset);
        const uint32_t head = request->lrq_lock + kLockRequests;
        for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
            const uint32_t blocker_offset = link - kRequestLockLink;
            if (blocker_offset == request_offset)
                continue;
            LockRequest* blocker = at<LockRequest>(blocker_offset);
            if (LOCK_compatible(request->lrq_requested, blocker->lrq_state))
                continue;
            const uint32_t owner = blocker->lrq_owner;
            if (owner_process_dead(owner)) {
                purge_owner(owner);
                goto restart;
            }
            if (!blocker->lrq_ast_routine)
                continue;
            if (!(blocker->lrq_flags & LOCK_REQUEST_BLOCKING)) {
                LOCK_queue_insert(B(), owner + kOwnerBlocks, blocker_offset + kRequestBlockLink);
                blocker->lrq_flags |= LOCK_REQUEST_BLOCKING;
            }
            if (owner != waiter && std::find(owners.begin(), owners.end(), owner) == owners.end())
                owners.push_back(owner);
            ++count;
            if (blocker->lrq_state == LOCK_MODE_EXCLUSIVE)
                break;
        }
    }
    LockOwner* waiting = at<LockOwner>(waiter);
    waiting->own_blockers = count;
    if (count == 0)
        waiting->own_flags |= LOCK_OWNER_NO_BLOCKERS;
    else
        waiting->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_NO_BLOCKERS);
    for (uint32_t owner : owners) {
        if (owner_ok(owner))
            signal_owner(hold, owner, waiter);
    }
}

// ---- deadlock scan ----

uint32_t deadlock_walk(uint32_t request_offset, bool& conclusive) {
    LockRequest* request = at<LockRequest>(request_offset);
    if (request->lrq_flags & LOCK_REQUEST_CHECKED)
        return 0;
    if (request->lrq_flags & LOCK_REQUEST_DEADLOCK)
        return request_offset;
    request->lrq_flags |= LOCK_REQUEST_DEADLOCK;
    const bool ahead_only = state().grant_order && request->lrq_state <= LOCK_MODE_NULL;
    const uint32_t head = request->lrq_lock + kLockRequests;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const uint32_t other_offset = link - kRequestLockLink;
        if (other_offset == request_offset) {
            if (ahead_only)
                break;
            continue;
        }
        LockRequest* other = at<LockRequest>(other_offset);
        const unsigned held = ahead_only ? std::max(other->lrq_state, other->lrq_requested) : other->lrq_state;
        if (LOCK_compatible(request->lrq_requested, held))
            continue;
        const uint32_t owner_offset = other->lrq_owner;
        if (!owner_ok(owner_offset))
            continue;
        LockOwner* owner = at<LockOwner>(owner_offset);
        if ((owner->own_ast_flags & LOCK_OWNER_DELIVERING) || (owner->own_flags & LOCK_OWNER_SIGNAL) ||
            !LOCK_queue_empty(B(), owner_offset + kOwnerBlocks)) {
            conclusive = false;
            continue;
        }
        const uint32_t pending = owner->own_pending_request;
        if (pending && request_ok(pending)) {
            if (const uint32_t victim = deadlock_walk(pending, conclusive))
                return victim;
        }
    }
    request->lrq_flags &= static_cast<uint8_t>(~LOCK_REQUEST_DEADLOCK);
    request->lrq_flags |= LOCK_REQUEST_CHECKED;
    return 0;
}

uint32_t deadlock_scan(uint32_t owner_offset, uint32_t request_offset) {
    ++H()->lhb_scans;
    LOCK_record(B(), false, LOCK_HIS_SCAN, static_cast<int32_t>(owner_offset),
                at<LockRequest>(request_offset)->lrq_lock, request_offset);
    for (uint32_t link = link_at(kHeaderOwners)->srq_forward; link != kHeaderOwners;
         link = link_at(link)->srq_forward) {
        const uint32_t pending = LOCK_member<LockOwner>(B(), link, kOwnerLink)->own_pending_request;
        if (pending && request_ok(pending))
            at<LockRequest>(pending)->lrq_flags &=
                static_cast<uint8_t>(~(LOCK_REQUEST_DEADLOCK | LOCK_REQUEST_CHECKED));
    }
    bool conclusive = true;
    const uint32_t victim = deadlock_walk(request_offset, conclusive);
    if (!victim && conclusive)
        at<LockOwner>(owner_offset)->own_flags |= LOCK_OWNER_SCANNED;
    return victim;
}

// ---- waiting ----

void reject(uint32_t request_offset) {
    LockRequest* request = at<LockRequest>(request_offset);
    lock_changing(request->lrq_lock);
    request->lrq_flags |= LOCK_REQUEST_REJECTED;
    if (request->lrq_flags & LOCK_REQUEST_PENDING) {
        request->lrq_flags &= static_cast<uint8_t>(~LOCK_REQUEST_PENDING);
        LockBlock* lock = at<LockBlock>(request->lrq_lock);
        if (lock->lbl_pending_lrq_count)
            --lock->lbl_pending_lrq_count;
    }
}

// Sleeps on the process's wake-up event until it moves past `generation` or
// the deadline passes, outside the engine scheduler.
void sleep_until(uint32_t generation, Clock::time_point deadline) {
    ManagerState& s = state();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return;
    const bool in_engine = SCH_thread_holds_engine();
    if (in_engine)
        SCH_release_engine();
    plat::OsError error;
    plat::wait_generation(1, &s.wakeup, &generation, static_cast<int>(std::min<int64_t>(left, 3600000)), &error);
    if (in_engine)
        SCH_acquire_engine();
}

// Marks a request that is to wait pending (under grant order a new one goes
// to the end of its lock's queue) and its owner waiting for it.
void enter_pending(uint32_t owner_offset, uint32_t request_offset) {
    LockRequest* request = at<LockRequest>(request_offset);
    lock_changing(request->lrq_lock);
    if (state().grant_order && request->lrq_state == LOCK_MODE_NONE) {
        LOCK_queue_remove(B(), request_offset + kRequestLockLink);
        LOCK_queue_insert(B(), request->lrq_lock + kLockRequests, request_offset + kRequestLockLink);
    }
    LockBlock* lock = at<LockBlock>(request->lrq_lock);
    request->lrq_flags = static_cast<uint8_t>((request->lrq_flags | LOCK_REQUEST_PENDING) & ~LOCK_REQUEST_REJECTED);
    ++lock->lbl_pending_lrq_count;
    LockOwner* owner = at<LockOwner>(owner_offset);
    owner->own_pending_request = request_offset;
    owner->own_waiting = 1;
    owner->own_flags &= static_cast<uint16_t>(~(LOCK_OWNER_WAKEUP | LOCK_OWNER_SCANNED));
}

// A round of a wait that got no grant and did not time out, once the scan
// interval has passed or no blocker is left to act: a deadlock scan unless
// the owner's last one found nothing since (its victim rejected and woken),
// else the blockers asked again.  -> true when the waiting request itself is
// the victim.
bool scan_round(TableHold& hold, uint32_t owner_offset, uint32_t request_offset, bool no_blockers) {
    uint32_t victim = 0;
    if (!(at<LockOwner>(owner_offset)->own_flags & LOCK_OWNER_SCANNED))
        victim = deadlock_scan(owner_offset, request_offset);
    if (victim) {
        ++H()->lhb_deadlocks;
        reject(victim);
        const uint32_t victim_owner = at<LockRequest>(victim)->lrq_owner;
        if (owner_ok(victim_owner)) {
            LockOwner* loser = at<LockOwner>(victim_owner);
            loser->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_SCANNED);
            loser->own_pending_request = 0;
        }
        if (victim == request_offset)
            return true;
        wake_owner(victim_owner);
    } else if (!no_blockers) {
        ask_blockers(hold, owner_offset, request_offset);
    }
    if (owner_ok(owner_offset))
        at<LockOwner>(owner_offset)->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_NO_BLOCKERS);
    return false;
}

// Waits for a request that cannot be granted now.  Called and returns with
// the table held.  -> true when granted; false when rejected (a deadlock
// victim or timed out) or when the request is gone.
bool wait_for_grant(TableHold& hold, uint32_t owner_offset, uint32_t request_offset, int16_t wait) {
    ManagerState& s = state();
    ++H()->lhb_waits;
    enter_pending(owner_offset, request_offset);
    // Taken before anything that may let the table go, so that no wake-up
    // posted meanwhile is lost; the event is the process's, shared by all
    // its waiting owners, so each one checks its own state when it wakes.
    uint32_t generation = plat::event_generation(s.wakeup);
    ask_blockers(hold, owner_offset, request_offset);
    LOCK_record(B(), false, LOCK_HIS_WAIT, static_cast<int32_t>(owner_offset),
                at<LockRequest>(request_offset)->lrq_lock, request_offset);

    const auto interval = std::chrono::seconds(std::max<uint32_t>(1, H()->lhb_scan_interval));
    const auto start = Clock::now();
    auto scan_at = start + interval;
    const bool limited = wait < 0;
    const auto timeout_at = start + std::chrono::seconds(limited ? -static_cast<int>(wait) : 0);
    bool skip_sleep = at<LockOwner>(owner_offset)->own_flags & LOCK_OWNER_NO_BLOCKERS;
    hold.release();

    bool granted = false;
    for (;;) {
        if (!skip_sleep)
            sleep_until(generation, limited ? std::min(scan_at, timeout_at) : scan_at);
        hold.acquire_again(static_cast<int32_t>(owner_offset));
        generation = plat::event_generation(s.wakeup);
        if (!owner_ok(owner_offset) || !request_ok(request_offset) ||
            at<LockRequest>(request_offset)->lrq_owner != owner_offset)
            return false;  // purged meanwhile
        LockOwner* owner = at<LockOwner>(owner_offset);
        LockRequest* request = at<LockRequest>(request_offset);
        const bool woken = owner->own_flags & LOCK_OWNER_WAKEUP;
        owner->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_WAKEUP);
        if (!(request->lrq_flags & LOCK_REQUEST_PENDING)) {
            granted = !(request->lrq_flags & LOCK_REQUEST_REJECTED);
            break;
        }
        const auto now = Clock::now();
        if (limited && now >= timeout_at) {
            reject(request_offset);
            break;
        }
        const bool no_blockers = owner->own_flags & LOCK_OWNER_NO_BLOCKERS;
        skip_sleep = false;
        if (!woken && !no_blockers && now < scan_at) {
            // Another owner's wake-up of this process: sleep on.
            hold.release();
            continue;
        }
        if (woken && !no_blockers) {
            ask_blockers(hold, owner_offset, request_offset);
            skip_sleep = at<LockOwner>(owner_offset)->own_flags & LOCK_OWNER_NO_BLOCKERS;
            hold.release();
            continue;
        }
        // The scan interval has passed, or no blocker is left to act.
        scan_at = now + interval;
        if (scan_round(hold, owner_offset, request_offset, no_blockers))
            break;
        hold.release();
    }
    LockOwner* owner = at<LockOwner>(owner_offset);
    owner->own_pending_request = 0;
    owner->own_waiting = 0;
    return granted;
}

// ---- mapping ----

void init_table(void* argument, SharedRegion* region, bool initialiser) {
    ManagerState& s = *static_cast<ManagerState*>(argument);
    s.mutex_failed = SYNC_named_mutex_init(&s.mutex, LOCK_TABLE_FILE) != 0;
    if (!initialiser)
        return;
    if (!LOCK_format_table(region->view, static_cast<uint32_t>(region->length), s.table_settings)) {
        vtd__write_log("Fatal lock manager error: %s", kOutOfRoomText);
        std::fprintf(stderr, "Fatal lock manager error: %s\n", kOutOfRoomText);
        plat::process::exit(2);
    }
}

void unmap_locked(ManagerState& s);

void exit_cleanup(void*) {
    ManagerState& s = state();
    std::lock_guard<std::mutex> guard(s.map_lock);
    unmap_locked(s);
}

// The watcher: delivers the blocking routines of this process's owners that
// other processes have flagged.
int watcher_main(void*) {
    ManagerState& s = state();
    while (!s.watcher_stop.load()) {
        uint32_t generation = plat::event_generation(s.wakeup);
        TableHold hold;
        if (hold.acquire(-1, nullptr)) {
            for (;;) {
                uint32_t flagged = 0;
                for (uint32_t link = link_at(kHeaderOwners)->srq_forward; link != kHeaderOwners;
                     link = link_at(link)->srq_forward) {
                    LockOwner* owner = LOCK_member<LockOwner>(B(), link, kOwnerLink);
                    if (owner->own_process_id == s.pid && (owner->own_flags & LOCK_OWNER_SIGNAL)) {
                        flagged = link - kOwnerLink;
                        break;
                    }
                }
                if (!flagged)
                    break;
                LockOwner* owner = at<LockOwner>(flagged);
                owner->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_SIGNAL);
                signal_owner(hold, flagged, 0);
            }
            hold.release();  // before the wait below
        }
        if (s.watcher_stop.load())
            break;
        plat::OsError error;
        plat::wait_generation(1, &s.wakeup, &generation, plat::kWaitForever, &error);
    }
    return 0;
}

bool map_table(QEL_STATUS* caller_status) {
    ManagerState& s = state();
    QEL_STATUS local[QEL_STATUS_LENGTH];
    QEL_STATUS* status = caller_status ? caller_status : local;
    std::lock_guard<std::mutex> guard(s.map_lock);
    if (s.mapped.load())
        return true;
    s.pid = static_cast<uint32_t>(::getpid());
    s.mem_size = CONF_read_lock_mem_size();
    s.table_settings.hash_slots = LOCK_clamp_hash_slots(CONF_read_lock_hash_slots());
    s.table_settings.grant_order = CONF_read_lock_grant_order();
    s.table_settings.scan_interval = static_cast<uint32_t>(std::max<int32_t>(0, CONF_read_deadlock_timeout()));
    s.spins = CONF_read_lock_require_spins() ? 1 : 0;
    s.table_settings.acquire_spins = s.spins;
    (void)CONF_read_lock_sem_count();  // read, and without effect here
    (void)CONF_read_lock_signal();

    s.wakeup = SYNC_process_signal_event(true, true, s.pid, LOCK_wakeup_signal);
    if (!s.wakeup) {
        table_fatal(status, "wake-up event init failed");
        return false;
    }
    s.wakeup_token = plat::token_register(s.wakeup);
    s.mutex_failed = false;
    void* view = SYNC_map_shared_file(status, LOCK_TABLE_FILE, init_table, &s, s.mem_size, &s.region);
    if (!view || s.mutex_failed) {
        if (view)
            SYNC_unmap_shared_file(nullptr, &s.region, 0);
        SYNC_named_mutex_close(&s.mutex);
        plat::token_release(s.wakeup_token);
        plat::close_object(s.wakeup);
        s.wakeup = nullptr;
        if (view)
            table_fatal(status, "mutex init failed");
        return false;
    }
    s.base = static_cast<uint8_t*>(view);
    s.length = static_cast<uint32_t>(s.region.length);

    {
        TableHold hold;
        if (!hold.acquire(-1, status)) {
            SYNC_named_mutex_close(&s.mutex);
            SYNC_unmap_shared_file(nullptr, &s.region, 0);
            plat::token_release(s.wakeup_token);
            plat::close_object(s.wakeup);
            s.wakeup = nullptr;
            s.base = nullptr;
            return false;
        }
        s.grant_order = H()->lhb_flags & LOCK_HEADER_GRANT_ORDER;
        s.local_owner_id = ++H()->lhb_process_count;
        purge_dead_owners();
    }

    vtd__add_cleanup(exit_cleanup, nullptr);
    s.watcher_stop.store(false);
    s.mapped.store(true);
    if (THR_spawn(watcher_main, nullptr, 1, 0, &s.watcher) != 0)
        vtd__write_log("lock manager: the watcher thread could not be started");
    return true;
}

void unmap_locked(ManagerState& s) {
    if (!s.mapped.load())
        return;
    s.watcher_stop.store(true);
    if (s.watcher) {
        plat::OsError error;
        plat::set_event(s.wakeup, &error);
        plat::wait_thread(s.watcher, 5000);
        s.watcher.reset();
    }
    SYNC_named_mutex_close(&s.mutex);
    SYNC_unmap_shared_file(nullptr, &s.region, 0);
    plat::token_release(s.wakeup_token);
    s.wakeup_token = plat::kNullToken;
    plat::close_object(s.wakeup);
    s.wakeup = nullptr;
    s.base = nullptr;
    s.length = 0;
    s.mapped.store(false);
}

// Takes the table for an entry that names a request: the request is
// validated under the mutex, then its owner becomes the acting owner.  ->
// false (table not held) for a bad id, an ended owner or a failed acquire.
bool acquire_for_request(TableHold& hold, int32_t request, QEL_STATUS* status, bool* owner_gone) {
    *owner_gone = false;
    if (!state().mapped.load()) {
        caller_error(status, "invalid lock id (%ld)", request);
        return false;
    }
    if (!hold.acquire(-1, status))
        return false;
    if (!checked_request(request, status)) {
        hold.release();
        return false;
    }
    const uint32_t owner = at<LockRequest>(static_cast<uint32_t>(request))->lrq_owner;
    if (!owner_ok(owner) || at<LockOwner>(owner)->own_count == 0) {
        *owner_gone = true;
        hold.release();
        return false;
    }
    set_acting(static_cast<int32_t>(owner));
    return true;
}

// Conversion of a held request, with the table held (a wait lets it go and
// takes it back).
bool convert(TableHold& hold, uint32_t request_offset, uint8_t mode, int16_t wait, LockBlockingRoutine routine,
             void* argument, bool keep_routine, QEL_STATUS* status) {
    const uint32_t owner_offset = at<LockRequest>(request_offset)->lrq_owner;
    const uint32_t lock_offset = at<LockRequest>(request_offset)->lrq_lock;
    at<LockRequest>(request_offset)->lrq_requested = mode;
    if (LOCK_compatible(mode, state_without(lock_offset, request_offset))) {
        if (!keep_routine)
            set_routine(request_offset, routine, argument);
        grant(request_offset, lock_offset);
        grant_waiters(lock_offset);
        return true;
    }
    if (wait != 0) {
        const bool granted = wait_for_grant(hold, owner_offset, request_offset, wait);
        const bool present = request_ok(request_offset) && at<LockRequest>(request_offset)->lrq_owner == owner_offset;
        if (granted && present) {
            if (!keep_routine) {
                LockRequest* request = at<LockRequest>(request_offset);
                if (plat::token_lookup_routine<LockBlockingRoutine>(request->lrq_ast_routine) != routine ||
                    plat::token_lookup(request->lrq_ast_argument) != argument)
                    set_routine(request_offset, routine, argument);
            }
            return true;
        }
        if (present)
            grant_waiters(lock_offset);
    }
    if (request_ok(request_offset)) {
        LockRequest* request = at<LockRequest>(request_offset);
        request->lrq_requested = request->lrq_state;
    }
    ++H()->lhb_denies;
    if (wait < 0)
        ++H()->lhb_timeouts;
    set_denied(status, wait);
    return false;
}

void dequeue(uint32_t request_offset) {
    LockRequest* request = at<LockRequest>(request_offset);
    ++H()->lhb_deqs;
    series_count(request->lrq_lock);
    LOCK_record(B(), false, LOCK_HIS_DEQ, static_cast<int32_t>(request->lrq_owner), request->lrq_lock, request_offset);
    release_tokens(request, owner_is_ours(request->lrq_owner));
    release_request(request_offset);
}

// ---- the steps of an enqueue ----

// What an enqueue checks before it takes the table.  -> false with the
// status set.
bool enqueue_arguments_ok(int32_t owner_handle, const uint8_t* key, unsigned key_length, uint8_t mode,
                          QEL_STATUS* status) {
    if (!state().mapped.load() || owner_handle == 0) {
        caller_error(status, "invalid lock owner (%ld)", owner_handle);
        return false;
    }
    if (key_length > LOCK_MAX_KEY_LENGTH || (key_length && !key)) {
        caller_error(status, "invalid lock key length (%ld)", static_cast<long>(key_length));
        return false;
    }
    if (mode >= LOCK_MODE_COUNT) {
        caller_error(status, "invalid lock mode (%ld)", mode);
        return false;
    }
    return true;
}

// With the table held: the owner must be live, the prior request (dequeued
// here) and the parent request valid.  -> false with the status set; else
// *parent_lock is the parent request's lock (0 without a parent).
bool enqueue_links_ok(int32_t owner_handle, int32_t prior_request, int32_t parent_request, QEL_STATUS* status,
                      uint32_t* parent_lock) {
    if (!owner_ok(owner_handle) || at<LockOwner>(static_cast<uint32_t>(owner_handle))->own_count == 0) {
        caller_error(status, "invalid lock owner (%ld)", owner_handle);
        return false;
    }
    if (prior_request) {
        if (!checked_request(prior_request, status))
            return false;
        dequeue(static_cast<uint32_t>(prior_request));
    }
    if (parent_request) {
        if (!checked_request(parent_request, status))
            return false;
        *parent_lock = at<LockRequest>(static_cast<uint32_t>(parent_request))->lrq_lock;
    }
    return true;
}

// A new request of the owner for the mode, with its blocking routine, on
// the owner's queue but on no lock yet.  -> 0 with the status set when there
// is no room.
uint32_t make_owner_request(uint32_t owner_offset, uint8_t mode, LockBlockingRoutine routine, void* argument,
                            QEL_STATUS* status) {
    const uint32_t request_offset = allocate_request(status);
    if (!request_offset)
        return 0;
    LOCK_record(B(), false, LOCK_HIS_ENQ, static_cast<int32_t>(owner_offset), 0, request_offset);
    LockRequest* request = at<LockRequest>(request_offset);
    request->lrq_requested = mode;
    request->lrq_owner = owner_offset;
    if (routine) {
        request->lrq_ast_routine = plat::token_register_routine(routine);
        request->lrq_ast_argument = plat::token_register(argument);
    }
    LOCK_queue_insert(B(), owner_offset + kOwnerRequests, request_offset + kRequestOwnLink);
    return request_offset;
}

// The request joins a lock that exists: granted at once when its mode fits
// (and, under grant order, nobody waits ahead of it), else it waits when
// asked to, and a request not granted is released.  -> the request id, or 0
// with the status set.
int32_t enqueue_on_lock(TableHold& hold, uint32_t owner_offset, uint32_t request_offset, uint32_t lock_offset,
                        uint8_t mode, int32_t data, int16_t wait, QEL_STATUS* status) {
    series_count(lock_offset);
    LockRequest* request = at<LockRequest>(request_offset);
    request->lrq_lock = lock_offset;
    lock_changing(lock_offset);
    LOCK_queue_insert(B(), lock_offset + kLockRequests, request_offset + kRequestLockLink);
    request->lrq_data = data;
    LockBlock* lock = at<LockBlock>(lock_offset);
    if (LOCK_compatible(mode, lock->lbl_state) &&
        (!state().grant_order || mode == LOCK_MODE_NULL || lock->lbl_pending_lrq_count == 0)) {
        // Granting raises the lock's state only, so no waiter becomes
        // grantable by it.
        grant(request_offset, lock_offset);
        return static_cast<int32_t>(request_offset);
    }
    if (wait != 0 && wait_for_grant(hold, owner_offset, request_offset, wait))
        return static_cast<int32_t>(request_offset);
    if (request_ok(request_offset) && at<LockRequest>(request_offset)->lrq_owner == owner_offset) {
        LOCK_record(B(), false, LOCK_HIS_DENY, static_cast<int32_t>(owner_offset), lock_offset, request_offset);
        release_request(request_offset);
    }
    ++H()->lhb_denies;
    if (wait < 0)
        ++H()->lhb_timeouts;
    set_denied(status, wait);
    return 0;
}

// A new lock for the key, with the request as its first grant.  -> the
// request id, or 0 with the status set when there is no room (the request
// is taken back).
int32_t enqueue_on_new_lock(uint32_t request_offset, uint32_t parent_lock, uint8_t series, const uint8_t* key,
                            unsigned key_length, int32_t data, QEL_STATUS* status) {
    const uint32_t lock_offset = allocate_lock(LOCK_key_space(key_length), status);
    if (!lock_offset) {
        LOCK_queue_remove(B(), request_offset + kRequestOwnLink);
        free_request(request_offset);
        return 0;
    }
    // The request joins the lock before the lock is put where others find
    // it: a holder ended in between leaves a lock that only its own request
    // knows, and releasing that request frees it.  The state comes with the
    // grant.
    at<LockRequest>(request_offset)->lrq_lock = lock_offset;
    lock_changing(lock_offset);
    LOCK_queue_insert(B(), lock_offset + kLockRequests, request_offset + kRequestLockLink);
    LockBlock* lock = at<LockBlock>(lock_offset);
    lock->lbl_length = static_cast<uint8_t>(key_length);
    lock->lbl_parent = parent_lock;
    lock->lbl_series = series;
    lock->lbl_data = data;
    if (key_length)
        std::memcpy(LOCK_key_of(lock), key, key_length);
    data_queue_insert(lock_offset);
    series_count(lock_offset);
    const uint32_t slot = LOCK_HASH_SLOTS_OFFSET + 8 * LOCK_hash(key, key_length, H()->lhb_hash_slots);
    LOCK_queue_insert(B(), slot, lock_offset + kLockHashLink);
    grant(request_offset, lock_offset);
    return static_cast<int32_t>(request_offset);
}

}  // namespace

// ---- entries ----

int LOCK_register_owner(QEL_STATUS* status, bool create, int32_t owner_id, uint8_t owner_type, int32_t* owner_handle) {
    ManagerState& s = state();
    if (*owner_handle) {
        if (!s.mapped.load()) {
            caller_error(status, "invalid lock owner (%ld)", *owner_handle);
            return 1;
        }
        TableHold hold;
        if (!hold.acquire(*owner_handle, status))
            return 1;
        if (!owner_ok(*owner_handle)) {
            caller_error(status, "invalid lock owner (%ld)", *owner_handle);
            return 1;
        }
        ++at<LockOwner>(static_cast<uint32_t>(*owner_handle))->own_count;
        return 0;
    }
    if (!map_table(status))
        return 1;
    if (!create)
        return 0;

    TableHold hold;
    if (!hold.acquire(-1, status))
        return 1;
    if (H()->lhb_version != LOCK_TABLE_VERSION) {
        const int found = H()->lhb_version;
        char* text = t_texts[t_text_next];
        t_text_next = (t_text_next + 1) % 4;
        std::snprintf(text, sizeof t_texts[0], "inconsistent lock table version number; found %d, expected %d", found,
                      LOCK_TABLE_VERSION);
        vtd__write_log("Fatal lock manager error: %s, errno: %d", text, 0);
        if (status)
            set_lockmanerr(status, text);
        return 1;
    }
    // A registration left behind under the same identity: by this process,
    // or by one that has ended.  A live owner of another process is kept.
    for (uint32_t link = link_at(kHeaderOwners)->srq_forward; link != kHeaderOwners;
         link = link_at(link)->srq_forward) {
        LockOwner* owner = LOCK_member<LockOwner>(B(), link, kOwnerLink);
        if (owner->own_owner_id == owner_id && owner->own_owner_type == owner_type) {
            const uint32_t offset = link - kOwnerLink;
            if (owner_is_ours(offset) || owner_process_dead(offset))
                purge_owner(offset);
            break;
        }
    }
    const uint32_t offset = allocate_owner(status);
    if (!offset)
        return 1;
    LockOwner* owner = at<LockOwner>(offset);
    owner->own_type = LOCK_TYPE_OWNER;
    owner->own_owner_type = owner_type;
    owner->own_count = 1;
    owner->own_owner_id = owner_id;
    owner->own_process_id = s.pid;
    owner->own_wakeup = s.wakeup_token;
    LOCK_queue_insert(B(), kHeaderOwners, offset + kOwnerLink);
    *owner_handle = static_cast<int32_t>(offset);
    set_acting(static_cast<int32_t>(offset));
    return 0;
}

void LOCK_release_owner(QEL_STATUS* status, int32_t* owner_handle) {
    if (!owner_handle || !*owner_handle)
        return;
    if (!state().mapped.load()) {
        caller_error(status, "invalid lock owner (%ld)", *owner_handle);
        return;
    }
    TableHold hold;
    if (!hold.acquire(*owner_handle, status))
        return;
    if (!owner_ok(*owner_handle)) {
        caller_error(status, "invalid lock owner (%ld)", *owner_handle);
        return;
    }
    const uint32_t offset = static_cast<uint32_t>(*owner_handle);
    LockOwner* owner = at<LockOwner>(offset);
    if (owner->own_count > 0)
        --owner->own_count;
    if (owner->own_count == 0 && owner_is_ours(offset)) {
        purge_owner(offset);
        *owner_handle = 0;
    }
}

int32_t LOCK_enqueue(int32_t prior_request, int32_t parent_request, uint8_t series, const uint8_t* key,
                     unsigned key_length, uint8_t mode, LockBlockingRoutine routine, void* argument, int32_t data,
                     int16_t wait, QEL_STATUS* status, int32_t owner_handle) {
    if (!enqueue_arguments_ok(owner_handle, key, key_length, mode, status))
        return 0;
    TableHold hold;
    if (!hold.acquire(owner_handle, status))
        return 0;
    uint32_t parent_lock = 0;
    if (!enqueue_links_ok(owner_handle, prior_request, parent_request, status, &parent_lock))
        return 0;
    ++H()->lhb_enqs;
    const uint32_t owner_offset = static_cast<uint32_t>(owner_handle);
    const uint32_t request_offset = make_owner_request(owner_offset, mode, routine, argument, status);
    if (!request_offset)
        return 0;
    if (const uint32_t lock_offset = find_lock(parent_lock, series, key, key_length))
        return enqueue_on_lock(hold, owner_offset, request_offset, lock_offset, mode, data, wait, status);
    return enqueue_on_new_lock(request_offset, parent_lock, series, key, key_length, data, status);
}

bool LOCK_change_level(int32_t request, uint8_t mode, int16_t wait, LockBlockingRoutine routine, void* argument,
                       QEL_STATUS* status) {
    if (mode >= LOCK_MODE_COUNT) {
        caller_error(status, "invalid lock mode (%ld)", mode);
        return false;
    }
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, request, status, &owner_gone))
        return false;
    const uint32_t offset = static_cast<uint32_t>(request);
    ++H()->lhb_converts;
    series_count(at<LockRequest>(offset)->lrq_lock);
    LOCK_record(B(), false, LOCK_HIS_CONVERT, t_acting, at<LockRequest>(offset)->lrq_lock, offset);
    return convert(hold, offset, mode, wait, routine, argument, false, status);
}

uint8_t LOCK_lower_level(int32_t request, QEL_STATUS* status) {
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, request, status, &owner_gone))
        return 0;
    const uint32_t offset = static_cast<uint32_t>(request);
    ++H()->lhb_downgrades;
    const uint32_t lock_offset = at<LockRequest>(offset)->lrq_lock;
    unsigned wanted = LOCK_MODE_NONE;
    const uint32_t head = lock_offset + kLockRequests;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const LockRequest* other = LOCK_member<LockRequest>(B(), link, kRequestLockLink);
        if (link - kRequestLockLink != offset && (other->lrq_flags & LOCK_REQUEST_PENDING))
            wanted = std::max<unsigned>(wanted, other->lrq_requested);
    }
    unsigned mode = at<LockRequest>(offset)->lrq_state;
    while (mode > LOCK_MODE_NONE && !LOCK_compatible(wanted, mode))
        --mode;
    if (mode <= LOCK_MODE_NULL) {
        dequeue(offset);
        return 0;
    }
    // A lower mode is not always compatible where the higher one was (shared
    // write beside another shared write, lowered to protected read): then
    // the request keeps what it holds.
    const uint8_t held = at<LockRequest>(offset)->lrq_state;
    QEL_STATUS local[QEL_STATUS_LENGTH];
    const bool lowered = convert(hold, offset, static_cast<uint8_t>(mode), 0, nullptr, nullptr, true, local);
    return lowered ? static_cast<uint8_t>(mode) : held;
}

bool LOCK_deq(int32_t request) {
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, request, nullptr, &owner_gone))
        return false;
    dequeue(static_cast<uint32_t>(request));
    return true;
}

int32_t LOCK_fetch_data(int32_t request) {
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, request, nullptr, &owner_gone))
        return 0;
    const uint32_t lock = at<LockRequest>(static_cast<uint32_t>(request))->lrq_lock;
    ++H()->lhb_read_data;
    series_count(lock);
    const int32_t data = at<LockBlock>(lock)->lbl_data;
    return data;
}

int32_t LOCK_fetch_data_by_key(int32_t parent_request, uint8_t series, const uint8_t* key, unsigned key_length,
                               int32_t owner_handle) {
    if (!state().mapped.load() || key_length > LOCK_MAX_KEY_LENGTH || (key_length && !key))
        return 0;
    TableHold hold;
    if (!hold.acquire(owner_handle ? owner_handle : -1, nullptr))
        return 0;
    uint32_t parent_lock = 0;
    if (parent_request) {
        if (!checked_request(parent_request, nullptr))
            return 0;
        parent_lock = at<LockRequest>(static_cast<uint32_t>(parent_request))->lrq_lock;
    }
    ++H()->lhb_read_data;
    ++H()->lhb_operations[LOCK_series_index(series)];
    const uint32_t lock = find_lock(parent_lock, series, key, key_length);
    const int32_t data = lock ? at<LockBlock>(lock)->lbl_data : 0;
    return data;
}

int32_t LOCK_store_data(int32_t request, int32_t data) {
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, request, nullptr, &owner_gone))
        return 0;
    const uint32_t lock = at<LockRequest>(static_cast<uint32_t>(request))->lrq_lock;
    ++H()->lhb_write_data;
    series_count(lock);
    set_lock_data(lock, data);
    return data;
}

int32_t LOCK_aggregate_data(int32_t parent_request, uint8_t series, int aggregate) {
    if (!parent_request || series >= LOCK_SERIES_COUNT || aggregate < LOCK_AGGREGATE_MIN ||
        aggregate > LOCK_AGGREGATE_ANY)
        return 0;
    bool owner_gone = false;
    TableHold hold;
    if (!acquire_for_request(hold, parent_request, nullptr, &owner_gone))
        return 0;
    ++H()->lhb_query_data;
    const uint32_t parent_lock = at<LockRequest>(static_cast<uint32_t>(parent_request))->lrq_lock;
    const uint32_t head = kHeaderData + 8 * series;
    int64_t sum = 0;
    int64_t count = 0;
    int32_t lowest = 0;
    int32_t highest = 0;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const LockBlock* lock = LOCK_member<LockBlock>(B(), link, kLockDataLink);
        if (lock->lbl_parent != parent_lock)
            continue;
        const int32_t data = lock->lbl_data;
        if (count == 0 || data < lowest)
            lowest = data;
        if (count == 0 || data > highest)
            highest = data;
        sum += data;
        ++count;
    }
    switch (aggregate) {
    case LOCK_AGGREGATE_MIN:
        return lowest;
    case LOCK_AGGREGATE_MAX:
        return highest;
    case LOCK_AGGREGATE_COUNT:
        return static_cast<int32_t>(count);
    case LOCK_AGGREGATE_SUM:
        return static_cast<int32_t>(sum);
    case LOCK_AGGREGATE_AVERAGE:
        return count ? static_cast<int32_t>(sum / count) : 0;
    default:
        return count ? 1 : 0;
    }
}

void LOCK_queue_owner_ast(LockBlockingRoutine routine, void* argument, int32_t owner_handle) {
    if (!state().mapped.load() || !owner_handle)
        return;
    TableHold hold;
    if (!hold.acquire(owner_handle, nullptr))
        return;
    const uint32_t owner_offset = static_cast<uint32_t>(owner_handle);
    if (!owner_ok(owner_handle) || !owner_is_ours(owner_offset))
        return;
    const uint32_t request_offset = allocate_request(nullptr);
    if (!request_offset)
        return;
    LockRequest* request = at<LockRequest>(request_offset);
    request->lrq_flags = LOCK_REQUEST_FREE_AFTER;
    request->lrq_owner = owner_offset;
    request->lrq_ast_routine = plat::token_register_routine(routine);
    request->lrq_ast_argument = plat::token_register(argument);
    LOCK_queue_insert(B(), owner_offset + kOwnerBlocks, request_offset + kRequestBlockLink);
    LockOwner* owner = at<LockOwner>(owner_offset);
    owner->own_flags &= static_cast<uint16_t>(~LOCK_OWNER_SIGNAL);
    owner->own_ast_flags |= LOCK_OWNER_DELIVERING;
    deliver(hold, owner_offset, owner_offset);
}

bool LOCK_no_action() { return true; }

void LOCK_unmap_table() {
    ManagerState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.map_lock);
        unmap_locked(s);
    }
    vtd__remove_cleanup(exit_cleanup, nullptr);
}

void* LOCK_table_base_for_tests() { return state().base; }
uint32_t LOCK_mapped_length_for_tests() { return state().length; }

LockHeader LOCK_header_copy_for_tests() {
    LockHeader copy{};
    if (!state().base)
        return copy;
    TableHold hold;
    if (hold.acquire(-1, nullptr))
        std::memcpy(&copy, H(), sizeof copy);
    return copy;
}

bool LOCK_hold_table_for_tests(const std::function<void()>& work) {
    if (!state().base)
        return false;
    TableHold hold;
    if (!hold.acquire(-1, nullptr))
        return false;
    work();
    return true;
}

bool LOCK_validate_table(char* problem, size_t size) {
    if (!state().base) {
        std::snprintf(problem, size, "not mapped");
        return false;
    }
    TableHold hold;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (!hold.acquire(-1, status)) {
        std::snprintf(problem, size, "the table could not be taken");
        return false;
    }
    return LOCK_check_table(B(), problem, size);
}

}  // namespace Kolvane
