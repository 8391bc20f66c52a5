// Tests of the packet codec: golden bytes written by hand for the
// hand-shake and the responses, a round trip of every form that carries no
// data message, the refusals of counts and lengths a peer can send, and
// freeing of decoded packets.
#include "remote/wire/packet_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "remote/wire/wire_status.h"
#include "tests/remote/wire/packet_test_support.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::decode_packet;
using test::encode_packet;
using test::padded;
using test::units;
using test::operator+;

// A connect request with the four offers of the first TCP table.
const Bytes kConnectGolden = {
    0x00, 0x00, 0x00, 0x01,                       // WIRE_CONNECT
    0x00, 0x00, 0x00, 0x13,                       // requested operation 19
    0x00, 0x00, 0x00, 0x02,                       // client version 2
    0x00, 0x00, 0x00, 0x1D,                       // architecture 29
    0x00, 0x00, 0x00, 0x07,                       // file name length 7
    'e', 'm', 'p', '.', 'k', 'd', 'b', 0x00,      // "emp.kdb" and one pad byte
    0x00, 0x00, 0x00, 0x04,                       // offer count 4
    0x00, 0x00, 0x00, 0x05,                       // user identification length 5
    0x01, 0x03, 'b', 'o', 'b', 0x00, 0x00, 0x00,  // tag 1, length 3, "bob", 3 pad bytes
    // clang-format off
    // Offers: version, architecture, minimum type, maximum type, weight.
    0x00, 0x00, 0x00, 0x08,  0x00, 0x00, 0x00, 0x01,  0x00, 0x00, 0x00, 0x02,  0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x02,  // (8, 1, 2, 3, 2)
    0x00, 0x00, 0x00, 0x08,  0x00, 0x00, 0x00, 0x1D,  0x00, 0x00, 0x00, 0x02,  0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x03,  // (8, 29, 2, 3, 3)
    0x00, 0x00, 0x00, 0x0A,  0x00, 0x00, 0x00, 0x01,  0x00, 0x00, 0x00, 0x02,  0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x04,  // (10, 1, 2, 3, 4)
    0x00, 0x00, 0x00, 0x0A,  0x00, 0x00, 0x00, 0x1D,  0x00, 0x00, 0x00, 0x02,  0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x05,  // (10, 29, 2, 3, 5)
    // clang-format on
};

const uint8_t kUserId[] = {0x01, 0x03, 'b', 'o', 'b'};
const char kFile[] = "emp.kdb";

void fill_connect(WirePacket* packet) {
    packet->operation = WIRE_CONNECT;
    ConnectRequest& connect = packet->connect;
    connect.operation = WIRE_ATTACH;
    connect.version = 2;
    connect.architecture = kArchitectureSymmetric;
    CSTR_point(&connect.file, kFile, 7);
    CSTR_point(&connect.user_id, kUserId, sizeof kUserId);
    const ProtocolOffer offers[] = {{8, 1, 2, 3, 2}, {8, 29, 2, 3, 3}, {10, 1, 2, 3, 4}, {10, 29, 2, 3, 5}};
    connect.count = 4;
    std::memcpy(connect.offers, offers, sizeof offers);
}

TEST(PacketGoldenTest, ConnectWithFourOffers) {
    WirePacket packet;
    fill_connect(&packet);
    EXPECT_EQ(encode_packet(&packet), kConnectGolden);

    WirePacket decoded;
    uint32_t consumed = 0;
    ASSERT_TRUE(decode_packet(kConnectGolden, &decoded, nullptr, &consumed));
    EXPECT_EQ(consumed, kConnectGolden.size());
    EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
    EXPECT_EQ(decoded.connect.offers[3].version, 10);
    EXPECT_EQ(decoded.connect.offers[3].weight, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.connect.file.address), decoded.connect.file.length),
              "emp.kdb");
    WIRE_free_packet(&decoded);
}

