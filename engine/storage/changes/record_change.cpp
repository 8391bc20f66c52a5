// record_change.cpp: storing, modifying, erasing and locking records: the
// back version stored first, the wait for a concurrent writer, the rewrite
// of the primary position and the undo entry of each change.

#include "engine/storage/changes/record_change.h"

#include <cstring>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/records/data_page.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/version_data.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/changes/undo_log.h"

namespace Kolvane {

namespace {

[[noreturn]] void update_conflict() { ERRS_post_error(qel_deadlock, {STATUS_ARG_CODE, qel_update_conflict}); }

bool is_system(const TransactionRecord* transaction) { return transaction->flags & TRF_SYSTEM; }

// Changes are recorded only while a statement runs under the newest savepoint.
bool statement_running(const TransactionRecord* transaction) {
    return transaction->savepoints && transaction->savepoints->verb_count > 0;
}

// Records a change that made a new version of the record under the newest
// savepoint.  With no statement running there, nothing records it: the
// transaction-level savepoint is flagged so that a rollback marks the
// transaction dead rather than committed with the version left behind.
void post_new_version(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                      RecordAccess* replacing, bool same_transaction) {
    if (statement_running(transaction))
        REC_post_undo(context, transaction, current, nullptr, replacing, same_transaction, false);
    else
        REC_note_incomplete_undo(transaction);
}

void note_autocommit(TransactionRecord* transaction) {
    if (transaction->flags & TRF_AUTOCOMMIT)
        transaction->flags |= TRF_AUTOCOMMIT_DUE;
}

void claim_for_write(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation) {
    if (!is_system(transaction))
        RLK_claim_relation(context, transaction, relation, true, true);
}

// A change to a catalogue row first passes the catalogue's refusals and
// privilege checks and posts the deferred work that makes it take effect
// (system_rows.h); a stored row gets its defaults there.
void rec_system_relation_side_effects(EngineContext* context, TransactionRecord* transaction,
                                      RelationBlock* relation, int operation, RecordAccess* old_access,
                                      RecordAccess* new_access) {
    const RowChange change = operation == kRecOperationStore    ? RowChange::store
                             : operation == kRecOperationModify ? RowChange::modify
                                                                : RowChange::erase;
    SYSROW_apply(context, transaction, relation, change, old_access ? old_access->record : nullptr,
                 new_access ? new_access->record : nullptr);
}

// The format of the data in access's record buffer (the relation's current
// one when the buffer names none).
RecordFormat* format_of(const RecordAccess* access) {
    if (access->record && access->record->format)
        return access->record->format;
    if (access->relation->current_format)
        return access->relation->current_format;
    return REC_find_format(access->relation, access->format_number);
}

// Points the access's image at its record buffer's data.
void use_record_image(RecordAccess* access) {
    RecordFormat* format = format_of(access);
    access->format_number = format->version;
    access->address = access->record->data();
    access->length = format->length;
}

// A stack of page numbers to be written first, popped on every way out.
struct PrecedenceList {
    StackNode* top = nullptr;
    PrecedenceList() = default;
    PrecedenceList(const PrecedenceList&) = delete;
    PrecedenceList& operator=(const PrecedenceList&) = delete;
    ~PrecedenceList() {
        while (top)
            EPOOL_stack_pop(&top);
    }
    void push(int32_t page) { EPOOL_stack_push(reinterpret_cast<void*>(static_cast<intptr_t>(page)), &top); }
    // The pages the record buffer's version must follow (the blob records
    // its fields took).
    void push_record_pages(const RecordBuffer* record) {
        for (const StackNode* node = record ? record->precedence : nullptr; node; node = node->next)
            push(static_cast<int32_t>(reinterpret_cast<intptr_t>(node->object)));
    }
};

// Once the version of record is stored, its page is ordered after the
// pages of its list, which is emptied.  A change that fails keeps the list:
// the buffer still holds the blob ids.
void forget_record_pages(RecordBuffer* record) {
    while (record && record->precedence)
        EPOOL_stack_pop(&record->precedence);
}

// A copy of access that names the same record but holds nothing.
RecordAccess detached(const RecordAccess& access) {
    RecordAccess copy;
    copy.relation = access.relation;
    copy.number = access.number;
    copy.transaction = access.transaction;
    copy.format_number = access.format_number;
    copy.page = access.page;
    copy.line = access.line;
    copy.back_page = access.back_page;
    copy.back_line = access.back_line;
    copy.fragment_page = access.fragment_page;
    copy.fragment_line = access.fragment_line;
    copy.flags = access.flags;
    return copy;
}

// A back version of record number to be stored in relation: the writer,
// format and back pointer of version; its flags, data and place are the
// caller's.
RecordAccess back_version_of(RelationBlock* relation, int32_t number, const RecordAccess& version) {
    RecordAccess back;
    back.relation = relation;
    back.number = number;
    back.transaction = version.transaction;
    back.format_number = version.format_number;
    back.back_page = version.back_page;
    back.back_line = version.back_line;
    return back;
}

// Deletes a back version stored by a change that does not go on.
void delete_stored_version(EngineContext* context, const RecordAccess& stored) {
    RecordAccess victim = detached(stored);
    PageGuard victim_guard(context, &victim.window);
    if (DPG_fetch_record_at(context, &victim, kPcacheLevelWrite))
        REC_delete_version(context, &victim, 0, nullptr);
}

// The common start of a modify and an erase.
void common_start(EngineContext* context, RecordAccess* current, TransactionRecord* transaction) {
    if (current->access_flags & RAF_REFETCH)
        REC_refetch_for_change(context, current, transaction);
}

// An empty image for a deleted stub (the page pads it to the shortest data).
uint8_t no_data[1] = {0};

}  // namespace

// ---------------------------------------------------------------------------

void REC_refetch_for_change(EngineContext* context, RecordAccess* current, TransactionRecord* transaction) {
    const int32_t seen = current->transaction;
    BlockPool* pool = current->record ? BlockPool::owner_of(current->record) : transaction->pool;
    current->access_flags &= static_cast<uint16_t>(~RAF_REFETCH);
    current->prior = nullptr;
    if (!REC_get(context, current, -1, transaction, pool))
        update_conflict();
    if ((transaction->flags & TRF_READ_COMMITTED) && current->transaction != seen)
        update_conflict();
}

namespace {

// What one look at the record, fetched for writing, decides.
enum class Look {
    again,        // look at the record again (fetched afresh)
    store_again,  // the back version stored no longer fits: store another
    ready,        // the record is as the back version was made from it
    conflict,     // another transaction's change stands in the way
    gone,         // the record is gone
};

// One preparation: the versions at hand and the back version being stored.
struct UpdatePreparation {
    EngineContext* context;
    TransactionRecord* transaction;
    int32_t seen;
    RecordAccess* current;
    RecordAccess* back;
    RecordAccess* new_access;
    StackNode** precedence;
    bool same_data;
    uint16_t old_length;
    RecordAccess made;  // what the back version is made from
    uint8_t differences[kSqzMaxDifferenceLength] = {};
    size_t difference_length = 0;
    bool use_differences = false;
    int32_t last_waited = 0;

