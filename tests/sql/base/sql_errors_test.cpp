// sql_errors_test.cpp: how errors and warnings merge into the caller's
// status vector, and that the texts a vector points at stay right while
// other threads and statements go on failing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "qvapi.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/status_strings.h"
#include "tests/sql/sql_fixture.h"

namespace Kolvane {
namespace {

// The vector as words a reader can compare: codes by name, numbers with
// '#', texts quoted (counted ones too).
std::string render(const QEL_STATUS* vector) {
    // Built once on first use and only read afterwards, so the worker threads below can render at
    // the same time. A code that is not listed here prints as its decimal number, so a head
    // holding only warnings reads "0".
    static const std::map<QEL_STATUS, std::string> names = {
        {qel_dsql_error, "dsql_error"},
        {qel_sqlerr, "sqlerr"},
        {qel_token_err, "token_err"},
        {qel_dsql_field_err, "field_err"},
        {qel_dsql_relation_err, "relation_err"},
        {qel_dsql_warning_number_ambiguous, "ambiguous"},
        {qel_dsql_warning_number_ambiguous1, "ambiguous1"},
        {qel_dsql_warnings_lost, "warnings_lost"},
        {qel_random, "random"},
        {qel_dsql_stmt_handle, "stmt_handle"},
    };
    std::string out;
    // Walks cluster by cluster, not word by word, and stops at the end mark or at the vector's
    // full length, whichever comes first, so a vector without an end mark does not lead the loop
    // past its last word.
    for (int i = 0; i < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = vector[i];
        if (!out.empty())
            out += ' ';
        if (kind == STATUS_ARG_CODE || kind == STATUS_ARG_WARNING) {
            const auto name = names.find(vector[i + 1]);
            out += kind == STATUS_ARG_WARNING ? "W:" : "";
            out += name != names.end() ? name->second : std::to_string(vector[i + 1]);
        } else if (kind == STATUS_ARG_NUMBER) {
            out += "#" + std::to_string(vector[i + 1]);
        } else if (kind == STATUS_ARG_COUNTED) {
            // A counted text is three words: kind, length, address. The length bounds the read, so
            // no terminator is needed. The plain texts below are two words and must end in a zero
            // byte.
            out += "'" + std::string(reinterpret_cast<const char*>(vector[i + 2]), vector[i + 1]) + "'";
        } else if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            out += "'" + std::string(reinterpret_cast<const char*>(vector[i + 1])) + "'";
        } else {
            out += "?" + std::to_string(kind);
        }
        // A kind with no known size stops the walk after its "?" entry; adding zero to the index
        // would repeat the same cluster forever.
        const int words = STATUS_cluster_words(kind);
        if (words == 0)
            break;
        i += words;
    }
    return out;
}

// Runs a post that throws; -> the primary code it threw.
QEL_STATUS thrown(const std::function<void()>& post) {
    try {
        post();
    } catch (const status_exception& failure) {
        return failure.value();
    }
    // Marks the test as failed but does not leave it. The 0 returned next also differs from the
    // error code the caller compares with.
    ADD_FAILURE() << "the post did not throw";
    return 0;
}

using Step = std::function<void()>;

// Takes 8 words in an empty vector: dsql_error, sqlerr, the number and token_err, two words each.
void token_error() { DSQL_post_sql_error(-104, qel_token_err); }
void field_error(const char* name) {
    // Only the address of the name goes into the argument list, so whoever calls this may free the
    // text as soon as the post has thrown. Takes 10 words in an empty vector, and 8 behind another
    // error, where dsql_error is not repeated.
    DSQL_post_sql_error(-206, qel_dsql_field_err, {STATUS_ARG_STRING, STATUS_word(name)});
}
// Four words: the warning code and its number. The cases count on this size to fill the vector
// exactly.
void warning(int32_t number) { DSQL_post_warning(qel_dsql_warning_number_ambiguous1, {STATUS_ARG_NUMBER, number}); }

struct MergeCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // characters gtest accepts there.
    const char* name;
    std::vector<Step> steps;  // each runs in the same call; throws are caught
    const char* vector;       // rendered
};

class SqlErrors : public test::SqlLayerTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SqlErrors, MergeIntoTheCallersVector) {
    QEL_STATUS* status = status_;
    for (const Step& step : GetParam().steps) {
        // The try stands inside the loop because an error throws after it has been merged; the
        // steps behind it must still run on the same vector.
        try {
            step();
        } catch (const status_exception&) {
        }
    }
    EXPECT_EQ(render(status), GetParam().vector);
}

// Texts built in buffers that die, equal by their bytes.
void field_error_from_buffer(const char* text) {
    // The buffer is gone when the exception leaves this function, so a vector that still renders
    // the text must point at a copy. Texts over 31 characters would be cut; the ones used here are
    // shorter.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    field_error(buffer);
}

