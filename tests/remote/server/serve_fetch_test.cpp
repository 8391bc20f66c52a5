// SQL over a real connection: rows inserted with execute immediate, then a
// cursor prepared, executed and fetched in batches by a client speaking the
// wire, with the engine's fetch calls counted while the server serves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/api/statement_calls.h"
#include "remote/wire/message_formats.h"
#include "tests/remote/server/wire_session.h"
#include "tests/sql/statements/client_message.h"

namespace Kolvane {
namespace {

std::atomic<int> engine_fetches{0};
DispatchSqlLayer served_layer{};
QEL_STATUS counted_fetch(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const uint8_t* blr,
                         uint16_t message_type, uint16_t message_length, uint8_t* message) {
    ++engine_fetches;
    return served_layer.fetch(status, statement, blr_length, blr, message_type, message_length, message);
}

class ServeFetchTest : public test::WireSessionTest {
protected:
    void SetUp() override {
        WireSessionTest::SetUp();
        served_layer = DISP_sql_layer();
        DispatchSqlLayer counting = served_layer;
        counting.fetch = counted_fetch;
        DISP_install_sql_layer(counting);
    }
    void TearDown() override {
        WireSessionTest::TearDown();  // the server is gone after this
        DISP_install_sql_layer(served_layer);
        for (RemoteStatement* statement : mirrored_) {
            for (RemoteObjectSlot& slot : client().mirror().objects) {
                if (slot.object == statement)
                    slot.object = nullptr;
            }
            REMOTE_release_statement(statement);
        }
    }

    // WIRE_EXECUTE_IMMEDIATE in transaction `transaction` -> the code.
    QEL_STATUS immediate(int16_t transaction, const std::string& sql) {
        WirePacket packet;
        packet.operation = WIRE_EXECUTE_IMMEDIATE;
        packet.sql_statement.transaction = transaction;
        packet.sql_statement.dialect = 3;
        CSTR_point(&packet.sql_statement.text, sql.data(), static_cast<uint16_t>(sql.size()));
        const bool answered = client().call(&packet);
        WIRE_free_packet(&packet);
        return answered ? client().code() : -1;
    }

    // Allocates, prepares and executes a cursor; the client keeps its own
    // statement under the same id, laid out by the row's BLR.
    int16_t open_cursor(int16_t transaction, const std::string& sql) {
        if (client().simple(WIRE_ALLOCATE_STATEMENT, 0) != 0 || client().object() == 0) {
            ADD_FAILURE() << "allocate: " << client().text();
            return 0;
        }
        const int16_t id = client().object();
        auto* statement = new RemoteStatement();
        RemoteMessage* parsed = nullptr;
        EXPECT_EQ(PARSE_messages(reinterpret_cast<const uint8_t*>(row_.blr()), row_.blr_length(), &parsed),
                  MessageParse::parsed);
        statement->output_format = parsed != nullptr ? parsed->parsed_format : nullptr;
        if (parsed != nullptr)
            parsed->parsed_format = nullptr;
        REMOTE_release_messages(parsed);
        mirrored_.push_back(statement);
        REMOTE_set_object(&client().mirror(), statement, static_cast<uint16_t>(id));

        WirePacket prepare;
        prepare.operation = WIRE_PREPARE_STATEMENT;
        prepare.sql_statement.transaction = transaction;
        prepare.sql_statement.statement = id;
        prepare.sql_statement.dialect = 3;
        CSTR_point(&prepare.sql_statement.text, sql.data(), static_cast<uint16_t>(sql.size()));
        EXPECT_TRUE(client().call(&prepare));
        WIRE_free_packet(&prepare);
        EXPECT_EQ(client().code(), 0) << client().text();

        WirePacket execute;
        execute.operation = WIRE_EXECUTE;
        execute.sql_data.statement = id;
        execute.sql_data.transaction = transaction;
        EXPECT_TRUE(client().call(&execute));
        WIRE_free_packet(&execute);
        EXPECT_EQ(client().code(), 0) << client().text();
        return id;
    }

    // One WIRE_FETCH and its answer: the rows' A values and the final
    // status, "1,2,3|0".
    std::string fetch(int16_t id, int16_t rows) {
        WirePacket packet;
        packet.operation = WIRE_FETCH;
        packet.fetch.statement = id;
        CSTR_point(&packet.fetch.blr, row_.blr(), row_.blr_length());
        packet.fetch.messages = rows;
        const RemoteStatement* statement = REMOTE_find<RemoteStatement>(&client().mirror(), static_cast<uint16_t>(id));
        std::string answer;
        bool more = client().send_packet(&packet);
        WIRE_free_packet(&packet);
        while (more) {
            WirePacket& reply = client().reply();
            // The fetch response names the statement its row belongs to
            // before it is decoded.
            reply.fetch_response.statement = id;
            if (!client().next_reply())
                return answer + "|lost";
            if (reply.operation != WIRE_FETCH_RESPONSE)
                return answer + "|" + client().text();
            if (reply.fetch_response.messages != 0) {
                int32_t value = 0;
                std::memcpy(&value, statement->ring->buffer.data(), sizeof value);
                answer += (answer.empty() ? "" : ",") + std::to_string(value);
            } else {
                return answer + "|" + std::to_string(reply.fetch_response.status);
            }
        }
        return answer + "|unsent";
    }

    test::ClientMessage row_{{blr_long}};
    std::vector<RemoteStatement*> mirrored_;
};

std::string numbers(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += (text.empty() ? "" : ",") + std::to_string(i);
    return text;
}

TEST_F(ServeFetchTest, BatchesOfTwentyFiveRowsComeFromTheRingAfterTheFirst) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    for (int i = 1; i <= 25; ++i)
        ASSERT_EQ(immediate(transaction, "INSERT INTO T (A) VALUES (" + std::to_string(i) + ")"), 0)
            << client().text();

    const int16_t cursor = open_cursor(transaction, "SELECT A FROM T ORDER BY A");
    ASSERT_NE(cursor, 0);
    struct Step {
        int16_t asked;
        std::string rows;
        int fetches;  // engine calls, the read-ahead after the answer included
    };
    const Step steps[] = {
        {10, numbers(1, 10) + "|0", 20},
        {10, numbers(11, 20) + "|0", 6},  // answered from the ring; the read-ahead meets the end
        {100, numbers(21, 25) + "|100", 0},
    };
    for (const Step& step : steps) {
        engine_fetches = 0;
        EXPECT_EQ(fetch(cursor, step.asked), step.rows) << "asked " << step.asked;
        // The read-ahead runs after the answer went out: the next packet's
        // answer comes after it, so the count is complete once it does.
        WirePacket probe;
        probe.operation = WIRE_FREE_STATEMENT;  // of no statement
        ASSERT_TRUE(client().call(&probe));
        EXPECT_EQ(client().code(), qel_bad_req_handle);
        EXPECT_EQ(engine_fetches.load(), step.fetches) << "asked " << step.asked;
    }

    WirePacket drop;
    drop.operation = WIRE_FREE_STATEMENT;
    drop.free_statement.statement = cursor;
    drop.free_statement.option = QEL_DSQL_DROP;
    ASSERT_TRUE(client().call(&drop));
    EXPECT_EQ(client().code(), 0) << client().text();
    EXPECT_EQ(client().object(), -1);  // dropped
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

}  // namespace
}  // namespace Kolvane
