// date_time.cpp: reading and writing dates and times, moves between the
// date types, day counts and EXTRACT.
#include "engine/data/values/date_time.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/config/dates.h"
#include "engine/data/values/text_bytes.h"
#include "engine/data/values/text_move.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

namespace {

// The buffer in CONV_text_to_timestamp adds two bytes to this for the VARCHAR count.
constexpr size_t kDateTextLength = 98;  // characters of date text read
constexpr int kComponents = 7;          // date parts, hour, minute, second, fraction
constexpr int kFirstTimeComponent = 3;
constexpr int kFractionComponent = 6;
// The longest words that can match, SEPTEMBER and YESTERDAY, have nine letters, so a longer word
// cut to ten still matches nothing.
constexpr size_t kMaxWordLetters = 10;
// Three letters are the fewest that tell all months apart: MA would fit both MARCH and MAY, and JU
// both JUNE and JULY.
constexpr size_t kMinWordLetters = 3;
constexpr int kFractionDigits = 4;
// Numbers stop growing here, so a long run of digits can neither wrap round to a small valid value
// nor overflow the 32-bit sum it is built in.
constexpr uint16_t kComponentLimit = UINT16_MAX;

constexpr const char* kMonthNames[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                         "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};

// ---- the clock ----

struct tm local_time(time_t clock) {
    struct tm broken {};
    localtime_r(&clock, &broken);
    return broken;
}

// The fields are taken as they stand, and struct tm has none for parts of a second, so fractions
// have to be added afterwards.
QEL_TIMESTAMP timestamp_of(const struct tm& broken) {
    QEL_TIMESTAMP timestamp{};
    vtd__tm_to_timestamp(&broken, &timestamp);
    return timestamp;
}

// ---- reading ----

struct DateComponents {
    // Slots are filled by position: 0 to 2 hold the date parts in the order written, 3 to 6 hour,
    // minute, second and fraction. A slot that was not given keeps value 0 and digits 0; a month
    // given by name also has digits 0 and is marked in month_name. Only order_date decides which
    // date slot is the year, month or day.
    uint16_t value[kComponents] = {};
    int digits[kComponents] = {};
    bool month_name[kComponents] = {};
    bool dot_after[2] = {};
    // Counted from the first slot of the mode, so for a time "12:30" gives 2 although slots 3 and
    // 4 are filled.
    int count = 0;
};

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// The month whose name begins with word (its first letters), 1..12; 0 when none.
int month_of(const char* word, size_t length) {
    for (int m = 0; m < 12; ++m) {
        // The length test keeps the comparison inside the name and refuses words that run past it:
        // MAYO does not match MAY. The first hit counts, which is unambiguous only because
        // read_components refuses words under three letters.
        if (std::strlen(kMonthNames[m]) >= length && std::memcmp(kMonthNames[m], word, length) == 0)
            return m + 1;
    }
    return 0;
}

enum class ReadResult { Components, Keyword, Failed };

// A keyword (the whole of the rest of the text after it must be blanks,
// tabs or NULs) into result.  -> false when it is none of them.
bool read_keyword(const char* word, size_t length, const uint8_t* rest, const uint8_t* end, DateTextMode mode,
                  QEL_TIMESTAMP* result) {
    // Checked before the clock is read: a keyword has to end the text, so "TODAY 10:00" is
    // refused.
    for (const uint8_t* p = rest; p < end; ++p) {
        if (!is_blank(*p) && *p != '\0')
            return false;
    }
    const std::string_view keyword(word, length);
    const time_t clock = time(nullptr);
    struct tm now = local_time(clock);
    if (keyword == "NOW") {
        *result = timestamp_of(now);
        return true;
    }
    // The remaining keywords name a day, which says nothing about a time; only NOW is accepted for
    // one.
    if (mode == DateTextMode::Time)
        return false;
    // Cleared before the conversion so that the three day keywords stand for midnight, unlike NOW,
    // which keeps the time of day.
    now.tm_hour = now.tm_min = now.tm_sec = 0;
    QEL_TIMESTAMP today = timestamp_of(now);
    if (keyword == "TODAY") {
    } else if (keyword == "TOMORROW") {
        // The date is a plain day number, so one step crosses the end of a month or year without
        // further care.
        today.timestamp_date += 1;
    } else if (keyword == "YESTERDAY") {
        today.timestamp_date -= 1;
    } else {
        return false;
    }
    *result = today;
    return true;
}

// Splits the text into its components, or reads a keyword into result.
ReadResult read_components(const uint8_t* p, const uint8_t* end, DateTextMode mode, DateComponents& parts,
                           QEL_TIMESTAMP* result) {
    // A time starts at the hour slot, so hour, minute, second and fraction lie in the same slots
    // in every mode and are checked by the same code.
    const int first = mode == DateTextMode::Time ? kFirstTimeComponent : 0;
    bool month_word_seen = false;
    int index = first;
    // Each round reads one number or word, the blanks round it and at most one separator. The
    // separators are interchangeable and may be left out after a blank, but two in a row fail,
    // because the next round finds neither a digit nor a letter.
    while (index < kComponents) {
        while (p < end && is_blank(*p))
            ++p;
        if (p == end)
            break;
        const uint8_t c = static_cast<uint8_t>(std::toupper(*p));
        if (c >= '0' && c <= '9') {
            uint32_t value = 0;
            int digits = 0;
            // The digit count runs on when the value has reached its limit; later checks need the
            // count as written, to tell "24" from "0024" and ".5" from ".0005".
            for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits)
                value = std::min<uint32_t>(value * 10 + (*p - '0'), kComponentLimit);
            parts.value[index] = static_cast<uint16_t>(value);
            parts.digits[index] = digits;
        } else if (c >= 'A' && c <= 'Z') {
            char word[kMaxWordLetters];
            size_t letters = 0;
            size_t kept = 0;
            // The whole word is consumed even when only its first ten letters are kept, so that
            // letters holds its true length and p ends behind it.
            for (; p < end && std::isalpha(*p); ++p, ++letters) {
                if (kept < kMaxWordLetters)
                    word[kept++] = static_cast<char>(std::toupper(*p));
            }
            if (letters < kMinWordLetters)
                return ReadResult::Failed;
            // A month name can stand only in the first or second date slot. In a time the index
            // starts at 3, so there every word is tried as a keyword.
            const int month = index < 2 && letters <= kMaxWordLetters ? month_of(word, kept) : 0;
            if (month) {
                // Two month names, as in "JAN-FEB-2024", leave no day to read.
                if (month_word_seen)
                    return ReadResult::Failed;
                month_word_seen = true;
                parts.value[index] = static_cast<uint16_t>(month);
                parts.month_name[index] = true;
            } else {
                return read_keyword(word, kept, p, end, mode, result) ? ReadResult::Keyword : ReadResult::Failed;
            }
        } else {
            return ReadResult::Failed;
        }
        parts.count = index + 1 - first;
        while (p < end && is_blank(*p))
            ++p;
        if (p == end)
            break;
        if (*p == '/' || *p == '-' || *p == ',' || *p == ':' || *p == '.') {
            // A dot after the first or second date part marks the day-first order for order_date,
            // as in "31.12.2024". The dot before a fraction comes after slot 5 and is not
            // recorded.
            if (*p == '.' && index < 2)
                parts.dot_after[index] = true;
            ++p;
        }
        ++index;
    }
    return ReadResult::Components;
}

// Year, month and day from the date components in their order; false when
// their digit counts are wrong.
bool order_date(const DateComponents& parts, int current_year, struct tm& broken) {
    int year_at = 2, month_at = 0, day_at = 1;  // month, day, year
    // The tests run from the strongest sign to the weakest. Three or more digits in front mean a
    // year, so "2024.12.31" is read year first in spite of its dots.
    if (parts.digits[0] >= 3) {
        year_at = 0, month_at = 1, day_at = 2;
    } else if (parts.month_name[0]) {
        // These are the default positions again, but the branch has to come before the dot test:
        // without it "DEC.31.2024" would be taken as day first.
        month_at = 0, day_at = 1, year_at = 2;
    } else if (parts.month_name[1] || parts.dot_after[0] || parts.dot_after[1]) {
        day_at = 0, month_at = 1, year_at = 2;
    }
    const int year_digits = parts.digits[year_at];
    if (year_digits > 4 || parts.month_name[year_at] || parts.month_name[day_at])
        return false;
    // A month name has no digits, so it is let through by its mark. Whether the numbers form a
    // real date is not tested here; same_fields finds a month 13 or a 30 February later.
    if (!parts.month_name[month_at] && (parts.digits[month_at] < 1 || parts.digits[month_at] > 2))
        return false;
    if (parts.digits[day_at] < 1 || parts.digits[day_at] > 2)
        return false;
    int year = parts.value[year_at];
    // The year is missing only when the text ends after two parts, as in "12/31". One or two
    // digits get a century: in 2024 the border is (2024 - 1950) % 100 = 74, so 73 becomes 2073 and
    // 74 becomes 1974. Three or four digits are taken as written, so "0024" is the year 24.
    if (year_digits == 0) {
        year = current_year;
    } else if (year_digits <= 2) {
        // Within 50 years of now.
        year += year < (current_year - 1950) % 100 ? 2000 : 1900;
    }
    broken.tm_year = year - 1900;
    broken.tm_mon = parts.value[month_at] - 1;
    broken.tm_mday = parts.value[day_at];
    return true;
}

// ---- writing ----

bool old_timestamp_form() {
    // Without a context or a request there is no flag to ask, and the old form is used.
    const EngineContext* context = ENG_current_context();
    return !context || !context->request || (context->request->flags & REQ_flag_blr_v4);
}

const char* month_name(int month_index) {
    return month_index >= 0 && month_index < 12 ? kMonthNames[month_index] : "???";
}

// Loads the value into a timestamp whose unused half stays zero, breaks it into calendar fields
// and prints them by type. The result is the length without the closing NUL; a type that is not a
// date gives an empty text and 0.
size_t format_value(uint8_t dtype, const uint8_t* address, bool old_form, char* buffer, size_t size) {
    QEL_TIMESTAMP value{};
    switch (dtype) {
    case DT_DATE:
        value.timestamp_date = CONV_load<QEL_DATE>(address);
        break;
    case DT_TIME:
        value.timestamp_time = CONV_load<QEL_TIME>(address);
        break;
    case DT_TIMESTAMP:
        value = CONV_load<QEL_TIMESTAMP>(address);
        break;
    default:
        if (size)
            buffer[0] = '\0';
        return 0;
    }
    struct tm broken {};
    vtd__timestamp_to_tm(&value, &broken);
    // Taken from the raw ticks because struct tm cannot hold it. Printed with four digits, so half
    // a second appears as .5000.
    const unsigned fraction = value.timestamp_time % DATE_ticks_per_second;
    int n = 0;
    if (dtype == DT_DATE) {
        n = std::snprintf(buffer, size, "%4.4d-%2.2d-%2.2d", broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday);
    } else if (dtype == DT_TIME) {
        n = std::snprintf(buffer, size, "%2.2d:%2.2d:%2.2d.%4.4u", broken.tm_hour, broken.tm_min, broken.tm_sec,
                          fraction);
    } else if (!old_form) {
        // This form prints the time even at midnight: "2024-02-05 00:00:00.0000".
        n = std::snprintf(buffer, size, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%4.4u", broken.tm_year + 1900,
                          broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec, fraction);
    } else {
        // The old form is day, first three letters of the month and year, such as "5-FEB-2024". A
        // time follows only when it is not midnight, and its hour is not padded.
        n = std::snprintf(buffer, size, "%d-%.3s-%d", broken.tm_mday, month_name(broken.tm_mon), broken.tm_year + 1900);
        // The first part must have fitted whole, otherwise the room left for the time would be
        // computed below zero.
        if (value.timestamp_time && n >= 0 && static_cast<size_t>(n) < size) {
            n += std::snprintf(buffer + n, size - static_cast<size_t>(n), " %d:%.2d:%.2d.%.4u", broken.tm_hour,
                               broken.tm_min, broken.tm_sec, fraction);
        }
    }
    if (n < 0)
        return 0;
    // snprintf returns the length the full text would have had; when that was cut, the length
    // actually in the buffer is size - 1.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// The fields of a day number and time checked against what was asked.
bool same_fields(const QEL_TIMESTAMP& value, const struct tm& asked) {
    // A day number decodes to a calendar date, so impossible fields such as 30 February cannot
    // come back as they were asked. Comparing the round trip saves a separate table of month
    // lengths and leap years.
    struct tm back {};
    vtd__timestamp_to_tm(&value, &back);
    return back.tm_year == asked.tm_year && back.tm_mon == asked.tm_mon && back.tm_mday == asked.tm_mday &&
           back.tm_hour == asked.tm_hour && back.tm_min == asked.tm_min && back.tm_sec == asked.tm_sec;
}

// Both ends belong to the range. The wide parameter takes any day number without cutting it.
bool valid_day(int64_t day) { return day >= kFirstValidDay && day <= kLastValidDay; }

}  // namespace

// Turns the text into ASCII, splits it with read_components, orders the date parts, checks them
// and builds the value. The result is zeroed at the start and filled only on success, so after a
// failure it holds zero and never a half-read value.
bool CONV_text_to_timestamp(const ValueDescriptor& source, DateTextMode mode, QEL_TIMESTAMP* result,
                            const ConversionErrors& errors) {
    *result = QEL_TIMESTAMP{};
    uint8_t buffer[kDateTextLength + 2] = {};
    const ValueDescriptor temporary = CONV_describe_text(DT_VARCHAR, CS_ASCII, sizeof buffer, buffer);
    CONV_text_to_ascii(source, temporary, errors);
    const TextBytes text = CONV_text_bytes(temporary);
    // The error carries the text as converted to ASCII. The false return is for callers whose
    // errors object comes back from the post instead of throwing.
    const auto fail = [&] {
        CONV_post_convert_error(errors, reinterpret_cast<const char*>(text.data), text.length);
        return false;
    };

    DateComponents parts;
    QEL_TIMESTAMP keyword{};
    switch (read_components(text.data, text.data + text.length, mode, parts, &keyword)) {
    case ReadResult::Failed:
        return fail();
    case ReadResult::Keyword:
        // NOW carries both halves in every mode; the half the wanted type does not have is
        // cleared.
        if (mode == DateTextMode::Date)
            keyword.timestamp_time = 0;
        if (mode == DateTextMode::Time)
            keyword.timestamp_date = 0;
        *result = keyword;
        return true;
    case ReadResult::Components:
        break;
    }
    // One number alone is too vague for any mode: neither "2024" nor "12" is accepted. A DATE
    // allows no time behind its three parts, while a timestamp may stop after the date and then
    // means midnight.
    if (parts.count < 2 || (mode == DateTextMode::Date && parts.count > 3))
        return fail();

    struct tm broken {};
    if (mode == DateTextMode::Time) {
        broken.tm_year = 0;  // 1 January 1900, not used
        broken.tm_mday = 1;
    } else {
        const struct tm now = local_time(time(nullptr));
        if (!order_date(parts, now.tm_year + 1900, broken))
            return fail();
    }
    // 24:00 and a 60th second are refused. Numbers stopped at kComponentLimit fail here too, and
    // parts that were not given are 0 and pass.
    if (parts.value[3] > 23 || parts.value[4] > 59 || parts.value[5] > 59 ||
        parts.digits[kFractionComponent] > kFractionDigits)
        return fail();
    broken.tm_hour = parts.value[3];
    broken.tm_min = parts.value[4];
    broken.tm_sec = parts.value[5];

    QEL_TIMESTAMP value = timestamp_of(broken);
    if (mode != DateTextMode::Time) {
        // The range comes before the round trip, so a date outside it is reported as a range error
        // and not as unreadable text.
        if (!valid_day(value.timestamp_date)) {
            CONV_post(errors, qel_date_range_exceeded);
            return false;
        }
        if (!same_fields(value, broken))
            return fail();
    } else {
        // Drops the placeholder day that was needed only to build the time.
        value.timestamp_date = 0;
    }
    uint32_t fraction = parts.value[kFractionComponent];
    // The digits written, not the value, set the weight: ".5" has one digit and grows to 5000
    // ticks, ".0050" has four and stays 50.
    for (int d = parts.digits[kFractionComponent]; d < kFractionDigits; ++d)
        fraction *= 10;
    if (!parts.digits[kFractionComponent])
        fraction = 0;
    // Added only now, since neither timestamp_of nor same_fields knows about fractions.
    value.timestamp_time += fraction;
    if (mode == DateTextMode::Date)
        value.timestamp_time = 0;
    *result = value;
    return true;
}

size_t CONV_format_date(const ValueDescriptor& source, char* buffer, size_t size) {
    return format_value(source.dtype, source.address, old_timestamp_form(), buffer, size);
}

// The printed form depends on the running request, as in CONV_format_date; fitting the text to the
// target's type and length is left to CONV_move_ascii.
void CONV_date_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    char text[64];
    const size_t length = CONV_format_date(source, text, sizeof text);
    CONV_move_ascii(text, length, target, errors);
}

