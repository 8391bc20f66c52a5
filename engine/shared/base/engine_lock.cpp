// engine_lock.cpp: the engine's lock interface over the lock manager: owner
// ids, enqueue and conversion with the engine's failure conventions,
// in-process waits through the entry layer's queues, compatible groups.
//
// Invariants:
//  1. A block is held exactly when its request id is not 0; its physical
//     level is then the level of that request (for a group member: the
//     group's, the same in every member).
//  2. A block is in at most one queued-lock list, the one of queued_in, and
//     only while it was taken by LCK_take_queued and not dropped or retaken.
//  3. A block with a compatibility owner that is held under an attachment
//     is in exactly one group of that attachment's table; a group's first
//     block is on the chain of its key's hash, the others hang from it, and
//     every member carries the group's request id.  The request's blocking
//     routine is group_blocking with the first block as its argument.
//  4. A thread waiting in a block's queue is woken by whatever lowers or
//     drops the block, or takes it anew; it then looks for blockers again.
#include "engine/shared/base/engine_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "common/threads/scheduler.h"
#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"

namespace Kolvane {

namespace {

// ---- owners: ids unique in this process ----

struct OwnerIds {
    std::mutex lock;
    std::set<int32_t> attachment_ids;  // owner ids of the registered attachments
    int32_t next_spare = kLckSpareOwnerIds;
    int32_t database_numbers = 0;
    int32_t process_handle = 0;
};

OwnerIds& owner_ids() {
    static OwnerIds* ids = new OwnerIds;  // lives for the process
    return *ids;
}

// An id for an attachment: its own when free, else a spare one.  Lock held.
int32_t reserve_attachment_id(OwnerIds& ids, int32_t wanted) {
    if (wanted != 0 && ids.attachment_ids.insert(wanted).second)
        return wanted;
    for (;;) {
        const int32_t candidate = ids.next_spare;
        ids.next_spare = candidate == INT32_MAX ? kLckSpareOwnerIds : candidate + 1;
        if (ids.attachment_ids.insert(candidate).second)
            return candidate;
    }
}

// ---- helpers ----

EngineContext* resolve(EngineContext* context) { return context ? context : ENG_current_context(); }

// Records the context's attachment as the block's last user.  A call made
// without an attachment (a blocking routine outside any call) keeps the
// last one, whose table and list the block is in.
void note_user(EngineContext* context, EngineLock* lock) {
    if (context && context->attachment)
        lock->attachment = context->attachment;
}

DatabaseRecord* database_of(EngineContext* context, const EngineLock* lock) {
    if (lock->database)
        return lock->database;
    return context ? context->database : nullptr;
}

int32_t parent_request(const EngineLock* lock) { return lock->parent ? lock->parent->request_id : 0; }

bool same_key(const EngineLock* a, const EngineLock* b) {
    return a->key_length == b->key_length && (a->key_length == 0 || std::memcmp(a->key(), b->key(), a->key_length) == 0);
}

bool is_attachment_type(int32_t type) {
    switch (type) {
    case LKT_RELATION:
    case LKT_TRANSACTION:
    case LKT_ATTACHMENT:
    case LKT_SWEEP:
    case 10:
    case 14:
    case LKT_SHADOW_UPDATE:
        return true;
    default:
        return false;
    }
}

bool is_denial(QEL_STATUS code) {
    return code == qel_deadlock || code == qel_lock_conflict || code == qel_lock_timeout;
}

void set_vector(QEL_STATUS code) {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = STATUS_ARG_CODE;
    vector[1] = code;
    vector[2] = STATUS_ARG_END;
}

// Copies the texts the vector points at into the thread's string area: the
// lock manager's own texts last only until its next few errors.
void keep_texts(QEL_STATUS* vector) {
    for (int i = 0; i < QEL_STATUS_LENGTH - 1 && vector[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = vector[i];
        if (kind == STATUS_ARG_COUNTED) {
            if (i + 2 >= QEL_STATUS_LENGTH)
                break;
            const char* text = reinterpret_cast<const char*>(vector[i + 2]);
            if (text)
                vector[i + 2] = STATUS_word(ERRS_save_string(text, static_cast<size_t>(vector[i + 1])));
            i += 3;
            continue;
        }
        if ((kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) && vector[i + 1])
            vector[i + 1] = STATUS_word(ERRS_save_cstring(reinterpret_cast<const char*>(vector[i + 1])));
        i += 2;
    }
}

// A lock manager call failed with its status in local: a denial stays in
// the thread's vector (-> false); anything else is thrown, a lock manager
// failure first marking the database bugchecked.
bool lock_failure(DatabaseRecord* database, const QEL_STATUS* local) {
    QEL_STATUS* vector = ERRS_status_vector();
    std::memcpy(vector, local, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    vector[QEL_STATUS_LENGTH - 1] = STATUS_ARG_END;
    if (vector[0] != STATUS_ARG_CODE || vector[1] == 0)
        set_vector(qel_lockmanerr);  // refused without a reason: the owner is gone
    if (is_denial(vector[1]))
        return false;
    if (vector[1] == qel_lockmanerr && database) {
        database->flags |= DBB_bugchecked;
        database->bugchecked.store(true, std::memory_order_release);
    }
    keep_texts(vector);
    ERRS_rethrow();
}

int32_t* owner_handle_for(EngineContext* context, int32_t type, DatabaseRecord* fallback) {
    if (type < LKT_first || type > LKT_last)
        LCK_fatal_error("Invalid lock type in LCK_get_owner_handle ()");
    if (is_attachment_type(type)) {
        if (!context || !context->attachment)
            LCK_fatal_error("No attachment to own the lock in LCK_get_owner_handle ()");
        return &context->attachment->lock_owner;
    }
    DatabaseRecord* database = context && context->database ? context->database : fallback;
    if (!database)
        LCK_fatal_error("No database to own the lock in LCK_get_owner_handle ()");
    return &database->lock_owner;
}

// ---- queued-lock lists ----

void unlist(EngineLock* lock) {
    AttachmentRecord* owner = lock->queued_in;
    if (!owner)
        return;
    if (lock->prior)
        lock->prior->next = lock->next;
    else
        owner->queued_locks = lock->next;
    if (lock->next)
        lock->next->prior = lock->prior;
    lock->next = lock->prior = nullptr;
    lock->queued_in = nullptr;
}

void list_at_head(EngineLock* lock, AttachmentRecord* attachment) {
    if (!attachment)
        return;
    lock->prior = nullptr;
    lock->next = attachment->queued_locks;
    if (lock->next)
        lock->next->prior = lock;
    attachment->queued_locks = lock;
    lock->queued_in = attachment;
}

// ---- compatibility ----

bool same_compatible_owner(const EngineLock* a, const EngineLock* b) {
    return a->compatible_owner && a->compatible_owner == b->compatible_owner &&
           (!a->compatible_owner2 || !b->compatible_owner2 || a->compatible_owner2 == b->compatible_owner2);
}

// Whether other admits lock at level.
bool compatible(const EngineLock* other, const EngineLock* lock, uint8_t level) {
    return same_compatible_owner(other, lock) || LOCK_compatible(level, other->logical);
}

// ---- in-process waits ----

bool blocks(const EngineLock* other, const EngineLock* lock, uint8_t level) {
    return other != lock && other->attachment != lock->attachment && other->type == lock->type &&
           parent_request(other) == parent_request(lock) && !compatible(other, lock, level) && same_key(other, lock);
}

EngineLock* find_in_list(AttachmentRecord* attachment, const EngineLock* lock, uint8_t level) {
    for (EngineLock* other = attachment->queued_locks; other; other = other->next) {
        if (blocks(other, lock, level))
            return other;
    }
    return nullptr;
}

// A block of another attachment of the lock's database that does not admit
// the lock at level.
EngineLock* find_blocker(EngineContext* context, const EngineLock* lock, uint8_t level) {
    if (lock->attachment) {
        if (EngineLock* other = find_in_list(lock->attachment, lock, level))
            return other;
    }
    DatabaseRecord* database = database_of(context, lock);
    if (!database)
        return nullptr;
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next) {
        if (attachment == lock->attachment)
            continue;
        if (EngineLock* other = find_in_list(attachment, lock, level))
            return other;
    }
    return nullptr;
}

// Waits inside the process until no block of another attachment stands in
// the way.  -> false with `deadlock` in the thread's vector.
bool wait_in_process(EngineContext* context, const EngineLock* lock, uint8_t level) {
    while (EngineLock* blocker = find_blocker(context, lock, level)) {
        if (!ENGSVC_wait_on_queue(blocker->attachment, &blocker->waiting))
            return false;
    }
    return true;
}

bool scheduler_on() { return SCH_enable_threads(0); }

// ---- compatible groups ----

unsigned chain_of(const EngineLock* lock) {
    return LOCK_hash_word(lock->key(), lock->key_length) % kLckCompatibleChains;
}

EngineLock** table_of(AttachmentRecord* attachment, DatabaseRecord* database) {
    if (!attachment->compatible_locks) {
        BlockPool* pool = database && database->permanent_pool ? database->permanent_pool : MEM_default_pool();
        const size_t bytes = sizeof(EngineLock*) * kLckCompatibleChains;
        void* memory = pool->allocate(bytes, 0);
        std::memset(memory, 0, bytes);
        attachment->compatible_locks = static_cast<EngineLock**>(memory);
    }
    return attachment->compatible_locks;
}

// The first block of the group that holds lock (by address), or null.
EngineLock* group_containing(const AttachmentRecord* attachment, const EngineLock* lock) {
    if (!attachment || !attachment->compatible_locks)
        return nullptr;
    for (EngineLock* head = attachment->compatible_locks[chain_of(lock)]; head; head = head->next_hash) {
        for (const EngineLock* member = head; member; member = member->next_in_group) {
            if (member == lock)
                return head;
        }
    }
    return nullptr;
}

// The group lock belongs to, else the group it would join: same type,
// parent request and key, both with a parent.
EngineLock* find_group(const AttachmentRecord* attachment, const EngineLock* lock) {
    if (EngineLock* head = group_containing(attachment, lock))
        return head;
    if (!lock->parent || !attachment || !attachment->compatible_locks)
        return nullptr;
    for (EngineLock* head = attachment->compatible_locks[chain_of(lock)]; head; head = head->next_hash) {
        if (head->parent && head->type == lock->type && parent_request(head) == parent_request(lock) &&
            same_key(head, lock))
            return head;
    }
    return nullptr;
}

bool is_member(const EngineLock* head, const EngineLock* lock) {
    for (const EngineLock* member = head; member; member = member->next_in_group) {
        if (member == lock)
            return true;
    }
    return false;
}

uint8_t highest_wanted(const EngineLock* head) {
    uint8_t level = LOCK_MODE_NONE;
    for (const EngineLock* member = head; member; member = member->next_in_group)
        level = std::max(level, member->logical);
    return level;
}

void set_group_level(EngineLock* head, uint8_t level) {
    for (EngineLock* member = head; member; member = member->next_in_group)
        member->physical = level;
}

int group_blocking(void* argument);

// Converts the group's request to level (waiting as asked), with the group's
// routine and its first block as argument.  -> false when refused (status
// in local).
bool convert_group(EngineLock* head, uint8_t level, int16_t wait, QEL_STATUS* local) {
    return LOCK_change_level(head->request_id, level, wait, group_blocking, head, local);
}

// Lowers the group's request to the highest level its members want (at
// least null, which keeps the request) and, when the first block changed,
// moves the routine's argument to the new one.
void lower_group(EngineContext* context, EngineLock* head, bool new_head) {
    const uint8_t level = std::max<uint8_t>(highest_wanted(head), LOCK_MODE_NULL);
    if (level >= head->physical && !new_head)
        return;
    const uint8_t target = std::min(level, head->physical);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (convert_group(head, target, 0, local)) {
        set_group_level(head, target);
        return;
    }
    if (!is_denial(local[1]))
        lock_failure(database_of(context, head), local);
    // A lower mode the other holders do not admit: the group keeps its level,
    // but the routine's argument must still move off the block that left.
    if (new_head) {
        QEL_STATUS again[QEL_STATUS_LENGTH] = {};
        if (!convert_group(head, head->physical, 0, again))
            lock_failure(database_of(context, head), again);
    }
}

// The group's blocking routine: every member's routine, inside the
// scheduler (the lock manager may call it on its watcher thread).
int group_blocking(void* argument) {
    auto* head = static_cast<EngineLock*>(argument);
    std::optional<EngineEntryGuard> engine;
    if (!SCH_thread_holds_engine())
        engine.emplace();
    AttachmentRecord* attachment = head->attachment;
    const unsigned chain = chain_of(head);  // every member has the same key
    std::vector<EngineLock*> members;
    for (EngineLock* member = head; member; member = member->next_in_group)
        members.push_back(member);
    for (EngineLock* member : members) {
        // An earlier routine may have dropped (or freed) it: only blocks
        // still found in the table are called.
        bool present = false;
        if (attachment && attachment->compatible_locks) {
            for (EngineLock* first = attachment->compatible_locks[chain]; first && !present; first = first->next_hash)
                present = is_member(first, member);
        }
        if (present && member->blocking_routine)
            member->blocking_routine(member->object);
    }
    return 0;
}

bool group_conflict() {
    set_vector(qel_lock_conflict);
    return false;
}

// Takes or converts a compatible lock through its attachment's group.
bool group_take(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    AttachmentRecord* attachment = lock->attachment;
    DatabaseRecord* database = database_of(context, lock);
    table_of(attachment, database);

    if (EngineLock* head = find_group(attachment, lock)) {
        for (const EngineLock* member = head; member; member = member->next_in_group) {
            if (member != lock && !compatible(member, lock, level) && !member->blocking_routine)
                return group_conflict();
        }
        // Ask each member in the way to give way once; a routine may change
        // the group, so the walk starts again after each call.
        std::vector<const EngineLock*> asked;
        for (bool again = true; again;) {
            again = false;
            for (EngineLock* member = find_group(attachment, lock); member; member = member->next_in_group) {
                if (member == lock || compatible(member, lock, level) ||
                    std::find(asked.begin(), asked.end(), member) != asked.end())
                    continue;
                asked.push_back(member);
                member->blocking_routine(member->object);
                again = true;
                break;
            }
        }
        for (const EngineLock* member = find_group(attachment, lock); member; member = member->next_in_group) {
            if (member != lock && !compatible(member, lock, level))
                return group_conflict();
        }
    }

    if (EngineLock* head = find_group(attachment, lock)) {
        if (head->physical < level) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            if (!convert_group(head, level, wait, local))
                return lock_failure(database, local);
            set_group_level(head, level);
        }
        if (!is_member(head, lock)) {
            lock->next_in_group = head->next_in_group;
            head->next_in_group = lock;
        }
        lock->request_id = head->request_id;
        lock->physical = head->physical;
        lock->logical = level;
        return true;
    }

    lock->owner_handle = owner_handle_for(context, lock->type, lock->database);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    const int32_t request =
        LOCK_enqueue(lock->request_id, parent_request(lock), static_cast<uint8_t>(lock->type), lock->key(),
                     lock->key_length, level, group_blocking, lock, lock->data, wait, local, *lock->owner_handle);
    if (!request) {
        lock->request_id = 0;
        lock->logical = lock->physical = 0;
        return lock_failure(database, local);
    }
    lock->request_id = request;
    lock->logical = lock->physical = level;
    EngineLock** table = attachment->compatible_locks;
    const unsigned chain = chain_of(lock);
    lock->next_in_group = nullptr;
    lock->next_hash = table[chain];
    table[chain] = lock;
    return true;
}

// Takes the block out of its group; the last member's going releases the
// group's request, otherwise the request is lowered to what the others want.
void internal_dequeue(EngineContext* context, EngineLock* lock) {
    AttachmentRecord* attachment = lock->attachment;
    EngineLock* head = group_containing(attachment, lock);
    if (!head)
        ERRS_raise_bugcheck(285);
    const int32_t request = lock->request_id;
    bool new_head = false;
    if (head == lock) {
        EngineLock** link = &attachment->compatible_locks[chain_of(lock)];
        while (*link != lock)
            link = &(*link)->next_hash;
        head = lock->next_in_group;
        if (head) {
            head->next_hash = lock->next_hash;
            *link = head;
            new_head = true;
        } else {
            *link = lock->next_hash;
        }
    } else {
        EngineLock* member = head;
        while (member->next_in_group != lock)
            member = member->next_in_group;
        member->next_in_group = lock->next_in_group;
    }
    lock->next_in_group = nullptr;
    lock->next_hash = nullptr;
    lock->request_id = 0;
    lock->logical = lock->physical = 0;

    if (!head) {
        if (!LOCK_deq(request))
            LCK_fatal_error("LOCK_deq() failed in lck:internal_dequeue");
        return;
    }
    lower_group(context, head, new_head);
}

// ---- plain locks ----

bool enqueue(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    lock->owner_handle = owner_handle_for(context, lock->type, lock->database);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    const int32_t request = LOCK_enqueue(lock->request_id, parent_request(lock), static_cast<uint8_t>(lock->type),
                                         lock->key(), lock->key_length, level, lock->blocking_routine, lock->object,
                                         lock->data, wait, local, *lock->owner_handle);
    if (!request) {
        lock->request_id = 0;
        lock->logical = lock->physical = 0;
        return lock_failure(database_of(context, lock), local);
    }
    lock->request_id = request;
    lock->logical = lock->physical = level;
    return true;
}

bool grouped(const EngineLock* lock) { return lock->compatible_owner && lock->attachment; }

bool take_lock(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    if (grouped(lock))
        return group_take(context, lock, level, wait);
    return enqueue(context, lock, level, wait);
}

bool convert_lock(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    if (grouped(lock))
        return group_take(context, lock, level, wait);
    const uint8_t before = lock->physical;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!LOCK_change_level(lock->request_id, level, wait, lock->blocking_routine, lock->object, local))
        return lock_failure(database_of(context, lock), local);
    lock->logical = lock->physical = level;
    if (level < before)
        ENGSVC_wake_queue(&lock->waiting);
    return true;
}

}  // namespace

