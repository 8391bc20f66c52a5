// evaluator_test.cpp: truth values with nulls (both settings of complete
// evaluation), comparisons and MISSING, message parameters with null
// flags, fields of stored rows and the defaults of added columns, held
// values, the request's one instant, and record bitmaps.
#include <gtest/gtest.h>

#include <ctime>

#include "engine/data/values/date_time.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/storage/blobs/blob.h"
#include "tests/engine/requests/executor/evaluator_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Every test compiles its expressions first and then fills message 0. condition(i) and
// expression(i) number the conditions and values in the order they were listed for expressions(),
// so adding an entry in the middle of a list shifts the indexes of the checks below it.
class Evaluator : public EvaluatorTest {
protected:
    // Message 0: p value, p flag, q value, q flag, a text that is no number.
    static std::vector<Bytes> truth_inputs() {
        // The order matters: each value sits directly before its flag, because set_truth() writes
        // the flag to field + 1, and failing() reads the text at field 4. Its length of 3 is just
        // enough for "abc".
        return {{blr_long, 0}, {blr_short, 0}, {blr_long, 0}, {blr_short, 0}, Bytes{blr_text} + word_bytes(3)};
    }
    // p and q: input = 1, unknown when its flag is set.
    static Bytes p() { return binary(blr_eql, input(0, true), int_literal(1)); }
    static Bytes q() { return binary(blr_eql, input(2, true), int_literal(1)); }
    // A comparison whose evaluation fails: "abc" is no number.
    static Bytes failing() { return binary(blr_eql, input(4), int_literal(1)); }

    // The field must be the value half of a pair, 0 for p or 2 for q. Yes stores 1, so the
    // comparison with 1 holds. No and unknown both store 0 and differ in the flag alone, so an
    // evaluator that ignored the flag would answer no where unknown is due.
    void set_truth(uint16_t field, Truth truth) {
        set_int(field, truth == Truth::yes ? 1 : 0);
        set_flag(static_cast<uint16_t>(field + 1), truth == Truth::unknown ? -1 : 0);
    }
};

const Truth kAll[] = {Truth::yes, Truth::no, Truth::unknown};

// The expected AND, worked out apart from the engine. A no decides even beside an unknown:
// both(no, unknown) is no, while both(yes, unknown) stays unknown.
Truth both(Truth a, Truth b) {
    if (a == Truth::no || b == Truth::no)
        return Truth::no;
    return a == Truth::yes && b == Truth::yes ? Truth::yes : Truth::unknown;
}
// The mirror image for OR: a yes decides even beside an unknown, so either(unknown, yes) is yes
// and either(no, unknown) is unknown.
Truth either(Truth a, Truth b) {
    if (a == Truth::yes || b == Truth::yes)
        return Truth::yes;
    return a == Truth::no && b == Truth::no ? Truth::no : Truth::unknown;
}
Truth negated(Truth a) { return a == Truth::unknown ? a : a == Truth::yes ? Truth::no : Truth::yes; }

// Walks the bitmap from -1, just below record number 0, and lets each call move the number on to
// the next member. A null slot or a null bitmap gives an empty list, so a check for "no members"
// accepts either a missing or an empty bitmap.
std::vector<int32_t> members(NumberBitmap** bitmap) {
    std::vector<int32_t> numbers;
    int32_t number = -1;
    while (bitmap && *bitmap && BITMAP_next_member(*bitmap, &number, kBitmapForward))
        numbers.push_back(number);
    return numbers;
}

const char* name(Truth t) { return t == Truth::yes ? "true" : t == Truth::no ? "false" : "unknown"; }

// All nine pairs of p and q run under both settings. No operand can fail here, so the setting must
// not change a single result.
TEST_F(Evaluator, ThreeValuedLogicWithEitherEvaluation) {
    for (const bool complete : {false, true}) {
        EVAL_set_complete_boolean_evaluation(complete);
        compile(expressions({}, truth_inputs(),
                            {binary(blr_and, p(), q()), binary(blr_or, p(), q()), unary(blr_not, p())}));
        set_text(4, "abc");
        for (const Truth a : kAll) {
            for (const Truth b : kAll) {
                set_truth(0, a);
                set_truth(2, b);
                SCOPED_TRACE(std::string(name(a)) + " " + name(b) + (complete ? " complete" : ""));
                EXPECT_EQ(truth_of(condition(0)), both(a, b));
                EXPECT_EQ(truth_of(condition(1)), either(a, b));
                EXPECT_EQ(truth_of(condition(2)), negated(a));
            }
        }
    }
}

