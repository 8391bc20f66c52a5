// procedure_calls_test.cpp: a stored procedure run as a statement (its
// messages, its changes in the caller's transaction, its instance given
// back on success and on failure) and EXECUTE STATEMENT (the text handed
// over whole up to 1024 bytes and refused beyond, a null text, the
// nesting limit, no SQL layer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/requests/compiler/procedure_seam.h"
#include "engine/requests/executor/executor.h"
#include "tests/engine/requests/executor/record_changes_fixture.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::Blr;
using t::TRow;
using t::operator+;

// Runs a compiled procedure and an EXECUTE STATEMENT request through the executor and checks what
// each leaves behind. ProcedureCalls installs a seam that answers from one TestProcedure, builds a
// caller request and a hand-made node_exec_proc pointing at the caller's two messages, and passes
// values through the caller's impure area. ExecuteStatement installs a routine in place of the SQL
// layer; it records each text in g_sql and can call back into the same node to build depth. Both
// fixtures take their hook out again in the destructor, and g_sql is reset per test because it
// outlives the fixture.
TreeNode* message_node(TreeNode* node, intptr_t number) {
    if (!node)
        return nullptr;
    if (node->kind == node_message)
        return node->number(0) == number ? node : nullptr;
    for (int i = 0; i < node->count; ++i)
        if (TreeNode* found = message_node(node->node(i), number))
            return found;
    return nullptr;
}

// ---- procedures ----

// The procedure cache's seam over one test block: its request.
struct TestProcedure {
    KEX_REQ* request = nullptr;
    uint16_t uses = 0;
    int16_t internal_uses = 0;
};

class TestSeam : public ProcedureUseSeam {
public:
    ProcedureUseFields fields(ProcedureBlock* procedure) const override {
        // The block pointer that call() stores in the node is really the address of a
        // TestProcedure; this cast turns it back, and the returned addresses let the counts and
        // the request be changed in place.
        auto* p = reinterpret_cast<TestProcedure*>(procedure);
        return {&p->uses, &p->internal_uses, &p->request, "P", nullptr};
    }
    bool is_current(EngineContext*, ProcedureBlock*) const override { return true; }
    void free_replaced(EngineContext*, ProcedureBlock*) const override {}
    void drop_existence_locks(EngineContext*) const override {}
};

class ProcedureCalls : public t::RecordChangesTest {
protected:
    // The seam is installed by address, so the destructor has to withdraw it before seam_ is
    // destroyed.
    ProcedureCalls() { CMP_install_procedure_seam(&seam_); }
    ~ProcedureCalls() override { CMP_install_procedure_seam(nullptr); }

    // The caller: a request with message 0 {long} and 1 {long}, made the
    // context's running request in transaction.
    KEX_REQ* caller(TransactionRecord* transaction) {
        KEX_REQ* request = world.compile(Blr{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message,
                                             1, 1, 0, blr_long, 0, blr_end, blr_eoc});
        // The caller is never started; its transaction and the context's running request are set
        // by hand instead.
        request->transaction = transaction;
        context()->request = request;
        return request;
    }
    // node_exec_proc of the procedure with the caller's messages.
    TreeNode* call(KEX_REQ* from) {
        // There is room beyond the four counted operands because operand 4 holds a procedure
        // pointer, not a TreeNode. Keeping count at 4 stops tree walkers such as message_node from
        // following it.
        TreeNode* node = BLRP_make_node(context(), 6);
        node->kind = node_exec_proc;
        node->count = 4;
        node->node(0) = nullptr;
        node->node(1) = message_node(from->top_node, 0);
        node->node(2) = nullptr;
        node->node(3) = message_node(from->top_node, 1);
        node->object(4) = &procedure_;
        return node;
    }
    static int32_t& word_of(KEX_REQ* request, TreeNode* message) {
        // Gives a reference into the request's live message, so a test can set the input and read
        // the output in place. It relies on the message being a single long at its start.
        return *reinterpret_cast<int32_t*>(request->impure_at(message->impure_offset));
    }

    TestSeam seam_;
    TestProcedure procedure_;
};

