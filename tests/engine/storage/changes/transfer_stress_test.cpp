// transfer_stress_test.cpp: writers move amounts between accounts at every
// isolation level and wait mode while others store and erase rows and
// readers add the balances up; every snapshot, the end of the run and the
// database opened again must show the same total.  A transfer that fails
// and rolls back leaves neither of its changes behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/engine/storage/changes/record_change_fixture.h"

using namespace Kolvane;
using Kolvane::test::ChangeHarness;
using Kolvane::test::EngineThread;
using Kolvane::test::Statement;
using Kolvane::test::WorkerContext;

namespace {

constexpr int kAccounts = 16;
constexpr int32_t kOpening = 1000;
constexpr int32_t kTotal = kAccounts * kOpening;
constexpr uint16_t kRecordLength = 120;
constexpr uint8_t kAccountMark = 0xA5;  // byte 4 of an account row; churn rows carry another

// The four levels the writers run at.
const std::vector<std::vector<uint8_t>> kWriterTpbs{
    {qel_tpb_version3, qel_tpb_concurrency, qel_tpb_wait},
    {qel_tpb_version3, qel_tpb_concurrency, qel_tpb_nowait},
    {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version, qel_tpb_wait},
    {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version, qel_tpb_nowait},
};
const std::vector<uint8_t> kTpbSnapshotReader{qel_tpb_version3, qel_tpb_concurrency, qel_tpb_read};

// Rounds per writer: a few seconds in the suite; KO_TRANSFER_ROUNDS sets a
// longer run.
int rounds() {
    if (const char* value = std::getenv("KO_TRANSFER_ROUNDS"))
        if (const int n = std::atoi(value); n > 0)
            return n;
    return 60;
}

std::vector<uint8_t> account_image(int32_t balance, uint8_t mark = kAccountMark) {
    std::vector<uint8_t> image(kRecordLength, 0x11);
    std::memcpy(image.data(), &balance, sizeof balance);
    image[4] = mark;
    return image;
}

int32_t balance_of(const RecordBuffer* record) {
    int32_t balance = 0;
    std::memcpy(&balance, record->data(), sizeof balance);
    return balance;
}

// An attachment of its own for each thread, registered as a lock owner (so
// that its transactions wait for the others' locks), taken off the
// database's list again at the end.
class Attachments {
public:
    Attachments(ChangeHarness& c, int count) : c_(c) {
        DatabaseRecord* database = c.db();
        AttachmentRecord* last = database->attachments;
        while (last->next)
            last = last->next;
        for (int i = 0; i < count; ++i) {
            void* memory = database->permanent_pool->allocate(sizeof(AttachmentRecord), 0);
            auto* attachment = new (memory) AttachmentRecord();
            attachment->database = database;
            attachment->attachment_id = 10 + i;
            last->next = attachment;
            last = attachment;
            contexts_.push_back(std::make_unique<WorkerContext>(c.h.cache.harness, attachment));
            LCK_init(&contexts_.back()->context, kLckOwnerAttachment);
            list_.push_back(attachment);
        }
    }
    ~Attachments() {
        for (size_t i = 0; i < list_.size(); ++i) {
            EngineContext* context = &contexts_[i]->context;
            while (list_[i]->transactions)
                TRN_release(context, list_[i]->transactions);
            LCK_fini(context, kLckOwnerAttachment);
        }
        AttachmentRecord* link = c_.db()->attachments;
        while (link && link->next != (list_.empty() ? nullptr : list_.front()))
            link = link->next;
        if (link)
            link->next = nullptr;
    }
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    AttachmentRecord* operator[](size_t i) { return list_[i]; }

private:
    ChangeHarness& c_;
    std::vector<AttachmentRecord*> list_;
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
};

// One thread's record buffers and its view of the accounts.
class Teller {
public:
    Teller(ChangeHarness& c, EngineContext* context) : c_(c), context_(context) {
        for (RecordBuffer*& record : records_) {
            RecordAccess holder;
            holder.relation = c.relation();
            record = REC_make_record_buffer(context, &holder, c.format(), c.db()->permanent_pool);
        }
    }
    ~Teller() {
        for (RecordBuffer* record : records_)
            BlockPool::release(record);
    }
    Teller(const Teller&) = delete;
    Teller& operator=(const Teller&) = delete;

