// BLR requests on the wire: compile, start and send, receive in batches
// with rows read ahead, start-and-receive with its piggyback response,
// release, DDL, transact, and the refusals of bad ids and levels.
#include "remote/server/serve_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;
using test::int_literal;
using test::name_bytes;

// Message 0 in (a long), message 1 out: the long plus one.
Bytes echo_once_blr() {
    return Bytes{
               blr_version5, blr_begin, blr_message, 0, 1,        0, blr_long,       0,       blr_message,   1, 1, 0,
               blr_long,     0,         blr_receive, 0, blr_send, 1, blr_assignment, blr_add, blr_parameter, 0, 0, 0} +
           int_literal(1) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
}

// Message 1 (flag, value) three times with values 1, 2, 3, then message 2
// (a long, 9) once: a request whose first message is number 1 and that
// switches messages after three rows.
Bytes three_then_other_blr() {
    Bytes blr{blr_version5, blr_begin, blr_message, 1, 2, 0, blr_long, 0,
              blr_long,     0,         blr_message, 2, 1, 0, blr_long, 0};
    for (int32_t value = 1; value <= 3; ++value) {
        blr = blr + Bytes{blr_send, 1, blr_begin, blr_assignment} + int_literal(1) +
              Bytes{blr_parameter, 1, 0, 0, blr_assignment} + int_literal(value) +
              Bytes{blr_parameter, 1, 1, 0, blr_end};
    }
    return blr + Bytes{blr_send, 2, blr_assignment} + int_literal(9) + Bytes{blr_parameter, 2, 0, 0, blr_end, blr_eoc};
}

// Message 0 (flag, relation id) for every row of RDB$RELATIONS, then one
// with flag 0.  With a `failing_id` the value is 1000 / (id - failing_id)
// instead, so the row of that relation fails with a division by zero.
Bytes relations_blr(int32_t failing_id = -1) {
    const Bytes field = Bytes{blr_field, 0} + name_bytes("RDB$RELATION_ID");
    const Bytes value = failing_id < 0 ? field
                                       : Bytes{blr_divide} + int_literal(1000) + Bytes{blr_subtract} + field +
                                             int_literal(failing_id);
    return Bytes{blr_version5, blr_begin, blr_message, 0,       2, 0,           blr_long, 0,
                 blr_long,     0,         blr_for,     blr_rse, 1, blr_relation} +
           name_bytes("RDB$RELATIONS") + Bytes{0, blr_end, blr_send, 0, blr_begin, blr_assignment} + int_literal(1) +
           Bytes{blr_parameter, 0, 0, 0, blr_assignment} + value +
           Bytes{blr_parameter, 0, 1, 0, blr_end, blr_send, 0, blr_assignment} + int_literal(0) +
           Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

int32_t long_at(const uint8_t* message, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, message + offset, sizeof value);
    return value;
}

void put_long(uint8_t* message, size_t offset, int32_t value) { std::memcpy(message + offset, &value, sizeof value); }

class ServeRequests : public test::WireSessionTest {
protected:
    void SetUp() override {
        WireSessionTest::SetUp();
        transaction_ = client().start_transaction();
        ASSERT_NE(transaction_, 0) << client().text();
    }
    void TearDown() override {
        if (transaction_)
            client().end_transaction(WIRE_ROLLBACK, transaction_);
        WireSessionTest::TearDown();
    }

    // The rows of a receive until its WIRE_SEND with count 0 -> the value
    // of each row's field at `offset`; a response instead ends the list.
    std::vector<int32_t> rows_of(int16_t request, uint16_t number, size_t offset) {
        std::vector<int32_t> values;
        for (;;) {
            WirePacket& reply = client().reply();
            if (reply.operation != WIRE_SEND)
                return values;
            EXPECT_EQ(reply.data.message_number, number);
            values.push_back(long_at(client().message(request, number), offset));
            if (reply.data.messages == 0)
                return values;
            if (!client().next_reply())
                return values;
        }
    }

    // What a request sending (flag, value) rows answers when it is
    // received `count` rows at a time: every value up to its end row, and
    // the code of the error that ended it instead (0: none).
    struct Rows {
        std::vector<int32_t> values;
        QEL_STATUS error = 0;
        bool operator==(const Rows&) const = default;
    };
    Rows rows_until_end(const Bytes& blr, int16_t count) {
        const int16_t request = client().compile(blr);
        EXPECT_NE(request, 0) << client().text();
        EXPECT_TRUE(client().data(WIRE_START, request, transaction_, 0, 0));
        EXPECT_EQ(client().code(), 0) << client().text();
        Rows rows;
        bool ended = false;
        for (int round = 0; round < 1000 && !ended; ++round) {
            EXPECT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 0, count));
            size_t in_batch = 0;
            for (;;) {
                WirePacket& reply = client().reply();
                if (reply.operation != WIRE_SEND) {
                    rows.error = client().code();
                    ended = true;
                    break;
                }
                ++in_batch;
                const uint8_t* row = client().message(request, 0);
                if (long_at(row, 0) == 0)
                    ended = true;
                else
                    rows.values.push_back(long_at(row, 4));
                if (reply.data.messages == 0 || !client().next_reply())
                    break;
            }
            EXPECT_LE(in_batch, static_cast<size_t>(count < 1 ? 1 : count));
        }
        EXPECT_EQ(client().simple(WIRE_RELEASE, request), 0) << client().text();
        return rows;
    }

    int16_t transaction_ = 0;
};

