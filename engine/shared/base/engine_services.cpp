// engine_services.cpp: the table of the entry layer's services and the
// storage layer's wrappers that call through it.
#include "engine/shared/base/engine_services.h"

#include <atomic>

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

using RescheduleRoutine = bool (*)(EngineContext*, int16_t, bool);
using WaitRoutine = bool (*)(AttachmentRecord*, EngineWaitQueue*);
using WakeRoutine = void (*)(EngineWaitQueue*);
using WorkRoutine = void (*)(EngineContext*, TransactionRecord*);
using DropRoutine = void (*)(EngineContext*, TransactionRecord*, int32_t);
using MergeRoutine = void (*)(EngineContext*, TransactionRecord*, int32_t, int32_t);
using LookupRoutine = SecurityClass* (*)(EngineContext*, const char*);
using DemandRoutine = void (*)(EngineContext*, const SecurityClass*, RelationBlock*, const char*, const char*,
                               uint16_t, const char*, const char*);
using ShutdownRoutine = bool (*)(EngineContext*, DatabaseRecord*);

// One atomic slot per service. ENGSVC_install fills the slots, ENGSVC_installed reads them back,
// and each wrapper loads just its own slot and forwards its arguments unchanged. A null slot means
// the service is not installed, and the wrapper then takes its own fallback, so calls made before
// any install are answered too.
std::atomic<RescheduleRoutine> reschedule_routine{nullptr};
std::atomic<WaitRoutine> wait_routine{nullptr};
std::atomic<WakeRoutine> wake_routine{nullptr};
std::atomic<WorkRoutine> deferred_routine{nullptr};
std::atomic<WorkRoutine> post_commit_routine{nullptr};
std::atomic<DropRoutine> drop_routine{nullptr};
std::atomic<MergeRoutine> merge_routine{nullptr};
std::atomic<LookupRoutine> lookup_routine{nullptr};
std::atomic<DemandRoutine> demand_routine{nullptr};
std::atomic<ShutdownRoutine> shutdown_routine{nullptr};

}  // namespace

void ENGSVC_install(const EngineServices* services) {
    // The null default initializers of EngineServices make none a table of null routines. A null
    // services therefore takes the same path as a real table and uninstalls everything.
    const EngineServices none;
    const EngineServices& table = services ? *services : none;
    // Each store is atomic by itself, the table as a whole is not: a thread calling wrappers
    // during an install can meet some new routines and some old ones.
    reschedule_routine.store(table.reschedule_point);
    wait_routine.store(table.wait_on_queue);
    wake_routine.store(table.wake_queue);
    deferred_routine.store(table.run_deferred_work);
    post_commit_routine.store(table.run_post_commit_work);
    drop_routine.store(table.drop_savepoint_work);
    merge_routine.store(table.merge_savepoint_work);
    lookup_routine.store(table.lookup_security_class);
    demand_routine.store(table.demand_access);
    shutdown_routine.store(table.apply_shutdown_data);
}

// Collects the table slot by slot. The answer is a plain copy that later installs do not change,
// and handing it back to ENGSVC_install puts the same routines in place again.
EngineServices ENGSVC_installed() {
    EngineServices table;
    table.reschedule_point = reschedule_routine.load();
    table.wait_on_queue = wait_routine.load();
    table.wake_queue = wake_routine.load();
    table.run_deferred_work = deferred_routine.load();
    table.run_post_commit_work = post_commit_routine.load();
    table.drop_savepoint_work = drop_routine.load();
    table.merge_savepoint_work = merge_routine.load();
    table.lookup_security_class = lookup_routine.load();
    table.demand_access = demand_routine.load();
    table.apply_shutdown_data = shutdown_routine.load();
    return table;
}

bool ENGSVC_reschedule_point(EngineContext* context, int16_t new_quantum, bool raise) {
    // The slot is loaded once into a local, and that same pointer is tested and called. Loading
    // again for the call could give null if the service were uninstalled in between. The other
    // wrappers follow the same pattern.
    if (RescheduleRoutine routine = reschedule_routine.load())
        return routine(context, new_quantum, raise);
    return false;
}

bool ENGSVC_reschedule_point_installed() { return reschedule_routine.load() != nullptr; }

bool ENGSVC_wait_on_queue(AttachmentRecord* blocking, EngineWaitQueue* queue) {
    if (WaitRoutine routine = wait_routine.load())
        return routine(blocking, queue);
    // A false answer has to come with an error in the thread's status vector, as the installed
    // routine's contract promises, so the fallback builds one before it returns.
    STATUS_build(ERRS_status_vector(), qel_deadlock);
    return false;
}

void ENGSVC_wake_queue(EngineWaitQueue* queue) {
    if (WakeRoutine routine = wake_routine.load())
        routine(queue);
}

void ENGSVC_run_deferred_work(EngineContext* context, TransactionRecord* transaction) {
    // Nothing is caught here: an error thrown by the routine passes through to the caller, which
    // is how a commit comes to fail.
    if (WorkRoutine routine = deferred_routine.load())
        routine(context, transaction);
}

void ENGSVC_run_post_commit_work(EngineContext* context, TransactionRecord* transaction) {
    if (WorkRoutine routine = post_commit_routine.load())
        routine(context, transaction);
}

// The savepoint number goes through untouched, so -1 reaches the routine with its meaning of all
// work.
void ENGSVC_drop_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint) {
    if (DropRoutine routine = drop_routine.load())
        routine(context, transaction, savepoint);
}

void ENGSVC_merge_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint,
                                 int32_t next_savepoint) {
    if (MergeRoutine routine = merge_routine.load())
        routine(context, transaction, savepoint, next_savepoint);
}

SecurityClass* ENGSVC_lookup_security_class(EngineContext* context, const char* name) {
    // Null is the answer both for a name without a class and for a missing routine. The caller
    // cannot tell the two apart, and both grant access.
    if (LookupRoutine routine = lookup_routine.load())
        return routine(context, name);
    return nullptr;
}

void ENGSVC_demand_access(EngineContext* context, const SecurityClass* security_class, RelationBlock* view,
                          const char* trigger_name, const char* procedure_name, uint16_t mask,
                          const char* object_kind, const char* object_name) {
    // There is no result to test: returning normally means access is granted, and a refusal
    // arrives as an exception from the routine.
    if (DemandRoutine routine = demand_routine.load())
        routine(context, security_class, view, trigger_name, procedure_name, mask, object_kind, object_name);
}

bool ENGSVC_apply_shutdown_data(EngineContext* context, DatabaseRecord* database) {
    if (ShutdownRoutine routine = shutdown_routine.load())
        return routine(context, database);
    return false;
}

}  // namespace Kolvane