// Handles text to a date type and moves among the date types. With a text source the target has to
// be a date type already: any dtype other than DATE and TIME is written as an eight-byte
// timestamp.
void CONV_move_date(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    if (CONV_is_text_type(source.dtype)) {
        const DateTextMode mode = target.dtype == DT_DATE   ? DateTextMode::Date
                                  : target.dtype == DT_TIME ? DateTextMode::Time
                                                            : DateTextMode::Timestamp;
        QEL_TIMESTAMP value{};
        // The error is already posted, and the target keeps its old bytes.
        if (!CONV_text_to_timestamp(source, mode, &value, errors))
            return;
        switch (target.dtype) {
        case DT_DATE:
            CONV_store(target.address, value.timestamp_date);
            break;
        case DT_TIME:
            CONV_store(target.address, value.timestamp_time);
            break;
        default:
            CONV_store(target.address, value);
            break;
        }
        return;
    }
    if (source.dtype == target.dtype) {
        // Copied without a range check; memmove allows the two places to overlap.
        std::memmove(target.address, source.address, target.dtype == DT_TIMESTAMP ? 8 : 4);
        return;
    }
    switch (target.dtype) {
    case DT_DATE:
        if (source.dtype == DT_TIMESTAMP) {
            const QEL_DATE day = CONV_load<QEL_TIMESTAMP>(source.address).timestamp_date;
            // The day of a stored timestamp is checked before it becomes a DATE. The time of day
            // is dropped, not rounded.
            if (!valid_day(day)) {
                CONV_post(errors, qel_date_range_exceeded);
                return;
            }
            CONV_store(target.address, day);
            return;
        }
        break;
    case DT_TIME:
        if (source.dtype == DT_TIMESTAMP) {
            CONV_store(target.address, CONV_load<QEL_TIMESTAMP>(source.address).timestamp_time);
            return;
        }
        break;
    case DT_TIMESTAMP:
        if (source.dtype == DT_DATE) {
            CONV_store(target.address, QEL_TIMESTAMP{CONV_load<QEL_DATE>(source.address), 0});
            return;
        }
        if (source.dtype == DT_TIME) {
            // A time has no day of its own and gets the current one, as CONV_today sees it.
            CONV_store(target.address, QEL_TIMESTAMP{CONV_today(), CONV_load<QEL_TIME>(source.address)});
            return;
        }
        break;
    default:
        break;
    }
    // Two date types that reach this point are DATE to TIME or TIME to DATE, which have nothing in
    // common; they get a conversion error showing the printed value. Anything else is a wrong
    // descriptor.
    if (!CONV_is_date_type(source.dtype) || !CONV_is_date_type(target.dtype)) {
        CONV_post_badblk(errors);
        return;
    }
    char text[64];
    const size_t length = CONV_format_date(source, text, sizeof text);
    CONV_post_convert_error(errors, text, length);
}

