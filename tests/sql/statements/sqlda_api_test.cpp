// sqlda_api_test.cpp: the descriptor-area forms of the statement calls:
// prepare describing the select list into an XSQLDA, describes of the
// parameters, execute and fetch through areas, the reply buffer's bound
// for 381 variables and a describe continued by further information calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/api/statement_calls.h"
#include "dispatch/handles/handle_table.h"
#include "tests/sql/statements/api_fixture.h"

namespace Kolvane::test {
namespace {

// An XSQLDA of n entries with buffers for each described value.
class Area {
public:
    // The vector zero-fills its bytes, so sqld starts at 0 until a describe writes it; version and
    // sqln are the two fields the caller must supply.
    explicit Area(int16_t n) : bytes_(XSQLDA_LENGTH(n)) {
        area()->version = QEL_SQLDA_VERSION1;
        area()->sqln = n;
    }
    XSQLDA* area() { return reinterpret_cast<XSQLDA*>(bytes_.data()); }
    ExtendedSqlVariable& variable(int i) { return area()->sqlvar[i]; }
    // Gives every described entry a value buffer and an indicator.
    void bind() {
        // Needs a described area whose sqld is not above sqln, because the loop writes into that
        // many entries. A second call replaces the earlier buffers and invalidates pointers taken
        // from them.
        values_.assign(static_cast<size_t>(area()->sqld), std::vector<char>());
        indicators_.assign(static_cast<size_t>(area()->sqld), 0);
        for (int i = 0; i < area()->sqld; ++i) {
            ExtendedSqlVariable& v = variable(i);
            // The lowest type bit means nullable and is masked off before comparing. A VARCHAR's
            // sqllen leaves out its two-byte count, so a VARCHAR(10) gets 10 + 2 bytes, plus 8
            // spare.
            const size_t room = static_cast<size_t>(v.sqllen) + ((v.sqltype & ~1) == qel_sql_varchar ? 2 : 0);
            values_[static_cast<size_t>(i)].assign(room + 8, 0);
            v.sqldata = values_[static_cast<size_t>(i)].data();
            v.sqlind = &indicators_[static_cast<size_t>(i)];
        }
    }
    std::string text(int i) {
        const ExtendedSqlVariable& v = variable(i);
        // The indicator counts only when the type is odd; for an even type the value is read
        // whatever the indicator holds.
        if ((v.sqltype & 1) && *v.sqlind < 0)
            return "null";
        switch (v.sqltype & ~1) {
        case qel_sql_integer: {
            int32_t n = 0;
            std::memcpy(&n, v.sqldata, sizeof(n));
            return std::to_string(n);
        }
        case qel_sql_varchar: {
            uint16_t length = 0;
            // A VARCHAR value starts with its two-byte count and the characters follow without a
            // terminator, so the string is built from the count.
            std::memcpy(&length, v.sqldata, sizeof(length));
            return std::string(v.sqldata + 2, length);
        }
        default:
            return "?";
        }
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<std::vector<char>> values_;
    std::vector<int16_t> indicators_;
};

class SqldaApiTest : public SqlApiTest {
protected:
    // Runs before each test body, so the row (1, 'one') is in T whenever a test selects from it.
    SqldaApiTest() { run("INSERT INTO T (A, B) VALUES (1, 'one')"); }