// The expected vectors follow from word counts: 18 words fit beside the end mark, 20 do not. Two
// errors with a bare warning take 8 + 8 + 2 = 18, so that warning stays; with a number it takes 4,
// and the two-word warnings_lost replaces it. Four numbered warnings behind the empty head take 2
// + 4 * 4 = 18, so the lost mark needs the fourth's place. Two field errors take 10 + 8 = 18, so a
// third is dropped whole, with no mark in the vector.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlErrors,
    ::testing::Values(
        MergeCase{"FirstErrorGetsTheHead", {token_error}, "dsql_error sqlerr #-104 token_err"},
        MergeCase{"SameErrorTwiceIsPostedOnce", {token_error, token_error}, "dsql_error sqlerr #-104 token_err"},
        MergeCase{"SameTextInAnotherBufferIsTheSameError",
                  {[] { field_error_from_buffer("COL"); }, [] { field_error_from_buffer("COL"); }},
                  "dsql_error sqlerr #-206 field_err 'COL'"},
        MergeCase{"OtherArgumentsMakeAnotherError",
                  {[] { field_error_from_buffer("A"); }, [] { field_error_from_buffer("B"); }},
                  "dsql_error sqlerr #-206 field_err 'A' sqlerr #-206 field_err 'B'"},
        MergeCase{"ErrorGoesBeforeAWarning",
                  {[] { warning(7); }, token_error},
                  "dsql_error sqlerr #-104 token_err W:ambiguous1 #7"},
        MergeCase{
            "SecondErrorGoesBetweenTheFirstAndTheWarnings",
            {[] { DSQL_post_warning(qel_dsql_warning_number_ambiguous1); }, token_error, [] { field_error("X"); }},
            "dsql_error sqlerr #-104 token_err sqlerr #-206 field_err 'X' W:ambiguous1"},
        MergeCase{"AWarningTheSecondErrorPushesOutIsReportedLost",
                  {[] { warning(7); }, token_error, [] { field_error("X"); }},
                  "dsql_error sqlerr #-104 token_err sqlerr #-206 field_err 'X' W:warnings_lost"},
        MergeCase{"WarningAfterAnErrorFollowsIt",
                  {token_error, [] { warning(1); }},
                  "dsql_error sqlerr #-104 token_err W:ambiguous1 #1"},
        MergeCase{"AWarningOfTheSameCodeIsNoDuplicate",
                  {[] { DSQL_post_warning(qel_token_err); }, [] { DSQL_post_error(qel_token_err); }},
                  "dsql_error token_err W:token_err"},
        MergeCase{"WarningsPushedOutByAnErrorSayTheyWereLost",
                  {[] { warning(1); }, [] { warning(2); }, [] { warning(3); }, [] { warning(4); }, token_error},
                  "dsql_error sqlerr #-104 token_err W:ambiguous1 #1 W:ambiguous1 #2 W:warnings_lost"},
        // Four fill the vector to its last word: the fifth takes the
        // fourth's place to say that warnings were lost, and the sixth
        // finds it said already.
        MergeCase{"AWarningWithoutRoomSaysSoOnce",
                  {[] { warning(1); }, [] { warning(2); }, [] { warning(3); }, [] { warning(4); }, [] { warning(5); },
                   [] { warning(6); }},
                  "0 W:ambiguous1 #1 W:ambiguous1 #2 W:ambiguous1 #3 W:warnings_lost"},
        MergeCase{
            "AnErrorThatDoesNotFitLeavesTheVector",
            {[] { field_error("A"); }, [] { field_error("B"); }, [] { field_error("C"); }, [] { field_error("D"); }},
            "dsql_error sqlerr #-206 field_err 'A' sqlerr #-206 field_err 'B'"},
        MergeCase{"InternalErrorsAreTexts",
                  {[] { DSQL_error_internal("ALLD_fini - finishing before starting"); }},
                  "random '** DSQL error: INTERNAL: ALLD_fini - finishing before starting **\n'"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

class SqlErrorResults : public test::SqlLayerTest {};

TEST_F(SqlErrorResults, PostsAnswerWhatTheyDid) {
    QEL_STATUS* status = status_;
    // The exception carries the head of the vector, not the more specific token_err behind it.
    EXPECT_EQ(thrown(token_error), qel_dsql_error);
    // 8 words of error, then room for two warnings of 4 words.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(DSQL_post_warning(qel_dsql_warning_number_ambiguous1, {STATUS_ARG_NUMBER, i}),
                  SqlWarningResult::added);
    // The two warnings brought the vector to 8 + 2 * 4 = 16 words; four more would leave no place
    // for the end mark.
    EXPECT_EQ(DSQL_post_warning(qel_dsql_warning_number_ambiguous1, {STATUS_ARG_NUMBER, 9}), SqlWarningResult::lost);
    // Even a warning of two words is lost now: the lost mark has brought the 16 words to 18.
    EXPECT_EQ(DSQL_post_warning(qel_dsql_warning_number_ambiguous1), SqlWarningResult::lost);
    // A success keeps the warnings only when they stand right after the
    // primary code; here an error holds it.
    EXPECT_EQ(succeed(), 0);
    // The end mark right behind a zero code shows that the error and both warnings are gone.
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(status[2], STATUS_ARG_END);
}

// A long warning text is kept whole to 255 bytes, as a counted string.
TEST_F(SqlErrorResults, LongWarningTextsBecomeCountedStringsOf255) {
    QEL_STATUS* status = status_;
    {
        // The string dies with this block, before the checks read the vector, so they can pass
        // only on a copy.
        const std::string text(300, 'x');
        DSQL_post_warning(qel_dsql_warning_number_ambiguous, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
    }
    // Words 0 and 1 are the head, 2 and 3 the warning code, and 4 to 6 the text. This is an ASSERT
    // because word 6 is read as an address below, which holds only for a counted text.
    ASSERT_EQ(status[4], STATUS_ARG_COUNTED);
    EXPECT_EQ(status[5], 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status[6]), 255), std::string(255, 'x'));
}

