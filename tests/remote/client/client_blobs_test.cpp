// Blobs through the remote client: what goes on the wire for batched
// writes, buffered reads, a growing read buffer and a seek (against a
// scripted peer), and a blob written and read back through a served
// database.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/client/scripted_peer.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::respond;
using test::ScriptedPeer;

constexpr int16_t kRunFull = 0, kRunPartial = 1, kRunEnd = 2;

// A run of buffered segments as the server sends them: each a 2-byte
// little-endian length and its bytes.
Bytes run_of(const std::vector<Bytes>& segments) {
    Bytes run;
    for (const Bytes& segment : segments) {
        run.push_back(static_cast<uint8_t>(segment.size()));
        run.push_back(static_cast<uint8_t>(segment.size() >> 8));
        run.insert(run.end(), segment.begin(), segment.end());
    }
    return run;
}

Bytes filled(size_t length, uint8_t first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// One packet the peer saw, with what the blob tests look at.
struct Seen {
    int32_t operation = 0;
    int32_t length = 0;  // a segment packet's length field, or a seek's offset
    int16_t mode = 0;    // a seek's mode
    uint32_t bytes = 0;  // the segment data it carried
    bool operator==(const Seen&) const = default;
};

// A peer that serves an attachment with one transaction and blobs: a
// created blob takes every segment; an open one answers its reads from the
// runs given, one per WIRE_GET_SEGMENT, and its seeks with `position`.
class BlobPeer {
public:
    struct Answer {
        Bytes data;
        int16_t state = kRunFull;
    };
    explicit BlobPeer(std::vector<Answer> answers = {}, uint32_t position = 0)
        : answers_(std::move(answers)),
          position_(position),
          peer_(10, [this](const WirePacket& received, WirePacket* reply) { return answer(received, reply); }) {}

    std::string name() const { return peer_.name(); }
    // The blob packets seen, in order.
    std::vector<Seen> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        seen_.clear();
    }

private:
    bool answer(const WirePacket& received, WirePacket* reply) {
        switch (received.operation) {
        case WIRE_ATTACH:
            respond(reply, 0, 1);
            return true;
        case WIRE_START_TRANSACTION:
            respond(reply, 0, 2);
            return true;
        case WIRE_CREATE_BLOB2:
            respond(reply, 0, 3);
            reply->response.blob_id.quad_high = 7;
            reply->response.blob_id.quad_low = 9;
            return true;
        case WIRE_OPEN_BLOB2:
            respond(reply, 0, 4);
            return true;
        default:
            break;
        }
        Seen seen{received.operation};
        if (received.operation == WIRE_GET_SEGMENT || received.operation == WIRE_PUT_SEGMENT ||
            received.operation == WIRE_BATCH_SEGMENTS) {
            seen.length = received.segment.length;
            seen.bytes = received.segment.segment.length;
        } else if (received.operation == WIRE_SEEK_BLOB) {
            seen.length = received.seek.offset;
            seen.mode = received.seek.mode;
        }
        {
            std::lock_guard guard(lock_);
            seen_.push_back(seen);
        }
        respond(reply, 0);
        if (received.operation == WIRE_GET_SEGMENT && next_ < answers_.size()) {
            const Answer& run = answers_[next_++];
            reply->response.object = run.state;
            CSTR_point(&reply->response.data, run.data.data(), static_cast<uint16_t>(run.data.size()));
        } else if (received.operation == WIRE_GET_SEGMENT) {
            reply->response.object = kRunEnd;
        } else if (received.operation == WIRE_SEEK_BLOB) {
            reply->response.blob_id.quad_low = position_;
        }
        return true;
    }

    std::vector<Answer> answers_;
    size_t next_ = 0;
    uint32_t position_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    ScriptedPeer peer_;  // last: its thread stops before the rest goes
};

class ClientBlobs : public ::testing::Test {
protected:
    void SetUp() override { REM_install_client(); }
    void TearDown() override {
        if (blob_ != 0)
            qel_cancel_blob(status, &blob_);
        if (transaction_ != 0)
            qel_rollback_transaction(status, &transaction_);
        if (db_ != 0)
            qel_detach_database(status, &db_);
        peer_.reset();  // after the detach: the peer waits for its connection to end
        EXPECT_EQ(REM_handle_count(), 0u);
    }
    // The test's peer, kept until the attachment has ended.
    BlobPeer& peer(std::vector<BlobPeer::Answer> answers = {}, uint32_t position = 0) {
        peer_ = std::make_unique<BlobPeer>(std::move(answers), position);
        return *peer_;
    }
    // Attaches to the peer and starts a transaction.
    void begin(BlobPeer& peer) {
        const std::string name = peer.name();
        ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db_, 0, nullptr), 0) << status[1];
        ASSERT_EQ(qel_start_transaction(status, &transaction_, 1, &db_, 0, nullptr), 0) << status[1];
    }
    void open(BlobPeer& peer) {
        begin(peer);
        QEL_QUAD id{1, 2};
        ASSERT_EQ(qel_open_blob2(status, &db_, &transaction_, &blob_, &id, 0, nullptr), 0) << status[1];
        peer.clear();
    }
    // One read of `room` bytes -> its code; the bytes in *got.
    QEL_LONG read(uint16_t room, Bytes* got) {
        got->assign(room, 0);
        uint16_t length = 0;
        const QEL_LONG code = qel_get_segment(status, &blob_, &length, room, reinterpret_cast<char*>(got->data()));
        got->resize(length);
        return code;
    }

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db_ = 0;
    qel_tr_handle transaction_ = 0;
    qel_blob_handle blob_ = 0;
    std::unique_ptr<BlobPeer> peer_;
};

