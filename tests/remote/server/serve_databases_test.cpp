// The database packets on the wire: attach and create with the port's user
// label in the block, detach and drop with everything the database held,
// service sessions, and the refusals of a second attachment and of packets
// before any.
#include "remote/server/serve_databases.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/remote/server/wire_blr.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::WireClient;

class ServeDatabases : public test::WireSessionTest {};

TEST_F(ServeDatabases, AttachStartCommitDetach) {
    // client() comes already attached to the file of database(), so a transaction can start at
    // once.
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
    // The commit has to come first: the engine refuses a detach while a transaction is open.
    EXPECT_EQ(client().detach(), 0) << client().text();
    // The port may attach again once the first attachment is over.
    EXPECT_EQ(client().attach(database().file()), 0) << client().text();
}

TEST(ServeDatabasesBlock, UserLabelReplacesTheClientsOwn) {
    using Bytes = std::vector<uint8_t>;
    // `version` is the byte that opens the block when the client sent none; otherwise the client's
    // first byte stays. Items 19 are dropped wherever they stand, and the port's user goes to the
    // end as 19, length and name. A port without a user adds nothing.
    struct {
        const char* label;
        std::string user;
        Bytes block;
        uint8_t version;
        Bytes expected;
    } cases[] = {
        {"no block", "ann", {}, 1, {1, 19, 3, 'a', 'n', 'n'}},
        {"service block", "ann", {}, 2, {2, 19, 3, 'a', 'n', 'n'}},
        {"client's item 19 dropped",
         "ann",
         {1, 28, 1, 'x', 19, 4, 'r', 'o', 'o', 't', 29, 1, 'y'},
         1,
         {1, 28, 1, 'x', 29, 1, 'y', 19, 3, 'a', 'n', 'n'}},
        {"two items 19", "b", {1, 19, 1, 'r', 19, 0}, 1, {1, 19, 1, 'b'}},
        {"no label: the block less its item 19", "", {1, 28, 1, 'x', 19, 1, 'r'}, 1, {1, 28, 1, 'x'}},
        {"an item past the end is kept as it came", "c", {1, 28, 9, 'x'}, 1, {1, 28, 9, 'x', 19, 1, 'c'}},
        {"a lone code at the end", "c", {1, 28}, 1, {1, 28, 19, 1, 'c'}},
    };
    for (const auto& c : cases) {
        RemotePort port;
        port.user_name = c.user;
        EXPECT_EQ(SRVR_user_block(&port, c.block.data(), static_cast<uint32_t>(c.block.size()), c.version), c.expected)
            << c.label;
    }
    // A label longer than an item holds is cut to 255 bytes.
    RemotePort port;
    port.user_name = std::string(300, 'u');
    // A null block of length 0 counts as no block. The result is the version byte, the code 19,
    // one length byte and 255 letters, since one byte cannot hold 300.
    const Bytes block = SRVR_user_block(&port, nullptr, 0, 1);
    ASSERT_EQ(block.size(), 3u + 255u);
    EXPECT_EQ(block[2], 255);
}

TEST_F(ServeDatabases, SecondAttachmentOnOnePortIsRefused) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0);
    for (const int32_t operation : {WIRE_ATTACH, WIRE_CREATE, WIRE_SERVICE_ATTACH}) {
        WirePacket packet;
        packet.operation = operation;
        // The create gets a name that does not exist yet, so the check below shows that the
        // refusal came without a file being made.
        const std::string name = operation == WIRE_CREATE ? database().path("second.kdb") : database().file();
        CSTR_point(&packet.attach.file, name.data(), static_cast<uint16_t>(name.size()));
        ASSERT_TRUE(client().call(&packet));
        EXPECT_EQ(client().code(), qel_dbbnotzer) << operation;
        EXPECT_NE(::access(database().path("second.kdb").c_str(), F_OK), 0);
    }
    // The first attachment and its transaction are untouched.
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

TEST_F(ServeDatabases, PacketsBeforeAnAttachAreAnsweredWithErrors) {
    WireClient& fresh = connect(false);
    struct {
        int32_t operation;
        QEL_STATUS code;
    } cases[] = {
        {WIRE_DETACH, qel_bad_db_handle},
        {WIRE_DROP_DATABASE, qel_bad_db_handle},
        {WIRE_START_TRANSACTION, qel_bad_db_handle},
        {WIRE_COMPILE, qel_bad_db_handle},
        {WIRE_COMMIT, qel_bad_db_handle},
        {WIRE_ROLLBACK, qel_bad_db_handle},
        {WIRE_PREPARE2, qel_bad_db_handle},
        {WIRE_DDL, qel_bad_db_handle},
        {WIRE_RELEASE, qel_bad_db_handle},
        {WIRE_SERVICE_DETACH, qel_bad_svc_handle},
        {WIRE_SERVICE_START, qel_bad_svc_handle},
    };
    for (const auto& c : cases) {
        WirePacket packet;
        packet.operation = c.operation;
        // Object 1 names nothing on this port, yet the answer is about the missing database or
        // service: that is looked at ahead of the object.
        packet.object.object = 1;
        ASSERT_TRUE(fresh.call(&packet)) << c.operation;
        EXPECT_EQ(fresh.code(), c.code) << c.operation;
    }
    for (const int32_t operation : {WIRE_START, WIRE_RECEIVE}) {
        EXPECT_TRUE(fresh.data(operation, 1, 1, 0, 0));
        EXPECT_EQ(fresh.code(), qel_bad_db_handle) << operation;
    }
    // The refusals have not used up the connection: it can still attach.
    EXPECT_EQ(fresh.attach(database().file()), 0) << fresh.text();
}