// The right operand raises a conversion error whenever it is evaluated, so a plain result proves
// that it was skipped. The left operand is chosen to decide the outcome by itself: no for AND, yes
// for OR.
TEST_F(Evaluator, ShortCircuitSkipsTheSecondOperandUnlessCompleteEvaluation) {
    compile(expressions({}, truth_inputs(), {binary(blr_and, p(), failing()), binary(blr_or, p(), failing())}));
    set_text(4, "abc");
    set_truth(0, Truth::no);
    EXPECT_EQ(truth_of(condition(0)), Truth::no);
    set_truth(0, Truth::yes);
    EXPECT_EQ(truth_of(condition(1)), Truth::yes);

    // Nothing is compiled again: the two conditions that just skipped their second operand must
    // now evaluate it, so the setting has to take effect at evaluation.
    EVAL_set_complete_boolean_evaluation(true);
    set_truth(0, Truth::no);
    EXPECT_EQ(error_of([&] { truth_of(condition(0)); }), qel_convert_error);
    set_truth(0, Truth::yes);
    EXPECT_EQ(error_of([&] { truth_of(condition(1)); }), qel_convert_error);
}

TEST_F(Evaluator, ComparisonsAndMissing) {
    const Bytes a = input(0, true), b = input(2, true);
    // Conditions 0 to 7 stand in the same order as the truth fields of Case, which the loop below
    // relies on. Condition 8 is the negated equality and condition 9 asks MISSING of a constant
    // null. Field 4, the upper bound of BETWEEN, has no flag and so is never null here.
    compile(expressions({}, {{blr_long, 0}, {blr_short, 0}, {blr_long, 0}, {blr_short, 0}, {blr_long, 0}},
                        {binary(blr_eql, a, b), binary(blr_neq, a, b), binary(blr_gtr, a, b), binary(blr_geq, a, b),
                         binary(blr_lss, a, b), binary(blr_leq, a, b),
                         Bytes{blr_between} + a + b + input(4), unary(blr_missing, a),
                         unary(blr_not, binary(blr_eql, a, b)), unary(blr_missing, null_value())}));
    struct Case {
        int a, b, c;
        bool a_null, b_null;
        Truth eql, neq, gtr, geq, lss, leq, between, missing;
    };
    const Truth Y = Truth::yes, N = Truth::no, U = Truth::unknown;
    // BETWEEN asks whether a lies in b..c: 2 is within 1..5, 6 is above it and 0 is below it. The
    // fifth row repeats the numbers of the fourth with a flagged null, so only the flag can turn
    // its answers into unknown. MISSING looks at a alone, hence N in the row where just b is null.
    const Case cases[] = {
        {1, 1, 5, false, false, Y, N, N, Y, N, Y, Y, N},
        {2, 1, 5, false, false, N, Y, Y, Y, N, N, Y, N},
        {6, 1, 5, false, false, N, Y, Y, Y, N, N, N, N},
        {0, 1, 5, false, false, N, Y, N, N, Y, Y, N, N},
        {0, 1, 5, true, false, U, U, U, U, U, U, U, Y},
        {1, 0, 5, false, true, U, U, U, U, U, U, U, N},
        {0, 0, 5, true, true, U, U, U, U, U, U, U, Y},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + (c.a_null ? " null" : "") + " vs " + std::to_string(c.b) +
                     (c.b_null ? " null" : ""));
        set_int(0, c.a);
        set_flag(1, c.a_null ? 1 : 0);
        set_int(2, c.b);
        set_flag(3, c.b_null ? 1 : 0);
        set_int(4, c.c);
        // Must list the fields in the order in which the conditions were compiled, since both are
        // indexed by the same i.
        const Truth expected[] = {c.eql, c.neq, c.gtr, c.geq, c.lss, c.leq, c.between, c.missing};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(truth_of(condition(i)), expected[i]) << "condition " << i;
        EXPECT_EQ(truth_of(condition(8)), negated(c.eql)) << "NOT of an unknown comparison stays unknown";
        EXPECT_EQ(truth_of(condition(9)), Truth::yes);
    }
}

