// request_lifecycle_test.cpp: starting requests, the message exchange with
// its errors, unwinding, the counters of a run and the instances one
// attachment may run at once.
#include "tests/engine/requests/executor/executor_fixture.h"

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_services.h"

namespace Kolvane::test {
namespace {

class RequestLifecycle : public ExecutorTest {};

// receive 0 (an integer), send 1 with it doubled.
Bytes doubling() {
    return program(message(0, {{blr_long, 0}}) + message(1, {{blr_long, 0}}) +
                   receiving(0, sending(1, assign(binary(blr_multiply, param(0, 0), int_literal(2)), param(1, 0)))));
}

// Every row of T with ID above the input, sent one by one with a flag
// word, then a last message with the flag 0.
Bytes rows_above() {
    return program(message(0, {{blr_long, 0}}) + message(1, {{blr_long, 0}, varying_type(20), {blr_short, 0}}) +
                   receiving(0, block_of({for_t(binary(blr_gtr, field(0, "ID"), param(0, 0)),
                                                sending(1, block_of({assign(field(0, "ID"), param(1, 0)),
                                                                     assign(field(0, "NAME"), param(1, 1)),
                                                                     assign(int_literal(1), param(1, 2))}))),
                                          sending(1, assign(int_literal(0), param(1, 2)))})));
}

TEST_F(RequestLifecycle, ExchangesMessagesUntilTheEnd) {
    KEX_REQ* request = prepare(doubling());
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    EXPECT_TRUE(request->flags & REQF_ACTIVE);
    EXPECT_EQ(request->run_time.operation, REQ_RECEIVE);
    Message in = message_of(request, 0);
    in.set_int(0, 21);
    send(request, in);
    EXPECT_EQ(request->run_time.operation, REQ_SEND);
    EXPECT_EQ(receive(request, 1).get_int(0), 42);
    EXPECT_FALSE(request->flags & REQF_ACTIVE) << "the top node returned";
    EXPECT_EQ(request->start_time, 0);
    // Started again, it runs afresh.
    EXE_start(context(), request, transaction);
    in.set_int(0, -5);
    send(request, in);
    EXPECT_EQ(receive(request, 1).get_int(0), -10);
    commit(transaction);
}

TEST_F(RequestLifecycle, ForLoopSendsTheRowsItsBooleanSelects) {
    store({{.id = 1, .name = "one"}, {.id = 5, .name = "five"}, {.id = 3, .name = "three"}, {.id = 9, .name = "nine"}});
    KEX_REQ* request = prepare(rows_above());
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    Message in = message_of(request, 0);
    in.set_int(0, 2);
    send(request, in);
    std::vector<std::pair<int64_t, std::string>> seen;
    for (const Message& m : receive_all(request, 1))
        seen.emplace_back(m.get_int(2) ? m.get_int(0) : -1, m.get_int(2) ? m.get_text(1) : "end");
    const std::vector<std::pair<int64_t, std::string>> expected{{5, "five"}, {3, "three"}, {9, "nine"}, {-1, "end"}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    commit(transaction);
}

// Exchanges out of step or of the wrong size are refused and copy nothing.
TEST_F(RequestLifecycle, ExchangeErrors) {
    KEX_REQ* request = prepare(doubling());
    TransactionRecord* transaction = begin();
    Message in = message_of(request, 0);
    in.set_int(0, 4);

    // Not started: nothing to exchange with.
    EXPECT_EQ(error_of([&] { send(request, in); }), qel_req_sync);
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_req_sync);

    EXE_start(context(), request, transaction);
    // A second start of a running request.
    EXPECT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), qel_req_sync);
    EXPECT_EQ(status()[3], qel_reqinuse);
    // It waits to receive: a receive, or a send of another message, is out of step.
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_req_sync);
    Message other = message_of(request, 1);
    EXPECT_EQ(error_of([&] { send(request, other); }), qel_req_sync);
    // One byte short, one byte long.
    Message shorter = in;
    shorter.bytes.pop_back();
    EXPECT_EQ(error_of([&] { send(request, shorter); }), qel_port_len);
    EXPECT_EQ(status()[3], 3);
    EXPECT_EQ(status()[5], 4);
    Message longer = in;
    longer.bytes.push_back(0);
    EXPECT_EQ(error_of([&] { send(request, longer); }), qel_port_len);
    EXPECT_EQ(request->run_time.operation, REQ_RECEIVE) << "the refused sends changed nothing";

    send(request, in);
    // It waits to send: a send to it is out of step, a short receive buffer too small.
    EXPECT_EQ(error_of([&] { send(request, in); }), qel_req_sync);
    uint8_t small[3] = {};
    EXPECT_EQ(error_of([&] { EXE_receive(context(), request, 1, sizeof small, small); }), qel_port_len);
    EXPECT_EQ(error_of([&] { receive(request, 0); }), qel_req_sync);
    EXPECT_EQ(receive(request, 1).get_int(0), 8);
    commit(transaction);
}

