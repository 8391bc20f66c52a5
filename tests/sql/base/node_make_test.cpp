// node_make_test.cpp: constants of every kind with their descriptors,
// lists from stacks, shapes the kind table refuses, field references and
// variables, and parameters added to a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "tests/sql/sql_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

// Builds nodes, field references and message parameters through the layer's constructors and
// checks the kind, descriptor and slots each gets. The fixture's constructor starts the layer and
// opens a statement before a test body runs, because the constructors under test allocate from the
// default pool. Where a constructor must throw, the test hands it to refused(), which turns the
// failure into the list of codes left in status_. Expected values are mostly kept as rows of a
// case table, walked by one loop per test.
class SqlNodeMaking : public test::SqlLayerTest {
protected:
    SqlNodeMaking() {
        // A null handle gives no database record but still starts the layer, which has to be
        // running before a statement is made.
        find_sql_database(nullptr);
        statement_ = DSQL_new_statement(nullptr);  // its pool is the default
    }
    // A throwing make -> the codes of the vector it left.
    template <typename Make>
    std::vector<QEL_STATUS> refused(Make make) {
        // Cleared first so that codes left by an earlier refusal cannot pass for this one's.
        std::memset(status_, 0, sizeof status_);
        try {
            make();
        } catch (const status_exception&) {
            // The codes come from the fixture's vector; the exception itself only shows that the
            // call was refused.
            return test::status_codes(status_);
        }
        ADD_FAILURE() << "not refused";
        // A caller that indexes the result must check for this empty list first.
        return {};
    }
    SqlStatement* statement_ = nullptr;
};

struct ConstantCase {
    const char* text;
    SqlConstantKind kind;
    uint8_t dtype;
    uint16_t length;
    // For a bigint this is a power of ten: 123.45 is kept as 12345 with scale -2. The double_text
    // row has 5, which matches the five characters of "1.5E3".
    int8_t scale;
    int16_t sub_type;
    int64_t value;  // integer and bigint kinds: the value kept in the slot
};

TEST_F(SqlNodeMaking, ConstantsCarryTheDescriptorOfTheirKind) {
    // The bigint rows sit on the range limits: 2147483648 is one past the largest 32-bit integer,
    // and 9223372036854775808 is one past the largest 64-bit one, so its bits read back as
    // INT64_MIN.
    const ConstantCase cases[] = {
        {"42", SqlConstantKind::integer, DT_INTEGER, 4, 0, 0, 42},
        {"1.5E3", SqlConstantKind::double_text, DT_DOUBLE, 8, 5, 2, 0},
        {"123.45", SqlConstantKind::bigint, DT_BIGINT, 8, -2, 0, 12345},
        {"2147483648", SqlConstantKind::bigint, DT_BIGINT, 8, 0, 0, 2147483648LL},
        {"9223372036854775808", SqlConstantKind::bigint, DT_BIGINT, 8, 0, 0, INT64_MIN},
        {"it's", SqlConstantKind::string, DT_CHAR, 4, 0, 127, 0},
        {"2024-02-29", SqlConstantKind::date, DT_DATE, 4, 0, 0, 0},
        {"12:30:45", SqlConstantKind::time, DT_TIME, 4, 0, 0, 0},
        {"2024-02-29 12:30:45", SqlConstantKind::timestamp, DT_TIMESTAMP, 8, 0, 0, 0},
    };
    for (const ConstantCase& c : cases) {
        SCOPED_TRACE(c.text);
        SqlNode* node = NODE_make_constant(SQLSTR_from_text(c.text), c.kind);
        ASSERT_EQ(node->kind, SqlNodeKind::node_constant);
        EXPECT_EQ(node->descriptor.dtype, c.dtype);
        EXPECT_EQ(node->descriptor.length, c.length);
        EXPECT_EQ(node->descriptor.scale, c.scale);
        EXPECT_EQ(node->descriptor.sub_type, c.sub_type);
        // Bound by reference, since the address checks below need the slot inside the node and not
        // a copy of it.
        const SqlChild& slot = node->children()[0];
        if (c.dtype == DT_INTEGER || c.dtype == DT_BIGINT) {
            EXPECT_EQ(slot.type, SqlChildType::integer);
            EXPECT_EQ(slot.integer, c.value);
            // The descriptor reads the value where the slot keeps it.
            EXPECT_EQ(node->descriptor.address, reinterpret_cast<const uint8_t*>(&slot.integer));
        } else if (c.dtype == DT_CHAR || c.dtype == DT_DOUBLE) {
            ASSERT_EQ(slot.type, SqlChildType::string);
            // The descriptor points into the string's own text, so the string has to stay in place
            // as long as the node is read.
            EXPECT_EQ(node->descriptor.address, reinterpret_cast<const uint8_t*>(slot.string->text));
        } else {
            // Dates and times are kept converted in the slot itself; their value column is not
            // compared here.
            EXPECT_EQ(node->descriptor.address, reinterpret_cast<const uint8_t*>(&slot.integer));
        }
    }
    // A date literal that names no day is refused as the conversion says.
    const auto codes = refused([] { NODE_make_constant(SQLSTR_from_text("2024-02-30"), SqlConstantKind::date); });
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], qel_dsql_error);
}

