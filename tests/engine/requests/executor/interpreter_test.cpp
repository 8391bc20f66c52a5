// interpreter_test.cpp: the statement interpreter run end to end: error
// handlers and the savepoints around them, labels and LEAVE, raising
// conditions, user savepoints, select and stall, assignments and variables.
#include "tests/engine/requests/executor/executor_fixture.h"

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/going_values.h"

namespace Kolvane::test {
namespace {

class Interpreter : public ExecutorTest {
protected:
    // Starts the request in a fresh transaction (kept in transaction_).
    KEX_REQ* run(const Bytes& blr) {
        KEX_REQ* request = prepare(blr);
        transaction_ = begin();
        EXE_start(context(), request, transaction_);
        return request;
    }
    // The values of message 1 field 0 the request sends until it ends (or
    // fails: the primary code is then in *error).
    std::vector<int64_t> sent(KEX_REQ* request, QEL_STATUS* error = nullptr) {
        std::vector<int64_t> values;
        QEL_STATUS code = 0;
        while ((request->flags & REQF_ACTIVE) && code == 0) {
            Message m;
            code = error_of([&] { m = receive(request, 1); });
            if (code == 0)
                values.push_back(m.get_int(0));
        }
        if (error)
            *error = code;
        return values;
    }
    // Every record stream of the request is closed.
    static void expect_streams_closed(KEX_REQ* request) {
        const RequestVector<StreamBlock>* sources = request->loop_sources;
        ASSERT_NE(sources, nullptr);
        for (uint32_t i = 0; i < sources->count; ++i)
            if (StreamBlock* source = sources->items[i]) {
                EXPECT_FALSE(reinterpret_cast<SourceImpure*>(request->impure_at(source->impure_offset))->flags &
                             kRsbOpen);
            }
    }
    TransactionRecord* transaction_ = nullptr;
};

// A message 1 of one integer, sent with value.
Bytes send_value(int value) { return sending(1, assign(int_literal(value), param(1, 0))); }
const Bytes kMessages = message(0, {{blr_long, 0}}) + message(1, {{blr_long, 0}});

TEST_F(Interpreter, HandlersCatchByStatusCodeSqlCodeOrAny) {
    struct Case {
        const char* name;
        std::vector<Bytes> conditions;
        bool caught;
    };
    const Case cases[] = {
        {"SQL code", {sql_code(-802)}, true},
        {"status code", {status_code("arith_except")}, true},
        {"any error", {any_error()}, true},
        {"second of two", {sql_code(-803), status_code("arith_except")}, true},
        {"another SQL code", {sql_code(-803)}, false},
        {"another status code", {status_code("req_sync")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEX_REQ* request = run(program(kMessages + send_value(1) +
                                       block_with(failing_assignment(param(1, 0)), {{c.conditions, send_value(99)}}) +
                                       send_value(2)));
        QEL_STATUS error = 0;
        const std::vector<int64_t> values = sent(request, &error);
        if (c.caught) {
            EXPECT_EQ(values, (std::vector<int64_t>{1, 99, 2}));
            EXPECT_EQ(error, 0);
        } else {
            // The receive of the first message resumed the request, which failed.
            EXPECT_TRUE(values.empty());
            EXPECT_EQ(error, qel_arith_except);
        }
        EXPECT_FALSE(request->flags & (REQF_ACTIVE | REQF_IN_HANDLER));
        rollback(transaction_);
    }
}

// Inside a handler the request tells the error it handles: its status
// code when caught as one (internal information 3), its SQL code when
// caught as that (4).
TEST_F(Interpreter, HandlerSeesTheCodeItCaught) {
    struct Case {
        const char* name;
        Bytes condition;
        int32_t information;
        int64_t expected;
    };
    const Case cases[] = {
        {"status code", status_code("arith_except"), 3, qel_arith_except},
        {"SQL code", sql_code(-802), 4, -802},
        {"any error", any_error(), 4, -802},
        {"SQL code asked as status", sql_code(-802), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEX_REQ* request = run(program(
            kMessages + block_with(failing_assignment(param(1, 0)),
                                   {{{c.condition}, sending(1, assign(Bytes{blr_internal_info} + int_literal(c.information),
                                                                      param(1, 0)))}})));
        EXPECT_EQ(sent(request), (std::vector<int64_t>{c.expected}));
        rollback(transaction_);
    }
}

// The rows a test stores while the request waits inside the block: 10
// before the block, 20 under the block's savepoint, 30 under a savepoint
// started inside the block.  The failing statement's savepoints go; a
// handled error keeps the block's earlier work, an unhandled one undoes
// the block, and the work before the block stays with the transaction.
class BlockSavepoints : public Interpreter {
protected:
    void run_block(bool handled) {
        const Bytes condition = handled ? sql_code(-802) : sql_code(-803);
        KEX_REQ* request = run(program(
            kMessages + send_value(1) +
            block_with(block_of({send_value(2), start_savepoint(), send_value(3),
                                 receiving(0, failing_assignment(param(1, 0)))}),
                       {{{condition}, send_value(99)}}) +
            send_value(4)));
        // Each receive resumes the request up to its next message.
        store_in(transaction_, 10);
        EXPECT_EQ(receive(request, 1).get_int(0), 1);
        store_in(transaction_, 20);
        EXPECT_EQ(receive(request, 1).get_int(0), 2);
        store_in(transaction_, 30);
        EXPECT_EQ(receive(request, 1).get_int(0), 3);
        const QEL_STATUS error = error_of([&] { send(request, message_of(request, 0)); });
        if (handled) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(sent(request), (std::vector<int64_t>{99, 4}));
        } else {
            EXPECT_EQ(error, qel_arith_except);
            EXPECT_FALSE(request->flags & REQF_ACTIVE);
        }
        commit(transaction_);
    }
};

TEST_F(BlockSavepoints, HandledErrorKeepsTheBlocksEarlierWork) {
    run_block(true);
    EXPECT_EQ(ids(), (std::vector<int32_t>{10, 20}));
}

TEST_F(BlockSavepoints, UnhandledErrorUndoesTheBlock) {
    run_block(false);
    EXPECT_EQ(ids(), (std::vector<int32_t>{10}));
}

// The going-keys routine of the versions level, failing at its first call:
// the undo of the block's savepoint fails after its first backout.
void failing_going_keys(EngineContext*, RelationBlock*, int32_t, StackNode*, StackNode*) {
    ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word("injected undo failure")});
}

// The block's unhandled error meets an undo that fails: the request still
// fails with the statement's own error, nothing is bugchecked, and the
// transaction, which can no longer take back what it did, ends dead on its
// rollback: none of its rows is seen.
TEST_F(BlockSavepoints, UndoThatFailsKeepsTheStatementsErrorAndTheTransactionEndsDead) {
    KEX_REQ* request = run(program(kMessages + send_value(1) +
                                   block_with(block_of({send_value(2), receiving(0, failing_assignment(param(1, 0)))}),
                                              {{{sql_code(-803)}, send_value(99)}}) +
                                   send_value(4)));
    store_in(transaction_, 10);
    EXPECT_EQ(receive(request, 1).get_int(0), 1);
    store_in(transaction_, 20);
    store_in(transaction_, 21);
    EXPECT_EQ(receive(request, 1).get_int(0), 2);
    REC_install_going_keys(&failing_going_keys);
    auto uninstall = make_scope_guard([] { REC_install_going_keys(nullptr); });
    EXPECT_EQ(error_of([&] { send(request, message_of(request, 0)); }), qel_arith_except);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    EXPECT_FALSE(ERRS_database_bugchecked(context()->database));
    uninstall.dismiss();
    REC_install_going_keys(nullptr);
    const int32_t number = transaction_->number;
    rollback(transaction_);
    EXPECT_EQ(TIP_read_state(context(), number), TS_DEAD);
    EXPECT_EQ(ids(), (std::vector<int32_t>{}));
}

// An error inside a handler is the block's error: it climbs to the next
// block, whose handler catches it.
TEST_F(Interpreter, ErrorInAHandlerGoesToTheEnclosingBlock) {
    KEX_REQ* request = run(program(
        kMessages +
        block_with(block_with(failing_assignment(param(1, 0)),
                              {{{any_error()}, block_of({send_value(1), failing_assignment(param(1, 0))})}}),
                   {{{sql_code(-802)}, send_value(2)}}) +
        send_value(3)));
    EXPECT_EQ(sent(request), (std::vector<int64_t>{1, 2, 3}));
}

// The handler list of a block holds what a compiled tree may hold there in
// place of an error handler: an entry of another kind (whose slot 1 is no
// condition list) or a node of one slot.  Neither is read as a handler: the
// block's error leaves the request as if it had no handler at all.
TEST_F(Interpreter, OnlyErrorHandlersAreTriedAsHandlers) {
    enum class Tamper { other_kind, one_slot };
    struct Case {
        const char* name;
        Tamper tamper;
    };
    const Case cases[] = {
        {"an error handler's slots under another kind", Tamper::other_kind},
        {"a node of one slot", Tamper::one_slot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEX_REQ* request = prepare(
            program(kMessages + send_value(1) +
                    block_with(failing_assignment(param(1, 0)), {{{any_error()}, send_value(99)}}) + send_value(2)));
        TreeNode* block = find_node(request->top_node, node_block);
        ASSERT_NE(block, nullptr);
        TreeNode* list = block->node(1);
        ASSERT_EQ(list->count, 1);
        if (c.tamper == Tamper::other_kind) {
            list->node(0)->kind = node_assignment;
        } else {
            // Made in the request's pool, as the compiler makes its nodes.
            BlockPool* caller_pool = context()->default_pool;
            context()->default_pool = request->pool;
            TreeNode* leave = BLRP_make_node(context(), 1);
            context()->default_pool = caller_pool;
            leave->kind = node_leave;
            leave->parent = list;
            list->node(0) = leave;
        }
        transaction_ = begin();
        EXE_start(context(), request, transaction_);
        QEL_STATUS error = 0;
        EXPECT_TRUE(sent(request, &error).empty());
        EXPECT_EQ(error, qel_arith_except);
        EXPECT_FALSE(request->flags & (REQF_ACTIVE | REQF_IN_HANDLER));
        rollback(transaction_);
    }
}

// An error handler outside a block's handler list is a statement that does
// nothing: its statement does not run and the statements after it do.
TEST_F(Interpreter, ErrorHandlerOutsideABlockDoesNothing) {
    const Bytes stray = Bytes{blr_error_handler} + word_bytes(1) + any_error() + send_value(99);
    KEX_REQ* request = run(program(kMessages + send_value(1) + stray + send_value(2)));
    QEL_STATUS error = 0;
    EXPECT_EQ(sent(request, &error), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(error, 0);
}

TEST_F(Interpreter, LabelsAndLeave) {
    struct Case {
        const char* name;
        Bytes body;
        std::vector<int64_t> sent;
        bool leave_left;
    };
    const Case cases[] = {
        {"leave its label", label(1, block_of({send_value(1), leave(1), send_value(99)})) + send_value(2), {1, 2},
         false},
        {"leave an outer label", label(1, block_of({label(2, block_of({leave(1), send_value(98)})), send_value(99)})) +
                                     send_value(2),
         {2}, false},
        {"leave through a block", label(1, block_with(leave(1), {{{any_error()}, send_value(99)}})) + send_value(2),
         {2}, false},
        {"leave in a FOR loop", label(3, for_t({}, block_of({send_value(1), leave(3)}))) + send_value(2), {1, 2},
         false},
        {"no such label", label(1, block_of({send_value(1), leave(7), send_value(99)})) + send_value(2), {1}, true},
    };
    store({{.id = 1}, {.id = 2}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEX_REQ* request = run(program(kMessages + c.body));
        QEL_STATUS error = 0;
        EXPECT_EQ(sent(request, &error), c.sent);
        EXPECT_EQ(error, 0) << "a leave is no error";
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        EXPECT_EQ((request->flags & REQF_LEAVE) != 0, c.leave_left);
        if (c.leave_left) {
            EXPECT_EQ(request->run_time.operation, REQ_UNWIND) << "the whole request was unwound";
        }
        rollback(transaction_);
    }
}

// A loop counts a variable up and leaves through its label after three
// rounds.
TEST_F(Interpreter, LoopWithAVariableUntilALeave) {
    const Bytes counter = Bytes{blr_variable} + word_bytes(0);
    KEX_REQ* request = run(program(
        kMessages + Bytes{blr_declare} + word_bytes(0) + Bytes{blr_long, 0} + assign(int_literal(0), counter) +
        label(1, Bytes{blr_loop} + block_of({assign(binary(blr_add, counter, int_literal(1)), counter),
                                             if_then(binary(blr_gtr, counter, int_literal(3)), leave(1)),
                                             sending(1, assign(counter, param(1, 0)))})) +
        send_value(0)));
    EXPECT_EQ(sent(request), (std::vector<int64_t>{1, 2, 3, 0}));
    EXPECT_FALSE(request->flags & REQF_LEAVE);
}

class Raising : public Interpreter {
protected:
    // Makes the first node_abort of the request raise user exception
    // number (the catalogue is not read, so the name of blr_exception
    // cannot be resolved), with the first text literal of the request as
    // its message when with_text.
    void make_exception(KEX_REQ* request, int32_t number, bool with_text) {
        TreeNode* abort = find_node(request->top_node, node_abort);
        ASSERT_NE(abort, nullptr);
        auto* conditions = static_cast<ConditionList*>(abort->object(0));
        conditions->items[0].kind = kConditionException;
        conditions->items[0].value = number;
        if (with_text) {
            TreeNode* literal = find_text_literal(request->top_node);
            ASSERT_NE(literal, nullptr);
            abort->node(1) = literal;
        }
    }
    static TreeNode* find_text_literal(TreeNode* node) {
        if (!node)
            return nullptr;
        if (node->kind == node_literal &&
            CONV_is_text_type(node->descriptor()->dtype))
            return node;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find_text_literal(node->node(i)))
                return found;
        return nullptr;
    }
    // Makes the error handler of the request catch user exception number.
    void catch_exception(KEX_REQ* request, int32_t number) {
        TreeNode* handler = find_node(request->top_node, node_error_handler);
        ASSERT_NE(handler, nullptr);
        auto* conditions = static_cast<ConditionList*>(handler->object(1));
        conditions->items[0].kind = kConditionException;
        conditions->items[0].value = number;
    }
};

TEST_F(Raising, ConditionsRaiseTheirErrors) {
    struct Case {
        const char* name;
        Bytes condition;
        QEL_STATUS code;
        std::vector<QEL_STATUS> arguments;  // the words after the code
    };
    const Case cases[] = {
        {"SQL code", sql_code(-551), qel_sqlerr, {STATUS_ARG_NUMBER, -551, STATUS_ARG_END}},
        {"status code", status_code("req_sync"), qel_req_sync, {STATUS_ARG_END}},
        // The running trigger's constraint is not known: empty names.
        {"check constraint", status_code("check_constraint"), qel_check_constraint, {STATUS_ARG_STRING}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { run(program(kMessages + abort_with(c.condition))); }), c.code);
        for (size_t i = 0; i < c.arguments.size(); ++i)
            EXPECT_EQ(status()[2 + i], c.arguments[i]) << i;
        EXPECT_FALSE(transaction_->savepoints && transaction_->savepoints->next) << "only the transaction's own";
        rollback(transaction_);
    }
}

TEST_F(Raising, UserExceptionCarriesItsNumberAndText) {
    for (const bool with_text : {true, false}) {
        SCOPED_TRACE(with_text ? "with text" : "without text");
        KEX_REQ* request = prepare(program(kMessages + send_value(1) +
                                           if_then(binary(blr_eql, text_literal("boom"), text_literal("boom")),
                                                   abort_with(sql_code(-1)))));
        make_exception(request, 5, with_text);
        transaction_ = begin();
        EXE_start(context(), request, transaction_);
        EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_except);
        EXPECT_EQ(status()[2], STATUS_ARG_NUMBER);
        EXPECT_EQ(status()[3], 5);
        if (with_text) {
            EXPECT_EQ(status()[4], STATUS_ARG_CODE);
            EXPECT_EQ(status()[5], qel_random);
            EXPECT_STREQ(reinterpret_cast<const char*>(status()[7]), "boom");
        } else {
            EXPECT_EQ(status()[4], STATUS_ARG_END);
        }
        rollback(transaction_);
    }
}

// A handler for the exception runs; a re-raise inside it raises the same
// exception with its text again, caught by the outer handler for -836.
TEST_F(Raising, ReraiseInsideAHandlerRaisesTheHandledError) {
    KEX_REQ* request = prepare(program(
        kMessages + block_with(block_with(if_then(binary(blr_eql, text_literal("boom"), text_literal("boom")),
                                                  abort_with(sql_code(-1))),
                                          {{{sql_code(-2)}, block_of({send_value(1), reraise()})}}),
                               {{{sql_code(-836)}, send_value(2)}}) +
        send_value(3)));
    make_exception(request, 7, true);
    catch_exception(request, 7);
    transaction_ = begin();
    EXE_start(context(), request, transaction_);
    EXPECT_EQ(sent(request), (std::vector<int64_t>{1, 2, 3}));
    // Without the outer handler the re-raised error leaves the request.
    KEX_REQ* bare = prepare(program(
        kMessages + block_with(if_then(binary(blr_eql, text_literal("boom"), text_literal("boom")),
                                       abort_with(sql_code(-1))),
                               {{{sql_code(-2)}, reraise()}})));
    make_exception(bare, 7, true);
    catch_exception(bare, 7);
    EXPECT_EQ(error_of([&] { EXE_start(context(), bare, transaction_); }), qel_except);
    EXPECT_EQ(status()[3], 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[7]), "boom");
}

TEST_F(Raising, ReraiseOutsideAHandlerDoesNothing) {
    KEX_REQ* request = run(program(kMessages + reraise() + send_value(1)));
    EXPECT_EQ(sent(request), (std::vector<int64_t>{1}));
}

// SAVEPOINT A, a row, SAVEPOINT B, a row, ROLLBACK TO A: both rows go, B
// with them, and A is there again for another rollback.
TEST_F(Interpreter, RollbackToAUserSavepoint) {
    TransactionRecord* transaction = begin();
    auto statement = [&](const Bytes& blr) { EXE_start(context(), prepare(program(blr)), transaction); };
    store_in(transaction, 1);
    statement(name_savepoint("A"));
    store_in(transaction, 2);
    statement(name_savepoint("B"));
    store_in(transaction, 3);
    EXPECT_EQ(user_savepoints(transaction), (std::vector<std::string>{"B", "A"}));
    statement(rollback_to_savepoint("A"));
    EXPECT_EQ(user_savepoints(transaction), (std::vector<std::string>{"A"}));
    store_in(transaction, 4);
    statement(rollback_to_savepoint("A"));
    EXPECT_EQ(error_of([&] { statement(rollback_to_savepoint("B")); }), qel_invalid_savepoint);
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), "B");
    EXPECT_EQ(user_savepoints(transaction), (std::vector<std::string>{"A"}));
    commit(transaction);
    EXPECT_EQ(ids(), (std::vector<int32_t>{1}));
}

