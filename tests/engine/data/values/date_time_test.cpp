// date_time_test.cpp: every text form dates and times are read from, the
// keywords, invalid dates, the valid range, the forms written (old and new
// TIMESTAMP), day counts and EXTRACT.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "common/config/dates.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/date_time.h"
#include "tests/engine/data/values/values_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// The tm fields count years from 1900 and months from 0, so 2001-02-03 goes in as 101, 1 and 3.
// Day 51544 is 2000-01-01, which makes the result 51544 + 366 + 33 = 51943.
QEL_DATE day(int year, int month, int d) {
    struct tm broken {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = d;
    return vtd__date_to_day_number(&broken);
}

// The unit is a ten-thousandth of a second, and fraction counts those units: ".5" is 5000, ".05"
// is 500. clock_time(10, 30, 15, 5000) is 37815 * 10000 + 5000 = 378155000; a whole day,
// 864000000, still fits an int.
QEL_TIME clock_time(int hours, int minutes, int seconds, int fraction = 0) {
    return static_cast<QEL_TIME>(((hours * 60 + minutes) * 60 + seconds) * 10000 + fraction);
}

// Taken from the local clock, because "1-2" carries no year and two-digit years are placed
// relative to the current one.
int this_year() {
    const time_t now = time(nullptr);
    struct tm broken {};
    localtime_r(&now, &broken);
    return broken.tm_year + 1900;
}

// The text read in a mode: "" and the value, or the error.
std::string read(const std::string& text, DateTextMode mode, QEL_TIMESTAMP* value) {
    const Value source = chr(text);
    return posted([&] { CONV_text_to_timestamp(source.desc, mode, value, CONV_engine_errors()); });
}

TEST(DateText, EveryFormRead) {
    // Two-digit years fall within 50 years of now: below this one in this
    // century, from it on in the last.
    const int boundary = (this_year() - 1950) % 100;
    // Expects 0 to 99 and keeps the leading zero. The first digit starts a std::string because
    // adding two chars would be integer addition. In a run during 2030 the boundary is 80: "80"
    // means 1980 and "79" means 2079.
    const auto digits2 = [](int y) { return std::string(1, char('0' + y / 10)) + char('0' + y % 10); };
    struct Row {
        std::string text;
        DateTextMode mode;
        QEL_DATE date;
        QEL_TIME time;
        std::string error;
    };
    const QEL_DATE feb3 = day(2001, 2, 3);
    // With a numeric month the form sets the order: 02/03/2001 is month first, 03.02.2001 day
    // first, and a leading four-digit field is the year. A day beyond its month is a "convert"
    // error, but "9999-12-32" lands past kLastValidDay and is reported as "range". A fraction has
    // at most four digits, and Time mode wants at least hours and minutes.
    const Row rows[] = {
        {"2001-02-03", DateTextMode::Date, feb3, 0, ""},
        {"02/03/2001", DateTextMode::Date, feb3, 0, ""},
        {"03.02.2001", DateTextMode::Date, feb3, 0, ""},
        {"3-FEB-2001", DateTextMode::Date, feb3, 0, ""},
        {"FEB-3-2001", DateTextMode::Date, feb3, 0, ""},
        {"3 february 2001", DateTextMode::Date, feb3, 0, ""},
        {"  2001/2/3  ", DateTextMode::Date, feb3, 0, ""},
        {"3,Feb,2001", DateTextMode::Date, feb3, 0, ""},
        {"1-2", DateTextMode::Date, day(this_year(), 1, 2), 0, ""},
        {"3-MAR-1", DateTextMode::Date, day(2001, 3, 3), 0, ""},
        {"3-JUN-99", DateTextMode::Date, day(1999, 6, 3), 0, ""},
        {"3-JUL-" + digits2(boundary), DateTextMode::Date, day(1900 + boundary, 7, 3), 0, ""},
        {"3-JUL-" + digits2(boundary - 1), DateTextMode::Date, day(2000 + boundary - 1, 7, 3), 0, ""},
        {"0001-01-01", DateTextMode::Date, kFirstValidDay, 0, ""},
        {"9999-12-31", DateTextMode::Date, kLastValidDay, 0, ""},
        {"2001", DateTextMode::Date, 0, 0, "convert:2001"},
        {"31.02.2001", DateTextMode::Date, 0, 0, "convert:31.02.2001"},
        {"2001-02-29", DateTextMode::Date, 0, 0, "convert:2001-02-29"},
        {"2000-02-29", DateTextMode::Date, day(2000, 2, 29), 0, ""},
        {"10000-01-01", DateTextMode::Date, 0, 0, "convert:10000-01-01"},
        {"0000-12-31", DateTextMode::Date, 0, 0, "range"},
        {"9999-12-32", DateTextMode::Date, 0, 0, "range"},
        {"2001-13-01", DateTextMode::Date, 0, 0, "convert:2001-13-01"},
        {"2001-02-03 10:00", DateTextMode::Date, 0, 0, "convert:2001-02-03 10:00"},  // no time in a DATE
        {"FE-3-2001", DateTextMode::Date, 0, 0, "convert:FE-3-2001"},
        {"FEB-MAR-2001", DateTextMode::Date, 0, 0, "convert:FEB-MAR-2001"},
        {"3-FOO-2001", DateTextMode::Date, 0, 0, "convert:3-FOO-2001"},
        {"2001-02-03!", DateTextMode::Date, 0, 0, "convert:2001-02-03!"},
        {"2001-02-03 10:30:15.5", DateTextMode::Timestamp, feb3, clock_time(10, 30, 15, 5000), ""},
        {"2001-02-03 10:30:15.05", DateTextMode::Timestamp, feb3, clock_time(10, 30, 15, 500), ""},
        {"2001-02-03 23:59:59.9999", DateTextMode::Timestamp, feb3, clock_time(23, 59, 59, 9999), ""},
        {"3-feb-2001 9:05:03", DateTextMode::Timestamp, feb3, clock_time(9, 5, 3), ""},
        {"2001-02-03 10:30:15.12345", DateTextMode::Timestamp, 0, 0, "convert:2001-02-03 10:30:15.12345"},
        {"2001-02-03 24:00", DateTextMode::Timestamp, 0, 0, "convert:2001-02-03 24:00"},
        {"2001-02-03 10:60", DateTextMode::Timestamp, 0, 0, "convert:2001-02-03 10:60"},
        {"10:30", DateTextMode::Time, 0, clock_time(10, 30, 0), ""},
        {"23:59:59.9999", DateTextMode::Time, 0, clock_time(23, 59, 59, 9999), ""},
        {"10", DateTextMode::Time, 0, 0, "convert:10"},
        {"TODAY", DateTextMode::Time, 0, 0, "convert:TODAY"},
        {"10:30:60", DateTextMode::Time, 0, 0, "convert:10:30:60"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // No row expects -1 or 1, so a half that the conversion leaves unwritten is noticed, above
        // all where 0 is wanted, as in the date of "10:30".
        QEL_TIMESTAMP value{-1, 1};
        EXPECT_EQ(read(row.text, row.mode, &value), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(value.timestamp_date, row.date);
            EXPECT_EQ(value.timestamp_time, row.time);
        }
    }
}

TEST(DateText, Keywords) {
    QEL_TIMESTAMP now{};
    // Read before the keyword, so the day that "today" yields is expected to be the same or later.
    CONV_current_timestamp(&now);
    QEL_TIMESTAMP value{};
    EXPECT_EQ(read("today", DateTextMode::Date, &value), "");
    // The clock may pass midnight between the two reads; both days are right.
    EXPECT_LE(value.timestamp_date - now.timestamp_date, 1);
    EXPECT_GE(value.timestamp_date, now.timestamp_date);
    const QEL_DATE today = value.timestamp_date;
    EXPECT_EQ(read("  TOMORROW \t", DateTextMode::Timestamp, &value), "");
    EXPECT_EQ(value.timestamp_date, today + 1);
    EXPECT_EQ(value.timestamp_time, 0u);
    EXPECT_EQ(read("Yesterday", DateTextMode::Date, &value), "");
    EXPECT_EQ(value.timestamp_date, today - 1);
    // Time mode has no day to give. The variable still held yesterday's day number, so a date of 0
    // shows that the conversion writes this half too.
    EXPECT_EQ(read("NOW", DateTextMode::Time, &value), "");
    EXPECT_EQ(value.timestamp_date, 0);
    EXPECT_EQ(value.timestamp_time % 10000, 0u);  // whole seconds
    EXPECT_EQ(read("NOW", DateTextMode::Timestamp, &value), "");
    EXPECT_GE(value.timestamp_date, today);
    EXPECT_EQ(read("NOW x", DateTextMode::Timestamp, &value), "convert:NOW x");
    EXPECT_EQ(read("NEVER", DateTextMode::Date, &value), "convert:NEVER");
}

// The request's flag picks the TIMESTAMP form: the new one puts the year first and zero-fills the
// hour, the old one has a month name, an unpadded day and hour, and no time at all at midnight.
TEST(DateText, WrittenForms) {
    const QEL_DATE feb3 = day(2001, 2, 3);
    struct Row {
        Value value;
        bool version4;  // the request was compiled from BLR version 4
        uint16_t width;
        std::string want;
        std::string error;
    };
    // A new-form timestamp needs 10 + 1 + 13 = 24 characters and the old one here 10 + 1 + 12 =
    // 23, so those widths fit exactly. In a CHAR(12) the 10 characters of "3-FEB-2001" are
    // followed by two blanks.
    const Row rows[] = {
        {Value::fixed(DT_DATE, feb3), false, 10, "2001-02-03", ""},
        {Value::fixed(DT_DATE, kFirstValidDay), false, 10, "0001-01-01", ""},
        {Value::fixed(DT_TIME, clock_time(9, 5, 3)), false, 13, "09:05:03.0000", ""},
        {Value::fixed(DT_TIME, clock_time(23, 59, 59, 9999)), false, 13, "23:59:59.9999", ""},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, 0}), false, 24, "2001-02-03 00:00:00.0000", ""},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, 0}), true, 12, "3-FEB-2001  ", ""},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, clock_time(9, 5, 3)}), true, 23, "3-FEB-2001 9:05:03.0000", ""},
        // CHAR(11): the old form is refused as the new one is, the part that fitted kept.
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, clock_time(9, 5, 3)}), true, 11, "3-FEB-2001 ", "arith"},
        {Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, clock_time(9, 5, 3)}), false, 11, "2001-02-03 ", "arith"},
        {Value::fixed(DT_DATE, feb3), false, 9, "2001-02-0", "arith"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.want);
        EngineScene scene(CS_NONE, row.version4 ? REQ_flag_blr_v4 : 0);
        Value target = Value::of(DT_CHAR, row.width, 0, CS_ASCII);
        EXPECT_EQ(posted([&] { CONV_move_value(row.value.desc, target.desc); }), row.error);
        // Compared for refused rows as well: the "arith" error must leave the part that fits in
        // the target, with its trailing blanks.
        EXPECT_EQ(target.raw(), row.want);
    }
    // Without any request the old form is written.
    Value target = Value::of(DT_VARCHAR, 30, 0, CS_ASCII);
    // The loop's scenes have ended by now. A VARCHAR keeps its own length, so no padding follows
    // the text.
    CONV_move_value(Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{feb3, 0}).desc, target.desc);
    EXPECT_EQ(text_of(target), "3-FEB-2001");
}

