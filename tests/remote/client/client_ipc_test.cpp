// The client's local IPC channel: the hand-shake through a window, SQL with
// the same answers as over TCP (also through 1 KB slots, so that the long
// statements and the rows move in many chunks), the errors of a connection
// that cannot be made, and a server that goes away mid-connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "qvapi.h"
#include "remote/client/client_ipc.h"
#include "remote/client/client_start.h"
#include "remote/server/ipc_server.h"
#include "tests/remote/server/wire_session.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

constexpr char kWindowClass[] = "KoTestIpcClient";
constexpr char kWindowTitle[] = "ipc client";

// Row message of SELECT A, B FROM T: A with its null flag, B (VARCHAR(10))
// with its null flag.
const std::vector<uint8_t> kRowBlr{blr_version5, blr_begin, blr_message, 0,  4, 0,         blr_long, 0,
                                   blr_short,    0,         blr_varying, 10, 0, blr_short, 0,        blr_end,
                                   blr_eoc};
constexpr size_t kRowLength = 20;
constexpr int kRows = 60;

struct Row {
    int32_t a = 0;
    std::string b;
    bool operator==(const Row&) const = default;
};

Row row_of(const uint8_t* message) {
    Row row;
    std::memcpy(&row.a, message, 4);
    uint16_t length = 0;
    std::memcpy(&length, message + 6, 2);
    row.b.assign(reinterpret_cast<const char*>(message + 8), std::min<uint16_t>(length, 10));
    return row;
}

// One session of SQL calls, answered by codes, rows and the first error's text.
struct SqlAnswers {
    std::vector<QEL_STATUS> codes;
    std::vector<Row> rows;
    bool operator==(const SqlAnswers&) const = default;
};

// The statements of the session: many inserts, one of them padded past
// the size of a small slot, one wrong.
std::vector<std::string> inserts() {
    std::vector<std::string> list;
    for (int i = 1; i <= kRows; ++i)
        list.push_back("INSERT INTO T VALUES (" + std::to_string(i) + ", 'r" + std::to_string(i) + "')");
    list[7] = "INSERT INTO T /*" + std::string(3000, '-') + "*/ VALUES (8, 'r8')";
    return list;
}
const std::string kSelect = "SELECT A, B FROM T ORDER BY A";
const std::string kWrong = "SELEC A FROM T";

// The window's procedure answers the connect message as the server's does.
int64_t connect_window_proc(plat::win::Window window, uint32_t message, uint64_t wparam, int64_t lparam, void*) {
    if (message == plat::win::kMsgUser + 1)
        return IPS_connect_client(lparam);
    if (message == plat::win::kMsgUser + 99) {
        plat::win::post_quit_message(0);
        return 0;
    }
    return plat::win::default_window_proc(window, message, wparam, lparam);
}

class ClientIpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.str() + "platform");
        static int serial = 0;
        prefix_ = "KoTestC" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    }
    void TearDown() override {
        stop_window();
        IPS_shutdown();
    }

    bool start(int kb = 0) {
        IpcSettings settings;
        settings.slot_kb = kb;
        settings.check_interval_ms = 200;
        settings.name = prefix_;
        return IPS_init(settings);
    }

    void start_window() {
        ASSERT_TRUE(plat::win::register_class(kWindowClass, connect_window_proc, nullptr));
        loop_ = std::thread([this] {
            window_ = plat::win::create_window(kWindowClass, kWindowTitle, nullptr, nullptr);
            plat::win::Message message;
            while (plat::win::get_message(&message))
                plat::win::dispatch_message(message);
            plat::win::destroy_window(window_);
        });
        while (!window_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void stop_window() {
        if (!loop_.joinable())
            return;
        plat::win::post_message(window_.load(), plat::win::kMsgUser + 99, 0, 0, nullptr);
        loop_.join();
        window_ = 0;
    }

    // From a thread of its own: a thread's reply socket lies in the
    // platform folder of the test that first sent from it.
    bool connect(IpcChannel* channel, QEL_STATUS* status) {
        bool connected = false;
        std::thread([&] { connected = channel->connect(status, prefix_, kWindowClass, kWindowTitle); }).join();
        return connected;
    }

    SqlAnswers over_tcp() {
        REM_install_client();
        SqlAnswers tcp;
        test::WireServer server;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const std::string name = "127.0.0.1/" + std::to_string(server.port()) + ":" + database_.file();
        const std::vector<uint8_t> block = test::wire_login_block();
        qel_db_handle db = 0;
        tcp.codes.push_back(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(block.size()),
                                                reinterpret_cast<const char*>(block.data())));
        qel_tr_handle tr = 0;
        tcp.codes.push_back(qel_start_transaction(status, &tr, 1, &db, 0, nullptr));
        for (const std::string& sql : inserts())
            tcp.codes.push_back(qel_dsql_execute_immediate_msg(status, &db, &tr, static_cast<uint16_t>(sql.size()),
                                                               sql.c_str(), 3, 0, nullptr, 0, 0, nullptr));
        qel_stmt_handle statement = 0;
        tcp.codes.push_back(qel_dsql_allocate_statement(status, &db, &statement));
        char info[32];
        const char item = 21;
        for (const std::string* sql : {&kWrong, &kSelect})
            tcp.codes.push_back(qel_dsql_prepare_msg(status, &tr, &statement, static_cast<uint16_t>(sql->size()),
                                                     sql->c_str(), 3, 1, &item, sizeof info, info));
        tcp.codes.push_back(
            qel_dsql_execute2_msg(status, &tr, &statement, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr));
        for (;;) {
            uint8_t message[kRowLength] = {};
            const QEL_LONG code = qel_dsql_fetch_msg(status, &statement, static_cast<uint16_t>(kRowBlr.size()),
                                                     reinterpret_cast<const char*>(kRowBlr.data()), 0, kRowLength,
                                                     reinterpret_cast<char*>(message));
            if (code != 0) {
                tcp.codes.push_back(code);
                break;
            }
            tcp.rows.push_back(row_of(message));
        }
        tcp.codes.push_back(qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP));
        tcp.codes.push_back(qel_rollback_transaction(status, &tr));
        tcp.codes.push_back(qel_detach_database(status, &db));
        return tcp;
    }

    SqlAnswers over_ipc(IpcChannel* channel) {
        SqlAnswers ipc;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        uint32_t db = 0;
        ipc.codes.push_back(channel->attach(status, database_.file(), test::wire_login_block(), &db));
        uint32_t tr = 0;
        ipc.codes.push_back(channel->start_transaction(status, {db}, {}, &tr));
        for (const std::string& sql : inserts())
            ipc.codes.push_back(channel->execute_immediate(status, db, &tr, sql, 3));
        uint32_t statement = 0;
        ipc.codes.push_back(channel->allocate_statement(status, db, &statement));
        std::vector<uint8_t> info(32);
        for (const std::string* sql : {&kWrong, &kSelect}) {
            ipc.codes.push_back(channel->prepare(status, tr, statement, *sql, 3, {21}, &info));
            if (sql == &kWrong) {
                // The error's text came back with the status vector.
                EXPECT_NE(status[1], 0);
            }
        }
        ipc.codes.push_back(channel->execute(status, &tr, statement));
        // Batches of 25 rows: each moves 500 bytes of messages.
        for (;;) {
            std::vector<uint8_t> messages;
            uint16_t fetched = 0;
            uint32_t answer = 0;
            const QEL_STATUS code =
                channel->fetch(status, statement, kRowBlr, kRowLength, 25, &messages, &fetched, &answer);
            EXPECT_EQ(code, 0);
            for (uint16_t i = 0; i < fetched; ++i)
                ipc.rows.push_back(row_of(messages.data() + i * kRowLength));
            if (code != 0 || answer != 0) {
                ipc.codes.push_back(static_cast<QEL_STATUS>(answer));
                break;
            }
        }
        ipc.codes.push_back(channel->free_statement(status, &statement, QEL_DSQL_DROP));
        EXPECT_EQ(statement, 0u);
        ipc.codes.push_back(channel->rollback(status, &tr));
        ipc.codes.push_back(channel->detach(status, &db));
        return ipc;
    }

    test::ScratchDir dir_{"ipcc"};
    test::ScopedEnv env_;
    test::WireDatabase database_;
    std::string prefix_;
    std::thread loop_;
    std::atomic<plat::win::Window> window_{0};
};

