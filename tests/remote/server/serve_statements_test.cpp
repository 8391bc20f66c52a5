// The SQL statement packets served against a real database: every packet
// goes through the codec (a client's encode, the server's decode into its
// objects) and the handlers' table; what the server sends is recorded as it
// is encoded.  The engine's fetch calls are counted through the SQL layer's
// table, so that rows read ahead are seen to cost none.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <string>
#include <vector>

#include "dispatch/api/statement_calls.h"
#include "qvapi_sqlda.h"
#include "remote/server/packet_dispatch.h"
#include "remote/server/serve_fetch.h"
#include "remote/server/serve_statements.h"
#include "remote/wire/message_formats.h"
#include "remote/wire/packet_codec.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/statements/client_message.h"

namespace Kolvane {
namespace {

using test::ClientMessage;

// One packet the server sent.
struct Sent {
    int32_t operation = 0;
    int16_t object = 0;       // WIRE_RESPONSE
    QEL_STATUS code = 0;      // WIRE_RESPONSE: the status vector's primary code
    int32_t status = 0;       // WIRE_FETCH_RESPONSE
    int16_t messages = 0;     // fetch and SQL responses
    bool partial = false;     // sent with more to follow
    bool row = false;         // a row travelled with it
    // Stays 0 when no row travelled, so it means something only together with row.
    int32_t value = 0;        // the row's first column (an INTEGER)
    std::vector<uint8_t> data;  // WIRE_RESPONSE data
};

// A server port that records what it sends and encodes it through the
// codec with itself as the stream's owner, as a connection's stream does.
struct ServingPort : RemotePort {
    // Both ways of sending end in record() and differ in the partial flag alone, so the order of
    // entries in sent is the order of the packets across both.
    ServingPort() {
        protocol_version = 10;
        version_text = "tcp (test)";
        operations.send = [](RemotePort* port, WirePacket* packet) { return record(port, packet, false); };
        operations.send_partial = [](RemotePort* port, WirePacket* packet) { return record(port, packet, true); };
    }
    std::vector<Sent> sent;

