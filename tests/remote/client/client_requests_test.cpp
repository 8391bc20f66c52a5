// BLR requests through the remote client: the same rows embedded and
// remote, start and send with the answer that brings the first message,
// request information answered from a buffered message as the engine
// answers it, one-call transacts, and a commit that makes a request forget
// what it had buffered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;
using test::int_literal;
using test::name_bytes;

// Message 0 (more flag, field id, field position) for every field of
// RDB$RELATION_FIELDS, then one with the flag 0.
Bytes fields_blr() {
    // The declaration lists three fields, long, long and short, so a message is 4 + 4 + 2 = 10
    // bytes with the flag at offset 0, the id at 4 and the position at 8. The receivers below size
    // their buffers and copy by these offsets, so a changed field list has to be followed there.
    // The end message sets only the flag; its other two fields carry no row.
    return Bytes{blr_version5, blr_begin, blr_message, 0, 3, 0, blr_long, 0, blr_long, 0, blr_short, 0,
                 blr_for,      blr_rse,   1,           blr_relation} +
           name_bytes("RDB$RELATION_FIELDS") +
           Bytes{0, blr_end, blr_send, 0, blr_begin, blr_assignment} + int_literal(1) +
           Bytes{blr_parameter, 0, 0, 0, blr_assignment, blr_field, 0} + name_bytes("RDB$FIELD_ID") +
           Bytes{blr_parameter, 0, 1, 0, blr_assignment, blr_field, 0} + name_bytes("RDB$FIELD_POSITION") +
           Bytes{blr_parameter, 0, 2, 0, blr_end, blr_send, 0, blr_assignment} + int_literal(0) +
           Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

// Message 0 in (a long); message 1 out: the long times two.
Bytes doubling_blr() {
    // The send is the statement under the receive, so it is evaluated only after message 0 has
    // arrived: an input of 21 gives 42 in message 1. Both messages are one long, four bytes each
    // way.
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0,
                 blr_receive,  0,         blr_send,    1, blr_assignment, blr_multiply, blr_parameter, 0, 0, 0} +
           int_literal(2) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
}

// Message 1 out only: the long 77.
Bytes constant_blr() {
    // It has no receive, so it runs without any input message. The transact test tells this
    // request from doubling_blr() by its length alone.
    return Bytes{blr_version5, blr_begin, blr_message, 1, 1, 0, blr_long, 0, blr_send, 1, blr_assignment} +
           int_literal(77) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
}

// One decoded message of fields_blr(), filled field by field from the byte buffer.
struct Row {
    int32_t more;
    int32_t id;
    int16_t position;
    // The flag is left out because a stored row always has a nonzero one: the reading loops stop
    // at flag 0 before they store.
    bool operator==(const Row& other) const { return id == other.id && position == other.position; }
};

// Each test gets its own database and its own server on it. All calls share one status vector, so
// the status[1] printed after a failure is the code of the call just made. Whatever a test
// attaches, compiles or starts it must also end, since TearDown counts the client's handles.
class ClientRequests : public ::testing::Test {
protected:
    // Comes before any attach of the test body, as the remote names can only be served once the
    // client is in place.
    void SetUp() override { REM_install_client(); }
    void TearDown() override {
        server_.stop();
        // A remote handle that a test forgot to detach, release or end shows up here as a nonzero
        // count.
        EXPECT_EQ(REM_handle_count(), 0u);
    }

    // The name alone decides the path: a plain file name attaches embedded, the one from remote()
    // goes over the wire, and both pass the same login block. A failed attach is recorded but does
    // not stop the test, because ASSERT_ macros need a void function; callers therefore check the
    // handle against 0 before they use it.
    qel_db_handle attach(const std::string& name) {
        const std::vector<uint8_t> login = test::wire_login_block();
        qel_db_handle db = 0;
        EXPECT_EQ(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0)
            << name << ": " << status[1];
        return db;
    }
    std::string remote() const {
        return "127.0.0.1/" + std::to_string(server_.port()) + ":" + database_.file();
    }

