// blr_run_test.cpp: generated requests run by the engine: rows stored,
// changed and removed through INSERT, UPDATE and DELETE with parameters in
// the send message, then read back by SELECTs whose rows, null flags and
// end-of-rows flag arrive in the receive message as it was laid out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/base/api_calls.h"
#include "tests/sql/generate/generate_fixture.h"

namespace Kolvane::test {
namespace {

// An input value: null, an integer or a text.
using Input = std::variant<std::monostate, int32_t, std::string>;

// Each run generates one statement through the base fixture, writes its inputs into the send
// buffer, compiles and starts the request, and turns what arrives in the receive buffer into text.
// Both directions walk the parameter list of a message through next_ordered and read or write at
// the addresses laid out in it. Statements run in one test share a database and a transaction, so
// a later run sees what an earlier one changed, and the order of the calls in a test matters.
class BlrRunTest : public GenerateTest {
protected:
    BlrRunTest() : transaction_(start(db_)) {}

    // Runs the statement in the test's one transaction with the inputs for
    // its "?" markers by their numbers; a SELECT's rows come back as
    // "v,v;v,v" (null as "null"), anything else as "".  A failure is a
    // test failure and answers "FAILED".
    std::string run(std::string_view text, const std::vector<Input>& inputs = {},
                    const std::function<void(SqlStatement*)>& before_start = nullptr) {
        std::vector<uint8_t> blr;
        SqlStatement* statement = nullptr;
        try {
            statement = generate(text, 3, &blr);
        } catch (const status_exception&) {
            ADD_FAILURE() << text << ": " << status_clusters(status_);
            return "FAILED";
        }
        // The hook comes after the inputs, so it can still write into the send buffer before the
        // start call sends it.
        fill_send(statement, inputs);
        if (before_start)
            before_start(statement);
        // Status for the engine calls made here; a generation failure is reported from status_
        // instead.
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_req_handle request = 0;
        // Generation and the hook are done before this object exists. It lives until run returns,
        // so the qel_ calls below, with the release inside failed, fall within its lifetime.
        SqlOutsideEngine outside;
        // The message text is taken from local before the release, because the release writes its
        // own status into the same vector. The handle is still zero if compiling gave none, and
        // then nothing is released.
        auto failed = [&](const char* step) {
            ADD_FAILURE() << text << ": " << step << ": " << status_vector_text(local);
            if (request)
                qel_release_request(local, &request);
            return std::string("FAILED");
        };
        if (qel_compile_request(local, &db_, &request, static_cast<uint16_t>(blr.size()),
                                reinterpret_cast<const char*>(blr.data())))
            return failed("compile");
        const SqlMessage* send = statement->send;
        // A statement with a send message passes it as message 0 in the call that starts the
        // request. One without is started plainly, as there is no buffer to point at.
        const QEL_LONG started =
            send ? qel_start_and_send(local, &request, &transaction_, 0, send->length, send->buffer, 0)
                 : qel_start_request(local, &request, &transaction_, 0);
        if (started)
            return failed("start");
        std::string rows;
        const SqlMessage* receive = statement->receive;
        // end_of_rows does not change in the loop, so this test only tells statements that return
        // rows from those that don't. The latter skip the loop and give "". For the former the way
        // out is the flag read below.
        while (statement->end_of_rows) {
            if (qel_receive(local, &request, 1, receive->length, receive->buffer, 0))
                return failed("receive");
            int16_t more = 0;
            std::memcpy(&more, statement->end_of_rows->internal.address, sizeof(more));
            // The flag is checked before the row is formatted: the message that carries zero marks
            // the end and holds no row to print.
            if (!more)
                break;
            rows += (rows.empty() ? "" : ";") + row_text(receive);
        }
        // Only the request ends here. The transaction stays open, so the next run works on the
        // changed rows.
        qel_release_request(local, &request);
        return rows;
    }

