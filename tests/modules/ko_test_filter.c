/*
 * ko_test_filter.c: blob filters in a library of their own, called by the
 * server through the control block of ko_blob_filter.h: one that
 * upper-cases text read or written through it, keeping a state of its own
 * behind a pointer in its words, and one that faults when read.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "ko_blob_filter.h"

/* The upper-casing filter's state: segments and bytes it passed, and a
 * buffer of its own for writing. */
typedef struct {
    long segments;
    long bytes;
    unsigned char* work;
    unsigned short work_length;
} UpperState;

static void upper(unsigned char* bytes, unsigned short length) {
    for (unsigned short i = 0; i < length; ++i)
        bytes[i] = (unsigned char)toupper(bytes[i]);
}

static intptr_t call_source(KoBlobFilterControl* control, int16_t action, unsigned char* buffer,
                            unsigned short length) {
    KoBlobFilterControl* source = control->source;
    source->status = control->status;
    source->buffer = buffer;
    source->buffer_length = length;
    source->segment_length = length;
    intptr_t code = source->routine(action, source);
    control->segment_length = source->segment_length;
    return code;
}

intptr_t ko_upper_filter(int16_t action, KoBlobFilterControl* control) {
    UpperState* state = (UpperState*)control->words[0];
    intptr_t code;
    switch (action) {
    case KO_FILTER_OPEN:
    case KO_FILTER_CREATE:
        state = (UpperState*)calloc(1, sizeof(UpperState));
        if (!state)
            return 335544430; /* virmemexh */
        control->words[0] = (intptr_t)state;
        control->total_length = control->source->total_length;
        control->segment_count = control->source->segment_count;
        control->max_segment = control->source->max_segment;
        return 0;
    case KO_FILTER_GET_SEGMENT:
        code = call_source(control, KO_FILTER_GET_SEGMENT, control->buffer, control->buffer_length);
        if (code == 0 || code == KO_FILTER_SEGMENT) {
            upper(control->buffer, control->segment_length);
            ++state->segments;
            state->bytes += control->segment_length;
        }
        return code;
    case KO_FILTER_PUT_SEGMENT:
        if (control->segment_length > state->work_length) {
            unsigned char* grown = (unsigned char*)realloc(state->work, control->segment_length);
            if (!grown)
                return 335544430;
            state->work = grown;
            state->work_length = control->segment_length;
        }
        memcpy(state->work, control->buffer, control->segment_length);
        upper(state->work, control->segment_length);
        ++state->segments;
        state->bytes += control->segment_length;
        return call_source(control, KO_FILTER_PUT_SEGMENT, state->work, control->segment_length);
    case KO_FILTER_CLOSE:
        if (state) {
            free(state->work);
            free(state);
        }
        control->words[0] = 0;
        return 0;
    default:
        return KO_FILTER_UNSUPPORTED;
    }
}

__attribute__((no_sanitize("address", "undefined"))) intptr_t ko_crash_filter(int16_t action,
                                                                              KoBlobFilterControl* control) {
    if (action == KO_FILTER_GET_SEGMENT) {
        volatile int* nowhere = (volatile int*)(intptr_t)control->words[3];
        *nowhere = 1;
    }
    return 0;
}
