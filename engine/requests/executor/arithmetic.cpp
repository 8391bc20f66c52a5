// arithmetic.cpp: the arithmetic of both generations, date and time
// arithmetic, negation and running totals.
#include "engine/requests/executor/arithmetic.h"

#include <cstring>
#include <limits>

#include "engine/data/values/conversions.h"
#include "engine/data/values/date_time.h"
#include "engine/data/values/number_text.h"
#include "engine/data/values/numbers.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Computes the value of an arithmetic node from two operands that are already evaluated, and
// leaves the result in the node's impure value. The public routines turn the node's kind into an
// operation and a generation, and compute then protects the operands and hands them to the add,
// multiply or divide rules. The node's flags choose between date, double and exact arithmetic,
// with the date flag leading through two outcome tables to a date, time or timestamp rule.
// Negation and double-precision totals bypass that dispatch, but they write their results through
// the same helpers. Errors leave by exception from the noreturn post helpers, so a rule that
// returns has produced a result.
constexpr int kBadValueNode = 232;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

enum class Operation : uint8_t { Add, Subtract, Multiply, Divide };

// What a node's kind stands for, split so that compute can switch on the operation alone and pass
// the generation on to the rules.
struct NodeRule {
    Operation operation;
    ArithmeticGeneration generation;
};

// The two families of kinds differ only in generation: node_add and node_add2 both give Add, the
// first with the 32-bit rules and the second with the checked 64-bit ones. A kind outside the
// eight ends in the bugcheck, so callers need no check of their own.
NodeRule rule_of(const TreeNode* node) {
    switch (node->kind) {
    case node_add: return {Operation::Add, ArithmeticGeneration::Version4};
    case node_subtract: return {Operation::Subtract, ArithmeticGeneration::Version4};
    case node_multiply: return {Operation::Multiply, ArithmeticGeneration::Version4};
    case node_divide: return {Operation::Divide, ArithmeticGeneration::Version4};
    case node_add2: return {Operation::Add, ArithmeticGeneration::Version5};
    case node_subtract2: return {Operation::Subtract, ArithmeticGeneration::Version5};
    case node_multiply2: return {Operation::Multiply, ArithmeticGeneration::Version5};
    case node_divide2: return {Operation::Divide, ArithmeticGeneration::Version5};
    default: ERRS_raise_bugcheck(kBadValueNode);
    }
}

// These helpers are noreturn, which lets the rules below use them as guards: the code after a
// failed test can rely on the condition holding, and a function may end in one without returning a
// value.
[[noreturn]] void post_overflow() { ERRS_post_error(qel_exception_integer_overflow); }
[[noreturn]] void post_arith() { ERRS_post_error(qel_arith_except); }
[[noreturn]] void post_badblk() { ERRS_post_error(qel_badblk); }
[[noreturn]] void post_not_supported() { ERRS_post_error(qel_expression_eval_err); }
// Date range errors carry two codes, the general evaluation error first and the range code as its
// detail.
[[noreturn]] void post_date_range() {
    ERRS_post_error(qel_expression_eval_err, {STATUS_ARG_CODE, qel_date_range_exceeded});
}

// ---- results into the impure value ----

