// Tests of the operation table: which codes have a wire form, and the batch
// framing of the operations that carry rows.
#include "remote/wire/wire_operations.h"

#include <gtest/gtest.h>

#include <string>

namespace Kolvane {
namespace {

// Looks up each code's form and name separately, since a code can have a name without a wire form,
// as 2 does. Unassigned and negative codes give the form none and a null name, so both functions
// accept any number, even one just read from a peer.
TEST(WireOperationsTest, CodesAndTheirForms) {
    struct Case {
        int32_t operation;
        WireForm form;
        const char* name;
    };
    const Case cases[] = {
        {WIRE_CONNECT, WireForm::connect, "WIRE_CONNECT"},
        {2, WireForm::none, "WIRE_EXIT"},
        {5, WireForm::none, nullptr},
        {12, WireForm::none, nullptr},
        {27, WireForm::object, "WIRE_UNWIND"},
        {46, WireForm::none, nullptr},
        {WIRE_EVENT, WireForm::event, "WIRE_EVENT"},
        {WIRE_SLICE, WireForm::slice_response, "WIRE_SLICE"},
        {WIRE_EXECUTE2, WireForm::sql_data2, "WIRE_EXECUTE2"},
        {WIRE_ROLLBACK_RETAINING, WireForm::object, "WIRE_ROLLBACK_RETAINING"},
        {87, WireForm::none, nullptr},
        {-5, WireForm::none, nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.operation);
        EXPECT_EQ(WIRE_form(item.operation), item.form);
        const char* name = WIRE_operation_name(item.operation);
        // A null name is replaced first, because a std::string must not be built from a null
        // pointer.
        EXPECT_EQ(name == nullptr ? std::string("(none)") : std::string(name),
                  item.name == nullptr ? std::string("(none)") : std::string(item.name));
    }
    // Ties the table's upper bound to its last operation, on which the loop in the next test
    // relies.
    EXPECT_EQ(WIRE_ROLLBACK_RETAINING, kWireOperationMax);
}

TEST(WireOperationsTest, BatchFraming) {
    // Runs from one below the first code to one above the last, so both edges are checked and any
    // operation not listed must give 0.
    for (int32_t operation = -1; operation <= kWireOperationMax + 1; ++operation) {
        int32_t expected = 0;
        if (operation == 9 || operation == 72) {
            expected = 32;
        } else if (operation == 24 || operation == 25 || operation == 74) {
            expected = 24;
        } else if (operation == 66) {
            expected = 12;
        }
        EXPECT_EQ(protocol_overhead(operation), expected) << operation;
    }
}

}  // namespace
}  // namespace Kolvane