TEST(PacketGoldenTest, AcceptReply) {
    const Bytes golden = {
        0x00, 0x00, 0x00, 0x03,  // WIRE_ACCEPT
        0x00, 0x00, 0x00, 0x0A,  // version 10
        0x00, 0x00, 0x00, 0x1D,  // architecture 29
        0x00, 0x00, 0x00, 0x03,  // type 3
    };
    WirePacket packet;
    packet.operation = WIRE_ACCEPT;
    packet.accept = {10, kArchitectureSymmetric, 3};
    EXPECT_EQ(encode_packet(&packet), golden);
    WirePacket decoded;
    ASSERT_TRUE(decode_packet(golden, &decoded));
    EXPECT_EQ(decoded.accept.version, 10);
    EXPECT_EQ(decoded.accept.architecture, kArchitectureSymmetric);
    EXPECT_EQ(decoded.accept.type, 3);
}

// A response as the packet server sends it: the handler's vector converted
// for the peer's version.
Bytes response_bytes(std::initializer_list<QEL_STATUS> vector, uint16_t version) {
    QEL_STATUS input[QEL_STATUS_LENGTH] = {};
    std::copy(vector.begin(), vector.end(), input);
    WireStatus status;
    WIRE_convert_status(input, version, &status);
    WirePacket packet;
    packet.operation = WIRE_RESPONSE;
    std::memcpy(packet.response.status, status.vector, sizeof status.vector);
    return encode_packet(&packet);
}

TEST(PacketGoldenTest, ResponsesByProtocolVersion) {
    // Operation, object 0, blob id {0, 0}, data length 0 (no data bytes),
    // then the vector's units.
    const Bytes head = {
        0x00, 0x00, 0x00, 0x09,  // WIRE_RESPONSE
        0x00, 0x00, 0x00, 0x00,  // object
        0x00, 0x00, 0x00, 0x00,  // blob id, high word
        0x00, 0x00, 0x00, 0x00,  // blob id, low word
        0x00, 0x00, 0x00, 0x00,  // data length 0
    };
    const QEL_STATUS code = 335544332;  // bad_trans_handle
    const QEL_STATUS warning = qel_bad_dpb_form;
    struct Case {
        const char* name;
        std::initializer_list<QEL_STATUS> vector;
        uint16_t version;
        Bytes status;
    };
    const Case cases[] = {
        {"version 8: the code's number",
         {1, code, 0},
         8,
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00}},
        {"version 10: the whole code",
         {1, code, 0},
         10,
         {0x00, 0x00, 0x00, 0x01, 0x14, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00}},
        {"version 9: the warning left out",
         {1, code, 18, warning, 0},
         9,
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00}},
        {"version 10: the warning kept", {1, code, 18, warning, 0}, 10, {0x00, 0x00, 0x00, 0x01, 0x14, 0x00, 0x00,
                                                                         0x0C, 0x00, 0x00, 0x00, 0x12, 0x14, 0x00,
                                                                         0x00, 0x06, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const Bytes bytes = response_bytes(item.vector, item.version);
        EXPECT_EQ(bytes, head + item.status);
        WirePacket decoded;
        ASSERT_TRUE(decode_packet(bytes, &decoded));
        EXPECT_EQ(decoded.response.status[0], 1);
    }
}

TEST(PacketGoldenTest, ResponseTextsTravelAsWrapStrings) {
    static const char table[] = "EMPLOYEE";
    WirePacket packet;
    packet.operation = WIRE_RESPONSE;
    packet.response.object = 7;
    packet.response.blob_id = {1, 2};
    static const uint8_t data[] = {1, 2, 3, 4, 5};
    CSTR_point(&packet.response.data, data, sizeof data);
    const QEL_STATUS vector[] = {1, 335544349, 2, reinterpret_cast<QEL_STATUS>(table), 4, -3, 0};
    std::memcpy(packet.response.status, vector, sizeof vector);
    const Bytes golden = units({9, 7, 1, 2, 5}) + Bytes{1, 2, 3, 4, 5, 0, 0, 0} + units({1, 335544349, 2, 8}) +
                         padded("EMPLOYEE") + units({4, 0xFFFFFFFD, 0});
    EXPECT_EQ(encode_packet(&packet), golden);

    WirePacket decoded;
    ASSERT_TRUE(decode_packet(golden, &decoded));
    EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
    EXPECT_STREQ(reinterpret_cast<const char*>(decoded.response.status[3]), "EMPLOYEE");
    EXPECT_EQ(decoded.response.status[5], -3);
    WIRE_free_packet(&decoded);
    EXPECT_EQ(decoded.response.texts[0], nullptr);
    EXPECT_EQ(decoded.response.status[3], 0);
}

