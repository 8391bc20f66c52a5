// deferred_work_test.cpp: work items posted per savepoint with their counts,
// dropped and merged with their savepoint, run at commit in phases through an
// installed task table (a failure cleans up and leaves the transaction
// active), events delivered after the commit, and POST_EVENT of a request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/ipc/event_manager.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/ddl/deferred_tasks.h"
#include "engine/entry/engine_start.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "platform/file.h"
#include "tests/common/ipc/event_manager_fixture.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Every call of a test task: (type, phase, item name).
using Call = std::tuple<int32_t, int, std::string>;
// Tasks are plain functions in a table and have no place for a test's own data, so they report
// through this global. Tests compare it as a whole, so the order of calls counts too.
std::vector<Call> g_calls;
// The phase in which the failing task throws (-1: never).
int g_fail_phase = -1;

// Asks to be called again in phases 1 and 2 and is done in phase 3, so one item "A" of type 3
// gives (3, 1, A), (3, 2, A), (3, 3, A). In phase 0, the clean-up pass, it is done after one call.
TaskAnswer recording_task(EngineContext*, DeferredWorkPhase phase, DeferredWork* item, TransactionRecord*) {
    g_calls.emplace_back(item->type, phase, std::string(item->name_view()));
    return phase >= 1 && phase < 3 ? TaskAnswer::again : TaskAnswer::done;
}

TaskAnswer failing_task(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                        TransactionRecord* transaction) {
    // Recorded before the possible throw, so the failing call itself appears in g_calls.
    recording_task(context, phase, item, transaction);
    // Depends on the phase alone, not on the item; -1 matches no phase. The second code follows
    // the first in the status vector, where a test finds it in element 3.
    if (phase == g_fail_phase)
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_imp_exc});
    return phase >= 1 && phase < 3 ? TaskAnswer::again : TaskAnswer::done;
}

// Types 3 and 4 are served in that order by test tasks; type 1 has a row
// without a task.
constexpr DeferredTaskRow kTestRows[] = {
    {WORK_UPDATE_FORMAT, &recording_task},
    {WORK_CREATE_INDEX, &failing_task},
    {WORK_CREATE_RELATION, nullptr},
};

// Puts the test tasks in place of the engine's for the length of one test, and gives the tests a
// way to look at a transaction's work list and to end its savepoints.
class DeferredWorkTest : public ::testing::Test {
protected:
    // harness_ is a member, so it is already built when this body runs; calls recorded until then
    // are cleared here. The globals outlive each test and have to be reset for the next.
    DeferredWorkTest() {
        ENG_start_engine();
        DEFER_install_tasks(kTestRows, std::size(kTestRows));
        g_calls.clear();
        g_fail_phase = -1;
    }
    // The task table is shared by the whole process. The engine's own tasks return before harness_
    // is destroyed, because members go after this body.
    ~DeferredWorkTest() override { DDL_install_deferred_tasks(); }

    EngineContext* context() { return harness_.context(); }
    // Gives the code of the error that the call raised, or 0 when it raised none.
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.cache.harness.error_of(call); }

    // Keeps the list's order, which tests rely on by index. The pointers are good only until the
    // items are dropped, merged or run.
    static std::vector<DeferredWork*> items(TransactionRecord* transaction) {
        std::vector<DeferredWork*> list;
        for (DeferredWork* item = transaction->deferred_work; item; item = item->next)
            list.push_back(item);
        return list;
    }

    // Ends the newest savepoint: undone (its changes and work dropped) or
    // released into the one below.
    void end_savepoint(TransactionRecord* transaction, bool undo) {
        // One call serves both endings, and verb_count selects between them: nonzero has the
        // savepoint undone, 0 has it released.
        transaction->savepoints->verb_count = undo ? 1 : 0;
        REC_undo_savepoint(context(), transaction);
    }

    TransactionHarness harness_;
};