    static bool record(RemotePort* port, WirePacket* packet, bool partial) {
        Sent entry;
        entry.operation = packet->operation;
        entry.partial = partial;
        // The statement whose buffer holds the row being sent; it stays null for packets that
        // carry none.
        const RemoteStatement* source = nullptr;
        if (packet->operation == WIRE_RESPONSE) {
            entry.object = packet->response.object;
            entry.code = packet->response.status[1];
            entry.data.assign(packet->response.data.address,
                              packet->response.data.address + packet->response.data.length);
        } else if (packet->operation == WIRE_FETCH_RESPONSE) {
            entry.status = packet->fetch_response.status;
            entry.messages = packet->fetch_response.messages;
            // Up to version 7 a status of 0 itself says that a row comes along; later versions go
            // by the message count. So a final response with status 0 and no messages counts as a
            // row at version 7 but not at version 10.
            entry.row = port->protocol_version > 7 ? entry.messages != 0 : entry.status == 0;
            source = REMOTE_find<RemoteStatement>(port, static_cast<uint16_t>(packet->fetch_response.statement));
        } else if (packet->operation == WIRE_SQL_RESPONSE) {
            entry.messages = packet->sql_response.messages;
            entry.row = entry.messages != 0;
            // An SQL response names no statement; its row lies in the port's own one.
            source = port->statement;
        }
        // The first column opens the row buffer. It is copied at the moment of sending, because
        // the same buffer may hold another row by the time a test looks at the entry.
        if (entry.row && source != nullptr && source->buffer != nullptr)
            std::memcpy(&entry.value, source->buffer->buffer.data(), sizeof entry.value);
        // The encoded bytes are thrown away; what counts is that the codec accepts the packet as
        // the handler left it.
        std::vector<uint8_t> bytes(65536);
        XdrStream stream;
        xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_ENCODE);
        stream.owner = port;
        const bool encoded = xdr_protocol(&stream, packet);
        EXPECT_TRUE(encoded) << "operation " << packet->operation;
        // The downcast holds because record() is installed by ServingPort's constructor alone. The
        // entry is kept even when the encoding failed, so a test still sees what was sent.
        static_cast<ServingPort*>(port)->sent.push_back(entry);
        return encoded;
    }
};

// The SQL layer's fetch, counted.
int engine_fetches = 0;
// Holds the real table while the counting one is installed: counted_fetch forwards through it, and
// the fixture's destructor puts it back.
DispatchSqlLayer installed_layer{};
QEL_STATUS counted_fetch(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr,
                         uint16_t message_type, uint16_t message_length, uint8_t* message) {
    // Counts calls, not rows: a call that meets the end or an error adds one as well, so reading
    // the last five rows and then the end makes six.
    ++engine_fetches;
    return installed_layer.fetch(status, statement, blr_length, blr, message_type, message_length, message);
}

// The clusters {item, u16 length, value} of an information answer, up to
// its end item.
std::vector<std::pair<int, int32_t>> info_numbers(const std::vector<uint8_t>& reply) {
    std::vector<std::pair<int, int32_t>> found;
    // A cluster needs three bytes for its item and length before it can be read, and an answer
    // without an end item stops at its last byte.
    for (size_t at = 0; at + 3 <= reply.size() && reply[at] != qel_sqlinfo_end;) {
        // The length comes low byte first; the shift binds tighter than the or. The bytes item, 4,
        // 0, 1, 0, 0, 0 give the pair (item, 1) and a step of 7.
        const size_t length = reply[at + 1] | reply[at + 2] << 8;
        if (at + 3 + length > reply.size())
            break;
        // At most four bytes go into the number, while the step below still passes the whole
        // value, so a longer cluster does not upset those after it.
        uint32_t number = 0;
        for (size_t i = 0; i < length && i < 4; ++i)
            number |= uint32_t{reply[at + 3 + i]} << (8 * i);
        found.emplace_back(reply[at], static_cast<int32_t>(number));
        at += 3 + length;
    }
    return found;
}

// A database of table T (A INTEGER) holding 1 to 25, served on a port
// attached to it with one transaction open.
class ServeStatementsTest : public test::SqlDatabaseTest {
protected:
    // T is filled and committed before the serving transaction starts, so that transaction sees
    // all 25 rows. The remote objects are then linked by hand: port to database, database to
    // transaction, and the transaction under an id of the port.
    ServeStatementsTest() {
        ddl(test::dyn_create_table("T", {{"A", blr_long}}));
        qel_tr_handle& filling = start(db_);
        for (int i = 1; i <= 25; ++i)
            immediate(filling, "INSERT INTO T VALUES (" + std::to_string(i) + ")");
        EXPECT_EQ(qel_commit_transaction(status(), &filling), 0) << status_text();

        database_ = new RemoteDatabase();
        database_->handle = db_;
        database_->port = &server_;
        server_.context = database_;
        transaction_ = new RemoteTransaction();
        transaction_->database = database_;
        transaction_->handle = start(db_);
        transaction_->id = REMOTE_get_object_id(&server_, transaction_);
        database_->transactions = transaction_;

        installed_layer = DISP_sql_layer();
        // A copy of the real table with one entry replaced, so every other call of the SQL layer
        // goes straight to the engine.
        DispatchSqlLayer counting = installed_layer;
        counting.fetch = counted_fetch;
        DISP_install_sql_layer(counting);
        engine_fetches = 0;
    }
    ~ServeStatementsTest() override {
        // The real table goes back first, so no later test finds the counting one, and installs it
        // as its own original.
        DISP_install_sql_layer(installed_layer);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        // Takes the head of the list each time, so the loop ends because releasing a statement
        // also unlinks it. The id is given back first, while the statement can still be asked for
        // it.
        while (RemoteStatement* statement = database_->statements) {
            qel_dsql_free_statement(local, &statement->handle, QEL_DSQL_DROP);
            REMOTE_release_object_id(&server_, statement->id);
            REMOTE_release_statement(statement);
        }
        while (RemoteTransaction* transaction = database_->transactions) {
            database_->transactions = transaction->next;
            // The handle of transaction_ came from start(), so here just its remote object is
            // deleted. Transactions that a test began through packets have no other owner and are
            // rolled back.
            if (transaction != transaction_)
                qel_rollback_transaction(local, &transaction->handle);
            delete transaction;
        }
        // The port outlives the database object, so its pointer is cleared before the delete.
        server_.context = nullptr;
        delete database_;
        // The client's slots are filled by allocate() alone, with statements, which is what makes
        // the cast valid.
        for (RemoteObjectSlot& slot : client_.objects) {
            if (slot.object != nullptr)
                REMOTE_release_statement(static_cast<RemoteStatement*>(slot.object));
        }
    }

    QEL_STATUS* status() { return status_; }
    std::string status_text() const { return test::status_vector_text(status_); }

