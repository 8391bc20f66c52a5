// named_mutex_test.cpp: the named mutex of a region between processes:
// taken, refused to a try-lock elsewhere, and handed as abandoned (and owned)
// to the next taker after its owner was killed.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/process/named_mutex.h"
#include "tests/common/process/shm_fixture.h"

using namespace Kolvane;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

constexpr const char* format = "%s.lck";

class NamedMutexTest : public ko_shm_test::CommonRootTest {};

TEST_F(NamedMutexTest, HeldInOneProcessIsRefusedToATryLockInAnother) {
    NamedMutex mutex;
    ASSERT_EQ(SYNC_named_mutex_init(&mutex, format), 0);
    ASSERT_EQ(SYNC_named_mutex_lock(&mutex), 0);
    EXPECT_FALSE(mutex.abandoned);
    const pid_t child = fork_child([] {
        NamedMutex mine;
        if (SYNC_named_mutex_init(&mine, format) != 0)
            return 10;
        const int result = SYNC_named_mutex_try_lock(&mine);
        SYNC_named_mutex_close(&mine);
        return result;
    });
    EXPECT_EQ(wait_child(child), 1);
    ASSERT_EQ(SYNC_named_mutex_unlock(&mutex), 0);
    EXPECT_NE(SYNC_named_mutex_unlock(&mutex), 0);  // not owned any more

    const pid_t second = fork_child([] {
        NamedMutex mine;
        if (SYNC_named_mutex_init(&mine, format) != 0)
            return 10;
        const int result = SYNC_named_mutex_try_lock(&mine);
        if (result == 0)
            SYNC_named_mutex_unlock(&mine);
        SYNC_named_mutex_close(&mine);
        return result;
    });
    EXPECT_EQ(wait_child(second), 0);
    SYNC_named_mutex_close(&mutex);
    EXPECT_EQ(mutex.object, nullptr);
    EXPECT_NE(SYNC_named_mutex_lock(&mutex), 0);  // closed
}

TEST_F(NamedMutexTest, OwnerKilledLeavesItAbandonedToTheNextTaker) {
    NamedMutex mutex;
    ASSERT_EQ(SYNC_named_mutex_init(&mutex, format), 0);
    StepPipe steps;
    const pid_t child = fork_child([&] {
        NamedMutex mine;
        if (SYNC_named_mutex_init(&mine, format) != 0 || SYNC_named_mutex_lock(&mine) != 0)
            return 1;
        steps.tell_parent('h');
        ::pause();
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'h');
    EXPECT_EQ(SYNC_named_mutex_try_lock(&mutex), 1);
    ko_shm_test::kill_child(child);

    ASSERT_EQ(SYNC_named_mutex_lock(&mutex), 0);
    EXPECT_TRUE(mutex.abandoned);
    ASSERT_EQ(SYNC_named_mutex_unlock(&mutex), 0);
    // Made consistent by the taker: the next lock is an ordinary one.
    ASSERT_EQ(SYNC_named_mutex_try_lock(&mutex), 0);
    EXPECT_FALSE(mutex.abandoned);
    ASSERT_EQ(SYNC_named_mutex_unlock(&mutex), 0);
    SYNC_named_mutex_close(&mutex);
}

TEST_F(NamedMutexTest, InitFailure) {
    ::setenv("KO_PLATFORM_FAIL", "sync_create", 1);
    NamedMutex mutex;
    EXPECT_NE(SYNC_named_mutex_init(&mutex, format), 0);
    EXPECT_EQ(mutex.object, nullptr);
    ::unsetenv("KO_PLATFORM_FAIL");
}

}  // namespace
