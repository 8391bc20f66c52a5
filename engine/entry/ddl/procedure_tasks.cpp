// procedure_tasks.cpp: the create, drop, modify and parameter-drop tasks of
// stored procedures: existence locks, the versions kept for running
// requests, and the reload under the metadata mutex.
#include "engine/entry/ddl/procedure_tasks.h"

#include <atomic>
#include <string>
#include <vector>

#include "common/ipc/lock_table.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/field_tasks.h"
#include "engine/entry/ddl/trigger_tasks.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"

namespace Kolvane {

namespace {

std::atomic<int32_t> g_metadata_wait_limit{60000};

const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

const DdlRequest& procedure_blr() {
    static const DdlRequest request({{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$PROCEDURE_BLR"}}});
    return request;
}

const DdlRequest& procedure_name_by_id() {
    static const DdlRequest request({{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_ID"}}, {}, {{0, "RDB$PROCEDURE_NAME"}}});
    return request;
}

// The block in the database's procedure vector for id, or null.
ProcedureBlock* current_block(EngineContext* context, uint16_t id) {
    const ProcedureVector* vector = context->database->procedures;
    return vector && id < vector->count ? vector->procedures[id] : nullptr;
}

// The cached block of id, made (without its definition) when the
// catalogue has the procedure but the cache does not.
ProcedureBlock* find_block(EngineContext* context, uint16_t id) {
    if (ProcedureBlock* procedure = current_block(context, id))
        return procedure;
    return META_find_procedure_by_id(context, id, true, 0, true);
}

// Reads the procedure's BLR in the committing transaction and records its
// dependencies -> its block; nothing happens (null) without BLR or without
// a block.
ProcedureBlock* collect_procedure_dependencies(EngineContext* context, TransactionRecord* transaction,
                                               std::string_view name) {
    BlobId blr;
    {
        DdlQuery query(context, transaction, procedure_blr());
        query.set_text(0, name);
        while (query.next())
            blr = query.blob(0);
    }
    ProcedureBlock* procedure = blr.null() ? nullptr : META_find_procedure(context, name, false);
    if (procedure)
        DDL_collect_dependencies(context, nullptr, META_read_blob(context, blr, transaction), name,
                                 DependencyType::procedure);
    return procedure;
}

// Whether a compiled request of the attachment uses a version of the
// procedure: such a request cannot end while its own attachment commits.
bool used_by_own_requests(const AttachmentRecord* attachment, uint16_t id) {
    for (const KEX_REQ* request = attachment ? attachment->requests : nullptr; request; request = request->next_request)
        for (const ResourceItem* item = request->resources; item; item = item->next)
            if (item->kind == ResourceKind::procedure && item->procedure && item->procedure->id == id)
                return true;
    return false;
}

// Takes the block's existence lock exclusive (waiting unless the
// transaction is no-wait); refused -> "object %s is in use".
void lock_exclusive(EngineContext* context, ProcedureBlock* procedure, TransactionRecord* transaction,
                    std::string_view name) {
    EngineLock* lock = procedure->existence_lock;
    if (!lock)
        return;
    const int16_t wait = (transaction->flags & TRF_NOWAIT) ? 0 : 1;
    const bool taken = lock->request_id ? LCK_set_level_queued(context, lock, LOCK_MODE_EXCLUSIVE, wait)
                                        : LCK_take_queued(context, lock, LOCK_MODE_EXCLUSIVE, wait);
    if (!taken)
        DDL_refuse(qel_obj_in_use, name);
    procedure->flags &= static_cast<uint16_t>(~PRC_obsolete);
}

void release_lock(EngineContext* context, ProcedureBlock* procedure) {
    if (procedure->existence_lock && procedure->existence_lock->request_id)
        LCK_drop(context, procedure->existence_lock);
}

// Phase 0 of the drop and the alteration: an exclusive lock a failed run
// left goes back to shared.
void lock_back_to_shared(EngineContext* context, uint16_t id) {
    ProcedureBlock* procedure = current_block(context, id);
    EngineLock* lock = procedure ? procedure->existence_lock : nullptr;
    if (lock && lock->request_id && lock->physical > LOCK_MODE_SHARED_READ)
        LCK_set_level(context, lock, LOCK_MODE_SHARED_READ, 0);
}

// Drop, phase 4.  The dependencies go also when the block has already
// left the cache (a purge for another procedure of the commit frees idle
// ones), so that no row is left naming a dropped procedure.
void drop_procedure(EngineContext* context, DeferredWork* item) {
    ProcedureBlock* procedure = current_block(context, item->id);
    if (!procedure) {
        META_erase_dependencies(context, item->name_view(), DependencyType::procedure);
        return;
    }
    const uint16_t flags = procedure->flags;
    if (!META_purge_cache(context, procedure)) {
        // Requests still run it: they keep the block, which goes at their
        // last use now that the vector no longer holds it.
        META_erase_dependencies(context, item->name_view(), DependencyType::procedure);
        release_lock(context, procedure);
        context->database->procedures->procedures[item->id] = nullptr;
        return;
    }
    if (procedure->request && CMP_request_busy(procedure->request)) {
        procedure->flags = flags;
        DDL_refuse(qel_obj_in_use, item->name_view());
    }
    // The purge freed the idle body; the obsolete block stays in the
    // vector until the next lookup of the id replaces it, so that no one
    // holding it meets freed memory.
    procedure->flags |= PRC_obsolete;
    META_erase_dependencies(context, item->name_view(), DependencyType::procedure);
    release_lock(context, procedure);
}

// Alteration, phase 4, step: a fresh block in the vector for the id, the
// replaced one left to the requests that use it.
ProcedureBlock* new_version(EngineContext* context, ProcedureBlock* procedure, std::string_view name) {
    if (procedure->alteration_count > kProcedureVersionLimit)
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_proc_name, STATUS_ARG_STRING,
                                             STATUS_word(saved(name)), STATUS_ARG_CODE, qel_version_err});
    const uint16_t id = procedure->id;
    const uint16_t alterations = procedure->alteration_count;
    release_lock(context, procedure);
    context->database->procedures->procedures[id] = nullptr;
    ProcedureBlock* fresh = META_load_procedure(context, id, true, 0);
    fresh->alteration_count = static_cast<uint16_t>(alterations + 1);
    return fresh;
}

// Alteration, phase 4, under the metadata mutex.
void alter_procedure(EngineContext* context, DeferredWork* item, TransactionRecord* transaction) {
    MetadataMutexHold hold(context->database, (transaction->flags & TRF_NOWAIT) ? 0 : g_metadata_wait_limit.load());
    if (!hold.held())
        DDL_refuse(qel_obj_in_use, item->name_view());
    // A block that already left the cache is loaded afresh by the
    // collection below.
    ProcedureBlock* procedure = current_block(context, item->id);
    if (procedure && !META_purge_cache(context, procedure))
        procedure = new_version(context, procedure, item->name_view());
    if (procedure && procedure->request && CMP_request_busy(procedure->request))
        DDL_refuse(qel_obj_in_use, item->name_view());
    META_erase_dependencies(context, item->name_view(), DependencyType::procedure);
    if (procedure) {
        // A kept block is emptied in place: the vector keeps it, and the
        // next lookup loads the new definition into it.
        procedure->flags = PRC_obsolete | PRC_kept;
        release_lock(context, procedure);
        META_free_procedure(context, item->id, procedure);
        procedure->flags = 0;
    }
    collect_procedure_dependencies(context, transaction, item->name_view());
}

}  // namespace

int32_t DDL_set_metadata_wait_limit(int32_t milliseconds) { return g_metadata_wait_limit.exchange(milliseconds); }

TaskAnswer task_create_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase != 3)
        return TaskAnswer::done;
    if (ProcedureBlock* procedure = collect_procedure_dependencies(context, transaction, item->name_view()))
        procedure->flags |= PRC_created;
    return TaskAnswer::done;
}

TaskAnswer task_delete_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        lock_back_to_shared(context, item->id);
        return TaskAnswer::done;
    case 1:
        DDL_refuse_if_depended_on(context, transaction, item->name_view(), {}, DependencyType::procedure);
        return TaskAnswer::again;
    case 2: {
        ProcedureBlock* procedure = find_block(context, item->id);
        if (!procedure)
            return TaskAnswer::done;
        if (used_by_own_requests(context->attachment, item->id))
            DDL_refuse(qel_obj_in_use, item->name_view());
        lock_exclusive(context, procedure, transaction, item->name_view());
        return TaskAnswer::again;
    }
    case 3:
        return TaskAnswer::again;
    case 4:
        drop_procedure(context, item);
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

TaskAnswer task_modify_procedure(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        lock_back_to_shared(context, item->id);
        return TaskAnswer::done;
    case 1:
    case 2:
        return TaskAnswer::again;
    case 3: {
        ProcedureBlock* procedure = find_block(context, item->id);
        if (!procedure)
            return TaskAnswer::done;
        lock_exclusive(context, procedure, transaction, item->name_view());
        return TaskAnswer::again;
    }
    case 4:
        alter_procedure(context, item, transaction);
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

TaskAnswer task_delete_parameter(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    if (phase != 1)
        return phase == 2 ? TaskAnswer::again : TaskAnswer::done;
    std::string procedure;
    {
        DdlQuery query(context, transaction, procedure_name_by_id());
        query.set_number(0, item->id);
        while (query.next())
            procedure = query.text(0);
    }
    if (!procedure.empty())
        DDL_refuse_if_depended_on(context, transaction, procedure, item->name_view(), DependencyType::procedure);
    return TaskAnswer::again;
}

}  // namespace Kolvane
