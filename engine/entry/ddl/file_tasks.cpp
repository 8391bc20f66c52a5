// file_tasks.cpp: secondary files appended to the database or a shadow at
// commit, the write-ahead log file tasks (which check their files and then
// refuse), the file-name check and the tasks' exclusive use of the database.
#include "engine/entry/ddl/file_tasks.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/config/file_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

// Level of exclusive use the tasks take, and "wait as long as it takes".
constexpr int kExclusiveLevel = 6;
// Passed to PCACHE_get_exclusive, which can still report failure; DDL_take_file_exclusive turns
// that into a lock-timeout error.
constexpr int kWaitForEver = 1;
// Block type of a FileTaskState in the transaction's pool.
constexpr int16_t kFileTaskStateType = 20;

// The names passed in include the temporary string that database_name returns, which is gone once
// the error has left the function. The status vector therefore gets a pointer to a saved copy.
const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// Prefers the recorded file name, falls back to the name of the first open file, and gives an
// empty string when neither exists, so an error can be built at any stage.
std::string database_name(const EngineContext* context) {
    const DatabaseRecord* database = context->database;
    if (database->file_name)
        return std::string(database->file_name->view());
    return database->file ? std::string(database->file->name, database->file->name_length) : std::string();
}

[[noreturn]] void refuse_in_use(EngineContext* context) {
    ERRS_post_error(qel_no_meta_update,
                    {STATUS_ARG_CODE, qel_obj_in_use, STATUS_ARG_STRING, STATUS_word(saved(database_name(context)))});
}

// ---- the RDB$FILES rows of one name ----

FileRow read_file_row(const InternalQuery& query) {
    // The positions follow file_columns, which the reading requests share. Changing the order
    // there without changing it here would put values into the wrong members. Apart from the name,
    // a null column becomes an empty optional and is not confused with 0.
    FileRow row;
    row.name = query.text(0);
    row.start = DYN_optional_number(query, 1);
    row.length = DYN_optional_number(query, 2);
    row.sequence = DYN_optional_number(query, 3);
    row.shadow = DYN_optional_number(query, 4);
    row.flags = DYN_optional_number(query, 5);
    return row;
}

const std::vector<CatalogueFieldRef>& file_columns() {
    static const std::vector<CatalogueFieldRef> columns = {{0, "RDB$FILE_NAME"},     {0, "RDB$FILE_START"},
                                                           {0, "RDB$FILE_LENGTH"},   {0, "RDB$FILE_SEQUENCE"},
                                                           {0, "RDB$SHADOW_NUMBER"}, {0, "RDB$FILE_FLAGS"}};
    return columns;
}

const DdlRequest& files_by_name() {
    static const DdlRequest request({{"RDB$FILES"}, {{0, "RDB$FILE_NAME"}}, {}, file_columns()});
    return request;
}

// Reads the same columns as the other requests but also lists the ones it changes. That second
// list leaves out RDB$SHADOW_NUMBER, so a row cannot be moved to another set through it, and its
// order must match the values array in DDL_write_file_row.
const DdlRequest& file_change_by_name() {
    static const DdlRequest request({{"RDB$FILES"},
                                     {{0, "RDB$FILE_NAME"}},
                                     {},
                                     file_columns(),
                                     {},
                                     true,
                                     {{0, "RDB$FILE_NAME"},
                                      {0, "RDB$FILE_START"},
                                      {0, "RDB$FILE_LENGTH"},
                                      {0, "RDB$FILE_SEQUENCE"},
                                      {0, "RDB$FILE_FLAGS"}}});
    return request;
}

const DdlRequest& files_of_set() {
    static const DdlRequest request({{"RDB$FILES"}, {{0, "RDB$SHADOW_NUMBER"}}, {}, file_columns()});
    return request;
}

// The file of chain called name: the sequence it was given, or nullopt.
std::optional<uint16_t> chained_sequence(const DatabaseFile* chain, std::string_view name, uint32_t* first_page) {
    for (const DatabaseFile* file = chain; file; file = file->next) {
        // *first_page is written on a match and otherwise left alone, so a caller can pass its
        // proposed start and keep it when the file is new.
        if (std::string_view(file->name, file->name_length) == name) {
            *first_page = file->first_page;
            return file->sequence;
        }
    }
    return std::nullopt;
}