TEST_F(RequestLifecycle, StartRefusesAPreparedTransaction) {
    KEX_REQ* request = prepare(doubling());
    TransactionRecord* transaction = begin();
    TRN_prepare(context(), transaction, 0, nullptr);
    EXPECT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), qel_req_no_trans);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    commit(transaction);
}

// Unwinding a request in the middle of a FOR closes its stream and leaves
// it inactive; it can start again.
TEST_F(RequestLifecycle, UnwindClosesStreamsAndStopsTheRequest) {
    store({{.id = 1}, {.id = 2}});
    KEX_REQ* request = prepare(rows_above());
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    Message in = message_of(request, 0);
    in.set_int(0, 0);
    send(request, in);
    EXPECT_EQ(receive(request, 1).get_int(0), 1);
    request->flags |= kRequestReserved;
    EXE_unwind(context(), request);
    EXPECT_FALSE(request->flags & (REQF_ACTIVE | REQF_OWN_SAVEPOINTS | kRequestReserved));
    EXPECT_TRUE(request->flags & REQF_UNWOUND);
    const RequestVector<StreamBlock>* sources = request->loop_sources;
    ASSERT_NE(sources, nullptr);
    for (uint32_t i = 0; i < sources->count; ++i) {
        if (StreamBlock* source = sources->items[i]) {
            EXPECT_FALSE(reinterpret_cast<SourceImpure*>(request->impure_at(source->impure_offset))->flags & kRsbOpen);
        }
    }
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_req_sync);
    EXE_start(context(), request, transaction);
    send(request, in);
    EXPECT_EQ(receive(request, 1).get_int(0), 1);
    EXPECT_EQ(receive(request, 1).get_int(0), 2);
    EXPECT_EQ(receive(request, 1).get_int(2), 0);
    commit(transaction);
}

// Stopped while it waits inside a block, a request undoes what it did
// under the savepoints it left on the transaction's stack; what came
// before it stays.
TEST_F(RequestLifecycle, UnwindInsideABlockUndoesItsSavepoints) {
    KEX_REQ* request = prepare(program(message(1, {{blr_long, 0}}) +
                                       block_with(sending(1, assign(int_literal(1), param(1, 0))),
                                                  {{{any_error()}, sending(1, assign(int_literal(2), param(1, 0)))}})));
    TransactionRecord* transaction = begin();
    store_in(transaction, 5);
    Savepoint* before = transaction->savepoints;
    EXE_start(context(), request, transaction);
    EXPECT_NE(transaction->savepoints, before) << "the block's savepoint waits with it";
    store_in(transaction, 6);
    EXE_unwind(context(), request);
    EXPECT_EQ(transaction->savepoints, before);
    commit(transaction);
    EXPECT_EQ(ids(), (std::vector<int32_t>{5}));
}

// A transaction that ends while a request runs in it takes the request down.
TEST_F(RequestLifecycle, EndOfTheTransactionUnwindsItsRequests) {
    store({{.id = 1}, {.id = 2}});
    KEX_REQ* request = prepare(rows_above());
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    Message in = message_of(request, 0);
    send(request, in);
    commit(transaction);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    EXPECT_EQ(request->transaction, nullptr);
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_req_sync);
}