ValueDescriptor* set_result(ImpureValue* impure, uint8_t dtype, uint16_t length, int8_t scale = 0,
                            int16_t sub_type = 0) {
    // The descriptor is rebuilt from scratch, so nothing of the type, scale or sub-type that the
    // impure value held before survives. It points into the impure value itself, so a result is
    // good only until the same impure value is written again.
    impure->descriptor = CONV_describe(dtype, length, impure->inline_value.bytes, scale, sub_type);
    return &impure->descriptor;
}
ValueDescriptor* result_integer(ImpureValue* impure, int32_t value, int8_t scale) {
    impure->inline_value.integer = value;
    return set_result(impure, DT_INTEGER, sizeof(int32_t), scale);
}
ValueDescriptor* result_bigint(ImpureValue* impure, int64_t value, int8_t scale, int16_t sub_type = 0) {
    impure->inline_value.bigint = value;
    return set_result(impure, DT_BIGINT, sizeof(int64_t), scale, sub_type);
}
ValueDescriptor* result_double(ImpureValue* impure, double value) {
    impure->inline_value.double_precision = value;
    return set_result(impure, DT_DOUBLE, sizeof(double));
}
ValueDescriptor* result_date(ImpureValue* impure, QEL_DATE value) {
    impure->inline_value.integer = value;
    return set_result(impure, DT_DATE, sizeof(QEL_DATE));
}
ValueDescriptor* result_time(ImpureValue* impure, QEL_TIME value) {
    std::memcpy(impure->inline_value.bytes, &value, sizeof value);
    return set_result(impure, DT_TIME, sizeof(QEL_TIME));
}
ValueDescriptor* result_timestamp(ImpureValue* impure, QEL_TIMESTAMP value) {
    // A timestamp fills the inline area exactly; the assertion stops the build if either size
    // changes, since the copy below would then overrun or leave stale bytes.
    static_assert(sizeof(QEL_TIMESTAMP) == sizeof(impure->inline_value.bytes));
    std::memcpy(impure->inline_value.bytes, &value, sizeof value);
    return set_result(impure, DT_TIMESTAMP, sizeof(QEL_TIMESTAMP));
}

// ---- date and time arithmetic ----

enum class OperandClass : uint8_t { Number, Text, Date, Time, Timestamp, Other };

// Sorts a data type into the classes that index the outcome tables. The order of the first five
// enumerators must match the rows and columns of those tables. Other, which takes in QUAD and
// blobs among the rest, has no row and must be refused before a table is read.
OperandClass class_of(const ValueDescriptor& value) {
    switch (value.dtype) {
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_FLOAT:
    case DT_DOUBLE:
    case DT_D_FLOAT:
    case DT_BIGINT: return OperandClass::Number;
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR: return OperandClass::Text;
    case DT_DATE: return OperandClass::Date;
    case DT_TIME: return OperandClass::Time;
    case DT_TIMESTAMP: return OperandClass::Timestamp;
    default: return OperandClass::Other;
    }
}

// What a pair of operand classes gives: N not date arithmetic, K the
// timestamp rule (text involved), D DATE, T TIME, S TIMESTAMP, R refused.
enum class DateOutcome : uint8_t { N, K, D, T, S, R };

// Rows: first operand; columns: second (number, text, DATE, TIME, TIMESTAMP).
constexpr DateOutcome kAddOutcomes[5][5] = {
    {DateOutcome::N, DateOutcome::N, DateOutcome::D, DateOutcome::T, DateOutcome::S},
    {DateOutcome::K, DateOutcome::K, DateOutcome::D, DateOutcome::T, DateOutcome::S},
    {DateOutcome::D, DateOutcome::R, DateOutcome::R, DateOutcome::S, DateOutcome::R},
    {DateOutcome::T, DateOutcome::R, DateOutcome::S, DateOutcome::R, DateOutcome::R},
    {DateOutcome::S, DateOutcome::S, DateOutcome::R, DateOutcome::R, DateOutcome::R},
};
// Subtraction is not symmetric, so this table differs from the one for addition: a DATE less a
// number is a DATE, but a number less a DATE is refused. Two values of the same date type give a
// difference, although the outcome names the type's rule and not the type of the result: DATE less
// DATE goes to the date rule and comes out as an INTEGER.
constexpr DateOutcome kSubtractOutcomes[5][5] = {
    {DateOutcome::N, DateOutcome::N, DateOutcome::R, DateOutcome::R, DateOutcome::R},
    {DateOutcome::K, DateOutcome::K, DateOutcome::R, DateOutcome::R, DateOutcome::S},
    {DateOutcome::D, DateOutcome::R, DateOutcome::D, DateOutcome::R, DateOutcome::R},
    {DateOutcome::T, DateOutcome::R, DateOutcome::R, DateOutcome::T, DateOutcome::R},
    {DateOutcome::S, DateOutcome::S, DateOutcome::R, DateOutcome::R, DateOutcome::S},
};

