// arithmetic_test.cpp: arithmetic and the built-in value operations driven
// by tables of compiled BLR expressions (expression bytes -> expected value
// or error code) under version 4 and version 5: wrap-around and overflow,
// scaled products and quotients, division by zero, date and time
// arithmetic, negation, CAST, concatenation, SUBSTRING, UPPER, generators,
// internal information and the current date and time.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "engine/requests/executor/arithmetic.h"
#include "engine/requests/executor/builtin_operations.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/requests/executor/operation_tables.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

using ArithmeticTest = OperationTest;

// ---- exact and floating arithmetic ----

TEST_F(ArithmeticTest, SumsAndDifferences) {
    // Each row is a name, the expression, the outcome under version 4 and the outcome under
    // version 5. In the first row 0.1 is brought to the finer scale before adding: 1 at scale -1
    // becomes 10 at scale -2, and 10 + 25 = 35, shown as 0.35. From INTEGER upward version 4
    // answers in DOUBLE, so the 64-bit limits lose digits there instead of failing, while version
    // 5 stays exact in BIGINT and reports the overflow. Adding 0 to the maximum shows that the
    // check does not fire one value too early.
    RUN_TABLE({
        {"SMALLINT + SMALLINT at the smaller scale", op(blr_add, small(1, -1), small(25, -2)), is(DT_INTEGER, "0.35", -2),
         is(DT_BIGINT, "0.35", -2)},
        {"INTEGER - INTEGER", op(blr_subtract, integer(5), integer(7)), is(DT_DOUBLE, "-2.000000000000000"),
         is(DT_BIGINT, "-2")},
        {"BIGINT max + 1", op(blr_add, bigint(std::numeric_limits<int64_t>::max()), integer(1)),
         is(DT_DOUBLE, "9.223372036854776e+18"), fails(kOverflow)},
        {"BIGINT min - 1", op(blr_subtract, bigint(std::numeric_limits<int64_t>::min()), integer(1)),
         is(DT_DOUBLE, "-9.223372036854776e+18"), fails(kOverflow)},
        {"BIGINT max + 0 stays", op(blr_add, bigint(std::numeric_limits<int64_t>::max()), integer(0)),
         is(DT_DOUBLE, "9.223372036854776e+18"), is(DT_BIGINT, "9223372036854775807")},
        {"null + 1", op(blr_add, Bytes{blr_null}, integer(1)), kNull, kNull},
        {"text + number", op(blr_add, text("1.5"), integer(2)), is(DT_DOUBLE, "3.500000000000000"),
         is(DT_DOUBLE, "3.500000000000000")},
    });
}

