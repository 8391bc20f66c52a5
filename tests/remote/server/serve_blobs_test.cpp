// Blobs on the wire: a blob created and written by single segments and by
// a run, read back in batched runs that end with the client's buffer, in a
// segment or at the blob's end, read one segment per packet on a port
// without batching, a stream blob sought to and read from, and the refusals
// of ids that name no blob of the port.
#include "remote/server/serve_blobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::WireClient;
using test::WireSessionTest;

// A segment of `length` bytes of one letter.
Bytes segment_of(uint16_t length, char letter) { return Bytes(length, static_cast<uint8_t>(letter)); }

// A run: each segment its 16-bit little-endian length and its bytes.
Bytes run_of(const std::vector<Bytes>& segments) {
    Bytes run;
    for (const Bytes& segment : segments) {
        run.push_back(static_cast<uint8_t>(segment.size()));
        run.push_back(static_cast<uint8_t>(segment.size() >> 8));
        run.insert(run.end(), segment.begin(), segment.end());
    }
    return run;
}

// WIRE_CREATE_BLOB2 / WIRE_OPEN_BLOB -> the blob's id (0: refused).
int16_t open_blob(WireClient& client, int32_t operation, int16_t transaction, QEL_QUAD* id, const Bytes& bpb = {}) {
    WirePacket packet;
    packet.operation = operation;
    packet.blob.transaction = transaction;
    packet.blob.id = *id;
    CSTR_point(&packet.blob.bpb, bpb.data(), static_cast<uint16_t>(bpb.size()));
    const bool answered = client.call(&packet);
    // Freed before the result is looked at, so a refused or unanswered call releases the packet
    // too.
    WIRE_free_packet(&packet);
    // The caller gets 0 for a missing answer and for an error alike; after an error client.code()
    // still tells which one, as the refusal test relies on.
    if (!answered || client.code() != 0)
        return 0;
    // The server chooses the id when a blob is created, so the caller's is overwritten; on an open
    // it stays as given.
    if (operation == WIRE_CREATE_BLOB || operation == WIRE_CREATE_BLOB2)
        *id = client.reply().response.blob_id;
    return client.object();
}

// A segment packet -> the code; the reply's data and object stay in reply().
QEL_STATUS segment_call(WireClient& client, int32_t operation, int16_t blob, const Bytes& bytes, int16_t length = 0) {
    // For a write, the bytes carry the segment or the run and length stays 0; for a read, the
    // bytes are empty and length is the room offered to the server.
    WirePacket packet;
    packet.operation = operation;
    packet.segment.blob = blob;
    packet.segment.length = length;
    CSTR_point(&packet.segment.segment, bytes.data(), static_cast<uint16_t>(bytes.size()));
    const bool answered = client.call(&packet);
    WIRE_free_packet(&packet);
    // -1 marks a call without an answer, so it cannot pass for the 0 of success.
    return answered ? client.code() : -1;
}

Bytes reply_data(WireClient& client) {
    const CountedString& data = client.reply().response.data;
    return Bytes(data.address, data.address + data.length);
}

class ServeBlobs : public WireSessionTest {
protected:
    // A closed blob of the segments, in `transaction`: the first written
    // alone, the others as one run -> its blob id.
    QEL_QUAD write_blob(WireClient& on, int16_t transaction, const std::vector<Bytes>& segments) {
        // The list must hold at least one segment, since the first is taken with front(). EXPECT
        // is used throughout because gtest's ASSERT macros cannot leave a function that returns a
        // value.
        QEL_QUAD id{};
        const int16_t blob = open_blob(on, WIRE_CREATE_BLOB2, transaction, &id);
        EXPECT_NE(blob, 0) << on.text();
        EXPECT_EQ(segment_call(on, WIRE_PUT_SEGMENT, blob, segments.front()), 0) << on.text();
        const std::vector<Bytes> rest(segments.begin() + 1, segments.end());
        if (!rest.empty()) {
            EXPECT_EQ(segment_call(on, WIRE_BATCH_SEGMENTS, blob, run_of(rest)), 0) << on.text();
        }
        EXPECT_EQ(on.simple(WIRE_CLOSE_BLOB, blob), 0) << on.text();
        // After the close the port's number for the blob is gone, and this id is what opens it
        // again.
        return id;
    }
};

