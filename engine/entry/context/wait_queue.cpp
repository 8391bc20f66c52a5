// wait_queue.cpp: in-process waits for engine locks (see wait_queue.h): the
// deadlock test over the chain of waiting attachments, the inactive wait
// in the scheduler and the wake-up of a queue.
#include "engine/entry/context/wait_queue.h"

#include <optional>

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Whether following waiting_for from blocking reaches me, or runs into a
// circle (which no wake-up could ever end either).
bool leads_back(AttachmentRecord* blocking, const AttachmentRecord* me) {
    AttachmentRecord* slow = blocking;
    AttachmentRecord* fast = blocking;
    while (fast) {
        if (fast == me)
            return true;
        fast = fast->waiting_for;
        if (!fast)
            return false;
        if (fast == me)
            return true;
        fast = fast->waiting_for;
        slow = slow->waiting_for;
        if (fast && fast == slow)
            return true;
    }
    return false;
}

bool refuse() {
    STATUS_build(ERRS_status_vector(), qel_deadlock);
    return false;
}

void unlink(EngineWaitQueue* queue, EngineWaitEntry* entry) {
    for (EngineWaitEntry** link = &queue->first; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            entry->next = nullptr;
            return;
        }
    }
}

}  // namespace

bool ENG_wait_on_queue(AttachmentRecord* blocking, EngineWaitQueue* queue) {
    EngineContext* context = ENG_current_context();
    AttachmentRecord* me = context ? context->attachment : nullptr;
    if (me && leads_back(blocking, me))
        return refuse();
    if (!SCH_thread_holds_engine())
        return refuse();

    EngineWaitEntry entry;
    entry.block = SCH_engine_holder();
    entry.attachment = me;
    EngineWaitEntry** tail = &queue->first;
    while (*tail)
        tail = &(*tail)->next;
    *tail = &entry;
    if (me)
        me->waiting_for = blocking;

    // Without a second thread the scheduler returns at once: nobody could
    // ever wake this one.
    while (!entry.woken && SCH_wait_inactive()) {
    }

    if (me)
        me->waiting_for = nullptr;
    if (!entry.woken) {
        unlink(queue, &entry);
        return refuse();
    }
    return true;
}

void ENG_wake_queue(EngineWaitQueue* queue) {
    std::optional<EngineEntryGuard> engine;
    if (!SCH_thread_holds_engine())
        engine.emplace();
    EngineWaitEntry* entry = queue->first;
    queue->first = nullptr;
    while (entry) {
        // Read everything first: the waiter may leave once the engine is free.
        EngineWaitEntry* next = entry->next;
        SchedulerBlock* block = entry->block;
        entry->next = nullptr;
        entry->woken = true;
        SCH_wake_inactive(block);
        entry = next;
    }
}

int ENG_queue_length(const EngineWaitQueue* queue) {
    int count = 0;
    for (const EngineWaitEntry* entry = queue->first; entry; entry = entry->next)
        ++count;
    return count;
}

}  // namespace Kolvane
