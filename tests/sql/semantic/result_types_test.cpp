// result_types_test.cpp: result descriptors of arithmetic, date
// arithmetic, concatenation and the other kinds by dialect, the common type
// of CASE and COALESCE branches, and the errors of types without a result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"
#include "sql/semantic/result_types.h"
#include "tests/sql/sql_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

// An operand type: data type, length, scale (sub-type for text).
struct Type {
    uint8_t dtype;
    uint16_t length;
    int8_t scale;
    // Defaulted so that the constants below can leave it out; a test that needs a nullable operand
    // sets it on a copy.
    bool nullable = false;
};

// An operand whose type is not known; the rows that use it are called open.
constexpr Type kNone{DT_NULL, 0, 0};
constexpr Type kSmall{DT_SMALLINT, 2, 0};
constexpr Type kInt{DT_INTEGER, 4, 0};
// A scale of -1 means one decimal digit kept in an integer: 12.3 is stored as 123.
constexpr Type kNumeric91{DT_INTEGER, 4, -1};
constexpr Type kBig{DT_BIGINT, 8, 0};
constexpr Type kDouble{DT_DOUBLE, 8, 0};
constexpr Type kFloat{DT_FLOAT, 4, 0};
constexpr Type kChar5{DT_CHAR, 5, 0};
// The length is the stored one: 10 characters and the two bytes of the count.
constexpr Type kVarchar10{DT_VARCHAR, 12, 0};
constexpr Type kDate{DT_DATE, 4, 0};
constexpr Type kTime{DT_TIME, 4, 0};
constexpr Type kStamp{DT_TIMESTAMP, 8, 0};
constexpr Type kBlob{DT_BLOB, 8, 0};
constexpr Type kArray{DT_ARRAY, 8, 0};

// What describing gives: a type, or the error codes posted.
struct Result {
    // When error is not empty, the three type members carry no meaning and are not compared.
    uint8_t dtype;
    uint16_t length;
    int8_t scale;
    std::vector<QEL_STATUS> error = {};
};

// The whole sequence of codes as posted; it is compared in full and in order, not just by its
// first code.
const std::vector<QEL_STATUS> kNoBlobArray{qel_dsql_error, qel_sqlerr, qel_dsql_no_blob_array};
const std::vector<QEL_STATUS> kNotSupported{qel_dsql_error, qel_expression_eval_err};

// Operand types come from nodes built by hand, so no table has to exist. The helpers build small
// trees, describe() runs NODE_describe on them and turns the outcome into a Result, and
// expect_result() compares that with the row of a table.
class SqlResultTypes : public test::SqlLayerTest {
protected:
    SqlResultTypes() {
        find_sql_database(nullptr);
        statement_ = DSQL_new_statement(nullptr);
    }

    // A value of the type (a typed constant: its descriptor is the answer).
    static SqlNode* value(const Type& type) {
        // A constant has no children to work a type out from, so the descriptor written here is
        // the type its parent sees.
        SqlNode* node = NODE_new(SqlNodeKind::node_constant, 0);
        node->descriptor.dtype = type.dtype;
        node->descriptor.length = type.length;
        node->descriptor.scale = type.scale;
        node->descriptor.flags = type.nullable ? SQL_DESC_NULLABLE : 0;
        return node;
    }

    // Child 0 is the left operand. The order matters for subtraction, where DATE - 1 has a type
    // and 1 - DATE is an error.
    static SqlNode* binary(SqlNodeKind kind, SqlNode* left, SqlNode* right) {
        SqlNode* node = NODE_new(kind, 2);
        node->set_node(0, left);
        node->set_node(1, right);
        return node;
    }

