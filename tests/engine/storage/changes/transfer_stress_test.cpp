// transfer_stress_test.cpp: writers move amounts between accounts at every
// isolation level and wait mode while others store and erase rows (with
// or without a unique index over the rows' ids) and readers add the
// balances up; every snapshot, the end of the run and the database opened
// again must show the same total.  A transfer that fails and rolls back
// leaves neither of its changes behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/index_maintenance.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/going_values.h"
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

// A row: its balance in bytes 0..3, a mark in byte 4 (accounts and churn
// rows apart), its id in bytes 8..11 (field 0, the indexed one).
constexpr uint16_t kIdOffset = 8;

std::vector<uint8_t> account_image(int32_t balance, int32_t id, uint8_t mark = kAccountMark) {
    std::vector<uint8_t> image(kRecordLength, 0x11);
    std::memcpy(image.data(), &balance, sizeof balance);
    image[4] = mark;
    std::memcpy(image.data() + kIdOffset, &id, sizeof id);
    return image;
}

int32_t balance_of(const RecordBuffer* record) {
    int32_t balance = 0;
    std::memcpy(&balance, record->data(), sizeof balance);
    return balance;
}

int32_t id_of(const RecordBuffer* record) {
    int32_t id = 0;
    std::memcpy(&id, record->data() + kIdOffset, sizeof id);
    return id;
}

// Field 0 of every row is its id, never null.
bool read_id(EngineContext*, RecordBuffer* record, uint16_t, ValueDescriptor* value) {
    *value = record->format->fields[0];
    value->address = record->data() + kIdOffset;
    return true;
}

// A unique index over the rows' ids, with the index level's routines
// installed for the life of the object (the versions level then removes
// the keys of going versions, and asks whether a staying version keeps
// them).
class UniqueIds {
public:
    explicit UniqueIds(ChangeHarness& c) : c_(c) {
        const IndexEvaluator evaluator{read_id, nullptr, nullptr};
        BTX_install_evaluator(&evaluator);
        IDXM_install_stale_key_removal();
        field_ = {DT_INTEGER, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(uintptr_t{kIdOffset})};
        c.format()->fields = &field_;
        c.format()->count = 1;
        IndexDescription description;
        description.segment_count = 1;
        description.flags = IDXF_UNIQUE;
        description.segments[0] = {0, KT_NUMERIC};
        BTX_reserve_slot(c.context(), c.relation(), 0, &description);
        PageWindow window;
        PageGuard guard(c.context(), &window);
        auto* page = reinterpret_cast<IndexTreePage*>(DPG_allocate_page(c.context(), &window));
        page->page.page_type = PT_INDEX_TREE;
        page->relation_id = c.relation()->id;
        page->index_id = description.id;
        BTX_set_node_number(reinterpret_cast<IndexNodeHeader*>(window.page + kBtreeNodes), kBtreeEndLevel);
        page->length = kBtreeNodes + kBtreeNodeHeader;
        const int32_t root = window.page_number;
        guard.release();
        BTX_store_root(c.context(), c.relation(), description.id, root, 0.0f);
        id_ = description.id;
    }
    ~UniqueIds() {
        c_.format()->fields = nullptr;
        c_.format()->count = 0;
        REC_install_going_keys(nullptr);
        REC_install_kept_keys(nullptr);
        BTX_install_evaluator(nullptr);
    }
    UniqueIds(const UniqueIds&) = delete;
    UniqueIds& operator=(const UniqueIds&) = delete;