TEST_F(ClientIpcTest, SqlGivesTheSameAnswersAsTcpWhateverTheSlotSize) {
    const SqlAnswers tcp = over_tcp();
    ASSERT_EQ(tcp.rows.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(tcp.rows[7], (Row{8, "r8"}));
    // 1 KB slots move the padded statement and every batch of rows in
    // several chunks; the default slots in one.
    for (int kb : {1, 0}) {
        SCOPED_TRACE(kb);
        ASSERT_TRUE(start(kb));
        start_window();
        {
            IpcChannel channel;
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            ASSERT_TRUE(connect(&channel, status)) << status[1];
            EXPECT_EQ(IPS_client_count(), 1);
            EXPECT_EQ(over_ipc(&channel), tcp);
        }
        stop_window();
        IPS_shutdown();
    }
}

TEST_F(ClientIpcTest, BlobSegmentsLargerThanTheSlotRoundTrip) {
    ASSERT_TRUE(start(1));
    start_window();
    IpcChannel channel;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_TRUE(connect(&channel, status));
    uint32_t db = 0;
    uint32_t tr = 0;
    ASSERT_EQ(channel.attach(status, database_.file(), test::wire_login_block(), &db), 0);
    ASSERT_EQ(channel.start_transaction(status, {db}, {}, &tr), 0);
    std::vector<uint8_t> segment(3000);
    for (size_t i = 0; i < segment.size(); ++i)
        segment[i] = static_cast<uint8_t>(i * 7 + 1);
    uint32_t blob = 0;
    QEL_QUAD id{};
    ASSERT_EQ(channel.create_blob(status, db, tr, &blob, &id), 0);
    ASSERT_EQ(channel.put_segment(status, blob, segment.data(), static_cast<uint16_t>(segment.size())), 0);
    ASSERT_EQ(channel.close_blob(status, &blob), 0);
    EXPECT_EQ(blob, 0u);
    ASSERT_EQ(channel.open_blob(status, db, tr, &blob, id), 0);
    std::vector<uint8_t> read(4000);
    EXPECT_EQ(channel.get_segment(status, blob, &read), 0);
    EXPECT_EQ(read, segment);
    ASSERT_EQ(channel.close_blob(status, &blob), 0);
    EXPECT_EQ(channel.rollback(status, &tr), 0);
    EXPECT_EQ(channel.detach(status, &db), 0);
}

TEST_F(ClientIpcTest, ErrorsComeBackWithTheirTexts) {
    ASSERT_TRUE(start());
    start_window();
    IpcChannel channel;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_TRUE(connect(&channel, status));
    uint32_t db = 0;
    EXPECT_EQ(channel.attach(status, dir_.str() + "missing.kvb", test::wire_login_block(), &db), qel_io_error);
    EXPECT_EQ(db, 0u);
    bool has_text = false;
    for (int i = 0; i < QEL_STATUS_LENGTH && status[i] != STATUS_ARG_END; i += 2)
        if (status[i] == STATUS_ARG_STRING)
            has_text = std::string(reinterpret_cast<const char*>(status[i + 1])).find("missing.kvb") !=
                       std::string::npos;
    EXPECT_TRUE(has_text) << "the file's name is in the vector";
    // Handles the server never gave are refused, the channel goes on.
    uint32_t bogus = 4242;
    EXPECT_EQ(channel.detach(status, &bogus), qel_bad_db_handle);
    EXPECT_EQ(channel.commit(status, &bogus), qel_bad_trans_handle);
    ASSERT_EQ(channel.attach(status, database_.file(), test::wire_login_block(), &db), 0);
    EXPECT_EQ(channel.detach(status, &db), 0);
}

TEST_F(ClientIpcTest, ConnectionsThatCannotBeMadeAreUnavailable) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    IpcChannel channel;
    // No window.
    EXPECT_FALSE(connect(&channel, status));
    EXPECT_EQ(status[1], qel_unavailable);
    // Numbers that name no open slot.
    ASSERT_TRUE(start());
    struct Case {
        const char* what;
        int64_t number;
    } cases[] = {{"the window's refusal", -1},
                 {"below the bias", 100},
                 {"slot past the area", IPS_connection_number(10, 8, 0, 12)},
                 {"an area never made", IPS_connection_number(10, 8, 9, 0)},
                 {"a slot never taken", IPS_connection_number(10, 8, 0, 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status[1] = 0;
        EXPECT_FALSE(channel.open(status, prefix_, c.number));
        EXPECT_EQ(status[1], qel_unavailable);
        EXPECT_FALSE(channel.is_open());
    }
}

TEST_F(ClientIpcTest, AServerThatGoesAwayEndsTheChannel) {
    ASSERT_TRUE(start());
    start_window();
    IpcChannel channel;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_TRUE(connect(&channel, status));
    uint32_t db = 0;
    ASSERT_EQ(channel.attach(status, database_.file(), test::wire_login_block(), &db), 0);
    channel.set_turn_timeout_ms(300);
    stop_window();
    IPS_shutdown();
    EXPECT_EQ(channel.detach(status, &db), qel_network_error);
    EXPECT_FALSE(channel.is_open());
    EXPECT_EQ(channel.detach(status, &db), qel_network_error);
}

}  // namespace
}  // namespace Kolvane
