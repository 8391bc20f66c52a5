// blocking_context.cpp: the engine context of a lock's blocking routine.

#include "engine/shared/base/blocking_context.h"

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_lock.h"

namespace Kolvane {

namespace {

// A blocking routine's share of the engine before it reschedules.
constexpr int16_t kBlockedQuantum = 100;

}  // namespace

// entered_ keeps the answer so that the destructor gives back only an engine hold taken here,
// never one the thread already had.
BlockingRoutineContext::BlockingRoutineContext() : entered_(!SCH_thread_holds_engine()) {
    if (entered_)
        SCH_acquire_engine();
}

BlockingRoutineContext::~BlockingRoutineContext() {
    // Popped while the engine is still held; without a call to enter() nothing was pushed, and a
    // pop would hit another context.
    if (pushed_)
        THR_pop_context();
    if (entered_)
        SCH_release_engine();
}

EngineContext* BlockingRoutineContext::enter(EngineLock* lock) { return enter(lock->database, lock->attachment); }

EngineContext* BlockingRoutineContext::enter(DatabaseRecord* database, AttachmentRecord* attachment) {
    for (InUseList& list : context_.in_use)
        INUSE_reset(&list);
    context_.kind = THREAD_CONTEXT_ENGINE;
    context_.database = database;
    context_.attachment = attachment;
    context_.default_pool = database ? database->permanent_pool : nullptr;
    // ERRS_status_vector() finds this array through the current context, so errors the routine
    // posts stay out of an outer context's vector.
    context_.status_vector = status_;
    context_.quantum = kBlockedQuantum;
    // A second enter() refills the same context_ in place; pushing it again would leave an entry
    // behind the destructor's single pop.
    if (!pushed_)
        THR_push_context(&context_);
    pushed_ = true;
    return &context_;
}

}  // namespace Kolvane
