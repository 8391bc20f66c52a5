// relation_tasks.cpp: the create and drop tasks of relations: the choice of
// a new relation's id and its first pages, the drop's checks, existence
// lock, wait for running users and the freeing of its pages.
#include "engine/entry/ddl/relation_tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/ipc/lock_table.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/field_tasks.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/external/external_tables.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/records/data_page.h"

namespace Kolvane {

namespace {

// In milliseconds. Atomic because DDL_set_drop_wait_limit can exchange it while a drop on another
// thread loads it; wait_for_users loads it once, so a new limit reaches only waits that start
// later.
std::atomic<int32_t> g_drop_wait_limit{60000};

const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// Leaves the scheduler for its lifetime when the thread holds it.
class SchedulerGap {
public:
    // The answer is kept because the destructor must take back only what was released here; on a
    // thread without the scheduler both ends do nothing.
    SchedulerGap() : held_(SCH_thread_holds_engine()) {
        if (held_)
            SCH_release_engine();
    }
    ~SchedulerGap() {
        if (held_)
            SCH_acquire_engine();
    }
    // A copy would acquire the scheduler a second time for a single release.
    SchedulerGap(const SchedulerGap&) = delete;
    SchedulerGap& operator=(const SchedulerGap&) = delete;

private:
    bool held_;
};

// ---- the relation-id lock ----

EngineLock* take_id_lock(EngineContext* context) {
    // Every creator in the database asks for the same key, -1, so they queue behind one another.
    // Relation ids are unsigned 16-bit numbers, so the key cannot meet that of a real relation.
    DatabaseRecord* database = context->database;
    EngineLock* lock = LCK_allocate(database->permanent_pool, LKT_RELATION, sizeof(int32_t));
    LCK_set_key(lock, -1);
    lock->database = database;
    lock->parent = database->database_lock;
    if (context->attachment)
        lock->owner_handle = LCK_get_owner_handle(context, LKT_RELATION);
    // On failure the lock has not reached item->task_data yet, so phase 0 could not find it; it
    // has to be freed here before the error goes on.
    if (!LCK_take_queued(context, lock, LOCK_MODE_EXCLUSIVE, 1)) {
        database->permanent_pool->release(lock);
        ERRS_rethrow();
    }
    return lock;
}

void release_id_lock(EngineContext* context, DeferredWork* item) {
    // Reached from both ends of phase 3 and from phase 0. Clearing task_data makes a second call
    // return at the null test, so the lock is dropped and freed once.
    auto* lock = static_cast<EngineLock*>(item->task_data);
    if (!lock)
        return;
    item->task_data = nullptr;
    LCK_drop(context, lock);
    context->database->permanent_pool->release(lock);
}

// ---- catalogue requests ----

const DdlRequest& relation_with_counter() {
    // No column joins the two relations: RDB$DATABASE holds a single row, so its counter simply
    // comes along with the relation's row. read_new_relation reads the four outputs by position, 0
    // to 3, so their order is fixed.
    static const DdlRequest request(
        {{"RDB$RELATIONS", "RDB$DATABASE"},
         {{0, "RDB$RELATION_NAME"}},
         {},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$EXTERNAL_FILE"}, {0, "RDB$VIEW_BLR"}, {1, "RDB$RELATION_ID"}}});
    return request;
}

const DdlRequest& relation_id_change() {
    // The last list names the columns to change; write_relation_id passes its values in this same
    // order, id and then key length.
    static const DdlRequest request({{"RDB$RELATIONS"},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     true,
                                     {{0, "RDB$RELATION_ID"}, {0, "RDB$DBKEY_LENGTH"}}});
    return request;
}

const DdlRequest& counter_change() {
    static const DdlRequest request(
        {{"RDB$DATABASE"}, {}, {}, {{0, "RDB$RELATION_ID"}}, {}, true, {{0, "RDB$RELATION_ID"}}});
    return request;
}

const DdlRequest& view_bases() {
    // Joins each base named by the view to that base's own RDB$RELATIONS row, so one key length
    // comes back per base for key_length to add up.
    static const DdlRequest request({{"RDB$VIEW_RELATIONS", "RDB$RELATIONS"},
                                     {{0, "RDB$VIEW_NAME"}},
                                     {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
                                     {{1, "RDB$DBKEY_LENGTH"}}});
    return request;
}

const DdlRequest& views_of_relation() {
    static const DdlRequest request({{"RDB$VIEW_RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$VIEW_NAME"}}});
    return request;
}

const DdlRequest& formats_of_relation() {
    static const DdlRequest request({{"RDB$FORMATS"}, {{0, "RDB$RELATION_ID"}}, {}, {{0, "RDB$FORMAT"}}, {}, true});
    return request;
}

// The counter stays signed and wide as read, so that choose_relation_id can recognise a negative
// or too large value before it is narrowed to an id.
struct NewRelation {
    std::string name;
    bool external = false;
    bool view = false;
    int32_t counter = 0;
};

bool read_new_relation(EngineContext* context, TransactionRecord* transaction, std::string_view name,
                       NewRelation* relation) {
    DdlQuery query(context, transaction, relation_with_counter());
    query.set_text(0, name);
    bool found = false;
    while (query.next()) {
        // Only the first row counts; later ones are passed over so that the query still runs to
        // its end.
        if (found)
            continue;
        found = true;
        relation->name = query.text(0);
        // An empty file name counts as no external file, so such a relation still gets pages of
        // its own.
        relation->external = !query.null(1) && !query.text(1).empty();
        relation->view = !query.null(2);
        // A null counter becomes 0, which choose_relation_id raises to the lowest user id.
        relation->counter = query.null(3) ? 0 : query.number(3);
    }
    return found;
}

// The first id from the counter on that no relation has; past 32767 the
// search goes on at the lowest id, and a full circle is refused.
uint16_t choose_relation_id(EngineContext* context, const NewRelation& relation) {
    const uint32_t lowest = DDL_lowest_user_relation_id(context->database);
    uint32_t start = static_cast<uint32_t>(relation.counter);
    // With a lowest id of 128, a counter of 0, -5 or 40000 starts the search at 128, while 200
    // starts it at 200.
    if (relation.counter < static_cast<int32_t>(lowest) || start >= kRelationIdLimit)
        start = lowest;
    uint32_t id = start;
    do {
        if (!META_find_relation_by_id(context, static_cast<uint16_t>(id), false))
            return static_cast<uint16_t>(id);
        // If 32767 is taken, id becomes 32768 and wraps to the lowest. Because the test for a full
        // circle comes after the step, the starting id is itself tried once.
        if (++id >= kRelationIdLimit)
            id = lowest;
    } while (id != start);
    ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                                         STATUS_word(saved(relation.name)), STATUS_ARG_CODE, qel_imp_exc});
}

// A table's key is 8 bytes and a view's is the sum of its bases' keys: a view over two tables gets
// 16, and a view over that view and one more table gets 24. A base with a null length adds
// nothing.
int32_t key_length(EngineContext* context, TransactionRecord* transaction, const NewRelation& relation) {
    if (!relation.view)
        return 8;
    int32_t length = 0;
    DdlQuery query(context, transaction, view_bases());
    query.set_text(0, relation.name);
    while (query.next())
        length += query.null(0) ? 0 : query.number(0);
    return length;
}

void write_relation_id(EngineContext* context, const NewRelation& relation, uint16_t id, int32_t length) {
    {
        // The inner block ends this query before the one on the counter begins.
        DdlQuery query(context, nullptr, relation_id_change());
        query.set_text(0, relation.name);
        while (query.next()) {
            const CatalogueValue values[] = {static_cast<int32_t>(id), length};
            META_answer_row_values(query, values);
        }
    }
    const uint32_t lowest = DDL_lowest_user_relation_id(context->database);
    // After id 200 the counter becomes 201; after 32767 it returns to the lowest id. It is only a
    // starting point, since choose_relation_id tests whether each candidate is free.
    const int32_t next = id + 1u >= kRelationIdLimit ? static_cast<int32_t>(lowest) : id + 1;
    DdlQuery query(context, nullptr, counter_change());
    while (query.next()) {
        const CatalogueValue values[] = {next};
        META_answer_row_values(query, values);
    }
}

// ---- users of a relation being dropped ----

bool lists_relation(const ResourceItem* resources, const RelationBlock* relation) {
    // Compares block addresses, so the caller must pass the cached block itself.
    for (const ResourceItem* item = resources; item; item = item->next)
        if (item->kind == ResourceKind::relation && item->relation == relation)
            return true;
    return false;
}

// The uses the attachment's own compiled requests hold.
uint32_t own_request_uses(const AttachmentRecord* attachment, const RelationBlock* relation) {
    // Counts requests, not mentions: a request that lists the relation twice adds one. Without an
    // attachment the result is 0.
    uint32_t uses = 0;
    for (const KEX_REQ* request = attachment ? attachment->requests : nullptr; request; request = request->next_request)
        if (lists_relation(request->resources, relation))
            ++uses;
    return uses;
}

// The uses that count against a drop: the transaction's own resource use
// does not.
uint32_t counted_uses(const RelationBlock* relation, const TransactionRecord* transaction) {
    uint32_t uses = relation->use_count;
    // With a use count of 3 and the relation among the transaction's resources, 2 uses remain.
    // Testing for zero first keeps the unsigned count from wrapping.
    if (uses && lists_relation(transaction->resources, relation))
        --uses;
    return uses;
}

// Refuses at once when the users are the committer's own requests (they
// cannot end while it commits) or the transaction does not wait.
void refuse_unwaitable_users(EngineContext* context, const RelationBlock* relation, TransactionRecord* transaction,
                             std::string_view name) {
    // A relation without counted users passes even for a transaction that does not wait.
    const uint32_t uses = counted_uses(relation, transaction);
    if (!uses)
        return;
    if ((transaction->flags & TRF_NOWAIT) || own_request_uses(context->attachment, relation))
        DDL_refuse(qel_obj_in_use, name);
}

void wait_for_users(EngineContext* context, RelationBlock* relation, TransactionRecord* transaction,
                    std::string_view name) {
    // Counts down the time slept, not the time needed to get the scheduler back. A limit of 2500
    // sleeps 1000, 1000 and 500 and then refuses; a limit of 0 refuses at the first look if there
    // are users.
    int32_t left = g_drop_wait_limit.load();
    while (counted_uses(relation, transaction)) {
        // Asked again on each round, because the users may have changed while the scheduler was
        // free.
        refuse_unwaitable_users(context, relation, transaction, name);
        if (left <= 0)
            DDL_refuse(qel_obj_in_use, name);
        const int32_t step = std::min(left, 1000);
        {
            // Other threads need the scheduler to finish the very requests this loop waits for.
            // The block ends the gap before the use count is read again.
            SchedulerGap gap;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
        left -= step;
    }
}

// ---- the drop's phases ----

void refuse_if_views_use(EngineContext* context, TransactionRecord* transaction, std::string_view name) {
    int32_t views = 0;
    {
        DdlQuery query(context, transaction, views_of_relation());
        query.set_text(0, name);
        // A view that the same transaction is also deleting does not count, so a table and the
        // views over it can be dropped together.
        while (query.next())
            if (!DDL_is_being_deleted(context, transaction, query.text(0), DependencyType::view, 0))
                ++views;
    }
    if (views)
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_no_delete, STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                         STATUS_word(saved(name)), STATUS_ARG_CODE, qel_dependency, STATUS_ARG_NUMBER, views});
}

void lock_out_users(EngineContext* context, DeferredWork* item, TransactionRecord* transaction) {
    RelationBlock* relation = META_find_relation_by_id(context, item->id, false);
    if (!relation)
        return;
    // Must come before the lock request: waiting there for the committer's own requests could not
    // end, since they cannot finish during the commit.
    refuse_unwaitable_users(context, relation, transaction, item->name_view());
    if (relation->existence_lock) {
        const int16_t wait = (transaction->flags & TRF_NOWAIT) ? 0 : 1;
        // A lock already held is raised to exclusive; one not held is taken afresh at that level.
        // A wait of 0 makes a transaction that does not wait fail at once.
        const bool taken = relation->existence_lock->physical
                               ? LCK_set_level_queued(context, relation->existence_lock, LOCK_MODE_EXCLUSIVE, wait)
                               : LCK_take_queued(context, relation->existence_lock, LOCK_MODE_EXCLUSIVE, wait);
        if (!taken)
            DDL_refuse(qel_obj_in_use, item->name_view());
    }
}

void erase_formats(EngineContext* context, uint16_t relation_id) {
    DdlQuery query(context, nullptr, formats_of_relation());
    // Format rows are keyed by id, and ids come round again once the counter wraps, so rows left
    // here would be found under a later relation's id.
    query.set_number(0, relation_id);
    while (query.next())
        META_answer_row(query, RowAnswer::erase);
}

void free_trigger_lists(EngineContext* context, RelationBlock* relation) {
    for (TriggerList** list : {&relation->pre_store, &relation->post_store, &relation->pre_modify,
                               &relation->post_modify, &relation->pre_erase, &relation->post_erase})
        META_free_triggers(context, list);
}

void drop_relation(EngineContext* context, DeferredWork* item, TransactionRecord* transaction) {
    RelationBlock* relation = META_find_relation_by_id(context, item->id, true);
    if (!relation)
        return;
    // Set before the wait, because wait_for_users lets other threads run and they must be able to
    // see the mark.
    relation->flags |= REL_being_dropped;
    // Takes the mark off on every way out, including a refusal from the wait. The cast is needed
    // because ~ yields an int.
    auto clear_mark = make_scope_guard([&] { relation->flags &= static_cast<uint16_t>(~REL_being_dropped); });
    wait_for_users(context, relation, transaction, item->name_view());

    EXTF_close_file(relation);
    // Views and external tables were given no pages at creation, hence the tests here and on the
    // pointer pages.
    if (relation->index_root)
        IDXM_drop_all_indices(context, relation);
    if (relation->pointer_pages)
        DPG_delete_relation_pages(context, relation);
    // A block not yet scanned cannot show whether it is a view, so its view dependencies are
    // erased in that case too.
    if (relation->view_rse || !(relation->flags & REL_scanned))
        META_erase_dependencies(context, item->name_view(), DependencyType::view);
    // Held until the indices and pages are gone, so the exclusive level from phase 2 covers their
    // removal.
    if (relation->existence_lock)
        LCK_drop(context, relation->existence_lock);
    erase_formats(context, relation->id);
    relation->current_format = nullptr;
    // Set only after the storage and format rows are gone, so a failure in an earlier step leaves
    // the block unmarked. The block itself is not freed here.
    relation->flags |= REL_deleted;
    free_trigger_lists(context, relation);
}

}  // namespace