bool is_text_or_timestamp(OperandClass c) { return c == OperandClass::Text || c == OperandClass::Timestamp; }

// Adds or subtracts in 64 bits for the date rules. An overflow is reported as a date out of range
// and not as an integer overflow, because no such sum could be a valid date.
int64_t checked_sum(int64_t a, int64_t b, bool subtract) {
    int64_t result;
    if (subtract ? __builtin_sub_overflow(a, b, &result) : __builtin_add_overflow(a, b, &result)) post_date_range();
    return result;
}

// Handles a DATE with a day count on either side, and the difference of two DATEs. An operand that
// is not a DATE is converted to a whole number at scale 0, so this rule has no fractions of a day.
// The tables let a DATE be the second operand of a subtraction only when the first is a DATE too.
ValueDescriptor* date_rule(const ValueDescriptor& first, const ValueDescriptor& second, bool subtract,
                           ImpureValue* impure) {
    const auto day_of = [](const ValueDescriptor& v) -> int64_t {
        if (v.dtype == DT_DATE) return CONV_load<QEL_DATE>(v.address);
        return CONV_as_int64(v, 0);
    };
    const int64_t a = day_of(first);
    const int64_t b = day_of(second);
    // The difference of two dates is a number of days, an INTEGER as the
    // request declares it.
    if (subtract && first.dtype == DT_DATE && second.dtype == DT_DATE) {
        const int64_t days = a - b;
        if (days < INT32_MIN || days > INT32_MAX) post_arith();
        return result_integer(impure, static_cast<int32_t>(days), 0);
    }
    const int64_t day = checked_sum(a, b, subtract);
    // The range is tested on the 64-bit value, before the cast to QEL_DATE could cut a large day
    // number down to one that looks valid.
    if (day < kFirstValidDay || day > kLastValidDay) post_date_range();
    return result_date(impure, static_cast<QEL_DATE>(day));
}

// Handles a TIME with a number of seconds on either side, and the difference of two TIMEs. A
// number is converted at scale -4, which turns seconds into ticks of a ten-thousandth: 20 becomes
// 200000. The difference of two TIMEs is an INTEGER of scale -4, so it reads as seconds and can be
// negative.
ValueDescriptor* time_rule(const ValueDescriptor& first, const ValueDescriptor& second, bool subtract,
                           ImpureValue* impure) {
    const auto ticks_of = [](const ValueDescriptor& v) -> int64_t {
        if (v.dtype == DT_TIME) return CONV_load<QEL_TIME>(v.address);
        return CONV_as_int64(v, -4);
    };
    const int64_t a = ticks_of(first);
    const int64_t b = ticks_of(second);
    if (subtract && first.dtype == DT_TIME && second.dtype == DT_TIME)
        return result_integer(impure, static_cast<int32_t>(a - b), -4);
    // Times wrap around midnight: the result is brought into one day.
    int64_t ticks = checked_sum(a, b, subtract) % kTicksPerDay;
    // The remainder takes the sign of the dividend, so going back past midnight leaves it
    // negative. 00:00:05 less 10 seconds is 50000 - 100000 = -50000 ticks, and adding a day of
    // 864000000 gives 863950000, which is 23:59:55.
    if (ticks < 0) ticks += kTicksPerDay;
    return result_time(impure, static_cast<QEL_TIME>(ticks));
}

// Puts day and time on one 64-bit scale of ticks, so that timestamps can be subtracted or shifted
// with plain integers. Widening the day before the multiplication matters, as the product does not
// fit in 32 bits for most dates.
int64_t ticks_of_timestamp(const ValueDescriptor& value) {
    const QEL_TIMESTAMP ts = CONV_as_timestamp(value);
    return int64_t{ts.timestamp_date} * kTicksPerDay + ts.timestamp_time;
}

