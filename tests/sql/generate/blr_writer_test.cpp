// blr_writer_test.cpp: the statement's BLR buffer and its growth, counted
// names and counts at their limits, data-type descriptors for new and old
// databases, literals (negated, 64-bit, double text) and the names-or-ids
// choice.
#include "sql/generate/blr_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_strings.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends to the BLR buffer of a hand-built statement and compares the resulting bytes, or the
// status clusters of a refused call, with expected ones. The constructor opens the buffer, a test
// calls the append functions, and written() or BLR_finish_buffer() reads the bytes back. Tests
// that run a table of output cases call restart() for each row, so no row sees the bytes of the
// one before. The flags of the database record and the statement's ddl_node steer the output, so a
// test sets them before the call that depends on them.
class BlrWriterTest : public ::testing::Test {
protected:
    BlrWriterTest() {
        // Descriptors and literals take a different form when this record's flags hold
        // SQL_DB_OLD_STRUCTURE; tests switch it through database_.
        statement_.database = &database_;
        statement_.client_dialect = 3;
        BLR_open_buffer(&statement_, SQL_context()->default_pool);
    }
    ~BlrWriterTest() override { BLR_close_buffer(&statement_); }

    // Copies the bytes, so the result stays valid when the buffer later grows or is closed.
    Bytes written() const {
        const std::span<const uint8_t> bytes = BLR_written(&statement_);
        return Bytes(bytes.begin(), bytes.end());
    }
    // Closing first keeps one close for each open; the destructor closes the buffer opened last.
    void restart() {
        BLR_close_buffer(&statement_);
        BLR_open_buffer(&statement_, SQL_context()->default_pool);
    }
    // The status clusters a call posts, or "" when it posts nothing.
    template <typename Call>
    std::string refusal(Call call) {
        // Clusters left by an earlier refusal would otherwise show up in the text of this one.
        for (QEL_STATUS& word : layer_.status)
            word = 0;
        try {
            call();
        } catch (const status_exception&) {
            // The text comes from the layer's status words, not from the exception, so it shows
            // what was posted before the throw.
            return status_clusters(layer_.status);
        }
        return "";
    }

    // Declared first, so it is built before the constructor body asks for SQL_context() and is
    // destroyed after the other members.
    SqlLayerScope layer_;
    SqlDatabase database_{};
    SqlStatement statement_{};
};

// The buffer starts at 980 bytes and grows by 2048 at a time, keeping what
// was written; the string's length is the write position at the end.
TEST_F(BlrWriterTest, GrowsBy2048KeepingTheBytes) {
    struct Case {
        size_t bytes;
        uint32_t capacity;
    };
    // Sizes on both sides of each step: 980 bytes fit the first buffer, one more makes 980 + 2048
    // = 3028, byte 3029 forces a second step to 5076, and 7000 bytes need three steps, 980 + 3 *
    // 2048 = 7124.
    for (const Case& one : {Case{980, 980}, Case{981, 3028}, Case{3028, 3028}, Case{3029, 5076}, Case{7000, 7124}}) {
        restart();
        // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a
        // byte lost or moved by one place in a growth breaks the comparison.
        for (size_t i = 0; i < one.bytes; ++i)
            BLR_append_byte(&statement_, static_cast<uint8_t>(i * 7));
        EXPECT_EQ(statement_.blr_end, one.capacity) << one.bytes;
        const std::span<const uint8_t> bytes = BLR_finish_buffer(&statement_);
        // An assertion that stops the test, because the loop below indexes as many bytes as were
        // appended.
        ASSERT_EQ(bytes.size(), one.bytes);
        EXPECT_EQ(statement_.blr->length, one.bytes);
        // Mismatches are counted so that a bad copy gives one failure, not thousands.
        size_t wrong = 0;
        for (size_t i = 0; i < one.bytes; ++i)
            wrong += bytes[i] != static_cast<uint8_t>(i * 7);
        EXPECT_EQ(wrong, 0u) << one.bytes;
    }
    // A run of bytes that crosses the end in one append.
    restart();
    // With the single byte before it the run ends at 5001, past both 980 and 3028, so one append
    // has to make room for two steps of growth.
    const std::string long_text(5000, 'x');
    BLR_append_byte(&statement_, 1);
    BLR_append_bytes(&statement_, long_text.data(), long_text.size());
    EXPECT_EQ(written().size(), 5001u);
    EXPECT_EQ(written().back(), 'x');
}

