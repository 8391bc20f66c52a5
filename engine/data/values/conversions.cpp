// conversions.cpp: the move between any two descriptors and the date and
// text getters built on it.
#include "engine/data/values/conversions.h"

#include <algorithm>
#include <cstring>

#include "engine/data/values/date_time.h"
#include "engine/data/values/number_text.h"
#include "engine/data/values/numbers.h"
#include "engine/data/values/text_bytes.h"
#include "engine/data/values/text_move.h"

namespace Kolvane {

namespace {

// Moves a value between two descriptors, choosing the conversion by the target's type and then by
// the source's. The date and text getters use a value directly when it already has the wanted
// form; otherwise they describe local or caller storage as a target and run CONV_move_value_cb on
// it. Errors go to the record passed in, and if its routine returns, the getters give back
// whatever their storage holds. The forms without a record use the engine's.
constexpr double kFloatLimit = 3.4e38;
constexpr size_t kPrintedValueLength = 64;  // room for any non-text value's text

// Values of these types are moved as identifiers of QuadValue size; their contents are not
// touched.
bool is_id_type(int dtype) { return dtype == DT_BLOB || dtype == DT_ARRAY; }

void move_to_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    switch (source.dtype) {
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR:
        CONV_move_text(source, target, errors);
        return;
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_BIGINT:
    case DT_QUAD:
        CONV_exact_to_text(source, target, errors);
        return;
    case DT_FLOAT:
    case DT_DOUBLE:
        CONV_float_to_text(source, target, errors);
        return;
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        CONV_date_to_text(source, target, errors);
        return;
    // BLOB, ARRAY and unlisted types have no text form and end as a conversion error.
    default:
        CONV_post_convert_error_of(source, errors);
        return;
    }
}

void move_to_id(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    // A QUAD may become either kind of id, and an id may move to its own kind, but BLOB to ARRAY
    // or the reverse is refused.
    if (source.dtype == DT_QUAD || source.dtype == target.dtype) {
        std::memmove(target.address, source.address, sizeof(QuadValue));
        return;
    }
    CONV_post_blob_not_supported(errors, "move");
}

}  // namespace

void CONV_move_value_cb(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    // Values of the same form need no conversion, so their bytes are copied as they are. memmove
    // allows the two areas to overlap, and a move onto itself does nothing.
    if (CONV_same_form(source, target)) {
        if (source.length && source.address != target.address)
            std::memmove(target.address, source.address, source.length);
        return;
    }
    switch (target.dtype) {
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR:
        move_to_text(source, target, errors);
        return;
    case DT_SMALLINT: {
        const int32_t value = CONV_as_long(source, target.scale, errors);
        // Stored before the range test: 40000 leaves its low 16 bits, -25536, in the target, and
        // then arith_except is posted.
        CONV_store(target.address, static_cast<int16_t>(value));
        if (value < INT16_MIN || value > INT16_MAX)
            CONV_post_arith(errors);
        return;
    }
    case DT_INTEGER:
        CONV_store(target.address, CONV_as_long(source, target.scale, errors));
        return;
    case DT_BIGINT:
        CONV_store(target.address, CONV_as_int64(source, target.scale, errors));
        return;
    case DT_QUAD:
        // An id goes into a QUAD bit for bit; the target's scale plays no part.
        if (is_id_type(source.dtype)) {
            std::memmove(target.address, source.address, sizeof(QuadValue));
            return;
        }
        CONV_store(target.address, CONV_as_quad(source, target.scale, errors));
        return;
    case DT_FLOAT: {
        const double value = CONV_as_double(source, errors);
        // The limit lies just under the largest finite float, so the narrowing below stays in
        // range. Unlike SMALLINT above, the target is left untouched when the value is refused.
        if (value > kFloatLimit || value < -kFloatLimit) {
            CONV_post_arith(errors);
            return;
        }
        CONV_store(target.address, static_cast<float>(value));
        return;
    }
    case DT_DOUBLE:
        CONV_store(target.address, CONV_as_double(source, errors));
        return;
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        // Numbers are not taken as day counts here; a numeric source is a conversion error.
        if (CONV_is_text_type(source.dtype) || CONV_is_date_type(source.dtype))
            CONV_move_date(source, target, errors);
        else
            CONV_post_convert_error_of(source, errors);
        return;
    case DT_BLOB:
    case DT_ARRAY:
        move_to_id(source, target, errors);
        return;
    default:
        // If the error routine returns, badblk is posted as well, so a caller's routine can be
        // called twice for one move.
        if (is_id_type(source.dtype))
            CONV_post_blob_not_supported(errors, "move");
        CONV_post_badblk(errors);
        return;
    }
}

void CONV_move_value(const ValueDescriptor& source, const ValueDescriptor& target) {
    CONV_move_value_cb(source, target, CONV_engine_errors());
}

// ---- dates ----

QEL_TIMESTAMP CONV_as_timestamp(const ValueDescriptor& value, const ConversionErrors& errors) {
    if (value.dtype == DT_TIMESTAMP)
        return CONV_load<QEL_TIMESTAMP>(value.address);
    // Starts at zero, which is what the caller gets if the move fails before writing and the error
    // routine returns. The DATE and TIME getters do the same.
    QEL_TIMESTAMP result{};
    CONV_move_value_cb(value, CONV_describe(DT_TIMESTAMP, sizeof result, &result), errors);
    return result;
}

QEL_DATE CONV_as_date(const ValueDescriptor& value, const ConversionErrors& errors) {
    if (value.dtype == DT_DATE)
        return CONV_load<QEL_DATE>(value.address);
    QEL_DATE result = 0;
    CONV_move_value_cb(value, CONV_describe(DT_DATE, sizeof result, &result), errors);
    return result;
}

