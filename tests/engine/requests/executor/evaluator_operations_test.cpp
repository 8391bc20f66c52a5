// evaluator_operations_test.cpp: the evaluator handing nodes to the value
// operations: the request's one instant, string predicates with ESCAPE,
// statistical functions and aggregate groups over stored rows.
#include <gtest/gtest.h>

#include "tests/engine/requests/executor/evaluator_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// No rows are stored for these tests: the values come from literals, the clock and message 0.
class Operations : public EvaluatorTest {};

// Rows whose AMOUNT (hundredths) and PRICE (tenths) have nulls.
class Sums : public EvaluatorTest {
protected:
    Sums() {
        // Rows 1 and 4 repeat both numbers so that the distinct aggregates differ from the plain
        // ones. Row 2 has no PRICE and row 3 no AMOUNT, so four rows give three values of each.
        // Changing a value here changes the totals expected below.
        store({{.id = 1, .amount = 250, .name = "a", .price = 30},
               {.id = 2, .amount = -1999, .name = "b"},
               {.id = 3, .name = "c", .price = 15},
               {.id = 4, .amount = 250, .price = 30}});
    }
    // A condition that no stored row meets, as the IDs are 1 to 4. c must be the context number
    // given to the over_t that the condition filters.
    static Bytes none(uint8_t c) { return binary(blr_eql, field(c, "ID"), int_literal(-1)); }
};

TEST_F(Operations, CurrentTimestampIsOneInstantPerRequest) {
    compile(expressions({Bytes{blr_current_timestamp}, Bytes{blr_current_timestamp}, Bytes{blr_current_date}}));
    // Set after compiling and before the first evaluation, so that both timestamps and the date
    // derive from this value.
    request()->start_time = 1700000000;
    const Value first = value_of(expression(0));
    const Value second = value_of(expression(1));
    ASSERT_FALSE(first.null);
    EXPECT_EQ(first.bytes, second.bytes);
    EXPECT_EQ(first.descriptor.dtype, DT_TIMESTAMP);
    const Value today = value_of(expression(2));
    EXPECT_EQ(today.descriptor.dtype, DT_DATE);
    // The first four bytes of the timestamp are its day number, which must equal the whole DATE
    // value.
    EXPECT_EQ(CONV_load<int32_t>(today.bytes.data()), CONV_load<int32_t>(first.bytes.data()));

    // Without a start time the first use fixes one.
    compile(expressions({Bytes{blr_current_timestamp}, Bytes{blr_current_timestamp}}));
    // The second compile made a new request current, so expression(0) is now a node of that tree.
    // It is evaluated before start_time is looked at, because the evaluation is what sets it.
    const Value a = value_of(expression(0));
    EXPECT_NE(request()->start_time, 0);
    EXPECT_EQ(a.bytes, value_of(expression(1)).bytes);
}

TEST_F(Operations, LikeEscapeOfTwoCharactersIsRefused) {
    // Message 0 has one ten-character text field, read by all four conditions. The two-character
    // escape compiles; the error comes only when the condition is evaluated.
    compile(expressions({}, {Bytes{blr_text} + word_bytes(10)},
                        {Bytes{blr_ansi_like} + input(0) + text_literal("a%") + text_literal("ab"),
                         Bytes{blr_ansi_like} + input(0) + text_literal("a!%%") + text_literal("!"),
                         binary(blr_containing, input(0), text_literal("LU")),
                         binary(blr_starting, input(0), text_literal("a%"))}));
    set_text(0, "a%blue    ");
    EXPECT_EQ(error_of([&] { truth_of(condition(0)); }), qel_like_escape_invalid);
    // With ! as escape, a!%% means an a, a real percent sign, then anything, so a%blue matches.
    EXPECT_EQ(truth_of(condition(1)), Truth::yes);
    // LU is found in blue, as CONTAINING ignores case.
    EXPECT_EQ(truth_of(condition(2)), Truth::yes);
    // STARTING has no wildcards: the percent sign is compared as a character.
    EXPECT_EQ(truth_of(condition(3)), Truth::yes);
}

