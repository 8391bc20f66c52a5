// deferred_work.h: the work a change to the system catalogue leaves for the
// commit of its transaction (DEFER_ routines): posting work items, running
// them in phases through the installed task table, and the post-commit step.
#pragma once

// A work item (DeferredWork) is one block of the transaction's pool (block
// type 20).  The items of a transaction form one list in posting order,
// headed by TransactionRecord::deferred_work; the transaction owns them.
// An item's name is kept whole (a long event name or file path is never
// cut), followed by a zero byte.
//
// Flags: posting any type but WORK_POST_EVENT sets TRF_DEFERRED_WORK on the
// transaction, which DEFER_run_work needs to run at all.  Every post also
// marks the current savepoint SPF_DEFERRED_WORK, so that undoing or
// releasing it reaches DEFER_drop_savepoint_work / DEFER_merge_savepoint_work
// even when no record changed under it.
//
// Phases: the run calls every task with phase 1, then 2, and so on while
// any task asks for another pass (1 checks, 2 locks other users out, 3 does
// the work, 4 physical removal, 5 ends exclusive use).  When a task fails,
// every task is called once more with phase 0 (clean-up) and the first
// error is raised again; the items stay, so the transaction stays active
// and a later commit starts again from phase 1.
//
// The tasks belong to the ddl level, which installs its table at start-up
// (DEFER_install_tasks); the storage layer reaches the run, the drop, the
// merge and the post-commit step through the engine services table
// (engine/shared/base/engine_services.h).

#include <cstdint>
#include <string_view>

#include "engine/data/values/value_descriptor.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/changes/system_rows.h"

namespace Kolvane {

// The kinds of work are the record layer's (engine/storage/changes/
// system_rows.h: WORK_CREATE_RELATION = 1 ... WORK_DELETE_FUNCTION = 34),
// with the two that only code above it posts: events of requests, and the
// re-scan the format task asks for.
inline constexpr uint8_t WORK_POST_EVENT = 15;
inline constexpr uint8_t WORK_SCAN_RELATION = 22;

// Set on a transaction while it holds work other than events.
inline constexpr uint32_t TRF_DEFERRED_WORK = 0x2000;

// Block type of a work item.
inline constexpr int16_t kDeferredWorkType = 20;

// An id meaning "this index has no tree yet".
inline constexpr uint16_t kDeferredNewIndexId = 64;

struct DeferredWork {
    int32_t type = 0;                    // DeferredWorkType
    DeferredWork* next = nullptr;        // next item of the same list
    void* task_data = nullptr;           // the task's own, between its calls (null when posted)
    DeferredWork* dependents = nullptr;  // items posted under this one (DEFER_queue_dependent_work)
    int32_t savepoint = 0;               // savepoint number at posting (0: none)
    uint32_t name_length = 0;            // bytes of name, 0 for an unnamed item
    uint16_t id = 0;                     // relation, index, procedure id, shadow number, ...
    int32_t count = 1;                   // how often an equal named item was posted
    char* name = nullptr;                // name_length bytes and a zero byte, in the same block

    std::string_view name_view() const { return {name, name_length}; }
};

// The phase a task is called with: 0 is the clean-up pass after a failure.
using DeferredWorkPhase = int16_t;

// What a task answers after a pass.
enum class TaskAnswer { done, again };

// A task: does its part of item in phase; throws status_exception on
// failure (the run then makes the clean-up pass).
using DeferredTask = TaskAnswer (*)(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                    TransactionRecord* transaction);

// One row of the task table: the task that serves a type (null: the type
// has no task yet; its items are passed over as those of a type without a
// row, so a catalogue change commits as it did before the task existed).
struct DeferredTaskRow {
    int32_t type;
    DeferredTask task;
};

// Installs the task table: count rows in the order a pass serves the types
// (the table is copied).  Types without a row are passed over.  Start-up
// calls it once; count 0 uninstalls.
void DEFER_install_tasks(const DeferredTaskRow* rows, uint32_t count);

// Installs the executor's route for posted events (node_post), so that a
// request's POST_EVENT queues WORK_POST_EVENT on its transaction.
void DEFER_install_event_posting();

// Installs the posting routes: the events of requests as above, and the
// work the record layer posts for changed catalogue rows (its post_work
// service; the other services stay as installed).
void DEFER_install_work_posting();

// Posts work of type under the transaction's current savepoint: an equal
// item (type, id, name, savepoint) is returned instead, a named one with its
// count one higher.  name: the object's name (converted to text, trailing
// blanks stripped; null: unnamed).  -> the item (owned by the transaction).
DeferredWork* DEFER_queue_work(TransactionRecord* transaction, int32_t type, const ValueDescriptor* name, uint16_t id);

// Posts a dependent item under parent (its type and savepoint): the argument
// of an event.  Neither the run nor the post-commit step reads dependents.
DeferredWork* DEFER_queue_dependent_work(TransactionRecord* transaction, DeferredWork* parent,
                                         const ValueDescriptor* name, uint16_t id);

// The same with a name given as bytes (trailing blanks stripped).
DeferredWork* DEFER_queue_named_work(TransactionRecord* transaction, int32_t type, std::string_view name, uint16_t id);

// Runs the transaction's work at commit or prepare (see Phases above).
// Without TRF_DEFERRED_WORK nothing runs.  Afterwards only WORK_POST_EVENT
// and WORK_DELETE_SHADOW items remain, for the post-commit step.
void DEFER_run_work(EngineContext* context, TransactionRecord* transaction);

// DEFER_run_work on the current database's system transaction.
void DEFER_run_system_work(EngineContext* context);

// After the commit is on disk: posts each event with its count to the
// event manager (parent: the database file's identity) and delivers them,
// deletes each dropped shadow's file, and frees those items.  Failures here
// cannot undo the commit: they are logged and the item is dropped.
void DEFER_run_post_commit_work(EngineContext* context, TransactionRecord* transaction);

// Frees every item posted under savepoint (-1: every item); clears
// TRF_DEFERRED_WORK when only events are left.
void DEFER_drop_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint);

// Moves the items of a released savepoint to next_savepoint (0: none),
// folding each into an equal earlier item (counts added for named ones).
void DEFER_merge_savepoint_work(EngineContext* context, TransactionRecord* transaction, int32_t savepoint,
                                int32_t next_savepoint);

}  // namespace Kolvane
