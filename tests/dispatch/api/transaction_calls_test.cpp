// transaction_calls_test.cpp: transactions over one and several databases
// through the public calls: starts and their refusals, the two-phase
// commit's order of calls, the ends that fail half-way, rollback over a
// lost connection, information over a chain, reconnect and cleanups; on
// the scripted image VTD_D and on the engine.
#include "dispatch/api/transaction_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/dispatch/api/transaction_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::images;
using Calls = std::vector<std::string>;

// The tests share two database handles, a_ and b_, and one pattern: attach, act, compare the
// images' call log, then call detach_all, which also proves that no handle leaked. A test that
// needs one database fills a_ or b_ and leaves the other at 0.
class TransactionCalls : public test::TransactionTest {
protected:
    // A transaction over two image databases: VTD_D's transactions 5 and 6.
    qel_tr_handle start_two() {
        // a_ is named first in the start, so its transaction gets number 5 and b_'s gets 6. That
        // holds only while the script's next is still 5, so a test that calls this in a loop must
        // assign a fresh TransactionScript between rounds.
        a_ = image_database("/data/a.kdb");
        b_ = image_database("/data/b.kdb");
        qel_tr_handle tr = 0;
        EXPECT_EQ(qel_start_transaction(status(), &tr, 2, &a_, 0, nullptr, &b_, 0, nullptr), 0) << status()[1];
        // Drops the two start lines, so that a test's expected calls begin with the first call it
        // makes itself.
        images().calls.clear();
        return tr;
    }
    void detach_all() {
        // The loop goes over addresses because the detach call takes the handle variable, not its
        // value. A variable still at 0 was not attached and is skipped.
        for (qel_db_handle* db : {&a_, &b_}) {
            if (*db) {
                EXPECT_EQ(qel_detach_database(status(), db), 0);
            }
        }
        // The count covers transaction handles as well as database handles, so a chain head or
        // member that a test left behind fails here.
        EXPECT_EQ(DISP_handle_count(), 0u);
    }
    qel_db_handle a_ = 0;
    qel_db_handle b_ = 0;
};

// ---- starts ----

