// comparison_test.cpp: the ordering of every type against itself and its
// neighbours, text with trailing blanks and bytes below the blank, numbers
// against text at the number's scale, dates against their texts, the
// collation seam, the blob seam, and the text of a value in a character set.
#include <gtest/gtest.h>

#include <string>

#include "engine/data/values/charset_routines.h"
#include "engine/data/values/comparison.h"
#include "tests/engine/data/values/values_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Runs pairs of values through CONV_compare_values and checks the exact result, then covers
// CONV_text_in_charset and CONV_make_name. The ordering tables compare each pair in both
// directions, so a row fixes a sign and its reversal at once. Where the route matters more than
// the result, counting functions are installed in place of the collation or blob comparison. Those
// hooks and the Recorder's codes outlive a single call, so the tests reset the counts or codes and
// take the hooks out again with nullptr.
QEL_DATE feb3() { return 51943; }  // 2001-02-03

TEST(CompareValues, EveryTypeAgainstItselfAndItsNeighbours) {
    struct Row {
        Value a;
        Value b;
        int want;
    };
    // Day numbers rise by one a day, so d + 1 is 2001-02-04. The text 02/04/2001 puts the month
    // first and names that same day, hence its result of 1 against d.
    const QEL_DATE d = feb3();
    // A QUAD orders by its high half first: {0, 1} is 2^32 and beats {0xFFFFFFFF, 0}, which is
    // 2^32 - 1. Text against a scaled number is cut to that scale: at -1, 5.75 becomes 57 and ties
    // with 5.7, while 5.8 becomes 58 and is greater. Times count ten-thousandths of a second, so
    // 1:00 is 3600 * 10000 = 36000000, and .0001 is the one tick that puts the last row's text
    // ahead.
    const Row rows[] = {
        // The same type and scale, compared directly.
        {smallint(-2), smallint(1), -1},
        {integer(7), integer(7), 0},
        {bigint(INT64_MIN), bigint(INT64_MAX), -1},
        {Value::fixed(DT_QUAD, QuadValue{0, 1}), Value::fixed(DT_QUAD, QuadValue{0xFFFFFFFF, 0}), 1},
        {Value::fixed(DT_QUAD, QuadValue{0, -1}), Value::fixed(DT_QUAD, QuadValue{5, -1}), -1},
        {real(1.5f), real(-1.5f), 1},
        {dbl(0.1), dbl(0.2), -1},
        {Value::fixed(DT_DATE, d), Value::fixed(DT_DATE, d + 1), -1},
        {Value::fixed(DT_TIME, QEL_TIME{0x80000000}), Value::fixed(DT_TIME, QEL_TIME{1}), 1},  // unsigned
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{d, 5}), Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{d, 4}), 1},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{-1, 9}), Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{0, 0}), -1},
        // Neighbours: the higher-ranked type decides.
        {integer(15, -1), smallint(2), -1},  // 1.5 against 2
        {smallint(3), integer(30, -1), 0},
        {integer(INT32_MAX), bigint(int64_t{INT32_MAX} + 1), -1},  // as 64-bit integers
        {bigint(9007199254740993), dbl(9007199254740992.0), 0},    // as doubles: 2^53 + 1 rounds to 2^53
        {bigint(INT64_MAX), real(1e19f), -1},
        {real(0.1f), dbl(0.1), 1},    // the DOUBLE decides: as doubles
        {real(0.1f), chr("0.1"), 0},  // a FLOAT decides: narrowed to single
        {dbl(0.1f), chr("0.1"), 1},
        {integer(5), chr("5.7"), 0},  // text read at the number's scale, cut
        {integer(57, -1), chr("5.75"), 0},
        {integer(57, -1), chr("5.8"), -1},
        {chr(" 12 "), smallint(12), 0},
        {chr("1e2"), dbl(100), 0},
        {Value::fixed(DT_DATE, d), chr("2001-02-03"), 0},  // a DATE equals its text forms
        {Value::fixed(DT_DATE, d), chr("3-FEB-2001"), 0},
        {chr("02/04/2001"), Value::fixed(DT_DATE, d), 1},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{d, 0}), Value::fixed(DT_DATE, d), 0},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{d, 1}), Value::fixed(DT_DATE, d), 1},
        {Value::fixed(DT_TIME, QEL_TIME{36000000}), chr("1:00"), 0},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{d, 0}), chr("2001-02-03 00:00:00.0001"), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.a.desc.dtype) + " against " + std::to_string(row.b.desc.dtype));
        EXPECT_EQ(CONV_compare_values(row.a.desc, row.b.desc), row.want);
        // The results must be exactly -1, 0 or 1, as the number itself is compared and not just
        // its sign. An equal row needs no special case, since -0 is 0.
        EXPECT_EQ(CONV_compare_values(row.b.desc, row.a.desc), -row.want);
    }
}