// The older adder wraps in 32 bits without a check: the compiler gives
// exact INTEGER sums only to SMALLINT operands, so the wrap shows where the
// adder runs over wider values, as in the running totals of version 4.
TEST_F(ArithmeticTest, Version4AdderWrapsAndVersion5Overflows) {
    // Both trees are compiled from SMALLINT operands, so that version 4 declares its sum an exact
    // INTEGER. EXE_add is then called directly with INTEGER descriptors, which a table row could
    // not do: compiled from INTEGER operands, the version 4 sum would be a DOUBLE.
    QEL_STATUS code = 0;
    KEX_REQ* built4 = build(blr_version4, op(blr_add, small(1), small(2)), &code);
    KEX_REQ* built5 = build(blr_version5, op(blr_add, small(1), small(2)), &code);
    ASSERT_NE(built4, nullptr);
    ASSERT_NE(built5, nullptr);
    TreeNode* node4 = assignment_source(built4->top_node);
    TreeNode* node5 = assignment_source(built5->top_node);
    int32_t max32 = std::numeric_limits<int32_t>::max();
    int32_t one = 1;
    // The descriptors refer to the two locals by address, so max32 and one have to stay alive and
    // unchanged for every call below that takes a or b.
    const ValueDescriptor a = CONV_describe(DT_INTEGER, 4, &max32);
    const ValueDescriptor b = CONV_describe(DT_INTEGER, 4, &one);
    ImpureValue impure;
    const ValueDescriptor* sum = EXE_add(context(), built4, node4, &a, &b, &impure);
    ASSERT_EQ(sum->dtype, DT_INTEGER);
    EXPECT_EQ(CONV_load<int32_t>(sum->address), std::numeric_limits<int32_t>::min());
    // The same values in a version-5 sum are a BIGINT without overflow ...
    sum = EXE_add(context(), built5, node5, &a, &b, &impure);
    // The type is asserted before the value is loaded, because the load reads eight bytes and
    // would misread a four-byte INTEGER. The expected sum is widened before the 1 is added, which
    // gives 2147483648 without overflowing in the test itself.
    ASSERT_EQ(sum->dtype, DT_BIGINT);
    EXPECT_EQ(CONV_load<int64_t>(sum->address), int64_t{max32} + 1);
    // ... and a running total past 64 bits is the overflow.
    impure.inline_value.bigint = std::numeric_limits<int64_t>::max();
    // EXE_add_to_total reads the old total through this descriptor and adds b to it. The value and
    // the descriptor must therefore be set together, and the descriptor must point into the same
    // ImpureValue. Here 9223372036854775807 + 1 has no 64-bit result.
    impure.descriptor = CONV_describe(DT_BIGINT, 8, impure.inline_value.bytes);
    EXPECT_EQ(error_of([&] { EXE_add_to_total(context(), built5, node5, &b, &impure, ArithmeticGeneration::Version5); }),
              kOverflow);
    // A version-4 total started at INTEGER 0 wraps.
    impure.inline_value.integer = max32;
    // The descriptor has to be described anew, as it still says BIGINT from the step before, and
    // the total would then be taken as 64 bits wide and not wrap. With INTEGER, 2147483647 + 1
    // becomes -2147483648.
    impure.descriptor = CONV_describe(DT_INTEGER, 4, impure.inline_value.bytes);
    sum = EXE_add_to_total(context(), built4, node4, &b, &impure, ArithmeticGeneration::Version4);
    EXPECT_EQ(CONV_load<int32_t>(sum->address), std::numeric_limits<int32_t>::min());
    // A total started in double precision keeps its fraction.
    impure.inline_value.double_precision = 0.25;
    // The type of the total decides how the sum is made, even though the added value is an
    // INTEGER: 0.25 + 1 = 1.25. Both numbers are exact in binary, so the comparison needs no
    // tolerance.
    impure.descriptor = CONV_describe(DT_DOUBLE, 8, impure.inline_value.bytes);
    sum = EXE_add_to_total(context(), built4, node4, &b, &impure, ArithmeticGeneration::Version4);
    ASSERT_EQ(sum->dtype, DT_DOUBLE);
    EXPECT_EQ(CONV_load<double>(sum->address), 1.25);
}

TEST_F(ArithmeticTest, Products) {
    // The scales of a product add up: 15 at scale -1 times 225 at scale -2 is 3375 at scale -3, or
    // 3.375. Version 4 keeps an INTEGER while the product fits 32 bits, and -46341 x 46340 =
    // -2147441940 just does; a larger product turns into a DOUBLE. Version 5 uses BIGINT and fails
    // past 64 bits. The two rows with 2^62 sit on that edge: doubled it is 2^63, one more than the
    // maximum, while times -2 it is -2^63, which is still a valid value.
    RUN_TABLE({
        {"100000 x 100000", op(blr_multiply, integer(100000), integer(100000)),
         is(DT_DOUBLE, "10000000000.00000"), is(DT_BIGINT, "10000000000")},
        {"scaled product past 32 bits", op(blr_multiply, number("100000.0"), integer(100000)),
         is(DT_DOUBLE, "10000000000.00000"), is(DT_BIGINT, "10000000000.0", -1)},
        {"scaled product", op(blr_multiply, number("1.5"), number("2.25")), is(DT_INTEGER, "3.375", -3),
         is(DT_BIGINT, "3.375", -3)},
        {"negative product within 32 bits", op(blr_multiply, integer(-46341), integer(46340)),
         is(DT_INTEGER, "-2147441940"), is(DT_BIGINT, "-2147441940")},
        {"BIGINT product past 64 bits", op(blr_multiply, bigint(int64_t{1} << 62), integer(2)),
         is(DT_DOUBLE, "9.223372036854776e+18"), fails(kOverflow)},
        {"BIGINT product reaching -2^63", op(blr_multiply, bigint(int64_t{1} << 62), integer(-2)),
         is(DT_DOUBLE, "-9.223372036854776e+18"), is(DT_BIGINT, "-9223372036854775808")},
        {"double product", op(blr_multiply, dbl("0.5"), integer(3)), is(DT_DOUBLE, "1.500000000000000"),
         is(DT_DOUBLE, "1.500000000000000")},
    });
}

