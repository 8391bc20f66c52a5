// number_text.cpp: the scan of numeric text and the printing of numbers.
#include "engine/data/values/number_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/data/values/text_bytes.h"
#include "engine/data/values/text_move.h"

namespace Kolvane {

namespace {

// Tested after each digit in scan_exponent(), so the int that gathers the exponent stays far below
// its own limit.
constexpr int kExponentLimit = 3276;  // an exponent this large is an overflow
constexpr int kMaxPowerOfTen = 308;
constexpr int kFloatTextWidth = 23;  // widest printed floating number
constexpr int kDoublePrecision = 16;
constexpr int kFloatPrecision = 8;
constexpr int kPrecisionRetries = 2;
constexpr uint64_t kIntegerLimit = 2147483647;
constexpr uint64_t kBigintLimit = 9223372036854775807ull;

constexpr double kSmallPowers[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                     1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                     1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
constexpr double kLargePowers[10] = {1e0, 1e32, 1e64, 1e96, 1e128, 1e160, 1e192, 1e224, 1e256, 1e288};

enum class ScanResult { Ok, Syntax, Overflow };

// What one pass over numeric text found.
struct NumberScan {
    ScanResult result = ScanResult::Ok;
    bool negative = false;
    uint64_t magnitude = 0;   // the digits, while they stay within the limit
    bool past_limit = false;  // the digits passed the limit (only without stop_at_limit)
    // Goes on growing after magnitude has stopped at the limit, so a text with too many digits can
    // still be read as a double.
    double mantissa = 0;      // the digits as a double
    int fraction_digits = 0;  // digits after the point
    int exponent = 0;         // signed
    bool has_exponent = false;
};

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the exponent after 'E' from p.
void scan_exponent(const uint8_t* p, const uint8_t* end, NumberScan& scan) {
    scan.has_exponent = true;
    bool negative = false;
    bool sign_allowed = true;
    bool digits = false;
    int exponent = 0;
    for (; p < end; ++p) {
        const uint8_t c = *p;
        if (c == ' ')
            continue;
        if ((c == '-' || c == '+') && sign_allowed) {
            negative = c == '-';
            sign_allowed = false;
            continue;
        }
        if (!is_digit(c)) {
            scan.result = ScanResult::Syntax;
            return;
        }
        sign_allowed = false;
        digits = true;
        exponent = exponent * 10 + (c - '0');
        if (exponent >= kExponentLimit) {
            scan.result = ScanResult::Overflow;
            return;
        }
    }
    if (!digits) {
        scan.result = ScanResult::Syntax;
        return;
    }
    scan.exponent = negative ? -exponent : exponent;
}

// One pass over numeric text.  limit: the largest positive magnitude (one
// more is allowed for a negative text); stop_at_limit: passing it is an
// overflow, else only noted in past_limit.
NumberScan scan_number(const uint8_t* p, size_t length, uint64_t limit, bool stop_at_limit) {
    NumberScan scan;
    const uint8_t* const end = p + length;
    bool digits = false;
    bool sign = false;
    bool point = false;
    for (; p < end; ++p) {
        const uint8_t c = *p;
        if (c == ',' || c == ' ')
            continue;
        // A sign is taken once, before the first digit or point. The limit test below relies on
        // this, since it needs to know the sign at the first digit.
        if (c == '-' || c == '+') {
            if (digits || sign || point) {
                scan.result = ScanResult::Syntax;
                return scan;
            }
            sign = true;
            scan.negative = c == '-';
            continue;
        }
        if (c == '.') {
            if (point) {
                scan.result = ScanResult::Syntax;
                return scan;
            }
            point = true;
            continue;
        }
        if (c == 'E' || c == 'e') {
            scan_exponent(p + 1, end, scan);
            break;
        }
        if (!is_digit(c)) {
            scan.result = ScanResult::Syntax;
            return scan;
        }
        const unsigned digit = c - '0';
        digits = true;
        if (!scan.past_limit) {
            // Two's complement holds one more negative value: with the INTEGER limit -2147483648
            // is read, 2147483648 overflows.
            const uint64_t most = scan.negative ? limit + 1 : limit;
            // Asks whether magnitude × 10 + digit would pass most, without computing a product
            // that could wrap. For most 2147483647 and magnitude 214748364, the digit 8 gives
            // (2147483647 - 8) / 10 = 214748363 and is refused; the digit 7 gives 214748364 and is
            // taken.
            if (scan.magnitude > (most - digit) / 10) {
                if (stop_at_limit) {
                    scan.result = ScanResult::Overflow;
                    return scan;
                }
                // From here on magnitude is stale: later digits reach only mantissa, so
                // signed_value() must not be used on this scan.
                scan.past_limit = true;
            } else {
                scan.magnitude = scan.magnitude * 10 + digit;
            }
        }
        scan.mantissa = scan.mantissa * 10 + digit;
        if (point)
            ++scan.fraction_digits;
    }
    // Catches a text that is empty, blank or just a sign or point, and an exponent with nothing
    // before it, such as E5. An error already noted by scan_exponent() is kept.
    if (scan.result == ScanResult::Ok && !digits)
        scan.result = ScanResult::Syntax;
    return scan;
}

// Valid only while past_limit is false. Negating magnitude - 1 and then subtracting 1 reaches
// -9223372036854775808, whose magnitude does not fit an int64_t; zero is handled apart because
// magnitude - 1 would wrap.
int64_t signed_value(const NumberScan& scan) {
    if (!scan.negative)
        return static_cast<int64_t>(scan.magnitude);
    return scan.magnitude ? -static_cast<int64_t>(scan.magnitude - 1) - 1 : 0;
}

// The double a scan stands for; false after posting.
bool scan_to_double(const NumberScan& scan, double* result, const ConversionErrors& errors) {
    // 1.25E3 has mantissa 125, two fraction digits and exponent 3, so power is 3 - 2 = 1 and the
    // value 1250.
    const int power = scan.exponent - scan.fraction_digits;
    // Tested on power alone, so 1E-400 is refused too and does not become zero. Without the test
    // CONV_power_of_ten() would clamp the power and give a wrong value.
    if (power > kMaxPowerOfTen || power < -kMaxPowerOfTen) {
        CONV_post_arith(errors);
        return false;
    }
    // A negative power divides by 10^n, since 0.01 and its like have no exact double and
    // multiplying by one would add its error.
    double value = power >= 0 ? scan.mantissa * CONV_power_of_ten(power) : scan.mantissa / CONV_power_of_ten(-power);
    // Mantissa and power can each be in range while their product is not: 99E307 passes the test
    // above and overflows here.
    if (std::isinf(value)) {
        CONV_post_arith(errors);
        return false;
    }
    *result = scan.negative ? -value : value;
    return true;
}

// The text of a text value in the ASCII temporary numbers are read from.
struct NumberText {
    uint8_t buffer[kNumberTextLength + 2] = {};
    TextBytes text;
};

// out.text is a pointer and a length into out.buffer, so out has to live until the scan and
// report() are done with it. Copying a NumberText would leave the copy pointing into the old
// buffer.
void read_number_text(const ValueDescriptor& source, NumberText& out, const ConversionErrors& errors) {
    const ValueDescriptor temporary = CONV_describe_text(DT_VARCHAR, CS_ASCII, sizeof out.buffer, out.buffer);
    CONV_text_to_ascii(source, temporary, errors);
    out.text = CONV_text_bytes(temporary);
}

bool report(const NumberScan& scan, const TextBytes& text, const ConversionErrors& errors) {
    switch (scan.result) {
    case ScanResult::Ok:
        return true;
    case ScanResult::Overflow:
        CONV_post_arith(errors);
        return false;
    case ScanResult::Syntax:
        CONV_post_convert_error(errors, reinterpret_cast<const char*>(text.data), text.length);
        return false;
    }
    return false;
}

// Characters of the magnitude of value, most significant first, into
// digits (room for 20); -> how many.
int magnitude_digits(int64_t value, char* digits) {
    // Negating as unsigned is defined for INT64_MIN too, where -value would overflow; it yields
    // 2^63.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char reversed[20];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    for (int i = 0; i < n; ++i)
        digits[i] = reversed[n - 1 - i];
    return n;
}

}  // namespace

double CONV_power_of_ten(int n) {
    // An n out of range is clamped to keep the table indexes valid, and not reported. A caller
    // whose power can pass 308 has to test it first, as scan_to_double() does.
    if (n < 0)
        n = 0;
    if (n > kMaxPowerOfTen)
        n = kMaxPowerOfTen;
    // For n = 300, 300 mod 32 is 12 and 300 div 32 is 9, giving 1e12 × 1e288.
    return kSmallPowers[n % 32] * kLargePowers[n / 32];
}

// The digits are not brought to a fixed scale: 12.50E3 gives value 1250 and scale 3 - 2 = 1, that
// is 1250 × 10. Rescaling is left to the caller.
bool CONV_text_to_exact(const ValueDescriptor& source, bool wide, int64_t* value, int* scale,
                        const ConversionErrors& errors) {
    *value = 0;
    *scale = 0;
    NumberText number;
    read_number_text(source, number, errors);
    const NumberScan scan =
        scan_number(number.text.data, number.text.length, wide ? kBigintLimit : kIntegerLimit, true);
    if (!report(scan, number.text, errors))
        return false;
    *value = signed_value(scan);
    *scale = scan.exponent - scan.fraction_digits;
    return true;
}

double CONV_text_to_double(const ValueDescriptor& source, const ConversionErrors& errors) {
    NumberText number;
    read_number_text(source, number, errors);
    const NumberScan scan = scan_number(number.text.data, number.text.length, kBigintLimit, false);
    double result = 0;
    if (report(scan, number.text, errors) && scan_to_double(scan, &result, errors))
        return result;
    return 0;
}

int CONV_text_from_literal(const char* text, size_t length, int* scale, uint8_t* value,
                           const ConversionErrors& errors) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    // The literal is scanned where it stands and not through the 48-character temporary, so longer
    // literals are accepted.
    const NumberScan scan = scan_number(bytes, length, kBigintLimit, false);
    if (!report(scan, TextBytes{bytes, length}, errors))
        return DT_NULL;
    if (scan.has_exponent || scan.past_limit) {
        double result = 0;
        if (!scan_to_double(scan, &result, errors))
            return DT_NULL;
        CONV_store(value, result);
        return DT_DOUBLE;
    }
    *scale = -scan.fraction_digits;
    // The type follows from the digits without the point: 1.5 gives number 15 with scale -1 and is
    // an INTEGER, while 2147483648 needs a BIGINT.
    const int64_t number = signed_value(scan);
    if (number >= INT32_MIN && number <= INT32_MAX) {
        CONV_store(value, static_cast<int32_t>(number));
        return DT_INTEGER;
    }
    CONV_store(value, number);
    return DT_BIGINT;
}

void CONV_exact_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    int64_t value = 0;
    if (!CONV_load_whole(source, &value)) {
        CONV_post_badblk(errors);
        return;
    }
    // Room for a sign, 20 digits, the leading zeros of a scale down to -128,
    // a point and the zeros of a scale up to 127.
    char text[1 + 20 + 129 + 1 + 127];
    char digits[20];
    const int count = magnitude_digits(value, digits);
    size_t n = 0;
    if (value < 0)
        text[n++] = '-';
    const int scale = source.scale;
    if (scale < 0) {
        // At least one digit before the point: 5 at scale -2 is 0.05.
        const int decimals = -scale;
        // Taking at least decimals + 1 digits puts zeros in front of short numbers. For 5 at scale
        // -2, count is 1 and shown is 3: a zero, the point, another zero, then the 5.
        const int shown = std::max(count, decimals + 1);
        for (int i = 0; i < shown; ++i) {
            if (i == shown - decimals)
                text[n++] = '.';
            text[n++] = i < shown - count ? '0' : digits[i - (shown - count)];
        }
    } else {
        std::memcpy(text + n, digits, static_cast<size_t>(count));
        n += static_cast<size_t>(count);
        for (int i = 0; i < scale; ++i)
            text[n++] = '0';
    }
    const size_t room = CONV_text_room(target);
    // A CSTRING needs a byte for its NUL, hence the strict comparison. A target that is not text
    // fails here as well, before the switch below, whose default would write it as a VARCHAR.
    const bool fits = target.dtype == DT_CSTRING ? n < target.length : n <= room && CONV_is_text_type(target.dtype);
    if (!fits) {
        CONV_post_convert_error(errors, text, n);
        return;
    }
    // Exact numbers are blank-padded whatever the target's character set.
    switch (target.dtype) {
    case DT_CHAR:
        std::memcpy(target.address, text, n);
        std::memset(target.address + n, ' ', room - n);
        break;
    case DT_CSTRING:
        std::memcpy(target.address, text, n);
        target.address[n] = '\0';
        break;
    default:
        std::memcpy(target.address + 2, text, n);
        CONV_set_varchar_count(target.address, n);
        break;
    }
}

