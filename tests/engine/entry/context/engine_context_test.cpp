// engine_context_test.cpp: entering and leaving engine contexts (also
// through an exception), the release of what the in-use lists record, and
// the reschedule point: quantum reloads, shutdown and cancel stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/errors/exceptions.h"
#include "common/threads/priority_thread.h"
#include "common/threads/scheduler.h"
#include "engine/entry/context/engine_context.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;

namespace {

// These tests drive the thread's context stack and the engine's reschedule point directly, with
// contexts and records they build themselves. Each test starts with a plain SQL context at the
// bottom of the stack and enters engine contexts above it, by hand or through EngineContextGuard.
// The leave tests record critical sections in a context's in-use lists and then check which locks
// are free again. The reschedule tests set the quantum, flags and records of an entered context,
// call ENG_reschedule_point and read back the quantum, the status vector and the flags. This
// counter is raised by a hook the fixture installs, so a test can see whether page latches were
// dropped.
int drop_latch_calls = 0;
void count_drop(EngineContext*) { ++drop_latch_calls; }

class EngineContexts : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        THR_push_context(&outer_);
        outer_.kind = THREAD_CONTEXT_SQL;
        drop_latch_calls = 0;
        ERRS_set_page_cache_hooks(&count_drop, nullptr);
    }
    // The thread's stack still points at outer_, a member of this fixture, so the stack has to be
    // emptied before the fixture is destroyed. The loop runs to null because a test may end with
    // more than one context on the stack.
    void TearDown() override {
        ERRS_set_page_cache_hooks(nullptr, nullptr);
        while (THR_current_context())
            THR_pop_context();
        ThreadTest::TearDown();
    }

    ThreadContext outer_;
};

// Two engine contexts are stacked on outer_ and taken off one at a time. Once both are gone the
// top is outer_, whose kind is SQL, so ENG_current_context gives null while THR_current_context
// still gives outer_.
TEST_F(EngineContexts, EnterAndLeavePushAndPop) {
    auto context = std::make_unique<EngineContext>();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    context->status_vector = status;  // cleared by the enter
    ENG_enter_context(context.get());
    EXPECT_EQ(THR_current_context(), context.get());
    EXPECT_EQ(ENG_current_context(), context.get());
    EXPECT_EQ(context->kind, THREAD_CONTEXT_ENGINE);
    EXPECT_EQ(context->prior, &outer_);
    EXPECT_EQ(context->status_vector, nullptr);
    for (const InUseList& list : context->in_use)
        EXPECT_TRUE(list.count == 0 && list.next == nullptr);

    // Nested contexts come off in order.
    auto nested = std::make_unique<EngineContext>();
    ENG_enter_context(nested.get());
    EXPECT_EQ(nested->prior, context.get());
    ENG_leave_context();
    EXPECT_EQ(THR_current_context(), context.get());
    ENG_leave_context();
    EXPECT_EQ(THR_current_context(), &outer_);
    EXPECT_EQ(ENG_current_context(), nullptr);

    // Not an engine context on top: leaving changes nothing.
    ENG_leave_context();
    EXPECT_EQ(THR_current_context(), &outer_);
}

// Nothing here leaves the section explicitly. The guard's destructor runs during unwinding, before
// the handler body, and it can release the section only because it was recorded in the context's
// first list.
TEST_F(EngineContexts, GuardLeavesThroughAnException) {
    auto context = std::make_unique<EngineContext>();
    CriticalSection section;
    THR_critsec_init(&section);
    try {
        EngineContextGuard guard(context.get());
        THR_critsec_enter(&section);
        INUSE_insert(&context->in_use[ENG_list_critical_sections], &section, false);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // Entering clears status_vector, so it is set after the guard is built. The array ends
        // with the try block, which is why the handler reads the code from the exception and not
        // from status.
        context->status_vector = status;
        ERRS_post_error(qel_deadlock);
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_deadlock);
    }
    EXPECT_EQ(THR_current_context(), &outer_);
    EXPECT_TRUE(section.lock.try_lock()) << "the critical section was left on the way out";
    // The successful try_lock took the lock again, so it is given back before section goes out of
    // scope.
    section.lock.unlock();
}

TEST_F(EngineContexts, LeaveReleasesWhatTheListsRecord) {
    auto context = std::make_unique<EngineContext>();
    ENG_enter_context(context.get());
    // Twelve sections entered through the engine: two chunks of the first list.
    CriticalSection sections[12];
    for (CriticalSection& section : sections) {
        THR_critsec_init(&section);
        THR_critsec_enter(&section);
        ASSERT_TRUE(INUSE_insert(&context->in_use[ENG_list_critical_sections], &section, false));
    }
    // A section recorded in the second list is forgotten, not left.
    CriticalSection other;
    THR_critsec_init(&other);
    THR_critsec_enter(&other);
    INUSE_insert(&context->in_use[ENG_list_sync_objects], &other, false);
    // Counted after the last insert, when the list's second chunk is already in use and so missing
    // from the free count. Leaving hands that one chunk back, hence spare + 1 below.
    const int spare = INUSE_free_chunk_count();

    ENG_leave_context();
    EXPECT_EQ(THR_current_context(), &outer_);
    for (CriticalSection& section : sections) {
        EXPECT_TRUE(section.lock.try_lock());
        section.lock.unlock();
    }
    EXPECT_FALSE(other.lock.try_lock()) << "the second list's objects are not released";
    // Leaving emptied the second list without touching the section, so the lock taken through
    // THR_critsec_enter is still held and the test gives it up itself.
    other.lock.unlock();
    EXPECT_EQ(context->in_use[ENG_list_sync_objects].count, 0);
    EXPECT_EQ(INUSE_free_chunk_count(), spare + 1) << "the first list's second chunk went back";
}