TEST_F(ArithmeticTest, Quotients) {
    // Version 5 gives a quotient the sum of both scales, so 1.00 / 3.0 has scale -3. The dividend
    // is enlarged to reach it: 100 x 100 / 30 = 333, or 0.333. In the last row the divisor is 3 at
    // scale -9, so the quotient of about 3.07e27 would also need nine decimal places, far beyond
    // 64 bits. That case is reported as kArith, unlike the two quotients of -2^63, which are
    // kOverflow. Division by zero fails in both versions, for exact and for floating operands.
    RUN_TABLE({
        {"1.00 / 3.0", op(blr_divide, number("1.00"), number("3.0")), is(DT_DOUBLE, "0.3333333333333333"),
         is(DT_BIGINT, "0.333", -3)},
        {"1 / 0", op(blr_divide, integer(1), integer(0)), fails(kArith), fails(kArith)},
        {"1.5 / 0.0", op(blr_divide, dbl("1.5"), dbl("0")), fails(kArith), fails(kArith)},
        {"-2^63 / -1", op(blr_divide, bigint(std::numeric_limits<int64_t>::min()), integer(-1)),
         is(DT_DOUBLE, "9.223372036854776e+18"), fails(kOverflow)},
        // Scaling the divisor down can make the same pair: -2^63 / -1.0.
        {"-2^63 / -1.0", op(blr_divide, bigint(std::numeric_limits<int64_t>::min()), integer(-10, -1)),
         is(DT_DOUBLE, "9.223372036854776e+18"), fails(kOverflow)},
        {"truncated toward zero", op(blr_divide, integer(-7), integer(2)), is(DT_DOUBLE, "-3.500000000000000"),
         is(DT_BIGINT, "-3")},
        // The places the scale asks for cannot be made within 64 bits.
        {"lost places", op(blr_divide, bigint(std::numeric_limits<int64_t>::max()), integer(3, -9)),
         is(DT_DOUBLE, "3.074457345618258e+27"), fails(kArith)},
    });
}

TEST_F(ArithmeticTest, Negation) {
    // Negation keeps the operand's type and scale and does not widen it. The most negative value
    // of each exact type thus has no result: 32768 is past the SMALLINT maximum of 32767. This
    // holds in both versions, also for BIGINT, which version 4 turns into DOUBLE in the other
    // operations. Text is read as a number first and gives a DOUBLE.
    RUN_TABLE({
        {"SMALLINT", op(blr_negate, small(5, -1)), is(DT_SMALLINT, "-0.5", -1), is(DT_SMALLINT, "-0.5", -1)},
        {"most negative SMALLINT", op(blr_negate, small(std::numeric_limits<int16_t>::min())), fails(kOverflow),
         fails(kOverflow)},
        {"most negative INTEGER", op(blr_negate, integer(std::numeric_limits<int32_t>::min())), fails(kOverflow),
         fails(kOverflow)},
        {"most negative BIGINT", op(blr_negate, bigint(std::numeric_limits<int64_t>::min())), fails(kOverflow),
         fails(kOverflow)},
        {"DOUBLE", op(blr_negate, dbl("2.5")), is(DT_DOUBLE, "-2.500000000000000"), is(DT_DOUBLE, "-2.500000000000000")},
        {"text", op(blr_negate, text("4")), is(DT_DOUBLE, "-4.000000000000000"), is(DT_DOUBLE, "-4.000000000000000")},
    });
}

// ---- dates and times ----