TEST_F(DeferredWorkTest, EqualPostsCountOnceAndSavepointsMergeOnRelease) {
    TransactionRecord* transaction = harness_.start();
    REC_start_savepoint(context(), transaction);
    // Trailing blanks are not part of a name: "T1  " is stored as "T1", so the next post finds
    // this item and raises its count to 2.
    DeferredWork* first = DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T1  ", 0);
    EXPECT_EQ(DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T1", 0), first);
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(first->name_view(), "T1");
    // Unnamed: the same item, never counted up.
    DeferredWork* unnamed = DEFER_queue_work(transaction, WORK_SCAN_RELATION, nullptr, 7);
    EXPECT_EQ(DEFER_queue_work(transaction, WORK_SCAN_RELATION, nullptr, 7), unnamed);
    EXPECT_EQ(unnamed->count, 1);
    // Another id, type or name is another item.
    EXPECT_NE(DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T1", 1), first);
    EXPECT_NE(DEFER_queue_named_work(transaction, WORK_CREATE_INDEX, "T1", 0), first);
    EXPECT_NE(DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T2", 0), first);
    EXPECT_TRUE(transaction->flags & TRF_DEFERRED_WORK);
    // Two posts each for the first item and the unnamed one make two items; the other id, the
    // other type and the other name add three.
    ASSERT_EQ(items(transaction).size(), 5u);

    // The same change under an inner savepoint is its own item until that
    // savepoint is released; then the two are one, counts added.
    REC_start_savepoint(context(), transaction);
    // Equal type, id and name are not enough for a match: the savepoint must be the same too, or
    // undoing the inner one could not take back just its own post.
    DeferredWork* inner = DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T1", 0);
    EXPECT_NE(inner, first);
    EXPECT_EQ(inner->count, 1);
    DEFER_queue_work(transaction, WORK_SCAN_RELATION, nullptr, 7);
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "T3", 0);
    // The five from before and three under the inner savepoint, two of which repeat outer items.
    ASSERT_EQ(items(transaction).size(), 8u);
    end_savepoint(transaction, false);

    const std::vector<DeferredWork*> merged = items(transaction);
    // Of the three inner items, T1 and the scan are merged into their outer twins and T3 moves
    // over: 8 - 2 = 6.
    ASSERT_EQ(merged.size(), 6u);
    EXPECT_EQ(merged[0], first);
    // Two posts outside and one inside: 2 + 1. The outer item survives the merge, so the pointer
    // in first stays good.
    EXPECT_EQ(first->count, 3);
    // An unnamed item is not counted up by a merge either.
    EXPECT_EQ(unnamed->count, 1);
    EXPECT_EQ(merged[5]->name_view(), "T3");
    // An item without an outer twin takes on the outer savepoint, so it would now be undone
    // together with first.
    EXPECT_EQ(merged[5]->savepoint, first->savepoint);
    EXPECT_EQ(harness_.cache.harness.error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

TEST_F(DeferredWorkTest, UndoDropsExactlyTheSavepointsItems) {
    TransactionRecord* transaction = harness_.start();
    DEFER_queue_named_work(transaction, WORK_POST_EVENT, "OUTER_EVENT", 0);
    DeferredWork* kept = DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "KEPT", 0);
    REC_start_savepoint(context(), transaction);
    // Repeats the outer name under the savepoint, to show that the undo leaves the outer item and
    // its count alone.
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "KEPT", 0);
    DEFER_queue_named_work(transaction, WORK_CREATE_INDEX, "GONE", 0);
    // A savepoint under which no record changed still gets its work undone.
    REC_start_savepoint(context(), transaction);
    DEFER_queue_named_work(transaction, WORK_CREATE_INDEX, "ALSO_GONE", 0);
    end_savepoint(transaction, true);
    // Five items were posted; undoing the inner savepoint removes ALSO_GONE alone. The next undo
    // takes the inner KEPT and GONE, which leaves two.
    ASSERT_EQ(items(transaction).size(), 4u);
    end_savepoint(transaction, true);

    std::vector<DeferredWork*> left = items(transaction);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->name_view(), "OUTER_EVENT");
    EXPECT_EQ(left[1], kept);
    EXPECT_EQ(kept->count, 1);
    // KEPT is still there and needs a task, so the flag must stay; a commit that trusted a cleared
    // flag would skip it.
    EXPECT_TRUE(transaction->flags & TRF_DEFERRED_WORK);

    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);

    // With only an event left the transaction has no work to run.
    TransactionRecord* events = harness_.start();
    DEFER_queue_named_work(events, WORK_POST_EVENT, "EVENT", 0);
    REC_start_savepoint(context(), events);
    DEFER_queue_named_work(events, WORK_CREATE_INDEX, "GONE", 0);
    EXPECT_TRUE(events->flags & TRF_DEFERRED_WORK);
    end_savepoint(events, true);
    left = items(events);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->type, WORK_POST_EVENT);
    // The undo has to work the flag out again from what is left; events alone do not set it.
    EXPECT_FALSE(events->flags & TRF_DEFERRED_WORK);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), events, false); }), 0);
}

