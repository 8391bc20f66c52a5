// statistics_test.cpp: statistical functions and existential predicates
// over sub-streams of stored rows (nulls, scales, no rows, quantified
// comparisons with unknown rows), and aggregate groups that count and take
// extremes, DISTINCT included.
#include <gtest/gtest.h>

#include "tests/engine/requests/executor/evaluator_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Evaluates expressions and conditions compiled over the relation T, whose rows the constructor
// stores before a test body runs. Most tests compile a list and then address its entries by
// position, through expression(n) or condition(n). The aggregate tests compile an aggregate source
// instead and read it group by group.
class Statistics : public EvaluatorTest {
protected:
    // AMOUNT is read at scale -2 and PRICE at scale -1, so 250 is 2.50 and 30 is 3.0. A member
    // left out is a null: AMOUNT in row 3, PRICE in row 2 and NAME in row 4. The expected counts
    // and extremes below depend on these gaps.
    Statistics() {
        store({{.id = 1, .amount = 250, .name = "a", .price = 30},
               {.id = 2, .amount = -1999, .name = "b"},
               {.id = 3, .name = "c", .price = 15},
               {.id = 4, .amount = 250, .price = 30}});
    }
};

TEST_F(Statistics, CountMaximumMinimumAndFrom) {
    // Each sub-stream reads T under a context of its own.
    const auto none = [](uint8_t c) { return binary(blr_eql, field(c, "ID"), int_literal(-1)); };
    // The position in this list is the number given to expression() below, and each entry also
    // uses that number as its context, so a new entry belongs at the end.
    compile(expressions({
        Bytes{blr_count} + over_t(0),
        Bytes{blr_count} + over_t(1, none(1)),
        Bytes{blr_maximum} + over_t(2) + field(2, "AMOUNT"),
        Bytes{blr_minimum} + over_t(3) + field(3, "AMOUNT"),
        Bytes{blr_maximum} + over_t(4, none(4)) + field(4, "AMOUNT"),
        Bytes{blr_maximum} + over_t(5) + field(5, "PRICE"),
        Bytes{blr_minimum} + over_t(6) + field(6, "NAME"),
        Bytes{blr_from} + over_t(7, binary(blr_eql, field(7, "ID"), int_literal(3))) + field(7, "NAME"),
        Bytes{blr_via} + over_t(8, none(8)) + field(8, "NAME") + text_literal("nothing"),
        Bytes{blr_from} + over_t(9, none(9)) + field(9, "NAME"),
    }));
    // COUNT takes no value operand here, so the rows holding nulls are counted too.
    EXPECT_EQ(value_of(expression(0)).as_int(), 4);
    EXPECT_EQ(value_of(expression(1)).as_int(), 0) << "COUNT over no rows";
    const Value maximum = value_of(expression(2));
    // The maximum of 250, -1999, null and 250. Reading it at scale -2 gives the stored integer,
    // and the next check shows that the result keeps the field's scale.
    EXPECT_EQ(maximum.as_int(-2), 250);
    EXPECT_EQ(maximum.descriptor.scale, -2);
    EXPECT_EQ(value_of(expression(3)).as_int(-2), -1999) << "nulls are skipped";
    EXPECT_TRUE(value_of(expression(4)).null) << "MAX over no rows";
    // PRICE holds 30, null, 15 and 30 at scale -1, so the maximum is 3.0.
    EXPECT_EQ(value_of(expression(5)).as_int(-1), 30);
    EXPECT_EQ(value_of(expression(6)).as_text(), "a");
    EXPECT_EQ(value_of(expression(7)).as_text(), "c");
    // With no matching row, blr_via yields its last operand, while blr_from below raises an error
    // for the same empty stream.
    EXPECT_EQ(value_of(expression(8)).as_text(), "nothing");
    EXPECT_EQ(error_of([&] { value_of(expression(9)); }), qel_from_no_match);
}