// The first page a file of row's set may start at: its own start unless
// the files before it already hold that page.
uint32_t start_in_set(EngineContext* context, TransactionRecord* transaction, const FileRow& row, uint32_t next_free) {
    // A missing or negative start counts as 0, which keeps the conversion to an unsigned page
    // number from turning it into a huge one.
    uint32_t start = static_cast<uint32_t>(std::max(row.start.value_or(0), 0));
    if (start >= next_free)
        return start;
    const FileRow* last = nullptr;
    const std::vector<FileRow> set = DDL_file_rows_of_set(context, transaction, row.shadow.value_or(0));
    // Finds the row with the highest sequence. Rows without a sequence are passed over, as they
    // have not been given a place in the set yet.
    for (const FileRow& other : set)
        if (other.sequence && (!last || *other.sequence > *last->sequence))
            last = &other;
    // The new file begins where the last one ends by its row. With next_free 501, a requested
    // start of 0 and a last file of start 400 and length 300, this gives 700. If that length is
    // null, it gives 400 and the line below raises it to 501.
    if (last)
        start = static_cast<uint32_t>(std::max(last->start.value_or(0), 0) + std::max(last->length.value_or(0), 0));
    return std::max(start, next_free);
}

// Adds row's file to its set -> the sequence it got, start updated.
uint16_t add_to_set(EngineContext* context, const FileRow& row, uint32_t* start) {
    DatabaseRecord* database = context->database;
    // A null shadow number becomes 0, which stands for the database's own files.
    const uint16_t shadow_number = static_cast<uint16_t>(row.shadow.value_or(0));
    if (shadow_number != 0) {
        ShadowBlock* shadow = SHADOW_find(database, shadow_number, true);
        if (!shadow)
            refuse_in_use(context);
        // A file already in the chain is not added a second time. Its sequence is returned and
        // *start becomes its real first page, so the row is written to agree with the open file.
        if (std::optional<uint16_t> known = chained_sequence(shadow->file, row.name, start))
            return *known;
        const uint16_t sequence = SHADOW_add_continuation(context, row.name.c_str(), *start, shadow_number);
        // Sequence 0 means that no file was added, and it is refused before it can reach the
        // catalogue row.
        if (!sequence)
            refuse_in_use(context);
        return sequence;
    }
    if (std::optional<uint16_t> known = chained_sequence(database->file, row.name, start))
        return *known;
    // Takes start by pointer, unlike the shadow call above, which takes its value; the caller must
    // therefore read start again after this returns.
    return PGSP_append_file(context, row.name.c_str(), start);
}

// The file before the last one added gets the pages up to the new start.
void close_previous_file(EngineContext* context, TransactionRecord* transaction, int32_t shadow, int32_t sequence,
                         uint32_t start) {
    // The first file of a set has sequence 0 and no file before it.
    if (sequence <= 0)
        return;
    for (FileRow& before : DDL_file_rows_of_set(context, transaction, shadow)) {
        // A row whose sequence is null differs from any number and is skipped here as well.
        if (before.sequence != sequence - 1)
            continue;
        // If the previous file starts at page 400 and the new one at 700, its length becomes 300.
        // A null start counts as 0, which suits the first file of a set.
        before.length = static_cast<int32_t>(start) - before.start.value_or(0);
        DDL_write_file_row(context, before.name, before);
        return;
    }
}

// ---- RDB$LOG_FILES ----

const DdlRequest& log_file_names() {
    static const DdlRequest request({{"RDB$LOG_FILES"}, {}, {}, {{0, "RDB$FILE_NAME"}}});
    return request;
}

const DdlRequest& shadow_numbers() {
    static const DdlRequest request({{"RDB$FILES"}, {}, {}, {{0, "RDB$SHADOW_NUMBER"}}});
    return request;
}

}  // namespace

std::vector<FileRow> DDL_file_rows_named(EngineContext* context, TransactionRecord* transaction,
                                         std::string_view name) {
    std::vector<FileRow> rows;
    DdlQuery query(context, transaction, files_by_name());
    query.set_text(0, name);
    while (query.next())
        rows.push_back(read_file_row(query));
    return rows;
}

// Sorted by start, so callers see the files in page order whatever order the query returned them
// in.
std::vector<FileRow> DDL_file_rows_of_set(EngineContext* context, TransactionRecord* transaction, int32_t shadow) {
    std::vector<FileRow> rows;
    DdlQuery query(context, transaction, files_of_set());
    query.set_number(0, shadow);
    while (query.next())
        rows.push_back(read_file_row(query));
    // A row without a start (the first file of a set as the verbs store
    // it) starts at 0; rows of equal starts keep the order they were stored in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FileRow& a, const FileRow& b) { return a.start.value_or(0) < b.start.value_or(0); });
    return rows;
}

