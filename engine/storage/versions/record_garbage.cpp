// record_garbage.cpp: backing out dead record versions, purging and
// expunging versions nobody can see any more, deleting version chains and
// fragments, the staying list, and noting garbage pages for the collector.

#include "engine/storage/versions/record_garbage.h"

#include "common/memory/scope_guard.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/versions/going_values.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

void release(EngineContext* context, RecordAccess* access) { PCACHE_release_page(context, &access->window); }

// Whether the record's newest version is still the one `seen` describes.
bool same_version(const RecordAccess& now, const RecordAccess& seen) {
    return now.transaction == seen.transaction && now.back_page == seen.back_page &&
           now.back_line == seen.back_line;
}

// A copy of access that holds no page and no buffers of its own.
RecordAccess detached_copy(const RecordAccess& access) {
    RecordAccess copy = access;
    copy.window = PageWindow{};
    copy.window.flags = access.window.flags & (WIN_LARGE_SCAN | WIN_GARBAGE_SCAN);
    copy.record = nullptr;
    copy.prior = nullptr;
    return copy;
}

// Frees a list of buffers on every way out.
struct ListHold {
    StackNode* list = nullptr;
    ListHold() = default;
    ListHold(const ListHold&) = delete;
    ListHold& operator=(const ListHold&) = delete;
    ~ListHold() { REC_free_list(&list); }
};

// Index entries and blobs the going versions used and no staying version
// still has (going_values.h); prior_page: where the versions were deleted.
void rec_remove_going_values(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                             StackNode* staying, int32_t prior_page) {
    REC_remove_going_values(context, relation, number, going, staying, prior_page);
}

// The going list of one scratch buffer (not freed with the list).
struct GoingOne {
    StackNode* list = nullptr;
    explicit GoingOne(RecordBuffer* record) {
        if (record)
            EPOOL_stack_push(record, &list);
    }
    GoingOne(const GoingOne&) = delete;
    GoingOne& operator=(const GoingOne&) = delete;
    ~GoingOne() {
        while (list)
            EPOOL_stack_pop(&list);
    }
};

}  // namespace

void REC_free_list(StackNode** list) {
    while (*list)
        BlockPool::release(EPOOL_stack_pop(list));
}

// ---------------------------------------------------------------------------

void REC_note_garbage(EngineContext* context, RecordAccess* access) {
    DatabaseRecord* database = context->database;
    RelationBlock* relation = access->relation;
    if (access->window.flags & WIN_LARGE_SCAN)
        access->window.flags |= WIN_GARBAGE_SEEN;
    const uint32_t per_page = dpg::per_data_page(context);
    const auto sequence = static_cast<int32_t>(static_cast<uint32_t>(access->number) / per_page);
    // The bitmap outlives every request: it lives in the permanent pool.
    BlockPool* const saved = context->default_pool;
    context->default_pool = database->permanent_pool;
    {
        auto restore = make_scope_guard([&] { context->default_pool = saved; });
        BITMAP_add(context, &relation->garbage, sequence);
    }
    database->flags |= DBB_gc_pending;
    if (!(database->flags & DBB_gc_active))
        SYNC_event_signal(&database->gc_wakeup);
}

uint8_t* REC_delete_fragments(EngineContext* context, RecordAccess* access, int32_t prior_page, uint8_t* data,
                              const uint8_t* end) {
    RecordAccess fragment = detached_copy(*access);
    while (fragment.flags & RECF_CONTINUED) {
        fragment.page = fragment.fragment_page;
        fragment.line = fragment.fragment_line;
        if (!fragment.page || !DPG_fetch_record_at(context, &fragment, kPcacheLevelWrite))
            ERRS_raise_bugcheck(248);
        if (data)
            data = SQZ_decompress(fragment.address, fragment.length, data, end);
        const int32_t page = fragment.page;
        DPG_delete_record(context, &fragment, prior_page);
        prior_page = page;
    }
    return data;
}