TEST(DateMoves, BetweenTheDateTypes) {
    const QEL_TIMESTAMP ts{day(2001, 2, 3), clock_time(10, 30, 0)};
    Value date = Value::of(DT_DATE, 4);
    CONV_move_value(Value::fixed(DT_TIMESTAMP, ts).desc, date.desc);
    EXPECT_EQ(date.as<QEL_DATE>(), ts.timestamp_date);
    EXPECT_EQ(posted([&] {
                  CONV_move_value(Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{kLastValidDay + 1, 0}).desc, date.desc);
              }),
              "range");
    Value stamp = Value::of(DT_TIMESTAMP, 8);
    CONV_move_value(Value::fixed(DT_DATE, ts.timestamp_date).desc, stamp.desc);
    EXPECT_EQ(stamp.as<QEL_TIMESTAMP>().timestamp_time, 0u);
    // A time gets the date of the request's start.
    const QEL_DATE start_day = day(2010, 6, 15);
    struct tm noon {};
    // tm_year 110 is 2010 and tm_mon 5 is June. tm_isdst -1 lets mktime work out daylight saving
    // for the local zone, and noon keeps the moment well inside the day.
    noon.tm_year = 110, noon.tm_mon = 5, noon.tm_mday = 15, noon.tm_hour = 12, noon.tm_isdst = -1;
    {
        // The third argument is the request's start in seconds, which gives the move a fixed day
        // to use. The block limits the scene to this one move.
        EngineScene scene(CS_NONE, 0, static_cast<int64_t>(mktime(&noon)));
        CONV_move_value(Value::fixed(DT_TIME, ts.timestamp_time).desc, stamp.desc);
    }
    // stamp held 2001-02-03 at midnight from the move before, so both halves must have been
    // replaced.
    EXPECT_EQ(stamp.as<QEL_TIMESTAMP>().timestamp_date, start_day);
    EXPECT_EQ(stamp.as<QEL_TIMESTAMP>().timestamp_time, ts.timestamp_time);
}