    static SqlNode* list(std::initializer_list<SqlNode*> elements) {
        // The number of children is fixed when a node is made, so it is taken from the list first.
        SqlNode* node = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(elements.size()));
        uint16_t i = 0;
        for (SqlNode* element : elements)
            node->set_node(i++, element);
        return node;
    }

    // Describes the node: its descriptor, or the codes of the error.
    Result describe(SqlNode* node, ValueDescriptor* out = nullptr) {
        // As the error is read from status_, codes from an earlier row must not remain there.
        std::memset(status_, 0, sizeof status_);
        ValueDescriptor d{};
        try {
            NODE_describe(&d, node);
        } catch (const status_exception&) {
            return {0, 0, 0, test::status_codes(status_)};
        }
        // Written only on success; after an error the caller's descriptor keeps what it held.
        // Result has neither flags nor sub-type, so tests that check those pass this pointer.
        if (out)
            *out = d;
        return {d.dtype, d.length, d.scale};
    }

    SqlStatement* statement_ = nullptr;
};

void expect_result(const Result& got, const Result& want, const std::string& what) {
    // A row that wants an error is compared by its codes alone, since a failed description has no
    // type to look at.
    if (!want.error.empty()) {
        EXPECT_EQ(got.error, want.error) << what;
        return;
    }
    // Checked before the type, so an unexpected error is reported as such and not only as a type
    // of zeros.
    EXPECT_TRUE(got.error.empty()) << what;
    EXPECT_EQ(got.dtype, want.dtype) << what;
    EXPECT_EQ(got.length, want.length) << what;
    EXPECT_EQ(got.scale, want.scale) << what;
}

struct BinaryCase {
    const char* what;
    SqlNodeKind kind;
    Type left, right;
    Result want;
    // Because the default is checked too, a row that leaves this out asserts that the node is not
    // marked.
    bool dialect3_mark = false;  // the node is marked as computed by dialect 3
};

// The same operands are described through the node kinds of both dialects, the names ending in 2
// being those of dialect 3.
TEST_F(SqlResultTypes, ArithmeticFollowsTheTableOfItsDialect) {
    using K = SqlNodeKind;
    // Addition takes the finer scale, 0 and -1 giving -1, while multiplication adds them, 0 and -2
    // giving -2, and so does dialect 3 division, -1 and -1 giving -2. Dialect 3 widens exact
    // results to BIGINT, and only those rows carry the mark; its DOUBLE results do not. DATE *
    // INTEGER fails in both dialects, but with different codes.
    const BinaryCase cases[] = {
        {"d1 INTEGER + NUMERIC(9,1)", K::node_add, kInt, kNumeric91, {DT_INTEGER, 4, -1}},
        {"d3 INTEGER + NUMERIC(9,1)", K::node_add2, kInt, kNumeric91, {DT_BIGINT, 8, -1}, true},
        {"d1 INTEGER * SMALLINT", K::node_multiply, kInt, {DT_SMALLINT, 2, -2}, {DT_INTEGER, 4, -2}},
        {"d3 INTEGER * SMALLINT", K::node_multiply2, kInt, {DT_SMALLINT, 2, -2}, {DT_BIGINT, 8, -2}, true},
        {"d3 divide of exacts sums the scales", K::node_divide2, kNumeric91, kNumeric91, {DT_BIGINT, 8, -2}, true},
        {"d1 BIGINT * INTEGER", K::node_multiply, kBig, kInt, {DT_DOUBLE, 8, 0}},
        {"d1 text * INTEGER", K::node_multiply, kChar5, kInt, {DT_INTEGER, 4, 0}},
        {"d3 text * INTEGER", K::node_multiply2, kChar5, kInt, {DT_DOUBLE, 8, 0}},
        {"d1 open * INTEGER", K::node_multiply, kNone, kInt, {0, 0, 0, kNoBlobArray}},
        {"d1 DATE * INTEGER", K::node_multiply, kDate, kInt, {0, 0, 0, kNotSupported}},
        {"d3 DATE * INTEGER", K::node_multiply2, kDate, kInt, {0, 0, 0, kNoBlobArray}},
        {"d1 divide", K::node_divide, kInt, kSmall, {DT_DOUBLE, 8, 0}},
        {"d1 divide of a date", K::node_divide, kDate, kInt, {0, 0, 0, kNoBlobArray}},
        {"d1 text + text", K::node_add, kChar5, kVarchar10, {DT_DOUBLE, 8, 0}},
        {"d1 text + NUMERIC(9,1): the number decides", K::node_add, kChar5, kNumeric91, {DT_INTEGER, 4, -1}},
        {"d1 FLOAT + INTEGER", K::node_add, kFloat, kInt, {DT_DOUBLE, 8, 0}},
        {"d1 BLOB + INTEGER", K::node_add, kBlob, kInt, {0, 0, 0, kNoBlobArray}},
        {"d3 ARRAY + INTEGER", K::node_add2, kArray, kInt, {0, 0, 0, kNoBlobArray}},
        {"d3 text + INTEGER", K::node_add2, kChar5, kInt, {0, 0, 0, kNotSupported}},
        {"d3 DOUBLE + INTEGER", K::node_add2, kDouble, kInt, {DT_DOUBLE, 8, 0}},
    };
    for (const BinaryCase& c : cases) {
        // Each row gets new nodes, because describing a node can set flags on it.
        SqlNode* node = binary(c.kind, value(c.left), value(c.right));
        expect_result(describe(node), c.want, c.what);
        // Has to follow describe(), which is what sets the mark.
        EXPECT_EQ((node->flags & SQLNODE_DIALECT3) != 0, c.dialect3_mark) << c.what;
    }
}