    void immediate(qel_tr_handle& transaction, const std::string& sql) {
        EXPECT_EQ(qel_dsql_execute_immediate_msg(status(), &db_, &transaction, static_cast<uint16_t>(sql.size()),
                                                 sql.data(), 3, 0, nullptr, 0, 0, nullptr),
                  0)
            << sql << ": " << status_text();
    }

    // The packet through the client's encode and the server's decode, then
    // served -> what the server sent for it.  A packet naming an id that
    // holds no statement never gets past the decode (the connection ends
    // there); `direct` hands such a packet to the server as it is, to see
    // what the handler itself answers.
    std::vector<Sent> deliver(WirePacket* packet, bool direct = false) {
        server_.sent.clear();
        WirePacket send;
        if (direct) {
            // The packet belongs to the caller on this path, so only the answer is freed here.
            EXPECT_EQ(SRVR_process_packet(&server_, packet, &send), PacketOutcome::keep);
            REMOTE_free_packet(&server_, &send);
            return server_.sent;
        }
        std::vector<uint8_t> bytes(65536);
        XdrStream out;
        xdrmem_create(&out, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_ENCODE);
        // Encoding looks up ids in the client's objects and decoding in the server's, so a
        // statement has to exist under the same id on both ports; allocate() sees to that.
        out.owner = &client_;
        EXPECT_TRUE(xdr_protocol(&out, packet)) << "operation " << packet->operation;
        WirePacket received;
        XdrStream in;
        // The decoder gets exactly the bytes that were written, so a server that expects more than
        // the client sent fails here instead of reading zeros.
        xdrmem_create(&in, bytes.data(), XDR_position(&out), XDR_DECODE);
        in.owner = &server_;
        EXPECT_TRUE(xdr_protocol(&in, &received)) << "operation " << packet->operation;
        EXPECT_EQ(SRVR_process_packet(&server_, &received, &send), PacketOutcome::keep);
        REMOTE_free_packet(&server_, &received);
        REMOTE_free_packet(&server_, &send);
        // Returned as a copy, since the next deliver() clears the port's list.
        return server_.sent;
    }

    // The one response a packet got.
    Sent reply(WirePacket* packet, bool direct = false) {
        // The expectations do not stop the function, so an empty answer is replaced by a default
        // Sent rather than read through back().
        const std::vector<Sent> sent = deliver(packet, direct);
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.empty() ? 0 : sent.back().operation, WIRE_RESPONSE);
        return sent.empty() ? Sent{} : sent.back();
    }

    int16_t allocate() {
        WirePacket packet;
        packet.operation = WIRE_ALLOCATE_STATEMENT;
        const Sent answer = reply(&packet);
        EXPECT_EQ(answer.code, 0);
        EXPECT_NE(answer.object, 0);
        // The client keeps its own statement under the same id.
        const auto id = static_cast<uint16_t>(answer.object);
        // The server may hand out an id again after a drop, and the client's statement from the
        // earlier use is still in that slot. It is released before the new one takes its place.
        if (RemoteStatement* earlier = REMOTE_find<RemoteStatement>(&client_, id))
            REMOTE_release_statement(earlier);
        REMOTE_set_object(&client_, new RemoteStatement(), id);
        return answer.object;
    }

    // Without items and with a buffer length of 0 no information is asked for. The items are taken
    // by value, so they last until the reply is in.
    Sent prepare(int16_t statement, const std::string& sql, std::vector<uint8_t> items = {},
                 int16_t buffer_length = 0) {
        WirePacket packet;
        packet.operation = WIRE_PREPARE_STATEMENT;
        packet.sql_statement.transaction = static_cast<int16_t>(transaction_->id);
        packet.sql_statement.statement = statement;
        packet.sql_statement.dialect = 3;
        CSTR_point(&packet.sql_statement.text, sql.data(), static_cast<uint16_t>(sql.size()));
        CSTR_point(&packet.sql_statement.items, items.data(), static_cast<uint16_t>(items.size()));
        packet.sql_statement.buffer_length = buffer_length;
        return reply(&packet);
    }

    Sent execute(int16_t statement, int16_t transaction, bool direct = false) {
        WirePacket packet;
        packet.operation = WIRE_EXECUTE;
        packet.sql_data.statement = statement;
        packet.sql_data.transaction = transaction;
        return reply(&packet, direct);
    }

