// function_nodes_test.cpp: external functions called from compiled
// requests: the parser finds them by name in the symbol table, the
// evaluator evaluates the arguments, picks the overload by the values'
// types and hands a null result on as null.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "engine/requests/external/external_calls.h"
#include "tests/engine/requests/executor/evaluator_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Calls external functions from compiled expressions. The fixture allows the test module's folder
// and defines a few functions directly, without catalogue rows; call builds the BLR of a function
// node, compile resolves its name, and value_of evaluates the expression. Definitions have to
// exist before a request naming them is compiled, and input values have to be set before
// evaluation.
const std::string modules_dir = std::string(KO_TEST_BINARY_DIR) + "/tests/modules";

using FT = FieldTypeCode;

Bytes call(std::string_view name, const std::vector<Bytes>& arguments) {
    // The argument count is a single byte, so at most 255 arguments can be encoded; each
    // argument's own BLR follows in order, which lets a call be nested as an argument.
    Bytes b = Bytes{blr_function} + name_bytes(name) + Bytes{static_cast<uint8_t>(arguments.size())};
    for (const Bytes& argument : arguments)
        b = b + argument;
    return b;
}

class FunctionNodes : public EvaluatorTest {
protected:
    FunctionNodes() {
        // The harness's root is KOLVANE; the test module's folder is allowed.
        std::string root = std::getenv("KOLVANE");
        if (root.back() != '/')
            root += '/';
        // The temporary stream closes at the end of the statement, so the reload below sees the
        // whole file.
        std::ofstream(root + "kolvane.conf") << "RootDirectory = " << root << "\nUdfAccess = Restrict " << modules_dir
                                             << "\n";
        CONF_reload_for_tests((root + "kolvane.conf").c_str());
        UdfDirectoryList::instance().drop_entries();
        // In each row the first number is the position: 0 for the result, 1 for the argument.
        define("HALF", "ko_half", {{0, 0, FT::Double}, {1, 0, FT::Double}});
        define("NEGATE_OR_NULL", "ko_maybe_null", {{0, 1, FT::Integer}, {1, 1, FT::Integer}});
        // PICK is defined twice on purpose: the integer version returns its argument and the
        // double version halves it, so the result tells which one ran.
        define("PICK", "ko_int_identity", {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
        define("PICK", "ko_half", {{0, 0, FT::Double}, {1, 0, FT::Double}});
        // Defining a function whose entry point cannot be found raises no error here; it shows
        // when a request is compiled.
        define("GONE", "no_such_entry", {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
    }
    ~FunctionNodes() override {
        UDF_unload_modules(context());
        UdfDirectoryList::instance().drop_entries();
    }

    void define(const char* name, const char* entry, std::vector<FunctionArgumentRow> rows) {
        FunctionDeclaration declaration;
        declaration.name = name;
        declaration.module = "ko_test_udf";
        declaration.entry = entry;
        declaration.arguments = std::move(rows);
        UDF_define_function(context(), declaration);
    }
};

}  // namespace

TEST_F(FunctionNodes, ArgumentsAreEvaluatedAndTheResultComesBack) {
    compile(expressions({call("HALF", {input(0)}), call("HALF", {call("HALF", {int_literal(10)})})},
                        {{blr_double}}));
    double given = 9;
    // The descriptor refers to given, which must stay alive until expression 0 has been evaluated.
    set_input(0, CONV_describe(DT_DOUBLE, 8, &given));
    const Value half = value_of(expression(0));
    ASSERT_FALSE(half.null);
    EXPECT_EQ(half.descriptor.dtype, DT_DOUBLE);
    // 9 halves to 4.5, so a result computed in integers would be noticed.
    EXPECT_EQ(CONV_load<double>(half.bytes.data()), 4.5);
    // A call inside a call: 10 / 2 / 2.
    EXPECT_EQ(CONV_load<double>(value_of(expression(1)).bytes.data()), 2.5);
}

TEST_F(FunctionNodes, ANullPointerResultIsNull) {
    // The same function gives a null pointer for 0 and a pointer to -6 for 6, so null comes from
    // the result and not from the argument.
    compile(expressions({call("NEGATE_OR_NULL", {int_literal(0)}), call("NEGATE_OR_NULL", {int_literal(6)})}));
    EXPECT_TRUE(value_of(expression(0)).null);
    const Value negated = value_of(expression(1));
    ASSERT_FALSE(negated.null);
    EXPECT_EQ(negated.as_int(), -6);
}

TEST_F(FunctionNodes, TheOverloadFollowsTheArgumentType) {
    // Both calls pass the value 8 and differ only in type: the literal picks the integer version
    // and gives 8, the double input picks the other and gives 4.
    compile(expressions({call("PICK", {int_literal(8)}), call("PICK", {input(0)})}, {{blr_double}}));
    double given = 8;
    set_input(0, CONV_describe(DT_DOUBLE, 8, &given));
    const Value as_integer = value_of(expression(0));
    EXPECT_EQ(as_integer.descriptor.dtype, DT_INTEGER);
    EXPECT_EQ(as_integer.as_int(), 8);
    const Value as_double = value_of(expression(1));
    EXPECT_EQ(as_double.descriptor.dtype, DT_DOUBLE);
    EXPECT_EQ(CONV_load<double>(as_double.bytes.data()), 4);
}

TEST_F(FunctionNodes, UnknownOrUnresolvedFunctionsDoNotCompile) {
    // The parser reports the request's BLR as invalid, the function's name
    // next.
    for (const char* name : {"NOWHERE", "GONE"}) {
        SCOPED_TRACE(name);
        // NOWHERE was never defined and GONE has no entry point; both must fail in the same way.
        EXPECT_EQ(error_of([&] { compile(expressions({call(name, {int_literal(1)})})); }), qel_invalid_blr);
        bool named = false;
        // The scan starts after the first pair, which holds the main error, and looks for a code
        // tag followed by qel_funnotdef. The bound on i + 1 keeps the second read inside the
        // vector when no end mark is met.
        for (int i = 2; i + 1 < QEL_STATUS_LENGTH && status()[i] != STATUS_ARG_END; ++i)
            named = named || (status()[i] == STATUS_ARG_CODE && status()[i + 1] == qel_funnotdef);
        EXPECT_TRUE(named);
    }
}
