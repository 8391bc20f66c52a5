// Transactions on the wire: commit and rollback as another connection sees
// them, the retaining forms, prepare and reconnect of a limbo transaction
// from another connection, ids that name nothing of this connection, and
// a full object table that gives the engine's transaction up again.
#include "remote/server/serve_transactions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote/server/serve_databases.h"
#include "remote/server/serve_requests.h"
#include "tests/remote/server/memory_port.h"
#include "tests/remote/server/wire_blr.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::WireClient;

// Copies the four bytes with memcpy because a byte pointer promises no int32_t alignment. The
// value is read in the byte order of this machine, and the message must hold at least four bytes.
int32_t long_at(const uint8_t* message) {
    int32_t value = 0;
    std::memcpy(&value, message, sizeof value);
    return value;
}

// Stores `value` in T in the transaction -> the transaction's number (-1
// on failure).
int32_t store(WireClient& client, int16_t transaction, int32_t value) {
    const int16_t request = client.compile(test::store_blr());
    EXPECT_NE(request, 0) << client.text();
    // The value has to be in message 0 of the client's request before the next call, which starts
    // the request and sends that message in one step.
    std::memcpy(client.message(request, 0), &value, sizeof value);
    if (!client.data(WIRE_START_AND_SEND, request, transaction, 0, 1) || client.code() != 0) {
        ADD_FAILURE() << client.text();
        return -1;
    }
    const bool received = client.data(WIRE_RECEIVE, request, transaction, 1, 1);
    // A receive can be answered by something other than WIRE_SEND, such as a response that carries
    // an error. Message 1 is read only after a WIRE_SEND; otherwise the result is -1, which
    // callers tell apart from a real number by testing for > 0.
    const int32_t number = received && client.reply().operation == WIRE_SEND ? long_at(client.message(request, 1)) : -1;
    EXPECT_EQ(client.simple(WIRE_RELEASE, request), 0) << client.text();
    return number;
}

// The rows of T a new transaction of the client sees.
int32_t count(WireClient& client) {
    // A transaction of its own for each call, so the result reflects what is committed when the
    // count is taken and not an older view.
    const int16_t transaction = client.start_transaction();
    const int16_t request = client.compile(test::count_rows_blr());
    int32_t rows = -1;
    // One request brings two packets here: first the piggyback response to the start, then the
    // WIRE_SEND with the row count in message 0. Both must be taken in this order. If any step
    // fails, rows stays -1, so a failure can't pass for an empty table.
    if (client.data(WIRE_START_AND_RECEIVE, request, transaction, 0, 0) &&
        client.reply().operation == WIRE_RESPONSE_PIGGYBACK && client.next_reply() &&
        client.reply().operation == WIRE_SEND)
        rows = long_at(client.message(request, 0));
    EXPECT_EQ(client.simple(WIRE_RELEASE, request), 0) << client.text();
    EXPECT_EQ(client.end_transaction(WIRE_COMMIT, transaction), 0) << client.text();
    return rows;
}

class ServeTransactions : public test::WireSessionTest {};

TEST_F(ServeTransactions, AnotherConnectionSeesCommitsAndNoRollbacks) {
    WireClient& other = connect();
    int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    EXPECT_GT(store(client(), transaction, 1), 0);
    // The row exists only inside the first client's open transaction, so the other connection
    // counts 0 here and 1 once the commit below is answered.
    EXPECT_EQ(count(other), 0);  // not yet committed
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
    EXPECT_EQ(count(other), 1);
    // The id ended with its transaction.
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), qel_bad_trans_handle);

    transaction = client().start_transaction();
    EXPECT_GT(store(client(), transaction, 2), 0);
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
    // Still the 1 row from the first half: the row with value 2 went with the rollback.
    EXPECT_EQ(count(other), 1);
}