    // A prepared and executed cursor.
    int16_t open_cursor(const std::string& sql) {
        // The checks here are EXPECT because gtest's ASSERT returns without a value and does not
        // compile in a function that returns one.
        const int16_t statement = allocate();
        EXPECT_EQ(prepare(statement, sql).code, 0) << sql;
        EXPECT_EQ(execute(statement, static_cast<int16_t>(transaction_->id)).code, 0) << sql;
        return statement;
    }

    std::vector<Sent> fetch(int16_t statement, int16_t rows, bool direct = false) {
        WirePacket packet;
        packet.operation = WIRE_FETCH;
        packet.fetch.statement = statement;
        // Every fetch describes its row as the single INTEGER of row_, so the statements opened
        // for it must select one column.
        CSTR_point(&packet.fetch.blr, row_.blr(), row_.blr_length());
        packet.fetch.messages = rows;
        return deliver(&packet, direct);
    }

    // The object in the answer tells the two options apart: closing gives back the statement's id,
    // dropping gives kDroppedStatement.
    Sent free_statement(int16_t statement, int16_t option) {
        WirePacket packet;
        packet.operation = WIRE_FREE_STATEMENT;
        packet.free_statement.statement = statement;
        packet.free_statement.option = option;
        return reply(&packet);
    }

    // The rows of a fetch's answer (their first column) and its end:
    // "1,2,3|0" for three rows and a final status 0.
    static std::string rows_of(const std::vector<Sent>& sent) {
        std::string rows;
        for (const Sent& packet : sent) {
            // In a fetch's answer this packet ends the rows, so four rows and an error read
            // "11,12,13,14|error N". A blob statement also ends with one, carrying code 0, so its
            // test looks at the packets directly.
            if (packet.operation == WIRE_RESPONSE)
                return rows + "|error " + std::to_string(packet.code);
            if (packet.row)
                rows += (rows.empty() ? "" : ",") + std::to_string(packet.value);
        }
        // The final status is 0 when the fetch stopped at the rows asked for and 100 when the
        // cursor ran out.
        return rows + "|" + (sent.empty() ? "none" : std::to_string(sent.back().status));
    }

    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    ServingPort server_;
    // Used for its encoding side; its objects mirror the server's statement ids.
    RemotePort client_;
    RemoteDatabase* database_ = nullptr;
    RemoteTransaction* transaction_ = nullptr;
    ClientMessage row_{{blr_long}};
};

// The same form as rows_of() gives: numbers(1, 3) is "1,2,3", and a range that ends before it
// starts is empty.
std::string numbers(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += (text.empty() ? "" : ",") + std::to_string(i);
    return text;
}

TEST_F(ServeStatementsTest, RowsReadAheadAnswerTheNextFetchWithoutTheEngine) {
    const int16_t cursor = open_cursor("SELECT A FROM T ORDER BY A");
    struct Step {
        int16_t asked;
        std::string rows;
        int fetches;  // engine calls the fetch made, its read-ahead included
    };
    // The end met while reading ahead in the second step is remembered, so the third gets rows 21
    // to 25 and the status 100 without asking the engine again.
    const Step steps[] = {
        {10, numbers(1, 10) + "|0", 20},  // 10 answered, 10 read ahead
        {10, numbers(11, 20) + "|0", 6},  // all from the ring; 5 read ahead, then the end
        {100, numbers(21, 25) + "|100", 0},
    };
    for (const Step& step : steps) {
        engine_fetches = 0;
        const std::vector<Sent> sent = fetch(cursor, step.asked);
        EXPECT_EQ(rows_of(sent), step.rows) << "asked " << step.asked;
        EXPECT_EQ(engine_fetches, step.fetches) << "asked " << step.asked;
        // Every row response shares the send buffer; the final one flushes.
        for (size_t i = 0; i + 1 < sent.size(); ++i)
            EXPECT_TRUE(sent[i].partial && sent[i].messages == 1);
        // At version 10 the final response carries no row of its own, so a fetch that answers n
        // rows makes n + 1 packets.
        EXPECT_FALSE(sent.back().partial);
        EXPECT_EQ(sent.back().messages, 0);
    }
}

