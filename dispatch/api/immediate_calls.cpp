// immediate_calls.cpp: execute immediate and CREATE DATABASE through the
// dispatcher.
#include "dispatch/api/immediate_calls.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dispatch/api/object_handles.h"
#include "dispatch/api/statement_calls.h"

namespace Kolvane {

namespace {

std::atomic<DispatchCommitCall> g_commit{nullptr};

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
uint8_t* bytes_of(char* text) { return reinterpret_cast<uint8_t*>(text); }
uint16_t length_at(const void* address, uint16_t length) { return address ? length : 0; }

// The arguments of one execute immediate.
struct Immediate {
    qel_db_handle* database;
    qel_tr_handle* transaction;
    uint16_t length;
    const char* text;
    uint16_t dialect;
    uint16_t in_blr_length;
    const char* in_blr;
    uint16_t in_type;
    uint16_t in_length;
    const char* in_message;
    uint16_t out_blr_length;
    const char* out_blr;
    uint16_t out_type;
    uint16_t out_length;
    char* out_message;
};

// Offers the statement to the implementation of its database, then to the
// SQL layer.
QEL_LONG execute_immediate(QEL_STATUS* status, const Immediate& call) {
    const uint32_t database_value = call.database ? *call.database : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    const uint32_t chain = call.transaction ? *call.transaction : 0;
    if (chain && !DISP_handle(chain, DispatchKind::transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    uint32_t own_transaction = 0;
    if (chain) {
        const DispatchHandle* member = DISP_member_on(database_value, chain);
        if (!member)
            return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
        own_transaction = member->implementation_handle;
    }
    const bool given = own_transaction != 0;
    const uint16_t n = database->implementation;
    uint32_t own_database = database->implementation_handle;
    const uint16_t in_blr = length_at(call.in_blr, call.in_blr_length);
    const uint16_t in_bytes = length_at(call.in_message, call.in_length);
    const uint16_t out_blr = length_at(call.out_blr, call.out_blr_length);
    const uint16_t out_bytes = length_at(call.out_message, call.out_length);
    auto immediate2 = DISP_entry<DispatchSlot::qel_dsql_execute_immediate2>(n);
    QEL_STATUS code = immediate2 ? immediate2(status, &own_database, &own_transaction, call.length, call.text,
                                              call.dialect, in_blr, bytes_of(call.in_blr), call.in_type, in_bytes,
                                              bytes_of(call.in_message), out_blr, bytes_of(call.out_blr), call.out_type,
                                              out_bytes, bytes_of(call.out_message))
                                 : DISP_unavailable(status);
    if (code == qel_unavailable && out_bytes == 0) {
        auto immediate1 = DISP_entry<DispatchSlot::qel_dsql_execute_immediate>(n);
        code = immediate1 ? immediate1(status, &own_database, &own_transaction, call.length, call.text, call.dialect,
                                       in_blr, bytes_of(call.in_blr), call.in_type, in_bytes, bytes_of(call.in_message))
                          : DISP_unavailable(status);
    }
    if (code != qel_unavailable) {
        if (!code)
            DISP_statement_transaction_effect(database_value, call.transaction, given, own_transaction, status);
        return DISP_api_code(entry.leave_and_return(status));
    }
    auto layer = DISP_sql_layer().execute_immediate;
    if (!layer)
        return DISP_api_code(entry.leave_and_return(status));
    DISP_post_code(status, 0);
    layer(status, call.database, call.transaction, call.length, call.text, call.dialect, in_blr, bytes_of(call.in_blr),
          call.in_type, in_bytes, bytes_of(call.in_message), out_blr, bytes_of(call.out_blr), call.out_type, out_bytes,
          bytes_of(call.out_message));
    return DISP_api_code(entry.leave_and_return(status));
}

// The rest of a CREATE DATABASE the pre-parser carried out.
QEL_LONG finish_create_database(QEL_STATUS* status, const Immediate& call, bool consumed) {
    if (status[1])
        return DISP_api_code(status[1]);
    qel_tr_handle transaction = 0;
    QEL_LONG code = qel_start_transaction(status, &transaction, 1, call.database, 0, nullptr);
    bool too_old = false;
    if (!code && !consumed) {
        const char item = 13;
        char reply[16] = {};
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        too_old = !qel_database_info(scratch, call.database, 1, &item, sizeof(reply), reply) && reply[0] == 13 &&
                  static_cast<int8_t>(reply[4]) <= 3;
        if (!too_old) {
            Immediate rest = call;
            rest.transaction = &transaction;
            code = execute_immediate(status, rest);
        }
    }
    if (!code) {
        const DispatchCommitCall commit = g_commit.load();
        code = commit ? commit(status, &transaction) : qel_commit_transaction(status, &transaction);
    }
    if (code) {
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        if (transaction)
            qel_rollback_transaction(scratch, &transaction);
        DISP_keep_error_strings(status);
        qel_drop_database(scratch, call.database);
        *call.database = 0;
        return DISP_api_code(status[1]);
    }
    if (too_old)
        return DISP_api_code(DISP_post_code(status, qel_srvr_version_too_old));
    return 0;
}

QEL_LONG immediate(QEL_STATUS* caller, const Immediate& call) {
    DispatchStatus status(caller);
    if (auto pre_parse = DISP_sql_layer().create_database) {
        bool consumed = false;
        if (pre_parse(status, call.database, call.transaction, call.length, call.text, &consumed, call.dialect))
            return finish_create_database(status, call, consumed);
        DISP_post_code(status, 0);
    }
    return execute_immediate(status, call);
}

thread_local char t_kept_errors[kDispatchKeptErrorBytes + 1];

}  // namespace

void DISP_keep_error_strings(QEL_STATUS* status) {
    static const char unknown[] = "<unknown>";
    size_t used = 0;
    auto keep = [&](const char* text, size_t length) -> const char* {
        if (!text || used + length + 1 > kDispatchKeptErrorBytes)
            return unknown;
        char* copy = t_kept_errors + used;
        std::memcpy(copy, text, length);
        copy[length] = 0;
        used += length + 1;
        return copy;
    };
    for (size_t at = 2; at < QEL_STATUS_LENGTH && status[at] != STATUS_ARG_END;) {
        const QEL_STATUS kind = status[at];
        if ((kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) && at + 1 < QEL_STATUS_LENGTH) {
            const auto* text = reinterpret_cast<const char*>(status[at + 1]);
            status[at + 1] = reinterpret_cast<QEL_STATUS>(keep(text, text ? std::strlen(text) : 0));
            at += 2;
        } else if (kind == STATUS_ARG_COUNTED && at + 2 < QEL_STATUS_LENGTH) {
            const auto length = static_cast<size_t>(status[at + 1]);
            const char* copy = keep(reinterpret_cast<const char*>(status[at + 2]), length);
            if (copy == unknown)
                status[at + 1] = static_cast<QEL_STATUS>(sizeof(unknown) - 1);
            status[at + 2] = reinterpret_cast<QEL_STATUS>(copy);
            at += 3;
        } else {
            at += 2;
        }
    }
}

DispatchCommitCall DISP_install_create_database_commit(DispatchCommitCall call) { return g_commit.exchange(call); }

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_dsql_execute_immediate_msg(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                        uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                        const char* in_blr, uint16_t in_message_type, uint16_t in_message_length,
                                        const char* in_message) {
    return immediate(status, {database, transaction, length, text, dialect, in_blr_length, in_blr, in_message_type,
                              in_message_length, in_message, 0, nullptr, 0, 0, nullptr});
}

QEL_LONG qel_dsql_execute_immediate2_msg(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                         uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                         const char* in_blr, uint16_t in_message_type, uint16_t in_message_length,
                                         const char* in_message, uint16_t out_blr_length, const char* out_blr,
                                         uint16_t out_message_type, uint16_t out_message_length, char* out_message) {
    return immediate(status, {database, transaction, length, text, dialect, in_blr_length, in_blr, in_message_type,
                              in_message_length, in_message, out_blr_length, out_blr, out_message_type,
                              out_message_length, out_message});
}