TEST_F(TransactionCalls, StartsRefusedBeforeAnythingStays) {
    a_ = image_database("/data/a.kdb");
    // Allocating a handle and freeing it at once gives a value that did name a database but is
    // dead now. It is freed before the cases run, so that a_ is the only live handle they start
    // from.
    const qel_db_handle stale = DISP_new_handle(kRemoteImplementation, DispatchKind::database);
    DISP_free_handle(stale);
    qel_db_handle stale_variable = stale;
    // One real byte stands behind the claimed lengths -1 and 70000. The refusal has to come from
    // the length alone, since reading that many bytes would run past the array.
    const char tpb[] = {3};
    struct Case {
        const char* what;
        std::function<QEL_LONG(qel_tr_handle*)> start;
        // The value the variable holds before the call. It must be the same afterwards, so the
        // first case expects its 7 back and the others expect 0.
        qel_tr_handle variable;
        QEL_STATUS code;
        Calls calls;
    };
    // The script is not reset between cases, so transaction numbers run on through the table: the
    // three cases that get as far as a start use 5, 6 and 7. Adding or moving such a case changes
    // the numbers expected in the ones after it.
    const Case cases[] = {
        {"variable in use",
         [&](qel_tr_handle* t) { return qel_start_transaction(status(), t, 1, &a_, 0, nullptr); },
         7,
         qel_bad_trans_handle,
         {}},
        {"count 0", [&](qel_tr_handle* t) { return qel_start_transaction(status(), t, 0); }, 0, qel_badhndcnt, {}},
        {"negative count",
         [&](qel_tr_handle* t) { return qel_start_transaction(status(), t, -3); },
         0,
         qel_badhndcnt,
         {}},
        {"array of 0",
         [&](qel_tr_handle* t) { return qel_start_multiple(status(), t, 0, nullptr); },
         0,
         qel_badhndcnt,
         {}},
        {"no array",
         [&](qel_tr_handle* t) { return qel_start_multiple(status(), t, 2, nullptr); },
         0,
         qel_bad_db_handle,
         {}},
        // The first is started, then rolled back when the second fails.
        {"second database detached",
         [&](qel_tr_handle* t) {
             return qel_start_transaction(status(), t, 2, &a_, 0, nullptr, &stale_variable, 0, nullptr);
         },
         0,
         qel_bad_db_handle,
         {"VTD_D start 5", "VTD_D rollback 5"}},
        {"second has no variable",
         [&](qel_tr_handle* t) {
             // A bare nullptr passes through variable arguments as void*, which may be read back
             // as a character pointer but not as a qel_db_handle*, hence the cast here and not on
             // the parameter blocks.
             return qel_start_transaction(status(), t, 2, &a_, 0, nullptr, static_cast<qel_db_handle*>(nullptr), 0,
                                          nullptr);
         },
         0,
         qel_bad_db_handle,
         {"VTD_D start 6", "VTD_D rollback 6"}},
        {"negative parameter block length",
         [&](qel_tr_handle* t) {
             // The first entry is valid and the second is not. The expected start 7 and rollback 7
             // show that entries are checked as they are reached, not all of them up front.
             const QEL_TEB entries[] = {{&a_, 0, nullptr}, {&a_, -1, tpb}};
             return qel_start_multiple(status(), t, 2, entries);
         },
         0,
         qel_bad_tpb_form,
         {"VTD_D start 7", "VTD_D rollback 7"}},
        {"block length without a block",
         [&](qel_tr_handle* t) { return qel_start_transaction(status(), t, 1, &a_, 4, nullptr); },
         0,
         qel_bad_tpb_form,
         {}},
        {"block longer than 16 bits",
         [&](qel_tr_handle* t) {
             // 70000 does not fit in 16 bits. Cut to them it would become 70000 - 65536 = 4464 and
             // pass for a plausible length, so the full value has to be checked.
             const QEL_TEB entries[] = {{&a_, 70000, tpb}};
             return qel_start_multiple(status(), t, 1, entries);
         },
         0,
         qel_bad_tpb_form,
         {}},
    };
    for (const Case& c : cases) {
        images().calls.clear();
        qel_tr_handle tr = c.variable;
        EXPECT_EQ(c.start(&tr), c.code) << c.what;
        // The vector must hold this one code and nothing else, even in the cases where a rollback
        // of the first member ran after the error was found.
        EXPECT_EQ(test::status_codes(status()), std::vector<QEL_STATUS>{c.code}) << c.what;
        EXPECT_EQ(tr, c.variable) << c.what;
        EXPECT_EQ(images().calls, c.calls) << c.what;
        // Only a_ is left: the handles of members that were started and then rolled back must be
        // gone as well.
        EXPECT_EQ(DISP_handle_count(), 1u) << c.what;
    }
    detach_all();
}

TEST_F(TransactionCalls, AFailedStartKeepsItsOwnErrorAndRollsBackTheOthers) {
    a_ = image_database("/data/a.kdb");
    b_ = image_database("/data/b.kdb");
    // Transaction 7 is the third member, so two members are already running when the start fails.
    images().transactions.failures["start 7"] = qel_lock_timeout;
    images().transactions.failures["rollback 5"] = qel_lock_conflict;  // goes to a scratch vector
    qel_tr_handle tr = 0;
    // a_ is named twice, which is allowed and gives a third member without a third database.
    EXPECT_EQ(qel_start_transaction(status(), &tr, 3, &a_, 0, nullptr, &b_, 0, nullptr, &a_, 0, nullptr),
              qel_lock_timeout);
    EXPECT_EQ(test::status_codes(status()), std::vector<QEL_STATUS>{qel_lock_timeout});
    EXPECT_EQ(tr, 0u);
    // The failed start is logged but has no rollback, because it produced no transaction. The
    // rollbacks follow the order of the starts, and the failure of rollback 5 does not keep 6 from
    // being rolled back.
    EXPECT_EQ(images().calls,
              (Calls{"VTD_D start 5", "VTD_D start 6", "VTD_D start 7", "VTD_D rollback 5", "VTD_D rollback 6"}));
    detach_all();
}

