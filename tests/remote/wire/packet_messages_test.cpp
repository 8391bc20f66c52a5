// Tests of the packet forms that carry data messages: a client port encodes,
// a server port with its own objects decodes, and each side finds the
// message by its format.  Golden fetch responses by protocol version are
// written by hand; ids that name the wrong kind of object, copies of a
// transact BLR that differ and fields a peer overfills are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "remote/wire/data_messages.h"
#include "remote/wire/message_formats.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/remote_objects.h"
#include "tests/remote/wire/packet_test_support.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::decode_packet;
using test::encode_packet;
using test::padded;
using test::units;
using test::operator+;

// Message 0 of {blr_short, blr_long, blr_varying(10)}: offsets 0, 4, 8 and
// 20 bytes in memory.
const Bytes kMessageBlr = {5, 2, 4, 0, 3, 0, 7, 0, 8, 0, 37, 10, 0, 255, 76};
// The varying at offset 8 takes a 2-byte length and room for 10 characters, so the message ends at
// 8 + 2 + 10 = 20.
constexpr uint32_t kMessageLength = 20;
// The message holding {7, 100, "abc"}, in memory and on a generic port.
const Bytes kGenericRow = units({7, 100, 3}) + padded("abc");
// An SDL naming an array of longs, without loops (the whole array).
const Bytes kSdl = {1, 6, 1, 8, 0, 255};

// Clears the whole message first, because the tests compare all 20 bytes and a symmetric port
// sends them raw. The gap at bytes 2-3 and the unused text after "abc" (bytes 13-19) must
// therefore be known zeros. The buffer must hold at least kMessageLength bytes.
void fill_row(uint8_t* message) {
    std::memset(message, 0, kMessageLength);
    const int16_t small = 7;
    const int32_t large = 100;
    const uint16_t length = 3;
    std::memcpy(message, &small, 2);
    std::memcpy(message + 4, &large, 4);
    std::memcpy(message + 8, &length, 2);
    std::memcpy(message + 10, "abc", 3);
}

// The memory image a receiver should end up with, whichever form the row took on the wire.
Bytes row_bytes() {
    Bytes row(kMessageLength);
    fill_row(row.data());
    return row;
}

// One end of a connection: a port and the objects it made.
class Side {
public:
    // The version decides when a fetch response carries a row. The symmetric flag makes messages
    // and slices travel as raw memory instead of big-endian units. Two Sides that talk to each
    // other are built with the same values.
    explicit Side(uint16_t version, bool symmetric = false) : port(new RemotePort()) {
        port->protocol_version = version;
        if (symmetric) {
            port->flags |= PORT_symmetric;
        }
    }
    // Requests and statements go first and the port last, since their ids were handed out by that
    // port.
    ~Side() {
        for (RemoteRequest* request : requests_) {
            REMOTE_release_request(request);
        }
        for (RemoteStatement* statement : statements_) {
            REMOTE_release_statement(statement);
        }
        delete port;
    }
    // A Side owns its port and objects through raw pointers, so a copy would release them a second
    // time.
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // A request whose message slots come from the BLR's declarations.
    RemoteRequest* add_request(const Bytes& blr) {
        // The parser returns a linked list of messages, each with its own parsed format. The list
        // is only a stepping stone here: the formats move into the request's slots and the list is
        // released.
        RemoteMessage* messages = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages), MessageParse::parsed);
        uint16_t highest = 0;
        // Slots are indexed by message number, so the request is built from the highest number and
        // not from how many messages there are. For kMessageBlr that is 0, which still gives slot
        // 0.
        for (RemoteMessage* message = messages; message != nullptr; message = message->next) {
            highest = std::max(highest, message->number);
        }
        auto* request = new RemoteRequest(highest);
        for (RemoteMessage* message = messages; message != nullptr; message = message->next) {
            MessageSlot& slot = request->slots[message->number];
            // The format changes hands here. Clearing parsed_format keeps the slot's format out of
            // reach when the list is released below.
            slot.format = message->parsed_format;
            message->parsed_format = nullptr;
            // Each slot starts with a single message buffer, sized by its format, that serves both
            // as the ring and as the next message to use.
            slot.ring = slot.next = REMOTE_make_ring(slot.format->message_length, message->number);
        }
        REMOTE_release_messages(messages);
        request->id = REMOTE_get_object_id(port, request);
        requests_.push_back(request);
        return request;
    }

    // The new statement has no format of its own yet; describe() or the decode of a packet with a
    // BLR gives it one.
    RemoteStatement* add_statement() {
        auto* statement = new RemoteStatement();
        statement->id = REMOTE_get_object_id(port, statement);
        statements_.push_back(statement);
        return statement;
    }

    // Gives statement `id` (-1: the port statement) a format for one
    // direction from the BLR, as the client does when it describes a
    // message, and returns the statement's message buffer.
    uint8_t* describe(int32_t id, const Bytes& blr, SqlBlrDirection direction) {
        // The stream has no bytes behind it. It is there to lead MSG_sql_blr to the port through
        // its owner field, while the BLR is passed directly as an argument.
        XdrStream stream;
        xdrmem_create(&stream, nullptr, 0, XDR_DECODE);
        stream.owner = port;
        EXPECT_TRUE(
            MSG_sql_blr(&stream, id, blr.data(), static_cast<uint32_t>(blr.size()), direction, SqlBlrKind::prepared));
        // The port statement is looked up only after MSG_sql_blr has run, since nothing in Side
        // creates it beforehand.
        RemoteStatement* statement = id < 0 ? port->statement : REMOTE_find<RemoteStatement>(port, id);
        // The address marks where the message lies; while it is null the statement has no message
        // to show, which is also how message_of() reads it. Callers fill the returned buffer and
        // then encode.
        statement->buffer->address = statement->buffer->buffer.data();
        return statement->buffer->address;
    }

    // The transact formats of the BLR, as a decode of WIRE_TRANSACT leaves them.
    void describe_transact(const Bytes& blr) {
        // As in describe(), an empty stream only carries the port. The result is left in
        // port->transact_formats, whose input and output messages the test fills directly.
        XdrStream stream;
        xdrmem_create(&stream, nullptr, 0, XDR_DECODE);
        stream.owner = port;
        EXPECT_TRUE(MSG_transact_blr(&stream, blr.data(), static_cast<uint32_t>(blr.size())));
    }

    // Owned by the Side and passed as the stream owner to encode_packet() and decode_packet().
    // Tests also read the port statement and the transact formats from it.
    RemotePort* port;

private:
    std::vector<RemoteRequest*> requests_;
    std::vector<RemoteStatement*> statements_;
};

Bytes message_of(const RemoteMessage* message) {
    // Copies a fixed 20 bytes, so it suits only messages of the kMessageBlr layout. A message
    // without an address gives an empty vector, which makes a comparison with row_bytes() fail
    // instead of reading through null.
    return message->address != nullptr ? Bytes(message->address, message->address + kMessageLength) : Bytes{};
}

// ---- request messages ----

TEST(PacketMessagesTest, RequestMessagesByTheSlotsFormat) {
    for (const bool symmetric : {false, true}) {
        for (const int32_t operation : {WIRE_START_AND_SEND, WIRE_SEND, WIRE_START_SEND_AND_RECEIVE}) {
            SCOPED_TRACE(std::string(WIRE_operation_name(operation)) + (symmetric ? " symmetric" : " generic"));
            Side client(10, symmetric);
            Side server(10, symmetric);
            // Both sides must give their request the same id, because the server looks up the
            // client's id in its own port. Fresh Sides that add the same objects in the same order
            // achieve that; keep the order equal when adding objects.
            RemoteRequest* sent = client.add_request(kMessageBlr);
            RemoteRequest* received = server.add_request(kMessageBlr);
            fill_row(sent->slots[0].ring->buffer.data());
            sent->slots[0].ring->address = sent->slots[0].ring->buffer.data();

            WirePacket packet;
            packet.operation = operation;
            // After the request id come the level, the transaction, the message number and the
            // message count, in the order of the units in `head` below.
            packet.data = {static_cast<int16_t>(sent->id), 0, 3, 0, 1};
            const Bytes bytes = encode_packet(&packet, client.port);
            const Bytes head = units({static_cast<uint32_t>(operation), sent->id, 0, 3, 0, 1});
            // Symmetric ports send the 20 bytes of memory with the gap included. Generic ports
            // send 7, 100 and 3 as units and "abc" padded to 4, which is 16 bytes in all.
            EXPECT_EQ(bytes, head + (symmetric ? row_bytes() : kGenericRow));

            WirePacket decoded;
            ASSERT_TRUE(decode_packet(bytes, &decoded, server.port));
            EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
            // The generic form does not carry the gap or the unused text, so this also checks that
            // those bytes are zero in the receiver's buffer.
            EXPECT_EQ(message_of(received->slots[0].ring), row_bytes());
        }
    }
}

TEST(PacketMessagesTest, RequestMessagesThatNameTheWrongThing) {
    Side server(10);
    // The request and the statement live in the same port, so the statement's id does find an
    // object, only one of the wrong kind.
    RemoteRequest* request = server.add_request(kMessageBlr);
    RemoteStatement* statement = server.add_statement();
    const uint32_t id = request->id;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each case changes one thing in an otherwise valid send. Message number 1 is one past the
    // highest declared, the varying claims 11 characters where its field holds 10, and the last
    // case stops before the varying's length.
    const Case cases[] = {
        {"a statement's id as the request", units({WIRE_SEND, statement->id, 0, 0, 0, 1}) + kGenericRow},
        {"an id with no object", units({WIRE_SEND, 40, 0, 0, 0, 1}) + kGenericRow},
        {"a message number beyond the highest", units({WIRE_SEND, id, 0, 0, 1, 1}) + kGenericRow},
        {"a level above the limit", units({WIRE_SEND, id, 0xFFFF, 0, 0, 1}) + kGenericRow},
        {"a varying longer than its field", units({WIRE_SEND, id, 0, 0, 0, 1, 7, 100, 11}) + padded("abcdefghijk")},
        {"the message cut short", units({WIRE_SEND, id, 0, 0, 0, 1, 7, 100})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        WirePacket decoded;
        EXPECT_FALSE(decode_packet(item.bytes, &decoded, server.port));
    }
    // The message is on the wire whatever the count says.
    WirePacket decoded;
    uint32_t consumed = 0;
    // The count is 0 yet the row must still be read: 6 units of header and 16 bytes of row, so 40
    // bytes are consumed. Stopping at the header would leave the row to be taken for the next
    // packet. It also shows that the port still works after the refusals above.
    const Bytes zero_count = units({WIRE_SEND, id, 0, 0, 0, 0}) + kGenericRow;
    ASSERT_TRUE(decode_packet(zero_count, &decoded, server.port, &consumed));
    EXPECT_EQ(consumed, zero_count.size());
}

// ---- statements ----

TEST(PacketMessagesTest, StatementFormsCarryTheirDescriptionsAndMessages) {
    // One row per statement form. The fill function gets the id at run time because the statement
    // is only created inside the loop.
    struct Case {
        int32_t operation;
        // Fills the packet on the client, whose statement has id `id`.
        std::function<void(WirePacket*, int16_t id)> fill;
        // The client's message to send: statement id (-1 the port statement)
        // and direction of the format it is described by.
        int32_t sender;
        SqlBlrDirection direction;
    };
    const Case cases[] = {
        {WIRE_EXECUTE,
         [](WirePacket* p, int16_t id) {
             p->sql_data.statement = id;
             p->sql_data.transaction = 4;
             CSTR_point(&p->sql_data.in_blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->sql_data.messages = 1;
         },
         0, SqlBlrDirection::input},
        {WIRE_EXECUTE2,
         [](WirePacket* p, int16_t id) {
             p->sql_data.statement = id;
             CSTR_point(&p->sql_data.in_blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->sql_data.messages = 1;
             CSTR_point(&p->sql_data.out_blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->sql_data.out_message_number = 1;
         },
         0, SqlBlrDirection::input},
        {WIRE_INSERT,
         [](WirePacket* p, int16_t id) {
             p->insert.statement = id;
             CSTR_point(&p->insert.blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->insert.messages = 1;
         },
         0, SqlBlrDirection::input},
        {WIRE_EXECUTE_IMMEDIATE2,
         [](WirePacket* p, int16_t) {
             // This form names no statement, so the id is ignored and both descriptions and the
             // message belong to the port statement.
             CSTR_point(&p->sql_immediate2.in_blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->sql_immediate2.messages = 1;
             CSTR_point(&p->sql_immediate2.out_blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
             p->sql_immediate2.statement.dialect = 3;
             CSTR_point(&p->sql_immediate2.statement.text, "SELECT 1", 8);
         },
         -1, SqlBlrDirection::input},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(WIRE_operation_name(item.operation));
        Side client(10);
        Side server(10);
        RemoteStatement* sent = client.add_statement();
        RemoteStatement* received = server.add_statement();
        // In the table 0 is not an id: it stands for the statement just created, and only a
        // negative value selects the port statement.
        const int32_t sender = item.sender < 0 ? -1 : sent->id;
        fill_row(client.describe(sender, kMessageBlr, item.direction));

        WirePacket packet;
        packet.operation = item.operation;
        item.fill(&packet, static_cast<int16_t>(sent->id));
        const Bytes bytes = encode_packet(&packet, client.port);
        // encode_packet() returns an empty vector when the codec refuses the packet, so this is
        // the check that the encode succeeded.
        ASSERT_FALSE(bytes.empty());
        WirePacket decoded;
        uint32_t consumed = 0;
        ASSERT_TRUE(decode_packet(bytes, &decoded, server.port, &consumed));
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
        RemoteStatement* target = item.sender < 0 ? server.port->statement : received;
        // The server was never described, so this format can only come from the BLR inside the
        // packet. It has to be in place before the message is reached, as the message is decoded
        // by it.
        ASSERT_NE(target->input_format, nullptr);
        EXPECT_EQ(target->input_format->message_length, kMessageLength);
        EXPECT_EQ(message_of(target->ring), row_bytes());
        // The output description goes to the port statement in both forms. For WIRE_EXECUTE2 this
        // splits the packet: the input format lands on the named statement and the output format
        // on the port's.
        if (item.operation == WIRE_EXECUTE2 || item.operation == WIRE_EXECUTE_IMMEDIATE2) {
            ASSERT_NE(server.port->statement, nullptr);
            EXPECT_NE(server.port->statement->output_format, nullptr);
        }
        WIRE_free_packet(&decoded);
    }
}

TEST(PacketMessagesTest, FetchAndGetSliceRoundTrip) {
    Side client(10);
    Side server(10);
    RemoteStatement* sent = client.add_statement();
    RemoteStatement* received = server.add_statement();
    // A fetch describes the rows the client wants back, hence the output direction. The packet
    // itself carries the description and a row count but no message.
    client.describe(sent->id, kMessageBlr, SqlBlrDirection::output);
    WirePacket fetch;
    fetch.operation = WIRE_FETCH;
    fetch.fetch.statement = static_cast<int16_t>(sent->id);
    CSTR_point(&fetch.fetch.blr, kMessageBlr.data(), static_cast<uint16_t>(kMessageBlr.size()));
    fetch.fetch.messages = 200;
    const Bytes bytes = encode_packet(&fetch, client.port);
    // The operation is written as a number so that renumbering the constant fails the test. The
    // BLR is 15 bytes long and padded to 16; the length unit holds the unpadded 15.
    EXPECT_EQ(bytes, units({65, sent->id, static_cast<uint32_t>(kMessageBlr.size())}) +
                         padded(std::string(kMessageBlr.begin(), kMessageBlr.end())) + units({0, 200}));
    WirePacket decoded;
    ASSERT_TRUE(decode_packet(bytes, &decoded, server.port));
    EXPECT_TRUE(WIRE_packets_equal(fetch, decoded));
    ASSERT_NE(received->output_format, nullptr);
    EXPECT_EQ(received->output_format->message_length, kMessageLength);

    const int32_t parameters[] = {1, 5};
    WirePacket get;
    get.operation = WIRE_GET_SLICE;
    get.slice.transaction = 2;
    get.slice.id = {1, 2};
    get.slice.length = 400;
    CSTR_point(&get.slice.sdl, kSdl.data(), static_cast<uint16_t>(kSdl.size()));
    CSTR_point(&get.slice.parameters, parameters, sizeof parameters);
    const Bytes request = encode_packet(&get, client.port);
    // The parameters are counted in bytes, 8 for two longs, but travel as the units 1 and 5 and
    // not as host memory. The closing 0 is the length of the slice, which a get leaves empty.
    EXPECT_EQ(request, units({58, 2, 1, 2, 400, static_cast<uint32_t>(kSdl.size())}) +
                           padded(std::string(kSdl.begin(), kSdl.end())) + units({8, 1, 5, 0}));
    WirePacket got;
    ASSERT_TRUE(decode_packet(request, &got, server.port));
    EXPECT_TRUE(WIRE_packets_equal(get, got));
    WIRE_free_packet(&got);
    WIRE_free_packet(&decoded);
}

TEST(PacketMessagesTest, StatementIdsNeverNameThePortStatement) {
    Side client(10);
    Side server(10);
    // Both port statements are fully described, so a refusal below cannot come from a missing
    // format; it has to come from the id.
    fill_row(client.describe(-1, kMessageBlr, SqlBlrDirection::input));
    server.describe(-1, kMessageBlr, SqlBlrDirection::input);
    WirePacket packet;
    packet.operation = WIRE_EXECUTE;
    packet.sql_data.statement = -1;  // 65535 on the wire: no such object
    packet.sql_data.messages = 1;
    EXPECT_TRUE(encode_packet(&packet, client.port).empty());
    WirePacket decoded;
    // The same id in both widths a peer could send: -1 cut to 16 bits, then -1 in all 32 bits.
    // Neither may reach the port statement, although describe() uses -1 for it.
    EXPECT_FALSE(decode_packet(units({WIRE_EXECUTE, 0xFFFF, 0, 0, 0, 1}) + kGenericRow, &decoded, server.port));
    EXPECT_FALSE(decode_packet(units({WIRE_EXECUTE, 0xFFFFFFFF, 0, 0, 0, 1}) + kGenericRow, &decoded, server.port));
}

TEST(PacketMessagesTest, AnEmptyFetchDescriptionKeepsThePreparedFormat) {
    Side server(10);
    RemoteStatement* statement = server.add_statement();
    WirePacket decoded;
    ASSERT_TRUE(decode_packet(units({WIRE_FETCH, statement->id, static_cast<uint32_t>(kMessageBlr.size())}) +
                                  padded(std::string(kMessageBlr.begin(), kMessageBlr.end())) + units({0, 200}),
                              &decoded, server.port));
    // The pointer is kept so that the second fetch can be checked for leaving this very format in
    // place, not for building an equal one.
    const MessageFormat* format = statement->output_format;
    ASSERT_NE(format, nullptr);
    // A BLR length of 0 means no new description. The statement's format stays and only the count
    // of 200 is read.
    ASSERT_TRUE(decode_packet(units({WIRE_FETCH, statement->id, 0, 0, 200}), &decoded, server.port));
    EXPECT_EQ(statement->output_format, format);
    EXPECT_EQ(decoded.fetch.messages, 200);
    WIRE_free_packet(&decoded);
}

// The fetch response by protocol version, bytes by hand: above version 7
// the row follows when the count is not 0, at 7 and below when the status
// is 0.
TEST(PacketMessagesTest, FetchResponsesAtVersionsSevenAndTen) {
    struct Case {
        uint16_t version;
        int32_t status;
        int16_t count;
        Bytes expected;
    };
    // The cases with status 0 and count 0 have the same 12-byte header at both versions, but only
    // version 7 goes on with a row. A receiver that used the wrong rule would either miss 16 bytes
    // or wait for a row that never comes.
    const Case cases[] = {
        {10, 0, 1, {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 66, status 0, count 1
                    0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x03,  // 7, 100, length 3
                    'a',  'b',  'c',  0x00}},
        {10, 100, 0, {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00}},
        {10, 0, 0, {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {7, 100, 0, {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00}},
        {7, 0, 0, {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 66, status 0, count 0
                   0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x03,  // and still the row
                   'a',  'b',  'c',  0x00}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::Message() << "version " << item.version << " status " << item.status << " count "
                                        << item.count);
        // The roles are turned round here: the server encodes and the client decodes.
        Side server(item.version);
        Side client(item.version);
        RemoteStatement* sent = server.add_statement();
        RemoteStatement* received = client.add_statement();
        // The row is filled in for every case, also where none should be sent, so a row sent by
        // mistake would show up in the bytes.
        fill_row(server.describe(sent->id, kMessageBlr, SqlBlrDirection::output));
        client.describe(received->id, kMessageBlr, SqlBlrDirection::output);

        WirePacket packet;
        packet.operation = WIRE_FETCH_RESPONSE;
        packet.fetch_response = {item.status, item.count, static_cast<int16_t>(sent->id)};
        const Bytes bytes = encode_packet(&packet, server.port);
        EXPECT_EQ(bytes, item.expected);

        WirePacket decoded;
        // The response does not carry the statement id: its header is only operation, status and
        // count. The receiver must set the statement before decoding, or the codec cannot find the
        // format and the buffer for the row.
        decoded.fetch_response.statement = static_cast<int16_t>(received->id);
        uint32_t consumed = 0;
        // Decodes the bytes written by hand and not the encoder's output, so an error shared by
        // both directions cannot cancel out.
        ASSERT_TRUE(decode_packet(item.expected, &decoded, client.port, &consumed));
        EXPECT_EQ(consumed, item.expected.size());
        // Twelve bytes are the header alone; anything longer includes the row.
        if (item.expected.size() > 12) {
            EXPECT_EQ(message_of(received->ring), row_bytes());
        }
    }
}

TEST(PacketMessagesTest, SqlResponseCarriesThePortStatementsOutput) {
    Side server(10, true);
    Side client(10, true);
    fill_row(server.describe(-1, kMessageBlr, SqlBlrDirection::output));
    client.describe(-1, kMessageBlr, SqlBlrDirection::output);
    WirePacket packet;
    packet.operation = WIRE_SQL_RESPONSE;
    packet.sql_response.messages = 1;
    const Bytes bytes = encode_packet(&packet, server.port);
    EXPECT_EQ(bytes, units({78, 1}) + row_bytes());  // raw bytes on a symmetric port
    WirePacket decoded;
    ASSERT_TRUE(decode_packet(bytes, &decoded, client.port));
    EXPECT_EQ(message_of(client.port->statement->ring), row_bytes());
    // With a count of 0 no row follows and the two units are a complete packet, unlike WIRE_SEND,
    // whose row is there at any count.
    ASSERT_TRUE(decode_packet(units({78, 0}), &decoded, client.port));
}

// ---- transact ----

Bytes transact_bytes(const Bytes& blr, const Bytes& again, const Bytes& tail) {
    // Each copy gets its own length and padding, so a caller can make them differ in content or in
    // size. The tail supplies the message count and the row, if there is one.
    const std::string first(blr.begin(), blr.end());
    const std::string second(again.begin(), again.end());
    return units({WIRE_TRANSACT, 1, 2, static_cast<uint32_t>(blr.size())}) + padded(first) +
           units({static_cast<uint32_t>(again.size())}) + padded(second) + tail;
}

TEST(PacketMessagesTest, TransactCarriesItsBlrTwice) {
    // Messages 0 (input) and 1 (output), both of the test layout.
    const Bytes blr = {5, 2, 4, 0, 3, 0, 7, 0, 8, 0, 37, 10, 0, 4, 1, 3, 0, 7, 0, 8, 0, 37, 10, 0, 255, 76};
    Side client(10);
    Side server(10);
    // Only the client is described up front. The server has to build its transact formats from the
    // packet.
    client.describe_transact(blr);
    fill_row(client.port->transact_formats->input_message->address);

    WirePacket packet;
    packet.operation = WIRE_TRANSACT;
    packet.transact.database = 1;
    packet.transact.transaction = 2;
    CSTR_point(&packet.transact.blr, blr.data(), static_cast<uint16_t>(blr.size()));
    CSTR_point(&packet.transact.blr_again, blr.data(), static_cast<uint16_t>(blr.size()));
    packet.transact.messages = 1;
    const Bytes bytes = encode_packet(&packet, client.port);
    EXPECT_EQ(bytes, transact_bytes(blr, blr, units({1}) + kGenericRow));

    WirePacket decoded;
    ASSERT_TRUE(decode_packet(bytes, &decoded, server.port));
    EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
    ASSERT_NE(server.port->transact_formats, nullptr);
    EXPECT_EQ(message_of(server.port->transact_formats->input_message), row_bytes());

    Bytes other = blr;
    other[8] = 9;  // the long of message 0 becomes a quad
    // The tail announces no message, so nothing but the difference between the copies can cause
    // the refusal.
    EXPECT_FALSE(decode_packet(transact_bytes(blr, other, units({0})), &decoded, server.port));
    // The second copy is 25 bytes against 26. Both pad to 28, so the stated length has to be
    // compared and not just the space taken.
    EXPECT_FALSE(
        decode_packet(transact_bytes(blr, Bytes(blr.begin(), blr.end() - 1), units({0})), &decoded, server.port));
    WIRE_free_packet(&decoded);

    // The answer carries the output message.
    fill_row(server.port->transact_formats->output_message->address);
    WirePacket answer;
    answer.operation = WIRE_TRANSACT_RESPONSE;
    answer.transact_response.messages = 1;
    const Bytes reply = encode_packet(&answer, server.port);
    EXPECT_EQ(reply, units({80, 1}) + kGenericRow);
    WirePacket received;
    ASSERT_TRUE(decode_packet(reply, &received, client.port));
    EXPECT_EQ(message_of(client.port->transact_formats->output_message), row_bytes());
}

// ---- slices ----

TEST(PacketMessagesTest, SlicesTravelByTheirElements) {
    const int32_t elements[] = {1, -2, 3};
    for (const bool symmetric : {false, true}) {
        SCOPED_TRACE(symmetric ? "symmetric" : "generic");
        Side client(10, symmetric);
        Side server(10, symmetric);
        WirePacket packet;
        packet.operation = WIRE_PUT_SLICE;
        packet.slice.transaction = 3;
        packet.slice.id = {0, 9};
        // The length in bytes, 12 for three longs, not the number of elements.
        packet.slice.length = sizeof elements;
        CSTR_point(&packet.slice.sdl, kSdl.data(), static_cast<uint16_t>(kSdl.size()));
        // The slice field holds a non-const pointer, so const is cast away; this packet is only
        // encoded.
        packet.slice.slice.address = reinterpret_cast<uint8_t*>(const_cast<int32_t*>(elements));
        packet.slice.slice.length = packet.slice.slice.capacity = sizeof elements;
        const Bytes bytes = encode_packet(&packet, client.port);
        Bytes data(sizeof elements);
        std::memcpy(data.data(), elements, sizeof elements);
        // The slice length appears twice, first as the packet's own field and then in front of the
        // data. The 0 between them is the empty parameter list.
        const Bytes head = units({59, 3, 0, 9, 12, static_cast<uint32_t>(kSdl.size())}) +
                           padded(std::string(kSdl.begin(), kSdl.end())) + units({0, 12});
        // The generic form turns each long into a big-endian unit, so -2 becomes 0xFFFFFFFE. The
        // symmetric form copies host memory.
        EXPECT_EQ(bytes, head + (symmetric ? data : units({1, 0xFFFFFFFE, 3})));

        WirePacket decoded;
        ASSERT_TRUE(decode_packet(bytes, &decoded, server.port));
        EXPECT_TRUE(WIRE_packets_equal(packet, decoded));
        // The decode allocated the elements and the packet owns them. WIRE_free_packet() releases
        // them and clears the address.
        EXPECT_TRUE(decoded.slice.slice.owned);
        WIRE_free_packet(&decoded);
        EXPECT_EQ(decoded.slice.slice.address, nullptr);

        // The answer is laid out by the request's SDL.
        WirePacket answer;
        answer.operation = WIRE_SLICE;
        answer.slice_response.length = 12;
        answer.slice_response.slice = packet.slice.slice;
        // The response does not carry the SDL, so each side has to point to the one from the
        // request: the sender before encoding and the receiver, below, before decoding.
        answer.slice_response.sdl = &packet.slice.sdl;
        const Bytes reply = encode_packet(&answer, server.port);
        EXPECT_EQ(reply, units({60, 12, 12}) + (symmetric ? data : units({1, 0xFFFFFFFE, 3})));
        WirePacket received;
        received.slice_response.sdl = &packet.slice.sdl;
        ASSERT_TRUE(decode_packet(reply, &received, client.port));
        EXPECT_TRUE(WIRE_packets_equal(answer, received));
        WIRE_free_packet(&received);
        answer.slice_response.sdl = nullptr;
        EXPECT_TRUE(encode_packet(&answer, server.port).empty());  // no layout, no slice
    }
}

TEST(PacketMessagesTest, SliceLengthsAPeerSends) {
    Side server(10);
    // Everything up to the slice's own length, with the packet's length field left at 0. The
    // two-element case shows that this field need not match the data that follows.
    const Bytes head = units({59, 3, 0, 9, 0, static_cast<uint32_t>(kSdl.size())}) +
                       padded(std::string(kSdl.begin(), kSdl.end())) + units({0});
    struct Case {
        const char* name;
        Bytes tail;
        bool accepted;
    };
    // 0xFFFFFFF8 is -8 as a signed number. 0x7FFFFFFC is positive and a multiple of 4, so neither
    // sign nor alignment rules it out, only the lack of bytes behind it. The last case promises
    // three elements and sends two.
    const Case cases[] = {
        {"empty", units({0}), true},
        {"two elements", units({8, 5, 6}), true},
        {"negative", units({0xFFFFFFF8, 5, 6}), false},
        {"2 GB with no bytes behind it", units({0x7FFFFFFC}), false},
        {"elements missing", units({12, 5, 6}), false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        WirePacket decoded;
        EXPECT_EQ(decode_packet(head + item.tail, &decoded, server.port), item.accepted);
        // Runs after refused decodes too, so a packet that was only partly read must also be fit
        // to free.
        WIRE_free_packet(&decoded);
    }
}

TEST(PacketMessagesTest, ALongSliceTravelsInRunsPaddedOnlyAtTheEnd) {
    const Bytes sdl = {1, 6, 1, 14, 1, 0, 255};  // an array of 1-byte texts
    Side server(10, true);
    Side client(10, true);
    Bytes data(70001);
    // 70001 is more than 16 bits can count and leaves 1 over a multiple of 4. Neighbouring bytes
    // differ, so padding slipped in between two runs would shift the rest and fail the comparison.
    for (size_t index = 0; index < data.size(); ++index) {
        data[index] = static_cast<uint8_t>(index * 7);
    }
    CountedString sdl_string;
    CSTR_point(&sdl_string, sdl.data(), static_cast<uint16_t>(sdl.size()));
    WirePacket answer;
    answer.operation = WIRE_SLICE;
    answer.slice_response.length = 70001;
    // The packet borrows the test's vector: the last value marks the slice as not owned.
    answer.slice_response.slice = {data.data(), 70001, 70001, false};
    answer.slice_response.sdl = &sdl_string;
    const Bytes bytes = encode_packet(&answer, server.port);
    // 70001 + 3 is 70004, the next multiple of 4, so three zero bytes close the slice and none
    // appear before them.
    EXPECT_EQ(bytes, units({60, 70001, 70001}) + data + Bytes(3, 0));

    WirePacket received;
    received.slice_response.sdl = &sdl_string;
    ASSERT_TRUE(decode_packet(bytes, &received, client.port));
    EXPECT_TRUE(WIRE_packets_equal(answer, received));
    WIRE_free_packet(&received);
}

TEST(PacketMessagesTest, GetSliceLengthsAreBounded) {
    Side server(10);
    const Bytes sdl_bytes = padded(std::string(kSdl.begin(), kSdl.end()));
    // A get only announces how long the answer may be and sends no elements, so the bytes
    // available cannot bound the length; the stream's allocation limit does.
    const auto get = [&](uint32_t length) {
        return units({58, 3, 0, 9, length, static_cast<uint32_t>(kSdl.size())}) + sdl_bytes + units({0, 0});
    };
    struct Case {
        uint32_t length;
        uint32_t ceiling;  // 0: the default
        bool accepted;
    };
    // The limit itself is accepted and one more is refused, both for the default and for a ceiling
    // set on the stream. 0x80000000 is the smallest value that turns negative as a signed 32-bit
    // number.
    const Case cases[] = {
        {4096, 0, true},
        {0xFFFFFFFF, 0, false},
        {0x80000000, 0, false},
        {kXdrDefaultAllocationLimit, 0, true},
        {kXdrDefaultAllocationLimit + 1, 0, false},
        {1001, 1000, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.length);
        Bytes copy = get(item.length);
        // The stream is built by hand because decode_packet() offers no way to set
        // allocation_limit.
        XdrStream stream;
        xdrmem_create(&stream, copy.data(), static_cast<uint32_t>(copy.size()), XDR_DECODE);
        stream.owner = server.port;
        stream.allocation_limit = item.ceiling;
        WirePacket decoded;
        EXPECT_EQ(xdr_protocol(&stream, &decoded), item.accepted);
        WIRE_free_packet(&decoded);
    }
}

// An execute drops the rows read ahead for the statement's earlier run.
TEST(PacketMessagesTest, ExecuteResetsTheStatementsReadAhead) {
    Side server(10);
    RemoteStatement* statement = server.add_statement();
    server.describe(statement->id, kMessageBlr, SqlBlrDirection::output);
    // The single buffer is replaced by a ring of three to imitate rows read ahead. Ring and buffer
    // are set together so that neither still points to the released messages.
    REMOTE_release_messages(statement->ring);
    statement->ring = statement->buffer = REMOTE_make_ring(kMessageLength, 0, 3);
    statement->rows_pending = 5;
    statement->full_messages = 2;
    WirePacket decoded;
    // An execute with no description and no message, so the reset must not depend on either being
    // present.
    ASSERT_TRUE(decode_packet(units({WIRE_EXECUTE, statement->id, 0, 0, 0, 0}), &decoded, server.port));
    EXPECT_EQ(statement->rows_pending, 0u);
    EXPECT_EQ(statement->full_messages, 0);
    ASSERT_NE(statement->ring, nullptr);
    // A message that is its own successor is a ring of one: the extra read-ahead buffers are gone
    // and the statement can still take a row.
    EXPECT_EQ(statement->ring->next, statement->ring);
}

// Forms with messages decoded without a port fail cleanly.
TEST(PacketMessagesTest, WithoutAPortMessageFormsAreRefused) {
    for (const int32_t operation : {WIRE_SEND, WIRE_EXECUTE, WIRE_FETCH, WIRE_SQL_RESPONSE, WIRE_TRANSACT}) {
        SCOPED_TRACE(WIRE_operation_name(operation));
        WirePacket decoded;
        // No owner is passed, so the codec has no port in which to look up objects or keep
        // formats. It must return false and not reach through the null owner.
        EXPECT_FALSE(decode_packet(units({static_cast<uint32_t>(operation), 1, 0, 0, 0, 1}) + kGenericRow, &decoded));
        WIRE_free_packet(&decoded);
    }
}

}  // namespace
}  // namespace Kolvane
