// status_strings.cpp: keeping the texts of SQL status vectors in areas
// owned by a statement or a thread.
#include "sql/base/status_strings.h"

#include <cstring>

#include "common/errors/status_vector.h"

namespace Kolvane {

namespace {

// Keeps status texts in a fixed area of two halves, so that a vector's texts can be copied while
// they still lie in the area. keep switches halves and copies what the vector names; save adds one
// text and calls keep first when the current half is full.
size_t bounded_length(const char* text, size_t length) {
    if (!text)
        return 0;
    return length < kSqlStringMaxText ? length : kSqlStringMaxText;
}

}  // namespace

// Does not check the room itself. For "abc" at fill_ 10 the NUL lands at 13 and fill_ becomes 14.
const char* SqlStringArea::append(const char* text, size_t length) {
    char* copy = half(current_) + fill_;
    if (length)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    fill_ += length + 1;
    return copy;
}

void SqlStringArea::keep(QEL_STATUS* vector) {
    if (!vector) {
        current_ = 1 - current_;
        fill_ = 0;
        return;
    }
    // Copy into the other half: the texts may be in the current one.
    const int from = current_;
    current_ = 1 - from;
    fill_ = 0;
    for (int i = 0; i < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END;) {
        const int words = STATUS_cluster_words(vector[i]);
        if (words == 0 || i + words > QEL_STATUS_LENGTH)
            break;
        const QEL_STATUS kind = vector[i];
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            const char* text = reinterpret_cast<const char*>(vector[i + 1]);
            const size_t length = text ? strnlen(text, kSqlStringMaxText) : 0;
            vector[i + 1] = STATUS_word(append(text, length));
        } else if (kind == STATUS_ARG_COUNTED) {
            const char* text = reinterpret_cast<const char*>(vector[i + 2]);
            // A negative length counts as 0, and the length word is rewritten to match what was
            // copied.
            const size_t length = bounded_length(text, vector[i + 1] < 0 ? 0 : static_cast<size_t>(vector[i + 1]));
            vector[i + 1] = static_cast<QEL_STATUS>(length);
            vector[i + 2] = STATUS_word(append(text, length));
        }
        i += words;
    }
}

const char* SqlStringArea::save(QEL_STATUS* vector, const char* text, size_t length) {
    length = bounded_length(text, length);
    // Keeping drops texts the vector no longer names. The new text may lie in the old half, which
    // keep leaves unchanged.
    if (fill_ + length + 1 > kSqlStringHalf)
        keep(vector);
    return append(text, length);
}

bool SqlStringArea::contains(const void* address) const {
    const char* byte = static_cast<const char*>(address);
    return byte >= bytes_ && byte < bytes_ + sizeof(bytes_);
}

SqlStringArea* SQL_thread_string_area() {
    // Built at a thread's first call and destroyed when it ends, so the kept texts must be read
    // before then.
    static thread_local SqlStringArea area;
    return &area;
}

}  // namespace Kolvane
