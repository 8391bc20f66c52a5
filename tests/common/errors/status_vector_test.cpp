// status_vector_test.cpp: composing, scanning, printing status vectors and
// their SQLCODEs.  The message file is pointed at a path that does not
// exist, so every code prints its built-in text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/status_catalogue.h"
#include "common/config/directories.h"
#include "common/errors/status_vector.h"
#include "tests/support/scratch.h"

using namespace Kolvane;

namespace {

// Turns a string into the word that carries it in a status vector, so that the vectors below can
// be written as plain lists.
QEL_STATUS W(const char* text) { return STATUS_word(text); }

class StatusVector : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The last argument makes setenv replace a
    // value that the environment already holds.
    static void SetUpTestSuite() { setenv("QEL_MSGS", "/nonexistent/kolvane-status-test.msg", 1); }
};

// Every cluster text of a vector, as vtd__status_text gives them.
std::vector<std::string> cluster_texts(const QEL_STATUS* vector) {
    std::vector<std::string> texts;
    const QEL_STATUS* cursor = vector;
    // The end is recognised by a cursor that did not move, not by a length of 0, so a cluster with
    // an empty text would not end the walk early.
    for (;;) {
        char buffer[1024];
        const QEL_STATUS* before = cursor;
        const QEL_LONG length = vtd__status_text(buffer, sizeof buffer, &cursor);
        if (cursor == before) {
            EXPECT_EQ(length, 0);
            break;
        }
        // The returned length leaves out the terminator.
        EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer));
        texts.push_back(buffer);
    }
    return texts;
}

// Returns what vtd__show_status wrote to stderr and passes its return value out through result.
// Callers must let this call finish before they read result.
std::string shown(const QEL_STATUS* vector, QEL_STATUS* result) {
    testing::internal::CaptureStderr();
    *result = vtd__show_status(vector);
    return testing::internal::GetCapturedStderr();
}

// Vectors hold only the addresses of these texts, so the strings must outlive the case table. At
// 200 characters each, they do not both fit into 256 bytes.
const std::string a200(200, 'A');
const std::string b200(200, 'B');

// strerrordesc_np gives null for a number it does not know, where strerror would make up a text.
// The meaning of an errno varies between platforms, so the expected text is asked of the run-time.
std::string runtime_text_or(int number, const char* fallback) {
    const char* text = strerrordesc_np(number);
    return text ? text : fallback;
}

