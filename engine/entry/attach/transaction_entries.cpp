// transaction_entries.cpp: the transaction entries and the chain walks.
#include "engine/entry/attach/transaction_entries.h"

#include <algorithm>
#include <cstdarg>
#include <span>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/entry/attach/entry_frame.h"
#include "engine/requests/catalogue/limbo_transactions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// The members of the chain from transaction, the given one first.  Read
// before any member ends: an ended member's record is gone.
std::vector<TransactionRecord*> members_of(TransactionRecord* transaction) {
    std::vector<TransactionRecord*> members;
    for (TransactionRecord* member = transaction; member; member = member->chain)
        members.push_back(member);
    return members;
}

// The order in which a chain's members end: the one the handle names
// last, so that whatever stops the walk leaves it standing for the
// caller's handle.
std::vector<TransactionRecord*> ending_order(const std::vector<TransactionRecord*>& members) {
    std::vector<TransactionRecord*> order(members.begin() + 1, members.end());
    order.push_back(members.front());
    return order;
}

// Links the members still standing into one chain again, in their order,
// over those that ended (their records are gone).
void relink_survivors(const std::vector<TransactionRecord*>& members, const std::vector<TransactionRecord*>& ended) {
    TransactionRecord* previous = nullptr;
    for (TransactionRecord* member : members) {
        if (std::find(ended.begin(), ended.end(), member) != ended.end())
            continue;
        if (previous)
            previous->chain = member;
        previous = member;
    }
    if (previous)
        previous->chain = nullptr;
}

// Runs work on one member inside its own attachment's check.
template <typename Work>
QEL_STATUS on_member(QEL_STATUS* status, TransactionRecord* member, Work work) {
    return ENG_run_checked(status, ENG_attachment_handle(member->attachment), [&](EngineContext* context) {
        context->transaction = member;
        work(context);
    });
}

// The live transaction of a handle, or null.
TransactionRecord* transaction_of(EngineHandle handle) {
    return ENG_handle_object<TransactionRecord>(handle, EngineHandleKind::transaction);
}

// Records the outcome in the limbo row of a transaction that has one.
void record_outcome(EngineContext* context, TransactionRecord* transaction, bool committed) {
    if (transaction->flags & (TRF_LIMBO_RECORDED | TRF_RECONNECTED))
        META_store_transaction_state(context, transaction, committed);
}

// The blobs of a transaction, read before it ends.
std::vector<BlobHandle*> blobs_of(TransactionRecord* transaction) {
    std::vector<BlobHandle*> blobs;
    for (BlobHandle* blob = transaction->blobs; blob; blob = blob->next)
        blobs.push_back(blob);
    return blobs;
}

// The transaction ended and its record and blobs are gone: so are their
// handles (only the addresses are used).
void release_handles(TransactionRecord* transaction, const std::vector<BlobHandle*>& blobs) {
    for (BlobHandle* blob : blobs)
        ENG_handle_release_object(EngineHandleKind::blob, blob);
    ENG_handle_release_object(EngineHandleKind::transaction, transaction);
}

QEL_STATUS refuse(QEL_STATUS* status, QEL_STATUS code) { return ENG_set_handle_error(status, code, nullptr); }

// Ends the chain of *handle through end_chain; the variable and the
// handles of the ended chain go on success when release is asked.
template <typename EndChain>
QEL_STATUS end_by_handle(QEL_STATUS* status, EngineHandle* handle, bool release, EndChain end_chain) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    EngineHoldGuard scheduler;
    TransactionRecord* transaction = handle ? transaction_of(*handle) : nullptr;
    if (!transaction)
        return refuse(status, qel_bad_trans_handle);
    const QEL_STATUS code = end_chain(status, transaction);
    if (!code && release)
        *handle = 0;
    return code;
}

}  // namespace

QEL_STATUS ENG_prepare_chain(QEL_STATUS* status, TransactionRecord* transaction, uint16_t message_length,
                             const uint8_t* message) {
    for (TransactionRecord* member : members_of(transaction)) {
        const QEL_STATUS code = on_member(status, member, [&](EngineContext* context) {
            if (!(member->flags & TRF_PREPARED) && message_length)
                META_record_limbo_transaction(context, member, std::span<const uint8_t>(message, message_length));
            TRN_prepare(context, member, message_length, message);
        });
        if (code)
            return code;
    }
    return 0;
}

QEL_STATUS ENG_end_transaction(QEL_STATUS* status, TransactionRecord* transaction, TransactionEnd end) {
    const std::vector<TransactionRecord*> members = members_of(transaction);
    if (members.size() > 1 && !(transaction->flags & TRF_PREPARED)) {
        if (const QEL_STATUS code = ENG_prepare_chain(status, transaction, 0, nullptr))
            return code;
    }
    const bool retaining = end == TransactionEnd::retain;
    std::vector<TransactionRecord*> ended;
    QEL_STATUS code = 0;
    for (TransactionRecord* member : ending_order(members)) {
        const std::vector<BlobHandle*> blobs = blobs_of(member);
        code = on_member(status, member, [&](EngineContext* context) {
            record_outcome(context, member, true);
            TRN_commit(context, member, retaining);
        });
        if (code)
            break;
        if (!retaining) {
            release_handles(member, blobs);
            ended.push_back(member);
        }
    }
    if (code)
        relink_survivors(members, ended);
    return code;
}