TEST_F(Evaluator, ParametersAndTheirNullFlags) {
    // Parameter 0 is read with a null flag and parameter 2 without one. The last expression picks
    // a text by a condition on parameter 2, which lets the test switch branches by changing the
    // message alone.
    compile(expressions({input(0, true), input(2), text_literal("abc"), null_value(),
                         Bytes{blr_value_if} + binary(blr_eql, input(2), int_literal(3)) + text_literal("three") +
                             text_literal("other")},
                        {{blr_long, 0}, {blr_short, 0}, {blr_long, 0}}));
    set_int(0, 42);
    set_int(2, 3);
    EXPECT_EQ(value_of(expression(0)).as_int(), 42);
    // The value 42 stays in the message, but the flag overrides it. Across these tests -1, 1 and 7
    // all serve as flags, so null must not depend on one particular nonzero number.
    set_flag(1, 7);
    EXPECT_TRUE(value_of(expression(0)).null);
    EXPECT_EQ(value_of(expression(1)).as_int(), 3);
    EXPECT_EQ(value_of(expression(2)).as_text(), "abc");
    EXPECT_TRUE(value_of(expression(3)).null);
    EXPECT_EQ(value_of(expression(4)).as_text(), "three");
    // Same compiled request, new message: 4 no longer equals 3, so the conditional value takes its
    // other branch. A result remembered from the first evaluation would show up here.
    set_int(2, 4);
    EXPECT_EQ(value_of(expression(4)).as_text(), "other");
}

TEST_F(Evaluator, LikeAndContainingOverABlobSeeAcrossSegments) {
    // The expression itself is not evaluated. Compiling it provides the request whose transaction
    // owns the blob below.
    compile(expressions({int_literal(1)}));
    BlobId id;
    BlobHandle* blob = BLOB_create(context(), request()->transaction, &id);
    // Three segments of 9 bytes join to "a long text in three pieces". The words "text" and
    // "three" are both cut by a boundary, so matching segment by segment would miss them.
    for (const char* segment : {"a long te", "xt in thr", "ee pieces"})
        BLOB_put_segment(context(), blob, reinterpret_cast<const uint8_t*>(segment),
                         static_cast<uint16_t>(std::strlen(segment)));
    BLOB_close(context(), blob);

    // Builds a literal node by hand, with the descriptor and its bytes in one allocation. The
    // caller's bytes are copied in, so the node does not depend on the temporary strings that the
    // helpers below pass.
    auto literal = [&](const ValueDescriptor& value, const void* bytes) {
        TreeNode* node = BLRP_make_node_with_room(context(), sizeof(ValueDescriptor) + value.length);
        node->kind = node_literal;
        auto* d = node->descriptor();
        auto* room = reinterpret_cast<uint8_t*>(d) + sizeof(ValueDescriptor);
        std::memcpy(room, bytes, value.length);
        *d = value;
        // Has to follow the assignment of the whole descriptor, which would otherwise overwrite
        // the address with the caller's, a null pointer for the texts and the blob value.
        d->address = room;
        return node;
    };
    auto text = [&](const std::string& t) {
        // The null address is only a placeholder: literal() copies from the second argument and
        // points the descriptor at its own room.
        return literal(CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(t.size()), nullptr), t.data());
    };
    ValueDescriptor blob_value = CONV_describe(DT_BLOB, 8, nullptr, CS_ASCII, 1);
    TreeNode* value = literal(blob_value, &id);
    // Evaluates one predicate over the blob. The node gets a third operand only when an escape is
    // given, so its count tells the evaluator whether there is one.
    auto predicate = [&](int32_t kind, const std::string& pattern, const char* escape = nullptr) {
        TreeNode* node = BLRP_make_node(context(), escape ? 3 : 2);
        node->kind = kind;
        node->node(0) = value;
        node->node(1) = text(pattern);
        if (escape)
            node->node(2) = text(escape);
        return truth_of(node);
    };
    EXPECT_EQ(predicate(node_containing, "TEXT IN"), Truth::yes) << "across the first boundary, any case";
    // All but the last character match at the very end of the blob, so the search must not report
    // a hit when the text runs out before the pattern does.
    EXPECT_EQ(predicate(node_containing, "three pieces!"), Truth::no);
    EXPECT_EQ(predicate(node_like, "a long text in three pieces"), Truth::yes);
    EXPECT_EQ(predicate(node_like, "%in thr%"), Truth::yes);
    EXPECT_EQ(predicate(node_like, "%t in t%"), Truth::yes);
    // The pattern equals the first segment exactly, so an evaluator that tested segments one at a
    // time would wrongly answer yes.
    EXPECT_EQ(predicate(node_like, "a long te"), Truth::no) << "LIKE matches the whole text";
    // With "!" as the escape, "!%" stands for a literal percent sign. The pattern therefore asks
    // for "pieces%" somewhere in the text, which has no percent sign.
    EXPECT_EQ(predicate(node_like, "%pieces!%%", "!"), Truth::no);
    EXPECT_EQ(error_of([&] { predicate(node_like, "%", "ab"); }), qel_like_escape_invalid);
}