TEST_F(ArithmeticTest, DateAndTimeArithmetic) {
    // Numbers added to a DATE or TIMESTAMP are days, those added to a TIME are seconds. A DATE
    // takes whole days, so 1.5 counts as 2 and 27 February becomes 1 March; a TIMESTAMP keeps the
    // fraction, and 0.25 moves 20:00 by six hours into the next day. A TIME stays within one day:
    // 23:00 plus 7200 seconds is 01:00. TIME less TIME has four decimal places, so 30 seconds is
    // 300000 at scale -4. The one-tick row divides 1 by 864000000 ticks a day, about 1.157e-09,
    // which version 5 rounds to one billionth.
    RUN_TABLE({
        {"DATE - 1", op(blr_subtract, date("2001-03-01"), integer(1)), is(DT_DATE, "2001-02-28"),
         is(DT_DATE, "2001-02-28")},
        {"1.5 + DATE rounds the days", op(blr_add, number("1.5"), date("2001-02-27")), is(DT_DATE, "2001-03-01"),
         is(DT_DATE, "2001-03-01")},
        {"DATE - DATE", op(blr_subtract, date("2001-03-01"), date("2000-03-01")), is(DT_INTEGER, "365"),
         is(DT_INTEGER, "365")},
        {"DATE + DATE", op(blr_add, date("2001-03-01"), date("2000-03-01")), fails(kNoDate), fails(kNoDate)},
        {"DATE past 9999", op(blr_add, date("9999-12-31"), integer(1)), fails(kNoDate), fails(kNoDate)},
        {"TIME wraps past midnight", op(blr_add, daytime("23:00:00"), integer(7200)), is(DT_TIME, "01:00:00.0000"),
         is(DT_TIME, "01:00:00.0000")},
        {"TIME wraps before midnight", op(blr_subtract, daytime("00:30:00"), integer(3600)),
         is(DT_TIME, "23:30:00.0000"), is(DT_TIME, "23:30:00.0000")},
        {"TIME - TIME in seconds", op(blr_subtract, daytime("12:00:00"), daytime("11:59:30")),
         is(DT_INTEGER, "30.0000", -4), is(DT_INTEGER, "30.0000", -4)},
        {"DATE + TIME", op(blr_add, date("2001-03-01"), daytime("10:15:00")),
         is(DT_TIMESTAMP, "1-MAR-2001 10:15:00.0000"), is(DT_TIMESTAMP, "2001-03-01 10:15:00.0000")},
        {"TIMESTAMP - TIMESTAMP of 1.5 days",
         op(blr_subtract, stamp("2001-03-02 12:00:00"), stamp("2001-03-01 00:00:00")),
         is(DT_DOUBLE, "1.500000000000000"), is(DT_DOUBLE, "1.500000000000000")},
        // The difference is counted in billionths of a day, then declared a DOUBLE.
        {"TIMESTAMP - TIMESTAMP of one tick",
         op(blr_subtract, stamp("2001-03-01 00:00:00.0001"), stamp("2001-03-01 00:00:00")),
         is(DT_DOUBLE, "1.157407407407407e-09"), is(DT_DOUBLE, "1.000000000000000e-09")},
        // Version 5 declares a TIMESTAMP less a text a TIMESTAMP: a difference
        // of days cannot be one.
        {"TIMESTAMP - text", op(blr_subtract, stamp("2001-03-02 12:00:00"), text("2001-03-01 00:00:00")),
         is(DT_DOUBLE, "1.500000000000000"), fails(kNoDate)},
        {"TIMESTAMP + 0.25 days", op(blr_add, stamp("2001-03-01 20:00:00"), number("0.25")),
         is(DT_TIMESTAMP, "2-MAR-2001 2:00:00.0000"), is(DT_TIMESTAMP, "2001-03-02 02:00:00.0000")},
        {"TIMESTAMP - 1.5 days", op(blr_subtract, stamp("2001-03-02 06:00:00"), number("1.5")),
         is(DT_TIMESTAMP, "28-FEB-2001 18:00:00.0000"), is(DT_TIMESTAMP, "2001-02-28 18:00:00.0000")},
        // Text moves a date only from the left.
        {"text + DATE", op(blr_add, text("2"), date("2001-02-27")), fails(kNoDate), is(DT_DATE, "2001-03-01")},
        {"DATE + text", op(blr_add, date("2001-02-27"), text("2")), fails(kNoDate), fails(kNoDate)},
        {"TIMESTAMP + text of days", op(blr_add, stamp("2001-03-01 20:00:00"), text("0.25")), fails(kNoDate),
         is(DT_TIMESTAMP, "2001-03-02 02:00:00.0000")},
        {"TIMESTAMP - DATE", op(blr_subtract, stamp("2001-03-01 20:00:00"), date("2001-03-01")), fails(kNoDate),
         fails(kNoDate)},
        {"number - DATE", op(blr_subtract, integer(1), date("2001-03-01")), fails(kNoDate), fails(kNoDate)},
    });
}

// ---- CAST ----

