// procedure_stream_test.cpp: the stored procedure record source over a
// procedure body compiled from BLR: its input sent, its rows received with
// their nulls, and its instance handed back at close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/requests/compiler/procedure_seam.h"
#include "tests/engine/requests/executor/executor_fixture.h"
#include "tests/engine/requests/executor/stream_optimizer.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The procedure cache's block as the tests make it.
struct Procedure {
    // ProcedureSeam hands out the addresses of these fields, so use counts and request are read
    // and changed here directly.
    uint16_t uses = 0;
    int16_t internal_uses = 0;
    KEX_REQ* request = nullptr;
};

class ProcedureSeam : public ProcedureUseSeam {
public:
    ProcedureUseFields fields(ProcedureBlock* block) const override {
        // compile_body() puts the address of a Procedure into procedure_.block; this cast turns it
        // back.
        auto* p = reinterpret_cast<Procedure*>(block);
        return {&p->uses, &p->internal_uses, &p->request, "P", nullptr};
    }
    bool is_current(EngineContext*, ProcedureBlock*) const override { return true; }
    void free_replaced(EngineContext*, ProcedureBlock*) const override {}
    void drop_existence_locks(EngineContext*) const override {}
};

// The null flag is taken to be the field right after the value: flagged_param(1, 2) is field 2 of
// message 1 with its flag in field 3.
Bytes flagged_param(uint8_t message, int field) {
    return Bytes{blr_parameter2, message} + word_bytes(field) + word_bytes(field + 1);
}

// Plays both sides of a procedure source. compile_body() makes P and its description,
// compile_caller() builds the source node by hand, and rows() drives it through open, fetch and
// close. The source only points at procedure_, so compile_body() must have run before the source
// is opened.
class ProcedureStream : public ExecutorTest {
protected:
    ProcedureStream() { CMP_install_procedure_seam(&seam_); }
    ~ProcedureStream() override { CMP_install_procedure_seam(nullptr); }

    // The body of P (MIN_ID) RETURNS (ID, PRICE): every row of T from
    // MIN_ID on; like the procedure cache's, owned by no attachment and on
    // no attachment's list.
    void compile_body() {
        // Message 1 holds ID and its flag, PRICE and its flag, and in field 4 a marker: 1 with
        // each row, 0 in the one message sent after the loop. The scale byte 0xFF is -1, so PRICE
        // travels in tenths.
        body_.request = compile(program(
            message(0, {{blr_long, 0}, {blr_short, 0}}) +
            message(1, {{blr_long, 0}, {blr_short, 0}, {blr_long, 0xFF}, {blr_short, 0}, {blr_short, 0}}) +
            receiving(0, block_of({for_t(binary(blr_geq, field(0, "ID"), param(0, 0)),
                                         sending(1, block_of({assign(field(0, "ID"), flagged_param(1, 0)),
                                                              assign(field(0, "PRICE"), flagged_param(1, 2)),
                                                              assign(int_literal(1), param(1, 4))}))),
                                   sending(1, assign(int_literal(0), param(1, 4)))}))));
        // Both are cleared so that the tests can check they are null again after a run.
        body_.request->transaction = nullptr;
        body_.request->attachment = nullptr;
        procedure_.block = &body_;
        procedure_.id = 7;
        procedure_.name = "P";
        // Parameters are counted without flags or marker: message 0 has two fields for one input,
        // message 1 has five for two outputs.
        procedure_.inputs = 1;
        procedure_.outputs = 2;
        procedure_.input_format = format_of(body_.request, 0);
        procedure_.output_format = format_of(body_.request, 1);
    }

    // A caller with an input message like P's and room for the source;
    // -> the source, whose input assignment sets MIN_ID to min_id.
    StreamBlock* compile_caller(int32_t min_id) {
        uint32_t spare = 0;
        StreamPlan plan;
        plan.spare_offset = &spare;
        {
            // The plan is in force only while this object lives, so the compilation has to stay
            // inside the block; it yields the spare offset given to the source below.
            StreamOptimizer::Use use(plan);
            compile(expressions({}, {{blr_long, 0}, {blr_short, 0}},
                                {binary(blr_eql, input(0, true), int_literal(0)), Bytes{blr_any} + over_t(0)}));
        }
        // The first condition is input(0, true) = 0. Its left operand is a parameter node already
        // compiled against the caller's message, and it is reused as the target of the input
        // assignment.
        TreeNode* parameter = condition(0)->node(0);
        TreeNode* assignment = BLRP_make_node(context(), 2);
        assignment->kind = node_assignment;
        assignment->count = 2;
        assignment->node(0) = literal(min_id);
        assignment->node(1) = parameter;
        TreeNode* list = BLRP_make_node(context(), 1);
        list->kind = node_list;
        list->count = 1;
        list->node(0) = assignment;
        StreamBlock* source = CMP_make_stream_block(context(), StreamKind::procedure, 2);
        source->stream = 0;
        source->procedure = &procedure_;
        source->impure_offset = spare;
        source->arguments[0].node = list;
        source->arguments[1].node = parameter->node(2);
        return source;
    }