// ---- blocks ----

EngineLock* LCK_allocate(BlockPool* pool, int32_t type, uint16_t key_length) {
    const size_t size = LCK_block_size(key_length);
    void* memory = pool->allocate(size, kLckBlockType);
    std::memset(memory, 0, size);
    auto* lock = new (memory) EngineLock();
    lock->type = type;
    lock->key_length = key_length;
    return lock;
}

void LCK_set_key(EngineLock* lock, int32_t value) {
    std::memcpy(lock->key(), &value, sizeof value);
    lock->key_length = sizeof value;
}

// ---- owners ----

int LCK_init(EngineContext* context, int owner_kind) {
    context = resolve(context);
    DatabaseRecord* database = context ? context->database : nullptr;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    OwnerIds& ids = owner_ids();
    switch (owner_kind) {
    case kLckOwnerProcess: {
        std::unique_lock<std::mutex> guard(ids.lock);
        if (LOCK_register_owner(local, true, static_cast<int32_t>(::getpid()), LOCK_OWNER_PROCESS,
                                &ids.process_handle) != 0) {
            guard.unlock();
            lock_failure(database, local);
        }
        return 0;
    }
    case kLckOwnerDatabase: {
        if (!database)
            LCK_fatal_error("No database for the lock owner in LCK_init ()");
        if (!database->lock_owner_id) {
            std::lock_guard<std::mutex> guard(ids.lock);
            database->lock_owner_id = ++ids.database_numbers;
        }
        if (LOCK_register_owner(local, true, database->lock_owner_id, LOCK_OWNER_DATABASE, &database->lock_owner) != 0)
            lock_failure(database, local);
        database->flags |= DBB_owner_registered;
        return 0;
    }
    case kLckOwnerAttachment: {
        AttachmentRecord* attachment = context ? context->attachment : nullptr;
        if (!attachment)
            LCK_fatal_error("No attachment for the lock owner in LCK_init ()");
        bool reserved = false;
        if (!attachment->lock_owner) {
            std::lock_guard<std::mutex> guard(ids.lock);
            attachment->lock_owner_id = reserve_attachment_id(ids, attachment->attachment_id);
            reserved = true;
        }
        if (LOCK_register_owner(local, true, attachment->lock_owner_id, LOCK_OWNER_ATTACHMENT,
                                &attachment->lock_owner) != 0) {
            if (reserved) {
                std::lock_guard<std::mutex> guard(ids.lock);
                ids.attachment_ids.erase(attachment->lock_owner_id);
                attachment->lock_owner_id = 0;
            }
            lock_failure(database ? database : attachment->database, local);
        }
        attachment->flags |= ATT_owner_registered;
        return 0;
    }
    default:
        LCK_fatal_error("Invalid lock owner type in LCK_init ()");
    }
}

