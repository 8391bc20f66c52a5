// utility_calls_test.cpp: the public wrappers hand their arguments to the
// runtime's routines in the public forms, and stay inside the caller's
// buffers where the public form gives no size.
#include "dispatch/api/utility_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/config/directories.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

// A root of its own and the built message file, for the routines that
// format, print or log status texts.
class UtilityCalls : public ::testing::Test {
protected:
    // The variables are set before the reset, so that directories worked out after it come from
    // this test's scratch root and not from a root an earlier test used.
    UtilityCalls() {
        env_.set("KOLVANE", dir_.str());
        env_.set("QEL_MSGS", std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg");
        DIR_reset_for_tests();
    }
    // Restores by hand although env_ is a member: members are destroyed only after this body, so
    // without the call the reset would run with the test's variables still set.
    ~UtilityCalls() override {
        env_.restore();
        DIR_reset_for_tests();
    }

private:
    // Declared before env_, so it exists when the constructor body takes its path and is destroyed
    // after env_.
    test::ScratchDir dir_{"utility_calls"};
    test::ScopedEnv env_;
};

TEST_F(UtilityCalls, TextCopiesPadCutAndTerminate) {
    char field[8];
    std::memset(field, '#', sizeof field);
    // Only 6 of the 8 bytes are offered: three letters, three blanks, no terminating null, and the
    // last two marks must survive.
    EXPECT_EQ(qel_ftof("abc", 3, field, 6), 0);
    EXPECT_EQ(std::string(field, 8), "abc   ##");
    EXPECT_EQ(qel_ftof("abcdefgh", 8, field, 4), 0);
    EXPECT_EQ(std::string(field, 8), "abcd  ##");

    std::memset(field, '#', sizeof field);
    // No source length is passed here, so the source's null ends the copy; the field itself is
    // again blank-filled and gets no null.
    qel_vtof("xy", field, 5);
    EXPECT_EQ(std::string(field, 8), "xy   ###");
    qel_vtof("longer text", field, 5);
    EXPECT_EQ(std::string(field, 8), "longe###");

    struct Case {
        int16_t size;
        // Built with explicit lengths, because the null inside the literal would otherwise end the
        // expected text early.
        std::string written;  // the buffer's first bytes afterwards
    };
    // The size counts the null: 4 leaves room for "abc" and the null, 1 for the null alone. Zero
    // and negative sizes must write nothing, not even a null.
    for (const Case& c : {Case{4, std::string("abc\0#", 5)}, Case{1, std::string("\0#", 2)},
                          Case{0, std::string("##", 2)}, Case{-3, std::string("##", 2)}}) {
        char buffer[6];
        std::memset(buffer, '#', sizeof buffer);
        qel_vtov("abcdef", buffer, c.size);
        EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << c.size;
    }

    // A negative high half and a low half with its top bit set show that both halves arrive with
    // sign and bits intact.
    const QEL_QUAD source = {-7, 0x80000001u};
    QEL_QUAD target = {};
    qel_qtoq(&source, &target);
    EXPECT_EQ(target.quad_high, -7);
    EXPECT_EQ(target.quad_low, 0x80000001u);

    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // The first byte is the lowest: 0x01 + 0x02 * 256 = 0x0201. A length of zero or less gives 0.
    EXPECT_EQ(qel_little_endian_int(bytes, 2), 0x0201u);
    EXPECT_EQ(qel_little_endian_int(bytes, 4), 0x04030201u);
    EXPECT_EQ(qel_little_endian_int(bytes, 0), 0u);
    EXPECT_EQ(qel_little_endian_int(bytes, -1), 0u);
}

TEST_F(UtilityCalls, StatusTextNeverWritesPastItsBufferSize) {
    const std::string file(3000, 'f');
    // The vector holds only the address of the text, so file has to outlive each use of status.
    const QEL_STATUS status[] = {STATUS_ARG_CODE, qel_bad_db_format, STATUS_ARG_STRING,
                                 reinterpret_cast<QEL_STATUS>(file.c_str()), STATUS_ARG_END};
    // The 64 marks behind the documented length are a guard zone that any overrun would change.
    std::vector<char> buffer(QEL_STATUS_TEXT_LENGTH + 64, '#');
    const QEL_STATUS* cursor = status;
    EXPECT_GT(qel_status_text(buffer.data(), &cursor), 0);
    // One call takes the code together with its string argument, two pairs of two words, and stops
    // on the end mark.
    EXPECT_EQ(cursor, status + 4);
    const size_t length = std::strlen(buffer.data());
    EXPECT_LT(length, static_cast<size_t>(QEL_STATUS_TEXT_LENGTH));
    EXPECT_EQ(std::string(buffer.data(), 5), "file ");
    EXPECT_EQ(std::string(buffer.begin() + QEL_STATUS_TEXT_LENGTH, buffer.end()), std::string(64, '#'));
    // At the end the cursor stays.
    EXPECT_EQ(qel_status_text(buffer.data(), &cursor), 0);
    EXPECT_EQ(cursor, status + 4);

    // SQLCODE of the vector, also stored.
    QEL_LONG sqlcode = 0;
    qel_sqlcode_s(status, &sqlcode);
    EXPECT_EQ(sqlcode, qel_sqlcode(status));
    EXPECT_EQ(sqlcode, -922);
    // A null target is accepted; the call merely has to return.
    qel_sqlcode_s(status, nullptr);
}

// The listing passes its caller's argument through to each call, which is how the lines reach the
// test's vector.
void collect(void* argument, QEL_LONG, const char* line) {
    static_cast<std::vector<std::string>*>(argument)->push_back(line);
}

TEST_F(UtilityCalls, BlrIsListedUpToItsEndWithoutALength) {
    // Exactly the request's bytes on the heap: a read past them would be
    // caught.
    const std::vector<unsigned char> blr = {blr_version5, blr_begin, blr_end, blr_eoc};
    std::vector<std::string> lines;
    EXPECT_EQ(qel_list_blr(blr.data(), &collect, &lines, 0), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("blr_version5"), std::string::npos);
    EXPECT_NE(lines.back().find("blr_eoc"), std::string::npos);

    // A single byte that is no valid start: the listing has to fail on it, as nothing follows that
    // could be read.
    const std::vector<unsigned char> wrong = {99};
    lines.clear();
    EXPECT_EQ(qel_list_blr(wrong.data(), &collect, &lines, 0), -1);
}

TEST_F(UtilityCalls, TimestampsVersionsAndEntriesWithoutEffect) {
    struct tm time = {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 28 December 2026.
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 28;
    time.tm_hour = 7;
    time.tm_min = 30;
    time.tm_sec = 15;
    QEL_TIMESTAMP stored = {};
    vtd__encode_timestamp(&time, &stored);
    // The time part counts ten-thousandths of a second since midnight: 07:30:15 is 27015 seconds,
    // stored as 270150000.
    EXPECT_EQ(stored.timestamp_time, (7u * 3600 + 30 * 60 + 15) * 10000);
    struct tm back = {};
    vtd__decode_timestamp(&stored, &back);
    EXPECT_EQ(back.tm_year, time.tm_year);
    EXPECT_EQ(back.tm_mon, time.tm_mon);
    EXPECT_EQ(back.tm_mday, time.tm_mday);
    EXPECT_EQ(back.tm_hour, 7);
    EXPECT_EQ(back.tm_min, 30);
    EXPECT_EQ(back.tm_sec, 15);
    // The weekday was left 0 in the input, so the 1 can only have been worked out from the date.
    EXPECT_EQ(back.tm_wday, 1);  // a Monday

    char version[64] = {};
    qel_client_version_text(version);
    EXPECT_NE(std::string(version).find(std::to_string(qel_client_major()) + "." + std::to_string(qel_client_minor())),
              std::string::npos)
        << version;
    EXPECT_EQ(qel_set_debug_flag(7), 0);
    vtd__set_debug_flag(7);
}

TEST_F(UtilityCalls, BlobCallsByReferenceStartFromACleanStatus) {
    // No blob can be opened here; what matters is that the old error is
    // gone before the routine runs.
    QEL_QUAD blob_id = {};
    qel_db_handle database = 0;
    qel_tr_handle transaction = 0;
    const int16_t length = 4;
    using Call = int (*)(QEL_STATUS*, QEL_QUAD*, qel_db_handle*, qel_tr_handle*, const char*, const int16_t*);
    for (Call call : {&qel_show_blob_ref, &qel_load_blob_ref}) {
        // Filled anew for each routine, so that the second also starts with an old error. The
        // call's own result is ignored.
        QEL_STATUS status[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, qel_bad_db_handle, STATUS_ARG_END};
        call(status, &blob_id, &database, &transaction, "/nonexistent/x", &length);
        EXPECT_EQ(status[1], 0);
    }
}

}  // namespace
}  // namespace Kolvane