TEST_F(ServeStatementsTest, TheLastRowOfAFullBatchRidesInTheFinalResponseUpToVersionSeven) {
    struct Case {
        uint16_t version;
        std::string sql;
        int16_t asked;
        std::string rows;
        size_t packets;
    };
    // A full batch of three takes three row packets and a final one at version 10, but three in
    // all at version 7, where the final status 0 brings the third row. When the rows run out
    // first, the final status is 100 and cannot bring a row, so both versions send four.
    const Case cases[] = {
        {10, "SELECT A FROM T WHERE A <= 3 ORDER BY A", 10, "1,2,3|100", 4},
        {10, "SELECT A FROM T ORDER BY A", 3, "1,2,3|0", 4},
        {7, "SELECT A FROM T ORDER BY A", 3, "1,2,3|0", 3},
        {7, "SELECT A FROM T WHERE A <= 3 ORDER BY A", 10, "1,2,3|100", 4},
    };
    for (const Case& c : cases) {
        // Set before the fetch, since the version decides both how the server lays out the answer
        // and how record() recognises a row.
        server_.protocol_version = c.version;
        const int16_t cursor = open_cursor(c.sql);
        const std::vector<Sent> sent = fetch(cursor, c.asked);
        EXPECT_EQ(rows_of(sent), c.rows) << "version " << c.version << ", " << c.sql;
        EXPECT_EQ(sent.size(), c.packets) << "version " << c.version << ", " << c.sql;
        EXPECT_EQ(free_statement(cursor, QEL_DSQL_DROP).object, kDroppedStatement);
    }
}

TEST_F(ServeStatementsTest, AStatementThatMustNotBatchIsFetchedOneRowAtATime) {
    const int16_t cursor = open_cursor("SELECT A FROM T ORDER BY A FOR UPDATE");
    // Ten rows are asked and one comes, with status 0 although more remain: the client has to ask
    // again for the next.
    for (const std::string& rows : {std::string("1|0"), std::string("2|0")}) {
        engine_fetches = 0;
        EXPECT_EQ(rows_of(fetch(cursor, 10)), rows);
        EXPECT_EQ(engine_fetches, 1);  // nothing read ahead
    }
}

TEST_F(ServeStatementsTest, RowsAskedAreHeldToFourBatchesAndAPortThatDoesNotBatchGetsOne) {
    // 625 rows: more than any one fetch answers.
    const std::string sql = "SELECT T1.A FROM T T1, T T2";
    struct Case {
        uint16_t port_flags;
        int16_t asked;
        size_t rows;    // answered
        int fetches;    // engine calls, the read-ahead included
    };
    // The first case is held to 40 rows and reads another 40 ahead, 80 calls in all. A negative
    // count is served as one row with one read ahead, and so is a request for ten on the port that
    // does not batch.
    const uint32_t limit = 40;  // four batches of at least 10 rows on a port without a buffer size
    const Case cases[] = {
        {0, 32767, limit, 2 * static_cast<int>(limit)},
        {0, -3, 1, 2},
        {PORT_no_batching, 10, 1, 2},
    };
    for (const Case& c : cases) {
        server_.flags = c.port_flags;
        const int16_t cursor = open_cursor(sql);
        // The limit is 40 in the third case too: the port's flag lowers what a fetch answers, not
        // the limit itself.
        EXPECT_EQ(SRVR_fetch_row_limit(&server_, REMOTE_find<RemoteStatement>(&server_, static_cast<uint16_t>(cursor))),
                  limit);
        engine_fetches = 0;
        const std::vector<Sent> sent = fetch(cursor, c.asked);
        ASSERT_FALSE(sent.empty());
        // One packet for each row and the final one.
        EXPECT_EQ(sent.size(), c.rows + 1) << "asked " << c.asked;
        EXPECT_EQ(sent.back().status, 0);
        EXPECT_EQ(engine_fetches, c.fetches) << "asked " << c.asked;
        EXPECT_EQ(free_statement(cursor, QEL_DSQL_DROP).object, kDroppedStatement);
    }
}

TEST_F(ServeStatementsTest, ABlobStatementIsFetchedOneRowAndOneResponseAtATime) {
    const int16_t cursor = open_cursor("SELECT A FROM T ORDER BY A");
    // T has no blob column, so the mark is set by hand on the server's statement. It goes on after
    // the prepare and before the first fetch, which is where it has to be seen.
    REMOTE_find<RemoteStatement>(&server_, static_cast<uint16_t>(cursor))->flags |= RemoteStatement::kBlobs;
    for (int row = 1; row <= 2; ++row) {
        engine_fetches = 0;
        const std::vector<Sent> sent = fetch(cursor, 10);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].operation, WIRE_FETCH_RESPONSE);
        EXPECT_TRUE(sent[0].partial);
        EXPECT_EQ(sent[0].status, 0);
        EXPECT_EQ(sent[0].value, row);
        // Where other fetches close with a fetch response, this one closes with a plain response.
        // The row before it is partial, so both leave together.
        EXPECT_EQ(sent[1].operation, WIRE_RESPONSE);
        EXPECT_EQ(sent[1].code, 0);
        // One call for the row answered and none ahead, although ten rows were asked.
        EXPECT_EQ(engine_fetches, 1);
    }
}

