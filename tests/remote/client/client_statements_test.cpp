// SQL statements through the remote client against the packet server of
// this process: the batched fetch and its counts of exchanges, an error
// that ends a batch, a statement that ends its transaction, a server that
// goes away during a cursor, and the SQL data files of the logic runner run
// embedded and through the server with the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "sql/base/records.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/remote/server/wire_session.h"
#include "tests/sql/logic/logic_runner.h"

namespace Kolvane {
namespace {

// The output message of one INTEGER column: the value, then its null flag.
const char kIntegerRow[] = {
    blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0, static_cast<char>(blr_end), blr_eoc};
constexpr uint16_t kIntegerRowLength = 6;

struct Counts {
    uint64_t sent = REM_packets_sent();
    uint64_t received = REM_packets_received();
    uint64_t more_sent() const { return REM_packets_sent() - sent; }
    uint64_t more_received() const { return REM_packets_received() - received; }
};

class ClientStatements : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        db_ = attach();
        ASSERT_NE(db_, 0u);
        // The database's table T (A INTEGER, B VARCHAR(10)) gets five rows.
        for (int n = 1; n <= 5; ++n)
            run("INSERT INTO T (A) VALUES (" + std::to_string(n) + ")");
    }
    void TearDown() override {
        if (statement_ != 0)
            qel_dsql_free_statement(status, &statement_, QEL_DSQL_DROP);
        if (transaction_ != 0)
            qel_rollback_transaction(status, &transaction_);
        if (db_ != 0)
            qel_detach_database(status, &db_);
        server_.stop();
        EXPECT_EQ(REM_handle_count(), 0u);
    }

