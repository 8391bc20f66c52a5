// attachment_release.cpp: the end of an attachment (its transactions, sorts,
// locks and handle), the release of a database record with everything it
// holds, and the deletion of a dropped database's files.

#include "engine/entry/attach/attachment_release.h"

#include <unistd.h>

#include <cerrno>

#include "common/config/file_names.h"
#include "common/errors/exceptions.h"
#include "common/errors/server_log.h"
#include "common/threads/thread_support.h"
#include "engine/data/sort/sorter.h"
#include "engine/entry/attach/database_list.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/entry/attach/event_entries.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/security/security_database.h"
#include "engine/entry/security/user_identity.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/external/external_tables.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/changes/garbage_collector.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_set.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// Runs one step of a release, which goes on past a failed step: what is
// being released cannot be used again either way.
template <typename Step>
void keep_going(Step step) {
    try {
        step();
    } catch (const status_exception&) {
    }
}

void drop_lock(EngineContext* context, EngineLock*& lock) {
    if (!lock)
        return;
    if (lock->request_id)
        LCK_drop(context, lock);
    lock = nullptr;
}

// Ends the attachment's transactions before it goes; without force an open
// one refuses (the attachment then stays as it was).
void end_transactions(EngineContext* context, AttachmentRecord* attachment, PurgeForce force) {
    DatabaseRecord* database = attachment->database;
    const bool shut = (database->state & DBB_state_shut) || (attachment->flags & ATT_shut);
    TransactionRecord* const dbkey = attachment->dbkey_transaction;
    int32_t open = 0;
    if (force == PurgeForce::no && !shut) {
        for (TransactionRecord* t = attachment->transactions; t; t = t->next)
            if (!(t->flags & TRF_PREPARED) && t != dbkey)
                ++open;
        if (open)
            ERRS_post_error(qel_open_trans, {STATUS_ARG_NUMBER, open});
    }
    // From here the attachment goes: no handle may lead to what ends below.
    ENG_release_object_handles(attachment);
    // The db-key transaction ends first: committed, or let go when shut.
    if (dbkey) {
        attachment->dbkey_transaction = nullptr;
        if (shut)
            TRN_release(context, dbkey);
        else
            TRN_commit(context, dbkey, false);
    }
    while (TransactionRecord* t = attachment->transactions) {
        if ((t->flags & TRF_PREPARED) || shut)
            TRN_release(context, t);
        else
            TRN_rollback(context, t, false);
    }
}

}  // namespace

void ENG_let_go_attachment(EngineContext* context, AttachmentRecord* attachment) {
    ENG_release_attachment_resources(context, attachment);
    SECCL_release_identity(attachment);
    if (attachment->handle)
        ENG_handle_release(attachment->handle, EngineHandleKind::attachment);
    attachment->handle = 0;
}

void ENG_purge_attachment(EngineContext* context, QEL_STATUS* status, AttachmentRecord* attachment, PurgeForce force) {
    DatabaseRecord* database = attachment->database;
    QEL_STATUS* const saved = context->status_vector;
    context->status_vector = status;
    context->attachment = attachment;
    context->database = database;
    if (!(database->flags & DBB_bugchecked)) {
        try {
            end_transactions(context, attachment, force);
        } catch (const status_exception&) {
            context->status_vector = saved;
            throw;
        }
        SORTER_end_all(attachment);
    }
    ENG_release_object_handles(attachment);
    while (attachment->requests)
        CMP_free_request(context, attachment->requests);
    ENG_let_go_attachment(context, attachment);
    context->attachment = nullptr;
    context->status_vector = saved;
    if (!database->attachments && !(database->flags & DBB_attach_in_progress)) {
        ENG_release_database(context, database, ReleaseDatabasePools::free);
        return;
    }
    attachment->~AttachmentRecord();
    BlockPool::release(attachment);
}