TEST_F(SqlResultTypes, DateArithmeticByDialect) {
    using K = SqlNodeKind;
    // Subtracting two timestamps is where the dialects part: DOUBLE in dialect 1, BIGINT of scale
    // -9 in dialect 3, where half a day is 500000000. DATE and TIME add up to a TIMESTAMP in
    // either order, two dates cannot be added, and a number may have a date subtracted from it in
    // neither dialect. Text after a minus is accepted with a TIMESTAMP, giving DOUBLE as another
    // timestamp would.
    const BinaryCase cases[] = {
        {"d1 DATE - DATE", K::node_subtract, kDate, kDate, {DT_INTEGER, 4, 0}},
        {"d3 DATE - DATE", K::node_subtract2, kDate, kDate, {DT_INTEGER, 4, 0}},
        {"d1 TIME - TIME", K::node_subtract, kTime, kTime, {DT_INTEGER, 4, -4}},
        {"d3 TIME - TIME", K::node_subtract2, kTime, kTime, {DT_INTEGER, 4, -4}},
        {"d1 TIMESTAMP - TIMESTAMP", K::node_subtract, kStamp, kStamp, {DT_DOUBLE, 8, 0}},
        {"d3 TIMESTAMP - TIMESTAMP", K::node_subtract2, kStamp, kStamp, {DT_BIGINT, 8, -9}, true},
        {"d1 TIMESTAMP - DATE", K::node_subtract, kStamp, kDate, {DT_DOUBLE, 8, 0}},
        {"d3 DATE - TIMESTAMP", K::node_subtract2, kDate, kStamp, {DT_BIGINT, 8, -9}, true},
        {"d1 TIME - DATE", K::node_subtract, kTime, kDate, {0, 0, 0, kNotSupported}},
        {"d3 TIME - DATE", K::node_subtract2, kTime, kDate, {0, 0, 0, kNotSupported}},
        {"d1 DATE + TIME", K::node_add, kDate, kTime, {DT_TIMESTAMP, 8, 0}},
        {"d3 TIME + DATE", K::node_add2, kTime, kDate, {DT_TIMESTAMP, 8, 0}},
        {"d1 DATE + DATE", K::node_add, kDate, kDate, {0, 0, 0, kNotSupported}},
        {"d3 DATE + DATE", K::node_add2, kDate, kDate, {0, 0, 0, kNotSupported}},
        {"d1 DATE + 1", K::node_add, kDate, kInt, {DT_DATE, 4, 0}},
        {"d3 DATE + 1", K::node_add2, kDate, kInt, {DT_DATE, 4, 0}},
        {"d1 1 + TIMESTAMP", K::node_add, kInt, kStamp, {DT_TIMESTAMP, 8, 0}},
        {"d1 DATE - 1", K::node_subtract, kDate, kInt, {DT_DATE, 4, 0}},
        {"d1 1 - DATE", K::node_subtract, kInt, kDate, {0, 0, 0, kNotSupported}},
        {"d3 1 - DATE", K::node_subtract2, kInt, kDate, {0, 0, 0, kNotSupported}},
        {"d1 DATE + text", K::node_add, kDate, kChar5, {0, 0, 0, kNotSupported}},
        {"d1 TIMESTAMP - text", K::node_subtract, kStamp, kChar5, {DT_DOUBLE, 8, 0}},
    };
    for (const BinaryCase& c : cases) {
        SqlNode* node = binary(c.kind, value(c.left), value(c.right));
        expect_result(describe(node), c.want, c.what);
        // Rows that end in an error are checked as well: a refused operation must leave the node
        // unmarked.
        EXPECT_EQ((node->flags & SQLNODE_DIALECT3) != 0, c.dialect3_mark) << c.what;
    }
}