TEST_F(ServeRequests, StartSendReceiveRelease) {
    const int16_t request = client().compile(echo_once_blr());
    ASSERT_NE(request, 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_START, request, transaction_, 0, 0));
    ASSERT_EQ(client().code(), 0) << client().text();
    put_long(client().message(request, 0), 0, 41);
    ASSERT_TRUE(client().data(WIRE_SEND, request, transaction_, 0, 1));
    ASSERT_EQ(client().code(), 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 1, 1));
    EXPECT_EQ(rows_of(request, 1, 0), std::vector<int32_t>{42});
    EXPECT_EQ(client().simple(WIRE_RELEASE, request), 0) << client().text();
    // Its id names nothing any more.
    EXPECT_EQ(client().simple(WIRE_RELEASE, request), qel_bad_req_handle);
}

TEST_F(ServeRequests, StartAndSendThenReceive) {
    const int16_t request = client().compile(echo_once_blr());
    ASSERT_NE(request, 0) << client().text();
    put_long(client().message(request, 0), 0, -8);
    ASSERT_TRUE(client().data(WIRE_START_AND_SEND, request, transaction_, 0, 1));
    ASSERT_EQ(client().code(), 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 1, 5));
    EXPECT_EQ(rows_of(request, 1, 0), std::vector<int32_t>{-7});
    // Once more in one packet: the piggyback response names message 1,
    // its row follows.
    put_long(client().message(request, 0), 0, 5);
    ASSERT_TRUE(client().data(WIRE_START_SEND_AND_RECEIVE, request, transaction_, 0, 1));
    ASSERT_EQ(client().reply().operation, WIRE_RESPONSE_PIGGYBACK) << client().text();
    EXPECT_EQ(client().object(), 1);
    ASSERT_TRUE(client().next_reply());
    EXPECT_EQ(rows_of(request, 1, 0), std::vector<int32_t>{6});
}

TEST_F(ServeRequests, StartAndReceiveNamesTheFirstMessageThenItsRows) {
    const int16_t request = client().compile(three_then_other_blr());
    ASSERT_NE(request, 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_START_AND_RECEIVE, request, transaction_, 0, 0));
    ASSERT_EQ(client().reply().operation, WIRE_RESPONSE_PIGGYBACK) << client().text();
    EXPECT_EQ(client().object(), 1);
    EXPECT_EQ(client().code(), 0);
    ASSERT_TRUE(client().next_reply());
    // Three rows, the last in the packet with count 0: the request then
    // switches to message 2, so nothing is read ahead.
    EXPECT_EQ(rows_of(request, 1, 4), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 2, 20));
    EXPECT_EQ(rows_of(request, 2, 0), std::vector<int32_t>{9});
}

TEST_F(ServeRequests, ReceiveOfTwentyStopsWhereTheMessageChanges) {
    const int16_t request = client().compile(three_then_other_blr());
    ASSERT_NE(request, 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_START, request, transaction_, 0, 0));
    ASSERT_EQ(client().code(), 0) << client().text();
    ASSERT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 1, 20));
    EXPECT_EQ(rows_of(request, 1, 4), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_TRUE(client().data(WIRE_RECEIVE, request, transaction_, 2, 1));
    EXPECT_EQ(rows_of(request, 2, 0), std::vector<int32_t>{9});
}

TEST_F(ServeRequests, RowsReadAheadAreNeitherLostNorRepeated) {
    // One row at a time reads nothing ahead: the reference.
    const Rows reference = rows_until_end(relations_blr(), 1);
    ASSERT_GT(reference.values.size(), 5u);
    EXPECT_EQ(reference.error, 0);
    for (const int16_t count : {2, 3, 7, 32767, 0, -4}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(rows_until_end(relations_blr(), count), reference);
    }
}

TEST_F(ServeRequests, AnErrorReadAheadComesAfterTheRowsBeforeIt) {
    // The request fails at the relation whose id is 10: the rows before it
    // arrive, then the error, however many rows each receive asks for.
    const Bytes failing = relations_blr(10);
    const Rows reference = rows_until_end(failing, 1);
    ASSERT_NE(reference.error, 0);
    ASSERT_FALSE(reference.values.empty());
    for (const int16_t count : {3, 40}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(rows_until_end(failing, count), reference);
    }
}

