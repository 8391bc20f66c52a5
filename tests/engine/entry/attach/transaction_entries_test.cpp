// transaction_entries_test.cpp: the transaction entries: handles that end
// with their transaction, the two-phase commit of a chain over two
// attachments, the rollback that goes on past a failing member, the limbo
// row of a prepared description, and the refusals before anything starts.
#include <gtest/gtest.h>

#include <vector>

#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/requests/catalogue/limbo_transactions.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/entry/attach/entries_fixture.h"

using namespace Kolvane;

namespace {

// Runs transactions over two attachments, attachment_ and other_, and judges each call by the
// handle variable, the record in memory and the state on disk. A cancel raised on one attachment
// makes that member of a chain fail, which shows how far a commit or rollback had come.
class TransactionEntries : public test::EntriesTest {
protected:
    // A chain over both attachments: the first attachment's transaction,
    // then the other's, which the handle names.
    EngineHandle start_chain() {
        // The order matters to the tests: the handle names the record started last, and its chain
        // pointer leads back to the first, so a walk meets other_ before attachment_.
        const TransactionStartItem items[] = {{&attachment_, 0, nullptr}, {&other_, 0, nullptr}};
        EngineHandle chain = 0;
        EXPECT_EQ(ENG_start_multiple(entry_status_, &chain, 2, items), 0);
        return chain;
    }
    // Takes a number rather than a record, so the state can still be asked for after the record is
    // gone.
    int state(int32_t number) { return harness_.state_on_disk(number); }
};

TEST_F(TransactionEntries, CommitEndsTheHandleAndAnOldValueIsRefused) {
    const uint16_t before = uses();
    EngineHandle transaction = start_transaction();
    ASSERT_NE(transaction, 0u);
    const EngineHandle old = transaction;
    // Read while the handle is still valid; after the commit it leads to no record.
    const int32_t number = record_of(transaction)->number;
    ASSERT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
    EXPECT_EQ(transaction, 0u);
    EXPECT_EQ(state(number), TS_COMMITTED);
    EngineHandle again = old;
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &again), qel_bad_trans_handle);
    // Without a status vector the error still comes back as the return value.
    EXPECT_EQ(ENG_rollback_transaction(nullptr, &again), qel_bad_trans_handle);
    EXPECT_EQ(uses(), before);
}

TEST_F(TransactionEntries, RetainingEndsKeepTheHandle) {
    EngineHandle transaction = start_transaction();
    TransactionRecord* record = record_of(transaction);
    ASSERT_EQ(ENG_commit_retaining(entry_status_, &transaction), 0);
    ASSERT_EQ(ENG_rollback_retaining(entry_status_, &transaction), 0);
    // Both retaining calls keep the same record behind the same handle; neither swaps in a new one
    // that the caller would have to look up.
    EXPECT_EQ(record_of(transaction), record);
    EXPECT_EQ(ENG_rollback_transaction(entry_status_, &transaction), 0);
    EXPECT_EQ(transaction, 0u);
}

TEST_F(TransactionEntries, ACommitPreparesEveryMemberBeforeCommittingAny) {
    EngineHandle chain = start_chain();
    TransactionRecord* last = record_of(chain);
    ASSERT_NE(last, nullptr);
    TransactionRecord* first = last->chain;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->attachment, context()->attachment);
    EXPECT_EQ(last->attachment, harness_.other());

    // The walk prepares the other's transaction, then meets the first
    // attachment's raised cancel: nothing may be committed yet.
    ASSERT_EQ(ENG_cancel_operation(nullptr, attachment_, static_cast<int>(CancelOption::raise)), 0);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &chain), qel_cancelled);
    // The handle survives the failure, because the caller needs it to try the commit again or to
    // roll back.
    EXPECT_NE(chain, 0u);
    EXPECT_TRUE(last->flags & TRF_PREPARED);
    EXPECT_EQ(state(last->number), TS_LIMBO);
    EXPECT_EQ(state(first->number), TS_ACTIVE);

    // The cancel was taken by the failure: the commit goes through now.
    const int32_t numbers[] = {first->number, last->number};
    // This retry starts with one member in limbo and one active, so it must accept a member that
    // is already prepared.
    ASSERT_EQ(ENG_commit_transaction(entry_status_, &chain), 0);
    EXPECT_EQ(chain, 0u);
    for (const int32_t number : numbers)
        EXPECT_EQ(state(number), TS_COMMITTED) << number;
}

