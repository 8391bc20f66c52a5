// drop_database.cpp: drop, the purge of every attachment at server
// shutdown, and describe.
#include "engine/entry/attach/drop_database.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/entry/attach/attachment_release.h"
#include "engine/entry/attach/database_list.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/entry/attach/event_entries.h"
#include "engine/entry/security/user_identity.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/shadows/shadow_set.h"

namespace Kolvane {

namespace {

// The attachment of handle when it is live and in its database's list.
AttachmentRecord* listed_attachment(EngineHandle handle) {
    auto* attachment = ENG_handle_object<AttachmentRecord>(handle, EngineHandleKind::attachment);
    if (!attachment || !attachment->database)
        return nullptr;
    for (AttachmentRecord* a = attachment->database->attachments; a; a = a->next)
        if (a == attachment)
            return attachment;
    return nullptr;
}

const char* file_name_of(const AttachmentRecord* attachment) {
    const CountedString* name = attachment->database_file_name;
    return name ? name->text() : "";
}

// Makes the header's structure version 0, written at once: the file is no
// database any more, whatever happens to the deletion of its files.
void unmark_header(EngineContext* context) {
    PageWindow window;
    PageGuard guard(context, &window);
    window.page_number = 0;
    auto* header = reinterpret_cast<HeaderPage*>(guard.fetch(kPcacheLevelWrite, PT_HEADER));
    PCACHE_mark_and_write_on_release(context, &window);
    header->ods_version = 0;
    guard.release();
}

// Ends what the attachment still holds before its database goes: the
// handles of its objects, its requests, its transactions (released: the
// database they would be undone in is about to be deleted) and its event
// session.
void end_attachment_objects(EngineContext* context, AttachmentRecord* attachment) {
    ENG_release_object_handles(attachment);
    while (attachment->requests)
        CMP_free_request(context, attachment->requests);
    while (TransactionRecord* transaction = attachment->transactions)
        TRN_release(context, transaction);
    ENG_close_event_session(attachment);
}

// Deletes the pools of a database released with its pools kept, the
// permanent one (which holds the record) last.
void delete_pools(DatabaseRecord* database) {
    BlockPool* permanent = database->permanent_pool;
    std::vector<BlockPool*> others;
    for (BlockPool** pool = database->pools.first; pool != database->pools.end; ++pool)
        if (*pool != permanent)
            others.push_back(*pool);
    for (BlockPool* pool : others)
        EPOOL_delete_pool(nullptr, pool);
    database->~DatabaseRecord();
    EPOOL_delete_pool(nullptr, permanent);
}

// The user's right to drop and a usable attachment.  Throws the refusal.
void check_right(const AttachmentRecord* attachment) {
    if (!(attachment->user_flags & (USR_sysdba | USR_owner)))
        ERRS_post_error(qel_no_priv,
                        {STATUS_ARG_STRING, STATUS_word("drop"), STATUS_ARG_STRING, STATUS_word("database"),
                         STATUS_ARG_STRING, STATUS_word(file_name_of(attachment))});
    if (attachment->flags & ATT_shut)
        ERRS_post_error(qel_shutdown, {STATUS_ARG_STRING, STATUS_word(file_name_of(attachment))});
}

// No other attachment of this process, then exclusive use of the database
// against other processes, tried once: an exclusive wait beside another
// attachment here would never end, and one that blocks would hold the
// databases lock.  Throws the refusal.
void claim_database(EngineContext* context, const AttachmentRecord* attachment) {
    const DatabaseRecord* database = attachment->database;
    if (database->attachments != attachment || attachment->next)
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, STATUS_word("DATABASE")});
    if (!PCACHE_get_exclusive(context, LOCK_MODE_PROTECTED_WRITE, 0))
        ERRS_post_error(qel_lock_timeout,
                        {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, STATUS_word(file_name_of(attachment))});
}

}  // namespace

