// conversions_test.cpp: the move between every pair of types, text moves
// with truncation, padding and character sets, numbers printed into text,
// and the text getters.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/data/values/charset_routines.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/date_time.h"
#include "engine/data/values/numbers.h"
#include "tests/engine/data/values/values_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The value of a move's target as text: numbers printed with their scale,
// texts as they are (CHAR without its trailing blanks), dates in their
// written form, ids as id:low.
std::string show(const Value& v) {
    char text[64];
    switch (v.desc.dtype) {
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_BIGINT:
        // Reading at the value's own scale keeps the stored digits unchanged. A stored 12 at scale
        // -2 shows as 12e-2, so a wrong scale in a target cannot pass for the right number.
        return std::to_string(CONV_as_int64(v.desc, v.desc.scale)) +
               (v.desc.scale ? "e" + std::to_string(v.desc.scale) : "");
    case DT_QUAD:
        // The q keeps a QUAD apart from a BIGINT of the same value. The high half counts in units
        // of 2^32: {7, 8} is 8 * 4294967296 + 7 = 34359738375.
        return "q" + std::to_string(CONV_quad_to_int64(v.as<QuadValue>()));
    case DT_FLOAT:
    case DT_DOUBLE:
        // %g prints six significant digits, which hides the rounding of single precision: 12.34
        // held as a FLOAT still shows as 12.34 and can share its expectation with the DOUBLE.
        std::snprintf(text, sizeof text, "%g", CONV_as_double(v.desc));
        return text;
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        CONV_format_date(v.desc, text, sizeof text);
        return text;
    case DT_BLOB:
    case DT_ARRAY:
        // The high half is left out, so the blob id {7, 8} shows as id:7.
        return "id:" + std::to_string(v.as<QuadValue>().low);
    case DT_CHAR:
    case DT_VARCHAR:
    case DT_CSTRING: {
        // Printed doubles keep the blanks of their width in every text type.
        std::string s = text_of(v);
        // Because of this, the table of pairs cannot see padding. The tests of text moves and of
        // printed numbers look at the exact bytes for that.
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        // The quotes tell the text '12' from the number 12 in an expectation.
        return "'" + s + "'";
    }
    default:
        return "?";
    }
}

// A fresh target of each type.
std::map<std::string, Value> targets() {
    // The names are the keys that the expectations of MoveValue.EveryPairOfTypes are looked up by,
    // so a type added here needs an entry in each source there. The three text lengths differ but
    // leave the same room of 30 characters: a VARCHAR spends 2 bytes on its count and a CSTRING 1
    // on its NUL.
    return {
        {"SMALLINT", Value::of(DT_SMALLINT, 2)},
        {"INTEGER", Value::of(DT_INTEGER, 4)},
        {"BIGINT", Value::of(DT_BIGINT, 8)},
        {"QUAD", Value::of(DT_QUAD, 8)},
        {"FLOAT", Value::of(DT_FLOAT, 4)},
        {"DOUBLE", Value::of(DT_DOUBLE, 8)},
        {"DATE", Value::of(DT_DATE, 4)},
        {"TIME", Value::of(DT_TIME, 4)},
        {"TIMESTAMP", Value::of(DT_TIMESTAMP, 8)},
        {"CHAR", Value::of(DT_CHAR, 30, 0, CS_ASCII)},
        {"VARCHAR", Value::of(DT_VARCHAR, 32, 0, CS_ASCII)},
        {"CSTRING", Value::of(DT_CSTRING, 31, 0, CS_ASCII)},
        {"BLOB", Value::of(DT_BLOB, 8)},
        {"ARRAY", Value::of(DT_ARRAY, 8)},
        {"NULL", Value::of(DT_NULL, 4)},
    };
}

// Builds a timestamp from calendar parts as people write them, so the tests need no day numbers or
// ticks worked out by hand.
QEL_TIMESTAMP stamp(int year, int month, int day, int hours, int minutes, int seconds) {
    struct tm broken {};
    // struct tm counts years from 1900 and months from 0: February 2001 becomes 101 and 1. Day,
    // hours, minutes and seconds go in unchanged.
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hours;
    broken.tm_min = minutes;
    broken.tm_sec = seconds;
    QEL_TIMESTAMP t{};
    vtd__tm_to_timestamp(&broken, &t);
    return t;
}

