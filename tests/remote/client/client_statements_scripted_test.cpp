// SQL statements and service sessions of the remote client against a
// scripted peer: what older protocols refuse before anything is sent, the
// bytes of a cursor name, and the service calls' packets and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_connect.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/client/scripted_peer.h"

namespace Kolvane {
namespace {

using test::respond;
using test::ScriptedPeer;

// One row of the output message: an INTEGER and its null flag.
const uint8_t kRowBlr[] = {blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0, blr_end, blr_eoc};

class ClientStatementsScripted : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        REM_set_connect_retry_delay_ms(0);
        bytes_ = REMOTE_block_bytes();
    }
    void TearDown() override {
        REM_set_connect_retry_delay_ms(2000);
        EXPECT_EQ(REM_handle_count(), 0u);
        EXPECT_EQ(REMOTE_block_bytes(), bytes_);
    }
    uint32_t attach(const ScriptedPeer& peer) {
        uint32_t handle = 0;
        const std::string name = peer.name();
        EXPECT_EQ(REM_attach_database(status, 0, name.c_str(), &handle, 0, nullptr, name.c_str()), 0) << status[1];
        return handle;
    }
    int64_t bytes_ = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientStatementsScripted, OlderProtocolsAnswerUnavailableAndSendNothing) {
    // Statements need 7; messages of execute immediate 8, and 10 with a
    // dialect above 1.
    ScriptedPeer six(6, [](const WirePacket&, WirePacket* reply) {
        respond(reply, 0, 2);
        return true;
    });
    uint32_t database = attach(six);
    uint32_t statement = 0;
    EXPECT_EQ(REM_dsql_allocate_statement(status, database, &statement), qel_unavailable);
    EXPECT_EQ(status[1], qel_wish_list);
    EXPECT_EQ(statement, 0u);
    EXPECT_EQ(REM_detach_database(status, &database), 0);
    six.finish();
    EXPECT_EQ(six.operations(), (std::vector<int32_t>{WIRE_ATTACH, WIRE_DETACH, WIRE_DISCONNECT}));

    struct {
        int16_t version;
        uint16_t dialect;
    } cases[] = {{7, 1}, {9, 3}};
    for (const auto& c : cases) {
        ScriptedPeer peer(c.version, [](const WirePacket&, WirePacket* reply) {
            respond(reply, 0, 0);
            return true;
        });
        database = attach(peer);
        uint32_t transaction = 0;
        // No output message: nothing for the peer to put in one.
        EXPECT_EQ(REM_dsql_execute_immediate2(status, &database, &transaction, 0, "UPDATE T SET A = 1", c.dialect,
                                              sizeof kRowBlr, kRowBlr, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr),
                  qel_unavailable)
            << c.version << " dialect " << c.dialect;
        EXPECT_EQ(status[1], qel_wish_list);
        EXPECT_EQ(REM_detach_database(status, &database), 0);
        peer.finish();
        EXPECT_EQ(peer.operations(), (std::vector<int32_t>{WIRE_ATTACH, WIRE_DETACH, WIRE_DISCONNECT}))
            << c.version << " dialect " << c.dialect;
    }
}

TEST_F(ClientStatementsScripted, ACursorNameTravelsWithItsZeroByte) {
    std::vector<uint8_t> name;
    ScriptedPeer peer(10, [&name](const WirePacket& received, WirePacket* reply) {
        if (received.operation == WIRE_SET_CURSOR)
            name.assign(received.set_cursor.name.address,
                        received.set_cursor.name.address + received.set_cursor.name.length);
        respond(reply, 0, received.operation == WIRE_ALLOCATE_STATEMENT ? 4 : 1);
        return true;
    });
    uint32_t database = attach(peer);
    uint32_t statement = 0;
    ASSERT_EQ(REM_dsql_allocate_statement(status, database, &statement), 0) << status[1];
    EXPECT_EQ(REM_dsql_set_cursor(status, &statement, "C1", 0), 0) << status[1];
    EXPECT_EQ(REM_dsql_set_cursor(status, &statement, nullptr, 0), qel_dsql_cursor_err);
    // A transaction's handle is no statement.
    uint32_t wrong = database;
    EXPECT_EQ(REM_dsql_fetch(status, &wrong, 0, nullptr, 0, 0, nullptr), qel_bad_req_handle);
    EXPECT_EQ(REM_detach_database(status, &database), 0);
    peer.finish();
    EXPECT_EQ(name, (std::vector<uint8_t>{'C', '1', 0}));
}