TEST_F(ClientBlobs, WritesGoInBatchesAndALongSegmentGoesAlone) {
    BlobPeer& peer = this->peer();
    begin(peer);
    QEL_QUAD id{};
    ASSERT_EQ(qel_create_blob2(status, &db_, &transaction_, &blob_, &id, 0, nullptr), 0) << status[1];
    EXPECT_EQ(id.quad_high, 7);
    EXPECT_EQ(id.quad_low, 9u);
    const Bytes hundred = filled(100, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qel_put_segment(status, &blob_, 100, reinterpret_cast<const char*>(hundred.data())), 0);
    EXPECT_TRUE(peer.seen().empty()) << "segments that fit the buffer wait in it";
    // 20,000 bytes do not fit what is left, nor the whole buffer: the
    // buffered segments go, then the long one alone.
    const Bytes long_segment = filled(20000, 3);
    ASSERT_EQ(qel_put_segment(status, &blob_, 20000, reinterpret_cast<const char*>(long_segment.data())), 0);
    const std::vector<Seen> after_long = {{WIRE_BATCH_SEGMENTS, 306, 0, 306}, {WIRE_PUT_SEGMENT, 20000, 0, 20000}};
    EXPECT_EQ(peer.seen(), after_long);
    // A segment that fills what is left exactly still waits; the next one
    // sends the full buffer first.  Close sends what is left.
    const Bytes fill = filled(16384 - 2, 5);
    ASSERT_EQ(qel_put_segment(status, &blob_, 16382, reinterpret_cast<const char*>(fill.data())), 0);
    EXPECT_EQ(peer.seen().size(), 2u);
    ASSERT_EQ(qel_put_segment(status, &blob_, 0, reinterpret_cast<const char*>(fill.data())), 0);
    ASSERT_EQ(qel_close_blob(status, &blob_), 0) << status[1];
    EXPECT_EQ(blob_, 0u);
    std::vector<Seen> all = after_long;
    all.push_back({WIRE_BATCH_SEGMENTS, 16384, 0, 16384});
    all.push_back({WIRE_BATCH_SEGMENTS, 2, 0, 2});
    all.push_back({WIRE_CLOSE_BLOB});
    EXPECT_EQ(peer.seen(), all);
}