TEST_F(ServeStatementsTest, AnErrorMetWhileReadingAheadComesAfterTheRowsBeforeIt) {
    // Row 15 divides by zero.
    const int16_t cursor = open_cursor("SELECT 100 / (A - 15) FROM T ORDER BY A");
    const std::vector<Sent> first = fetch(cursor, 10);
    // The first fetch answers rows 1 to 10 and reads on into row 15, where the engine fails. Its
    // own answer must not show that: ten rows, then a final status 0.
    EXPECT_EQ(first.size(), 11u);
    EXPECT_EQ(first.back().status, 0);
    const std::vector<Sent> second = fetch(cursor, 10);
    ASSERT_EQ(second.size(), 5u);  // rows 11 to 14, then the error
    EXPECT_EQ(second.back().operation, WIRE_RESPONSE);
    // The kept error comes in place of the final fetch response, once the four good rows have gone
    // out.
    EXPECT_NE(second.back().code, 0);
}

TEST_F(ServeStatementsTest, ClosingDropsTheRowsReadAheadAndDroppingFreesTheId) {
    const int16_t cursor = open_cursor("SELECT A FROM T ORDER BY A");
    // Five rows are answered and more are read ahead. If closing left those in the ring, the fetch
    // after the second execute would begin with 6.
    EXPECT_EQ(rows_of(fetch(cursor, 5)), numbers(1, 5) + "|0");
    const Sent closed = free_statement(cursor, QEL_DSQL_CLOSE);
    EXPECT_EQ(closed.code, 0);
    EXPECT_EQ(closed.object, cursor);
    // Executed again, the cursor starts over: nothing of the old ring is left.
    EXPECT_EQ(execute(cursor, static_cast<int16_t>(transaction_->id)).code, 0);
    EXPECT_EQ(rows_of(fetch(cursor, 3)), "1,2,3|0");

    const Sent dropped = free_statement(cursor, QEL_DSQL_DROP);
    EXPECT_EQ(dropped.code, 0);
    EXPECT_EQ(dropped.object, kDroppedStatement);
    EXPECT_EQ(REMOTE_find<RemoteStatement>(&server_, static_cast<uint16_t>(cursor)), nullptr);
    // Sent directly, because the decoder would not let a fetch for an id without a statement
    // through to the handler.
    EXPECT_EQ(rows_of(fetch(cursor, 1, true)), "|error " + std::to_string(qel_bad_req_handle));
}

TEST_F(ServeStatementsTest, PrepareAnswersTheInformationAndTheBlobMark) {
    const int16_t statement = allocate();
    const Sent prepared = prepare(statement, "SELECT A FROM T", {qel_sqlinfo_statement_type, qel_sqlinfo_end}, 32);
    EXPECT_EQ(prepared.code, 0);
    // For a prepare the object field is no id but the mark of a blob statement.
    EXPECT_EQ(prepared.object, 0);  // not a blob statement
    // The answer has the full length asked for, more than the one cluster needs; the end item is
    // what stops info_numbers() before the rest.
    ASSERT_EQ(prepared.data.size(), 32u);
    const auto clusters = info_numbers(prepared.data);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].first, qel_sqlinfo_statement_type);
    EXPECT_EQ(clusters[0].second, 1);  // a select

    // The same statement is prepared again with bad SQL: the refusal carries a code and no data.
    const Sent refused = prepare(statement, "SELEKT A FROM T");
    EXPECT_NE(refused.code, 0);
    EXPECT_TRUE(refused.data.empty());
}

TEST_F(ServeStatementsTest, ExecuteWithAnOutputMessageAnswersTheRowFirst) {
    const int16_t statement = allocate();
    ASSERT_EQ(prepare(statement, "SELECT COUNT(*) FROM T").code, 0);
    ClientMessage count{{blr_long}};
    WirePacket packet;
    packet.operation = WIRE_EXECUTE2;
    packet.sql_data.statement = statement;
    packet.sql_data.transaction = static_cast<int16_t>(transaction_->id);
    // The output BLR is what asks for a row. Without it, as in execute(), the answer is the
    // closing response alone.
    CSTR_point(&packet.sql_data.out_blr, count.blr(), count.blr_length());
    const std::vector<Sent> sent = deliver(&packet);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].operation, WIRE_SQL_RESPONSE);
    EXPECT_TRUE(sent[0].partial);
    EXPECT_EQ(sent[0].messages, 1);
    EXPECT_EQ(sent[0].value, 25);
    EXPECT_EQ(sent[1].operation, WIRE_RESPONSE);
    EXPECT_EQ(sent[1].code, 0);
    // Here the closing response's object is the transaction's id, not the statement's.
    EXPECT_EQ(sent[1].object, static_cast<int16_t>(transaction_->id));
}

