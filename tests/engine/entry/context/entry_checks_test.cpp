// entry_checks_test.cpp: the handle checks and common exits of the engine
// entries (refused handles leave the use count alone, every exit lowers
// it), the transaction chain check, and cancel from another thread,
// also racing the running call's flags and the end of the attachment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;

namespace {

// Exercises the entry checks, exits and cancel call against one attachment that a harness supplies
// and the fixture publishes as a handle. check() enters a context, runs the attachment check and,
// if it passes, goes through the failure exit, so a test gets the code and can then expect the
// database's use count back at zero. The tests share status_, the harness records and the handle
// table, and set up further records on the stack where a second attachment or a transaction is
// needed. Two tests add a thread that calls cancel while the main thread polls for it or ends
// attachments.
class EntryChecks : public ::testing::Test {
protected:
    EntryChecks() {
        // The shutdown cases read this name back as the string argument of qel_shutdown.
        attachment()->database_file_name = ENG_counted_copy_for_tests("/data/shop.kdb");
        handle_ = ENG_handle_make(EngineHandleKind::attachment, attachment());
        attachment()->handle = handle_;
    }
    // The destructor body runs before the members are destroyed, so the handle goes while the
    // harness's attachment record still exists.
    ~EntryChecks() override { ENG_handle_release(handle_, EngineHandleKind::attachment); }

    // Sizes the block from the text length (14 characters for "/data/shop.kdb") and builds the
    // string in the database's permanent pool, so the caller has nothing to free.
    CountedString* ENG_counted_copy_for_tests(const char* text) {
        void* block = harness_.database()->permanent_pool->allocate(CountedString::bytes_for(std::strlen(text)), 22);
        return CountedString::place(block, text);
    }

    DatabaseRecord* database() { return harness_.database(); }
    AttachmentRecord* attachment() { return harness_.attachment(); }

    // Runs the check in a new entry context as an entry does; a passed
    // check is left through the failure exit (the count must come back).
    QEL_STATUS check(EngineHandle handle) {
        EngineContext context{};
        ENG_enter_context(&context);
        const QEL_STATUS code = ENG_check_attachment(&context, handle, status_);
        // A refused check has already left the context and given back a count it took, so calling
        // an exit here as well would be one too many.
        if (code)
            return code;
        EXPECT_EQ(database()->use_count, 1) << "a passed check counts one use";
        EXPECT_EQ(context.attachment, attachment());
        // A passed check also fills the quantum; the long-call test overwrites it with 0 after its
        // own check.
        EXPECT_EQ(context.quantum, kDefaultQuantum);
        // No error was posted, so even the failure exit returns 0 here, and that is how check()
        // reports a pass.
        return ENG_return_failure(&context);
    }

