// The end of a connection: its open work rolled back, its prepared
// transactions left in limbo for another connection, every request,
// statement, blob and transaction it held given back, a refused detach
// purged, a full object table refused with the engine's object released,
// and a dropped socket torn down by the server.
#include "remote/server/connection_teardown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/api/transaction_calls.h"
#include "dispatch/handles/handle_table.h"
#include "remote/server/packet_dispatch.h"
#include "remote/server/serve_events.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/remote/server/memory_port.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;

const char* chars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }
int16_t size16(const Bytes& bytes) { return static_cast<int16_t>(bytes.size()); }

// Stores one row into T, A from message 0 (a long).
Bytes store_blr() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_store, blr_relation} +
           test::name_bytes("T") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
           test::name_bytes("A") + Bytes{blr_end, blr_eoc};
}

// Sends the count of T's rows as message 0 (one long).
Bytes count_blr() {
    return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                 blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
           test::name_bytes("T") + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

int disconnects = 0;
void count_disconnect(RemotePort*) { ++disconnects; }

// A connection served in this process without a socket: a memory port
// past its hand-shake and attached to the wire database through the
// packet handlers, and an attachment of the test's own beside it.
class ConnectionTeardown : public ::testing::Test {
protected:
    void SetUp() override {
        disconnects = 0;
        port_.operations.disconnect = count_disconnect;
        WirePacket connect;
        test::make_connect(&connect, test::kFirstTable);
        ASSERT_EQ(SRVR_process_packet(&port_, &connect, &send_), PacketOutcome::keep);
        bytes_before_ = REMOTE_block_bytes();
        WirePacket attach;
        attach.operation = WIRE_ATTACH;
        const std::string& file = database_.file();
        const std::vector<uint8_t> block = test::wire_login_block();
        CSTR_point(&attach.attach.file, file.data(), static_cast<uint16_t>(file.size()));
        CSTR_point(&attach.attach.dpb, block.data(), static_cast<uint16_t>(block.size()));
        ASSERT_EQ(serve(&attach), 0);
        ASSERT_NE(port_.context, nullptr);
        const std::vector<uint8_t> login = test::wire_login_block();
        ASSERT_EQ(qel_attach_database(status_, 0, file.c_str(), &own_, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0);
    }
    void TearDown() override {
        if (port_.context != nullptr)
            SRVR_disconnect_port(&port_, &send_, nullptr);
        if (own_)
            qel_detach_database(status_, &own_);
    }

    // Serves the packet on the port -> the code of the response it got.
    QEL_STATUS serve(WirePacket* packet) {
        const size_t before = port_.sent.size();
        EXPECT_EQ(SRVR_process_packet(&port_, packet, &send_), PacketOutcome::keep);
        REMOTE_free_packet(&port_, &send_);
        WirePacket answer;
        if (port_.sent.size() != before + 1 || !port_.decode_sent(before, &answer))
            return -1;
        object_ = answer.response.object;
        const QEL_STATUS code = answer.operation == WIRE_RESPONSE ? answer.response.status[1] : -1;
        WIRE_free_packet(&answer);
        return code;
    }
    // WIRE_START_TRANSACTION -> the transaction (null: refused).
    RemoteTransaction* start() {
        WirePacket packet;
        packet.operation = WIRE_START_TRANSACTION;
        last_code_ = serve(&packet);
        return last_code_ == 0 ? REMOTE_find<RemoteTransaction>(&port_, static_cast<uint16_t>(object_)) : nullptr;
    }
    QEL_STATUS end(int32_t operation, const RemoteTransaction* transaction) {
        WirePacket packet;
        packet.operation = operation;
        packet.object.object = static_cast<int16_t>(transaction->id);
        return serve(&packet);
    }

    // Stores a row in the port's transaction (or in the engine transaction
    // `handle`), through the API on the port's attachment.
    void store_row(qel_tr_handle handle, int32_t value) {
        const Bytes blr = store_blr();
        ASSERT_EQ(qel_transact_request(status_, &port_.context->handle, &handle, size16(blr), chars(blr),
                                       sizeof value, reinterpret_cast<const char*>(&value), 0, nullptr),
                  0)
            << status_[1];
    }
    // T's committed rows as the test's own attachment sees them.
    int32_t committed_rows() {
        qel_tr_handle transaction = 0;
        qel_req_handle request = 0;
        int32_t count = -1;
        const Bytes blr = count_blr();
        EXPECT_EQ(qel_start_transaction(status_, &transaction, 1, &own_, 0, nullptr), 0);
        EXPECT_EQ(qel_compile_request(status_, &own_, &request, size16(blr), chars(blr)), 0);
        EXPECT_EQ(qel_start_request(status_, &request, &transaction, 0), 0);
        EXPECT_EQ(qel_receive(status_, &request, 0, sizeof count, &count, 0), 0);
        qel_release_request(status_, &request);
        qel_commit_transaction(status_, &transaction);
        return count;
    }
    // Drops the database from the test's own attachment: refused while any
    // other attachment (the port's) is left.
    QEL_STATUS drop_database() { return qel_drop_database(status_, &own_); }

    std::string log() const { return test::server_log(); }

    test::WireDatabase database_;
    test::MemoryPort port_;
    WirePacket send_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    qel_db_handle own_ = 0;
    int16_t object_ = 0;
    QEL_STATUS last_code_ = 0;
    int64_t bytes_before_ = 0;
};

TEST_F(ConnectionTeardown, OpenWorkIsRolledBackAndEverythingTheConnectionHeldIsFreed) {
    RemoteTransaction* first = start();
    RemoteTransaction* second = start();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    store_row(first->handle, 1);
    store_row(second->handle, 2);
    RemoteDatabase* database = port_.context;

    // A compiled request, a blob being written and a statement, as their
    // handlers record them.
    auto* request = new RemoteRequest(0);
    const Bytes blr = count_blr();
    ASSERT_EQ(qel_compile_request(status_, &database->handle, &request->handle, size16(blr), chars(blr)), 0);
    request->database = database;
    request->id = REMOTE_get_object_id(&port_, request);
    request->next = database->requests;
    database->requests = request;
    const qel_req_handle engine_request = request->handle;

    auto* blob = new RemoteBlob;
    QEL_QUAD blob_id{};
    ASSERT_EQ(qel_create_blob2(status_, &database->handle, &first->handle, &blob->handle, &blob_id, 0, nullptr), 0);
    blob->database = database;
    blob->transaction = first;
    blob->id = REMOTE_get_object_id(&port_, blob);
    first->blobs = blob;

    auto* statement = new RemoteStatement;
    statement->database = database;
    statement->ring = statement->buffer = REMOTE_make_ring(16, 0);
    statement->id = REMOTE_get_object_id(&port_, statement);
    database->statements = statement;

    SRVR_disconnect_port(&port_, &send_, nullptr);

    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(port_.context, nullptr);
    EXPECT_TRUE(port_.objects.empty());
    EXPECT_EQ(REMOTE_block_bytes(), bytes_before_) << "remote objects left behind";
    EXPECT_EQ(committed_rows(), 0);
    qel_req_handle released = engine_request;
    char info[16] = {};
    EXPECT_NE(qel_request_info(status_, &released, 0, 1, "\x04", sizeof info, info), 0) << "request still there";
    EXPECT_EQ(log().find("purging"), std::string::npos);
    EXPECT_EQ(drop_database(), 0) << "the connection's attachment stayed: " << status_[1];
}

TEST_F(ConnectionTeardown, PreparedTransactionStaysInLimboForAnotherConnection) {
    RemoteTransaction* transaction = start();
    ASSERT_NE(transaction, nullptr);
    store_row(transaction->handle, 7);
    char info[16] = {};
    ASSERT_EQ(qel_transaction_info(status_, &transaction->handle, 1, "\x04", sizeof info, info), 0);
    ASSERT_EQ(info[0], 4);
    const int length = static_cast<uint8_t>(info[1]) | static_cast<uint8_t>(info[2]) << 8;
    uint8_t number[4] = {};
    for (int i = 0; i < length && i < 4; ++i)
        number[i] = static_cast<uint8_t>(info[3 + i]);
    ASSERT_EQ(end(WIRE_PREPARE, transaction), 0);

    SRVR_disconnect_port(&port_, &send_, nullptr);
    EXPECT_EQ(log().find("purging"), std::string::npos);

    // Neither committed nor rolled back: another connection decides.
    qel_tr_handle reconnected = 0;
    ASSERT_EQ(qel_reconnect_transaction(status_, &own_, &reconnected, sizeof number,
                                        reinterpret_cast<const char*>(number)),
              0)
        << status_[1];
    ASSERT_EQ(qel_commit_transaction(status_, &reconnected), 0) << status_[1];
    EXPECT_EQ(committed_rows(), 1);
}

TEST_F(ConnectionTeardown, ARefusedDetachPurgesTheAttachmentAndSaysSo) {
    // An engine transaction the connection's records do not know of keeps
    // the detach from going through.
    qel_tr_handle stray = 0;
    ASSERT_EQ(qel_start_transaction(status_, &stray, 1, &port_.context->handle, 0, nullptr), 0);
    store_row(stray, 3);

    SRVR_disconnect_port(&port_, &send_, nullptr);

    const std::string text = log();
    EXPECT_NE(text.find("SERVER/disconnect_port: detach of the connection test failed, purging its attachment"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("purge of the attachment"), std::string::npos) << text;
    EXPECT_EQ(committed_rows(), 0);
    EXPECT_EQ(drop_database(), 0) << "the purged attachment stayed: " << status_[1];
    EXPECT_EQ(DISP_forget_transaction(status_, &stray), 0);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(ConnectionTeardown, AFullObjectTableRefusesAndTheEngineObjectGoesBack) {
    RemoteTransaction* transaction = start();
    ASSERT_NE(transaction, nullptr);
    RemoteBlock filler(RemoteBlockType::vector, 0);
    std::vector<uint16_t> filled;
    for (uint16_t id = 1; id <= kRemoteMaxObjectId; ++id) {
        if (id >= port_.objects.size() || port_.objects[id].object == nullptr) {
            ASSERT_EQ(REMOTE_set_object(&port_, &filler, id), id);
            filled.push_back(id);
        }
    }
    const Bytes blr = count_blr();
    struct {
        const char* name;
        int32_t operation;
    } cases[] = {
        {"transaction", WIRE_START_TRANSACTION},
        {"request", WIRE_COMPILE},
        {"blob", WIRE_CREATE_BLOB2},
        {"statement", WIRE_ALLOCATE_STATEMENT},
    };
    for (const auto& c : cases) {
        WirePacket packet;
        packet.operation = c.operation;
        CSTR_point(&packet.compile.blr, blr.data(), static_cast<uint16_t>(blr.size()));
        packet.blob.transaction = static_cast<int16_t>(transaction->id);
        const uint32_t handles = DISP_handle_count();
        object_ = -1;
        EXPECT_EQ(serve(&packet), qel_too_many_handles) << c.name;
        EXPECT_EQ(object_, 0) << c.name;
        // The engine's object made for it is given back at once.
        EXPECT_EQ(DISP_handle_count(), handles) << c.name;
        WIRE_free_packet(&packet);
    }
    for (uint16_t id : filled)
        REMOTE_release_object_id(&port_, id);

    // Nothing the refusals made stays open: the detach goes through.
    SRVR_disconnect_port(&port_, &send_, nullptr);
    EXPECT_EQ(log().find("purging"), std::string::npos);
    EXPECT_EQ(drop_database(), 0) << status_[1];
}

TEST_F(ConnectionTeardown, QueuedEventsAreCancelledAndALateDeliveryFindsNothing) {
    const uint32_t keys = REMOTE_event_keys();
    // A first interest is answered at once with the counts so far: the
    // connection queues one with those counts, which stays queued.
    const Bytes events = {1, 3, 'E', 'V', 'T', 0, 0, 0, 0};
    Bytes block(events.size());
    ASSERT_EQ(qel_wait_for_event(status_, &own_, static_cast<uint16_t>(events.size()), events.data(), block.data()),
              0);
    WirePacket packet;
    packet.operation = WIRE_QUEUE_EVENTS;
    CSTR_point(&packet.event.items, block.data(), static_cast<uint16_t>(block.size()));
    packet.event.routine = 1;
    packet.event.argument = 2;
    packet.event.event_id = 3;
    ASSERT_EQ(serve(&packet), 0);
    WIRE_free_packet(&packet);
    ASSERT_NE(port_.context->events, nullptr);
    EXPECT_NE(port_.context->events->id, 0u) << "not queued";
    const uint32_t key = port_.context->events->key;
    EXPECT_EQ(REMOTE_event_keys(), keys + 1);

    SRVR_disconnect_port(&port_, &send_, nullptr);
    EXPECT_EQ(REMOTE_event_keys(), keys);

    // A delivery that was already on its way finds nothing, and a post of
    // the event reaches no registration of the connection (ASan sees any
    // touch of the freed event).
    SRVR_event_delivered(reinterpret_cast<void*>(static_cast<uintptr_t>(key)), 0, nullptr);
    qel_tr_handle transaction = 0;
    const Bytes post = Bytes{blr_version5, blr_begin, blr_post, blr_literal, blr_text2, 3, 0} + test::word_bytes(3) +
                       Bytes{'E', 'V', 'T', blr_end, blr_eoc};
    ASSERT_EQ(qel_start_transaction(status_, &transaction, 1, &own_, 0, nullptr), 0);
    ASSERT_EQ(qel_transact_request(status_, &own_, &transaction, static_cast<uint16_t>(post.size()), chars(post), 0,
                                   nullptr, 0, nullptr),
              0)
        << status_[1];
    ASSERT_EQ(qel_commit_transaction(status_, &transaction), 0);
    EXPECT_EQ(drop_database(), 0) << status_[1];
}

TEST_F(ConnectionTeardown, AnEventChannelIsLeftToItsOwner) {
    test::MemoryPort channel;
    channel.operations.disconnect = count_disconnect;
    channel.flags |= PORT_event_channel;
    RemoteDatabase* database = new RemoteDatabase;
    channel.context = database;
    SRVR_disconnect_port(&channel, nullptr, nullptr);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(channel.context, database);
    EXPECT_EQ(channel.flags & PORT_tearing_down, 0);

    // A port that never attached is only disconnected.
    test::MemoryPort bare;
    bare.operations.disconnect = count_disconnect;
    SRVR_disconnect_port(&bare, nullptr, nullptr);
    EXPECT_EQ(disconnects, 1);
    EXPECT_NE(bare.flags & PORT_tearing_down, 0);
}

// ---- over the wire ----

class WireTeardown : public test::WireSessionTest {};

TEST_F(WireTeardown, ADroppedSocketEndsItsAttachmentAndFreesItsObjects) {
    ASSERT_TRUE(server().wait_connections(1));
    const int64_t before = REMOTE_block_bytes();
    {
        test::WireClient dropped;
        ASSERT_TRUE(dropped.open(server().port()));
        ASSERT_EQ(dropped.attach(database().file()), 0) << dropped.text();
        const int16_t transaction = dropped.start_transaction();
        ASSERT_NE(transaction, 0) << dropped.text();
        ASSERT_NE(dropped.start_transaction(), 0) << dropped.text();
        // A cursor left open.
        WirePacket packet;
        packet.operation = WIRE_ALLOCATE_STATEMENT;
        ASSERT_TRUE(dropped.call(&packet));
        ASSERT_EQ(dropped.code(), 0) << dropped.text();
        const int16_t statement = dropped.object();
        const std::string sql = "SELECT A FROM T";
        packet.operation = WIRE_PREPARE_STATEMENT;
        packet.sql_statement.transaction = transaction;
        packet.sql_statement.statement = statement;
        packet.sql_statement.dialect = 3;
        CSTR_point(&packet.sql_statement.text, sql.data(), static_cast<uint16_t>(sql.size()));
        ASSERT_TRUE(dropped.call(&packet));
        ASSERT_EQ(dropped.code(), 0) << dropped.text();
        // The client's own record of the statement, which its encode of
        // the execute reads.
        RemoteStatement mirrored;
        REMOTE_set_object(&dropped.mirror(), &mirrored, static_cast<uint16_t>(statement));
        packet.operation = WIRE_EXECUTE;
        packet.sql_data.statement = statement;
        packet.sql_data.transaction = transaction;
        const bool executed = dropped.call(&packet);
        REMOTE_release_object_id(&dropped.mirror(), static_cast<uint16_t>(statement));
        ASSERT_TRUE(executed);
        ASSERT_EQ(dropped.code(), 0) << dropped.text();
        WIRE_free_packet(&packet);
        dropped.close();  // mid-transaction, without a word
    }
    ASSERT_TRUE(server().wait_connections(1));
    EXPECT_EQ(REMOTE_block_bytes(), before);
    // The connection that stays is served as before.
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

TEST_F(WireTeardown, ASecondAttachOnOneConnectionIsRefusedAndTheFirstStays) {
    EXPECT_EQ(client().attach(database().file()), qel_dbbnotzer);
    EXPECT_EQ(client().attach(database().file(), test::wire_login_block(), WIRE_CREATE), qel_dbbnotzer);
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
}

}  // namespace
}  // namespace Kolvane
