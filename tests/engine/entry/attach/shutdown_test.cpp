// shutdown_test.cpp: shutting a database down and bringing it online in one
// process with two attachments: forced at once, an attachment shutdown that
// cannot be had, a transaction shutdown that waits for the last
// transaction, the owner check, the header mark, and a failure that leaves
// the use count and the exempt mark as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "engine/entry/attach/shutdown.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/engine_start.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/page_header.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;

namespace {

class Shutdown : public ::testing::Test {
protected:
    Shutdown() {
        SHUTD_set_attempt_seconds_for_tests(2);  // one second of waiting a round
        attachment()->user_flags = USR_sysdba;
        // The attach that asks for the shutdown counts its own use.
        db()->use_count = 1;
        other_handle_ = ENG_handle_make(EngineHandleKind::attachment, harness_.other());
    }
    ~Shutdown() override {
        ENG_handle_release(other_handle_, EngineHandleKind::attachment);
        SHUTD_set_attempt_seconds_for_tests(0);
        db()->use_count = 0;
    }

    DatabaseRecord* db() { return harness_.db(); }
    AttachmentRecord* attachment() { return harness_.context()->attachment; }
    EngineContext* context() { return harness_.context(); }

    uint16_t header_flags() {
        PageGuard guard(context(), 0);
        const auto* header = reinterpret_cast<const HeaderPage*>(guard.fetch(kPcacheLevelRead, PT_HEADER));
        const uint16_t flags = header->flags;
        guard.release();
        return flags;
    }

    // The other attachment's next call, as an entry makes it.
    QEL_STATUS other_call() {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        EngineContext entry{};
        ENG_enter_context(&entry);
        const QEL_STATUS code = ENG_check_attachment(&entry, other_handle_, status);
        return code ? code : ENG_return_success(&entry);
    }