TEST(CompareValues, TextTrailingBlanksAndBytesBelowTheBlank) {
    struct Row {
        Value a;
        Value b;
        int want;
    };
    // The shorter text compares as if it went on in blanks. "ab" against "ab!" sets a blank (0x20)
    // against 0x21 and is less; against a tab (0x09) it is greater, although it is the shorter
    // one. Byte 0xE9 is 233 and sorts above 'z' (122), which a signed char would turn round.
    const Row rows[] = {
        {chr("ab"), varchar("ab   ", 10), 0},  // trailing blanks never matter
        {chr("ab"), cstring("ab", 5), 0},
        {chr("ab"), chr("ab!"), -1},  // '!' is above the blank
        {chr("ab"), chr("ab\t"), 1},  // a tab is below it
        {chr("ab\tz"), chr("ab"), -1},
        {chr(""), chr("   "), 0},
        {chr("abc"), chr("abd"), -1},
        {chr("\xE9"), chr("z"), 1},              // bytes are unsigned
        {chr("a", CS_OCTETS), chr("a", 77), 0},  // OCTETS: bytes decide
        {chr("Ab", CS_NONE), chr("ab", CS_NONE), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(text_of(row.a) + "|" + text_of(row.b));
        EXPECT_EQ(CONV_compare_values(row.a.desc, row.b.desc), row.want);
        EXPECT_EQ(CONV_compare_values(row.b.desc, row.a.desc), -row.want);
    }
}

// The hook is a plain function pointer and can carry no state, so the count is static. The fixed
// result of 1 is of no interest; the tests read the count.
struct CountingCollation {
    static int calls;
    static int compare(const ValueDescriptor&, const ValueDescriptor&, const ConversionErrors&) {
        ++calls;
        return 1;
    }
};
int CountingCollation::calls = 0;

TEST(CompareValues, CollatedTextTypesGoToTheCharsetLevel) {
    CharsetRoutines routines = CONV_plain_charset_routines();
    // Just this one routine is replaced; the rest of the table stays as the plain level supplies
    // it.
    routines.compare_text = &CountingCollation::compare;
    CONV_install_charset_routines(&routines);
    CountingCollation::calls = 0;
    struct Row {
        int16_t a, b;
        bool collated;
    };
    // One operand above 4 is enough to leave the byte comparison, as {5, 2} shows, and OCTETS on
    // one side is enough to bring it back, whatever the other side is.
    const Row rows[] = {
        {3, 3, false},                         // text types up to 4: bytes
        {CONV_make_text_type(3, 1), 3, true},  // a collation
        {5, 2, true},
        {CONV_make_text_type(2, 1), 2, true},   // ASCII with a collation
        {CS_ATTACHMENT, CS_ASCII, true},        // 127 outside an attachment is NONE, not ASCII
        {CONV_make_text_type(1, 1), 5, false},  // OCTETS: bytes
        {CS_ATTACHMENT, CS_NONE, false},        // 127 outside an attachment: NONE
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.a) + "/" + std::to_string(row.b));
        // The count before the call is subtracted, so a row does not depend on the rows ahead of
        // it.
        const int before = CountingCollation::calls;
        // Both texts are the same "x", so a shortcut for equal bytes ahead of the choice of route
        // would show up as a missing call.
        CONV_compare_values(chr("x", row.a).desc, chr("x", row.b).desc);
        EXPECT_EQ(CountingCollation::calls - before, row.collated ? 1 : 0);
    }
    {
        // 127 is the attachment's ASCII: both ASCII, bytes decide.
        EngineScene scene(CS_ASCII);
        const int before = CountingCollation::calls;
        // This pair went to the collation in the table above; the attachment's character set is
        // the one thing that has changed.
        CONV_compare_values(chr("x", CS_ATTACHMENT).desc, chr("x", CS_ASCII).desc);
        EXPECT_EQ(CountingCollation::calls, before);
    }
    // The routines are a local of this test, so they are taken out before it returns.
    CONV_install_charset_routines(nullptr);
}

int blob_calls = 0;
// Gives -1 when the blob comes first and 5 otherwise, so operands handed over in the wrong order
// would show as 5 or -5 in the results.
int compare_blob(const ValueDescriptor& blob, const ValueDescriptor&, const ConversionErrors&) {
    ++blob_calls;
    return blob.dtype == DT_BLOB ? -1 : 5;
}