// ---- fields of stored rows ----

class Fields : public EvaluatorTest {
protected:
    // A FOR over T sending the fields given, then the row's number.
    void compile_scan(const std::vector<std::string>& names) {
        // Field i of the list is assigned to parameter i of message 1, so the tests address a
        // column as expression(i) in the order of the names.
        std::vector<Bytes> values;
        for (const std::string& n : names)
            values.push_back(field(0, n));
        Bytes body{blr_begin};
        for (size_t i = 0; i < values.size(); ++i)
            body = body + Bytes{blr_assignment} + values[i] + Bytes{blr_parameter, 1} + word_bytes(static_cast<int>(i));
        body.push_back(blr_end);
        Bytes blr{blr_version5, blr_begin, blr_message, 1};
        // Message 1 has a fixed eight fields, so a test can name at most eight columns.
        blr = blr + word_bytes(8);
        for (int i = 0; i < 8; ++i)
            blr = blr + Bytes{blr_long, 0};
        blr = blr + Bytes{blr_for} + over_t(0) + body + Bytes{blr_end, blr_eoc};
        compile(blr);
        // The stream is taken out of the compiled FOR because these tests do not start the
        // request: they open the stream, step through its records and evaluate the fields
        // themselves.
        source_ = static_cast<StreamBlock*>(find_for(request()->top_node)->arguments[3].object);
        ASSERT_NE(source_, nullptr);
    }
    // Searches depth first and returns at the first FOR without descending into it. That also
    // keeps the walk away from the FOR's argument 3, which holds a stream block and not a tree
    // node.
    static TreeNode* find_for(TreeNode* node) {
        if (!node)
            return nullptr;
        if (node->kind == node_for)
            return node;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find_for(node->node(i)))
                return found;
        return nullptr;
    }
    StreamBlock* source_ = nullptr;
};

TEST_F(Fields, StoredValuesNullsAndTheDefaultsOfAddedColumns) {
    // This row lacks the later columns ADDED, SINCE, NOTE and BAD, so reading them must fall back
    // on their defaults. The next row has room for them but leaves them null, which is a different
    // case.
    store({{.id = 1, .amount = 1250, .name = "old", .price = 15}}, 1);
    store({{.id = 2, .name = "new"}});
    compile_scan({"ID", "AMOUNT", "NAME", "ADDED", "SINCE", "NOTE", "BAD"});
    // Must be set before SINCE is evaluated, because its default is the current date and that is
    // derived from the request's start time. The expected date below is computed from the same
    // number.
    request()->start_time = 1700000000;
    RSE_open(context(), source_);

    ASSERT_TRUE(RSE_get_record(context(), source_));
    EXPECT_EQ(value_of(expression(0)).as_int(), 1);
    // Asks for the number at scale -2, so 1250 stands for 12.50 and the stored digits come back
    // without rounding.
    EXPECT_EQ(value_of(expression(1)).as_int(-2), 1250);
    EXPECT_EQ(value_of(expression(2)).as_text(), "old");
    EXPECT_EQ(value_of(expression(3)).as_int(), 7) << "the literal default of an added column";
    const Value since = value_of(expression(4));
    ASSERT_FALSE(since.null);
    EXPECT_EQ(since.descriptor.dtype, DT_DATE);
    struct tm broken {};
    const time_t clock = 1700000000;
    // The day of an instant depends on the time zone of the machine, so the expected date is
    // computed through local time and not written down as a constant.
    localtime_r(&clock, &broken);
    QEL_TIMESTAMP expected{};
    vtd__tm_to_timestamp(&broken, &expected);
    EXPECT_EQ(CONV_load<int32_t>(since.bytes.data()), expected.timestamp_date)
        << "CURRENT_DATE as the request's date, not day 0";
    EXPECT_TRUE(value_of(expression(5)).null) << "an added column without default";
    EXPECT_EQ(error_of([&] { value_of(expression(6)); }), qel_not_valid);
    // The error's arguments are its strings: slot 3 names the column and slot 5 shows the
    // offending value, printed as a null. They have to be read before the next failing call puts
    // its own error in the vector.
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), "BAD");
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), "*** null ***");
    EXPECT_EQ(error_of([&] { EVAL_assign_target(context(), expression(3)); }), qel_read_only_field)
        << "an added column has no storage in an old record";

    ASSERT_TRUE(RSE_get_record(context(), source_));
    EXPECT_EQ(value_of(expression(0)).as_int(), 2);
    EXPECT_TRUE(value_of(expression(1)).null);
    EXPECT_TRUE(value_of(expression(3)).null) << "a stored null is no default";
    EXPECT_FALSE(RSE_get_record(context(), source_));
    RSE_close(context(), source_);
}