TEST_F(TransactionEntries, RollbackGoesOnPastAFailingMemberAndReturnsItsError) {
    EngineHandle chain = start_chain();
    TransactionRecord* last = record_of(chain);
    // The raise is on the attachment whose member the walk meets first, so the rollback must get
    // past the error to reach the other one.
    ASSERT_EQ(ENG_cancel_operation(nullptr, other_, static_cast<int>(CancelOption::raise)), 0);
    EXPECT_EQ(ENG_rollback_transaction(entry_status_, &chain), qel_cancelled);
    EXPECT_EQ(entry_status_[1], qel_cancelled);
    // The first attachment's member is gone, the failing one still stands.
    EXPECT_EQ(context()->attachment->transactions, nullptr);
    EXPECT_EQ(harness_.other()->transactions, last);
    // The surviving record no longer points at the member that was rolled back; a pointer left
    // there would lead the next walk to a record that is gone.
    EXPECT_EQ(last->chain, nullptr);
    // The raise was used up by the first call, so the same handle now ends the remaining member.
    EXPECT_EQ(ENG_rollback_transaction(entry_status_, &chain), 0);
    EXPECT_EQ(harness_.other()->transactions, nullptr);
}

TEST_F(TransactionEntries, APreparedDescriptionIsALimboRowUntilTheCommit) {
    EngineHandle transaction = start_transaction();
    const int32_t number = record_of(transaction)->number;
    const uint8_t description[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ENG_prepare_transaction(entry_status_, &transaction, sizeof(description), description), 0);
    const std::vector<LimboTransaction> limbo = META_limbo_transactions(context());
    ASSERT_EQ(limbo.size(), 1u);
    EXPECT_EQ(limbo[0].number, number);
    EXPECT_EQ(limbo[0].description, std::vector<uint8_t>(description, description + sizeof(description)));
    EXPECT_EQ(state(number), TS_LIMBO);
    ASSERT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
    // The row goes with the commit; left behind, it would still list a finished transaction as in
    // limbo.
    EXPECT_TRUE(META_limbo_transactions(context()).empty());
    EXPECT_EQ(state(number), TS_COMMITTED);
}

TEST_F(TransactionEntries, StartsRefusedBeforeAnythingStarts) {
    const uint16_t before = uses();
    // The variable that receives the handle must hold 0, so any other value is refused even though
    // the attachment is valid.
    EngineHandle set = 7;
    EXPECT_EQ(ENG_start_transaction(entry_status_, &set, 1, &attachment_, 0, nullptr), qel_bad_trans_handle);
    EngineHandle chain = 0;
    const EngineHandle stale = 0x7fff0001;
    // The stale attachment is the second item, after a good one, so the refusal must not leave a
    // transaction on the first.
    const TransactionStartItem items[] = {{&attachment_, 0, nullptr}, {&stale, 0, nullptr}};
    EXPECT_EQ(ENG_start_multiple(entry_status_, &chain, 2, items), qel_bad_db_handle);
    EXPECT_EQ(ENG_start_transaction(entry_status_, &chain, 0), qel_bad_tpb_form);
    const uint8_t bad_tpb[] = {99};
    // After the count come three arguments for each member: attachment, parameter length and
    // parameters. Only the second member has the bad block.
    EXPECT_EQ(ENG_start_transaction(entry_status_, &chain, 2, &attachment_, 0, nullptr, &other_, 1, bad_tpb),
              qel_bad_tpb_form);
    // The first member, started before the second failed, was rolled back.
    EXPECT_EQ(chain, 0u);
    EXPECT_EQ(context()->attachment->transactions, nullptr);
    EXPECT_EQ(harness_.other()->transactions, nullptr);
    EXPECT_EQ(uses(), before);
}

TEST_F(TransactionEntries, ReconnectFindsALimboTransaction) {
    EngineHandle transaction = start_transaction();
    TransactionRecord* record = record_of(transaction);
    const int32_t number = record->number;
    // Length 0 prepares without a description, and the transaction can still be found by its
    // number below.
    ASSERT_EQ(ENG_prepare_transaction(entry_status_, &transaction, 0, nullptr), 0);
    // Its process goes away: the record and the handle with it.
    ENG_handle_release(transaction, EngineHandleKind::transaction);
    // The handle was released first, while the record it names still existed. What remains is the
    // state on disk, which the reconnect has to work from.
    harness_.vanish(record);
    EngineHandle reconnected = 0;
    // The number goes as four bytes, low byte first: 300 would be 44, 1, 0, 0. Only two bytes are
    // filled from it, so this holds for numbers below 65536.
    const uint8_t id[] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 0, 0};
    ASSERT_EQ(ENG_reconnect_transaction(entry_status_, attachment_, &reconnected, sizeof(id), id), 0)
        << entry_status_[1];
    ASSERT_NE(reconnected, 0u);
    // The variable now holds a live handle, so a second reconnect into it is refused instead of
    // overwriting it.
    EXPECT_EQ(ENG_reconnect_transaction(entry_status_, attachment_, &reconnected, sizeof(id), id),
              qel_bad_trans_handle);
    ASSERT_EQ(ENG_commit_transaction(entry_status_, &reconnected), 0);
    EXPECT_EQ(state(number), TS_COMMITTED);
}

}  // namespace