TEST_F(DeferredWorkTest, PhasesRunInTableOrderAndAFailureCleansUpAndStaysActive) {
    TransactionRecord* transaction = harness_.start();
    // Posted first but run last within each phase, since the table's order decides between types
    // and the order of posting only within one type.
    DEFER_queue_named_work(transaction, WORK_CREATE_INDEX, "IDX", 0);
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "A", 0);
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "B", 0);
    // No row: passed over, and freed with the rest.
    DEFER_queue_named_work(transaction, WORK_CREATE_EXPRESSION_INDEX, "EXPR", 64);
    // Phase 3 is the last, so by then all three items have been through phases 1 and 2.
    g_fail_phase = 3;

    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
    EXPECT_EQ(harness_.status()[3], qel_imp_exc);
    // Each phase goes through the whole table before the next begins. IDX throws in phase 3, after
    // its call was recorded, and then phase 0 visits all three items, including the one that
    // failed: 3 x 3 + 3 = 12 calls.
    const std::vector<Call> failed = {
        {3, 1, "A"}, {3, 1, "B"}, {4, 1, "IDX"}, {3, 2, "A"}, {3, 2, "B"}, {4, 2, "IDX"},
        {3, 3, "A"}, {3, 3, "B"}, {4, 3, "IDX"}, {3, 0, "A"}, {3, 0, "B"}, {4, 0, "IDX"},
    };
    EXPECT_EQ(g_calls, failed);
    // Still active, its work all there.
    EXPECT_EQ(items(transaction).size(), 4u);
    EXPECT_TRUE(transaction->flags & TRF_DEFERRED_WORK);
    EXPECT_EQ(harness_.state_on_disk(transaction->number), TS_ACTIVE);

    // The retry starts again from phase 1 and commits.
    g_calls.clear();
    g_fail_phase = -1;
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0);
    // Three items in three phases. The clean-up phase 0 does not run when the work succeeds.
    ASSERT_EQ(g_calls.size(), 9u);
    EXPECT_EQ(g_calls.front(), (Call{3, 1, "A"}));
    EXPECT_EQ(g_calls.back(), (Call{4, 3, "IDX"}));
}

TEST_F(DeferredWorkTest, AFailingCleanUpPassRaisesItsOwnError) {
    TransactionRecord* transaction = harness_.start();
    DEFER_queue_named_work(transaction, WORK_CREATE_INDEX, "IDX", 0);
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "A", 0);
    // The task fails in phase 2 and again in the clean-up pass.
    g_fail_phase = 2;
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
    g_fail_phase = -1;
    // Both items outlast the failed commit, so it is the rollback that drops them.
    EXPECT_EQ(items(transaction).size(), 2u);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

TEST_F(DeferredWorkTest, WorkWithoutATaskIsPassedOverAndFreed) {
    TransactionRecord* transaction = harness_.start();
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "A", 0);
    // This type has a row with a null task, unlike a type with no row at all; neither may stop the
    // commit.
    DEFER_queue_named_work(transaction, WORK_CREATE_RELATION, "NEW_TABLE", 0);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{3, 1, "A"}, {3, 2, "A"}, {3, 3, "A"}}));
}

