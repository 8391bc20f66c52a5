// numbers_test.cpp: text read as exact numbers and doubles, rescaling with
// rounding against truncation, the limits of INTEGER, BIGINT and DOUBLE, the
// legacy QUAD, and numeric literals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/data/values/number_text.h"
#include "engine/data/values/numbers.h"
#include "tests/engine/data/values/values_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The result counts units of ten to the power scale, so "1,234.50" at scale -2 is 123450. The rows
// cover which characters may stand where, how an exponent shifts the value, and when it is too
// large.
TEST(AsLong, FromText) {
    struct Row {
        std::string text;
        int scale;
        int32_t want;
        std::string error;
    };
    // Exponent and scale act together: "1e-2" at scale -2 is 1 unit, while "150e-2" at scale 0 is
    // 1.5, cut to 1. The limit depends on the sign, so -2147483648 passes and 2147483648 does not.
    // A zero stays zero under a huge exponent.
    const Row rows[] = {
        {" 1,234.50 ", -2, 123450, ""},
        {"1.2.3", 0, 0, "convert:1.2.3"},
        {"1e", 0, 0, "convert:1e"},
        {"-", 0, 0, "convert:-"},
        {"", 0, 0, "convert:"},
        {"2147483648", 0, 0, "arith"},
        {"-2147483648", 0, INT32_MIN, ""},
        {"2147483647", 0, INT32_MAX, ""},
        {"12.345", -2, 1234, ""},  // text is cut, not rounded
        {"-12.349", -2, -1234, ""},
        {"5.7", 0, 5, ""},
        {"+.5", -1, 5, ""},
        {"5-", 0, 0, "convert:5-"},  // a sign after a digit
        {"--5", 0, 0, "convert:--5"},
        {".-5", 0, 0, "convert:.-5"},
        {"1 2 3", 0, 123, ""},  // blanks are ignored anywhere
        {"1\t2", 0, 0, "convert:1\t2"},
        {std::string("1\0", 2), 0, 0, "convert:1"},  // the quoted text ends at the NUL
        {"abc", 0, 0, "convert:abc"},
        {"1e2", 0, 100, ""},
        {"1E+ 2", 0, 100, ""},
        {"150e-2", 0, 1, ""},
        {"1e-2", -2, 1, ""},
        {"1e,2", 0, 0, "convert:1e,2"},  // ',' is not ignored in the exponent
        {"1e2.5", 0, 0, "convert:1e2.5"},
        {"1e3276", 0, 0, "arith"},
        {"0e3275", 0, 0, ""},
        {"1e10", 0, 0, "arith"},
        {"2147483647.9", 0, 0, "arith"},              // digits after the point count against the limit
        {std::string(47, '0') + "7", 0, 7, ""},       // 48 characters: the temporary's room
        {std::string(48, '0') + "7", 0, 0, "arith"},  // 49 do not fit
        {"7" + std::string(60, ' '), 0, 7, ""},       // only blanks beyond 48
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The length travels with the text, so the embedded NUL reaches the conversion; if the
        // text ended there, "1" would be accepted.
        const Value text = chr(row.text);
        // No row wants -1, so a result that was never assigned cannot pass.
        int32_t got = -1;
        EXPECT_EQ(posted([&] { got = CONV_as_long(text.desc, row.scale); }), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(got, row.want);
        }
    }
}