TEST_F(ServeStatementsTest, AnImmediateStatementKeepsItsInputWhenItsOutputIsLonger) {
    // The client's port statement holds the input message it sends.
    ClientMessage input{{blr_long}};
    input.set(0, 7);
    // Three longs against the one of the input. The port's statement serves both messages, so
    // making room for the output must not lose the 7 that the query still needs.
    ClientMessage output{{blr_long}, {blr_long}, {blr_long}};
    RemoteMessage* parsed = nullptr;
    ASSERT_EQ(PARSE_messages(reinterpret_cast<const uint8_t*>(input.blr()), input.blr_length(), &parsed),
              MessageParse::parsed);
    auto* own = new RemoteStatement();
    client_.statement = own;
    own->input_format = parsed->parsed_format;
    // The format now belongs to the statement; clearing the pointer keeps the release below from
    // freeing it as well.
    parsed->parsed_format = nullptr;
    REMOTE_release_messages(parsed);
    // A ring of one buffer, long enough for the input message; ring and buffer both point to it.
    own->ring = own->buffer = REMOTE_make_ring(input.length(), 0);
    std::memcpy(own->buffer->buffer.data(), input.data(), input.length());
    own->buffer->address = own->buffer->buffer.data();

    WirePacket packet;
    packet.operation = WIRE_EXECUTE_IMMEDIATE2;
    CSTR_point(&packet.sql_immediate2.in_blr, input.blr(), input.blr_length());
    // Says that an input message travels with the packet; the codec takes it from the client
    // port's statement set up above.
    packet.sql_immediate2.messages = 1;
    CSTR_point(&packet.sql_immediate2.out_blr, output.blr(), output.blr_length());
    SqlStatementRequest& request = packet.sql_immediate2.statement;
    request.transaction = static_cast<int16_t>(transaction_->id);
    request.dialect = 3;
    const std::string sql = "SELECT A, A * 2, A * 3 FROM T WHERE A = ?";
    CSTR_point(&request.text, sql.data(), static_cast<uint16_t>(sql.size()));
    const std::vector<Sent> sent = deliver(&packet);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].operation, WIRE_SQL_RESPONSE);
    EXPECT_EQ(sent[0].messages, 1);
    // Had the input been overwritten, the condition A = ? would pick another row or none.
    EXPECT_EQ(sent[0].value, 7);  // the row of A = 7
    EXPECT_EQ(sent[1].code, 0);
}

TEST_F(ServeStatementsTest, ImmediateStatementsThatStartOrEndATransactionSettleItsObject) {
    WirePacket packet;
    packet.operation = WIRE_EXECUTE_IMMEDIATE;
    packet.sql_statement.dialect = 3;
    const std::string start_text = "SET TRANSACTION";
    CSTR_point(&packet.sql_statement.text, start_text.data(), static_cast<uint16_t>(start_text.size()));
    // The packet names no transaction, so the server makes a new object for the one the statement
    // starts and answers its id.
    const Sent started = reply(&packet);
    ASSERT_EQ(started.code, 0);
    ASSERT_NE(started.object, 0);
    RemoteTransaction* made = REMOTE_find<RemoteTransaction>(&server_, static_cast<uint16_t>(started.object));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made->handle, 0u);
    // The new transaction is put at the head of the list, in front of the fixture's own.
    EXPECT_EQ(database_->transactions, made);

    const std::string commit_text = "COMMIT";
    CSTR_point(&packet.sql_statement.text, commit_text.data(), static_cast<uint16_t>(commit_text.size()));
    // The packet is used again for the commit, this time with the id just received. Afterwards the
    // answer's object is 0, the id finds nothing, and the list is back to the fixture's
    // transaction.
    packet.sql_statement.transaction = started.object;
    const Sent committed = reply(&packet);
    EXPECT_EQ(committed.code, 0);
    EXPECT_EQ(committed.object, 0);
    EXPECT_EQ(REMOTE_find<RemoteTransaction>(&server_, static_cast<uint16_t>(started.object)), nullptr);
    EXPECT_EQ(database_->transactions, transaction_);
}