TEST(MoveValue, EveryPairOfTypes) {
    // One moment serves three sources: the DATE row takes its date half, the TIME row its time
    // half and the TIMESTAMP row the whole.
    const QEL_TIMESTAMP ts = stamp(2001, 2, 3, 10, 30, 0);
    struct Source {
        const char* name;
        Value value;
        // An expectation is either what show() gives for the target or what posted() gives for the
        // error. The two do not look alike, so one string can stand for both outcomes.
        std::map<std::string, std::string> want;  // by target; every target is listed
    };
    // The number 12 is no date or time, and the error names the value by its printed text.
    const std::string none_date = "convert:12";
    // Floating values round halves away from zero: 12.5 gives 13 and -0.5 gives -1. A DATE becomes
    // a TIMESTAMP at midnight, which prints without a time. The VARCHAR has both a date and a time
    // part, so only the TIMESTAMP takes it; DATE and TIME each refuse the other half. Blob and
    // array ids move to their own type and to QUAD, and a QUAD moves into either. To the NULL
    // target these two give the blob error, where the other sources give badblk.
    const std::vector<Source> sources = {
        {"SMALLINT",
         smallint(12),
         {{"SMALLINT", "12"},
          {"INTEGER", "12"},
          {"BIGINT", "12"},
          {"QUAD", "q12"},
          {"FLOAT", "12"},
          {"DOUBLE", "12"},
          {"DATE", none_date},
          {"TIME", none_date},
          {"TIMESTAMP", none_date},
          {"CHAR", "'12'"},
          {"VARCHAR", "'12'"},
          {"CSTRING", "'12'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"INTEGER",
         integer(1234, -2),
         {{"SMALLINT", "12"},
          {"INTEGER", "12"},
          {"BIGINT", "12"},
          {"QUAD", "badblk"},
          {"FLOAT", "12.34"},
          {"DOUBLE", "12.34"},
          {"DATE", "convert:12.34"},
          {"TIME", "convert:12.34"},
          {"TIMESTAMP", "convert:12.34"},
          {"CHAR", "'12.34'"},
          {"VARCHAR", "'12.34'"},
          {"CSTRING", "'12.34'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"BIGINT",
         bigint(-12),
         {{"SMALLINT", "-12"},
          {"INTEGER", "-12"},
          {"BIGINT", "-12"},
          {"QUAD", "q-12"},
          {"FLOAT", "-12"},
          {"DOUBLE", "-12"},
          {"DATE", "convert:-12"},
          {"TIME", "convert:-12"},
          {"TIMESTAMP", "convert:-12"},
          {"CHAR", "'-12'"},
          {"VARCHAR", "'-12'"},
          {"CSTRING", "'-12'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"QUAD",
         Value::fixed(DT_QUAD, QuadValue{12, 0}),
         {{"SMALLINT", "12"},
          {"INTEGER", "12"},
          {"BIGINT", "12"},
          {"QUAD", "q12"},
          {"FLOAT", "12"},
          {"DOUBLE", "12"},
          {"DATE", "convert:<quad>"},
          {"TIME", "convert:<quad>"},
          {"TIMESTAMP", "convert:<quad>"},
          {"CHAR", "badblk"},
          {"VARCHAR", "badblk"},
          {"CSTRING", "badblk"},
          {"BLOB", "id:12"},
          {"ARRAY", "id:12"},
          {"NULL", "badblk"}}},
        {"FLOAT",
         real(12.5f),
         {{"SMALLINT", "13"},
          {"INTEGER", "13"},
          {"BIGINT", "13"},
          {"QUAD", "badblk"},
          {"FLOAT", "12.5"},
          {"DOUBLE", "12.5"},
          {"DATE", "convert:12.500000"},
          {"TIME", "convert:12.500000"},
          {"TIMESTAMP", "convert:12.500000"},
          {"CHAR", "'12.500000'"},
          {"VARCHAR", "'12.500000'"},
          {"CSTRING", "'12.500000'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"DOUBLE",
         dbl(-0.5),
         {{"SMALLINT", "-1"},
          {"INTEGER", "-1"},
          {"BIGINT", "-1"},
          {"QUAD", "badblk"},
          {"FLOAT", "-0.5"},
          {"DOUBLE", "-0.5"},
          {"DATE", "convert:-0.5000000000000000"},
          {"TIME", "convert:-0.5000000000000000"},
          {"TIMESTAMP", "convert:-0.5000000000000000"},
          {"CHAR", "'-0.5000000000000000'"},
          {"VARCHAR", "'-0.5000000000000000'"},
          {"CSTRING", "'-0.5000000000000000'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"DATE",
         Value::fixed(DT_DATE, ts.timestamp_date),
         {{"SMALLINT", "convert:2001-02-03"},
          {"INTEGER", "convert:2001-02-03"},
          {"BIGINT", "convert:2001-02-03"},
          {"QUAD", "convert:2001-02-03"},
          {"FLOAT", "convert:2001-02-03"},
          {"DOUBLE", "convert:2001-02-03"},
          {"DATE", "2001-02-03"},
          {"TIME", "convert:2001-02-03"},
          {"TIMESTAMP", "3-FEB-2001"},
          {"CHAR", "'2001-02-03'"},
          {"VARCHAR", "'2001-02-03'"},
          {"CSTRING", "'2001-02-03'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"TIME",
         Value::fixed(DT_TIME, ts.timestamp_time),
         {{"SMALLINT", "convert:10:30:00.0000"},
          {"INTEGER", "convert:10:30:00.0000"},
          {"BIGINT", "convert:10:30:00.0000"},
          {"QUAD", "convert:10:30:00.0000"},
          {"FLOAT", "convert:10:30:00.0000"},
          {"DOUBLE", "convert:10:30:00.0000"},
          {"DATE", "convert:10:30:00.0000"},
          {"TIME", "10:30:00.0000"},
          {"TIMESTAMP", "(today)"},
          {"CHAR", "'10:30:00.0000'"},
          {"VARCHAR", "'10:30:00.0000'"},
          {"CSTRING", "'10:30:00.0000'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"TIMESTAMP",
         Value::fixed(DT_TIMESTAMP, ts),
         {{"SMALLINT", "convert:3-FEB-2001 10:30:00.0000"},
          {"INTEGER", "convert:3-FEB-2001 10:30:00.0000"},
          {"BIGINT", "convert:3-FEB-2001 10:30:00.0000"},
          {"QUAD", "convert:3-FEB-2001 10:30:00.0000"},
          {"FLOAT", "convert:3-FEB-2001 10:30:00.0000"},
          {"DOUBLE", "convert:3-FEB-2001 10:30:00.0000"},
          {"DATE", "2001-02-03"},
          {"TIME", "10:30:00.0000"},
          {"TIMESTAMP", "3-FEB-2001 10:30:00.0000"},
          {"CHAR", "'3-FEB-2001 10:30:00.0000'"},
          {"VARCHAR", "'3-FEB-2001 10:30:00.0000'"},
          {"CSTRING", "'3-FEB-2001 10:30:00.0000'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"CHAR",
         chr("12"),
         {{"SMALLINT", "12"},
          {"INTEGER", "12"},
          {"BIGINT", "12"},
          {"QUAD", "badblk"},
          {"FLOAT", "12"},
          {"DOUBLE", "12"},
          {"DATE", "convert:12"},
          {"TIME", "convert:12"},
          {"TIMESTAMP", "convert:12"},
          {"CHAR", "'12'"},
          {"VARCHAR", "'12'"},
          {"CSTRING", "'12'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"VARCHAR",
         varchar("2001-02-03 10:30", 20),
         {{"SMALLINT", "convert:2001-02-03 10:30"},
          {"INTEGER", "convert:2001-02-03 10:30"},
          {"BIGINT", "convert:2001-02-03 10:30"},
          {"QUAD", "badblk"},
          {"FLOAT", "convert:2001-02-03 10:30"},
          {"DOUBLE", "convert:2001-02-03 10:30"},
          {"DATE", "convert:2001-02-03 10:30"},
          {"TIME", "convert:2001-02-03 10:30"},  // a date part is no time
          {"TIMESTAMP", "3-FEB-2001 10:30:00.0000"},
          {"CHAR", "'2001-02-03 10:30'"},
          {"VARCHAR", "'2001-02-03 10:30'"},
          {"CSTRING", "'2001-02-03 10:30'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"CSTRING",
         cstring("10:30:15", 10),  // as a date: month 10, day 30, year 15
         {{"SMALLINT", "convert:10:30:15"},
          {"INTEGER", "convert:10:30:15"},
          {"BIGINT", "convert:10:30:15"},
          {"QUAD", "badblk"},
          {"FLOAT", "convert:10:30:15"},
          {"DOUBLE", "convert:10:30:15"},
          {"DATE", "2015-10-30"},
          {"TIME", "10:30:15.0000"},
          {"TIMESTAMP", "30-OCT-2015"},
          {"CHAR", "'10:30:15'"},
          {"VARCHAR", "'10:30:15'"},
          {"CSTRING", "'10:30:15'"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "badblk"}}},
        {"BLOB",
         Value::fixed(DT_BLOB, QuadValue{7, 8}),
         {{"SMALLINT", "convert:BLOB"},
          {"INTEGER", "convert:BLOB"},
          {"BIGINT", "convert:BLOB"},
          {"QUAD", "q34359738375"},
          {"FLOAT", "convert:BLOB"},
          {"DOUBLE", "convert:BLOB"},
          {"DATE", "convert:BLOB"},
          {"TIME", "convert:BLOB"},
          {"TIMESTAMP", "convert:BLOB"},
          {"CHAR", "convert:BLOB"},
          {"VARCHAR", "convert:BLOB"},
          {"CSTRING", "convert:BLOB"},
          {"BLOB", "id:7"},
          {"ARRAY", "wish+blobnotsup"},
          {"NULL", "wish+blobnotsup"}}},
        {"ARRAY",
         Value::fixed(DT_ARRAY, QuadValue{9, 0}),
         {{"SMALLINT", "convert:ARRAY"},
          {"INTEGER", "convert:ARRAY"},
          {"BIGINT", "convert:ARRAY"},
          {"QUAD", "q9"},
          {"FLOAT", "convert:ARRAY"},
          {"DOUBLE", "convert:ARRAY"},
          {"DATE", "convert:ARRAY"},
          {"TIME", "convert:ARRAY"},
          {"TIMESTAMP", "convert:ARRAY"},
          {"CHAR", "convert:ARRAY"},
          {"VARCHAR", "convert:ARRAY"},
          {"CSTRING", "convert:ARRAY"},
          {"BLOB", "wish+blobnotsup"},
          {"ARRAY", "id:9"},
          {"NULL", "wish+blobnotsup"}}},
    };
    for (const Source& source : sources) {
        // Together with at() below, the equal count proves that the keys match the targets one for
        // one: a missing name would throw, and an extra one would change the size. ASSERT ends the
        // test here, before such a lookup.
        ASSERT_EQ(source.want.size(), targets().size()) << source.name;
        // targets() is called anew for each source, so no target holds bytes left by an earlier
        // move that could pass for a result.
        for (auto& entry : targets()) {
            const auto& name = entry.first;
            auto& target = entry.second;
            SCOPED_TRACE(std::string(source.name) + " -> " + name);
            // The error comes back as text, and an empty string means the move went through.
            const std::string error = posted([&] { CONV_move_value(source.value.desc, target.desc); });
            const std::string& want = source.want.at(name);
            // A TIME moved to a TIMESTAMP takes the current day, which no fixed text can name, so
            // the two halves are checked apart.
            if (want == "(today)") {
                EXPECT_EQ(error, "");
                EXPECT_EQ(target.as<QEL_TIMESTAMP>().timestamp_date, CONV_today());
                EXPECT_EQ(target.as<QEL_TIMESTAMP>().timestamp_time, ts.timestamp_time);
                continue;
            }
            // After an error the target is not shown, and the table says nothing about what it
            // holds then.
            EXPECT_EQ(error.empty() ? show(target) : error, want);
        }
    }
}

TEST(MoveValue, IdenticalFormsAreCopied) {
    // Same type, scale and length: the bytes, whatever they hold.
    Value source = Value::of(DT_VARCHAR, 6, 0, CS_ASCII);
    *source.bytes = {3, 0, 'a', 'b', 'c', 'z'};
    Value target = Value::of(DT_VARCHAR, 6, 0, CS_ASCII);
    CONV_move_value(source.desc, target.desc);
    // The count is 3, so the 'z' lies past the end of the text. Comparing all the bytes shows that
    // it came across too, which a move of the text "abc" alone would not promise.
    EXPECT_EQ(*target.bytes, *source.bytes);
    // A different character set byte is a text move, not a copy.
    Value octets = Value::of(DT_VARCHAR, 6, 0, CS_OCTETS);
    CONV_move_value(source.desc, octets.desc);
    // Only the text is compared this time, as the byte after it is no part of the value.
    EXPECT_EQ(text_of(octets), "abc");
}

TEST(MoveValue, NumberTargetsCheckTheirRange) {
    Value small = Value::of(DT_SMALLINT, 2);
    // The largest SMALLINT is 32767. The error does not leave the target untouched: it holds the
    // low 16 bits, 40000 - 65536 = -25536, so a caller must not count on the old value after a
    // failure.
    EXPECT_EQ(posted([&] { CONV_move_value(integer(40000).desc, small.desc); }), "arith");
    EXPECT_EQ(small.as<int16_t>(), static_cast<int16_t>(40000));  // holds the cut value
    // The lowest value is still in range; a check on the magnitude alone would refuse it.
    EXPECT_EQ(posted([&] { CONV_move_value(integer(-32768).desc, small.desc); }), "");
    EXPECT_EQ(small.as<int16_t>(), -32768);

    Value single = Value::of(DT_FLOAT, 4);
    // A FLOAT ends near 3.4028e38, so 3.5e38 fails with either sign and 3.3e38 passes.
    EXPECT_EQ(posted([&] { CONV_move_value(dbl(3.5e38).desc, single.desc); }), "arith");
    EXPECT_EQ(posted([&] { CONV_move_value(dbl(-3.5e38).desc, single.desc); }), "arith");
    EXPECT_EQ(posted([&] { CONV_move_value(dbl(3.3e38).desc, single.desc); }), "");

    Value wide = Value::of(DT_BIGINT, 8);
    // 1e19 lies above the BIGINT limit of about 9.22e18.
    EXPECT_EQ(posted([&] { CONV_move_value(dbl(1e19).desc, wide.desc); }), "arith");
    Value narrow = Value::of(DT_INTEGER, 4);
    EXPECT_EQ(posted([&] { CONV_move_value(bigint(INT64_MAX).desc, narrow.desc); }), "arith");
    Value real_target = Value::of(DT_DOUBLE, 8);
    CONV_move_value(bigint(INT64_MAX).desc, real_target.desc);
    // Losing digits is no error. INT64_MAX is 2^63 - 1, which a double cannot hold; the move and
    // this literal both round it to 2^63.
    EXPECT_EQ(real_target.as<double>(), 9223372036854775807.0);
}

TEST(TextMove, TruncationPaddingAndCounts) {
    struct Row {
        Value source;
        Value target;
        std::string want;  // the target's bytes (CHAR) or text
        std::string error;
    };
    // The target length includes its overhead: a CSTRING of 3 holds two characters and the NUL, a
    // VARCHAR of 4 holds a 2-byte count and two characters. The target's character set picks the
    // pad byte, so OCTETS into NONE is padded with blanks and ASCII into OCTETS with NULs. The
    // expected text with NULs is given its length, as a plain literal would end at the first one.
    const Row rows[] = {
        {chr("abc   "), Value::of(DT_CHAR, 3, 0, CS_ASCII), "abc", ""},     // only blanks cut
        {chr("abcd"), Value::of(DT_CHAR, 3, 0, CS_ASCII), "abc", "arith"},  // the prefix stays
        {chr("ab"), Value::of(DT_CHAR, 5, 0, CS_ASCII), "ab   ", ""},
        {chr("ab"), Value::of(DT_CHAR, 5, 0, CS_OCTETS), std::string("ab\0\0\0", 5), ""},
        {chr("ab", CS_OCTETS), Value::of(DT_CHAR, 4, 0, CS_NONE), "ab  ", ""},
        {chr("abc"), Value::of(DT_CSTRING, 3, 0, CS_ASCII), "ab", "arith"},
        {chr("ab "), Value::of(DT_CSTRING, 3, 0, CS_ASCII), "ab", ""},
        {varchar("abc", 10), Value::of(DT_VARCHAR, 4, 0, CS_ASCII), "ab", "arith"},
        {cstring("xy", 10), Value::of(DT_VARCHAR, 12, 0, CS_ASCII), "xy", ""},
        {chr("a\tb"), Value::of(DT_CHAR, 2, 0, CS_ASCII), "a\t", "arith"},  // a tab is no blank
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(text_of(row.source) + " into " + std::to_string(row.target.desc.dtype));
        EXPECT_EQ(posted([&] { CONV_move_value(row.source.desc, row.target.desc); }), row.error);
        // Checked after errors too, since a truncating move must leave the prefix that fits. A
        // CHAR is compared raw so that its padding counts.
        EXPECT_EQ(row.target.desc.dtype == DT_CHAR ? row.target.raw() : text_of(row.target), row.want);
    }
}

TEST(TextMove, CharacterSets) {
    const int16_t fss = CS_UNICODE_FSS;
    // Outside the engine no character set can be converted.
    Recorder::codes().clear();
    // Twelve bytes less the 2-byte count leave room for ten characters, which the last case of
    // this test oversteps.
    Value target = Value::of(DT_VARCHAR, 12, 0, fss);
    CONV_move_value_cb(chr("abc").desc, target.desc, Recorder::outside());
    EXPECT_EQ(Recorder::codes(), std::vector<QEL_STATUS>{qel_arith_except});
    // ... but the same set, NONE targets, OCTETS and 127 move as bytes.
    Recorder::codes().clear();
    CONV_move_value_cb(chr("abc", fss).desc, target.desc, Recorder::outside());
    CONV_move_value_cb(chr("abc", CS_ATTACHMENT).desc, target.desc, Recorder::outside());
    CONV_move_value_cb(chr("abc", fss).desc, Value::of(DT_CHAR, 3, 0, CS_NONE).desc, Recorder::outside());
    EXPECT_TRUE(Recorder::codes().empty());

    // Inside the engine the plain routines carry 7-bit text between NONE,
    // ASCII and UNICODE_FSS, and refuse what they cannot spell.
    EXPECT_EQ(posted([&] { CONV_move_value(chr("abc").desc, target.desc); }), "");
    EXPECT_EQ(text_of(target), "abc");
    // 0xE9 is above 127 and so not 7-bit text. In the next case the text is plain "abc", but set 8
    // is none of the three, and that alone is enough for the refusal.
    EXPECT_EQ(posted([&] { CONV_move_value(chr("caf\xE9", CS_NONE).desc, target.desc); }), "translit");
    EXPECT_EQ(posted([&] { CONV_move_value(chr("abc", 8).desc, target.desc); }), "translit");
    // Thirteen characters into room for ten: every one can be spelled, so the error is the
    // truncation and not the transliteration.
    EXPECT_EQ(posted([&] { CONV_move_value(chr("abcdefghijklm").desc, target.desc); }), "arith");
}

TEST(TextMove, AttachmentCharsetIsResolvedInsideTheEngine) {
    EngineScene scene(CS_OCTETS);
    // 127 is the attachment's OCTETS: the CHAR is NUL-padded.
    Value target = Value::of(DT_CHAR, 4, 0, CS_ATTACHMENT);
    // The ASCII source and the target descriptor are the same in both moves of this test, so the
    // pad bytes alone show how 127 was read.
    CONV_move_value(chr("ab").desc, target.desc);
    EXPECT_EQ(target.raw(), std::string("ab\0\0", 4));
    // Outside the engine 127 stays what it is.
    CONV_move_value_cb(chr("ab").desc, target.desc, Recorder::outside());
    EXPECT_EQ(target.raw(), "ab  ");
}

// Counts the calls and passes them on to the plain routine, so the text still arrives and the
// target can be checked as well.
struct RecordedTransliteration {
    static int calls;
    static void transliterate(const ValueDescriptor& source, const ValueDescriptor& target,
                              const ConversionErrors& errors) {
        ++calls;
        CONV_plain_charset_routines().transliterate(source, target, errors);
    }
};
int RecordedTransliteration::calls = 0;

TEST(TextMove, TheInstalledCharsetLevelTransliterates) {
    CharsetRoutines routines = CONV_plain_charset_routines();
    // The other routines stay plain; just the transliteration is watched.
    routines.transliterate = &RecordedTransliteration::transliterate;
    CONV_install_charset_routines(&routines);
    RecordedTransliteration::calls = 0;
    Value target = Value::of(DT_CHAR, 3, 0, CS_UNICODE_FSS);
    CONV_move_value(chr("abc").desc, target.desc);                  // ASCII to FSS
    CONV_move_value(chr("abc", CS_UNICODE_FSS).desc, target.desc);  // same set
    // An OCTETS target takes the bytes as they are, so this move must not reach the hook either.
    CONV_move_value(chr("abc").desc, Value::of(DT_CHAR, 3, 0, CS_OCTETS).desc);
    // The routines are a local of this test and are taken out before it ends. The checks below
    // need just the count and the target.
    CONV_install_charset_routines(nullptr);
    // Three moves, one call: the first is the only one between two different sets that are not
    // OCTETS.
    EXPECT_EQ(RecordedTransliteration::calls, 1);
    EXPECT_EQ(target.raw(), "abc");
}

TEST(NumberToText, ExactNumbers) {
    struct Row {
        Value source;
        Value target;
        std::string want;
        std::string error;
    };
    // An exact number has to fit whole, or the move fails and names it. "-32768" takes 6
    // characters: a VARCHAR of 8 leaves 6 after its count, one of 7 leaves 5. A positive scale
    // adds zeros, so 12 at scale 2 prints as 1200. A negative scale puts at least one digit before
    // the point, so 5 at -2 is 0.05 and needs 4 characters. INT64_MIN is here because its
    // magnitude does not fit a signed 64-bit integer.
    const Row rows[] = {
        {integer(5, -2), Value::of(DT_CHAR, 4, 0, CS_ASCII), "0.05", ""},
        {integer(5, -2), Value::of(DT_CHAR, 3, 0, CS_ASCII), "", "convert:0.05"},
        {integer(-123, -1), Value::of(DT_CHAR, 6, 0, CS_ASCII), "-12.3 ", ""},
        {integer(12, 2), Value::of(DT_CHAR, 4, 0, CS_ASCII), "1200", ""},
        {integer(-5, -3), Value::of(DT_CHAR, 6, 0, CS_ASCII), "-0.005", ""},
        {integer(12345, -2), Value::of(DT_CHAR, 7, 0, CS_OCTETS), "123.45 ", ""},  // blanks even for OCTETS
        {bigint(INT64_MIN), Value::of(DT_CHAR, 20, 0, CS_ASCII), "-9223372036854775808", ""},
        {smallint(-32768), Value::of(DT_VARCHAR, 8, 0, CS_ASCII), "-32768", ""},
        {smallint(-32768), Value::of(DT_VARCHAR, 7, 0, CS_ASCII), "", "convert:-32768"},
        {integer(123), Value::of(DT_CSTRING, 4, 0, CS_ASCII), "123", ""},
        {integer(1234), Value::of(DT_CSTRING, 4, 0, CS_ASCII), "", "convert:1234"},  // no room for the NUL
        {integer(0, -1), Value::of(DT_CHAR, 3, 0, CS_ASCII), "0.0", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.want + row.error);
        EXPECT_EQ(posted([&] { CONV_move_value(row.source.desc, row.target.desc); }), row.error);
        // After an error just the message is checked, not the target.
        if (row.error.empty()) {
            EXPECT_EQ(row.target.desc.dtype == DT_CHAR ? row.target.raw() : text_of(row.target), row.want);
        }
    }
}

TEST(NumberToText, FloatingNumbers) {
    struct Row {
        Value source;
        uint16_t width;
        std::string want;
        std::string error;
    };
    // A column is kept for the sign, even on a positive number. One third at 16 digits takes 18
    // characters and that column, 9 more than a width of 10, so the next try uses 16 - 9 = 7
    // digits. For 0.5 in 5 the excess is 14, which leaves the lowest allowed precision of 2; for
    // one third in 3 it is 16, which leaves none, so the move fails. A FLOAT starts at 8 digits
    // and a DOUBLE at 16.
    const Row rows[] = {
        {dbl(1.0 / 3), 10, "0.3333333 ", ""},  // precision 16 too wide, then 7
        {dbl(-1.0 / 3), 10, "-0.3333333", ""},
        {dbl(1.0 / 3), 24, "0.3333333333333333      ", ""},
        {real(1.0f / 3), 15, "0.33333334     ", ""},
        {dbl(1e300), 24, "1.000000000000000e+300  ", ""},  // the C library's exponent
        {dbl(1e300), 10, "1.00e+300 ", ""},
        {dbl(-1e-300), 12, "-1.0000e-300", ""},
        {dbl(12.345, -2), 10, "12.35     ", ""},       // fixed form for a negative scale
        {dbl(123456789.5, -2), 10, "1.235e+08 ", ""},  // fixed form too wide: %g at 16, 8, then 4
        {dbl(0.5), 5, "0.50 ", ""},                    // precision 16 lowered to 2
        {dbl(1.0 / 3), 3, "", "arith"},                // the precision would fall below 2
        {dbl(1e300), 6, "", "arith"},                  // still too wide after two tries
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.want + row.error);
        // A CHAR has no count or NUL, so its length is the width that the number is printed for.
        Value target = Value::of(DT_CHAR, row.width, 0, CS_ASCII);
        EXPECT_EQ(posted([&] { CONV_move_value(row.source.desc, target.desc); }), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(target.raw(), row.want);
        }
    }
}

TEST(NumberToText, PrintedDoublesKeepTheBlanksOfTheirWidth) {
    Value target = Value::of(DT_VARCHAR, 14, 0, CS_ASCII);
    CONV_move_value(real(12.5f).desc, target.desc);
    // The VARCHAR has room for 12 characters. The text is 11 long: 9 for the number and 2 blanks,
    // as a positive number does not fill the sign's column. These blanks belong to the value, so
    // code that reads it must expect them.
    EXPECT_EQ(text_of(target), "12.500000  ");
    Value octets = Value::of(DT_CHAR, 12, 0, CS_OCTETS);
    CONV_move_value(real(12.5f).desc, octets.desc);
    // The printed blanks come first and the pad byte of OCTETS fills the one place left. Exact
    // numbers differ: they are filled up with blanks even there.
    EXPECT_EQ(octets.raw(), std::string("12.500000  \0", 12));  // moved as text: NUL-padded
}

TEST(TextGetters, InPlaceOrConverted) {
    uint8_t buffer[40];
    const uint8_t* address = nullptr;
    // Starts at a value that no check below expects, so the getter must have set it.
    int16_t text_type = -1;

    const Value text = varchar("hello", 10, CONV_make_text_type(3, 1));
    // The length is that of the text, 5, and not the declared room of 10.
    EXPECT_EQ(CONV_as_text(text.desc, &text_type, &address, buffer, sizeof buffer), 5u);
    EXPECT_EQ(address, text.bytes->data() + 2);  // not copied
    EXPECT_EQ(text_type, CONV_make_text_type(3, 1));

    EXPECT_EQ(CONV_as_text(integer(-42, -1).desc, &text_type, &address, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), 4), "-4.2");
    // A printed number is built in the buffer as a VARCHAR, so the text starts after the 2-byte
    // count.
    EXPECT_EQ(address, buffer + 2);
    EXPECT_EQ(text_type, CS_ASCII);
    // Seven bytes less the count leave 5, and 123456 needs 6. A number is refused here, not cut.
    EXPECT_EQ(posted([&] { CONV_as_text(integer(123456).desc, &text_type, &address, buffer, 7); }), "convert:123456");

    // In a wanted text type: in place only when it is exactly that type.
    EXPECT_EQ(CONV_to_text_buffer(text.desc, CONV_make_text_type(3, 1), &address, buffer, sizeof buffer), 5u);
    EXPECT_EQ(address, text.bytes->data() + 2);
    // The two letters are the same bytes in ASCII and in NONE, but the text types differ, so the
    // text is moved into the buffer, again behind a count.
    EXPECT_EQ(CONV_to_text_buffer(chr("hi").desc, CS_NONE, &address, buffer, sizeof buffer), 2u);
    EXPECT_EQ(address, buffer + 2);

    char cstring_buffer[4];
    // Four bytes hold three characters and the NUL. The rest of the text is dropped without an
    // error, unlike a move into a CSTRING target, which reports it.
    CONV_as_cstring(chr("abcdef").desc, cstring_buffer, sizeof cstring_buffer);
    EXPECT_STREQ(cstring_buffer, "abc");
    CONV_as_cstring(integer(7).desc, cstring_buffer, sizeof cstring_buffer);
    EXPECT_STREQ(cstring_buffer, "7");

    Value null_value = integer(1);
    // The flag alone makes the value null; the integer's bytes are still there and must be
    // ignored.
    null_value.desc.flags = DESC_NULL;
    // A null gives length 0 and no address, so a caller must not follow the address before it has
    // looked at the length.
    EXPECT_EQ(CONV_get_string(null_value.desc, &address, buffer, sizeof buffer), 0u);
    EXPECT_EQ(address, nullptr);
    // The text is cut to the size given, again without an error, and all 4 bytes count as text
    // because no NUL is added.
    EXPECT_EQ(CONV_get_string(chr("abcdef").desc, &address, buffer, 4), 4u);
    // Sixteen digits and the point make 17 characters, and 5 blanks follow. That is 22, one short
    // of the width, because the sign's column is not part of a positive number's text.
    EXPECT_EQ(CONV_get_string(dbl(2.5).desc, &address, buffer, sizeof buffer), 22u);  // width 23
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), 22), "2.500000000000000     ");
}

}  // namespace