TEST(CompareValues, BlobsArraysAndBadTypes) {
    ConfigRoot root;  // a bugcheck reads its text and writes the server log
    const Value blob = Value::fixed(DT_BLOB, QuadValue{0, 1});
    const Value array = Value::fixed(DT_ARRAY, QuadValue{0, 1});
    // With no blob comparison installed, a blob against text is refused.
    EXPECT_EQ(posted([&] { CONV_compare_values(blob.desc, chr("x").desc); }), "wish+datnotsup");
    CONV_install_blob_comparison(&compare_blob);
    blob_calls = 0;
    EXPECT_EQ(CONV_compare_values(blob.desc, chr("x").desc), -1);
    EXPECT_EQ(CONV_compare_values(integer(1).desc, blob.desc), 1);  // the blob decides, the sign turns
    // Both directions must have reached the hook; the results alone would not prove that.
    EXPECT_EQ(blob_calls, 2);
    CONV_install_blob_comparison(nullptr);
    EXPECT_EQ(posted([&] { CONV_compare_values(array.desc, integer(1).desc); }), "wish+blobnotsup");
    EXPECT_EQ(posted([&] { CONV_compare_values(Value::fixed(DT_D_FLOAT, 1.0).desc, integer(1).desc); }), "bugcheck");
    // The recorder keeps its codes between calls, so it is emptied to let the exact list below
    // hold.
    Recorder::codes().clear();
    // These errors are recorded and the call returns, so the comparison has to come back with a
    // value: 0. The bad type is reported as qel_badblk here, not as the bugcheck seen above.
    EXPECT_EQ(CONV_compare_any(array.desc, array.desc, Recorder::outside()), 0);
    EXPECT_EQ(CONV_compare_any(Value::of(DT_4, 4).desc, Value::of(DT_5, 4).desc, Recorder::outside()), 0);
    EXPECT_EQ(Recorder::codes(), (std::vector<QEL_STATUS>{qel_wish_list, qel_badblk}));
}

TEST(CompareValues, ConversionErrorsPassThrough) {
    // The text is read as a DATE, and February has no 30th. The error carries the offending text
    // as it was written.
    EXPECT_EQ(posted([&] { CONV_compare_values(Value::fixed(DT_DATE, feb3()).desc, chr("2001-02-30").desc); }),
              "convert:2001-02-30");
    EXPECT_EQ(posted([&] { CONV_compare_values(integer(1).desc, chr("one").desc); }), "convert:one");
    EXPECT_EQ(posted([&] { CONV_compare_values(Value::fixed(DT_DATE, feb3()).desc, integer(1).desc); }), "convert:1");
}

TEST(TextInCharset, InPlaceConvertedOrInABlock) {
    // Eight bytes are chosen to part the cases: the 6 bytes of "abcdef" fit, the 12 of
    // "abcdefghijkl" do not and need the block.
    uint8_t buffer[8];
    const uint8_t* address = nullptr;
    ConversionBlock block;
    const Value fss = chr("abc", CS_UNICODE_FSS);
    EXPECT_EQ(
        CONV_text_in_charset(fss.desc, CS_UNICODE_FSS, &address, buffer, sizeof buffer, block, CONV_engine_errors()),
        3u);
    // The address points into the value itself, so it is good no longer than that value's bytes
    // are.
    EXPECT_EQ(address, fss.bytes->data());  // in place
    const Value ascii = chr("abcdef");
    EXPECT_EQ(
        CONV_text_in_charset(ascii.desc, CS_UNICODE_FSS, &address, buffer, sizeof buffer, block, CONV_engine_errors()),
        6u);
    EXPECT_EQ(address, buffer);
    EXPECT_EQ(block.get(), nullptr);
    const Value longer = chr("abcdefghijkl");
    EXPECT_EQ(
        CONV_text_in_charset(longer.desc, CS_UNICODE_FSS, &address, buffer, sizeof buffer, block, CONV_engine_errors()),
        12u);
    EXPECT_NE(block.get(), nullptr);
    EXPECT_EQ(address, block.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), 12), "abcdefghijkl");
    // A number is printed first. Only its length and text are checked, not whether they lie in the
    // buffer or in the block, which the previous call has filled.
    EXPECT_EQ(CONV_text_in_charset(integer(-7).desc, CS_UNICODE_FSS, &address, buffer, sizeof buffer, block,
                                   CONV_engine_errors()),
              2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), 2), "-7");
}

TEST(MakeName, UpToTheFirstBlankAtMost32Bytes) {
    char name[kObjectNameSize];
    CONV_make_name(chr("RDB$RELATIONS   ").desc, name);
    EXPECT_STREQ(name, "RDB$RELATIONS");
    CONV_make_name(chr("TWO WORDS").desc, name);
    EXPECT_STREQ(name, "TWO");
    // Forty bytes are cut to 32 without an error, and the NUL follows them, so the buffer needs
    // room for 33.
    CONV_make_name(chr(std::string(40, 'N')).desc, name);
    EXPECT_EQ(std::string(name), std::string(32, 'N'));
    CONV_make_name(integer(12).desc, name);
    EXPECT_STREQ(name, "12");
}

}  // namespace