// node_select takes the message the caller sends among its receives.
TEST_F(Interpreter, SelectRunsTheReceiveOfTheMessageSent) {
    const Bytes blr = program(message(0, {{blr_long, 0}}) + message(2, {{blr_short, 0}}) +
                              message(1, {{blr_long, 0}}) +
                              Bytes{blr_select} + receiving(0, send_value(10)) + receiving(2, send_value(20)) +
                              Bytes{blr_end});
    for (const uint16_t number : {0, 2}) {
        KEX_REQ* request = run(blr);
        send(request, message_of(request, number));
        EXPECT_EQ(sent(request), (std::vector<int64_t>{number == 0 ? 10 : 20}));
        rollback(transaction_);
    }
    KEX_REQ* request = run(blr);
    Message wrong = message_of(request, 1);
    EXPECT_EQ(error_of([&] { send(request, wrong); }), qel_req_sync);
    EXPECT_EQ(request->run_time.operation, REQ_RECEIVE);
}

// A FOR with a stall waits before each row until the caller asks for the
// next message.
TEST_F(Interpreter, StallWaitsForTheCallersReceive) {
    store({{.id = 4}, {.id = 6}});
    KEX_REQ* request = run(program(kMessages + Bytes{blr_for, blr_stall} + over_t(0) +
                                   sending(1, assign(field(0, "ID"), param(1, 0))) + send_value(0)));
    EXPECT_EQ(request->run_time.message->kind, node_stall);
    EXPECT_TRUE(request->flags & REQF_STALLED);
    EXPECT_EQ(sent(request), (std::vector<int64_t>{4, 6, 0}));
}