// ---- round trips ----

const uint8_t kBytes[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'};
const int32_t kLongs[] = {1, -2, 0x12345678};
// Two segments: "abc" and the empty one.
const uint8_t kSegmentRun[] = {3, 0, 'a', 'b', 'c', 0, 0};

void text(CountedString* string, uint16_t length) { CSTR_point(string, kBytes, length); }

// Every field of the form a value of its own, strings of lengths that need
// every amount of padding.
void fill_form(WirePacket* packet) {
    WirePacket& p = *packet;
    switch (WIRE_form(p.operation)) {
    case WireForm::connect:
        fill_connect(packet);
        break;
    case WireForm::accept:
        p.accept = {8, kArchitectureGeneric, 2};
        break;
    case WireForm::response:
        p.response.object = -2;
        p.response.blob_id = {-1, 0xFFFFFFFE};
        text(&p.response.data, 3);
        p.response.status[0] = 1;
        p.response.status[1] = 335544332;
        break;
    case WireForm::attach:
        p.attach.database = 3;
        text(&p.attach.file, 9);
        text(&p.attach.dpb, 2);
        break;
    case WireForm::object:
        p.object.object = 64990;
        break;
    case WireForm::compile:
        p.compile.database = 1;
        text(&p.compile.blr, 12);
        break;
    case WireForm::data:
        p.data = {4, 2, 5, 1, 9};
        break;
    case WireForm::transaction:
        p.transaction.database = 1;
        text(&p.transaction.tpb, 4);
        break;
    case WireForm::blob:
    case WireForm::blob2:
        text(&p.blob.bpb, 5);
        p.blob.transaction = 6;
        p.blob.id = {0x01020304, 0x05060708};
        break;
    case WireForm::segment:
        p.segment.blob = 2;
        p.segment.length = 500;
        CSTR_point(&p.segment.segment, kSegmentRun, sizeof kSegmentRun);
        break;
    case WireForm::info:
    case WireForm::service_info:
    case WireForm::service_start:
        p.info.object = 1;
        p.info.incarnation = 3;
        text(&p.info.items, 2);
        text(&p.info.receive_items, 6);
        p.info.buffer_length = 1024;
        break;
    case WireForm::event:
    case WireForm::event_cancel:
        p.event.database = 1;
        text(&p.event.items, 11);
        p.event.routine = 0x7F000001;
        p.event.argument = -5;
        p.event.event_id = 42;
        break;
    case WireForm::prepare2:
        p.prepare2.transaction = 8;
        text(&p.prepare2.description, 13);
        break;
    case WireForm::aux:
        p.aux = {1, 2, 3050};
        break;
    case WireForm::ddl:
        p.ddl.database = 1;
        p.ddl.transaction = 2;
        text(&p.ddl.dyn, 7);
        break;
    case WireForm::seek:
        p.seek = {3, 1, -100};
        break;
    case WireForm::sql_statement:
        p.sql_statement.transaction = 2;
        p.sql_statement.statement = 5;
        p.sql_statement.dialect = 3;
        text(&p.sql_statement.text, 13);
        text(&p.sql_statement.items, 1);
        p.sql_statement.buffer_length = 32767;
        break;
    case WireForm::free_statement:
        p.free_statement = {5, 2};
        break;
    case WireForm::set_cursor:
        p.set_cursor.statement = 5;
        text(&p.set_cursor.name, 6);
        p.set_cursor.type = 0;
        break;
    default:
        break;
    }
}

// Forms whose data messages or formats live in the port's objects are
// covered with a port; the rest need nothing but the packet.
bool needs_port(WireForm form) {
    switch (form) {
    case WireForm::data_message:
    case WireForm::slice:
    case WireForm::slice_response:
    case WireForm::sql_data:
    case WireForm::sql_data2:
    case WireForm::sql_immediate2:
    case WireForm::fetch:
    case WireForm::fetch_response:
    case WireForm::insert:
    case WireForm::sql_response:
    case WireForm::transact:
    case WireForm::transact_response:
        return true;
    default:
        return false;
    }
}

TEST(PacketRoundTripTest, EveryFormWithoutMessagesComesBackTheSame) {
    int forms = 0;
    for (int32_t operation = 1; operation <= kWireOperationMax; ++operation) {
        const WireForm form = WIRE_form(operation);
        if (form == WireForm::none || needs_port(form)) {
            continue;
        }
        SCOPED_TRACE(WIRE_operation_name(operation));
        WirePacket packet;
        packet.operation = operation;
        fill_form(&packet);
        const Bytes bytes = encode_packet(&packet);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.size() % 4, 0u);
        WirePacket decoded;
        uint32_t consumed = 0;
        ASSERT_TRUE(decode_packet(bytes, &decoded, nullptr, &consumed));
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
        // Every prefix is refused: a form never ends early.
        for (size_t cut = 0; cut < bytes.size(); cut += 4) {
            WirePacket partial;
            EXPECT_FALSE(decode_packet(Bytes(bytes.begin(), bytes.begin() + cut), &partial)) << cut;
            WIRE_free_packet(&partial);
        }
        WIRE_free_packet(&decoded);
        ++forms;
    }
    EXPECT_EQ(forms, 55);  // 70 codes with a wire form, 15 of them with data messages
}

