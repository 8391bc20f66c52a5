// engine_services.cpp: the table of the entry layer's services and the
// storage layer's wrappers that call through it.
#include "engine/storage/engine_services.h"

#include <atomic>

#include "engine/storage/engine_errors.h"

namespace Kolvane {

namespace {

using RescheduleRoutine = bool (*)(EngineContext*, int16_t, bool);
using WaitRoutine = bool (*)(AttachmentRecord*, EngineWaitQueue*);
using WakeRoutine = void (*)(EngineWaitQueue*);

// Each pointer is atomic by itself, but the three are not swapped as one: a caller running during
// an install may meet a new routine in one slot and an old one in another.
std::atomic<RescheduleRoutine> reschedule_routine{nullptr};
std::atomic<WaitRoutine> wait_routine{nullptr};
std::atomic<WakeRoutine> wake_routine{nullptr};

}  // namespace

// A null services stores the members of a default-constructed table instead.
void ENGSVC_install(const EngineServices* services) {
    const EngineServices none;
    const EngineServices& table = services ? *services : none;
    reschedule_routine.store(table.reschedule_point);
    wait_routine.store(table.wait_on_queue);
    wake_routine.store(table.wake_queue);
}

EngineServices ENGSVC_installed() {
    EngineServices table;
    table.reschedule_point = reschedule_routine.load();
    table.wait_on_queue = wait_routine.load();
    table.wake_queue = wake_routine.load();
    return table;
}

bool ENGSVC_reschedule_point(EngineContext* context, int16_t new_quantum, bool raise) {
    // One load into a local serves both the test and the call, so an install in between cannot
    // turn a tested pointer into a null one.
    if (RescheduleRoutine routine = reschedule_routine.load())
        return routine(context, new_quantum, raise);
    return false;
}

bool ENGSVC_wait_on_queue(AttachmentRecord* blocking, EngineWaitQueue* queue) {
    if (WaitRoutine routine = wait_routine.load())
        return routine(blocking, queue);
    // With no routine to block in, the wait fails at once as a deadlock, with the status vector
    // filled before false is returned.
    STATUS_build(ERRS_status_vector(), qel_deadlock);
    return false;
}

void ENGSVC_wake_queue(EngineWaitQueue* queue) {
    if (WakeRoutine routine = wake_routine.load())
        routine(queue);
}

}  // namespace Kolvane