    // The back version is stored as differences when they are shorter than
    // the old data (or the data stays the same).
    void choose_differences() {
        if (same_data) {
            difference_length = SQZ_no_differences(differences, old_length);
            use_differences = true;
        } else if (new_access) {
            difference_length = SQZ_differences(new_access->address, new_access->length, current->record->data(),
                                                old_length, differences, kSqzMaxDifferenceLength);
            if (difference_length < kSqzMaxDifferenceLength && difference_length < old_length) {
                use_differences = true;
                new_access->flags |= RECF_DIFFERENCES;
            }
        }
    }

    void store_back_version() {
        RelationBlock* relation = current->relation;
        RecordAccess stored = back_version_of(relation, current->number, made);
        stored.flags = static_cast<uint16_t>(RECF_OLD_VERSION | (made.flags & RECF_DIFFERENCES));
        if (use_differences) {
            stored.address = differences;
            stored.length = static_cast<uint16_t>(difference_length);
        } else {
            stored.address = current->record->data();
            stored.length = old_length;
        }
        DPG_store(context, &stored, *precedence, kDpgStoreNear);
        back->relation = relation;
        back->number = current->number;
        back->page = stored.page;
        back->line = stored.line;
        back->flags = stored.flags;
        back->transaction = stored.transaction;
    }