// The number 12345 at scale -3 gives 1235 at scale -2, while the text "12.345" gives 1234. Halves
// of exact numbers round away from zero, for either sign.
TEST(AsLong, RoundsExactNumbersButCutsText) {
    struct Row {
        Value value;
        int scale;
        int32_t want;
    };
    // Going from 1.45 to a whole number drops "45", looks at the 4 and gives 1; rounding one digit
    // at a time would go through 1.5 to 2. A scale above the wanted one multiplies instead: 7 at
    // scale 2 is 700.
    const Row rows[] = {
        {integer(12345, -3), -2, 1235},  // rounded
        {integer(12344, -3), -2, 1234},
        {integer(1234, -3), -2, 123},
        {integer(145, -2), 0, 1},  // the first removed digit decides
        {integer(15, -1), 0, 2},
        {integer(-25, -1), 0, -3},
        {integer(-24, -1), 0, -2},
        {smallint(7, 2), 0, 700},
        {bigint(123456789, -9), 0, 0},
        {bigint(987654321, -9), 0, 1},
        {chr("12.345"), -2, 1234},  // text: cut
        {chr("12.349"), -2, 1234},
        {chr("-1.5"), 0, -1},
        {integer(5, 0), -2, 500},
        {dbl(2.5), 0, 3},  // floating: half away from zero
        {dbl(-2.5), 0, -3},
        {dbl(1.005, 0), -2, 100},  // 1.005 × 100 is just below 100.5
        {real(0.25f), -1, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value.desc.dtype) + " to scale " + std::to_string(row.scale));
        EXPECT_EQ(CONV_as_long(row.value.desc, row.scale), row.want);
    }
}

TEST(AsLong, LimitsOfIntegerResults) {
    struct Row {
        Value value;
        int scale;
        int32_t want;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Scaling up can overflow: 214748364 times ten is 2147483640 and fits, 214748365 would become
    // 2147483650. QUAD {0, 1} has only its high word set and stands for 4294967296. In a "convert"
    // error a date is quoted as its text, a BLOB or ARRAY by its type name.
    const Row rows[] = {
        {dbl(2147483647.6), 0, INT32_MAX, ""},  // within 1 of the limit: held there
        {dbl(2147483648.5), 0, 0, "arith"},
        {dbl(-2147483648.7), 0, INT32_MIN, ""},
        {dbl(-2147483649.5), 0, 0, "arith"},
        {dbl(nan), 0, 0, "arith"},
        {dbl(std::numeric_limits<double>::infinity()), 0, 0, "arith"},
        {bigint(int64_t{INT32_MAX} + 1), 0, 0, "arith"},
        {bigint(INT32_MIN), 0, INT32_MIN, ""},
        {integer(214748364), -1, 2147483640, ""},
        {integer(214748365), -1, 0, "arith"},  // too big before the step
        {integer(-214748365), -1, 0, "arith"},
        {Value::fixed(DT_DATE, QEL_DATE{51544}), 0, 0, "convert:2000-01-01"},
        {Value::fixed(DT_BLOB, QuadValue{1, 2}), 0, 0, "convert:BLOB"},
        {Value::fixed(DT_ARRAY, QuadValue{1, 2}), 0, 0, "convert:ARRAY"},
        {Value::fixed(DT_D_FLOAT, 1.0), 0, 0, "badblk"},
        {Value::fixed(DT_QUAD, QuadValue{7, 0}), 0, 7, ""},
        {Value::fixed(DT_QUAD, QuadValue{0, 1}), 0, 0, "arith"},
        {Value::fixed(DT_QUAD, QuadValue{1234, 0}), 2, 12, ""},  // cut
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value.desc.dtype));
        int32_t got = -1;
        EXPECT_EQ(posted([&] { got = CONV_as_long(row.value.desc, row.scale); }), row.error);
        if (!*row.error) {
            EXPECT_EQ(got, row.want);
        }
    }
}