// Covers three cases in turn: a DATE joined with a TIME, the difference of two timestamps, and a
// timestamp moved by a number of days. The order matters, because the last case assumes that the
// first two have been dealt with. Text can stand for a timestamp or for a day count, depending on
// what it is paired with.
ValueDescriptor* timestamp_rule(const ValueDescriptor& first, const ValueDescriptor& second, bool subtract,
                                ArithmeticGeneration generation, ImpureValue* impure) {
    const OperandClass c1 = class_of(first);
    const OperandClass c2 = class_of(second);
    if ((c1 == OperandClass::Date && c2 == OperandClass::Time) ||
        (c1 == OperandClass::Time && c2 == OperandClass::Date)) {
        if (subtract) post_not_supported();
        // The operands may come in either order, so the DATE and the TIME are picked by class.
        // Both are loaded as they are, without conversion or a range test.
        const ValueDescriptor& date = c1 == OperandClass::Date ? first : second;
        const ValueDescriptor& time = c1 == OperandClass::Date ? second : first;
        return result_timestamp(impure, {CONV_load<QEL_DATE>(date.address), CONV_load<QEL_TIME>(time.address)});
    }
    if (subtract && is_text_or_timestamp(c1) && is_text_or_timestamp(c2)) {
        const int64_t difference = ticks_of_timestamp(first) - ticks_of_timestamp(second);
        if (generation == ArithmeticGeneration::Version4)
            return result_double(impure, static_cast<double>(difference) / kTicksPerDay);
        // Version 5 counts the days in billionths; the request declares the
        // difference of two timestamps a DOUBLE, and a timestamp less a text
        // a TIMESTAMP, which no difference can be.
        if (c1 != OperandClass::Timestamp || c2 != OperandClass::Timestamp) post_not_supported();
        // Multiplying by 1000 and dividing by 864 turns ticks into billionths of a day: a full day
        // of 864000000 ticks gives exactly 1000000000, or 1.0. The integer division cuts the rest,
        // so one hour, 36000000 ticks, gives 41666666 and the result 0.041666666, where version 4
        // keeps the full double quotient.
        return result_double(impure, static_cast<double>(difference * 1000 / 864) / 1e9);
    }
    // One operand is the timestamp, the other a number of days.  A TIMESTAMP
    // added to a text takes the text as the days.
    bool first_is_stamp = is_text_or_timestamp(c1);
    // Equal answers mean that both operands could be timestamps or that neither could. Only a
    // TIMESTAMP paired with a text can still be resolved, in favour of the real TIMESTAMP; two
    // texts added together are refused, since nothing tells which one would be the day count.
    if (first_is_stamp == is_text_or_timestamp(c2)) {
        if (!first_is_stamp || (c1 == OperandClass::Timestamp) == (c2 == OperandClass::Timestamp))
            post_not_supported();
        first_is_stamp = c1 == OperandClass::Timestamp;
    }
    const ValueDescriptor& stamp = first_is_stamp ? first : second;
    const ValueDescriptor& days = first_is_stamp ? second : first;
    const int64_t base = ticks_of_timestamp(stamp);
    // Days may have a fraction here, unlike in the date rule: 0.25 becomes 216000000 ticks, or six
    // hours. The test that follows is written as a negated range so that a NaN fails it as well,
    // and it must come before the cast, which is undefined for a double that 64 bits cannot hold.
    const double day_ticks = CONV_as_double(days) * kTicksPerDay;
    // A day count beyond every valid date cannot be held in ticks.
    if (!(day_ticks > -9.0e18 && day_ticks < 9.0e18)) post_date_range();
    const auto offset = static_cast<int64_t>(day_ticks);
    // The day count is always the second term of a difference.
    const int64_t ticks = &stamp == &first ? checked_sum(base, offset, subtract) : checked_sum(offset, base, subtract);
    int64_t day = ticks / kTicksPerDay;
    int64_t time = ticks % kTicksPerDay;
    // Division truncates toward zero, so a negative tick count yields a negative time of day.
    // Borrowing one day repairs it: -1 tick gives day 0 and time -1, which become day -1 and the
    // last tick of that day.
    if (time < 0) {
        time += kTicksPerDay;
        --day;
    }
    if (day < kFirstValidDay || day > kLastValidDay) post_date_range();
    return result_timestamp(impure, {static_cast<QEL_DATE>(day), static_cast<QEL_TIME>(time)});
}