    // The length is passed as 16 bits, so a request must stay below 65536 bytes. The caller owns
    // the handle and has to release it.
    qel_req_handle compile(qel_db_handle* db, const Bytes& blr) {
        qel_req_handle request = 0;
        EXPECT_EQ(qel_compile_request(status, db, &request, static_cast<uint16_t>(blr.size()),
                                      reinterpret_cast<const char*>(blr.data())),
                  0)
            << status[1];
        return request;
    }

    // Every row of the fields request, up to its end row.
    std::vector<Row> field_rows(qel_db_handle* db) {
        // Each call has its own transaction and its own compiled request and ends both, so it can
        // be repeated on one attachment and leaves nothing behind for the next run.
        qel_tr_handle transaction = 0;
        EXPECT_EQ(qel_start_transaction(status, &transaction, 1, db, 0, nullptr), 0) << status[1];
        qel_req_handle request = compile(db, fields_blr());
        EXPECT_EQ(qel_start_request(status, &request, &transaction, 0), 0) << status[1];
        std::vector<Row> rows;
        // The end row is what normally ends the loop; the bound keeps the test finite should that
        // row never come.
        for (int round = 0; round < 100000; ++round) {
            uint8_t message[10] = {};
            if (qel_receive(status, &request, 0, sizeof message, message, 0) != 0) {
                // Leaves the loop instead of returning, so that the request is still released and
                // the transaction committed.
                ADD_FAILURE() << "receive: " << status[1];
                break;
            }
            Row row{};
            // memcpy is used because a byte array gives no alignment for reading an int32_t in
            // place.
            std::memcpy(&row.more, message, 4);
            std::memcpy(&row.id, message + 4, 4);
            std::memcpy(&row.position, message + 8, 2);
            // Tested before the row is stored, so the end message, whose id and position mean
            // nothing, never gets into the result.
            if (row.more == 0)
                break;
            rows.push_back(row);
        }
        EXPECT_EQ(qel_release_request(status, &request), 0) << status[1];
        EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
        return rows;
    }

    // Declared before server_ and so destroyed after it: the server object never outlives the
    // database it serves.
    test::WireDatabase database_;
    test::WireServer server_;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

// Two attachments to one database file are open at the same time, and the embedded one supplies
// the expected rows.
TEST_F(ClientRequests, TheSameRowsEmbeddedAndRemote) {
    qel_db_handle local = attach(database_.file());
    qel_db_handle far = attach(remote());
    ASSERT_NE(local, 0u);
    ASSERT_NE(far, 0u);
    const std::vector<Row> embedded = field_rows(&local);
    const std::vector<Row> remote_rows = field_rows(&far);
    // More rows than one batch holds, so batches follow one another.
    EXPECT_GT(embedded.size(), 40u);
    // The vectors are compared in order, so a lost, repeated or swapped row at a batch border
    // fails here.
    EXPECT_EQ(remote_rows, embedded);
    // A second run on the same connection reads them all again.
    EXPECT_EQ(field_rows(&far), embedded);
    EXPECT_EQ(qel_detach_database(status, &far), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &local), 0) << status[1];
    // Checked after the detaches, since the remote attachment's connection has to be gone from the
    // server by then.
    EXPECT_TRUE(server_.wait_connections(0));
}

