// The messages of GET SEGMENT and PUT SEGMENT statements, resolved over a
// real table with a blob column and laid out without any BLR.
#include <gtest/gtest.h>

#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_blobs.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/sem_pass.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {
namespace {

constexpr uint32_t kBlobFieldType = 261;  // the catalogue's type of a BLOB column

// One laid-out parameter: its number, offset in the message and length.
struct Placed {
    uint16_t number;
    size_t offset;
    uint16_t length;
    bool operator==(const Placed&) const = default;
};

// The message's parameters in number order, with their offsets.
std::vector<Placed> placed(const SqlMessage* message) {
    std::vector<Placed> out(message->parameter_count);
    for (const SqlParameter* p = message->parameters; p; p = p->next) {
        EXPECT_LT(p->number, out.size());
        const auto* address = static_cast<const uint8_t*>(static_cast<const void*>(p->internal.address));
        EXPECT_GE(address, message->buffer);
        EXPECT_LE(address + p->internal.length, message->buffer + message->length);
        out[p->number] = {p->number, static_cast<size_t>(address - message->buffer), p->internal.length};
    }
    return out;
}

class BlobMessagesTest : public SqlDatabaseTest {
protected:
    BlobMessagesTest() {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, "BL").number(vtd__dyn_rel_sql_protection, 1);
        dyn.verb(vtd__dyn_def_sql_fld, "ID").number(vtd__dyn_fld_type, blr_long).end();
        dyn.verb(vtd__dyn_def_sql_fld, "M")
            .number(vtd__dyn_fld_type, kBlobFieldType)
            .number(vtd__dyn_fld_segment_length, 100)
            .end();
        ddl(dyn.end().end());
    }

    // GET SEGMENT (or PUT) of column M of BL, with a TO sub-type marker
    // when asked, resolved on a new statement.
    SqlStatement* resolve(SqlNodeKind kind, bool to_marker) {
        SqlStatement* statement = statement_on(db_);
        DSQL_use_statement(statement);
        statement->client_dialect = 3;
        SqlNode* name = NODE_new(SqlNodeKind::node_field_name, 2);
        name->set_string(1, SQLSTR_from_text("M"));
        SqlNode* relation = NODE_new(SqlNodeKind::node_relation_name, 2);
        relation->set_string(0, SQLSTR_from_text("BL"));
        SqlNode* node = NODE_new(kind, 4);
        node->set_node(0, name);
        node->set_node(1, relation);
        if (to_marker) {
            SqlNode* marker = NODE_new(SqlNodeKind::node_parameter, 1);
            marker->set_integer(0, 1);
            node->set_node(3, marker);
        }
        SEM_statement(statement, node, false);
        return statement;
    }
};

TEST_F(BlobMessagesTest, GetSegmentMessagesAreLaidOutWithoutBlr) {
    SqlStatement* statement = resolve(SqlNodeKind::node_get_segment, false);
    BLR_lay_out_blob_messages(statement);
    EXPECT_EQ(statement->blr, nullptr);
    const SqlBlobStatement& blob = *statement->blob;
    // The id the client sends: its null flag (added last, number 0) at 0,
    // the quad at the next 4-byte boundary.
    ASSERT_NE(blob.open_in, nullptr);
    EXPECT_EQ(placed(blob.open_in), (std::vector<Placed>{{0, 0, 2}, {1, 4, 8}}));
    EXPECT_EQ(blob.open_in->length, 12);
    // The segment of the column's 100 bytes after its length word.
    EXPECT_EQ(placed(blob.segment_message), (std::vector<Placed>{{0, 0, 2}, {1, 2, 100}}));
    EXPECT_EQ(blob.segment_message->length, 102);
    // Every buffer starts on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blob.open_in->buffer) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blob.segment_message->buffer) % 8, 0u);
}

TEST_F(BlobMessagesTest, PutSegmentAnswersTheIdInItsOwnMessage) {
    SqlStatement* statement = resolve(SqlNodeKind::node_put_segment, true);
    BLR_lay_out_blob_messages(statement);
    EXPECT_EQ(statement->blr, nullptr);
    const SqlBlobStatement& blob = *statement->blob;
    ASSERT_NE(blob.open_out, nullptr);
    EXPECT_EQ(placed(blob.open_out), (std::vector<Placed>{{0, 0, 2}, {1, 4, 8}}));
    // The sub-type the client sends: a SMALLINT and its null flag.
    ASSERT_NE(blob.open_in, nullptr);
    EXPECT_EQ(placed(blob.open_in), (std::vector<Placed>{{0, 0, 2}, {1, 2, 2}}));
    EXPECT_EQ(placed(blob.segment_message), (std::vector<Placed>{{0, 0, 2}, {1, 2, 100}}));
}

TEST_F(BlobMessagesTest, WithoutItsBlobRecordOrIntoBlrIsRefused) {
    SqlStatement* statement = statement_on(db_);
    DSQL_use_statement(statement);
    EXPECT_THROW(BLR_lay_out_blob_messages(statement), status_exception);
    SqlStatement* blob_statement = resolve(SqlNodeKind::node_get_segment, false);
    BLR_open_buffer(blob_statement, blob_statement->pool);
    EXPECT_THROW(BLR_lay_out_blob_messages(blob_statement), status_exception);
    EXPECT_EQ(BLR_written(blob_statement).size(), 0u);
}

}  // namespace
}  // namespace Kolvane::test