TEST(AsInt64, LimitsOfBigintResults) {
    struct Row {
        Value value;
        int scale;
        int64_t want;
        const char* error;
    };
    // Ten times 922337203685477580 ends in 5800, below the limit's 5807; one more ends in 5810 and
    // overflows. The lowest BIGINT is a power of two, so a double holds it exactly. 0.125 at scale
    // -2 is 12.5 and rounds to 13; applying the descriptor's -3 too would give 0.
    const Row rows[] = {
        {chr("9223372036854775807"), 0, INT64_MAX, ""},
        {chr("9223372036854775808"), 0, 0, "arith"},
        {chr("-9223372036854775808"), 0, INT64_MIN, ""},
        {chr("-9223372036854775809"), 0, 0, "arith"},
        {chr("2147483648"), 0, 2147483648, ""},
        {bigint(922337203685477580), -1, 9223372036854775800, ""},
        {bigint(922337203685477581), -1, 0, "arith"},
        {bigint(INT64_MIN), 0, INT64_MIN, ""},
        {dbl(9.2e18), 0, 9200000000000000000, ""},
        {dbl(9.3e18), 0, 0, "arith"},
        {dbl(-9223372036854775808.0), 0, INT64_MIN, ""},
        {dbl(1e19), 0, 0, "arith"},
        {dbl(0.125, -3), -2, 13, ""},  // a double's own scale does not count
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value.desc.dtype));
        int64_t got = -1;
        EXPECT_EQ(posted([&] { got = CONV_as_int64(row.value.desc, row.scale); }), row.error);
        if (!*row.error) {
            EXPECT_EQ(got, row.want);
        }
    }
}