TEST_F(ArithmeticTest, CastBetweenTheTypes) {
    // In the text types two 16-bit numbers follow the type byte, each with its low byte first: the
    // character set, then the length. The bytes 10, 0 thus mean 10.
    const Bytes varchar10 = {blr_varying2, CS_ASCII, 0, 10, 0};
    const Bytes char6 = {blr_text2, CS_ASCII, 0, 6, 0};
    const Bytes cstring8 = {blr_cstring2, CS_ASCII, 0, 8, 0};
    // The byte after an exact numeric type is its signed scale: 0xFF is -1, and 0xFE, used for the
    // BIGINT below, is -2.
    const Bytes smallint1 = {blr_short, 0xFF};
    const Bytes integer0 = {blr_long, 0};
    const Bytes bigint2 = {blr_int64, 0xFE};
    const Bytes float0 = {blr_float};
    const Bytes double0 = {blr_double};
    // Two kinds of failure are kept apart. A value of a convertible type that does not fit is
    // kArith, such as 100000 into a SMALLINT or seven characters into CHAR(6). A malformed number,
    // or a pair of types with no conversion such as DATE to TIME, is qel_convert_error. The DATE
    // cast to TIMESTAMP is set to midnight, which the version 4 text form leaves out and the
    // version 5 form spells out.
    RUN_TABLE({
        {"INTEGER to VARCHAR", cast(varchar10, integer(-42)), is(DT_VARCHAR, "-42"), is(DT_VARCHAR, "-42")},
        {"text to CHAR pads", cast(char6, text("ab")), is(DT_CHAR, "ab    "), is(DT_CHAR, "ab    ")},
        {"text to CHAR too long", cast(char6, text("abcdefg")), fails(kArith), fails(kArith)},
        {"text to CSTRING", cast(cstring8, text("xyz")), is(DT_CSTRING, "xyz"), is(DT_CSTRING, "xyz")},
        {"text to SMALLINT at scale -1", cast(smallint1, text("12.34")), is(DT_SMALLINT, "12.3", -1),
         is(DT_SMALLINT, "12.3", -1)},
        {"INTEGER past SMALLINT", cast(smallint1, integer(100000)), fails(kArith), fails(kArith)},
        {"DOUBLE to INTEGER rounds", cast(integer0, dbl("2.5")), is(DT_INTEGER, "3"), is(DT_INTEGER, "3")},
        {"text to BIGINT at scale -2", cast(bigint2, text("-1.005")), is(DT_BIGINT, "-1.00", -2),
         is(DT_BIGINT, "-1.00", -2)},
        {"INTEGER to FLOAT", cast(float0, integer(3)), is(DT_FLOAT, "3.0000000"), is(DT_FLOAT, "3.0000000")},
        {"text to DOUBLE", cast(double0, text("0.5")), is(DT_DOUBLE, "0.5000000000000000"),
         is(DT_DOUBLE, "0.5000000000000000")},
        {"malformed number", cast(integer0, text("x1")), fails(qel_convert_error), fails(qel_convert_error)},
        {"text to DATE", cast(kDate, text("2001-02-03")), is(DT_DATE, "2001-02-03"), is(DT_DATE, "2001-02-03")},
        {"TIMESTAMP to DATE", cast(kDate, stamp("2001-02-03 10:00:00")), is(DT_DATE, "2001-02-03"),
         is(DT_DATE, "2001-02-03")},
        {"TIMESTAMP to TIME", cast(kTime, stamp("2001-02-03 10:00:00")), is(DT_TIME, "10:00:00.0000"),
         is(DT_TIME, "10:00:00.0000")},
        {"DATE to TIMESTAMP", cast(kStamp, date("2001-02-03")), is(DT_TIMESTAMP, "3-FEB-2001"),
         is(DT_TIMESTAMP, "2001-02-03 00:00:00.0000")},
        {"DATE to TIME", cast(kTime, date("2001-02-03")), fails(qel_convert_error), fails(qel_convert_error)},
        {"number to DATE", cast(kDate, integer(1)), fails(qel_convert_error), fails(qel_convert_error)},
        {"DATE to text", cast(varchar10, date("2001-02-03")), is(DT_VARCHAR, "2001-02-03"),
         is(DT_VARCHAR, "2001-02-03")},
        {"DATE to INTEGER", cast(integer0, date("2001-02-03")), fails(qel_convert_error), fails(qel_convert_error)},
    });
}

// ---- text ----

