// transaction_calls.cpp: transactions over one or several databases through
// the dispatcher: start, the ends with their two-phase commit, prepare,
// reconnect, information and cleanups.
#include "dispatch/api/transaction_calls.h"

#include <cstdarg>
#include <memory>
#include <new>

#include "dispatch/api/transaction_chain.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"

namespace Kolvane {

namespace {

// qel_start_transaction's entries on the stack; more are allocated.
constexpr int kStackEntries = 16;
constexpr int kMaxEntries = INT16_MAX;

// Transaction information items and the reply's cluster header.
constexpr uint8_t kInfoTransactionId = 4;
constexpr uint8_t kInfoEnd = 1;
constexpr uint16_t kInfoHeader = 3;

enum class TransactionEnd { commit, rollback };
enum class MemberStep { commit_retaining, rollback_retaining, prepare };

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

DispatchHandle* transaction_of(uint32_t value) { return DISP_handle(value, DispatchKind::transaction); }

// The errors of a connection that is gone: a rollback does not report
// them, so that a transaction whose server went away can be released.
bool connection_lost(QEL_STATUS code) {
    return code == qel_network_error || code == qel_net_read_err || code == qel_net_write_err;
}

// Rolls back what implementation n started, into a scratch vector so that
// the caller's vector keeps the error that ends the start.
void roll_back_quietly(uint16_t n, uint32_t own) {
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    if (auto rollback = DISP_entry<DispatchSlot::vtd_rollback_transaction>(n))
        rollback(scratch, &own);
}

// Rolls back and frees the sub-transactions started so far, linked from
// first through next.
void abandon(uint32_t first) {
    for (uint32_t value = first, steps = 0; value && steps < kHandleCapacity; ++steps) {
        const DispatchHandle* member = transaction_of(value);
        if (!member)
            return;
        const uint32_t next = member->next;
        roll_back_quietly(member->implementation, member->implementation_handle);
        DISP_free_handle(value);
        value = next;
    }
}

// Starts the sub-transaction of one entry -> 0 and its handle in *made, or
// the failure posted in status.
QEL_STATUS start_member(QEL_STATUS* status, const QEL_TEB& entry, uint32_t* made) {
    const uint32_t database_value = entry.teb_database ? *entry.teb_database : 0;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_post_code(status, qel_bad_db_handle);
    // The implementation takes a 16-bit length: a longer one is refused,
    // not cut.
    const QEL_LONG tpb_length = entry.teb_tpb_length;
    if (tpb_length < 0 || tpb_length > UINT16_MAX || (tpb_length > 0 && !entry.teb_tpb))
        return DISP_post_code(status, qel_bad_tpb_form);
    const uint16_t n = database->implementation;
    uint32_t own_database = database->implementation_handle;
    uint32_t own = 0;
    auto start = DISP_entry<DispatchSlot::vtd_start_transaction>(n);
    const QEL_STATUS code =
        start ? start(status, &own, 1, &own_database, static_cast<int>(tpb_length), bytes_of(entry.teb_tpb))
              : DISP_unavailable(status);
    if (code)
        return DISP_return_code(status);
    const uint32_t value = DISP_new_handle(n, DispatchKind::transaction);
    if (!value) {
        roll_back_quietly(n, own);
        return DISP_post_code(status, qel_virmemexh);
    }
    DispatchHandle* member = transaction_of(value);
    member->implementation_handle = own;
    member->parent = database_value;
    *made = value;
    return 0;
}

// Starts every entry's sub-transaction (inside the scheduler) -> 0 with
// the handle in *variable, or the failure with nothing left started.
QEL_STATUS start_chain(QEL_STATUS* status, qel_tr_handle* variable, int count, const QEL_TEB* entries) {
    uint32_t first = 0;
    uint32_t last = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (start_member(status, entries[i], &value)) {
            abandon(first);
            return DISP_return_code(status);
        }
        if (last)
            transaction_of(last)->next = value;
        else
            first = value;
        last = value;
    }
    uint32_t result = first;
    if (count > 1) {
        result = DISP_new_handle(kMultiDatabaseHead, DispatchKind::transaction);
        if (!result) {
            abandon(first);
            return DISP_post_code(status, qel_virmemexh);
        }
        transaction_of(result)->next = first;
    }
    *variable = result;
    DISP_keep_warnings(status);
    return 0;
}

QEL_LONG start_multiple(QEL_STATUS* caller, qel_tr_handle* variable, int count, const QEL_TEB* entries) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_trans_handle);
    if (count < 1 || count > kMaxEntries)
        return DISP_post_code(status, qel_badhndcnt);
    if (!entries)
        return DISP_post_code(status, qel_bad_db_handle);
    DispatchEntry entry;
    if (start_chain(status, variable, count, entries))
        return static_cast<QEL_LONG>(entry.leave_and_return(status));
    return 0;
}

