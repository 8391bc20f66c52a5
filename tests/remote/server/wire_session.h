// wire_session.h: a whole session on the wire: the packet server with its
// real handlers in this process on a loopback port, a small database made
// through the public API in a scratch root, and a client that connects,
// attaches, starts transactions and trades packets with the codec.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::WireSessionTest {};
//   TEST_F(MyTest, Commits) {
//       const int16_t transaction = client().start_transaction();
//       ASSERT_NE(transaction, 0) << client().text();
//       EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0);
//   }
//
// The fixture's client is connected and attached to database() as SYSDBA
// before the test runs; more clients come from connect().  The database
// holds T (A INTEGER, B VARCHAR(10)) and no rows.  At teardown every
// client still attached rolls back the transactions it started and still
// holds, then detaches, the server stops (ending every
// connection) and the scratch root goes, also when the test fails.  The
// server runs in this process, so a test may look at the engine through
// the public API and at REMOTE_block_bytes() while the server runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "remote/server/packet_server.h"
#include "remote/server/serve_requests.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/remote/server/server_harness.h"
#include "tests/support/dyn_builder.h"

namespace Kolvane::test {

// A version-1 database parameter block with a user name and password.
inline std::vector<uint8_t> wire_login_block(const std::string& user = "SYSDBA",
                                             const std::string& password = "masterkey") {
    std::vector<uint8_t> block{qel_dpb_version1, qel_dpb_user_name, static_cast<uint8_t>(user.size())};
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(qel_dpb_password);
    block.push_back(static_cast<uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    return block;
}

// The packet server of this process, listening on a free loopback port
// (and, when a pipe listen name is given, on that pipe too: "" is not one,
// "\\.@name" is), serving from its own thread until the object ends.
class WireServer {
public:
    explicit WireServer(const char* pipe_listen_name = nullptr) {
        PacketServerSettings settings = SRVR_read_settings();
        settings.tcp.service = "0";
        settings.tcp.bind_address = "127.0.0.1";
        settings.tcp.bind_retries = 0;
        settings.tcp.handshake_timeout_ms = 5000;
        settings.tcp.packet_timeout_ms = 5000;
        settings.idle_worker_ms = 500;
        settings.pipe.handshake_timeout_ms = 5000;
        settings.pipe.event_wait_ms = 5000;
        settings.pipe.send_timeout_ms = 5000;
        server_ = std::make_unique<PacketServer>(settings);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (!server_->listen(status)) {
            ADD_FAILURE() << "the packet server could not listen: " << status[1];
            return;
        }
        if (pipe_listen_name != nullptr && !server_->listen_pipe(pipe_listen_name, status)) {
            ADD_FAILURE() << "the packet server could not listen on a pipe: " << status[1];
            return;
        }
        runner_ = std::thread([this] { server_->run(); });
    }
    ~WireServer() { stop(); }
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    // Ends every connection and the server's threads.
    void stop() {
        if (runner_.joinable()) {
            server_->stop();
            runner_.join();
        }
    }

    uint16_t port() const { return server_->port_number(); }
    std::string pipe_name() const { return server_->pipe_name(); }
    uint32_t connections() const { return server_->connections(); }

    // Waits until the server holds `count` connections -> whether it did
    // within kClientWaitMs.
    bool wait_connections(uint32_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (server_->connections() == count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::unique_ptr<PacketServer> server_;
    std::thread runner_;
};

// A scratch root with logins (SYSDBA / masterkey, ALICE / secret) and a
// database in it made through the public API: T (A INTEGER, B VARCHAR(10)).
class WireDatabase {
public:
    explicit WireDatabase(const std::string& name = "wire.kdb") : file_(root_.path(name)) {
        const std::vector<uint8_t> block = wire_login_block();
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_db_handle db = 0;
        if (qel_create_database(status, 0, file_.c_str(), &db, static_cast<int16_t>(block.size()),
                                reinterpret_cast<const char*>(block.data()), 0) != 0) {
            ADD_FAILURE() << "create " << file_ << ": " << status[1];
            return;
        }
        run_ddl(&db, table_t());
        qel_detach_database(status, &db);
    }

    const std::string& file() const { return file_; }
    std::string path(const std::string& name) const { return root_.path(name); }

    // Runs a DYN string in a transaction of its own on `db`.
    static void run_ddl(qel_db_handle* db, const Dyn& dyn) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_tr_handle transaction = 0;
        ASSERT_EQ(qel_start_transaction(status, &transaction, 1, db, 0, nullptr), 0) << status[1];
        const std::vector<uint8_t> bytes = dyn.bytes();
        EXPECT_EQ(qel_ddl(status, db, &transaction, static_cast<int16_t>(bytes.size()),
                          reinterpret_cast<const char*>(bytes.data())),
                  0)
            << status[1];
        EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    }

private:
    static Dyn table_t() {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, "T").number(vtd__dyn_rel_sql_protection, 1);
        dyn.verb(vtd__dyn_def_sql_fld, "A").number(vtd__dyn_fld_type, blr_long).end();
        dyn.verb(vtd__dyn_def_sql_fld, "B").number(vtd__dyn_fld_type, blr_varying);
        dyn.number(vtd__dyn_fld_length, 10).end();
        return dyn.end().end();
    }

    ApiRoot root_;
    std::string file_;
};

// A client speaking packets: the hand-shake, the attach, transactions, and
// any packet through call().  It keeps its own port (mirror()) whose
// requests hold the message formats of the requests it compiled, so the
// data messages of WIRE_SEND packets encode and decode on its side too.
class WireClient : public TestClient {
public:
    WireClient() { set_owner(&mirror_); }
    ~WireClient() {
        WIRE_free_packet(&reply_);
        for (RemoteObjectSlot& slot : mirror_.objects) {
            if (slot.object != nullptr && slot.object->block_type == RemoteBlockType::request)
                REMOTE_release_request(static_cast<RemoteRequest*>(slot.object));
            slot.object = nullptr;
        }
    }

    // Connects and shakes hands -> whether the server accepted.
    bool open(uint16_t port) {
        const int version = shake(port);
        if (version <= 0)
            return false;
        mirror_.protocol_version = static_cast<uint16_t>(version);
        mirror_.flags |= PORT_symmetric;  // the first table's accept is symmetric
        return true;
    }

    // Sends the packet (encoded with the client's objects) and reads the
    // server's next packet into reply() -> whether one came.
    bool call(WirePacket* packet) {
        if (!send_packet(packet))
            return false;
        return next_reply();
    }
    bool send_packet(WirePacket* packet) { return send(encode_packet(packet, &mirror_)); }
    // The server's next packet, into reply().
    bool next_reply() {
        WIRE_free_packet(&reply_);
        return receive(&reply_);
    }
    WirePacket& reply() { return reply_; }

    // Of the last reply: the primary code of a response (-1 when it was
    // no response), its object id, and its status vector as text.
    QEL_STATUS code() const {
        const bool response = reply_.operation == WIRE_RESPONSE || reply_.operation == WIRE_RESPONSE_PIGGYBACK;
        return response ? reply_.response.status[1] : -1;
    }
    int16_t object() const { return reply_.response.object; }
    std::string text() const {
        if (code() < 0)
            return "operation " + std::to_string(reply_.operation);
        char buffer[512] = {};
        const QEL_STATUS* cursor = reply_.response.status;
        vtd__status_text(buffer, sizeof buffer, &cursor);
        return std::to_string(code()) + " " + buffer;
    }

    // WIRE_ATTACH (or WIRE_CREATE) -> the response's code (-1: no response).
    QEL_STATUS attach(const std::string& file, const std::vector<uint8_t>& block = wire_login_block(),
                      int32_t operation = WIRE_ATTACH) {
        WirePacket packet;
        packet.operation = operation;
        CSTR_point(&packet.attach.file, file.data(), static_cast<uint16_t>(file.size()));
        CSTR_point(&packet.attach.dpb, block.data(), static_cast<uint16_t>(block.size()));
        const bool answered = call(&packet);
        WIRE_free_packet(&packet);
        if (answered && code() == 0)
            attached_ = true;
        return answered ? code() : -1;
    }
    // WIRE_DETACH -> the code.
    QEL_STATUS detach() {
        const QEL_STATUS result = simple(WIRE_DETACH, 0);
        if (result == 0)
            attached_ = false;
        return result;
    }
    // WIRE_DROP_DATABASE -> the code.
    QEL_STATUS drop() {
        const QEL_STATUS result = simple(WIRE_DROP_DATABASE, 0);
        if (result == 0 || result == qel_drdb_completed_with_errs)
            attached_ = false;
        return result;
    }
    bool attached() const { return attached_; }

    // WIRE_START_TRANSACTION -> the new transaction's id (0: refused, see code()).
    int16_t start_transaction(const std::vector<uint8_t>& tpb = {}) {
        WirePacket packet;
        packet.operation = WIRE_START_TRANSACTION;
        CSTR_point(&packet.transaction.tpb, tpb.data(), static_cast<uint16_t>(tpb.size()));
        const bool answered = call(&packet);
        WIRE_free_packet(&packet);
        if (!answered || code() != 0)
            return 0;
        open_transactions_.push_back(object());
        return object();
    }
    // WIRE_COMMIT, WIRE_ROLLBACK, WIRE_PREPARE or a retaining form of
    // transaction `id` -> the code.
    QEL_STATUS end_transaction(int32_t operation, int16_t id) {
        const QEL_STATUS result = simple(operation, id);
        if (result == 0 && (operation == WIRE_COMMIT || operation == WIRE_ROLLBACK))
            std::erase(open_transactions_, id);
        return result;
    }
    // Rolls back every transaction start_transaction gave that is still
    // open (a test that failed half-way), so that the detach can go on.
    void roll_back_open() {
        const std::vector<int16_t> open = open_transactions_;
        for (const int16_t id : open)
            end_transaction(WIRE_ROLLBACK, id);
        open_transactions_.clear();
    }

    // A packet of the one-object form (ObjectRequest) -> the code.
    QEL_STATUS simple(int32_t operation, int16_t id) {
        WirePacket packet;
        packet.operation = operation;
        packet.object.object = id;
        const bool answered = call(&packet);
        WIRE_free_packet(&packet);
        return answered ? code() : -1;
    }

    // WIRE_COMPILE -> the request's id (0: refused); on success the
    // client's port gets the request's formats under the same id.
    int16_t compile(const std::vector<uint8_t>& blr) {
        WirePacket packet;
        packet.operation = WIRE_COMPILE;
        CSTR_point(&packet.compile.blr, blr.data(), static_cast<uint16_t>(blr.size()));
        const bool answered = call(&packet);
        WIRE_free_packet(&packet);
        if (!answered || code() != 0 || object() == 0)
            return 0;
        mirror_request(object(), blr);
        return object();
    }

    // A packet of the data form (WIRE_START, WIRE_SEND, WIRE_RECEIVE and
    // their combinations) -> whether a reply came; a form carrying a
    // message takes it from message(request, number).
    bool data(int32_t operation, int16_t request, int16_t transaction, int16_t number, int16_t messages,
              int16_t level = 0) {
        WirePacket packet;
        packet.operation = operation;
        packet.data = {request, level, transaction, number, messages};
        const bool answered = call(&packet);
        WIRE_free_packet(&packet);
        return answered;
    }

    // The client's copy of request `id` (null when none).
    RemoteRequest* mirrored(int16_t id) { return REMOTE_find<RemoteRequest>(&mirror_, static_cast<uint16_t>(id)); }
    // The message the client fills (before a send) or last read of message
    // `number` of request `id`.
    uint8_t* message(int16_t id, uint16_t number) {
        RemoteRequest* request = mirrored(id);
        if (request == nullptr || number >= request->slots.size() || request->slots[number].ring == nullptr)
            return nullptr;
        RemoteMessage* ring = request->slots[number].ring;
        ring->address = ring->buffer.data();
        return ring->address;
    }
    RemotePort& mirror() { return mirror_; }

private:
    void mirror_request(int16_t id, const std::vector<uint8_t>& blr) {
        if (RemoteBlock* old = REMOTE_find_object(&mirror_, static_cast<uint16_t>(id), RemoteBlockType::request)) {
            REMOTE_release_request(static_cast<RemoteRequest*>(old));
            REMOTE_release_object_id(&mirror_, static_cast<uint16_t>(id));
        }
        RemoteRequest* request = SRVR_parse_request(blr.data(), static_cast<uint32_t>(blr.size()));
        ASSERT_NE(request, nullptr);
        request->id = static_cast<uint16_t>(id);
        REMOTE_set_object(&mirror_, request, static_cast<uint16_t>(id));
    }

    RemotePort mirror_;
    WirePacket reply_;
    bool attached_ = false;
    std::vector<int16_t> open_transactions_;
};

// The fixture: database(), server(), and client() attached to the database.
class WireSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client_.open(server_.port()));
        ASSERT_EQ(client_.attach(database_.file()), 0) << client_.text();
    }
    void TearDown() override {
        for (auto& client : more_) {
            if (client->attached()) {
                client->roll_back_open();
                EXPECT_EQ(client->detach(), 0) << client->text();
            }
        }
        if (client_.attached()) {
            client_.roll_back_open();
            EXPECT_EQ(client_.detach(), 0) << client_.text();
        }
        more_.clear();
        client_.close();
        server_.stop();
    }

    // Another client, connected; attached to the database unless told not.
    WireClient& connect(bool attach = true) {
        WireClient& client = *more_.emplace_back(std::make_unique<WireClient>());
        EXPECT_TRUE(client.open(server_.port()));
        if (attach) {
            EXPECT_EQ(client.attach(database_.file()), 0) << client.text();
        }
        return client;
    }

    WireDatabase& database() { return database_; }
    WireServer& server() { return server_; }
    WireClient& client() { return client_; }

private:
    WireDatabase database_;
    WireServer server_;
    WireClient client_;
    std::vector<std::unique_ptr<WireClient>> more_;
};

}  // namespace Kolvane::test