    qel_db_handle attach() {
        const std::vector<uint8_t> login = test::wire_login_block();
        const std::string name = "localhost/" + std::to_string(server_.port()) + ":" + database_.file();
        qel_db_handle db = 0;
        EXPECT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0)
            << status[1];
        return db;
    }

    // One statement in a transaction of its own, committed.
    void run(const std::string& sql) {
        qel_tr_handle transaction = 0;
        ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db_, 0, nullptr), 0) << status[1];
        ASSERT_EQ(qel_dsql_execute_immediate(status, &db_, &transaction, 0, sql.c_str(), 3, nullptr), 0)
            << sql << ": " << words();
        ASSERT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    }

    std::string words() const {
        std::string text;
        for (int i = 0; i < 12; ++i)
            text += std::to_string(status[i]) + " ";
        return text;
    }

    // Prepares and executes a query in transaction_.
    void open(const std::string& sql) {
        if (transaction_ == 0) {
            ASSERT_EQ(qel_start_transaction(status, &transaction_, 1, &db_, 0, nullptr), 0) << status[1];
        }
        ASSERT_EQ(qel_dsql_allocate_statement(status, &db_, &statement_), 0) << status[1];
        ASSERT_EQ(qel_dsql_prepare_msg(status, &transaction_, &statement_, 0, sql.c_str(), 3, 0, nullptr, 0, nullptr),
                  0)
            << status[1];
        ASSERT_EQ(qel_dsql_execute_m(status, &transaction_, &statement_, 0, nullptr, 0, 0, nullptr), 0) << status[1];
    }

    // One fetch into an INTEGER row -> its code; *value the row's value.
    QEL_LONG fetch(int32_t* value) {
        char row[kIntegerRowLength] = {};
        const QEL_LONG code =
            qel_dsql_fetch_msg(status, &statement_, sizeof kIntegerRow, kIntegerRow, 0, sizeof row, row);
        std::memcpy(value, row, 4);
        return code;
    }

    test::WireDatabase database_;
    test::WireServer server_;
    qel_db_handle db_ = 0;
    qel_tr_handle transaction_ = 0;
    qel_stmt_handle statement_ = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientStatements, FiveRowsComeInOneBatchAndTheEndNeedsNoExchange) {
    open("SELECT A FROM T");
    int32_t value = 0;
    // The first fetch asks once and reads two answers ahead.
    Counts first;
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, 1);
    EXPECT_EQ(first.more_sent(), 1u);
    EXPECT_EQ(first.more_received(), 2u);
    // Each later row reads one more answer of the same batch, asking for
    // nothing.
    for (int32_t n = 2; n <= 5; ++n) {
        Counts later;
        ASSERT_EQ(fetch(&value), 0) << n << ": " << status[1];
        EXPECT_EQ(value, n);
        EXPECT_EQ(later.more_sent(), 0u) << n;
        EXPECT_EQ(later.more_received(), 1u) << n;
    }
    // The end arrived inside the batch: the sixth fetch answers at once.
    Counts end;
    EXPECT_EQ(fetch(&value), 100);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(end.more_sent(), 0u);
    EXPECT_EQ(end.more_received(), 0u);

    // A close keeps the statement; executed again it yields the rows anew.
    ASSERT_EQ(qel_dsql_free_statement(status, &statement_, QEL_DSQL_CLOSE), 0) << status[1];
    ASSERT_EQ(qel_dsql_execute_m(status, &transaction_, &statement_, 0, nullptr, 0, 0, nullptr), 0) << status[1];
    std::vector<int32_t> again;
    while (fetch(&value) == 0)
        again.push_back(value);
    EXPECT_EQ(again, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(ClientStatements, ALaterFetchInAnotherLayoutIsConvertedFieldByField) {
    open("SELECT A FROM T");
    int32_t value = 0;
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, 1);
    // The rows came in the first fetch's layout; this one asks for a double.
    const char double_row[] = {
        blr_version5, blr_begin, blr_message, 0, 2, 0, blr_double, blr_short, 0, static_cast<char>(blr_end), blr_eoc};
    char row[10] = {};
    ASSERT_EQ(qel_dsql_fetch_msg(status, &statement_, sizeof double_row, double_row, 0, sizeof row, row), 0) << words();
    double number = 0;
    std::memcpy(&number, row, sizeof number);
    EXPECT_EQ(number, 2.0);
    // A layout of another number of fields is refused in the dynamic SQL
    // form.
    const char two_fields[] = {blr_version5,
                               blr_begin,
                               blr_message,
                               0,
                               4,
                               0,
                               blr_long,
                               0,
                               blr_short,
                               0,
                               blr_long,
                               0,
                               blr_short,
                               0,
                               static_cast<char>(blr_end),
                               blr_eoc};
    char wide[12] = {};
    EXPECT_EQ(qel_dsql_fetch_msg(status, &statement_, sizeof two_fields, two_fields, 0, sizeof wide, wide), qel_random);
    const std::vector<QEL_STATUS> head(status, status + 10);
    EXPECT_EQ(head[1], qel_random);
    EXPECT_STREQ(reinterpret_cast<const char*>(head[3]), "Dynamic SQL Error");
    EXPECT_EQ((std::vector<QEL_STATUS>{head[5], head[7], head[9]}),
              (std::vector<QEL_STATUS>{qel_sqlerr, -303, qel_dsql_sqlda_err}));
    // The first layout still reads the rows that are left.
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, 4);
}

TEST_F(ClientStatements, AnErrorInsideABatchComesAfterItsRowsOnce) {
    open("SELECT 12 / (A - 3) FROM T");
    int32_t value = 0;
    Counts batch;
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, -6);
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, -12);
    EXPECT_EQ(batch.more_sent(), 1u);
    // Row 3 divides by zero: the error the batch ended with comes now,
    // without another exchange.
    Counts failed;
    const QEL_LONG code = fetch(&value);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 100);
    EXPECT_EQ(failed.more_sent(), 0u);
    EXPECT_EQ(failed.more_received(), 0u);
    // Only once: the next fetch asks the server again.
    Counts next;
    fetch(&value);
    EXPECT_EQ(next.more_sent(), 1u);
}