// The order of fields, written by hand from the forms' tables.
TEST(PacketRoundTripTest, FieldOrderOfForms) {
    struct Case {
        int32_t operation;
        std::function<void(WirePacket*)> fill;
        Bytes expected;
    };
    const Case cases[] = {
        {WIRE_DISCONNECT, [](WirePacket*) {}, units({6})},
        {WIRE_DUMMY, [](WirePacket*) {}, units({71})},
        {WIRE_COMMIT, [](WirePacket* p) { p->object.object = -1; }, units({30, 0xFFFFFFFF})},
        {WIRE_START,
         [](WirePacket* p) {
             p->data = {4, 2, 5, 1, 9};
         },
         units({23, 4, 2, 5, 1, 9})},
        {WIRE_OPEN_BLOB2,
         [](WirePacket* p) {
             text(&p->blob.bpb, 2);
             p->blob.transaction = 6;
             p->blob.id = {7, 8};
         },
         units({56, 2}) + padded("ab") + units({6, 7, 8})},
        {WIRE_SERVICE_START,
         [](WirePacket* p) {
             p->info.object = 1;
             p->info.incarnation = 3;
             text(&p->info.items, 2);
             p->info.buffer_length = 99;  // not in this form
         },
         units({85, 1, 3, 2}) + padded("ab")},
        {WIRE_SERVICE_INFO,
         [](WirePacket* p) {
             p->info.object = 1;
             text(&p->info.items, 1);
             text(&p->info.receive_items, 5);
             p->info.buffer_length = 400;
         },
         units({84, 1, 0, 1}) + padded("a") + units({5}) + padded("abcde") + units({400})},
        {WIRE_CANCEL_EVENTS,
         [](WirePacket* p) {
             p->event.database = 2;
             text(&p->event.items, 3);  // not in this form
             p->event.event_id = 17;
         },
         units({49, 2, 17})},
        {WIRE_QUEUE_EVENTS,
         [](WirePacket* p) {
             p->event.database = 2;
             text(&p->event.items, 3);
             p->event.routine = 10;
             p->event.argument = 11;
             p->event.event_id = 17;
         },
         units({48, 2, 3}) + padded("abc") + units({10, 11, 17})},
        {WIRE_SEEK_BLOB,
         [](WirePacket* p) {
             p->seek = {3, 1, -100};
         },
         units({61, 3, 1, 0xFFFFFF9C})},
        {WIRE_PREPARE_STATEMENT,
         [](WirePacket* p) {
             p->sql_statement.transaction = 2;
             p->sql_statement.statement = 5;
             p->sql_statement.dialect = 3;
             text(&p->sql_statement.text, 4);
             text(&p->sql_statement.items, 1);
             p->sql_statement.buffer_length = 0x7FFF;
         },
         units({68, 2, 5, 3, 4}) + padded("abcd") + units({1}) + padded("a") + units({0x7FFF})},
        {WIRE_AUX_CONNECT,
         [](WirePacket* p) {
             p->aux = {1, 2, 3050};
         },
         units({54, 1, 2, 3050})},
        {WIRE_GET_SEGMENT,
         [](WirePacket* p) {
             p->segment.blob = 9;
             p->segment.length = -1;
         },
         units({36, 9, 0xFFFFFFFF, 0})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(WIRE_operation_name(item.operation));
        WirePacket packet;
        packet.operation = item.operation;
        item.fill(&packet);
        EXPECT_EQ(encode_packet(&packet), item.expected);
    }
}

// ---- what a peer can send ----

TEST(PacketBoundsTest, OperationsWithoutAFormAreRefused) {
    for (const int32_t operation : {0, 2, 5, 7, 8, 10, 14, 18, 45, 46, 47, 87, 1000, -1}) {
        SCOPED_TRACE(operation);
        WirePacket packet;
        packet.operation = operation;
        EXPECT_TRUE(encode_packet(&packet).empty());
        EXPECT_FALSE(decode_packet(units({static_cast<uint32_t>(operation), 0, 0, 0}), &packet));
    }
    for (const int32_t operation : {WIRE_REJECT, WIRE_DISCONNECT, WIRE_DUMMY}) {
        WirePacket packet;
        uint32_t consumed = 0;
        EXPECT_TRUE(decode_packet(units({static_cast<uint32_t>(operation), 99}), &packet, nullptr, &consumed));
        EXPECT_EQ(consumed, 4u);
    }
}

// The golden connect request with its offer count replaced.
Bytes connect_with_count(uint32_t count) {
    Bytes bytes = kConnectGolden;
    const Bytes unit = units({count});
    std::copy(unit.begin(), unit.end(), bytes.begin() + 28);
    return bytes + Bytes(20 * 8, 0);  // enough bytes for any count
}

TEST(PacketBoundsTest, OfferCounts) {
    struct Case {
        uint32_t count;
        bool accepted;
    };
    const Case cases[] = {{0, true}, {4, true}, {10, true}, {11, false}, {0x7FFF, false}, {0xFFFFFFFF, false}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.count);
        WirePacket packet;
        EXPECT_EQ(decode_packet(connect_with_count(item.count), &packet), item.accepted);
        WIRE_free_packet(&packet);
    }
    WirePacket packet;
    fill_connect(&packet);
    packet.connect.count = 11;
    EXPECT_TRUE(encode_packet(&packet).empty());
}