TEST_F(TransactionCalls, AStartOverMoreThanSixteenDatabasesChainsThemAll) {
    a_ = image_database("/data/a.kdb");
    // Every entry points at the same variable, so one attached database is enough for a chain of
    // twenty members.
    std::vector<QEL_TEB> entries(20, QEL_TEB{&a_, 0, nullptr});
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_multiple(status(), &tr, static_cast<int16_t>(entries.size()), entries.data()), 0);
    EXPECT_EQ(DISP_handle(tr, DispatchKind::transaction)->implementation, kMultiDatabaseHead);
    // One database, one chain head and twenty members make 22 handles.
    EXPECT_EQ(DISP_handle_count(), 1u + 1u + 20u);
    // Each answer takes 7 bytes (item, two length bytes, four of number), so twenty of them and
    // the end item need 141 bytes and fit well within 512.
    EXPECT_EQ(ids(&tr, 512).ids.size(), 20u);
    EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
    EXPECT_EQ(tr, 0u);
    detach_all();
}

// ---- the two phases ----

TEST_F(TransactionCalls, ACommitPreparesEveryMemberWithOneDescriptionBeforeCommittingAny) {
    // The description carries the computer's name, so it is pinned here before the commit builds
    // the text. Otherwise the expected bytes would differ from one machine to the next.
    test::ScopedEnv env("KO_COMPUTER_NAME", "hosta");
    qel_tr_handle tr = start_two();
    // The head is looked at before the commit, because the commit ends the transaction and its
    // handle with it.
    const DispatchHandle* head = DISP_handle(tr, DispatchKind::transaction);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->implementation, kMultiDatabaseHead);
    ASSERT_EQ(qel_commit_transaction(status(), &tr), 0) << status()[1];
    EXPECT_EQ(tr, 0u);
    // Both information calls come first, since the description has to hold every member's id
    // before the first prepare can send it. Both prepares then come before the first commit, so a
    // refusal in phase one finds nothing committed.
    EXPECT_EQ(images().calls, (Calls{"VTD_D info 5", "VTD_D info 6", "VTD_D prepare 5", "VTD_D prepare 6",
                                     "VTD_D commit 5", "VTD_D commit 6"}));
    // After a leading 1 come tagged, length-prefixed items: 1 for the computer (5 bytes), then for
    // each member 2 for the database name (0x0b = 11 bytes) and 3 for the id (4 bytes, low byte
    // first, so 5 is 05 00 00 00). The zero bytes are appended as counted strings because a
    // literal turned into a string stops at its first zero.
    const std::string text = std::string("\x01") + "\x01\x05hosta" + "\x02\x0b/data/a.kdb" + "\x03\x04\x05" +
                             std::string(3, '\0') + "\x02\x0b/data/b.kdb" + "\x03\x04\x06" + std::string(3, '\0');
    const std::vector<uint8_t> expected(text.begin(), text.end());
    // Both members get identical bytes, so either database alone is enough to find the other one.
    EXPECT_EQ(images().transactions.prepared[5], expected);
    EXPECT_EQ(images().transactions.prepared[6], expected);
    detach_all();
}