uint16_t DDL_lowest_user_relation_id(const DatabaseRecord* database) { return database->ods_major < 9 ? 32 : 128; }

// Swaps and returns the old value in one step, so a caller can put it back later.
int32_t DDL_set_drop_wait_limit(int32_t milliseconds) { return g_drop_wait_limit.exchange(milliseconds); }

TaskAnswer task_create_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction) {
    if (phase == 0) {
        release_id_lock(context, item);
        return TaskAnswer::done;
    }
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase != 3)
        return TaskAnswer::done;

    // Stored in the item at once, so that phase 0 finds the lock if a later step fails. It must
    // cover everything from reading the counter to writing the next one: two creators who both
    // read 200 could otherwise both choose 200.
    item->task_data = take_id_lock(context);
    NewRelation relation;
    // Without a row of this name there is nothing to number, and the task ends without an error.
    if (!read_new_relation(context, transaction, item->name_view(), &relation)) {
        release_id_lock(context, item);
        return TaskAnswer::done;
    }
    const uint16_t id = choose_relation_id(context, relation);
    write_relation_id(context, relation, id, key_length(context, transaction, relation));
    // The row and the counter are written by now, so other creators need not wait for the page
    // work below.
    release_id_lock(context, item);

    RelationBlock* block = META_relation_block(context, id);
    block->flags |= REL_record_dependencies;
    // A view stores no rows of its own and an external table keeps them in its file, so neither
    // needs data pages.
    if (!relation.view && !relation.external)
        DPG_create_relation_pages(context, block);
    return TaskAnswer::done;
}

TaskAnswer task_delete_relation(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        if (RelationBlock* relation = META_find_relation_by_id(context, item->id, true)) {
            // Only a lock actually held can be lowered; if phase 2 did not get that far, there is
            // nothing to set back.
            if (relation->existence_lock && relation->existence_lock->physical)
                LCK_set_level(context, relation->existence_lock, LOCK_MODE_SHARED_READ, 0);
            relation->flags &= static_cast<uint16_t>(~REL_being_dropped);
        }
        return TaskAnswer::done;
    case 1:
        // Both checks come before any lock is taken, so a refusal over dependencies leaves other
        // users of the relation undisturbed.
        refuse_if_views_use(context, transaction, item->name_view());
        DDL_refuse_if_depended_on(context, transaction, item->name_view(), {}, DependencyType::relation);
        return TaskAnswer::again;
    case 2:
        lock_out_users(context, item, transaction);
        return TaskAnswer::again;
    case 3:
        return TaskAnswer::again;
    case 4:
        // Pages are freed only in this last step, after the checks and the lock, because phase 0
        // restores just the lock level and the mark, not storage.
        drop_relation(context, item, transaction);
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

}  // namespace Kolvane
