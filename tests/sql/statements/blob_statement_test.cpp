// blob_statement_test.cpp: a GET SEGMENT statement through the layer's
// entry points: execute opens the blob whose id it is sent, fetch reads
// it in segments no longer than the caller's buffer (101 while a segment
// goes on, 100 at the end).  No SQL text makes blob statements, so the
// statement's tree is built here and resolved over a real table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_blobs.h"
#include "sql/semantic/sem_pass.h"
#include "sql/statements/sql_entries.h"
#include "tests/sql/statements/api_fixture.h"

namespace Kolvane::test {
namespace {

// The BLR type code of a blob column.
constexpr int kBlrBlob = 261;

class BlobStatementTest : public SqlApiTest {
protected:
    BlobStatementTest() {
        ddl(dyn_create_table("BL", {{"ID", blr_long}, {"M", kBlrBlob}}));
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_tr_handle& transaction = start();
        transaction_ = &transaction;
        qel_blob_handle blob = 0;
        EXPECT_EQ(qel_create_blob2(local, &db_, transaction_, &blob, &id_, 0, nullptr), 0);
        const std::string bytes(kBlobBytes, 'b');
        EXPECT_EQ(qel_put_segment(local, &blob, static_cast<uint16_t>(bytes.size()), bytes.data()), 0);
        EXPECT_EQ(qel_close_blob(local, &blob), 0);
        qel_stmt_handle& insert = prepared("INSERT INTO BL (ID, M) VALUES (1, ?)");
        ClientMessage value{{blr_quad}};
        std::memcpy(value.data(), &id_, sizeof(id_));
        EXPECT_EQ(execute(insert, &value), 0) << text();
        // The stored blob has an id of its own.
        qel_stmt_handle& select = prepared("SELECT M FROM BL");
        EXPECT_EQ(execute(select), 0) << text();
        EXPECT_EQ(fetch(select, value), 0) << text();
        std::memcpy(&id_, value.data(), sizeof(id_));
    }

    // A GET SEGMENT statement of BL.M, made on a statement of the layer
    // (the database's cleanup drops it).
    qel_stmt_handle get_segment() {
        qel_stmt_handle handle = 0;
        EXPECT_EQ(DSQL_allocate_sql_statement(status_, &db_, &handle), 0) << text();
        SqlCallContext call(status_);
        SqlStatement* statement = DSQL_find_statement(handle);
        DSQL_use_statement(statement);
        statement->client_dialect = 3;
        SqlNode* name = NODE_new(SqlNodeKind::node_field_name, 2);
        name->set_string(1, SQLSTR_from_text("M"));
        SqlNode* relation = NODE_new(SqlNodeKind::node_relation_name, 2);
        relation->set_string(0, SQLSTR_from_text("BL"));
        SqlNode* node = NODE_new(SqlNodeKind::node_get_segment, 4);
        node->set_node(0, name);
        node->set_node(1, relation);
        SEM_statement(statement, node, false);
        BLR_lay_out_blob_messages(statement);
        statement->flags |= SQL_STMT_PREPARED;
        return handle;
    }

    static constexpr size_t kBlobBytes = 120;
    QEL_QUAD id_{};
};

TEST_F(BlobStatementTest, SegmentsLongerThanTheBufferAnswer101) {
    qel_stmt_handle statement = get_segment();
    ClientMessage id{{blr_quad}};
    std::memcpy(id.data(), &id_, sizeof(id_));
    ASSERT_EQ(
        DSQL_execute_sql(status_, transaction_, &statement, id.blr_length(), reinterpret_cast<const uint8_t*>(id.blr()),
                         0, id.length(), reinterpret_cast<const uint8_t*>(id.data()), 0, nullptr, 0, 0, nullptr),
        0)
        << text();
    // The segment and, in its indicator, how many bytes came.
    ClientMessage segment{{blr_text, 50}};
    auto fetch_segment = [&] {
        return DSQL_fetch_sql(status_, &statement, segment.blr_length(),
                              reinterpret_cast<const uint8_t*>(segment.blr()), 0, segment.length(),
                              reinterpret_cast<uint8_t*>(segment.data()));
    };
    auto received = [&] {
        uint16_t length = 0;
        std::memcpy(&length, segment.data() + 50, sizeof(length));
        return length;
    };
    EXPECT_EQ(fetch_segment(), 101) << text();
    EXPECT_EQ(received(), 50);
    EXPECT_EQ(segment.text(0), std::string(50, 'b'));
    EXPECT_EQ(fetch_segment(), 101) << text();
    EXPECT_EQ(received(), 50);
    EXPECT_EQ(fetch_segment(), 0) << text();
    EXPECT_EQ(received(), 20);
    EXPECT_EQ(fetch_segment(), 100) << text();
    // A message too short for the segment's place is refused.
    EXPECT_EQ(DSQL_fetch_sql(status_, &statement, segment.blr_length(), reinterpret_cast<const uint8_t*>(segment.blr()),
                             0, 10, reinterpret_cast<uint8_t*>(segment.data())),
              qel_dsql_error)
        << text();
    EXPECT_EQ(DSQL_free_sql_statement(status_, &statement, kSqlFreeClose), 0) << text();
    EXPECT_EQ(DSQL_fetch_sql(status_, &statement, 0, nullptr, 0, segment.length(),
                             reinterpret_cast<uint8_t*>(segment.data())),
              qel_dsql_error);
    EXPECT_EQ(sqlcode(), -504);
}

}  // namespace
}  // namespace Kolvane::test
