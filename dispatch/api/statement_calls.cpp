// statement_calls.cpp: the SQL statement calls of the public API in their
// message forms, and the table of the SQL layer's routines.
#include "dispatch/api/statement_calls.h"

#include <cstring>
#include <mutex>

#include "qvapi_sqlda.h"

#include "dispatch/api/object_handles.h"
#include "dispatch/api/transaction_calls.h"

namespace Kolvane {

namespace {

std::mutex g_layer_lock;
DispatchSqlLayer g_layer{};

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
uint8_t* bytes_of(char* text) { return reinterpret_cast<uint8_t*>(text); }

// A length the address can hold: none when there is no address.
uint16_t length_at(const void* address, uint16_t length) { return address ? length : 0; }

// The statement record of a value, inside the scheduler.
DispatchHandle* statement_record(uint32_t value) { return DISP_handle(value, DispatchKind::statement); }

// A call on a statement handle: checked before the scheduler is entered,
// looked up again inside, call(status, value, record) run there; its
// answer is the call's (fetch answers 100 and 101 with a clean vector).
template <class Call>
QEL_LONG statement_call(QEL_STATUS* caller, const qel_stmt_handle* variable, Call call) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!statement_record(value))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    DispatchEntry entry;
    DispatchHandle* handle = statement_record(value);
    if (!handle)
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    const QEL_STATUS code = call(status.get(), value, handle);
    entry.leave();
    return DISP_api_code(code);
}

// Runs call(&own) with the statement's own handle, which is kept back in
// the record afterwards (prepare gives the layer's statement a new value).
template <class Call>
QEL_STATUS with_own_statement(uint32_t value, const DispatchHandle* handle, Call call) {
    uint32_t own = handle->implementation_handle;
    const QEL_STATUS code = call(&own);
    if (DispatchHandle* again = statement_record(value))
        again->implementation_handle = own;
    return code;
}

bool served_by_layer(const DispatchHandle* handle) { return handle->flags & kHandleSqlStatement; }

// A given transaction must hold a member on the statement's database: its
// own handle, 0 when none is given; false when the chain has none.
bool member_of(const qel_tr_handle* transaction, uint32_t database, uint32_t* own) {
    *own = 0;
    if (!transaction || !*transaction)
        return true;
    const DispatchHandle* member = DISP_member_on(database, *transaction);
    if (!member)
        return false;
    *own = member->implementation_handle;
    return true;
}

// A given transaction variable must name a transaction (checked before the
// scheduler).
bool transaction_kind_ok(const qel_tr_handle* transaction) {
    return !transaction || !*transaction || DISP_handle(*transaction, DispatchKind::transaction);
}

QEL_STATUS layer_missing(QEL_STATUS* status) { return DISP_unavailable(status); }

// Runs call(routine, own) through with_own_statement with the routine that
// serves the statement: the SQL layer's member for a statement the layer
// made, else its implementation's entry of slot.  A missing routine
// answers unavailable.
template <DispatchSlot slot, class LayerRoutine, class Call>
QEL_STATUS serve_statement(QEL_STATUS* vector, uint32_t value, const DispatchHandle* handle,
                           LayerRoutine DispatchSqlLayer::*member, Call call) {
    if (served_by_layer(handle)) {
        auto routine = DISP_sql_layer().*member;
        return with_own_statement(value, handle,
                                  [&](uint32_t* own) { return routine ? call(routine, own) : layer_missing(vector); });
    }
    auto routine = DISP_entry<slot>(handle->implementation);
    return with_own_statement(value, handle,
                              [&](uint32_t* own) { return routine ? call(routine, own) : DISP_unavailable(vector); });
}

// Frees a statement record with its conversion state.
void free_statement_record(uint32_t value) {
    DispatchHandle* handle = statement_record(value);
    if (!handle)
        return;
    if (handle->statement_state) {
        if (auto release = DISP_sql_layer().free_descriptor_state)
            release(handle->statement_state);
        handle->statement_state = nullptr;
    }
    if (handle->handle_variable)
        *handle->handle_variable = 0;
    DISP_free_handle(value);
}