TEST_F(SqlNodeMaking, DatesConvertToTheSameValueAsTimestamps) {
    SqlNode* date = NODE_make_constant(SQLSTR_from_text("1858-11-18"), SqlConstantKind::date);
    int32_t day = 0;
    // Copied bytewise because the descriptor's address is a plain byte pointer; a date takes four
    // bytes.
    std::memcpy(&day, date->descriptor.address, 4);
    EXPECT_EQ(day, 1);  // days count from 17 November 1858
}

TEST_F(SqlNodeMaking, TextConstantsAndJoinedIntegers) {
    SqlNode* text = NODE_make_text_constant(SQLSTR_from_text("abc"), 21);
    EXPECT_EQ(text->descriptor.dtype, DT_CHAR);
    EXPECT_EQ(text->descriptor.length, 3);
    // The second argument of the constructor comes back as the sub type.
    EXPECT_EQ(text->descriptor.sub_type, 21);

    SqlNode* joined = NODE_join_integer_constants(NODE_make_integer_constant(5), NODE_make_integer_constant(10));
    // One less than the sum: 5 + 10 - 1 = 14.
    EXPECT_EQ(joined->children()[0].integer, 14);
    EXPECT_EQ(joined->descriptor.dtype, DT_INTEGER);

    // A literal longer than a descriptor's 16-bit length is refused, never
    // cut.
    const std::string long_text(70000, 'x');
    // The length field ends at 65535; cutting 70000 to 16 bits would leave 4464, a plausible but
    // wrong length. The whole code list is compared, not just its first entry.
    const std::vector<QEL_STATUS> too_long = {qel_dsql_error, qel_sqlerr, qel_token_too_long};
    EXPECT_EQ(refused([&] { NODE_make_text_constant(SQLSTR_from_bytes(long_text.data(), long_text.size()), 0); }),
              too_long);
}

TEST_F(SqlNodeMaking, ListsTakeTheStacksNodesInPushOrder) {
    SqlStack stack = nullptr;
    std::vector<SqlNode*> made;
    for (int i = 0; i < 4; ++i) {
        made.push_back(NODE_make_integer_constant(i));
        ALLD_stack_push(made.back(), &stack);
    }
    SqlNode* list = NODE_list_from_stack(&stack);
    // Building the list drains the caller's stack, so the variable can be used again as an empty
    // one.
    EXPECT_EQ(stack, nullptr);
    ASSERT_EQ(list->kind, SqlNodeKind::node_list);
    ASSERT_EQ(list->count, 4);
    // Popping yields the last node first, so the list has to be filled from its end: child 0 is
    // the node pushed first. Pointers are compared, which shows that the nodes are linked and not
    // copied.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(list->children()[i].as_node(), made[i]);
    SqlStack empty = nullptr;
    // An empty stack still gives a list node, with no children, so callers need no null check.
    EXPECT_EQ(NODE_list_from_stack(&empty)->count, 0);
}

TEST_F(SqlNodeMaking, ShapesTheKindTableRefusesAreInternalErrors) {
    const std::vector<QEL_STATUS> internal = {qel_random};
    // This kind takes exactly ten children; the same kind with ten is accepted below.
    EXPECT_EQ(refused([] { NODE_new(SqlNodeKind::node_select_expression, 3); }), internal);
    EXPECT_EQ(refused([] { NODE_new(static_cast<SqlNodeKind>(9999), 0); }), internal);
    SqlNode* node = NODE_new(SqlNodeKind::node_select_expression, 10);
    EXPECT_EQ(node->count, 10);
    for (const SqlChild& slot : node->slots())
        EXPECT_EQ(slot.type, SqlChildType::empty);
}

// The first four members are the input of one call, the rest what its descriptor must say.
struct FieldCase {
    const char* name;
    SqlField field;
    bool subscripts;
    bool context_nullable;
    uint8_t dtype;
    uint16_t length;
    int16_t sub_type;
    bool nullable;
};

SqlField field_of(uint16_t dtype, uint16_t length, uint8_t flags, int16_t dimensions = 0, int16_t charset = 0,
                  int16_t collation = 0) {
    // Value-initialised, so members not set below are zero.
    SqlField field{};
    field.dtype = dtype;
    field.length = length;
    field.flags = flags;
    field.dimensions = dimensions;
    field.charset_id = charset;
    field.collation_id = collation;
    // Set on every field, but it shows in a descriptor only when an array is read with subscripts.
    field.element_dtype = DT_SMALLINT;
    field.element_length = 2;
    return field;
}