// A response whose vector is the given units.
Bytes response_with_vector(const Bytes& vector) { return units({9, 0, 0, 0, 0}) + vector; }

TEST(PacketBoundsTest, StatusVectorsThatDoNotFit) {
    Bytes nine_texts;
    for (int index = 0; index < 9; ++index) {
        nine_texts = nine_texts + units({2, 1}) + padded("x");
    }
    Bytes nine_numbers;
    for (int index = 0; index < 9; ++index) {
        nine_numbers = nine_numbers + units({4, static_cast<uint32_t>(index)});
    }
    struct Case {
        const char* name;
        Bytes vector;
        bool accepted;
    };
    const Case cases[] = {
        {"nine texts and the terminator fill 19 words", nine_texts + units({0}), true},
        {"nine clusters and the terminator", nine_numbers + units({0}), true},
        {"a tenth cluster leaves no room for the terminator", nine_numbers + units({4, 9, 0}), false},
        {"a tenth text", nine_texts + units({2, 1}) + padded("y") + units({0}), false},
        {"a counted string has no wire form", units({1, 335544349, 3, 5, 0}), false},
        {"a text longer than a wrap string", units({5, 65536}) + Bytes(65536, 'a') + units({0}), false},
        {"a text longer than the stream", units({2, 400}) + padded("short") + units({0}), false},
        {"no terminator", units({1, 335544349}), false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        WirePacket packet;
        EXPECT_EQ(decode_packet(response_with_vector(item.vector), &packet), item.accepted);
        // Accepted or not, the vector ends inside its words, past whole clusters.
        int index = 0;
        while (index < kWireStatusWords && packet.response.status[index] != 0) {
            index += 2;
        }
        EXPECT_LT(index, kWireStatusWords);
        WIRE_free_packet(&packet);
    }
}

TEST(PacketBoundsTest, EncodeRefusesVectorsAPeerCouldNotRead) {
    static const char name[] = "INDEX_1";
    WirePacket packet;
    packet.operation = WIRE_RESPONSE;
    const QEL_STATUS counted[] = {1, 335544349, 3, 7, reinterpret_cast<QEL_STATUS>(name), 0};
    std::memcpy(packet.response.status, counted, sizeof counted);
    EXPECT_TRUE(encode_packet(&packet).empty());
    for (int index = 0; index < kWireStatusWords; ++index) {
        packet.response.status[index] = 4;  // no terminator in the 20 words
    }
    EXPECT_TRUE(encode_packet(&packet).empty());
}

TEST(PacketBoundsTest, DecodeIntoACallersBufferNeverWritesPastIt) {
    const Bytes eight = units({9, 0, 0, 0, 8}) + padded("abcdefgh") + units({0});
    const Bytes four = units({9, 0, 0, 0, 4}) + padded("wxyz") + units({0});
    uint8_t buffer[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    WirePacket packet;
    CSTR_buffer(&packet.response.data, buffer, 4);
    EXPECT_FALSE(decode_packet(eight, &packet));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "--------");

    ASSERT_TRUE(decode_packet(four, &packet));
    EXPECT_EQ(packet.response.data.address, buffer);
    EXPECT_EQ(packet.response.data.allocated, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "wxyz----");
    WIRE_free_packet(&packet);
    EXPECT_EQ(packet.response.data.address, nullptr);
}

TEST(PacketBoundsTest, OwnedStorageGrowsAndIsReused) {
    WirePacket packet;
    ASSERT_TRUE(decode_packet(units({22, 1, 3}) + padded("abc"), &packet));
    EXPECT_EQ(packet.compile.blr.allocated, 3);
    const uint8_t* small = packet.compile.blr.address;
    ASSERT_TRUE(decode_packet(units({22, 1, 2}) + padded("de"), &packet));
    EXPECT_EQ(packet.compile.blr.address, small);  // large enough: used as it is
    ASSERT_TRUE(decode_packet(units({22, 1, 9}) + padded("123456789"), &packet));
    EXPECT_EQ(packet.compile.blr.allocated, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet.compile.blr.address), 9), "123456789");
    ASSERT_TRUE(decode_packet(units({22, 1, 0}), &packet));
    EXPECT_EQ(packet.compile.blr.length, 0);
    EXPECT_EQ(packet.compile.blr.allocated, 9);  // a length of 0 keeps the storage
    WIRE_free_packet(&packet);
    EXPECT_EQ(packet.compile.blr.address, nullptr);
    EXPECT_EQ(packet.operation, WIRE_NONE);
}