// One vector, ended by its kind 0, and the text expected for each of its clusters. A cluster is a
// code with its arguments, or a word pair that prints by itself, such as kinds 5, 7, 9 and 17.
struct TextCase {
    const char* label;
    std::vector<QEL_STATUS> vector;
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(StatusVector, ClustersPrintAsTexts) {
    // In the scratch area case the 200 letters A and their terminator take 201 of the 256 bytes.
    // The 55 left hold 54 letters B and a terminator, so nothing remains for "C" and its place
    // prints empty. A kind 3 argument is a count and a text: 6 with "ORDERS_AND_MORE" shows
    // "ORDERS". An unknown code is printed in decimal: number 1000 of facility 0 is 335544320 +
    // 1000, or 335545320.
    const TextCase cases[] = {
        {"single code", {1, qel_deadlock, 0}, {"deadlock"}},
        {"string arguments",
         {1, qel_foreign_key, 2, W("FK_ORDERS"), 2, W("ORDERS"), 0},
         {"violation of FOREIGN KEY constraint \"FK_ORDERS\" on table \"ORDERS\""}},
        {"a %.0s argument is consumed but not shown",
         {1, qel_io_error, 2, W("open"), 2, W("/db/x.kdb"), 1, qel_io_open_err, 0},
         {"I/O error for file \"/db/x.kdb\"", "Error while trying to open file"}},
        {"counted argument", {1, qel_relnotdef, 3, 6, W("ORDERS_AND_MORE"), 0}, {"table ORDERS is not defined"}},
        {"number arguments",
         {1, qel_port_len, 4, 12, 4, -16, 0},
         {"message length error (encountered 12, expected -16)"}},
        {"several codes",
         {1, qel_no_meta_update, 1, qel_relnotdef, 2, W("T1"), 1, qel_deadlock, 0},
         {"unsuccessful metadata update", "table T1 is not defined", "deadlock"}},
        {"warning alone", {1, 0, 18, qel_deadlock, 0}, {"deadlock"}},
        {"warning with an argument after an error",
         {1, qel_deadlock, 18, qel_dsql_dialect_warning_expr, 2, W("DATE"), 0},
         {"deadlock", "use of DATE expression that returns different results in dialect 1 and dialect 3"}},
        {"kind 5 is copied, never formatted",
         {1, qel_sys_request, 2, W("fork"), 5, W("100% done %s %n"), 0},
         {"operating system directive fork failed", "100% done %s %n"}},
        {"kind 7 with a known errno",
         {1, qel_io_error, 2, W("read"), 2, W("f"), 7, ECONNREFUSED, 0},
         {"I/O error for file \"f\"", "Connection refused"}},
        {"kind 7 with errno 61", {1, qel_lost_db_connection, 7, 61, 0},
         {"connection lost to database", runtime_text_or(61, "connection refused")}},
        {"kind 7 with an errno the run-time lacks", {1, qel_lost_db_connection, 7, 100000, 0},
         {"connection lost to database", "unknown unix error 100000"}},
        {"kind 9", {1, qel_sys_request, 2, W("x"), 9, 5, 0}, {"operating system directive x failed", "unknown dos error 5"}},
        {"kind 17 known", {1, qel_io_open_err, 17, EACCES, 0}, {"Error while trying to open file", "Permission denied"}},
        {"kind 17 unknown", {1, qel_io_open_err, 17, 99999, 0},
         {"Error while trying to open file", "unknown Win32 error 99999"}},
        {"arguments past the fifth are passed over",
         {1, qel_random, 2, W("a"), 2, W("b"), 2, W("c"), 2, W("d"), 2, W("e"), 2, W("f"), 1, qel_deadlock, 0},
         {"a", "deadlock"}},
        {"counted arguments share one 256-byte scratch area",
         {1, qel_dyn_invalid_dtype_conversion, 3, 200, W(a200.c_str()), 3, 200, W(b200.c_str()), 3, 1, W("C"), 0},
         {"cannot change the data type of " + a200 + "; conversion from " + std::string(54, 'B') +
          " to  is not supported"}},
        {"a kind without text ends the walk", {1, qel_deadlock, 6, 42, 1, qel_deadlock, 0}, {"deadlock"}},
        {"facility-0 number above the catalogue", {1, vtd__make_error_code(1000, 0), 0},
         {"unknown QEL error 335545320"}},
        {"facility 12 number 3 has its own text",
         {1, vtd__make_error_code(3, 12), 4, 1000, 4, 1024, 0},
         {"page size given (1000 bytes) rounded up to 1024 bytes"}},
        {"facility 15 number 3 is not the facility-0 code 3", {1, vtd__make_error_code(3, 15), 0},
         {"unknown QEL error " + std::to_string(vtd__make_error_code(3, 15))}},
        {"a bare number is taken as it stands", {1, 16, 0}, {"unknown QEL error 16"}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cluster_texts(c.vector.data()), c.lines);

        std::string expected;
        // Every line after the first begins with a dash, so the texts "a" and "deadlock" are
        // printed as "a", then "-deadlock".
        for (size_t i = 0; i < c.lines.size(); ++i)
            expected += (i ? "-" : "") + c.lines[i] + "\n";
        // The start value is none of the expected results, so a result that was never stored would
        // be noticed.
        QEL_STATUS result = -1;
        EXPECT_EQ(shown(c.vector.data(), &result), expected);
        // The return value is word 1, the primary code. For a warning alone that is 0, even though
        // the warning's text is printed.
        EXPECT_EQ(result, c.vector[1]);
    }
}

TEST_F(StatusVector, SuccessPrintsNothing) {
    // Kind 1 with code 0 means success. A null vector is treated the same way below: nothing
    // printed, result 0.
    const QEL_STATUS success[] = {1, 0, 0};
    QEL_STATUS result = -1;
    EXPECT_EQ(shown(success, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown(nullptr, &result), "");
    EXPECT_EQ(result, 0);

    // Asked directly, code 0 has a text of its own.
    EXPECT_EQ(cluster_texts(success), std::vector<std::string>{"unassigned code"});
}

TEST_F(StatusVector, SmallBufferCutsTheTextAndNeverOverflows) {
    // Longer than the 1024-byte buffer in cluster_texts, so even the "full" text is cut there.
    // That does no harm, as only its first 16 characters at most are compared below.
    const std::string long_text(2000, 'z');
    const std::vector<std::vector<QEL_STATUS>> vectors = {
        {1, qel_foreign_key, 2, W("FK_ORDERS"), 2, W("ORDERS"), 0},
        {1, qel_random, 2, W(long_text.c_str()), 0},
        {1, qel_deadlock, 5, W(long_text.c_str()), 0},
        {1, vtd__make_error_code(999, 0), 0},
        {1, qel_deadlock, 7, ECONNREFUSED, 17, 99999, 9, 7, 0},
    };
    for (const auto& vector : vectors) {
        std::vector<std::string> full = cluster_texts(vector.data());
        // Size 1 has room for the terminator only. Size 10 cuts the foreign key text to the nine
        // letters of "violation".
        for (size_t size : {1u, 2u, 10u, 17u}) {
            // One cursor runs through the whole vector at each size. How far it moves must depend
            // on the clusters, not on how much of a text fitted.
            const QEL_STATUS* cursor = vector.data();
            for (const std::string& text : full) {
                // Exactly `size` bytes on the heap: the sanitizer sees any
                // write past them.
                std::unique_ptr<char[]> buffer(new char[size]);
                const QEL_LONG length = vtd__status_text(buffer.get(), size, &cursor);
                // One byte always goes to the terminator, so size - 1 characters of the full text
                // remain, and the returned length counts what was stored, not what was wanted.
                const std::string expected = text.substr(0, size - 1);
                EXPECT_EQ(std::string(buffer.get()), expected) << "size " << size;
                EXPECT_EQ(static_cast<size_t>(length), expected.size());
            }
            // After the last cluster the cursor rests on the terminating 0 and has not gone past
            // it.
            EXPECT_EQ(*cursor, 0);
        }
        // With no buffer at all the cursor still moves over the clusters.
        const QEL_STATUS* cursor = vector.data();
        // Without a buffer each call returns 0, even while clusters remain. The return value
        // cannot end this loop, so the number of texts found earlier does.
        for (size_t i = 0; i < full.size(); ++i)
            EXPECT_EQ(vtd__status_text(nullptr, 0, &cursor), 0);
        EXPECT_EQ(*cursor, 0);
    }
}

TEST_F(StatusVector, IndexedTextWalksByWordIndex) {
    // The first cluster fills words 0 and 1, so the index becomes 2. The second fills words 2 to
    // 6, its counted argument taking three of them, and leaves the index at 7, on the terminator.
    // The count 2 cuts "T1x" to "T1".
    const QEL_STATUS vector[] = {1, qel_no_meta_update, 1, qel_relnotdef, 3, 2, W("T1x"), 0};
    char buffer[128];
    uint16_t length = 0;
    int16_t index = 0;
    vtd__status_text_indexed(buffer, sizeof buffer, &length, vector, &index);
    EXPECT_STREQ(buffer, "unsuccessful metadata update");
    EXPECT_EQ(length, std::strlen(buffer));
    EXPECT_EQ(index, 2);
    vtd__status_text_indexed(buffer, sizeof buffer, &length, vector, &index);
    EXPECT_STREQ(buffer, "table T1 is not defined");
    EXPECT_EQ(index, 7);
    vtd__status_text_indexed(buffer, sizeof buffer, &length, vector, &index);
    // At the terminator the length is set to 0 and the index stays, which is how a caller knows
    // that the walk is over.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(index, 7);
}

TEST(StatusCompose, LongStringsBecomeCountedAt255) {
    QEL_STATUS vector[QEL_STATUS_LENGTH];
    // The three lengths stand on either side of the limit: 300 and 255 become counted strings of
    // 255, while 254 stays a plain string.
    const std::string text300(300, 's');
    const std::string text255(255, 't');
    const std::string text254(254, 'u');
    EXPECT_EQ(STATUS_compose_vector(vector, qel_random,
                                    {2, W(text300.c_str()), 2, W(text255.c_str()), 2, W(text254.c_str()), 0}),
              0);
    // The addresses are passed on unchanged. Only the count shortens the text, so a vector still
    // depends on the caller's strings.
    const QEL_STATUS expected[] = {1, qel_random, 3, 255, W(text300.c_str()), 3, 255, W(text255.c_str()),
                                   2, W(text254.c_str()), 0};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), vector));

    // A count given by the caller is held to 255 as well, and a number argument goes through as it
    // is.
    EXPECT_EQ(STATUS_compose_vector(vector, qel_random, {3, 400, W(text300.c_str()), 4, -7, 0}), 0);
    const QEL_STATUS counted[] = {1, qel_random, 3, 255, W(text300.c_str()), 4, -7, 0};
    EXPECT_TRUE(std::equal(std::begin(counted), std::end(counted), vector));

    // The array form reads up to its kind 0.
    const QEL_STATUS arguments[] = {1, qel_deadlock, 2, W("x"), 0, 2, W("never")};
    // A kind 1 among the arguments adds a further code behind the first. The pair after the kind 0
    // must not be copied.
    EXPECT_EQ(STATUS_compose_vector(vector, qel_no_meta_update, arguments), 0);
    const QEL_STATUS chained[] = {1, qel_no_meta_update, 1, qel_deadlock, 2, W("x"), 0};
    EXPECT_TRUE(std::equal(std::begin(chained), std::end(chained), vector));
}