    // A reference to the handle that start returned, not a copy, so the engine calls are given the
    // address of that same handle.
    qel_tr_handle& transaction_;

private:
    // Returns void because the ASSERT macros leave the function with a plain return.
    static void fill_send(SqlStatement* statement, const std::vector<Input>& inputs) {
        for (SqlParameter* parameter = statement->send ? statement->send->first : nullptr; parameter;
             parameter = parameter->next_ordered) {
            // Parameters numbered 0 match no "?" marker. Null flags are written below through the
            // parameter they belong to.
            if (!parameter->index)
                continue;
            ASSERT_LE(parameter->index, inputs.size()) << "a value for each marker";
            // Markers count from 1 and the vector from 0, so marker 1 takes inputs[0].
            const Input& input = inputs[parameter->index - 1];
            // A null sends -1 in the flag and leaves the value bytes alone, since neither branch
            // below applies to it.
            const int16_t null_flag = std::holds_alternative<std::monostate>(input) ? -1 : 0;
            std::memcpy(parameter->null_indicator->internal.address, &null_flag, sizeof(null_flag));
            uint8_t* at = parameter->internal.address;
            if (const auto* number = std::get_if<int32_t>(&input)) {
                // The bytes are copied without conversion, so the laid-out type has to match the
                // input's type exactly.
                ASSERT_EQ(parameter->internal.dtype, DT_INTEGER);
                std::memcpy(at, number, sizeof(*number));
            } else if (const auto* text = std::get_if<std::string>(&input)) {
                ASSERT_EQ(parameter->internal.dtype, DT_VARCHAR);
                // The two bytes of the length prefix count towards the parameter's length: "one"
                // needs 5.
                ASSERT_LE(text->size() + 2, parameter->internal.length);
                const auto length = static_cast<uint16_t>(text->size());
                std::memcpy(at, &length, sizeof(length));
                std::memcpy(at + 2, text->data(), text->size());
            }
        }
    }

    static std::string value_text(const ValueDescriptor& value) {
        const uint8_t* at = value.address;
        // Scaled numbers are stored as integers, and a negative scale gives the number of decimal
        // places. With scale -2, -1234 has five characters, the point goes in at position 3, and
        // the result is "-12.34".
        auto scaled = [&](int64_t number) {
            std::string digits = std::to_string(number);
            if (value.scale < 0) {
                const size_t places = static_cast<size_t>(-value.scale);
                digits.insert(digits.size() - places, ".");
            }
            return digits;
        };
        switch (value.dtype) {
        case DT_SMALLINT: {
            int16_t number = 0;
            std::memcpy(&number, at, sizeof(number));
            return scaled(number);
        }
        case DT_INTEGER: {
            int32_t number = 0;
            std::memcpy(&number, at, sizeof(number));
            return scaled(number);
        }
        case DT_BIGINT: {
            int64_t number = 0;
            std::memcpy(&number, at, sizeof(number));
            return scaled(number);
        }
        case DT_DOUBLE: {
            double number = 0;
            std::memcpy(&number, at, sizeof(number));
            char text[32];
            // %g drops trailing zeros, so 1.5E0 reads back as "1.5".
            std::snprintf(text, sizeof(text), "%g", number);
            return text;
        }
        case DT_VARCHAR: {
            uint16_t length = 0;
            std::memcpy(&length, at, sizeof(length));
            // The text has no terminator; its length comes from the two-byte prefix.
            return "'" + std::string(reinterpret_cast<const char*>(at + 2), length) + "'";
        }
        case DT_CHAR:
            // No length prefix here: the full declared length is shown, with any padding blanks.
            return "'" + std::string(reinterpret_cast<const char*>(at), value.length) + "'";
        default:
            // An unhandled type shows up as a mismatch in the expected rows.
            return "?";
        }
    }

