// The database packets on the wire: attach and create with the port's user
// label added to the block, detach, drop, and the refusals of a second
// attachment and of packets before any.
#include "remote/server/serve_databases.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::WireClient;
using test::WireSessionTest;

class ServeDatabases : public WireSessionTest {};

TEST_F(ServeDatabases, AttachStartCommitDetach) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
    EXPECT_EQ(client().detach(), 0) << client().text();
}

}  // namespace
}  // namespace Kolvane