TEST_F(ArithmeticTest, Concatenation) {
    // The result is declared CHAR whatever the operands are. A number is first turned into its
    // text without padding, so 12 adds exactly two characters, and an empty operand adds none.
    RUN_TABLE({
        {"text || text", op(blr_concatenate, text("ab"), text("cd")), is(DT_CHAR, "abcd"), is(DT_CHAR, "abcd")},
        {"number || text", op(blr_concatenate, integer(12), text("x")), is(DT_CHAR, "12x"), is(DT_CHAR, "12x")},
        {"empty || text", op(blr_concatenate, text(""), text("z")), is(DT_CHAR, "z"), is(DT_CHAR, "z")},
    });
}

// A result longer than the longest text is a string truncation, never a
// length cut to 16 bits.
TEST_F(ArithmeticTest, ConcatenationPastTheLongestText) {
    // The tree is compiled from one-character operands only to obtain a node. The long operands
    // are handed to EXE_concatenate directly, so their length is not bound by what the expression
    // declares.
    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, op(blr_concatenate, text("a"), text("b")), &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    std::vector<uint8_t> big(40000, 'x');
    // Both operands use this one descriptor, which makes 80000 bytes. Cut to 16 bits the length
    // would be 80000 - 65536 = 14464 and would look like a valid result, so the error is what
    // tells the two apart.
    const ValueDescriptor half = CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(big.size()), big.data());
    ImpureValue impure;
    EXPECT_EQ(error_of([&] { EXE_concatenate(context(), built, node, &half, &half, &impure); }), kArith);
    // 40000 + 25535 = 65535, the largest length a 16-bit field can hold. This sum must still
    // succeed, which pins the limit from the other side. The descriptor reuses the start of the
    // same buffer.
    const ValueDescriptor short_one = CONV_describe_text(DT_CHAR, CS_ASCII, 25535, big.data());
    const ValueDescriptor* d = EXE_concatenate(context(), built, node, &half, &short_one, &impure);
    EXPECT_EQ(d->length, 65535);
}

TEST_F(ArithmeticTest, Substring) {
    // The literal is split because a hex escape takes in every hex digit that follows it: without
    // the breaks, the letters b, c and d would become part of the escapes before them. The text
    // has five characters in eight bytes.
    const Bytes fss = text("\xC3\xA4" "bc\xE2\x82\xAC" "d", CS_UNICODE_FSS);  // ä b c € d
    // Offsets count from 0, so offset 2 of abcdef starts at c. An offset at or past the end gives
    // an empty text, while a negative one is an error. Too long a length stops at the end of the
    // text. For UNICODE_FSS both numbers count characters: offset 1 for 3 returns five bytes, and
    // offset 5 is past the end although the text has eight bytes. A multi-byte character cut short
    // fails, even with valid text before it.
    RUN_TABLE({
        {"at 2 for 3", op(blr_substring, text("abcdef"), integer(2), integer(3)), is(DT_CHAR, "cde"),
         is(DT_CHAR, "cde")},
        {"at the end", op(blr_substring, text("abcdef"), integer(6), integer(3)), is(DT_CHAR, ""), is(DT_CHAR, "")},
        {"past the end", op(blr_substring, text("abcdef"), integer(70000), integer(3)), is(DT_CHAR, ""),
         is(DT_CHAR, "")},
        {"longer than the rest", op(blr_substring, text("abcdef"), integer(4), integer(70000)), is(DT_CHAR, "ef"),
         is(DT_CHAR, "ef")},
        // A 32-bit offset is not cut to 16 bits: 65538 is not 2.
        {"offset beyond 16 bits", op(blr_substring, text("abcdef"), integer(65538), integer(1)), is(DT_CHAR, ""),
         is(DT_CHAR, "")},
        {"length 0", op(blr_substring, text("abcdef"), integer(1), integer(0)), is(DT_CHAR, ""), is(DT_CHAR, "")},
        {"negative offset", op(blr_substring, text("abcdef"), integer(-1), integer(2)), fails(kArith),
         fails(kArith)},
        {"of a number", op(blr_substring, integer(12345), integer(1), integer(3)), is(DT_CHAR, "234"),
         is(DT_CHAR, "234")},
        {"characters of UNICODE_FSS", op(blr_substring, fss, integer(1), integer(3)),
         is(DT_CHAR, "bc\xE2\x82\xAC"), is(DT_CHAR, "bc\xE2\x82\xAC")},
        {"UNICODE_FSS offset past the characters", op(blr_substring, fss, integer(5), integer(3)), is(DT_CHAR, ""),
         is(DT_CHAR, "")},
        {"invalid UNICODE_FSS", op(blr_substring, text("a\xE2\x82", CS_UNICODE_FSS), integer(0), integer(3)),
         fails(kArith), fails(kArith)},
    });
}

