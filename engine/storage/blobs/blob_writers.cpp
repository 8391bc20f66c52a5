// blob_writers.cpp: the per-database list of the writers of recently stored
// blobs, and the states the transactions level answers for them.

#include "engine/storage/blobs/blob_writers.h"

#include <atomic>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

// The blob records one transaction stored in one relation.
struct BlobWriterSet {
    BlobWriterSet* next = nullptr;
    int32_t writer = 0;  // the number it stored them under
    uint16_t relation = 0;
    bool settled = false;             // the writer is dead: its state never changes again
    uint32_t count = 0;               // members of records
    NumberBitmap* records = nullptr;  // blob record numbers
};

struct BlobWriterList {
    BlobWriterSet* sets = nullptr;  // newest first
    int32_t pruned_below = 0;       // the oldest snapshot the last prune went up to
};

namespace {

std::atomic<TransactionState (*)(EngineContext*, TransactionRecord*, int32_t)> state_of_routine{nullptr};
std::atomic<TransactionState (*)(EngineContext*, int32_t)> current_state_routine{nullptr};

BlobWriterList* writer_list(DatabaseRecord* database, bool make) {
    if (!database->blob_writers && make)
        database->blob_writers = new (database->permanent_pool->allocate(sizeof(BlobWriterList), kBlobWriterSetType))
            BlobWriterList();
    return database->blob_writers;
}

void free_set(BlobWriterSet* set) {
    BITMAP_free(set->records);
    BlockPool::release(set);
}

// Unlinks *link's set and frees it; *link then names the next one.
void drop_set(BlobWriterSet** link) {
    BlobWriterSet* set = *link;
    *link = set->next;
    free_set(set);
}

// Lets go of the sets whose writers every running transaction sees
// committed (below the oldest snapshot), and of empty ones.  Asked again
// only when the oldest snapshot has moved since.
void prune(EngineContext* context, BlobWriterList* list) {
    const int32_t snapshot = context->database->oldest_snapshot;
    const auto current_state = current_state_routine.load(std::memory_order_acquire);
    if (snapshot <= list->pruned_below || !current_state)
        return;
    list->pruned_below = snapshot;
    for (BlobWriterSet** link = &list->sets; *link;) {
        BlobWriterSet* set = *link;
        if (!set->count) {
            drop_set(link);
            continue;
        }
        if (!set->settled && set->writer < snapshot) {
            const TransactionState state = current_state(context, set->writer);
            if (state == TS_COMMITTED) {
                drop_set(link);
                continue;
            }
            set->settled = state == TS_DEAD;
        }
        link = &set->next;
    }
}

// Takes number out of the set of relation that holds it (invariant 1: at
// most one); a set left empty goes.
void take_out(BlobWriterList* list, uint16_t relation, int32_t number) {
    for (BlobWriterSet** link = &list->sets; *link;) {
        BlobWriterSet* set = *link;
        if (set->relation == relation && BITMAP_clear_member(set->records, number)) {
            if (!--set->count)
                drop_set(link);
            return;
        }
        link = &set->next;
    }
}

}  // namespace

void BLOB_install_writer_states(const BlobWriterStates* states) {
    state_of_routine.store(states ? states->state_of : nullptr, std::memory_order_release);
    current_state_routine.store(states ? states->current_state : nullptr, std::memory_order_release);
}

void BLOB_note_writer(EngineContext* context, const TransactionRecord* writer, uint16_t relation_id, int32_t number) {
    // Number 0, the system transaction's, is committed for everyone.
    if (!writer || writer->number == 0)
        return;
    const int32_t writer_number = writer->number;
    DatabaseRecord* database = context->database;
    BlobWriterList* list = writer_list(database, true);
    prune(context, list);
    take_out(list, relation_id, number);
    BlobWriterSet* set = list->sets;
    while (set && !(set->writer == writer_number && set->relation == relation_id))
        set = set->next;
    if (!set) {
        set = new (database->permanent_pool->allocate(sizeof(BlobWriterSet), kBlobWriterSetType)) BlobWriterSet();
        auto free_new = make_scope_guard([&] { free_set(set); });
        set->writer = writer_number;
        set->relation = relation_id;
        BlockPool* saved = context->default_pool;
        context->default_pool = database->permanent_pool;
        auto restore = make_scope_guard([&] { context->default_pool = saved; });
        BITMAP_add(context, &set->records, number);
        free_new.dismiss();
        set->next = list->sets;
        list->sets = set;
        set->count = 1;
        return;
    }
    BITMAP_add(context, &set->records, number);
    ++set->count;
}

void BLOB_forget_writer(EngineContext* context, uint16_t relation_id, int32_t number) {
    if (BlobWriterList* list = writer_list(context->database, false))
        take_out(list, relation_id, number);
}

bool BLOB_writer_visible(EngineContext* context, TransactionRecord* reader, uint16_t relation_id, int32_t number) {
    BlobWriterList* list = writer_list(context->database, false);
    if (!list)
        return true;
    const BlobWriterSet* set = list->sets;
    while (set && !(set->relation == relation_id && BITMAP_contains(set->records, number)))
        set = set->next;
    if (!set)
        return true;
    if (reader && set->writer == reader->number)
        return true;
    const auto state_of = state_of_routine.load(std::memory_order_acquire);
    if (!state_of || !reader)
        return false;
    switch (state_of(context, reader, set->writer)) {
    case TS_SELF:
    case TS_COMMITTED:
    case TS_PRECOMMITTED:  // committed at its start
        return true;
    default:
        return false;
    }
}

uint32_t BLOB_writer_set_count(const DatabaseRecord* database) {
    uint32_t count = 0;
    if (database->blob_writers)
        for (const BlobWriterSet* set = database->blob_writers->sets; set; set = set->next)
            ++count;
    return count;
}

}  // namespace Kolvane