TEST_F(Fields, NoCurrentRecordIsAWarningAndNull) {
    compile_scan({"ID"});
    ValueDescriptor d;
    // Reads a field with no record at all. The result false means null, and the call must return
    // normally instead of throwing.
    EXPECT_FALSE(EVAL_record_field(context(), relation(), nullptr, 0, &d));
    // A zero in the error slot with a warning tag after it tells a caller that the operation went
    // on.
    EXPECT_EQ(status()[1], 0);
    EXPECT_EQ(status()[2], STATUS_ARG_WARNING);
    EXPECT_EQ(status()[3], qel_no_cur_rec);
}

// ---- held values ----

TEST_F(Evaluator, HeldValuesKeepTheirOwnCopy) {
    compile(expressions({int_literal(1)}));
    ImpureValue held;
    int32_t number = 12345;
    const ValueDescriptor scaled = CONV_describe(DT_INTEGER, 4, &number, -2);
    EVAL_hold_value(context(), &scaled, &held);
    // Overwrites the source: had the held value kept the caller's address, the next checks would
    // read 0 and not 12345.
    number = 0;
    EXPECT_EQ(held.descriptor.scale, -2);
    EXPECT_EQ(CONV_load<int32_t>(held.descriptor.address), 12345);
    // A number needs no text buffer, so none is allocated until a text is held.
    EXPECT_EQ(held.text, nullptr);

    std::string text = "a VARCHAR that is held";
    uint8_t varying[40];
    CONV_store<uint16_t>(varying, static_cast<uint16_t>(text.size()));
    std::memcpy(varying + 2, text.data(), text.size());
    // The length 40 covers the whole area, the 2-byte count included, although only 22 characters
    // are in use.
    const ValueDescriptor value = CONV_describe_text(DT_VARCHAR, CS_ASCII, 40, varying);
    EVAL_hold_value(context(), &value, &held);
    std::memset(varying, 0, sizeof varying);
    // A VARCHAR is held as a CHAR of its current length: 22 characters here, without the count and
    // without the unused rest of the 40 bytes.
    EXPECT_EQ(held.descriptor.dtype, DT_CHAR);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(held.descriptor.address), held.descriptor.length), text);
    // Remembered to show that holding a 3-byte text afterwards reuses the buffer made for 22
    // bytes, which spares an allocation when values are held repeatedly.
    CountedString* buffer = held.text;
    const ValueDescriptor shorter = CONV_describe_text(DT_CHAR, CS_ASCII, 3, const_cast<char*>("abc"));
    EVAL_hold_value(context(), &shorter, &held);
    EXPECT_EQ(held.text, buffer) << "a buffer that is large enough is kept";
    EVAL_release_value(&held);
}

// ---- record bitmaps ----