TEST_F(ServeStatementsTest, ACursorNameIsTheStatementsUntilAnotherAsksForIt) {
    const int16_t first = open_cursor("SELECT A FROM T");
    const int16_t second = open_cursor("SELECT A FROM T");
    auto name = [&](int16_t statement, const std::string& text) {
        WirePacket packet;
        packet.operation = WIRE_SET_CURSOR;
        packet.set_cursor.statement = statement;
        // The length takes in the terminating zero, which c_str() guarantees, so "C1" goes as
        // three bytes.
        CSTR_point(&packet.set_cursor.name, text.c_str(), static_cast<uint16_t>(text.size() + 1));
        return reply(&packet).code;
    };
    EXPECT_EQ(name(first, "C1"), 0);
    EXPECT_NE(name(second, "c1"), 0);  // the same name, upper-cased
    // The refusal leaves the second statement without harm: it can still take a free name.
    EXPECT_EQ(name(second, "C2"), 0);
}

TEST_F(ServeStatementsTest, BadIdsAndAMissingAttachmentAreAnsweredWithoutACall) {
    const int16_t cursor = open_cursor("SELECT A FROM T");
    const int16_t unknown = 999;
    struct Case {
        const char* what;
        bool attached;
        int16_t statement;
        int16_t transaction;
        QEL_STATUS code;
    };
    // An id has to lead to an object of the right kind: the transaction's id is in use on the port
    // and still fails as a statement. In the last case the cursor is valid, and the missing
    // attachment is what gets reported.
    const Case cases[] = {
        {"unknown statement", true, unknown, 0, qel_bad_req_handle},
        {"a transaction's id as a statement", true, static_cast<int16_t>(transaction_->id), 0, qel_bad_req_handle},
        {"unknown transaction", true, cursor, unknown, qel_bad_trans_handle},
        {"no attachment", false, cursor, 0, qel_bad_db_handle},
    };
    for (const Case& c : cases) {
        server_.context = c.attached ? database_ : nullptr;
        engine_fetches = 0;
        EXPECT_EQ(execute(c.statement, c.transaction, true).code, c.code) << c.what;
        // The case with an unknown transaction is left out here, because its cursor is valid and
        // both calls would succeed.
        if (c.transaction == 0) {
            // Fetch and free name no transaction.
            EXPECT_EQ(rows_of(fetch(c.statement, 5, true)), "|error " + std::to_string(c.code)) << c.what;
            EXPECT_EQ(free_statement(c.statement, QEL_DSQL_CLOSE).code, c.code) << c.what;
        }
        EXPECT_EQ(engine_fetches, 0) << c.what;
    }
    server_.context = nullptr;
    WirePacket packet;
    packet.operation = WIRE_ALLOCATE_STATEMENT;
    // Allocating names no statement, so the attachment is the one thing that can be wrong with it.
    EXPECT_EQ(reply(&packet).code, qel_bad_db_handle);
    server_.context = database_;
}

TEST_F(ServeStatementsTest, AStatementWithoutAnIdLeftIsDroppedAgain) {
    // Every id but the transaction's taken.
    std::vector<RemoteBlock*> fillers;
    // Fills the port's id table to its end with objects that are there just to occupy their slots.
    for (uint16_t id = 2; id <= kRemoteMaxObjectId; ++id) {
        fillers.push_back(new RemoteDatabase());
        ASSERT_EQ(REMOTE_set_object(&server_, fillers.back(), id), id);
    }
    WirePacket packet;
    packet.operation = WIRE_ALLOCATE_STATEMENT;
    const Sent refused = reply(&packet);
    EXPECT_EQ(refused.code, qel_too_many_handles);
    EXPECT_EQ(refused.object, 0);
    // By the time the id is refused the statement may already exist, so the list is checked:
    // nothing may stay behind that no id can reach.
    EXPECT_EQ(database_->statements, nullptr);
    for (size_t i = 0; i < fillers.size(); ++i) {
        // Filler i was placed under id i + 2. Its slot is given back before the object is deleted,
        // so the port holds no pointer to freed memory.
        REMOTE_release_object_id(&server_, static_cast<uint16_t>(i + 2));  // id 1 is the transaction
        delete fillers[i];
    }
}

}  // namespace
}  // namespace Kolvane