// No database or attachment is assigned, so there is nothing to stop for and the call returns
// false even though raise is true. Only the quantum is under test.
TEST_F(EngineContexts, ReschedulePointReloadsASpentQuantum) {
    auto context = std::make_unique<EngineContext>();
    EngineContextGuard guard(context.get());
    struct Case {
        int16_t quantum;
        int16_t new_quantum;
        int16_t inhibit;
        int16_t after;
    };
    // A quantum of 0 or below counts as spent and is reloaded, with new_quantum if that is not 0
    // and with kDefaultQuantum otherwise: 0 with 250 gives 250, -3 with 0 gives the default. A
    // quantum of 5 is not spent, so the offered 250 is ignored. With inhibit_count at 1 even a
    // spent quantum stays at 0.
    for (const Case& c : {Case{0, 0, 0, kDefaultQuantum}, Case{-3, 0, 0, kDefaultQuantum},
                          Case{0, 250, 0, 250}, Case{5, 250, 0, 5}, Case{0, 0, 1, 0}}) {
        SCOPED_TRACE(std::to_string(c.quantum) + " " + std::to_string(c.new_quantum) + " " +
                     std::to_string(c.inhibit));
        context->quantum = c.quantum;
        context->inhibit_count = c.inhibit;
        EXPECT_FALSE(ENG_reschedule_point(context.get(), c.new_quantum, true));
        EXPECT_EQ(context->quantum, c.after);
    }
}

TEST_F(EngineContexts, ReschedulePointSleepsOutsideTheSchedulerWhenAsked) {
    SCH_enable_threads(-1);
    auto context = std::make_unique<EngineContext>();
    EngineContextGuard guard(context.get());
    EngineEntryGuard engine;
    context->flags = ENG_context_sleep;
    EXPECT_FALSE(ENG_reschedule_point(context.get(), 0, true));
    // Whatever happens to the engine during the sleep, the caller must hold it again on return,
    // since EngineEntryGuard still counts on it. The quantum is reloaded on this path as well.
    EXPECT_TRUE(SCH_thread_holds_engine());
    EXPECT_EQ(context->quantum, kDefaultQuantum);
}

// The quantum a thread raised by the priority thread gets.
int16_t boosted_quantum() {
    // The hold is set before the thread is spawned and lifted only after it has ended, so it
    // covers the whole measurement.
    THR_hold_priority_thread_for_tests(true);
    // Starts at -1, which neither expected result equals, so a thread that never reached the
    // reschedule point cannot pass for a good one.
    int16_t quantum = -1;
    bool boosted = false;
    auto thread = ko_test::spawn_void(
        [&] {
            boosted = THR_is_boosted();
            auto context = std::make_unique<EngineContext>();
            EngineContextGuard guard(context.get());
            ENG_reschedule_point(context.get(), 0, true);
            quantum = context->quantum;
        },
        3);
    EXPECT_TRUE(thread);
    // The lambda writes quantum and boosted by reference. Waiting for the thread keeps both locals
    // alive while it runs and makes its writes visible before they are read.
    EXPECT_TRUE(Kolvane::plat::wait_thread(thread, -1));
    THR_hold_priority_thread_for_tests(false);
    EXPECT_TRUE(boosted);
    return quantum;
}

// Only the third setting differs between the two calls. A factor of 5 giving 500 means a base of
// 100, so a factor of 1000 would give 100000, which does not fit in int16_t and must come out as
// 32767 instead of wrapping.
TEST_F(EngineContexts, RaisedThreadsGetBoostTimesTheQuantum) {
    THR_set_priority_settings_for_tests(5, 2, 5);
    EXPECT_EQ(boosted_quantum(), 500);
    // The largest boost would pass the 16-bit quantum: it stops at its top.
    THR_set_priority_settings_for_tests(5, 2, 1000);
    EXPECT_EQ(boosted_quantum(), INT16_MAX);
}