TEST_F(Sums, StatisticalTotalsAndAveragesOfBothVersions) {
    // The five selections share one request, so each has its own context number, repeated in its
    // filter and its field.
    const std::vector<Bytes> values = {
        Bytes{blr_total} + over_t(0) + field(0, "AMOUNT"),
        Bytes{blr_total} + over_t(1, none(1)) + field(1, "AMOUNT"),
        Bytes{blr_average} + over_t(2) + field(2, "AMOUNT"),
        Bytes{blr_average} + over_t(3, none(3)) + field(3, "AMOUNT"),
        Bytes{blr_average} + over_t(4) + field(4, "PRICE"),
    };
    compile(expressions(values));
    // In hundredths: 250 - 1999 + 250 = -1499, with the null of row 3 left out.
    EXPECT_EQ(value_of(expression(0)).as_int(-2), -1499);
    EXPECT_EQ(value_of(expression(0)).descriptor.dtype, DT_BIGINT);
    EXPECT_EQ(value_of(expression(1)).as_int(), 0) << "a statistical TOTAL of no rows is 0";
    const Value average = value_of(expression(2));
    EXPECT_EQ(average.descriptor.dtype, DT_BIGINT) << "a 64-bit sum is divided as an integer";
    EXPECT_EQ(average.descriptor.scale, -2);
    // -1499 / 3 is -499.67, cut toward zero to -499. The divisor is the three non-null amounts,
    // not the four rows.
    EXPECT_EQ(average.as_int(-2), -499);
    EXPECT_TRUE(value_of(expression(3)).null) << "AVERAGE of no rows";
    // In tenths: (30 + 15 + 30) / 3 = 25.
    EXPECT_EQ(value_of(expression(4)).as_int(-1), 25);

    // The same expressions under version 4 are computed in floating point, so the average keeps
    // the fraction that version 5 cuts off.
    compile(expressions(values, {}, {}, blr_version4));
    EXPECT_NEAR(value_of(expression(0)).as_double(), -14.99, 1e-9);
    EXPECT_EQ(value_of(expression(1)).as_int(), 0);
    const Value older = value_of(expression(2));
    EXPECT_EQ(older.descriptor.dtype, DT_DOUBLE);
    EXPECT_NEAR(older.as_double(), -14.99 / 3, 1e-9);
    EXPECT_TRUE(value_of(expression(3)).null);
}

TEST_F(Sums, AggregateSumsAndAveragesOverNullsAndScales) {
    const std::vector<Bytes> items = {
        unary(blr_agg_total, field(0, "AMOUNT")),          unary(blr_agg_total, field(0, "PRICE")),
        unary(blr_agg_average, field(0, "AMOUNT")),        unary(blr_agg_average, field(0, "PRICE")),
        unary(blr_agg_total_distinct, field(0, "AMOUNT")), unary(blr_agg_average_distinct, field(0, "AMOUNT")),
        Bytes{blr_agg_count},
    };
    for (const uint8_t version : {blr_version5, blr_version4}) {
        SCOPED_TRACE(version == blr_version5 ? "version 5" : "version 4");
        StreamBlock* source = compile_aggregate(aggregate_request(items, {}, {}, version));
        ASSERT_NE(source, nullptr);
        const auto all = groups(source);
        // Without group fields the whole selection forms one group.
        ASSERT_EQ(all.size(), 1u);
        const std::vector<Value>& g = all[0];
        EXPECT_NEAR(g[0].as_double(), -14.99, 1e-9);
        EXPECT_NEAR(g[1].as_double(), 7.5, 1e-9);
        // The tolerance of 1e-9 tells the cut -4.99 from the exact -4.99667.
        EXPECT_NEAR(g[2].as_double(), version == blr_version5 ? -4.99 : -14.99 / 3, 1e-9);
        EXPECT_NEAR(g[3].as_double(), 2.5, 1e-9);
        // 250 counts once: 250 - 1999 = -1749 hundredths. The distinct average divides that by 2,
        // giving -874.5, which version 5 cuts to -874.
        EXPECT_NEAR(g[4].as_double(), -17.49, 1e-9) << "each distinct value once";
        EXPECT_NEAR(g[5].as_double(), version == blr_version5 ? -8.74 : -17.49 / 2, 1e-9);
        // This count takes rows, so row 3 with its null AMOUNT is included.
        EXPECT_EQ(g[6].as_int(), 4);
    }

    // The filter names context 0, where aggregate_request puts T; context 1 is the aggregate
    // itself.
    const Bytes nothing = binary(blr_eql, field(0, "ID"), int_literal(-1));
    StreamBlock* empty = compile_aggregate(aggregate_request(
        {unary(blr_agg_total, field(0, "AMOUNT")), unary(blr_agg_average, field(0, "AMOUNT")), Bytes{blr_agg_count},
         unary(blr_agg_total_distinct, field(0, "AMOUNT"))},
        {}, nothing));
    const auto none = groups(empty);
    // An empty selection still yields one group when there are no group fields.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0][0].null) << "SUM of nothing is null";
    EXPECT_TRUE(none[0][1].null);
    EXPECT_EQ(none[0][2].as_int(), 0) << "COUNT of nothing is 0";
    EXPECT_TRUE(none[0][3].null);

    // Row 3 alone: unlike the empty case, a row does reach the aggregates, but its AMOUNT is null.
    const Bytes only_null = binary(blr_eql, field(0, "ID"), int_literal(3));
    StreamBlock* nulls = compile_aggregate(aggregate_request(
        {unary(blr_agg_total, field(0, "AMOUNT")), unary(blr_agg_average, field(0, "AMOUNT")),
         unary(blr_agg_max, field(0, "AMOUNT")), unary(blr_agg_count2, field(0, "AMOUNT"))},
        {}, only_null));
    const auto over_nulls = groups(nulls);
    ASSERT_EQ(over_nulls.size(), 1u);
    EXPECT_TRUE(over_nulls[0][0].null) << "SUM over nulls only";
    EXPECT_TRUE(over_nulls[0][1].null);
    EXPECT_TRUE(over_nulls[0][2].null);
    // blr_agg_count2 counts non-null values of its argument, hence 0 although the group holds one
    // row.
    EXPECT_EQ(over_nulls[0][3].as_int(), 0);
}

}  // namespace