TEST_F(ClientStatements, ACommitStatementClearsTheCallersTransaction) {
    ASSERT_EQ(qel_start_transaction(status, &transaction_, 1, &db_, 0, nullptr), 0) << status[1];
    ASSERT_EQ(qel_dsql_execute_immediate(status, &db_, &transaction_, 0, "INSERT INTO T (A) VALUES (6)", 3, nullptr), 0)
        << status[1];
    ASSERT_EQ(qel_dsql_allocate_statement(status, &db_, &statement_), 0) << status[1];
    ASSERT_EQ(qel_dsql_prepare_msg(status, &transaction_, &statement_, 0, "COMMIT", 3, 0, nullptr, 0, nullptr), 0)
        << status[1];
    ASSERT_EQ(qel_dsql_execute_m(status, &transaction_, &statement_, 0, nullptr, 0, 0, nullptr), 0) << status[1];
    EXPECT_EQ(transaction_, 0u);
    // The row was committed: a new transaction sees it.
    ASSERT_EQ(qel_dsql_free_statement(status, &statement_, QEL_DSQL_DROP), 0) << status[1];
    EXPECT_EQ(statement_, 0u);
    open("SELECT A FROM T WHERE A = 6");
    int32_t value = 0;
    ASSERT_EQ(fetch(&value), 0) << status[1];
    EXPECT_EQ(value, 6);
}

TEST_F(ClientStatements, InformationAndCursorNameReachTheServer) {
    ASSERT_EQ(qel_start_transaction(status, &transaction_, 1, &db_, 0, nullptr), 0) << status[1];
    ASSERT_EQ(qel_dsql_allocate_statement(status, &db_, &statement_), 0) << status[1];
    ASSERT_EQ(qel_dsql_prepare_msg(status, &transaction_, &statement_, 0, "SELECT A FROM T FOR UPDATE", 3, 0, nullptr,
                                   0, nullptr),
              0)
        << status[1];
    const char items[] = {qel_sqlinfo_statement_type};
    char answer[16] = {};
    ASSERT_EQ(qel_dsql_sql_info(status, &statement_, sizeof items, items, sizeof answer, answer), 0) << status[1];
    EXPECT_EQ(answer[0], qel_sqlinfo_statement_type);
    EXPECT_GT(answer[1], 0);
    EXPECT_EQ(qel_dsql_set_cursor_name(status, &statement_, "C1", 0), 0) << status[1];
    EXPECT_EQ(qel_dsql_set_cursor_name(status, &statement_, nullptr, 0), qel_dsql_cursor_err);
    // A statement's handle of another kind is refused.
    qel_stmt_handle wrong = db_;
    EXPECT_NE(qel_dsql_fetch_msg(status, &wrong, 0, nullptr, 0, 0, nullptr), 0);
}