// Reads the clock at each call, not the request's start time, and gives whole seconds.
void CONV_current_timestamp(QEL_TIMESTAMP* timestamp) { *timestamp = timestamp_of(local_time(time(nullptr))); }

QEL_DATE CONV_today() {
    const EngineContext* context = ENG_current_context();
    // The start time of the request is preferred, so that one request running past midnight keeps
    // a single date. A start time of 0 counts as not set.
    const time_t clock = context && context->request && context->request->start_time
                             ? static_cast<time_t>(context->request->start_time)
                             : time(nullptr);
    struct tm broken = local_time(clock);
    return timestamp_of(broken).timestamp_date;
}

double CONV_day_count_of(const QEL_TIMESTAMP& timestamp) {
    // The time becomes a fraction of a day: 18:00 on day 100 gives 100.75.
    return timestamp.timestamp_date + static_cast<double>(timestamp.timestamp_time) / kTicksPerDay;
}

void CONV_store_day_count(double days, const ValueDescriptor& target, const ConversionErrors& errors) {
    // Written as a negated test so that NaN, which fails both comparisons, is refused as well. The
    // upper bound lets in every time of the last valid day.
    if (!(days >= kFirstValidDay && days < kLastValidDay + 1.0)) {
        CONV_post(errors, qel_date_range_exceeded);
        return;
    }
    // Rounds down, not towards zero, so the rest is never negative: -1.25 is day -2 plus 0.75,
    // that is 18:00.
    const double whole = std::floor(days);
    QEL_TIMESTAMP value{};
    value.timestamp_date = static_cast<QEL_DATE>(whole);
    const double ticks = (days - whole) * kTicksPerDay;
    // For a count a hair below a whole day, such as -1e-20, the difference rounds to exactly 1.0
    // and would give a full day of ticks; the limit keeps it at the last tick of the day.
    value.timestamp_time = std::min<QEL_TIME>(static_cast<QEL_TIME>(ticks), kTicksPerDay - 1);
    switch (target.dtype) {
    case DT_DATE:
        CONV_store(target.address, value.timestamp_date);
        break;
    case DT_TIME:
        CONV_store(target.address, value.timestamp_time);
        break;
    case DT_TIMESTAMP:
        CONV_store(target.address, value);
        break;
    default:
        CONV_post_badblk(errors);
        break;
    }
}