TEST(StatusCompose, StopsBeforeWord17AndStaysTerminated) {
    QEL_STATUS vector[QEL_STATUS_LENGTH];
    // Ten strings need 20 words, which together with the leading code and the terminator is more
    // than a vector holds.
    std::vector<QEL_STATUS> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(2);
        ten.push_back(W("name"));
    }
    ten.push_back(0);
    // The filler shows which words were written: -7 must still stand in word 19 afterwards.
    std::fill(std::begin(vector), std::end(vector), -7);
    // The result 2 says that arguments were left out, not how many: here two strings are dropped,
    // in the next call one, and both return 2.
    EXPECT_EQ(STATUS_compose_vector(vector, qel_random, ten.data()), 2);
    // Eight strings fill words 2 to 17; word 18 ends the vector.
    for (int i = 2; i < 18; i += 2) {
        EXPECT_EQ(vector[i], 2) << i;
        EXPECT_EQ(vector[i + 1], W("name")) << i;
    }
    // A ninth string would take words 18 and 19 and leave no place for the terminator, so the
    // vector ends at word 18.
    EXPECT_EQ(vector[18], 0);
    EXPECT_EQ(vector[19], -7);

    // A counted cluster starting at word 16 takes the last words: 19 used
    // words and the terminator.
    std::vector<QEL_STATUS> seven_and_counted(ten.begin(), ten.begin() + 14);
    // Seven strings end at word 15. The counted cluster takes words 16 to 18, the terminator takes
    // word 19, and the string behind it no longer fits.
    seven_and_counted.insert(seven_and_counted.end(), {3, 4, W("abcd"), 2, W("dropped"), 0});
    EXPECT_EQ(STATUS_compose_vector(vector, qel_random, seven_and_counted.data()), 2);
    EXPECT_EQ(vector[16], 3);
    EXPECT_EQ(vector[17], 4);
    EXPECT_EQ(vector[19], 0);
    int length = 0;
    int warning = -1;
    STATUS_scan_vector(vector, &length, &warning);
    // The scanned length includes the terminator: 19 used words and one more make the full
    // QEL_STATUS_LENGTH.
    EXPECT_EQ(length, QEL_STATUS_LENGTH);

    // An initializer list without its kind 0 ends where the list ends.
    EXPECT_EQ(STATUS_compose_vector(vector, qel_deadlock, {2, W("a")}), 0);
    // The code takes words 0 and 1 and the string words 2 and 3, so the added terminator is word
    // 4.
    EXPECT_EQ(vector[4], 0);
    EXPECT_EQ(STATUS_compose_vector(vector, qel_deadlock, {3, 4}), 0);
    // A counted argument needs three words and the list holds two. The incomplete cluster is left
    // out whole, and the vector ends directly after its code.
    EXPECT_EQ(vector[2], 0);
}

