// engine_pool_test.cpp: engine pools and the database's pool vector (order
// kept across growth and removal, memory charged to the database), and the
// linked stacks whose nodes return to the free list of the pool that made them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/transaction_record.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;

namespace {

// Gives each test a harness with a context and a database, and keeps a list of the pools a test
// has made so that the destructor deletes those still alive.
class EnginePools : public ::testing::Test {
protected:
    EnginePools() : harness_({.enter_engine = false}) {}

    // A test may leave one of its own pools as the default, so the default goes back to the
    // permanent pool before the pools are deleted.
    ~EnginePools() override {
        context()->default_pool = database()->permanent_pool;
        for (BlockPool* pool : made_)
            EPOOL_delete_pool(context(), pool);
    }

    EngineContext* context() { return harness_.context(); }
    DatabaseRecord* database() { return harness_.database(); }

    BlockPool* make_pool() {
        BlockPool* pool = EPOOL_create_pool(context());
        made_.push_back(pool);
        return pool;
    }
    // Has to accompany each deletion a test makes itself; otherwise the destructor would delete
    // the pool a second time.
    void forget(BlockPool* pool) { std::erase(made_, pool); }

    // Copies the range from first up to, but not including, end, so that order and length can be
    // compared in one step.
    std::vector<BlockPool*> vector() {
        const DatabasePoolVector& pools = harness_.database()->pools;
        return {pools.first, pools.end};
    }

    Kolvane::test::EngineHarness harness_;
    std::vector<BlockPool*> made_;
};

}  // namespace

// Nine pools are appended, then one is taken from the middle and one from the end.
TEST_F(EnginePools, VectorKeepsOrderAcrossGrowthAndRemoval) {
    std::vector<BlockPool*> pools;
    for (int i = 0; i < 9; ++i)
        pools.push_back(make_pool());
    EXPECT_EQ(vector(), pools);

    // Removing one from the middle moves the later ones down one place.
    EPOOL_delete_pool(context(), pools[3]);
    forget(pools[3]);
    // The expected list closes the gap the same way: the pools at 4 to 8 move to 3 to 7.
    pools.erase(pools.begin() + 3);
    EXPECT_EQ(vector(), pools);

    EPOOL_delete_pool(context(), pools.back());
    forget(pools.back());
    pools.pop_back();
    EXPECT_EQ(vector(), pools);
}

TEST_F(EnginePools, PoolIsChargedToTheDatabaseUntilDeleted) {
    make_pool();  // the vector's storage, in the permanent pool, stays
    const int64_t before = database()->current_memory;
    // With the vector's storage already paid for by the first pool, this one should leave no
    // lasting charge.
    BlockPool* pool = make_pool();
    pool->allocate(10000, 0);
    EXPECT_GE(database()->current_memory, before + 10000);
    EXPECT_GE(database()->peak_memory, database()->current_memory);
    EPOOL_delete_pool(context(), pool);
    forget(pool);
    EXPECT_EQ(database()->current_memory, before);
}

// A pool made without a current database is missing from the vector, and its deletion must cope
// with not finding it there.
TEST_F(EnginePools, DeletingAPoolOutsideTheVectorStillDeletesIt) {
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* listed = make_pool();
    // Made before any database was current: charged to the caller's counters
    // and in no vector.
    DatabaseRecord* saved = context()->database;
    context()->database = nullptr;
    BlockPool* loose = EPOOL_create_first_pool(&usage, &peak);
    context()->database = saved;
    loose->allocate(3000, 0);
    // More than the 3000 asked for, since the pool's own overhead is charged as well.
    EXPECT_GT(usage, 3000);
    EXPECT_EQ(vector(), std::vector<BlockPool*>{listed});

    EPOOL_delete_pool(context(), loose);
    EXPECT_EQ(usage, 0) << "the pool and every block were given back";
    EXPECT_EQ(vector(), std::vector<BlockPool*>{listed}) << "the vector is untouched";
}

// Here a database is current, so the new first pool enters its vector at once, though its memory
// is still charged to the caller's counters.
TEST_F(EnginePools, FirstPoolJoinsTheCurrentDatabaseAndSetUpMakesItEntryZero) {
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* other = make_pool();
    BlockPool* first = EPOOL_create_first_pool(&usage, &peak);
    made_.push_back(first);
    EXPECT_EQ(vector(), (std::vector<BlockPool*>{other, first}));
    first->allocate(2000, 0);
    const int64_t charged = usage;
    ASSERT_GT(charged, 2000);

    // As an open does once the record exists: the first pool becomes the
    // permanent pool.  The harness's own permanent pool is put back after.
    BlockPool* harness_pool = database()->permanent_pool;
    const int64_t database_before = database()->current_memory;
    database()->permanent_pool = first;
    // Moves the permanent pool to the front, appends a new secondary pool and shifts the first
    // pool's charge to the database. For example, {other, first} becomes {first, other,
    // secondary}.
    EPOOL_setup_database_pools(context());
    BlockPool* secondary = database()->secondary_pool;
    made_.push_back(secondary);

    EXPECT_EQ(context()->default_pool, first);
    EXPECT_EQ(vector(), (std::vector<BlockPool*>{first, other, secondary}));
    EXPECT_EQ(usage, 0) << "the first pool's charge moved to the database";
    EXPECT_GE(database()->current_memory, database_before + charged);
    // The destructor uses the permanent pool as default while it deletes the pools made here, so
    // it must not still be one of them.
    database()->permanent_pool = harness_pool;
}