TEST_F(ArithmeticTest, UpperInEachCharacterSet) {
    // The brace comes right after z in ASCII, so the first row would catch a range that reaches
    // one character too far. The byte 0xE4 and the two-byte character in the UNICODE_FSS row have
    // to come through unchanged, since only a-z is mapped there. The last row's literal names no
    // character set of its own, and a number is turned into text before the mapping.
    RUN_TABLE({
        {"NONE: only a-z", op(blr_upcase, text("az\xE4{", CS_NONE)), is(DT_CHAR, "AZ\xE4{"), is(DT_CHAR, "AZ\xE4{")},
        {"OCTETS unchanged", op(blr_upcase, text("az", CS_OCTETS)), is(DT_CHAR, "az"), is(DT_CHAR, "az")},
        {"ASCII", op(blr_upcase, text("mixed Case 1")), is(DT_CHAR, "MIXED CASE 1"), is(DT_CHAR, "MIXED CASE 1")},
        {"UNICODE_FSS: a-z, others kept", op(blr_upcase, text("\xC3\xA4x", CS_UNICODE_FSS)),
         is(DT_CHAR, "\xC3\xA4X"), is(DT_CHAR, "\xC3\xA4X")},
        {"a number", op(blr_upcase, integer(7)), is(DT_CHAR, "7"), is(DT_CHAR, "7")},
        {"the attachment's character set", op(blr_upcase, Bytes{blr_literal, blr_text, 2, 0, 'a', 'b'}),
         is(DT_CHAR, "AB"), is(DT_CHAR, "AB")},
    });
}

// ---- generators, information, the current time ----

TEST_F(ArithmeticTest, GeneratorsStepAndWrap) {
    // Both versions step the same generator, version 4 first, so each expected value depends on
    // all evaluations before it. From 2147483646, step 1 gives 2147483647 and then 2147483648.
    // Step 0 leaves that value, whose low 32 bits read as -2147483648. Step -10 gives 2147483638
    // and then 2147483628. Adding, removing or moving a row changes the values after it.
    DPG_generator_value(context(), kGeneratorId, true, std::numeric_limits<int32_t>::max() - 1);
    RUN_TABLE({
        // Version 4 sees the low 32 bits; version 5 the 64-bit value.
        {"step 1", generator(1), is(DT_INTEGER, "2147483647"), is(DT_BIGINT, "2147483648")},
        {"step 0 reads", generator(0), is(DT_INTEGER, "-2147483648"), is(DT_BIGINT, "2147483648")},
        {"step back", generator(-10), is(DT_INTEGER, "2147483638"), is(DT_BIGINT, "2147483628")},
    });
    // This call sets the value and does not add to what the rows above left, so the single step
    // that follows starts exactly at the 64-bit maximum. It runs through check and not a table
    // because a second evaluation would step the generator again.
    DPG_generator_value(context(), kGeneratorId, true, std::numeric_limits<int64_t>::max());
    check("64-bit wrap", blr_version5, generator(1), is(DT_BIGINT, "-9223372036854775808"));
}

TEST_F(ArithmeticTest, InternalInformation) {
    // Codes 0 and 7 lie just outside the range 1 to 6 that is answered. The row count must be
    // asked before a routine is installed below: without one it is 0, and afterwards it would be
    // 3.
    RUN_TABLE({
        {"code 0", op(blr_internal_info, integer(0)), fails(kNoDate), fails(kNoDate)},
        {"code 7", op(blr_internal_info, integer(7)), fails(kNoDate), fails(kNoDate)},
        {"row count without an executor", op(blr_internal_info, integer(5)), is(DT_INTEGER, "0"),
         is(DT_INTEGER, "0")},
    });
    // The executor installs its own routine once per process: put it back.
    const RequestInformationRoutine previous = EXE_install_request_information([](EngineContext*, KEX_REQ*) {
        // The four values differ from each other, so an information code that picks the wrong
        // member shows up in the table below.
        RequestInformation information;
        information.error_code = 335544321;
        information.sql_code = -802;
        information.row_count = 3;
        information.trigger_action = 2;
        return information;
    });
    // The guard is set up before the table runs, so the earlier routine returns however the test
    // is left. It captures previous by reference, which works because that variable is declared
    // first and so outlives the guard.
    auto uninstall = make_scope_guard([&] { EXE_install_request_information(previous); });
    RUN_TABLE({
        {"error code", op(blr_internal_info, integer(3)), is(DT_INTEGER, "335544321"), is(DT_INTEGER, "335544321")},
        {"SQL code", op(blr_internal_info, integer(4)), is(DT_INTEGER, "-802"), is(DT_INTEGER, "-802")},
        {"row count", op(blr_internal_info, integer(5)), is(DT_INTEGER, "3"), is(DT_INTEGER, "3")},
        {"trigger action", op(blr_internal_info, integer(6)), is(DT_INTEGER, "2"), is(DT_INTEGER, "2")},
    });
}