// The run's savepoint is released when the run ends, so the transaction
// is left as it was (its own savepoint on top).
TEST_F(RequestLifecycle, RunsLeaveNoSavepointBehind) {
    KEX_REQ* request = prepare(doubling());
    TransactionRecord* transaction = begin();
    Savepoint* before = transaction->savepoints;
    EXE_start(context(), request, transaction);
    EXPECT_EQ(transaction->savepoints, before);
    Message in = message_of(request, 0);
    send(request, in);
    EXPECT_EQ(transaction->savepoints, before);
    receive(request, 1);
    EXPECT_EQ(transaction->savepoints, before);
    // One that waits inside a block twice leaves nothing either once it ends.
    KEX_REQ* blocked = prepare(program(
        message(1, {{blr_long, 0}}) +
        block_with(block_of({sending(1, assign(int_literal(1), param(1, 0))),
                             sending(1, assign(int_literal(2), param(1, 0)))}),
                   {{{any_error()}, sending(1, assign(int_literal(3), param(1, 0)))}}) +
        sending(1, assign(int_literal(4), param(1, 0)))));
    EXE_start(context(), blocked, transaction);
    store_in(transaction, 8);
    const std::vector<Message> values = receive_all(blocked, 1);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2].get_int(0), 4);
    EXPECT_FALSE(blocked->flags & REQF_ACTIVE);
    EXPECT_EQ(transaction->savepoints, before);
    commit(transaction);
    EXPECT_EQ(ids(), (std::vector<int32_t>{8})) << "released, not undone";
}

// ---- requests that change nothing run under no savepoint of their own ----

// A loop over T sending 10 / (ID - 3) for each row, then a last message
// with the flag 0: it fails at the row of ID 3.
Bytes sending_until_three() {
    return program(message(1, {{blr_long, 0}, {blr_short, 0}}) +
                   block_of({for_t({}, sending(1, block_of({assign(binary(blr_divide, int_literal(10),
                                                                          binary(blr_subtract, field(0, "ID"),
                                                                                 int_literal(3))),
                                                                   param(1, 0)),
                                                            assign(int_literal(1), param(1, 1))}))),
                             sending(1, assign(int_literal(0), param(1, 1)))}));
}

// A loop over T that erases each row and fails after erasing the row of
// ID 2, in one run (it sends nothing until the end).
Bytes changing_until_two() {
    return program(message(1, {{blr_long, 0}}) +
                   block_of({for_t({}, block_of({Bytes{blr_erase, 0},
                                                 if_then(binary(blr_eql, field(0, "ID"), int_literal(2)),
                                                         failing_assignment(param(1, 0)))})),
                             sending(1, assign(int_literal(0), param(1, 0)))}));
}

// Whether a request's runs make savepoints is judged once, at its first
// start: a request that only exchanges messages, loops, branches and
// assigns makes none; anything that may change a record, a row lock, a
// block with handlers or a savepoint statement keeps one per run.
TEST_F(RequestLifecycle, ARequestThatChangesNothingRunsWithoutSavepoints) {
    store({{.id = 1}, {.id = 2}});
    const Bytes kOut = message(1, {{blr_long, 0}});
    const Bytes locked_t = Bytes{blr_rse, 1, blr_relation} + name_bytes("T") + Bytes{0, blr_rse_lock, blr_end};
    struct Case {
        const char* name;
        Bytes blr;
        uint8_t use;
    };
    const Case cases[] = {
        {"a message exchange", doubling(), kSavepointUseNone},
        {"a loop sending rows", rows_above(), kSavepointUseNone},
        {"a label left", kOut + label(1, block_of({leave(1), sending(1, assign(int_literal(1), param(1, 0)))})),
         kSavepointUseNone},
        {"a condition over a field",
         kOut + for_t({}, if_then(binary(blr_gtr, field(0, "ID"), int_literal(1)),
                                  sending(1, assign(field(0, "ID"), param(1, 0))))),
         kSavepointUseNone},
        {"a loop over locked rows", kOut + Bytes{blr_for} + locked_t + sending(1, assign(field(0, "ID"), param(1, 0))),
         kSavepointUseRuns},
        {"an erase in a loop", kOut + for_t({}, Bytes{blr_erase, 0}), kSavepointUseRuns},
        {"an erase that fails in a loop", changing_until_two(), kSavepointUseRuns},
        {"a block with a handler",
         kOut + block_with(sending(1, assign(int_literal(1), param(1, 0))),
                           {{{any_error()}, sending(1, assign(int_literal(2), param(1, 0)))}}),
         kSavepointUseRuns},
        {"savepoint statements", kOut + block_of({start_savepoint(), end_savepoint()}), kSavepointUseRuns},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool program_made = k.blr.size() > 0 && k.blr[0] == blr_version5;
        KEX_REQ* request = prepare(program_made ? k.blr : program(k.blr));
        EXPECT_EQ(request->run_time.savepoint_use, kSavepointUseUnjudged);
        TransactionRecord* transaction = begin();
        error_of([&] { EXE_start(context(), request, transaction); });
        EXPECT_EQ(request->run_time.savepoint_use, k.use);
        rollback(transaction);
    }
}

