// The packet server under load and kills: client processes linked with the
// remote client run transfers between accounts, cursors, blobs and events
// (each transfer's commit posts one through a trigger, delivered to the
// clients that queued it) against one server in a process of its own, while this process SIGKILLs
// clients mid-fetch, mid-blob-write, in a lock wait and mid-commit, and
// while a client that sends slowly, one that never reads and a flood of
// connections press on the server.  The server must live, the balance sum
// hold, the work of every killed client be rolled back (no row, blob or
// lock of it stays), its connections return to none and its memory stay
// bounded; the others' round trips stay within a generous bound.
//
// The test command runs 16 clients for a few seconds; KO_REMOTE_LOAD_FULL=1
// runs 64 clients for 30 seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_start.h"
#include "remote/server/packet_server.h"
#include "tests/remote/server/server_harness.h"
#include "tests/remote/server/wire_session.h"
#include "tests/support/child_process.h"

namespace Kolvane {
namespace {

using test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 10;
constexpr int kOpening = 1000;           // each account's opening balance
constexpr int kBlobSegments = 24;        // a client's blob: this many segments
constexpr int kBlobSegmentBytes = 1000;  // of this many bytes
constexpr int kPacketTimeoutMs = 2000;   // the server ends a half packet after it
constexpr int kRoundTripBoundMs = 5000;  // a round trip slower than it counts as stalled

const char* const kNameVariable = "KO_LOAD_NAME";
const char* const kClientVariable = "KO_LOAD_CLIENT";
const char* const kSecondsVariable = "KO_LOAD_SECONDS";

struct LoadPlan {
    int clients;
    int seconds;
};

LoadPlan load_plan() {
    const char* full = std::getenv("KO_REMOTE_LOAD_FULL");
    if (full && *full && std::strcmp(full, "0") != 0)
        return {64, 30};
    return {16, 3};
}

// ---- what a client process does, through the public API only ----

std::string status_words(const QEL_STATUS* status) {
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += std::to_string(status[i]) + " ";
    return text;
}

bool transient(QEL_STATUS code) {
    return code == qel_deadlock || code == qel_lock_conflict || code == qel_update_conflict;
}

qel_db_handle attach_remote(const std::string& name, QEL_STATUS* status) {
    const std::vector<uint8_t> login = test::wire_login_block();
    qel_db_handle db = 0;
    qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                        reinterpret_cast<const char*>(login.data()));
    return db;
}

// The message of one INTEGER column and its null flag.
const char kIntegerRow[] = {
    blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0, static_cast<char>(blr_end), blr_eoc};
// The message of DOCS' parameters: CLIENT, LEN (INTEGER) and BODY (a blob
// id), each with its null flag.
const char kDocRow[] = {blr_version5,
                        blr_begin,
                        blr_message,
                        0,
                        6,
                        0,
                        blr_long,
                        0,
                        blr_short,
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
constexpr uint16_t kIntegerRowLength = 6;
constexpr uint16_t kDocRowLength = 26;  // the blob id at 16, its flag at 24
struct DocRow {
    int32_t client;
    int16_t client_null;
    int32_t length;
    int16_t length_null;
    QEL_QUAD body;
    int16_t body_null;
};

// The byte of a client's blob at `at`.
char blob_byte(int client, int at) { return static_cast<char>('a' + (client + at) % 26); }

class LoadClient {
public:
    LoadClient(int client, const std::string& name) : client_(client), name_(name), random_(client * 7919 + 1) {}
    ~LoadClient() {
        if (transaction_)
            qel_rollback_transaction(status_, &transaction_);
        if (db_)
            qel_detach_database(status_, &db_);
    }

    bool attach() {
        db_ = attach_remote(name_, status_);
        return db_ != 0;
    }

    // One piece of work -> false on an error that is not a lost race.
    bool work() {
        switch (random_() % 8) {
        case 0:
            return cursor();
        case 1:
            return blob();
        case 2:
            return events();
        default:
            return transfer();
        }
    }

    std::string failure() const { return what_ + ": " + status_words(status_); }

private:
    bool start() { return qel_start_transaction(status_, &transaction_, 1, &db_, 0, nullptr) == 0 || fail("start"); }
    bool fail(const std::string& what) {
        what_ = what;
        return false;
    }
    bool run(const std::string& sql) {
        return qel_dsql_execute_immediate(status_, &db_, &transaction_, 0, sql.c_str(), 3, nullptr) == 0;
    }
    // Ends a transaction that met another's lock; false when it failed otherwise.
    bool lost_race(const std::string& what) {
        if (!transient(status_[1]))
            return fail(what);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (transaction_)
            qel_rollback_transaction(local, &transaction_);
        return true;
    }

    // Moves an amount between two accounts and writes it down in LEDGER.
    bool transfer() {
        const int from = 1 + static_cast<int>(random_() % kAccounts);
        const int to = 1 + static_cast<int>(random_() % kAccounts);
        const int amount = 1 + static_cast<int>(random_() % 50);
        if (!start())
            return false;
        test::child_reply("phase lock");
        // The lower account first, as every client does: transfers wait for
        // each other but never deadlock.
        const int first = std::min(from, to);
        const int second = std::max(from, to);
        const int first_change = first == from ? -amount : amount;
        if (!run("UPDATE ACCOUNTS SET BAL = BAL + (" + std::to_string(first_change) +
                 ") WHERE ID = " + std::to_string(first)) ||
            !run("UPDATE ACCOUNTS SET BAL = BAL + (" + std::to_string(-first_change) +
                 ") WHERE ID = " + std::to_string(second)))
            return lost_race("update");
        if (!run("INSERT INTO LEDGER (CLIENT, SEQ, AMOUNT) VALUES (" + std::to_string(client_) + ", " +
                 std::to_string(++sequence_) + ", " + std::to_string(amount) + ")"))
            return fail("ledger");
        test::child_reply("phase commit");
        if (qel_commit_transaction(status_, &transaction_) != 0)
            return lost_race("commit");
        test::child_reply("committed");
        return true;
    }

    // Reads LEDGER through a cursor, row by row.
    bool cursor() {
        if (!start())
            return false;
        qel_stmt_handle statement = 0;
        if (qel_dsql_allocate_statement(status_, &db_, &statement) != 0 ||
            qel_dsql_prepare_msg(status_, &transaction_, &statement, 0, "SELECT SEQ FROM LEDGER", 3, 0, nullptr, 0,
                                 nullptr) != 0 ||
            qel_dsql_execute_m(status_, &transaction_, &statement, 0, nullptr, 0, 0, nullptr) != 0)
            return fail("cursor");
        test::child_reply("phase fetch");
        char row[8] = {};
        QEL_LONG code = 0;
        while ((code = qel_dsql_fetch_msg(status_, &statement, sizeof kIntegerRow, kIntegerRow, 0, kIntegerRowLength,
                                          row)) == 0) {
        }
        if (code != 100)
            return fail("fetch");
        if (qel_dsql_free_statement(status_, &statement, QEL_DSQL_DROP) != 0)
            return fail("free");
        return qel_commit_transaction(status_, &transaction_) == 0 || fail("commit cursor");
    }

    // Writes a blob segment by segment and stores it in DOCS.
    bool blob() {
        if (!start())
            return false;
        qel_blob_handle handle = 0;
        DocRow doc{};
        if (qel_create_blob2(status_, &db_, &transaction_, &handle, &doc.body, 0, nullptr) != 0)
            return fail("create blob");
        test::child_reply("phase blob");
        char segment[kBlobSegmentBytes];
        for (int s = 0; s < kBlobSegments; ++s) {
            for (int i = 0; i < kBlobSegmentBytes; ++i)
                segment[i] = blob_byte(client_, s * kBlobSegmentBytes + i);
            if (qel_put_segment(status_, &handle, sizeof segment, segment) != 0)
                return fail("put segment");
            ::usleep(200);
        }
        if (qel_close_blob(status_, &handle) != 0)
            return fail("close blob");
        doc.client = client_;
        doc.length = kBlobSegments * kBlobSegmentBytes;
        if (qel_dsql_execute_immediate_msg(status_, &db_, &transaction_, 0,
                                           "INSERT INTO DOCS (CLIENT, LEN, BODY) VALUES (?, ?, ?)", 3, sizeof kDocRow,
                                           kDocRow, 0, kDocRowLength, reinterpret_cast<const char*>(&doc)) != 0)
            return fail("insert doc");
        return qel_commit_transaction(status_, &transaction_) == 0 || fail("commit blob");
    }

    // Queues an event and cancels every second one, so that a killed
    // client often leaves one queued with its event channel open.
    bool events() {
        static const std::string name = "LOAD_EVENT";
        std::vector<uint8_t> block{1, static_cast<uint8_t>(name.size())};
        block.insert(block.end(), name.begin(), name.end());
        block.insert(block.end(), 4, 0);
        QEL_LONG id = 0;
        if (qel_que_events(status_, &db_, &id, static_cast<uint16_t>(block.size()), block.data(), &LoadClient::posted,
                           nullptr) != 0)
            return fail("queue event");
        if (++queued_ % 2 == 0 && qel_cancel_events(status_, &db_, &id) != 0)
            return fail("cancel event");
        return true;
    }
    static void posted(void*, uint16_t, const unsigned char*) { ++delivered; }

public:
    // Deliveries of the client's queued events (a transfer's commit posts one).
    static inline std::atomic<int> delivered{0};

private:
    int client_;
    std::string name_;
    std::minstd_rand random_;
    qel_db_handle db_ = 0;
    qel_tr_handle transaction_ = 0;
    int sequence_ = 0;
    int queued_ = 0;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    std::string what_;
};

TEST(RemoteLoadChild, DISABLED_Client) {
    if (!test::child_open_pipes())
        GTEST_SKIP() << "run by the load test only";
    REM_install_client();
    const int client = std::atoi(std::getenv(kClientVariable));
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(std::getenv(kSecondsVariable)));
    LoadClient load(client, std::getenv(kNameVariable));
    if (!load.attach()) {
        test::child_reply("error attach " + load.failure());
        return;
    }
    int done = 0;
    while (Clock::now() < end) {
        if (!load.work()) {
            test::child_reply("error " + load.failure());
            return;
        }
        ++done;
    }
    test::child_reply("finished " + std::to_string(done) + " " + std::to_string(LoadClient::delivered.load()));
}

// ---- the server's process ----

long long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

TEST(RemoteLoadChild, DISABLED_Server) {
    if (!test::child_open_pipes())
        GTEST_SKIP() << "run by the load test only";
    test::WireDatabase database("load.kdb");
    PacketServerSettings settings = SRVR_read_settings();
    settings.tcp.service = "0";
    settings.tcp.bind_address = "127.0.0.1";
    settings.tcp.bind_retries = 0;
    settings.tcp.handshake_timeout_ms = kPacketTimeoutMs;
    settings.tcp.packet_timeout_ms = kPacketTimeoutMs;
    settings.tcp.send_timeout_ms = kPacketTimeoutMs;
    settings.idle_worker_ms = 500;
    PacketServer server(settings);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_TRUE(server.listen(status)) << status[1];
    test::child_reply("port " + std::to_string(server.port_number()));
    test::child_reply("file " + database.file());
    std::thread runner([&server] { server.run(); });
    std::string line;
    while (test::child_read_command(line)) {
        if (line == "connections")
            test::child_reply("connections " + std::to_string(server.connections()));
        else if (line == "rss")
            test::child_reply("rss " + std::to_string(resident_kb()));
        else if (line == "quit")
            break;
    }
    server.stop();
    runner.join();
    test::child_reply("bye");
}

// The server's process, its memory checker told to keep little freed
// memory aside so that what it holds is what the server holds.
class LoadServer {
public:
    LoadServer() : child_("RemoteLoadChild.DISABLED_Server", {{"ASAN_OPTIONS", asan_options()}}) {
        port_ = static_cast<uint16_t>(ChildProcess::number(child_.read_line(60000), "port"));
        const std::string file = child_.read_line();
        if (file.rfind("file ", 0) == 0)
            file_ = file.substr(5);
    }
    ~LoadServer() {
        child_.send("quit");
        EXPECT_EQ(child_.read_line(60000), "bye");
        EXPECT_TRUE(child_.exited_cleanly(60000));
    }
    uint16_t port() const { return port_; }
    std::string name() const { return "127.0.0.1/" + std::to_string(port_) + ":" + file_; }
    long long ask(const std::string& verb) {
        child_.send(verb);
        return ChildProcess::number(child_.read_line(), verb);
    }
    bool wait_connections(long long count) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            if (ask("connections") == count)
                return true;
            ::usleep(50000);
        }
        return false;
    }