void ENG_release_attachment_resources(EngineContext* context, AttachmentRecord* attachment) {
    DatabaseRecord* database = attachment->database;
    AttachmentRecord* const saved = context->attachment;
    context->attachment = attachment;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    QEL_STATUS* const saved_status = context->status_vector;
    context->status_vector = local;
    ENG_close_event_session(attachment);
    keep_going([&] { TRN_release_attachment_locks(context, attachment); });
    keep_going([&] { drop_lock(context, attachment->attachment_lock); });
    while (EngineLock* lock = attachment->queued_locks)
        keep_going([&] {
            LCK_drop(context, lock);
            if (attachment->queued_locks == lock)
                attachment->queued_locks = lock->next;
        });
    if (attachment->flags & ATT_owner_registered) {
        keep_going([&] { LCK_fini(context, kLckOwnerAttachment); });
        attachment->flags &= ~ATT_owner_registered;
    }
    for (AttachmentRecord** link = &database->attachments; *link; link = &(*link)->next) {
        if (*link == attachment) {
            *link = attachment->next;
            break;
        }
    }
    attachment->next = nullptr;
    // The system transaction works for the newest attachment still there.
    if (database->system_transaction && database->system_transaction->attachment == attachment)
        database->system_transaction->attachment = database->attachments;
    if (database->gc_attachment == attachment)
        database->gc_attachment = nullptr;
    // The requests the attachments share outlive this one.
    META_disown_shared_requests(context, attachment);
    context->status_vector = saved_status;
    context->attachment = saved == attachment ? nullptr : saved;
}

void ENG_release_database(EngineContext* context, DatabaseRecord* database, ReleaseDatabasePools pools) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    QEL_STATUS* const saved_status = context->status_vector;
    context->status_vector = local;
    context->database = database;
    context->attachment = nullptr;
    keep_going([&] { REC_stop_garbage_collector(context); });
    keep_going([&] { META_release_triggers(context); });
    keep_going([&] { META_release_procedures(context); });
    keep_going([&] { META_release_internal_requests(context); });
    keep_going([&] { CMP_release_database_locks(context); });
    keep_going([&] { EXTF_close_database_files(context); });
    keep_going([&] { META_release_blob_filters(context); });
    if (database->page_cache)
        keep_going([&] { PCACHE_shutdown(context); });
    keep_going([&] { drop_lock(context, database->shadow_lock); });
    keep_going([&] { drop_lock(context, database->database_lock); });
    DBIO_close_files(database->file);
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next)
        DBIO_close_files(shadow->file);
    ENG_unlink_database(database);
    if (database->flags & DBB_owner_registered) {
        keep_going([&] { LCK_fini(context, kLckOwnerDatabase); });
        database->flags &= ~DBB_owner_registered;
    }
    THR_critsec_delete(&database->flush_section);
    THR_critsec_delete(&database->request_cache_section);
    context->status_vector = saved_status;
    if (pools == ReleaseDatabasePools::free) {
        BlockPool* permanent = database->permanent_pool;
        while (database->pools.end != database->pools.first && database->pools.end[-1] != permanent)
            EPOOL_delete_pool(context, database->pools.end[-1]);
        for (BlockPool** pool = database->pools.first; pool != database->pools.end; ++pool)
            if (*pool != permanent)
                EPOOL_delete_pool(nullptr, *pool);
        ENG_uncount_database(database);
        database->~DatabaseRecord();
        context->database = nullptr;
        context->default_pool = nullptr;
        context->flags &= ~ENG_context_counted;
        EPOOL_delete_pool(nullptr, permanent);
    }
    ENG_uncount_database(database);
}

bool ENG_delete_database_files(EngineContext* context, DatabaseFile* file) {
    (void)context;
    bool all = true;
    DBIO_close_files(file);
    for (; file; file = file->next) {
        if (!FNAME_database_allowed(file->name)) {
            all = false;
            continue;
        }
        if (::unlink(file->name) == 0)
            continue;
        const int error = errno;
        all = false;
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        STATUS_build(vector, qel_io_error,
                     {STATUS_ARG_STRING, STATUS_word("unlink"), STATUS_ARG_STRING, STATUS_word(file->name),
                      STATUS_ARG_CODE, qel_io_delete_err, STATUS_ARG_UNIX, error});
        vtd__write_log_status(nullptr, vector);
    }
    return all;
}

}  // namespace Kolvane