void DDL_write_file_row(EngineContext* context, std::string_view old_name, const FileRow& row) {
    // The row is found by the name it has now, while row.name may hold a new one. Each row of that
    // name gets the same values.
    DdlQuery query(context, nullptr, file_change_by_name());
    query.set_text(0, old_name);
    while (query.next()) {
        // Positions match the change list of file_change_by_name: name, start, length, sequence,
        // flags. An empty optional is passed on through DYN_optional_value.
        const CatalogueValue values[] = {row.name, DYN_optional_value(row.start), DYN_optional_value(row.length),
                                         DYN_optional_value(row.sequence), DYN_optional_value(row.flags)};
        META_answer_row_values(query, values);
    }
}

FileTaskState* DDL_file_task_state(DeferredWork* item, TransactionRecord* transaction) {
    // Made on first use and then kept in the item, so later phases of the same task find what an
    // earlier one recorded. The memory comes from the transaction's pool, or from the pool that
    // owns the transaction record when it has none, and is not freed here.
    if (!item->task_data) {
        BlockPool* pool = transaction->pool ? transaction->pool : BlockPool::owner_of(transaction);
        item->task_data = new (pool->allocate(sizeof(FileTaskState), kFileTaskStateType)) FileTaskState();
    }
    return static_cast<FileTaskState*>(item->task_data);
}

void DDL_take_file_exclusive(EngineContext* context, FileTaskState* state) {
    if (state->exclusive)
        return;
    // Exclusive use the attachment had before stays its own.
    if (context->attachment && (context->attachment->flags & ATT_exclusive))
        return;
    // state->exclusive is set after this succeeds. It records that the task itself took the
    // exclusive use, and DDL_end_file_exclusive releases nothing without it.
    if (!PCACHE_get_exclusive(context, kExclusiveLevel, kWaitForEver))
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_lock_timeout, STATUS_ARG_CODE, qel_obj_in_use,
                                             STATUS_ARG_STRING, STATUS_word(saved(database_name(context)))});
    state->exclusive = true;
}

void DDL_end_file_exclusive(EngineContext* context, FileTaskState* state) {
    if (!state->exclusive)
        return;
    // Cleared before the release, so a second call for the same item does nothing.
    state->exclusive = false;
    PCACHE_end_exclusive(context);
}

void DDL_check_secondary_file_name(std::string_view name) {
    // The view need not end in NUL, and the file-name functions below take C strings.
    const std::string text(name);
    // Names with a node part are refused first, as secondary files must be local; the directory
    // check below then deals with local paths.
    if (text.find("::") != std::string::npos || FNAME_is_remote_name(text.c_str(), false))
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_node_name_err});
    if (!FNAME_database_allowed(text.c_str())) {
        const QEL_STATUS reason = STATUS_word("DatabasesDirs - access denied");
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_io_error, STATUS_ARG_STRING, reason, STATUS_ARG_STRING, reason});
    }
}

bool DDL_database_has_shadows(EngineContext* context, TransactionRecord* transaction) {
    DdlQuery query(context, transaction, shadow_numbers());
    // A null or 0 shadow number marks a file of the database itself and does not count.
    while (query.next())
        if (!query.null(0) && query.number(0) > 0)
            return true;
    return false;
}

bool DDL_database_has_log_files(EngineContext* context, TransactionRecord* transaction) {
    DdlQuery query(context, transaction, log_file_names());
    return query.next();
}