    static std::string row_text(const SqlMessage* message) {
        std::string row;
        for (const SqlParameter* parameter = message->first; parameter; parameter = parameter->next_ordered) {
            // Null flags, the end-of-rows flag and other unnumbered parameters travel in the
            // message but are not select-list items.
            if (!parameter->index)
                continue;
            int16_t null_flag = 0;
            std::memcpy(&null_flag, parameter->null_indicator->internal.address, sizeof(null_flag));
            row += (row.empty() ? "" : ",") + (null_flag ? std::string("null") : value_text(parameter->internal));
        }
        return row;
    }
};

TEST_F(BlrRunTest, ChangesMadeByRequestsAreReadBack) {
    for (const auto& [a, b] : std::vector<std::pair<int32_t, Input>>{{1, "one"}, {2, "two"}, {3, Input{}}})
        EXPECT_EQ(run("INSERT INTO T (A, B) VALUES (?, ?)", {a, b}), "");
    // Copies rows 1 and 2 as 11 and 12. The update then turns 2 into 102 and the delete removes
    // 11, which leaves 1, 3 with a null B, 12 and 102.
    EXPECT_EQ(run("INSERT INTO T (A, B) SELECT A + 10, B FROM T WHERE A < 3"), "");
    EXPECT_EQ(run("UPDATE T SET B = ?, A = A + 100 WHERE A = ?", {std::string("changed"), 2}), "");
    EXPECT_EQ(run("DELETE FROM T WHERE A = ?", {11}), "");
    // Takes the lowest 64-bit integer and a negative scaled number through literal, storage and
    // reading back.
    EXPECT_EQ(run("INSERT INTO U (A, D, H) VALUES (5, -9223372036854775808, -12.34)"), "");

    struct Case {
        const char* text;
        std::vector<Input> inputs;
        const char* rows;
    };
    // These only read, so they share the rows left above. For example, SUM(A) is 1 + 3 + 12 + 102
    // = 118, and the join matches 102 - 97 with the 5 in U.
    const Case cases[] = {
        {"SELECT A, B FROM T ORDER BY A", {}, "1,'one';3,null;12,'two';102,'changed'"},
        {"SELECT A FROM T WHERE A > ? ORDER BY A DESC", {5}, "102;12"},
        {"SELECT A FROM T WHERE B LIKE ? ORDER BY 1", {std::string("%o%")}, "1;12"},
        {"SELECT COALESCE(B, 'none'), CASE WHEN A > 10 THEN 'big' ELSE 'small' END FROM T WHERE A < 5 ORDER BY A",
         {},
         "'one','small';'none','small'"},
        {"SELECT COUNT(*), SUM(A), MIN(B), MAX(A) FROM T", {}, "4,118,'changed',102"},
        {"SELECT B, COUNT(*) FROM T GROUP BY B HAVING COUNT(*) > 0 ORDER BY B NULLS FIRST",
         {},
         "null,1;'changed',1;'one',1;'two',1"},
        {"SELECT FIRST 2 SKIP 1 A FROM T ORDER BY A", {}, "3;12"},
        {"SELECT -5, 1.5E0, 9223372036854775807, D, H FROM U",
         {},
         "-5,1.5,9223372036854775807,-9223372036854775808,-12.34"},
        {"SELECT A FROM T WHERE A IN (SELECT A + 97 FROM U) OR A = (SELECT MIN(A) FROM T) ORDER BY A", {}, "1;102"},
        {"SELECT T.A, U.A FROM T LEFT JOIN U ON U.A = T.A - 97 ORDER BY T.A", {}, "1,null;3,null;12,null;102,5"},
        {"SELECT A FROM T UNION SELECT A FROM U ORDER BY 1", {}, "1;3;5;12;102"},
        {"SELECT Y FROM P(12) ORDER BY Y", {}, "12;102"},
        {"SELECT DISTINCT A / A FROM T", {}, "1"},
    };
    for (const Case& one : cases)
        EXPECT_EQ(run(one.text, one.inputs), one.rows) << one.text;
}

// A request far longer than the buffer's first 980 bytes grows it several
// times on the way; the engine compiles and runs what was written.
TEST_F(BlrRunTest, ARequestThatGrowsTheBufferRuns) {
    EXPECT_EQ(run("INSERT INTO T (A) VALUES (7)"), "");
    std::string text = "SELECT A";
    std::string expected = "7";
    // Adds 499 items to the first, so the row reads 7, 8 and so on up to 506.
    for (int i = 1; i < 500; ++i) {
        text += ", A + " + std::to_string(i);
        expected += "," + std::to_string(7 + i);
    }
    text += " FROM T";
    std::vector<uint8_t> blr;
    // Generated here just to measure its size; run generates the text again for itself.
    generate(text, 3, &blr);
    EXPECT_GT(blr.size(), size_t{kBlrInitialCapacity + 4 * kBlrGrowth});
    EXPECT_EQ(run(text), expected);
}

// A positioned UPDATE and DELETE change the row the cursor C1 stands on:
// its db key and record version, moved into the statement's own
// parameters as execute moves them, find that row and no other.
TEST_F(BlrRunTest, PositionedStatementsChangeTheCursorRow) {
    for (const int32_t a : {1, 2, 3})
        EXPECT_EQ(run("INSERT INTO T (A, B) VALUES (?, 'x')", {a}), "");
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    qel_req_handle cursor = 0;
    // A view of the bytes written for cursor_, not a copy.
    const std::span<const uint8_t> blr = BLR_written(cursor_);
    {
        SqlOutsideEngine outside;
        ASSERT_EQ(qel_compile_request(local, &db_, &cursor, static_cast<uint16_t>(blr.size()),
                                      reinterpret_cast<const char*>(blr.data())),
                  0)
            << status_vector_text(local);
        // Started after the inserts and in the same transaction, so the cursor finds the three
        // rows.
        ASSERT_EQ(qel_start_request(local, &cursor, &transaction_, 0), 0) << status_vector_text(local);
    }
    // Besides returning A, a fetch leaves the row's db key and record version in cursor_'s receive
    // buffer, where current_row picks them up. The next fetch overwrites them.
    auto fetch = [&] {
        SqlOutsideEngine outside;
        EXPECT_EQ(qel_receive(local, &cursor, 1, cursor_->receive->length, cursor_->receive->buffer, 0), 0)
            << status_vector_text(local);
        int32_t a = 0;
        for (const SqlParameter* parameter = cursor_->receive->first; parameter; parameter = parameter->next_ordered) {
            if (parameter->index == 1)
                std::memcpy(&a, parameter->internal.address, sizeof(a));
        }
        return a;
    };
    // Passed to run as its hook, because the statement and its buffer exist only once run has
    // generated it, and the values must be in place before the request starts.
    auto current_row = [&](SqlStatement* statement) {
        ASSERT_NE(statement->dbkey, nullptr);
        ASSERT_NE(statement->record_version, nullptr);
        std::memcpy(statement->dbkey->internal.address, cursor_->dbkey->internal.address, 8);
        std::memcpy(statement->record_version->internal.address, cursor_->record_version->internal.address, 4);
    };
    const int32_t first = fetch();
    EXPECT_EQ(run("UPDATE T SET B = ? WHERE CURRENT OF C1", {std::string("upd")}, current_row), "");
    const int32_t second = fetch();
    // Shows that the cursor moved on, so the delete is aimed at a different row from the update.
    EXPECT_NE(first, second);
    EXPECT_EQ(run("DELETE FROM T WHERE CURRENT OF C1", {}, current_row), "");
    {
        SqlOutsideEngine outside;
        qel_release_request(local, &cursor);
    }
    // Built from the rows actually fetched, so the test does not depend on the cursor's order. If
    // it gave 1 and then 2, the result is "1,'upd';3,'x'".
    std::string expected;
    for (const int32_t a : {1, 2, 3}) {
        if (a == second)
            continue;
        expected += (expected.empty() ? "" : ";") + std::to_string(a) + (a == first ? ",'upd'" : ",'x'");
    }
    EXPECT_EQ(run("SELECT A, B FROM T ORDER BY A"), expected);
}

}  // namespace
}  // namespace Kolvane::test