TEST_F(BlrWriterTest, NumbersAreLowByteFirst) {
    // The word gives 34 12, the long -2 gives FE FF FF FF, and INT64_MIN, with only its top bit
    // set, gives seven zeros and then 80: 2 + 4 + 8 = 14 bytes.
    BLR_append_word(&statement_, 0x1234);
    BLR_append_long(&statement_, -2);
    BLR_append_int64(&statement_, INT64_MIN);
    EXPECT_EQ(written(), (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// A name or count BLR holds in one byte is refused past 255, never cut.
TEST_F(BlrWriterTest, NamesAndCountsStopAt255) {
    // The longest name takes its length byte and 255 characters, 256 bytes in all.
    EXPECT_EQ(refusal([&] { BLR_append_name(&statement_, std::string(255, 'N')); }), "");
    EXPECT_EQ(written().size(), 256u);
    EXPECT_EQ(written()[0], 255);
    EXPECT_NE(refusal([&] { BLR_append_name(&statement_, std::string(256, 'N')); }), "");
    // The size is still that of the accepted name, so the length has to be checked before the
    // length byte goes out.
    EXPECT_EQ(written().size(), 256u) << "nothing of the refused name is written";
    EXPECT_EQ(refusal([&] { BLR_append_count(&statement_, 255); }), "");
    EXPECT_EQ(refusal([&] { BLR_append_count(&statement_, 256); }), "sqlerr -904 imp_exc");
}

// For text types sub_type holds the character set word: 0x0204 comes out as 4, 2, low byte first.
ValueDescriptor descriptor(uint8_t dtype, uint16_t length, int8_t scale = 0, int16_t sub_type = 0) {
    ValueDescriptor d;
    d.dtype = dtype;
    d.length = length;
    d.scale = scale;
    d.sub_type = sub_type;
    return d;
}

// Scale is written as one signed byte, so -1 becomes 0xFF and -4 becomes 0xFC. The blob row has
// scale 3 and sub-type 1 and still expects blr_quad with 0: neither value reaches the BLR.
TEST_F(BlrWriterTest, DescriptorsByTypeAndDatabaseVersion) {
    struct Case {
        ValueDescriptor value;
        BlrTextType text_type;
        bool old_database;
        Bytes expected;
    };
    // A VARCHAR's length counts its two-byte length prefix, which BLR leaves out: 12 becomes 10.
    // For an old database the text verbs carry no character set word, only the length.
    const Case cases[] = {
        // Message fields carry the attachment's character set unless octets.
        {descriptor(DT_CHAR, 5, 0, 4), BlrTextType::message_field, false, {blr_text2, 127, 0, 5, 0}},
        {descriptor(DT_CHAR, 8, 0, 1), BlrTextType::message_field, false, {blr_text2, 1, 0, 8, 0}},
        {descriptor(DT_CHAR, 5, 0, 0x0204), BlrTextType::own, false, {blr_text2, 4, 2, 5, 0}},
        {descriptor(DT_VARCHAR, 12, 0, 4), BlrTextType::message_field, false, {blr_varying2, 127, 0, 10, 0}},
        {descriptor(DT_VARCHAR, 12, 0, 4), BlrTextType::own, false, {blr_varying2, 4, 0, 10, 0}},
        {descriptor(DT_CHAR, 5, 0, 4), BlrTextType::message_field, true, {blr_text, 5, 0}},
        {descriptor(DT_VARCHAR, 12), BlrTextType::message_field, true, {blr_varying, 10, 0}},
        {descriptor(DT_SMALLINT, 2, -1), BlrTextType::own, false, {blr_short, 0xFF}},
        {descriptor(DT_INTEGER, 4, -2), BlrTextType::own, false, {blr_long, 0xFE}},
        {descriptor(DT_QUAD, 8), BlrTextType::own, false, {blr_quad, 0}},
        {descriptor(DT_BIGINT, 8, -4), BlrTextType::own, false, {blr_int64, 0xFC}},
        {descriptor(DT_FLOAT, 4), BlrTextType::own, false, {blr_float}},
        {descriptor(DT_DOUBLE, 8), BlrTextType::own, false, {blr_double}},
        {descriptor(DT_DATE, 4), BlrTextType::own, false, {blr_sql_date}},
        {descriptor(DT_TIME, 4), BlrTextType::own, false, {blr_sql_time}},
        {descriptor(DT_TIMESTAMP, 8), BlrTextType::own, false, {blr_timestamp}},
        {descriptor(DT_BLOB, 8, 3, 1), BlrTextType::own, false, {blr_quad, 0}},
        {descriptor(DT_ARRAY, 8), BlrTextType::own, false, {blr_quad, 0}},
    };
    for (const Case& one : cases) {
        restart();
        // Assigned, not or-ed, so a row for an old database does not affect the next one.
        database_.flags = one.old_database ? SQL_DB_OLD_STRUCTURE : 0;
        BLR_append_descriptor(&statement_, one.value, one.text_type);
        EXPECT_EQ(written(), one.expected) << "dtype " << int(one.value.dtype) << " old " << one.old_database;
    }
    // DT_CSTRING is refused although DT_CHAR and DT_VARCHAR have a BLR form.
    for (const uint8_t dtype : {uint8_t(DT_NULL), uint8_t(DT_CSTRING), uint8_t(DT_D_FLOAT), uint8_t(99)}) {
        EXPECT_EQ(refusal([&] { BLR_append_descriptor(&statement_, descriptor(dtype, 4), BlrTextType::own); }),
                  "sqlerr -804 dsql_datatype_err")
            << int(dtype);
    }
}

// The digits stay text until the literal is written, which lets a case hold 9223372036854775808, a
// value that fits 64 signed bits only once it is negated.
SqlNode* bigint_constant(const char* digits) {
    return NODE_make_constant(SQLSTR_from_text(digits), SqlConstantKind::bigint);
}

SqlNode* double_constant(const char* text) {
    return NODE_make_constant(SQLSTR_from_text(text), SqlConstantKind::double_text);
}

TEST_F(BlrWriterTest, LiteralsTakeTheNarrowestIntegerAndKeepDoubleText) {
    struct Case {
        const char* name;
        SqlNode* constant;
        bool negate;
        bool old_database;
        Bytes expected;
    };
    // The width is chosen after the sign is applied: 2147483648 needs blr_int64, while its
    // negation fits blr_long. The decimal point becomes a scale, so 1.25 is 125 with scale -2
    // (0xFE). A negated double gets a '-' in front of its text, and its length goes from 5 to 6.
    const Case cases[] = {
        {"5", NODE_make_integer_constant(5), false, false, {blr_literal, blr_long, 0, 5, 0, 0, 0}},
        {"-5", NODE_make_integer_constant(5), true, false, {blr_literal, blr_long, 0, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"2^31 as 64 bits",
         bigint_constant("2147483648"),
         false,
         false,
         {blr_literal, blr_int64, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}},
        {"-2^31 fits 32 bits", bigint_constant("2147483648"), true, false, {blr_literal, blr_long, 0, 0, 0, 0, 0x80}},
        {"-2^63",
         bigint_constant("9223372036854775808"),
         true,
         false,
         {blr_literal, blr_int64, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"2^63-1",
         bigint_constant("9223372036854775807"),
         false,
         false,
         {blr_literal, blr_int64, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"scaled 1.25", bigint_constant("1.25"), false, false, {blr_literal, blr_long, 0xFE, 125, 0, 0, 0}},
        {"1.5E0", double_constant("1.5E0"), false, false, {blr_literal, blr_double, 5, 0, '1', '.', '5', 'E', '0'}},
        {"-1.5E0",
         double_constant("1.5E0"),
         true,
         false,
         {blr_literal, blr_double, 6, 0, '-', '1', '.', '5', 'E', '0'}},
        {"1.5E0 for an old database",
         double_constant("1.5E0"),
         false,
         true,
         {blr_literal, blr_text, 5, 0, '1', '.', '5', 'E', '0'}},
        {"text",
         NODE_make_text_constant(SQLSTR_from_text("ab"), 3),
         false,
         false,
         {blr_literal, blr_text2, 3, 0, 2, 0, 'a', 'b'}},
    };
    for (const Case& one : cases) {
        restart();
        database_.flags = one.old_database ? SQL_DB_OLD_STRUCTURE : 0;
        BLR_append_literal(&statement_, one.constant, one.negate);
        EXPECT_EQ(written(), one.expected) << one.name;
    }
    // The refusals below are checked for a new-structure database, whichever row ended the table.
    database_.flags = 0;
    // 2^63 is a number only when negated.
    EXPECT_EQ(refusal([&] { BLR_append_literal(&statement_, bigint_constant("9223372036854775808"), false); }),
              "sqlerr -104 arith_except");
    SqlNode* unknown = NODE_make_integer_constant(1);
    // The descriptor writer accepts DT_FLOAT but the literal writer does not, so changing the
    // dtype of a good constant is enough to reach the refusal.
    unknown->descriptor.dtype = DT_FLOAT;
    EXPECT_EQ(refusal([&] { BLR_append_literal(&statement_, unknown, false); }), "sqlerr -103 dsql_constant_err");
}

// Stored BLR (views, triggers, procedures, CHECK constraints, computed
// columns) names its objects; everything else uses ids.
TEST_F(BlrWriterTest, StoredDefinitionsUseNames) {
    struct Case {
        SqlNodeKind kind;
        bool ids;
    };
    // Being a definition is not enough to get names: CREATE TABLE and CREATE DOMAIN also set
    // ddl_node and still use ids, so the kind decides.
    const Case cases[] = {
        {SqlNodeKind::node_create_view, false},     {SqlNodeKind::node_recreate_view, false},
        {SqlNodeKind::node_create_trigger, false},  {SqlNodeKind::node_create_or_alter_trigger, false},
        {SqlNodeKind::node_alter_procedure, false}, {SqlNodeKind::node_check_constraint, false},
        {SqlNodeKind::node_computed, false},        {SqlNodeKind::node_create_table, true},
        {SqlNodeKind::node_create_domain, true},
    };
    EXPECT_TRUE(BLR_use_ids(&statement_)) << "no definition";
    for (const Case& one : cases) {
        SqlNode node;
        node.kind = one.kind;
        statement_.ddl_node = &node;
        EXPECT_EQ(BLR_use_ids(&statement_), one.ids) << int(one.kind);
    }
    // The nodes were locals of the loop body; without this the statement would keep a pointer to a
    // dead one.
    statement_.ddl_node = nullptr;
}

}  // namespace
}  // namespace Kolvane::test