void LCK_fini(EngineContext* context, int owner_kind) {
    context = resolve(context);
    DatabaseRecord* database = context ? context->database : nullptr;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    OwnerIds& ids = owner_ids();
    switch (owner_kind) {
    case kLckOwnerProcess: {
        std::unique_lock<std::mutex> guard(ids.lock);
        LOCK_release_owner(local, &ids.process_handle);
        guard.unlock();
        break;
    }
    case kLckOwnerDatabase:
        if (!database)
            LCK_fatal_error("No database for the lock owner in LCK_fini ()");
        LOCK_release_owner(local, &database->lock_owner);
        if (!database->lock_owner)
            database->flags &= ~DBB_owner_registered;
        break;
    case kLckOwnerAttachment: {
        AttachmentRecord* attachment = context ? context->attachment : nullptr;
        if (!attachment)
            LCK_fatal_error("No attachment for the lock owner in LCK_fini ()");
        if (!database)
            database = attachment->database;
        LOCK_release_owner(local, &attachment->lock_owner);
        if (!attachment->lock_owner && attachment->lock_owner_id) {
            std::lock_guard<std::mutex> guard(ids.lock);
            ids.attachment_ids.erase(attachment->lock_owner_id);
            attachment->lock_owner_id = 0;
            attachment->flags &= ~ATT_owner_registered;
        }
        break;
    }
    default:
        LCK_fatal_error("Invalid lock owner type in LCK_fini ()");
    }
    if (local[1] != 0)
        lock_failure(database, local);
}