ValueDescriptor* date_arithmetic(const ValueDescriptor& first, const ValueDescriptor& second, bool subtract,
                                 ArithmeticGeneration generation, ImpureValue* impure) {
    const OperandClass c1 = class_of(first);
    const OperandClass c2 = class_of(second);
    // This must precede the table lookup, because Other would index past the fifth row or column.
    if (c1 == OperandClass::Other || c2 == OperandClass::Other) post_not_supported();
    DateOutcome outcome = (subtract ? kSubtractOutcomes : kAddOutcomes)[static_cast<int>(c1)][static_cast<int>(c2)];
    // The tables mark a number followed by a text as N, while the same pair the other way round is
    // K. This line makes the two orders agree by sending both to the timestamp rule. Two numbers
    // stay N and are refused below, even though the node is marked as date arithmetic.
    if (outcome == DateOutcome::N && (c1 == OperandClass::Text || c2 == OperandClass::Text)) outcome = DateOutcome::K;
    switch (outcome) {
    case DateOutcome::D: return date_rule(first, second, subtract, impure);
    case DateOutcome::T: return time_rule(first, second, subtract, impure);
    case DateOutcome::S:
    case DateOutcome::K: return timestamp_rule(first, second, subtract, generation, impure);
    case DateOutcome::N:
    case DateOutcome::R: break;
    }
    post_not_supported();
}

// ---- exact and floating arithmetic ----

int16_t greater_numeric_sub_type(const ValueDescriptor& a, const ValueDescriptor& b) {
    // Sub-types count only for exact types; any other type contributes 0. The greater one wins, so
    // the result does not depend on the order of the operands.
    const int16_t sa = CONV_is_exact_type(a.dtype) ? a.sub_type : 0;
    const int16_t sb = CONV_is_exact_type(b.dtype) ? b.sub_type : 0;
    return sa > sb ? sa : sb;
}

// Adds or subtracts by the first flag that applies: date, then double, then QUAD, which is
// refused. Without any of them the arithmetic is exact, and both operands are first converted to
// the node's scale so that their integers can be added directly. At scale -2, 1.5 and 0.25 become
// 150 and 25, and the sum 175 reads as 1.75.
ValueDescriptor* add_values(const TreeNode* node, const ValueDescriptor& first, const ValueDescriptor& second,
                            bool subtract, ArithmeticGeneration generation, ImpureValue* impure) {
    if (node->flags & kNodeDateArithmetic) return date_arithmetic(first, second, subtract, generation, impure);
    if (node->flags & kNodeDoubleArithmetic) {
        const double a = CONV_as_double(first);
        const double b = CONV_as_double(second);
        return result_double(impure, subtract ? a - b : a + b);
    }
    if (node->flags & kNodeQuadArithmetic) post_badblk();
    const int8_t scale = CMP_node_scale(node);
    if (generation == ArithmeticGeneration::Version4) {
        // The older integer rule: 32 bits, wrapping round without a check.
        const auto a = static_cast<uint32_t>(CONV_as_long(first, scale));
        // The unsigned type gives the wrap a defined result, which signed overflow would not have:
        // 2147483647 plus 1 comes out as -2147483648.
        const auto b = static_cast<uint32_t>(CONV_as_long(second, scale));
        return result_integer(impure, static_cast<int32_t>(subtract ? a - b : a + b), scale);
    }
    const int64_t a = CONV_as_int64(first, scale);
    const int64_t b = CONV_as_int64(second, scale);
    const int16_t sub_type = greater_numeric_sub_type(first, second);
    int64_t result;
    if (subtract ? __builtin_sub_overflow(a, b, &result) : __builtin_add_overflow(a, b, &result)) post_overflow();
    return result_bigint(impure, result, scale, sub_type);
}