TEST_F(Evaluator, BitmapsOfDbKeysUniteAndIntersect) {
    // Three expressions give three separate impure slots, two for the inputs and one for the
    // result. They are compiled for these slots and never evaluated as dates.
    compile(expressions({Bytes{blr_current_date}, Bytes{blr_current_date}, Bytes{blr_current_date}}));
    // A db key is eight bytes: the relation's number, then the record number plus one. Record 5 is
    // written as 6, and the bitmap must report 5 again.
    auto key_literal = [&](int32_t number) {
        TreeNode* literal = BLRP_make_node_with_room(context(), sizeof(ValueDescriptor) + 8);
        literal->kind = node_literal;
        auto* d = literal->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(d) + sizeof(ValueDescriptor);
        CONV_store<uint32_t>(bytes, kRelationT);
        CONV_store<int32_t>(bytes + 4, number + 1);
        *d = CONV_describe_text(DT_CHAR, CS_OCTETS, 8, bytes);
        return literal;
    };
    // Bitmap nodes keep a bitmap pointer each: they borrow the impure values
    // of the request's expressions.
    auto bitmap_node = [&](int32_t kind, TreeNode* a, TreeNode* b, int slot) {
        // A db key node has one child. Its second argument is a plain number, so the count is cut
        // to 1 to keep it from being taken for a child node.
        TreeNode* node = BLRP_make_node(context(), 2);
        node->kind = kind;
        node->node(0) = a;
        if (kind == node_bitmap_dbkey) {
            node->count = 1;
            node->number(1) = 0;
        } else {
            node->node(1) = b;
        }
        // Nodes evaluated together need different slots, or one would overwrite the bitmap of the
        // other. The trees below use slots 0 and 1 for the inputs and 2 for the result.
        node->impure_offset = expression(static_cast<size_t>(slot))->impure_offset;
        return node;
    };
    TreeNode* five = bitmap_node(node_bitmap_dbkey, key_literal(5), nullptr, 0);
    TreeNode* nine = bitmap_node(node_bitmap_dbkey, key_literal(9), nullptr, 1);
    TreeNode* both = bitmap_node(node_bitmap_or, five, nine, 2);
    NumberBitmap** united = EVAL_record_bitmap(context(), both);
    EXPECT_EQ(members(united), (std::vector<int32_t>{5, 9}));

    TreeNode* again = bitmap_node(node_bitmap_dbkey, key_literal(5), nullptr, 1);
    TreeNode* common = bitmap_node(node_bitmap_and, bitmap_node(node_bitmap_dbkey, key_literal(5), nullptr, 0),
                                   again, 2);
    NumberBitmap** intersection = EVAL_record_bitmap(context(), common);
    EXPECT_EQ(members(intersection), (std::vector<int32_t>{5}));
    // Slot 1 held record 5 in the evaluation before and must now hold only 6. A leftover member
    // would make the intersection {5} and not empty.
    TreeNode* none = bitmap_node(node_bitmap_and, bitmap_node(node_bitmap_dbkey, key_literal(5), nullptr, 0),
                                 bitmap_node(node_bitmap_dbkey, key_literal(6), nullptr, 1), 2);
    EXPECT_EQ(members(EVAL_record_bitmap(context(), none)), std::vector<int32_t>{});

    // A statement node is neither a value, a condition, a bitmap nor an assignment target, so each
    // entry point must refuse it. A null node is refused with the same code.
    TreeNode* unknown = BLRP_make_node(context(), 0);
    unknown->kind = node_store;
    EXPECT_EQ(error_of([&] { EVAL_record_bitmap(context(), unknown); }), qel_wish_list)
        << "a statement where a bitmap is wanted is a request error, not a bugcheck";
    EXPECT_EQ(error_of([&] { EVAL_value(context(), unknown); }), qel_wish_list);
    EXPECT_EQ(error_of([&] { EVAL_boolean(context(), unknown); }), qel_wish_list);
    EXPECT_EQ(error_of([&] { EVAL_assign_target(context(), unknown); }), qel_wish_list);
    EXPECT_EQ(error_of([&] { EVAL_value(context(), nullptr); }), qel_wish_list);
    EXPECT_FALSE(ERRS_database_bugchecked(db()));
    // The slots hold pointers to the bitmaps the evaluations made, and the test frees them itself.
    // This relies on each slot having been used for a bitmap and nothing else.
    for (size_t i = 0; i < 3; ++i)
        BITMAP_free(*reinterpret_cast<NumberBitmap**>(request()->impure_at(expression(i)->impure_offset)));
}

}  // namespace
