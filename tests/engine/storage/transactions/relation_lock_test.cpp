// relation_lock_test.cpp: reservation locks over a real lock table (levels by
// isolation, conflicts between transactions of two attachments, refusals
// for read-only use and restricted transactions, release at shutdown) and
// the update nesting list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/threads/scheduler.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/transaction.h"
#include "platform/thread.h"
#include "tests/common/threads/thread_fixture.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Two attachments of one database with a transaction each, and a relation.
class RelationLocks : public ::testing::Test {
protected:
    RelationLocks() {
        database_.register_owners();
        for (int i = 0; i < 2; ++i) {
            transactions_[i].attachment = database_.att(i);
            transactions_[i].pool = database_.pool();
        }
        relation_.id = 7;
        relation_.name = name_;
        relation_.name_length = static_cast<uint16_t>(std::strlen(name_));
    }
    ~RelationLocks() override {
        // Give the locks back before the owners go.
        for (int i = 0; i < 2; ++i) {
            ContextScope scope(database_.db(), database_.att(i));
            for (uint32_t id = 0; id < transactions_[i].relation_lock_count; ++id) {
                if (EngineLock* lock = transactions_[i].relation_locks[id])
                    LCK_drop(scope.get(), lock);
            }
        }
    }

    // Claims as transaction i (its attachment's context); -> the primary code
    // thrown, 0 when the claim returned (the block into *lock).
    QEL_STATUS claim(int i, bool write, bool error = true, EngineLock** lock = nullptr) {
        ContextScope scope(database_.db(), database_.att(i));
        EngineLock* result = nullptr;
        const QEL_STATUS code =
            thrown_code([&] { result = RLK_claim_relation(scope.get(), &transactions_[i], &relation_, write, error); });
        last_status_ = scope.status[1];
        if (lock)
            *lock = result;
        return code;
    }

    EngineLock* block(int i) { return transactions_[i].relation_locks[relation_.id]; }

    LockRoot root_;
    LockDatabase database_{2};
    TransactionRecord transactions_[2];
    char name_[10] = "CUSTOMERS";
    RelationBlock relation_;
    QEL_STATUS last_status_ = 0;
};

}  // namespace

TEST_F(RelationLocks, LevelsFollowIsolationAndAccess) {
    struct Case {
        uint32_t flags;
        bool write;
        uint8_t level;
    };
    const Case cases[] = {
        {TRF_CONSISTENCY, false, LOCK_MODE_PROTECTED_READ},
        {TRF_CONSISTENCY, true, LOCK_MODE_EXCLUSIVE},
        {0, true, LOCK_MODE_SHARED_WRITE},
        {TRF_READ_COMMITTED, true, LOCK_MODE_SHARED_WRITE},
        {0, false, LOCK_MODE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " write " << c.write);
        transactions_[0].flags = c.flags;
        EngineLock* lock = nullptr;
        ASSERT_EQ(claim(0, c.write, true, &lock), 0);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock, block(0));
        EXPECT_EQ(lock->physical, c.level);
        EXPECT_EQ(lock->request_id != 0, c.level != LOCK_MODE_NONE) << "a concurrency read takes no lock";
        EXPECT_EQ(lock->type, LKT_RELATION);
        EXPECT_EQ(lock->object, &transactions_[0]);
        EXPECT_EQ(lock->owner_handle, &database_.att(0)->lock_owner);
        int32_t key;
        std::memcpy(&key, lock->key(), sizeof key);
        EXPECT_EQ(key, 7);
        ContextScope scope(database_.db(), database_.att(0));
        LCK_drop(scope.get(), lock);
    }
}