void DDL_add_files_of_item(EngineContext* context, DeferredWork* item, TransactionRecord* transaction, bool secondary) {
    FileTaskState* state = DDL_file_task_state(item, transaction);
    DatabaseRecord* database = context->database;
    // Dirty pages are written out before the page count is taken, since next_free is derived from
    // that count.
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk | kPcacheWriteShutdown, 0);
    // One more than the logical page count. It is the lowest start a new file may get, and it
    // stays the same for all rows of this call.
    const uint32_t next_free = static_cast<uint32_t>(DBIO_logical_page_count(database) + 1);
    // The name is checked as the user gave it, before it is expanded to a full path; the check in
    // the loop then covers the final name.
    if (secondary)
        DDL_check_secondary_file_name(item->name_view());

    std::optional<FileRow> last;
    // The rows are read into a vector first, so rewriting them in the loop does not disturb a
    // running query.
    for (FileRow& row : DDL_file_rows_named(context, transaction, item->name_view())) {
        // Rows flagged as cache files are not part of the page space and get no start or sequence
        // here.
        if (row.flags.value_or(0) & kFileFlagCacheFile)
            continue;
        // Kept because expanding the path changes row.name, while the stored row can still be
        // found by its old name alone.
        const std::string old_name = row.name;
        if (secondary)
            row.name = FNAME_expand_path(row.name);
        DDL_check_secondary_file_name(row.name);
        uint32_t start = start_in_set(context, transaction, row, next_free);
        // start goes in as a proposal and may come back changed, so the row is filled in after
        // this call and not before.
        const uint16_t sequence = add_to_set(context, row, &start);
        row.start = static_cast<int32_t>(start);
        row.sequence = sequence;
        DDL_write_file_row(context, old_name, row);
        last = row;
    }
    // Just the last row added has its predecessor closed. Without a row to add, last is empty and
    // there is nothing to adjust.
    if (last)
        close_previous_file(context, transaction, last->shadow.value_or(0), *last->sequence,
                            static_cast<uint32_t>(*last->start));
    // Reached when everything above succeeded. An error leaves state->exclusive set, and the
    // task's phase 0 then has something to release.
    DDL_end_file_exclusive(context, state);
}

namespace {

// Ends the exclusive use the item's task took (a task that made no state
// took none).
void end_item_exclusive(EngineContext* context, DeferredWork* item, TransactionRecord* transaction) {
    if (item->task_data)
        DDL_end_file_exclusive(context, DDL_file_task_state(item, transaction));
}

// Phases 1 to 3 of a file task: 1 and 2 wait for the other tasks, 3 takes
// exclusive use of the database; each is called again.
TaskAnswer wait_then_take_exclusive(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                    TransactionRecord* transaction) {
    // The state is created here and not in phases 1 and 2, so an item that never came this far has
    // no task_data and end_item_exclusive skips it.
    if (phase == 3)
        DDL_take_file_exclusive(context, DDL_file_task_state(item, transaction));
    return TaskAnswer::again;
}

}  // namespace

TaskAnswer task_add_file(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                         TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        end_item_exclusive(context, item, transaction);
        return TaskAnswer::done;
    case 1:
    case 2:
    case 3:
        return wait_then_take_exclusive(context, phase, item, transaction);
    case 4:
        DDL_add_files_of_item(context, item, transaction, true);
        // No release is needed in this case, because DDL_add_files_of_item ends the exclusive use
        // as its last step.
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

TaskAnswer task_add_log(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                        TransactionRecord* transaction) {
    switch (phase) {
    case 1:
    case 2:
    case 3:
        return wait_then_take_exclusive(context, phase, item, transaction);
    case 4: {
        // Tested before the file names, so a database with shadows gets this error even when a log
        // file name is bad too.
        if (DDL_database_has_shadows(context, transaction))
            ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_wal_shadow_err});
        std::vector<std::string> names;
        {
            DdlQuery query(context, transaction, log_file_names());
            while (query.next())
                names.push_back(query.text(0));
        }
        // A bad name is reported with its own error ahead of the general refusal below. The names
        // were collected first, so no query is open when one is posted.
        for (const std::string& name : names)
            DDL_check_secondary_file_name(name);
        // No write-ahead log is kept: switching one on is refused before
        // anything reaches the log page.
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_wish_list});
    }
    default:
        // Phases 5 and 0.
        end_item_exclusive(context, item, transaction);
        return TaskAnswer::done;
    }
}

TaskAnswer task_delete_log(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                           TransactionRecord* transaction) {
    switch (phase) {
    case 1:
    case 2:
    case 3:
        return wait_then_take_exclusive(context, phase, item, transaction);
    case 4:
        // The flag is set on the transaction in memory as well as passed with its number to
        // PGSP_mark_log_change, so the two record the same change.
        transaction->flags |= TRF_LOG_DROPPED;
        PGSP_mark_log_change(context, transaction->number, TRF_LOG_DROPPED);
        // Answers again although the work is done, so that a further phase reaches the default
        // case and releases the exclusive use taken in phase 3.
        return TaskAnswer::again;
    default:
        end_item_exclusive(context, item, transaction);
        return TaskAnswer::done;
    }
}

}  // namespace Kolvane