ExtractResult CONV_extract(int part, const ValueDescriptor& source, const ConversionErrors& errors) {
    ExtractResult result;
    QEL_TIMESTAMP value{};
    bool has_date = true;
    bool has_time = true;
    switch (source.dtype) {
    case DT_DATE:
        value.timestamp_date = CONV_load<QEL_DATE>(source.address);
        has_time = false;
        break;
    case DT_TIME:
        value.timestamp_time = CONV_load<QEL_TIME>(source.address);
        has_date = false;
        break;
    case DT_TIMESTAMP:
        value = CONV_load<QEL_TIMESTAMP>(source.address);
        break;
    default:
        CONV_post(errors, qel_expression_eval_err);
        return result;
    }
    const bool time_part = part >= 3 && part <= 5;
    // Each part needs its half of the value: no hour from a DATE, no year or weekday from a TIME.
    // A code outside 3 to 5 counts as a date part, also one the switch below does not know.
    if ((time_part && !has_time) || (!time_part && !has_date)) {
        CONV_post(errors, qel_expression_eval_err);
        return result;
    }
    struct tm broken {};
    vtd__timestamp_to_tm(&value, &broken);
    switch (part) {
    case 0:
        result.value = broken.tm_year + 1900;
        break;
    case 1:
        result.value = broken.tm_mon + 1;
        break;
    case 2:
        result.value = broken.tm_mday;
        break;
    case 3:
        result.value = broken.tm_hour;
        break;
    case 4:
        result.value = broken.tm_min;
        break;
    case 5:
        // Seconds keep their fraction as a scaled integer: 7.25 seconds are 72500 at scale -4.
        result.dtype = DT_INTEGER;
        result.scale = -4;
        result.value = static_cast<int32_t>(value.timestamp_time % DATE_ticks_per_minute);
        break;
    case 6:
        // Counted as struct tm does, with Sunday as 0; the day of the year below likewise has 1
        // January as 0.
        result.value = broken.tm_wday;
        break;
    case 7:
        result.value = broken.tm_yday;
        break;
    default:
        result.value = 0;
        break;
    }
    return result;
}

}  // namespace Kolvane
