// transaction_chain.cpp: walking and freeing the chain of a transaction
// handle, its cleanups, and the first phase of a multi-database commit.
#include "dispatch/api/transaction_chain.h"

#include <atomic>
#include <new>
#include <span>
#include <vector>

#include "common/api/transaction_description.h"
#include "common/config/host_services.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/implementations.h"

namespace Kolvane {

namespace {

std::atomic<PrepareInfoFault> g_info_fault{nullptr};

// Transaction information: the id item and the end item of a reply.
constexpr uint8_t kInfoTransactionId = 4;
constexpr uint8_t kInfoEnd = 1;
// The reply to {id, end}: the item, its 2-byte length and the id.
constexpr uint16_t kIdReplySize = 16;
constexpr size_t kInfoHeader = 3;
// Room for the computer's name (at most one item's value).
constexpr size_t kHostNameSize = kDescriptionValueLimit + 1;

// The record of a live transaction value, else null.
DispatchHandle* transaction_of(uint32_t value) { return DISP_handle(value, DispatchKind::transaction); }

// Asks a sub-transaction for its id: -> 0 with the id's bytes in *id (they
// point into reply), or the failure posted in status.
QEL_STATUS ask_id(QEL_STATUS* status, const DispatchHandle* member, uint32_t position, uint8_t (&reply)[kIdReplySize],
                  std::span<const uint8_t>* id) {
    if (const PrepareInfoFault fault = g_info_fault.load(std::memory_order_relaxed)) {
        if (const QEL_STATUS code = fault(position))
            return DISP_post_code(status, code);
    }
    auto info = DISP_entry<DispatchSlot::vtd_transaction_info>(member->implementation);
    const uint8_t items[] = {kInfoTransactionId, kInfoEnd};
    const QEL_STATUS code = info ? info(status, member->implementation_handle, sizeof items, items, kIdReplySize, reply)
                                 : DISP_unavailable(status);
    if (code)
        return DISP_return_code(status);
    // Without its id a limbo transaction could not be found from the
    // description: the reply must hold it, whole.
    const size_t length = reply[1] | (reply[2] << 8);
    if (reply[0] != kInfoTransactionId || length == 0 || length > kIdReplySize - kInfoHeader)
        return DISP_post_code(status, qel_infona);
    *id = std::span<const uint8_t>(reply + kInfoHeader, length);
    return 0;
}

// The description of the head's transaction into message -> 0, or the
// failure posted in status.
QEL_STATUS describe(QEL_STATUS* status, uint32_t head, std::vector<uint8_t>& message) {
    char host[kHostNameSize];
    HOST_computer_name(host, sizeof host);
    TDESC_begin(message);
    TDESC_add_item(message, DescriptionItem::host_site, std::string_view(host));
    uint32_t position = 0;
    for (uint32_t value = DISP_first_member(head); value; value = DISP_next_member(head, value), ++position) {
        const DispatchHandle* member = transaction_of(value);
        if (!member)
            return DISP_post_code(status, qel_bad_trans_handle);
        const DispatchHandle* database = DISP_handle(member->parent, DispatchKind::database);
        if (!database)
            return DISP_post_code(status, qel_bad_db_handle);
        const std::string_view name = database->name ? std::string_view(database->name) : std::string_view();
        if (TDESC_add_item(message, DescriptionItem::database_path, name) != DescriptionWrite::written)
            return DISP_post_code(status, qel_imp_exc);
        uint8_t reply[kIdReplySize] = {};
        std::span<const uint8_t> id;
        if (ask_id(status, member, position, reply, &id))
            return DISP_return_code(status);
        TDESC_add_item(message, DescriptionItem::transaction_id, id);
    }
    // The prepare message's length is 16 bits.
    if (message.size() > UINT16_MAX)
        return DISP_post_code(status, qel_imp_exc);
    return 0;
}

}  // namespace

uint32_t DISP_first_member(uint32_t transaction) {
    const DispatchHandle* handle = transaction_of(transaction);
    if (!handle)
        return 0;
    return DISP_is_chain_head(handle) ? handle->next : transaction;
}

uint32_t DISP_next_member(uint32_t transaction, uint32_t member) {
    if (member == transaction)
        return 0;
    const DispatchHandle* handle = transaction_of(member);
    return handle ? handle->next : 0;
}

void DISP_drop_member(uint32_t head, uint32_t member) {
    DispatchHandle* previous = transaction_of(head);
    if (!previous || !DISP_is_chain_head(previous))
        return;
    // A chain is at most as long as the table; the bound keeps a damaged
    // chain from looping.
    for (uint32_t steps = 0; previous->next && steps < kHandleCapacity; ++steps) {
        DispatchHandle* next = transaction_of(previous->next);
        if (!next)
            return;
        if (previous->next == member) {
            previous->next = next->next;
            DISP_free_handle(member);
            return;
        }
        previous = next;
    }
}

CleanupNode* DISP_free_chain(uint32_t transaction) {
    DispatchHandle* handle = transaction_of(transaction);
    if (!handle)
        return nullptr;
    CleanupNode* cleanups = handle->cleanups;
    handle->cleanups = nullptr;
    if (DISP_is_chain_head(handle)) {
        uint32_t value = handle->next;
        for (uint32_t steps = 0; value && steps < kHandleCapacity; ++steps) {
            const DispatchHandle* member = transaction_of(value);
            if (!member)
                break;
            const uint32_t next = member->next;
            DISP_free_handle(value);
            value = next;
        }
    }
    DISP_free_handle(transaction);
    return cleanups;
}

qel_db_cleanup_routine DISP_cleanup_node_routine(qel_tr_cleanup_routine routine) {
    // A node keeps one routine type; a transaction's routine is turned back
    // into its own type before it is called.
    return reinterpret_cast<qel_db_cleanup_routine>(reinterpret_cast<void (*)()>(routine));
}

void DISP_run_transaction_cleanups(CleanupNode* cleanups, qel_tr_handle transaction) {
    while (cleanups) {
        CleanupNode* next = cleanups->next;
        if (cleanups->routine)
            reinterpret_cast<qel_tr_cleanup_routine>(reinterpret_cast<void (*)()>(cleanups->routine))(
                transaction, cleanups->argument);
        vtd__dealloc(cleanups);
        cleanups = next;
    }
}

QEL_STATUS DISP_prepare_multi_database(QEL_STATUS* status, uint32_t head) {
    std::vector<uint8_t> message;
    try {
        if (describe(status, head, message))
            return DISP_return_code(status);
    } catch (const std::bad_alloc&) {
        return DISP_post_code(status, qel_virmemexh);
    }
    for (uint32_t value = DISP_first_member(head); value; value = DISP_next_member(head, value)) {
        DispatchHandle* member = transaction_of(value);
        if (!member)
            return DISP_post_code(status, qel_bad_trans_handle);
        auto prepare = DISP_entry<DispatchSlot::vtd_prepare_transaction>(member->implementation);
        uint32_t own = member->implementation_handle;
        const QEL_STATUS code = prepare ? prepare(status, &own, static_cast<uint16_t>(message.size()), message.data())
                                        : DISP_unavailable(status);
        if (code)
            return DISP_return_code(status);
    }
    DISP_keep_warnings(status);
    return 0;
}

void DISP_set_prepare_info_fault(PrepareInfoFault fault) { g_info_fault.store(fault, std::memory_order_relaxed); }

}  // namespace Kolvane