// What the commit that ends a transaction asks, after the steps before it.
TEST_F(TransactionCalls, OnlyAnExplicitPrepareSinceTheLastRetainingEndSkipsPhaseOne) {
    using Step = std::function<QEL_LONG(qel_tr_handle*)>;
    const Step prepare_abc = [&](qel_tr_handle* t) { return qel_prepare_transaction_msg(status(), t, 3, "abc"); };
    const Step prepare = [&](qel_tr_handle* t) { return qel_prepare_transaction(status(), t); };
    const Step commit_retaining = [&](qel_tr_handle* t) { return qel_commit_retaining(status(), t); };
    const Step rollback_retaining = [&](qel_tr_handle* t) { return qel_rollback_retaining(status(), t); };
    // The calls of a commit that finds no explicit prepare in force: it asks for the ids, prepares
    // with its own description, then commits.
    const Calls both_phases{"VTD_D info 5",    "VTD_D info 6",   "VTD_D prepare 5",
                            "VTD_D prepare 6", "VTD_D commit 5", "VTD_D commit 6"};
    const Calls phase_two{"VTD_D commit 5", "VTD_D commit 6"};
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Calls steps_calls;
        Calls commit_calls;
        // The word "description" is a marker, not the expected text: it asks only that the message
        // begins with byte 1, as a generated description does. Other values are compared whole. An
        // empty one looks the same as no prepare at all, so steps_calls is what proves that the
        // prepare was made.
        std::string kept;  // what transaction 5 was prepared with last
    };
    // In the last case the retaining rollback cancels the explicit prepare. The commit therefore
    // runs both phases, and its own description replaces "abc" as the last message that
    // transaction 5 got.
    const Case cases[] = {
        {"prepare with a message", {prepare_abc}, {"VTD_D prepare 5", "VTD_D prepare 6"}, phase_two, "abc"},
        {"prepare", {prepare}, {"VTD_D prepare 5", "VTD_D prepare 6"}, phase_two, ""},
        {"commit retaining",
         {commit_retaining},
         {"VTD_D commit retaining 5", "VTD_D commit retaining 6"},
         both_phases,
         "description"},
        {"prepare, then rollback retaining",
         {prepare_abc, rollback_retaining},
         {"VTD_D prepare 5", "VTD_D prepare 6", "VTD_D rollback retaining 5", "VTD_D rollback retaining 6"},
         both_phases,
         "description"},
    };
    for (const Case& c : cases) {
        // Sets the numbering back to 5 and forgets the messages of the previous case. Without this
        // the second round would start transactions 7 and 8.
        images().transactions = test::TransactionScript{};
        qel_tr_handle tr = start_two();
        for (const Step& step : c.steps)
            ASSERT_EQ(step(&tr), 0) << c.what;
        EXPECT_EQ(images().calls, c.steps_calls) << c.what;
        images().calls.clear();
        ASSERT_EQ(qel_commit_transaction(status(), &tr), 0) << c.what;
        EXPECT_EQ(images().calls, c.commit_calls) << c.what;
        const std::vector<uint8_t>& kept = images().transactions.prepared[5];
        if (c.kept == "description") {
            EXPECT_EQ(kept.at(0), 1) << c.what;
        } else {
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.kept) << c.what;
        }
        detach_all();
    }
}

TEST_F(TransactionCalls, AnEndThatFailsHalfWayKeepsOnlyTheMembersNotYetEnded) {
    struct Case {
        const char* what;
        std::string failing;  // the call that fails once
        bool commit;
        Calls first;   // the calls of the failing end
        Calls second;  // those of the rollback after it
    };
    // A member leaves the chain once it has ended. When commit 6 fails, 5 is already committed and
    // the later rollback reaches only 6; when prepare 6 or info 5 fails, no member has ended and
    // the rollback reaches both.
    const Case cases[] = {
        {"commit of the second",
         "commit 6",
         true,
         {"VTD_D info 5", "VTD_D info 6", "VTD_D prepare 5", "VTD_D prepare 6", "VTD_D commit 5", "VTD_D commit 6"},
         {"VTD_D rollback 6"}},
        {"prepare of the second",
         "prepare 6",
         true,
         {"VTD_D info 5", "VTD_D info 6", "VTD_D prepare 5", "VTD_D prepare 6"},
         {"VTD_D rollback 5", "VTD_D rollback 6"}},
        {"information of the first", "info 5", true, {"VTD_D info 5"}, {"VTD_D rollback 5", "VTD_D rollback 6"}},
        {"rollback of the second", "rollback 6", false, {"VTD_D rollback 5", "VTD_D rollback 6"}, {"VTD_D rollback 6"}},
    };
    for (const Case& c : cases) {
        images().transactions = test::TransactionScript{};
        qel_tr_handle tr = start_two();
        // The head's value is remembered to show that the caller's variable still names the same
        // transaction after the failure, even when one of its members is already gone.
        const qel_tr_handle kept = tr;
        images().transactions.failures[c.failing] = qel_lock_timeout;
        EXPECT_EQ(c.commit ? qel_commit_transaction(status(), &tr) : qel_rollback_transaction(status(), &tr),
                  qel_lock_timeout)
            << c.what;
        EXPECT_EQ(test::status_codes(status()), std::vector<QEL_STATUS>{qel_lock_timeout}) << c.what;
        EXPECT_EQ(tr, kept) << c.what;
        EXPECT_EQ(images().calls, c.first) << c.what;
        images().calls.clear();
        // In the last case the call that failed is the very one made next, so its scripted failure
        // has to be removed before the rollback can succeed.
        images().transactions.failures.clear();
        EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0) << c.what;
        EXPECT_EQ(tr, 0u) << c.what;
        EXPECT_EQ(images().calls, c.second) << c.what;
        detach_all();
    }
}

