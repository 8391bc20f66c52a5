// file_tasks.h: the commit-time tasks of the database's secondary files and
// of write-ahead log files, the check every such file name passes, and the
// exclusive use of the database that these tasks and the shadow tasks take.
#pragma once

// The rows are RDB$FILES (shadow number 0 or null: the database's own
// files) and RDB$LOG_FILES, stored by the DDL verbs in the committing
// transaction; the tasks read them there and write back under the system
// transaction.  A task that takes exclusive use of the database keeps the
// fact in its item (task_data, a FileTaskState in the transaction's pool),
// so that exclusive use the attachment had before the commit is never
// ended by the clean-up pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// RDB$FILE_FLAGS of a shared cache file: such a row adds no file.
inline constexpr int32_t kFileFlagCacheFile = 0x08;

// What a file or shadow task keeps in its item between its calls.
struct FileTaskState {
    bool exclusive = false;    // exclusive use taken by this item
    bool shadow_made = false;  // this run made the shadow below
    uint16_t shadow_number = 0;
    const void* shadow = nullptr;  // the ShadowBlock made (compared, never followed)
};

// One RDB$FILES row as the tasks read and write it (nullopt: null).
struct FileRow {
    std::string name;
    std::optional<int32_t> start, length, sequence, shadow, flags;
};

// The rows called name, and the rows of one set (shadow number; 0 the
// database's own files) in order of RDB$FILE_START (null counting as 0,
// equal starts in the order stored), as the transaction sees them.
std::vector<FileRow> DDL_file_rows_named(EngineContext* context, TransactionRecord* transaction, std::string_view name);
std::vector<FileRow> DDL_file_rows_of_set(EngineContext* context, TransactionRecord* transaction, int32_t shadow);

// Writes row's name, start, length, sequence and flags into the rows
// called old_name, under the system transaction.
void DDL_write_file_row(EngineContext* context, std::string_view old_name, const FileRow& row);

// The item's state, made zero in the transaction's pool at the first call.
FileTaskState* DDL_file_task_state(DeferredWork* item, TransactionRecord* transaction);

// Takes exclusive use of the database for the item, waiting as long as it
// takes; a failure is 335544351, 335544510, 335544453 with the database's
// file name.  DDL_end_file_exclusive ends it only when the item took it.
void DDL_take_file_exclusive(EngineContext* context, FileTaskState* state);
void DDL_end_file_exclusive(EngineContext* context, FileTaskState* state);

// Refuses a name for a secondary, shadow or log file: a node name ("::" in
// it, or a name of another node) is 335544351, 335544625; a file outside
// the DatabaseAccess directories (an empty name included) is 335544351,
// 335544344 "DatabasesDirs - access denied".  The whole name is checked.
void DDL_check_secondary_file_name(std::string_view name);

// Whether RDB$FILES has a row of a shadow (shadow number above 0), and
// whether RDB$LOG_FILES has any row, as the transaction sees them.
bool DDL_database_has_shadows(EngineContext* context, TransactionRecord* transaction);
bool DDL_database_has_log_files(EngineContext* context, TransactionRecord* transaction);

// Phase 4 of the add-file work for the RDB$FILES rows named like the item:
// every dirty page written and the cache emptied, each row's file appended
// to its set (the database, or a usable shadow for a shadow's row) from
// the first page no file of the set holds yet, the row given its start
// and sequence, the file before it its length; then exclusive use ends.
// A file the set already holds under that name is not added again (a
// commit retried after a failure); a file that exists on disk is never
// written over.  secondary: a WORK_ADD_FILE item, whose names are expanded
// and stored back.  A shadow's row that its shadow cannot take now is
// refused with 335544351, 335544453.
void DDL_add_files_of_item(EngineContext* context, DeferredWork* item, TransactionRecord* transaction, bool secondary);

// WORK_ADD_FILE (name: the file): phase 3 takes exclusive use, phase 4
// adds the file (above), phase 0 ends exclusive use.  A cache-file row is
// passed over.
TaskAnswer task_add_file(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                         TransactionRecord* transaction);

// WORK_ADD_LOG (no name): phase 3 takes exclusive use; phase 4 refuses a
// database with shadows (335544351, 335544629), checks every log file's
// name, and then refuses to switch a log on (335544351, 335544378): no
// write-ahead log is kept, so nothing on the log page changes and the
// transaction stays active.  Phases 5 and 0 end exclusive use.
TaskAnswer task_add_log(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                        TransactionRecord* transaction);

// WORK_DELETE_LOG (no name): phase 3 takes exclusive use; phase 4 marks the
// transaction TRF_LOG_DROPPED and records the change on the log page;
// phases 5 and 0 end exclusive use.
TaskAnswer task_delete_log(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                           TransactionRecord* transaction);

}  // namespace Kolvane
