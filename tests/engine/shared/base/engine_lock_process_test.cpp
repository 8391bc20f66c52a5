// engine_lock_process_test.cpp: engine locks between two processes: the
// holder's blocking routine runs in its own process and its lock data is
// seen across.  The second process is this program run again (fork, exec).

// The child runs EngineLockProcess.DISABLED_Child, which obeys one-line
// commands from a pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_lock.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// ---- the child's side ----

// The holder's blocking routine: drops the lock in a context of its own and
// says so.  The lock manager calls it on its watcher thread, outside the
// engine, so like every blocking routine it enters the engine before it
// touches the block.
int child_give_way(void* argument) {
    auto* lock = static_cast<EngineLock*>(argument);
    std::optional<EngineEntryGuard> engine;
    if (!SCH_thread_holds_engine())
        engine.emplace();
    ContextScope scope(lock->database, lock->attachment);
    LCK_drop(scope.get(), lock);
    child_reply("notice");
    return 0;
}

TEST(EngineLockProcess, DISABLED_Child) {
    const char* conf = std::getenv("KO_CHILD_CONF");
    if (!child_open_pipes() || !conf)
        GTEST_SKIP() << "runs only as the second process of another test";
    CONF_set_file_optional(true);
    CONF_reload_for_tests(conf);
    DIR_reset_for_tests();

    LockDatabase database(1, 500);
    database.register_owners();
    EngineLock* held = nullptr;
    std::string line;
    while (child_read_command(line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "hold") {
            // hold <page> <data>: the page's lock, exclusive, given up when
            // another owner asks.
            int32_t page = 0, data = 0;
            words >> page >> data;
            // Each command is an engine call: inside the engine, which is
            // left again before the next command is awaited, so that the
            // blocking routine can get in.
            EngineEntryGuard engine;
            held = database.lock(LKT_PAGE_BUFFER, page);
            held->blocking_routine = child_give_way;
            held->object = held;
            ContextScope scope(database.db(), database.att(0));
            if (LCK_take(scope.get(), held, LOCK_MODE_EXCLUSIVE, 0)) {
                LCK_put_data(held, data);
                child_reply("held " + std::to_string(held->request_id));
            } else {
                child_reply("fail " + std::to_string(scope.status[1]));
            }
        } else if (verb == "exit") {
            if (held) {
                EngineEntryGuard engine;
                ContextScope scope(database.db(), database.att(0));
                LCK_drop(scope.get(), held);
            }
            break;
        } else {
            child_reply("fail unknown " + verb);
        }
    }
    child_reply("bye");
}

// ---- the parent's side ----

class Child : public ChildProcess {
public:
    explicit Child(LockRoot& root)
        : ChildProcess("EngineLockProcess.DISABLED_Child", {{"KO_CHILD_CONF", root.conf_file()}}) {}

    std::string command(const std::string& line) {
        send(line);
        return read_line();
    }

    // Asks the child to end; -> true for a clean exit within the time.
    bool finish() { return command("exit") == "bye" && exited_cleanly(); }
};

TEST(EngineLockProcess, BlockingRoutineRunsInTheHoldersProcess) {
    LockRoot root;
    LockDatabase database(1);
    database.register_owners();
    Child child(root);
    const std::string held = child.command("hold 21 55");
    ASSERT_EQ(held.rfind("held ", 0), 0u) << held;

    ContextScope scope(database.db(), database.att(0));
    EngineLock* wanted = database.lock(LKT_PAGE_BUFFER, 21);
    EXPECT_EQ(LCK_peek_data(wanted), 55) << "the holder's data, read across";
    EXPECT_FALSE(LCK_take(scope.get(), wanted, LOCK_MODE_SHARED_READ, 0));
    EXPECT_EQ(scope.status[1], qel_lock_conflict);

    // Waiting: the holder is asked through its process and gives way.
    const uint32_t delivered = header_word(&LockHeader::lhb_blocks);
    ASSERT_TRUE(LCK_take(scope.get(), wanted, LOCK_MODE_EXCLUSIVE, -10)) << scope.status[1];
    EXPECT_EQ(child.read_line(), "notice");
    EXPECT_GT(header_word(&LockHeader::lhb_blocks), delivered);
    EXPECT_EQ(LCK_peek_data(wanted), 55) << "the lock kept its data across the change of holder";
    EXPECT_TRUE(child.finish());
    LCK_drop(scope.get(), wanted);
}

}  // namespace