// The scale an operand is read at when its own decimal places are to be kept. A text has no scale
// of its own and counts as 0.
int first_scale(const ValueDescriptor& value) { return CONV_is_text_type(value.dtype) ? 0 : value.scale; }

// Scales add up in a product, so the first operand is read at its own scale s1 and the second at
// the remainder, scale - s1; the raw product then already has the node's scale. With scale -3,
// 1.25 times 0.5 is 125 at -2 times 5 at -1, giving 625, or 0.625.
ValueDescriptor* multiply_values(const TreeNode* node, const ValueDescriptor& first, const ValueDescriptor& second,
                                 ArithmeticGeneration generation, ImpureValue* impure) {
    if (node->flags & kNodeDoubleArithmetic)
        return result_double(impure, CONV_as_double(first) * CONV_as_double(second));
    if (node->flags & kNodeQuadArithmetic) post_badblk();
    const int8_t scale = CMP_node_scale(node);
    const int s1 = first_scale(first);
    if (generation == ArithmeticGeneration::Version4) {
        // The first factor is widened so that the product is formed in 64 bits and the range test
        // below sees its true value. 100000 times 100000 gives 10000000000, which fails the test
        // and goes on as a DOUBLE.
        const int64_t product = int64_t{CONV_as_long(first, s1)} * CONV_as_long(second, scale - s1);
        if (product >= std::numeric_limits<int32_t>::min() && product <= std::numeric_limits<int32_t>::max())
            return result_integer(impure, static_cast<int32_t>(product), scale);
        // An older integer product that leaves 32 bits becomes floating.
        const double value = static_cast<double>(product);
        // The raw product still carries the node's scale, which a DOUBLE result does not, so the
        // power of ten is applied here: at scale -2, 10000000000 becomes 100000000.0.
        return result_double(impure, scale < 0 ? value / CONV_power_of_ten(-scale) : value * CONV_power_of_ten(scale));
    }
    const int64_t a = CONV_as_int64(first, s1);
    const int64_t b = CONV_as_int64(second, scale - s1);
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) post_overflow();
    return result_bigint(impure, product, scale);
}

// Divides two scaled integers and brings the quotient to the node's scale, preferring steps that
// lose no digits. For 1.00 / 0.3 with node scale -3, the operands are 100 and 3, s1 - s2 is -1 and
// k is -2; the dividend grows to 10000 and the quotient 3333 reads as 3.333. Digits beyond the
// scale are cut, not rounded.
ValueDescriptor* divide_exact(const TreeNode* node, const ValueDescriptor& first, const ValueDescriptor& second,
                              ImpureValue* impure) {
    const int s1 = first_scale(first);
    const int s2 = first_scale(second);
    int64_t dividend = CONV_as_int64(first, s1);
    int64_t divisor = CONV_as_int64(second, s2);
    if (divisor == 0) post_arith();
    // The most negative value divided by -1 has no 64-bit result, and the machine division could
    // trap on it, so it is refused before any division is made.
    if (dividend == kInt64Min && divisor == -1) post_overflow();
    const int8_t scale = CMP_node_scale(node);
    // The raw quotient has the scale s1 - s2; k more decimal places are due.
    int k = scale - (s1 - s2);
    // Places are added to the dividend first, while its multiplication by ten still fits, because
    // digits gained before the division are real digits of the quotient.
    while (k < 0 && dividend >= kInt64Min / 10 && dividend <= kInt64Max / 10) {
        dividend *= 10;
        ++k;
    }
    // When the dividend has no room left, dropping a trailing zero of the divisor raises the
    // quotient tenfold just as exactly. The divisor cannot be 0 here.
    while (k < 0 && divisor % 10 == 0) {
        divisor /= 10;
        ++k;
    }
    // Scaling may have made the pair the one quotient that leaves 64 bits.
    if (dividend == kInt64Min && divisor == -1) post_overflow();
    int64_t quotient = dividend / divisor;
    // Places still due can only be appended to the finished quotient as zeros. If even that
    // overflows, the error is the arithmetic one and not integer overflow.
    for (; k < 0; ++k) {
        if (__builtin_mul_overflow(quotient, int64_t{10}, &quotient)) post_arith();
    }
    // A positive k means that the raw quotient has more places than the node wants; each step
    // drops one, truncating toward zero.
    for (; k > 0; --k) quotient /= 10;
    return result_bigint(impure, quotient, scale);
}