// The record layer's work for a changed catalogue row reaches the list.
TEST_F(DeferredWorkTest, TheRecordLayerPostsThroughTheInstalledRoute) {
    TransactionRecord* transaction = harness_.start();
    const SystemRowServices services = SYSROW_installed();
    // Checked first because the test calls straight through this pointer.
    ASSERT_NE(services.post_work, nullptr);
    // The padded name arrives as a catalogue column would hold it and is stored without its
    // blanks.
    services.post_work(context(), transaction, WORK_DELETE_RELATION, "GONE   ", 140);
    services.post_work(context(), transaction, WORK_CREATE_RELATION, nullptr, 0);
    const std::vector<DeferredWork*> list = items(transaction);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->type, WORK_DELETE_RELATION);
    EXPECT_EQ(list[0]->name_view(), "GONE");
    EXPECT_EQ(list[0]->id, 140);
    // A null name is allowed and gives an item with an empty name.
    EXPECT_EQ(list[1]->name_length, 0u);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

// Catalogue changes made under the system transaction run their work at once.
TEST_F(DeferredWorkTest, TheSystemTransactionsWorkRunsOnRequest) {
    TransactionRecord* system = harness_.db()->system_transaction;
    ASSERT_NE(system, nullptr);
    DEFER_queue_named_work(system, WORK_UPDATE_FORMAT, "RDB$RELATIONS", 0);
    DEFER_queue_named_work(system, WORK_UPDATE_FORMAT, "RDB$FIELDS", 0);
    // The test does not commit the system transaction, so its work is run by this separate call.
    EXPECT_EQ(error_of([&] { DEFER_run_system_work(context()); }), 0);
    // Two items in three phases each, the same phases as at a commit.
    EXPECT_EQ(g_calls.size(), 6u);
    // The list must be empty afterwards, or the next request would run the same work again.
    EXPECT_EQ(system->deferred_work, nullptr);
    EXPECT_FALSE(system->flags & TRF_DEFERRED_WORK);
}