// Gives a made statement back when no handle can be had for it.
void give_back(bool layer, uint16_t implementation, uint32_t made) {
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    if (layer) {
        if (auto release = DISP_sql_layer().free)
            release(scratch, &made, kDispatchDropStatement);
    } else if (auto release = DISP_entry<DispatchSlot::qel_dsql_free_statement>(implementation)) {
        release(scratch, &made, kDispatchDropStatement);
    }
}

QEL_LONG allocate(QEL_STATUS* caller, qel_db_handle* database_variable, qel_stmt_handle* variable, bool record) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    const uint32_t database_value = database_variable ? *database_variable : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    const uint16_t n = database->implementation;
    uint32_t made = 0;
    bool layer = false;
    auto routine = DISP_entry<DispatchSlot::qel_dsql_allocate_statement>(n);
    QEL_STATUS code = routine ? routine(status, database->implementation_handle, &made) : DISP_unavailable(status);
    if (code == qel_unavailable && DISP_sql_layer().allocate) {
        DISP_post_code(status, 0);
        code = DISP_sql_layer().allocate(status, database_variable, &made);
        layer = true;
    }
    if (code)
        return DISP_api_code(entry.leave_and_return(status));
    // The allocate may have left the scheduler and the database ended.
    DispatchHandle* parent = DISP_handle(database_value, DispatchKind::database);
    const uint32_t value = parent ? DISP_new_handle(n, DispatchKind::statement) : 0;
    if (!value) {
        give_back(layer, n, made);
        *variable = 0;
        const QEL_STATUS failure = DISP_post_code(status, parent ? qel_virmemexh : qel_bad_db_handle);
        entry.leave();
        return DISP_api_code(failure);
    }
    DispatchHandle* handle = statement_record(value);
    handle->implementation_handle = made;
    handle->parent = database_value;
    handle->flags = layer ? kHandleSqlStatement : 0;
    if (record)
        handle->handle_variable = variable;
    DISP_push_on_list(parent, value, handle);
    *variable = value;
    return 0;
}

}  // namespace

DispatchSqlLayer DISP_install_sql_layer(const DispatchSqlLayer& layer) {
    std::lock_guard<std::mutex> guard(g_layer_lock);
    const DispatchSqlLayer former = g_layer;
    g_layer = layer;
    return former;
}

const DispatchSqlLayer& DISP_sql_layer() { return g_layer; }

uint32_t DISP_size_sqlda_buffer(const void* area, uint16_t dialect) {
    const uint16_t client = dialect >= 10 ? static_cast<uint16_t>(dialect / 10) : dialect;
    int32_t variables = 0;
    if (area)
        variables = client >= 1 ? static_cast<const XSQLDA*>(area)->sqln : static_cast<const SQLDA*>(area)->sqln;
    if (variables < 0)
        variables = 0;
    const uint64_t size = 172ull * static_cast<uint64_t>(variables) + 32;
    return size > kDispatchSqldaBufferLimit ? kDispatchSqldaBufferLimit : static_cast<uint32_t>(size);
}

void DISP_free_database_statements(uint32_t first) {
    for (uint32_t value = first, steps = 0; value && steps < kHandleCapacity; ++steps) {
        const DispatchHandle* handle = statement_record(value);
        if (!handle)
            return;
        const uint32_t next = handle->next;
        free_statement_record(value);
        value = next;
    }
}

void* DISP_statement_state(uint32_t value) {
    const DispatchHandle* handle = statement_record(value);
    return handle ? handle->statement_state : nullptr;
}

QEL_STATUS DISP_replace_statement_state(QEL_STATUS* status, uint32_t value, int16_t dialect) {
    DispatchEntry entry;
    DispatchHandle* handle = statement_record(value);
    if (!handle)
        return DISP_post_code(status, qel_bad_stmt_handle);
    const DispatchSqlLayer& layer = DISP_sql_layer();
    if (handle->statement_state && layer.free_descriptor_state)
        layer.free_descriptor_state(handle->statement_state);
    handle->statement_state = layer.new_descriptor_state ? layer.new_descriptor_state(dialect) : nullptr;
    if (!handle->statement_state)
        return DISP_post_code(status, qel_virmemexh);
    return 0;
}