// ---- the texts outlive their call, whatever other threads post ----

// One failed call on this thread: its vector, with a text unique to it.
void fail_once(QEL_STATUS* status, const std::string& text) {
    // Directs this thread's posts into the given vector until the function returns; the post
    // itself is not told which vector to use.
    SqlCallContext call(status);
    try {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
        field_error(buffer);
    } catch (const status_exception&) {
    }
}

constexpr int kThreads = 4;
// Divided evenly among the threads, 2500 each. Keep it a multiple of kThreads, or the division
// drops the remainder.
constexpr int kLaterErrors = 10000;

class SqlErrorTexts : public test::SqlLayerTest {};

TEST_F(SqlErrorTexts, StayRightAfterTenThousandLaterErrorsOnOtherThreads) {
    QEL_STATUS mine[QEL_STATUS_LENGTH] = {};
    fail_once(mine, "COLUMN_OF_THE_FIRST_CALL");
    const std::string expected = "dsql_error sqlerr #-206 field_err 'COLUMN_OF_THE_FIRST_CALL'";
    // The call has already ended here, so this also checks that the text survives the end of its
    // own call.
    ASSERT_EQ(render(mine), expected);

    std::vector<std::thread> threads;
    // Sized before any thread starts: each thread writes only its own element and nothing
    // reallocates, so no lock is needed. The elements are read after the joins.
    std::vector<std::string> last(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([t, &last] {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            for (int i = 0; i < kLaterErrors / kThreads; ++i) {
                std::memset(status, 0, sizeof status);
                // Thread number, counter and padding make each text different, so one overwritten
                // by another thread's would show. The longest, such as T3_2499 with 40 z's, has 47
                // characters and fits fail_once's buffer.
                fail_once(status, "T" + std::to_string(t) + "_" + std::to_string(i) + std::string(40, 'z'));
            }
            // Rendered inside the thread, because the vector is on its stack and ends with it.
            last[t] = render(status);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(render(mine), expected);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(last[t], "dsql_error sqlerr #-206 field_err 'T" + std::to_string(t) + "_" +
                               std::to_string(kLaterErrors / kThreads - 1) + std::string(40, 'z') + "'");
    }
}

// A statement keeps the texts of its own failure until its next one, also
// while other statements of other threads fail in between.
TEST_F(SqlErrorTexts, AStatementsTextsStayUntilItFailsAgain) {
    QEL_STATUS* status = status_;
    find_sql_database(nullptr);
    SqlStatement* first = DSQL_new_statement(nullptr);
    const uint32_t first_handle = first->handle;
    // Texts of later errors in this call are now kept in the statement's own string area, which
    // the contains check at the end confirms.
    DSQL_use_statement(first);
    try {
        field_error_from_buffer("OF_THE_STATEMENT");
    } catch (const status_exception&) {
    }
    QEL_STATUS kept[QEL_STATUS_LENGTH];
    // Copies the words only, not the text: the copy still points into the statement's strings, and
    // that is what the test watches.
    std::memcpy(kept, status, sizeof kept);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            QEL_STATUS other[QEL_STATUS_LENGTH] = {};
            SqlCallContext inner(other);
            SqlStatement* statement = DSQL_new_statement(nullptr);
            DSQL_use_statement(statement);
            for (int i = 0; i < kLaterErrors / kThreads; ++i) {
                // All the errors of this thread share one call, so without clearing they would
                // merge and, after the second, no longer fit.
                std::memset(other, 0, sizeof other);
                try {
                    field_error_from_buffer(("S" + std::to_string(i)).c_str());
                } catch (const status_exception&) {
                }
            }
            DSQL_drop_statement(statement->handle);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(render(kept), "dsql_error sqlerr #-206 field_err 'OF_THE_STATEMENT'");
    // Word 9 is the text's address: dsql_error, sqlerr, the number and field_err fill words 0 to
    // 7, and word 8 is the text's kind.
    EXPECT_TRUE(first->strings->contains(reinterpret_cast<const char*>(kept[9])));
    // Dropped only after the last look at the kept vector, whose text lies in this statement's
    // area.
    DSQL_drop_statement(first_handle);
}

}  // namespace
}  // namespace Kolvane