TEST_F(ClientStatementsScripted, ServiceCallsCarryTheirPacketsAndErrors) {
    InfoRequest query;
    std::vector<uint8_t> started;
    ScriptedPeer peer(10, [&](const WirePacket& received, WirePacket* reply) {
        if (received.operation == WIRE_SERVICE_INFO) {
            query.object = received.info.object;
            query.buffer_length = received.info.buffer_length;
        }
        if (received.operation == WIRE_SERVICE_START)
            started.assign(received.info.items.address, received.info.items.address + received.info.items.length);
        // The start is refused with the services manager's own vector.
        respond(reply, received.operation == WIRE_SERVICE_START ? qel_service_att_err : 0, 9);
        return received.operation != WIRE_SERVICE_DETACH;
    });
    uint32_t service = 0;
    const std::string name = peer.name("service_mgr");
    const uint8_t spb[] = {2, 2};
    ASSERT_EQ(REM_service_attach(status, 0, name.c_str(), &service, sizeof spb, spb), 0) << status[1];
    ASSERT_NE(service, 0u);
    // Not a database of statements: a service session is refused as one,
    // and a database as a service.
    uint32_t again = service;
    EXPECT_EQ(REM_service_attach(status, 0, name.c_str(), &again, 0, nullptr), qel_bad_svc_handle);
    uint8_t buffer[4] = {1, 1, 1, 1};
    EXPECT_EQ(REM_service_query(status, &service, nullptr, 0, nullptr, 0, nullptr, 0, buffer), 0) << status[1];
    EXPECT_EQ(query.object, 9);
    EXPECT_EQ(query.buffer_length, 0);
    EXPECT_EQ(buffer[0], 1);  // a buffer of 0 bytes gets nothing
    const uint8_t action[] = {1, 5};
    EXPECT_EQ(REM_service_start(status, &service, nullptr, sizeof action, action), qel_service_att_err);
    EXPECT_EQ(started, (std::vector<uint8_t>{1, 5}));
    // The peer closes at the detach: the handle stays for another try.
    EXPECT_EQ(REM_service_detach(status, &service), qel_network_error);
    EXPECT_NE(service, 0u);
    EXPECT_EQ(REM_detach_database(status, &service), 0);
    peer.finish();
    EXPECT_EQ(peer.operations(),
              (std::vector<int32_t>{WIRE_SERVICE_ATTACH, WIRE_SERVICE_INFO, WIRE_SERVICE_START, WIRE_SERVICE_DETACH}));
}

TEST_F(ClientStatementsScripted, AServiceOfAnOlderServerIsRefusedAndClosed) {
    ScriptedPeer peer(7, [](const WirePacket&, WirePacket* reply) {
        respond(reply, 0, 1);
        return true;
    });
    uint32_t service = 0;
    const std::string name = peer.name("service_mgr");
    EXPECT_EQ(REM_service_attach(status, 0, name.c_str(), &service, 0, nullptr), qel_unavailable);
    EXPECT_EQ(status[1], qel_wish_list);
    EXPECT_EQ(service, 0u);
    peer.finish();
    EXPECT_EQ(peer.operations(), (std::vector<int32_t>{WIRE_DISCONNECT}));
    // A name without a node is not this client's.
    EXPECT_EQ(REM_service_attach(status, 0, "service_mgr", &service, 0, nullptr), qel_unavailable);
    // A database's handle is no service.
    uint32_t none = 12345;
    EXPECT_EQ(REM_service_query(status, &none, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), qel_bad_svc_handle);
}

}  // namespace
}  // namespace Kolvane