// Commits or rolls back one member -> its code (a lost connection counts
// as a rollback).
QEL_STATUS end_member(TransactionEnd end, QEL_STATUS* status, DispatchHandle* member) {
    const uint16_t n = member->implementation;
    uint32_t own = member->implementation_handle;
    auto routine = end == TransactionEnd::commit ? DISP_entry<DispatchSlot::vtd_commit_transaction>(n)
                                                 : DISP_entry<DispatchSlot::vtd_rollback_transaction>(n);
    QEL_STATUS code = routine ? routine(status, &own) : DISP_unavailable(status);
    if (end == TransactionEnd::rollback && connection_lost(code))
        code = 0;
    return code;
}

// The work of a commit or rollback over every member (inside the
// scheduler) -> 0, or the first failure.  A member that ended leaves the
// chain at once, so that a failure later on leaves a handle whose every
// member can still be ended.
QEL_STATUS end_members(TransactionEnd end, QEL_STATUS* status, uint32_t value) {
    const DispatchHandle* handle = transaction_of(value);
    if (!handle)
        return DISP_post_code(status, qel_bad_trans_handle);
    if (end == TransactionEnd::commit && DISP_is_chain_head(handle) && !(handle->flags & kHandlePrepared)) {
        if (DISP_prepare_multi_database(status, value))
            return DISP_return_code(status);
    }
    for (uint32_t member = DISP_first_member(value); member;) {
        DispatchHandle* record = transaction_of(member);
        if (!record)
            return DISP_post_code(status, qel_bad_trans_handle);
        if (end_member(end, status, record))
            return DISP_return_code(status);
        const uint32_t next = DISP_next_member(value, member);
        DISP_drop_member(value, member);
        member = next;
    }
    return 0;
}

QEL_LONG end_transaction(TransactionEnd end, QEL_STATUS* caller, qel_tr_handle* variable) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_trans_handle);
    DispatchEntry entry;
    if (end_members(end, status, value))
        return static_cast<QEL_LONG>(entry.leave_and_return(status));
    if (end == TransactionEnd::rollback)
        DISP_post_code(status, 0);
    else
        DISP_keep_warnings(status);
    CleanupNode* cleanups = DISP_free_chain(value);
    entry.leave();
    DISP_run_transaction_cleanups(cleanups, value);
    *variable = 0;
    return 0;
}

// One member's step -> its code.
QEL_STATUS step_member(MemberStep step, QEL_STATUS* status, const DispatchHandle* member, uint16_t length,
                       const uint8_t* message) {
    const uint16_t n = member->implementation;
    uint32_t own = member->implementation_handle;
    switch (step) {
    case MemberStep::commit_retaining:
        if (auto routine = DISP_entry<DispatchSlot::vtd_commit_retaining>(n))
            return routine(status, &own);
        break;
    case MemberStep::rollback_retaining:
        if (auto routine = DISP_entry<DispatchSlot::qel_rollback_retaining>(n))
            return routine(status, &own);
        break;
    case MemberStep::prepare:
        if (auto routine = DISP_entry<DispatchSlot::vtd_prepare_transaction>(n))
            return routine(status, &own, length, message);
        break;
    }
    return DISP_unavailable(status);
}