int32_t* LCK_get_owner_handle(EngineContext* context, int32_t lock_type) {
    return owner_handle_for(resolve(context), lock_type, nullptr);
}

// ---- taking, converting, lowering, dropping ----

bool LCK_take(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    context = resolve(context);
    note_user(context, lock);
    unlist(lock);
    ENGSVC_wake_queue(&lock->waiting);
    return take_lock(context, lock, level, wait);
}

bool LCK_take_queued(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    if (wait == 0 || !scheduler_on())
        return LCK_take(context, lock, level, wait);
    context = resolve(context);
    note_user(context, lock);
    unlist(lock);
    ENGSVC_wake_queue(&lock->waiting);
    if (!wait_in_process(context, lock, level))
        return false;
    if (!take_lock(context, lock, level, 0)) {
        set_vector(0);
        if (!take_lock(context, lock, level, wait))
            return false;
    }
    list_at_head(lock, lock->attachment);
    return true;
}

bool LCK_set_level(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    context = resolve(context);
    note_user(context, lock);
    return convert_lock(context, lock, level, wait);
}

bool LCK_set_level_queued(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    context = resolve(context);
    note_user(context, lock);
    if (wait != 0 && scheduler_on() && !wait_in_process(context, lock, level))
        return false;
    return convert_lock(context, lock, level, wait);
}