TEST_F(RelationLocks, ConsistencyReaderBlocksWritersOfOtherTransactions) {
    transactions_[0].flags = TRF_CONSISTENCY;
    ASSERT_EQ(claim(0, false), 0);
    EXPECT_EQ(block(0)->physical, LOCK_MODE_PROTECTED_READ);

    transactions_[1].flags = TRF_NOWAIT;
    EXPECT_EQ(claim(1, true), qel_lock_conflict);
    // Without the error flag the refusal is an answer.
    EngineLock* lock = reinterpret_cast<EngineLock*>(1);
    EXPECT_EQ(claim(1, true, false, &lock), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(last_status_, qel_lock_conflict);
    // Readers are not kept out.
    EXPECT_EQ(claim(1, false), 0);
    transactions_[1].flags = TRF_CONSISTENCY | TRF_NOWAIT;
    EXPECT_EQ(claim(1, false), 0);
    EXPECT_EQ(block(1)->physical, LOCK_MODE_PROTECTED_READ);
}

TEST_F(RelationLocks, SecondConsistencyWriterWaitsOrFailsWithoutWaiting) {
    transactions_[0].flags = TRF_CONSISTENCY;
    ASSERT_EQ(claim(0, false), 0);
    ASSERT_EQ(claim(0, true), 0) << "a reader becomes a writer by conversion";
    EXPECT_EQ(block(0)->physical, LOCK_MODE_EXCLUSIVE);
    const int32_t request = block(0)->request_id;
    ASSERT_EQ(claim(0, true), 0);
    EXPECT_EQ(block(0)->request_id, request) << "a level already held is not asked for again";

    transactions_[1].flags = TRF_CONSISTENCY | TRF_NOWAIT;
    EXPECT_EQ(claim(1, true), qel_lock_conflict);
    EXPECT_EQ(block(1)->physical, 0);

    // Waiting: granted once the first transaction lets go.
    transactions_[1].flags = TRF_CONSISTENCY;
    std::atomic<int> code{-1};
    const uint32_t waits = header_word(&LockHeader::lhb_waits);
    auto waiter = ko_test::spawn_void([&] { code = claim(1, true); });
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(eventually([&] { return header_word(&LockHeader::lhb_waits) > waits; }));
    EXPECT_EQ(code.load(), -1);
    {
        ContextScope scope(database_.db(), database_.att(0));
        LCK_drop(scope.get(), block(0));
    }
    ASSERT_TRUE(Kolvane::plat::wait_thread(waiter, 15000));
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(block(1)->physical, LOCK_MODE_EXCLUSIVE);
}

TEST_F(RelationLocks, WritesRefusedForReadOnlyUse) {
    transactions_[0].flags = TRF_READ_ONLY;
    EXPECT_EQ(claim(0, true), qel_read_only_trans);
    EXPECT_EQ(claim(0, false), 0) << "reading stays allowed";

    transactions_[0].flags = 0;
    database_.db()->flags |= DBB_read_only;
    EXPECT_EQ(claim(0, true), qel_read_only_database);

    // The system transaction takes no locks and is never refused.
    transactions_[0].flags = TRF_SYSTEM | TRF_READ_ONLY;
    EngineLock* lock = reinterpret_cast<EngineLock*>(1);
    EXPECT_EQ(claim(0, true, true, &lock), 0);
    EXPECT_EQ(lock, nullptr);
    database_.db()->flags &= ~DBB_read_only;
}

TEST_F(RelationLocks, RestrictedTransactionNeedsItsReservation) {
    transactions_[0].flags = TRF_RESERVED_ONLY;
    ContextScope scope(database_.db(), database_.att(0));
    EXPECT_EQ(thrown_code([&] { RLK_claim_relation(scope.get(), &transactions_[0], &relation_, true, true); }),
              qel_unres_rel);
    ASSERT_EQ(scope.status[2], STATUS_ARG_COUNTED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(scope.status[4]), static_cast<size_t>(scope.status[3])),
              "CUSTOMERS");
    EXPECT_EQ(block(0)->physical, 0);
    // A read needing no lock, and a write within the reserved level, pass.
    EXPECT_NE(RLK_claim_relation(scope.get(), &transactions_[0], &relation_, false, true), nullptr);
    ASSERT_TRUE(LCK_take(scope.get(), block(0), LOCK_MODE_SHARED_WRITE, 0));
    EXPECT_EQ(RLK_claim_relation(scope.get(), &transactions_[0], &relation_, true, true), block(0));
}

TEST_F(RelationLocks, LockVectorGrowsToTheRelationId) {
    ContextScope scope(database_.db(), database_.att(0));
    TransactionRecord& transaction = transactions_[0];
    EngineLock* seven = RLK_transaction_lock_for(scope.get(), &transaction, 7);
    EXPECT_EQ(transaction.relation_lock_count, 8u);
    EXPECT_EQ(RLK_transaction_lock_for(scope.get(), &transaction, 7), seven);
    EngineLock* big = RLK_transaction_lock_for(scope.get(), &transaction, 300);
    EXPECT_EQ(transaction.relation_lock_count, 301u);
    EXPECT_EQ(transaction.relation_locks[7], seven) << "blocks made before survive growth";
    EXPECT_EQ(transaction.relation_locks[300], big);
    for (uint32_t id = 0; id < 301; ++id) {
        if (id != 7 && id != 300) {
            ASSERT_EQ(transaction.relation_locks[id], nullptr) << id;
        }
    }
    EXPECT_EQ(BlockPool::owner_of(transaction.relation_locks), transaction.pool);
    EngineLock* low = RLK_transaction_lock_for(scope.get(), &transaction, 0);
    EXPECT_EQ(transaction.relation_lock_count, 301u);
    EXPECT_EQ(transaction.relation_locks[0], low);
}