void CONV_float_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    double value = 0;
    int precision = kDoublePrecision;
    if (source.dtype == DT_FLOAT) {
        value = CONV_load<float>(source.address);
        precision = kFloatPrecision;
    } else if (source.dtype == DT_DOUBLE) {
        value = CONV_load<double>(source.address);
    } else {
        CONV_post_badblk(errors);
        return;
    }
    const int width = std::min<int>(static_cast<int>(CONV_text_room(target)), kFloatTextWidth);
    // %f of the largest double with 128 decimals stays within this.
    char text[512];
    int length = -1;
    // A double of negative scale shows its decimals when they fit: 2.5 at scale -2 prints as 2.50.
    // A text that is too wide sets length to -1, which sends the value on to %g.
    if (source.dtype == DT_DOUBLE && source.scale < 0) {
        length = std::snprintf(text, sizeof text, "%- #*.*f", width, -source.scale, value);
        if (length > width)
            length = -1;
    }
    if (length < 0) {
        length = std::snprintf(text, sizeof text, "%- #*.*g", width, precision, value);
        // Each retry drops as many digits as there are characters too many. A second can be needed
        // because fewer digits may bring in an exponent: at width 10, 123456789012.5 first takes
        // 18 characters, sign blank included; precision 8 gives 1.2345679e+11 with 14, and
        // precision 4 gives 1.235e+11 with 10.
        for (int retry = 0; retry < kPrecisionRetries && length > width; ++retry) {
            precision -= length - width;
            if (precision < 2) {
                CONV_post_arith(errors);
                return;
            }
            length = std::snprintf(text, sizeof text, "%- #*.*g", width, precision, value);
        }
    }
    length = std::min<int>(length, static_cast<int>(sizeof text) - 1);
    const char* start = text;
    if (length > 0 && text[0] == ' ') {
        ++start;
        --length;
    }
    CONV_move_ascii(start, static_cast<size_t>(length), target, errors);
}

}  // namespace Kolvane