TEST_F(EngineContexts, ReschedulePointStopsForShutdownAndCancel) {
    struct Case {
        const char* what;
        uint32_t database_state;
        // Holds bits for two fields of the attachment. The loop splits them between flags and
        // cancel_flags, and flags_after is compared with the two joined again.
        uint32_t attachment_flags;
        uint32_t request_flags;
        bool system_transaction;
        QEL_STATUS stop;           // 0: goes on
        uint32_t flags_after;
    };
    // A shut attachment stops only if the database is shut too, and ATT_shut stays set. A raised
    // cancel is used up by the stop, so its flags end at 0. The four rows after it each add one
    // exemption, and there ATT_cancel_raised must survive, leaving the cancel pending.
    const Case cases[] = {
        {"shut attachment of a shut database", DBB_state_shut, ATT_shut, 0, false, qel_shutdown, ATT_shut},
        {"shut attachment, database online", 0, ATT_shut, 0, false, 0, ATT_shut},
        {"cancel raised", 0, ATT_cancel_raised, 0, false, qel_cancelled, 0},
        {"cancel disabled", 0, ATT_cancel_raised | ATT_cancel_disabled, 0, false, 0,
         ATT_cancel_raised | ATT_cancel_disabled},
        {"uncancellable request", 0, ATT_cancel_raised, REQ_flag_uncancellable, false, 0, ATT_cancel_raised},
        {"system trigger request", 0, ATT_cancel_raised, REQ_flag_system, false, 0, ATT_cancel_raised},
        {"system transaction", 0, ATT_cancel_raised, 0, true, 0, ATT_cancel_raised},
    };
    for (bool raise : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (raise ? ", raised" : ", returned"));
            // Built anew on each pass because a stop changes the cancel flags and the status
            // vector. The records are declared before the guard, so they outlive the leave.
            auto database = std::make_unique<DatabaseRecord>();
            auto attachment = std::make_unique<AttachmentRecord>();
            auto context = std::make_unique<EngineContext>();
            // Only the identity of this pointer matters to the test: the last row puts the same
            // address in the database's system_transaction and in the context's transaction, the
            // other rows leave the latter null.
            TransactionRecord* system = reinterpret_cast<TransactionRecord*>(&database->page_reads);
            EngineRequestHead request;
            EngineContextGuard guard(context.get());
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            database->state = c.database_state;
            database->system_transaction = system;
            attachment->database = database.get();
            constexpr uint32_t kCancelBits = ATT_cancel_raised | ATT_cancel_disabled;
            attachment->flags = c.attachment_flags & ~kCancelBits;
            attachment->cancel_flags = c.attachment_flags & kCancelBits;
            request.flags = c.request_flags;
            context->database = database.get();
            context->attachment = attachment.get();
            context->request = &request;
            context->transaction = c.system_transaction ? system : nullptr;
            context->status_vector = status;
            context->quantum = 0;
            // SetUp runs once per test and not once per row, so the count is cleared here to make
            // the check for exactly one call hold.
            drop_latch_calls = 0;

            bool result = false;
            int32_t thrown = 0;
            try {
                result = ENG_reschedule_point(context.get(), 0, raise);
            } catch (const status_exception& e) {
                thrown = e.value();
            }
            EXPECT_EQ(attachment->flags | attachment->cancel_flags.load(), c.flags_after);
            // A row that goes on behaves the same in both modes: no throw, no code in the vector
            // and a fresh quantum.
            if (!c.stop) {
                EXPECT_FALSE(result);
                EXPECT_EQ(thrown, 0);
                EXPECT_EQ(status[1], 0);
                EXPECT_EQ(context->quantum, kDefaultQuantum);
                continue;
            }
            // Both modes fill the vector alike, with the code at index 1 and a 0 after it. They
            // differ in how the caller learns of it, by exception or by a true result.
            EXPECT_EQ(status[0], 1);
            EXPECT_EQ(status[1], c.stop);
            EXPECT_EQ(status[2], 0);
            EXPECT_EQ(context->quantum, 0) << "a stop reloads nothing";
            if (raise) {
                EXPECT_EQ(thrown, c.stop);
                EXPECT_EQ(drop_latch_calls, 1) << "the page latches are dropped before the throw";
            } else {
                EXPECT_TRUE(result);
                EXPECT_EQ(thrown, 0);
            }
        }
    }
}

// The first call consumes ATT_cancel_raised, so the second finds no reason to stop. status[1] is
// zeroed between them to show that the second call writes no code.
TEST_F(EngineContexts, CancelStopsOnlyOnce) {
    auto database = std::make_unique<DatabaseRecord>();
    auto attachment = std::make_unique<AttachmentRecord>();
    auto context = std::make_unique<EngineContext>();
    EngineContextGuard guard(context.get());
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    attachment->database = database.get();
    attachment->cancel_flags = ATT_cancel_raised;
    context->database = database.get();
    context->attachment = attachment.get();
    context->status_vector = status;
    EXPECT_TRUE(ENG_reschedule_point(context.get(), 0, false));
    EXPECT_EQ(status[1], qel_cancelled);
    status[1] = 0;
    EXPECT_FALSE(ENG_reschedule_point(context.get(), 0, false));
    EXPECT_EQ(status[1], 0);
}

}  // namespace