TEST_F(RelationLocks, AttachmentReleaseLetsOthersIn) {
    transactions_[0].flags = TRF_CONSISTENCY;
    ASSERT_EQ(claim(0, true), 0);
    // A queued lock of the same attachment goes too.
    EngineLock* queued = database_.lock(LKT_SWEEP, 1);
    {
        ContextScope scope(database_.db(), database_.att(0));
        // Queued takes list the block only inside the engine scheduler.
        SCH_enable_threads(1);
        SCH_acquire_engine();
        const bool taken = LCK_take_queued(scope.get(), queued, LOCK_MODE_EXCLUSIVE, 1);
        SCH_release_engine();
        ASSERT_TRUE(taken);
        ASSERT_EQ(database_.att(0)->queued_locks, queued);
        database_.att(0)->transactions = &transactions_[0];
        RLK_release_attachment_locks(scope.get(), database_.att(0));
        database_.att(0)->transactions = nullptr;
    }
    EXPECT_EQ(block(0)->request_id, 0);
    EXPECT_EQ(queued->request_id, 0);
    EXPECT_EQ(database_.att(0)->queued_locks, nullptr);
    transactions_[1].flags = TRF_CONSISTENCY | TRF_NOWAIT;
    EXPECT_EQ(claim(1, true), 0);
}

TEST_F(RelationLocks, DatabaseReleaseDropsExistenceLocks) {
    RelationBlock* relations[3] = {nullptr, &relation_, nullptr};
    RelationVector vector{3, relations};
    database_.db()->relations = &vector;
    relation_.existence_lock = database_.lock(LKT_RELATION_EXISTENCE, relation_.id);
    ContextScope scope(database_.db(), database_.att(0));
    ASSERT_TRUE(LCK_take(scope.get(), relation_.existence_lock, LOCK_MODE_SHARED_READ, 0));
    RLK_release_all_relation_locks(scope.get(), database_.db());
    EXPECT_EQ(relation_.existence_lock->request_id, 0);
    EXPECT_NE(relation_.flags & REL_existence_unconfirmed, 0);
    database_.db()->relations = nullptr;
}

// ---------------------------------------------------------------------------

namespace {

class NestingList : public ::testing::Test {
protected:
    NestingList() {
        pool_ = MEM_create_pool(0, nullptr, nullptr);
        list_ = UpdateNestingList::create(pool_);
        for (uint16_t id = 0; id < 3; ++id)
            relations_[id].id = id;
    }
    ~NestingList() override {
        UpdateNestingList::destroy(list_);
        MEM_delete_pool(pool_);
    }

    RecordAccess* access(uint16_t relation, int32_t number) {
        auto& made = accesses_.emplace_back(std::make_unique<RecordAccess>());
        made->relation = &relations_[relation];
        made->number = number;
        return made.get();
    }

    // (relation, number, level) of every entry, in list order.
    std::vector<std::tuple<int, int, int>> entries() const {
        std::vector<std::tuple<int, int, int>> out;
        for (int32_t i = 0; i < list_->count; ++i)
            out.emplace_back(list_->entries[i].access->relation->id, list_->entries[i].access->number,
                             list_->entries[i].level);
        return out;
    }

    BlockPool* pool_ = nullptr;
    UpdateNestingList* list_ = nullptr;
    RelationBlock relations_[3];
    std::vector<std::unique_ptr<RecordAccess>> accesses_;
};

}  // namespace

TEST_F(NestingList, SameRecordEnteredTwiceMarksTheOuterChange) {
    EXPECT_EQ(list_->capacity, UpdateNestingList::kInitialCapacity);
    RecordAccess* outer = access(1, 40);
    RecordAccess* inner = access(1, 40);
    RecordAccess* other = access(1, 41);
    EXPECT_EQ(list_->enter(outer), 0);
    EXPECT_EQ(list_->enter(other), 0);
    EXPECT_EQ(outer->access_flags & RAF_REFETCH, 0);
    EXPECT_EQ(list_->enter(inner), 1);
    EXPECT_NE(outer->access_flags & RAF_REFETCH, 0) << "the trigger changed the record under the outer change";
    EXPECT_EQ(inner->access_flags & RAF_REFETCH, 0);
    EXPECT_EQ(other->access_flags & RAF_REFETCH, 0);

    // A third level marks the second.
    RecordAccess* innermost = access(1, 40);
    EXPECT_EQ(list_->enter(innermost), 2);
    EXPECT_NE(inner->access_flags & RAF_REFETCH, 0);

    EXPECT_FALSE(list_->leave(innermost, 2));
    EXPECT_TRUE(list_->leave(inner, 1));
    EXPECT_TRUE(list_->leave(outer, 0)) << "the outer statement fetches the record again";
    EXPECT_FALSE(list_->leave(other, 0));
    EXPECT_EQ(list_->count, 0);
}