TEST_F(ClientBlobs, ReadsAreAnsweredFromTheBuffer) {
    const Bytes segment = filled(100, 1);
    const Bytes rest = filled(30, 101);
    struct Step {
        QEL_LONG code;
        Bytes bytes;
    };
    const Bytes ending(segment.begin() + 80, segment.end());
    Bytes joined = ending;
    joined.insert(joined.end(), rest.begin(), rest.begin() + 20);
    struct Case {
        const char* what;
        std::vector<BlobPeer::Answer> answers;
        std::vector<Step> steps;
        size_t exchanges;
    } cases[] = {
        {"a 100-byte segment read 40 bytes at a time",
         {{run_of({segment}), kRunEnd}},
         {{qel_segment, Bytes(segment.begin(), segment.begin() + 40)},
          {qel_segment, Bytes(segment.begin() + 40, segment.begin() + 80)},
          {0, ending},
          {qel_segstr_eof, {}},
          {qel_segstr_eof, {}}},
         1},
        {"the last 20 bytes end the buffer and the segment goes on in the next answer",
         {{run_of({segment}), kRunPartial}, {run_of({rest}), kRunEnd}},
         {{qel_segment, Bytes(segment.begin(), segment.begin() + 40)},
          {qel_segment, Bytes(segment.begin() + 40, segment.begin() + 80)},
          {qel_segment, joined},
          {0, Bytes(rest.begin() + 20, rest.end())},
          {qel_segstr_eof, {}}},
         2},
        {"two short segments come one per read",
         {{run_of({filled(10, 0), filled(5, 50)}), kRunFull}, {{}, kRunEnd}},
         {{0, filled(10, 0)}, {0, filled(5, 50)}, {qel_segstr_eof, {}}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlobPeer peer(c.answers);
        open(peer);
        for (const Step& step : c.steps) {
            Bytes got;
            EXPECT_EQ(read(40, &got), step.code);
            EXPECT_EQ(got, step.bytes);
        }
        // Every exchange asked for a whole buffer.
        const std::vector<Seen> seen = peer.seen();
        EXPECT_EQ(seen.size(), c.exchanges);
        for (const Seen& one : seen)
            EXPECT_EQ(one, (Seen{WIRE_GET_SEGMENT, 16384, 0, 0}));
        ASSERT_EQ(qel_close_blob(status, &blob_), 0) << status[1];
        ASSERT_EQ(qel_commit_transaction(status, &transaction_), 0) << status[1];
        ASSERT_EQ(qel_detach_database(status, &db_), 0) << status[1];
    }
}

TEST_F(ClientBlobs, ALongReadGrowsTheBufferAndASeekCountsFromWhatWasRead) {
    BlobPeer& peer = this->peer({{run_of({filled(500, 0)}), kRunFull}, {run_of({filled(8, 9)}), kRunEnd}}, 510);
    open(peer);
    Bytes got;
    EXPECT_EQ(read(30000, &got), 0);
    EXPECT_EQ(got, filled(500, 0));
    // The server has read ahead; a move of 10 from here is asked for from
    // the 500 bytes the caller has, and the buffer counts as empty.
    QEL_LONG position = 0;
    ASSERT_EQ(qel_seek_blob(status, &blob_, 1, 10, &position), 0) << status[1];
    EXPECT_EQ(position, 510);
    EXPECT_EQ(read(100, &got), 0);
    EXPECT_EQ(got, filled(8, 9));
    const std::vector<Seen> seen = {{WIRE_GET_SEGMENT, 30002, 0, 0}, {WIRE_SEEK_BLOB, 510, 0, 0},
                                    {WIRE_GET_SEGMENT, 30002, 0, 0}};
    EXPECT_EQ(peer.seen(), seen);
}

// Through a served database: segments of every size written and read back
// whole, a transaction's end freeing the blobs it held.
class ClientServedBlobs : public ::testing::Test {
protected:
    void SetUp() override { REM_install_client(); }
    void TearDown() override {
        server_.stop();
        EXPECT_EQ(REM_handle_count(), 0u);
    }
    test::WireDatabase database_;
    test::WireServer server_;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientServedBlobs, SegmentsComeBackAsTheyWereWritten) {
    const std::vector<uint8_t> login = test::wire_login_block();
    const std::string name = "127.0.0.1/" + std::to_string(server_.port()) + ":" + database_.file();
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status[1];
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    std::vector<Bytes> segments = {filled(100, 0), filled(1, 7), filled(20000, 3), filled(16382, 1)};
    for (int i = 0; i < 40; ++i)
        segments.push_back(filled(static_cast<size_t>(i * 37 % 900 + 1), static_cast<uint8_t>(i)));
    qel_blob_handle blob = 0;
    QEL_QUAD id{};
    ASSERT_EQ(qel_create_blob2(status, &db, &transaction, &blob, &id, 0, nullptr), 0) << status[1];
    for (const Bytes& segment : segments)
        ASSERT_EQ(qel_put_segment(status, &blob, static_cast<uint16_t>(segment.size()),
                                  reinterpret_cast<const char*>(segment.data())),
                  0)
            << status[1];
    ASSERT_EQ(qel_close_blob(status, &blob), 0) << status[1];

    ASSERT_EQ(qel_open_blob2(status, &db, &transaction, &blob, &id, 0, nullptr), 0) << status[1];
    // The first segment 40 bytes at a time, the others whole.
    Bytes part(40);
    uint16_t length = 0;
    Bytes first;
    for (QEL_LONG code = qel_segment; code == qel_segment;) {
        code = qel_get_segment(status, &blob, &length, 40, reinterpret_cast<char*>(part.data()));
        ASSERT_TRUE(code == 0 || code == qel_segment) << code;
        first.insert(first.end(), part.begin(), part.begin() + length);
    }
    EXPECT_EQ(first, segments[0]);
    Bytes buffer(20000);
    for (size_t i = 1; i < segments.size(); ++i) {
        ASSERT_EQ(qel_get_segment(status, &blob, &length, 20000, reinterpret_cast<char*>(buffer.data())), 0)
            << "segment " << i;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), segments[i]) << "segment " << i;
    }
    EXPECT_EQ(qel_get_segment(status, &blob, &length, 20000, reinterpret_cast<char*>(buffer.data())),
              qel_segstr_eof);
    EXPECT_EQ(qel_get_segment(status, &blob, &length, 20000, reinterpret_cast<char*>(buffer.data())),
              qel_segstr_eof);

    // The blob's information comes from the server.
    const uint8_t items[] = {6};  // total length
    uint8_t info[16] = {};
    ASSERT_EQ(qel_blob_info(status, &blob, sizeof items, reinterpret_cast<const char*>(items), sizeof info,
                            reinterpret_cast<char*>(info)),
              0)
        << status[1];
    EXPECT_EQ(info[0], 6);
    size_t total = 0;
    for (const Bytes& segment : segments)
        total += segment.size();
    size_t reported = 0;
    const size_t value_length = info[1] | info[2] << 8;
    for (size_t i = 0; i < value_length && i < 4; ++i)
        reported |= size_t{info[3 + i]} << (8 * i);
    EXPECT_EQ(reported, total);

    // The commit ends the open blob with its transaction.
    ASSERT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
}

}  // namespace
}  // namespace Kolvane
