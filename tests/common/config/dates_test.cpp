// dates_test.cpp: day numbers, calendar fields and the struct tm forms of
// timestamps, dates and times of day.
#include <gtest/gtest.h>

#include <cstring>

#include "common/config/dates.h"

using namespace Kolvane;

namespace {

// Checks the conversions between day numbers, calendar fields and times counted in ten-thousandths
// of a second. Tables pin down known dates and times, and one walk through the calendar covers the
// days between them, with a leap year rule and month table of its own so that it does not lean on
// the converters it tests. The later tests join date and time in a timestamp and send it both
// ways, which loses the fraction of a second.
struct tm date_of(int year, int month, int day) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

// The century rule matters here: 1900 divides by 100 but not by 400 and gives false, while 2000
// divides by 400 and gives true.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Months count from 1, so m = 2 gives 29 in 2000 but reads days[1], 28, in 1900.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

TEST(Dates, KnownDayNumbers) {
    struct Case {
        int year, month, day;
        QEL_LONG number;
        int weekday;
    } cases[] = {
        {1858, 11, 17, 0, 3},     // day 0, a Wednesday
        {1858, 11, 16, -1, 2},
        {1970, 1, 1, 40587, 4},   // the Unix epoch, a Thursday
        {2000, 1, 1, 51544, 6},   // a Saturday
        {2000, 2, 29, 51603, 2},
        {2000, 3, 1, 51604, 3},
        {1900, 3, 1, 15079, 4},
        {1, 1, 1, -678575, 1},
        {9999, 12, 31, 2973483, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        struct tm t = date_of(c.year, c.month, c.day);
        EXPECT_EQ(vtd__date_to_day_number(&t), c.number);

        // Left uninitialised, so the conversion itself has to write the fields checked below.
        struct tm back;
        vtd__sql_date_to_tm(c.number, &back);
        EXPECT_EQ(back.tm_year, c.year - 1900);
        EXPECT_EQ(back.tm_mon, c.month - 1);
        EXPECT_EQ(back.tm_mday, c.day);
        EXPECT_EQ(back.tm_wday, c.weekday);
    }
}

// Walks every day of years 1 to 9999 with an independent calendar: each day
// number must give the next calendar day, convert back to itself, and step
// the day of the week and the day of the year by one.
TEST(Dates, EveryDayOfYears1To9999RoundTrips) {
    struct tm first = date_of(1, 1, 1);
    const QEL_LONG start = vtd__date_to_day_number(&first);
    int y = 1, m = 1, d = 1, yday = 0;
    // -1 stands for "no day before", which skips the weekday step check on the first day.
    int wday = -1;
    for (QEL_LONG n = start;; ++n) {
        struct tm t;
        vtd__sql_date_to_tm(n, &t);
        // FAIL returns from the test, so the first wrong day ends a walk of 3652059 days instead
        // of flooding the output.
        if (t.tm_year != y - 1900 || t.tm_mon != m - 1 || t.tm_mday != d || t.tm_yday != yday) {
            FAIL() << "day " << n << " gave " << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-"
                   << t.tm_mday << " (yday " << t.tm_yday << "), expected " << y << "-" << m
                   << "-" << d << " (yday " << yday << ")";
        }
        if (vtd__date_to_day_number(&t) != n)
            FAIL() << "day " << n << " does not convert back";
        if (wday >= 0 && t.tm_wday != (wday + 1) % 7)
            FAIL() << "day " << n << " has weekday " << t.tm_wday << " after " << wday;
        wday = t.tm_wday;

        // Tested after the checks and before the calendar advances, so 9999-12-31 is checked too.
        if (y == 9999 && m == 12 && d == 31)
            break;
        // Raised before the rollover, because a change of year below must have the last word and
        // set it to 0.
        ++yday;
        if (++d > days_in_month(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
                yday = 0;
            }
        }
    }
}

TEST(Dates, DayOfYearCountsTheLeapDayOnlyInLeapYears) {
    struct Case {
        int year, month, day, yday;
    } cases[] = {
        {1900, 3, 1, 59},  // divisible by 100, not by 400: no leap day
        {2000, 3, 1, 60},  // divisible by 400
        {2004, 3, 1, 60},
        {2001, 3, 1, 59},
        {2000, 2, 29, 59},
        {2000, 1, 1, 0},
        {2000, 12, 31, 365},
        {1999, 12, 31, 364},
    };
    for (const Case& c : cases) {
        struct tm t = date_of(c.year, c.month, c.day);
        // Days count from 0: March 1, 1900 comes after 31 + 28 days and gives 59.
        EXPECT_EQ(vtd__day_of_year(&t), c.yday) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(Dates, LeapDayRoundTrips) {
    struct tm t = date_of(2000, 2, 29);
    const QEL_LONG n = vtd__date_to_day_number(&t);
    struct tm back;
    std::memset(&back, 0, sizeof back);
    vtd__day_number_to_date(n, &back);
    EXPECT_EQ(back.tm_year, 100);
    EXPECT_EQ(back.tm_mon, 1);
    EXPECT_EQ(back.tm_mday, 29);
}

TEST(Dates, TimeOfDayFields) {
    struct Case {
        QEL_TIME time;
        int hour, minute, second;
    } cases[] = {
        {0, 0, 0, 0},
        {9999, 0, 0, 0},
        {10000, 0, 0, 1},
        {863999999, 23, 59, 59},  // one ten-thousandth of a second before midnight
        {452967891, 12, 34, 56},
    };
    for (const Case& c : cases) {
        struct tm t;
        // With a non-zero fill, the zero checks below fail if the call leaves those fields alone.
        std::memset(&t, 0x5a, sizeof t);
        // 452967891 is 45296 whole seconds and 7891 ten-thousandths; 45296 is 12 * 3600 + 34 * 60
        // + 56, and the fraction is dropped, not rounded.
        vtd__sql_time_to_tm(c.time, &t);
        EXPECT_EQ(t.tm_hour, c.hour) << c.time;
        EXPECT_EQ(t.tm_min, c.minute) << c.time;
        EXPECT_EQ(t.tm_sec, c.second) << c.time;
        EXPECT_EQ(t.tm_mday, 0) << "the struct is cleared";
        EXPECT_EQ(t.tm_year, 0);
    }
}

TEST(Dates, TimestampToTmAndBack) {
    const QEL_TIMESTAMP stamp = {51544, 452967891};  // 2000-01-01 12:34:56.7891
    struct tm t;
    std::memset(&t, 0x5a, sizeof t);
    vtd__timestamp_to_tm(&stamp, &t);
    EXPECT_EQ(t.tm_year, 100);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 34);
    EXPECT_EQ(t.tm_sec, 56);
    EXPECT_EQ(t.tm_wday, 6);
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, 0);

    struct tm entry;
    vtd__timestamp_to_tm_entry(&stamp, &entry);
    // Compares all bytes, also fields not checked above, so the call must fill the uninitialised
    // entry just as the other call filled t.
    EXPECT_EQ(std::memcmp(&entry, &t, sizeof t), 0);

    QEL_TIMESTAMP back = {0, 0};
    // The return value repeats the time part, not the date.
    EXPECT_EQ(vtd__tm_to_timestamp(&t, &back), 452960000u);  // whole seconds only
    EXPECT_EQ(back.timestamp_date, 51544);
    EXPECT_EQ(back.timestamp_time, 452960000u);

    QEL_TIMESTAMP again = {0, 0};
    EXPECT_EQ(vtd__tm_to_timestamp_entry(&t, &again), 452960000u);
    EXPECT_EQ(again.timestamp_date, 51544);

    QEL_DATE date = 0;
    EXPECT_EQ(vtd__tm_to_sql_date(&t, &date), 51544);
    EXPECT_EQ(date, 51544);
    QEL_TIME time = 0;
    EXPECT_EQ(vtd__tm_to_sql_time(&t, &time), 452960000u);
    EXPECT_EQ(time, 452960000u);
}

TEST(Dates, WeekdayOfDaysBeforeDayZeroIsNotNegative) {
    for (QEL_DATE n : {-1, -3, -7, -8, -678575}) {
        const QEL_TIMESTAMP stamp = {n, 0};
        struct tm t;
        vtd__timestamp_to_tm(&stamp, &t);
        EXPECT_GE(t.tm_wday, 0) << n;
        EXPECT_EQ(t.tm_wday, DATE_day_of_week(n));
        // In C++ % keeps the sign of the dividend: n = -8 gives -5, and adding 7 before the second
        // % gives 2, a Tuesday.
        EXPECT_EQ(t.tm_wday, ((n + 3) % 7 + 7) % 7) << n;
    }
}

TEST(Dates, CopyQuadCopiesBothWords) {
    const QEL_LONG source[2] = {-5, 0x12345678};
    QEL_LONG destination[2] = {0, 0};
    EXPECT_EQ(vtd__copy_quad(source, destination), 0x12345678);
    EXPECT_EQ(destination[0], -5);
    EXPECT_EQ(destination[1], 0x12345678);
}