QEL_STATUS ENG_drop_database(QEL_STATUS* status, EngineHandle* handle) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    EngineHoldGuard scheduler;
    EngineContext context{};
    ENG_enter_context(&context);
    AttachmentRecord* attachment = handle ? listed_attachment(*handle) : nullptr;
    if (!attachment)
        return ENG_set_handle_error(status, qel_bad_db_handle, &context);
    DatabaseRecord* database = attachment->database;
    ENG_enter_attachment_call(&context, attachment, status);
    STATUS_build(status, 0);

    try {
        check_right(attachment);
    } catch (const status_exception&) {
        return ENG_return_failure(&context);
    }
    DatabasesLockGuard lock;
    bool exclusive = false;
    uint32_t cancel_before = ATT_cancel_disabled;
    try {
        claim_database(&context, attachment);
        exclusive = true;
        cancel_before = attachment->cancel_flags.fetch_or(ATT_cancel_disabled);
        unmark_header(&context);
    } catch (const status_exception&) {
        // A refused drop ends the exclusive use it had.
        if (exclusive)
            PCACHE_end_exclusive(&context);
        if (!(cancel_before & ATT_cancel_disabled))
            attachment->cancel_flags.fetch_and(~ATT_cancel_disabled);
        lock.release();
        return ENG_return_failure(&context);
    }
    database->flags |= DBB_closing;
    *handle = 0;

    DatabaseFile* files = database->file;
    ShadowBlock* shadows = database->shadows;
    end_attachment_objects(&context, attachment);
    ENG_let_go_attachment(&context, attachment);
    --database->use_count;
    context.flags &= ~ENG_context_counted;
    ENG_release_database(&context, database, ReleaseDatabasePools::keep);
    bool all = ENG_delete_database_files(&context, files);
    for (ShadowBlock* shadow = shadows; shadow; shadow = shadow->next)
        all = ENG_delete_database_files(&context, shadow->file) && all;
    lock.release();
    delete_pools(database);
    context.database = nullptr;
    context.attachment = nullptr;
    context.default_pool = nullptr;
    if (all)
        return ENG_return_success(&context);
    STATUS_build(status, qel_drdb_completed_with_errs);
    return ENG_return_failure(&context);
}

namespace {

// Databases that purge-all and describe leave alone.
bool passed_over(const DatabaseRecord* database) {
    return (database->flags & (DBB_bugchecked | DBB_closing | DBB_security_database)) ||
           (database->state & DBB_state_shut_released);
}

bool still_open(const DatabaseRecord* database) {
    bool found = false;
    ENG_for_each_database([&](DatabaseRecord* open) {
        found = open == database;
        return !found;
    });
    return found;
}

// Rounds of 1 ms that purge-all waits for the calls working in a database
// to end.  A database still in use after them is left open (and reported)
// rather than purged under a running call.
constexpr int kPurgeWaitRounds = 10000;

enum class QuiesceResult : uint8_t { quiet, gone, busy };

// Shuts every attachment of database as a forced shutdown does and waits,
// with the databases lock and the scheduler let go, until no call works in
// it.
QuiesceResult quiesce(DatabaseRecord* database, DatabasesLockGuard& lock) {
    database->state |= DBB_state_shut;
    for (AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next) {
        attachment->flags |= ATT_shut;
        attachment->cancel_flags.fetch_or(ATT_cancel_raised);
    }
    for (int round = 0; still_open(database) && database->use_count; ++round) {
        if (round == kPurgeWaitRounds)
            return QuiesceResult::busy;
        DatabasesLockRelease unlocked(lock);
        SCH_release_engine();
        THR_sleep_ms(1);
        SCH_acquire_engine();
    }
    return still_open(database) ? QuiesceResult::quiet : QuiesceResult::gone;
}

PurgeFaultHook g_purge_fault = nullptr;

// Lets go of an attachment whose purge failed, as its end would: out of
// the list, its handle ended; the database goes with its last one.  ->
// whether the database was released.
bool let_go(EngineContext* context, DatabaseRecord* database, AttachmentRecord* attachment) {
    bool listed = false;
    for (AttachmentRecord* a = database->attachments; a; a = a->next)
        listed = listed || a == attachment;
    if (listed)
        ENG_let_go_attachment(context, attachment);
    if (database->attachments || (database->flags & DBB_attach_in_progress))
        return false;
    ENG_release_database(context, database, ReleaseDatabasePools::free);
    return true;
}

// Purges every attachment of database with force -> 0, or the first
// failure's code (the others are purged all the same).
QEL_STATUS purge_database(EngineContext* context, DatabaseRecord* database) {
    QEL_STATUS first = 0;
    while (AttachmentRecord* attachment = database->attachments) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const bool last = !attachment->next;
        ENG_release_object_handles(attachment);
        ENG_close_event_session(attachment);
        context->database = database;
        context->status_vector = local;
        try {
            if (g_purge_fault)
                g_purge_fault(attachment);
            ENG_purge_attachment(context, local, attachment, PurgeForce::yes);
        } catch (const status_exception&) {
            if (!first)
                first = local[1] ? local[1] : static_cast<QEL_STATUS>(qel_random);
            if (let_go(context, database, attachment))
                break;
            continue;
        }
        if (last)
            break;
    }
    return first;
}

}  // namespace