QEL_TIME CONV_as_time(const ValueDescriptor& value, const ConversionErrors& errors) {
    if (value.dtype == DT_TIME)
        return CONV_load<QEL_TIME>(value.address);
    QEL_TIME result = 0;
    CONV_move_value_cb(value, CONV_describe(DT_TIME, sizeof result, &result), errors);
    return result;
}

QEL_DATE CONV_as_date(const ValueDescriptor& value) { return CONV_as_date(value, CONV_engine_errors()); }
QEL_TIME CONV_as_time(const ValueDescriptor& value) { return CONV_as_time(value, CONV_engine_errors()); }
QEL_TIMESTAMP CONV_as_timestamp(const ValueDescriptor& value) { return CONV_as_timestamp(value, CONV_engine_errors()); }

// Puts dates and times on one scale of days: a DATE gives a whole number, a TIME a fraction, and
// other types are first read as a timestamp.
double CONV_as_day_count(const ValueDescriptor& value, const ConversionErrors& errors) {
    switch (value.dtype) {
    case DT_DATE:
        return CONV_load<QEL_DATE>(value.address);
    case DT_TIME:
        // The cast comes before the division so the fraction survives: kTicksPerDay / 2 ticks give
        // 0.5.
        return static_cast<double>(CONV_load<QEL_TIME>(value.address)) / kTicksPerDay;
    default:
        return CONV_day_count_of(CONV_as_timestamp(value, errors));
    }
}

double CONV_as_day_count(const ValueDescriptor& value) { return CONV_as_day_count(value, CONV_engine_errors()); }

// ---- text ----

size_t CONV_get_text(const ValueDescriptor& value, int16_t* text_type, const uint8_t** address, uint8_t* buffer,
                     size_t size, const ConversionErrors& errors) {
    // Text is returned in place with its own text type, whatever its length. Neither buffer nor
    // size is used, so the result can be longer than size.
    if (CONV_is_text_type(value.dtype)) {
        const TextBytes text = CONV_text_bytes(value);
        *text_type = value.sub_type;
        *address = text.data;
        return text.length;
    }
    *text_type = CS_ASCII;
    return CONV_get_text_in_type(value, CS_ASCII, address, buffer, size, errors);
}

size_t CONV_as_text(const ValueDescriptor& value, int16_t* text_type, const uint8_t** address, uint8_t* buffer,
                    size_t size) {
    return CONV_get_text(value, text_type, address, buffer, size, CONV_engine_errors());
}

size_t CONV_get_text_in_type(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                             size_t size, const ConversionErrors& errors) {
    // The whole text type must match, collation included. Text of another type is moved into
    // buffer like any other value.
    if (CONV_is_text_type(value.dtype) && value.sub_type == text_type) {
        const TextBytes text = CONV_text_bytes(value);
        *address = text.data;
        return text.length;
    }
    *address = buffer;
    // Two bytes are the least that can hold the VARCHAR count.
    if (!buffer || size < 2) {
        CONV_post_badblk(errors);
        return 0;
    }
    // An empty count first, so that if the move fails and the error routine returns, the text read
    // back is empty and not made of stale bytes.
    CONV_set_varchar_count(buffer, 0);
    // The length is held in 16 bits, so a 70000-byte buffer is used as one of 65535 bytes.
    const auto length = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
    const ValueDescriptor temporary = CONV_describe_text(DT_VARCHAR, text_type, length, buffer);
    CONV_move_value_cb(value, temporary, errors);
    // The text starts after the count, so the address handed back lies inside buffer, not at its
    // start.
    const TextBytes text = CONV_text_bytes(temporary);
    *address = text.data;
    return text.length;
}

size_t CONV_to_text_buffer(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                           size_t size) {
    return CONV_get_text_in_type(value, text_type, address, buffer, size, CONV_engine_errors());
}

void CONV_as_cstring(const ValueDescriptor& value, char* buffer, size_t size, const ConversionErrors& errors) {
    // With no room even for the NUL, the buffer is left alone.
    if (!size)
        return;
    // Holds printed numbers and dates only. Text is read where it lies, so this size does not
    // limit it.
    uint8_t printed[kPrintedValueLength + 2];
    int16_t text_type = 0;
    const uint8_t* address = nullptr;
    size_t length = CONV_get_text(value, &text_type, &address, printed, sizeof printed, errors);
    // Longer text is cut without an error: 12 bytes into a size of 8 keep 7, and the NUL takes the
    // last place.
    length = std::min(length, size - 1);
    if (length)
        std::memmove(buffer, address, length);
    buffer[length] = '\0';
}

void CONV_as_cstring(const ValueDescriptor& value, char* buffer, size_t size) {
    CONV_as_cstring(value, buffer, size, CONV_engine_errors());
}

size_t CONV_get_string(const ValueDescriptor& value, const uint8_t** address, uint8_t* buffer, size_t size,
                       const ConversionErrors& errors) {
    // The null flag is tested before the value is read, and a null address tells the caller a null
    // value from an empty text.
    if (value.flags & DESC_NULL) {
        *address = nullptr;
        return 0;
    }
    int16_t text_type = 0;
    const size_t length = CONV_get_text(value, &text_type, address, buffer, size, errors);
    // Text comes back in place and may exceed size, so its length is capped: 40 bytes with a size
    // of 32 report 32. Other values were printed into buffer and already fit.
    return CONV_is_text_type(value.dtype) ? std::min(length, size) : length;
}

size_t CONV_get_string(const ValueDescriptor& value, const uint8_t** address, uint8_t* buffer, size_t size) {
    return CONV_get_string(value, address, buffer, size, CONV_engine_errors());
}

}  // namespace Kolvane
