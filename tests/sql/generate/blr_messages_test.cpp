// blr_messages_test.cpp: message layout (numbers from the last parameter
// added, aligned offsets, the 8-byte aligned zeroed buffer), the message
// declaration, and the types a dialect-1 client cannot hold.
#include "sql/generate/blr_messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/generate/blr_writer.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {
namespace {

struct Field {
    uint8_t dtype;
    uint16_t length;
};

class BlrMessagesTest : public ::testing::Test {
protected:
    BlrMessagesTest() { statement_.client_dialect = 3; }

    // A message of the fields in the order they are added.
    SqlMessage* message(const std::vector<Field>& fields, uint16_t number = 0) {
        auto* made = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        made->number = number;
        for (const Field& field : fields) {
            SqlParameter* parameter = MESSAGE_add_parameter(made, false, false, 0);
            parameter->internal.dtype = field.dtype;
            parameter->internal.length = field.length;
            added_.push_back(parameter);
        }
        return made;
    }

    SqlLayerScope layer_;
    SqlStatement statement_{};
    std::vector<SqlParameter*> added_;
};

// Offsets of the fields in the order added: the last added lies first.
TEST_F(BlrMessagesTest, LaysOutFromTheLastAddedWithAlignment) {
    struct Case {
        std::vector<Field> fields;
        std::vector<size_t> offsets;  // of each field, in the order added
        uint16_t length;
    };
    const Case cases[] = {
        {{{DT_SMALLINT, 2}, {DT_INTEGER, 4}}, {4, 0}, 6},
        {{{DT_INTEGER, 4}, {DT_SMALLINT, 2}}, {4, 0}, 8},
        {{{DT_CHAR, 3}, {DT_DOUBLE, 8}}, {8, 0}, 11},
        {{{DT_DOUBLE, 8}, {DT_CHAR, 3}}, {8, 0}, 16},
        {{{DT_BIGINT, 8}, {DT_VARCHAR, 7}, {DT_CHAR, 1}}, {16, 2, 0}, 24},
        {{{DT_TIMESTAMP, 8}, {DT_DATE, 4}, {DT_SMALLINT, 2}, {DT_CHAR, 1}}, {8, 4, 2, 0}, 16},
        {{{DT_BLOB, 8}, {DT_CSTRING, 3}}, {4, 0}, 12},
    };
    for (const Case& one : cases) {
        added_.clear();
        SqlMessage* made = message(one.fields);
        BLR_lay_out_message(&statement_, made);
        EXPECT_EQ(made->length, one.length);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(made->buffer) % 8, 0u);
        for (size_t i = 0; i < added_.size(); ++i) {
            EXPECT_EQ(added_[i]->number, added_.size() - 1 - i) << "field " << i;
            EXPECT_EQ(static_cast<size_t>(added_[i]->internal.address - made->buffer), one.offsets[i]) << "field " << i;
        }
        size_t nonzero = 0;
        for (size_t i = 0; i < made->length; ++i)
            nonzero += made->buffer[i] != 0;
        EXPECT_EQ(nonzero, 0u);
    }
}

// With a BLR buffer the message is declared: number, count, descriptors
// in field number order.
TEST_F(BlrMessagesTest, DeclaresTheMessageWhenWriting) {
    SqlMessage* made = message({{DT_VARCHAR, 12}, {DT_INTEGER, 4}, {DT_SMALLINT, 2}}, 1);
    BLR_open_buffer(&statement_, SQL_context()->default_pool);
    BLR_lay_out_message(&statement_, made);
    const std::span<const uint8_t> bytes = BLR_written(&statement_);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{blr_message, 1, 3, 0, blr_short, 0, blr_long, 0, blr_varying2, 127, 0, 10, 0}));
    BLR_close_buffer(&statement_);
    // Without one it is only laid out.
    SqlMessage* other = message({{DT_INTEGER, 4}});
    BLR_lay_out_message(&statement_, other);
    EXPECT_EQ(other->length, 4);
    EXPECT_FALSE(BLR_writing(&statement_));
}

// A client of dialect 0 or 1 holds no DATE, TIME or BIGINT.
TEST_F(BlrMessagesTest, OldDialectsRefuseTheNewTypes) {
    struct Case {
        uint16_t dialect;
        uint8_t dtype;
        const char* expected;
    };
    const Case cases[] = {
        {1, DT_DATE, "sqlerr -804 dsql_datatype_err sql_dialect_datatype_unsupport 1 DATE"},
        {0, DT_TIME, "sqlerr -804 dsql_datatype_err sql_dialect_datatype_unsupport 0 TIME"},
        {1, DT_BIGINT, "sqlerr -804 dsql_datatype_err sql_dialect_datatype_unsupport 1 BIGINT"},
        {1, DT_TIMESTAMP, ""},
        {3, DT_DATE, ""},
        {2, DT_BIGINT, ""},
    };
    for (const Case& one : cases) {
        statement_.client_dialect = one.dialect;
        SqlMessage* made = message({{one.dtype, 8}});
        for (QEL_STATUS& word : layer_.status)
            word = 0;
        std::string got;
        try {
            BLR_lay_out_message(&statement_, made);
        } catch (const status_exception&) {
            got = status_clusters(layer_.status);
        }
        EXPECT_EQ(got, one.expected) << one.dialect << " " << int(one.dtype);
    }
}

// A message longer than its 16-bit length is refused, never wrapped.
TEST_F(BlrMessagesTest, RefusesAMessagePast65535Bytes) {
    SqlMessage* fits = message({{DT_CHAR, 32767}, {DT_CHAR, 32767}, {DT_CHAR, 1}});
    BLR_lay_out_message(&statement_, fits);
    EXPECT_EQ(fits->length, 65535);
    SqlMessage* too_long = message({{DT_CHAR, 32767}, {DT_CHAR, 32767}, {DT_SMALLINT, 2}});
    for (QEL_STATUS& word : layer_.status)
        word = 0;
    EXPECT_THROW(BLR_lay_out_message(&statement_, too_long), status_exception);
    EXPECT_EQ(status_clusters(layer_.status), "sqlerr -904 imp_exc");
}

}  // namespace
}  // namespace Kolvane::test
