// operation_tables.h: the driver of the operation tables: BLR builders for
// expressions, a request that sends one expression, its compilation in a
// pool of its own (with a name resolver that knows the generator G), and
// the evaluation of the compiled expression through EVAL_value, with
// outcomes compared as printed values or error codes.
#pragma once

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
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/request_flags.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/requests/compiler/compiler_fixture.h"

namespace Kolvane::test {

using Bytes = std::vector<uint8_t>;

inline constexpr int kGeneratorId = 1;

// OperationNames: the generator G only.
class OperationNames : public BlrNameResolver {
public:
    int find_generator(EngineContext*, std::string_view name) const override {
        return name == "G" ? kGeneratorId : -1;
    }
};

// ---- BLR of the expressions ----

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
inline Bytes word(uint32_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
inline Bytes op(uint8_t verb, const Bytes& a) { return join({{verb}, a}); }
inline Bytes op(uint8_t verb, const Bytes& a, const Bytes& b) { return join({{verb}, a, b}); }
inline Bytes op(uint8_t verb, const Bytes& a, const Bytes& b, const Bytes& c) { return join({{verb}, a, b, c}); }

inline Bytes small(int16_t value, int8_t scale = 0) {
    return join({{blr_literal, blr_short, static_cast<uint8_t>(scale)}, word(static_cast<uint16_t>(value))});
}
inline Bytes integer(int32_t value, int8_t scale = 0) {
    const auto v = static_cast<uint32_t>(value);
    return join({{blr_literal, blr_long, static_cast<uint8_t>(scale)}, word(v), word(v >> 16)});
}
inline Bytes bigint(int64_t value, int8_t scale = 0) {
    Bytes b = {blr_literal, blr_int64, static_cast<uint8_t>(scale)};
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
// A DOUBLE literal: the text with an exponent is read as a double.
inline Bytes dbl(const std::string& digits);
// A number written as text: exact when it can be ("1.00" is INTEGER scale -2).
inline Bytes number(const std::string& digits) {
    Bytes b = join({{blr_literal, blr_double}, word(static_cast<uint32_t>(digits.size()))});
    b.insert(b.end(), digits.begin(), digits.end());
    return b;
}
inline Bytes dbl(const std::string& digits) { return number(digits + "e0"); }
inline Bytes text(const std::string& value, uint16_t charset = CS_ASCII) {
    Bytes b = join({{blr_literal, blr_text2}, word(charset), word(static_cast<uint32_t>(value.size()))});
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
inline Bytes cast(const Bytes& type, const Bytes& value) { return join({{blr_cast}, type, value}); }
inline const Bytes kDate = {blr_sql_date};
inline const Bytes kTime = {blr_sql_time};
inline const Bytes kStamp = {blr_timestamp};
inline Bytes date(const std::string& value) { return cast(kDate, text(value)); }
inline Bytes daytime(const std::string& value) { return cast(kTime, text(value)); }
inline Bytes stamp(const std::string& value) { return cast(kStamp, text(value)); }
inline Bytes generator(int64_t step) { return join({{blr_gen_id, 1, 'G'}, bigint(step)}); }

// Message 0: one VARCHAR(200); the expression is assigned to it and sent.
inline Bytes request(int version, const Bytes& expression) {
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
inline Outcome is(uint8_t dtype, const std::string& value, int scale = 0) { return Outcome{0, dtype, scale, value}; }
inline Outcome fails(QEL_STATUS code) { return Outcome{code, 0, 0, {}}; }
inline const Outcome kNull = is(DT_NULL, "<null>");

inline std::string show(const Outcome& o) {
    if (o.error)
        return "error " + std::to_string(o.error);
    return "type " + std::to_string(o.dtype) + " scale " + std::to_string(o.scale) + " value '" + o.value + "'";
}

// The source of the first assignment in the tree.
inline TreeNode* assignment_source(TreeNode* node) {
    if (!node)
        return nullptr;
    if (node->kind == node_assignment)
        return node->node(0);
    for (int i = 0; i < node->count; ++i)
        if (TreeNode* found = assignment_source(node->node(i)))
            return found;
    return nullptr;
}

class OperationTest : public CompilerTest {
protected:
    ~OperationTest() override {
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
            const ValueDescriptor* d = EVAL_value(context(), expression);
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

    OperationNames names_;
    std::vector<Bytes> blrs_;
    std::vector<KEX_REQ*> requests_;
};

struct Case {
    const char* what;
    Bytes expression;
    Outcome version4;
    Outcome version5;
};

inline void run(OperationTest* test, std::initializer_list<Case> cases,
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

inline constexpr QEL_STATUS kArith = qel_arith_except;
inline constexpr QEL_STATUS kOverflow = qel_exception_integer_overflow;
inline constexpr QEL_STATUS kNoDate = qel_expression_eval_err;

}  // namespace Kolvane::test