    // Whether the tree is sound and holds a key for every id of ids.
    void check(const std::vector<int32_t>& records) {
        std::vector<int32_t> numbers;
        const TreeCheck tree = BTX_check_index(c_.context(), c_.relation(), id_,
                                               [&](const uint8_t*, uint16_t, int32_t n) { numbers.push_back(n); });
        EXPECT_TRUE(tree.sound());
        for (const int32_t record : records)
            EXPECT_NE(std::find(numbers.begin(), numbers.end(), record), numbers.end()) << "record " << record;
    }

private:
    ChangeHarness& c_;
    ValueDescriptor field_{};
    uint8_t id_ = 0;
};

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
    Teller(ChangeHarness& c, EngineContext* context, bool indexed) : c_(c), context_(context), indexed_(indexed) {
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
        const std::vector<uint8_t> image = account_image(balance_of(current->record) + delta, id_of(current->record));
        std::memcpy(records_[2]->data(), image.data(), image.size());
        RecordAccess replacement;
        replacement.relation = c_.relation();
        replacement.record = records_[2];
        const RecordAccess old_image = *current;
        REC_modify(context_, current, &replacement, transaction);
        if (indexed_) {
            RelationBlock* relation = nullptr;
            uint8_t index = 0;
            RecordAccess old_keys = old_image;
            old_keys.window = PageWindow{};
            EXPECT_EQ(IDXM_update_keys(context_, &old_keys, &replacement, transaction, &relation, &index), IDXR_OK);
        }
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
    bool indexed() const { return indexed_; }

private:
    ChangeHarness& c_;
    EngineContext* context_;
    bool indexed_;
    RecordBuffer* records_[3] = {};
};

// Stores a churn row (under the unique index: now and then with an
// account's id, which the index refuses and the statement's undo takes
// back), then erases it (committed or rolled back at random).
void churn(ChangeHarness& c, Teller& teller, std::mt19937& random, int32_t* next_id) {
    EngineContext* context = teller.context();
    const bool duplicate = teller.indexed() && random() % 4 == 0;
    const int32_t id = duplicate ? static_cast<int32_t>(1 + random() % kAccounts) : (*next_id)++;
    TransactionRecord* writer = TRN_start(context, 0, nullptr);
    const std::vector<uint8_t> image = account_image(static_cast<int32_t>(random() % 1000), id, 0x3C);
    std::memcpy(teller.buffer(2)->data(), image.data(), image.size());
    RecordAccess stored;
    stored.relation = c.relation();
    stored.record = teller.buffer(2);
    {
        Statement statement(context, writer);
        REC_store(context, &stored, writer);
        if (teller.indexed()) {
            RelationBlock* relation = nullptr;
            uint8_t index = 0;
            const IndexResult keys = IDXM_insert_keys(context, &stored, writer, &relation, &index);
            EXPECT_EQ(keys, duplicate ? IDXR_DUPLICATE : IDXR_OK) << "id " << id;
            if (keys != IDXR_OK) {
                statement.fail();
                TRN_rollback(context, writer, false);
                return;
            }
        }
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

// Writers at the four levels, a churn thread, two readers and one snapshot
// held open for the whole run (so that version chains grow): every reader's
// snapshot sums to the opening total, and so does the database at the end
// and after it is opened again; each account's balance is the opening one
// plus exactly the transfers whose commit returned.
void run_transfers(bool indexed) {
    ChangeHarness c(kRecordLength);
    std::optional<UniqueIds> index;
    if (indexed)
        index.emplace(c);
    std::vector<int32_t> accounts;
    for (int i = 0; i < kAccounts; ++i) {
        TransactionRecord* creator = c.start();
        Statement statement(c.context(), creator);
        RecordAccess stored;
        stored.relation = c.relation();
        stored.record = c.buffer(account_image(kOpening, i + 1));
        REC_store(c.context(), &stored, creator);
        if (indexed) {
            RelationBlock* relation = nullptr;
            uint8_t id = 0;
            ASSERT_EQ(IDXM_insert_keys(c.context(), &stored, creator, &relation, &id), IDXR_OK);
        }
        statement.done();
        c.commit(creator);
        accounts.push_back(stored.number);
    }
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
                    Teller teller(c, context, indexed);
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
                    Teller teller(c, context, indexed);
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
                Teller teller(c, context, indexed);
                std::mt19937 random(99);
                int32_t next_id = 1000;
                while (writers_left.load() > 0)
                    churn(c, teller, random, &next_id);
            },
            attachments[static_cast<size_t>(writers + kReaders)]));
        threads.push_back(std::make_unique<EngineThread>(
            c.h.cache.harness,
            [&](EngineContext* context) {
                Teller teller(c, context, indexed);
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
    if (index)
        index->check(accounts);
    ASSERT_EQ(c.reopen(), 0);
    check("after reopening");
}

}  // namespace

TEST(TransferStress, EverySnapshotKeepsTheTotalAcrossFailedTransfers) { run_transfers(false); }

TEST(TransferStress, EverySnapshotKeepsTheTotalUnderAUniqueIndex) { run_transfers(true); }
