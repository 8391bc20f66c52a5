// prepared_statement_test.cpp: statements prepared over a real catalogue
// and compiled by the engine, then described, run and fetched through
// descriptor areas: the bind and select descriptions fill XSQLDA entries,
// the areas become the messages the engine exchanges, and the record
// counts and PLAN text come from the engine's request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/base/api_calls.h"
#include "sql/statements/message_blr.h"
#include "sql/statements/sqlda.h"
#include "sql/statements/statement_info.h"
#include "tests/sql/generate/generate_fixture.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::status_vector_text;

// The two lists differ in their first item alone, 5 for the parameters and 4 for the result
// columns; describe() takes either.
const Bytes kBindItems = {5, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 8};
const Bytes kSelectItems = {4, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 8};

class PreparedStatement : public test::GenerateTest {
protected:
    // Runs before the base fixture is torn down, so db_ is still there when the requests compiled
    // on it are released.
    ~PreparedStatement() override {
        for (qel_req_handle& request : requests_) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            // Every direct call of the public API in this fixture is made while such an object is
            // in scope; calls into the SQL layer's own functions come before it or after its
            // block.
            SqlOutsideEngine outside;
            qel_release_request(local, &request);
        }
        for (SqlDescriptorState& state : states_)
            DSQL_free_descriptor_state(&state);
    }

    // Prepared and compiled: the request is the statement's.
    SqlStatement* prepare(const std::string& text) {
        Bytes blr;
        SqlStatement* statement = generate(text, 3, &blr);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        // The vector keeps the handle for the destructor to release, and the statement gets a copy
        // of its value.
        qel_req_handle& request = requests_.emplace_back(0);
        SqlOutsideEngine outside;
        EXPECT_EQ(
            qel_compile_request(local, &db_, &request, uint16_t(blr.size()), reinterpret_cast<const char*>(blr.data())),
            0)
            << status_vector_text(local);
        statement->request = request;
        return statement;
    }

    // The reply is zeroed first, so bytes not written read as 0. The size is passed as 16 bits and
    // must stay within 65535.
    Bytes info(SqlStatement* statement, const Bytes& items, size_t size = 1024) {
        Bytes reply(size, 0);
        statement_info(statement, uint16_t(items.size()), items.data(), uint16_t(size), reply.data());
        return reply;
    }

    // An XSQLDA of n entries filled from the description.
    XSQLDA* describe(SqlStatement* statement, const Bytes& items, int16_t n) {
        // Units of uint64_t give the area its alignment, and the extra one makes up for the
        // division rounding down. Growing areas_ moves the inner vectors but not their heap
        // buffers, so areas handed out earlier stay valid.
        auto& storage = areas_.emplace_back(XSQLDA_LENGTH(n) / sizeof(uint64_t) + 1, 0);
        auto* area = reinterpret_cast<XSQLDA*>(storage.data());
        area->version = QEL_SQLDA_VERSION1;
        // sqln is the room available and has to be set before the fill; sqld, checked by the
        // tests, is the number of variables described.
        area->sqln = n;
        const Bytes reply = info(statement, items);
        uint16_t last = 0;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(DSQL_fill_sqlda_from_info(local, 3, reply.data(), reply.size(), area, &last), 0);
        return area;
    }

    // sqlvar is the trailing array of the area. Entries after the first lie in the storage
    // allocated for n of them, so i must stay below the n given to describe().
    static ExtendedSqlVariable& entry(XSQLDA* area, int i) { return (&area->sqlvar[0])[i]; }

    // Replaces the described type with the caller's own, for a parameter as well as for a column.
    // The entry keeps the pointers only, so data and indicator must live until the last move
    // through the area.
    static void set_output(ExtendedSqlVariable& v, int16_t type, int16_t length, void* data, int16_t* indicator) {
        v.sqltype = type;
        v.sqllen = length;
        v.sqlscale = 0;
        v.sqldata = static_cast<char*>(data);
        v.sqlind = indicator;
    }

    // Area -> client message -> the statement's message (input), or the
    // statement's message -> client message -> area (output).
    SqlDescriptorState& state() { return states_.emplace_back(); }

    std::vector<qel_req_handle> requests_;
    std::vector<std::vector<uint64_t>> areas_;
    std::vector<SqlDescriptorState> states_;
};

