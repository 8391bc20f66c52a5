// The remote client end to end: the public API on a name that carries a
// host reaches the packet server of this process over loopback, which
// serves a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

// Drives attach, transactions and detach through the public API against a server running in the
// test process. Each test builds a login block and a name from remote_name(), attaches, and passes
// the returned handles by address so that the calls can change them. The tests then wait for the
// server's connection count to fall to zero, on success as on a refused attach. TearDown stops the
// server and requires that the client holds no handles.
class ClientSession : public ::testing::Test {
protected:
    void SetUp() override { REM_install_client(); }
    void TearDown() override {
        server_.stop();
        EXPECT_EQ(REM_handle_count(), 0u);
    }
    // Takes the port from the running server. With port 4000 and file /tmp/a.kdb the name ends in
    // "/4000:/tmp/a.kdb".
    std::string remote_name(const std::string& file) const {
        return "127.0.0.1/" + std::to_string(server_.port()) + ":" + file;
    }

    // Declared before the server because members are destroyed in reverse order: the database
    // outlives the server that serves it.
    test::WireDatabase database_;
    test::WireServer server_;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientSession, AttachTransactionsAndDetachThroughTheApi) {
    const std::vector<uint8_t> login = test::wire_login_block();
    const std::string name = remote_name(database_.file());
    qel_db_handle db = 0;
    // A fatal check, since nothing below can run without an attachment; the streamed status[1]
    // shows the error code.
    ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    EXPECT_EQ(server_.connections(), 1u);

    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    // Commit retaining keeps the handle; a commit ends it.
    EXPECT_EQ(qel_commit_retaining(status, &transaction), 0) << status[1];
    // The same variable goes straight into the commit below, so a handle zeroed here would make
    // that call fail too.
    EXPECT_NE(transaction, 0u);
    EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(transaction, 0u);
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    EXPECT_EQ(qel_rollback_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(transaction, 0u);

    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
    EXPECT_EQ(db, 0u);
    // Waits for the count to drop, so the check doesn't depend on the server having already
    // noticed the detach.
    EXPECT_TRUE(server_.wait_connections(0));
}

TEST_F(ClientSession, FailedAttachGivesTheServersErrorAndClosesThePort) {
    const std::vector<uint8_t> login = test::wire_login_block();
    const std::string name = remote_name(database_.path("missing.kdb"));
    qel_db_handle db = 0;
    EXPECT_NE(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0);
    // Neither of these codes may appear: the failure has to be the server's answer about the file,
    // not a name the client turned down or a lost connection.
    EXPECT_NE(status[1], qel_unavailable);
    EXPECT_NE(status[1], qel_network_error);
    EXPECT_EQ(db, 0u);
    EXPECT_TRUE(server_.wait_connections(0));
}

TEST_F(ClientSession, TwoThreadsOnOneAttachmentEachGetTheirOwnAnswers) {
    const std::vector<uint8_t> login = test::wire_login_block();
    const std::string name = remote_name(database_.file());
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    // Each thread makes 40 transactions, 20 rolled back on even rounds and 20 committed on odd
    // ones, so 80 share the attachment.
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    // Status vector and transaction handle are local to each round; the fixture's status would be
    // overwritten by both threads. Failures are counted here and checked once after the joins.
    auto work = [&db, &failures] {
        for (int round = 0; round < kRounds; ++round) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            qel_tr_handle transaction = 0;
            if (qel_start_transaction(local, &transaction, 1, &db, 0, nullptr) != 0 || transaction == 0) {
                ++failures;
                continue;
            }
            // A handle left nonzero counts as a failure even when the call itself returned 0.
            if ((round % 2 ? qel_commit_transaction(local, &transaction) : qel_rollback_transaction(local, &transaction)) != 0 ||
                transaction != 0)
                ++failures;
        }
    };
    std::thread first(work);
    std::thread second(work);
    // Both threads must end before the detach, because they use db by reference.
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
    EXPECT_TRUE(server_.wait_connections(0));
}

}  // namespace
}  // namespace Kolvane