    QEL_LONG prepare_into(qel_stmt_handle& statement, const std::string& sql, Area& area) {
        return qel_dsql_prepare(status_, transaction_, &statement, static_cast<uint16_t>(sql.size()), sql.data(), 3,
                                area.area());
    }
};

TEST_F(SqldaApiTest, ParametersAndRowsGoThroughAreas) {
    qel_stmt_handle& insert = allocated();
    // One entry is enough here: the prepare describes the select list, not the two parameters, and
    // those are asked for separately below.
    Area none(1);
    ASSERT_EQ(prepare_into(insert, "INSERT INTO T (A, B) VALUES (?, ?)", none), 0) << text();
    EXPECT_EQ(none.area()->sqld, 0) << "an INSERT has no select list";
    Area input(2);
    ASSERT_EQ(qel_dsql_describe_input(status_, &insert, 3, input.area()), 0) << text();
    ASSERT_EQ(input.area()->sqld, 2);
    EXPECT_EQ(input.variable(0).sqltype & ~1, qel_sql_integer);
    EXPECT_EQ(input.variable(1).sqltype & ~1, qel_sql_varchar);
    // The length is that of the characters; the count in front of them is not included.
    EXPECT_EQ(input.variable(1).sqllen, 10);
    // The indicators start at 0, so both parameters count as non-null without further work, even
    // if they are described as nullable.
    input.bind();
    const int32_t a = 5;
    std::memcpy(input.variable(0).sqldata, &a, sizeof(a));
    const uint16_t length = 4;
    std::memcpy(input.variable(1).sqldata, &length, sizeof(length));
    std::memcpy(input.variable(1).sqldata + 2, "five", 4);
    ASSERT_EQ(qel_dsql_execute(status_, transaction_, &insert, 3, input.area()), 0) << text();

    qel_stmt_handle& select = allocated();
    Area output(2);
    ASSERT_EQ(prepare_into(select, "SELECT A, B FROM T ORDER BY A", output), 0) << text();
    ASSERT_EQ(output.area()->sqld, 2);
    EXPECT_EQ(std::string(output.variable(0).sqlname, static_cast<size_t>(output.variable(0).sqlname_length)), "A");
    EXPECT_EQ(std::string(output.variable(1).relname, static_cast<size_t>(output.variable(1).relname_length)), "T");
    output.bind();
    // The select has no parameters, hence no input area; its rows arrive through the fetches.
    ASSERT_EQ(qel_dsql_execute(status_, transaction_, &select, 3, nullptr), 0) << text();
    std::vector<std::string> seen;
    QEL_LONG code = 0;
    // Both the end of the rows and an error leave the loop, so the code is kept and compared with
    // 100 afterwards.
    while ((code = qel_dsql_fetch(status_, &select, 3, output.area())) == 0)
        seen.push_back(output.text(0) + "," + output.text(1));
    EXPECT_EQ(code, 100) << text();
    EXPECT_EQ(seen, (std::vector<std::string>{"1,one", "5,five"}));
    EXPECT_EQ(output.text(0), "5") << "the end leaves the area as it was";
    EXPECT_EQ(qel_dsql_fetch(status_, &select, 3, nullptr), qel_dsql_sqlda_err);
}

TEST_F(SqldaApiTest, DescriptorCallsNeedADescriptorPrepare) {
    qel_stmt_handle& statement = prepared("SELECT A FROM T");  // the message form
    Area output(1);
    // No describe has filled this area: its entry has type 0 and no buffers. The expected answers
    // still name the unprepared statement, not a bad area.
    output.area()->sqld = 1;
    EXPECT_EQ(qel_dsql_execute(status_, transaction_, &statement, 3, nullptr), qel_unprepared_stmt);
    EXPECT_EQ(qel_dsql_fetch(status_, &statement, 3, output.area()), qel_unprepared_stmt);
    EXPECT_EQ(qel_dsql_insert(status_, &statement, 3, nullptr), qel_unprepared_stmt);
    qel_stmt_handle none = 0;
    EXPECT_EQ(qel_dsql_describe_output(status_, &none, 3, output.area()), qel_bad_stmt_handle);
}

TEST_F(SqldaApiTest, SingletonThroughAnOutputArea) {
    qel_stmt_handle& statement = allocated();
    Area output(1);
    ASSERT_EQ(prepare_into(statement, "SELECT B FROM T WHERE A = 1", output), 0) << text();
    output.bind();
    // The null area is the input and the last one the output. The single row is delivered by the
    // execute itself, with no fetch.
    ASSERT_EQ(qel_dsql_execute2(status_, transaction_, &statement, 3, nullptr, output.area()), 0) << text();
    EXPECT_EQ(output.text(0), "one");
}

TEST_F(SqldaApiTest, AreaOf381VariablesIsFilledWhole) {
    std::string sql = "SELECT A";
    // Starts at 1 because the text already holds the first column: 1 + 380 gives 381.
    for (int i = 1; i < 381; ++i)
        sql += ", A";
    sql += " FROM T";
    qel_stmt_handle& statement = allocated();
    Area output(381);
    ASSERT_EQ(prepare_into(statement, sql, output), 0) << text();
    ASSERT_EQ(output.area()->sqld, 381);
    for (int i = 0; i < 381; ++i) {
        ASSERT_EQ(output.variable(i).sqltype & ~1, qel_sql_integer) << i;
        ASSERT_EQ(output.variable(i).sqlname_length, 1) << i;
    }
    output.bind();
    ASSERT_EQ(qel_dsql_execute(status_, transaction_, &statement, 3, nullptr), 0) << text();
    ASSERT_EQ(qel_dsql_fetch(status_, &statement, 3, output.area()), 0) << text();
    // Index 380 is the last entry, so a row that was filled only in part would show here.
    EXPECT_EQ(output.text(380), "1");
}

TEST_F(SqldaApiTest, DescribeLongerThanItsBufferIsContinued) {
    // Two aliases of 200 characters do not fit the 376 bytes the buffer
    // gets for two variables: the second comes from a further call.
    const std::string first(200, 'X');
    const std::string second(200, 'Y');
    qel_stmt_handle& statement = allocated();
    Area output(2);
    ASSERT_EQ(prepare_into(statement, "SELECT A AS " + first + ", B AS " + second + " FROM T", output), 0) << text();
    ASSERT_EQ(output.area()->sqld, 2);
    EXPECT_EQ(output.variable(1).sqltype & ~1, qel_sql_varchar);
    // The 200-character alias is cut to the 31 characters that an entry holds, and its length
    // field gives the cut length.
    EXPECT_EQ(std::string(output.variable(1).aliasname, static_cast<size_t>(output.variable(1).aliasname_length)),
              second.substr(0, 31));
    // A new zeroed area makes the separate describe call fetch the second variable again instead
    // of finding it filled by the prepare.
    Area described(2);
    ASSERT_EQ(qel_dsql_describe_output(status_, &statement, 3, described.area()), 0) << text();
    EXPECT_EQ(described.variable(1).sqllen, 10);
}

}  // namespace
}  // namespace Kolvane::test

namespace Kolvane::test {
namespace {

TEST(SqldaBufferSize, FollowsTheAreaItIsFor) {
    XSQLDA extended{};
    SQLDA older{};
    struct Case {
        const void* area;
        int16_t sqln;
        uint16_t dialect;
        uint32_t size;
    };
    // The sizes fit 32 bytes plus 172 per variable: 2 give 376, 3 give 548 and 380 give 65392. For
    // 381 the sum would be 65564, so the cap of 65500 applies. No area or a negative count leaves
    // the bare 32.
    const Case cases[] = {
        {nullptr, 0, 3, 32},    {&extended, 2, 3, 376},  {&extended, 380, 3, 65392}, {&extended, 381, 3, 65500},
        {&extended, -1, 3, 32}, {&extended, 2, 31, 376}, {&older, 3, 0, 548},        {&older, 32767, 0, 65500},
    };
    for (const Case& one : cases) {
        // Both areas get the count, whichever one the case points to. Neither has that many
        // entries behind it, so the size has to come from the header alone.
        extended.sqln = one.sqln;
        older.sqln = one.sqln;
        EXPECT_EQ(DISP_size_sqlda_buffer(one.area, one.dialect), one.size) << one.sqln << " " << one.dialect;
    }
}

TEST_F(SqldaApiTest, EngineStatementsAreServedByTheLayer) {
    qel_stmt_handle& statement = allocated();
    const DispatchHandle* handle = DISP_handle(statement, DispatchKind::statement);
    // An assertion rather than an expectation, since the next lines read through the pointer.
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->flags & kHandleSqlStatement);
    EXPECT_EQ(handle->parent, db_);
}

}  // namespace
}  // namespace Kolvane::test