TEST_F(ServeDatabases, FailedAttachesLeaveTheConnectionUsable) {
    WireClient& fresh = connect(false);
    // A missing file, a wrong password, an empty name and one of 400 characters. None may leave a
    // half-made attachment behind, or the last attach would be turned down as a second one on the
    // port.
    EXPECT_NE(fresh.attach(database().path("missing.kdb")), 0);
    EXPECT_NE(fresh.attach(database().file(), test::wire_login_block("SYSDBA", "wrong")), 0);
    EXPECT_NE(fresh.attach(""), 0);
    EXPECT_NE(fresh.attach(std::string(400, 'n')), 0);
    EXPECT_EQ(fresh.attach(database().file()), 0) << fresh.text();
}

TEST_F(ServeDatabases, CreateAndDropOverTheWire) {
    WireClient& maker = connect(false);
    const std::string file = database().path("made.kdb");
    // The create leaves the port attached to the new database, so the transaction below needs no
    // attach of its own.
    ASSERT_EQ(maker.attach(file, test::wire_login_block(), WIRE_CREATE), 0) << maker.text();
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    const int16_t transaction = maker.start_transaction();
    EXPECT_NE(transaction, 0) << maker.text();
    EXPECT_EQ(maker.end_transaction(WIRE_COMMIT, transaction), 0);
    EXPECT_EQ(maker.drop(), 0) << maker.text();
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    // The drop has ended the attachment as well, so there is nothing left to detach.
    EXPECT_EQ(maker.simple(WIRE_DETACH, 0), qel_bad_db_handle);
}

TEST_F(ServeDatabases, DetachFreesEveryObjectOfTheDatabase) {
    // Taken before the transaction and the request exist; the total must grow with them and come
    // back to this exact figure after the detach.
    const int64_t before = REMOTE_block_bytes();
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0);
    // Compiled with a plain packet: the client keeps no copy of it.
    const test::Bytes blr = test::count_rows_blr();
    WirePacket packet;
    packet.operation = WIRE_COMPILE;
    CSTR_point(&packet.compile.blr, blr.data(), static_cast<uint16_t>(blr.size()));
    ASSERT_TRUE(client().call(&packet));
    const int16_t request = client().object();
    ASSERT_NE(request, 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_START, request, transaction, 0, 0));
    EXPECT_GT(REMOTE_block_bytes(), before);
    // The engine refuses a detach while a transaction is open: nothing goes.
    EXPECT_NE(client().detach(), 0);
    // The refused detach left the transaction alive, so it can still be ended, and this clears the
    // way for the next detach.
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
    // The request goes with the attachment.
    EXPECT_EQ(client().detach(), 0) << client().text();
    EXPECT_EQ(REMOTE_block_bytes(), before);
    // The number of the request no longer matters: without a database the release is refused for
    // that.
    EXPECT_EQ(client().simple(WIRE_RELEASE, request), qel_bad_db_handle);
}

TEST_F(ServeDatabases, ServiceSessions) {
    WireClient& fresh = connect(false);
    struct {
        std::string name;
        QEL_STATUS code;
    } cases[] = {
        {"service_mgr", qel_service_att_err},  // the services manager wants a user
        {"", qel_service_att_err},
    };
    for (const auto& c : cases) {
        WirePacket packet;
        packet.operation = WIRE_SERVICE_ATTACH;
        CSTR_point(&packet.attach.file, c.name.data(), static_cast<uint16_t>(c.name.size()));
        ASSERT_TRUE(fresh.call(&packet));
        EXPECT_EQ(fresh.code(), c.code) << c.name;
    }
    // Neither attach above opened a session, so a detach and a start have no service to act on.
    for (const int32_t operation : {WIRE_SERVICE_DETACH, WIRE_SERVICE_START})
        EXPECT_EQ(fresh.simple(operation, 0), qel_bad_svc_handle) << operation;
    // A services connection's refusals leave it free to attach a database.
    EXPECT_EQ(fresh.attach(database().file()), 0) << fresh.text();
}

}  // namespace
}  // namespace Kolvane