private:
    static std::string asan_options() {
        const char* given = std::getenv("ASAN_OPTIONS");
        std::string options = given ? given : "";
        return options + (options.empty() ? "" : ":") + "quarantine_size_mb=8";
    }
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string file_;
};

// ---- the parent: the schema, the killer, the misbehaving peers, the checks ----

class Session {
public:
    explicit Session(const std::string& name) { db_ = attach_remote(name, status); }
    ~Session() {
        if (db_)
            qel_detach_database(status, &db_);
    }
    bool attached() const { return db_ != 0; }

    // One statement in a transaction of its own (tpb: its parameter block).
    bool run(const std::string& sql, const std::vector<char>& tpb = {}) {
        qel_tr_handle transaction = 0;
        if (qel_start_transaction(status, &transaction, 1, &db_, static_cast<int>(tpb.size()),
                                  tpb.empty() ? nullptr : tpb.data()) != 0)
            return false;
        if (qel_dsql_execute_immediate(status, &db_, &transaction, 0, sql.c_str(), 3, nullptr) != 0) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            qel_rollback_transaction(local, &transaction);
            return false;
        }
        return qel_commit_transaction(status, &transaction) == 0;
    }

    // The integers of a one-column query.
    std::vector<int32_t> integers(const std::string& sql) {
        std::vector<int32_t> values;
        qel_tr_handle transaction = 0;
        qel_stmt_handle statement = 0;
        EXPECT_EQ(qel_start_transaction(status, &transaction, 1, &db_, 0, nullptr), 0) << status[1];
        EXPECT_EQ(qel_dsql_allocate_statement(status, &db_, &statement), 0) << status[1];
        EXPECT_EQ(qel_dsql_prepare_msg(status, &transaction, &statement, 0, sql.c_str(), 3, 0, nullptr, 0, nullptr), 0)
            << sql << ": " << status_words(status);
        EXPECT_EQ(qel_dsql_execute_m(status, &transaction, &statement, 0, nullptr, 0, 0, nullptr), 0) << status[1];
        char row[8] = {};
        while (qel_dsql_fetch_msg(status, &statement, sizeof kIntegerRow, kIntegerRow, 0, kIntegerRowLength, row) ==
               0) {
            int32_t value = 0;
            std::memcpy(&value, row, 4);
            values.push_back(value);
        }
        qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP);
        qel_commit_transaction(status, &transaction);
        return values;
    }

    // Reads every DOCS row's blob -> the rows whose blob is not the whole
    // pattern its writer stored.
    int broken_documents() {
        const std::vector<int32_t> clients = integers("SELECT CLIENT FROM DOCS ORDER BY CLIENT");
        qel_tr_handle transaction = 0;
        qel_stmt_handle statement = 0;
        EXPECT_EQ(qel_start_transaction(status, &transaction, 1, &db_, 0, nullptr), 0) << status[1];
        EXPECT_EQ(qel_dsql_allocate_statement(status, &db_, &statement), 0) << status[1];
        EXPECT_EQ(qel_dsql_prepare_msg(status, &transaction, &statement, 0,
                                       "SELECT CLIENT, LEN, BODY FROM DOCS ORDER BY CLIENT", 3, 0, nullptr, 0, nullptr),
                  0)
            << status_words(status);
        EXPECT_EQ(qel_dsql_execute_m(status, &transaction, &statement, 0, nullptr, 0, 0, nullptr), 0) << status[1];
        int broken = 0;
        size_t rows = 0;
        DocRow doc{};
        while (qel_dsql_fetch_msg(status, &statement, sizeof kDocRow, kDocRow, 0, kDocRowLength,
                                  reinterpret_cast<char*>(&doc)) == 0) {
            ++rows;
            std::string body;
            qel_blob_handle blob = 0;
            if (qel_open_blob2(status, &db_, &transaction, &blob, &doc.body, 0, nullptr) != 0) {
                ++broken;
                continue;
            }
            char segment[4096];
            uint16_t got = 0;
            QEL_LONG code = 0;
            while ((code = qel_get_segment(status, &blob, &got, sizeof segment, segment)) == 0 || code == qel_segment)
                body.append(segment, got);
            qel_close_blob(status, &blob);
            bool whole = static_cast<int>(body.size()) == doc.length && doc.length == kBlobSegments * kBlobSegmentBytes;
            for (size_t i = 0; whole && i < body.size(); ++i)
                whole = body[i] == blob_byte(doc.client, static_cast<int>(i));
            broken += whole ? 0 : 1;
        }
        EXPECT_EQ(rows, clients.size());
        qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP);
        qel_commit_transaction(status, &transaction);
        return broken;
    }

    // One round trip of the attachment: a transaction started and committed.
    bool round_trip() {
        qel_tr_handle transaction = 0;
        return qel_start_transaction(status, &transaction, 1, &db_, 0, nullptr) == 0 &&
               qel_commit_transaction(status, &transaction) == 0;
    }

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