// A run that fails under no savepoint of its own undoes nothing: the
// savepoint below and what it holds are the caller's, whether the run
// failed on an error of its own or was cancelled, under a statement's
// savepoint or a user's.  A request that changes rows keeps its run's
// savepoint, and its failure takes back exactly what that run changed.
TEST_F(RequestLifecycle, AFailingRunLeavesTheCallersSavepoints) {
    struct Case {
        const char* name;
        bool changes;  // changing_until_two, else sending_until_three
        bool cancel;   // cancelled at the reschedule point, else its own error
        bool user;     // the caller's savepoint is a user's
        QEL_STATUS error;
    };
    const Case cases[] = {
        {"an error of a loop that sends", false, false, false, qel_arith_except},
        {"the same under a user savepoint", false, false, true, qel_arith_except},
        {"a cancel of a loop that sends", false, true, false, qel_cancelled},
        {"the same under a user savepoint", false, true, true, qel_cancelled},
        {"an error of a loop that changes rows", true, false, false, qel_arith_except},
        {"the same under a user savepoint", true, false, true, qel_arith_except},
    };
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    std::vector<int32_t> expected{1, 2, 3};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KEX_REQ* request = prepare(k.changes ? changing_until_two() : sending_until_three());
        TransactionRecord* transaction = begin();
        Savepoint* caller = REC_start_savepoint(context(), transaction);
        if (k.user)
            caller->flags |= SPF_USER;
        store_in(transaction, 7);
        ASSERT_NE(caller->actions, nullptr);
        const EngineServices saved = ENGSVC_installed();
        auto restore = make_scope_guard([&] { ENGSVC_install(&saved); });
        QEL_STATUS error = 0;
        if (k.changes) {
            error = error_of([&] { EXE_start(context(), request, transaction); });
        } else {
            ASSERT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), 0);
            EXPECT_EQ(transaction->savepoints, caller);
            Message first;
            ASSERT_EQ(error_of([&] { first = receive(request, 1); }), 0);
            EXPECT_EQ(first.get_int(0), -5);
            if (k.cancel) {
                EngineServices services = saved;
                services.reschedule_point = &cancelling_point;
                ENGSVC_install(&services);
                context()->quantum = 1;
            }
            error = error_of([&] { receive(request, 1); });
        }
        restore.dismiss();
        ENGSVC_install(&saved);
        EXPECT_EQ(error, k.error);
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        EXPECT_EQ(transaction->savepoints, caller) << "the caller's savepoint stays the newest";
        EXPECT_NE(caller->actions, nullptr) << "with the change it holds";
        caller->flags = 0;
        ASSERT_TRUE(REC_undo_savepoint(context(), transaction));
        commit(transaction);
        expected.push_back(7);
        EXPECT_EQ(ids(), expected);
    }
}

TEST_F(RequestLifecycle, InstancesOfOneAttachmentAreLimited) {
    KEX_REQ* request = prepare(doubling());
    std::vector<KEX_REQ*> running;
    for (int i = 0; i < kExeMaxClones; ++i) {
        KEX_REQ* instance = nullptr;
        ASSERT_EQ(error_of([&] { instance = EXE_find_request(context(), request, false); }), 0) << i;
        EXPECT_TRUE(instance->flags & kRequestInUse);
        EXPECT_EQ(instance->attachment, context()->attachment);
        EXPECT_EQ(std::count(running.begin(), running.end(), instance), 0);
        running.push_back(instance);
    }
    EXPECT_EQ(running.front(), request) << "a free request is taken as it is";
    EXPECT_EQ(error_of([&] { EXE_find_request(context(), request, false); }), qel_req_max_clones_exceeded);
    // One given back is taken again.
    running[7]->flags &= ~kRequestInUse;
    EXPECT_EQ(EXE_find_request(context(), request, false), running[7]);
}

