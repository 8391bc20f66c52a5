/*
 * qvudf.h: what external function libraries see of the server: the value
 * descriptor passed by descriptor, the blob control structure and the scalar
 * array structure, in the layouts of this platform (LP64, x86-64).
 *
 * How arguments arrive.  Each argument is passed as the C type its
 * declaration names, in the platform's calling convention:
 *
 *   declared type        by value            by reference / descriptor
 *   SMALLINT             short               short* / QEL_UDF_DESCRIPTOR*
 *   INTEGER              int                 int*
 *   BIGINT               int64_t             int64_t*
 *   FLOAT                float               float*
 *   DOUBLE PRECISION     double              double*
 *   DATE                 QEL_DATE (int32_t)  QEL_DATE*
 *   TIME                 QEL_TIME (uint32_t) QEL_TIME*
 *   TIMESTAMP            -                   QEL_TIMESTAMP*
 *   CHAR, VARCHAR,       -                   char* (CSTRING NUL-terminated,
 *   CSTRING                                  VARCHAR a u16 count first)
 *   BLOB                 QEL_BLOB_CONTROL* whatever the mechanism says
 *   scalar array         QEL_SCALAR_ARRAY*
 *
 * A null argument arrives as 0 by value, as a pointer to zeroed bytes by
 * reference, and as a null pointer by descriptor.  A function that returns
 * its result by reference returns a pointer to it (null: a null result);
 * when the declaration asks for it, the server frees that pointer with the
 * C library's free after copying the value.
 */
#ifndef KEX_QVUDF_H
#define KEX_QVUDF_H

#include <stdint.h>

#include "qvapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor flag: the value is null. */
#define QEL_UDF_DESCRIPTOR_NULL 0x1

/* A value's type and where its bytes are (16 bytes):
 *   offset size field
 *   0      1    dtype (8 SMALLINT, 9 INTEGER, 11 FLOAT, 12 DOUBLE, 14 DATE,
 *               15 TIME, 16 TIMESTAMP, 17 BLOB, 19 BIGINT; 1 CHAR,
 *               2 CSTRING, 3 VARCHAR)
 *   1      1    scale (value = stored integer x 10^scale)
 *   2      2    length in bytes
 *   4      2    sub-type (text: character set | collation << 8)
 *   6      2    flags (QEL_UDF_DESCRIPTOR_NULL)
 *   8      8    address of the first byte */
typedef struct {
    uint8_t dtype;
    int8_t scale;
    uint16_t length;
    int16_t sub_type;
    uint16_t flags;
    unsigned char* address;
} QEL_UDF_DESCRIPTOR;

/* Reads the next segment into buffer (at most length bytes); *read gets the
 * bytes read.  -> 1 for a whole segment, -1 when the segment was longer than
 * the buffer (the rest comes with the next call), 0 at the end of the blob
 * (and after an error, which the server reports once the function returns). */
typedef int16_t (*QEL_BLOB_GET_SEGMENT)(void* handle, unsigned char* buffer, uint16_t length, uint16_t* read);
/* Appends one segment to a blob the function returns. */
typedef void (*QEL_BLOB_PUT_SEGMENT)(void* handle, const unsigned char* buffer, uint16_t length);
/* Stream blobs: moves the read position (mode 0 from the start, 1 from the
 * current position, 2 from the end) -> the new position. */
typedef int32_t (*QEL_BLOB_SEEK)(void* handle, int32_t mode, int32_t offset);

/* The blob control structure (48 bytes):
 *   offset size field
 *   0      8    get_segment
 *   8      8    handle (pass it to the routines; opaque)
 *   16     4    number of segments
 *   20     4    longest segment
 *   24     4    total length
 *   28     4    (padding)
 *   32     8    put_segment
 *   40     8    seek
 * A null blob argument arrives as a structure of zeroes. */
typedef struct {
    QEL_BLOB_GET_SEGMENT get_segment;
    void* handle;
    int32_t segment_count;
    int32_t longest_segment;
    int32_t total_length;
    int32_t reserved;
    QEL_BLOB_PUT_SEGMENT put_segment;
    QEL_BLOB_SEEK seek;
} QEL_BLOB_CONTROL;

/* One dimension of a scalar array. */
typedef struct {
    int32_t lower;
    int32_t upper;
} QEL_ARRAY_BOUNDS;

/* The largest number of dimensions of an array. */
#define QEL_ARRAY_DIMENSIONS 16

/* A scalar array argument: the descriptor of the declared element type whose
 * address is a buffer holding every element (row-major), the number of
 * dimensions, and the bounds of each; 16 + 4 + 8 x dimensions bytes are
 * meaningful. */
typedef struct {
    QEL_UDF_DESCRIPTOR element;
    int32_t dimensions;
    QEL_ARRAY_BOUNDS bounds[QEL_ARRAY_DIMENSIONS];
} QEL_SCALAR_ARRAY;

#ifdef __cplusplus
}
#endif

#endif /* KEX_QVUDF_H */