TEST_F(SqlResultTypes, ResultIsNullableWhenAnOperandIs) {
    Type nullable = kInt;
    // Set on a copy, so the shared constant stays as it is.
    nullable.nullable = true;
    const SqlNodeKind kinds[] = {SqlNodeKind::node_add,       SqlNodeKind::node_add2,   SqlNodeKind::node_multiply,
                                 SqlNodeKind::node_multiply2, SqlNodeKind::node_divide, SqlNodeKind::node_concatenate};
    for (SqlNodeKind kind : kinds) {
        ValueDescriptor d{};
        // An unexpected error cannot slip through, although the Result is ignored. If this call
        // fails, d stays zero and the flag is missed; if the second fails, d still has the flag
        // from the first and the check for 0 fails.
        describe(binary(kind, value(kInt), value(nullable)), &d);
        EXPECT_EQ(d.flags & SQL_DESC_NULLABLE, SQL_DESC_NULLABLE) << int(kind);
        describe(binary(kind, value(kInt), value(kSmall)), &d);
        EXPECT_EQ(d.flags & SQL_DESC_NULLABLE, 0) << int(kind);
    }
}

// The result length is the sum of the printed lengths plus two bytes for the count: 5 + 10 + 2 =
// 17. An INTEGER counts as 11, the width of -2147483648.
TEST_F(SqlResultTypes, ConcatenationCountsPrintedLengthsAtFullWidth) {
    // Two of these need 20000 + 20000 + 2 = 40002 bytes, more than the longest text but still
    // within a 16-bit length, so the result is held at 32767.
    const Type varchar20000{DT_VARCHAR, 20002, 0};
    // Two of these need 80002 bytes, beyond the 65535 that 16 bits can hold. Wrapped, the length
    // would read as a believable 14466, which is why an error is wanted.
    const Type long_literal{DT_CHAR, 40000, 0};
    const std::vector<QEL_STATUS> too_long{qel_dsql_error, qel_sqlerr, qel_dsql_datatype_err, qel_imp_exc,
                                           qel_field_name};
    struct Case {
        const char* what;
        Type left, right;
        Result want;
    } const cases[] = {
        {"CHAR(5) || VARCHAR(10)", kChar5, kVarchar10, {DT_VARCHAR, 17, 0}},
        {"INTEGER || CHAR(5): the number's printed width", kInt, kChar5, {DT_VARCHAR, 11 + 5 + 2, 0}},
        {"VARCHAR(20000) || itself is held at the longest text", varchar20000, varchar20000, {DT_VARCHAR, 32767, 0}},
        {"a sum past a descriptor's length is refused, never wrapped", long_literal, long_literal, {0, 0, 0, too_long}},
    };
    for (const Case& c : cases)
        expect_result(describe(binary(SqlNodeKind::node_concatenate, value(c.left), value(c.right))), c.want, c.what);
}

