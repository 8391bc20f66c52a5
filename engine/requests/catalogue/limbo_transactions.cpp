// limbo_transactions.cpp: RDB$TRANSACTIONS rows stored, changed and listed
// through the numbered internal requests.
#include "engine/requests/catalogue/limbo_transactions.h"

#include <algorithm>
#include <optional>

#include "common/memory/scope_guard.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// The largest segment a blob takes.
constexpr size_t kMaxSegment = UINT16_MAX;

// The bytes go in as consecutive segments of at most 65535: a description of 70000 bytes gives one
// of 65535 and one of 4465. An empty description puts no segment, yet the blob is still created
// and closed, so the row gets an id.
BlobId store_description(EngineContext* context, TransactionRecord* system, std::span<const uint8_t> description) {
    BlobId id;
    BlobHandle* blob = BLOB_create(context, system, &id);
    // A failure in BLOB_put_segment cancels the half-written blob; the guard is dismissed before
    // BLOB_close, so a blob being closed is not cancelled as well.
    auto cancel = make_scope_guard([&] { BLOB_cancel(context, blob); });
    for (size_t at = 0; at < description.size(); at += kMaxSegment) {
        const size_t length = std::min(kMaxSegment, description.size() - at);
        BLOB_put_segment(context, blob, description.data() + at, static_cast<uint16_t>(length));
    }
    cancel.dismiss();
    BLOB_close(context, blob);
    return id;
}

}  // namespace

void META_record_limbo_transaction(EngineContext* context, TransactionRecord* transaction,
                                   std::span<const uint8_t> description) {
    TransactionRecord* system = TRN_init_system_transaction(context);
    const BlobId blob = store_description(context, system, description);
    InternalQuery store(context, InternalRequest::store_limbo_transaction);
    store.set_number(0, transaction->number);
    store.set_number(2, static_cast<int16_t>(LimboState::limbo));
    store.set_blob(4, blob);
    while (store.next()) {
    }
    // Set after the store has run to its end, so a failed store leaves the transaction unmarked.
    // META_store_transaction_state reads the mark to choose between erasing and modifying.
    transaction->flags |= TRF_LIMBO_RECORDED;
}

void META_store_transaction_state(EngineContext* context, TransactionRecord* transaction, bool committed) {
    InternalQuery rows(context, InternalRequest::transaction_state);
    rows.set_number(0, transaction->number);
    while (rows.next()) {
        // A rollback takes the modify path even when the mark is set, so the row stays with state
        // 3; a commit without the mark leaves it with state 2.
        if (committed && (transaction->flags & TRF_LIMBO_RECORDED)) {
            META_answer_row(rows, RowAnswer::erase);
            continue;
        }
        const std::optional<int32_t> state =
            static_cast<int16_t>(committed ? LimboState::committed : LimboState::rolled_back);
        META_answer_row(rows, RowAnswer::modify, std::span(&state, 1));
    }
}

std::vector<LimboTransaction> META_limbo_transactions(EngineContext* context, LimboState state) {
    std::vector<LimboTransaction> found;
    std::vector<BlobId> blobs;
    {
        InternalQuery rows(context, InternalRequest::limbo_transactions);
        rows.set_number(0, static_cast<int16_t>(state));
        while (rows.next()) {
            found.push_back({rows.number(0), {}});
            blobs.push_back(rows.blob(1));
        }
    }
    // Blobs are read after the query has ended; blobs[i] belongs to found[i] because the loop
    // above pushes to both for each row.
    for (size_t i = 0; i < found.size(); ++i)
        found[i].description = META_read_blob(context, blobs[i]);
    return found;
}

LogFileList META_read_log_files(EngineContext* context) {
    LogFileList list;
    InternalQuery rows(context, InternalRequest::log_files);
    while (rows.next())
        list.files.push_back({rows.number(0), rows.number(1), rows.number(2), rows.number(3), rows.text(4)});
    // Just the last row is tested, and by bit: flags of 9 contain 8 and count as overflow.
    if (!list.files.empty() && (list.files.back().flags & kLogFileOverflow)) {
        list.overflow = std::move(list.files.back());
        list.files.pop_back();
        list.has_overflow = true;
    }
    return list;
}

}  // namespace Kolvane