TEST_F(ProcedureCalls, TheBodyTakesTheInputGivesTheOutputAndChangesInTheCallersTransaction) {
    // Body: receive {ID}, store row ID, send {ID * 2}.
    procedure_.request = world.compile(
        Blr{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0, blr_receive,
            0, blr_begin, blr_store, blr_relation} +
        t::blr_name("T") + Blr{0, blr_begin} + t::blr_assign(t::blr_param(0, 0), t::blr_fld(0, "ID")) +
        t::blr_assign(t::blr_int(1), t::blr_fld(0, "CHECKED")) + Blr{blr_end, blr_send, 1} +
        t::blr_assign(Blr{blr_multiply} + t::blr_param(0, 0) + t::blr_int(2), t::blr_param(1, 0)) +
        Blr{blr_end, blr_end, blr_eoc});
    TransactionRecord* writer = world.start();
    KEX_REQ* from = caller(writer);
    TreeNode* node = call(from);
    // Kept so that a savepoint left behind by a call shows up as a changed list head.
    Savepoint* savepoints_before = writer->savepoints;
    // Both calls use the same node and request, so the second depends on the first having given
    // the instance back. 21 comes back as 42, then 22 as 44.
    for (int32_t id : {21, 22}) {
        word_of(from, node->node(1)) = id;
        EXE_exec_procedure(context(), node);
        EXPECT_EQ(word_of(from, node->node(3)), id * 2);
    }
    EXPECT_EQ(writer->savepoints, savepoints_before) << "the body's savepoints are released into the caller's";
    EXPECT_FALSE(procedure_.request->flags & (REQF_ACTIVE | kRequestInUse));
    EXPECT_EQ(context()->request, from);
    context()->request = nullptr;
    // Read by the writer itself before it commits. The expected rows name only the ID: name and
    // amount default to null and checked to 1, which is what the body stores.
    EXPECT_EQ(world.rows(writer), (std::vector<TRow>{{.id = 21}, {.id = 22}}));
    world.commit(writer);
}

TEST_F(ProcedureCalls, AFailingBodyGivesItsInstanceBackAndItsErrorToTheCaller) {
    // This body assigns ID alone, so CHECKED stays null and the NOT MISSING half of its validation
    // is false.
    procedure_.request = world.compile(Blr{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message,
                                           1, 1, 0, blr_long, 0, blr_receive, 0, blr_store, blr_relation} +
                                       t::blr_name("T") + Blr{0} +
                                       t::blr_assign(t::blr_param(0, 0), t::blr_fld(0, "ID")) +
                                       Blr{blr_end, blr_eoc});
    TransactionRecord* writer = world.start();
    KEX_REQ* from = caller(writer);
    TreeNode* node = call(from);
    word_of(from, node->node(1)) = 5;
    // CHECKED is null: the body's store fails its validation.
    EXPECT_EQ(world.error_of([&] { EXE_exec_procedure(context(), node); }), qel_not_valid);
    // The same clean-up is expected after an error as after success: flags down, no attachment
    // left, the caller running again.
    EXPECT_FALSE(procedure_.request->flags & (REQF_ACTIVE | kRequestInUse));
    EXPECT_EQ(procedure_.request->attachment, nullptr);
    EXPECT_EQ(context()->request, from);
    context()->request = nullptr;
    EXPECT_TRUE(world.rows(writer).empty());
    world.commit(writer);
}

// ---- EXECUTE STATEMENT ----

struct SqlCalls {
    std::vector<std::string> texts;
    // Counts calls, not the present depth: nothing lowers it, and only a fresh SqlCalls sets it
    // back to 0.
    int depth = 0;
    int target = 0;  // nest this deep
    TreeNode* node = nullptr;
};
SqlCalls g_sql;

void record_sql(EngineContext* context, KEX_REQ*, const char* text, uint32_t length) {
    g_sql.texts.emplace_back(text, length);
    EXPECT_EQ(text[length], '\0');
    // With target 50, calls 1 to 49 call again and the 50th returns. With target 0 the first call
    // already fails the test (1 < 0), so nothing nests.
    if (++g_sql.depth < g_sql.target)
        EXE_exec_sql(context, g_sql.node);
}

class ExecuteStatement : public t::RecordChangesTest {
protected:
    ExecuteStatement() {
        g_sql = SqlCalls{};
        EXE_install_sql_routine(&record_sql);
    }
    ~ExecuteStatement() override { EXE_install_sql_routine(nullptr); }