// Version 4 divides in double precision whatever the flags say, so 7 / 2 gives 3.5 there, while an
// exact version 5 node of scale 0 gives 3. The zero test comes after the conversion to double, and
// exact division makes its own.
ValueDescriptor* divide_values(const TreeNode* node, const ValueDescriptor& first, const ValueDescriptor& second,
                               ArithmeticGeneration generation, ImpureValue* impure) {
    if (generation == ArithmeticGeneration::Version4 || (node->flags & kNodeDoubleArithmetic)) {
        const double divisor = CONV_as_double(second);
        if (divisor == 0) post_arith();
        return result_double(impure, CONV_as_double(first) / divisor);
    }
    if (node->flags & kNodeQuadArithmetic) post_badblk();
    return divide_exact(node, first, second, impure);
}

// Copies an operand whose bytes sit in the result's own inline area, so
// that writing the result cannot change it while it is read.
struct SafeOperand {
    ValueDescriptor descriptor;
    uint8_t bytes[8];
    SafeOperand(const ValueDescriptor* value, const ImpureValue* impure) : descriptor(*value), bytes{} {
        // Only an operand that starts exactly at the inline area is copied; one stored elsewhere
        // keeps its address and must stay unchanged until the rule has read it.
        if (value->address == impure->inline_value.bytes) {
            std::memcpy(bytes, impure->inline_value.bytes, sizeof bytes);
            descriptor.address = bytes;
        }
    }
    // A copied object would keep a descriptor that points into the bytes of the original, so
    // copying is ruled out.
    SafeOperand(const SafeOperand&) = delete;
    SafeOperand& operator=(const SafeOperand&) = delete;
};

ValueDescriptor* compute(const TreeNode* node, Operation operation, ArithmeticGeneration generation,
                         const ValueDescriptor* first, const ValueDescriptor* second, ImpureValue* impure) {
    // Both copies are made before any rule runs, since either operand may be the previous content
    // of the impure value that the rule is about to overwrite.
    const SafeOperand a(first, impure);
    const SafeOperand b(second, impure);
    switch (operation) {
    case Operation::Add: return add_values(node, a.descriptor, b.descriptor, false, generation, impure);
    case Operation::Subtract: return add_values(node, a.descriptor, b.descriptor, true, generation, impure);
    case Operation::Multiply: return multiply_values(node, a.descriptor, b.descriptor, generation, impure);
    case Operation::Divide: return divide_values(node, a.descriptor, b.descriptor, generation, impure);
    }
    ERRS_raise_bugcheck(kBadValueNode);
}

// Serves the entry points for a single operation. The node's kind still supplies the generation,
// and a kind of another operation is a bugcheck, not a silent change of operation.
ValueDescriptor* compute_checked(const TreeNode* node, Operation wanted, const ValueDescriptor* first,
                                 const ValueDescriptor* second, ImpureValue* impure) {
    const NodeRule rule = rule_of(node);
    if (rule.operation != wanted) ERRS_raise_bugcheck(kBadValueNode);
    return compute(node, rule.operation, rule.generation, first, second, impure);
}

}  // namespace