TEST_F(Statistics, ExistentialPredicates) {
    const auto equal_price = [](uint8_t c) { return binary(blr_eql, input(0, true), field(c, "PRICE")); };
    const auto above_price = [](uint8_t c) { return binary(blr_gtr, input(0, true), field(c, "PRICE")); };
    const auto with_price = [](uint8_t c) { return unary(blr_not, unary(blr_missing, field(c, "PRICE"))); };
    // Parameter 0 is the compared price and parameter 1 its null flag. The conditions must stay in
    // the order of the expected array in the loop, with EXISTS last, because they are matched by
    // index.
    compile(expressions({}, {{blr_long, 0}, {blr_short, 0}},
                        {
                            Bytes{blr_any} + over_t(0, equal_price(0)),
                            Bytes{blr_unique} + over_t(1, equal_price(1)),
                            Bytes{blr_ansi_any} + over_t(2, equal_price(2)),
                            unary(blr_not, Bytes{blr_ansi_any} + over_t(3, equal_price(3))),
                            Bytes{blr_ansi_all} + over_t(4, binary(blr_and, with_price(4), above_price(4))),
                            Bytes{blr_ansi_all} + over_t(5, above_price(5)),
                            unary(blr_not, Bytes{blr_ansi_all} + over_t(6, above_price(6))),
                            Bytes{blr_exists} + over_t(7, equal_price(7)),
                        }));
    // Worked example for price 7: no stored price equals it, but the null one compares as unknown,
    // so ansi_any is U. 7 is above 3.0 and 1.5, yet the null row leaves all at U. In all_priced
    // the first operand of the AND drops that row from the comparison, which gives Y.
    const Truth Y = Truth::yes, N = Truth::no, U = Truth::unknown;
    struct Case {
        int price;
        bool null;
        Truth any, unique, ansi_any, not_any, all_priced, all, not_all;
    };
    // Prices 3.0, null, 1.5, 3.0.  Under a NOT an unknown comparison
    // counts for ANY as a found row and for ALL as no counterexample, so
    // that NOT ANY and NOT ALL are false, never true, over it.
    const Case cases[] = {
        {3, false, Y, N, Y, N, N, N, Y},
        {2, false, N, N, U, N, N, N, Y},
        {7, false, N, N, U, N, Y, U, N},
        {1, false, N, N, U, N, N, N, Y},
        {0, true, N, N, U, N, U, U, N},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.price) + (c.null ? " null" : ""));
        set_int(0, c.price);
        // A flag of -1 makes the parameter null whatever integer was set before, so the 0 in the
        // last case takes no part in the comparison.
        set_flag(1, c.null ? -1 : 0);
        const Truth expected[] = {c.any, c.unique, c.ansi_any, c.not_any, c.all_priced, c.all, c.not_all};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(truth_of(condition(static_cast<size_t>(i))), expected[i]) << "condition " << i;
        EXPECT_EQ(truth_of(condition(7)), c.any) << "EXISTS answers as ANY, never unknown";
    }
}

TEST_F(Statistics, UniqueSeesASecondRow) {
    // One row has ID 2, none has AMOUNT 0, and rows 1 and 4 both have PRICE 3.0. The literal 3
    // matches the stored 30 because the comparison takes the scale into account.
    compile(expressions({}, {}, {Bytes{blr_unique} + over_t(0, binary(blr_eql, field(0, "ID"), int_literal(2))),
                                 Bytes{blr_unique} + over_t(1, binary(blr_eql, field(1, "AMOUNT"), int_literal(0))),
                                 Bytes{blr_unique} + over_t(2, binary(blr_eql, field(2, "PRICE"), int_literal(3)))}));
    EXPECT_EQ(truth_of(condition(0)), Truth::yes);
    EXPECT_EQ(truth_of(condition(1)), Truth::no) << "no row is not unique";
    EXPECT_EQ(truth_of(condition(2)), Truth::no) << "two rows are not unique";
}