    // The writer of the record is still running or in limbo: wait for it
    // (page released).
    Look wait_for_writer(bool stale) {
        PCACHE_release_page(context, &current->window);
        const int32_t writer = current->transaction;
        TransactionState after;
        if (stale) {
            after = TRN_wait_for(context, transaction, writer, false);
            if (after == TS_ACTIVE) {
                rec_sleep_outside_engine(100);
                return Look::again;
            }
        } else {
            after = TRN_wait_for(context, transaction, writer, true);
        }
        if (after == TS_COMMITTED && writer != last_waited) {
            last_waited = writer;
            return Look::again;
        }
        if (after == TS_DEAD) {
            REC_backout(context, current, transaction);
            return Look::again;
        }
        delete_stored_version(context, *back);
        if (after == TS_LIMBO)
            ERRS_post_error(qel_deadlock, {STATUS_ARG_CODE, qel_trainlim});
        if (after == TS_COMMITTED && !(transaction->flags & TRF_READ_COMMITTED))
            update_conflict();
        return Look::conflict;
    }

    // The record's newest version is committed (or the writer is the
    // transaction itself): ready when it is still the version the back
    // version was made from.
    Look committed_version(TransactionState state) {
        if (state == TS_COMMITTED) {
            if (current->flags & RECF_DELETED) {
                // Another transaction erased the record and committed: a
                // lock finds it gone; a modify or erase lost the race
                // (read committed meets this after waiting for the eraser,
                // or acting on a record it read before the erase).
                PCACHE_release_page(context, &current->window);
                delete_stored_version(context, *back);
                return same_data ? Look::gone : Look::conflict;
            }
            if ((transaction->flags & TRF_READ_COMMITTED) && current->transaction != seen) {
                PCACHE_release_page(context, &current->window);
                delete_stored_version(context, *back);
                return Look::conflict;
            }
        }
        const bool continued = current->flags & RECF_CONTINUED;
        const bool unchanged = current->back_page == made.back_page && current->back_line == made.back_line &&
                               current->transaction == made.transaction && current->flags == made.flags &&
                               (!continued || (current->fragment_page == made.fragment_page &&
                                               current->fragment_line == made.fragment_line));
        if (unchanged && use_differences && new_access && !same_data &&
            !DPG_fits_in_place(context, current, new_access->address, new_access->length)) {
            // The new version will be split, and the line names the back
            // version while the split is half done: that must then be
            // readable without the new image.
            PCACHE_release_page(context, &current->window);
            delete_stored_version(context, *back);
            use_differences = false;
            new_access->flags &= static_cast<uint16_t>(~RECF_DIFFERENCES);
            return Look::store_again;
        }
        if (unchanged) {
            EPOOL_stack_push(reinterpret_cast<void*>(static_cast<intptr_t>(back->page)), precedence);
            return Look::ready;
        }
        // The record moved on while the back version was stored: make it
        // again from what the record holds now.
        PCACHE_release_page(context, &current->window);
        delete_stored_version(context, *back);
        made.back_page = current->back_page;
        made.back_line = current->back_line;
        made.flags = current->flags;
        made.transaction = current->transaction;
        made.fragment_page = current->fragment_page;
        made.fragment_line = current->fragment_line;
        return Look::store_again;
    }

