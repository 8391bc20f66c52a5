// The SET TRANSACTION block for option nodes no SQL text gives (the golden
// file bodies/transactions.txt holds the parsed cases).
#include <gtest/gtest.h>

#include <string>

#include "sql/base/node_make.h"
#include "sql/generate/blr_statements.h"
#include "tests/sql/generate/psql_fixture.h"

namespace Kolvane::test {
namespace {

class TransactionBlockTest : public PsqlTest {
protected:
    // The block of SET TRANSACTION with the options, or the error clusters.
    std::string block_of(std::initializer_list<SqlNode*> options) {
        SqlStatement* statement = new_statement();
        SqlNode* list = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(options.size()));
        uint16_t i = 0;
        for (SqlNode* option : options)
            list->set_node(i++, option);
        SqlNode* node = NODE_new(SqlNodeKind::node_set_transaction, 1);
        node->set_node(0, list);
        BLR_open_buffer(statement, statement->pool);
        clear_status();
        try {
            BLR_emit_transaction_options(statement, node);
        } catch (const status_exception&) {
            return status_clusters(status_) + (BLR_written(statement).empty() ? "" : " after bytes");
        }
        std::string out;
        for (const uint8_t byte : BLR_written(statement))
            out += (out.empty() ? "" : " ") + std::to_string(byte);
        return out;
    }

    static SqlNode* option(SqlNodeKind kind, uint16_t flags) {
        SqlNode* node = NODE_new(kind, 0);
        node->flags = flags;
        return node;
    }
};

TEST_F(TransactionBlockTest, OptionsTheWriterDoesNotKnowAreRefused) {
    new_statement();  // the nodes are made in its pool
    // A kind that is no transaction option, an isolation of no known level.
    EXPECT_EQ(block_of({option(SqlNodeKind::node_retain, 0)}), "sqlerr -104 dsql_tran_err");
    EXPECT_EQ(block_of({option(SqlNodeKind::node_isolation, 8)}), "sqlerr -104 dsql_tran_err");
    // Nothing is written for a refused block, even after good options.
    EXPECT_EQ(block_of({option(SqlNodeKind::node_access_mode, 1), option(SqlNodeKind::node_retain, 0)}),
              "sqlerr -104 dsql_tran_err");
    // The same options accepted: access read, then wait (written last first).
    EXPECT_EQ(block_of({option(SqlNodeKind::node_access_mode, 1), option(SqlNodeKind::node_wait_mode, 1)}), "1 6 8");
}

}  // namespace
}  // namespace Kolvane::test
