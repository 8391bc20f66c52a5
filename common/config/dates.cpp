// dates.cpp: day numbers (the Modified Julian Day) to and from calendar
// fields, and the struct tm forms of timestamps, dates and times of day.
#include "common/config/dates.h"

#include <cstring>

namespace {

// Day number of day d of month m (1-12) of year y.  The year is taken to
// start on 1 March so that the leap day falls at its end; months then run in
// a 153-day pattern over five months.
int64_t day_number_of(int64_t d, int64_t m, int64_t y) {
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    const int64_t c = y / 100;
    const int64_t ya = y - 100 * c;
    return 146097 * c / 4 + 1461 * ya / 4 + (153 * m + 2) / 5 + d - 678882;
}

int64_t day_number_of(const struct tm* date) {
    return day_number_of(date->tm_mday, int64_t{date->tm_mon} + 1, int64_t{date->tm_year} + 1900);
}

}  // namespace

namespace Kolvane {

int DATE_day_of_week(QEL_DATE day_number) {
    const int w = static_cast<int>((int64_t{day_number} + 3) % 7);
    return w < 0 ? w + 7 : w;
}

}  // namespace Kolvane

extern "C" {

QEL_LONG vtd__date_to_day_number(const struct tm* date) {
    return static_cast<QEL_LONG>(day_number_of(date));
}

void vtd__day_number_to_date(QEL_LONG day_number, struct tm* date) {
    // The same computation run backwards: 146097-day centuries, 1461-day
    // four-year cycles, then 153-day runs of five months from 1 March.
    int64_t n = 4 * int64_t{day_number} + 2715527;
    const int64_t century = n / 146097;
    n -= 146097 * century;
    int64_t day = n / 4;

    n = (4 * day + 3) / 1461;
    day = 4 * day + 3 - 1461 * n;
    day = (day + 4) / 4;

    int64_t month = (5 * day - 3) / 153;
    day = 5 * day - 3 - 153 * month;
    day = (day + 5) / 5;

    int64_t year = 100 * century + n;
    if (month < 10) {
        month += 3;
    } else {
        month -= 9;
        year += 1;
    }

    date->tm_mday = static_cast<int>(day);
    date->tm_mon = static_cast<int>(month - 1);
    date->tm_year = static_cast<int>(year - 1900);
}

int vtd__day_of_year(const struct tm* date) {
    // Days since 1 January of the same year: one day more from March on in
    // leap years follows from the day numbers themselves.
    const int64_t year = int64_t{date->tm_year} + 1900;
    return static_cast<int>(day_number_of(date) - day_number_of(1, 1, year));
}

void vtd__sql_date_to_tm(QEL_DATE day_number, struct tm* result) {
    std::memset(result, 0, sizeof *result);
    vtd__day_number_to_date(day_number, result);
    result->tm_yday = vtd__day_of_year(result);
    result->tm_wday = Kolvane::DATE_day_of_week(day_number);
}

void vtd__sql_time_to_tm(QEL_TIME time, struct tm* result) {
    using namespace Kolvane;
    std::memset(result, 0, sizeof *result);
    result->tm_hour = static_cast<int>(time / DATE_ticks_per_hour);
    result->tm_min = static_cast<int>(time / DATE_ticks_per_minute % 60);
    result->tm_sec = static_cast<int>(time / DATE_ticks_per_second % 60);
}

void vtd__timestamp_to_tm(const QEL_TIMESTAMP* timestamp, struct tm* result) {
    struct tm clock;
    vtd__sql_time_to_tm(timestamp->timestamp_time, &clock);
    vtd__sql_date_to_tm(timestamp->timestamp_date, result);
    result->tm_hour = clock.tm_hour;
    result->tm_min = clock.tm_min;
    result->tm_sec = clock.tm_sec;
}

void vtd__timestamp_to_tm_entry(const QEL_TIMESTAMP* timestamp, struct tm* result) {
    vtd__timestamp_to_tm(timestamp, result);
}

QEL_DATE vtd__tm_to_sql_date(const struct tm* time, QEL_DATE* result) {
    *result = vtd__date_to_day_number(time);
    return *result;
}

QEL_TIME vtd__tm_to_sql_time(const struct tm* time, QEL_TIME* result) {
    const int64_t seconds = int64_t{time->tm_hour} * 3600 + int64_t{time->tm_min} * 60 + time->tm_sec;
    *result = static_cast<QEL_TIME>(seconds * Kolvane::DATE_ticks_per_second);
    return *result;
}

QEL_TIME vtd__tm_to_timestamp(const struct tm* time, QEL_TIMESTAMP* result) {
    vtd__tm_to_sql_date(time, &result->timestamp_date);
    return vtd__tm_to_sql_time(time, &result->timestamp_time);
}

QEL_TIME vtd__tm_to_timestamp_entry(const struct tm* time, QEL_TIMESTAMP* result) {
    return vtd__tm_to_timestamp(time, result);
}

QEL_LONG vtd__copy_quad(const QEL_LONG* source, QEL_LONG* destination) {
    destination[0] = source[0];
    destination[1] = source[1];
    return destination[1];
}

}  // extern "C"