TEST_F(ServeTransactions, RetainingFormsKeepTheId) {
    WireClient& other = connect();
    // This one id serves all three stores. Value 1 is kept by the retaining commit, value 2 is
    // dropped by the retaining rollback and value 3 is kept by the final commit, hence the 2 rows
    // at the end.
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    store(client(), transaction, 1);
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT_RETAINING, transaction), 0) << client().text();
    EXPECT_EQ(count(other), 1);
    store(client(), transaction, 2);
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK_RETAINING, transaction), 0) << client().text();
    store(client(), transaction, 3);
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
    EXPECT_EQ(count(other), 2);
}

TEST_F(ServeTransactions, IdsOfAnotherConnectionOrKindNameNothing) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0);
    WireClient& other = connect();
    // A live object of the same connection but of another kind, so its id is in use and yet must
    // not be accepted as a transaction.
    const int16_t request = client().compile(test::count_rows_blr());
    ASSERT_NE(request, 0);
    struct {
        WireClient* client;
        int32_t operation;
        int16_t id;
    } cases[] = {
        {&other, WIRE_COMMIT, transaction},  // the other port has no such object
        {&other, WIRE_PREPARE, transaction},
        {&client(), WIRE_ROLLBACK, request},  // a request's id
        {&client(), WIRE_COMMIT, 0},
        {&client(), WIRE_COMMIT, -1},
        {&client(), WIRE_COMMIT_RETAINING, 30000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.client->end_transaction(c.operation, c.id), qel_bad_trans_handle) << c.operation << " " << c.id;
    WirePacket packet;
    packet.operation = WIRE_PREPARE2;
    // The same wrong-kind id as in the table above, sent through the prepare form that has its own
    // packet body.
    packet.prepare2.transaction = request;
    ASSERT_TRUE(client().call(&packet));
    EXPECT_EQ(client().code(), qel_bad_trans_handle);
    // The refused calls must leave both real objects as they were: the request can still be
    // released and the transaction can still commit.
    EXPECT_EQ(client().simple(WIRE_RELEASE, request), 0);
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

TEST_F(ServeTransactions, PreparedTransactionIsReconnectedAndCommittedElsewhere) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0);
    // Object ids belong to one connection, so the other connection can't use `transaction`. This
    // number is what identifies the transaction there.
    const int32_t number = store(client(), transaction, 5);
    ASSERT_GT(number, 0);
    const std::string description = "two-phase";
    WirePacket packet;
    packet.operation = WIRE_PREPARE2;
    packet.prepare2.transaction = transaction;
    CSTR_point(&packet.prepare2.description, description.data(), static_cast<uint16_t>(description.size()));
    ASSERT_TRUE(client().call(&packet));
    WIRE_free_packet(&packet);
    ASSERT_EQ(client().code(), 0) << client().text();

    WireClient& other = connect();
    std::vector<uint8_t> bytes(4);
    // The reconnect carries the transaction number as four raw bytes in the tpb field, in the
    // machine's own byte order.
    std::memcpy(bytes.data(), &number, 4);
    packet.operation = WIRE_RECONNECT;
    CSTR_point(&packet.transaction.tpb, bytes.data(), static_cast<uint16_t>(bytes.size()));
    ASSERT_TRUE(other.call(&packet));
    WIRE_free_packet(&packet);
    ASSERT_EQ(other.code(), 0) << other.text();
    // The reconnected transaction gets an id in the other connection's own table, and the commit
    // has to use that one.
    const int16_t limbo = other.object();
    ASSERT_NE(limbo, 0);
    EXPECT_EQ(other.end_transaction(WIRE_COMMIT, limbo), 0) << other.text();
    // The first client never sends a commit, so seeing the row proves that the commit through the
    // reconnected id took effect.
    EXPECT_EQ(count(other), 1);
}

