// records.cpp: starting and stopping the SQL layer, its SqlDatabase records,
// the statement table, and the release of statements and their cursors.
#include "sql/base/records.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "sql/base/api_calls.h"
#include "sql/base/keywords.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/status_strings.h"
#include "sql/base/symbols.h"

namespace Kolvane {

namespace {

// Database information items the layer asks for at a database's first use.
constexpr char kInfoEnd = 1;
constexpr char kInfoBaseLevel = 13;
constexpr char kInfoStructureVersion = 32;
constexpr char kInfoDialect = 62;
constexpr char kInfoReadOnly = 63;
constexpr char kInfoAttachmentCharset = 101;
constexpr int16_t kInfoReplySize = 128;

constexpr int32_t kReportedTypes[] = {1, 12, 2, 4, 3, 3, 4, 10, 11, 5, 1, 9, 6, 7, 8, 10, 13, 14};

// The layer's process-wide state.  Function-static, so the two locks are
// made once, before any thread can take them.
struct LayerState {
    CriticalSection database_lock;
    CriticalSection cursor_lock;
    bool started = false;
    SqlDatabase* databases = nullptr;  // newest first
    SqlOpenCursor* cursors = nullptr;  // newest first
};

// The layer's state and its statement table are never destroyed: the
// layer's exit cleanup (vtd__add_cleanup) can run after the static
// destructors of this file, and reads both.
LayerState& layer() {
    static LayerState* const state = new LayerState;
    return *state;
}

// The database-list lock.  Taken after the scheduler (by a thread that
// holds it, or by one that never takes it while holding this lock), and
// never held across an API call or anything else that waits for the
// scheduler, so no thread holding it ever waits for a thread that holds
// the scheduler.
class DatabaseListHold {
public:
    DatabaseListHold() { THR_critsec_enter(&layer().database_lock); }
    ~DatabaseListHold() { THR_critsec_leave(&layer().database_lock); }
    DatabaseListHold(const DatabaseListHold&) = delete;
    DatabaseListHold& operator=(const DatabaseListHold&) = delete;
};

class CursorHold {
public:
    CursorHold() { THR_critsec_enter(&layer().cursor_lock); }
    ~CursorHold() { THR_critsec_leave(&layer().cursor_lock); }
    CursorHold(const CursorHold&) = delete;
    CursorHold& operator=(const CursorHold&) = delete;
};

// ---- the statement table ----

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;

struct StatementSlot {
    SqlStatement* statement = nullptr;
    uint32_t generation = 1;
};

struct StatementTable {
    CriticalSection lock;
    std::deque<StatementSlot> slots{1};  // index 0 is never used
    std::vector<uint32_t> free;
};

StatementTable& statements() {
    static StatementTable* const table = new StatementTable;
    return *table;
}

class TableHold {
public:
    TableHold() { THR_critsec_enter(&statements().lock); }
    ~TableHold() { THR_critsec_leave(&statements().lock); }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
};

uint32_t value_of(uint32_t index, const StatementSlot& slot) { return (slot.generation << kIndexBits) | index; }

uint32_t enter_statement(SqlStatement* statement) {
    StatementTable& table = statements();
    TableHold hold;
    uint32_t index = 0;
    if (!table.free.empty()) {
        index = table.free.back();
        table.free.pop_back();
    } else {
        if (table.slots.size() > kIndexMask)
            throw std::bad_alloc();
        index = static_cast<uint32_t>(table.slots.size());
        table.slots.emplace_back();
    }
    table.slots[index].statement = statement;
    return value_of(index, table.slots[index]);
}

void forget_slot(StatementSlot& slot, uint32_t index, StatementTable& table) {
    slot.statement = nullptr;
    slot.generation = (slot.generation + 1) & kGenerationMask;
    if (slot.generation == 0)
        slot.generation = 1;
    table.free.push_back(index);
}

void leave_statement(uint32_t value) {
    StatementTable& table = statements();
    TableHold hold;
    const uint32_t index = value & kIndexMask;
    if (index == 0 || index >= table.slots.size())
        return;
    StatementSlot& slot = table.slots[index];
    if (slot.statement && value_of(index, slot) == value)
        forget_slot(slot, index, table);
}

// Every statement handle is refused from now on (the layer is stopping and
// their pools go with it).
void forget_all_statements() {
    StatementTable& table = statements();
    TableHold hold;
    for (uint32_t index = 1; index < table.slots.size(); ++index) {
        if (table.slots[index].statement)
            forget_slot(table.slots[index], index, table);
    }
}

std::vector<uint32_t> statements_of(const SqlDatabase* database) {
    StatementTable& table = statements();
    TableHold hold;
    std::vector<uint32_t> found;
    for (uint32_t index = 1; index < table.slots.size(); ++index) {
        const StatementSlot& slot = table.slots[index];
        if (slot.statement && slot.statement->database == database)
            found.push_back(value_of(index, slot));
    }
    return found;
}

// ---- the layer ----

void shutdown_at_exit(void*) { DSQL_shutdown(); }

// Under the database-list lock.
void stop_layer() {
    LayerState& state = layer();
    if (!state.started)
        return;
    state.started = false;
    state.databases = nullptr;
    {
        CursorHold hold;
        state.cursors = nullptr;
    }
    forget_all_statements();
    HSHD_free_table();
    if (ALLD_started())
        ALLD_stop();
    // The exit cleanup of this start is no longer needed (the next start
    // registers its own); the exit run itself may remove entries.
    vtd__remove_cleanup(shutdown_at_exit, nullptr);
}

// Under the database-list lock.
void start_layer() {
    LayerState& state = layer();
    auto undo = make_scope_guard([&] {
        state.started = true;
        stop_layer();
    });
    ALLD_start();
    HSHD_create_table();
    SQLP_register_keywords();
    vtd__add_cleanup(shutdown_at_exit, nullptr);
    undo.dismiss();
    state.started = true;
}

uint32_t little_endian(const unsigned char* bytes, int length) {
    uint32_t value = 0;
    for (int i = length - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Reads the reply of the first information call into the record.  Clusters
// {item, u16 length, value} up to item 1; a cluster that runs past the
// reply ends the walk.
void take_database_info(SqlDatabase* database, const unsigned char* reply, int size) {
    database->charset = kSqlNoAttachmentCharset;
    for (int i = 0; i + 3 <= size && reply[i] != kInfoEnd;) {
        const unsigned char item = reply[i];
        const int length = static_cast<int>(little_endian(reply + i + 1, 2));
        const unsigned char* value = reply + i + 3;
        if (i + 3 + length > size)
            break;
        switch (item) {
        case kInfoBaseLevel:
            if (length >= 2)
                database->base_level = value[1];
            break;
        case kInfoStructureVersion:
            if (length > 0 && little_endian(value, length < 4 ? length : 4) > 7)
                database->flags &= static_cast<uint16_t>(~SQL_DB_OLD_STRUCTURE);
            break;
        case kInfoDialect:
            if (length > 0)
                database->dialect = value[0];
            break;
        case kInfoReadOnly:
            if (length > 0 && value[0])
                database->flags |= SQL_DB_READ_ONLY;
            else
                database->flags &= static_cast<uint16_t>(~SQL_DB_READ_ONLY);
            break;
        case kInfoAttachmentCharset:
            if (length >= 2)
                database->charset = static_cast<int16_t>(little_endian(value, 2));
            break;
        default:
            break;
        }
        i += 3 + length;
    }
}

SqlDatabase* make_database(qel_db_handle handle) {
    BlockPool* pool = ALLD_new_pool();
    auto drop = make_scope_guard([&] { ALLD_delete_pool(pool); });
    auto* database = static_cast<SqlDatabase*>(pool->allocate(sizeof(SqlDatabase), kSqlBlockDatabase));
    std::memset(database, 0, sizeof(SqlDatabase));
    drop.dismiss();
    database->pool = pool;
    database->handle = handle;
    return database;
}

}  // namespace

int32_t SQL_reported_statement_type(int32_t code) {
    if (code < 0 || code >= static_cast<int32_t>(sizeof(kReportedTypes) / sizeof(kReportedTypes[0])))
        return 0;
    return kReportedTypes[code];
}

SqlDatabase* find_sql_database(qel_db_handle* variable) {
    LayerState& state = layer();
    SqlDatabase* database = nullptr;
    {
        DatabaseListHold hold;
        if (!state.started)
            start_layer();
        if (!variable)
            return nullptr;
        for (SqlDatabase* known = state.databases; known; known = known->next) {
            if (known->handle == *variable)
                return known;
        }
        database = make_database(*variable);
        database->next = state.databases;
        state.databases = database;
    }

    // Both calls report into local vectors: a database the layer cannot ask
    // is still served, with the defaults the failure leaves.
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SQL_api_register_database_cleanup(local, variable, cleanup_database, nullptr);
    database->flags |= SQL_DB_OLD_STRUCTURE;
    const char items[] = {kInfoDialect,  kInfoStructureVersion,  kInfoBaseLevel,
                          kInfoReadOnly, kInfoAttachmentCharset, kInfoEnd};
    unsigned char reply[kInfoReplySize] = {};
    std::memset(local, 0, sizeof(local));
    if (SQL_api_database_info(local, variable, sizeof(items), items, kInfoReplySize, reinterpret_cast<char*>(reply)))
        return database;
    take_database_info(database, reply, kInfoReplySize);
    return database;
}

void cleanup_database(qel_db_handle* variable, void* argument) {
    if (argument)
        STATUS_throw_fatal("Illegal call to cleanup_database");
    if (!variable)
        return;
    LayerState& state = layer();
    SqlCallContext call(nullptr);
    // The dispatcher runs cleanups outside the scheduler; the layer's
    // records change inside it, and the list lock is taken after it.
    EngineHoldGuard engine;
    try {
        SqlDatabase* database = nullptr;
        {
            DatabaseListHold hold;
            SqlDatabase** link = &state.databases;
            while (*link && (*link)->handle != *variable)
                link = &(*link)->next;
            database = *link;
            if (!database)
                return;
            *link = database->next;
        }
        // Statements still made on it would point at the record about to
        // go.  Their release calls the API, so the list lock is not held.
        for (uint32_t handle : statements_of(database)) {
            if (SqlStatement* statement = DSQL_find_statement(handle))
                release_statement(statement, true);
        }
        HSHD_drop_database_symbols(database);
        ALLD_delete_pool(database->pool);
        DatabaseListHold hold;
        if (!state.databases)
            stop_layer();
    } catch (const status_exception&) {
        // Nothing to report to: the handle is gone already.
    }
}

void DSQL_shutdown(void*) {
    THR_critsec_enter(&layer().database_lock);
    auto release = make_scope_guard([] { THR_critsec_leave(&layer().database_lock); });
    stop_layer();
}

bool DSQL_layer_started() {
    THR_critsec_enter(&layer().database_lock);
    const bool started = layer().started;
    THR_critsec_leave(&layer().database_lock);
    return started;
}

int DSQL_database_count() {
    THR_critsec_enter(&layer().database_lock);
    int count = 0;
    for (SqlDatabase* database = layer().databases; database; database = database->next)
        ++count;
    THR_critsec_leave(&layer().database_lock);
    return count;
}

SqlDatabase* DSQL_find_database_where(bool (*match)(qel_db_handle handle, const void* argument),
                                      const void* argument) {
    DatabaseListHold hold;
    for (SqlDatabase* database = layer().databases; database; database = database->next)
        if (match(database->handle, argument))
            return database;
    return nullptr;
}

SqlStatement* DSQL_new_statement(SqlDatabase* database) {
    BlockPool* pool = ALLD_new_pool();
    auto drop = make_scope_guard([&] { ALLD_delete_pool(pool); });
    auto* statement = static_cast<SqlStatement*>(pool->allocate(sizeof(SqlStatement), kSqlBlockStatement));
    std::memset(statement, 0, sizeof(SqlStatement));
    statement->pool = pool;
    statement->database = database;
    statement->strings = new (pool->allocate(sizeof(SqlStringArea), 0)) SqlStringArea();
    statement->handle = enter_statement(statement);
    drop.dismiss();
    SQL_context()->default_pool = pool;
    return statement;
}

SqlStatement* DSQL_find_statement(uint32_t value) {
    StatementTable& table = statements();
    TableHold hold;
    const uint32_t index = value & kIndexMask;
    if (index == 0 || index >= table.slots.size())
        return nullptr;
    const StatementSlot& slot = table.slots[index];
    return slot.statement && value_of(index, slot) == value ? slot.statement : nullptr;
}

void DSQL_use_statement(SqlStatement* statement) {
    SqlContext* context = SQL_context();
    context->default_pool = statement->pool;
    context->strings = statement->strings;
}

void DSQL_drop_statement(uint32_t value) {
    SqlStatement* statement = DSQL_find_statement(value);
    if (!statement)
        DSQL_post_sql_error(-901, qel_dsql_stmt_handle);
    release_statement(statement, true);
}

void release_statement(SqlStatement* statement, bool top_level) {
    SqlContext* context = SQL_context();
    for (SqlStatement* dependant = statement->dependants; dependant;) {
        SqlStatement* next = dependant->sibling;
        dependant->flags |= SQL_STMT_ORPHAN;
        dependant->parent = nullptr;
        dependant->sibling = nullptr;
        BlockPool* const pool = context->default_pool;
        auto restore = make_scope_guard([&] { context->default_pool = pool; });
        context->default_pool = dependant->pool;
        release_statement(dependant, false);
        dependant = next;
    }
    statement->dependants = nullptr;

    if (top_level && statement->parent) {
        SqlStatement** link = &statement->parent->dependants;
        while (*link && *link != statement)
            link = &(*link)->sibling;
        if (*link)
            *link = statement->sibling;
        statement->parent = nullptr;
        statement->sibling = nullptr;
    }
    if (statement->open_cursor || (statement->flags & SQL_STMT_CURSOR_OPEN))
        end_cursor(statement);
    if (SqlSymbol* symbol = statement->cursor_symbol) {
        statement->cursor_symbol = nullptr;
        HSHD_remove(symbol);
    }
    if (statement->blr) {
        BlockPool::release(statement->blr);
        statement->blr = nullptr;
    }
    if (statement->request) {
        SQL_api_release_request_ignoring(&statement->request);
        statement->request = 0;
    }
    if (!top_level)
        return;
    leave_statement(statement->handle);
    if (context->strings == statement->strings)
        context->strings = SQL_thread_string_area();
    ALLD_delete_pool(statement->pool);
}

void end_cursor(SqlStatement* statement) {
    if (statement->request) {
        const auto type = static_cast<SqlStatementType>(statement->type);
        if (type == SqlStatementType::STMT_GET_SEGMENT || type == SqlStatementType::STMT_PUT_SEGMENT) {
            // The open blob is gone once closed, whatever the answer.
            SQL_api_close_blob_ignoring(&statement->request);
            statement->request = 0;
        } else {
            SQL_api_unwind_request_ignoring(&statement->request, 0);
        }
    }
    statement->flags &= static_cast<uint16_t>(~(SQL_STMT_CURSOR_OPEN | SQL_STMT_EMBEDDED_CURSOR));
    SqlOpenCursor* cursor = statement->open_cursor;
    statement->open_cursor = nullptr;
    if (!cursor)
        return;
    bool listed = false;
    {
        CursorHold hold;
        for (SqlOpenCursor** link = &layer().cursors; *link; link = &(*link)->next) {
            if (*link == cursor) {
                *link = cursor->next;
                listed = true;
                break;
            }
        }
    }
    if (listed)
        BlockPool::release(cursor);
}

void DSQL_open_cursor(SqlStatement* statement, qel_tr_handle* transaction) {
    BlockPool* permanent = ALLD_permanent_pool();
    if (!permanent)
        DSQL_error_internal("cursor opened while the layer is stopped");
    auto* cursor = static_cast<SqlOpenCursor*>(permanent->allocate(sizeof(SqlOpenCursor), kSqlBlockOpenCursor));
    cursor->statement = statement;
    cursor->transaction = transaction ? *transaction : 0;
    statement->flags |= SQL_STMT_CURSOR_OPEN;
    if (statement->type == static_cast<int32_t>(SqlStatementType::STMT_EMBEDDED_SELECT))
        statement->flags |= SQL_STMT_EMBEDDED_CURSOR;
    statement->open_cursor = cursor;
    {
        CursorHold hold;
        cursor->next = layer().cursors;
        layer().cursors = cursor;
    }
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SQL_api_register_transaction_cleanup(local, transaction, close_cursors_of_transaction, nullptr);
}

void close_cursors_of_transaction(qel_tr_handle transaction, void*) {
    const qel_tr_handle ending = transaction;
    for (;;) {
        SqlOpenCursor* found = nullptr;
        {
            CursorHold hold;
            for (SqlOpenCursor* cursor = layer().cursors; cursor && !found; cursor = cursor->next) {
                if (cursor->transaction == ending)
                    found = cursor;
            }
        }
        if (!found)
            return;
        SqlCallContext call(nullptr);
        EngineHoldGuard engine;
        try {
            end_cursor(found->statement);
        } catch (const status_exception&) {
            // The transaction is ending whatever the cursor's answer.
        }
        // A registration its statement no longer names would be found
        // again and again: it leaves the list here.
        CursorHold hold;
        for (SqlOpenCursor** link = &layer().cursors; *link; link = &(*link)->next) {
            if (*link == found) {
                *link = found->next;
                break;
            }
        }
    }
}

int DSQL_open_cursor_count() {
    CursorHold hold;
    int count = 0;
    for (SqlOpenCursor* cursor = layer().cursors; cursor; cursor = cursor->next)
        ++count;
    return count;
}

}  // namespace Kolvane