TEST_F(SqlResultTypes, ListsTakeTheCommonTypeOfTheirBranches) {
    Type numeric2{DT_INTEGER, 4, -2};
    // CHAR stays CHAR at the longer length, but one VARCHAR makes the result VARCHAR: the longer
    // of 5 and 10, plus 2, is 12. Numbers take the wider type and the finer scale, so SMALLINT
    // with NUMERIC(9,2) gives INTEGER of scale -2.
    struct Case {
        const char* what;
        std::vector<Type> elements;
        Result want;
    } const cases[] = {
        {"CHAR(5), VARCHAR(10)", {kChar5, kVarchar10}, {DT_VARCHAR, 12, 0}},
        {"CHAR(5), CHAR(3)", {kChar5, {DT_CHAR, 3, 0}}, {DT_CHAR, 5, 0}},
        {"SMALLINT, NUMERIC(9,2)", {kSmall, numeric2}, {DT_INTEGER, 4, -2}},
        {"INTEGER, DOUBLE", {kInt, kDouble}, {DT_DOUBLE, 8, 0}},
        {"DATE, TIMESTAMP", {kDate, kStamp}, {DT_TIMESTAMP, 8, 0}},
        {"DATE, TIME mix as text", {kDate, kTime}, {DT_VARCHAR, 13 + 2, 0}},
        {"BLOB, INTEGER: the first", {kBlob, kInt}, {DT_BLOB, 8, 0}},
    };
    for (const Case& c : cases) {
        SqlNode* elements = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(c.elements.size()));
        for (size_t i = 0; i < c.elements.size(); ++i)
            elements->set_node(i, value(c.elements[i]));
        SqlNode* coalesce = NODE_new(SqlNodeKind::node_coalesce, 2);
        // Only the list of branches is filled in; the type is worked out from that child.
        coalesce->set_node(0, elements);
        ValueDescriptor d{};
        expect_result(describe(coalesce, &d), c.want, c.what);
        if (c.want.error.empty()) {
            // COALESCE is described as nullable even here, where none of the operands carries the
            // flag.
            EXPECT_EQ(d.flags & SQL_DESC_NULLABLE, SQL_DESC_NULLABLE) << c.what;
        }
    }
}

TEST_F(SqlResultTypes, BranchesOfOnlyNullsAndParametersHaveNoType) {
    // Neither this parameter nor a NULL brings a type of its own, so a list of just these two has
    // nothing to decide by.
    SqlNode* parameter = NODE_new(SqlNodeKind::node_parameter, 1);
    SqlNode* searched = NODE_new(SqlNodeKind::node_searched_case, 2);
    // In a searched CASE the branch values are child 1; child 0 is left unset, and the type does
    // not depend on it.
    searched->set_node(1, list({NODE_new(SqlNodeKind::node_null, 0), parameter}));
    const std::vector<QEL_STATUS> unknown{qel_dsql_error, qel_sqlerr, qel_dsql_datatype_err};
    EXPECT_EQ(describe(searched).error, unknown);
    // One typed branch among them decides.
    searched->set_node(1, list({NODE_new(SqlNodeKind::node_null, 0), value(kSmall), parameter}));
    // The typed branch stands between the other two, so the answer cannot come from looking at the
    // first or last branch alone. The same CASE node is described again after its error.
    expect_result(describe(searched), {DT_SMALLINT, 2, 0}, "one typed branch");
}