// Commit retaining, rollback retaining or prepare over every member; the
// handle stays.
QEL_LONG step_members(MemberStep step, QEL_STATUS* caller, qel_tr_handle* variable, uint16_t length,
                      const uint8_t* message) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_trans_handle);
    if (!message)
        length = 0;
    DispatchEntry entry;
    for (uint32_t member = DISP_first_member(value); member; member = DISP_next_member(value, member)) {
        const DispatchHandle* record = transaction_of(member);
        if (!record)
            return DISP_post_code(status, qel_bad_trans_handle);
        if (step_member(step, status, record, length, message))
            return static_cast<QEL_LONG>(entry.leave_and_return(status));
    }
    // A prepared chain commits without phase one.  Work done after a
    // retaining end is not prepared yet: the commit prepares it again.
    if (DispatchHandle* handle = transaction_of(value)) {
        if (step == MemberStep::prepare)
            handle->flags |= kHandlePrepared;
        else
            handle->flags &= static_cast<uint8_t>(~kHandlePrepared);
    }
    DISP_keep_warnings(status);
    return 0;
}

// After a member's answer at buffer[from..]: the transaction id clusters
// are passed over.  -> true with *next at an end item, where the next
// member writes; false when the reply ends the call (the buffer is full,
// or another item stands there).
bool next_info_part(const uint8_t* buffer, uint16_t buffer_length, uint16_t from, uint16_t* next) {
    uint32_t at = from;
    while (at < buffer_length) {
        if (buffer[at] == kInfoEnd) {
            *next = static_cast<uint16_t>(at);
            return true;
        }
        if (buffer[at] != kInfoTransactionId || at + kInfoHeader > buffer_length)
            return false;
        at += kInfoHeader + (buffer[at + 1] | (buffer[at + 2] << 8));
    }
    return false;
}

// Each member of a chain answers in turn into the part of the buffer the
// ones before it left.
QEL_STATUS chain_info(QEL_STATUS* status, uint32_t head, uint16_t items_length, const uint8_t* items,
                      uint16_t buffer_length, uint8_t* buffer) {
    uint16_t from = 0;
    for (uint32_t member = DISP_first_member(head); member; member = DISP_next_member(head, member)) {
        const DispatchHandle* record = transaction_of(member);
        if (!record)
            return DISP_post_code(status, qel_bad_trans_handle);
        auto info = DISP_entry<DispatchSlot::vtd_transaction_info>(record->implementation);
        const QEL_STATUS code = info ? info(status, record->implementation_handle, items_length, items,
                                            static_cast<uint16_t>(buffer_length - from), buffer + from)
                                     : DISP_unavailable(status);
        if (code)
            return DISP_return_code(status);
        if (!next_info_part(buffer, buffer_length, from, &from))
            break;
    }
    return 0;
}

}  // namespace

QEL_STATUS DISP_forget_transaction(QEL_STATUS* caller, qel_tr_handle* variable) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_db_handle);
    DispatchEntry entry;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_db_handle);
    CleanupNode* cleanups = DISP_free_chain(value);
    entry.leave();
    DISP_run_transaction_cleanups(cleanups, value);
    return 0;
}

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_start_multiple(QEL_STATUS* status, qel_tr_handle* transaction, int16_t count, const QEL_TEB* vector) {
    return start_multiple(status, transaction, count, vector);
}

QEL_LONG qel_start_transaction(QEL_STATUS* caller, qel_tr_handle* variable, int count, ...) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_trans_handle);
    if (count < 1 || count > kMaxEntries)
        return DISP_post_code(status, qel_badhndcnt);
    QEL_TEB on_stack[kStackEntries];
    std::unique_ptr<QEL_TEB[]> allocated;
    QEL_TEB* entries = on_stack;
    if (count > kStackEntries) {
        allocated.reset(new (std::nothrow) QEL_TEB[count]);
        if (!allocated)
            return DISP_post_code(status, qel_virmemexh);
        entries = allocated.get();
    }
    va_list arguments;
    va_start(arguments, count);
    for (int i = 0; i < count; ++i) {
        entries[i].teb_database = va_arg(arguments, qel_db_handle*);
        entries[i].teb_tpb_length = va_arg(arguments, int);
        entries[i].teb_tpb = va_arg(arguments, const char*);
    }
    va_end(arguments);
    return start_multiple(status, variable, count, entries);
}

QEL_LONG qel_commit_transaction(QEL_STATUS* status, qel_tr_handle* transaction) {
    return end_transaction(TransactionEnd::commit, status, transaction);
}

QEL_LONG qel_rollback_transaction(QEL_STATUS* status, qel_tr_handle* transaction) {
    return end_transaction(TransactionEnd::rollback, status, transaction);
}