// Invariant sub-queries are computed afresh at every start: the row of T
// whose ID is the count of T.
TEST_F(Interpreter, InvariantsAreRecomputedAtEachStart) {
    store({{.id = 1}, {.id = 2}});
    KEX_REQ* request = prepare(program(
        kMessages +
        Bytes{blr_for} + over_t(1, binary(blr_eql, field(1, "ID"), Bytes{blr_count} + over_t(0))) +
        sending(1, assign(field(1, "ID"), param(1, 0))) + send_value(0)));
    ASSERT_NE(request->invariants, nullptr);
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    EXPECT_EQ(sent(request), (std::vector<int64_t>{2, 0}));
    commit(transaction);
    store({{.id = 3}});
    transaction = begin();
    EXE_start(context(), request, transaction);
    EXPECT_EQ(sent(request), (std::vector<int64_t>{3, 0}));
    commit(transaction);
}

TEST_F(Interpreter, AssignmentsOfNullsAndLongTexts) {
    // message 1: CHAR(3), its indicator, an integer and its indicator.
    const Bytes blr = program(
        message(0, {{blr_long, 0}}) +
        message(1, {{blr_text, 3, 0}, {blr_short, 0}, {blr_long, 0}, {blr_short, 0}}) +
        Bytes{blr_declare} + word_bytes(0) + Bytes{blr_long, 0} +
        assign(int_literal(41), Bytes{blr_variable} + word_bytes(0)) +
        sending(1, block_of({assign(text_literal("abcdef"), Bytes{blr_parameter2, 1} + word_bytes(0) + word_bytes(1)),
                             assign(null_value(), Bytes{blr_parameter2, 1} + word_bytes(2) + word_bytes(3))})) +
        sending(1, block_of({assign(text_literal("ab"), Bytes{blr_parameter2, 1} + word_bytes(0) + word_bytes(1)),
                             assign(binary(blr_add, Bytes{blr_variable} + word_bytes(0), int_literal(1)),
                                    Bytes{blr_parameter2, 1} + word_bytes(2) + word_bytes(3))})));
    KEX_REQ* request = run(blr);
    Message first = receive(request, 1);
    EXPECT_EQ(first.get_text(0), "abc") << "cut without an error";
    EXPECT_EQ(first.get_int(1), 6) << "the indicator holds the full length";
    EXPECT_EQ(first.get_int(3), -1);
    EXPECT_EQ(first.get_int(2), 0) << "a null target is zeroed";
    Message second = receive(request, 1);
    EXPECT_EQ(second.get_text(0), "ab ");
    EXPECT_EQ(second.get_int(1), 0);
    EXPECT_EQ(second.get_int(2), 42);
    EXPECT_EQ(second.get_int(3), 0);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
}

