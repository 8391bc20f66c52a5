// Blobs written and stored by several attachments at once, each in its
// own thread, embedded and through the packet server: every row keeps the
// blob its writer made (a store once looked for the blob in the system
// transaction the context was left on, and refused it as an invalid id).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

// The input message of (INTEGER, BLOB), each with its null flag: the blob
// id at 8, its flag at 16.
const char kRow[] = {blr_version5,
                     blr_begin,
                     blr_message,
                     0,
                     4,
                     0,
                     blr_long,
                     0,
                     blr_short,
                     0,
                     blr_quad,
                     0,
                     blr_short,
                     0,
                     static_cast<char>(blr_end),
                     blr_eoc};
constexpr uint16_t kRowLength = 18;
struct Row {
    int32_t writer;
    int16_t writer_null;
    QEL_QUAD body;
    int16_t body_null;
};
static_assert(offsetof(Row, body) == 8 && offsetof(Row, body_null) == 16);

constexpr int kWriters = 4;
constexpr int kRounds = 20;

// One writer's rounds: a blob of 24 segments stored with each row ->
// the failures seen.
int write_rows(const std::string& name, int writer, bool make_table) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const std::vector<uint8_t> login = test::wire_login_block();
    qel_db_handle db = 0;
    if (qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                            reinterpret_cast<const char*>(login.data())) != 0)
        return 1;
    int failures = 0;
    qel_tr_handle transaction = 0;
    if (make_table) {
        failures += qel_start_transaction(status, &transaction, 1, &db, 0, nullptr) != 0;
        failures += qel_dsql_execute_immediate(status, &db, &transaction, 0,
                                               "CREATE TABLE DOCS (WRITER INTEGER, BODY BLOB)", 3, nullptr) != 0;
        failures += qel_commit_transaction(status, &transaction) != 0;
    }
    char segment[1000];
    std::memset(segment, 'a' + writer, sizeof segment);
    for (int round = 0; round < kRounds && !make_table; ++round) {
        Row row{};
        row.writer = writer;
        qel_blob_handle blob = 0;
        if (qel_start_transaction(status, &transaction, 1, &db, 0, nullptr) != 0 ||
            qel_create_blob2(status, &db, &transaction, &blob, &row.body, 0, nullptr) != 0) {
            ++failures;
            break;
        }
        for (int s = 0; s < 24; ++s)
            failures += qel_put_segment(status, &blob, sizeof segment, segment) != 0;
        failures += qel_close_blob(status, &blob) != 0;
        const QEL_LONG stored = qel_dsql_execute_immediate_msg(
            status, &db, &transaction, 0, "INSERT INTO DOCS (WRITER, BODY) VALUES (?, ?)", 3, sizeof kRow, kRow, 0,
            kRowLength, reinterpret_cast<const char*>(&row));
        EXPECT_EQ(stored, 0) << "writer " << writer << " round " << round;
        failures += stored != 0;
        failures += qel_commit_transaction(status, &transaction) != 0;
    }
    if (transaction)
        qel_rollback_transaction(status, &transaction);
    qel_detach_database(status, &db);
    return failures;
}

TEST(ConcurrentBlobs, EveryAttachmentStoresTheBlobsItWrote) {
    REM_install_client();
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "through the server" : "embedded");
        test::WireDatabase database;
        test::WireServer server;
        const std::string name = remote ? "127.0.0.1/" + std::to_string(server.port()) + ":" + database.file()
                                        : database.file();
        ASSERT_EQ(write_rows(name, 0, true), 0);
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] { failures += write_rows(name, w, false); });
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_EQ(failures.load(), 0);
    }
}

}  // namespace
}  // namespace Kolvane