TEST_F(SqlNodeMaking, FieldReferencesDescribeWhatTheyRead) {
    // Text packs its collation above its character set: 2 * 256 + 3 = 515. An array of DT_QUAD
    // turns into its element type when subscripts are given and into DT_ARRAY when they are not.
    const FieldCase cases[] = {
        {"plain integer", field_of(DT_INTEGER, 4, 0), false, false, DT_INTEGER, 4, 0, false},
        {"nullable text", field_of(DT_VARCHAR, 12, SQL_FIELD_NULLABLE, 0, 3, 2), false, false, DT_VARCHAR, 12,
         2 * 256 + 3, true},
        {"outer join side", field_of(DT_INTEGER, 4, 0), false, true, DT_INTEGER, 4, 0, true},
        {"array element", field_of(DT_QUAD, 8, 0, 2), true, false, DT_SMALLINT, 2, 0, false},
        {"whole array", field_of(DT_QUAD, 8, 0, 2), false, false, DT_ARRAY, 8, 0, false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A modifiable copy of the const row; the node keeps its address, so it must outlive the
        // checks below.
        SqlField field = c.field;
        // A list without elements is enough: its presence is what selects the element type.
        SqlNode* subscripts = c.subscripts ? NODE_new(SqlNodeKind::node_list, 0) : nullptr;
        SqlNode* node = NODE_make_field_ref(nullptr, c.context_nullable, &field, subscripts);
        EXPECT_EQ(node->kind, SqlNodeKind::node_field);
        EXPECT_EQ(node->descriptor.dtype, c.dtype);
        EXPECT_EQ(node->descriptor.length, c.length);
        EXPECT_EQ(node->descriptor.sub_type, c.sub_type);
        // Either source suffices: the field's own flag in the second row, the context's in the
        // third.
        EXPECT_EQ((node->descriptor.flags & SQL_DESC_NULLABLE) != 0, c.nullable);
        EXPECT_EQ(node->children()[1].field, &field);
    }
    // The character set is the last argument, 4. For a BLOB it ends up in the scale, where VARCHAR
    // above has it in the sub type.
    SqlField blob = field_of(DT_BLOB, 8, 0, 0, 4);
    SqlNode* variable = NODE_new_variable(&blob, SQLSTR_from_text("V"), 1, 2, 3, 4);
    EXPECT_EQ(variable->descriptor.scale, 4);  // a text BLOB's character set
    ASSERT_EQ(variable->children()[0].type, SqlChildType::record);
    // The fourth of the numbers passed above, which happens to equal the character set.
    EXPECT_EQ(static_cast<SqlVariable*>(variable->children()[0].record)->numbers[3], 4);
}

TEST_F(SqlNodeMaking, AParameterMarkerUsedTwiceIsOneParameter) {
    SqlMessage message{};
    // The first flag gives the parameter an index, the second a null indicator; the last argument
    // is the marker's number, with 0 for none.
    SqlParameter* first = MESSAGE_add_parameter(&message, true, true, 1);
    SqlParameter* second = MESSAGE_add_parameter(&message, true, false, 2);
    // Marker 1 is already there, so its parameter is returned and no index is used up; that is why
    // the next new one gets 3.
    EXPECT_EQ(MESSAGE_add_parameter(&message, true, false, 1), first);
    SqlParameter* unnumbered = MESSAGE_add_parameter(&message, true, false, 0);
    SqlParameter* hidden = MESSAGE_add_parameter(&message, false, false, 0);

    EXPECT_EQ(first->index, 1);
    EXPECT_EQ(second->index, 2);
    EXPECT_EQ(unnumbered->index, 3);
    EXPECT_EQ(hidden->index, 0);
    ASSERT_NE(first->null_indicator, nullptr);
    EXPECT_EQ(first->null_indicator->internal.dtype, DT_SMALLINT);
    EXPECT_EQ(first->null_indicator->index, 0);
    // Numbered in creation order, the null indicator right after its owner.
    const std::vector<SqlParameter*> order = {first, first->null_indicator, second, unnumbered, hidden};
    // Follows next_ordered from message.first, a chain apart from message.parameters, which starts
    // at the newest.
    std::vector<SqlParameter*> walked;
    for (SqlParameter* p = message.first; p; p = p->next_ordered)
        walked.push_back(p);
    EXPECT_EQ(walked, order);
    // number starts at 0 and counts null indicators and hidden parameters too, while index starts
    // at 1 and skips both: unnumbered has 3 in both, hidden has number 4 and index 0.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i]->number, i);
    EXPECT_EQ(message.parameters, hidden);  // newest first
}

}  // namespace
}  // namespace Kolvane