TEST(StatusScan, LengthsAndWarningPosition) {
    // The length counts words including the terminator. The warning is the word index of the first
    // kind 18, or 0 if there is none; word 0 holds the leading kind, so 0 stays free for that use.
    struct ScanCase {
        std::vector<QEL_STATUS> vector;
        int length;
        int warning;
    };
    // With two warnings the first one counts, at word 4. In the last case the 0 behind kind 6 is
    // that kind's value, not the end: the scan must step by whole clusters to reach the terminator
    // at word 12 and give 13.
    const ScanCase cases[] = {
        {{1, 0, 0}, 3, 0},
        {{0}, 0, 0},
        {{1, qel_deadlock, 2, W("s"), 3, 1, W("c"), 4, 7, 0}, 10, 0},
        {{1, 0, 18, qel_deadlock, 0}, 5, 2},
        {{1, qel_deadlock, 2, W("s"), 18, qel_dtype_renamed, 18, qel_sqlwarn, 4, 1, 0}, 11, 4},
        {{1, qel_io_error, 7, 2, 17, 5, 9, 1, 5, W("t"), 6, 0, 0}, 13, 0},
    };
    for (const ScanCase& c : cases) {
        int length = -1;
        int warning = -1;
        STATUS_scan_vector(c.vector.data(), &length, &warning);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(warning, c.warning);
    }
    int length = -1;
    int warning = -1;
    // A null vector still stores both results, so callers need not set them beforehand.
    STATUS_scan_vector(nullptr, &length, &warning);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(warning, 0);
}