TEST_F(EnginePools, StackIsLastInFirstOutAndPopOfEmptyIsNull) {
    // Nodes are made in the default pool, so one has to be set; the stack itself is just a pointer
    // to the top node, null when empty.
    context()->default_pool = make_pool();
    int objects[3] = {};
    StackNode* stack = nullptr;
    for (int& object : objects)
        EPOOL_stack_push(&object, &stack);
    EXPECT_EQ(EPOOL_stack_pop(&stack), &objects[2]);
    EXPECT_EQ(EPOOL_stack_pop(&stack), &objects[1]);
    EXPECT_EQ(EPOOL_stack_pop(&stack), &objects[0]);
    EXPECT_EQ(stack, nullptr);
    EXPECT_EQ(EPOOL_stack_pop(&stack), nullptr);
}

TEST_F(EnginePools, PushAfterPopReusesTheNodeAndNodesAreTyped) {
    BlockPool* pool = make_pool();
    context()->default_pool = pool;
    int object = 0;
    StackNode* stack = nullptr;
    EPOOL_stack_push(&object, &stack);
    // The address is remembered to recognise the node when the second push hands it out again.
    StackNode* node = stack;
    EXPECT_EQ(BlockPool::block_type(node), kEpoolStackNodeType);
    EXPECT_EQ(BlockPool::owner_of(node), pool);
    const int64_t in_use = pool->bytes_in_use();

    EPOOL_stack_pop(&stack);
    EXPECT_EQ(pool->bytes_in_use(), in_use) << "a popped node stays with its pool";
    EPOOL_stack_push(&object, &stack);
    EXPECT_EQ(stack, node);
    EXPECT_EQ(pool->bytes_in_use(), in_use);
}

// The pool a node returns to is the one that made it, whatever the default pool is when it is
// popped.
TEST_F(EnginePools, PoppedNodeGoesBackToThePoolThatMadeIt) {
    BlockPool* a = make_pool();
    BlockPool* b = make_pool();
    int object = 0;
    StackNode* stack = nullptr;
    context()->default_pool = a;
    EPOOL_stack_push(&object, &stack);
    StackNode* node_of_a = stack;

    context()->default_pool = b;
    EPOOL_stack_pop(&stack);
    // B has no free node: it makes a new one.
    EPOOL_stack_push(&object, &stack);
    // Had the node gone to the default pool at the pop, this push would have reused it.
    EXPECT_NE(stack, node_of_a);
    EXPECT_EQ(BlockPool::owner_of(stack), b);

    // A got its node back.
    context()->default_pool = a;
    StackNode* second = nullptr;
    EPOOL_stack_push(&object, &second);
    EXPECT_EQ(second, node_of_a);
    EPOOL_stack_pop(&second);
    EPOOL_stack_pop(&stack);
}

TEST_F(EnginePools, StackOverAPlainPoolGivesNodesBackToTheAllocator) {
    // The default pool of the harness is a plain BlockPool: no free list.
    BlockPool* plain = database()->permanent_pool;
    const int64_t in_use = plain->bytes_in_use();
    int object = 0;
    StackNode* stack = nullptr;
    EPOOL_stack_push(&object, &stack);
    EXPECT_GT(plain->bytes_in_use(), in_use);
    EXPECT_EQ(EPOOL_stack_pop(&stack), &object);
    // The byte count falls back at the pop, whereas a pool with a free list keeps the node and its
    // count.
    EXPECT_EQ(plain->bytes_in_use(), in_use);
}

// The default pool is tried first, then the transaction's pool. With neither, or with a null
// string, the result is null; an empty string still gets a real copy.
TEST_F(EnginePools, CopyStringTakesTheFirstPoolThereIs) {
    BlockPool* pool = make_pool();
    context()->default_pool = pool;
    char* copy = EPOOL_copy_string("RDB$RELATIONS");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "RDB$RELATIONS");
    EXPECT_EQ(BlockPool::owner_of(copy), pool);

    // No default pool: the transaction's.
    TransactionRecord transaction;
    transaction.pool = make_pool();
    context()->default_pool = nullptr;
    context()->transaction = &transaction;
    copy = EPOOL_copy_string("");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    EXPECT_EQ(BlockPool::owner_of(copy), transaction.pool);

    // The transaction is a local of this test, so the context must not keep pointing to it; it
    // also leaves no pool to copy into.
    context()->transaction = nullptr;
    EXPECT_EQ(EPOOL_copy_string("x"), nullptr);
    // With a pool available again, the null result below is due to the null string and not to a
    // missing pool.
    context()->default_pool = pool;
    EXPECT_EQ(EPOOL_copy_string(nullptr), nullptr);
}

// Unlike the string copy, which returns null, a push without a pool throws, and it does so before
// the caller's stack pointer is changed.
TEST_F(EnginePools, PushWithoutAnyDefaultPoolThrowsBadAlloc) {
    context()->default_pool = nullptr;
    StackNode* stack = nullptr;
    int object = 0;
    EXPECT_THROW(EPOOL_stack_push(&object, &stack), std::bad_alloc);
    EXPECT_EQ(stack, nullptr);
}
