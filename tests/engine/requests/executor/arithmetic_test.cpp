// arithmetic_test.cpp: arithmetic and the built-in value operations driven
// by tables of compiled BLR expressions (expression bytes -> expected value
// or error code) under version 4 and version 5: wrap-around and overflow,
// scaled products and quotients, division by zero, date and time
// arithmetic, negation, CAST, concatenation, SUBSTRING, UPPER, generators,
// internal information and the current date and time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/data/values/conversions.h"
#include "engine/data/values/date_time.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/arithmetic.h"
#include "engine/requests/executor/builtin_operations.h"
#include "engine/requests/executor/request_flags.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/requests/compiler/compiler_fixture.h"

using namespace Kolvane;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kGeneratorId = 1;

// Names: the generator G only.
class Names : public BlrNameResolver {
public:
    int find_generator(EngineContext*, std::string_view name) const override {
        return name == "G" ? kGeneratorId : -1;
    }
};

// ---- BLR of the expressions ----

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes word(uint32_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
Bytes op(uint8_t verb, const Bytes& a) { return join({{verb}, a}); }
Bytes op(uint8_t verb, const Bytes& a, const Bytes& b) { return join({{verb}, a, b}); }
Bytes op(uint8_t verb, const Bytes& a, const Bytes& b, const Bytes& c) { return join({{verb}, a, b, c}); }

Bytes small(int16_t value, int8_t scale = 0) {
    return join({{blr_literal, blr_short, static_cast<uint8_t>(scale)}, word(static_cast<uint16_t>(value))});
}
Bytes integer(int32_t value, int8_t scale = 0) {
    const auto v = static_cast<uint32_t>(value);
    return join({{blr_literal, blr_long, static_cast<uint8_t>(scale)}, word(v), word(v >> 16)});
}
Bytes bigint(int64_t value, int8_t scale = 0) {
    Bytes b = {blr_literal, blr_int64, static_cast<uint8_t>(scale)};
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
// A DOUBLE literal: the text with an exponent is read as a double.
Bytes dbl(const std::string& digits);
// A number written as text: exact when it can be ("1.00" is INTEGER scale -2).
Bytes number(const std::string& digits) {
    Bytes b = join({{blr_literal, blr_double}, word(static_cast<uint32_t>(digits.size()))});
    b.insert(b.end(), digits.begin(), digits.end());
    return b;
}
Bytes dbl(const std::string& digits) { return number(digits + "e0"); }
Bytes text(const std::string& value, uint16_t charset = CS_ASCII) {
    Bytes b = join({{blr_literal, blr_text2}, word(charset), word(static_cast<uint32_t>(value.size()))});
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes cast(const Bytes& type, const Bytes& value) { return join({{blr_cast}, type, value}); }
const Bytes kDate = {blr_sql_date};
const Bytes kTime = {blr_sql_time};
const Bytes kStamp = {blr_timestamp};
Bytes date(const std::string& value) { return cast(kDate, text(value)); }
Bytes daytime(const std::string& value) { return cast(kTime, text(value)); }
Bytes stamp(const std::string& value) { return cast(kStamp, text(value)); }
Bytes generator(int64_t step) { return join({{blr_gen_id, 1, 'G'}, bigint(step)}); }

// Message 0: one VARCHAR(200); the expression is assigned to it and sent.
Bytes request(int version, const Bytes& expression) {
    return join({{static_cast<uint8_t>(version), blr_begin},
                 {blr_message, 0, 1, 0, blr_varying, 200, 0},
                 {blr_send, 0, blr_assignment},
                 expression,
                 {blr_parameter, 0, 0, 0, blr_end, blr_eoc}});
}

// ---- outcomes ----

// A value in its printed form, with its type, or an error code.
struct Outcome {
    QEL_STATUS error = 0;
    uint8_t dtype = 0;
    int scale = 0;
    std::string value;  // the printed form (CONV_as_cstring) of the result
};
Outcome is(uint8_t dtype, const std::string& value, int scale = 0) { return Outcome{0, dtype, scale, value}; }
Outcome fails(QEL_STATUS code) { return Outcome{code, 0, 0, {}}; }
const Outcome kNull = is(DT_NULL, "<null>");

std::string show(const Outcome& o) {
    if (o.error)
        return "error " + std::to_string(o.error);
    return "type " + std::to_string(o.dtype) + " scale " + std::to_string(o.scale) + " value '" + o.value + "'";
}

// Evaluates the compiled tree with the routines under test, each on its
// node's own impure value.  Only what the tables use.
class Evaluator {
public:
    Evaluator(EngineContext* context, KEX_REQ* request) : context_(context), request_(request) {}

    const ValueDescriptor* value(TreeNode* node) {
        ImpureValue* impure = reinterpret_cast<ImpureValue*>(request_->impure_at(node->impure_offset));
        switch (node->kind) {
        case node_literal: return reinterpret_cast<const ValueDescriptor*>(node->arguments);
        case node_add:
        case node_subtract:
        case node_multiply:
        case node_divide:
        case node_add2:
        case node_subtract2:
        case node_multiply2:
        case node_divide2: {
            const ValueDescriptor* a = value(node->node(0));
            const ValueDescriptor* b = value(node->node(1));
            return EXE_arithmetic(context_, request_, node, a, b, impure);
        }
        case node_negate: return EXE_negate(context_, request_, node, value(node->node(0)), impure);
        case node_cast: return EXE_cast(context_, request_, node, value(node->node(0)), impure);
        case node_upcase: return EXE_upper(context_, request_, node, value(node->node(0)), impure);
        case node_gen_id:
        case node_gen_id2: return EXE_generator(context_, request_, node, value(node->node(0)), impure);
        case node_internal_info: return EXE_internal_info(context_, request_, node, value(node->node(0)), impure);
        case node_concatenate: {
            const ValueDescriptor* a = value(node->node(0));
            return EXE_concatenate(context_, request_, node, a, value(node->node(1)), impure);
        }
        case node_substring: {
            const ValueDescriptor* v = value(node->node(0));
            const ValueDescriptor* o = value(node->node(1));
            return EXE_substring(context_, request_, node, v, o, value(node->node(2)), impure);
        }
        case node_current_date:
        case node_current_time:
        case node_current_timestamp: return EXE_current_date_time(context_, request_, node, impure);
        default: ADD_FAILURE() << "node kind " << node->kind << " not driven"; return nullptr;
        }
    }

private:
    EngineContext* context_;
    KEX_REQ* request_;
};

// The source of the first assignment in the tree.
TreeNode* assignment_source(TreeNode* node) {
    if (!node)
        return nullptr;
    if (node->kind == node_assignment)
        return node->node(0);
    for (int i = 0; i < node->count; ++i)
        if (TreeNode* found = assignment_source(node->node(i)))
            return found;
    return nullptr;
}

class ArithmeticTest : public test::CompilerTest {
protected:
    ~ArithmeticTest() override {
        for (KEX_REQ* request : requests_)
            CMP_free_request(context(), request);
    }

    // Compiles the request around the expression; -> its request (null with
    // the error in *code).
    KEX_REQ* build(int version, const Bytes& expression, QEL_STATUS* code) {
        blrs_.push_back(request(version, expression));
        KEX_REQ* built = nullptr;
        *code = error_of([&] {
            // The request is built in a pool of its own, as the compiler's entry does.
            BlockPool* saved = context()->default_pool;
            BlockPool* pool = EPOOL_create_pool(context());
            context()->default_pool = pool;
            auto restore = make_scope_guard([&] { context()->default_pool = saved; });
            auto drop = make_scope_guard([&] { EPOOL_delete_pool(context(), pool); });
            ParseScratch* scratch =
                BLRP_parse_request(context(), blrs_.back().data(), blrs_.back().size(), false, &names_);
            built = CMP_build_request(context(), scratch);
            drop.dismiss();
        });
        if (built)
            requests_.push_back(built);
        return built;
    }

    Outcome outcome_of(KEX_REQ* built, TreeNode* expression) {
        Outcome o;
        const QEL_STATUS code = error_of([&] {
            // The request runs as the thread's current request: dates print
            // in the form of its BLR version.
            EngineRequestHead* saved = context()->request;
            context()->request = built;
            auto restore = make_scope_guard([&] { context()->request = saved; });
            built->flags &= ~REQ_NULL;
            Evaluator evaluator(context(), built);
            const ValueDescriptor* d = evaluator.value(expression);
            if ((built->flags & REQ_NULL) || !d) {
                o = kNull;
                return;
            }
            char printed[300];
            CONV_as_cstring(*d, printed, sizeof printed);
            std::string value = printed;
            // Doubles print in a padded column; the tables give the digits.
            if (d->dtype == DT_DOUBLE || d->dtype == DT_FLOAT)
                value.erase(value.find_last_not_of(' ') + 1);
            o = is(d->dtype, value, d->scale);
        });
        return code ? fails(code) : o;
    }

    // Compiles and evaluates; a compilation error is the outcome too.
    Outcome evaluate(int version, const Bytes& expression) {
        QEL_STATUS code = 0;
        KEX_REQ* built = build(version, expression, &code);
        if (!built)
            return fails(code);
        TreeNode* source = assignment_source(built->top_node);
        EXPECT_NE(source, nullptr);
        return source ? outcome_of(built, source) : fails(0);
    }

    void check(const char* what, int version, const Bytes& expression, const Outcome& wanted) {
        const Outcome got = evaluate(version, expression);
        EXPECT_EQ(show(got), show(wanted)) << what << " (version " << version << ")";
    }

    Names names_;
    std::vector<Bytes> blrs_;
    std::vector<KEX_REQ*> requests_;
};

struct Case {
    const char* what;
    Bytes expression;
    Outcome version4;
    Outcome version5;
};

void run(ArithmeticTest* test, std::initializer_list<Case> cases,
         const std::function<void(const char*, int, const Bytes&, const Outcome&)>& check) {
    (void)test;
    for (const Case& c : cases) {
        check(c.what, blr_version4, c.expression, c.version4);
        check(c.what, blr_version5, c.expression, c.version5);
    }
}

#define RUN_TABLE(...)                                                                                         \
    run(this, __VA_ARGS__, [this](const char* what, int version, const Bytes& expression, const Outcome& o) { \
        check(what, version, expression, o);                                                                  \
    })

constexpr QEL_STATUS kArith = qel_arith_except;
constexpr QEL_STATUS kOverflow = qel_exception_integer_overflow;
constexpr QEL_STATUS kNoDate = qel_expression_eval_err;

// ---- exact and floating arithmetic ----

TEST_F(ArithmeticTest, SumsAndDifferences) {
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
        {"text + number", op(blr_add, text("1.5"), integer(2)), is(DT_DOUBLE, "3.500000000000000"),
         is(DT_DOUBLE, "3.500000000000000")},
    });
}

// The older adder wraps in 32 bits without a check: the compiler gives
// exact INTEGER sums only to SMALLINT operands, so the wrap shows where the
// adder runs over wider values, as in the running totals of version 4.
TEST_F(ArithmeticTest, Version4AdderWrapsAndVersion5Overflows) {
    QEL_STATUS code = 0;
    KEX_REQ* built4 = build(blr_version4, op(blr_add, small(1), small(2)), &code);
    KEX_REQ* built5 = build(blr_version5, op(blr_add, small(1), small(2)), &code);
    ASSERT_NE(built4, nullptr);
    ASSERT_NE(built5, nullptr);
    TreeNode* node4 = assignment_source(built4->top_node);
    TreeNode* node5 = assignment_source(built5->top_node);
    int32_t max32 = std::numeric_limits<int32_t>::max();
    int32_t one = 1;
    const ValueDescriptor a = CONV_describe(DT_INTEGER, 4, &max32);
    const ValueDescriptor b = CONV_describe(DT_INTEGER, 4, &one);
    ImpureValue impure;
    const ValueDescriptor* sum = EXE_add(context(), built4, node4, &a, &b, &impure);
    ASSERT_EQ(sum->dtype, DT_INTEGER);
    EXPECT_EQ(CONV_load<int32_t>(sum->address), std::numeric_limits<int32_t>::min());
    // The same values in a version-5 sum are a BIGINT without overflow ...
    sum = EXE_add(context(), built5, node5, &a, &b, &impure);
    ASSERT_EQ(sum->dtype, DT_BIGINT);
    EXPECT_EQ(CONV_load<int64_t>(sum->address), int64_t{max32} + 1);
    // ... and a running total past 64 bits is the overflow.
    impure.inline_value.bigint = std::numeric_limits<int64_t>::max();
    impure.descriptor = CONV_describe(DT_BIGINT, 8, impure.inline_value.bytes);
    EXPECT_EQ(error_of([&] { EXE_add_to_total(context(), built5, node5, &b, &impure, ArithmeticGeneration::Version5); }),
              kOverflow);
    // A version-4 total started at INTEGER 0 wraps.
    impure.inline_value.integer = max32;
    impure.descriptor = CONV_describe(DT_INTEGER, 4, impure.inline_value.bytes);
    sum = EXE_add_to_total(context(), built4, node4, &b, &impure, ArithmeticGeneration::Version4);
    EXPECT_EQ(CONV_load<int32_t>(sum->address), std::numeric_limits<int32_t>::min());
}

TEST_F(ArithmeticTest, Products) {
    RUN_TABLE({
        {"100000 x 100000", op(blr_multiply, integer(100000), integer(100000)),
         is(DT_DOUBLE, "10000000000.00000"), is(DT_BIGINT, "10000000000")},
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
    RUN_TABLE({
        {"DATE - 1", op(blr_subtract, date("2001-03-01"), integer(1)), is(DT_DATE, "2001-02-28"),
         is(DT_DATE, "2001-02-28")},
        {"1.5 + DATE rounds the days", op(blr_add, number("1.5"), date("2001-02-27")), is(DT_DATE, "2001-03-01"),
         is(DT_DATE, "2001-03-01")},
        {"DATE - DATE", op(blr_subtract, date("2001-03-01"), date("2000-03-01")), is(DT_BIGINT, "365"),
         is(DT_BIGINT, "365")},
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
         is(DT_DOUBLE, "1.500000000000000"), is(DT_BIGINT, "1.500000000", -9)},
        {"TIMESTAMP + 0.25 days", op(blr_add, stamp("2001-03-01 20:00:00"), number("0.25")),
         is(DT_TIMESTAMP, "2-MAR-2001 2:00:00.0000"), is(DT_TIMESTAMP, "2001-03-02 02:00:00.0000")},
        {"TIMESTAMP - 1.5 days", op(blr_subtract, stamp("2001-03-02 06:00:00"), number("1.5")),
         is(DT_TIMESTAMP, "28-FEB-2001 18:00:00.0000"), is(DT_TIMESTAMP, "2001-02-28 18:00:00.0000")},
        {"number - DATE", op(blr_subtract, integer(1), date("2001-03-01")), fails(kNoDate), fails(kNoDate)},
    });
}

// ---- CAST ----

TEST_F(ArithmeticTest, CastBetweenTheTypes) {
    const Bytes varchar10 = {blr_varying2, CS_ASCII, 0, 10, 0};
    const Bytes char6 = {blr_text2, CS_ASCII, 0, 6, 0};
    const Bytes cstring8 = {blr_cstring2, CS_ASCII, 0, 8, 0};
    const Bytes smallint1 = {blr_short, 0xFF};
    const Bytes integer0 = {blr_long, 0};
    const Bytes bigint2 = {blr_int64, 0xFE};
    const Bytes float0 = {blr_float};
    const Bytes double0 = {blr_double};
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
    RUN_TABLE({
        {"text || text", op(blr_concatenate, text("ab"), text("cd")), is(DT_CHAR, "abcd"), is(DT_CHAR, "abcd")},
        {"number || text", op(blr_concatenate, integer(12), text("x")), is(DT_CHAR, "12x"), is(DT_CHAR, "12x")},
        {"empty || text", op(blr_concatenate, text(""), text("z")), is(DT_CHAR, "z"), is(DT_CHAR, "z")},
    });
}

// A result longer than the longest text is a string truncation, never a
// length cut to 16 bits.
TEST_F(ArithmeticTest, ConcatenationPastTheLongestText) {
    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, op(blr_concatenate, text("a"), text("b")), &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    std::vector<uint8_t> big(40000, 'x');
    const ValueDescriptor half = CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(big.size()), big.data());
    ImpureValue impure;
    EXPECT_EQ(error_of([&] { EXE_concatenate(context(), built, node, &half, &half, &impure); }), kArith);
    const ValueDescriptor short_one = CONV_describe_text(DT_CHAR, CS_ASCII, 25535, big.data());
    const ValueDescriptor* d = EXE_concatenate(context(), built, node, &half, &short_one, &impure);
    EXPECT_EQ(d->length, 65535);
}

TEST_F(ArithmeticTest, Substring) {
    const Bytes fss = text("\xC3\xA4" "bc\xE2\x82\xAC" "d", CS_UNICODE_FSS);  // ä b c € d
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
    RUN_TABLE({
        {"NONE: only a-z", op(blr_upcase, text("az\xE4{", CS_NONE)), is(DT_CHAR, "AZ\xE4{"), is(DT_CHAR, "AZ\xE4{")},
        {"OCTETS unchanged", op(blr_upcase, text("az", CS_OCTETS)), is(DT_CHAR, "az"), is(DT_CHAR, "az")},
        {"ASCII", op(blr_upcase, text("mixed Case 1")), is(DT_CHAR, "MIXED CASE 1"), is(DT_CHAR, "MIXED CASE 1")},
        {"UNICODE_FSS: a-z, others kept", op(blr_upcase, text("\xC3\xA4x", CS_UNICODE_FSS)),
         is(DT_CHAR, "\xC3\xA4X"), is(DT_CHAR, "\xC3\xA4X")},
        {"a number", op(blr_upcase, integer(7)), is(DT_CHAR, "7"), is(DT_CHAR, "7")},
    });
}

// ---- generators, information, the current time ----

TEST_F(ArithmeticTest, GeneratorsStepAndWrap) {
    DPG_generator_value(context(), kGeneratorId, true, std::numeric_limits<int32_t>::max() - 1);
    RUN_TABLE({
        // Version 4 sees the low 32 bits; version 5 the 64-bit value.
        {"step 1", generator(1), is(DT_INTEGER, "2147483647"), is(DT_BIGINT, "2147483648")},
        {"step 0 reads", generator(0), is(DT_INTEGER, "-2147483648"), is(DT_BIGINT, "2147483648")},
        {"step back", generator(-10), is(DT_INTEGER, "2147483638"), is(DT_BIGINT, "2147483628")},
    });
    DPG_generator_value(context(), kGeneratorId, true, std::numeric_limits<int64_t>::max());
    check("64-bit wrap", blr_version5, generator(1), is(DT_BIGINT, "-9223372036854775808"));
}

TEST_F(ArithmeticTest, InternalInformation) {
    RUN_TABLE({
        {"code 0", op(blr_internal_info, integer(0)), fails(kNoDate), fails(kNoDate)},
        {"code 7", op(blr_internal_info, integer(7)), fails(kNoDate), fails(kNoDate)},
        {"row count without an executor", op(blr_internal_info, integer(5)), is(DT_INTEGER, "0"),
         is(DT_INTEGER, "0")},
    });
    EXE_install_request_information([](EngineContext*, KEX_REQ*) {
        RequestInformation information;
        information.error_code = 335544321;
        information.sql_code = -802;
        information.row_count = 3;
        information.trigger_action = 2;
        return information;
    });
    auto uninstall = make_scope_guard([] { EXE_install_request_information(nullptr); });
    RUN_TABLE({
        {"error code", op(blr_internal_info, integer(3)), is(DT_INTEGER, "335544321"), is(DT_INTEGER, "335544321")},
        {"SQL code", op(blr_internal_info, integer(4)), is(DT_INTEGER, "-802"), is(DT_INTEGER, "-802")},
        {"row count", op(blr_internal_info, integer(5)), is(DT_INTEGER, "3"), is(DT_INTEGER, "3")},
        {"trigger action", op(blr_internal_info, integer(6)), is(DT_INTEGER, "2"), is(DT_INTEGER, "2")},
    });
}

// All uses of the current date and time within one request see one instant.
TEST_F(ArithmeticTest, CurrentTimestampIsOneInstantPerRequest) {
    const Bytes twice = op(blr_subtract, Bytes{blr_current_timestamp}, Bytes{blr_current_timestamp});
    check("CURRENT_TIMESTAMP - CURRENT_TIMESTAMP", blr_version5, twice, is(DT_BIGINT, "0.000000000", -9));

    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, Bytes{blr_current_timestamp}, &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    const Outcome first = outcome_of(built, node);
    EXPECT_NE(built->start_time, 0);
    // A later clock does not change what the request sees.
    const Outcome again = outcome_of(built, node);
    EXPECT_EQ(show(first), show(again));
    // A request started at a known time sees that time, as DATE, TIME and TIMESTAMP.
    built->start_time = 1000000000;  // 2001-09-09 01:46:40 UTC
    struct tm broken {};
    const time_t clock = 1000000000;
    localtime_r(&clock, &broken);
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%04d-%02d-%02d %02d:%02d:%02d.0000", broken.tm_year + 1900,
                  broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    EXPECT_EQ(show(outcome_of(built, node)), show(is(DT_TIMESTAMP, wanted)));
    KEX_REQ* dated = build(blr_version5, Bytes{blr_current_date}, &code);
    ASSERT_NE(dated, nullptr);
    dated->start_time = 1000000000;
    EXPECT_EQ(show(outcome_of(dated, assignment_source(dated->top_node))),
              show(is(DT_DATE, std::string(wanted, 10))));
    KEX_REQ* timed = build(blr_version5, Bytes{blr_current_time}, &code);
    ASSERT_NE(timed, nullptr);
    timed->start_time = 1000000000;
    EXPECT_EQ(show(outcome_of(timed, assignment_source(timed->top_node))),
              show(is(DT_TIME, std::string(wanted + 11))));
}

}  // namespace
