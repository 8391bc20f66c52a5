// shadow_tasks.cpp: a shadow made at commit from its file rows (and taken
// away again when the run fails), files added to a running shadow, and a
// dropped shadow's rows erased with the identity of its file kept.
#include "engine/entry/ddl/shadow_tasks.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/config/file_names.h"
#include "engine/entry/ddl/file_tasks.h"
#include "engine/requests/catalogue/shadow_services.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/shadows/shadow_set.h"
#include "platform/file.h"

namespace Kolvane {

namespace {

// Block type of a dropped shadow file's identity in the transaction's pool.
constexpr int16_t kShadowIdentityType = 20;
// A file row the shadow has made or taken.
constexpr int32_t kRowHandled = 0x01;
// A shadow whose files vanished while they were being added.
constexpr int kShadowVanished = 203;

// Takes a view with its length, so the text need not end in a zero byte.
const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// A shadow of that number that counts as present.
ShadowBlock* present_shadow(DatabaseRecord* database, uint16_t number) {
    // Either flag alone rules a block out, so a number whose old shadow is being deleted counts as
    // free and add_shadow goes on to make a new one under it.
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next)
        if (shadow->number == number && !(shadow->flags & (SHADOW_DELETE | SHADOW_UNAVAILABLE)))
            return shadow;
    return nullptr;
}

// Raises the error and never returns; add_shadow relies on that to stop short of its exclusive
// step.
[[noreturn]] void refuse_in_use(EngineContext* context) {
    const DatabaseRecord* database = context->database;
    // A database without a file name gives an empty string. The string is a local that is gone
    // once the error leaves this function, so the status argument comes from saved() and not from
    // the string itself.
    const std::string name = database->file_name ? std::string(database->file_name->view()) : std::string();
    ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, STATUS_word(saved(name))});
}

// Makes shadow `number` from every row of its set, in order of start.
void make_shadow(EngineContext* context, TransactionRecord* transaction, FileTaskState* state, uint16_t number) {
    // With starts 0, 0, 50, 50 the first row creates the shadow at page 0, the second is passed
    // over, the third is added at max(1, 50) = 50 and the fourth at max(51, 50) = 51. The starts
    // written back are then 0, 50 and 51, with sequences 0, 1 and 2.
    std::vector<FileRow> rows = DDL_file_rows_of_set(context, transaction, number);
    // DDL_write_file_row needs the name a row is stored under, and row.name is about to be
    // replaced by its expanded path. All names are expanded and checked before the first file is
    // made.
    std::vector<std::string> stored_names;
    for (FileRow& row : rows) {
        stored_names.push_back(row.name);
        row.name = FNAME_expand_path(row.name);
        DDL_check_secondary_file_name(row.name);
    }
    int32_t sequence = 0;
    uint32_t page = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        FileRow& row = rows[i];
        if (sequence == 0) {
            ShadowBlock* shadow =
                SHADOW_create(context, row.name.c_str(), number, static_cast<uint16_t>(row.flags.value_or(0)));
            // Noted before the row is written or another file added, so a failure in any later
            // step still lets phase 0 find this shadow and take it away. made_in_run reads the
            // same fields for the other items.
            state->shadow_made = true;
            state->shadow_number = number;
            state->shadow = shadow;
        } else {
            if (row.start.value_or(0) == 0)
                continue;
            if (!SHADOW_find(context->database, number, false))
                ERRS_raise_bugcheck(kShadowVanished);
            // A negative start is raised to 0 before the cast, since as an unsigned number it
            // would be a huge page. The page + 1 keeps starts strictly rising even when two rows
            // give the same one.
            page = std::max(page + 1, static_cast<uint32_t>(std::max(*row.start, 0)));
            if (!SHADOW_add_continuation(context, row.name.c_str(), page, number))
                continue;
        }
        // The other flag bits of the row are kept. A row skipped above reaches neither this mark
        // nor the sequence count, so the sequence numbers have no gaps.
        row.flags = row.flags.value_or(0) | kRowHandled;
        row.sequence = sequence++;
        row.start = static_cast<int32_t>(page);
        DDL_write_file_row(context, stored_names[i], row);
    }
}

