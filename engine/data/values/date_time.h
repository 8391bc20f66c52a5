// date_time.h: dates and times: the valid range, the text forms written and
// read (with the keywords NOW, TODAY, TOMORROW and YESTERDAY), moves between
// DATE, TIME and TIMESTAMP, day counts, the current time and EXTRACT.
#pragma once

// Forms: a QEL_DATE counts days from 17 November 1858 (day 0); a QEL_TIME
// counts 1/10000 seconds since midnight (a day has 864,000,000); a
// QEL_TIMESTAMP is a date then a time.  Valid dates have years 1 to 9999.
//
// Written forms: DATE 2001-02-03; TIME 09:05:03.0000; TIMESTAMP
// 2001-02-03 09:05:03.0000, or for requests of BLR version 4 and threads
// outside any request the older 3-FEB-2001 9:05:03.0000 (the time only when
// it is not midnight).

#include <cstddef>
#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"

namespace Kolvane {

// Day numbers of 1 January of year 1 and 31 December 9999.
inline constexpr QEL_DATE kFirstValidDay = -678575;
inline constexpr QEL_DATE kLastValidDay = 2973483;
inline constexpr QEL_TIME kTicksPerDay = 864000000;

// Which parts a date text is read for.
enum class DateTextMode : uint8_t { Timestamp = 0, Date = 1, Time = 2 };

// Reads date or time text (the value of a text descriptor) in the given
// mode: up to seven components (date parts, hour, minute, second,
// fraction) with separators / - , : . or blanks; month names; the
// keywords.  Malformed text is `convert_error` quoting it; a year outside
// 1..9999 `date_range_exceeded`.  In time mode the date is 0.  -> false
// when an error routine returned (the result then is zero).
bool CONV_text_to_timestamp(const ValueDescriptor& text, DateTextMode mode, QEL_TIMESTAMP* result,
                            const ConversionErrors& errors);

// Writes a DATE, TIME or TIMESTAMP value as text into a text target (moved
// as a CHAR in ASCII, with the truncation rule of every text move).
void CONV_date_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);

// The text form of a DATE, TIME or TIMESTAMP value into buffer (size bytes,
// NUL-terminated); -> its length.
size_t CONV_format_date(const ValueDescriptor& source, char* buffer, size_t size);

// Moves a text, DATE, TIME or TIMESTAMP value into a DATE, TIME or TIMESTAMP
// target: DATE from TIMESTAMP (year checked), TIMESTAMP from DATE (midnight)
// and from TIME (today's date: the current request's start, else the
// clock), text parsed in the target's mode; TIME from DATE is
// `convert_error`.  Other sources are the caller's to refuse (`badblk`
// here).
void CONV_move_date(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors);

// The current local date and time, fraction 0.
void CONV_current_timestamp(QEL_TIMESTAMP* timestamp);

// The local date of "now" for a time without one: the start of the thread's
// current engine request when it has one, else the clock.
QEL_DATE CONV_today();

// A date, time or timestamp as a count of days with the fraction of the day.
double CONV_day_count_of(const QEL_TIMESTAMP& timestamp);
// The reverse, into a DATE, TIME or TIMESTAMP target: the whole days (taken
// downward, so the time of day is never negative) and the fraction of the
// day in ticks, truncated.  A count outside the valid dates is
// `date_range_exceeded`.
void CONV_store_day_count(double days, const ValueDescriptor& target, const ConversionErrors& errors);

// EXTRACT: the part (0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second,
// 6 weekday with 0 = Sunday, 7 day of the year from 0; any other part of a
// date 0) of a DATE, TIME or TIMESTAMP value.  A part the type does not
// hold, or any other type, is `expression_eval_err`.
struct ExtractResult {
    uint8_t dtype = DT_SMALLINT;  // DT_SMALLINT, or DT_INTEGER for the second
    int8_t scale = 0;             // -4 for the second: seconds × 10000 + fraction
    int32_t value = 0;
};
ExtractResult CONV_extract(int part, const ValueDescriptor& source, const ConversionErrors& errors);

}  // namespace Kolvane