// A day count is the day number plus the time as a part of 24 hours: 18:00 is 64800 / 86400 =
// 0.75. The times chosen are exact binary fractions, so plain equality works.
TEST(DayCount, BothWays) {
    EXPECT_EQ(CONV_as_day_count(Value::fixed(DT_DATE, QEL_DATE{51544}).desc), 51544.0);
    EXPECT_EQ(CONV_as_day_count(Value::fixed(DT_TIME, clock_time(18, 0, 0)).desc), 0.75);
    EXPECT_EQ(CONV_as_day_count(Value::fixed(DT_TIMESTAMP, QEL_TIMESTAMP{-10, clock_time(6, 0, 0)}).desc), -9.75);
    EXPECT_EQ(CONV_as_day_count(chr("1858-11-18 12:00").desc), 1.5);

    struct Row {
        double days;
        QEL_DATE date;
        QEL_TIME time;
        std::string error;
    };
    // -9.75 splits into day -10 and 0.25 of a day, 06:00; cutting toward zero would leave day -9
    // and a negative time. For the same reason kFirstValidDay - 0.5 falls on the day before the
    // first valid one. NaN compares false with both limits, so it needs a row of its own.
    const Row rows[] = {
        {51544.5, 51544, clock_time(12, 0, 0), ""},
        {-9.75, -10, clock_time(6, 0, 0), ""},  // whole days downward: the time is never negative
        {0, 0, 0, ""},
        {kLastValidDay + 1.0, 0, 0, "range"},
        {kFirstValidDay - 0.5, 0, 0, "range"},
        {std::nan(""), 0, 0, "range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.days);
        Value stamp = Value::of(DT_TIMESTAMP, 8);
        EXPECT_EQ(posted([&] { CONV_store_day_count(row.days, stamp.desc, CONV_engine_errors()); }), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(stamp.as<QEL_TIMESTAMP>().timestamp_date, row.date);
            EXPECT_EQ(stamp.as<QEL_TIMESTAMP>().timestamp_time, row.time);
        }
    }
}

TEST(Extract, EveryPartOfEveryType) {
    const QEL_TIMESTAMP ts{day(2001, 2, 3), clock_time(9, 5, 3, 1234)};  // a Saturday
    const Value stamp = Value::fixed(DT_TIMESTAMP, ts);
    const Value date = Value::fixed(DT_DATE, ts.timestamp_date);
    const Value time = Value::fixed(DT_TIME, ts.timestamp_time);
    struct Row {
        int part;
        const Value* value;
        int32_t want;
        std::string error;
    };
    // Parts 0 to 5 run from year to second, and 3.1234 seconds come back as 31234. Part 6 is the
    // weekday with Sunday as 0. Part 7 counts from 0 at January 1, so February 3 is 31 + 2 = 33.
    // Asking for a part the type does not hold, such as the hour of a DATE, gives "eval".
    const Row rows[] = {
        {0, &stamp, 2001, ""}, {1, &stamp, 2, ""},     {2, &stamp, 3, ""},    {3, &stamp, 9, ""},
        {4, &stamp, 5, ""},    {5, &stamp, 31234, ""}, {6, &stamp, 6, ""},    {7, &stamp, 33, ""},
        {9, &stamp, 0, ""},    {0, &date, 2001, ""},   {6, &date, 6, ""},     {3, &date, 0, "eval"},
        {3, &time, 9, ""},     {5, &time, 31234, ""},  {0, &time, 0, "eval"}, {8, &time, 0, "eval"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.part) + " of " + std::to_string(row.value->desc.dtype));
        ExtractResult result;
        EXPECT_EQ(posted([&] { result = CONV_extract(row.part, row.value->desc, CONV_engine_errors()); }), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(result.value, row.want);
            // Seconds need INTEGER because 59.9999 is 599999 at scale -4, beyond the 32767 of a
            // SMALLINT.
            EXPECT_EQ(result.dtype, row.part == 5 ? DT_INTEGER : DT_SMALLINT);
            EXPECT_EQ(result.scale, row.part == 5 ? -4 : 0);
        }
    }
    EXPECT_EQ(posted([&] { CONV_extract(0, integer(1).desc, CONV_engine_errors()); }), "eval");
}

}  // namespace