    test::TransactionHarness harness_;
    EngineHandle other_handle_ = 0;
};

TEST_F(Shutdown, ForcedWithNoDelayShutsTheOthersAtOnceAndOnlineClearsTheMark) {
    ASSERT_TRUE(SHUTD_shutdown_database(context(), kShutForced, 0));
    EXPECT_TRUE(db()->state & DBB_state_shut);
    EXPECT_EQ(db()->state & (DBB_state_pending_attach | DBB_state_pending_txn | DBB_state_pending_forced), 0u);
    EXPECT_TRUE(harness_.other()->flags & ATT_shut);
    EXPECT_FALSE(attachment()->flags & ATT_shut) << "the shutting attachment is exempt";
    EXPECT_FALSE(attachment()->flags & ATT_shutdown_manager) << "the exempt mark goes with the call";
    EXPECT_EQ(db()->use_count, 1);
    EXPECT_TRUE(header_flags() & HDR_SHUTDOWN);
    EXPECT_EQ(other_call(), qel_shutdown);

    ASSERT_TRUE(SHUTD_shutdown_database(context(), 0, 0));
    EXPECT_FALSE(header_flags() & HDR_SHUTDOWN);
    EXPECT_EQ(db()->state & (DBB_state_shut | DBB_state_pending_attach), 0u);
    EXPECT_EQ(LCK_peek_data(db()->database_lock), 0);
    EXPECT_EQ(db()->use_count, 1);
}

TEST_F(Shutdown, AnAttachmentShutdownWithAnIdleAttachmentFailsAndGoesOnline) {
    EXPECT_FALSE(SHUTD_shutdown_database(context(), kShutAttachments, 0));
    EXPECT_EQ(harness_.status()[1], qel_shutfail);
    EXPECT_EQ(
        db()->state & (DBB_state_shut | DBB_state_pending_attach | DBB_state_pending_txn | DBB_state_pending_forced),
        0u);
    EXPECT_EQ(LCK_peek_data(db()->database_lock), 0);
    EXPECT_FALSE(harness_.other()->flags & ATT_shut);
    EXPECT_FALSE(header_flags() & HDR_SHUTDOWN);
    EXPECT_EQ(db()->use_count, 1);
    EXPECT_FALSE(attachment()->flags & ATT_shutdown_manager);
    EXPECT_EQ(other_call(), 0);
}

TEST_F(Shutdown, OnlyTheOwnerOrSysdbaMayShutOrBringOnline) {
    attachment()->user_flags = 0;
    EXPECT_FALSE(SHUTD_shutdown_database(context(), kShutForced, 0));
    EXPECT_FALSE(SHUTD_shutdown_database(context(), 0, 0));
    EXPECT_EQ(db()->state & DBB_state_shut, 0u);
    EXPECT_EQ(LCK_peek_data(db()->database_lock), 0);
    attachment()->user_flags = USR_owner;
    EXPECT_TRUE(SHUTD_shutdown_database(context(), kShutForced, 0));
}

TEST_F(Shutdown, ATransactionShutdownWaitsForTheLastTransactionThenShutsTheRest) {
    TransactionRecord* open = harness_.start({}, harness_.other_context());
    ASSERT_TRUE(TRN_any_active(context()));
    std::atomic<bool> shut{false};
    test::EngineThread shutter(harness_.cache.harness, [&](EngineContext* own) {
        shut.store(SHUTD_shutdown_database(own, kShutTransactions, 30));
    });
    while (!(db()->state & DBB_state_pending_txn) && !shutter.done())
        test::leave_engine_for(1);
    ASSERT_FALSE(shutter.done());
    // Pending: a new transaction is refused.
    EXPECT_EQ(harness_.cache.harness.error_of([&] { harness_.start({}, harness_.other_context()); }), qel_shutinprog);
    TRN_commit(harness_.other_context(), open, false);
    shutter.join();
    EXPECT_EQ(shutter.error(), 0);
    EXPECT_TRUE(shut.load());
    EXPECT_TRUE(db()->state & DBB_state_shut);
    EXPECT_TRUE(harness_.other()->flags & ATT_shut);
    EXPECT_EQ(other_call(), qel_shutdown);
    EXPECT_TRUE(header_flags() & HDR_SHUTDOWN);
}

TEST_F(Shutdown, AFailedHeaderWriteLeavesTheCountAndTheExemptMarkAsTheyWere) {
    // Writes of a bugchecked database are refused: the header mark fails.
    db()->bugchecked.store(true);
    db()->flags |= DBB_bugchecked;
    EXPECT_FALSE(SHUTD_shutdown_database(context(), kShutForced, 0));
    EXPECT_NE(harness_.status()[1], 0);
    EXPECT_EQ(db()->use_count, 1);
    EXPECT_FALSE(attachment()->flags & ATT_shutdown_manager);
    // Once more with the mark set before: it stays set.
    attachment()->flags |= ATT_shutdown_manager;
    EXPECT_FALSE(SHUTD_shutdown_database(context(), 0, 0));
    EXPECT_EQ(db()->use_count, 1);
    EXPECT_TRUE(attachment()->flags & ATT_shutdown_manager);
    attachment()->flags &= ~ATT_shutdown_manager;
    db()->bugchecked.store(false);
    db()->flags &= ~DBB_bugchecked;
}

// ---- with a second process attached ----

// The child: this program again, holding the database lock of the same
// database (type and key as the parent's harness takes it) at shared write
// with the page cache's blocking routine, for one attachment of its own.
// Commands: "call" answers the attachment's next handle check; "exit".
TEST(ShutdownChild, DISABLED_Attached) {
    const char* conf = std::getenv("KO_CHILD_CONF");
    if (!test::child_open_pipes() || !conf)
        GTEST_SKIP() << "runs only as the second process of another test";
    CONF_set_file_optional(true);
    CONF_reload_for_tests(conf);
    DIR_reset_for_tests();
    ENG_start_engine();

    test::LockDatabase database(1, 500);
    database.register_owners();
    EngineLock* lock = database.lock(LKT_DATABASE, 1);
    lock->blocking_routine = &PCACHE_database_lock_blocking;
    lock->object = database.db();
    database.db()->database_lock = lock;
    const EngineHandle handle = ENG_handle_make(EngineHandleKind::attachment, database.att(0));
    {
        EngineEntryGuard engine;
        test::ContextScope scope(database.db(), database.att(0));
        test::child_reply(LCK_take(scope.get(), lock, LOCK_MODE_SHARED_WRITE, 0) ? "ready" : "fail");
    }
    std::string line;
    while (test::child_read_command(line)) {
        if (line == "call") {
            EngineEntryGuard engine;
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            EngineContext entry{};
            ENG_enter_context(&entry);
            QEL_STATUS code = ENG_check_attachment(&entry, handle, status);
            if (!code)
                code = ENG_return_success(&entry);
            test::child_reply("code " + std::to_string(code));
        } else if (line == "exit") {
            break;
        }
    }
    {
        EngineEntryGuard engine;
        test::ContextScope scope(database.db(), database.att(0));
        if (lock->request_id)
            LCK_drop(scope.get(), lock);
    }
    ENG_handle_release(handle, EngineHandleKind::attachment);
    test::child_reply("bye");
}

TEST_F(Shutdown, AForcedShutdownReachesTheAttachmentsOfAnotherProcess) {
    ENG_start_engine();
    test::ChildProcess child("ShutdownChild.DISABLED_Attached",
                             {{"KO_CHILD_CONF", harness_.cache.harness.path("kolvane.conf")}});
    std::string ready;
    {
        EngineLeaveGuard leave;
        ready = child.read_line();
    }
    ASSERT_EQ(ready, "ready");
    auto ask = [&](const std::string& command) {
        EngineLeaveGuard leave;  // the child's blocking routine may want our turn
        child.send(command);
        return child.read_line();
    };
    EXPECT_EQ(ask("call"), "code 0");

    ASSERT_TRUE(SHUTD_shutdown_database(context(), kShutForced, 0));
    EXPECT_EQ(other_call(), qel_shutdown);
    EXPECT_EQ(ask("call"), "code " + std::to_string(qel_shutdown)) << "the word reached the other process";
    EXPECT_EQ(ask("exit"), "bye");
    EngineLeaveGuard leave;
    EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace
