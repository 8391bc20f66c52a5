// Information calls on the wire: a database answer with the server's own
// entries merged in, transaction and blob answers through their ids, the
// whole buffer asked for on every answer, and ids that name no object of
// the kind the packet asks about.
#include "remote/server/serve_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::WireClient;
using test::WireSessionTest;

// Information items these tests ask for.
constexpr uint8_t kEnd = 1, kTruncated = 2, kIdStrings = 4, kImplementation = 11, kVersion = 12, kBaseLevel = 13;
// The meaning of a code depends on the operation that carries it: 4 asks for id strings, a
// transaction id or a blob's segment count.
constexpr uint8_t kTransactionId = 4, kBlobSegments = 4, kBlobLength = 6;

// The items of an answer up to the end or truncation item: {code, data}.
std::vector<std::pair<uint8_t, Bytes>> items_of(const CountedString& answer) {
    std::vector<std::pair<uint8_t, Bytes>> items;
    // Each item is a code, a two-byte length with the low byte first, and the data: 4, 2, 0, 'a',
    // 'b' takes 5 bytes. The length test comes first, so no header is read past the end.
    for (uint32_t at = 0; at + 3 <= answer.length && answer.address[at] != kEnd && answer.address[at] != kTruncated;) {
        const uint32_t length = answer.address[at + 1] | answer.address[at + 2] << 8;
        // An item that claims more data than the answer holds is dropped and ends the walk, so the
        // caller sees too few items.
        if (at + 3 + length > answer.length)
            break;
        items.emplace_back(answer.address[at], Bytes(answer.address + at + 3, answer.address + at + 3 + length));
        at += 3 + length;
    }
    return items;
}

// The counted strings of a list item (after its count byte).
std::vector<std::string> strings_of(const Bytes& data) {
    std::vector<std::string> strings;
    // Each string is a length byte and its text: {2, 1, 'a', 2, 'b', 'c'} is read at 1 and 3 and
    // gives "a" and "bc". The leading count is not used here, which lets a test compare it with
    // the strings found.
    for (size_t at = 1; at < data.size() && at + 1 + data[at] <= data.size(); at += 1 + data[at])
        strings.emplace_back(data.begin() + at + 1, data.begin() + at + 1 + data[at]);
    return strings;
}

// Reads up to four bytes, low byte first, and fills missing ones with zero: {37, 0} gives 37.
int32_t number_of(const Bytes& data) {
    uint32_t value = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i)
        value |= uint32_t{data[i]} << (8 * i);
    return static_cast<int32_t>(value);
}

// An information packet -> the code; the answer stays in reply().
QEL_STATUS info(WireClient& client, int32_t operation, int16_t object, const Bytes& items, int16_t length = 200) {
    WirePacket packet;
    packet.operation = operation;
    packet.info.object = object;
    CSTR_point(&packet.info.items, items.data(), static_cast<uint16_t>(items.size()));
    packet.info.buffer_length = length;
    const bool answered = client.call(&packet);
    WIRE_free_packet(&packet);
    // -1 stands for a connection that gave no answer, so it can't pass for success or for an
    // expected refusal.
    return answered ? client.code() : -1;
}

class ServeInfo : public WireSessionTest {};

TEST_F(ServeInfo, ADatabaseAnswerCarriesTheServersEntries) {
    ASSERT_EQ(info(client(), WIRE_INFO_DATABASE, 0, {kIdStrings, kImplementation, kVersion, kBaseLevel, kEnd}), 0)
        << client().text();
    EXPECT_EQ(client().reply().response.data.length, 200) << "the whole buffer asked for";
    const auto items = items_of(client().reply().response.data);
    // The end item is not counted because items_of stops at it. The check has to be fatal, as the
    // four items are indexed below in the order asked for.
    ASSERT_EQ(items.size(), 4u);

    ASSERT_EQ(items[0].first, kIdStrings);
    const std::vector<std::string> ids = strings_of(items[0].second);
    // The server adds its host to the engine's list, so the count byte must have been raised to
    // include it.
    EXPECT_EQ(items[0].second[0], ids.size());
    ASSERT_EQ(ids.size(), 3u) << "file, site, and the server's host";
    EXPECT_EQ(ids[0], database().file());
    EXPECT_EQ(ids[2], plat::computer_name(nullptr));

    ASSERT_EQ(items[1].first, kImplementation);
    const Bytes& pairs = items[1].second;
    ASSERT_GE(pairs.size(), 3u);
    // After the count byte come pairs of two bytes, so 5 bytes mean 2 pairs. The server's own pair
    // is the last one.
    EXPECT_EQ(pairs[0], (pairs.size() - 1) / 2);
    EXPECT_EQ(pairs[pairs.size() - 2], kServerImplementation);
    EXPECT_EQ(pairs.back(), kServerClass);

    ASSERT_EQ(items[2].first, kVersion);
    const std::vector<std::string> versions = strings_of(items[2].second);
    ASSERT_GE(versions.size(), 2u);
    char product[128] = {};
    vtd__client_version_text(product);
    const std::string server = versions.back();
    // With a start position of 0, rfind matches only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(server.rfind(std::string(product) + "/", 0), 0u) << server;
    // The server's text names the protocol this connection agreed on; for version 10 it must
    // contain "/P10".
    EXPECT_NE(server.find("/P" + std::to_string(client().mirror().protocol_version)), std::string::npos) << server;

    ASSERT_EQ(items[3].first, kBaseLevel);
    EXPECT_EQ(items[3].second.back(), kServerBaseLevel);
}

TEST_F(ServeInfo, AnAnswerThatDoesNotFitIsTruncated) {
    // Running out of room is no error: the call still answers 0 and only the answer itself tells
    // of it.
    ASSERT_EQ(info(client(), WIRE_INFO_DATABASE, 0, {kIdStrings, kVersion, kEnd}, 20), 0) << client().text();
    const CountedString& answer = client().reply().response.data;
    ASSERT_EQ(answer.length, 20);
    const auto items = items_of(answer);
    // All 20 bytes come back however few are used, so the end of the complete items is found by
    // adding up their sizes, 3 bytes of header each.
    size_t at = 0;
    for (const auto& item : items)
        at += 3 + item.second.size();
    // Must be fatal: it keeps the index in the next check inside the answer.
    ASSERT_LT(at, answer.length);
    EXPECT_EQ(answer.address[at], kTruncated) << "the item that did not fit became a truncation";
}

TEST_F(ServeInfo, TransactionAndBlobAnswersComeThroughTheirIds) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    ASSERT_EQ(info(client(), WIRE_INFO_TRANSACTION, transaction, {kTransactionId, kEnd}), 0) << client().text();
    auto items = items_of(client().reply().response.data);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, kTransactionId);
    // The engine picks the number, so only its sign can be checked. The object in the response is
    // the wire id that was asked about.
    EXPECT_GT(number_of(items[0].second), 0);
    EXPECT_EQ(client().object(), transaction);

    WirePacket create;
    create.operation = WIRE_CREATE_BLOB;
    create.blob.transaction = transaction;
    ASSERT_TRUE(client().call(&create));
    const int16_t blob = client().object();
    // call() returning true only means that an answer came; a refused create shows as object 0.
    ASSERT_NE(blob, 0) << client().text();
    // Two segments of different sizes keep the two answers apart: the count must be 2 and the
    // length 7 + 30 = 37.
    for (const Bytes& segment : {Bytes(7, 'x'), Bytes(30, 'y')}) {
        WirePacket put;
        put.operation = WIRE_PUT_SEGMENT;
        put.segment.blob = blob;
        CSTR_point(&put.segment.segment, segment.data(), static_cast<uint16_t>(segment.size()));
        ASSERT_TRUE(client().call(&put));
        ASSERT_EQ(client().code(), 0) << client().text();
    }
    ASSERT_EQ(info(client(), WIRE_INFO_BLOB, blob, {kBlobSegments, kBlobLength, kEnd}), 0) << client().text();
    items = items_of(client().reply().response.data);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(number_of(items[0].second), 2);
    EXPECT_EQ(number_of(items[1].second), 37);
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
}

TEST_F(ServeInfo, AnIdOfNoObjectOfTheKindIsRefused) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    // Ids belong to a connection, so a transaction started on the other one lends no validity to
    // its number here.
    WireClient& other = connect();
    const int16_t foreign = other.start_transaction();
    ASSERT_NE(foreign, 0) << other.text();
    struct Case {
        int32_t operation;
        int16_t object;
        QEL_STATUS code;
    };
    // The first three cases pass a live transaction id to calls about other kinds, so finding some
    // object under the id is not enough: its kind must match. Each kind has its own error code.
    const Case cases[] = {
        {WIRE_INFO_REQUEST, transaction, qel_bad_req_handle},
        {WIRE_INFO_SQL, transaction, qel_bad_req_handle},
        {WIRE_INFO_BLOB, transaction, qel_bad_segstr_handle},
        {WIRE_INFO_TRANSACTION, static_cast<int16_t>(foreign + 40), qel_bad_trans_handle},
        {WIRE_INFO_TRANSACTION, 0, qel_bad_trans_handle},
        {WIRE_SERVICE_INFO, 0, qel_bad_svc_handle},  // a database attachment is no service session
    };
    for (const Case& c : cases)
        EXPECT_EQ(info(client(), c.operation, c.object, {kEnd}), c.code) << "operation " << c.operation;
    WireClient& bare = connect(false);
    EXPECT_EQ(info(bare, WIRE_INFO_DATABASE, 0, {kIdStrings, kEnd}), qel_bad_db_handle);
    // Both transactions still end normally, which shows that the refusals left the connections
    // usable.
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
    EXPECT_EQ(other.end_transaction(WIRE_ROLLBACK, foreign), 0) << other.text();
}

}  // namespace
}  // namespace Kolvane