void REC_delete_version(EngineContext* context, RecordAccess* access, int32_t prior_page, BlockPool* pool) {
    RecordBuffer* record = nullptr;
    RecordFormat* format = nullptr;
    if (pool && !(access->flags & RECF_DELETED)) {
        format = REC_find_format(context, access->relation, access->format_number);
        record = REC_make_record_buffer(context, access, format, pool);
    }
    // The newer image is taken after the buffer is made: making it may
    // move the record, and the newer image with it, to a larger buffer.
    VersionUnpacker unpacked(record, access->prior);
    if (record)
        unpacked.unpack(access->address, access->length);
    RecordAccess head = detached_copy(*access);
    DPG_delete_record(context, access, prior_page);
    unpacked.tail = REC_delete_fragments(context, &head, head.page, unpacked.tail, unpacked.end);
    if (!record)
        return;
    unpacked.finish(access, format);
}

void REC_gc_chain(EngineContext* context, RecordAccess* access, int32_t prior_page, StackNode* staying) {
    RelationBlock* relation = access->relation;
    BlockPool* pool = context->default_pool ? context->default_pool : context->database->permanent_pool;
    // The image the next version's differences apply to, when this routine
    // made it (the caller owns the one it passed in access->prior).
    RecordBuffer* owned_base = nullptr;
    auto finish = make_scope_guard([&] {
        if (owned_base)
            BlockPool::release(owned_base);
        access->prior = nullptr;
    });
    // Back pointers come from disk: each must name an old version, and the
    // walk never comes back to a version it has passed.
    ChainWalk walk;
    walk.step(access->page, access->line);
    while (access->back_page) {
        prior_page = access->page;
        walk.step(access->back_page, access->back_line);
        access->page = access->back_page;
        access->line = access->back_line;
        access->window = PageWindow{};
        access->record = nullptr;
        if (!DPG_fetch_record_at(context, access, kPcacheLevelWrite))
            ERRS_raise_bugcheck(291);
        if (!DPG_back_version_sound(access->flags)) {
            release(context, access);
            PAGE_raise_damaged(access->page, PageDamage::back_version);
        }
        REC_delete_version(context, access, prior_page, pool);
        RecordBuffer* going = access->record;
        access->record = nullptr;
        {
            GoingOne list(going);
            rec_remove_going_values(context, relation, access->number, list.list, staying, access->page);
        }
        if (owned_base && owned_base != access->prior) {
            BlockPool::release(owned_base);
            owned_base = nullptr;
        }
        if (going && going == access->prior) {
            owned_base = going;
        } else if (going) {
            BlockPool::release(going);
        }
        REC_quantum_step(context);
    }
}

int REC_list_staying(EngineContext* context, RecordAccess* access, StackNode** staying) {
    return REC_list_staying_for(context, access, staying, nullptr).count;
}

StayingList REC_list_staying_for(EngineContext* context, RecordAccess* access, StackNode** staying,
                                 const RecordBuffer* going) {
    BlockPool* pool = context->default_pool ? context->default_pool : context->database->permanent_pool;
    for (;;) {
        REC_free_list(staying);
        StayingList answer;
        // One pass down the chain: each version is reached from the head
        // (checked unchanged, so the chain behind it is as it was) by one
        // step to the place the version before it named.
        RecordBuffer* base = nullptr;  // the newest image gathered, for a differences version below it
        bool base_is_differences = false;
        int32_t page = access->page;
        uint16_t line = access->line;
        bool restart = false;
        ChainWalk steps;
        steps.step(page, line);
        for (bool head = true;; head = false) {
            RecordAccess walk = detached_copy(*access);
            if (!DPG_fetch_record_at(context, &walk, kPcacheLevelRead))
                return answer;  // the line is gone: nothing stays
            if (walk.back_page != access->back_page || walk.back_line != access->back_line ||
                walk.flags != access->flags || walk.transaction != access->transaction) {
                // The chain changed: take its new state and walk again.
                release(context, &walk);
                RecordBuffer* record = access->record;
                RecordBuffer* prior = access->prior;
                *access = detached_copy(walk);
                access->record = record;
                access->prior = prior;
                restart = true;
                break;
            }
            if (!head) {
                walk.back_page = page;
                walk.back_line = line;
                if (!DPG_fetch_back_version(context, &walk, kPcacheLevelRead, -1)) {
                    restart = true;
                    break;
                }
            }
            const bool differences_below = walk.flags & RECF_DIFFERENCES;
            if (walk.flags & RECF_DELETED) {
                release(context, &walk);
                base = nullptr;
            } else {
                walk.prior = (!head && base_is_differences) ? base : nullptr;
                REC_read_version_data(context, &walk, pool);
                EPOOL_stack_push(walk.record, staying);
                base = walk.record;
                ++answer.count;
                if (going && REC_going_kept_by(context, access->relation, going, walk.record)) {
                    answer.kept = true;
                    return answer;
                }
            }
            base_is_differences = differences_below;
            if (!walk.back_page)
                return answer;
            page = walk.back_page;
            line = walk.back_line;
            steps.step(page, line);
            REC_quantum_step(context);
        }
        if (!restart)
            return answer;
        REC_quantum_step(context);
    }
}