void DISP_statement_transaction_effect(uint32_t database, qel_tr_handle* transaction, bool given, uint32_t own,
                                       QEL_STATUS* status) {
    if (!transaction)
        return;
    if (!given && own) {
        const DispatchHandle* parent = DISP_handle(database, DispatchKind::database);
        const uint32_t value = parent ? DISP_new_handle(parent->implementation, DispatchKind::transaction) : 0;
        if (!value) {
            DISP_post_code(status, qel_virmemexh);
            return;
        }
        DispatchHandle* made = DISP_handle(value, DispatchKind::transaction);
        made->implementation_handle = own;
        made->parent = database;
        *transaction = value;
    } else if (given && !own) {
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        DISP_leave();
        DISP_forget_transaction(scratch, transaction);
        DISP_enter();
        *transaction = 0;
    }
}

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_dsql_allocate_statement(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement) {
    return allocate(status, database, statement, false);
}

QEL_LONG qel_dsql_alloc_statement2(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement) {
    return allocate(status, database, statement, true);
}

QEL_LONG qel_dsql_prepare_msg(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                              uint16_t length, const char* text, uint16_t dialect, uint16_t item_length,
                              const char* items, uint16_t buffer_length, char* buffer) {
    if (!transaction_kind_ok(transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        uint32_t own_transaction = 0;
        if (!member_of(transaction, handle->parent, &own_transaction))
            return DISP_post_code(vector, qel_bad_trans_handle);
        const uint16_t items_length = length_at(items, item_length);
        const uint16_t reply_length = length_at(buffer, buffer_length);
        if (served_by_layer(handle)) {
            auto prepare = DISP_sql_layer().prepare;
            return with_own_statement(value, handle, [&](uint32_t* own) {
                return prepare ? prepare(vector, transaction, own, length, text, dialect, items_length, bytes_of(items),
                                         reply_length, bytes_of(buffer))
                               : layer_missing(vector);
            });
        }
        auto prepare = DISP_entry<DispatchSlot::qel_dsql_prepare>(handle->implementation);
        return with_own_statement(value, handle, [&](uint32_t* own) {
            return prepare ? prepare(vector, &own_transaction, own, length, text, dialect, items_length,
                                     bytes_of(items), reply_length, bytes_of(buffer))
                           : DISP_unavailable(vector);
        });
    });
}

QEL_LONG qel_dsql_execute2_msg(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                               uint16_t in_blr_length, const char* in_blr, uint16_t in_message_type,
                               uint16_t in_message_length, const char* in_message, uint16_t out_blr_length,
                               const char* out_blr, uint16_t out_message_type, uint16_t out_message_length,
                               char* out_message) {
    if (!transaction_kind_ok(transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    const uint16_t in_blr_bytes = length_at(in_blr, in_blr_length);
    const uint16_t in_bytes = length_at(in_message, in_message_length);
    const uint16_t out_blr_bytes = length_at(out_blr, out_blr_length);
    const uint16_t out_bytes = length_at(out_message, out_message_length);
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        if (served_by_layer(handle)) {
            auto execute = DISP_sql_layer().execute;
            return with_own_statement(value, handle, [&](uint32_t* own) {
                return execute ? execute(vector, transaction, own, in_blr_bytes, bytes_of(in_blr), in_message_type,
                                         in_bytes, bytes_of(in_message), out_blr_bytes, bytes_of(out_blr),
                                         out_message_type, out_bytes, bytes_of(out_message))
                               : layer_missing(vector);
            });
        }
        uint32_t own_transaction = 0;
        if (!member_of(transaction, handle->parent, &own_transaction))
            return DISP_post_code(vector, qel_bad_trans_handle);
        const bool given = own_transaction != 0;
        const uint16_t n = handle->implementation;
        const uint32_t database = handle->parent;
        const QEL_STATUS code = with_own_statement(value, handle, [&](uint32_t* own) {
            auto execute2 = DISP_entry<DispatchSlot::qel_dsql_execute2>(n);
            QEL_STATUS answer = execute2
                                    ? execute2(vector, &own_transaction, own, in_blr_bytes, bytes_of(in_blr),
                                               in_message_type, in_bytes, bytes_of(in_message), out_blr_bytes,
                                               bytes_of(out_blr), out_message_type, out_bytes, bytes_of(out_message))
                                    : DISP_unavailable(vector);
            if (answer != qel_unavailable)
                return answer;
            if (out_blr_bytes || out_message_type || out_bytes)
                return answer;
            auto execute = DISP_entry<DispatchSlot::qel_dsql_execute>(n);
            return execute ? execute(vector, &own_transaction, own, in_blr_bytes, bytes_of(in_blr), in_message_type,
                                     in_bytes, bytes_of(in_message))
                           : DISP_unavailable(vector);
        });
        if (!code)
            DISP_statement_transaction_effect(database, transaction, given, own_transaction, vector);
        return DISP_return_code(vector);
    });
}