TEST_F(ServeRequests, RowCountIsClampedToFourBatches) {
    struct {
        int32_t asked;
        uint32_t batch;
        uint32_t served;
    } cases[] = {
        {0, 10, 1}, {-3, 10, 1}, {1, 10, 1}, {40, 10, 40}, {41, 10, 40}, {32767, 25, 100}, {5, 0, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SRVR_clamp_row_count(c.asked, c.batch), c.served) << c.asked << " " << c.batch;
}

TEST_F(ServeRequests, BadIdsAndLevelsAreRefused) {
    const int16_t request = client().compile(echo_once_blr());
    ASSERT_NE(request, 0) << client().text();
    struct {
        int32_t operation;
        int16_t request;
        int16_t transaction;
        int16_t number;
        int16_t level;
        QEL_STATUS code;
    } cases[] = {
        {WIRE_START, request, 999, 0, 0, qel_bad_trans_handle},
        {WIRE_START, request, request, 0, 0, qel_bad_trans_handle},  // a request's id as a transaction
        {WIRE_START, transaction_, transaction_, 0, 0, qel_bad_req_handle},
        {WIRE_START, request, transaction_, 0, -1, qel_bad_req_handle},
        {WIRE_RECEIVE, request, transaction_, 7, 0, qel_bad_msg_vec},
        {WIRE_RECEIVE, 999, transaction_, 0, 0, qel_bad_req_handle},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client().data(c.operation, c.request, c.transaction, c.number, 1, c.level)) << c.operation;
        EXPECT_EQ(client().code(), c.code) << c.operation << " " << c.request << " " << c.transaction;
    }
    // The connection goes on.
    EXPECT_EQ(client().simple(WIRE_RELEASE, request), 0) << client().text();
}

TEST_F(ServeRequests, CompileErrorsAnswerTheEnginesStatus) {
    WirePacket packet;
    const Bytes nonsense{blr_version5, 200, 1, 2, 3};
    packet.operation = WIRE_COMPILE;
    CSTR_point(&packet.compile.blr, nonsense.data(), static_cast<uint16_t>(nonsense.size()));
    ASSERT_TRUE(client().call(&packet));
    WIRE_free_packet(&packet);
    EXPECT_NE(client().code(), 0);
    EXPECT_EQ(client().object(), 0);
}

TEST_F(ServeRequests, TransactRunsOnceWithItsMessages) {
    // Message 0 in, message 1 out, no exchange: the output is the input
    // plus one.
    const Bytes blr = Bytes{blr_version5,  blr_begin, blr_message, 0, 1,        0, blr_long,       0,
                            blr_message,   1,         1,           0, blr_long, 0, blr_assignment, blr_add,
                            blr_parameter, 0,         0,           0} +
                      int_literal(1) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
    WirePacket packet;
    packet.operation = WIRE_TRANSACT;
    packet.transact.transaction = transaction_;
    CSTR_point(&packet.transact.blr, blr.data(), static_cast<uint16_t>(blr.size()));
    CSTR_point(&packet.transact.blr_again, blr.data(), static_cast<uint16_t>(blr.size()));
    packet.transact.messages = 0;
    // The client's formats for the messages, as a server reading the
    // packet makes them.
    {
        std::vector<uint8_t> bytes = test::encode_packet(&packet);
        WirePacket copy;
        XdrStream stream;
        xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
        stream.owner = &client().mirror();
        ASSERT_TRUE(xdr_protocol(&stream, &copy));
        WIRE_free_packet(&copy);
    }
    RemoteProcedure* formats = client().mirror().transact_formats;
    ASSERT_NE(formats, nullptr);
    ASSERT_NE(formats->input_message, nullptr);
    put_long(formats->input_message->buffer.data(), 0, 99);
    packet.transact.messages = 1;
    ASSERT_TRUE(client().call(&packet));
    ASSERT_EQ(client().reply().operation, WIRE_TRANSACT_RESPONSE) << client().text();
    EXPECT_EQ(long_at(formats->output_message->buffer.data(), 0), 100);
    // A transaction id that names nothing.
    packet.transact.transaction = 999;
    ASSERT_TRUE(client().call(&packet));
    EXPECT_EQ(client().code(), qel_bad_trans_handle);
    WIRE_free_packet(&packet);
}

TEST_F(ServeRequests, DdlMakesATableOthersSee) {
    test::Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, "U").number(vtd__dyn_rel_sql_protection, 1);
    dyn.verb(vtd__dyn_def_sql_fld, "X").number(vtd__dyn_fld_type, blr_long).end();
    dyn.end().end();
    const std::vector<uint8_t> bytes = dyn.bytes();
    WirePacket packet;
    packet.operation = WIRE_DDL;
    packet.ddl.transaction = transaction_;
    CSTR_point(&packet.ddl.dyn, bytes.data(), static_cast<uint16_t>(bytes.size()));
    ASSERT_TRUE(client().call(&packet));
    EXPECT_EQ(client().code(), 0) << client().text();
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction_), 0) << client().text();
    transaction_ = client().start_transaction();
    // The same definition again fails: the table is there.
    packet.ddl.transaction = transaction_;
    ASSERT_TRUE(client().call(&packet));
    WIRE_free_packet(&packet);
    EXPECT_NE(client().code(), 0);
}

}  // namespace
}  // namespace Kolvane
