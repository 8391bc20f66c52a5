// engine_services.h: the storage layer's one road up to the entry layer's
// services (reschedule point, in-process lock waits, deferred work): a table of routines
// the entry layer installs, so that ko_storage never links ko_entry.
#pragma once

// Who installs what: the entry layer fills an EngineServices with its own
// routines (ENG_install_engine_services, engine/entry/engine_context.h)
// before the first attach.  Storage code calls only the ENGSVC_ wrappers
// below, which call through the table.
//
// Without an installed service the wrappers behave so that nothing hangs and
// nothing is reported as done that was not:
//   - ENGSVC_reschedule_point does nothing and returns false (no stop): a
//     process without the entry layer has no shutdown or cancel to report,
//     and the thread keeps the engine.
//   - ENGSVC_wait_on_queue cannot wait (nobody could wake the thread): it
//     returns false with {1, deadlock, 0} in the thread's status vector, the
//     same answer as a wait that could never end.
//   - ENGSVC_wake_queue does nothing: no thread can have waited.
//   - The deferred-work calls do nothing: without the entry layer no work
//     can have been queued.
//   - The access checks find no class and refuse nothing: until the
//     security classes are installed, privileges are not checked.
//   - Applying the shutdown data does nothing and returns false: without
//     the entry layer no shutdown can be requested.
//
// Installing is meant for start-up, before other threads call the wrappers;
// each routine is read and written atomically, so a late install is seen by
// the next call.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

struct SecurityClass;  // a security class with its access list (entry layer)

struct EngineServices {
    // The engine's reschedule point: gives the scheduler up for a turn,
    // reports shutdown and cancel, reloads the quantum.  -> true when the
    // call must stop (the error is in the thread's vector, or thrown with
    // raise).
    bool (*reschedule_point)(EngineContext* context, int16_t new_quantum, bool raise) = nullptr;
    // Makes the calling thread (inside the scheduler) wait in queue until
    // the holder of the blocking lock wakes it.  -> true once woken; false
    // with {1, deadlock, 0} in the thread's vector when the chain of
    // blocking attachments leads back to the caller's own (or the thread
    // cannot be made to wait).  blocking: the attachment that holds the lock.
    bool (*wait_on_queue)(AttachmentRecord* blocking, EngineWaitQueue* queue) = nullptr;
    // Wakes every thread waiting in queue and empties it.
    void (*wake_queue)(EngineWaitQueue* queue) = nullptr;
    // Deferred work (DEFER_ routines of the entry layer).  Runs the
    // transaction's deferred work at commit or prepare; errors are thrown
    // and the commit fails.
    void (*run_deferred_work)(EngineContext* context, TransactionRecord* transaction) = nullptr;
    // After the commit is recorded: posts events, removes dropped shadows.
    void (*run_post_commit_work)(EngineContext* context, TransactionRecord* transaction) = nullptr;
    // Deletes the work posted under savepoint number (-1: all work).
    void (*drop_savepoint_work)(EngineContext* context, TransactionRecord* transaction, int32_t savepoint) = nullptr;
    // Moves the work of a released savepoint to next_savepoint (0: none).
    void (*merge_savepoint_work)(EngineContext* context, TransactionRecord* transaction, int32_t savepoint,
                                 int32_t next_savepoint) = nullptr;
    // Access checks (SECCL_ routines of the entry layer).  Looks a
    // security class up by name (null: none, which grants everything).
    SecurityClass* (*lookup_security_class)(EngineContext* context, const char* name) = nullptr;
    // Demands the access bits of mask on the object under the class; a
    // refusal is thrown.  view, trigger_name and procedure_name say how the
    // object is reached (each may be null).
    void (*demand_access)(EngineContext* context, const SecurityClass* security_class, RelationBlock* view,
                          const char* trigger_name, const char* procedure_name, uint16_t mask,
                          const char* object_kind, const char* object_name) = nullptr;
    // Shutdown (SHUTD_ routines of the entry layer).  Applies the shutdown
    // request word that the database lock's data carries to database (the
    // database lock's blocking routine calls it: another process may have
    // changed the word).  -> true when the database was shut now.
    bool (*apply_shutdown_data)(EngineContext* context, DatabaseRecord* database) = nullptr;
};

// Installs the routines of services (copied; a null routine uninstalls that
// one, a null services uninstalls all).
void ENGSVC_install(const EngineServices* services);

// The routines installed now.
EngineServices ENGSVC_installed();

// The storage layer's calls (see the table above for the contracts and the
// top of the file for what happens without an installed routine).
bool ENGSVC_reschedule_point(EngineContext* context, int16_t new_quantum, bool raise);
// Whether a reschedule point may give the engine up or stop the thread (a
// routine is installed); a caller holding what it must release first asks.
bool ENGSVC_reschedule_point_installed();
bool ENGSVC_wait_on_queue(AttachmentRecord* blocking, EngineWaitQueue* queue);
void ENGSVC_wake_queue(EngineWaitQueue* queue);
void ENGSVC_run_deferred_work(EngineContext* context, TransactionRecord* transaction);
void ENGSVC_run_post_commit_work(EngineContext* context, TransactionRecord* transaction);
void ENGSVC_drop_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint);
void ENGSVC_merge_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint,
                                 int32_t next_savepoint);
SecurityClass* ENGSVC_lookup_security_class(EngineContext* context, const char* name);
void ENGSVC_demand_access(EngineContext* context, const SecurityClass* security_class, RelationBlock* view,
                          const char* trigger_name, const char* procedure_name, uint16_t mask,
                          const char* object_kind, const char* object_name);
bool ENGSVC_apply_shutdown_data(EngineContext* context, DatabaseRecord* database);

}  // namespace Kolvane
