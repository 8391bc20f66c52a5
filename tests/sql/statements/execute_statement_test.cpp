// execute_statement_test.cpp: EXECUTE STATEMENT in requests run through the
// public API: its text goes to the SQL layer in the request's own
// attachment and transaction, and the INTO form reads the rows back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvapi.h"
#include "sql/statements/execute_statement_text.h"
#include "sql/statements/sql_entries.h"
#include "tests/sql/statements/api_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;
using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes literal_text(const std::string& text) {
    Bytes b{
        blr_literal, blr_text2, 0, 0, static_cast<uint8_t>(text.size() & 0xFF), static_cast<uint8_t>(text.size() >> 8)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
Bytes literal_long(int32_t value) {
    Bytes b{blr_literal, blr_long, 0};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    return b;
}
Bytes param(uint8_t field) { return {blr_parameter, 1, field, 0}; }
Bytes param2(uint8_t field, uint8_t flag) { return {blr_parameter2, 1, field, 0, flag, 0}; }
Bytes assign(const Bytes& from, const Bytes& to) { return Bytes{blr_assignment} + from + to; }
const Bytes kSendOne{blr_send, 1, blr_begin, blr_end};

// Message 1 of the requests here: INTEGER (0) and its flag (1), CHAR(10)
// (2) and its flag (3), the "more rows" word (4).
struct Row {
    int32_t number;
    int16_t number_flag;
    char text[10];
    int16_t text_flag;
    int32_t more;
};
constexpr uint16_t kRowLength = 24;
static_assert(offsetof(Row, more) == 20);

class ExecuteStatementApi : public SqlApiTest {
protected:
    ExecuteStatementApi() {
        ddl(dyn_create_table("U", {{"A", blr_long}, {"C", blr_text, 3}, {"N", blr_int64}}));
        transaction_ = &start();
        run("INSERT INTO U (A, C, N) VALUES (1, 'abc', 9007199254740993)");
        run("INSERT INTO U (A, C, N) VALUES (2, 'de', -9007199254740993)");
    }

    // EXECUTE STATEMENT text INTO message 1's fields 0 and 2 (targets
    // targets), once or, with loop, sending message 1 per row; message 1 is
    // sent once more with "more" at 0.  A message 1 of the extra field
    // type replaces field 0 (a scaled BIGINT, say).
    Bytes into_request(const std::string& text, int targets, bool loop, const Bytes& first_field = {blr_long, 0}) {
        Bytes b = Bytes{blr_version5, blr_begin, blr_message, 1, 5, 0} + first_field +
                  Bytes{blr_short, 0, blr_text2, 0, 0, 10, 0, blr_short, 0, blr_long, 0};
        b = b + Bytes{blr_execute_text_into, static_cast<uint8_t>(targets), 0} + literal_text(text);
        if (loop)
            b = b + Bytes{0, blr_begin} + assign(literal_long(1), param(4)) + kSendOne + Bytes{blr_end};
        else
            b = b + Bytes{1};
        for (int i = 0; i < targets; ++i)
            b = b + (i == 0 ? param2(0, 1) : param2(2, 3));
        b = b + assign(literal_long(0), param(4)) + kSendOne;
        return b + Bytes{blr_end, blr_eoc};
    }

    // Compiles and runs the request in the test's transaction, receiving
    // message 1 (of length bytes) until "more" is 0 -> the messages, or the
    // failure's code in code.
    std::vector<Bytes> run_request(const Bytes& blr, QEL_LONG* code, uint16_t length = kRowLength,
                                   size_t more_at = offsetof(Row, more)) {
        std::vector<Bytes> messages;
        qel_req_handle request = 0;
        *code = qel_compile_request(status_, &db_, &request, static_cast<uint16_t>(blr.size()),
                                    reinterpret_cast<const char*>(blr.data()));
        if (*code)
            return messages;
        *code = qel_start_request(status_, &request, transaction_, 0);
        while (!*code) {
            Bytes message(length);
            *code = qel_receive(status_, &request, 1, length, message.data(), 0);
            if (*code)
                break;
            messages.push_back(message);
            int32_t more = 0;
            std::memcpy(&more, message.data() + more_at, 4);
            if (!more)
                break;
        }
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_release_request(local, &request);
        return messages;
    }

    static Row row_of(const Bytes& message) {
        Row row{};
        std::memcpy(&row, message.data(), sizeof row);
        return row;
    }
};

TEST_F(ExecuteStatementApi, RowsComeBackIntoTheTargets) {
    QEL_LONG code = 0;
    // A CHAR(3) column into CHAR(10): padded, nothing read past the column.
    std::vector<Bytes> messages = run_request(into_request("SELECT A, C FROM U WHERE A = 1", 2, false), &code);
    ASSERT_EQ(code, 0) << text();
    ASSERT_EQ(messages.size(), 1u);
    Row row = row_of(messages[0]);
    EXPECT_EQ(row.number, 1);
    EXPECT_EQ(std::string(row.text, 10), "abc       ");
    EXPECT_EQ(row.text_flag, 0);

    // A loop runs once per row; a null column makes its target null.
    messages = run_request(into_request("SELECT A, CAST(NULL AS CHAR(3)) FROM U ORDER BY A", 2, true), &code);
    ASSERT_EQ(code, 0) << text();
    ASSERT_EQ(messages.size(), 3u) << "two rows, then the end";
    EXPECT_EQ(row_of(messages[0]).number, 1);
    EXPECT_EQ(row_of(messages[1]).number, 2);
    EXPECT_LT(row_of(messages[1]).text_flag, 0);

    // The cursors ran in the test's transaction and left it usable.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM U", {{blr_long}}), "2");
}

TEST_F(ExecuteStatementApi, ABigintAboveTwoToThe53IsRescaledExactly) {
    // Field 0 is BIGINT of scale -2: the column's 9007199254740993 becomes
    // 900719925474099300 (hundredths), every digit kept.
    QEL_LONG code = 0;
    const Bytes scaled{blr_int64, static_cast<uint8_t>(-2)};
    // The engine lays message 1 out as BIGINT (0), its flag (8), CHAR(10)
    // (10), its flag (20) and "more" (24).
    std::vector<Bytes> messages =
        run_request(into_request("SELECT N FROM U ORDER BY A", 1, true, scaled), &code, 28, 24);
    ASSERT_EQ(code, 0) << text();
    ASSERT_EQ(messages.size(), 3u);
    int64_t first = 0;
    int64_t second = 0;
    std::memcpy(&first, messages[0].data(), 8);
    std::memcpy(&second, messages[1].data(), 8);
    EXPECT_EQ(first, 900719925474099300);
    EXPECT_EQ(second, -900719925474099300);
}

TEST_F(ExecuteStatementApi, RefusedStatementsGiveTheirCodes) {
    struct Case {
        const char* what;
        std::string text;
        int targets;
        QEL_STATUS code;
    };
    const Case cases[] = {
        {"three columns into two targets", "SELECT A, C, N FROM U", 2, qel_wronumarg},
        {"one column into two targets", "SELECT A FROM U", 2, qel_wronumarg},
        {"two rows for a singleton", "SELECT A, C FROM U", 2, qel_sing_select_err},
        {"a statement without columns", "DELETE FROM U", 2, qel_wish_list},
        {"text beyond 1024 bytes", "SELECT A, C FROM U WHERE 1 = 1" + std::string(1000, ' '), 2, qel_imp_exc},
    };
    for (const Case& c : cases) {
        QEL_LONG code = 0;
        run_request(into_request(c.text, c.targets, false), &code);
        EXPECT_TRUE(code == c.code || holds(c.code)) << c.what << ": " << text();
    }
    // Nothing the refusals did is left behind: the rows are all there.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM U", {{blr_long}}), "2");
}

TEST_F(ExecuteStatementApi, ATextWithoutResultsRunsInTheRequestsTransaction) {
    auto execute_request = [](const std::string& text) {
        return Bytes{blr_version5,
                     blr_begin,
                     blr_message,
                     1,
                     5,
                     0,
                     blr_long,
                     0,
                     blr_short,
                     0,
                     blr_text2,
                     0,
                     0,
                     10,
                     0,
                     blr_short,
                     0,
                     blr_long,
                     0,
                     blr_execute_varchar} +
               literal_text(text) + assign(literal_long(0), param(4)) + kSendOne + Bytes{blr_end, blr_eoc};
    };
    QEL_LONG code = 0;
    run_request(execute_request("INSERT INTO U (A, C) VALUES (3, 'x')"), &code);
    ASSERT_EQ(code, 0) << text();
    EXPECT_EQ(rows("SELECT A FROM U ORDER BY A", {{blr_long}}), "1;2;3");

    EXPECT_EQ(rows("SELECT COUNT(*) FROM U", {{blr_long}}), "3");

    // A text without results may not be a query, nor end the transaction.
    for (const char* refused : {"SELECT A FROM U", "COMMIT"}) {
        run_request(execute_request(refused), &code);
        EXPECT_NE(code, 0) << refused;
        EXPECT_EQ(sqlcode(), -901) << refused << ": " << text();
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM U", {{blr_long}}), "3");
}

TEST(ExecuteStatementMask, OnlyChangesRunAndCreateDatabaseNothing) {
    struct Case {
        const char* text;
        uint32_t mask;
    };
    const Case cases[] = {
        {"INSERT INTO T VALUES (1)", kSqlExecuteStatementTypes},
        {"SELECT A FROM T", kSqlExecuteStatementTypes},  // refused by its type, not by the text
        {"create database 'x.kdb'", 0},
        {"  Create\t\r\nDataBase 'x.kdb'", 0},
        {"C R E A T E   S C H E M A 'x'", 0},
        {"CREATE DOMAIN D INTEGER", kSqlExecuteStatementTypes},
        {"createdatabas", kSqlExecuteStatementTypes},
        {"", kSqlExecuteStatementTypes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DSQL_execute_statement_mask(c.text, std::strlen(c.text)), c.mask) << c.text;
    EXPECT_EQ(kSqlExecuteStatementTypes, 0x1421Cu);
}

}  // namespace