// A rollback whose connection is gone still ends the transaction: these
// three errors count as success; any other stops the rollback.
TEST_F(TransactionCalls, RollbackCountsTheThreeNetworkErrorsAsSuccess) {
    struct Case {
        QEL_STATUS code;
        bool counts_as_success;
    };
    // qel_net_connect_err is listed to show that the rule covers exactly three codes and does not
    // stretch to every error of the network kind.
    const Case cases[] = {
        {qel_network_error, true},  // 335544721
        {qel_net_read_err, true},   // 335544726
        {qel_net_write_err, true},  // 335544727
        {qel_net_connect_err, false}, {qel_lock_timeout, false},
    };
    for (const Case& c : cases) {
        images().transactions = test::TransactionScript{};
        qel_tr_handle tr = start_two();
        // Both members answer with the same code, so the error has to be accepted for each member
        // in turn, not just for the last one.
        images().transactions.failures["rollback 5"] = c.code;
        images().transactions.failures["rollback 6"] = c.code;
        if (c.counts_as_success) {
            EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0) << c.code;
            // The vector must read as plain success; the error that was passed over may not remain
            // in it.
            EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, 0, 0})) << c.code;
            EXPECT_EQ(tr, 0u) << c.code;
            EXPECT_EQ(images().calls, (Calls{"VTD_D rollback 5", "VTD_D rollback 6"})) << c.code;
        } else {
            EXPECT_EQ(qel_rollback_transaction(status(), &tr), c.code) << c.code;
            EXPECT_NE(tr, 0u) << c.code;
            // The refused rollback left the transaction with the caller. Once the failures are
            // gone, the same variable can be used to end it.
            images().transactions.failures.clear();
            EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0) << c.code;
        }
        detach_all();
    }
    // One database: the same.
    images().transactions = test::TransactionScript{};
    a_ = image_database("/data/a.kdb");
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 1, &a_, 0, nullptr), 0);
    // With a single database no chain head is made: the caller's variable holds the handle that
    // carries the implementation itself. The rule for lost connections therefore has to hold on
    // this path too.
    EXPECT_EQ(DISP_handle(tr, DispatchKind::transaction)->implementation, 5);
    images().transactions.failures["rollback 5"] = qel_net_read_err;
    EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
    EXPECT_EQ(tr, 0u);
    detach_all();
}

// ---- information ----

TEST_F(TransactionCalls, InformationOverTwoImplementationsAnswersEachIdThenOneEnd) {
    qel_db_handle engine = engine_database("info.kdb");
    b_ = image_database("/data/b.kdb");
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 2, &engine, 0, nullptr, &b_, 0, nullptr), 0) << status()[1];
    const DispatchHandle* head = DISP_handle(tr, DispatchKind::transaction);
    ASSERT_EQ(head->implementation, kMultiDatabaseHead);
    // The chain is followed from the head through next, in the order the databases were named.
    // Each member's parent is its database, and a next of 0 marks the last member.
    const DispatchHandle* first = DISP_handle(head->next, DispatchKind::transaction);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->implementation, kEngineImplementation);
    EXPECT_EQ(first->parent, engine);
    const DispatchHandle* second = DISP_handle(first->next, DispatchKind::transaction);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->parent, b_);
    EXPECT_EQ(second->next, 0u);

    const test::TransactionTest::IdReply whole = ids(&tr);
    ASSERT_EQ(whole.ids.size(), 2u);
    EXPECT_EQ(state(engine, whole.ids[0]), TS_ACTIVE);
    // The image numbers its own transactions, so this is 5 although the member stands second in
    // the chain.
    EXPECT_EQ(whole.ids[1], 5u);
    EXPECT_EQ(whole.stop, 1);
    // Room for the engine's answer and its end item only: the image writes
    // over that end item and is cut to the truncation item, which ends the
    // reply.
    const test::TransactionTest::IdReply cut = ids(&tr, 9);
    // The image needs 8 bytes for its answer and end item, more than is left of the 9 after the
    // engine's answer. The first id therefore survives and the reply stops at item 2 instead of 1.
    EXPECT_EQ(cut.ids, std::vector<uint32_t>{whole.ids[0]});
    EXPECT_EQ(cut.stop, 2);

    EXPECT_EQ(qel_commit_transaction(status(), &tr), 0) << status()[1];
    // The state is asked through the engine's database, so this has to come before the detach.
    // That handle is a local variable which detach_all does not know, and it must be gone before
    // detach_all expects a count of 0.
    EXPECT_EQ(state(engine, whole.ids[0]), TS_COMMITTED);
    EXPECT_EQ(qel_detach_database(status(), &engine), 0);
    detach_all();
}