    // Fetches the record again for writing and judges it by its writer.
    Look look() {
        current->prior = nullptr;
        if (!DPG_get_record(context, current, kPcacheLevelWrite)) {
            if (transaction->flags & TRF_READ_COMMITTED) {
                delete_stored_version(context, *back);
                return Look::gone;
            }
            ERRS_raise_bugcheck(186);
        }
        const bool stale = current->flags & RECF_STALE;
        TransactionState state = TRN_state_of(context, transaction, current->transaction);
        if (stale && state == TS_COMMITTED)
            state = TS_DEAD;
        switch (state) {
        case TS_DEAD:
            PCACHE_release_page(context, &current->window);
            REC_backout(context, current, transaction);
            // A backout that found the page busy is tried again: a
            // reschedule (and cancel) point between the tries.
            REC_quantum_step(context);
            return Look::again;
        case TS_PRECOMMITTED:
            PCACHE_release_page(context, &current->window);
            rec_sleep_outside_engine(100);
            return Look::again;
        case TS_ACTIVE:
        case TS_LIMBO:
            return wait_for_writer(stale);
        default:
            return committed_version(state);
        }
    }
};

}  // namespace

UpdatePrepared REC_prepare_update(EngineContext* context, TransactionRecord* transaction, int32_t seen,
                                  RecordAccess* current, RecordAccess* back, RecordAccess* new_access,
                                  StackNode** precedence, bool same_data) {
    RelationBlock* relation = current->relation;
    const RecordFormat* old_format = current->record && current->record->format
                                         ? current->record->format
                                         : REC_find_format(context, relation, current->format_number);
    UpdatePreparation preparation{
        context,           transaction, seen, current, back, new_access, precedence, same_data, old_format->length,
        detached(*current)};
    preparation.choose_differences();
    for (;;) {
        preparation.store_back_version();
        Look look = Look::again;
        while (look == Look::again)
            look = preparation.look();
        switch (look) {
        case Look::ready:
            return UpdatePrepared::ready;
        case Look::conflict:
            return UpdatePrepared::conflict;
        case Look::gone:
            return UpdatePrepared::gone;
        case Look::store_again:
        case Look::again:
            break;
        }
    }
}

void REC_replace_record(EngineContext* context, RecordAccess* access, StackNode** precedence,
                        TransactionRecord* transaction) {
    // The version being replaced, for its fragments.
    RecordAccess old;
    old.relation = access->relation;
    if (!DPG_read_line(&access->window, access->line, &old))
        ERRS_raise_bugcheck(186);
    access->flags &= static_cast<uint16_t>(~(RECF_STALE | RECF_CONTINUED | RECF_FRAGMENT | RECF_OLD_VERSION | RECF_BIG));
    DPG_update_in_place(context, access, precedence ? *precedence : nullptr, transaction->number);
    if (old.flags & RECF_CONTINUED)
        REC_delete_fragments(context, &old, access->page, nullptr, nullptr);
}

void REC_update_in_place(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                         RecordAccess* new_access) {
    RelationBlock* relation = current->relation;
    PrecedenceList precedence;
    ScratchHold scratch;
    RecordAccess old_back;   // the differences version that is replaced
    RecordAccess new_back;   // its whole copy
    bool restored = false;
    RecordAccess target;
    PageGuard target_guard(context, &target.window);

    for (int attempt = 0;; ++attempt) {
        // A back version stored as differences against this version loses
        // its base: store it again whole first.
        if ((current->flags & RECF_DIFFERENCES) && !restored) {
            RecordAccess temp = detached(*current);
            PageGuard temp_guard(context, &temp.window);
            temp.page = current->back_page;
            temp.line = current->back_line;
            if (!DPG_fetch_record_at(context, &temp, kPcacheLevelRead)) {
                if (attempt)
                    ERRS_raise_bugcheck(291);
                REC_refetch_for_change(context, current, transaction);
                continue;
            }
            old_back = detached(temp);
            old_back.number = current->number;
            if (!scratch.buffer)
                scratch.buffer = REC_gc_record_buffer(context, relation);
            temp.record = scratch.buffer;
            temp.prior = current->record;
            REC_read_version_data(context, &temp, context->database->permanent_pool);
            scratch.buffer = temp.record;
            const RecordFormat* format = REC_find_format(context, relation, old_back.format_number);
            new_back = back_version_of(relation, current->number, old_back);
            new_back.flags = static_cast<uint16_t>(
                (old_back.flags & ~(RECF_CONTINUED | RECF_FRAGMENT | RECF_BIG | RECF_STALE)) | RECF_OLD_VERSION);
            new_back.address = temp.record->data();
            new_back.length = format->length;
            DPG_store(context, &new_back, precedence.top, kDpgStoreNear);
            precedence.push(new_back.page);
            restored = true;
        }

        target = detached(*current);
        if (!DPG_get_record(context, &target, kPcacheLevelWrite))
            ERRS_raise_bugcheck(186);
        if ((target.flags & RECF_DIFFERENCES) && !restored) {
            // The header says more than the caller knew: start again from it.
            target_guard.release();
            if (attempt)
                ERRS_raise_bugcheck(291);
            current->flags = target.flags;
            current->back_page = target.back_page;
            current->back_line = target.back_line;
            continue;
        }
        break;
    }

    if (restored) {
        target.back_page = new_back.page;
        target.back_line = new_back.line;
    }
    target.flags &= static_cast<uint16_t>(~(RECF_DIFFERENCES | RECF_DELETED));
    target.transaction = transaction->number;
    target.format_number = new_access->format_number;
    target.address = new_access->address;
    target.length = new_access->length;
    precedence.push_record_pages(new_access->record);
    REC_replace_record(context, &target, &precedence.top, transaction);
    forget_record_pages(new_access->record);

    if (is_system(transaction))
        REC_gc_replaced_version(context, current, new_access, current->record);

    if (restored) {
        RecordAccess gone = detached(old_back);
        PageGuard gone_guard(context, &gone.window);
        if (!DPG_fetch_record_at(context, &gone, kPcacheLevelWrite))
            ERRS_raise_bugcheck(291);
        REC_delete_version(context, &gone, target.page, nullptr);
    }

    current->transaction = target.transaction;
    current->format_number = target.format_number;
    current->back_page = target.back_page;
    current->back_line = target.back_line;
    current->flags = target.flags;
    current->address = target.address;
    current->length = target.length;
    current->prior = nullptr;
}

// ---------------------------------------------------------------------------

void REC_store(EngineContext* context, RecordAccess* new_access, TransactionRecord* transaction) {
    RelationBlock* relation = new_access->relation;
    claim_for_write(context, transaction, relation);
    transaction->flags |= TRF_WRITTEN;
    if (!is_system(transaction))
        rec_system_relation_side_effects(context, transaction, relation, kRecOperationStore, nullptr, new_access);

    new_access->transaction = transaction->number;
    new_access->back_page = 0;
    new_access->back_line = 0;
    new_access->flags = 0;
    use_record_image(new_access);
    // The version follows the header page that records its transaction,
    // and the blob pages its fields took.  A record without blob pages
    // (the usual store) has that one entry only, which needs no node from
    // the pool.
    if (!new_access->record || !new_access->record->precedence) {
        const StackNode header{reinterpret_cast<void*>(static_cast<intptr_t>(-transaction->number)), nullptr};
        DPG_store(context, new_access, &header, kDpgStorePrimary);
    } else {
        PrecedenceList precedence;
        precedence.push(-transaction->number);
        precedence.push_record_pages(new_access->record);
        DPG_store(context, new_access, precedence.top, kDpgStorePrimary);
        forget_record_pages(new_access->record);
    }
    new_access->access_flags &= static_cast<uint16_t>(~RAF_REFETCH);
    if (new_access->record)
        new_access->record->number = new_access->number;
    REC_count_operation(context, kRecCountInsert, relation, false);

    if (!is_system(transaction))
        post_new_version(context, transaction, new_access, nullptr, false);
    note_autocommit(transaction);
}

void REC_modify(EngineContext* context, RecordAccess* current, RecordAccess* new_access,
                TransactionRecord* transaction) {
    RelationBlock* relation = current->relation;
    claim_for_write(context, transaction, relation);
    transaction->flags |= TRF_WRITTEN;
    new_access->relation = relation;
    new_access->flags = 0;
    new_access->transaction = transaction->number;
    new_access->access_flags |= RAF_FOR_UPDATE;
    common_start(context, current, transaction);
    new_access->number = current->number;
    use_record_image(new_access);
    REC_count_operation(context, kRecCountUpdate, relation, false);

    if (is_system(transaction)) {
        REC_update_in_place(context, transaction, current, new_access);
        return;
    }
    rec_system_relation_side_effects(context, transaction, relation, kRecOperationModify, current, new_access);

    if (current->transaction == transaction->number && current->format_number == new_access->format_number) {
        REC_update_in_place(context, transaction, current, new_access);
        if (statement_running(transaction))
            REC_post_undo(context, transaction, current, current->record, new_access, false, false);
        note_autocommit(transaction);
        return;
    }

    PrecedenceList precedence;
    RecordAccess back;
    if (REC_prepare_update(context, transaction, current->transaction, current, &back, new_access, &precedence.top,
                           false) != UpdatePrepared::ready)
        update_conflict();
    current->transaction = transaction->number;
    current->format_number = new_access->format_number;
    current->address = new_access->address;
    current->length = new_access->length;
    current->back_page = back.page;
    current->back_line = back.line;
    current->flags = static_cast<uint16_t>((current->flags & ~(RECF_DIFFERENCES | RECF_DELETED)) |
                                           (new_access->flags & RECF_DIFFERENCES));
    precedence.push_record_pages(new_access->record);
    REC_replace_record(context, current, &precedence.top, transaction);
    forget_record_pages(new_access->record);
    current->prior = nullptr;
    post_new_version(context, transaction, current, new_access, false);
    note_autocommit(transaction);
}

void REC_erase(EngineContext* context, RecordAccess* current, TransactionRecord* transaction) {
    RelationBlock* relation = current->relation;
    claim_for_write(context, transaction, relation);
    common_start(context, current, transaction);
    const bool own = current->transaction == transaction->number;

    if (is_system(transaction)) {
        REC_backout(context, current, transaction);
        return;
    }
    transaction->flags |= TRF_WRITTEN;
    rec_system_relation_side_effects(context, transaction, relation, kRecOperationErase, current, nullptr);

    RecordAccess stub;
    stub.relation = relation;
    stub.number = current->number;
    stub.flags = RECF_DELETED;
    stub.transaction = transaction->number;
    stub.format_number = current->format_number;
    stub.address = no_data;
    stub.length = 0;

    bool done = false;
    if (own) {
        // The transaction's own version becomes the stub's back version on
        // the same page.
        RecordAccess probe = *current;
        probe.window = PageWindow{};
        if (DPG_store_version_in_place(context, &probe, &stub)) {
            current->transaction = transaction->number;
            current->flags = RECF_DELETED;
            current->back_page = stub.back_page;
            current->back_line = stub.back_line;
            current->page = stub.page;
            current->line = stub.line;
            done = true;
        }
    }
    if (!done) {
        PrecedenceList precedence;
        RecordAccess back;
        if (REC_prepare_update(context, transaction, current->transaction, current, &back, nullptr, &precedence.top,
                               false) != UpdatePrepared::ready)
            update_conflict();
        current->flags = RECF_DELETED;
        current->transaction = transaction->number;
        current->back_page = back.page;
        current->back_line = back.line;
        current->address = no_data;
        current->length = 0;
        REC_replace_record(context, current, &precedence.top, transaction);
    }
    current->prior = nullptr;

    // An erased privilege that carried a grant option takes with it what
    // was granted on its strength (now that the row is gone).
    SYSROW_after_erase(context, transaction, relation, current->record);
    post_new_version(context, transaction, current, nullptr, own);
    REC_count_operation(context, kRecCountDelete, relation, false);
    note_autocommit(transaction);
}

bool REC_lock_current_version(EngineContext* context, RecordAccess* access, TransactionRecord* transaction) {
    if (is_system(transaction))
        return true;
    claim_for_write(context, transaction, access->relation);
    transaction->flags |= TRF_WRITTEN;
    BlockPool* pool = access->record ? BlockPool::owner_of(access->record) : transaction->pool;
    if (!access->record)
        REC_make_record_buffer(context, access, nullptr, pool);

    for (;;) {
        if (access->access_flags & RAF_REFETCH) {
            access->access_flags &= static_cast<uint16_t>(~RAF_REFETCH);
            access->prior = nullptr;
            if (!DPG_get_record(context, access, kPcacheLevelRead))
                return false;
            if (!REC_choose_version(context, access, -1, transaction, pool, true))
                return false;
            REC_read_version_data(context, access, pool);
        }
        if (access->transaction == transaction->number)
            return true;
        PrecedenceList precedence;
        RecordAccess back;
        const UpdatePrepared answer = REC_prepare_update(context, transaction, access->transaction, access, &back,
                                                         nullptr, &precedence.top, true);
        if (answer == UpdatePrepared::conflict) {
            if (transaction->flags & TRF_NOWAIT)
                update_conflict();
            access->access_flags |= RAF_REFETCH;
            continue;
        }
        if (answer == UpdatePrepared::gone)
            return false;

        // The newest version becomes the transaction's with its data as it
        // is; the copy behind it keeps every byte.
        PageWindow* window = &access->window;
        for (const StackNode* node = precedence.top; node; node = node->next)
            PCACHE_write_after(context, window, static_cast<int32_t>(reinterpret_cast<intptr_t>(node->object)));
        PCACHE_write_after(context, window, -transaction->number);
        PCACHE_mark_page(context, window);
        access->transaction = transaction->number;
        access->back_page = back.page;
        access->back_line = back.line;
        access->flags = static_cast<uint16_t>((access->flags & ~RECF_STALE) | RECF_DIFFERENCES);
        DPG_update_header(context, access);
        PCACHE_release_page(context, window);
        access->prior = nullptr;
        post_new_version(context, transaction, access, nullptr, false);
        note_autocommit(transaction);
        return true;
    }
}

}  // namespace Kolvane