TEST_F(ArithmeticTest, CurrentConnectionAndTransaction) {
    QEL_STATUS code = 0;
    KEX_REQ* connection = build(blr_version5, op(blr_internal_info, integer(1)), &code);
    KEX_REQ* transaction = build(blr_version5, op(blr_internal_info, integer(2)), &code);
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(transaction, nullptr);
    // The id is a chosen number, so the result can only match if it was read from the attachment
    // that the request points to. The transaction's number is assigned when it starts, so the
    // expected text below is built from the running record.
    context()->attachment->attachment_id = 17;
    connection->attachment = context()->attachment;
    TransactionRecord* running = harness_.start();
    ASSERT_NE(running, nullptr);
    transaction->transaction = running;
    EXPECT_EQ(show(outcome_of(connection, assignment_source(connection->top_node))), show(is(DT_INTEGER, "17")));
    EXPECT_EQ(show(outcome_of(transaction, assignment_source(transaction->top_node))),
              show(is(DT_INTEGER, std::to_string(running->number))));
    // The attachment and the transaction belong to the fixture and were only lent to the two
    // requests for the evaluation, so the pointers are taken back before the test ends.
    connection->attachment = nullptr;
    transaction->transaction = nullptr;
}

// All uses of the current date and time within one request see one instant.
TEST_F(ArithmeticTest, CurrentTimestampIsOneInstantPerRequest) {
    // The expression holds two separate nodes. Had each read the clock itself, a distance of a
    // single tick would already show as a difference other than zero.
    const Bytes twice = op(blr_subtract, Bytes{blr_current_timestamp}, Bytes{blr_current_timestamp});
    check("CURRENT_TIMESTAMP - CURRENT_TIMESTAMP", blr_version5, twice, is(DT_DOUBLE, "0.000000000000000"));

    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, Bytes{blr_current_timestamp}, &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    const Outcome first = outcome_of(built, node);
    // The first evaluation is what fixes the instant: it leaves a start time in the request, and
    // the second evaluation must use that instead of reading the clock again.
    EXPECT_NE(built->start_time, 0);
    // A later clock does not change what the request sees.
    const Outcome again = outcome_of(built, node);
    EXPECT_EQ(show(first), show(again));
    // A request started at a known time sees that time, as DATE, TIME and TIMESTAMP.
    built->start_time = 1000000000;  // 2001-09-09 01:46:40 UTC
    // The expected text is worked out with localtime_r and not written down, because the request
    // shows local time; the test thus holds in any time zone. The fraction is .0000, as the start
    // time is given in whole seconds.
    struct tm broken {};
    const time_t clock = 1000000000;
    localtime_r(&clock, &broken);
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%04d-%02d-%02d %02d:%02d:%02d.0000", broken.tm_year + 1900,
                  broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    EXPECT_EQ(show(outcome_of(built, node)), show(is(DT_TIMESTAMP, wanted)));
    KEX_REQ* dated = build(blr_version5, Bytes{blr_current_date}, &code);
    ASSERT_NE(dated, nullptr);
    // The start time is set before this request is first evaluated, so the test also requires that
    // a time already present is kept.
    dated->start_time = 1000000000;
    // The first ten characters of the expected text are its date part, YYYY-MM-DD.
    EXPECT_EQ(show(outcome_of(dated, assignment_source(dated->top_node))),
              show(is(DT_DATE, std::string(wanted, 10))));
    KEX_REQ* timed = build(blr_version5, Bytes{blr_current_time}, &code);
    ASSERT_NE(timed, nullptr);
    timed->start_time = 1000000000;
    // Skipping eleven characters, the date and the blank after it, leaves the time with its four
    // decimal places.
    EXPECT_EQ(show(outcome_of(timed, assignment_source(timed->top_node))),
              show(is(DT_TIME, std::string(wanted + 11))));
}

}  // namespace
