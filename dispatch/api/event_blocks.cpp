// event_blocks.cpp: the public event block builders over the runtime's.
#include "dispatch/api/event_blocks.h"

#include <cstdarg>

#include "common/api/parameter_blocks.h"

QEL_LONG qel_event_block(char** event_block, char** result_block, int count, ...) {
    if (!event_block || !result_block)
        return 0;
    va_list names;
    va_start(names, count);
    const QEL_LONG length = Kolvane::PB_build_event_block_va(event_block, result_block, count, names);
    va_end(names);
    return length;
}

QEL_LONG qel_event_block_array(char** event_block, char** result_block, int16_t count, const char* const* names) {
    if (!event_block || !result_block)
        return 0;
    return PB_build_event_block_array(event_block, result_block, count, names);
}

QEL_LONG qel_event_block_s(char** event_block, char** result_block, int16_t count, const char* const* names,
                           int16_t* length) {
    const QEL_LONG built = qel_event_block_array(event_block, result_block, count, names);
    if (length)
        *length = static_cast<int16_t>(built);
    return built;
}

void qel_event_counts(QEL_ULONG* counts, int16_t length, char* event_block, const char* result_block) {
    PB_event_count_changes(counts, length, event_block, result_block);
}