TEST_F(PreparedStatement, InsertThenSelectThroughDescriptorAreas) {
    // state() returns references into states_, which growth would invalidate. Room for four covers
    // the two states and two requests used here.
    states_.reserve(4);
    requests_.reserve(4);
    SqlStatement* insert = prepare("INSERT INTO T (A, B) VALUES (?, ?)");
    // Both statements run in this one transaction, so the SELECT sees the rows without a commit.
    qel_tr_handle transaction = insert->transaction;

    // The bind description: INTEGER and VARCHAR(10), both nullable.
    XSQLDA* in = describe(insert, kBindItems, 2);
    ASSERT_EQ(in->sqld, 2);
    // The lowest bit of sqltype marks a nullable variable and is masked off to compare the type
    // alone.
    EXPECT_EQ(entry(in, 0).sqltype & ~1, qel_sql_integer);
    EXPECT_EQ(entry(in, 1).sqltype & ~1, qel_sql_varchar);
    // sqllen leaves out the count, so the buffer for the value needs 2 + 10 bytes.
    EXPECT_EQ(entry(in, 1).sqllen, 10);
    int32_t a = 41;
    // The count 4, low byte first, then the text.
    uint8_t b[2 + 10] = {4, 0, 'w', 'o', 'r', 'd'};
    int16_t a_null = 0, b_null = 0;
    entry(in, 0).sqldata = reinterpret_cast<char*>(&a);
    entry(in, 0).sqlind = &a_null;
    entry(in, 1).sqldata = reinterpret_cast<char*>(b);
    entry(in, 1).sqlind = &b_null;

    SqlDescriptorState& input = state();
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    for (int32_t value : {41, 42}) {
        // The area points at a, so changing it is enough; the description and the compiled request
        // serve both runs.
        a = value;
        uint16_t blr_length = 0, type = 0, length = 0;
        // The last argument picks the half of the state: 1 for input, found in halves[1], and 0
        // for output, in halves[0].
        ASSERT_EQ(DSQL_move_sqlda(local, &input, &blr_length, &type, &length, 3, in, 1), 0);
        move_message_values(insert, insert->send, blr_length, input.halves[1].blr, length, input.halves[1].message);
        SqlOutsideEngine outside;
        ASSERT_EQ(qel_start_and_send(local, &insert->request, &transaction, insert->send->number, insert->send->length,
                                     insert->send->buffer, 0),
                  0)
            << status_vector_text(local);
    }
    // The engine's counts of the last run: one row stored.
    const Bytes counts = info(insert, {23, 21});
    EXPECT_EQ(counts[0], 23);
    EXPECT_EQ(insert->inserts, 1u);

    // Of the stored 41 and 42 the parameter 42 lets only the second through.
    SqlStatement* select = prepare("SELECT A, B FROM T WHERE A >= ? ORDER BY A");
    std::string plan;
    ASSERT_EQ(plan_text_info(select, &plan), SqlPlanText::written);
    EXPECT_EQ(plan, "\nPLAN (T ORDER T_A)");

    XSQLDA* out = describe(select, kSelectItems, 2);
    ASSERT_EQ(out->sqld, 2);
    EXPECT_EQ(std::string(entry(out, 0).sqlname), "A");
    EXPECT_EQ(std::string(entry(out, 0).relname), "T");
    EXPECT_EQ(std::string(entry(out, 1).aliasname), "B");
    // The indicators start at 9, which no move is expected to deliver, so a 0 afterwards was
    // written by the fetch.
    int64_t fetched_a = 0;  // fetched as BIGINT: the move converts
    char fetched_b[10] = {};
    int16_t fetched_a_null = 9, fetched_b_null = 9;
    set_output(entry(out, 0), qel_sql_bigint + 1, 8, &fetched_a, &fetched_a_null);
    set_output(entry(out, 1), qel_sql_char + 1, 10, fetched_b, &fetched_b_null);

    // The parameter: 42 as text.
    XSQLDA* limit = describe(select, kBindItems, 1);
    char limit_text[2] = {'4', '2'};
    // The described INTEGER is replaced by a CHAR(2) that cannot be null and has no indicator. The
    // move into the statement's message turns the text into the number 42.
    set_output(entry(limit, 0), qel_sql_char, 2, limit_text, nullptr);
    SqlDescriptorState& select_state = state();
    uint16_t in_blr = 0, in_type = 0, in_length = 0, out_blr = 0, out_type = 0, out_length = 0;
    ASSERT_EQ(DSQL_move_sqlda(local, &select_state, &in_blr, &in_type, &in_length, 3, limit, 1), 0);
    // Called before the first fetch to build the output BLR and size the client message. Inside
    // the loop the same function, given null for the three lengths, copies the fetched row into
    // the area.
    ASSERT_EQ(DSQL_move_sqlda(local, &select_state, &out_blr, &out_type, &out_length, 3, out, 0), 0);
    move_message_values(select, select->send, in_blr, select_state.halves[1].blr, in_length,
                        select_state.halves[1].message);
    {
        SqlOutsideEngine outside;
        ASSERT_EQ(qel_start_and_send(local, &select->request, &transaction, select->send->number, select->send->length,
                                     select->send->buffer, 0),
                  0)
            << status_vector_text(local);
    }
    std::vector<int64_t> rows;
    for (;;) {
        {
            SqlOutsideEngine outside;
            ASSERT_EQ(qel_receive(local, &select->request, select->receive->number, select->receive->length,
                                  select->receive->buffer, 0),
                      0)
                << status_vector_text(local);
        }
        // A 0 here means the message carries no row, so the test has to come before anything is
        // moved; otherwise the last message would be counted as a row.
        if (CONV_load<int16_t>(select->end_of_rows->internal.address) == 0)
            break;
        move_message_values(nullptr, select->receive, out_blr, select_state.halves[0].blr, out_length,
                            select_state.halves[0].message);
        ASSERT_EQ(DSQL_move_sqlda(local, &select_state, nullptr, nullptr, nullptr, 3, out, 0), 0);
        rows.push_back(fetched_a);
        EXPECT_EQ(fetched_a_null, 0);
        // The VARCHAR value of four characters is padded with blanks to the CHAR(10) asked for.
        EXPECT_EQ(std::string(fetched_b, 10), "word      ");
    }
    EXPECT_EQ(rows, std::vector<int64_t>{42});
    const Bytes select_counts = info(select, {23});
    EXPECT_EQ(select_counts[0], 23);
    EXPECT_GE(select->selects, 1u);
}