TEST_F(ClientStatements, AServerGoneDuringACursorGivesErrorsNotHangs) {
    open("SELECT A FROM T");
    server_.stop();
    // The batch the fetch asks for never comes: the loss is reported, and
    // every later call on the attachment fails at once.
    int32_t value = 0;
    EXPECT_EQ(fetch(&value), qel_network_error);
    EXPECT_EQ(fetch(&value), qel_network_error);
    qel_stmt_handle other = 0;
    EXPECT_EQ(qel_dsql_allocate_statement(status, &db_, &other), qel_network_error);
    EXPECT_EQ(qel_dsql_free_statement(status, &statement_, QEL_DSQL_DROP), qel_network_error);
    // The detach of a lost connection still frees everything.
    qel_rollback_transaction(status, &transaction_);
    EXPECT_EQ(qel_detach_database(status, &db_), 0) << status[1];
    statement_ = 0;
    transaction_ = 0;
    // A server started again serves the same database.
    test::WireServer again;
    const std::vector<uint8_t> login = test::wire_login_block();
    const std::string name = "localhost/" + std::to_string(again.port()) + ":" + database_.file();
    ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db_, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    open("SELECT A FROM T");
    std::vector<int32_t> rows;
    while (fetch(&value) == 0)
        rows.push_back(value);
    EXPECT_EQ(rows, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(qel_dsql_free_statement(status, &statement_, QEL_DSQL_DROP), 0) << status[1];
    ASSERT_EQ(qel_commit_transaction(status, &transaction_), 0) << status[1];
    ASSERT_EQ(qel_detach_database(status, &db_), 0) << status[1];
}

TEST_F(ClientStatements, ParametersAndASingletonAnswerTravelBothWays) {
    // An INTEGER parameter and an INTEGER answer, each with its null flag.
    char in[kIntegerRowLength] = {};
    char out[kIntegerRowLength] = {};
    const int32_t wanted[] = {4, 2};
    ASSERT_EQ(qel_start_transaction(status, &transaction_, 1, &db_, 0, nullptr), 0) << status[1];
    ASSERT_EQ(qel_dsql_allocate_statement(status, &db_, &statement_), 0) << status[1];
    ASSERT_EQ(qel_dsql_prepare_msg(status, &transaction_, &statement_, 0, "SELECT A FROM T WHERE A = ?", 3, 0, nullptr,
                                   0, nullptr),
              0)
        << status[1];
    std::memcpy(in, &wanted[0], 4);
    ASSERT_EQ(qel_dsql_execute2_msg(status, &transaction_, &statement_, sizeof kIntegerRow, kIntegerRow, 0, sizeof in,
                                    in, sizeof kIntegerRow, kIntegerRow, 1, sizeof out, out),
              0)
        << words();
    int32_t value = 0;
    std::memcpy(&value, out, 4);
    EXPECT_EQ(value, 4);
    // The same through execute immediate, on the connection's own statement.
    std::memcpy(in, &wanted[1], 4);
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(qel_dsql_execute_immediate2_msg(status, &db_, &transaction_, 0, "SELECT A FROM T WHERE A = ?", 3,
                                              sizeof kIntegerRow, kIntegerRow, 0, sizeof in, in, sizeof kIntegerRow,
                                              kIntegerRow, 1, sizeof out, out),
              0)
        << words();
    std::memcpy(&value, out, 4);
    EXPECT_EQ(value, 2);
    // An output layout the client cannot read is refused before it is sent.
    const char broken[] = {blr_version5, blr_begin, blr_message, 0, 1, 0, 99};
    const uint64_t before = REM_packets_sent();
    EXPECT_EQ(qel_dsql_execute2_msg(status, &transaction_, &statement_, sizeof kIntegerRow, kIntegerRow, 0, sizeof in,
                                    in, sizeof broken, broken, 1, sizeof out, out),
              qel_dsql_sqlda_err);
    EXPECT_EQ(REM_packets_sent(), before);
}

TEST_F(ClientStatements, AServiceAttachCarriesTheServersRefusal) {
    // The server's services manager is not there yet: its refusal comes
    // back over the wire as the answer, and the failed attach closes its
    // connection.
    const std::string name = "localhost/" + std::to_string(server_.port()) + ":service_mgr";
    const uint8_t spb[] = {2, 2};
    const uint64_t before = REM_packets_sent();
    qel_svc_handle service = 0;
    EXPECT_EQ(qel_service_attach(status, 0, name.c_str(), &service, sizeof spb, reinterpret_cast<const char*>(spb)),
              qel_service_att_err);
    EXPECT_EQ(service, 0u);
    EXPECT_GT(REM_packets_sent(), before);
    EXPECT_TRUE(server_.wait_connections(1));  // this fixture's own attachment only
}

// ---- the SQL data files ----

namespace fs = std::filesystem;

std::vector<fs::path> logic_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/logic"))
        if (entry.path().extension() == ".test")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ClientLogicFiles : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { REM_install_client(); }
    ~ClientLogicFiles() override {
        if (DSQL_layer_started())
            DSQL_shutdown();
    }
    test::ApiRoot root_;
};

TEST_P(ClientLogicFiles, RunEmbeddedAndThroughAServerAlike) {
    const fs::path path = fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/logic" / GetParam();
    const std::string text = read_text(path);
    {
        test::LogicRunner embedded(root_, "embedded.kdb");
        EXPECT_EQ(embedded.run_text(GetParam(), text, false), "");
    }
    // A root of its own: the files a file makes keep the same names.
    test::ApiRoot remote_root;
    test::WireServer server;
    {
        test::LogicRunner remote(remote_root, "remote.kdb");
        ASSERT_EQ(remote.through_server("localhost/" + std::to_string(server.port())), "");
        const Counts wire;
        EXPECT_EQ(remote.run_text(GetParam(), text, false), "");
        EXPECT_GT(wire.more_sent(), 0u);
    }
    EXPECT_TRUE(server.wait_connections(0));
    server.stop();
    EXPECT_EQ(REM_handle_count(), 0u);
}

std::vector<std::string> logic_names() {
    std::vector<std::string> names;
    for (const fs::path& file : logic_files())
        names.push_back(file.filename().string());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Files, ClientLogicFiles, ::testing::ValuesIn(logic_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace Kolvane