QEL_LONG qel_commit_retaining(QEL_STATUS* status, qel_tr_handle* transaction) {
    return step_members(MemberStep::commit_retaining, status, transaction, 0, nullptr);
}

QEL_LONG qel_rollback_retaining(QEL_STATUS* status, qel_tr_handle* transaction) {
    return step_members(MemberStep::rollback_retaining, status, transaction, 0, nullptr);
}

QEL_LONG qel_prepare_transaction(QEL_STATUS* status, qel_tr_handle* transaction) {
    return qel_prepare_transaction_msg(status, transaction, 0, nullptr);
}

QEL_LONG qel_prepare_transaction_msg(QEL_STATUS* status, qel_tr_handle* transaction, uint16_t message_length,
                                     const char* message) {
    return step_members(MemberStep::prepare, status, transaction, message_length, bytes_of(message));
}

QEL_LONG qel_reconnect_transaction(QEL_STATUS* caller, qel_db_handle* database_variable, qel_tr_handle* variable,
                                   uint16_t id_length, const char* id) {
    DispatchStatus status(caller);
    if (!variable || *variable)
        return DISP_post_code(status, qel_bad_trans_handle);
    const uint32_t database_value = database_variable ? *database_variable : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_post_code(status, qel_bad_db_handle);
    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    if (!database)
        return DISP_post_code(status, qel_bad_db_handle);
    const uint16_t n = database->implementation;
    auto reconnect = DISP_entry<DispatchSlot::vtd_reconnect_transaction>(n);
    uint32_t own = 0;
    const QEL_STATUS code =
        reconnect ? reconnect(status, database->implementation_handle, &own, id ? id_length : 0, bytes_of(id))
                  : DISP_unavailable(status);
    if (code)
        return static_cast<QEL_LONG>(entry.leave_and_return(status));
    // Without a handle the transaction stays in limbo, where it was.
    const uint32_t value = DISP_new_handle(n, DispatchKind::transaction);
    if (!value) {
        *variable = 0;
        return DISP_post_code(status, qel_virmemexh);
    }
    DispatchHandle* transaction = transaction_of(value);
    transaction->implementation_handle = own;
    transaction->parent = database_value;
    *variable = value;
    DISP_keep_warnings(status);
    return 0;
}

QEL_LONG qel_transaction_info(QEL_STATUS* caller, qel_tr_handle* variable, uint16_t item_length, const char* items,
                              uint16_t buffer_length, char* buffer) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_trans_handle);
    // Missing texts count as empty: nothing is read from or written to null.
    const uint16_t items_length = items ? item_length : 0;
    const uint16_t reply_length = buffer ? buffer_length : 0;
    auto* reply = reinterpret_cast<uint8_t*>(buffer);
    DispatchEntry entry;
    const DispatchHandle* transaction = transaction_of(value);
    if (!transaction)
        return DISP_post_code(status, qel_bad_trans_handle);
    QEL_STATUS code = 0;
    if (DISP_is_chain_head(transaction)) {
        code = chain_info(status, value, items_length, bytes_of(items), reply_length, reply);
    } else {
        auto info = DISP_entry<DispatchSlot::vtd_transaction_info>(transaction->implementation);
        code =
            info ? info(status, transaction->implementation_handle, items_length, bytes_of(items), reply_length, reply)
                 : DISP_unavailable(status);
    }
    if (code)
        return static_cast<QEL_LONG>(entry.leave_and_return(status));
    return 0;
}

QEL_LONG qel_register_transaction_cleanup(QEL_STATUS* caller, qel_tr_handle* variable, qel_tr_cleanup_routine routine,
                                          void* argument) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!transaction_of(value))
        return DISP_post_code(status, qel_bad_db_handle);
    DispatchEntry entry;
    DispatchHandle* transaction = transaction_of(value);
    if (!transaction)
        return DISP_post_code(status, qel_bad_db_handle);
    const qel_db_cleanup_routine kept = DISP_cleanup_node_routine(routine);
    for (const CleanupNode* node = transaction->cleanups; node; node = node->next) {
        if (node->routine == kept && node->argument == argument)
            return 0;
    }
    if (!DISP_push_cleanup(transaction, kept, argument))
        return DISP_post_code(status, qel_virmemexh);
    return 0;
}