    test::EngineHarness harness_;
    EngineHandle handle_ = 0;
    // Handed over in ENG_check_attachment; the exits and ERRS_post_error take no vector, yet what
    // they report is found here.
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

// The refusals in this test concern the handle or a missing database, and the use count is
// expected to stay at 0 throughout.
TEST_F(EntryChecks, WrongStaleAndForgedHandlesGetTheKindsCodeWithTheCountUntouched) {
    TransactionRecord transaction;
    transaction.attachment = attachment();
    const EngineHandle transaction_handle = ENG_handle_make(EngineHandleKind::transaction, &transaction);
    AttachmentRecord ended;
    // The ended record has a valid database, so its refusal can come from the released handle
    // alone and not from the missing-database check.
    ended.database = database();
    const EngineHandle ended_handle = ENG_handle_make(EngineHandleKind::attachment, &ended);
    ASSERT_TRUE(ENG_handle_release(ended_handle, EngineHandleKind::attachment));
    // The slot of the ended attachment is reused: its old value stays refused.
    AttachmentRecord reuser;
    reuser.database = database();
    const EngineHandle reused = ENG_handle_make(EngineHandleKind::attachment, &reuser);
    AttachmentRecord orphan;  // no database
    const EngineHandle orphan_handle = ENG_handle_make(EngineHandleKind::attachment, &orphan);

    struct Case {
        const char* what;
        EngineHandle handle;
    };
    // The forged value in a live slot keeps the slot bits of handle_ and sets the bits above them
    // to 0xfff, so it points at an occupied slot with the wrong upper part. 0xdeadbeef and 0 are
    // not derived from a real handle at all.
    const Case cases[] = {
        {"a transaction passed as a database", transaction_handle},
        {"the handle of an ended attachment", ended_handle},
        {"a forged value", 0xdeadbeef},
        {"a forged value in a live slot", (handle_ & kEngineHandleSlots) | (0xfffu << kEngineHandleIndexBits)},
        {"no handle", 0},
        {"an attachment without a database", orphan_handle},
    };
    // Taken before the loop so that a refused check which left its stack-based context current
    // would be noticed.
    ThreadContext* outer = THR_current_context();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the three words checked below cannot be left from the case
        // before.
        std::memset(status_, 0, sizeof status_);
        EXPECT_EQ(check(c.handle), qel_bad_db_handle);
        // A refusal without arguments is the three words 1, code, 0.
        EXPECT_EQ(status_[0], 1);
        EXPECT_EQ(status_[1], qel_bad_db_handle);
        EXPECT_EQ(status_[2], 0);
        EXPECT_EQ(database()->use_count, 0);
        EXPECT_EQ(THR_current_context(), outer) << "the refused check leaves its context";
    }
    // Refusing the old handle of the same slot must not disturb the record that now lives there.
    EXPECT_EQ(ENG_handle_lookup(reused, EngineHandleKind::attachment), &reuser);
    // The handles point at records on this stack frame and have to be released before the frame
    // ends.
    ENG_handle_release(reused, EngineHandleKind::attachment);
    ENG_handle_release(orphan_handle, EngineHandleKind::attachment);
    ENG_handle_release(transaction_handle, EngineHandleKind::transaction);
}

// Here the handle is good and the state behind it decides. Whether a case passes or fails, the
// count has to be 0 again once check() returns.
TEST_F(EntryChecks, BugcheckShutdownAndCancelFailAfterCountingAndGiveTheCountBack) {
    struct Case {
        const char* what;
        uint32_t database_flags;
        uint32_t database_state;
        uint32_t attachment_flags;
        uint16_t user_flags;
        uint32_t cancel;
        QEL_STATUS code;
    };
    // USR_sysdba does not help against a bugchecked database or a shut attachment, but it or
    // USR_owner passes a shut database. A raised cancel is ignored while ATT_cancel_disabled is
    // set beside it.
    const Case cases[] = {
        {"a usable attachment", 0, 0, 0, 0, 0, 0},
        {"a bugchecked database", DBB_bugchecked, 0, 0, USR_sysdba, 0, qel_bug_check},
        {"a shut attachment", 0, 0, ATT_shut, USR_sysdba, 0, qel_shutdown},
        {"a shut database, a plain user", 0, DBB_state_shut, 0, 0, 0, qel_shutdown},
        {"a shut database, SYSDBA", 0, DBB_state_shut, 0, USR_sysdba, 0, 0},
        {"a shut database, its owner", 0, DBB_state_shut, 0, USR_owner, 0, 0},
        {"cancel raised", 0, 0, 0, 0, ATT_cancel_raised, qel_cancelled},
        {"cancel raised and disabled", 0, 0, 0, 0, ATT_cancel_raised | ATT_cancel_disabled, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All five fields are written for each case, so no state carries over, including a cancel
        // bit that the case before left standing.
        database()->flags = c.database_flags;
        database()->state = c.database_state;
        attachment()->flags = c.attachment_flags;
        attachment()->user_flags = c.user_flags;
        attachment()->cancel_flags = c.cancel;
        std::memset(status_, 0, sizeof status_);
        const QEL_STATUS code = check(handle_);
        EXPECT_EQ(database()->use_count, 0);
        if (!c.code) {
            EXPECT_EQ(code, 0);
            continue;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(status_[1], c.code);
        if (c.code == qel_bug_check) {
            EXPECT_EQ(status_[2], STATUS_ARG_STRING);
            // The argument word holds a pointer to the text, hence the cast back from an integer.
            EXPECT_STREQ(reinterpret_cast<const char*>(status_[3]), "can't continue after bugcheck");
        }
        if (c.code == qel_shutdown) {
            EXPECT_EQ(status_[2], STATUS_ARG_STRING);
            // The name is the one the fixture constructor gave the attachment.
            EXPECT_STREQ(reinterpret_cast<const char*>(status_[3]), "/data/shop.kdb");
        }
    }
    database()->flags = 0;
    database()->state = 0;
    attachment()->flags = 0;
}

TEST_F(EntryChecks, EveryExitLowersTheCountOnceAndSuccessKeepsOnlyWarnings) {
    // An error in the work: the handler's failure exit.
    {
        EngineContext context{};
        ENG_enter_context(&context);
        // ASSERT is used because the exits below rely on a context that passed its check and holds
        // a count.
        ASSERT_EQ(ENG_check_attachment(&context, handle_, status_), 0);
        QEL_STATUS code = 0;
        try {
            // Throws status_exception, so the exit has to be called in the handler; without it the
            // count would stay at 1.
            ERRS_post_error(qel_req_sync);
        } catch (const status_exception&) {
            code = ENG_return_failure(&context);
        }
        EXPECT_EQ(code, qel_req_sync);
        EXPECT_EQ(status_[1], qel_req_sync);
        EXPECT_EQ(database()->use_count, 0);
    }
    struct Case {
        const char* what;
        std::vector<QEL_STATUS> vector;
        std::vector<QEL_STATUS> after;
    };
    // The third word decides what survives success. STATUS_ARG_WARNING or 1 there keeps the rest,
    // while {1, 0, 4, 7, 0} becomes {1, 0, 0}, which ends the vector before the 7. An all-zero
    // vector gets its leading 1.
    const Case cases[] = {
        {"clean", {1, 0, 0}, {1, 0, 0}},
        {"a warning", {1, 0, STATUS_ARG_WARNING, qel_req_sync, 0}, {1, 0, STATUS_ARG_WARNING, qel_req_sync, 0}},
        {"a further code", {1, 0, 1, qel_req_sync, 0}, {1, 0, 1, qel_req_sync, 0}},
        {"left-over words", {1, 0, 4, 7, 0}, {1, 0, 0}},
        {"an empty vector", {0, 0, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineContext context{};
        ENG_enter_context(&context);
        ASSERT_EQ(ENG_check_attachment(&context, handle_, status_), 0);
        // The vector is planted after the check, standing in for what the work of a call leaves
        // behind; the memset puts zeros after the copied words.
        std::memset(status_, 0, sizeof status_);
        std::copy(c.vector.begin(), c.vector.end(), status_);
        EXPECT_EQ(ENG_return_success(&context), 0);
        // Compares as many words as the expected vector has, so words behind the terminating 0 are
        // not looked at.
        EXPECT_EQ(std::vector<QEL_STATUS>(status_, status_ + c.after.size()), c.after);
        EXPECT_EQ(database()->use_count, 0);
    }
}

// A transaction handle names one member of a chain, and the check must find the member that
// belongs to the context's attachment.
TEST_F(EntryChecks, TheTransactionCheckTakesThisAttachmentsMemberOfAChain) {
    DatabaseRecord other_database;
    AttachmentRecord other;
    // A separate database gives the foreign attachments their own use count, which is checked at
    // the end of each case.
    other.database = &other_database;
    AttachmentRecord third;
    third.database = &other_database;
    // third has a valid handle but no member in the chain, so it passes the attachment check and
    // fails the transaction check.
    const EngineHandle third_handle = ENG_handle_make(EngineHandleKind::attachment, &third);
    // A two-database start: the handle is its last member.
    TransactionRecord first;
    first.attachment = attachment();
    TransactionRecord second;
    second.attachment = &other;
    // The handle made below names second, so reaching first takes one step along chain.
    second.chain = &first;
    const EngineHandle chain = ENG_handle_make(EngineHandleKind::transaction, &second);

    struct Case {
        const char* what;
        EngineHandle attachment;
        EngineHandle transaction;
        QEL_STATUS code_given;
        QEL_STATUS code;
        TransactionRecord* taken;
    };
    // code_given is what the caller wants reported when the chain has no member for its
    // attachment. It does not apply to a handle of the wrong kind: the last case passes
    // qel_req_wrong_db and still gets qel_bad_trans_handle.
    const Case cases[] = {
        {"this attachment's member", handle_, chain, qel_req_wrong_db, 0, &first},
        {"no member here, request entries", third_handle, chain, qel_req_wrong_db, qel_req_wrong_db, nullptr},
        {"no member here, blob entries", third_handle, chain, qel_segstr_wrong_db, qel_segstr_wrong_db, nullptr},
        {"an attachment as transaction", handle_, handle_, qel_req_wrong_db, qel_bad_trans_handle, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineContext context{};
        ENG_enter_context(&context);
        ASSERT_EQ(ENG_check_attachment(&context, c.attachment, status_), 0);
        QEL_STATUS code = 0;
        TransactionRecord* taken = nullptr;
        try {
            // Failure comes as an exception, not a return value, so taken stays null in the
            // refused cases.
            taken = ENG_check_transaction(&context, c.transaction, c.code_given);
            EXPECT_EQ(context.transaction, taken);
            code = ENG_return_success(&context);
        } catch (const status_exception&) {
            code = ENG_return_failure(&context);
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(database()->use_count, 0);
        // Two cases run against third, whose count is kept in other_database; looking at
        // database() alone would miss them.
        EXPECT_EQ(other_database.use_count, 0);
    }
    ENG_handle_release(chain, EngineHandleKind::transaction);
    ENG_handle_release(third_handle, EngineHandleKind::attachment);
}

TEST_F(EntryChecks, CancelFailsOneCallUnlessDisabled) {
    struct Step {
        int option;       // 0: no cancel call
        QEL_STATUS call;  // what the next check gives
    };
    // Option 3 raises, 1 disables and 2 enables. A raise made while disabled stays pending: steps
    // four and five pass, then option 2 lets the same raise fail one call, which uses it up.
    const Step steps[] = {
        {3, qel_cancelled},
        {0, 0},  // raised: one call fails, the next goes on
        {1, 0},  // disabled
        {3, 0},
        {0, 0},              // raised while disabled: nothing
        {2, qel_cancelled},  // enabled again: the raise acts now
        {0, 0},
        {9, 0},  // an unknown option does nothing
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        if (step.option) {
            QEL_STATUS cancel_status[QEL_STATUS_LENGTH] = {};
            EXPECT_EQ(ENG_cancel_operation(cancel_status, handle_, step.option), 0);
            EXPECT_EQ(cancel_status[1], 0);
        }
        // A failed check takes the raise with it, which is why the step after a cancelled one
        // passes without any cancel call.
        EXPECT_EQ(check(handle_), step.call);
    }
    // The status vector may be null; the code is then available from the return value.
    EXPECT_EQ(ENG_cancel_operation(nullptr, 0x12345678, 3), qel_bad_db_handle);
    QEL_STATUS refused[QEL_STATUS_LENGTH] = {};
    // Flips the lowest bit above the slot index, so the slot is right and the rest of the handle
    // is not.
    EXPECT_EQ(ENG_cancel_operation(refused, handle_ ^ (1u << kEngineHandleIndexBits), 3), qel_bad_db_handle);
    EXPECT_EQ(refused[1], qel_bad_db_handle);
    EXPECT_EQ(attachment()->flags, 0u) << "cancel never writes the flags word";
}

// Cancel raised from another thread while the running call rewrites the
// attachment's flags at every step: every raise is seen exactly once.
TEST_F(EntryChecks, CancelRaisedAgainstALongCallLosesNone) {
    constexpr int kRaises = 2000;
    EngineContext context{};
    ENG_enter_context(&context);
    ASSERT_EQ(ENG_check_attachment(&context, handle_, status_), 0);
    context.quantum = 0;
    std::atomic<int> raised{0};
    // Lets the canceller leave both its loop and its wait, so that the join below cannot hang.
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        for (int i = 0; i < kRaises && !stop.load(); ++i) {
            // Raise again only once the last raise was taken.
            while (!stop.load() && (attachment()->cancel_flags.load() & ATT_cancel_raised))
                std::this_thread::yield();
            if (stop.load())
                break;
            // The raise is a single bit, so two raises before one is taken would merge into one
            // and the totals would differ. That is the reason for the wait above.
            ENG_cancel_operation(nullptr, handle_, 3);
            raised.fetch_add(1);
        }
    });
    int cancels = 0;
    for (long step = 0; cancels < kRaises; ++step) {
        // These updates rewrite the flags word again and again. A raise survives them because it
        // is kept in cancel_flags.
        attachment()->flags ^= ATT_no_gc;  // the running call's own flag changes
        attachment()->flags |= ATT_notify_gc;
        attachment()->flags &= ~ATT_notify_gc;
        std::memset(status_, 0, sizeof status_);
        // A nonzero return means that this step took the raise, which frees the canceller to make
        // the next one.
        if (ENG_reschedule_point(&context, 0, false)) {
            EXPECT_EQ(status_[1], qel_cancelled);
            ++cancels;
        }
        ASSERT_LT(step, 1L << 40);
    }
    stop.store(true);
    // Join before reading raised: a cancel can be taken here before the canceller has reached the
    // fetch_add that follows it.
    canceller.join();
    EXPECT_EQ(cancels, raised.load());
    EXPECT_EQ(cancels, kRaises);
    // The loop used the context of one call throughout, so a single exit brings the count back to
    // 0.
    ENG_return_success(&context);
    EXPECT_EQ(database()->use_count, 0);
}

// Cancel racing the end of its attachment: success while the handle lives,
// bad_db_handle after, never a touch of the freed record (the sanitizer
// watches).
TEST_F(EntryChecks, CancelRacingTheEndOfItsAttachmentNeverCrashes) {
    constexpr int kRounds = 500;
    // Starts at 0, which is refused like any bad handle, so the canceller may run before the first
    // round has published one.
    std::atomic<EngineHandle> current{0};
    std::atomic<bool> done{false};
    std::atomic<int> other_codes{0};
    std::thread canceller([&] {
        while (!done.load()) {
            const QEL_STATUS code = ENG_cancel_operation(nullptr, current.load(), 3);
            // Either code is right, depending on which side of the release the call falls.
            // Anything else is counted and judged after the join.
            if (code != 0 && code != qel_bad_db_handle)
                other_codes.fetch_add(1);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        // A fresh heap record per round makes a late access a use after free that a sanitizer can
        // report.
        auto record = std::make_unique<AttachmentRecord>();
        record->database = database();
        const EngineHandle handle = ENG_handle_make(EngineHandleKind::attachment, record.get());
        current.store(handle);
        // Gives the canceller a chance to hit the handle while it is live. Afterwards current
        // keeps the released value until the next round, so stale handles are tried too.
        std::this_thread::yield();
        // The end of an attachment: its handle goes first, then the record.
        ENG_handle_release(handle, EngineHandleKind::attachment);
        record.reset();
    }
    done.store(true);
    canceller.join();
    EXPECT_EQ(other_codes.load(), 0);
}

}  // namespace