private:
    qel_db_handle db_ = 0;
};

// A client process of the load with the phase it last reported.
struct Worker {
    std::unique_ptr<ChildProcess> process;
    std::string phase;
    int committed = 0;
};

std::unique_ptr<ChildProcess> start_worker(const std::string& name, int client, int seconds) {
    return std::make_unique<ChildProcess>(
        "RemoteLoadChild.DISABLED_Client",
        std::vector<std::pair<std::string, std::string>>{{kNameVariable, name},
                                                         {kClientVariable, std::to_string(client)},
                                                         {kSecondsVariable, std::to_string(seconds)}});
}

// The peers that misbehave while the load runs: one sends a packet a
// byte at a time, one sends without ever reading, and a flood of
// connections stays open (half of them never even shake hands).
class Misbehaving {
public:
    explicit Misbehaving(uint16_t port) : port_(port) {
        for (int i = 0; i < 100; ++i) {
            auto client = std::make_unique<test::TestClient>();
            if (i % 2 == 0)
                client->shake(port);
            else
                client->connect(port);
            flood_.push_back(std::move(client));
        }
        slow_ = std::thread([this] {
            test::TestClient client;
            if (client.shake(port_) < 0)
                return;
            const std::vector<uint8_t> bytes = test::echo_bytes(1);
            for (size_t i = 0; i < bytes.size() && !stop_; ++i) {
                if (::send(client.fd(), &bytes[i], 1, MSG_NOSIGNAL) != 1) {
                    slow_ended_ = true;
                    return;
                }
                ::usleep(300000);
            }
        });
        deaf_ = std::thread([this] {
            test::TestClient client;
            if (client.shake(port_) < 0)
                return;
            const std::vector<uint8_t> bytes = test::echo_bytes(2);
            while (!stop_) {
                if (::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return;
                    ::usleep(10000);
                }
            }
        });
    }
    ~Misbehaving() { end(); }
    void end() {
        stop_ = true;
        if (slow_.joinable())
            slow_.join();
        if (deaf_.joinable())
            deaf_.join();
        flood_.clear();
    }
    bool slow_ended() const { return slow_ended_; }

private:
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> slow_ended_{false};
    std::vector<std::unique_ptr<test::TestClient>> flood_;
    std::thread slow_;
    std::thread deaf_;
};