TEST_F(Statistics, AggregateCountsAndExtremesPerGroup) {
    store({{.id = 5, .amount = 250, .name = "a"}, {.id = 6, .name = "a", .price = 10}});
    // The order of this list gives the second index of all[group][item]: 0 is the name, 1 the row
    // count, 2 and 3 the plain and distinct counts of AMOUNT, 4 the highest PRICE and 5 the lowest
    // AMOUNT.
    StreamBlock* source = compile_aggregate(aggregate_request(
        {field(0, "NAME"), Bytes{blr_agg_count}, unary(blr_agg_count2, field(0, "AMOUNT")),
         unary(blr_agg_count_distinct, field(0, "AMOUNT")), unary(blr_agg_max, field(0, "PRICE")),
         unary(blr_agg_min, field(0, "AMOUNT"))},
        {"NAME"}));
    ASSERT_NE(source, nullptr);
    const auto all = groups(source);
    // Stored order: a, b, c, null, a, a; a group ends where the name changes.
    ASSERT_EQ(all.size(), 5u);
    // The name "a" heads both group 0 and group 4, since equal names that are not adjacent are not
    // merged. Group 0 holds row 1 alone.
    EXPECT_EQ(all[0][0].as_text(), "a");
    EXPECT_EQ(all[0][1].as_int(), 1);
    EXPECT_EQ(all[1][0].as_text(), "b");
    EXPECT_EQ(all[1][5].as_int(-2), -1999);
    EXPECT_TRUE(all[1][4].null) << "MAX over nulls only";
    EXPECT_TRUE(all[3][0].null) << "a null name is a group of its own";
    EXPECT_EQ(all[4][0].as_text(), "a");
    EXPECT_EQ(all[4][1].as_int(), 2);
    EXPECT_EQ(all[4][2].as_int(), 1) << "COUNT of values skips the null";
    // Rows 5 and 6 have the amounts 250 and null, so both the plain and the distinct count are 1.
    EXPECT_EQ(all[4][3].as_int(), 1);
    EXPECT_EQ(all[4][4].as_int(-1), 10);
}

TEST_F(Statistics, AggregateOverNoRows) {
    // The stored IDs are positive, so this condition rejects every row and leaves the aggregate an
    // empty input.
    const Bytes none = binary(blr_eql, field(0, "ID"), int_literal(-1));
    StreamBlock* source = compile_aggregate(
        aggregate_request({Bytes{blr_agg_count}, unary(blr_agg_count_distinct, field(0, "AMOUNT")),
                           unary(blr_agg_max, field(0, "AMOUNT")), unary(blr_agg_min, field(0, "NAME"))},
                          {}, none));
    ASSERT_NE(source, nullptr);
    const auto all = groups(source);
    ASSERT_EQ(all.size(), 1u) << "without grouping, no rows still make one group";
    // Over no rows the counts are zero, while the extremes are null.
    EXPECT_EQ(all[0][0].as_int(), 0);
    EXPECT_EQ(all[0][1].as_int(), 0);
    EXPECT_TRUE(all[0][2].null);
    EXPECT_TRUE(all[0][3].null);

    source = compile_aggregate(aggregate_request({Bytes{blr_agg_count}}, {"NAME"}, none));
    EXPECT_TRUE(groups(source).empty()) << "with grouping, no rows make no group";
}

TEST_F(Statistics, AggregateDistinctCountsEachValueOnce) {
    StreamBlock* source = compile_aggregate(aggregate_request(
        {unary(blr_agg_count_distinct, field(0, "AMOUNT")), unary(blr_agg_count_distinct, field(0, "PRICE")),
         unary(blr_agg_count_distinct, field(0, "NAME"))}));
    const auto all = groups(source);
    ASSERT_EQ(all.size(), 1u);
    // AMOUNT is 250, -1999, null and 250: two distinct values, with the null left out. The equal
    // values sit in rows 1 and 4, so comparing neighbours alone would give 3.
    EXPECT_EQ(all[0][0].as_int(), 2);
    EXPECT_EQ(all[0][1].as_int(), 2);
    // The names a, b and c are counted, and the null of row 4 is not.
    EXPECT_EQ(all[0][2].as_int(), 3);
}

}  // namespace
