// The packet server's pipe listener: a hand-shake whose user claim is not
// the user of the client's process is rejected and logged, one without a
// claim is accepted and served, and a client that closes half-way
// through a packet ends its own connection only.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host.h"
#include "remote/transport/pipe_port.h"
#include "remote/wire/packet_codec.h"
#include "tests/remote/server/memory_port.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

class PipeListener : public ::testing::Test {
protected:
    // A connection to the server's pipe that sent WIRE_CONNECT with these
    // user items; its answer in *reply.
    RemotePort* shake(const std::vector<uint8_t>& items, WirePacket* reply) {
        WirePacket connect;
        connect.operation = WIRE_CONNECT;
        connect.connect.operation = WIRE_ATTACH;
        connect.connect.version = 2;
        connect.connect.architecture = kArchitectureSymmetric;
        connect.connect.count = 1;
        connect.connect.offers[0] = {10, kArchitectureSymmetric, 2, 4, 2};
        CSTR_point(&connect.connect.user_id, items.data(), static_cast<uint16_t>(items.size()));
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        RemotePort* port = PIPE_connect("\\\\.@wire", &connect, status, settings_);
        CSTR_release(&connect.connect.user_id);
        if (port == nullptr) {
            ADD_FAILURE() << "no pipe: " << status[1];
            return nullptr;
        }
        port->status_vector = nullptr;  // the vector goes with this call
        EXPECT_EQ(PIPE_receive(port, reply), port);
        return port;
    }
    // WIRE_ATTACH to the database on an accepted port -> whether it worked.
    bool attach(RemotePort* port) {
        port->protocol_version = 10;
        port->flags |= PORT_symmetric;
        const std::vector<uint8_t> login = test::wire_login_block();
        const std::string& file = database_.file();
        WirePacket packet;
        packet.operation = WIRE_ATTACH;
        CSTR_point(&packet.attach.file, reinterpret_cast<const uint8_t*>(file.data()),
                   static_cast<uint16_t>(file.size()));
        CSTR_point(&packet.attach.dpb, login.data(), static_cast<uint16_t>(login.size()));
        const bool sent = PIPE_send(port, &packet);
        CSTR_release(&packet.attach.file);
        CSTR_release(&packet.attach.dpb);
        WirePacket answer;
        const bool answered = sent && PIPE_receive(port, &answer) == port;
        const bool attached = answered && answer.operation == WIRE_RESPONSE && answer.response.status[1] == 0;
        WIRE_free_packet(&answer);
        return attached;
    }
    static std::vector<uint8_t> claim(const std::string& user) {
        std::vector<uint8_t> items{1, static_cast<uint8_t>(user.size())};
        items.insert(items.end(), user.begin(), user.end());
        return items;
    }
    // Waits for the server to close the connection -> whether it did.
    static bool closed_by_server(RemotePort* port) {
        WirePacket packet;
        const bool closed = PIPE_receive(port, &packet) == nullptr;
        WIRE_free_packet(&packet);
        return closed;
    }

    PipeSettings settings_ = PIPE_read_settings();
    test::WireDatabase database_;
    test::WireServer server_{"\\\\.@wire"};
};

TEST_F(PipeListener, AClaimOfAnotherUserIsRejectedAndLogged) {
    const size_t log_before = test::server_log().size();
    WirePacket reply;
    RemotePort* port = shake(claim("mallory"), &reply);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(reply.operation, WIRE_REJECT);
    EXPECT_TRUE(closed_by_server(port));
    PIPE_disconnect(port);
    EXPECT_TRUE(server_.wait_connections(0));
    const std::string logged = test::server_log().substr(log_before);
    EXPECT_NE(logged.find("claims user mallory and runs as " + plat::user_name(nullptr)), std::string::npos)
        << logged;
}

TEST_F(PipeListener, WithoutAClaimTheClientIsAcceptedAndServed) {
    WirePacket reply;
    RemotePort* port = shake({}, &reply);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(reply.operation, WIRE_ACCEPT);
    EXPECT_EQ(reply.accept.version, 10);
    EXPECT_TRUE(attach(port));
    EXPECT_EQ(server_.connections(), 1u);
    PIPE_disconnect(port);  // a pipe client ends by closing its end
    EXPECT_TRUE(server_.wait_connections(0));
}

TEST_F(PipeListener, ACloseHalfWayThroughAPacketEndsThatConnectionOnly) {
    WirePacket reply;
    RemotePort* steady = shake({}, &reply);
    ASSERT_NE(steady, nullptr);
    ASSERT_EQ(reply.operation, WIRE_ACCEPT);
    WirePacket other_reply;
    RemotePort* broken = shake({}, &other_reply);
    ASSERT_NE(broken, nullptr);
    ASSERT_EQ(other_reply.operation, WIRE_ACCEPT);
    EXPECT_TRUE(server_.wait_connections(2));

    const uint8_t half[] = {0, 0, 0, 30, 0, 0};  // WIRE_COMMIT, then half of its object id
    ASSERT_TRUE(plat::pipe_write(PIPE_port(broken)->handle, half, sizeof half, 1000, nullptr));
    PIPE_disconnect(broken);
    EXPECT_TRUE(server_.wait_connections(1));

    // The other connection is still served: a commit of no transaction is
    // answered with its error.
    WirePacket commit;
    commit.operation = WIRE_COMMIT;
    commit.object.object = 99;
    steady->protocol_version = 10;
    ASSERT_TRUE(PIPE_send(steady, &commit));
    WirePacket answer;
    ASSERT_EQ(PIPE_receive(steady, &answer), steady);
    EXPECT_EQ(answer.operation, WIRE_RESPONSE);
    EXPECT_NE(answer.response.status[1], 0);
    WIRE_free_packet(&answer);
    PIPE_disconnect(steady);
    EXPECT_TRUE(server_.wait_connections(0));
}

TEST_F(PipeListener, TheEventPipeOpensAndHearsTheEndOfItsConnection) {
    WirePacket reply;
    RemotePort* port = shake({}, &reply);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(reply.operation, WIRE_ACCEPT);
    ASSERT_TRUE(attach(port));
    WirePacket request;
    request.operation = WIRE_CONNECT_REQUEST;
    request.aux.type = 1;
    ASSERT_TRUE(PIPE_send(port, &request));
    WirePacket answer;
    ASSERT_EQ(PIPE_receive(port, &answer), port);
    ASSERT_EQ(answer.operation, WIRE_RESPONSE);
    EXPECT_EQ(answer.response.status[1], 0);
    RemotePort* event = PIPE_event_connect(port, &answer, nullptr);
    WIRE_free_packet(&answer);
    ASSERT_NE(event, nullptr);
    // The client goes: its event pipe is told so.
    PIPE_end(port);
    WirePacket heard;
    ASSERT_EQ(PIPE_receive(event, &heard), event);
    EXPECT_EQ(heard.operation, WIRE_DISCONNECT);
    WIRE_free_packet(&heard);
    PIPE_disconnect(port);
    PIPE_disconnect(event);
    EXPECT_TRUE(server_.wait_connections(0));
}

}  // namespace
}  // namespace Kolvane