// ---- the engine ----

TEST_F(TransactionCalls, TwoEngineDatabasesCommitInOneTransaction) {
    a_ = engine_database("one.kdb");
    b_ = engine_database("two.kdb");
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 2, &a_, 0, nullptr, &b_, 0, nullptr), 0) << status()[1];
    // The numbers are fetched while the transaction is open. After the commit its handle is gone,
    // and they are the only way left to ask each database about its outcome.
    const std::vector<uint32_t> numbers = ids(&tr).ids;
    ASSERT_EQ(numbers.size(), 2u);
    ASSERT_EQ(qel_commit_transaction(status(), &tr), 0) << status()[1];
    EXPECT_EQ(tr, 0u);
    EXPECT_EQ(state(a_, numbers[0]), TS_COMMITTED);
    EXPECT_EQ(state(b_, numbers[1]), TS_COMMITTED);
    // Each was prepared with a description, and its limbo row went with
    // the commit.
    for (qel_db_handle db : {a_, b_}) {
        EXPECT_TRUE(limbo(db).empty());
        // No row marked committed may remain either. Such a row is what stays behind when a limbo
        // transaction is ended through a reconnect, not after a commit that ran to its end.
        EXPECT_TRUE(limbo(db, LimboState::committed).empty());
    }
    detach_all();
}

TEST_F(TransactionCalls, TheSameDatabaseTwiceIsTwoSubTransactions) {
    a_ = engine_database("twice.kdb");
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 2, &a_, 0, nullptr, &a_, 0, nullptr), 0) << status()[1];
    const DispatchHandle* head = DISP_handle(tr, DispatchKind::transaction);
    // The members' handle values are read from the chain itself, so that the lookup below is
    // compared with a value it did not supply.
    const uint32_t first = head->next;
    const uint32_t second = DISP_handle(first, DispatchKind::transaction)->next;
    EXPECT_EQ(DISP_handle(second, DispatchKind::transaction)->parent, a_);
    // Every later call on the database finds the first.
    EXPECT_EQ(DISP_find_sub_transaction(a_, tr), first);
    const std::vector<uint32_t> numbers = ids(&tr).ids;
    ASSERT_EQ(numbers.size(), 2u);
    // Different numbers prove that the engine really started two transactions and did not hand out
    // the same one twice.
    EXPECT_NE(numbers[0], numbers[1]);
    ASSERT_EQ(qel_commit_transaction(status(), &tr), 0) << status()[1];
    for (uint32_t number : numbers)
        EXPECT_EQ(state(a_, number), TS_COMMITTED) << number;
    detach_all();
}

TEST_F(TransactionCalls, ADetachedSecondDatabaseRollsBackTheFirst) {
    a_ = engine_database("kept.kdb");
    qel_db_handle gone = engine_database("gone.kdb");
    // The value is copied before the detach, which is given the variable gone itself, so stale
    // still holds the handle that used to be live.
    qel_db_handle stale = gone;
    ASSERT_EQ(qel_detach_database(status(), &gone), 0);
    qel_tr_handle tr = 0;
    EXPECT_EQ(qel_start_transaction(status(), &tr, 2, &a_, 0, nullptr, &stale, 0, nullptr), qel_bad_db_handle);
    EXPECT_EQ(tr, 0u);
    EXPECT_EQ(DISP_handle_count(), 1u);
    // The engine refuses to detach a database with a transaction open.
    detach_all();
}

