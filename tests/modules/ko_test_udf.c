/* ko_test_udf.c: a tiny library of external functions for the module tests
 * and the external call tests (one function per way of passing a value).
 * Built twice, as ko_test_udf.so (identity 1) and ko_test_udf_alt.so
 * (identity 2), so that a test can tell which file a name was loaded from. */

#ifndef KO_TEST_MODULE_ID
#define KO_TEST_MODULE_ID 1
#endif

#define KO_EXPORT __attribute__((visibility("default")))

/* Which build of the library this is. */
KO_EXPORT int ko_module_id(void) { return KO_TEST_MODULE_ID; }

/* The absolute value. */
KO_EXPORT int ko_abs(int value) { return value < 0 ? -value : value; }

/* Exported only under its underscored name, as some compilers write them. */
KO_EXPORT int _ko_negate(int value) { return -value; }

/* ---- functions for the external call tests: one per passing mechanism ---- */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qvudf.h"

KO_EXPORT short ko_add_short(short a, short b) { return (short)(a + b); }

KO_EXPORT int ko_int_identity(int value) { return value; }

/* Each argument weighted by its place, so that a lost or moved one shows. */
KO_EXPORT int64_t ko_ten_ints(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10) {
    const int values[10] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    int64_t sum = 0;
    for (int i = 0; i < 10; ++i)
        sum = sum * 7 + values[i];
    return sum;
}

KO_EXPORT int64_t ko_triple_big(int64_t value) { return value * 3; }

KO_EXPORT double ko_half(double value) { return value / 2; }

KO_EXPORT float ko_float_twice(float value) { return value * 2; }

/* Five doubles and an integer between them, by value. */
KO_EXPORT double ko_mixed(double a, int b, double c, double d, double e, double f) {
    return a + b * 10 + c * 100 + d * 1000 + e * 10000 + f * 100000;
}

KO_EXPORT int ko_ref_int(const int* value) { return *value + 1; }

KO_EXPORT short ko_ref_short(const short* value) { return (short)(*value * 2); }

static double ko_double_store;
KO_EXPORT double* ko_ref_double_result(const double* value) {
    ko_double_store = *value + 0.5;
    return &ko_double_store;
}

/* -> null when the value is 0, else a pointer to its negation. */
static int ko_int_store;
KO_EXPORT int* ko_maybe_null(const int* value) {
    if (!*value)
        return 0;
    ko_int_store = -*value;
    return &ko_int_store;
}

/* -1 for a null descriptor, else its type, length and (for INTEGER) value. */
KO_EXPORT int ko_describe(const QEL_UDF_DESCRIPTOR* value) {
    if (!value)
        return -1;
    int number = 0;
    if (value->dtype == 9)
        memcpy(&number, value->address, sizeof number);
    return value->dtype * 100000 + value->length * 1000 + number;
}

KO_EXPORT QEL_DATE ko_next_day(QEL_DATE date) { return date + 1; }

KO_EXPORT QEL_TIME ko_time_ref(const QEL_TIME* time) { return *time + 10000; }

static QEL_TIMESTAMP ko_timestamp_store;
KO_EXPORT QEL_TIMESTAMP* ko_timestamp_shift(const QEL_TIMESTAMP* timestamp) {
    ko_timestamp_store.timestamp_date = timestamp->timestamp_date + 1;
    ko_timestamp_store.timestamp_time = timestamp->timestamp_time + 1;
    return &ko_timestamp_store;
}

/* The count of a VARCHAR argument. */
KO_EXPORT int ko_varchar_length(const unsigned char* text) {
    uint16_t length;
    memcpy(&length, text, sizeof length);
    return length;
}

/* A CSTRING upper-cased into memory the caller frees; the last one handed
 * out can be asked for. */
static char* ko_last_string;
KO_EXPORT char* ko_upper_malloc(const char* text) {
    const size_t length = strlen(text);
    char* copy = malloc(length + 1);
    for (size_t i = 0; i <= length; ++i)
        copy[i] = (char)(text[i] >= 'a' && text[i] <= 'z' ? text[i] - 'a' + 'A' : text[i]);
    ko_last_string = copy;
    return copy;
}
KO_EXPORT char* ko_last_upper(void) { return ko_last_string; }

/* The same into a buffer of its own, which must not be freed. */
static char ko_static_text[64];
KO_EXPORT char* ko_upper_static(const char* text) {
    size_t i = 0;
    for (; text[i] && i + 1 < sizeof ko_static_text; ++i)
        ko_static_text[i] = (char)(text[i] >= 'a' && text[i] <= 'z' ? text[i] - 'a' + 'A' : text[i]);
    ko_static_text[i] = 0;
    return ko_static_text;
}

/* Writes "n=<value>" into a CHAR(8) result argument, blank-padded. */
KO_EXPORT void ko_fill_char(const int* value, char* out) {
    char text[16];
    int length = 0;
    int v = *value;
    text[length++] = 'n';
    text[length++] = '=';
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && count < 5);
    while (count)
        text[length++] = digits[--count];
    memset(out, ' ', 8);
    memcpy(out, text, length > 8 ? 8 : (size_t)length);
}

/* An INTEGER result through a descriptor: null for a negative value, else
 * its square. */
KO_EXPORT void ko_square_or_null(int value, QEL_UDF_DESCRIPTOR* out) {
    if (value < 0) {
        out->flags |= QEL_UDF_DESCRIPTOR_NULL;
        return;
    }
    const int square = value * value;
    memcpy(out->address, &square, sizeof square);
}

/* Reads a blob with a 4-byte buffer: -> bytes * 10000 + partial reads * 100
 * + segments as the control structure counts them; -1 for a null blob. */
KO_EXPORT int ko_blob_read(QEL_BLOB_CONTROL* blob) {
    if (!blob->handle)
        return -1;
    unsigned char buffer[4];
    int bytes = 0;
    int partial = 0;
    for (;;) {
        uint16_t read = 0;
        const int16_t answer = blob->get_segment(blob->handle, buffer, sizeof buffer, &read);
        if (answer == 0)
            break;
        bytes += read;
        if (answer == -1)
            ++partial;
    }
    return bytes * 10000 + partial * 100 + blob->segment_count;
}

/* Writes the text into the result blob as two segments: its first half and
 * the rest. */
KO_EXPORT void ko_blob_write(const char* text, QEL_BLOB_CONTROL* out) {
    const uint16_t length = (uint16_t)strlen(text);
    out->put_segment(out->handle, (const unsigned char*)text, (uint16_t)(length / 2));
    out->put_segment(out->handle, (const unsigned char*)text + length / 2, (uint16_t)(length - length / 2));
}

/* Writes through a null pointer (the sanitizers are kept out of the way so
 * that the store itself faults). */
__attribute__((no_sanitize("address", "undefined"))) KO_EXPORT int ko_crash(int value) {
    volatile int* nowhere = 0;
    *nowhere = value;
    return value;
}

/* A scalar array of INTEGER: -> the sum of its elements * 100 + its
 * dimensions; -1 for a null array. */
KO_EXPORT int ko_array_sum(const QEL_SCALAR_ARRAY* array) {
    if (!array->element.address)
        return -1;
    int count = 1;
    for (int i = 0; i < array->dimensions; ++i)
        count *= array->bounds[i].upper - array->bounds[i].lower + 1;
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        int element;
        memcpy(&element, array->element.address + i * array->element.length, sizeof element);
        sum += element;
    }
    return sum * 100 + array->dimensions;
}