// Runs the same request in step over the wire and embedded, so that the embedded answer serves as
// the reference for what the client says from its own buffer.
TEST_F(ClientRequests, StartAndSendBringsTheAnswerAndInformationIsLocal) {
    qel_db_handle db = attach(remote());
    ASSERT_NE(db, 0u);
    qel_db_handle local = attach(database_.file());
    ASSERT_NE(local, 0u);
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    qel_tr_handle local_transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &local_transaction, 1, &local, 0, nullptr), 0) << status[1];
    qel_req_handle request = compile(&db, doubling_blr());
    qel_req_handle local_request = compile(&local, doubling_blr());
    // The state (8), message number (9) and message length (10) of a
    // request that offers a message -> {item, value} up to the end item.
    auto offered = [&](qel_req_handle* handle) {
        const char items[] = {8, 9, 10, 1};
        char buffer[32] = {};
        EXPECT_EQ(qel_request_info(status, handle, 0, sizeof items, items, sizeof buffer, buffer), 0) << status[1];
        std::vector<std::pair<int, int>> answer;
        // Each entry is an item byte, a two-byte length with the low byte first, then the value.
        // The bytes 8, 2, 0, 5, 0 give the pair {8, 5} and move on by 3 + 2 = 5. The loop
        // condition keeps the three header bytes inside the buffer.
        for (size_t at = 0; at + 3 <= sizeof buffer && buffer[at] != 1;) {
            const size_t length = static_cast<uint8_t>(buffer[at + 1]) | static_cast<uint8_t>(buffer[at + 2]) << 8;
            // A value of more than four bytes would not fit the int built below, and one that runs
            // past the buffer would be read out of bounds.
            if (length > 4 || at + 3 + length > sizeof buffer)
                break;
            int value = 0;
            for (size_t i = 0; i < length; ++i)
                value |= static_cast<uint8_t>(buffer[at + 3 + i]) << (8 * i);
            answer.emplace_back(buffer[at], value);
            at += 3 + length;
        }
        return answer;
    };
    // State 5, then message 1 as the one offered, then 4, the length of its single long.
    const std::vector<std::pair<int, int>> sending = {{8, 5}, {9, 1}, {10, 4}};
    // The compiled requests are started anew in each round. The values cover a positive, a
    // negative and a zero result: 42, -14 and 0.
    for (const int32_t value : {21, -7, 0}) {
        ASSERT_EQ(qel_start_and_send(status, &request, &transaction, 0, sizeof value, &value, 0), 0) << status[1];
        ASSERT_EQ(qel_start_and_send(status, &local_request, &local_transaction, 0, sizeof value, &value, 0), 0)
            << status[1];
        // The output message came with the start's answer: what the request
        // sends next is answered without an exchange, as the engine answers
        // it (state 5: a message waits for the caller).
        EXPECT_EQ(offered(&request), sending);
        EXPECT_EQ(offered(&local_request), sending);
        const char items[] = {8, 9, 10, 1};
        char buffer[32] = {};
        ASSERT_EQ(qel_request_info(status, &request, 0, sizeof items, items, sizeof buffer, buffer), 0);
        // Compares the raw bytes as well, because offered() drops the lengths: a 5 sent in four
        // bytes would give the same pair there. Here each value must take exactly two bytes, and
        // the end item 1 must follow the third entry.
        const char expected[] = {8, 2, 0, 5, 0, 9, 2, 0, 1, 0, 10, 2, 0, 4, 0, 1};
        EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
        // Starts at 1, which is no expected result, so the round for 0 cannot pass with an
        // untouched variable.
        int32_t doubled = 1;
        ASSERT_EQ(qel_receive(status, &request, 1, sizeof doubled, &doubled, 0), 0) << status[1];
        EXPECT_EQ(doubled, value * 2);
        ASSERT_EQ(qel_receive(status, &local_request, 1, sizeof doubled, &doubled, 0), 0) << status[1];
    }
    EXPECT_EQ(qel_release_request(status, &local_request), 0) << status[1];
    EXPECT_EQ(qel_commit_transaction(status, &local_transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &local), 0) << status[1];
    // A message number the request does not have, and a wrong length.
    int32_t value = 5;
    // doubling_blr() declares messages 0 and 1 only, so number 7 matches none.
    EXPECT_EQ(qel_send(status, &request, 7, sizeof value, &value, 0), qel_badmsgnum);
    // Message 0 is a long of four bytes, and two are offered.
    EXPECT_EQ(qel_start_and_send(status, &request, &transaction, 0, 2, &value, 0), qel_port_len);
    // Neither refusal harms the request or the transaction: the release still succeeds and sets
    // the handle to 0, and the commit follows as usual.
    EXPECT_EQ(qel_release_request(status, &request), 0) << status[1];
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
}