// Takes the shadow this run made off the shadow set and deletes its files.
void unmake_shadow(EngineContext* context, FileTaskState* state) {
    if (!state->shadow_made)
        return;
    // Cleared first, so a second call for the same state does nothing.
    state->shadow_made = false;
    // The saved pointer is only compared, not followed, until the block is found in the database's
    // list; a shadow that has already left the list is left alone.
    ShadowBlock* shadow = context->database->shadows;
    while (shadow && shadow != state->shadow)
        shadow = shadow->next;
    if (!shadow)
        return;
    // The names are copied because they belong to the shadow's file chain, which must not be read
    // once SHADOW_delete has been given the block.
    std::vector<std::string> names;
    for (const DatabaseFile* file = shadow->file; file; file = file->next)
        names.emplace_back(file->name, file->name_length);
    SHADOW_delete(context, shadow);
    for (const std::string& name : names)
        plat::remove_file(name.c_str(), nullptr);
}

// Whether an item of this run made the shadow.
bool made_in_run(const TransactionRecord* transaction, const ShadowBlock* shadow) {
    for (const DeferredWork* item = transaction->deferred_work; item; item = item->next) {
        const auto* state = static_cast<const FileTaskState*>(item->task_data);
        // The type is tested before the state is read: the task_data of a delete item holds a file
        // identity, not a FileTaskState.
        if (item->type == WORK_ADD_SHADOW && state && state->shadow_made && state->shadow == shadow)
            return true;
    }
    return false;
}

void add_shadow(EngineContext* context, DeferredWork* item, TransactionRecord* transaction, FileTaskState* state) {
    if (DDL_database_has_log_files(context, transaction))
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_wal_shadow_err});
    DDL_check_secondary_file_name(item->name_view());
    // Every path through the body returns or raises, so only the first row of this name is
    // handled, and with no such row the item ends without work.
    for (FileRow& row : DDL_file_rows_named(context, transaction, item->name_view())) {
        const std::string old_name = row.name;
        row.name = FNAME_expand_path(row.name);
        DDL_check_secondary_file_name(row.name);
        // Written back before make_shadow reads the set again, so that it finds the row under its
        // expanded name.
        if (row.name != old_name)
            DDL_write_file_row(context, old_name, row);
        const uint16_t number = static_cast<uint16_t>(row.shadow.value_or(0));
        if (ShadowBlock* shadow = present_shadow(context->database, number)) {
            // A row the shadow took, or one it passed over when this run
            // made it, is done.
            if ((row.flags.value_or(0) & kRowHandled) || made_in_run(transaction, shadow))
                return;
            if (!(shadow->flags & SHADOW_COMPLETE))
                refuse_in_use(context);
            DDL_take_file_exclusive(context, state);
            DDL_add_files_of_item(context, item, transaction, false);
            return;
        }
        make_shadow(context, transaction, state, number);
        return;
    }
}

}  // namespace

TaskAnswer task_add_shadow(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                           TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        // An item without task data has made no shadow and taken no exclusive hold, so there is
        // nothing to undo.
        if (item->task_data) {
            FileTaskState* state = DDL_file_task_state(item, transaction);
            unmake_shadow(context, state);
            DDL_end_file_exclusive(context, state);
        }
        return TaskAnswer::done;
    case 1:
    case 2:
    case 3:
        return TaskAnswer::again;
    case 4:
        add_shadow(context, item, transaction, DDL_file_task_state(item, transaction));
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

TaskAnswer task_delete_shadow(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction) {
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase != 3)
        return TaskAnswer::done;
    const std::string name = FNAME_expand_path(item->name_view());
    // Null doubles as "not found yet": it ends the outer loop below once an identity is stored,
    // and stays when no open file has this name.
    item->task_data = nullptr;
    // The shadow flags are not tested here, unlike in present_shadow.
    for (ShadowBlock* shadow = context->database->shadows; shadow && !item->task_data; shadow = shadow->next) {
        if (shadow->number != item->id)
            continue;
        for (const DatabaseFile* file = shadow->file; file; file = file->next) {
            if (std::string_view(file->name, file->name_length) != name)
                continue;
            // The identity is a copy in the transaction's pool, so it does not depend on the
            // shadow's file blocks; a transaction without a pool of its own uses the one it was
            // allocated from.
            BlockPool* pool = transaction->pool ? transaction->pool : BlockPool::owner_of(transaction);
            item->task_data = new (pool->allocate(sizeof(plat::FileIdentity), kShadowIdentityType))
                plat::FileIdentity(file->identity);
            break;
        }
    }
    // Comes after the identity is noted, and runs even when no open file matched.
    META_erase_shadow_rows(context, item->id);
    return TaskAnswer::done;
}

}  // namespace Kolvane