    // Runs EXECUTE STATEMENT of message 0's text (null when text is null).
    QEL_STATUS run(TransactionRecord* transaction, const std::optional<std::string>& text) {
        // The VARCHAR length is a word, low byte first: 0x10, 0x27 is 0x2710, or 10000. A text of
        // 1025 bytes therefore fits the message, and the refusal comes from the statement itself.
        KEX_REQ* request =
            world.compile(Blr{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_varying, 0x10, 0x27, blr_short, 0,
                              blr_receive, 0, blr_execute_varchar} +
                          t::blr_param2(0, 0, 1) + Blr{blr_end, blr_eoc});
        // The search stops once a node is found, so the node of an earlier run, which belongs to
        // another request, must be forgotten first.
        g_sql.node = nullptr;
        std::function<void(TreeNode*)> find = [&](TreeNode* n) {
            if (!n || g_sql.node)
                return;
            if (n->kind == node_execute_varchar)
                g_sql.node = n;
            for (int i = 0; i < n->count; ++i)
                find(n->node(i));
        };
        find(request->top_node);
        const RecordFormat* format = t::ChangesWorld::format_of(request, 0);
        std::vector<uint8_t> message(format->length);
        const uint16_t length = text ? static_cast<uint16_t>(text->size()) : 0;
        // Field 0 is a two-byte length followed by the text; field 1 is its null flag, -1 for
        // null. A null text is sent with length 0.
        std::memcpy(t::ChangesWorld::at(message, format, 0), &length, 2);
        if (text)
            std::memcpy(t::ChangesWorld::at(message, format, 0) + 2, text->data(), length);
        const int16_t flag = text ? 0 : -1;
        std::memcpy(t::ChangesWorld::at(message, format, 1), &flag, 2);
        // After the start the body waits at its receive, so the statement runs, and fails, inside
        // the send.
        return world.error_of([&] {
            EXE_start(context(), request, transaction);
            EXE_send(context(), request, 0, format->length, message.data());
        });
    }
};

TEST_F(ExecuteStatement, TheTextGoesOverWholeUpTo1024BytesAndIsRefusedBeyond) {
    TransactionRecord* transaction = world.start();
    const std::string longest(1024, 'x');
    EXPECT_EQ(run(transaction, "select 1 from t"), 0);
    EXPECT_EQ(run(transaction, longest), 0);
    ASSERT_EQ(g_sql.texts.size(), 2u);
    EXPECT_EQ(g_sql.texts[0], "select 1 from t");
    EXPECT_EQ(g_sql.texts[1], longest);

    EXPECT_EQ(run(transaction, longest + "y"), qel_imp_exc);
    // Element 3 holds the argument that follows the primary code: a further code here, a pointer
    // to text in the null case below.
    EXPECT_EQ(status()[3], qel_random);
    EXPECT_EQ(run(transaction, std::nullopt), qel_convert_error);
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), "Callback Argument");
    EXPECT_EQ(g_sql.texts.size(), 2u) << "nothing refused reaches the SQL layer";

    EXE_install_sql_routine(nullptr);
    EXPECT_EQ(run(transaction, "select 1 from t"), qel_wish_list);
    world.commit(transaction);
}

TEST_F(ExecuteStatement, FiftyLevelsNestAndTheFiftyFirstIsRefused) {
    TransactionRecord* transaction = world.start();
    g_sql.target = 50;
    EXPECT_EQ(run(transaction, "nested"), 0);
    EXPECT_EQ(g_sql.texts.size(), 50u);
    EXPECT_EQ(transaction->statement_nesting, 0);

    // Without the reset, depth would go on from 50 to 51, the test 51 < 51 would fail, and nothing
    // would nest.
    g_sql = SqlCalls{};
    g_sql.target = 51;
    EXPECT_EQ(run(transaction, "nested"), qel_req_max_clones_exceeded);
    // The 50th call still nests (50 < 51), but the 51st level is refused before record_sql is
    // reached, so its text is not recorded.
    EXPECT_EQ(g_sql.texts.size(), 50u);
    EXPECT_EQ(transaction->statement_nesting, 0) << "every level counted down on the way out";
    world.commit(transaction);
}

}  // namespace