TEST_F(ServeTransactions, ReconnectOfNoLimboTransactionIsRefused) {
    const int16_t active = client().start_transaction();
    const int32_t number = store(client(), active, 1);
    // The first candidate is a real transaction that is still active and was never prepared; the
    // second is a number that was not handed out in this test. Both must be refused, whatever the
    // exact error code.
    for (const int32_t candidate : {number, 999999}) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &candidate, 4);
        WirePacket packet;
        packet.operation = WIRE_RECONNECT;
        CSTR_point(&packet.transaction.tpb, bytes.data(), static_cast<uint16_t>(bytes.size()));
        WireClient& other = connect();
        ASSERT_TRUE(other.call(&packet));
        WIRE_free_packet(&packet);
        EXPECT_NE(other.code(), 0) << candidate;
        EXPECT_EQ(other.object(), 0);
        // The connection goes on.
        EXPECT_EQ(count(other), 0);
    }
    // The failed reconnect to this transaction's number must not have taken it from its owner, who
    // can still end it.
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, active), 0) << client().text();
}

// ---- a full object table, served on a port without a socket ----

class FullTable : public ::testing::Test {
protected:
    void SetUp() override {
        port_.protocol_version = 10;  // whole status codes in the answers
        WirePacket attach;
        const std::vector<uint8_t> block = test::wire_login_block();
        attach.operation = WIRE_ATTACH;
        CSTR_point(&attach.attach.file, database_.file().data(), static_cast<uint16_t>(database_.file().size()));
        CSTR_point(&attach.attach.dpb, block.data(), static_cast<uint16_t>(block.size()));
        WirePacket send;
        SRVR_serve_attach_database(&port_, &attach, &send);
        ASSERT_EQ(last_code(), 0);
        // Every id the table can give is taken.
        for (uint32_t id = 1; id <= kRemoteMaxObjectId; ++id)
            REMOTE_set_object(&port_, &filler_, static_cast<uint16_t>(id));
    }
    void TearDown() override {
        // The entries are cleared before the detach, so it doesn't meet the filler objects. The
        // counter is wider than the 16-bit id, so the loop ends even if the highest id is the
        // largest 16-bit value.
        for (uint32_t id = 1; id <= kRemoteMaxObjectId; ++id)
            REMOTE_release_object_id(&port_, static_cast<uint16_t>(id));
        // A transaction the server kept would refuse the detach.
        WirePacket detach, send;
        detach.operation = WIRE_DETACH;
        SRVR_serve_detach_database(&port_, &detach, &send);
        EXPECT_EQ(last_code(), 0);
    }

    QEL_STATUS last_code() {
        WirePacket answer;
        // Reads the last packet the port sent, so at least one must have been sent before; with
        // none, the index would wrap around. Element 1 of the status vector holds the error code,
        // 0 for success.
        EXPECT_TRUE(port_.decode_sent(port_.sent.size() - 1, &answer));
        const QEL_STATUS code = answer.response.status[1];
        WIRE_free_packet(&answer);
        return code;
    }

    test::WireDatabase database_;
    test::MemoryPort port_;
    // Stands under every id at once. It is declared after port_ and so destroyed before it, which
    // is why TearDown has to take it out of the table first.
    RemoteTransaction filler_;
};

TEST_F(FullTable, TheEngineObjectIsGivenUpAgain) {
    // Measured after the attach and the filling, so only blocks left behind by the two refused
    // calls below can change the figure.
    const int64_t bytes = REMOTE_block_bytes();
    WirePacket start, send;
    start.operation = WIRE_START_TRANSACTION;
    SRVR_serve_start_transaction(&port_, &start, &send);
    EXPECT_EQ(last_code(), qel_too_many_handles);
    // The refused transaction must not stay linked to the database context either, since no id
    // would exist to end it by.
    EXPECT_EQ(port_.context->transactions, nullptr);

    // The same check for a compiled request, which also needs an id from the full table.
    const test::Bytes blr = test::count_rows_blr();
    WirePacket compile;
    compile.operation = WIRE_COMPILE;
    CSTR_point(&compile.compile.blr, blr.data(), static_cast<uint16_t>(blr.size()));
    SRVR_serve_compile_request(&port_, &compile, &send);
    EXPECT_EQ(last_code(), qel_too_many_handles);
    EXPECT_EQ(port_.context->requests, nullptr);
    EXPECT_EQ(REMOTE_block_bytes(), bytes);
}

}  // namespace
}  // namespace Kolvane