// ---- reconnect and cleanups ----

TEST_F(TransactionCalls, ReconnectMakesAHandleOfTheDatabase) {
    a_ = image_database("/data/a.kdb");
    // A variable that is not 0 is refused even though the database and the id are good, so that a
    // transaction it may still name is not lost.
    qel_tr_handle tr = 3;
    // The id is the number 9 in four bytes, low byte first. The image takes its number from here
    // and not from next, so the calls below say 9 where a start would have said 5.
    const char id[] = {9, 0, 0, 0};
    EXPECT_EQ(qel_reconnect_transaction(status(), &a_, &tr, 4, id), qel_bad_trans_handle);
    tr = 0;
    // This handle is live but of the other kind, so the refusal must come from checking the kind
    // and not merely whether the handle exists. It is freed right after, or the final count would
    // not reach 0.
    qel_db_handle not_database = DISP_new_handle(kRemoteImplementation, DispatchKind::transaction);
    EXPECT_EQ(qel_reconnect_transaction(status(), &not_database, &tr, 4, id), qel_bad_db_handle);
    DISP_free_handle(not_database);
    images().transactions.failures["reconnect 9"] = qel_no_recon;
    EXPECT_EQ(qel_reconnect_transaction(status(), &a_, &tr, 4, id), qel_no_recon);
    EXPECT_EQ(tr, 0u);
    images().transactions.failures.clear();
    ASSERT_EQ(qel_reconnect_transaction(status(), &a_, &tr, 4, id), 0);
    EXPECT_EQ(DISP_handle(tr, DispatchKind::transaction)->parent, a_);
    EXPECT_EQ(qel_commit_transaction(status(), &tr), 0);
    // Two reconnects are logged: the one the image refused and the one that worked. The two calls
    // refused for their handles did not get as far as the image.
    EXPECT_EQ(images().calls, (Calls{"VTD_D reconnect 9", "VTD_D reconnect 9", "VTD_D commit 9"}));
    detach_all();
}

struct CleanupLog {
    std::vector<std::string> lines;
};

// The log travels through the untyped argument given at registration, so it has to outlive the
// transaction's end. The line holds the handle value that the cleanup was given.
void note_first(qel_tr_handle transaction, void* argument) {
    static_cast<CleanupLog*>(argument)->lines.push_back("first " + std::to_string(transaction));
}
void note_second(qel_tr_handle transaction, void* argument) {
    static_cast<CleanupLog*>(argument)->lines.push_back("second " + std::to_string(transaction));
}

TEST_F(TransactionCalls, CleanupsRunOnceAfterTheEndNewestFirstWithTheHandleValue) {
    using End = std::function<QEL_LONG(qel_tr_handle*)>;
    const std::pair<const char*, End> ends[] = {
        {"commit", [&](qel_tr_handle* t) { return qel_commit_transaction(status(), t); }},
        {"rollback", [&](qel_tr_handle* t) { return qel_rollback_transaction(status(), t); }},
        // The dispatcher's own end asks no implementation and leaves the
        // variable alone.
        {"forget", [&](qel_tr_handle* t) { return DISP_forget_transaction(status(), t); }},
    };
    for (const auto& [what, end] : ends) {
        qel_tr_handle tr = start_two();
        CleanupLog log;
        ASSERT_EQ(qel_register_transaction_cleanup(status(), &tr, note_first, &log), 0);
        ASSERT_EQ(qel_register_transaction_cleanup(status(), &tr, note_second, &log), 0);
        // The same function with the same argument is accepted but not added again, which is why
        // "first" appears once in the expected lines. This call also passes no status vector.
        ASSERT_EQ(qel_register_transaction_cleanup(nullptr, &tr, note_first, &log), 0);  // already there
        const qel_tr_handle value = tr;
        // The failure sits on the second member, so the end stops with the first member already
        // ended. Even then no cleanup may run, because the transaction as a whole is still open.
        images().transactions.failures["commit 6"] = qel_lock_timeout;
        images().transactions.failures["rollback 6"] = qel_lock_timeout;
        // A failed end runs nothing.
        if (std::string(what) != "forget") {
            EXPECT_EQ(end(&tr), qel_lock_timeout) << what;
            EXPECT_TRUE(log.lines.empty()) << what;
            images().transactions.failures.clear();
        }
        images().calls.clear();
        ASSERT_EQ(end(&tr), 0) << what;
        const std::string v = std::to_string(value);
        // The cleanups get the value the variable held before the end, although after a commit or
        // rollback the variable itself is already 0 when the test looks at it.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"second " + v, "first " + v})) << what;
        if (std::string(what) == "forget") {
            EXPECT_EQ(tr, value);
            EXPECT_EQ(images().calls, Calls{});
        } else {
            EXPECT_EQ(tr, 0u);
        }
        EXPECT_EQ(DISP_handle(value, DispatchKind::transaction), nullptr) << what;
        // The forget round leaves its scripted failures in place, and every round moves the
        // numbering on. Both are reset here, because the next round's failures are tied to
        // transaction 6.
        images().transactions = test::TransactionScript{};
        detach_all();
    }
}