TEST(RemoteLoad, ClientsKilledMidWorkLeaveTheServerWholeAndTheBalancesSound) {
    REM_install_client();
    const LoadPlan plan = load_plan();
    LoadServer server;
    ASSERT_NE(server.port(), 0);
    const std::string name = server.name();
    {
        Session setup(name);
        ASSERT_TRUE(setup.attached()) << status_words(setup.status);
        ASSERT_TRUE(setup.run("CREATE TABLE ACCOUNTS (ID INTEGER NOT NULL, BAL INTEGER)"))
            << status_words(setup.status);
        ASSERT_TRUE(setup.run("CREATE TABLE LEDGER (CLIENT INTEGER, SEQ INTEGER, AMOUNT INTEGER)"));
        ASSERT_TRUE(setup.run("CREATE TABLE DOCS (CLIENT INTEGER, LEN INTEGER, BODY BLOB)"));
        ASSERT_TRUE(
            setup.run("CREATE TRIGGER LEDGER_POSTED FOR LEDGER AFTER INSERT AS BEGIN POST_EVENT "
                      "'LOAD_EVENT'; END"))
            << status_words(setup.status);
        for (int id = 1; id <= kAccounts; ++id)
            ASSERT_TRUE(setup.run("INSERT INTO ACCOUNTS (ID, BAL) VALUES (" + std::to_string(id) + ", " +
                                  std::to_string(kOpening) + ")"))
                << status_words(setup.status);
    }
    ASSERT_TRUE(server.wait_connections(0));
    const long long resident_before = server.ask("rss");

    // The load, with a probe of round trips beside it.
    std::vector<Worker> workers(static_cast<size_t>(plan.clients));
    int next_client = 0;
    for (Worker& worker : workers)
        worker.process = start_worker(name, next_client++, plan.seconds);
    std::atomic<bool> probing{true};
    std::atomic<int> probes{0}, stalled{0}, probe_failures{0};
    std::thread probe([&] {
        Session session(name);
        while (probing) {
            const auto begin = Clock::now();
            if (!session.round_trip())
                ++probe_failures;
            if (Clock::now() - begin > std::chrono::milliseconds(kRoundTripBoundMs))
                ++stalled;
            ++probes;
            ::usleep(20000);
        }
    });
    auto misbehaving = std::make_unique<Misbehaving>(server.port());

    const char* const kinds[] = {"phase fetch", "phase blob", "phase lock", "phase commit"};
    std::map<std::string, int> kills;
    for (const char* k : kinds)
        kills[k] = 0;
    std::vector<std::string> errors;
    int committed = 0, finished = 0, delivered = 0;
    int total_kills = 0;
    auto next_kill = Clock::now() + std::chrono::milliseconds(100);
    // On a slow machine the load runs on (up to four times as long) until
    // a client was killed in every phase.
    const auto load_end = Clock::now() + std::chrono::seconds(plan.seconds);
    const auto latest_end = Clock::now() + std::chrono::seconds(4 * plan.seconds);
    auto some_phase_unkilled = [&] {
        for (const char* k : kinds)
            if (kills[k] == 0)
                return true;
        return false;
    };
    auto collect = [&](Worker& worker, const std::string& line) {
        if (line.rfind("phase ", 0) == 0)
            worker.phase = line;
        else if (line == "committed") {
            ++committed;
            worker.phase.clear();
        } else if (line.rfind("finished", 0) == 0 || line.rfind("error", 0) == 0) {
            if (line[0] == 'f') {
                ++finished;
                std::istringstream words(line.substr(9));
                int done = 0, got = 0;
                words >> done >> got;
                delivered += got;
            } else
                errors.push_back(line);
            worker.phase.clear();
        }
    };
    while (Clock::now() < load_end || (some_phase_unkilled() && Clock::now() < latest_end)) {
        for (Worker& worker : workers) {
            if (!worker.process)
                continue;
            for (std::string line = worker.process->read_line(3); !line.empty(); line = worker.process->read_line(3))
                collect(worker, line);
            // A client in any phase is killed once the pause is over, unless
            // its phase already has more kills than another's.
            int fewest = kills[kinds[0]];
            for (const char* k : kinds)
                fewest = std::min(fewest, kills[k]);
            if (Clock::now() >= next_kill && kills.count(worker.phase) && kills[worker.phase] == fewest) {
                worker.process->kill_now();
                ++kills[worker.phase];
                ++total_kills;
                next_kill = Clock::now() + std::chrono::milliseconds(50);
                const auto left = std::chrono::duration_cast<std::chrono::seconds>(load_end - Clock::now()).count();
                worker.phase.clear();
                worker.process = start_worker(name, next_client++, static_cast<int>(std::max<long>(left, 1)) + 1);
            }
        }
    }
    // The clients still running end by themselves; any still at work when
    // the server is checked is killed too.
    for (Worker& worker : workers) {
        for (std::string line = worker.process->read_line(20000); !line.empty();
             line = worker.process->read_line(20000)) {
            collect(worker, line);
            if (line.rfind("finished", 0) == 0 || line.rfind("error", 0) == 0)
                break;
        }
        worker.process->kill_now();
    }
    probing = false;
    probe.join();
    const bool slow_ended = misbehaving->slow_ended();
    misbehaving.reset();

    std::printf(
        "load: %d clients, %d kills (fetch %d, blob %d, lock %d, commit %d), %d commits, %d events, %d probes\n",
        plan.clients, total_kills, kills[kinds[0]], kills[kinds[1]], kills[kinds[2]], kills[kinds[3]], committed,
        delivered, probes.load());
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const char* k : kinds)
        EXPECT_GT(kills[k], 0) << "no client was killed at " << k;
    EXPECT_GT(committed, 0);
    EXPECT_GT(finished, 0);
    EXPECT_GT(delivered, 0) << "no queued event was delivered";
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(probe_failures.load(), 0);
    EXPECT_EQ(stalled.load(), 0) << "round trips slower than " << kRoundTripBoundMs << " ms";
    EXPECT_TRUE(slow_ended) << "the server kept a half packet past its time-out";
    ASSERT_TRUE(server.wait_connections(0)) << "connections left: " << server.ask("connections");

    Session check(name);
    ASSERT_TRUE(check.attached()) << status_words(check.status);
    const std::vector<int32_t> sum = check.integers("SELECT SUM(BAL) FROM ACCOUNTS");
    ASSERT_EQ(sum.size(), 1u);
    EXPECT_EQ(sum[0], kAccounts * kOpening);
    // Every transfer a client saw committed is there; a killed client's
    // last one is there only when its commit had ended.
    const std::vector<int32_t> ledger = check.integers("SELECT SEQ FROM LEDGER");
    EXPECT_GE(static_cast<int>(ledger.size()), committed);
    EXPECT_LE(static_cast<int>(ledger.size()), committed + kills["phase commit"]);
    EXPECT_EQ(check.broken_documents(), 0);
    // No lock of a killed client is left: a transaction that does not wait
    // (concurrency, write, no wait) changes every account at once.
    const std::vector<char> no_wait{3, 2, 9, 7};
    EXPECT_TRUE(check.run("UPDATE ACCOUNTS SET BAL = BAL", no_wait)) << status_words(check.status);

    const long long resident_after = server.ask("rss");
    EXPECT_GT(resident_before, 0);
    std::printf("load: server resident %lld kB before, %lld kB after\n", resident_before, resident_after);
    EXPECT_LT(resident_after - resident_before, 256 * 1024) << "kB before " << resident_before;
}

}  // namespace
}  // namespace Kolvane
