// sql_pools_test.cpp: the pools' vector as pools come and go, linked stacks
// whose cells go back to the pool they came from, and stopping pools that
// were never started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/sql_pools.h"
#include "tests/sql/sql_fixture.h"

namespace Kolvane {
namespace {

class SqlPools : public test::SqlLayerTest {
protected:
    SqlPools() { find_sql_database(nullptr); }
};

TEST_F(SqlPools, TheVectorGrowsPastItsFirstTenSlotsAndReusesEmptyOnes) {
    const int before = ALLD_pool_count();
    std::vector<BlockPool*> pools;
    for (int i = 0; i < 25; ++i)
        pools.push_back(ALLD_new_pool());
    EXPECT_EQ(ALLD_pool_count(), before + 25);
    for (int i = 0; i < 25; i += 2)
        ALLD_delete_pool(pools[i]);
    EXPECT_EQ(ALLD_pool_count(), before + 12);
    pools.push_back(ALLD_new_pool());
    EXPECT_EQ(ALLD_pool_count(), before + 13);
    // Deleting the permanent pool is only for the layer's stop.
    ALLD_delete_pool(ALLD_permanent_pool());
    EXPECT_TRUE(ALLD_started());
    // Stopping deletes the ones still recorded (the sanitizer build would
    // report any block left behind).
}

TEST_F(SqlPools, StacksPopInReverseAndCellsReturnToTheirOwnPool) {
    BlockPool* first = ALLD_new_pool();
    BlockPool* second = ALLD_new_pool();
    int objects[3] = {};
    SqlStack stack = nullptr;
    call_.get()->default_pool = first;
    for (int& object : objects)
        ALLD_stack_push(&object, &stack);
    const SqlStackCell* top = stack;
    EXPECT_EQ(BlockPool::owner_of(top), first);
    EXPECT_EQ(BlockPool::block_type(top), kSqlBlockStackCell);

    // Popped while another pool is the default: the cell still goes back to
    // the first pool's free list and is used again there.
    call_.get()->default_pool = second;
    EXPECT_EQ(ALLD_stack_pop(&stack), &objects[2]);
    call_.get()->default_pool = first;
    ALLD_stack_push(&objects[0], &stack);
    EXPECT_EQ(stack, top);
    EXPECT_EQ(ALLD_stack_pop(&stack), &objects[0]);
    EXPECT_EQ(ALLD_stack_pop(&stack), &objects[1]);
    EXPECT_EQ(ALLD_stack_pop(&stack), &objects[0]);
    EXPECT_EQ(ALLD_stack_pop(&stack), nullptr);
    EXPECT_EQ(stack, nullptr);
}

TEST_F(SqlPools, StoppingPoolsThatDidNotStartIsAnInternalError) {
    DSQL_shutdown();
    ASSERT_FALSE(ALLD_started());
    try {
        ALLD_stop();
        ADD_FAILURE() << "stopped pools that were not started";
    } catch (const status_exception&) {
        EXPECT_EQ(status_[1], qel_random);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(status_[4]), status_[3]),
                  "** DSQL error: INTERNAL: ALLD_fini - finishing before starting **\n");
    }
}

}  // namespace
}  // namespace Kolvane