TEST_F(ServeBlobs, BatchedReadsEndWithTheBufferInASegmentOrAtTheEnd) {
    const Bytes a = segment_of(10, 'a'), b = segment_of(20, 'b'), c = segment_of(200, 'c');
    struct Case {
        const char* what;
        std::vector<Bytes> segments;
        int16_t offered;
        int16_t state;
        Bytes run;
    };
    // Each segment costs two bytes for its length. With 100 offered, a takes 12 and b 22; of the
    // 66 left, 2 hold a length and 64 the start of c. With 14 offered, a leaves 2 bytes, room for
    // a length but for no data, so b is not begun.
    const Case cases[] = {
        {"a segment longer than the room left", {a, b, c}, 100, kSegmentRunPartial,
         run_of({a, b, segment_of(64, 'c')})},
        {"the blob ends inside the buffer", {a, b}, 100, kSegmentRunEnd, run_of({a, b})},
        {"the buffer fills between segments", {a, b}, 14, kSegmentRunFull, run_of({a})},
    };
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    for (const Case& c : cases) {
        QEL_QUAD id = write_blob(client(), transaction, c.segments);
        const int16_t blob = open_blob(client(), WIRE_OPEN_BLOB, transaction, &id);
        ASSERT_NE(blob, 0) << c.what << ": " << client().text();
        EXPECT_EQ(segment_call(client(), WIRE_GET_SEGMENT, blob, {}, c.offered), 0) << c.what << ": " << client().text();
        // A batched read reports in the object field how the run ended; without batching the same
        // field names the blob.
        EXPECT_EQ(client().object(), c.state) << c.what;
        EXPECT_EQ(reply_data(client()), c.run) << c.what;
        EXPECT_EQ(client().simple(WIRE_CLOSE_BLOB, blob), 0) << c.what << ": " << client().text();
    }
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

TEST_F(ServeBlobs, AReadThatGoesOnAfterASegmentCutShortGetsItsRest) {
    const int16_t transaction = client().start_transaction();
    QEL_QUAD id = write_blob(client(), transaction, {segment_of(10, 'a'), segment_of(200, 'c')});
    const int16_t blob = open_blob(client(), WIRE_OPEN_BLOB, transaction, &id);
    ASSERT_NE(blob, 0) << client().text();
    // 100 less 12 for the first segment and 2 for a length leaves 86 bytes of the second. The next
    // read owes 200 - 86 = 114, which come as a segment with a length of its own, and it reaches
    // the blob's end.
    ASSERT_EQ(segment_call(client(), WIRE_GET_SEGMENT, blob, {}, 100), 0) << client().text();
    EXPECT_EQ(client().object(), kSegmentRunPartial);
    ASSERT_EQ(segment_call(client(), WIRE_GET_SEGMENT, blob, {}, 300), 0) << client().text();
    EXPECT_EQ(client().object(), kSegmentRunEnd);
    EXPECT_EQ(reply_data(client()), run_of({segment_of(200 - 86, 'c')}));
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
}

TEST_F(ServeBlobs, APortWithoutBatchingGetsOneSegmentPerPacket) {
    WireClient plain;
    const std::vector<ProtocolOffer> unbatched = {{10, 29, 2, 2, 5}};
    ASSERT_EQ(plain.shake(server().port(), unbatched), 10);
    plain.mirror().protocol_version = 10;
    ASSERT_EQ(plain.attach(database().file()), 0) << plain.text();
    const int16_t transaction = plain.start_transaction();
    // write_blob sends the second segment as a run on this port too; it is the reads that come
    // unbatched.
    QEL_QUAD id = write_blob(plain, transaction, {segment_of(10, 'a'), segment_of(200, 'c')});
    const int16_t blob = open_blob(plain, WIRE_OPEN_BLOB, transaction, &id);
    ASSERT_NE(blob, 0) << plain.text();
    struct Step {
        int16_t offered;
        QEL_STATUS code;
        Bytes data;
    };
    // The data has no length in front. The 200 bytes come as 150 with qel_segment, which says that
    // more of the segment follows, and as 50 with 0; the read past the last segment gives
    // qel_segstr_eof and no bytes.
    const Step steps[] = {
        {100, 0, segment_of(10, 'a')},
        {150, qel_segment, segment_of(150, 'c')},
        {150, 0, segment_of(50, 'c')},
        {150, qel_segstr_eof, {}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(segment_call(plain, WIRE_GET_SEGMENT, blob, {}, step.offered), step.code) << plain.text();
        EXPECT_EQ(plain.object(), blob);
        EXPECT_EQ(reply_data(plain), step.data);
    }
    EXPECT_EQ(plain.end_transaction(WIRE_ROLLBACK, transaction), 0) << plain.text();
    EXPECT_EQ(plain.detach(), 0) << plain.text();
}

TEST_F(ServeBlobs, ASeekAnswersThePositionAndMovesTheRead) {
    const int16_t transaction = client().start_transaction();
    // One item, the blob's type, with length 1 and value 1 for a stream; the same block goes with
    // the create and with the open.
    const Bytes stream = {qel_bpb_version1, qel_bpb_type, 1, 1};
    QEL_QUAD id{};
    const int16_t writer = open_blob(client(), WIRE_CREATE_BLOB2, transaction, &id, stream);
    ASSERT_NE(writer, 0) << client().text();
    // Two writes of five bytes form one stream, 0123456789: the read of 456 runs across the border
    // between them.
    for (const std::string text : {"01234", "56789"})
        ASSERT_EQ(segment_call(client(), WIRE_PUT_SEGMENT, writer, Bytes(text.begin(), text.end())), 0);
    ASSERT_EQ(client().simple(WIRE_CLOSE_BLOB, writer), 0) << client().text();
    const int16_t blob = open_blob(client(), WIRE_OPEN_BLOB2, transaction, &id, stream);
    ASSERT_NE(blob, 0) << client().text();
    struct Seek {
        int16_t mode;
        int32_t offset;
        uint32_t position;
        std::string next;
    };
    // The order matters, as mode 1 counts from where the last read stopped. Mode 0 goes to 4 from
    // the start; mode 2 goes to 10 - 2 = 8 from the end, and reading 89 stops at 10; mode 1 then
    // goes to 10 - 7 = 3.
    for (const Seek& seek : {Seek{0, 4, 4, "456"}, Seek{2, -2, 8, "89"}, Seek{1, -7, 3, "345"}}) {
        WirePacket packet;
        packet.operation = WIRE_SEEK_BLOB;
        packet.seek.blob = blob;
        packet.seek.mode = seek.mode;
        packet.seek.offset = seek.offset;
        ASSERT_TRUE(client().call(&packet));
        ASSERT_EQ(client().code(), 0) << client().text();
        // The position comes back in the low half of the reply's blob id.
        EXPECT_EQ(client().reply().response.blob_id.quad_low, seek.position);
        // A run of one piece of at most three bytes.
        ASSERT_EQ(segment_call(client(), WIRE_GET_SEGMENT, blob, {}, 5), 0) << client().text();
        const Bytes run = reply_data(client());
        // The run must hold at least its two length bytes, which the comparison below skips; of
        // the 5 offered they leave 3 for data.
        ASSERT_GE(run.size(), 2u);
        EXPECT_EQ(std::string(run.begin() + 2, run.end()), seek.next);
    }
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
}

TEST_F(ServeBlobs, IdsThatNameNoBlobOfThePortAreRefused) {
    const int16_t transaction = client().start_transaction();
    QEL_QUAD id{};
    const int16_t blob = open_blob(client(), WIRE_CREATE_BLOB, transaction, &id);
    ASSERT_NE(blob, 0) << client().text();

    // Another connection's blob, this port's transaction, an id of nothing.
    WireClient& other = connect();
    const int16_t other_transaction = other.start_transaction();
    QEL_QUAD other_id{};
    const int16_t other_blob = open_blob(other, WIRE_CREATE_BLOB, other_transaction, &other_id);
    ASSERT_NE(other_blob, 0) << other.text();
    // The ids tried are a number 100 above the other connection's blob, this port's own
    // transaction, which exists but is an object of another kind, and -1.
    for (const int16_t wrong : {static_cast<int16_t>(other_blob + 100), transaction, static_cast<int16_t>(-1)}) {
        EXPECT_EQ(segment_call(client(), WIRE_PUT_SEGMENT, wrong, segment_of(5, 'x')), qel_bad_segstr_handle);
        EXPECT_EQ(segment_call(client(), WIRE_GET_SEGMENT, wrong, {}, 50), qel_bad_segstr_handle);
        EXPECT_EQ(client().simple(WIRE_CLOSE_BLOB, wrong), qel_bad_segstr_handle);
        EXPECT_EQ(client().simple(WIRE_CANCEL_BLOB, wrong), qel_bad_segstr_handle);
    }
    QEL_QUAD none{};
    EXPECT_EQ(open_blob(client(), WIRE_CREATE_BLOB, blob, &none), 0);  // a blob's id as a transaction's
    EXPECT_EQ(client().code(), qel_bad_trans_handle);

    // The blob itself came through the refusals untouched and can still be cancelled.
    EXPECT_EQ(client().simple(WIRE_CANCEL_BLOB, blob), 0) << client().text();
    EXPECT_EQ(client().simple(WIRE_CANCEL_BLOB, blob), qel_bad_segstr_handle);  // its id went with it
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
    EXPECT_EQ(other.end_transaction(WIRE_ROLLBACK, other_transaction), 0) << other.text();
}

}  // namespace
}  // namespace Kolvane