TEST_F(PreparedStatement, PlanTextsOfGeneratedRequests) {
    struct Case {
        const char* sql;
        const char* plan;
    };
    // Each plan starts with a newline, and a UNION gives one PLAN line per branch, with or without
    // ALL.
    const Case cases[] = {
        {"SELECT A FROM T", "\nPLAN (T NATURAL)"},
        {"SELECT T.A FROM T JOIN U ON U.D = T.A", "\nPLAN JOIN (U NATURAL,T INDEX (T_A))"},
        {"SELECT A FROM T UNION ALL SELECT A FROM U", "\nPLAN (T NATURAL)\nPLAN (U NATURAL)"},
        {"SELECT A FROM T UNION SELECT A FROM U", "\nPLAN (T NATURAL)\nPLAN (U NATURAL)"},
    };
    requests_.reserve(8);
    for (const Case& c : cases) {
        SqlStatement* statement = prepare(c.sql);
        std::string plan;
        EXPECT_EQ(plan_text_info(statement, &plan), SqlPlanText::written) << c.sql;
        EXPECT_EQ(plan, c.plan) << c.sql;
        const Bytes reply = info(statement, {22, 21});
        EXPECT_EQ(reply[0], 22) << c.sql;
        // The reply holds the item, a two-byte length with the low byte first, then the text from
        // offset 3. For the first case that is 22, 17, 0 and 17 characters, the newline included.
        EXPECT_EQ(std::string(reply.begin() + 3, reply.begin() + 3 + (reply[1] | reply[2] << 8)), c.plan) << c.sql;
    }
}

}  // namespace
}  // namespace Kolvane