TEST_F(NestingList, LeaveRefusesWhatIsNotThere) {
    RecordAccess* a = access(0, 5);
    EXPECT_EQ(list_->enter(a), 0);
    EXPECT_FALSE(list_->leave(a, -1));
    EXPECT_FALSE(list_->leave(a, 1));
    EXPECT_FALSE(list_->leave(access(0, 6), 0));
    EXPECT_FALSE(list_->leave(access(2, 5), 0));
    EXPECT_EQ(list_->count, 1);
    EXPECT_FALSE(list_->leave(a, 0));
    EXPECT_EQ(list_->count, 0);
    EXPECT_FALSE(list_->leave(a, 0));

    RecordAccess* loose = access(0, 1);
    loose->relation = nullptr;
    EXPECT_EQ(list_->enter(loose), -1);
    EXPECT_FALSE(list_->leave(loose, -1));
}

TEST_F(NestingList, ViewsAndExternalRelationsAreNotTracked) {
    // Stand-ins: only whether the relation has a view selection or an
    // external file matters here.
    alignas(8) static char view_selection[8];
    alignas(8) static char file[8];
    struct Case {
        const char* kind;
        bool view;
        bool external;
        bool tracked;
    };
    for (const Case& c : {Case{"stored", false, false, true}, Case{"view", true, false, false},
                          Case{"external", false, true, false}, Case{"external view", true, true, false}}) {
        SCOPED_TRACE(c.kind);
        relations_[2].view_rse = c.view ? reinterpret_cast<TreeNode*>(view_selection) : nullptr;
        relations_[2].external_file = c.external ? reinterpret_cast<ExternalFile*>(file) : nullptr;
        RecordAccess* outer = access(2, 7);
        RecordAccess* inner = access(2, 7);
        const int outer_level = list_->enter(outer);
        const int inner_level = list_->enter(inner);
        EXPECT_EQ(outer_level, c.tracked ? 0 : -1);
        EXPECT_EQ(inner_level, c.tracked ? 1 : -1);
        EXPECT_EQ(list_->count, c.tracked ? 2 : 0);
        EXPECT_EQ((outer->access_flags & RAF_REFETCH) != 0, c.tracked) << "an untracked record is never fetched again";
        EXPECT_FALSE(list_->leave(inner, inner_level));
        EXPECT_EQ(list_->leave(outer, outer_level), c.tracked);
        EXPECT_EQ(list_->count, 0);
    }
    relations_[2].view_rse = nullptr;
    relations_[2].external_file = nullptr;
}

TEST_F(NestingList, EntriesStaySortedAcrossGrowth) {
    std::mt19937 random(99);
    std::vector<std::pair<RecordAccess*, int>> entered;
    for (int i = 0; i < 120; ++i) {
        RecordAccess* a = access(static_cast<uint16_t>(random() % 3), static_cast<int32_t>(random() % 20));
        const int level = list_->enter(a);
        ASSERT_GE(level, 0);
        entered.emplace_back(a, level);
    }
    EXPECT_EQ(list_->count, 120);
    EXPECT_GE(list_->capacity, 120);
    auto listed = entries();
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // Levels of one record run 0, 1, 2 ...
    for (size_t i = 1; i < listed.size(); ++i) {
        const bool same_record = std::get<0>(listed[i]) == std::get<0>(listed[i - 1]) &&
                                 std::get<1>(listed[i]) == std::get<1>(listed[i - 1]);
        ASSERT_EQ(std::get<2>(listed[i]), same_record ? std::get<2>(listed[i - 1]) + 1 : 0) << i;
    }
    // Leaving from the innermost level out: each answer is whether a deeper
    // level of the record was entered after it.
    std::reverse(entered.begin(), entered.end());
    for (const auto& entry : entered) {
        const auto a = entry.first;
        const auto level = entry.second;
        const bool deeper = std::any_of(entered.begin(), entered.end(), [&](const auto& other) {
            return other.first->relation == a->relation && other.first->number == a->number && other.second > level;
        });
        ASSERT_EQ(list_->leave(a, level), deeper);
    }
    EXPECT_EQ(list_->count, 0);
}

TEST_F(NestingList, ReserveTakesTheLargerOfNeedAndDouble) {
    list_->reserve(10);
    EXPECT_EQ(list_->capacity, 16) << "room enough: unchanged";
    list_->reserve(17);
    EXPECT_EQ(list_->capacity, 32);
    list_->reserve(100);
    EXPECT_EQ(list_->capacity, 100);
    RecordAccess* a = access(0, 1);
    list_->enter(a);
    list_->reserve(100);
    EXPECT_EQ(list_->capacity, 200);
    EXPECT_EQ(list_->entries[0].access, a) << "entries are copied";
}