ValueDescriptor* EXE_arithmetic(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* first,
                                const ValueDescriptor* second, ImpureValue* impure) {
    const NodeRule rule = rule_of(node);
    return compute(node, rule.operation, rule.generation, first, second, impure);
}

ValueDescriptor* EXE_add(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* first,
                         const ValueDescriptor* second, ImpureValue* impure) {
    return compute_checked(node, Operation::Add, first, second, impure);
}

ValueDescriptor* EXE_subtract(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* first,
                              const ValueDescriptor* second, ImpureValue* impure) {
    return compute_checked(node, Operation::Subtract, first, second, impure);
}

ValueDescriptor* EXE_multiply(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* first,
                              const ValueDescriptor* second, ImpureValue* impure) {
    return compute_checked(node, Operation::Multiply, first, second, impure);
}

ValueDescriptor* EXE_divide(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* first,
                            const ValueDescriptor* second, ImpureValue* impure) {
    return compute_checked(node, Operation::Divide, first, second, impure);
}

ValueDescriptor* EXE_add_to_total(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* value,
                                  ImpureValue* total, ArithmeticGeneration generation) {
    // A total kept in double precision (the older averages start so) stays
    // there whatever the node's marks say: an exact rule would cut it.
    if (total->descriptor.dtype == DT_DOUBLE && !(node->flags & kNodeDateArithmetic)) {
        const SafeOperand addend(value, total);
        // The running value is read straight from the inline area, so a DOUBLE total has to be
        // held there and not behind a descriptor that points elsewhere.
        return result_double(total, total->inline_value.double_precision + CONV_as_double(addend.descriptor));
    }
    // The total is both first operand and destination, which works because compute copies it
    // first. The result also replaces the total's type: an INTEGER total added to by the exact
    // version 5 rule is a BIGINT from then on.
    return compute(node, Operation::Add, generation, &total->descriptor, value, total);
}

// Keeps the operand's type, with scale and sub-type for the exact types, and needs nothing from
// the node. Each exact type refuses its most negative value, which has no positive counterpart:
// SMALLINT reaches from -32768 to 32767.
ValueDescriptor* EXE_negate(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor* value,
                            ImpureValue* impure) {
    const SafeOperand operand(value, impure);
    const ValueDescriptor& v = operand.descriptor;
    switch (v.dtype) {
    case DT_SMALLINT: {
        const auto n = CONV_load<int16_t>(v.address);
        if (n == std::numeric_limits<int16_t>::min()) post_overflow();
        impure->inline_value.smallint = static_cast<int16_t>(-n);
        return set_result(impure, DT_SMALLINT, sizeof(int16_t), v.scale, v.sub_type);
    }
    case DT_INTEGER: {
        const auto n = CONV_load<int32_t>(v.address);
        if (n == std::numeric_limits<int32_t>::min()) post_overflow();
        impure->inline_value.integer = -n;
        return set_result(impure, DT_INTEGER, sizeof(int32_t), v.scale, v.sub_type);
    }
    case DT_BIGINT: {
        const auto n = CONV_load<int64_t>(v.address);
        if (n == kInt64Min) post_overflow();
        return result_bigint(impure, -n, v.scale, v.sub_type);
    }
    case DT_QUAD: post_badblk();
    case DT_FLOAT:
        impure->inline_value.real = -CONV_load<float>(v.address);
        return set_result(impure, DT_FLOAT, sizeof(float));
    case DT_DOUBLE: return result_double(impure, -CONV_load<double>(v.address));
    // Whatever has no case of its own, text included, goes through a conversion to DOUBLE, so the
    // text 12 gives -12.0 and a value that cannot be converted is left to the conversion routine.
    default: return result_double(impure, -CONV_as_double(v));
    }
}

}  // namespace Kolvane