TEST_F(DeferredWorkTest, LongNamesStayWhole) {
    TransactionRecord* transaction = harness_.start();
    // 300 bytes do not fit a length kept in one byte, and the different last byte shows whether
    // the end of the name is kept.
    std::string name(300, 'N');
    name[299] = 'Z';
    std::string padded = name + "   ";
    // The descriptor only points at the text, so padded has to live until the item is queued. It
    // describes 303 bytes, of which the three blanks are dropped again.
    const ValueDescriptor text =
        CONV_describe_text(DT_CHAR, 3, static_cast<uint16_t>(padded.size()), reinterpret_cast<uint8_t*>(padded.data()));
    DeferredWork* item = DEFER_queue_work(transaction, WORK_POST_EVENT, &text, 0);
    EXPECT_EQ(item->name_length, 300u);
    EXPECT_EQ(item->name_view(), name);
    // A zero byte follows the 300 of the name, so it can also be read as a C string.
    EXPECT_EQ(item->name[300], '\0');
    // A name differing only past 256 bytes is another item.
    std::string other = name;
    other[299] = 'Y';
    EXPECT_NE(DEFER_queue_named_work(transaction, WORK_POST_EVENT, other, 0), item);
    // The same name given as a string view finds the item that was queued from a descriptor, so
    // both ways must treat names alike.
    EXPECT_EQ(DEFER_queue_named_work(transaction, WORK_POST_EVENT, name, 0), item);
    EXPECT_EQ(item->count, 2);

    // A name ends at a zero byte; a number is named by its text.
    char zeroed[] = {'E', 'V', 0, 'X'};
    const ValueDescriptor cut = CONV_describe_text(DT_CHAR, 3, sizeof zeroed, zeroed);
    // Four bytes are described, but the zero at index 2 ends the name, so the X is lost.
    EXPECT_EQ(DEFER_queue_work(transaction, WORK_POST_EVENT, &cut, 0)->name_view(), "EV");
    int32_t number = 42;
    const ValueDescriptor integer = CONV_describe(DT_INTEGER, 4, &number);
    EXPECT_EQ(DEFER_queue_work(transaction, WORK_POST_EVENT, &integer, 0)->name_view(), "42");
    const ValueDescriptor empty = CONV_describe_text(DT_CHAR, 3, 0, zeroed);
    // The length decides, not the pointer: the descriptor leads to text, yet the name is empty.
    EXPECT_EQ(DEFER_queue_work(transaction, WORK_POST_EVENT, &empty, 0)->name_length, 0u);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

TEST_F(DeferredWorkTest, AnEventsOnlyCommitRunsNoTaskAndDeliversAfterTheCommit) {
    // Guards and locals end in reverse order: the session is closed first, then the inbox it
    // delivers to goes, and the table is detached last.
    auto detach = make_scope_guard([] { EVT_detach_table(); });
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = EVT_open_session(status);
    ASSERT_NE(session, 0u) << status_text(status);
    auto close = make_scope_guard([&] { EVT_close_session(session); });
    const plat::FileIdentity identity = harness_.db()->file->identity;
    // The raw bytes of the file's identity are the parent under which this database's events are
    // kept. With another parent the interest would never meet the engine's post.
    const std::string parent(reinterpret_cast<const char*>(&identity), sizeof identity);
    // Count 0 is answered at once (count 1); the next interest waits for a post.
    ASSERT_NE(queue_events(session, parent, {{"DONE", 0}}, inbox, 1, status), 0u) << status_text(status);
    ASSERT_TRUE(inbox.wait_for(1));
    ASSERT_NE(queue_events(session, parent, {{"DONE", 1}}, inbox, 2, status), 0u) << status_text(status);

    TransactionRecord* transaction = harness_.start();
    // Two equal posts become one item with count 2, which is delivered as a single post of 2.
    DEFER_queue_named_work(transaction, WORK_POST_EVENT, "DONE", 0);
    DEFER_queue_named_work(transaction, WORK_POST_EVENT, "DONE", 0);
    DEFER_queue_named_work(transaction, WORK_POST_EVENT, "UNWATCHED", 0);
    EXPECT_FALSE(transaction->flags & TRF_DEFERRED_WORK);
    // Still just the answer to the first interest: queuing an event must not deliver it.
    EXPECT_EQ(inbox.size(), 1u);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0);
    EXPECT_TRUE(g_calls.empty());
    // The delivery may arrive after the commit has returned, so the test waits for it instead of
    // looking at once.
    ASSERT_TRUE(inbox.wait_for(2));
    // Posted once with count 2: the event's count is 3 now.
    EXPECT_EQ(result_counts(inbox.at(1).result), (EventCounts{{"DONE", 3}}));
}

TEST_F(DeferredWorkTest, ARolledBackEventIsNeverPosted) {
    TransactionRecord* transaction = harness_.start();
    DEFER_queue_named_work(transaction, WORK_POST_EVENT, "NEVER", 0);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
    // Rollback retaining drops the work and keeps the transaction.
    TransactionRecord* retained = harness_.start();
    DEFER_queue_named_work(retained, WORK_UPDATE_FORMAT, "A", 0);
    DEFER_queue_named_work(retained, WORK_POST_EVENT, "NEVER", 0);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), retained, true); }), 0);
    // With retain set the transaction lives on, so work left in its list would be run by the next
    // commit.
    EXPECT_EQ(retained->deferred_work, nullptr);
    EXPECT_FALSE(retained->flags & TRF_DEFERRED_WORK);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), retained, false); }), 0);
    // Covers both transactions: neither rollback ran a task, and the last commit found nothing to
    // run.
    EXPECT_TRUE(g_calls.empty());
}

// The identity of the file at path (it must exist).
plat::FileIdentity identity_of(const std::string& path) {
    plat::OsError error{};
    // Opened for reading only. The identity is copied out before the file is closed, so it can be
    // compared later, even when the name has come to hold another file.
    const int fd = plat::open_file(path.c_str(), plat::FileAccess{.write = false}, &error);
    EXPECT_GE(fd, 0) << path;
    plat::FileIdentity identity{};
    EXPECT_TRUE(plat::file_identity(fd, &identity, &error));
    plat::close_file(fd, nullptr);
    return identity;
}