    // ID and PRICE (tenths) of the stream's current record, "-" for null.
    std::string row() {
        RecordBuffer* record = request()->record_access(0)->record;
        std::string text;
        for (uint16_t id = 0; id < 2; ++id) {
            ValueDescriptor d;
            // False means the field is null, and then no value is converted.
            if (!EVAL_record_field(context(), nullptr, record, id, &d)) {
                text += id ? ",-" : "-";
                continue;
            }
            int32_t value = 0;
            // PRICE is asked for at scale -1 to keep its tenths: 2.0 arrives as 20, where scale 0
            // would give 2.
            CONV_move_value(d, CONV_describe(DT_INTEGER, 4, &value, id ? -1 : 0));
            text += (id ? "," : "") + std::to_string(value);
        }
        return text;
    }
    std::vector<std::string> rows(StreamBlock* source) {
        std::vector<std::string> all;
        RSE_open(context(), source);
        auto close = make_scope_guard([&] { RSE_close(context(), source); });
        // The guard ends the loop after 20 rows, so a source that never reports its end fails the
        // comparison instead of hanging the test.
        for (int guard = 0; guard < 20 && RSE_get_record(context(), source); ++guard)
            all.push_back(row());
        return all;
    }

    Procedure body_;
    BlrProcedure procedure_;

private:
    static RecordFormat* format_of(KEX_REQ* request, uint16_t number) {
        return find_message_format(request->top_node, number);
    }
    static RecordFormat* find_message_format(TreeNode* node, uint16_t number) {
        if (!node)
            return nullptr;
        if (node->kind == node_message)
            return node->number(0) == number ? static_cast<RecordFormat*>(node->object(1)) : nullptr;
        for (int i = 0; i < node->count; ++i)
            if (RecordFormat* found = find_message_format(node->node(i), number))
                return found;
        return nullptr;
    }
    TreeNode* literal(int32_t value) {
        // The four value bytes lie right behind the descriptor in the node's own memory, so the
        // descriptor's address stays good as long as the node does.
        TreeNode* node = BLRP_make_node_with_room(context(), sizeof(ValueDescriptor) + 4);
        node->kind = node_literal;
        auto* held = node->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
        CONV_store<int32_t>(bytes, value);
        *held = CONV_describe(DT_INTEGER, 4, bytes);
        return node;
    }

    ProcedureSeam seam_;
};

TEST_F(ProcedureStream, RowsComeWithTheirNullsAndTheInstanceIsHandedBack) {
    // ID 1 lies below the MIN_ID of 2 and must not come back; ID 2 has no price and prints as "-".
    store({{.id = 1, .price = 15}, {.id = 2}, {.id = 3, .price = 20}});
    compile_body();
    StreamBlock* source = compile_caller(2);
    EXPECT_EQ(rows(source), (std::vector<std::string>{"2,-", "3,20"}));
    EXPECT_FALSE(body_.request->flags & kRequestInUse) << "the instance is free again";
    EXPECT_EQ(body_.request->transaction, nullptr);
    EXPECT_EQ(body_.request->attachment, nullptr) << "owned by no attachment once handed back";
    EXPECT_EQ(rows(source), (std::vector<std::string>{"2,-", "3,20"})) << "opened again, run again";
}

TEST_F(ProcedureStream, ANullOutputClearsItsField) {
    // The order matters: the priced row comes first, so its 70 would be what a null that left the
    // field alone exposes.
    store({{.id = 5, .price = 70}, {.id = 6}});
    compile_body();
    StreamBlock* source = compile_caller(5);
    RSE_open(context(), source);
    ASSERT_TRUE(RSE_get_record(context(), source));
    EXPECT_EQ(row(), "5,70");
    ASSERT_TRUE(RSE_get_record(context(), source));
    EXPECT_EQ(row(), "6,-");
    RecordBuffer* record = request()->record_access(0)->record;
    ValueDescriptor price = record->format->fields[1];
    int32_t bytes = -1;
    // The address in a format's field is an offset into the record, not a pointer. Starting bytes
    // at -1 makes sure a 0 was really read from the record.
    std::memcpy(&bytes, record->data() + reinterpret_cast<uintptr_t>(price.address), sizeof bytes);
    EXPECT_EQ(bytes, 0) << "the last row's price does not stay behind a null";
    EXPECT_FALSE(RSE_get_record(context(), source));
    RSE_close(context(), source);
    // The source is already closed here; closing it a second time must be accepted.
    RSE_close(context(), source);
}

}  // namespace
