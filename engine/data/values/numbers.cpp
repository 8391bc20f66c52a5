// numbers.cpp: rescaling and rounding of exact and floating values into
// integers, the legacy QUAD and doubles.
#include "engine/data/values/numbers.h"

#include <cmath>
#include <cstring>

#include "engine/data/values/date_time.h"
#include "engine/data/values/number_text.h"
#include "engine/data/values/text_bytes.h"

namespace Kolvane {

namespace {

// The largest value that can take one more step: 214748364 × 10 = 2147483640 fits 32 bits,
// 214748365 × 10 does not.
constexpr int64_t kLongStepLimit = 214748364;            // above it, times 10 leaves 32 bits
constexpr int64_t kInt64StepLimit = 922337203685477580;  // above it, times 10 leaves 64 bits
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo32 = 4294967296.0;

void ignore_error(QEL_STATUS, std::initializer_list<QEL_STATUS>) {}
// Drops errors raised while a value is being printed for quoting in another error, so the caller
// gets only that other one.
constexpr ConversionErrors kSilent{ignore_error, false};

// The exact value of a source and the scale it carries, with whether cutting
// digits rounds.  -> false after posting.
struct ExactSource {
    int64_t value = 0;
    int scale = 0;
    // True for SMALLINT, INTEGER and BIGINT, false for text and QUAD: the INTEGER 15 at scale -1
    // becomes 2 at scale 0, the text 1.5 becomes 1.
    bool rounds = false;
};

bool exact_source(const ValueDescriptor& v, bool wide, ExactSource* out, const ConversionErrors& errors) {
    if (int64_t whole; CONV_load_whole(v, &whole)) {
        *out = {whole, v.scale, true};
        return true;
    }
    switch (v.dtype) {
    case DT_QUAD:
        *out = {CONV_quad_to_int64(CONV_load<QuadValue>(v.address)), 0, false};
        return true;
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR: {
        int scale = 0;
        // The limit applies to the digits as written, before any rescaling: when wide is false,
        // 3000000000E-1 overflows although 300000000 would fit.
        if (!CONV_text_to_exact(v, wide, &out->value, &scale, errors))
            return false;
        out->scale = scale;
        out->rounds = false;
        return true;
    }
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_BLOB:
    case DT_ARRAY:
        CONV_post_convert_error_of(v, errors);
        return false;
    default:
        CONV_post_badblk(errors);
        return false;
    }
}

// value × 10^-n (n = asked − source scale), with the step limit of the
// result's width.  -> false after posting.
bool rescale(ExactSource source, int asked, bool wide, int64_t* result, const ConversionErrors& errors) {
    int64_t value = source.value;
    // The number of digits to cut or, when negative, of zeros to append: 12 at scale 0 asked for
    // at scale -2 gives n = -2 and 1200.
    const int n = asked - source.scale;
    if (n < 0) {
        const int64_t limit = wide ? kInt64StepLimit : kLongStepLimit;
        // Ends early at zero, which no further step changes.
        for (int i = n; i < 0 && value; ++i) {
            if (value > limit || value < -limit) {
                CONV_post_arith(errors);
                return false;
            }
            value *= 10;
        }
    } else if (n > 0) {
        for (int i = 1; i <= n && value; ++i) {
            // Rounds once, by the last digit cut: 149 at scale -2 goes to 14, then remainder 4
            // gives 1, where rounding at each step would give 15 and then 2. Halves go away from
            // zero, so 150 gives 2 and -150 gives -2.
            if (source.rounds && i == n) {
                const int64_t remainder = value % 10;
                value /= 10;
                if (remainder >= 5)
                    ++value;
                else if (remainder <= -5)
                    --value;
            } else {
                value /= 10;
            }
        }
    }
    *result = value;
    return true;
}

// A floating value scaled to asked, not yet rounded.
double scaled_double(double d, int asked) {
    // At most one of the two loops runs, by the sign of asked: 1.25 at -2 becomes 125, and 1250 at
    // 1 becomes 125.
    for (int i = asked; i < 0; ++i)
        d *= 10;
    for (int i = 0; i < asked; ++i)
        d /= 10;
    return d;
}

double floating_source(const ValueDescriptor& v) {
    return v.dtype == DT_FLOAT ? double{CONV_load<float>(v.address)} : CONV_load<double>(v.address);
}

bool is_floating(int dtype) { return dtype == DT_FLOAT || dtype == DT_DOUBLE; }

int32_t long_of_double(double d, const ConversionErrors& errors) {
    constexpr double kMax = INT32_MAX;
    constexpr double kMin = INT32_MIN;
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) {
        CONV_post_arith(errors);
        return 0;
    }
    if (d > kMax) {
        // A value less than 1 beyond the range is pulled back to the limit: 2147483647.9 gives
        // 2147483647, 2147483648.0 is an error.
        if (d < kMax + 1)
            return INT32_MAX;
        CONV_post_arith(errors);
        return 0;
    }
    if (d < kMin) {
        if (d > kMin - 1)
            return INT32_MIN;
        CONV_post_arith(errors);
        return 0;
    }
    // The cast cuts toward zero, so half a unit is added away from zero first: 2.5 gives 3 and
    // -2.5 gives -3.
    d += d > 0 ? 0.5 : -0.5;
    return static_cast<int32_t>(d);
}

int64_t int64_of_double(double d, const ConversionErrors& errors) {
    if (std::isnan(d)) {
        CONV_post_arith(errors);
        return 0;
    }
    d += d > 0 ? 0.5 : -0.5;
    // Compared with 2^63 because INT64_MAX has no exact double. -2^63 itself fits, hence >= on one
    // side and < on the other.
    if (d >= kTwoTo63 || d < -kTwoTo63) {
        CONV_post_arith(errors);
        return 0;
    }
    return static_cast<int64_t>(d);
}

}  // namespace