// The per-kind counters count since the start; records affected since the
// interpreter was last entered.
TEST_F(RequestLifecycle, StartClearsTheCounters) {
    KEX_REQ* request = prepare(doubling());
    TransactionRecord* transaction = begin();
    request->run_time.records_inserted = 4;
    request->run_time.records_updated = 5;
    request->run_time.records_deleted = 6;
    request->run_time.records_selected = 7;
    request->run_time.records_affected = 8;
    EXE_start(context(), request, transaction);
    EXPECT_EQ(request->run_time.records_inserted, 0);
    EXPECT_EQ(request->run_time.records_updated, 0);
    EXPECT_EQ(request->run_time.records_deleted, 0);
    EXPECT_EQ(request->run_time.records_selected, 0);
    EXPECT_EQ(request->run_time.records_affected, 0);
    request->run_time.records_inserted = 2;
    request->run_time.records_affected = 2;
    Message in = message_of(request, 0);
    send(request, in);
    EXPECT_EQ(request->run_time.records_inserted, 2) << "kept while the request runs";
    EXPECT_EQ(request->run_time.records_affected, 0) << "counted again from each resume";
    commit(transaction);
}

// A transaction holds one existence use of each relation its requests
// read, however often they start, until it ends.
TEST_F(RequestLifecycle, TransactionHoldsTheRelationsOfItsRequests) {
    KEX_REQ* request = prepare(rows_above());
    const uint32_t before = relation()->use_count;
    TransactionRecord* transaction = begin();
    for (int run = 0; run < 2; ++run) {
        EXE_start(context(), request, transaction);
        EXE_unwind(context(), request);
        EXPECT_EQ(relation()->use_count, before + 1) << "run " << run;
    }
    TransactionRecord* other = begin();
    EXE_start(context(), request, other);
    EXPECT_EQ(relation()->use_count, before + 2);
    commit(other);
    EXPECT_EQ(relation()->use_count, before + 1);
    rollback(transaction);
    EXPECT_EQ(relation()->use_count, before);
}

// A request that keeps its savepoints apart works under its own list
// while it runs and leaves the transaction's list as it found it.
TEST_F(RequestLifecycle, OwnSavepointsStayApartFromTheTransactions) {
    store({{.id = 1}, {.id = 2}});
    KEX_REQ* request = prepare(rows_above());
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    Message in = message_of(request, 0);
    send(request, in);
    request->flags |= REQF_OWN_SAVEPOINTS;
    Savepoint* transaction_savepoints = transaction->savepoints;
    EXPECT_EQ(receive(request, 1).get_int(0), 1);
    EXPECT_EQ(transaction->savepoints, transaction_savepoints);
    ASSERT_NE(request->run_time.own_savepoints, nullptr);
    Savepoint* own = request->run_time.own_savepoints;
    EXPECT_EQ(receive(request, 1).get_int(0), 2);
    EXPECT_EQ(transaction->savepoints, transaction_savepoints);
    EXE_unwind(context(), request);
    EXPECT_EQ(request->run_time.own_savepoints, nullptr);
    EXPECT_FALSE(request->flags & REQF_OWN_SAVEPOINTS);
    bool returned = false;
    for (Savepoint* s = transaction->free_savepoints; s; s = s->next)
        returned = returned || s == own;
    EXPECT_TRUE(returned) << "given back to the transaction's free list";
    commit(transaction);
}

// A request that waits inside a block (its savepoint on the stack), sending 1.
Bytes waiting_in_a_block() {
    return program(message(1, {{blr_long, 0}}) +
                   block_with(sending(1, assign(int_literal(1), param(1, 0))),
                              {{{any_error()}, sending(1, assign(int_literal(2), param(1, 0)))}}));
}

// A transaction started to restart the attachment's requests.
TransactionRecord* start_restarting(EngineContext* context) {
    static const uint8_t tpb[] = {3, qel_tpb_restart_requests};
    return TRN_start(context, sizeof tpb, tpb);
}

