// A server whose own remote client attaches to a second server: the first
// server is asked for "localhost/PORT:file", which its dispatcher hands to
// the remote client, so the work travels client -> first -> second (and
// the SQL dialect the first server passes on in its combined form reaches
// the second as the dialect alone).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

const char kIntegerRow[] = {
    blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0, static_cast<char>(blr_end), blr_eoc};
constexpr uint16_t kIntegerRowLength = 6;

TEST(ServerToServer, AServersOwnClientAttachesToASecondServer) {
    REM_install_client();
    test::WireDatabase database;
    test::WireServer second;
    test::WireServer first;
    const std::string onward = "localhost/" + std::to_string(second.port()) + ":" + database.file();
    const std::string name = "127.0.0.1/" + std::to_string(first.port()) + ":" + onward;
    const std::vector<uint8_t> login = test::wire_login_block();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    // One connection to each server: ours to the first, the first's to the second.
    EXPECT_EQ(first.connections(), 1u);
    EXPECT_EQ(second.connections(), 1u);

    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    for (int a : {7, 8, 9})
        ASSERT_EQ(
            qel_dsql_execute_immediate(status, &db, &transaction, 0,
                                       ("INSERT INTO T (A) VALUES (" + std::to_string(a) + ")").c_str(), 3, nullptr),
            0)
            << status[1] << " " << status[2] << " " << status[3] << " " << status[6];
    ASSERT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];

    // The rows read back through the chain (a statement prepared on the
    // first server and passed on), and on the second server directly.
    const std::string direct = "127.0.0.1/" + std::to_string(second.port()) + ":" + database.file();
    qel_db_handle reader = 0;
    ASSERT_EQ(qel_attach_database(status, 0, direct.c_str(), &reader, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    for (qel_db_handle* on : {&db, &reader}) {
        qel_stmt_handle statement = 0;
        ASSERT_EQ(qel_start_transaction(status, &transaction, 1, on, 0, nullptr), 0) << status[1];
        ASSERT_EQ(qel_dsql_allocate_statement(status, on, &statement), 0) << status[1];
        ASSERT_EQ(qel_dsql_prepare_msg(status, &transaction, &statement, 0, "SELECT A FROM T ORDER BY A", 3, 0, nullptr,
                                       0, nullptr),
                  0)
            << status[1];
        ASSERT_EQ(qel_dsql_execute_m(status, &transaction, &statement, 0, nullptr, 0, 0, nullptr), 0) << status[1];
        std::vector<int32_t> rows;
        char row[kIntegerRowLength] = {};
        while (qel_dsql_fetch_msg(status, &statement, sizeof kIntegerRow, kIntegerRow, 0, sizeof row, row) == 0) {
            int32_t value = 0;
            std::memcpy(&value, row, 4);
            rows.push_back(value);
        }
        EXPECT_EQ(rows, (std::vector<int32_t>{7, 8, 9}));
        EXPECT_EQ(qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP), 0) << status[1];
        EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    }
    EXPECT_EQ(qel_detach_database(status, &reader), 0) << status[1];

    // Our detach ends the first server's onward connection too.
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
    EXPECT_TRUE(first.wait_connections(0));
    EXPECT_TRUE(second.wait_connections(0));
    first.stop();
    second.stop();
    EXPECT_EQ(REM_handle_count(), 0u);
}

}  // namespace
}  // namespace Kolvane