// Floating values are scaled and then rounded once; the others go through exact_source() and
// rescale(). The result is 0 when an error routine returns, so 0 alone does not tell success from
// failure.
int32_t CONV_as_long(const ValueDescriptor& v, int scale, const ConversionErrors& errors) {
    if (is_floating(v.dtype))
        return long_of_double(scaled_double(floating_source(v), scale), errors);
    ExactSource source;
    int64_t value = 0;
    if (!exact_source(v, false, &source, errors) || !rescale(source, scale, false, &value, errors))
        return 0;
    // rescale() bounds only its multiplying steps: a BIGINT 3000000000 that needs no rescaling
    // arrives here unchanged.
    if (value > INT32_MAX || value < INT32_MIN) {
        CONV_post_arith(errors);
        return 0;
    }
    return static_cast<int32_t>(value);
}

int64_t CONV_as_int64(const ValueDescriptor& v, int scale, const ConversionErrors& errors) {
    if (is_floating(v.dtype))
        return int64_of_double(scaled_double(floating_source(v), scale), errors);
    ExactSource source;
    int64_t value = 0;
    if (!exact_source(v, true, &source, errors) || !rescale(source, scale, true, &value, errors))
        return 0;
    return value;
}

int32_t CONV_as_long(const ValueDescriptor& v, int scale) { return CONV_as_long(v, scale, CONV_engine_errors()); }
int64_t CONV_as_int64(const ValueDescriptor& v, int scale) { return CONV_as_int64(v, scale, CONV_engine_errors()); }

// Nothing is rescaled: an integer is accepted only at the very scale asked for. Text and floating
// values are not converted and end as `badblk`.
QuadValue CONV_as_quad(const ValueDescriptor& v, int scale, const ConversionErrors& errors) {
    switch (v.dtype) {
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_BIGINT:
    case DT_QUAD: {
        ExactSource source;
        if (!exact_source(v, true, &source, errors))
            return {};
        if (source.scale != scale) {
            CONV_post_badblk(errors);
            return {};
        }
        return CONV_int64_to_quad(source.value);
    }
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_BLOB:
    case DT_ARRAY:
        CONV_post_convert_error_of(v, errors);
        return {};
    default:
        CONV_post_badblk(errors);
        return {};
    }
}

QuadValue CONV_as_quad(const ValueDescriptor& v, int scale) { return CONV_as_quad(v, scale, CONV_engine_errors()); }

double CONV_as_double(const ValueDescriptor& v, const ConversionErrors& errors) {
    double value = 0;
    switch (v.dtype) {
    case DT_SMALLINT:
        value = CONV_load<int16_t>(v.address);
        break;
    case DT_INTEGER:
        value = CONV_load<int32_t>(v.address);
        break;
    case DT_BIGINT:
        value = static_cast<double>(CONV_load<int64_t>(v.address));
        break;
    case DT_QUAD: {
        const QuadValue quad = CONV_load<QuadValue>(v.address);
        // The high half counts units of 2^32. Returning here skips the scaling at the end, as the
        // floating and text cases do.
        return quad.high * kTwoTo32 + quad.low;
    }
    case DT_FLOAT:
    case DT_DOUBLE:
        return floating_source(v);
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR:
        return CONV_text_to_double(v, errors);
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_BLOB:
    case DT_ARRAY:
        CONV_post_convert_error_of(v, errors);
        return 0;
    default:
        CONV_post_badblk(errors);
        return 0;
    }
    // 1234 at scale -2 is 1234 / 100 = 12.34.
    if (v.scale < 0)
        return value / CONV_power_of_ten(-v.scale);
    if (v.scale > 0)
        return value * CONV_power_of_ten(v.scale);
    return value;
}

double CONV_as_double(const ValueDescriptor& v) { return CONV_as_double(v, CONV_engine_errors()); }

// Chooses what the error quotes: the printed value for dates and numbers, the value's own bytes
// for text, and the type name for the rest.
void CONV_post_convert_error_of(const ValueDescriptor& v, const ConversionErrors& errors) {
    char text[64] = {};
    size_t length = 0;
    switch (v.dtype) {
    case DT_BLOB:
    case DT_ARRAY:
        CONV_post_convert_error(errors, CONV_type_name(v.dtype));
        return;
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        length = CONV_format_date(v, text, sizeof text);
        break;
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR: {
        const TextBytes bytes = CONV_text_bytes(v);
        CONV_post_convert_error(errors, reinterpret_cast<const char*>(bytes.data), bytes.length);
        return;
    }
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_BIGINT:
    case DT_FLOAT:
    case DT_DOUBLE: {
        // Printed as a move into a CHAR of the quoted width would print it.
        const ValueDescriptor temporary = CONV_describe_text(DT_VARCHAR, CS_ASCII, kQuotedTextLength + 2, text);
        if (is_floating(v.dtype))
            CONV_float_to_text(v, temporary, kSilent);
        else
            CONV_exact_to_text(v, temporary, kSilent);
        const TextBytes bytes = CONV_text_bytes(temporary);
        // The characters lie inside text itself, behind the two-byte VARCHAR count, so moving them
        // to its start overlaps and needs memmove.
        std::memmove(text, bytes.data, bytes.length);
        length = bytes.length;
        while (length && text[length - 1] == ' ')  // the padding of a printed double
            --length;
        break;
    }
    default:
        CONV_post_convert_error(errors, CONV_type_name(v.dtype));
        return;
    }
    CONV_post_convert_error(errors, text, length);
}

}  // namespace Kolvane