// ---------------------------------------------------------------------------

BackoutResult REC_backout(EngineContext* context, RecordAccess* access, TransactionRecord* transaction) {
    RelationBlock* relation = access->relation;
    BlockPool* permanent = context->database->permanent_pool;
    REC_count_operation(context, kRecCountBackout, relation, false);

    // The version being removed, and its data (the going data).
    RecordAccess going = detached_copy(*access);
    if (!DPG_get_record(context, &going, kPcacheLevelWrite))
        return BackoutResult::gone;
    if (!same_version(going, *access)) {
        release(context, &going);
        return BackoutResult::moved;
    }
    ScratchHold going_hold;
    if (going.flags & RECF_DELETED) {
        release(context, &going);
    } else {
        going.record = going_hold.buffer = REC_gc_record_buffer(context, relation);
        REC_read_version_data(context, &going, permanent);
        going_hold.buffer = going.record;
    }
    const RecordAccess removed = going;

    // The version to reinstate, materialised (going.prior is the going data
    // when the back version is stored as differences against it).
    RecordAccess back = going;
    back.window = PageWindow{};
    ScratchHold back_hold;
    bool back_data = false;
    if (removed.back_page) {
        if (!DPG_get_record(context, &back, kPcacheLevelRead))
            return BackoutResult::gone;
        if (!same_version(back, removed)) {
            release(context, &back);
            return BackoutResult::moved;
        }
        if (!DPG_fetch_back_version(context, &back, kPcacheLevelRead, -1))
            return BackoutResult::busy;
        if (back.flags & RECF_DELETED) {
            release(context, &back);
        } else {
            back.record = back_hold.buffer = REC_gc_record_buffer(context, relation);
            REC_read_version_data(context, &back, permanent);
            back_hold.buffer = back.record;
            back_data = true;
        }
    }

    GoingOne going_list(removed.flags & RECF_DELETED ? nullptr : going.record);
    access->prior = nullptr;
    if (!DPG_get_record(context, access, kPcacheLevelWrite))
        return BackoutResult::gone;
    if (!same_version(*access, removed)) {
        release(context, access);
        return BackoutResult::moved;
    }

    if (!access->back_page) {
        // The only version goes: the record goes with it.
        REC_delete_version(context, access, 0, nullptr);
        if (!(removed.flags & RECF_DELETED))
            rec_remove_going_values(context, relation, access->number, going_list.list, nullptr, removed.page);
        return BackoutResult::removed;
    }

    if (access->back_page == access->page && !(access->flags & RECF_DIFFERENCES)) {
        // The back version is whole and on this page: its line becomes the
        // primary one.
        DPG_restore_back_version(context, access);
        RecordAccess tail = detached_copy(removed);
        REC_delete_fragments(context, &tail, access->page, nullptr, nullptr);
    } else {
        // Write the back version's whole image at the primary position.
        const int32_t old_back_page = access->back_page;
        const uint16_t old_back_line = access->back_line;
        uint8_t empty = 0;
        access->flags = static_cast<uint16_t>(back.flags & (RECF_DELETED | RECF_DIFFERENCES));
        access->back_page = back.back_page;
        access->back_line = back.back_line;
        access->transaction = back.transaction;
        access->format_number = back.format_number;
        if (back_data) {
            access->address = back.record->data();
            access->length = back.record->format->length;
        } else {
            access->address = &empty;
            access->length = 0;
        }
        DPG_update_in_place(context, access, nullptr, transaction ? transaction->number : 0, kDpgReplaceBackout);
        access->address = nullptr;
        access->length = 0;

        // The old back version's line and its own fragments are garbage now.
        RecordAccess old_back = detached_copy(removed);
        old_back.page = old_back_page;
        old_back.line = old_back_line;
        if (!DPG_fetch_record_at(context, &old_back, kPcacheLevelWrite))
            ERRS_raise_bugcheck(291);
        const RecordAccess old_head = detached_copy(old_back);
        DPG_delete_record(context, &old_back, access->page);
        RecordAccess old_tail = old_head;
        REC_delete_fragments(context, &old_tail, old_head.page, nullptr, nullptr);

        RecordAccess tail = detached_copy(removed);
        REC_delete_fragments(context, &tail, access->page, nullptr, nullptr);
    }

    if (!(removed.flags & RECF_DELETED)) {
        // Only values no staying version has go; the walk stops at the
        // first version that keeps them all (usually the one reinstated),
        // so a long chain behind it is not read.
        ListHold staying;
        if (!REC_list_staying_for(context, access, &staying.list, going.record).kept)
            rec_remove_going_values(context, relation, access->number, going_list.list, staying.list, access->page);
    }
    return BackoutResult::removed;
}