TEST_F(TransactionCalls, EveryCallRefusesAValueThatIsNotALiveTransaction) {
    a_ = image_database("/data/a.kdb");
    // A dead value of the right kind: it did name a transaction, so only its being freed can make
    // the calls refuse it.
    const uint32_t freed = DISP_new_handle(kRemoteImplementation, DispatchKind::transaction);
    DISP_free_handle(freed);
    char buffer[8];
    using Call = std::function<QEL_LONG(QEL_STATUS*, qel_tr_handle*)>;
    const std::tuple<const char*, Call, QEL_STATUS> calls[] = {
        {"commit retaining", [](QEL_STATUS* s, qel_tr_handle* t) { return qel_commit_retaining(s, t); },
         qel_bad_trans_handle},
        {"rollback retaining", [](QEL_STATUS* s, qel_tr_handle* t) { return qel_rollback_retaining(s, t); },
         qel_bad_trans_handle},
        {"prepare", [](QEL_STATUS* s, qel_tr_handle* t) { return qel_prepare_transaction(s, t); },
         qel_bad_trans_handle},
        {"prepare message", [](QEL_STATUS* s, qel_tr_handle* t) { return qel_prepare_transaction_msg(s, t, 2, "ab"); },
         qel_bad_trans_handle},
        {"information",
         [&](QEL_STATUS* s, qel_tr_handle* t) { return qel_transaction_info(s, t, 1, "\x04", 8, buffer); },
         qel_bad_trans_handle},
        // These two answer with the database code whatever the value.
        {"cleanup",
         [](QEL_STATUS* s, qel_tr_handle* t) { return qel_register_transaction_cleanup(s, t, note_first, nullptr); },
         qel_bad_db_handle},
        {"forget", [](QEL_STATUS* s, qel_tr_handle* t) { return DISP_forget_transaction(s, t); }, qel_bad_db_handle},
    };
    for (const auto& [what, call, code] : calls) {
        // The four values are an empty variable, a freed transaction, a live handle that is a
        // database, and a number that was not handed out. Each call must answer them alike and
        // leave the variable as it was.
        for (const uint32_t value : {0u, freed, a_, 0xFFFFFFFFu}) {
            qel_tr_handle variable = value;
            EXPECT_EQ(call(status(), &variable), code) << what << " " << value;
            // Repeated without a status vector: the code must still come back as the return value,
            // and the null must not be written through.
            EXPECT_EQ(call(nullptr, &variable), code) << what << " " << value;
            EXPECT_EQ(variable, value) << what;
        }
        // Here the pointer to the variable is itself null, which has to give the same code as a
        // bad value.
        EXPECT_EQ(call(status(), nullptr), code) << what;
    }
    // The refusals happen in the dispatcher, so the image must not have been called at all, even
    // for the value that names its own database.
    EXPECT_EQ(images().calls, Calls{});
    detach_all();
}

}  // namespace
}  // namespace Kolvane