    // The account as transaction sees it, into buffer slot.
    RecordAccess read(TransactionRecord* transaction, int32_t number, int slot) {
        RecordAccess rpb;
        rpb.relation = c_.relation();
        rpb.number = number;
        rpb.record = records_[slot];
        if (!REC_get(context_, &rpb, 0, transaction, c_.db()->permanent_pool))
            ADD_FAILURE() << "account " << number << " not visible to " << transaction->number;
        records_[slot] = rpb.record;
        return rpb;
    }

    // The sum of every account in the transaction's view.
    int64_t sum(TransactionRecord* transaction, const std::vector<int32_t>& accounts) {
        int64_t total = 0;
        for (int32_t number : accounts) {
            RecordAccess rpb = read(transaction, number, 0);
            total += balance_of(rpb.record);
        }
        return total;
    }

    // Changes the account read into current by delta, in a statement of
    // its own.
    void change(TransactionRecord* transaction, RecordAccess* current, int32_t delta) {
        Statement statement(context_, transaction);
        const std::vector<uint8_t> image = account_image(balance_of(current->record) + delta);
        std::memcpy(records_[2]->data(), image.data(), image.size());
        RecordAccess replacement;
        replacement.relation = c_.relation();
        replacement.record = records_[2];
        REC_modify(context_, current, &replacement, transaction);
        statement.done();
    }

    // Moves amount from one account to another; false when it failed and
    // was rolled back.
    bool transfer(const std::vector<uint8_t>& tpb, int32_t from, int32_t to, int32_t amount) {
        TransactionRecord* transaction = TRN_start(context_, static_cast<uint32_t>(tpb.size()), tpb.data());
        try {
            RecordAccess debit = read(transaction, from, 0);
            RecordAccess credit = read(transaction, to, 1);
            change(transaction, &debit, -amount);
            change(transaction, &credit, amount);
            TRN_commit(context_, transaction, false);
            return true;
        } catch (const status_exception&) {
            const QEL_STATUS code = context_->status_vector[1];
            if (code != qel_deadlock && code != qel_lock_conflict)
                ADD_FAILURE() << "transfer failed with " << code;
        }
        TRN_rollback(context_, transaction, false);
        return false;
    }

    EngineContext* context() { return context_; }
    RecordBuffer* buffer(int slot) { return records_[slot]; }

private:
    ChangeHarness& c_;
    EngineContext* context_;
    RecordBuffer* records_[3] = {};
};

// Stores a churn row, then erases it (committed or rolled back at random).
void churn(ChangeHarness& c, Teller& teller, std::mt19937& random) {
    EngineContext* context = teller.context();
    TransactionRecord* writer = TRN_start(context, 0, nullptr);
    const std::vector<uint8_t> image = account_image(static_cast<int32_t>(random() % 1000), 0x3C);
    std::memcpy(teller.buffer(2)->data(), image.data(), image.size());
    RecordAccess stored;
    stored.relation = c.relation();
    stored.record = teller.buffer(2);
    {
        Statement statement(context, writer);
        REC_store(context, &stored, writer);
        statement.done();
    }
    TRN_commit(context, writer, false);

    TransactionRecord* eraser = TRN_start(context, 0, nullptr);
    try {
        RecordAccess current = teller.read(eraser, stored.number, 1);
        Statement statement(context, eraser);
        REC_erase(context, &current, eraser);
        statement.done();
        if (random() % 3)
            TRN_commit(context, eraser, false);
        else
            TRN_rollback(context, eraser, false);
    } catch (const status_exception&) {
        TRN_rollback(context, eraser, false);
    }
}

}  // namespace