bool REC_purge(EngineContext* context, RecordAccess* access) {
    RelationBlock* relation = access->relation;
    ScratchHold hold;
    RecordAccess newest = *access;  // shares the held page; released through it
    newest.record = hold.buffer = REC_gc_record_buffer(context, relation);
    newest.prior = nullptr;
    REC_read_version_data(context, &newest, context->database->permanent_pool);
    hold.buffer = newest.record;

    access->prior = nullptr;
    if (!DPG_get_record(context, access, kPcacheLevelWrite))
        return false;
    if (!same_version(*access, newest) || access->format_number != newest.format_number) {
        release(context, access);
        return true;
    }
    access->back_page = 0;
    access->back_line = 0;
    access->flags &= static_cast<uint16_t>(~(RECF_DIFFERENCES | RECF_STALE));
    PCACHE_mark_page(context, &access->window);
    DPG_update_header(context, access);
    release(context, access);
    REC_count_operation(context, kRecCountPurge, relation, false);

    StackNode* staying = nullptr;
    EPOOL_stack_push(newest.record, &staying);
    RecordAccess chain = detached_copy(newest);
    chain.prior = newest.prior;  // the newest image when the first back version is differences
    auto pop = make_scope_guard([&] { EPOOL_stack_pop(&staying); });
    REC_gc_chain(context, &chain, access->page, staying);
    return true;
}

void REC_expunge(EngineContext* context, RecordAccess* access, TransactionRecord* transaction, int32_t prior_page) {
    if (context->attachment && (context->attachment->flags & ATT_no_gc))
        return;
    access->prior = nullptr;
    if (!DPG_get_record(context, access, kPcacheLevelWrite))
        return;
    if (!(access->flags & RECF_DELETED) || access->transaction >= transaction->oldest_snapshot) {
        release(context, access);
        return;
    }
    REC_delete_version(context, access, prior_page, nullptr);
    REC_count_operation(context, kRecCountExpunge, access->relation, false);
    if (!access->back_page)
        return;
    RecordAccess chain = detached_copy(*access);
    REC_gc_chain(context, &chain, access->page, nullptr);
}

}  // namespace Kolvane
