// wait_queue.h: waits between attachments of this process for engine locks:
// inactive in the engine scheduler, in the lock's waiting-thread queue, until
// the holder wakes them; a wait that would close a circle is refused.
#pragma once

// A waiting thread keeps its place in the scheduler's ring but is marked
// inactive (SCH_wait_inactive), so the engine passes to the others; the
// holder, inside the scheduler, wakes it (SCH_wake_inactive) and it becomes
// ready to hold the engine again.  Entries live on the waiting threads'
// stacks: a waiter cannot return before the waker has given the engine up,
// and the waker is done with the entry by then.
//
// Deadlocks: each attachment that waits names the attachment it waits for
// (AttachmentRecord::waiting_for).  A thread whose blocking attachment leads
// through that chain back to its own attachment (or into a circle that
// never ends) is not made to wait.

#include "common/threads/scheduler.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct EngineWaitEntry {
    EngineWaitEntry* next = nullptr;
    SchedulerBlock* block = nullptr;         // the waiter's place in the scheduler
    AttachmentRecord* attachment = nullptr;  // the waiter's attachment (null: none)
    bool woken = false;
};

// Makes the calling thread, which holds the engine, wait in queue until
// ENG_wake_queue wakes it; blocking is the attachment that holds the lock
// (null: unknown, no chain to follow).  -> true once woken.  -> false, with
// {1, deadlock, 0} in the thread's status vector and without waiting, when
// the chain of blocking attachments leads back to the caller's attachment,
// or when the thread cannot be made to wait: it does not hold the engine,
// or it is the only thread that has used it (nobody could wake it).
bool ENG_wait_on_queue(AttachmentRecord* blocking, EngineWaitQueue* queue);

// Wakes every thread waiting in queue (in the order they came) and empties
// it.  A caller outside the scheduler (a blocking routine on the lock
// manager's watcher thread) enters it for the wake.
void ENG_wake_queue(EngineWaitQueue* queue);

// How many threads wait in queue (inside the scheduler).
int ENG_queue_length(const EngineWaitQueue* queue);

}  // namespace Kolvane