bool LCK_set_level_if_shared(EngineContext* context, EngineLock* lock, uint8_t level) {
    context = resolve(context);
    note_user(context, lock);
    DatabaseRecord* database = database_of(context, lock);
    if (!database || !(database->state & DBB_state_locks_real)) {
        lock->logical = level;
        return true;
    }
    return convert_lock(context, lock, level, 0);
}

bool LCK_take_if_shared(EngineContext* context, EngineLock* lock, uint8_t level, int16_t wait) {
    context = resolve(context);
    note_user(context, lock);
    DatabaseRecord* database = database_of(context, lock);
    if (!database || !(database->state & DBB_state_locks_real)) {
        lock->logical = level;
        return true;
    }
    return LCK_take(context, lock, level, wait);
}

void LCK_ensure_level(EngineContext* context, EngineLock* lock) {
    context = resolve(context);
    note_user(context, lock);
    if (!lock->logical || lock->logical == lock->physical)
        return;
    if (!take_lock(context, lock, lock->logical, 1))
        ERRS_raise_bugcheck(159);
}

bool LCK_step_down(EngineContext* context, EngineLock* lock) {
    context = resolve(context);
    note_user(context, lock);
    if (!lock->request_id)
        return true;
    const uint8_t before = lock->physical;
    if (EngineLock* head = grouped(lock) ? group_containing(lock->attachment, lock) : nullptr) {
        lower_group(context, head, false);
    } else {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const uint8_t level = LOCK_lower_level(lock->request_id, local);
        if (local[1] != 0)
            lock_failure(database_of(context, lock), local);
        lock->physical = lock->logical = level;
        if (level == LOCK_MODE_NONE) {
            lock->data = 0;
            lock->request_id = 0;
        }
    }
    if (lock->physical < before)
        ENGSVC_wake_queue(&lock->waiting);
    return true;
}