// F_OK asks only whether the name exists, not whether the file may be read or written.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(DeferredWorkTest, ADroppedShadowsFileGoesAfterTheCommitOnlyWhenItIsTheSameFile) {
    const std::string directory = harness_.cache.harness.directory();
    const std::string dropped = directory + "/dropped.shd";
    const std::string renamed = directory + "/renamed.shd";
    const std::string other = directory + "/other.shd";
    for (const std::string& path : {dropped, renamed, other})
        write_file(path, "pages");
    // The items keep a bare pointer to these identities, so both variables must outlive the commit
    // that reads them.
    plat::FileIdentity dropped_identity = identity_of(dropped);
    // The shadow set had "renamed" open, but the name now holds another file.
    plat::FileIdentity replaced_identity = identity_of(other);

    TransactionRecord* transaction = harness_.start();
    DEFER_queue_named_work(transaction, WORK_DELETE_SHADOW, dropped, 1)->task_data = &dropped_identity;
    // The name exists but its file has a different identity from the one given here, so the commit
    // must keep it.
    DEFER_queue_named_work(transaction, WORK_DELETE_SHADOW, renamed, 2)->task_data = &replaced_identity;
    // A row whose task never saw the file deletes nothing.
    DEFER_queue_named_work(transaction, WORK_DELETE_SHADOW, other, 3);
    DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "A", 0);
    // The work runs before the commit is recorded: the files are all there.
    DEFER_run_work(context(), transaction);
    // Four items were posted. A has been through its phases and is gone, while the three shadow
    // items stay, because their files may be deleted only once the commit is certain.
    EXPECT_EQ(items(transaction).size(), 3u);
    EXPECT_TRUE(exists(dropped));
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0);
    // Name and identity both agree, so this file alone is deleted.
    EXPECT_FALSE(exists(dropped));
    EXPECT_TRUE(exists(renamed));
    EXPECT_TRUE(exists(other));
    // A file that is kept because of its identity is reported in the server log, so that somebody
    // can find it.
    EXPECT_NE(harness_.cache.harness.server_log().find("renamed.shd kept"), std::string::npos);

    // A rolled-back drop leaves the file alone.
    TransactionRecord* rolled_back = harness_.start();
    plat::FileIdentity other_identity = identity_of(other);
    DEFER_queue_named_work(rolled_back, WORK_DELETE_SHADOW, other, 3)->task_data = &other_identity;
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), rolled_back, false); }), 0);
    EXPECT_TRUE(exists(other));
}

// Not derived from DeferredWorkTest, so the test task table is not installed here.
class PostEventTest : public NewDatabaseTest {};

TEST_F(PostEventTest, ARequestQueuesItsEventsWithTheirArguments) {
    ASSERT_EQ(create(), 0);
    // Three posts: PLAIN with blanks, WITH_ARG with the argument 42, and PLAIN again without
    // blanks. The first and the last should fall together into one item.
    const Bytes blr = Bytes{blr_version5, blr_begin, blr_post} + text_literal("PLAIN  ") +
                      Bytes{blr_post_with_argument} + text_literal("WITH_ARG") + text_literal("42") + Bytes{blr_post} +
                      text_literal("PLAIN") + Bytes{blr_end, blr_eoc};
    KEX_REQ* request = compile(blr);
    TransactionRecord* transaction = harness_.start();
    EXPECT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), 0);
    DeferredWork* first = transaction->deferred_work;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, WORK_POST_EVENT);
    EXPECT_EQ(first->name_view(), "PLAIN");
    // The second PLAIN was counted into the first item, which keeps its place ahead of WITH_ARG.
    EXPECT_EQ(first->count, 2);
    DeferredWork* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->name_view(), "WITH_ARG");
    // The argument is not part of the event's name; it hangs below the item as a dependent entry
    // of its own.
    ASSERT_NE(second->dependents, nullptr);
    EXPECT_EQ(second->dependents->name_view(), "42");
    EXPECT_EQ(second->next, nullptr);
    // Events posted by a request are no different from those queued directly: they leave the work
    // flag unset.
    EXPECT_FALSE(transaction->flags & TRF_DEFERRED_WORK);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0);
}

}  // namespace