QEL_LONG qel_dsql_execute_m(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                            uint16_t in_blr_length, const char* in_blr, uint16_t in_message_type,
                            uint16_t in_message_length, const char* in_message) {
    return qel_dsql_execute2_msg(status, transaction, statement, in_blr_length, in_blr, in_message_type,
                                 in_message_length, in_message, 0, nullptr, 0, 0, nullptr);
}

QEL_LONG qel_dsql_fetch_msg(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const char* blr,
                            uint16_t message_type, uint16_t message_length, char* message) {
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        const uint16_t blr_bytes = length_at(blr, blr_length);
        const uint16_t bytes = length_at(message, message_length);
        return serve_statement<DispatchSlot::qel_dsql_fetch>(
            vector, value, handle, &DispatchSqlLayer::fetch, [&](auto fetch, uint32_t* own) {
                return fetch(vector, own, blr_bytes, bytes_of(blr), message_type, bytes, bytes_of(message));
            });
    });
}

QEL_LONG qel_dsql_insert_msg(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const char* blr,
                             uint16_t message_type, uint16_t message_length, const char* message) {
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        const uint16_t blr_bytes = length_at(blr, blr_length);
        const uint16_t bytes = length_at(message, message_length);
        return serve_statement<DispatchSlot::qel_dsql_insert>(
            vector, value, handle, &DispatchSqlLayer::insert, [&](auto insert, uint32_t* own) {
                return insert(vector, own, blr_bytes, bytes_of(blr), message_type, bytes, bytes_of(message));
            });
    });
}

QEL_LONG qel_dsql_free_statement(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t option) {
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        const QEL_STATUS code = serve_statement<DispatchSlot::qel_dsql_free_statement>(
            vector, value, handle, &DispatchSqlLayer::free,
            [&](auto release, uint32_t* own) { return release(vector, own, option); });
        if (code || !(option & kDispatchDropStatement))
            return code;
        DispatchHandle* record = statement_record(value);
        if (DispatchHandle* database = record ? DISP_handle(record->parent, DispatchKind::database) : nullptr)
            DISP_unlink_from_list(database, value, record);
        free_statement_record(value);
        *statement = 0;
        return code;
    });
}

QEL_LONG qel_dsql_set_cursor_name(QEL_STATUS* status, qel_stmt_handle* statement, const char* cursor_name,
                                  uint16_t type) {
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        return serve_statement<DispatchSlot::qel_dsql_set_cursor>(
            vector, value, handle, &DispatchSqlLayer::set_cursor,
            [&](auto name, uint32_t* own) { return name(vector, own, cursor_name, type); });
    });
}

QEL_LONG qel_dsql_sql_info(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t item_length, const char* items,
                           uint16_t buffer_length, char* buffer) {
    return statement_call(status, statement, [&](QEL_STATUS* vector, uint32_t value, DispatchHandle* handle) {
        const uint16_t items_length = length_at(items, item_length);
        const uint16_t reply_length = length_at(buffer, buffer_length);
        return serve_statement<DispatchSlot::qel_dsql_sql_info>(
            vector, value, handle, &DispatchSqlLayer::statement_info, [&](auto info, uint32_t* own) {
                return info(vector, own, items_length, bytes_of(items), reply_length, bytes_of(buffer));
            });
    });
}