TEST(StatusSqlcode, PrimaryCodeAndSqlerr) {
    struct SqlcodeCase {
        const char* label;
        std::vector<QEL_STATUS> vector;
        QEL_LONG sqlcode;
    };
    // A sqlerr code followed by a number gives that number, wherever it stands in the vector, so
    // -303 wins over the -901 of random before it. Otherwise the first code alone decides through
    // the catalogue, and -999 stands for a vector or code without a SQLCODE there.
    const SqlcodeCase cases[] = {
        {"success", {1, 0, 0}, 0},
        {"success with a warning", {1, 0, 18, qel_deadlock, 0}, 0},
        {"empty vector", {0}, -999},
        {"deadlock", {1, qel_deadlock, 0}, -913},
        {"arith_except", {1, qel_arith_except, 0}, -802},
        {"bad_db_format", {1, qel_bad_db_format, 2, W("f"), 0}, -922},
        {"bug_check", {1, qel_bug_check, 2, W("x"), 0}, -902},
        {"from_no_match", {1, qel_from_no_match, 0}, 100},
        {"lock_conflict", {1, qel_lock_conflict, 0}, -901},
        {"no_dup", {1, qel_no_dup, 2, W("I"), 0}, -803},
        {"sqlerr wins over the table", {1, qel_sqlerr, 4, -204, 0}, -204},
        {"sqlerr behind the primary code",
         {1, qel_random, 2, W("Dynamic SQL Error"), 1, qel_sqlerr, 4, -303, 1, qel_dsql_error, 0},
         -303},
        {"sqlerr without a number keeps its own SQLCODE", {1, qel_sqlerr, 2, W("x"), 0}, -902},
        {"the primary code decides, not later ones", {1, qel_unavailable, 1, qel_deadlock, 0}, -904},
        {"facility 12 number 3 is not bad_db_format", {1, vtd__make_error_code(3, 12), 0}, -999},
        {"uncatalogued facility-0 number", {1, vtd__make_error_code(132, 0), 0}, -999},
        {"bare number", {1, 16, 0}, -999},
    };
    for (const SqlcodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(vtd__sqlcode(c.vector.data()), c.sqlcode);
        // A value that no case expects, so a call that returns the SQLCODE but does not store it
        // fails.
        QEL_LONG stored = 12345;
        EXPECT_EQ(vtd__sqlcode_ref(c.vector.data(), &stored), c.sqlcode);
        EXPECT_EQ(stored, c.sqlcode);
    }
}

TEST(StatusSqlcode, NullVectorIsLoggedOnce) {
    // This test has no fixture, so it sets up its own log root. The directories are reset after
    // the variable is set and before the first call that logs.
    Kolvane::test::ScratchDir root("status_test");
    Kolvane::test::ScopedEnv env("KOLVANE", root.path());
    Kolvane::DIR_reset_for_tests();
    EXPECT_EQ(vtd__sqlcode(nullptr), -999);
    QEL_LONG stored = 0;
    EXPECT_EQ(vtd__sqlcode_ref(nullptr, &stored), -999);
    EXPECT_EQ(stored, -999);

    const std::string log = root.read("kolvane.log");
    // Only the message and the empty line that ends an entry are searched for, since the host name
    // and time before them vary.
    const std::string entry = "vtd__sqlcode: NULL status vector\n\n";
    size_t count = 0;
    for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
        ++count;
    // Each of the two calls writes one entry: the plain form and the form that stores its result
    // both log, and neither logs twice.
    EXPECT_EQ(count, 2u) << log;
}