void LCK_drop(EngineContext* context, EngineLock* lock) {
    context = resolve(context);
    note_user(context, lock);
    if (lock->request_id) {
        if (grouped(lock))
            internal_dequeue(context, lock);
        else
            LOCK_deq(lock->request_id);  // false: the owner is gone, and its locks with it
    }
    lock->logical = lock->physical = 0;
    lock->data = 0;
    lock->request_id = 0;
    unlist(lock);
    ENGSVC_wake_queue(&lock->waiting);
}

// ---- data ----

int32_t LCK_peek_data(EngineLock* lock) {
    const int32_t owner = lock->owner_handle ? *lock->owner_handle : 0;
    return LOCK_fetch_data_by_key(parent_request(lock), static_cast<uint8_t>(lock->type), lock->key(),
                                  lock->key_length, owner);
}

void LCK_put_data(EngineLock* lock, int32_t data) {
    if (lock->request_id)
        LOCK_store_data(lock->request_id, data);
    lock->data = data;
}

int32_t LCK_query_series(EngineLock* lock, uint8_t series, int aggregate) {
    return LOCK_aggregate_data(lock->request_id, series, aggregate);
}

void LCK_repost_ast(EngineLock* lock) {
    if (!lock->blocking_routine)
        return;
    if (lock->compatible_owner) {
        lock->blocking_routine(lock->object);
        return;
    }
    if (lock->owner_handle && *lock->owner_handle)
        LOCK_queue_owner_ast(lock->blocking_routine, lock->object, *lock->owner_handle);
}

void LCK_fatal_error(const char* text) {
    vtd__write_log("Fatal lock interface error: %s", text);
    ERRS_post_error(qel_db_corrupt, {STATUS_ARG_STRING, STATUS_word(text)});
}

EngineLock* LCK_group_of_for_tests(const EngineLock* lock) { return group_containing(lock->attachment, lock); }

}  // namespace Kolvane