// Leaves a run with many rows unread, ends its transaction, and then starts the same compiled
// request again under a new one. The request handle outlives the commit; only the run and its
// buffered rows end with it.
TEST_F(ClientRequests, CommitMakesTheRequestForgetItsBufferedRows) {
    qel_db_handle db = attach(remote());
    ASSERT_NE(db, 0u);
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    qel_req_handle request = compile(&db, fields_blr());
    ASSERT_EQ(qel_start_request(status, &request, &transaction, 0), 0) << status[1];
    // Kept to compare with the first row of the second run.
    uint8_t first[10] = {};
    ASSERT_EQ(qel_receive(status, &request, 0, sizeof first, first, 0), 0) << status[1];
    ASSERT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    // Nothing buffered from the ended run comes back: the receive asks the
    // server, which has no running request to answer.
    uint8_t next[10] = {};
    // Only failure is required, not a certain code. A row left in the client's buffer would be
    // handed out here with result 0.
    EXPECT_NE(qel_receive(status, &request, 0, sizeof next, next, 0), 0);
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    ASSERT_EQ(qel_start_request(status, &request, &transaction, 0), 0) << status[1];
    ASSERT_EQ(qel_receive(status, &request, 0, sizeof next, next, 0), 0) << status[1];
    // The restarted request begins at the first row again, so all ten bytes, flag included, must
    // match; a leftover from the earlier run would be a later row.
    EXPECT_EQ(std::memcmp(first, next, sizeof first), 0);
    EXPECT_EQ(qel_release_request(status, &request), 0) << status[1];
    EXPECT_EQ(qel_rollback_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
}

// Creates a table through the remote attachment, looks for it through an embedded one, then runs
// one-call requests on both and compares the outputs.
TEST_F(ClientRequests, DdlAndTransactRunOnTheServer) {
    qel_db_handle db = attach(remote());
    ASSERT_NE(db, 0u);
    // A table made through the client is there for an embedded attachment.
    test::Dyn dyn;
    // The verbs nest: begin opens the block, the relation holds the field. The first end closes
    // the field, the last two close the relation and the block.
    dyn.begin().verb(vtd__dyn_def_rel, "FAR_T").number(vtd__dyn_rel_sql_protection, 1);
    dyn.verb(vtd__dyn_def_sql_fld, "X").number(vtd__dyn_fld_type, blr_long).end();
    dyn.end().end();
    test::WireDatabase::run_ddl(&db, dyn);
    qel_db_handle local = attach(database_.file());
    const Bytes count_blr = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_for, blr_rse, 1,
                                  blr_relation} +
                            name_bytes("FAR_T") + Bytes{0, blr_end, blr_send, 0, blr_assignment} + int_literal(1) +
                            Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
    // The request is only compiled, never started. Compiling has to find FAR_T by name, so a
    // nonzero handle shows that the embedded attachment sees the new table.
    qel_req_handle request = compile(&local, count_blr);
    EXPECT_NE(request, 0u);
    EXPECT_EQ(qel_release_request(status, &request), 0) << status[1];

    // One-call transacts give what they give embedded: the constant one
    // its 77, the one that receives its input message twice that input.
    const int32_t in = 123;
    struct Transact {
        Bytes blr;
        int32_t expected;
    };
    // The second pair expects 2 * 123 = 246.
    for (const auto& [blr, expected] : {Transact{constant_blr(), 77}, Transact{doubling_blr(), 2 * in}}) {
        // Two different starting values, neither of them an expected result, so an output that was
        // never written cannot pass as equal.
        int32_t embedded = -1;
        int32_t remote_out = -2;
        for (qel_db_handle* handle : {&local, &db}) {
            qel_tr_handle transaction = 0;
            ASSERT_EQ(qel_start_transaction(status, &transaction, 1, handle, 0, nullptr), 0) << status[1];
            // The address of the handle tells which attachment is in use and so which variable
            // takes the output.
            int32_t& out = handle == &local ? embedded : remote_out;
            // The constant request takes no input message, so it gets length 0 and a null pointer.
            // Only the length of the BLR separates the two cases: an added request as long as
            // constant_blr() would also run without input.
            const bool with_input = blr.size() != constant_blr().size();
            EXPECT_EQ(qel_transact_request(status, handle, &transaction, static_cast<uint16_t>(blr.size()),
                                           reinterpret_cast<const char*>(blr.data()), with_input ? sizeof in : 0,
                                           with_input ? reinterpret_cast<const char*>(&in) : nullptr, sizeof out,
                                           reinterpret_cast<char*>(&out)),
                      0)
                << status[1];
            EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
        }
        EXPECT_EQ(embedded, expected);
        EXPECT_EQ(remote_out, embedded);
    }
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    int32_t constant = 0;
    const Bytes blr = constant_blr();
    EXPECT_EQ(qel_transact_request(status, &db, &transaction, static_cast<uint16_t>(blr.size()),
                                   reinterpret_cast<const char*>(blr.data()), 0, nullptr, sizeof constant,
                                   reinterpret_cast<char*>(&constant)),
              0)
        << status[1];
    EXPECT_EQ(constant, 77);
    // An input of the wrong length is refused before anything is sent.
    const Bytes doubling = doubling_blr();
    int32_t out = 0;
    // Two bytes are offered for the four-byte message 0. The transaction is not affected by the
    // refusal, as the commit below has to succeed.
    EXPECT_EQ(qel_transact_request(status, &db, &transaction, static_cast<uint16_t>(doubling.size()),
                                   reinterpret_cast<const char*>(doubling.data()), 2,
                                   reinterpret_cast<const char*>(&in), sizeof out, reinterpret_cast<char*>(&out)),
              qel_port_len);
    EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &local), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
}

