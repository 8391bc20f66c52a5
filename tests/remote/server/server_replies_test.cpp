// Replies of the packet server: the status vector as each protocol version
// reads it, the data and object a response carries, texts kept in the
// connection's store, and the attachment checks every packet passes.
#include "remote/server/server_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote/server/packet_dispatch.h"
#include "tests/remote/server/memory_port.h"

namespace Kolvane {
namespace {

QEL_STATUS text_word(const char* text) { return reinterpret_cast<QEL_STATUS>(text); }

// The words of a decoded vector up to its terminator, texts left out.
std::vector<QEL_STATUS> numbers_of(const QEL_STATUS* vector) {
    std::vector<QEL_STATUS> words;
    for (int i = 0; i < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END; i += 2) {
        words.push_back(vector[i]);
        if (vector[i] != STATUS_ARG_STRING && vector[i] != STATUS_ARG_TEXT)
            words.push_back(vector[i + 1]);
    }
    return words;
}

TEST(ServerReplies, StatusVectorAsTheClientsVersionReadsIt) {
    static const char kName[] = "RDB$INDEX_7";
    struct {
        const char* name;
        uint16_t version;
        std::vector<QEL_STATUS> input;     // ended by 0
        std::vector<QEL_STATUS> expected;  // numbers only (texts checked below)
        const char* text;                  // the first text the client reads; null: none
    } cases[] = {
        {"code at version 9", 9, {1, qel_bad_trans_handle, 0}, {1, 12}, nullptr},
        {"code at version 10", 10, {1, qel_bad_trans_handle, 0}, {1, qel_bad_trans_handle}, nullptr},
        {"warning dropped below 10",
         9,
         {1, qel_bad_req_handle, 18, qel_bad_trans_handle, 0},
         {1, 7},
         nullptr},
        {"warning kept at 10",
         10,
         {1, qel_bad_req_handle, 18, qel_bad_trans_handle, 0},
         {1, qel_bad_req_handle, 18, qel_bad_trans_handle},
         nullptr},
        {"counted string sent as a string",
         10,
         {1, qel_bad_req_handle, STATUS_ARG_COUNTED, 5, text_word(kName), 0},
         {1, qel_bad_req_handle, STATUS_ARG_STRING},
         "RDB$I"},
        {"string and number", 8, {1, qel_bad_req_handle, 2, text_word(kName), 4, 42, 0}, {1, 7, 2, 4, 42}, kName},
    };
    for (const auto& c : cases) {
        test::MemoryPort port;
        port.protocol_version = c.version;
        WirePacket send;
        QEL_STATUS input[QEL_STATUS_LENGTH] = {};
        std::copy(c.input.begin(), c.input.end(), input);
        EXPECT_EQ(SRVR_send_reply(&port, &send, 3, 0, input), input[1]) << c.name;
        WirePacket answer;
        ASSERT_TRUE(port.decode_sent(0, &answer)) << c.name;
        EXPECT_EQ(answer.operation, WIRE_RESPONSE) << c.name;
        EXPECT_EQ(answer.response.object, 3) << c.name;
        EXPECT_EQ(numbers_of(answer.response.status), c.expected) << c.name;
        if (c.text) {
            ASSERT_NE(answer.response.texts[0], nullptr) << c.name;
            EXPECT_STREQ(answer.response.texts[0], c.text) << c.name;
        }
        WIRE_free_packet(&answer);
        WIRE_free_packet(&send);
    }
}

TEST(ServerReplies, TextsOfTheVectorStayInTheConnectionsStore) {
    test::MemoryPort port;
    port.protocol_version = 10;
    WirePacket send;
    std::string name = "a text of the caller";
    const QEL_STATUS input[5] = {1, qel_bad_req_handle, STATUS_ARG_STRING, text_word(name.c_str()), 0};
    SRVR_send_reply(&port, &send, 0, 0, input);
    // The packet no longer names the caller's storage: a reply kept after
    // the call returned still reads its text.
    const auto* kept = reinterpret_cast<const char*>(send.response.status[3]);
    EXPECT_NE(kept, name.c_str());
    name.assign(name.size(), 'x');
    EXPECT_STREQ(kept, "a text of the caller");
    ASSERT_NE(port.status_texts, nullptr);
    WIRE_free_packet(&send);
}

TEST(ServerReplies, DataObjectAndBlobIdAsTheHandlerLeftThem) {
    struct {
        const char* name;
        uint32_t asked;      // data length given to the reply
        uint16_t expected;   // bytes the client reads
    } cases[] = {
        {"no data", 0, 0},
        {"all of it", 6, 6},
        {"part of it", 4, 4},
        {"more than the buffer holds", 4000, 6},
    };
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    for (const auto& c : cases) {
        test::MemoryPort port;
        port.protocol_version = 10;
        WirePacket send;
        CSTR_point(&send.response.data, data, sizeof data);
        send.response.blob_id = {7, 9};
        EXPECT_EQ(SRVR_send_reply(&port, &send, 11, c.asked, nullptr), 0) << c.name;
        WirePacket answer;
        ASSERT_TRUE(port.decode_sent(0, &answer)) << c.name;
        EXPECT_EQ(answer.response.object, 11) << c.name;
        EXPECT_EQ(answer.response.blob_id.quad_high, 7) << c.name;
        EXPECT_EQ(answer.response.blob_id.quad_low, 9u) << c.name;
        ASSERT_EQ(answer.response.data.length, c.expected) << c.name;
        if (c.expected) {
            EXPECT_EQ(std::memcmp(answer.response.data.address, data, c.expected), 0) << c.name;
        }
        EXPECT_EQ(numbers_of(answer.response.status), (std::vector<QEL_STATUS>{1, 0})) << c.name;
        WIRE_free_packet(&answer);
        WIRE_free_packet(&send);
    }
}

TEST(ServerReplies, EachOperationFindsTheAttachmentItNeeds) {
    enum class Held { nothing, detached, database, services };
    struct {
        Held held;
        int32_t operation;
        QEL_STATUS refusal;  // 0: the handler may run
    } cases[] = {
        {Held::nothing, WIRE_ATTACH, 0},
        {Held::nothing, WIRE_CREATE, 0},
        {Held::nothing, WIRE_SERVICE_ATTACH, 0},
        {Held::nothing, WIRE_AUX_CONNECT, 0},
        {Held::nothing, WIRE_START_TRANSACTION, qel_bad_db_handle},
        {Held::nothing, WIRE_FETCH, qel_bad_db_handle},
        {Held::nothing, WIRE_QUEUE_EVENTS, qel_bad_db_handle},
        {Held::nothing, WIRE_SERVICE_START, qel_bad_svc_handle},
        {Held::detached, WIRE_ATTACH, 0},
        {Held::detached, WIRE_COMPILE, qel_bad_db_handle},
        {Held::database, WIRE_ATTACH, qel_dbbnotzer},
        {Held::database, WIRE_CREATE, qel_dbbnotzer},
        {Held::database, WIRE_SERVICE_ATTACH, qel_dbbnotzer},
        {Held::database, WIRE_COMPILE, 0},
        {Held::database, WIRE_DETACH, 0},
        {Held::database, WIRE_SERVICE_INFO, qel_bad_svc_handle},
        {Held::services, WIRE_SERVICE_ATTACH, qel_dbbnotzer},
        {Held::services, WIRE_SERVICE_START, 0},
        {Held::services, WIRE_SERVICE_DETACH, 0},
        {Held::services, WIRE_START_TRANSACTION, qel_bad_db_handle},
    };
    for (const auto& c : cases) {
        test::MemoryPort port;
        port.protocol_version = 10;
        RemoteDatabase database;
        if (c.held != Held::nothing) {
            database.handle = c.held == Held::detached ? 0 : 77;
            database.flags = c.held == Held::services ? RemoteDatabase::kServices : 0;
            port.context = &database;
        }
        WirePacket send;
        const bool runs = SRVR_check_attachment(&port, c.operation, &send);
        EXPECT_EQ(runs, c.refusal == 0) << c.operation;
        if (c.refusal) {
            WirePacket answer;
            ASSERT_TRUE(port.decode_sent(0, &answer)) << c.operation;
            EXPECT_EQ(numbers_of(answer.response.status), (std::vector<QEL_STATUS>{1, c.refusal})) << c.operation;
            WIRE_free_packet(&answer);
        } else {
            EXPECT_TRUE(port.sent.empty()) << c.operation;
        }
        // What the port held is untouched either way.
        EXPECT_EQ(database.handle, c.held == Held::detached || c.held == Held::nothing ? 0u : 77u) << c.operation;
        port.context = nullptr;
        WIRE_free_packet(&send);
    }
}

TEST(ServerReplies, APacketBeforeAnAttachIsRefusedAndTheConnectionGoesOn) {
    test::MemoryPort port;
    WirePacket connect, send;
    test::make_connect(&connect, test::kFirstTable);
    ASSERT_EQ(SRVR_process_packet(&port, &connect, &send), PacketOutcome::keep);
    port.sent.clear();
    for (int32_t operation : {WIRE_START_TRANSACTION, WIRE_COMPILE, WIRE_FETCH, WIRE_INFO_DATABASE}) {
        WirePacket packet;
        packet.operation = operation;
        EXPECT_EQ(SRVR_process_packet(&port, &packet, &send), PacketOutcome::keep) << operation;
        WirePacket answer;
        ASSERT_TRUE(port.decode_sent(port.sent.size() - 1, &answer)) << operation;
        EXPECT_EQ(answer.operation, WIRE_RESPONSE);
        EXPECT_EQ(numbers_of(answer.response.status), (std::vector<QEL_STATUS>{1, qel_bad_db_handle})) << operation;
        WIRE_free_packet(&answer);
        REMOTE_free_packet(&port, &send);
    }
    EXPECT_EQ(port.context, nullptr);
}

}  // namespace
}  // namespace Kolvane
