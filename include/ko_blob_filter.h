/*
 * ko_blob_filter.h: the interface between the server and blob filters: the
 * control block every filter routine receives, the actions it is called
 * with and the codes it answers.  Filters in libraries named in RDB$FILTERS
 * and the server's own filters are called alike.
 */
#ifndef KO_BLOB_FILTER_H
#define KO_BLOB_FILTER_H

/*
 * A routine is called as routine(action, control) and answers 0, the code
 * of a partial segment (KO_FILTER_SEGMENT: more of it follows), the code of
 * the end (KO_FILTER_EOF) or an error code; it may fill the status vector
 * the control points at.  A filter reaches the stage below it by setting
 * that stage's buffer, buffer length and status and calling its routine
 * with the action.  Memory for a further stage comes from the lowest stage:
 * KO_FILTER_ALLOCATE answers the address of a new zero-filled control (0
 * when there is no memory), KO_FILTER_FREE called with a control gives it
 * back.
 *
 * The layout is that of this 64-bit host (LP64: pointers and the filter's
 * words 8 bytes, little-endian, natural alignment); the static checks at
 * the end hold it.
 *
 * KoBlobFilterControl (168 bytes)
 *   offset size field
 *   0      8    routine          the routine of this stage
 *   8      8    source           the stage below; at the lowest stage the
 *                                server's blob handle
 *   16     2    target_type      target sub-type (the transliteration
 *                                filter: target character set); 0 marks
 *                                the lowest stage
 *   18     2    source_type      source sub-type (or character set)
 *   20     2    buffer_length
 *   22     2    segment_length   set by a get segment
 *   24     2    bpb_length
 *   32     8    bpb              the blob parameter block
 *   40     8    buffer
 *   48     4    max_segment      length of the largest segment
 *   52     4    segment_count
 *   56     4    total_length
 *   64     8    status           status vector of 20 words
 *   72     64   words[8]         the filter's own
 *   136    8    database         set on the lowest stage
 *   144    8    transaction      set on the lowest stage
 *   152    8    blob_id          set on the lowest stage
 *   160    8    fault_text       NUL-terminated, names the filter
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Actions. */
enum {
    KO_FILTER_OPEN = 0,        /* prepare to read from the stage below */
    KO_FILTER_GET_SEGMENT = 1, /* fill buffer, set segment_length */
    KO_FILTER_CLOSE = 2,
    KO_FILTER_CREATE = 3,      /* prepare to write to the stage below */
    KO_FILTER_PUT_SEGMENT = 4, /* take buffer's segment_length bytes */
    KO_FILTER_ALLOCATE = 5,    /* lowest stage: answers a new control */
    KO_FILTER_FREE = 6,        /* give a control back (lowest stage) */
    KO_FILTER_SEEK = 7         /* lowest stage only */
};

/* Answers beside 0. */
#define KO_FILTER_SEGMENT ((intptr_t)335544366) /* segment buffer length shorter than expected */
#define KO_FILTER_EOF ((intptr_t)335544367)     /* attempted retrieval of more segments than exist */
#define KO_FILTER_UNSUPPORTED ((intptr_t)335544377)

struct KoBlobFilterControl;
typedef intptr_t (*KoBlobFilterRoutine)(int16_t action, struct KoBlobFilterControl* control);

typedef struct KoBlobFilterControl {
    KoBlobFilterRoutine routine;
    struct KoBlobFilterControl* source;
    int16_t target_type;
    int16_t source_type;
    uint16_t buffer_length;
    uint16_t segment_length;
    uint16_t bpb_length;
    const unsigned char* bpb;
    unsigned char* buffer;
    int32_t max_segment;
    int32_t segment_count;
    int32_t total_length;
    intptr_t* status;
    intptr_t words[8];
    void* database;
    void* transaction;
    void* blob_id;
    const char* fault_text;
} KoBlobFilterControl;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) == 8, "the blob filter interface is laid out for LP64");
static_assert(sizeof(KoBlobFilterControl) == 168 && offsetof(KoBlobFilterControl, source) == 8 &&
                  offsetof(KoBlobFilterControl, target_type) == 16 &&
                  offsetof(KoBlobFilterControl, source_type) == 18 &&
                  offsetof(KoBlobFilterControl, buffer_length) == 20 &&
                  offsetof(KoBlobFilterControl, segment_length) == 22 &&
                  offsetof(KoBlobFilterControl, bpb_length) == 24 && offsetof(KoBlobFilterControl, bpb) == 32 &&
                  offsetof(KoBlobFilterControl, buffer) == 40 && offsetof(KoBlobFilterControl, max_segment) == 48 &&
                  offsetof(KoBlobFilterControl, segment_count) == 52 &&
                  offsetof(KoBlobFilterControl, total_length) == 56 && offsetof(KoBlobFilterControl, status) == 64 &&
                  offsetof(KoBlobFilterControl, words) == 72 && offsetof(KoBlobFilterControl, database) == 136 &&
                  offsetof(KoBlobFilterControl, transaction) == 144 && offsetof(KoBlobFilterControl, blob_id) == 152 &&
                  offsetof(KoBlobFilterControl, fault_text) == 160,
              "KoBlobFilterControl layout");
#else
_Static_assert(sizeof(void*) == 8, "the blob filter interface is laid out for LP64");
_Static_assert(sizeof(KoBlobFilterControl) == 168, "KoBlobFilterControl layout");
#endif

#endif /* KO_BLOB_FILTER_H */