// Writers at the four levels, a churn thread, two readers and one snapshot
// held open for the whole run (so that version chains grow): every reader's
// snapshot sums to the opening total, and so does the database at the end
// and after it is opened again; each account's balance is the opening one
// plus exactly the transfers whose commit returned.
TEST(TransferStress, EverySnapshotKeepsTheTotalAcrossFailedTransfers) {
    ChangeHarness c(kRecordLength);
    std::vector<int32_t> accounts;
    for (int i = 0; i < kAccounts; ++i)
        accounts.push_back(c.store_committed(account_image(kOpening)));
    const int writers = static_cast<int>(kWriterTpbs.size()) * 2;
    constexpr int kReaders = 2;
    Attachments attachments(c, writers + kReaders + 2);
    const int each = rounds();

    std::vector<std::vector<int64_t>> moved(writers, std::vector<int64_t>(kAccounts, 0));
    std::atomic<int> writers_left{writers};
    std::atomic<int> failed{0};
    std::atomic<int> snapshots{0};
    {
        std::vector<std::unique_ptr<EngineThread>> threads;
        for (int w = 0; w < writers; ++w) {
            threads.push_back(std::make_unique<EngineThread>(
                c.h.cache.harness,
                [&, w](EngineContext* context) {
                    Teller teller(c, context);
                    std::mt19937 random(static_cast<uint32_t>(w + 1));
                    const std::vector<uint8_t>& tpb = kWriterTpbs[static_cast<size_t>(w) % kWriterTpbs.size()];
                    for (int i = 0; i < each; ++i) {
                        const int from = static_cast<int>(random() % kAccounts);
                        const int to = static_cast<int>((from + 1 + random() % (kAccounts - 1)) % kAccounts);
                        const auto amount = static_cast<int32_t>(1 + random() % 20);
                        if (teller.transfer(tpb, accounts[from], accounts[to], amount)) {
                            moved[w][from] -= amount;
                            moved[w][to] += amount;
                        } else {
                            ++failed;
                        }
                    }
                    --writers_left;
                },
                attachments[static_cast<size_t>(w)]));
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.push_back(std::make_unique<EngineThread>(
                c.h.cache.harness,
                [&](EngineContext* context) {
                    Teller teller(c, context);
                    while (writers_left.load() > 0) {
                        TransactionRecord* reader = TRN_start(context, static_cast<uint32_t>(kTpbSnapshotReader.size()),
                                                              kTpbSnapshotReader.data());
                        EXPECT_EQ(teller.sum(reader, accounts), kTotal) << "snapshot " << reader->number;
                        TRN_commit(context, reader, false);
                        ++snapshots;
                    }
                },
                attachments[static_cast<size_t>(writers + r)]));
        }
        threads.push_back(std::make_unique<EngineThread>(
            c.h.cache.harness,
            [&](EngineContext* context) {
                Teller teller(c, context);
                std::mt19937 random(99);
                while (writers_left.load() > 0)
                    churn(c, teller, random);
            },
            attachments[static_cast<size_t>(writers + kReaders)]));
        threads.push_back(std::make_unique<EngineThread>(
            c.h.cache.harness,
            [&](EngineContext* context) {
                Teller teller(c, context);
                TransactionRecord* old =
                    TRN_start(context, static_cast<uint32_t>(kTpbSnapshotReader.size()), kTpbSnapshotReader.data());
                EXPECT_EQ(teller.sum(old, accounts), kTotal);
                while (writers_left.load() > 0)
                    Kolvane::test::leave_engine_for(5);
                EXPECT_EQ(teller.sum(old, accounts), kTotal) << "the snapshot held over the run";
                TRN_commit(context, old, false);
            },
            attachments[static_cast<size_t>(writers + kReaders + 1)]));
        for (auto& thread : threads) {
            thread->join();
            EXPECT_EQ(thread->error(), 0);
        }
    }
    EXPECT_GT(snapshots.load(), 0);

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        int64_t total = 0;
        for (int a = 0; a < kAccounts; ++a) {
            int64_t expected = kOpening;
            for (int w = 0; w < writers; ++w)
                expected += moved[w][a];
            const auto image = c.read_fresh(accounts[a]);
            ASSERT_TRUE(image.has_value()) << "account " << a;
            int32_t balance = 0;
            std::memcpy(&balance, image->data(), sizeof balance);
            EXPECT_EQ(balance, expected) << "account " << a;
            total += balance;
        }
        EXPECT_EQ(total, kTotal);
    };
    check("after the run");
    ASSERT_EQ(c.reopen(), 0);
    check("after reopening");
}