QEL_STATUS ENG_rollback_chain(QEL_STATUS* status, TransactionRecord* transaction, TransactionEnd end) {
    const bool retaining = end == TransactionEnd::retain;
    const std::vector<TransactionRecord*> members = members_of(transaction);
    std::vector<TransactionRecord*> ended;
    QEL_STATUS first = 0;
    for (TransactionRecord* member : ending_order(members)) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const std::vector<BlobHandle*> blobs = blobs_of(member);
        const QEL_STATUS code = on_member(first ? local : status, member, [&](EngineContext* context) {
            record_outcome(context, member, false);
            TRN_rollback(context, member, retaining);
        });
        if (!code && !retaining) {
            release_handles(member, blobs);
            ended.push_back(member);
        }
        if (code && !first)
            first = code;
    }
    if (first)
        relink_survivors(members, ended);
    return first;
}

QEL_STATUS ENG_start_multiple(QEL_STATUS* status, EngineHandle* transaction, uint16_t count,
                              const TransactionStartItem* items) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (!transaction || *transaction)
        return refuse(status, qel_bad_trans_handle);
    if (!count || !items)
        return refuse(status, qel_bad_tpb_form);
    EngineHoldGuard scheduler;
    for (uint16_t i = 0; i < count; ++i) {
        const AttachmentRecord* attachment =
            items[i].attachment
                ? ENG_handle_object<AttachmentRecord>(*items[i].attachment, EngineHandleKind::attachment)
                : nullptr;
        if (!attachment || !attachment->database)
            return refuse(status, qel_bad_db_handle);
    }
    TransactionRecord* last = nullptr;
    for (uint16_t i = 0; i < count; ++i) {
        TransactionRecord* started = nullptr;
        const QEL_STATUS code = ENG_run_checked(status, *items[i].attachment, [&](EngineContext* context) {
            started = TRN_start(context, items[i].tpb_length, items[i].tpb);
        });
        if (code) {
            if (last) {
                QEL_STATUS ignored[QEL_STATUS_LENGTH] = {};
                ENG_rollback_chain(ignored, last, TransactionEnd::release);
            }
            return code;
        }
        started->chain = last;
        last = started;
    }
    const EngineHandle made = ENG_handle_make_owned(EngineHandleKind::transaction, last, ENG_attachment_handle(last->attachment));
    if (!made) {
        QEL_STATUS ignored[QEL_STATUS_LENGTH] = {};
        ENG_rollback_chain(ignored, last, TransactionEnd::release);
        return refuse(status, qel_virmemexh);
    }
    *transaction = made;
    return 0;
}

QEL_STATUS ENG_start_transaction(QEL_STATUS* status, EngineHandle* transaction, int count, ...) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (count < 1 || count > kEngMaxStartDatabases)
        return refuse(status, qel_bad_tpb_form);
    TransactionStartItem items[kEngMaxStartDatabases];
    va_list arguments;
    va_start(arguments, count);
    for (int i = 0; i < count; ++i) {
        items[i].attachment = va_arg(arguments, const EngineHandle*);
        items[i].tpb_length = static_cast<uint16_t>(va_arg(arguments, int));
        items[i].tpb = va_arg(arguments, const uint8_t*);
    }
    va_end(arguments);
    return ENG_start_multiple(status, transaction, static_cast<uint16_t>(count), items);
}

QEL_STATUS ENG_commit_transaction(QEL_STATUS* status, EngineHandle* transaction) {
    return end_by_handle(status, transaction, true, [](QEL_STATUS* vector, TransactionRecord* record) {
        return ENG_end_transaction(vector, record, TransactionEnd::release);
    });
}

QEL_STATUS ENG_commit_retaining(QEL_STATUS* status, EngineHandle* transaction) {
    return end_by_handle(status, transaction, false, [](QEL_STATUS* vector, TransactionRecord* record) {
        return ENG_end_transaction(vector, record, TransactionEnd::retain);
    });
}

QEL_STATUS ENG_prepare_transaction(QEL_STATUS* status, EngineHandle* transaction, uint16_t message_length,
                                   const uint8_t* message) {
    return end_by_handle(status, transaction, false, [&](QEL_STATUS* vector, TransactionRecord* record) {
        return ENG_prepare_chain(vector, record, message_length, message);
    });
}

QEL_STATUS ENG_rollback_transaction(QEL_STATUS* status, EngineHandle* transaction) {
    return end_by_handle(status, transaction, true, [](QEL_STATUS* vector, TransactionRecord* record) {
        return ENG_rollback_chain(vector, record, TransactionEnd::release);
    });
}

QEL_STATUS ENG_rollback_retaining(QEL_STATUS* status, EngineHandle* transaction) {
    return end_by_handle(status, transaction, false, [](QEL_STATUS* vector, TransactionRecord* record) {
        return ENG_rollback_chain(vector, record, TransactionEnd::retain);
    });
}

QEL_STATUS ENG_reconnect_transaction(QEL_STATUS* status, EngineHandle attachment, EngineHandle* transaction,
                                     uint16_t length, const uint8_t* id) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = ENG_status_or(status, local);
    if (!transaction || *transaction)
        return refuse(status, qel_bad_trans_handle);
    return ENG_run_checked(status, attachment, [&](EngineContext* context) {
        TransactionRecord* reconnected = TRN_reconnect(context, id, length);
        const EngineHandle made = ENG_handle_make_owned(EngineHandleKind::transaction, reconnected, context->attachment->handle);
        if (!made)
            ERRS_post_error(qel_virmemexh);
        *transaction = made;
    });
}

}  // namespace Kolvane
