// One packet through the packet server: the hand-shake rules of a port at
// version 0, the end of a connection, the stand-in handlers, unknown
// operations, and a handler that throws.
#include "remote/server/packet_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors/exceptions.h"
#include "remote/server/serve_databases.h"
#include "tests/remote/server/memory_port.h"

namespace Kolvane {
namespace {

// A port that finished its hand-shake at version 10.
void shake(test::MemoryPort* port) {
    WirePacket connect, send;
    test::make_connect(&connect, test::kFirstTable);
    ASSERT_EQ(SRVR_process_packet(port, &connect, &send), PacketOutcome::keep);
    ASSERT_EQ(port->protocol_version, 10);
    port->sent.clear();
}

// Puts a handler in an operation's row for the life of the object.
class HandlerSwap {
public:
    HandlerSwap(int32_t operation, PacketHandler handler)
        : operation_(operation), previous_(SRVR_set_handler(operation, handler)) {}
    ~HandlerSwap() { SRVR_set_handler(operation_, previous_); }

private:
    int32_t operation_;
    PacketHandler previous_;
};

TEST(PacketDispatch, VersionZeroServesOnlyOneConnect) {
    struct {
        const char* name;
        int32_t first;
        int32_t second;  // after an accepted connect; 0: none
        PacketOutcome outcome;
    } cases[] = {
        {"attach before the connect", WIRE_ATTACH, 0, PacketOutcome::ended},
        {"dummy before the connect", WIRE_DUMMY, 0, PacketOutcome::ended},
        {"disconnect before the connect", WIRE_DISCONNECT, 0, PacketOutcome::ended},
        {"second connect", WIRE_CONNECT, WIRE_CONNECT, PacketOutcome::ended},
    };
    for (const auto& c : cases) {
        test::MemoryPort port;
        WirePacket packet, send;
        test::make_connect(&packet, test::kFirstTable);
        packet.operation = c.first;
        PacketOutcome outcome = SRVR_process_packet(&port, &packet, &send);
        if (c.second) {
            ASSERT_EQ(outcome, PacketOutcome::keep) << c.name;
            ASSERT_EQ(port.protocol_version, 10) << c.name;
            packet.operation = c.second;
            const size_t sent_before = port.sent.size();
            outcome = SRVR_process_packet(&port, &packet, &send);
            EXPECT_EQ(port.sent.size(), sent_before) << c.name << ": nothing answers it";
            EXPECT_EQ(port.protocol_version, 10) << c.name;
        } else {
            EXPECT_TRUE(port.sent.empty()) << c.name;
            EXPECT_EQ(port.protocol_version, 0) << c.name;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(PacketDispatch, RejectedConnectEndsTheConnectionAndNamesTheUser) {
    test::MemoryPort port;
    WirePacket connect, send;
    test::make_connect(&connect, {{11, 29, 2, 3, 5}});
    const std::vector<uint8_t> items = WIRE_make_user_identification("rejected_user", "host", 513, false);
    CSTR_point(&connect.connect.user_id, items.data(), static_cast<uint16_t>(items.size()));
    EXPECT_EQ(SRVR_process_packet(&port, &connect, &send), PacketOutcome::ended);
    EXPECT_EQ(port.sent_operation(0), WIRE_REJECT);
    EXPECT_EQ(port.protocol_version, 0);
    EXPECT_NE(test::server_log().find("SERVER/process_packet: connection rejected for rejected_user.513.-1"),
              std::string::npos);
    CSTR_release(&connect.connect.user_id);
}

TEST(PacketDispatch, OperationsAfterTheHandshake) {
    struct {
        int32_t operation;
        PacketOutcome outcome;
        int32_t answer;  // 0: nothing sent
        QEL_STATUS code = 0;  // of a response
    } cases[] = {
        {WIRE_DETACH, PacketOutcome::keep, WIRE_RESPONSE, qel_bad_db_handle},  // nothing attached yet
        {WIRE_FETCH, PacketOutcome::keep, WIRE_RESPONSE, qel_bad_db_handle},  // nor here
        {WIRE_DUMMY, PacketOutcome::keep, WIRE_DUMMY},
        {WIRE_EXIT, PacketOutcome::ended, 0},
        {WIRE_DISCONNECT, PacketOutcome::ended, 0},
        {WIRE_UNWIND, PacketOutcome::ended, 0},
        {WIRE_SLICE, PacketOutcome::ended, 0},
        {WIRE_RESPONSE, PacketOutcome::ended, 0},
        {200, PacketOutcome::ended, 0},
        {-5, PacketOutcome::ended, 0},
    };
    for (const auto& c : cases) {
        test::MemoryPort port;
        shake(&port);
        WirePacket packet, send;
        packet.operation = c.operation;
        EXPECT_EQ(SRVR_process_packet(&port, &packet, &send), c.outcome) << c.operation;
        EXPECT_EQ(port.sent_operation(0), c.answer) << c.operation;
        if (c.answer == WIRE_RESPONSE) {
            WirePacket answer;
            ASSERT_TRUE(port.decode_sent(0, &answer));
            EXPECT_EQ(answer.response.status[0], STATUS_ARG_CODE);
            EXPECT_EQ(answer.response.status[1], c.code) << c.operation;
            WIRE_free_packet(&answer);
        }
    }
    const std::string log = test::server_log();
    for (const char* number : {"27", "60", "9", "200", "-5"})
        EXPECT_NE(log.find(std::string("don't understand packet type ") + number + "\n"), std::string::npos) << number;
}

PacketOutcome throw_status(RemotePort*, WirePacket*, WirePacket*) { throw status_exception(qel_req_wrong_db); }
PacketOutcome throw_runtime(RemotePort*, WirePacket*, WirePacket*) {
    throw std::runtime_error("handler gave up: disk on fire");
}
PacketOutcome end_port(RemotePort*, WirePacket*, WirePacket*) { return PacketOutcome::ended; }

TEST(PacketDispatch, HandlerFailuresEndOnlyTheirConnectionWithTheirOwnText) {
    struct {
        PacketHandler handler;
        QEL_STATUS code;     // of the response; 0: none sent
        const char* logged;  // in the server log; null: nothing
    } cases[] = {
        {throw_status, qel_req_wrong_db, "failed: request referenced an unavailable database"},
        {throw_runtime, qel_random, "failed: handler gave up: disk on fire"},
        {end_port, 0, nullptr},
    };
    for (const auto& c : cases) {
        HandlerSwap swap(WIRE_COMPILE, c.handler);
        test::MemoryPort port;
        shake(&port);
        WirePacket packet, send;
        packet.operation = WIRE_COMPILE;
        EXPECT_EQ(SRVR_process_packet(&port, &packet, &send), PacketOutcome::ended);
        if (c.code) {
            WirePacket answer;
            ASSERT_TRUE(port.decode_sent(0, &answer));
            EXPECT_EQ(answer.operation, WIRE_RESPONSE);
            EXPECT_EQ(answer.response.status[1], c.code);
            WIRE_free_packet(&answer);
        } else {
            EXPECT_TRUE(port.sent.empty());
        }
        if (c.logged) {
            const std::string log = test::server_log();
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
            EXPECT_EQ(log.find("out of memory"), std::string::npos);
        }
        // The next connection is served as ever.
        test::MemoryPort other;
        shake(&other);
        packet.operation = WIRE_ATTACH;
        EXPECT_EQ(SRVR_process_packet(&other, &packet, &send), PacketOutcome::keep);
    }
}

TEST(PacketDispatch, SetHandlerOnlyReplacesRowsOfTheTable) {
    EXPECT_EQ(SRVR_set_handler(WIRE_UNWIND, throw_status), nullptr);
    EXPECT_EQ(SRVR_handler(WIRE_UNWIND), nullptr);
    EXPECT_EQ(SRVR_set_handler(WIRE_CONNECT, throw_status), nullptr);
    EXPECT_EQ(SRVR_handler(WIRE_ATTACH), &SRVR_serve_attach_database);
}

}  // namespace
}  // namespace Kolvane
