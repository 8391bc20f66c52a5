// dates.h: calendar conversions between day numbers, times of day and the C
// run-time's struct tm.  A day number counts days from 17 November 1858
// (day 0) in the Gregorian calendar; a time of day counts 1/10000 seconds.
#pragma once

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Units of a time of day.
inline constexpr QEL_TIME DATE_ticks_per_second = 10000;
inline constexpr QEL_TIME DATE_ticks_per_minute = 60 * DATE_ticks_per_second;
inline constexpr QEL_TIME DATE_ticks_per_hour = 60 * DATE_ticks_per_minute;
inline constexpr QEL_TIME DATE_ticks_per_day = 24 * DATE_ticks_per_hour;

// Day of the week of a day number, 0 = Sunday (day 0 was a Wednesday).
int DATE_day_of_week(QEL_DATE day_number);

}  // namespace Kolvane

// The vtd__ date routines are declared in qvapi.h.  None of them keeps state;
// all are safe from any thread.  Fields out of their usual ranges give an
// unspecified date, never undefined behaviour: the arithmetic is done in 64
// bits and narrowed at the end.