// An error unwinding out of a FOR closes its stream; the request can run
// again.
TEST_F(Interpreter, ErrorInsideAForClosesItsStream) {
    store({{.id = 1}, {.id = 2}});
    KEX_REQ* request = prepare(program(kMessages + for_t({}, block_of({send_value(1), failing_assignment(param(1, 0))}))));
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    // The receive of the first row's message resumes the request, which fails.
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_arith_except);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    expect_streams_closed(request);
    EXE_start(context(), request, transaction);
    EXPECT_EQ(request->run_time.operation, REQ_SEND) << "started again at its first row";
    commit(transaction);
}

// A loop whose body is a send of assignments takes each row in one cycle
// (back to the loop, the fetch, the send and its assignments): the quantum
// it spends per row is what the walk over those nodes counts, the same as
// for a body the cycle does not take (a send inside a list).  Per row: one
// step of the scan's fetch, then one for each node entered downward.
TEST_F(Interpreter, ALoopSendingRowsSpendsTheQuantumOfItsNodes) {
    store({{.id = 1}, {.id = 2}, {.id = 3}, {.id = 4}});
    struct Case {
        const char* name;
        Bytes body;
        int steps;  // per row
    };
    const Case cases[] = {
        {"a send of one assignment", sending(1, assign(field(0, "ID"), param(1, 0))), 3},
        {"a send of a list of assignments",
         sending(1, block_of({assign(int_literal(0), param(1, 0)), assign(field(0, "ID"), param(1, 0))})), 3},
        {"a send inside a list", block_of({sending(1, assign(field(0, "ID"), param(1, 0)))}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEX_REQ* request = run(program(kMessages + for_t({}, c.body)));
        context()->quantum = 1000;
        EXPECT_EQ(receive(request, 1).get_int(0), 1);
        const int16_t before = context()->quantum;
        EXPECT_EQ(receive(request, 1).get_int(0), 2);
        EXPECT_EQ(before - context()->quantum, c.steps) << "the row of 3";
        EXPECT_EQ(sent(request), (std::vector<int64_t>{3, 4}));
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        commit(transaction_);
    }
}

// Loops inside loops: each inner loop runs to its end for every outer row,
// then the outer loop goes on; the rows come in record order.
TEST_F(Interpreter, NestedLoopsSendEveryPairInOrder) {
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    const Bytes pair = sending(
        1, assign(binary(blr_add, binary(blr_multiply, field(0, "ID"), int_literal(10)), field(1, "ID")), param(1, 0)));
    KEX_REQ* request = run(program(kMessages + for_t({}, Bytes{blr_for} + over_t(1) + pair) + send_value(0)));
    EXPECT_EQ(sent(request), (std::vector<int64_t>{11, 12, 13, 21, 22, 23, 31, 32, 33, 0}));
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    // Each loop closed its stream at the end of its records.
    expect_streams_closed(request);
}

// The quantum is counted per node evaluated; a cancel reported at the
// reschedule point unwinds the request like any error.
TEST_F(Interpreter, CancelAtTheReschedulePointUnwindsTheRequest) {
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    KEX_REQ* request = run(program(kMessages + for_t({}, sending(1, assign(field(0, "ID"), param(1, 0))))));
    const EngineServices saved = ENGSVC_installed();
    auto restore = make_scope_guard([&] { ENGSVC_install(&saved); });
    EngineServices services = saved;
    services.reschedule_point = &cancelling_point;
    ENGSVC_install(&services);
    context()->quantum = 1000;
    EXPECT_EQ(receive(request, 1).get_int(0), 1) << "work left in the quantum";
    // The receive of row 2 resumes the request, which meets the point
    // before it sends row 3.
    context()->quantum = 1;
    EXPECT_EQ(error_of([&] { receive(request, 1); }), qel_cancelled);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
    restore.dismiss();
    ENGSVC_install(&saved);
    EXE_start(context(), request, transaction_);
    EXPECT_EQ(sent(request), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace Kolvane::test