// A transaction started to restart requests takes over every request of
// the attachment running in another transaction: each is unwound there
// (what its savepoints hold undone) and runs afresh in the new one.
// Requests that finished or never started stay where they are.
TEST_F(RequestLifecycle, ARestartingTransactionTakesOverTheRunningRequests) {
    store({{.id = 1}, {.id = 2}});
    TransactionRecord* first = begin();
    KEX_REQ* reading = prepare(rows_above());
    EXE_start(context(), reading, first);
    Message in = message_of(reading, 0);
    send(reading, in);
    EXPECT_EQ(receive(reading, 1).get_int(0), 1);
    KEX_REQ* waiting = prepare(doubling());
    EXE_start(context(), waiting, first);
    KEX_REQ* finished = prepare(doubling());
    EXE_start(context(), finished, first);
    send(finished, in);
    receive(finished, 1);
    KEX_REQ* never_started = prepare(doubling());
    store_in(first, 5);
    Savepoint* before = first->savepoints;
    KEX_REQ* blocked = prepare(waiting_in_a_block());
    EXE_start(context(), blocked, first);
    store_in(first, 6);  // under the block's savepoint

    TransactionRecord* second = start_restarting(context());
    EXPECT_TRUE(second->flags & TRF_RESTART_REQUESTS);
    for (KEX_REQ* moved : {reading, waiting, blocked}) {
        EXPECT_EQ(moved->transaction, second);
        EXPECT_TRUE(moved->flags & REQF_ACTIVE);
    }
    EXPECT_EQ(finished->transaction, first);
    EXPECT_FALSE(finished->flags & REQF_ACTIVE);
    EXPECT_EQ(never_started->transaction, nullptr);
    EXPECT_FALSE(never_started->flags & REQF_ACTIVE);
    EXPECT_EQ(first->savepoints, before) << "the block's savepoint was undone in the first transaction";

    // Each runs from its start: the reader waits for its input again and
    // sends every row.
    EXPECT_EQ(reading->run_time.operation, REQ_RECEIVE);
    send(reading, in);
    std::vector<int64_t> sent;
    for (const Message& m : receive_all(reading, 1))
        sent.push_back(m.get_int(2) ? m.get_int(0) : -1);
    EXPECT_EQ(sent, (std::vector<int64_t>{1, 2, -1}));
    in.set_int(0, 8);
    send(waiting, in);
    EXPECT_EQ(receive(waiting, 1).get_int(0), 16);

    // The first transaction's end no longer touches what moved.
    commit(first);
    EXPECT_TRUE(blocked->flags & REQF_ACTIVE);
    EXPECT_EQ(blocked->transaction, second);
    EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 5})) << "6 went with the unwound block";
    TRN_commit(context(), second, false);
    EXPECT_FALSE(blocked->flags & REQF_ACTIVE);
}

TEST_F(RequestLifecycle, AnOrdinaryTransactionLeavesRunningRequestsWhereTheyAre) {
    TransactionRecord* first = begin();
    KEX_REQ* waiting = prepare(doubling());
    EXE_start(context(), waiting, first);
    TransactionRecord* second = begin();
    EXPECT_EQ(waiting->transaction, first);
    EXPECT_EQ(waiting->run_time.operation, REQ_RECEIVE);
    commit(second);
    EXPECT_TRUE(waiting->flags & REQF_ACTIVE);
    commit(first);
}

// A request that fails to start again fails the new transaction's start;
// nothing is left naming the abandoned transaction.
TEST_F(RequestLifecycle, ARequestFailingToRestartFailsTheStartAndLeavesNothingBound) {
    TransactionRecord* first = begin();
    KEX_REQ* waiting = prepare(doubling());
    EXE_start(context(), waiting, first);
    // Divides by zero only where a row 7 is seen; the first transaction
    // began before it was stored.
    KEX_REQ* choosy =
        prepare(program(message(1, {{blr_long, 0}}) +
                        block_of({for_t(binary(blr_eql, field(0, "ID"), int_literal(7)),
                                        assign(binary(blr_divide, int_literal(1), int_literal(0)), param(1, 0))),
                                  sending(1, assign(int_literal(1), param(1, 0)))})));
    EXE_start(context(), choosy, first);
    store({{.id = 7}});

    TransactionRecord* refused = nullptr;
    EXPECT_EQ(error_of([&] { refused = start_restarting(context()); }), qel_arith_except);
    EXPECT_EQ(refused, nullptr);
    // Moved ones were unwound and unbound; one not reached yet stays.
    for (KEX_REQ* request : {waiting, choosy})
        EXPECT_TRUE(request->transaction == nullptr || request->transaction == first);
    EXPECT_FALSE(choosy->flags & REQF_ACTIVE);
    for (TransactionRecord* t = context()->attachment->transactions; t; t = t->next)
        EXPECT_TRUE(t == first || !(t->flags & TRF_RESTART_REQUESTS)) << "the failed start is not linked";
    commit(first);
    // Both can run again in a transaction of their own.
    TransactionRecord* again = begin();
    EXE_start(context(), waiting, again);
    Message in = message_of(waiting, 0);
    in.set_int(0, 3);
    send(waiting, in);
    EXPECT_EQ(receive(waiting, 1).get_int(0), 6);
    commit(again);
}

}  // namespace
}  // namespace Kolvane::test