TEST_F(StatusVector, ShowSqlErrorPrintsTheBlockAndTheVector) {
    const QEL_STATUS vector[] = {1, qel_relnotdef, 2, W("T"), 0};
    testing::internal::CaptureStderr();
    vtd__show_sql_error(-204, vector);
    const std::string with_vector = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the very start, so this checks a prefix without
    // searching the rest.
    EXPECT_EQ(with_vector.rfind("SQLCODE: -204\nSQL ERROR:\n", 0), 0u) << with_vector;
    // Only the start and the end of the output are fixed here. The SQL error text between them is
    // left open.
    const std::string tail = "\nQEL STATUS: table T is not defined\n";
    ASSERT_GE(with_vector.size(), tail.size());
    EXPECT_EQ(with_vector.substr(with_vector.size() - tail.size()), tail);

    // With a successful vector the block for the SQLCODE is still printed, but the status part
    // must be missing.
    const QEL_STATUS success[] = {1, 0, 0};
    testing::internal::CaptureStderr();
    vtd__show_sql_error(100, success);
    const std::string without = testing::internal::GetCapturedStderr();
    EXPECT_EQ(without.rfind("SQLCODE: 100\nSQL ERROR:\n", 0), 0u);
    EXPECT_EQ(without.find("QEL STATUS"), std::string::npos);
    EXPECT_LE(without.size(), 192u);

    char small[8];
    std::memset(small, 'x', sizeof small);
    // The function is told of 5 bytes although the array has 8. It may store four characters and a
    // terminator, and the byte right behind them must still be 'x'.
    vtd__sql_error_text(-204, small, 5);
    EXPECT_LE(std::strlen(small), 4u);
    EXPECT_EQ(small[5], 'x');
}

TEST(StatusCodes, MakeAndSplit) {
    // Number 0 gives 0 whatever the facility is, so success never turns into an error code.
    EXPECT_EQ(vtd__make_error_code(0, 12), 0);
    EXPECT_EQ(vtd__make_error_code(16, 0), 335544336);
    EXPECT_EQ(vtd__make_error_code(3, 12), qel_kbup_page_size_toobig);
    // Bits outside the fields are dropped before composing: 0x4003 loses bit 14 and becomes 3, and
    // 0x2C loses bit 5 and becomes 0x0C, which is 12.
    EXPECT_EQ(vtd__make_error_code(0x4003, 0x2C), vtd__make_error_code(3, 12));

    uint16_t facility = 99;
    uint16_t code_class = 99;
    EXPECT_EQ(vtd__split_error_code(qel_kbup_page_size_toobig, &facility, &code_class), 3);
    EXPECT_EQ(facility, 12);
    EXPECT_EQ(code_class, 0);
    // 0x54FF0010 splits into number 0x10, facility 0xFF from bits 16 to 23, and class 1 from bit
    // 30. Splitting returns all eight facility bits, more than vtd__make_error_code would have
    // kept.
    EXPECT_EQ(vtd__split_error_code(static_cast<QEL_LONG>(0x54FF0010u), &facility, &code_class), 0x10);
    EXPECT_EQ(facility, 0xFF);
    EXPECT_EQ(code_class, 1);

    // Codes without both composed bits come back unchanged, outputs untouched.
    facility = code_class = 77;
    // Both bits of 0x14000000 must be set. 16 and 0 have neither and 0x10000010 has only the upper
    // one, so all three are returned as given.
    EXPECT_EQ(vtd__split_error_code(16, &facility, &code_class), 16);
    EXPECT_EQ(vtd__split_error_code(0x10000010, &facility, &code_class), 0x10000010);
    EXPECT_EQ(vtd__split_error_code(0, &facility, &code_class), 0);
    // The value 77 set before the three calls must survive them, so a caller cannot rely on the
    // outputs being filled for such codes.
    EXPECT_EQ(facility, 77);
    EXPECT_EQ(code_class, 77);
}