TEST(PacketBoundsTest, StringLengths) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"length past the stream", units({19, 0, 200}) + padded("abc"), false},
        {"length 65535 and too few bytes", units({19, 0, 0xFFFFFFFF}) + Bytes(100, 0), false},
        {"padding missing", units({19, 0, 3}) + Bytes{'a', 'b', 'c'}, false},
        {"both strings whole", units({19, 0, 1}) + padded("a") + units({2}) + padded("bc"), true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        WirePacket packet;
        EXPECT_EQ(decode_packet(item.bytes, &packet), item.accepted);
        WIRE_free_packet(&packet);
    }
}

TEST(PacketBoundsTest, SegmentRunsMustEndWithTheRun) {
    struct Case {
        const char* name;
        Bytes run;
        bool accepted;
    };
    const Case cases[] = {
        {"two segments", {2, 0, 'a', 'b', 1, 0, 'c'}, true},           {"an empty segment", {0, 0}, true},
        {"a length past the run", {2, 0, 'a', 'b', 5, 0, 'c'}, false}, {"half a length", {1, 0, 'a', 7}, false},
        {"a little-endian length of 256", {0, 1, 'a'}, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string run(item.run.begin(), item.run.end());
        WirePacket packet;
        const Bytes tail = units({static_cast<uint32_t>(run.size())}) + padded(run);
        EXPECT_EQ(decode_packet(units({WIRE_BATCH_SEGMENTS, 1, 0}) + tail, &packet), item.accepted);
        // A single segment carries any bytes.
        EXPECT_TRUE(decode_packet(units({WIRE_PUT_SEGMENT, 1, 0}) + tail, &packet));
        WIRE_free_packet(&packet);
    }
}

TEST(PacketBoundsTest, LongsComeInWholeUnits) {
    WirePacket packet;
    packet.operation = WIRE_GET_SLICE;
    CSTR_point(&packet.slice.parameters, kLongs, 6);
    XdrStream stream;
    uint8_t buffer[64];
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
    EXPECT_FALSE(xdr_longs(&stream, &packet.slice.parameters));
    CSTR_point(&packet.slice.parameters, kLongs, sizeof kLongs);
    ASSERT_TRUE(xdr_longs(&stream, &packet.slice.parameters));
    EXPECT_EQ(Bytes(buffer, buffer + XDR_position(&stream)), units({12, 1, 0xFFFFFFFE, 0x12345678}));

    CountedString decoded;
    xdrmem_create(&stream, buffer, XDR_position(&stream), XDR_DECODE);
    ASSERT_TRUE(xdr_longs(&stream, &decoded));
    EXPECT_TRUE(CSTR_equal(decoded, packet.slice.parameters));
    Bytes odd = units({6, 1, 2});
    xdrmem_create(&stream, odd.data(), static_cast<uint32_t>(odd.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_longs(&stream, &decoded));
    EXPECT_EQ(XDR_position(&stream), 0u);
    CSTR_release(&decoded);
}

// A packet reused for one operation after another, every decode allocating
// strings, then failed decodes part way: freeing it once leaves nothing
// (the leak checker of the test build sees what is left).
TEST(PacketFreeTest, OnePacketThroughEveryFormLeavesNothing) {
    WirePacket packet;
    for (int32_t operation = 1; operation <= kWireOperationMax; ++operation) {
        const WireForm form = WIRE_form(operation);
        if (form == WireForm::none || needs_port(form)) {
            continue;
        }
        WirePacket source;
        source.operation = operation;
        fill_form(&source);
        source.response.status[2] = STATUS_ARG_STRING;
        source.response.status[3] = reinterpret_cast<QEL_STATUS>("text");
        const Bytes bytes = encode_packet(&source);
        ASSERT_TRUE(decode_packet(bytes, &packet)) << WIRE_operation_name(operation);
        EXPECT_FALSE(decode_packet(Bytes(bytes.begin(), bytes.end() - 4), &packet));
    }
    WIRE_free_packet(&packet);
    EXPECT_EQ(packet.operation, WIRE_NONE);
    EXPECT_EQ(packet.attach.file.address, nullptr);
    EXPECT_EQ(packet.connect.user_id.address, nullptr);
    EXPECT_EQ(packet.response.texts[0], nullptr);
    EXPECT_EQ(packet.sql_statement.items.address, nullptr);
}

}  // namespace
}  // namespace Kolvane