void ENG_set_purge_fault(PurgeFaultHook hook) { g_purge_fault = hook; }

QEL_STATUS ENG_purge_all_attachments() {
    EngineHoldGuard scheduler;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineContext context{};
    ENG_enter_context(&context);
    context.status_vector = status;
    DatabasesLockGuard lock;
    QEL_STATUS first = 0;
    // The walk starts again after each database: its release changes the
    // list, and so may others while the lock is let go.
    for (;;) {
        DatabaseRecord* next = nullptr;
        ENG_for_each_database([&](DatabaseRecord* database) {
            if (passed_over(database) || !database->attachments)
                return true;
            next = database;
            return false;
        });
        if (!next)
            break;
        const QuiesceResult quiet = quiesce(next, lock);
        if (quiet == QuiesceResult::gone)
            continue;
        if (quiet == QuiesceResult::busy) {
            if (!first)
                first = qel_obj_in_use;
            next->flags |= DBB_closing;  // passed over from now on
            continue;
        }
        const QEL_STATUS code = purge_database(&context, next);
        if (code && !first)
            first = code;
        // A database whose attachments all went but which stays open
        // (an attach in progress keeps it) is closed by that attach; the
        // walk passes it over from now on.
        if (still_open(next) && !next->attachments)
            next->flags |= DBB_closing;
    }
    lock.release();
    ENG_leave_context();
    return first;
}

namespace {

struct Described {
    uint16_t attachments = 0;
    std::vector<std::string> names;
};

Described describe_open_databases() {
    EngineHoldGuard scheduler;
    Described described;
    ENG_for_each_database([&](DatabaseRecord* database) {
        if (passed_over(database))
            return true;
        described.names.emplace_back(ENG_counted_view(database->file_name));
        for (const AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
            if (!(attachment->flags & ATT_security_db))
                ++described.attachments;
        return true;
    });
    return described;
}

void put_u16(uint8_t* at, size_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void* ENG_describe_attachments(void* buffer, uint16_t buffer_length, uint16_t mode, uint16_t* attachments,
                               uint16_t* databases) {
    const Described described = describe_open_databases();
    if (attachments)
        *attachments = described.attachments;
    if (databases)
        *databases = static_cast<uint16_t>(described.names.size());
    if (described.names.empty())
        return nullptr;
    if (mode == 1) {
        if (!buffer || buffer_length < 4)
            buffer = vtd__alloc(4);
        std::memset(buffer, 0, 4);  // paths here carry no drive letters
    } else if (mode == 2) {
        size_t needed = 2;
        for (const std::string& name : described.names)
            needed += 2 + std::min<size_t>(name.size(), UINT16_MAX);
        if (!buffer || buffer_length < needed)
            buffer = vtd__alloc(needed);
        auto* out = static_cast<uint8_t*>(buffer);
        put_u16(out, described.names.size());
        out += 2;
        for (const std::string& name : described.names) {
            const size_t length = std::min<size_t>(name.size(), UINT16_MAX);
            put_u16(out, length);
            std::memcpy(out + 2, name.data(), length);
            out += 2 + length;
        }
    }
    return buffer;
}

}  // namespace Kolvane