// A receive leaves the next batch asked for on the wire; the exchanges of
// another request in between take it off first, and no row is lost,
// repeated or given to the other request.
TEST_F(ClientRequests, OtherExchangesBetweenReceivesKeepTheRowsInOrder) {
    // The expected order is read embedded and that attachment closed before the remote run starts.
    qel_db_handle local = attach(database_.file());
    const std::vector<Row> embedded = field_rows(&local);
    EXPECT_EQ(qel_detach_database(status, &local), 0) << status[1];

    qel_db_handle db = attach(remote());
    ASSERT_NE(db, 0u);
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0) << status[1];
    qel_req_handle fields = compile(&db, fields_blr());
    ASSERT_EQ(qel_start_request(status, &fields, &transaction, 0), 0) << status[1];
    std::vector<Row> rows;
    for (int round = 0; round < 100000; ++round) {
        uint8_t message[10] = {};
        ASSERT_EQ(qel_receive(status, &fields, 0, sizeof message, message, 0), 0) << status[1];
        Row row{};
        std::memcpy(&row.more, message, 4);
        std::memcpy(&row.id, message + 4, 4);
        std::memcpy(&row.position, message + 8, 2);
        if (row.more == 0)
            break;
        rows.push_back(row);
        // Rounds 0, 7, 14 and so on each run a whole second request on the same connection, from
        // compile to release, while the first still has rows to come. With more than 40 rows that
        // happens at least six times, at different places within the batches.
        if (round % 7 == 0) {
            qel_req_handle other = compile(&db, doubling_blr());
            const int32_t value = round;
            int32_t doubled = 0;
            ASSERT_EQ(qel_start_and_send(status, &other, &transaction, 0, sizeof value, &value, 0), 0) << status[1];
            ASSERT_EQ(qel_receive(status, &other, 1, sizeof doubled, &doubled, 0), 0) << status[1];
            // The input changes with the round, so round 14 must give 28; a field row or an older
            // answer handed to this request would not match.
            EXPECT_EQ(doubled, 2 * round);
            ASSERT_EQ(qel_release_request(status, &other), 0) << status[1];
        }
    }
    EXPECT_EQ(rows, embedded);
    EXPECT_EQ(qel_release_request(status, &fields), 0) << status[1];
    EXPECT_EQ(qel_commit_transaction(status, &transaction), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0) << status[1];
}

}  // namespace
}  // namespace Kolvane