TEST_F(SqlResultTypes, SingleOperandKinds) {
    using K = SqlNodeKind;
    auto unary = [](K kind, SqlNode* operand) {
        SqlNode* node = NODE_new(kind, 1);
        node->set_node(0, operand);
        return node;
    };
    // The part is stored as a plain integer in child 0, not as a node, and the operand follows in
    // child 1.
    auto extract = [&](int part, const Type& type) {
        SqlNode* node = NODE_new(K::node_extract, 2);
        node->set_integer(0, part);
        node->set_node(1, value(type));
        return node;
    };
    // The nodes are built while the table is being initialised. SUM and AVG widen, as a total can
    // outgrow the type of its operand, while MAX returns one of its inputs and keeps the type.
    // UPPER of an INTEGER is its printed width of 11 plus 2, and a SECOND of scale -4 holds 12.5
    // as 125000.
    struct Case {
        const char* what;
        SqlNode* node;
        Result want;
    } const cases[] = {
        {"SUM of SMALLINT widens", unary(K::node_sum, value(kSmall)), {DT_INTEGER, 4, 0}},
        {"d1 SUM of BIGINT is DOUBLE", unary(K::node_sum, value(kBig)), {DT_DOUBLE, 8, 0}},
        {"d3 SUM of SMALLINT is BIGINT", unary(K::node_sum2, value(kNumeric91)), {DT_BIGINT, 8, -1}},
        {"d3 AVG of FLOAT is DOUBLE", unary(K::node_avg2, value(kFloat)), {DT_DOUBLE, 8, 0}},
        {"d1 AVG of text", unary(K::node_avg, value(kChar5)), {0, 0, 0, kNotSupported}},
        {"MAX keeps the type", unary(K::node_max, value(kChar5)), {DT_CHAR, 5, 0}},
        {"negate of a date", unary(K::node_negate, value(kDate)), {0, 0, 0, kNoBlobArray}},
        {"UPPER of INTEGER", unary(K::node_upper, value(kInt)), {DT_VARCHAR, 13, 0}},
        {"EXTRACT SECOND", extract(5, kStamp), {DT_INTEGER, 4, -4}},
        {"EXTRACT YEAR", extract(0, kDate), {DT_SMALLINT, 2, 0}},
        {"COUNT", NODE_new(K::node_count, 0), {DT_INTEGER, 4, 0}},
        {"CURRENT_TIMESTAMP", NODE_new(K::node_current_timestamp, 0), {DT_TIMESTAMP, 8, 0}},
        {"USER", NODE_new(K::node_user_name, 0), {DT_VARCHAR, 33, 0}},
        {"NULL", NODE_new(K::node_null, 0), {DT_CHAR, 1, 0}},
    };
    for (const Case& c : cases)
        expect_result(describe(c.node), c.want, c.what);
}

TEST_F(SqlResultTypes, SubstringOfABlobTakesTheLengthAsked) {
    // Start and length are passed as integer constants, so the length asked for is known while the
    // node is being described.
    auto substring = [&](int64_t length) {
        SqlNode* node = NODE_new(SqlNodeKind::node_substring, 3);
        Type blob = kBlob;
        blob.scale = 3;  // the blob's character set
        node->set_node(0, value(blob));
        node->set_node(1, NODE_make_integer_constant(1));
        node->set_node(2, NODE_make_integer_constant(static_cast<int32_t>(length)));
        return node;
    };
    ValueDescriptor d{};
    // The 100 bytes asked for plus two for the count; the size of the blob itself plays no part.
    expect_result(describe(substring(100), &d), {DT_VARCHAR, 102, 0}, "100 bytes");
    // The character set put in the blob's scale must come out as the sub-type of the text.
    EXPECT_EQ(d.sub_type, 3);
    const std::vector<QEL_STATUS> limit{qel_dsql_error, qel_sqlerr, qel_dsql_datatype_err, qel_imp_exc, qel_field_name};
    // With the two bytes of the count this needs 32768, one more than the longest text of 32767.
    // Unlike concatenation, which is held at the limit, this is refused.
    EXPECT_EQ(describe(substring(32766)).error, limit);
    // A negative length is refused with the same codes, not converted into a large positive one.
    EXPECT_EQ(describe(substring(-1)).error, limit);
}

TEST_F(SqlResultTypes, DbKeyNeedsATableContext) {
    // Relation and context are locals that the nodes reach by pointer, so the nodes may be
    // described only within this test.
    SqlRelation relation{};
    relation.dbkey_length = 8;
    // Left zeroed, the context has no relation, which is how a source that is not a table looks to
    // the description.
    SqlQueryContext context{};
    SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    ref->set_record(0, &context);
    SqlNode* dbkey = NODE_new(SqlNodeKind::node_dbkey, 1);
    dbkey->set_node(0, ref);
    const std::vector<QEL_STATUS> procedure{qel_dsql_error, qel_sqlerr, qel_dsql_dbkey_from_non_table};
    EXPECT_EQ(describe(dbkey).error, procedure);
    // The same tree is described again with only this pointer changed. The error is not
    // remembered, and the length of 8 comes from the relation's dbkey_length.
    context.relation = &relation;
    expect_result(describe(dbkey), {DT_CHAR, 8, 0}, "table");
}

}  // namespace
}  // namespace Kolvane