TEST(AsDouble, FromEveryKindOfSource) {
    struct Row {
        Value value;
        double want;
        const char* error;
    };
    // QUAD {1, -1} is -1 * 4294967296 + 1 = -4294967295: the high word is signed, the low one is
    // not. Digits after the point lower the power of ten, which is why "0.1e-308" is refused while
    // "1e-308" passes. For exact numbers the scale is applied, so 5 at scale -2 is 0.05.
    const Row rows[] = {
        {integer(5, -2), 0.05, ""},
        {smallint(-3, 2), -300, ""},
        {bigint(INT64_MAX), 9223372036854775807.0, ""},
        {Value::fixed(DT_QUAD, QuadValue{1, -1}), -4294967295.0, ""},
        {real(0.5f), 0.5, ""},
        {chr("1.5e3"), 1500, ""},
        {chr("-0.25"), -0.25, ""},
        {chr("1e308"), 1e308, ""},
        {chr("1e-308"), 1e-308, ""},
        {chr("1e309"), 0, "arith"},
        {chr("0.1e-308"), 0, "arith"},  // the power of ten is -309
        {chr("10e308"), 0, "arith"},    // beyond the doubles
        {chr("12,345.5"), 12345.5, ""},
        {chr("1.2.3"), 0, "convert:1.2.3"},
        {Value::fixed(DT_TIME, QEL_TIME{0}), 0, "convert:00:00:00.0000"},
        {Value::fixed(DT_BLOB, QuadValue{}), 0, "convert:BLOB"},
        {Value::of(DT_4, 4), 0, "badblk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value.desc.dtype));
        double got = -1;
        EXPECT_EQ(posted([&] { got = CONV_as_double(row.value.desc); }), row.error);
        if (!*row.error) {
            // Applying a power of ten can change the last bits, so the comparison allows a few
            // units in the last place.
            EXPECT_DOUBLE_EQ(got, row.want);
        }
    }
}

// The source must already have the wanted scale: 5 at scale -2 asked for at scale 0 is "badblk",
// as are text and doubles.
TEST(AsQuad, OnlyExactNumbersWithoutRescaling) {
    struct Row {
        Value value;
        int scale;
        int64_t want;
        const char* error;
    };
    // {3, 4} has low word 3 and high word 4, which is 4 * 4294967296 + 3 = 17179869187. Day 0 is
    // 1858-11-17, the date quoted in the last row's error.
    const Row rows[] = {
        {integer(-5, -2), -2, -5, ""},
        {bigint(INT64_MAX), 0, INT64_MAX, ""},
        {Value::fixed(DT_QUAD, QuadValue{3, 4}), 0, (int64_t{4} << 32) + 3, ""},
        {integer(5, -2), 0, 0, "badblk"},
        {chr("5"), 0, 0, "badblk"},
        {dbl(5), 0, 0, "badblk"},
        {Value::fixed(DT_DATE, QEL_DATE{0}), 0, 0, "convert:1858-11-17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value.desc.dtype));
        QuadValue got{};
        EXPECT_EQ(posted([&] { got = CONV_as_quad(row.value.desc, row.scale); }), row.error);
        if (!*row.error) {
            EXPECT_EQ(CONV_quad_to_int64(got), row.want);
        }
    }
}

// A product of two rounded factors can be off in the last bits, so 100 and 308 are compared with
// tolerance, while 31 and 32 must equal their literals. 308 is the highest whole power of ten a
// double can hold.
TEST(PowerOfTen, ProductOfTheTwoTables) {
    EXPECT_EQ(CONV_power_of_ten(0), 1.0);
    EXPECT_EQ(CONV_power_of_ten(31), 1e31);
    EXPECT_EQ(CONV_power_of_ten(32), 1e32);
    EXPECT_DOUBLE_EQ(CONV_power_of_ten(100), 1e100);
    EXPECT_DOUBLE_EQ(CONV_power_of_ten(308), 1e308);
}

// A literal without an exponent becomes INTEGER if it fits, else BIGINT, else DOUBLE. An exponent
// makes it a DOUBLE at once, so "1e3" is not the INTEGER 1000.
TEST(NumericLiteral, ClassifiedByWhatHoldsIt) {
    struct Row {
        const char* text;
        int dtype;
        // 99 stands for a scale left untouched, since the loop sets 99 before the call; a DOUBLE
        // result must not write it. "1.50" keeps its trailing zero as 150 at scale -2.
        int scale;
        double want;  // the value, whatever its type
        const char* error;
    };
    const Row rows[] = {
        {"123", DT_INTEGER, 0, 123, ""},
        {"-2147483648", DT_INTEGER, 0, -2147483648.0, ""},
        {"2147483648", DT_BIGINT, 0, 2147483648.0, ""},
        {"1.50", DT_INTEGER, -2, 150, ""},
        {"-9223372036854775808", DT_BIGINT, 0, -9223372036854775808.0, ""},
        {"9223372036854775808", DT_DOUBLE, 99, 9223372036854775808.0, ""},
        {"1e3", DT_DOUBLE, 99, 1000, ""},
        {"2.5E-1", DT_DOUBLE, 99, 0.25, ""},
        {"12345678901234567890123", DT_DOUBLE, 99, 1.2345678901234568e22, ""},
        {"1.2.3", DT_NULL, 99, 0, "convert:1.2.3"},
        {"1e400", DT_NULL, 99, 0, "arith"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        int scale = 99;
        uint8_t value[8] = {};
        int dtype = -1;
        EXPECT_EQ(posted([&] {
                      dtype = CONV_numeric_text(row.text, std::strlen(row.text), &scale, value, CONV_engine_errors());
                  }),
                  row.error);
        // No type was returned, so the dtype and scale columns of refused rows are not compared.
        if (*row.error)
            continue;
        EXPECT_EQ(dtype, row.dtype);
        EXPECT_EQ(scale, row.scale);
        double got = 0;
        // The returned type decides how many of the 8 bytes are read and how. All three kinds are
        // then brought to double, so that one column can hold the expected value.
        if (dtype == DT_INTEGER)
            got = CONV_load<int32_t>(value);
        else if (dtype == DT_BIGINT)
            got = static_cast<double>(CONV_load<int64_t>(value));
        else
            got = CONV_load<double>(value);
        EXPECT_DOUBLE_EQ(got, row.want);
    }
}

// When the error routine returns to its caller, the conversion itself must stop and hand back 0.
TEST(Numbers, ReturningErrorRoutineGetsZeroAndEveryCode) {
    Recorder::codes().clear();
    const Value text = chr("12x");
    EXPECT_EQ(CONV_as_long(text.desc, 0, Recorder::outside()), 0);
    EXPECT_EQ(CONV_as_double(text.desc, Recorder::outside()), 0);
    EXPECT_EQ(CONV_as_int64(dbl(1e30).desc, 0, Recorder::outside()), 0);
    // One code for each call, in call order: a conversion that carried on and reported again would
    // lengthen the list. The list is shared, hence the clearing at the start.
    EXPECT_EQ(Recorder::codes(), (std::vector<QEL_STATUS>{qel_convert_error, qel_convert_error, qel_arith_except}));
}

}  // namespace
